"""Java calling Python proxy objects: conversions, exceptions both ways, threads and lifetime."""
import ctypes
import gc
import sys
import time
import weakref

import pytest


@pytest.fixture(scope="module")
def J(vp):
    class Java:
        Runnable = vp.jclass("java.lang.Runnable")
        Comparator = vp.jclass("java.util.Comparator")
        ArrayList = vp.jclass("java.util.ArrayList")
        Collections = vp.jclass("java.util.Collections")
        Fixture = vp.jclass("com.vardel.test.ProxyFixture")
        Values = vp.jclass("com.vardel.test.ProxyFixture$Values")
        Greeter = vp.jclass("com.vardel.test.ProxyFixture$Greeter")
        System = vp.jclass("java.lang.System")
        PyException = vp.jclass("com.vardel.python.PyException")
    return Java


def java_list(J, items):
    out = J.ArrayList()
    for x in items:
        out.add(x)
    return out


def test_comparator_sorts_a_java_list(vp, J):
    calls = []

    class ByLength(vp.dynamic_proxy(J.Comparator)):
        def compare(self, a, b):
            calls.append((a, b))
            return len(a) - len(b)

    words = java_list(J, ["ccc", "a", "bb", "dddd"])
    J.Collections.sort(words, ByLength())
    assert list(words.toArray()) == ["a", "bb", "ccc", "dddd"]
    assert calls and all(isinstance(a, str) for pair in calls for a in pair)


def test_default_method_runs_its_java_body(vp, J):
    class Natural(vp.dynamic_proxy(J.Comparator)):
        def compare(self, a, b):
            return (a > b) - (a < b)

    numbers = java_list(J, [3, 1, 2])
    J.Collections.sort(numbers, Natural().reversed())
    assert list(numbers.toArray()) == [3, 2, 1]

    class Named(vp.dynamic_proxy(J.Greeter)):
        def name(self):
            return "ann"

    assert J.Fixture.greet(Named()) == "hello ann"


def test_python_method_overrides_a_default_method(vp, J):
    class Named(vp.dynamic_proxy(J.Greeter)):
        def name(self):
            return "bob"

        def greet(self):
            return "hi " + self.name()

    assert J.Fixture.greet(Named()) == "hi bob"


def returning(vp, J, name, value):
    """A Values object whose method `name` returns value."""
    base = vp.dynamic_proxy(J.Values)
    return type(base)("Values", (base,), {name: lambda self: value})()


@pytest.mark.parametrize("name, value, expected", [
    ("z", True, True),
    ("b", -128, -128),
    ("c", "\u20ac", "\u20ac"),
    ("s", 32767, 32767),
    ("i", -2 ** 31, -2 ** 31),
    ("j", 2 ** 63 - 1, 2 ** 63 - 1),
    ("f", 1.5, 1.5),
    ("d", -0.25, -0.25),
    ("str", "text \U0001f600", "text \U0001f600"),
    ("str", None, None),
    ("obj", 7, 7),
    ("v", "ignored", "void"),
])
def test_results_reach_java_as_the_declared_type(vp, J, name, value, expected):
    result = J.Fixture.call(returning(vp, J, name, value), name)
    assert result == expected and type(result) is type(expected)


def test_array_result(vp, J):
    class Values(vp.dynamic_proxy(J.Values)):
        def ints(self):
            return [1, 2, 3]

    assert list(J.Fixture.call(Values(), "ints")) == [1, 2, 3]


@pytest.mark.parametrize("name, value, match", [
    ("i", 2 ** 31, "Values.i returned int, which cannot be returned to Java"),
    ("b", 128, "cannot be returned to Java"),
    ("i", "seven", "Values.i returned str"),
    ("i", None, "Values.i returned NoneType"),
    ("z", 1.5, "Values.z returned float"),
    ("ints", [1, "x"], "Values.ints returned list"),
])
def test_results_that_do_not_convert(vp, J, name, value, match):
    thrown = J.Fixture.thrownBy(RunsCall(vp, J, returning(vp, J, name, value), name))
    assert isinstance(thrown, J.PyException)
    assert match in thrown.getMessage()
    assert thrown.getMessage().startswith(("TypeError: ", "OverflowError: "))


