"""Strings across JNI (j2p_string, p2j_string through __pyx_capi__): UTF-16 both ways."""
import pytest

FIXTURE = "com.vardel.test.EnvFixture"


@pytest.fixture
def java(jvm, testext):
    """Calls a static String method of the fixture: java("name", "desc", ret, params, *args)."""
    env = jvm.VDPEnv()
    klass = testext.env_op(env, "FindClass", FIXTURE)

    def call(name, desc, ret, params="", *args):
        mid = testext.env_op(env, "GetStaticMethodID", klass, name, desc)
        return testext.env_call(env, "static", ret, klass, None, mid, params, args)
    return call


TEXTS = ["", "abc", "é\xff", "\uffff\u0100", "😀", "a😀b\U0010ffff", "\ufeffabc", "\ufeff",
         "a\0b", "\x7f\x80", "é" * 300, "Ā" * 300, "x" * 300 + "😀", "x" * 256, "x" * 256 + "é"]


@pytest.mark.parametrize("text", TEXTS)
def test_round_trip(testext, java, text):
    ref = testext.capi_p2j_string(text)
    assert type(ref).__name__ == "LocalRef"
    assert java("length", "(Ljava/lang/String;)I", "I", "L", ref) == len(text.encode("utf-16-le")) // 2
    assert testext.capi_j2p_string(ref) == text


def test_java_sees_utf16_units(testext, java):
    ref = testext.capi_p2j_string("a😀")
    units = [java("charAt", "(Ljava/lang/String;I)I", "I", "LI", ref, i) for i in range(3)]
    assert units == [ord("a"), 0xD83D, 0xDE00]


@pytest.mark.parametrize("method, text", [("bomString", "\ufeffabc"), ("astral", "a😀b"),
                                          ("withNul", "a\0b")])
def test_strings_made_by_java(testext, java, method, text):
    assert testext.capi_j2p_string(java(method, "()Ljava/lang/String;", "L")) == text


def test_unpaired_surrogate_from_java(testext, java):
    ref = java("loneSurrogate", "()Ljava/lang/String;", "L")
    with pytest.raises(UnicodeDecodeError):
        testext.capi_j2p_string(ref)


def test_null_string_reference(jvm, testext):
    with pytest.raises(Exception, match="^GetStringChars failed$"):
        testext.capi_j2p_string(jvm.LocalRef())


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("value, text", [(b"abc", "abc"), (b"", ""), (StrSub("sub"), "sub"),
                                         (BytesSub(b"bs"), "bs")])
def test_p2j_string_accepts(testext, java, value, text):
    ref = testext.capi_p2j_string(value)
    assert java("same", "(Ljava/lang/String;Ljava/lang/String;)Z", "Z", "LL", ref,
                testext.capi_p2j_string(text))


@pytest.mark.parametrize("value, exc, message", [
    (5, TypeError, "int object is not a string"),
    (None, TypeError, "NoneType object is not a string"),
    (b"\xff", UnicodeDecodeError, None),
    ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
    ("a\ud83d\ude00", UnicodeEncodeError, "surrogates not allowed"),
    ("😀\udfff", UnicodeEncodeError, "surrogates not allowed"),
])
def test_p2j_string_refuses(testext, value, exc, message):
    with pytest.raises(exc) as info:
        testext.capi_p2j_string(value)
    if message:
        assert message in str(info.value)


def test_capi_entries_in_table_order(jvm):
    order = ["j2p", "j2p_string", "j2p_pyobject", "p2j", "p2j_string", "p2j_pyobject",
             "box_sig", "set_jvm"]
    keys = list(jvm.__pyx_capi__)
    assert {"j2p_string", "p2j_string"} <= set(keys)
    assert keys == [k for k in order if k in keys]
