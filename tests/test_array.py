"""Array classes, their construction, and arrays as Python sequences."""
import array

import pytest


@pytest.fixture(scope="module")
def AF(vp):
    return vp.jclass("com.vardel.test.ArrayFixture")


def test_java_array_dict(vp):
    names = [k for k in vars(vp.JavaArray) if k not in ("__module__", "__dict__", "__weakref__",
                                                         "__doc__")]
    assert names == ["__init__", "__repr__", "__str__", "__bytes__", "__len__", "__getitem__",
                     "__setitem__", "__eq__", "__ne__", "__hash__", "__add__", "__radd__"]
    assert vp.JavaArray.__hash__ is None
    assert list(vars(vp.jarray("I"))).count("__getitem__") == 0
    a = vp.jarray("I")([1])
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


def test_array_classes(vp):
    ints = vp.jarray("I")
    assert vp.jarray("I") is ints and vp.jclass("[I") is ints
    assert isinstance(ints, vp.ArrayClass) and issubclass(vp.ArrayClass, vp.JavaClass)
    assert ints.__bases__ == (vp.JavaArray, vp.Cloneable, vp.Serializable, vp.JavaObject)
    strings = vp.jarray("Ljava/lang/String;")
    assert strings.__name__ == strings.__qualname__ == "[Ljava/lang/String;"
    assert strings.__module__ == ""
    assert vp.jarray(vp.jclass("java.lang.String")) is strings
    assert vp.jarray(ints).__name__ == "[[I"
    assert not issubclass(strings, vp.jarray("Ljava/lang/Object;"))


@pytest.mark.parametrize("element_type, error", [
    (5, TypeError), ("Lno/such/Type;", "java.lang.NoClassDefFoundError"), ("Q", ValueError),
])
def test_bad_element_type(vp, element_type, error):
    if isinstance(error, str):
        error = vp.jclass(error)
    with pytest.raises(error):
        vp.jarray(element_type)


@pytest.mark.parametrize("sig, value, expected", [
    ("I", 3, [0, 0, 0]),
    ("I", [1, 2, 3], [1, 2, 3]),
    ("I", True, [0]),  # a bool is a length
    ("I", [], []),
    ("Z", [True, False], [True, False]),
    ("J", [1 << 40], [1 << 40]),
    ("D", (0.5, 2), [0.5, 2.0]),
    ("C", "hi", ["h", "i"]),
    ("B", bytes([1, 255]), [1, -1]),  # one copy, bit patterns kept
    ("B", bytearray(2), [0, 0]),
    ("B", memoryview(bytes([97, 98, 99, 100]))[::2], [97, 99]),  # not contiguous: per element
    ("B", array.array("b", [1, -1]), [1, -1]),  # signed bytes: per element
    ("Ljava/lang/String;", ["a", None], ["a", None]),
    ("Ljava/lang/Object;", [1, "b", None], [1, "b", None]),
])
def test_construction(vp, sig, value, expected):
    a = vp.jarray(sig)(value)
    assert len(a) == len(expected) and list(a) == expected
    assert bool(a) == bool(expected)


def test_long_construction_round_trip(vp, AF):
    values = list(range(-1500, 1500))  # more than one chunk of the bulk fill
    a = vp.jarray("I")(values)
    assert AF.sum(a) == sum(values)
    assert list(a) == values
    assert len(vp.jarray("I")(length_or_value=4)) == 4


@pytest.mark.parametrize("sig, value, error, text", [
    ("I", 3.5, TypeError, None),
    ("I", None, TypeError, None),
    ("I", -1, ValueError, None),
    ("I", [1, "x"], TypeError, "Cannot convert str object to int"),
    ("I", [0] * 5000 + [2**31], OverflowError, None),  # in a later chunk of the bulk fill
    ("F", [1e39], OverflowError, "value too large to convert to float"),
    ("B", [255], OverflowError, "value too large to convert to int8_t"),
    ("C", ["\U0001F600"], TypeError, "Cannot convert non-BMP character to char"),
    ("Ljava/lang/String;", [5], TypeError, "Cannot convert int object to java.lang.String"),
])
def test_construction_errors(vp, sig, value, error, text):
    with pytest.raises(error) as info:
        vp.jarray(sig)(value)
    if text:
        assert str(info.value) == text


