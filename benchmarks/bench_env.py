"""Cost of one Java call through VDPEnv's table of C methods, next to the bare JNI call.

Each figure is nanoseconds per call of an instance method `int retI()`, timed inside the test
extension (no Python loop), best of several runs:
  raw JNI           env->CallIntMethodA with the interpreter lock held
  raw JNI, no GIL   the same with the lock released and retaken around each call
  VDPEnv vtable     vtab->CallIntMethodA: lock released around the call, exception check,
                    Python int result

Run: VARDELPY_BUILD_DIR=<meson build dir> /usr/bin/python3 benchmarks/bench_env.py [calls]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import conftest  # noqa: E402  (stages the build, starts the JVM the way the tests do)

RUNS = 7


def best_ns_per_call(fn, calls):
    fn(calls // 10)  # warm up: JIT and caches
    return min(fn(calls) for _ in range(RUNS)) / calls


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    conftest.start_session_jvm()
    import java.vardelpy as vdp
    import vardelpy_testext as t

    env = vdp.VDPEnv()
    klass = t.env_op(env, "FindClass", "com.vardel.test.EnvFixture")
    ctor = t.env_op(env, "GetMethodID", klass, "<init>", "(I)V")
    obj = t.env_call(env, "new", "L", klass, None, ctor, "I", (41,))
    mid = t.env_op(env, "GetMethodID", klass, "retI", "()I")

    rows = [
        ("raw JNI", lambda n: t.bench_raw_call_int(obj, mid, n, False)),
        ("raw JNI, no GIL", lambda n: t.bench_raw_call_int(obj, mid, n, True)),
        ("VDPEnv vtable", lambda n: t.bench_vt_call_int(env, obj, mid, n)),
    ]
    print(f"CallIntMethodA, {calls} calls, best of {RUNS}")
    for name, fn in rows:
        print(f"  {name:<16} {best_ns_per_call(fn, calls):7.1f} ns/call")


if __name__ == "__main__":
    main()
