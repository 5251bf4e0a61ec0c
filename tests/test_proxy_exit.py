"""Interpreter exit while Java still holds Python objects or calls into Python (subprocesses)."""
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
    assert (proc.returncode, proc.stdout) == (0, "done True\n"), proc.stderr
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
    assert (proc.returncode, proc.stdout) == (0, "calls True\n"), proc.stderr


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
    assert proc.stdout == ("refused: IllegalStateException Python is not running or is shutting "
                           "down\n")