def RunsCall(vp, J, target, name):
    class Call(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            J.Fixture.call(target, name)

    return Call()


def test_python_exception_round_trip(vp, J):
    class Boom(Exception):
        pass

    raised = Boom("no order", 42)

    class Failing(vp.dynamic_proxy(J.Comparator)):
        def compare(self, a, b):
            raise raised

    with pytest.raises(Boom) as info:
        J.Collections.sort(java_list(J, [2, 1]), Failing())
    assert info.value is raised and info.value.args == ("no order", 42)

    class Task(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            raise ValueError("bad value")

    thrown = J.Fixture.thrownBy(Task())
    assert isinstance(thrown, J.PyException) and isinstance(thrown, vp.jclass("java.lang.RuntimeException"))
    message = thrown.getMessage()
    assert message.startswith("ValueError: bad value\nTraceback (most recent call last):")
    assert 'raise ValueError("bad value")' in message
    assert isinstance(thrown.getValue(), ValueError)
    # Through Method.invoke (a view of the object) the Python exception comes back as well.
    with pytest.raises(ValueError, match="bad value"):
        vp.cast(J.Runnable, Task()).run()


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


class Untraceable(Exception):
    # traceback.format_exception reads it, and lets the error through.
    @property
    def __notes__(self):
        raise ValueError("no notes")


@pytest.mark.parametrize("make, head", [
    (lambda: Unprintable("x"), "Unprintable (its text could not be made)\nTraceback"),
    (lambda: Untraceable("x"), "Untraceable: x\n(its traceback could not be formatted)"),
], ids=["text", "traceback"])
def test_exception_that_cannot_be_printed_travels_as_itself(vp, J, make, head):
    class Failing(vp.dynamic_proxy(J.Comparator)):
        def compare(self, a, b):
            raise self.raised

    class Task(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            raise self.raised

    f = Failing()
    f.raised = make()
    with pytest.raises(type(f.raised)) as info:
        J.Collections.sort(java_list(J, [2, 1]), f)
    assert info.value is f.raised
    t = Task()
    t.raised = make()
    thrown = J.Fixture.thrownBy(t)
    assert isinstance(thrown, J.PyException) and thrown.getValue() is t.raised
    assert thrown.getMessage().startswith(head)


def lowest_recursion_limit():
    """The lowest recursion limit that the caller could set, where it calls this."""
    limit = sys.getrecursionlimit()
    try:
        for n in range(1, limit):
            try:
                sys.setrecursionlimit(n)
            except RecursionError:
                continue
            return n - 1  # this frame is one deeper than the caller's
    finally:
        sys.setrecursionlimit(limit)


def test_exception_at_the_recursion_limit(vp, J):
    # Java calls the proxy with little room left below the limit, a frame more each time: once
    # there is room for the method at all, its exception travels as itself, even where no
    # traceback can be made.
    class Boom(Exception):
        pass

    class Task(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            raise self.raised

    limit, lowest = sys.getrecursionlimit(), lowest_recursion_limit()
    outcomes = []
    for room in range(30):
        t = Task()
        t.raised = Boom("deep")
        sys.setrecursionlimit(lowest + room)
        try:
            thrown = J.Fixture.thrownBy(t)
        except RecursionError:
            continue  # no room for the call into Java
        finally:
            sys.setrecursionlimit(limit)
        assert isinstance(thrown, J.PyException), thrown
        if isinstance(thrown.getValue(), RecursionError):
            continue  # no room for the method
        assert thrown.getValue() is t.raised, thrown.getMessage()
        outcomes.append(thrown.getMessage().split("\n")[1])
    assert "(its traceback could not be formatted)" in outcomes
    assert outcomes[-1] == "Traceback (most recent call last):"


def test_java_exception_passes_through_unchanged(vp, J):
    Integer = vp.jclass("java.lang.Integer")
    NumberFormatException = vp.jclass("java.lang.NumberFormatException")
    seen = []

    class Parsing(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            try:
                Integer.parseInt("x")
            except NumberFormatException as e:
                seen.append(e)
                raise

    thrown = J.Fixture.thrownBy(Parsing())
    assert thrown._vardelpy_this == seen[0]._vardelpy_this  # the same Java object
    with pytest.raises(NumberFormatException):
        J.Fixture.runTimes(Parsing(), 1)


def test_object_methods_not_defined_in_python(vp, J):
    class Plain(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            pass

    p, q = Plain(), Plain()
    identity = J.System.identityHashCode(p)
    text, code, other, same = J.Fixture.describe(p, q).split("|")
    assert text == "%s@%x" % (Plain.getClass().getName(), identity)
    assert (int(code), other, same) == (identity, "false", "true")
    assert str(p) == text and hash(p) == identity and p == p and p != q

    class Custom(vp.dynamic_proxy(J.Runnable)):
        def toString(self):
            return "custom"

        def hashCode(self):
            return 5

        def equals(self, other):
            return True

    assert J.Fixture.describe(Custom(), q) == "custom|5|true|true"


def test_abstract_method_missing_in_python(vp, J):
    class Nameless(vp.dynamic_proxy(J.Greeter)):
        pass

    with pytest.raises(vp.jclass("java.lang.AbstractMethodError")) as info:
        J.Fixture.name(Nameless())
    assert info.value.getMessage() == ("Python class 'Nameless' has no method 'name' for "
                                       "com.vardel.test.ProxyFixture$Greeter.name")


def test_mixin_methods_are_found(vp, J):
    class Mixin:
        def name(self):
            return "mixin"

    class Named(vp.dynamic_proxy(J.Greeter), Mixin):
        pass

    assert J.Fixture.name(Named()) == "mixin"


def test_lookup_error_along_the_mro_propagates(vp, J):
    class Clash(str):
        # Same hash as "name": looking "name" up in a dict that holds this key compares the two.
        def __hash__(self):
            return hash("name")

        def __eq__(self, other):
            raise LookupError("no comparison")

    Mixin = type("Mixin", (), {Clash("clash"): None})  # setattr would store a plain str

    class Named(vp.dynamic_proxy(J.Greeter), Mixin):
        pass

    J.Greeter.name  # reflected: the lookup passes the Java member on to the mixin's dict
    with pytest.raises(LookupError, match="no comparison"):
        J.Fixture.name(Named())


def test_function_interfaces_in_streams(vp, J):
    IntStream = vp.jclass("java.util.stream.IntStream")
    IntUnaryOperator = vp.jclass("java.util.function.IntUnaryOperator")
    IntBinaryOperator = vp.jclass("java.util.function.IntBinaryOperator")
    Function = vp.jclass("java.util.function.Function")

    class Square(vp.dynamic_proxy(IntUnaryOperator)):
        def applyAsInt(self, x):
            return x * x

    class Add(vp.dynamic_proxy(IntBinaryOperator)):
        def applyAsInt(self, a, b):
            return a + b

    class Upper(vp.dynamic_proxy(Function)):
        def apply(self, s):
            return s.upper()

    assert IntStream.range(0, 100).map(Square()).reduce(0, Add()) == sum(i * i for i in range(100))
    # A parallel stream calls from the common pool's threads, which Python never saw.
    assert IntStream.range(0, 1000).parallel().map(Square()).sum() == sum(i * i for i in range(1000))
    assert vp.jclass("java.util.Optional").of("abc").map(Upper()).get() == "ABC"


def test_runnable_on_java_threads(vp, J):
    Thread = vp.jclass("java.lang.Thread")
    ran = []

    class Task(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            ran.append(Thread.currentThread().getName())

    t = Thread(Task(), "worker-1")
    t.start()
    t.join()
    assert ran == ["worker-1"]
    J.Fixture.runOnThreads(Task(), 8, 50)
    assert len(ran) == 1 + 8 * 50


def thread_state_count():
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
    n, ts = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Get())
    while ts:
        n, ts = n + 1, api.PyThreadState_Next(ts)
    return n


def test_java_threads_leave_no_thread_states(vp, J):
    class Task(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            pass

    before = thread_state_count()
    J.Fixture.runOnThreads(Task(), 20, 200)
    deadline = time.monotonic() + 10
    # A thread frees its state as it exits, just after join returns.
    while thread_state_count() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    # At most: an idle pool thread of an earlier test may end meanwhile.
    assert thread_state_count() <= before


def drain_java_releases(vp, J, until, timeout=20):
    deadline = time.monotonic() + timeout
    while not until() and time.monotonic() < deadline:
        J.System.gc()
        gc.collect()
        time.sleep(0.02)  # pending releases run between bytecodes of this thread
    return until()


class Marker:
    alive = 0

    def __init__(self):
        Marker.alive += 1

    def __del__(self):
        Marker.alive -= 1


def test_proxy_held_only_by_java_keeps_working(vp, J):
    class Task(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            self.count += 1

    t = Task()
    t.count = 0
    t.payload = Marker()
    held = java_list(J, [t])
    del t
    gc.collect()
    J.Fixture.runTimes(held.get(0), 3)
    assert held.get(0).count == 3
    alive = Marker.alive
    held.clear()
    assert drain_java_releases(vp, J, lambda: Marker.alive == alive - 1)


def test_python_java_python_graph_is_collected(vp, J):
    class Holder:
        pass

    inner = Marker()
    outer = Holder()
    outer.java = vp.jarray(vp.jclass("com.vardel.python.PyObject"))([inner])
    gone = weakref.ref(inner)
    del inner, outer
    gc.collect()
    assert drain_java_releases(vp, J, lambda: gone() is None)


def test_many_proxies_leave_memory_flat(vp, J):
    class Task(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            pass

    start = Marker.alive
    for i in range(100_000):
        t = Task()
        t.payload = Marker()
        if i % 20_000 == 0:
            J.System.gc()
    del t
    # Each Java proxy object keeps its dict until Java collects it.
    assert drain_java_releases(vp, J, lambda: Marker.alive - start < 100)


def test_interfaces_of_a_dropped_class_loader_are_unloaded(vp, J):
    Loaders = vp.jclass("com.vardel.test.LoaderFixture")

    class Probe(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            pass

        def value(self):
            return 7

    p = Probe()  # kept: Java reaches this Python object through the handler they share
    assert Loaders.callThroughOwnLoader(p) == 7
    assert Loaders.lastLoaderCollected(20_000)


def test_call_sites_of_a_dropped_class_loader_are_freed(vp, J):
    Loaders = vp.jclass("com.vardel.test.LoaderFixture")
    sites = vp.jclass("com.vardel.python.CallSite").liveCount

    class Probe(vp.dynamic_proxy(J.Runnable)):
        def run(self):
            pass

        def value(self):
            return 7

    p = Probe()
    J.Fixture.runTimes(p, 1)
    before = sites()
    assert Loaders.callThroughOwnLoader(p) == 7
    assert sites() == before + 1
    assert Loaders.lastLoaderCollected(20_000)
    assert drain_java_releases(vp, J, lambda: sites() == before)


def test_proxy_calls_invoke_by_name(vp, J):
    # The entry that generated Java classes use: a method by name and return type.
    invoke = vp.jclass("com.vardel.python.ProxyCalls").invoke
    Integer, Void = vp.jclass("java.lang.Integer"), vp.jclass("java.lang.Void")
    String = vp.jclass("java.lang.String").getClass()

    class Calc(vp.dynamic_proxy(J.Runnable)):
        def add(self, a, b):
            return a + b

        def fail(self):
            raise KeyError("k")

    c = Calc()
    assert invoke(c, "add", Integer.TYPE, [2, 3]) == 5
    assert invoke(c, "add", String, ["a", "b"]) == "ab"
    assert invoke(c, "add", Void.TYPE, [1, 1]) is None
    with pytest.raises(KeyError, match="'k'"):
        invoke(c, "fail", Void.TYPE, None)
    with pytest.raises(vp.jclass("java.lang.AbstractMethodError")) as info:
        invoke(c, "nope", Void.TYPE, None)
    assert info.value.getMessage() == "Python class 'Calc' has no method 'nope'"
    with pytest.raises(vp.jclass("java.lang.NullPointerException"), match="name"):
        invoke(c, None, Void.TYPE, None)


def test_python_threads_call_through_java(vp, J):
    import threading

    class Natural(vp.dynamic_proxy(J.Comparator)):
        def compare(self, a, b):
            return a - b

    results = []

    def sort():
        numbers = java_list(J, [5, 3, 4, 1, 2])
        J.Collections.sort(numbers, Natural())
        results.append(list(numbers.toArray()))

    threads = [threading.Thread(target=sort) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [[1, 2, 3, 4, 5]] * 4
