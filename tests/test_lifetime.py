"""Lifetimes across the bridge: reference objects, Java objects and Python handles held by Java
return to their counts after many operations, failed ones included; threads do not stay attached.
"""
import gc
import textwrap
import threading
import time

import pytest

from conftest import TEST_JAR

ITERATIONS = 10_000
# Every iteration of the thread case is a real thread start and join (about half a millisecond).
THREADS = 1_000


@pytest.fixture(scope="module")
def fixture(vp):
    return vp.jclass("com.vardel.test.LifetimeFixture")


@pytest.fixture(scope="module")
def handles(vp):
    return vp.jclass("com.vardel.python.PyObject")


def java_threads(vp):
    return vp.jclass("java.lang.management.ManagementFactory").getThreadMXBean().getThreadCount()


def settled(read, testext, start=None):
    """read() once the Java collector and the Cleaner have dropped what was released: when it
    equals start, or (without start) when two reads in a row agree."""
    now = read()
    for _ in range(100):
        gc.collect()
        testext.java_gc()
        time.sleep(0.02)
        last, now = now, read()
        if now == (last if start is None else start):
            break
    return now


def throwing(make):
    def run():
        try:
            make()
        except Exception:
            pass
    return run


class Thing:
    pass


def operations(vp, fixture):
    String = vp.jclass("java.lang.String")
    StringBuilder = vp.jclass("java.lang.StringBuilder")
    Integer = vp.jclass("java.lang.Integer")
    ArrayList = vp.jclass("java.util.ArrayList")
    s = String("hello")
    al = ArrayList()
    return {
        "construction": lambda: StringBuilder("x"),
        "calls": lambda: (s.length(), String.valueOf(7), al.add(s), al.clear(), s.getClass()),
        "exception from a call": throwing(lambda: Integer.parseInt("x")),
        "throwing constructors": throwing(lambda: StringBuilder(-1)),
        "throwing constructor overloads": throwing(lambda: Integer("x")),
        "throwing constructor of a fixture": throwing(lambda: fixture(True)),
        "python object through java": lambda: fixture.echo(Thing()),
    }


CASES = ["construction", "calls", "exception from a call", "throwing constructors",
         "throwing constructor overloads", "throwing constructor of a fixture",
         "python object through java"]


@pytest.mark.parametrize("case", CASES)
def test_counts_return_to_start(vp, testext, fixture, handles, case):
    run = operations(vp, fixture)[case]
    for _ in range(10):  # caches fill on first use
        run()
    read = lambda: (testext.live_refs(), handles.liveCount(), fixture.reachable())  # noqa: E731
    read()  # its own members are reflected on first use
    start = settled(read, testext)
    for _ in range(ITERATIONS):
        run()
    assert settled(read, testext, start) == start


def test_threads_return_to_start(vp, testext, handles):
    String = vp.jclass("java.lang.String")
    local = threading.local()

    def run():
        # Freed after run() has ended, when the thread no longer counts as attached.
        local.value = String("held by the thread")
        local.thing = Thing()

    def one():
        t = threading.Thread(target=run)
        t.start()
        t.join()

    one()
    read = lambda: (testext.live_refs(), java_threads(vp))  # noqa: E731
    read()
    start = settled(read, testext)
    for _ in range(THREADS):
        one()
    assert settled(read, testext, start) == start


def test_half_built_object_is_not_kept(vp, testext, fixture):
    # The object exists before its constructor throws; nothing may keep it.
    start = fixture.reachable()
    for _ in range(200):
        with pytest.raises(Exception, match="refused"):
            fixture(True)
    assert fixture.reachable() == start
    kept = fixture(False)  # the count does see a live one
    assert fixture.reachable() == start + 1 and kept


def test_failed_local_reference_raises(testext):
    # Java out of memory must not turn a live object into Java null.
    g = testext.java_string("alive")
    with pytest.raises(MemoryError, match="NewLocalRef failed"):
        testext.local_create_without_memory(g)


def test_names_are_interned_when_the_module_loads(subprocess_python):
    # Interned (and checked) at import, before any use: none can be left null for a later call.
    subprocess_python("""
        import sys
        import java.vardelpy
        for parts in (["identity", "HashCode"], ["Ljava/lang/", "System;"]):
            name = "".join(parts)
            assert sys.intern(name) is not name, name
    """)


JNI_PROBLEMS = ("WARNING in native method", "FATAL ERROR in native method")


def run_checked(run_python, body):
    """Runs body after a stand-alone start under -Xcheck:jni with the fixtures on the class path;
    fails on a crash or on any JNI misuse the JVM reports."""
    code = "from java import config\nconfig.options.append('-Xcheck:jni')\n" \
           "import java.vardelpy as vp\nvp.vardelpy_init()\n" \
           "LF = vp.jclass('com.vardel.test.LifetimeFixture')\n" + textwrap.dedent(body) + \
           "\nprint('done')\n"
    proc = run_python(code, env={"CLASSPATH": TEST_JAR}, check=False)
    problems = [line for line in (proc.stdout + proc.stderr).splitlines()
                if line.startswith(JNI_PROBLEMS)]
    # -Xcheck:jni may add its own notes on stdout at exit, after ours.
    out = proc.stdout.split("done\n")[0].split()
    assert proc.returncode == 0 and "done\n" in proc.stdout and not problems, \
        "status %d\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr[-3000:])
    return out


