"""The type model side by side with JPype: ns per operation for both, and the ratio.

Each side runs in its own subprocess of one run, with the same Java operations timed by timeit
(the statement itself in the loop, no lambda), best of several repeats. The start-up row is the
wall time of a whole process that starts the virtual machine and looks up its first class.

Run: VARDELPY_BUILD_DIR=<meson build dir> /usr/bin/python3 benchmarks/bench_model.py [scale]
(scale multiplies the iteration counts; default 1).
"""
import gc
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sides import (main_sides, print_table, side_env, start_code,  # noqa: E402
                   time_cases)

# name, setup, statement, iterations. `J` is the side's class lookup, `jint_array` its int[]
# class, `int7` the 7 that reaches StringBuilder.append(int) (JPype finds a bare 7 ambiguous), `jint7`
# a 7 typed as a Java int on both sides.
CASES = [
    ("s.length()", "s = J('java.lang.String')('hello')", "s.length()", 500_000),
    ("Math.max(3, 4)", "Math = J('java.lang.Math')", "Math.max(3, 4)", 500_000),
    ("Math.max(3.0, 4.0)", "Math = J('java.lang.Math')", "Math.max(3.0, 4.0)", 500_000),
    ("StringBuilder()", "SB = J('java.lang.StringBuilder')", "SB()", 200_000),
    ("StringBuilder() x50k kept", "SB = J('java.lang.StringBuilder')",
     "[SB() for _ in range(50_000)]", 5),
    ("sb.append(7)", "sb = J('java.lang.StringBuilder')()", "sb.append(int7)", 200_000),
    ("sb.append(jint(7))", "sb = J('java.lang.StringBuilder')()", "sb.append(jint7)", 200_000),
    ("ArrayList.add(5)", "al = J('java.util.ArrayList')()", "al.add(5)", 200_000),
    ("ArrayList.get(i)", "al = J('java.util.ArrayList')()\nfor k in range(100): al.add(k)",
     "al.get(42)", 300_000),
    ("Integer.MAX_VALUE", "Integer = J('java.lang.Integer')", "Integer.MAX_VALUE", 1_000_000),
    ("field read", "b = J('com.vardel.test.Basic')(3)", "b.value", 1_000_000),
    ("field write", "b = J('com.vardel.test.Basic')(3)", "b.value = 4", 1_000_000),
    ("HashMap.put(str)", "m = J('java.util.HashMap')()", "m.put('key', 'v')", 200_000),
    ("HashMap.get(str)", "m = J('java.util.HashMap')()\nm.put('key', 'v')", "m.get('key')",
     300_000),
    ("list(1e6) -> int[]", "data = list(range(1_000_000))", "jint_array(data)", 3),
    ("int[1e6] -> list", "arr = jint_array(list(range(1_000_000)))", "list(arr)", 3),
]

SIDE_SETUP = {
    "vardelpy": "jint_array = jarray('I')\nint7 = 7\nfrom java import jint\njint7 = jint(7)",
    "jpype": "jint_array = jpype.JArray(jpype.JInt)\nint7 = jpype.JInt(7)\njint7 = int7",
}

# Objects made into one list, then the list dropped: ns per object for each half.
KEPT = 1_000_000
KEPT_NAMES = ("1e6 StringBuilder() kept: make", "1e6 StringBuilder() kept: drop")


def kept_then_dropped(g, n):
    """ns per object to make n StringBuilders kept alive in a list, and to drop them all, each
    the best of three rounds."""
    SB = g["J"]("java.lang.StringBuilder")
    make = drop = float("inf")
    for _ in range(3):
        gc.collect()
        t0 = time.perf_counter()
        kept = [SB() for _ in range(n)]
        t1 = time.perf_counter()
        del kept
        t2 = time.perf_counter()
        make, drop = min(make, t1 - t0), min(drop, t2 - t1)
    return dict(zip(KEPT_NAMES, (make / n * 1e9, drop / n * 1e9)))


def run_side(side, scale):
    """Times every case in this process (the subprocess of one side); prints JSON."""
    g = {}
    exec(start_code(side), g)
    exec(SIDE_SETUP[side], g)
    results = time_cases(CASES, g, scale)
    results.update(kept_then_dropped(g, max(1, int(KEPT * scale))))
    print(json.dumps(results))


def startup_ns(side):
    code = start_code(side) + "\nJ('java.util.ArrayList')\n"
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], env=side_env(side), check=True)
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best * 1e9


def main():
    results = main_sides(__file__, run_side, lambda side: {"process start-up": startup_ns(side)})
    if results is None:
        return
    print_table([c[0] for c in CASES] + list(KEPT_NAMES) + ["process start-up"], results, 31)


if __name__ == "__main__":
    main()