def test_init_again_is_refused(vp):
    a = vp.jarray("I")([1, 2, 3])
    with pytest.raises(TypeError, match="already bound to a Java object"):
        a.__init__(5)
    assert len(a) == 3 and list(a) == [1, 2, 3]


class Liar:
    """A sequence whose len() and iteration disagree."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


class Emptier:
    """An item whose conversion empties the list it is in."""

    def __init__(self, victim):
        self.victim = victim

    def __iter__(self):
        self.victim.clear()
        return iter(())

    def __len__(self):
        return 0


@pytest.mark.parametrize("sig", ["I", "Ljava/lang/Object;", "B"])
@pytest.mark.parametrize("length, items, text", [
    (5, [1, 2], "sequence of length 5 yielded 2 items"),
    (2, [1, 2, 3], "sequence of length 2 yielded more than 2 items"),
    (0, [1], "sequence of length 0 yielded more than 0 items"),
])
def test_sized_iterable_disagreeing_with_its_length(vp, sig, length, items, text):
    with pytest.raises(ValueError, match=text):
        vp.jarray(sig)(Liar(length, items))


def test_list_emptied_during_conversion(vp):
    victim = [None, "b", "c"]
    victim[0] = Emptier(victim)
    with pytest.raises(ValueError, match="sequence of length 3 yielded 1 items"):
        vp.jarray("Ljava/lang/Object;")(victim)
    # The same for a method argument: the method is not called.
    with pytest.raises(ValueError, match="sequence of length 5 yielded 2 items"):
        vp.jclass("com.vardel.test.MendsFixture").length(Liar(5, [1, 2]))


def test_wrapping(vp, AF):
    a = AF.shared()
    assert AF.shared() is a and a._vardelpy_len == len(a) == 3
    ints = vp.jarray("I")
    assert ints(instance=a._vardelpy_this) is a
    # An empty wrapper is false, so it is never handed back from the cache.
    assert AF.empty() is not AF.empty()
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        ints(instance=vp.LocalRef())  # a null reference constructs, which needs a length
    with pytest.raises(TypeError, match="cannot create"):
        vp.jarray("J")(instance=a._vardelpy_this)


def test_element_reads(vp, AF):
    a = vp.jarray("I")([10, 20, 30])
    assert a[True] == 20
    for key in (3, -1):
        with pytest.raises(IndexError) as info:
            a[key]
        assert str(info.value) == str(key)
    with pytest.raises(TypeError, match="^jarray does not support slice syntax$"):
        a[0:2]
    for key, name in (("0", "str"), (1.0, "float")):
        with pytest.raises(TypeError) as info:
            a[key]
        assert str(info.value) == name + " object is not a valid index"
    assert list(reversed(a)) == [30, 20, 10] and 20 in a and 40 not in a
    nested = AF.nested()
    assert type(nested).__name__ == "[[I" and [list(x) for x in nested] == [[1], [2, 3]]
    assert list(AF.strings()) == ["a", None] and type(AF.strings()).__name__ == (
        "[Ljava/lang/String;")
    assert list(AF.mixed()) == [1, "b", None, 2.5]


@pytest.mark.parametrize("sig, value, stored", [
    ("B", -1, -1), ("Z", True, True), ("C", "x", "x"), ("J", 1 << 40, 1 << 40),
    ("D", 0.5, 0.5), ("F", 2, 2.0), ("Ljava/lang/String;", "x", "x"), ("Ljava/lang/String;", None, None),
])
def test_element_writes(vp, sig, value, stored):
    a = vp.jarray(sig)(2)
    assert a.__setitem__(1, value) is None
    assert a[1] == stored and type(a[1]) is type(stored)


@pytest.mark.parametrize("sig, value, error", [
    ("B", 200, OverflowError), ("I", 2**31, OverflowError), ("F", 1e39, OverflowError),
    ("C", "ab", ValueError), ("C", "\U0001F600", TypeError), ("Z", 1, TypeError),
    ("I", "x", TypeError), ("Ljava/lang/String;", 5, TypeError),
])
def test_element_writes_out_of_range_change_nothing(vp, sig, value, error):
    a = vp.jarray(sig)(2)
    before = list(a)
    with pytest.raises(error):
        a[0] = value
    assert list(a) == before


def test_element_write_keys(vp):
    a = vp.jarray("I")([1, 2, 3])
    for key in (3, -1):
        with pytest.raises(IndexError) as info:
            a[key] = 0
        assert str(info.value) == str(key)
    with pytest.raises(TypeError, match="^jarray does not support slice syntax$"):
        a[0:1] = [0]
    with pytest.raises(TypeError, match="^str object is not a valid index$"):
        a["0"] = 0
    a[True] = 7
    assert list(a) == [1, 7, 3]


def test_writes_go_by_the_run_time_type(vp, AF):
    strings = AF.strings()
    objects = vp.jarray("Ljava/lang/Object;")(instance=strings._vardelpy_this)
    with pytest.raises(TypeError, match="Cannot convert int object to java.lang.String"):
        objects[0] = 5
    objects[0] = "z"
    assert strings[0] == "z" and list(objects) == ["z", None]


def test_every_read_sees_java_writes(vp, AF):
    a = vp.jarray("I")([1, 2, 3])
    seen = []
    for x in a:  # each step reads Java again, so a write made in the loop body is seen
        seen.append(x)
        if len(seen) == 1:
            AF.set(a, 1, 20)
            AF.set(a, 2, 30)
    assert seen == [1, 20, 30]
    AF.set(a, 0, 10)
    assert a == [10, 20, 30] and a + [] == [10, 20, 30] and repr(a) == "jarray('I')([10, 20, 30])"


def test_overridden_getitem_is_honoured(vp):
    cls = vp.jarray("S")
    a = cls([1, 2])
    cls.__getitem__ = lambda self, i: vp.JavaArray.__getitem__(self, i) * 10
    try:
        assert a[0] == 10 and list(a) == [10, 20]
        assert a == [10, 20] and a + [] == [10, 20] and repr(a) == "jarray('S')([10, 20])"
    finally:
        del cls.__getitem__
    assert list(a) == [1, 2] and a == [1, 2]


@pytest.mark.parametrize("sig, value, text", [
    ("I", [1, 2], "[1, 2]"),
    ("I", [], "[]"),
    ("Z", [True, False], "[True, False]"),
    ("D", [0.5, float("inf")], "[0.5, inf]"),
    ("C", "ab", "['a', 'b']"),
    ("Ljava/lang/String;", ["a", None], "['a', None]"),
    ("Ljava/lang/String;", ["it's"], "['it's']"),  # no escaping
    ("[I", [[1], [2, 3]], "[[1], [2, 3]]"),  # inner arrays show only their brackets
])
def test_repr(vp, sig, value, text):
    a = vp.jarray(sig)(value)
    assert repr(a) == str(a) == "jarray('" + sig + "')(" + text + ")"


def test_repr_of_mixed_objects(vp, AF):
    assert repr(AF.mixed()) == "jarray('Ljava/lang/Object;')([1, 'b', None, 2.5])"


def test_self_containing_array(vp):
    a = vp.jarray("Ljava/lang/Object;")(1)
    a[0] = a
    assert a[0] is a
    with pytest.raises(RecursionError):
        repr(a)
    with pytest.raises(RecursionError):
        str(a)
    a[0] = "x"
    assert repr(a) == "jarray('Ljava/lang/Object;')(['x'])"


def test_bytes(vp):
    a = vp.jarray("B")(bytes([1, 255, 7]))
    assert bytes(a) == b"\x01\xff\x07"
    assert a.__bytes__(1, 1) == b"\xff"
    assert a.__bytes__(offset=1) == b"\xff\x07"
    assert a.__bytes__(length=2) == b"\x01\xff"
    assert a.__bytes__(3) == b"" and a.__bytes__(0, 0) == b""
    assert bytes(vp.jarray("B")(0)) == b""
    big = bytes(range(256)) * 4096
    assert bytes(vp.jarray("B")(big)) == big


@pytest.mark.parametrize("offset, length, error", [
    (4, None, IndexError), (1, 3, IndexError), (-1, None, IndexError), (0, -1, IndexError),
    (2**70, None, IndexError), (None, 2**70, IndexError), (2**31, 0, IndexError),
    (1.5, None, TypeError), (None, "1", TypeError),
])
def test_bytes_range_errors(vp, offset, length, error):
    a = vp.jarray("B")(bytes([1, 2, 3]))
    with pytest.raises(error):
        a.__bytes__(offset, length)


@pytest.mark.parametrize("sig, java", [
    ("I", "int[]"), ("Ljava/lang/String;", "java.lang.String[]"), ("[B", "byte[][]"),
])
def test_bytes_of_other_arrays(vp, sig, java):
    with pytest.raises(TypeError) as info:
        bytes(vp.jarray(sig)(1))
    assert str(info.value) == "Cannot call __bytes__ on " + java + ", only on byte[]"


class Seq:
    """A sized iterable that is neither a list nor a tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("sig, value, other, equal", [
    ("I", [1, 2], [1, 2], True),
    ("I", [1, 2], (1, 2), True),
    ("I", [1, 2], [1, 2.0], True),
    ("I", [1, 2], Seq(1, 2), True),
    ("I", [1, 2], [1], False),
    ("I", [1, 2], [1, 3], False),
    ("I", [1, 2], 5, False),
    ("I", [1, 2], None, False),
    ("I", [1, 2], "ab", False),
    ("C", "ab", "ab", True),
    ("C", "ab", ["a", "b"], True),
    ("D", [float("nan")], [float("nan")], False),  # NaN is unequal to itself
    ("Z", [True], [1], True),
    ("I", [], [], True),
    ("Ljava/lang/String;", ["a", None], ["a", None], True),
    ("Ljava/lang/String;", ["a", None], ["a", "b"], False),
])
def test_equality(vp, sig, value, other, equal):
    a = vp.jarray(sig)(value)
    assert (a == other) is equal and (other == a) is equal
    assert (a != other) is (not equal)


