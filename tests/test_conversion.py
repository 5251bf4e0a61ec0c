"""Conversion: the tables, p2j (with boxing and arrays), j2p, the PyObject bridge and the
conversion entries of __pyx_capi__."""
import collections.abc
import ctypes
import gc
import sys
import time
from collections import OrderedDict

import pytest

import java


@pytest.fixture(scope="module")
def CF(vp):
    return vp.jclass("com.vardel.test.ConversionFixture")


# ---- the C table, called as outside native code calls it ----

class VDPEnvLayout(ctypes.Structure):
    _fields_ = [("refcnt", ctypes.c_ssize_t), ("type", ctypes.c_void_p),
                ("vtab", ctypes.c_void_p), ("j_env", ctypes.c_void_p)]


class JNIRefLayout(ctypes.Structure):
    _fields_ = [("refcnt", ctypes.c_ssize_t), ("type", ctypes.c_void_p),
                ("vtab", ctypes.c_void_p), ("obj", ctypes.c_void_p)]


class P2jOptArgs(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int32), ("autobox", ctypes.c_int32)]


def capi_function(vp, key, restype, *argtypes):
    capsule = vp.__pyx_capi__[key]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(capsule, get_name(capsule))
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


@pytest.fixture(scope="module")
def capi(vp):
    env = vp.VDPEnv()
    j_env = VDPEnvLayout.from_address(id(env)).j_env
    obj, ptr = ctypes.py_object, ctypes.c_void_p
    p2j = capi_function(vp, "p2j", obj, ptr, obj, obj, ctypes.POINTER(P2jOptArgs))
    j2p = capi_function(vp, "j2p", obj, ptr, obj)
    j2p_pyobject = capi_function(vp, "j2p_pyobject", obj, ptr, ptr)
    p2j_pyobject = capi_function(vp, "p2j_pyobject", ptr, ptr, obj)
    box_sig = capi_function(vp, "box_sig", obj, ptr, obj)
    functions = ctypes.cast(ctypes.c_void_p.from_address(j_env).value,
                            ctypes.POINTER(ctypes.c_void_p))
    delete_local_ref = ctypes.CFUNCTYPE(None, ptr, ptr)(functions[23])  # JNI DeleteLocalRef

    class Capi:
        env = j_env

        @staticmethod
        def p2j(definition, value, autobox=None):
            opt = None if autobox is None else ctypes.pointer(P2jOptArgs(1, autobox))
            return p2j(j_env, definition, value, opt)

        @staticmethod
        def j2p(ref):
            return j2p(j_env, ref)

        @staticmethod
        def box_sig(klass):
            return box_sig(j_env, klass)

        @staticmethod
        def j2p_pyobject(ref):
            return j2p_pyobject(j_env, JNIRefLayout.from_address(id(ref)).obj)

        @staticmethod
        def pyobject_round_trip(value):
            # p2j_pyobject hands over a raw local reference, deleted here as its caller must.
            local = p2j_pyobject(j_env, value)
            try:
                return local, j2p_pyobject(j_env, local)
            finally:
                if local:
                    delete_local_ref(j_env, local)

    return Capi


# ---- the tables ----

def test_tables(vp):
    assert vp.INT_TYPES == OrderedDict([("J", "Long"), ("I", "Integer"), ("S", "Short"),
                                        ("B", "Byte")])
    assert list(vp.FLOAT_TYPES.items()) == [("D", "Double"), ("F", "Float")]
    assert list(vp.NUMERIC_TYPES) == list("DFJISB")
    assert vp.PRIMITIVE_TYPES == {"C": "Character", "Z": "Boolean", "D": "Double", "F": "Float",
                                  "J": "Long", "I": "Integer", "S": "Short", "B": "Byte"}
    assert vp.UNBOX_METHODS["Ljava/lang/Integer;"] == "intValue"
    assert vp.UNBOX_METHODS["Ljava/lang/Character;"] == "charValue"
    assert len(vp.UNBOX_METHODS) == 8
    assert vp.ARRAY_CONVERSIONS == ["Ljava/lang/Object;", "Ljava/lang/Cloneable;",
                                    "Ljava/io/Serializable;"]
    assert vp.JCHAR_ENCODING == ("UTF-16-LE" if sys.byteorder == "little" else "UTF-16-BE")
    assert list(vp.__pyx_capi__) == ["j2p", "j2p_string", "j2p_pyobject", "p2j", "p2j_string",
                                     "p2j_pyobject", "box_sig", "set_jvm"]


