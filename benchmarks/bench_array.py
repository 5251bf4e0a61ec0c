"""Java arrays side by side with JPype: ns per operation for both, and the ratio.

Each side runs in its own subprocess of one run, with the same operations timed by timeit (the
statement itself in the loop, no lambda), best of several repeats. The 1 MB byte rows are also
compared with a plain memory copy of the same bytes in Python, timed in the same process.

Run: VARDELPY_BUILD_DIR=<meson build dir> /usr/bin/python3 benchmarks/bench_array.py [scale]
(scale multiplies the iteration counts; default 1).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sides import main_sides, print_table, start_code, time_cases  # noqa: E402

# name, setup, statement, iterations. `jint_array` and `jbyte_array` are the side's int[] and
# byte[] classes.
CASES = [
    ("int[1000] arr[i]", "arr = jint_array(1000)", "arr[500]", 1_000_000),
    ("list(1e6) -> int[]", "data = list(range(1_000_000))", "jint_array(data)", 5),
    ("int[1e6] -> list", "arr = jint_array(list(range(1_000_000)))", "list(arr)", 5),
    # A list argument is copied back after the call; a tuple is not.
    ("sum(tuple 1e6 floats)", "S = J('com.vardel.test.MendsFixture')\n"
     "data = tuple(float(i) for i in range(1_000_000))", "S.sum(data)", 5),
    ("sum(list 1e6 floats)", "S = J('com.vardel.test.MendsFixture')\n"
     "data = [float(i) for i in range(1_000_000)]", "S.sum(data)", 5),
    ("sum(list 1e6 ints)", "S = J('com.vardel.test.MendsFixture')\n"
     "data = list(range(1_000_000))", "S.sum(data)", 5),
    ("bytes 1 MB -> byte[]", "b = bytes(range(256)) * 4096", "jbyte_array(b)", 2_000),
    ("byte[1 MB] -> bytes", "arr = jbyte_array(bytes(range(256)) * 4096)", "bytes(arr)", 2_000),
    ("bytes round trip 1 MB", "b = bytes(range(256)) * 4096", "bytes(jbyte_array(b))", 2_000),
]

# Plain memory copies of 1 MB, for the byte rows.
REFERENCES = [
    ("bytes(bytearray(b))", "b = bytes(range(256)) * 4096", "bytes(bytearray(b))", 2_000),
    ("memoryview copy", "b = bytes(range(256)) * 4096\nm = memoryview(b)", "m.tobytes()", 2_000),
]

SIDE_SETUP = {
    "vardelpy": "jint_array = jarray('I')\njbyte_array = jarray('B')",
    "jpype": "jint_array = jpype.JArray(jpype.JInt)\njbyte_array = jpype.JArray(jpype.JByte)",
}


def run_side(side, scale):
    """Times every case in this process (the subprocess of one side); prints JSON."""
    g = {}
    exec(start_code(side), g)
    exec(SIDE_SETUP[side], g)
    results = time_cases(CASES, g, scale)
    if side == "vardelpy":
        results.update(time_cases(REFERENCES, {}, scale))
    print(json.dumps(results))


def main():
    results = main_sides(__file__, run_side)
    if results is None:
        return
    print_table([name for name, *_ in CASES], results, 24)
    print()
    copy = results["vardelpy"]["bytes(bytearray(b))"]
    print(f"{'1 MB, against a copy':<24} {'vardelpy ns':>13} {'copy ns':>13} {'ratio':>7}")
    for name, *_ in REFERENCES:
        print(f"{name:<24} {results['vardelpy'][name]:13.0f}")
    for name in ("bytes 1 MB -> byte[]", "byte[1 MB] -> bytes", "bytes round trip 1 MB"):
        ours = results["vardelpy"][name]
        print(f"{name:<24} {ours:13.0f} {copy:13.0f} {ours / copy:7.2f}")


if __name__ == "__main__":
    main()
