"""Native stacks: the thread that starts the virtual machine keeps its stack, and recursion
through Java is refused before it overflows a stack of any size."""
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
ON_THREAD = """
t = threading.Thread(target=vp.vardelpy_init)
t.start()
t.join()
"""


@pytest.mark.parametrize("start", [ON_MAIN, ON_THREAD], ids=["on main", "on thread"])
def test_main_thread_keeps_its_stack(subprocess_python, start):
    # Deep C recursion of plain Python, and recursion through Java, on the main thread after the
    # virtual machine started (on it, or on another thread, when it attaches later).
    out = run(subprocess_python, start + """
import json
nested = []
for _ in range(20_000):
    nested = [nested]
print("out:", len(json.dumps(nested)))
Optional = vp.jclass("java.util.Optional")
Function = vp.jclass("java.util.function.Function")
class Apply(vp.dynamic_proxy(Function)):
    depth = 0
    def apply(self, x):
        Apply.depth += 1
        return x if Apply.depth == 300 else Optional.of(x).map(self).get()
print("out:", Optional.of(7).map(Apply()).get(), Apply.depth)
""")
    assert out == ["out: 40002", "out: 7 300"]


ARGS = """
args = vp.jclass("java.lang.management.ManagementFactory").getRuntimeMXBean().getInputArguments()
print("out:", *[a for a in args.toArray() if a.startswith(("-Xss", "-XX:ThreadStackSize"))])
"""


# An inaccessible page 256 MB below the top of the stack, which the stack can never grow past.
MAPPED_BELOW = """
import ctypes
top = next(int(line.split("-")[1].split()[0], 16)
           for line in open("/proc/self/maps") if "[stack]" in line)
libc = ctypes.CDLL(None)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
MAP_PRIVATE, MAP_ANONYMOUS, MAP_FIXED_NOREPLACE = 0x02, 0x20, 0x100000
at = top - (256 << 20)
assert libc.mmap(at, 4096, 0, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) == at
"""


def xss_kb(low, high):
    def check(options):
        assert len(options) == 1 and options[0].startswith("-Xss") and options[0].endswith("k")
        assert low <= int(options[0][4:-1]) <= high
    return check


@pytest.mark.parametrize("setup, soft_limit, env, expected", [
    pytest.param(ON_MAIN, MAIN_STACK, None, ["-Xss8192k"], id="soft limit"),
    pytest.param(ON_THREAD, MAIN_STACK, None, ["-Xss8192k"], id="started on a thread"),
    pytest.param(ON_MAIN, 64 << 20, None, ["-Xss65536k"], id="larger soft limit"),
    # The virtual machine's largest, or less where a mapping lies closer below the stack.
    pytest.param(ON_MAIN, resource.RLIM_INFINITY, None, xss_kb(128 << 10, 1 << 20),
                 id="unlimited"),
    pytest.param(MAPPED_BELOW + ON_MAIN, resource.RLIM_INFINITY, None,
                 xss_kb(128 << 10, 255 << 10), id="unlimited, mapping below"),
    pytest.param(ON_MAIN, 1 << 20, None, [], id="virtual machine default"),
    pytest.param("config.options.append('-Xss2m')\n" + ON_MAIN, MAIN_STACK, None, ["-Xss2m"],
                 id="-Xss given"),
    pytest.param("config.options.append(b'-XX:ThreadStackSize=3000')\n" + ON_MAIN, MAIN_STACK,
                 None, ["-XX:ThreadStackSize=3000"], id="ThreadStackSize given"),
    pytest.param(ON_MAIN, MAIN_STACK, {"JAVA_TOOL_OPTIONS": "-Xss4m"}, ["-Xss4m"],
                 id="JAVA_TOOL_OPTIONS"),
])
def test_stack_option(subprocess_python, setup, soft_limit, env, expected):
    out = run(subprocess_python, setup + ARGS, soft_limit, env)
    options = out[0].split()[1:]
    if callable(expected):
        expected(options)
    else:
        assert options == expected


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


@pytest.mark.parametrize("stack_kb", [112, 120, 128])
def test_java_exception_at_the_end_of_a_stack(subprocess_python, stack_kb):
    # So little stack that the call into Java itself overflows, and so does every Java call that
    # converting its StackOverflowError makes: the conversion gives up with some exception.
    out = run(subprocess_python, ON_MAIN + DEEPER + """
def call():
    try:
        F.runTimes(Deeper(), 1)
    except Exception as e:
        print("out: caught")
threading.stack_size(%d)
t = threading.Thread(target=call)
t.start()
t.join()
""" % (stack_kb * 1024))
    assert out == ["out: caught"]
