"""Calls from Java into Python side by side with JPype: ns per operation for both, and the ratio.

Each side runs in its own subprocess of one run (as bench_model.py does): a Python Comparator
sorting 10,000 Integers with Collections.sort (per comparison), a Python Runnable run 100,000
times by a Java loop (per call), and creating a proxy object from Python (ours: a dynamic_proxy
class; JPype: a @JImplements class), alone, handed to Java once, and kept by Java in a list
until the next one takes its place.

Run: VARDELPY_BUILD_DIR=<meson build dir> /usr/bin/python3 benchmarks/bench_proxy.py [scale]
(needs python3-jpype; scale multiplies the iteration counts; default 1).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sides import best_ns, main_sides, print_table, start_code  # noqa: E402

SIZE = 10_000

# Each side's Python classes (a comparator, a runnable and a counting comparator) and its
# Integer maker.
CLASSES = {
    "vardelpy": """
from java import jint as boxed_int
from java.vardelpy import dynamic_proxy
Comparator, Runnable = J('java.util.Comparator'), J('java.lang.Runnable')
class Cmp(dynamic_proxy(Comparator)):
    def compare(self, a, b):
        return a - b
class Task(dynamic_proxy(Runnable)):
    def run(self):
        pass
class Counting(dynamic_proxy(Comparator)):
    def compare(self, a, b):
        self.n += 1
        return a - b
""",
    "jpype": """
from jpype import JImplements, JInt as boxed_int, JOverride
# JPype insists on equals, which Comparator redeclares.
@JImplements('java.util.Comparator')
class Cmp:
    @JOverride
    def compare(self, a, b):
        return a - b
    @JOverride
    def equals(self, other):
        return self is other
@JImplements('java.lang.Runnable')
class Task:
    @JOverride
    def run(self):
        pass
@JImplements('java.util.Comparator')
class Counting:
    @JOverride
    def compare(self, a, b):
        self.n += 1
        return a - b
    @JOverride
    def equals(self, other):
        return self is other
""",
}

COMMON = """
import random
ArrayList, Collections = J('java.util.ArrayList'), J('java.util.Collections')
System, Fixture = J('java.lang.System'), J('com.vardel.test.ProxyFixture')
values = list(range(%d))
random.Random(7).shuffle(values)
base = ArrayList()
for v in values:
    base.add(boxed_int(v))  # an Integer: a bare int would become a Long
cmp, task = Cmp(), Task()
holder = ArrayList()
holder.add(None)
""" % SIZE

# name, statement, iterations, divisor (operations per statement; None: comparisons counted).
CASES = [
    ("Comparator.compare", "Collections.sort(ArrayList(base), cmp)", 3, None),
    ("Runnable.run", "Fixture.runTimes(task, 100_000)", 3, 100_000),
    ("proxy creation", "Task()", 50_000, 1),
    ("proxy handed to Java", "System.identityHashCode(Task())", 50_000, 1),
    ("holder.set(0, Task())", "holder.set(0, Task())", 50_000, 1),
]


def comparisons(g):
    exec("counting = Counting()\ncounting.n = 0\n"
         "Collections.sort(ArrayList(base), counting)", g)
    return g["counting"].n


def run_side(side, scale):
    g = {}
    exec(start_code(side), g)
    exec(CLASSES[side] + COMMON, g)
    results = {}
    for name, stmt, number, divisor in CASES:
        ns = best_ns(stmt, g, max(1, int(number * scale)))
        results[name] = ns / (divisor or comparisons(g))
    print(json.dumps(results))


def main():
    results = main_sides(__file__, run_side)
    if results is None:
        return
    print_table([name for name, *_ in CASES], results, 22)


if __name__ == "__main__":
    main()
