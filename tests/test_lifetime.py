"""Lifetimes across the bridge: reference objects, Java objects and Python handles held by Java
return to their counts after many operations, failed ones included; threads do not stay attached.
"""
import gc
import threading
import time

import pytest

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
        "throwing constructors": throwing(lambda: (StringBuilder(-1))),
        "throwing constructor overloads": throwing(lambda: (Integer("x"))),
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
    kept = fixture(False)
    assert fixture.reachable() == start + 1
    del kept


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
