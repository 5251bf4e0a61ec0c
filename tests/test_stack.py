"""Native stacks: recursion through Java is refused before it overflows a stack of any size."""
import resource

import pytest

from conftest import TEST_JAR

JNI_PROBLEMS = ("WARNING in native method", "FATAL ERROR in native method")
MAIN_STACK = 8 << 20

PRELUDE = """
import os, resource, sys, threading
sys.setrecursionlimit(100_000)
from java import config
if os.environ.get("VARDELPY_CHECK_JNI") == "1":
    config.options.append("-Xcheck:jni")
import java.vardelpy as vp
"""

DEEPER = """
F = vp.jclass("com.vardel.test.ProxyFixture")
class Deeper(vp.dynamic_proxy(vp.jclass("java.lang.Runnable"))):
    def run(self):
        F.runTimes(self, 1)
"""


def run(run_python, body, soft_limit=MAIN_STACK, env=None):
    """Runs PRELUDE + body in a fresh process whose stack soft limit is soft_limit; its lines."""
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and (soft_limit == resource.RLIM_INFINITY
                                           or hard < soft_limit):
        pytest.skip("the hard stack limit is below %s" % soft_limit)
    code = PRELUDE + "resource.setrlimit(resource.RLIMIT_STACK, (%d, %d))\n" % (
        soft_limit, hard) + body
    proc = run_python(code, env=dict(env or {}, CLASSPATH=TEST_JAR), check=False)
    lines = proc.stdout.splitlines()
    problems = [line for line in lines + proc.stderr.splitlines() if line.startswith(JNI_PROBLEMS)]
    assert proc.returncode == 0 and not problems, \
        "status %d\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr[-3000:])
    return [line for line in lines if line.startswith("out:")]


ON_MAIN = "vp.vardelpy_init()\n"


@pytest.mark.parametrize("kind", ["java", "python"])
@pytest.mark.parametrize("stack_kb", [160, 256, 512, 1024])
def test_recursion_refused_on_small_stacks(subprocess_python, kind, stack_kb):
    # Python -> Java -> Python until refused, on a Java thread of that stack size or on a Python
    # thread after threading.stack_size.
    body = {
        "java": """
thrown = vp.jclass("com.vardel.test.StackFixture").runWithStack(Deeper(), %d)
print("out:", thrown.getMessage().splitlines()[0])
""",
        "python": """
def recurse():
    try:
        F.runTimes(Deeper(), 1)
    except RecursionError as e:
        print("out: RecursionError:", e)
threading.stack_size(%d)
t = threading.Thread(target=recurse)
t.start()
t.join()
""",
    }[kind] % (stack_kb * 1024)
    out = run(subprocess_python, ON_MAIN + DEEPER + body)
    assert out == ["out: RecursionError: maximum recursion depth exceeded in a call from Java"]
