"""Proxy behaviour that needs a fresh process: exit while Java holds Python objects or calls into
Python, and recursion through Java deep enough to exhaust the native stack."""
import os

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import sys
sys.path.insert(0, %r)
import conftest
conftest.start_session_jvm()
import java.vardelpy as vp
F = vp.jclass("com.vardel.test.ProxyFixture")
System = vp.jclass("java.lang.System")
""" % TESTS


def output(proc):
    """The subprocess's own lines: -Xcheck:jni makes the JVM add diagnostics to stdout."""
    return [line for line in proc.stdout.splitlines()
            if not line.startswith(("Warning: SIGSEGV handler", "Signal Handlers:", "   SIG"))]


def busy(seconds):
    return """
import time
end = time.monotonic() + %s
n = 0
while time.monotonic() < end:
    n += sum(i * i for i in range(1000))
""" % seconds


def test_exit_with_releases_pending(subprocess_python, tmp_path):
    # Java drops many Python objects; its Cleaner releases them while Python is busy and exiting.
    out = tmp_path / "out.txt"
    code = PRELUDE + """
PyObject = vp.jclass("com.vardel.python.PyObject")
handles = vp.jarray(PyObject)([object() for _ in range(200_000)])
held = vp.jclass("java.util.ArrayList")(vp.jclass("java.util.Arrays").asList(handles))
del handles
held.clear()
System.gc()
""" + busy(3) + """
f = open(%r, "w")
f.write("flushed at exit")
print("done", n > 0)
""" % str(out)
    proc = subprocess_python(code, check=False)
    assert (proc.returncode, output(proc)) == (0, ["done True"]), proc.stderr
    assert out.read_text() == "flushed at exit"


def test_exit_while_a_java_thread_calls_in(subprocess_python):
    code = PRELUDE + """
Runnable = vp.jclass("java.lang.Runnable")
class Task(vp.dynamic_proxy(Runnable)):
    def run(self):
        self.calls += 1
task = Task()
task.calls = 0
F.callUntilRefused(task)
""" + busy(1) + """
print("calls", task.calls > 0)
"""
    proc = subprocess_python(code, check=False)
    assert (proc.returncode, output(proc)) == (0, ["calls True"]), proc.stderr


def test_calls_after_shutdown_began_are_refused(subprocess_python):
    # atexit runs its callbacks last-registered first: this one runs after the bridge's gate shut.
    code = """
import atexit
def late():
    try:
        F.runTimes(task, 1)
        print("ran")
    except Exception as e:
        print("refused:", type(e).__name__, e.getMessage())
atexit.register(late)
""" + PRELUDE + """
Runnable = vp.jclass("java.lang.Runnable")
class Task(vp.dynamic_proxy(Runnable)):
    def run(self):
        pass
task = Task()
F.runTimes(task, 1)
"""
    proc = subprocess_python(code, check=False)
    assert proc.returncode == 0, proc.stderr
    assert output(proc) == ["refused: IllegalStateException Python is not running or is shutting "
                            "down"]


def test_recursion_through_java_raises_recursion_error(subprocess_python):
    code = PRELUDE + """
Runnable = vp.jclass("java.lang.Runnable")
class Deeper(vp.dynamic_proxy(Runnable)):
    def run(self):
        F.runTimes(self, 1)
try:
    F.runTimes(Deeper(), 1)
except RecursionError as e:
    print("RecursionError:", e)
"""
    proc = subprocess_python(code, check=False)
    assert proc.returncode == 0, proc.stderr
    assert output(proc) == ["RecursionError: maximum recursion depth exceeded in a call from Java"]


def test_failed_link_is_retried_without_leaking(subprocess_python):
    # The first call from Java links the bridge to the module; without the published C functions
    # that fails, and each retry starts afresh.
    code = PRELUDE + """
Runnable = vp.jclass("java.lang.Runnable")
LinkageError = vp.jclass("java.lang.LinkageError")
class Task(vp.dynamic_proxy(Runnable)):
    def run(self):
        print("ran")
task = Task()
names = vars(vp)
capi = names.pop("__pyx_capi__")
counts = []
for _ in range(5):
    try:
        F.runTimes(task, 1)
    except LinkageError as e:
        counts.append(sys.getrefcount(names))
print(len(set(counts)), len(counts))
names["__pyx_capi__"] = capi
F.runTimes(task, 1)
"""
    proc = subprocess_python(code, check=False)
    assert proc.returncode == 0, proc.stderr
    assert output(proc) == ["1 5", "ran"]


def test_java_stack_trace_that_recurses_through_python(subprocess_python):
    # The exception's message comes from Python, which formats the exception again.
    code = PRELUDE + """
Supplier = vp.jclass("java.util.function.Supplier")
class Message(vp.dynamic_proxy(Supplier)):
    def get(self):
        return str(self.exc)
m = Message()
m.exc = vp.jclass("com.vardel.test.ProxyFixture$SuppliedMessage")(m)
print(str(m.exc))
"""
    proc = subprocess_python(code, check=False)
    assert proc.returncode == 0, proc.stderr
    assert output(proc)[0].startswith("[failed to format Java stack trace: RecursionError")


def test_before_the_bootstrap(subprocess_python):
    proc = subprocess_python("""
        import java.vardelpy as vp
        print([getattr(vp, n) for n in ("PyProxy", "Proxy", "PyInvocationHandler", "DynamicProxy")])
        base = vp.dynamic_proxy()  # no argument to test yet
        try:
            class Early(base):
                pass
        except AttributeError as e:
            print(e)
        try:
            vp.dynamic_proxy(int)
        except NameError as e:
            print(e)
    """)
    assert output(proc) == [
        "[None, None, None, None]",
        "'NoneType' object has no attribute 'getProxyClass'",
        "name 'JavaObject' is not defined",
    ]