def test_equality_between_arrays(vp):
    ints = vp.jarray("I")([1, 2])
    assert ints == vp.jarray("J")([1, 2]) and ints == vp.jarray("D")([1.0, 2.0])
    assert ints != vp.jarray("I")([2, 1])
    d = vp.jarray("D")([float("nan")])
    assert d != d  # == goes element by element even for the same wrapper


def test_equality_runs_every_comparison(vp):
    calls = []

    class Probe:
        def __eq__(self, other):
            calls.append(other)
            return True

    # The first pair is unequal, but all the pairs are compared before the result is known.
    assert not vp.jarray("I")([1, 2]) == [0, Probe()]
    assert calls == [2]


def test_equality_errors(vp):
    class Refuses:
        def __eq__(self, other):
            raise TypeError("no")

    class Fails:
        def __eq__(self, other):
            raise ValueError("no")

    a = vp.jarray("I")([1])
    assert (a == [Refuses()]) is False  # a TypeError gives NotImplemented, then identity
    with pytest.raises(ValueError):
        a == [Fails()]


@pytest.mark.parametrize("left, right, expected", [
    ("a", [2], [1, 2]),
    ([0], "a", [0, 1]),
    ((0,), "a", [0, 1]),
    ("a", "a", [1, 1]),
    ("a", iter([2]), [1, 2]),
    (iter([0]), "a", [0, 1]),
    ("a", "xy", [1, "x", "y"]),
    ("s", [None], ["a", None, None]),
])
def test_concatenation(vp, left, right, expected):
    arrays = {"a": vp.jarray("I")([1]), "s": vp.jarray("Ljava/lang/String;")(["a", None])}
    def pick(x):
        return arrays[x] if x in ("a", "s") else x

    result = pick(left) + pick(right)
    assert type(result) is list and result == expected


@pytest.mark.parametrize("left, right", [("a", 5), (5, "a"), ("a", None)])
def test_concatenation_errors(vp, left, right):
    a = vp.jarray("I")([1])
    with pytest.raises(TypeError):
        (a if left == "a" else left) + (a if right == "a" else right)
