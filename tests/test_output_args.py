"""Copying arrays back into the sequences passed for array parameters."""
import array

import pytest

import java.vardelpy as vp


@pytest.fixture(scope="module")
def MF(jvm):
    return vp.jclass("com.vardel.test.MendsFixture")


def test_untouched_elements_keep_their_objects(MF):
    ids = [0, 1, 2]
    assert MF.sum(ids) == 3.0
    assert ids == [0, 1, 2] and all(type(i) is int for i in ids)
    rows = [[1, 2], [3, 4]]
    inner = list(rows)
    MF.setNested(rows, 0, 1, 9)
    assert rows == [[1, 9], [3, 4]]
    assert rows[0] is inner[0] and rows[1] is inner[1]
    mixed = ["id", {"k": 1}, (1, 2), b"ab", {3}, None]
    items = list(mixed)
    text = vp.jclass("java.util.Arrays").deepToString(mixed)
    assert text.startswith("[id, ") and text.endswith(", [1, 2], [97, 98], [3], null]")
    assert all(a is b for a, b in zip(mixed, items))


@pytest.mark.parametrize("method, values, index, new, expected", [
    ("setInt", [0, 0, 0], 1, 5, [0, 5, 0]),
    ("setDouble", [1.5, 2, 3], 0, 4.5, [4.5, 2, 3]),
    ("setObject", ["x", 5, (1, 2)], 1, "y", ["x", "y", (1, 2)]),
    ("setObject", [1, 2], 0, True, [True, 2]),  # equal but of another type: a change
])
def test_changed_elements_written(MF, method, values, index, new, expected):
    before = list(values)
    getattr(MF, method)(values, index, new)
    assert values == expected and type(values[index]) is type(new)
    for i, (a, b) in enumerate(zip(values, before)):
        if i != index:
            assert a is b


def test_nested_sequences_by_content(MF):
    inner_list, inner_tuple = [1, 2], (3, 4)
    outer = [inner_list, inner_tuple]
    MF.setInner(outer, 0, 0, 7)
    MF.setInner(outer, 1, 1, 8)
    assert outer[0] is inner_list and inner_list == [7, 2]
    # A tuple cannot change: it is replaced by the array Java changed.
    assert isinstance(outer[1], vp.JavaArray) and list(outer[1]) == [3, 8]


@pytest.mark.parametrize("make, expected", [
    (bytearray, bytearray(b"a\xffc")),
    (lambda n: array.array("B", bytes(n)), array.array("B", b"a\xffc")),
    (lambda n: array.array("b", bytes(n)), array.array("b", [97, -1, 99])),
    (lambda n: [0] * n, [97, -1, 99]),
], ids=["bytearray", "array B", "array b", "list"])
def test_bytes_written_back(jvm, make, expected):
    buf = make(3)
    stream = vp.jclass("java.io.ByteArrayInputStream")(b"a\xffc")
    assert stream.read(buf) == 3
    assert buf == expected


def test_argument_refusing_truth_test(MF):
    class Strict(list):
        def __bool__(self):
            raise ValueError("The truth value of an array is ambiguous")

    values = Strict([0, 0])
    MF.setInt(values, 1, 3)
    assert values == [0, 3]
