"""Many threads calling Java at once, each result checked: 16 threads x 100,000 mixed operations
(calls, construction, fields, exceptions from calls and constructors, Python objects through
Java and back). Prints wrong results, the time taken and RSS, the Java heap, the live reference
objects and Python handles before and after.

Not part of CI. Run: VARDELPY_BUILD_DIR=<meson build dir> /usr/bin/python3
benchmarks/stress_threads.py [threads] [iterations per thread]
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stress_memory import figures, vp  # noqa: E402  (starts the JVM)


class Thing:
    pass


def worker(index, iterations, failures):
    String = vp.jclass("java.lang.String")
    StringBuilder = vp.jclass("java.lang.StringBuilder")
    Integer = vp.jclass("java.lang.Integer")
    Math = vp.jclass("java.lang.Math")
    ArrayList = vp.jclass("java.util.ArrayList")
    Fixture = vp.jclass("com.vardel.test.LifetimeFixture")
    NumberFormatException = vp.jclass("java.lang.NumberFormatException")
    IllegalArgumentException = vp.jclass("java.lang.IllegalArgumentException")
    text = "thread-%d" % index
    s = String(text)
    own = Fixture(False)
    items = ArrayList()
    wrong = 0
    for i in range(iterations):
        k = i % 8
        if k == 0:
            ok = s.length() == len(text) and Math.max(i, index) == max(i, index)
        elif k == 1:
            ok = StringBuilder(text).append(i).toString() == text + str(i)
        elif k == 2:
            own.value = i
            ok = own.value == i
        elif k == 3:
            try:
                Integer.parseInt(text)
                ok = False
            except NumberFormatException:
                ok = True
        elif k == 4:
            try:
                Fixture(True)
                ok = False
            except IllegalArgumentException:
                ok = True
        elif k == 5:
            thing = Thing()
            ok = Fixture.echo(thing) is thing
        elif k == 6:
            items.add(i)
            ok = items.get(items.size() - 1) == i
            if items.size() > 100:
                items.clear()
        else:
            ok = Fixture.sum([i, index, 1]) == i + index + 1
        if not ok:
            wrong += 1
    failures[index] = wrong


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 16
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    warm = [None]
    worker(0, 100, warm)  # classes and members reflected once, before the figures
    print("before: " + figures())
    failures = [None] * threads
    workers = [threading.Thread(target=worker, args=(i, iterations, failures))
               for i in range(threads)]
    start = time.perf_counter()
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    elapsed = time.perf_counter() - start
    print("%d threads x %d operations in %.1f s (%.2f us per operation); wrong results: %s"
          % (threads, iterations, elapsed, elapsed / (threads * iterations) * 1e6,
             sum(f for f in failures if f is not None) if None not in failures else "a thread died"))
    print("after:  " + figures())


if __name__ == "__main__":
    main()
