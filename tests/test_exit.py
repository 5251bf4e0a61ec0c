"""Exit: what exit handlers can still do with Java, and module state that Java held being
finalized as it would be without Java. Each case runs in a process of its own, started by
vardelpy_init (atexit runs its handlers last-registered first, so a handler registered before
the start runs after the bridge's own)."""
import pytest

JNI_PROBLEMS = ("WARNING in native method", "FATAL ERROR in native method")

START = """
import os
from java import config
if os.environ.get("VARDELPY_CHECK_JNI") == "1":
    config.options.append("-Xcheck:jni")
import java.vardelpy as vp
vp.vardelpy_init()
ArrayList = vp.jclass("java.util.ArrayList")
Arrays = vp.jclass("java.util.Arrays")
Collections = vp.jclass("java.util.Collections")
Comparator = vp.jclass("java.util.Comparator")
Runnable = vp.jclass("java.lang.Runnable")
System = vp.jclass("java.lang.System")

class Descending(vp.dynamic_proxy(Comparator)):
    def compare(self, a, b):
        return b - a

class Work(vp.dynamic_proxy(Runnable)):
    def run(self):
        pass

def sort(comparator):
    numbers = ArrayList(Arrays.asList(3, 1, 2))
    try:
        Collections.sort(numbers, comparator)
        return numbers.toString()
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e.getMessage())
"""

REFUSED = "IllegalStateException: Python is not running or is shutting down"


def lines(proc):
    """The lines the script printed, once it has exited cleanly and without JNI misuse (under
    -Xcheck:jni the JVM adds notes of its own to stdout)."""
    assert proc.returncode == 0, proc.stderr
    assert not [line for line in (proc.stdout + proc.stderr).splitlines()
                if line.startswith(JNI_PROBLEMS)], proc.stdout + proc.stderr
    return [line for line in proc.stdout.splitlines()
            if line.startswith(("after:", "before:", "thread:", "del ran"))]


def test_exit_handlers_use_java(subprocess_python):
    proc = subprocess_python("""
import atexit, threading
def before():
    held = ArrayList()
    held.add(Descending())  # a handle asked for with the lock held
    print("before: added", held.size())
    print("before: new", sort(Descending()))  # called back on the exiting thread
    print("before: earlier", sort(early))  # its handles are closed
    def other_thread():
        print("thread: new", len(vp.jarray(PyObject)([object()])))
        print("thread:", sort(Descending()))
    t = threading.Thread(target=other_thread)
    t.start()
    t.join()
atexit.register(before)
""" + START + """
def after():
    print("after: earlier", sort(early))
atexit.register(after)
PyObject = vp.jclass("com.vardel.python.PyObject")
early = Descending()
""", check=False)
    assert lines(proc) == [
        "after: earlier [3, 2, 1]",
        "before: added 1",
        "before: new [3, 2, 1]",
        "before: earlier " + REFUSED,
        "thread: new 1",
        "thread: " + REFUSED,
    ]


@pytest.mark.parametrize("before_start, after_start", [
    ("", ""),
    ("", "System.getProperties().put('work', Work())"),
    ("atexit.register(lambda: System.getProperties().put('work', Work()))", ""),
], ids=["class", "instance", "instance made at exit"])
def test_module_state_is_finalized(subprocess_python, tmp_path, before_start, after_start):
    path = tmp_path / "out.txt"
    code = "import atexit\n" + before_start + START + after_start + """
class Noisy:
    def __del__(self):
        print("del ran")
noisy = Noisy()
f = open(%r, "w")
f.write("data")
""" % str(path)
    for _ in range(10):
        path.unlink(missing_ok=True)
        assert lines(subprocess_python(code, check=False)) == ["del ran"]
        assert path.read_text() == "data"
