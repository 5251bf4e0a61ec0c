"""VDPEnv: the type, and its C methods reached through __pyx_vtable__ as outside native code does.

Classes, method IDs and argument arrays come from the test extension. In the session JVM the
bootstrap has run, so pending Java exceptions arrive as their Python wrappers; the state before
the handover (no class model, the "bootstrap not complete" form) is tested in subprocesses.
"""
import math
import os
import struct
import textwrap
import threading
import time

import pytest

FIXTURE = "com.vardel.test.EnvFixture"
TESTS = os.path.dirname(os.path.abspath(__file__))

# Starts a JVM in the subprocess without handing it over: the module has no VM and no class
# model, and the test extension works through VDPEnv.wrap with its own JNIEnv.
BEFORE_HANDOVER = f"""
import sys
sys.path.insert(0, {TESTS!r})
import conftest
import vardelpy_testext as testext
testext.start_without_handover(conftest.LIBJVM, conftest.jvm_options())
import java.vardelpy as m
assert m.Throwable is None
env = testext.env_wrap()
op = lambda name, *args: testext.env_op(env, name, *args)

def raised(f, *args):
    try:
        f(*args)
    except BaseException as e:
        return e
    raise AssertionError("no error")

def assert_unconverted(exc, java_class, message):
    assert type(exc) is Exception, repr(exc)
    text = str(exc)
    head = java_class + ": " + message + " [failed to convert: "
    assert text.startswith(head + "Traceback (most recent call last):\\n"), text
    assert text.endswith("Exception: bootstrap not complete\\n]"), text
    assert str(exc.__context__) == "bootstrap not complete"
    assert not op("ExceptionOccurred")
"""


@pytest.fixture
def before_handover(subprocess_python):
    return lambda code: subprocess_python(BEFORE_HANDOVER + textwrap.dedent(code))


@pytest.fixture
def env(jvm):
    return jvm.VDPEnv()


@pytest.fixture
def op(env, testext):
    return lambda name, *args: testext.env_op(env, name, *args)


@pytest.fixture
def call(env, testext):
    def call(family, ret, target, mid, params="", args=(), klass=None):
        return testext.env_call(env, family, ret, target, klass, mid, params, tuple(args))
    return call


@pytest.fixture
def fixture_class(op):
    return op("FindClass", FIXTURE)


@pytest.fixture
def fixture_obj(op, call, fixture_class):
    ctor = op("GetMethodID", fixture_class, "<init>", "(I)V")
    return call("new", "L", fixture_class, ctor, "I", (41,))


def java_text(testext, ref):
    return testext.capi_j2p_string(ref)


@pytest.fixture
def jclass(jvm):
    return jvm.jclass


def assert_nothing_pending(op):
    assert not op("ExceptionOccurred")


# ---- the type ----

def test_vdpenv_is_not_subclassable(jvm):
    with pytest.raises(TypeError):
        type("Sub", (jvm.VDPEnv,), {})


