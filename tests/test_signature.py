"""JNI type signatures: jni_sig and, through it, sig_to_java, name_to_sig and klass_sig.

jni_sig is tested with the class model's own designators, and with stand-ins bound in place of
the module globals it reads at each call (JavaClass, JavaArray, NoneCast, jclass) to reach each
rule alone.
"""
import os

import pytest

import java

FIXTURE = "com.vardel.test.EnvFixture"
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def op(jvm, testext):
    env = jvm.VDPEnv()
    return lambda name, *args: testext.env_op(env, name, *args)


@pytest.mark.parametrize("sig, expected", [
    ("I", "I"), ("V", "V"), ("[[B", "[[B"), ("Ljava/lang/String;", "Ljava/lang/String;"),
    ("Ljava.lang.String;", "Ljava/lang/String;"), ("[Ljava.util.Map$Entry;", "[Ljava/util/Map$Entry;"),
    ("L;", "L;"), ("[" * 200000 + "I", "[" * 200000 + "I"),
])
def test_jni_sig_of_signature(jvm, sig, expected):
    assert jvm.jni_sig(sig) == expected


@pytest.mark.parametrize("sig, shown", [
    ("java.lang.String", "java.lang.String"), ("Q", "Q"), ("[[Q", "Q"), ("", ""),
    ("Ljava/lang/String", "Ljava/lang/String"), ("[L", "L"), ("[" * 200000 + "Q", "Q"),
])
def test_jni_sig_of_invalid_signature(jvm, sig, shown):
    with pytest.raises(ValueError) as info:
        jvm.jni_sig(sig)
    assert str(info.value) == f"Invalid definition: '{shown}'"


@pytest.mark.parametrize("cls", list(java.primitives_by_sig.values()))
def test_jni_sig_of_primitive_class(jvm, cls):
    assert jvm.jni_sig(cls) == cls.sig


@pytest.mark.parametrize("c, name", [(int, "type"), (object, "type"), (5, "int"),
                                     (None, "NoneType"), (java.jint(1), "jint")])
def test_jni_sig_of_non_designator(jvm, c, name):
    with pytest.raises(TypeError) as info:
        jvm.jni_sig(c)
    assert str(info.value) == f"{name} object does not specify a Java type"


def test_jni_sig_before_handover(subprocess_python):
    subprocess_python("""
        import java, java.vardelpy as m
        assert m.jni_sig("[Ljava.lang.Object;") == "[Ljava/lang/Object;"
        assert m.jni_sig(java.jdouble) == "D"
        assert m.jni_sig.__module__ == "java.vardelpy"
    """)


# ---- the class model's designators ----

def test_jni_sig_of_model_designators(jvm):
    string = jvm.jclass("java.lang.String")
    assert jvm.jni_sig(string) == "Ljava/lang/String;"
    assert jvm.jni_sig(jvm.jclass(FIXTURE + "$Boom")) == "L" + FIXTURE.replace(".", "/") + "$Boom;"
    assert jvm.jni_sig(jvm.jarray("I")) == "[I"
    assert jvm.jni_sig(jvm.jarray(jvm.jarray(string))) == "[[Ljava/lang/String;"
    assert jvm.jni_sig(type(jvm.cast(jvm.jarray("J"), None))) == "[J"
    assert jvm.jni_sig(jvm.jclass("java.lang.Integer").TYPE) == "I"  # a java.lang.Class object
    with pytest.raises(TypeError, match="^int object does not specify a Java type$"):
        jvm.jni_sig(5)


# ---- the class model's designators, stood in for ----

class FakeJavaClass(type):
    pass


@pytest.fixture
def model(jvm, monkeypatch):
    """Binds stand-ins for JavaClass, JavaArray and NoneCast."""
    array_base = FakeJavaClass("JavaArray", (), {})
    none_cast = type("NoneCast", (), {})
    for name, value in [("JavaClass", FakeJavaClass), ("JavaArray", array_base),
                        ("NoneCast", none_cast)]:
        monkeypatch.setattr(jvm, name, value, raising=False)
    return array_base, none_cast


@pytest.mark.parametrize("name, sig", [
    ("java.lang.String", "Ljava/lang/String;"),
    ("java.util.Map$Entry", "Ljava/util/Map$Entry;"),
    ("[I", "[I"),
    ("[Ljava/lang/String;", "[Ljava/lang/String;"),
    ("[[Ljava/lang/Object;", "[[Ljava/lang/Object;"),
])
def test_jni_sig_of_java_class(jvm, op, model, name, sig):
    cls = FakeJavaClass(name, (), {"_vardelpy_j_klass": op("FindClass", name)})
    assert jvm.jni_sig(cls) == sig


def test_jni_sig_of_primitive_java_class(jvm, op, testext, model):
    klass = op("FindClass", FIXTURE)
    mid = op("GetStaticMethodID", klass, "intClass", "()Ljava/lang/Class;")
    int_class = testext.env_call(jvm.VDPEnv(), "static", "L", klass, None, mid, "", ())
    cls = FakeJavaClass("int", (), {"_vardelpy_j_klass": int_class})
    assert jvm.jni_sig(cls) == "I"


def test_jni_sig_of_array_class_uses_its_name(jvm, model):
    array_base, _ = model
    # No JNI: a class reference that is not one would fail if it were used.
    cls = FakeJavaClass("[Z", (array_base,), {"_vardelpy_j_klass": None})
    assert jvm.jni_sig(cls) == "[Z"


def test_jni_sig_of_typed_null_class(jvm, model):
    _, none_cast = model
    assert jvm.jni_sig(type("N", (none_cast,), {"sig": "[J"})) == "[J"


def test_jni_sig_java_class_needs_a_reference(jvm, model):
    cls = FakeJavaClass("Bad", (), {"_vardelpy_j_klass": "not a ref"})
    with pytest.raises(TypeError, match=r"^Cannot convert str to java\.vardelpy\.JNIRef$"):
        jvm.jni_sig(cls)


@pytest.mark.parametrize("name, sig", [("int", "I"), ("void", "V"),
                                       ("java.lang.String", "Ljava/lang/String;"),
                                       ("[Ljava.lang.String;", "[Ljava/lang/String;")])
def test_jni_sig_of_class_object(jvm, monkeypatch, name, sig):
    class ClassObject:
        def getName(self):
            return name

    monkeypatch.setattr(jvm, "jclass", lambda n: ClassObject if n == "java.lang.Class" else None,
                        raising=False)
    assert jvm.jni_sig(ClassObject()) == sig
    with pytest.raises(TypeError, match="^float object does not specify a Java type$"):
        jvm.jni_sig(1.5)


def test_unconvertible_exception_names_its_class(subprocess_python):
    """Before the handover check_exception names the exception by object_sig and sig_to_java:
    "$" is kept."""
    subprocess_python(f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import conftest, vardelpy_testext as testext
        testext.start_without_handover(conftest.LIBJVM, conftest.jvm_options())
        env = testext.env_wrap()
        klass = testext.env_op(env, "FindClass", {FIXTURE!r})
        mid = testext.env_op(env, "GetStaticMethodID", klass, "failNested", "()V")
        try:
            testext.env_call(env, "static", "V", klass, None, mid, "", ())
        except Exception as e:
            assert type(e) is Exception, repr(e)
            assert str(e).startswith({FIXTURE!r} + "$Boom: nested [failed to convert: "), e
        else:
            raise AssertionError("no error")
    """)