# ---- p2j through method arguments ----

@pytest.mark.parametrize("method, value, expected", [
    ("describe", 5, "Long:5"),
    ("describe", 1.5, "Double:1.5"),
    ("describe", "x", "String:x"),
    ("describe", True, "Boolean:true"),
    ("describe", None, "null"),
    ("describe", java.jint(5), "Integer:5"),
    ("describe", java.jfloat(1.5), "Float:1.5"),
    ("describe", [1, "a"], "Object[Long:1;String:a;]"),
    ("number", 5, "Long:5"),
    ("longBox", 5, "Long:5"),
    ("intBox", 5, "Integer:5"),
    ("shortBox", 5, "Short:5"),
    ("floatBox", 1.5, "Float:1.5"),
    ("charBox", "x", "Character:x"),
    ("j", java.jint(5), 5),
    ("d", 5, 5.0),
    ("f", float("inf"), float("inf")),
    ("c", java.jchar("q"), "q"),
    ("b", -128, -128),
    ("length", [1, 2], 2),
    ("length", None, -1),
    ("bytes", b"\x01\xff", "[1, -1]"),
])
def test_argument_conversion(CF, method, value, expected):
    assert getattr(CF, method)(value) == expected


@pytest.mark.parametrize("method, value, error, text", [
    ("i", True, TypeError, "Cannot convert bool object to int"),
    ("i", None, TypeError, "Cannot convert NoneType object to int"),
    ("i", java.jlong(5), TypeError, "Cannot convert jlong object to int"),
    ("i", 1 << 40, OverflowError, None),
    ("z", 1, TypeError, "Cannot convert int object to boolean"),
    ("b", 128, OverflowError, "value too large to convert to int8_t"),
    ("b", -129, OverflowError, "value too large to convert to int8_t"),
    ("s", 40000, OverflowError, "value too large to convert to int16_t"),
    ("f", 1e39, OverflowError, "value too large to convert to float"),
    ("c", "ab", ValueError, None),
    ("c", "\U0001F600", TypeError, "Cannot convert non-BMP character to char"),
    ("longBox", java.jint(5), TypeError, "Cannot convert jint object to java.lang.Long"),
    ("string", 5, TypeError, "Cannot convert int object to java.lang.String"),
    ("runnable", lambda: 0, TypeError, "Cannot convert function object to java.lang.Runnable"),
    ("length", "12", TypeError, "Cannot convert str object to int[]"),
    ("length", [1, "x"], TypeError, "Cannot convert str object to int"),
    ("floatBox", 1e39, OverflowError, "value too large to convert to float"),
])
def test_argument_conversion_errors(CF, method, value, error, text):
    with pytest.raises(error) as info:
        getattr(CF, method)(value)
    if text:
        assert str(info.value) == text


class ReadOnlyMapping(collections.abc.Mapping):
    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def __iter__(self):
        return iter(self.d)

    def __len__(self):
        return len(self.d)


@pytest.mark.parametrize("mapping", [{"name": "Ada", "age": 36}, ReadOnlyMapping({"k": 1})],
                         ids=["dict", "Mapping"])
def test_mapping_for_object_travels_as_itself(vp, CF, capi, mapping):
    # Made into an array it would keep only its keys.
    assert CF.echo(mapping) is mapping
    m = vp.jclass("java.util.HashMap")()
    m.put("cfg", mapping)
    assert m.get("cfg") is mapping
    for sig in ("[Ljava/lang/Object;", "[I", "Ljava/io/Serializable;", "Ljava/lang/Cloneable;"):
        with pytest.raises(TypeError, match="Cannot convert"):
            capi.p2j(sig, mapping)
    # Other iterables keep their array conversion.
    assert CF.describe({"k"}) == "Object[String:k;]"


