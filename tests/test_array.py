"""Array classes, their construction, and the sequence behaviour the model relies on."""
import array

import pytest


@pytest.fixture(scope="module")
def vp(jvm):
    return jvm


@pytest.fixture(scope="module")
def AF(vp):
    return vp.jclass("com.vardel.test.ArrayFixture")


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


def test_sized_iterable_longer_than_its_length(vp):
    class Liar:
        def __len__(self):
            return 2

        def __iter__(self):
            return iter([1, 2, 3])

    with pytest.raises(vp.jclass("java.lang.ArrayIndexOutOfBoundsException")):
        vp.jarray("I")(Liar())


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


def test_concatenation(vp):
    a = vp.jarray("I")([1])
    assert a + [2] == [1, 2]
    assert [0] + a == [0, 1]
    assert (0,) + a == [0, 1]
    with pytest.raises(TypeError):
        a + 5
