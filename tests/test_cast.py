"""Typed views and typed nulls: cast, NoneCast."""
import pytest


@pytest.fixture(scope="module")
def Object(vp):
    return vp.jclass("java.lang.Object")


@pytest.fixture(scope="module")
def Fixture(vp):
    return vp.jclass("com.vardel.test.CastFixture")


def test_typed_null_is_one_false_object_per_signature(vp, String):
    null = vp.cast("Ljava/lang/String;", None)
    assert repr(null) == "cast('Ljava/lang/String;', None)"
    assert not null and null is not None and null != None  # noqa: E711
    assert type(null).sig == "Ljava/lang/String;"
    assert isinstance(null, vp.NoneCast) and type(null).__bases__ == (vp.NoneCast,)
    # Every designator of the type, and re-typing any null, give the same object.
    assert vp.cast(String, None) is null
    assert vp.cast("Ljava.lang.String;", None) is null
    assert vp.cast(type(null), None) is null
    assert vp.cast(String, vp.cast("Ljava/lang/Integer;", None)) is null
    other = vp.cast("Ljava/lang/Object;", null)
    assert type(other) is not type(null) and type(other).sig == "Ljava/lang/Object;"


def test_typed_null_of_array_type(vp, String):
    null = vp.cast(vp.jarray(String), None)
    assert type(null).sig == "[Ljava/lang/String;"
    assert vp.cast("[Ljava/lang/String;", None) is null
    assert vp.cast(vp.jarray("I"), None) is vp.cast("[I", None)


@pytest.mark.parametrize("cls, obj, error, text", [
    ("I", None, TypeError, "str object does not specify a Java class or array type"),
    ("I", "never examined", TypeError, "str object does not specify a Java class or array type"),
    (int, None, TypeError, "type object does not specify a Java type"),
    ("java.lang.String", None, ValueError, "Invalid definition: 'java.lang.String'"),
    ("Ljava/lang/String;", 5, TypeError, "int object is not a Java object or array"),
    ("Ljava/lang/String;", "x", TypeError, "str object is not a Java object or array"),
])
def test_bad_arguments(vp, cls, obj, error, text):
    with pytest.raises(error) as info:
        vp.cast(cls, obj)
    assert str(info.value) == text


def test_java_class_is_not_an_object(vp, String):
    with pytest.raises(TypeError, match="^JavaClass object is not a Java object or array$"):
        vp.cast(String, String)


def test_argument_forms(vp):
    assert vp.cast(obj=None, cls="Ljava/lang/Object;") is vp.cast("Ljava/lang/Object;", None)
    with pytest.raises(TypeError):
        vp.cast("Ljava/lang/Object;")


def test_view_shows_the_viewed_class_and_dispatches_virtually(vp, String, Object):
    s = String("abc")
    view = vp.cast(Object, s)
    assert type(view) is Object and view is not s
    assert view._vardelpy_real_obj is s
    assert view._vardelpy_this == s._vardelpy_this
    assert view.toString() == "abc"  # String's implementation, through the Object view
    with pytest.raises(AttributeError):
        view.length
    seq = vp.cast(vp.jclass("java.lang.CharSequence"), view)
    assert seq.length() == 3
    # One live wrapper per class and object: both directions come back to the same wrappers.
    assert vp.cast(Object, s) is view
    assert vp.cast(String, view) is s
    assert vp.cast("Ljava/lang/String;", seq) is s


def test_view_of_unrelated_class_is_refused(vp, String):
    with pytest.raises(TypeError) as info:
        vp.cast(vp.jclass("java.lang.Integer"), String("a"))
    assert str(info.value) == "cannot create java.lang.Integer proxy from java.lang.String instance"


def test_unbound_wrapper_fails_before_the_class_lookup(vp, Object):
    unbound = Object.__new__(Object)
    with pytest.raises(AttributeError, match="superclass __init__ must be called"):
        vp.cast("Lno/such/Klass;", unbound)


def test_array_views(vp, Object):
    IntArray = vp.jarray("I")
    a = IntArray([1, 2, 3])
    as_object = vp.cast(Object, a)
    assert type(as_object) is Object
    back = vp.cast(IntArray, as_object)
    assert back is a and len(back) == 3
    with pytest.raises(TypeError) as info:
        vp.cast("[Ljava/lang/Object;", a)
    assert str(info.value) == "cannot create java.lang.Object[] proxy from int[] instance"
    # An empty array wrapper is false, so each view is a fresh wrapper; it still has a length.
    empty = vp.cast(IntArray, vp.cast(Object, IntArray(0)))
    assert len(empty) == 0


def test_typed_null_and_view_choose_the_overload(vp, String, Object, Fixture):
    with pytest.raises(TypeError, match="is ambiguous for arguments"):
        Fixture.over(None)
    assert Fixture.over(vp.cast(String, None)) == "String:null"
    assert Fixture.over(vp.cast("Ljava/lang/Integer;", None)) == "Integer:null"
    assert Fixture.over(vp.cast(Object, None)) == "Object:null"
    s = String("a")
    assert Fixture.over(s) == "String:a"
    assert Fixture.over(vp.cast(Object, s)) == "Object:a"


def test_typed_array_null_chooses_the_overload(vp, String, Fixture):
    with pytest.raises(TypeError, match="is ambiguous for arguments"):
        Fixture.arr(None)
    assert Fixture.arr(vp.cast(vp.jarray(String), None)) == "String[]:null"
    assert Fixture.arr(vp.cast("[I", None)) == "int[]:null"
    with pytest.raises(TypeError, match="cannot be applied to"):
        Fixture.arr(vp.cast("[J", None))


def test_typed_null_before_handover(subprocess_python):
    proc = subprocess_python("""
        import java.vardelpy as vp
        null = vp.cast("Ljava/lang/String;", None)
        assert vp.cast("[Ljava/lang/String;", null) is vp.cast("[Ljava.lang.String;", None)
        try:
            vp.cast("Ljava/lang/String;", 5)
        except TypeError as e:
            assert str(e) == "int object is not a Java object or array", e
        else:
            raise AssertionError("no error")
        print(repr(null))
    """)
    assert proc.stdout.strip() == "cast('Ljava/lang/String;', None)"