# Each member is re-initialised as another one (another class, signature, kind) by the
# conversion of an argument: the access in progress must still be the one it started as.
REINIT = """
    String = vp.jclass("java.lang.String")

    class Sneaky(list):
        def __len__(self):
            reinit()
            return list.__len__(self)

        def __iter__(self):
            reinit()
            return list.__iter__(self)

    obj = LF(False)
    obj.value = 10
"""


@pytest.mark.parametrize("member, reinit, access", [
    ('vp.JavaMethod(LF, "sum", "([I)I", static=True)',
     'member.__init__(String, "valueOf", "(J)Ljava/lang/String;", static=True)',
     "print(member(Sneaky([1, 2, 3])))"),
    ('vp.JavaMethod(LF, "total", "([I)I")',
     'member.__init__(String, "length", "()I")',
     "print(member(obj, Sneaky([1, 2, 3])))"),
    ('vp.JavaMethod(LF, "<init>", "([I)V")',
     'member.__init__(String, "<init>", "([C)V")',
     "print(LF.sum(LF(instance=member(Sneaky([1, 2, 3]))).values))"),
    ('vp.JavaField(LF, "values", "[I")',
     'member.__init__(String, "CASE_INSENSITIVE_ORDER", "Ljava/util/Comparator;", static=True)',
     "member.__set__(obj, Sneaky([1, 2, 3]))\nprint(LF.sum(obj.values))"),
    ('vp.JavaField(LF, "values", "[I")',
     'member.__init__(LF, "value", "I")',
     "member.__set__(obj, Sneaky([1, 2, 3]))\nprint(LF.sum(obj.values))"),
], ids=["static method", "instance method", "constructor", "field to static field",
        "field to another type"])
def test_reinit_during_conversion(subprocess_python, member, reinit, access):
    out = run_checked(subprocess_python, REINIT + """
    member = %s

    def reinit():
        %s
    %s
    """ % (member, reinit, access.replace("\n", "\n    ")))
    assert out in (["6"], ["16"])


def test_uninitialised_members_refuse(vp):
    LF = vp.jclass("com.vardel.test.LifetimeFixture")
    method = vp.JavaMethod.__new__(vp.JavaMethod)
    field = vp.JavaField.__new__(vp.JavaField)
    obj = LF(False)
    with pytest.raises(TypeError, match="not initialised"):
        method()
    for access in (lambda: field.__get__(obj, LF), lambda: field.__set__(obj, 1)):
        with pytest.raises(TypeError, match="not initialised"):
            access()
    with pytest.raises(Exception):
        field.__init__(LF, "missing", "I")
    with pytest.raises(TypeError, match="not initialised"):
        field.__get__(obj, LF)


# Ways Python code can try to point a wrapper at an object of another class. `other` is a
# StringBuilder's reference; every String method must still run on a String, or be refused.
REBIND = {
    "dict replaced": 's.__dict__ = {}\ns._vardelpy_this = other',
    "object.__setattr__": 'object.__setattr__(s, "_vardelpy_this", other)',
    "dict edited": 's.__dict__["_vardelpy_this"] = other',
    "binding copied": 's.__dict__.update({k: v for k, v in vars(sb).items()})',
    "class changed": 'object.__setattr__(s, "__class__", StringBuilder)',
    "bound by hand": 's = String.__new__(String)\ns._vardelpy_this = other',
    "claims to be a String": 's = type("Fake", (), {"__class__": property(lambda self: String)})()'
                             '\ns._vardelpy_this = other\ns._vardelpy_real_obj = None',
}


@pytest.mark.parametrize("rebind", list(REBIND))
def test_wrapper_never_calls_java_with_another_class(subprocess_python, rebind):
    out = run_checked(subprocess_python, """
    String = vp.jclass("java.lang.String")
    StringBuilder = vp.jclass("java.lang.StringBuilder")
    Integer = vp.jclass("java.lang.Integer")
    s = String("12345")
    sb = StringBuilder("a longer text than five")
    other = sb._vardelpy_this
    try:
        %s
    except (TypeError, AttributeError):
        print("refused")
    keep = s
    for call in (lambda: print(String.length(s)), lambda: print(s.length()),
                 lambda: print(Integer.parseInt(keep))):
        try:
            call()
        except (TypeError, AttributeError):
            print("refused")
    """ % REBIND[rebind].replace("\n", "\n        "))
    assert len(out) >= 3 and set(out) <= {"5", "12345", "refused"}, out
