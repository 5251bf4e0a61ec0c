"""The side-by-side runner the benchmark scripts share: each side in a subprocess of one run.

A script defines run_side(side, scale), which times its cases in that process and prints one
JSON object; it calls main_sides(script, run_side, ...) from its own main. The sides take
turns VARDELPY_BENCH_ROUNDS times (default 3); each case keeps its best time.
"""
import json
import os
import subprocess
import sys

from bench_model import side_env

SIDES = ("vardelpy", "jpype")
ROUNDS = int(os.environ.get("VARDELPY_BENCH_ROUNDS", "3"))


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