@pytest.mark.parametrize("args, kwargs, message", [
    ((True, 2), {}, "VDPEnv() takes at most 1 positional argument (2 given)"),
    ((), {"got": 1}, "VDPEnv() got an unexpected keyword argument 'got'"),
    ((True,), {"get": True}, "VDPEnv() got multiple values for keyword argument 'get'"),
])
def test_vdpenv_bad_arguments(jvm, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        jvm.VDPEnv(*args, **kwargs)
    assert str(info.value) == message


def test_vdpenv_table_is_published(jvm, testext):
    for env in (jvm.VDPEnv(), jvm.VDPEnv(get=1), testext.env_wrap()):
        assert type(env) is jvm.VDPEnv
        assert testext.env_vtable_is_published(env)


def test_vdpenv_before_handover(subprocess_python):
    subprocess_python("""
        import java.vardelpy as m
        try:
            m.VDPEnv()
        except Exception as e:
            assert type(e) is Exception and str(e) == "JVM not set", repr(e)
        else:
            raise AssertionError("no error")
        m.VDPEnv(False)
        m.VDPEnv(get=None)
    """)


def test_vdpenv_in_another_thread(jvm, testext):
    results = []

    def worker():
        env = jvm.VDPEnv()
        results.append(testext.env_op(env, "FindClass", FIXTURE))
    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert results and results[0]


# ---- class lookup ----

def test_find_class_caches_each_exact_name(op):
    names = ["java.lang.Thread", "java/lang/Thread", "Ljava/lang/Thread;"]
    first = [op("FindClass", n) for n in names]
    assert len({id(r) for r in first}) == 3
    for name, ref in zip(names, first):
        assert op("FindClass", name) is ref  # a hit is the cached object itself
    assert all(op("IsSameObject", first[0], r) for r in first)


@pytest.mark.parametrize("name", ["java.lang.String", "java/lang/String", "Ljava/lang/String;",
                                  b"java/lang/String"])
@pytest.mark.parametrize("finder", ["FindClass_JNI", "FindClass_ClassLoader"])
def test_find_class_name_forms(op, finder, name):
    string = op("FindClass", "java.lang.String")
    assert op("IsSameObject", op(finder, name), string)


@pytest.mark.parametrize("name", ["[Ljava/lang/String;", "[Ljava.lang.String;", "[[I"])
@pytest.mark.parametrize("finder", ["FindClass_JNI", "FindClass_ClassLoader"])
def test_find_class_array_signatures(op, jclass, finder, name):
    expected = jclass(name.replace("/", "."))._vardelpy_j_klass
    assert op("IsSameObject", op(finder, name), expected)


def test_find_class_missing(op, jclass):
    """After the handover a miss is a new NoClassDefFoundError made from forName's
    ClassNotFoundException: same message and stack trace, the original as context."""
    for _ in range(2):  # nothing is cached for a miss
        with pytest.raises(jclass("java.lang.NoClassDefFoundError")) as info:
            op("FindClass", "com/vardel/test/Missing")
        error, cause = info.value, info.value.__context__
        assert type(cause) is jclass("java.lang.ClassNotFoundException")
        assert error.getMessage() == cause.getMessage() == "com.vardel.test.Missing"
        assert str(error) == str(cause)  # str is the stack trace without the class name
        assert str(error).startswith("com.vardel.test.Missing\n\tat ")
        assert_nothing_pending(op)


def test_find_class_loader_missing(op, jclass):
    with pytest.raises(jclass("java.lang.ClassNotFoundException")) as info:
        op("FindClass_ClassLoader", "Lcom/vardel/test/Missing;")
    assert info.value.getMessage() == "com.vardel.test.Missing"


@pytest.mark.parametrize("name, exc", [(5, AssertionError), ([], TypeError),
                                       ("a\0b", ValueError)])
def test_find_class_bad_name(op, name, exc):
    with pytest.raises(exc):
        op("FindClass", name)


def test_find_class_leaves_other_exceptions(jvm, op, jclass, monkeypatch):
    class Never(Exception):
        pass
    monkeypatch.setattr(jvm, "ClassNotFoundException", Never)
    with pytest.raises(jclass("java.lang.ClassNotFoundException")) as info:
        op("FindClass", "com.vardel.test.Missing3")
    assert info.value.__context__ is None


def test_find_class_before_handover(before_handover):
    before_handover("""
        string = op("FindClass", "java.lang.String")
        assert op("IsSameObject", op("FindClass", "Ljava/lang/String;"), string)
        for _ in range(2):  # nothing is cached for a miss
            e = raised(op, "FindClass", "com.vardel.test.Missing")
            assert_unconverted(e, "java.lang.NoClassDefFoundError", "com/vardel/test/Missing")
        # forName is not looked up yet; it must not reach JNI with a null method ID.
        e = raised(op, "FindClass_ClassLoader", "java.lang.String")
        assert type(e) is Exception and str(e).startswith("Class.forName is not available"), e
    """)


# ---- member IDs ----

@pytest.mark.parametrize("lookup, java_exc", [
    ("GetMethodID", "java.lang.NoSuchMethodError"),
    ("GetStaticMethodID", "java.lang.NoSuchMethodError"),
    ("GetFieldID", "java.lang.NoSuchFieldError"),
    ("GetStaticFieldID", "java.lang.NoSuchFieldError"),
])
def test_missing_member_raises_java_error(op, jclass, fixture_class, lookup, java_exc):
    # The JVM's own error, not the "... failed for" Exception kept for when nothing is pending.
    with pytest.raises(jclass(java_exc)) as info:
        op(lookup, fixture_class, "missing", "I")
    assert type(info.value) is jclass(java_exc) and "missing" in str(info.value)
    assert_nothing_pending(op)


def test_member_ids(op, fixture_class):
    assert op("GetFieldID", fixture_class, "value", "I")
    assert op("GetMethodID", fixture_class, b"retI", b"()I")
    assert op("GetStaticMethodID", fixture_class, "sretI", "()I")


# ---- calls ----

FLOAT_01 = struct.unpack("f", struct.pack("f", 0.1))[0]
DESCRIPTORS = {"L": "()Ljava/lang/Object;"}
RESULTS = [("L", None), ("Z", True), ("B", -1), ("C", "\ud800"), ("S", -32768),
           ("J", 2**63 - 1), ("F", FLOAT_01), ("D", 0.1), ("V", None)]


def check_result(letter, result, expected):
    if letter == "L":
        assert type(result).__name__ == "LocalRef" and not result
    else:
        assert type(result) is type(expected) and result == expected


@pytest.mark.parametrize("letter, expected", RESULTS + [("I", 41)])
@pytest.mark.parametrize("family", ["virtual", "nonvirtual"])
def test_instance_call_results(op, call, fixture_class, fixture_obj, family, letter, expected):
    mid = op("GetMethodID", fixture_class, "ret" + letter, DESCRIPTORS.get(letter, "()" + letter))
    result = call(family, letter, fixture_obj, mid, klass=fixture_class)
    check_result(letter, result, expected)


@pytest.mark.parametrize("letter, expected", RESULTS + [("I", 7)])
def test_static_call_results(op, call, fixture_class, letter, expected):
    mid = op("GetStaticMethodID", fixture_class, "sret" + letter,
             DESCRIPTORS.get(letter, "()" + letter))
    check_result(letter, call("static", letter, fixture_class, mid), expected)


def test_virtual_and_nonvirtual_dispatch(op, call, testext, fixture_class):
    sub_class = op("FindClass", FIXTURE + "$Sub")
    sub = call("new", "L", sub_class, op("GetMethodID", sub_class, "<init>", "(I)V"), "I", (10,))
    ret_i = op("GetMethodID", fixture_class, "retI", "()I")
    who = op("GetMethodID", fixture_class, "who", "()Ljava/lang/String;")
    assert call("virtual", "I", sub, ret_i) == 11
    assert call("nonvirtual", "I", sub, ret_i, klass=fixture_class) == 10
    assert java_text(testext, call("virtual", "L", sub, who)) == "sub"
    assert java_text(testext, call("nonvirtual", "L", sub, who, klass=fixture_class)) == "base"


def test_call_arguments(op, call, testext, fixture_class):
    mid = op("GetStaticMethodID", fixture_class, "describe",
             "(ZBCSIJFDLjava/lang/Object;)Ljava/lang/String;")
    args = (True, -128, 0xD800, -32768, -2**31, -2**63, 1.5, 0.25, testext.local_string("s"))
    text = java_text(testext, call("static", "L", fixture_class, mid, "ZBCSIJFDL", args))
    assert text == f"true,-128,{0xD800},-32768,{-2**31},{-2**63},1.5,0.25,s"


@pytest.mark.parametrize("family, name, desc, ret, java_exc, head", [
    ("virtual", "fail", "(Ljava/lang/String;)V", "V", "java.lang.IllegalStateException", "boom"),
    ("static", "sfail", "()I", "I", "java.lang.IllegalStateException", "static boom"),
    ("static", "failNested", "()V", "V", FIXTURE + "$Boom", "nested"),
    # Without a message Java prints the bare class name.
    ("static", "failWithoutMessage", "()V", "V", "java.lang.IllegalStateException",
     "java.lang.IllegalStateException"),
])
def test_call_raises_java_exception(op, call, jclass, testext, fixture_class, fixture_obj, family,
                                    name, desc, ret, java_exc, head):
    lookup = "GetStaticMethodID" if family == "static" else "GetMethodID"
    mid = op(lookup, fixture_class, name, desc)
    target = fixture_class if family == "static" else fixture_obj
    params, args = ("L", (testext.local_string("boom"),)) if "String" in desc else ("", ())
    with pytest.raises(jclass(java_exc)) as info:
        call(family, ret, target, mid, params, args)
    assert type(info.value) is jclass(java_exc)
    assert str(info.value).startswith(f"{head}\n\tat {FIXTURE}.{name}("), str(info.value)
    assert_nothing_pending(op)


def test_exceptions_before_handover(before_handover):
    """Without the class model each pending Java exception becomes a plain Exception."""
    before_handover(f"""
        FIXTURE = {FIXTURE!r}
        klass = op("FindClass", FIXTURE)
        for name, ret, message in [("sfail", "I", "static boom"),
                                   ("failWithoutMessage", "V", "[Throwable.getMessage failed]")]:
            mid = op("GetStaticMethodID", klass, name, "()" + ret)
            e = raised(testext.env_call, env, "static", ret, klass, None, mid, "", ())
            assert_unconverted(e, "java.lang.IllegalStateException", message)
        e = raised(op, "GetMethodID", klass, "missing", "()V")
        assert_unconverted(e, "java.lang.NoSuchMethodError", "missing")
        testext.throw_new("java/lang/IllegalStateException", "pending")
        assert_unconverted(raised(op, "check_exception"), "java.lang.IllegalStateException",
                           "pending")
        testext.throw_new("java/lang/IllegalArgumentException", "java's")
        assert_unconverted(raised(op, "expect_exception", "unused"),
                           "java.lang.IllegalArgumentException", "java's")
        assert op("check_exception") is None
    """)


def test_call_releases_interpreter_lock(jvm, op, call, testext, fixture_class):
    """A thread inside a long Java call lets other Python threads run."""
    block = op("GetStaticMethodID", fixture_class, "block", "(J)Z")
    is_blocked = op("GetStaticMethodID", fixture_class, "isBlocked", "()Z")
    release = op("GetStaticMethodID", fixture_class, "release", "()V")
    results = []

    def worker():
        env = jvm.VDPEnv()
        results.append(testext.env_call(env, "static", "Z", fixture_class, None, block, "J",
                                        (20000,)))
    t = threading.Thread(target=worker)
    t.start()
    deadline = time.monotonic() + 15
    while not call("static", "Z", fixture_class, is_blocked) and time.monotonic() < deadline:
        time.sleep(0.001)
    ran_meanwhile = sum(range(10000))  # Python work while the worker sits in Java
    call("static", "V", fixture_class, release)
    t.join()
    assert ran_meanwhile and results == [True]


# ---- exceptions and adoption ----

def test_check_exception_with_nothing_pending(op):
    assert op("check_exception") is None


def test_pending_exception_ops(op, jclass, testext):
    testext.throw_new("java/lang/IllegalStateException", "pending")
    pending = op("ExceptionOccurred")
    op("ExceptionClear")
    assert_nothing_pending(op)
    assert pending and op("IsInstanceOf", pending, op("FindClass", "java.lang.IllegalStateException"))
    wrapper_class = jclass("java.lang.IllegalStateException")  # before anything is pending
    testext.throw_new("java/lang/IllegalStateException", "again")
    pending = op("ExceptionOccurred")  # does not clear
    with pytest.raises(wrapper_class) as info:
        op("check_exception")
    assert_nothing_pending(op)
    assert op("IsSameObject", info.value._vardelpy_this, pending)  # the wrapper of that object
    assert str(info.value).startswith("again")


def test_expect_exception(op, jclass, testext):
    with pytest.raises(Exception) as info:
        op("expect_exception", "the message")
    assert type(info.value) is Exception and str(info.value) == "the message"
    wrapper_class = jclass("java.lang.IllegalArgumentException")  # before anything is pending
    testext.throw_new("java/lang/IllegalArgumentException", "java's")
    with pytest.raises(wrapper_class) as info:
        op("expect_exception", "the message")
    assert info.value.getMessage() == "java's"


def test_adopt_null(op):
    with pytest.raises(Exception, match="^NULL object$"):
        op("adopt_notnull_null")
    ref = op("adopt_null")
    assert type(ref).__name__ == "LocalRef" and not ref


def test_type_tests(op, testext):
    obj, string = op("FindClass", "java.lang.Object"), op("FindClass", "java.lang.String")
    s = testext.local_string("x")
    assert op("IsAssignableFrom", string, obj) and not op("IsAssignableFrom", obj, string)
    assert op("IsInstanceOf", s, string) and op("IsInstanceOf", s, obj)
    assert op("IsSameObject", op("GetObjectClass", s), string)
    assert op("IsSameObject", op("FindClass", "java/lang/String"), string)  # two refs, one class
    assert not op("IsSameObject", s, testext.local_string("x"))
    assert op("IsSameObject", op("adopt_null"), op("adopt_null"))


# ---- arrays ----

@pytest.mark.parametrize("kind, values, expected", [
    ("Z", [True, False, 1, 255], [True, False, True, True]),
    ("B", [-128, 127, 0], None),
    ("S", [-2**15, 2**15 - 1], None),
    ("I", [-2**31, 2**31 - 1], None),
    ("J", [-2**63, 2**63 - 1], None),
    ("F", [1.5, math.inf, -math.inf, 3.4028234663852886e38, 2], [1.5, math.inf, -math.inf,
                                                                 3.4028234663852886e38, 2.0]),
    ("D", [0.1, -1e300, 7], [0.1, -1e300, 7.0]),
    ("C", ["a", "\uffff", "\ud800", b"b", bytearray(b"c")], ["a", "\uffff", "\ud800", "b", "c"]),
])
def test_array_element_round_trip(op, kind, values, expected):
    array = op("NewArray", kind, len(values))
    assert op("GetArrayLength", array) == len(values)
    for i, v in enumerate(values):
        assert op("SetArrayElement", kind, array, i, v) is None
    got = [op("GetArrayElement", kind, array, i) for i in range(len(values))]
    assert got == (expected or values)


@pytest.mark.parametrize("kind, zero", [("Z", False), ("B", 0), ("S", 0), ("I", 0), ("J", 0),
                                        ("F", 0.0), ("D", 0.0), ("C", "\0")])
def test_new_array_is_zeroed(op, kind, zero):
    array = op("NewArray", kind, 2)
    assert [op("GetArrayElement", kind, array, i) for i in (0, 1)] == [zero, zero]


def test_stored_boolean_is_0_or_1(op, testext):
    array = op("NewArray", "Z", 4)
    for i, v in enumerate([2, 255, True, 0]):
        op("SetArrayElement", "Z", array, i, v)
    assert testext.raw_boolean_bytes(array) == b"\x01\x01\x01\x00"


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("kind, value, exc, message", [
    ("Z", 256, OverflowError, "value too large to convert to uint8_t"),
    ("Z", -1, OverflowError, "can't convert negative value to uint8_t"),
    ("Z", "1", TypeError, "an integer is required"),
    ("B", 128, OverflowError, "value too large to convert to int8_t"),
    ("B", -129, OverflowError, "value too large to convert to int8_t"),
    ("S", 2**15, OverflowError, "value too large to convert to int16_t"),
    ("I", 2**31, OverflowError, "Python int too large to convert to C long"),
    ("I", -2**31 - 1, OverflowError, "Python int too large to convert to C long"),
    ("I", None, TypeError, "an integer is required"),
    ("I", IntLike("5"), TypeError, "__int__ returned non-int (type str)"),
    ("J", 2**63, OverflowError, None),
    ("F", 1e39, OverflowError, "value too large to convert to float"),
    ("F", -10**39, OverflowError, "value too large to convert to float"),
    ("F", "1", TypeError, None),
    ("D", "1", TypeError, None),
    ("C", "\U0001F600", TypeError, "Cannot convert non-BMP character to char"),
    ("C", "\ud83d\ude00", TypeError, "Cannot convert non-BMP character to char"),
    ("C", "ab", ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    ("C", 5, TypeError, "object of type 'int' has no len()"),
])
def test_array_element_refused_before_writing(op, kind, value, exc, message):
    array = op("NewArray", kind, 1)
    before = op("GetArrayElement", kind, array, 0)
    with pytest.raises(exc) as info:
        op("SetArrayElement", kind, array, 0, value)
    if message:
        assert str(info.value) == message
    assert op("GetArrayElement", kind, array, 0) == before
    assert_nothing_pending(op)


def test_int_like_elements_convert(op):
    array = op("NewArray", "I", 1)
    op("SetArrayElement", "I", array, 0, IntLike(5))
    assert op("GetArrayElement", "I", array, 0) == 5


@pytest.mark.parametrize("access", ["get", "set"])
@pytest.mark.parametrize("index", [-1, 3])
def test_array_index_out_of_bounds(op, jclass, access, index):
    array = op("NewArray", "I", 3)
    with pytest.raises(jclass("java.lang.ArrayIndexOutOfBoundsException")):
        if access == "get":
            op("GetArrayElement", "I", array, index)
        else:
            op("SetArrayElement", "I", array, index, 1)
    assert_nothing_pending(op)


@pytest.mark.parametrize("length, exc, message", [
    (-1, ValueError, "negative array length: -1"),
    ("3", TypeError, "an integer is required"),
    (2**31, OverflowError, "Python int too large to convert to C long"),
])
@pytest.mark.parametrize("kind", ["I", "C", "L"])
def test_new_array_bad_length(op, kind, length, exc, message):
    with pytest.raises(exc) as info:
        if kind == "L":
            op("NewObjectArray", length, op("FindClass", "java.lang.Object"))
        else:
            op("NewArray", kind, length)
    assert str(info.value) == message
    assert_nothing_pending(op)


def test_new_array_out_of_memory(op, jclass):
    with pytest.raises(jclass("java.lang.OutOfMemoryError")):
        op("NewArray", "J", 2**31 - 1)
    assert_nothing_pending(op)


def test_object_array_elements(op, jclass, testext):
    string_class = op("FindClass", "java.lang.String")
    array = op("NewObjectArray", 3, string_class)
    assert not op("GetObjectArrayElement", array, 0)
    s = testext.local_string("x")
    op("SetObjectArrayElement", array, 1, s)
    assert op("IsSameObject", op("GetObjectArrayElement", array, 1), s)
    op("SetObjectArrayElement", array, 1, op("adopt_null"))
    assert not op("GetObjectArrayElement", array, 1)
    with pytest.raises(jclass("java.lang.ArrayStoreException")):
        op("SetObjectArrayElement", array, 2, array)
    with pytest.raises(TypeError, match=r"^Cannot convert int to java\.vardelpy\.JNIRef$"):
        op("SetObjectArrayElement", array, 2, 5)
    with pytest.raises(jclass("java.lang.ArrayIndexOutOfBoundsException")):
        op("GetObjectArrayElement", array, 3)
    assert_nothing_pending(op)


def test_byte_array_bulk(op, jclass):
    array = op("NewArray", "B", 4)
    op("SetByteArrayRegion", array, 1, b"\x01\xff\x7f")
    assert op("GetByteArrayElements", array) == b"\x00\x01\xff\x7f"
    assert op("GetArrayElement", "B", array, 2) == -1
    with pytest.raises(jclass("java.lang.ArrayIndexOutOfBoundsException")):
        op("SetByteArrayRegion", array, 3, b"ab")
    assert op("GetByteArrayElements", array) == b"\x00\x01\xff\x7f"


# ---- range checks (module functions; the element writers above use the same C tests) ----

@pytest.mark.parametrize("value", [3.4028234663852886e38, -3.4028234663852886e38, math.inf,
                                   -math.inf, math.nan, 0, 10**20, True, 1.5])
def test_check_range_float32_accepts(jvm, value):
    assert jvm.check_range_float32(value) is None


@pytest.mark.parametrize("value, exc", [(3.5e38, OverflowError), (-1e39, OverflowError),
                                        (10**39, OverflowError), (-(10**400), OverflowError),
                                        ("x", TypeError)])
def test_check_range_float32_refuses(jvm, value, exc):
    with pytest.raises(exc) as info:
        jvm.check_range_float32(value)
    if exc is OverflowError:
        assert str(info.value) == "value too large to convert to float"


@pytest.mark.parametrize("value", ["a", "\uffff", "\ud800", b"a", bytearray(b"a")])
def test_check_range_char_accepts(jvm, value):
    assert jvm.check_range_char(value) is None


class StrSub(str):
    pass


@pytest.mark.parametrize("value, exc, message", [
    ("\U00010000", TypeError, "Cannot convert non-BMP character to char"),
    ("\ud800\udc00", TypeError, "Cannot convert non-BMP character to char"),
    (StrSub("\ud800\udc00"), TypeError, "Cannot convert non-BMP character to char"),
    ("ab", ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    ("", ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 0"),
    (5, TypeError, "object of type 'int' has no len()"),
    (b"ab", TypeError, "cannot use a string pattern on a bytes-like object"),
    (b"", TypeError, "ord() expected a character, but string of length 0 found"),
    ([1], TypeError, "ord() expected string of length 1, but list found"),
])
def test_check_range_char_refuses(jvm, value, exc, message):
    with pytest.raises(exc) as info:
        jvm.check_range_char(value)
    assert str(info.value) == message
