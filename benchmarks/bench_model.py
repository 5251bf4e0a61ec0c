"""The type model side by side with JPype: ns per operation for both, and the ratio.

Each side runs in its own subprocess of one run, with the same Java operations timed by timeit
(the statement itself in the loop, no lambda), best of several repeats. The start-up row is the
wall time of a whole process that starts the virtual machine and looks up its first class.

Run: VARDELPY_BUILD_DIR=<meson build dir> /usr/bin/python3 benchmarks/bench_model.py [scale]
(scale multiplies the iteration counts; default 1).
"""
import json
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("VARDELPY_BUILD_DIR", os.path.join(REPO, "build")))
JPYPE_JAR = "/usr/share/java/org.jpype.jar"
TEST_JAR = os.path.join(BUILD, "tests", "vardelpy-tests.jar")
REPEATS = 5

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

VARDELPY_START = """
from java import config
config.class_path.append({test_jar!r})
from java.vardelpy import vardelpy_init, jclass, jarray
vardelpy_init()
J = jclass
"""

JPYPE_START = """
import jpype
jpype.startJVM(classpath=[{jpype_jar!r}, {test_jar!r}], convertStrings=True)
J = jpype.JClass
"""

SIDE_SETUP = {
    "vardelpy": "jint_array = jarray('I')\nint7 = 7\nfrom java import jint\njint7 = jint(7)",
    "jpype": "jint_array = jpype.JArray(jpype.JInt)\nint7 = jpype.JInt(7)\njint7 = int7",
}


def side_env(side):
    env = dict(os.environ)
    env.pop("VARDELPY_PROCESS_TYPE", None)
    if side == "vardelpy":
        sys.path.insert(0, os.path.join(REPO, "scripts"))
        from stage import stage
        env["PYTHONPATH"] = stage(BUILD)
        env.setdefault("JAVA_HOME", os.path.dirname(os.path.dirname(
            os.path.realpath("/usr/bin/javac"))))
    return env


def start_code(side):
    template = VARDELPY_START if side == "vardelpy" else JPYPE_START
    return template.format(test_jar=TEST_JAR, jpype_jar=JPYPE_JAR)


def best_ns(stmt, g, number):
    """ns per run of stmt in the namespace g: the best of REPEATS timings of `number` runs, after
    one warm-up (the JIT compiles in the background, caches fill)."""
    import timeit
    timer = timeit.Timer(stmt, globals=g)
    timer.timeit(number)
    return min(timer.timeit(number) for _ in range(REPEATS)) / number * 1e9


def time_cases(cases, g, scale):
    """{name: ns} for (name, setup, statement, iterations) cases, each set up in a copy of g."""
    results = {}
    for name, setup, stmt, number in cases:
        local = dict(g)
        exec(setup, local)
        results[name] = best_ns(stmt, local, max(1, int(number * scale)))
    return results


def run_side(side, scale):
    """Times every case in this process (the subprocess of one side); prints JSON."""
    g = {}
    exec(start_code(side), g)
    exec(SIDE_SETUP[side], g)
    print(json.dumps(time_cases(CASES, g, scale)))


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
    from sides import main_sides, print_table
    results = main_sides(__file__, run_side, lambda side: {"process start-up": startup_ns(side)})
    if results is None:
        return
    print_table([c[0] for c in CASES] + ["process start-up"], results, 26)


if __name__ == "__main__":
    main()
