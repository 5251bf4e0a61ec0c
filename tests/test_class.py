"""Class lookup and the metaclass: jclass, JavaClass, the bases of a Java class."""
import threading

import pytest

import java.vardelpy as vp


def H(name):
    return vp.jclass("com.vardel.test.Hierarchy$" + name)


@pytest.mark.parametrize("name", ["java.lang.String", "java/lang/String", "Ljava/lang/String;"])
def test_name_forms_give_one_class(jvm, name):
    String = vp.jclass(name)
    assert String is vp.jclass("java.lang.String")
    assert (String.__name__, String.__qualname__, String.__module__) == \
        ("String", "String", "java.lang")
    assert type(String) is vp.JavaClass
    assert isinstance(String._vardelpy_j_klass, vp.GlobalRef)
    assert vp.java_class_cache["java.lang.String"] is String


def test_string_round_trip(jvm):
    String = vp.jclass("java.lang.String")
    s = String("h\u00e9llo \U0001F600")
    assert s.length() == 8


def test_java_class_itself():
    assert vp.JavaClass.__bases__ == (type,)
    assert type(vp.JavaClass) is type
    assert vp.JavaClass.__module__ == "java.vardelpy"
    assert vp.JavaClass.__qualname__ == "JavaClass"
    for name in ["__new__", "__call__", "__getattribute__", "__setattr__", "__dir__"]:
        assert name in vars(vp.JavaClass)
    assert isinstance(vars(vp.JavaClass)["__new__"], staticmethod)


def test_jclass_docstring():
    assert vp.jclass.__doc__.startswith(
        "Returns a Python class for a Java class or interface type. The name must be "
        "fully-qualified,\n    using either Java notation")
    assert vp.jclass.__doc__.endswith(
        "\n\n    If the class cannot be found, a `NoClassDefFoundError` is raised.\n    ")


def test_arrays_go_to_jarray(jvm):
    assert vp.jclass("[I") is vp.jarray("I")
    assert vp.jclass("[I", {"ignored": 1}) is vp.jarray("I")
    # A JNI-form name that is an array once rewritten is an array too, never a cached class.
    assert vp.jclass("L[I;") is vp.jarray("I")
    assert "L[I;" not in vp.java_class_cache and "[I;" not in vp.java_class_cache


def test_primitive_names(jvm):
    with pytest.raises(ValueError, match="^Cannot reflect a primitive type$"):
        vp.jclass("int")
    # The test sees the name as passed: the JNI form is looked up as a class named "int".
    with pytest.raises(vp.NoClassDefFoundError):
        vp.jclass("Lint;")


@pytest.mark.parametrize("name, exc", [(b"java.lang.String", TypeError), (5, AttributeError)])
def test_non_str_names(jvm, name, exc):
    with pytest.raises(exc):
        vp.jclass(name)


def test_nested_class_name(jvm):
    Nested = vp.jclass("com.vardel.test.ReflectFixture$Nested")
    assert Nested.__name__ == "ReflectFixture$Nested"
    assert Nested.__module__ == "com.vardel.test"


def test_class_dict(jvm):
    cls = vp.jclass("com.vardel.test.Basic")
    with pytest.raises(ValueError, match="^Can't alter class dict: class has already been reflected$"):
        vp.jclass("com.vardel.test.Basic", {"x": 1})
    assert vp.jclass("com.vardel.test.Basic", {}) is cls
    fresh = vp.jclass("java.util.concurrent.Exchanger", {"extra": 42})
    assert fresh.extra == 42


def test_missing_class_is_not_cached(jvm):
    for _ in range(2):
        with pytest.raises(vp.NoClassDefFoundError):
            vp.jclass("com.vardel.test.DoesNotExist")
    assert "com.vardel.test.DoesNotExist" not in vp.java_class_cache


def test_subclassing_is_refused(jvm):
    with pytest.raises(TypeError, match="^Java classes can only be inherited using static_proxy "
                                        "or dynamic_proxy$"):
        class Sub(vp.jclass("java.lang.Object")):
            pass


@pytest.mark.parametrize("name, bases", [
    ("I", ["java.lang.Object"]),
    ("ListedIJ", ["J", "I"]),
    ("Impl", ["I", "K", "java.lang.Object"]),
    ("Sub", ["Impl", "K"]),
    # The comparator sort keeps I before its subinterface J here, an order no MRO accepts:
    # the fallback puts each class before its bases, otherwise in Java's order.
    ("ListedIKJ", ["J", "I", "K"]),
])
def test_bases(jvm, name, bases):
    expected = tuple(vp.jclass(b) if "." in b else H(b) for b in bases)
    assert H(name).__bases__ == expected


def test_object_and_interface_roots(jvm):
    assert vp.jclass("java.lang.Object") is vp.JavaObject
    assert vp.jclass("java.lang.Runnable").__bases__ == (vp.JavaObject,)


def test_concurrent_creation_gives_one_class(jvm):
    results = []
    barrier = threading.Barrier(4)

    def look():
        barrier.wait()
        results.append(vp.jclass("java.util.concurrent.ConcurrentSkipListSet"))

    threads = [threading.Thread(target=look) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all(r is results[0] for r in results)


def test_reflection_lock_is_reentrant(jvm):
    assert type(vp.reflection_lock) is type(threading.RLock())
    with vp.reflection_lock:
        assert vp.jclass("java.util.ArrayDeque").__name__ == "ArrayDeque"
