"""Memory flatness of the paths that used to leak: each runs many times and the process's RSS, the
Java heap in use (after a collection) and the live reference objects are printed at checkpoints.
A flat path shows the same figures from the second checkpoint on.

Not part of CI. Run: VARDELPY_BUILD_DIR=<meson build dir> /usr/bin/python3
benchmarks/stress_memory.py [iterations] (default 1,000,000 per path; thread starts are a tenth).
"""
import gc
import os
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests"))
import conftest  # noqa: E402  (stages the build, starts the JVM with the test fixtures)

conftest.start_session_jvm()
import java.vardelpy as vp  # noqa: E402
import vardelpy_testext as testext  # noqa: E402

CHECKPOINTS = 5


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


Runtime = vp.jclass("java.lang.Runtime").getRuntime()
System = vp.jclass("java.lang.System")
Handles = vp.jclass("com.vardel.python.PyObject")
Threads = vp.jclass("java.lang.management.ManagementFactory").getThreadMXBean()


Fixture = vp.jclass("com.vardel.test.LifetimeFixture")


def java_heap_mb():
    """(in use after a collection, committed) in MB."""
    for _ in range(2):
        System.gc()
    return ((Runtime.totalMemory() - Runtime.freeMemory()) / 2**20, Runtime.totalMemory() / 2**20)


def drain_handles():
    """Waits until Java has released the Python objects it dropped."""
    for _ in range(500):
        if Handles.liveCount() == 0:
            return
        System.gc()
        time.sleep(0.01)


def figures():
    gc.collect()
    drain_handles()
    # Fixture.reachable: instances of the fixture not yet collected (half-built ones included).
    return ("RSS %6.1f MB  Java heap %5.1f MB (committed %6.1f)  refs %s  handles %d  "
            "Java threads %d  fixtures %d" % ((rss_mb(),) + java_heap_mb() + (
                testext.live_refs(), Handles.liveCount(), Threads.getThreadCount(),
                Fixture.reachable())))


def swallow(make):
    def run():
        try:
            make()
        except Exception:
            pass
    return run


class Thing:
    pass


def paths():
    String = vp.jclass("java.lang.String")
    StringBuilder = vp.jclass("java.lang.StringBuilder")
    Integer = vp.jclass("java.lang.Integer")
    FileInputStream = vp.jclass("java.io.FileInputStream")
    s = String("hello")
    local = threading.local()

    def thread_body():
        local.value = String("held by a finished thread")

    def thread():
        t = threading.Thread(target=thread_body)
        t.start()
        t.join()

    return [
        ("StringBuilder(-1)", swallow(lambda: StringBuilder(-1)), 1),
        ("Integer('x')", swallow(lambda: Integer("x")), 1),
        ("FileInputStream('/nonexistent')", swallow(lambda: FileInputStream("/nonexistent")), 1),
        ("throwing fixture constructor", swallow(lambda: Fixture(True)), 1),
        ("Integer.parseInt('x')", swallow(lambda: Integer.parseInt("x")), 1),
        ("calls and construction", lambda: (s.length(), StringBuilder("x").append(1)), 1),
        ("Python object through Java", lambda: Fixture.echo(Thing()), 1),
        ("thread start, Java object freed after run", thread, 10),
    ]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print("start: " + figures())
    for name, run, divisor in paths():
        count = n // divisor
        step = max(1, count // CHECKPOINTS)
        print("%s x %d" % (name, count))
        spent = 0.0
        for done in range(0, count, step):
            start = time.perf_counter()
            for _ in range(min(step, count - done)):
                run()
            spent += time.perf_counter() - start
            print("  %8d  %s" % (min(done + step, count), figures()))
        print("  %.2f us per iteration" % (spent / count * 1e6))
    drain_handles()  # nothing pending for the Cleaner at exit


if __name__ == "__main__":
    main()