def test_wrappers_convert_by_their_class(vp, CF):
    s = vp.jclass("java.lang.String")("abc")
    assert CF.string(s) == "String:abc"
    with pytest.raises(TypeError, match="Cannot convert Object object to java.lang.String"):
        CF.string(vp.cast(vp.jclass("java.lang.Object"), s))  # a view converts as what it views
    assert CF.klass(vp.jclass("java.lang.String")) == "java.lang.String"
    assert CF.klass(vp.jarray("I")) == "[I"


def test_wrapper_test_reads_java_object_when_it_runs(vp, capi):
    java_object = vp.JavaObject
    del vp.JavaObject
    try:
        with pytest.raises(NameError, match="^name 'JavaObject' is not defined$"):
            capi.p2j("Ljava/util/List;", object())
    finally:
        vp.JavaObject = java_object


# ---- p2j through the C table ----

def test_capi_p2j(vp, capi):
    assert capi.p2j("I", 2 ** 40) == 2 ** 40  # the store, not p2j, tests the width
    assert capi.p2j("V", None) == None  # noqa: E711 (a null reference)
    long_ref = capi.p2j("Ljava/lang/Object;", 5)
    assert isinstance(long_ref, vp.JNIRef) and capi.j2p(long_ref) == 5
    with pytest.raises(TypeError, match="Cannot convert int object to java.lang.Object"):
        capi.p2j("Ljava/lang/Object;", 5, autobox=0)
    assert capi.j2p(capi.p2j("Ljava/lang/Object;", 5, autobox=1)) == 5
    with pytest.raises(ValueError, match="Invalid signature 'Xyz'"):
        capi.p2j("Xyz", 1)
    with pytest.raises(ValueError, match="Invalid signature 'II'"):
        capi.p2j("II", 1)
    with pytest.raises(vp.jclass("java.lang.NoClassDefFoundError")):
        capi.p2j("Lno/such/Type;", None)  # the class is looked up before any case is tried
    with pytest.raises(TypeError, match="Cannot convert str object to int"):
        capi.p2j("I", "5")


class _ClaimsJint:
    """Not a jint, but isinstance says it is one: it answers `__class__` as a mock does."""
    __class__ = java.jint
    sig = "I"
    value = 12


class _Doubled(java.jint):
    __slots__ = ()

    @property
    def value(self):
        return self._value * 2


@pytest.mark.parametrize("obj, expected", [(_ClaimsJint(), 12), (_Doubled(21), 42)])
@pytest.mark.parametrize("sig", ["I", "Ljava/lang/Object;"])
def test_typed_values_as_python_sees_them(capi, obj, expected, sig):
    r = capi.p2j(sig, obj)
    assert (r if sig == "I" else capi.j2p(r)) == expected


def test_capi_box_sig(vp, capi):
    Integer = vp.jclass("java.lang.Integer")
    int_class = Integer.TYPE  # the primitive class int
    assert capi.box_sig(int_class._vardelpy_this) == "Ljava/lang/Integer;"
    assert capi.box_sig(vp.jclass("java.lang.String")._vardelpy_j_klass) == "Ljava/lang/String;"
    assert capi.box_sig(vp.jarray("I")._vardelpy_j_klass) == "[I"


@pytest.mark.parametrize("typed, text, value", [
    (java.jboolean(True), "Boolean:true", True), (java.jbyte(-5), "Byte:-5", -5),
    (java.jchar("q"), "Character:q", "q"), (java.jshort(-300), "Short:-300", -300),
    (java.jint(70000), "Integer:70000", 70000), (java.jlong(1 << 40), "Long:1099511627776", 1 << 40),
    (java.jfloat(1.5), "Float:1.5", 1.5), (java.jdouble(-2.25), "Double:-2.25", -2.25),
])
def test_every_box_round_trip(vp, CF, typed, text, value):
    # Boxed in its own box class on the way in, unboxed from that box on the way out.
    assert CF.describe(typed) == text
    lst = vp.jclass("java.util.ArrayList")()
    lst.add(typed)
    r = lst.get(0)
    assert r == value and type(r) is type(value)


