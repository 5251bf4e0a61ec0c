"""The side-by-side runner the benchmark scripts share: each side in a subprocess of one run.

A script defines run_side(side, scale), which times its cases in that process and prints one
JSON object; it calls main_sides(script, run_side, ...) from its own main. The sides take
turns VARDELPY_BENCH_ROUNDS times (default 3); each case keeps its best time.

Also here: how a side starts (start_code, side_env) and the timing helpers (best_ns,
time_cases) the scripts' cases use.
"""
import json
import os
import subprocess
import sys
import timeit

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("VARDELPY_BUILD_DIR", os.path.join(REPO, "build")))
JPYPE_JAR = "/usr/share/java/org.jpype.jar"
TEST_JAR = os.path.join(BUILD, "tests", "vardelpy-tests.jar")
SIDES = ("vardelpy", "jpype")
ROUNDS = int(os.environ.get("VARDELPY_BENCH_ROUNDS", "3"))
REPEATS = 5

# Each side's start: `J` is its class lookup.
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


def main_sides(script, run_side, extra=None):
    """Runs the sides (or, when called with --side, one of them) and returns
    {side: results}, or None in a side's subprocess. `extra(side)` adds to a side's results."""
    if len(sys.argv) > 2 and sys.argv[1] == "--side":
        run_side(sys.argv[2], float(sys.argv[3]))
        return None
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    results = {side: {} for side in SIDES}
    # The sides take turns, ROUNDS times, and each case keeps its best: the load of a shared
    # machine drifts over a run, and one side timed long after the other would carry the drift.
    for _ in range(ROUNDS):
        for side in SIDES:
            out = subprocess.run([sys.executable, script, "--side", side, str(scale)],
                                 env=side_env(side), check=True, capture_output=True, text=True)
            for name, ns in json.loads(out.stdout.strip().splitlines()[-1]).items():
                results[side][name] = min(ns, results[side].get(name, ns))
    if extra:
        for side in SIDES:
            results[side].update(extra(side))
    return results


def print_table(names, results, width=22):
    print(f"{'operation':<{width}} {'vardelpy ns':>13} {'JPype ns':>13} {'ratio':>7}")
    for name in names:
        ours, theirs = results["vardelpy"][name], results["jpype"][name]
        print(f"{name:<{width}} {ours:13.0f} {theirs:13.0f} {ours / theirs:7.2f}")
