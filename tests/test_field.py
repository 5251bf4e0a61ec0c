"""Member descriptors and fields: reads and writes of every type, flags, refusals."""
import gc
import math

import pytest

import java.vardelpy as vp


@pytest.fixture(scope="module")
def F(jvm):
    return vp.jclass("com.vardel.test.FieldFixture")


@pytest.fixture
def f(F):
    F.reset()
    return F()


VALUES = [  # name suffix, value written, value read back
    ("Z", True, True), ("B", -128, -128), ("B", 127, 127), ("C", "\u20ac", "\u20ac"),
    ("S", -32768, -32768), ("I", 2**31 - 1, 2**31 - 1), ("J", -2**63, -2**63),
    ("F", 1.5, 1.5), ("F", math.inf, math.inf), ("D", 1e300, 1e300), ("L", "text", "text"),
    ("L", None, None),
]


@pytest.mark.parametrize("kind, value, expected", VALUES)
def test_round_trip(F, f, kind, value, expected):
    setattr(f, kind.lower(), value)
    assert getattr(f, kind.lower()) == expected
    setattr(F, "s" + kind, value)
    assert getattr(F, "s" + kind) == expected
    # A static field reads the same through an instance; the instance is not used.
    assert getattr(f, "s" + kind) == expected


OUT_OF_RANGE = [
    ("b", 200, OverflowError, "^value too large to convert to int8_t$"),
    ("s", 40000, OverflowError, "^value too large to convert to int16_t$"),
    ("i", 2**31, OverflowError, None),
    ("j", 2**63, OverflowError, None),
    ("f", 1e39, OverflowError, "^value too large to convert to float$"),
    ("c", "\U0001F600", TypeError, "^Cannot convert non-BMP character to char$"),
    ("i", "5", TypeError, None),
    ("l", 5, TypeError, None),
]


@pytest.mark.parametrize("name, value, exc, msg", OUT_OF_RANGE)
def test_refused_values_leave_field_unchanged(f, name, value, exc, msg):
    before = getattr(f, name)
    with pytest.raises(exc, match=msg):
        setattr(f, name, value)
    assert getattr(f, name) == before


def test_special_values(f):
    f.z = True
    assert f.z is True and f.zIsTrue() is True
    f.z = False
    assert f.z is False
    f.f = math.nan
    assert math.isnan(f.f)
    assert f.lone == "\ud800"
    f.arr = [1, 2]
    assert list(f.arr) == [1, 2]


def test_inherited_fields(F):
    sub = vp.jclass("com.vardel.test.FieldFixture$Sub")()
    sub.i = 12
    assert (sub.i, sub.own, sub.l) == (12, 11, "init")


def test_context_and_final_refusals(F, f):
    name = "com.vardel.test.FieldFixture."
    with pytest.raises(AttributeError, match="^Cannot access " + name + "i in static context$"):
        F.i
    with pytest.raises(AttributeError, match="^Cannot access " + name + "i in static context$"):
        F.i = 1
    for target, field in [(F, "S_FINAL"), (f, "S_FINAL"), (F, "fin"), (f, "fin")]:
        with pytest.raises(AttributeError, match="^" + name + field + " is a final field$"):
            setattr(target, field, 1)
    assert F.S_FINAL == 7 and f.fin == 3
    with pytest.raises(NotImplementedError, match="^__delete__$"):
        del f.i
    with pytest.raises(AttributeError, match="^Java member " + name + "reset is not a field$"):
        F.reset = 1
    with pytest.raises(AttributeError, match="^Java member " + name + "zIsTrue is not a field$"):
        f.zIsTrue = 1


def test_repr_and_flags(F):
    Integer = vp.jclass("java.lang.Integer")
    assert Integer.MAX_VALUE == 2**31 - 1
    assert repr(vars(Integer)["MAX_VALUE"]) == \
        "<JavaField static final int java.lang.Integer.MAX_VALUE>"
    F.sL
    assert repr(vars(F)["sL"]) == "<JavaField static java.lang.String com.vardel.test.FieldFixture.sL>"
    made = vp.JavaField(F, "sI", "I", static=True)
    F.sI = 17
    assert made.__get__(None, F) == 17
    # From a reflected Field the flags come from its modifiers, whatever the keywords say.
    reflected = vp.Reflector.newInstance(F.getClass()).getField("fin")
    field = vp.JavaField(F, "fin", reflected, static=True, final=False)
    assert repr(field) == "<JavaField final int com.vardel.test.FieldFixture.fin>"


def test_wrong_object_never_reaches_jni(F, f, testext):
    f.i
    field = vars(F)["i"]
    s = vp.jclass("java.lang.String")("x")
    for obj in (s, 5):
        with pytest.raises(TypeError):
            field.__get__(obj, F)
        with pytest.raises(TypeError):
            field.__set__(obj, 1)
    # A wrapper bound by hand (before set_this) to another Java object, or to null.
    def bound_to(ref):
        g = F.__new__(F)
        g._vardelpy_this = ref
        return g

    with pytest.raises(TypeError, match="the Java object is not a com.vardel.test.FieldFixture"):
        bound_to(s._vardelpy_this).i
    with pytest.raises(TypeError):
        bound_to(vp.GlobalRef()).i = 3
    g = bound_to(testext.vt_weak_ref(F()._vardelpy_this))
    gc.collect()
    testext.java_gc()
    with pytest.raises(TypeError):
        g.i
    with pytest.raises(TypeError, match="^Cannot convert str to java.vardelpy.JNIRef$"):
        bound_to("not a reference").i


def test_member_types(F):
    for t in (vp.JavaMember, vp.JavaSimpleMember, vp.JavaField):
        assert type(vars(t)["__pyx_vtable__"]).__name__ == "PyCapsule"
    m = vp.JavaMember(F, "x")
    assert repr(m).startswith("<java.vardelpy.JavaMember object")
    with pytest.raises(AttributeError, match="^Java member com.vardel.test.FieldFixture.x is not a field$"):
        m.__set__(None, 1)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        vp.JavaMember(F, 5)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 4 positional arguments \(2 given\)$"):
        vp.JavaSimpleMember(F, "x")
    s = vp.JavaSimpleMember(cls=F, name=None, static=1, final=0)
    assert isinstance(s, vp.JavaMember)
    with pytest.raises(vp.jclass("java.lang.NoSuchFieldError")):
        vp.JavaField(F, "noSuchField", "I")
    with pytest.raises(TypeError, match="^Cannot convert NoneType to java.vardelpy.JNIRef$"):
        vp.JavaField(type("Plain", (), {"_vardelpy_j_klass": None}), "x", "I")