# ---- j2p ----

@pytest.mark.parametrize("method, expected", [
    ("boxedInt", 5), ("boxedBool", True), ("boxedChar", "q"), ("boxedFloat", 1.5),
    ("boxedLong", 1 << 40), ("emptyString", ""), ("nonBmp", "\U0001F600"),
])
def test_results(CF, method, expected):
    r = getattr(CF, method)()
    assert r == expected and type(r) is type(expected)


def test_results_wrapped_by_run_time_class(vp, CF):
    lst = CF.list()  # declared as java.util.List
    assert type(lst) is vp.jclass("java.util.ArrayList")
    first = CF.same()
    assert CF.same() is first  # one wrapper while the first lives


# ---- the PyObject bridge ----

def wait_for(condition, CF):
    for _ in range(100):
        gc.collect()
        CF.gc()
        if condition():
            return True
        time.sleep(0.05)
    return False


def test_python_object_round_trip(vp, CF, capi):
    value = object()
    base = sys.getrefcount(value)
    # Through a Java parameter of type PyObject and back out of Java.
    handler = vp.jclass("com.vardel.python.PyInvocationHandler")(value)
    get_type = vp.jclass("com.vardel.python.DynamicProxy").getClass().getMethod("_vardelpyGetType")
    assert handler.invoke(None, get_type, None) is value
    # Through the C table, into a Java Object slot and back.
    held = vp.jclass("com.vardel.python.PyObject")(instance=capi.p2j(
        "Lcom/vardel/python/PyObject;", value))
    assert CF.echo(held) is value
    CF.hold(held)
    assert sys.getrefcount(value) > base
    del handler, get_type, held
    CF.release()
    assert wait_for(lambda: sys.getrefcount(value) == base, CF)


def test_one_open_handle_per_python_object(CF):
    objs = [object() for _ in range(2000)]
    try:
        assert [CF.keep(o) for o in objs] == list(range(len(objs)))
        # Each conversion finds the handle made first: Java's identity follows Python's.
        assert [CF.indexOfKept(o) for o in objs] == list(range(len(objs)))
    finally:
        CF.forgetKept()


def test_any_value_fits_a_pyobject_slot(capi):
    for value in ({}, len, 5):
        ref = capi.p2j("Lcom/vardel/python/PyObject;", value, autobox=0)
        assert capi.j2p(ref) is value
        local, back = capi.pyobject_round_trip(value)
        assert local and back is value
    assert capi.pyobject_round_trip(None) == (None, None)
    with pytest.raises(TypeError, match="proxy from java.lang.String instance"):
        capi.j2p_pyobject(capi.p2j("Ljava/lang/String;", "not a PyObject"))


def test_closed_python_object(vp, CF, capi):
    wrapper = vp.jclass("com.vardel.python.PyObject")(instance=capi.p2j(
        "Lcom/vardel/python/PyObject;", object()))
    with pytest.raises(ValueError, match="PyObject is closed"):
        CF.closeAndReturn(wrapper)


def test_objects_of_hidden_classes_are_wrapped(vp):
    # A lambda's class is hidden: it cannot be found by its name.
    Function = vp.jclass("java.util.function.Function")
    identity = Function.identity()
    cls = type(identity)
    name = identity.getClass().getName()
    assert identity.getClass().isHidden()
    assert (cls.__module__, cls.__name__) == tuple(name.rsplit(".", 1))
    assert isinstance(identity, Function)
    assert identity.apply("x") == "x"
    assert type(Function.identity()) is cls
    assert vp.java_class_cache[identity.getClass().getName()] is cls
