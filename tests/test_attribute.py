"""Attribute access on Java classes and wrappers: lazy reflection, refusals, dir()."""
import pytest

import java.vardelpy as vp


@pytest.fixture(scope="module")
def Basic(jvm):
    return vp.jclass("com.vardel.test.Basic")


class StrSub(str):
    pass


def test_first_access_reflects_into_own_dict(jvm):
    Character = vp.jclass("java.lang.Character")
    for name in ["MAX_RADIX", "isLetter", "Subset"]:
        assert name not in vars(Character)
    assert Character.MAX_RADIX == 36
    assert Character.isLetter("x") is True
    assert Character.Subset is vp.jclass("java.lang.Character$Subset")
    assert isinstance(vars(Character)["MAX_RADIX"], vp.JavaField)
    assert isinstance(vars(Character)["isLetter"], (vp.JavaMethod, vp.JavaMultipleMethod))
    assert vars(Character)["Subset"] is Character.Subset


def test_internal_names_are_reserved(jvm):
    assert {"__init__", "__dict__", "__mro__", "mro", "_vardelpy_this", "_vardelpy_len"} \
        <= vp.reserved_attr_names
    assert "__len__" not in vp.reserved_attr_names


def test_new_attribute_on_plain_wrapper(jvm):
    ArrayList = vp.jclass("java.util.ArrayList")
    lst = ArrayList()
    before = dict(vars(lst))
    with pytest.raises(AttributeError, match="^'ArrayList' object has no attribute 'foo'$"):
        lst.foo = 1
    assert vars(lst) == before
    with pytest.raises(AttributeError) as info:
        lst.foo
    assert "superclass" not in str(info.value)
    lst._vardelpy_extra = 2
    assert lst._vardelpy_extra == 2


def test_class_attributes(Basic):
    Basic.label = "changed"
    assert Basic.label == "changed"
    assert isinstance(vars(Basic)["label"], vp.JavaField)
    Basic.python_only = 3
    assert vars(Basic)["python_only"] == 3 and Basic.python_only == 3
    Basic.label = "basic"


def test_field_write_through_wrapper(Basic):
    b = Basic(4)
    b.value = 9
    assert b.getValue() == 9
    assert "value" not in vars(b)


@pytest.mark.parametrize("target", ["class", "instance"])
def test_name_must_be_exact_str(Basic, target):
    obj = Basic if target == "class" else Basic()
    msg = r"^Argument 'name' has incorrect type \(expected str, got StrSub\)$"
    with pytest.raises(TypeError, match=msg):
        getattr(obj, StrSub("label"))
    with pytest.raises(TypeError, match=msg):
        setattr(obj, StrSub("label"), "x")


def test_dir(jvm):
    LongAdder = vp.jclass("java.util.concurrent.atomic.LongAdder")
    names = dir(LongAdder)
    # Java's names along the MRO (Number's and Object's too) and the keys of the class dicts.
    assert {"sum", "intValue", "hashCode", "__init__", "_vardelpy_j_klass"} <= set(names)
    assert "sum" not in vars(LongAdder)  # listed without being reflected
    assert len(names) == len(set(names))
    adder = LongAdder()
    assert {"sum", "_vardelpy_this", "_vardelpy_real_obj"} <= set(dir(adder))
