"""Static proxies: Python classes behind generated Java classes (tests/proxies/sample.py, whose
Java classes the build generates and compiles)."""
import gc
import importlib
import os

import pytest


@pytest.fixture(scope="module")
def sample(vp):
    return importlib.import_module("proxies.sample")


@pytest.fixture(scope="module")
def J(vp):
    class J:
        Runnable = vp.jclass("java.lang.Runnable")
        Thread = vp.jclass("java.lang.Thread")
        PrintWriter = vp.jclass("java.io.PrintWriter")
        Object = vp.jclass("java.lang.Object")
        String = vp.jclass("java.lang.String")
        ArrayList = vp.jclass("java.util.ArrayList")
    return J


def test_proxy_base_holds_the_declaration(vp, J):
    base = vp.static_proxy(None, J.Runnable, package="p.q", modifiers="public final")
    assert type(base) is vp.StaticProxyClass and base.__name__ == vp.PROXY_BASE_NAME
    assert base.__bases__ == (object,)
    own = [k for k in vars(base) if k in ("extends", "implements", "package")]
    assert own == ["extends", "implements", "package"]
    assert base.extends is vp.JavaObject and base.implements == (J.Runnable,)
    assert base.package == "p.q" and "modifiers" not in vars(base)


def test_package_defaults_to_the_calling_module(vp):
    assert vp.static_proxy().package == __name__
    assert vp.static_proxy(extends=None).implements == ()


def test_metaclass_shape(vp):
    assert vp.StaticProxyClass.__bases__ == (vp.ProxyClass,)
    assert vp.StaticProxyClass.proxy_func == "static_proxy"
    assert vp.StaticProxyClass.__module__ == "java.vardelpy"
    for name in ("static_proxy", "constructor", "method", "Override"):
        assert name in vp.__all__


def test_docstrings(vp):
    doc = vp.static_proxy.__doc__
    assert doc.startswith("If the return value is used as the first base of a class "
                          "declaration, and the containing\n    module is passed to the static "
                          "proxy generator tool")
    assert doc.endswith("`modifiers` has the same meaning as in :any:`method`.\n    ")
    assert 'The default is\n    `"public"`.' in vp.method.__doc__


@pytest.mark.parametrize("make, qualname", [
    (lambda vp: vp.constructor([]), "constructor.<locals>.<lambda>"),
    (lambda vp: vp.constructor(arg_types=[], modifiers="protected", throws=[]),
     "constructor.<locals>.<lambda>"),
    (lambda vp: vp.method(None, []), "method.<locals>.<lambda>"),
    (lambda vp: vp.Override(return_type=1, arg_types=2, throws=3), "Override.<locals>.<lambda>"),
])
def test_decorators_return_the_function_unchanged(vp, make, qualname):
    def f():
        pass
    deco = make(vp)
    assert deco(f) is f and deco.__qualname__ == qualname


@pytest.mark.parametrize("call", [
    lambda vp: vp.method(1),
    lambda vp: vp.Override(1),
    lambda vp: vp.constructor(1, 2),
    lambda vp: vp.method(1, 2, static=True),
    lambda vp: vp.constructor(),
])
def test_decorator_argument_errors(vp, call):
    with pytest.raises(TypeError):
        call(vp)


def test_class_statement_caches_the_generated_class(vp, sample):
    cache = vp.java_class_cache
    assert cache["proxies.sample.Task"] is sample.Task
    assert cache["com.vardel.proxies.Sink"] is sample.Sink
    assert sample.Task.__qualname__ == "Task" and sample.Task.__module__ == "proxies.sample"
    assert sample.Account.__bases__[-1] is object  # further bases follow the Java ones


def test_construction_from_python_binds_once(vp, sample, J):
    t = sample.Task()
    assert t.runs == 0
    assert t.getClass().getName() == "proxies.sample.Task"
    runner = J.Thread(t)
    runner.start()
    runner.join()
    vp.cast(J.Runnable, t).run()
    assert t.runs == 2


def test_jdk_code_calls_overridden_methods(vp, sample, J):
    sink = sample.Sink()
    out = J.PrintWriter(sink)
    out.print("hello ")
    out.println(42)
    out.flush()
    assert sink.text.rstrip("\n") == "hello 42"


def test_construction_from_java(vp, sample, J):
    ctor = sample.Account.getClass().getConstructor(J.String, vp.jclass("java.lang.Long").TYPE)
    obj = ctor.newInstance("id", 7)
    assert type(obj) is sample.Account
    assert obj.args == ("id", 7)
    # The object was bound before __init__ ran; StaticProxy_init made no second Java object.
    assert obj.getClass().getName() == "com.vardel.proxies.Account"
    assert obj.check(["a"]) is True


def test_attributes_survive_a_round_trip_through_java(vp, sample, J):
    holder = J.ArrayList()
    t = sample.Task()
    t.note = "kept"
    holder.add(t)
    del t
    gc.collect()
    back = holder.get(0)
    assert type(back) is sample.Task and back.note == "kept"


def test_python_exception_reaches_java_and_comes_back(vp):
    from proxies.runtime import Failing
    Callable = vp.jclass("java.util.concurrent.Callable")
    with pytest.raises(ValueError) as e:
        vp.cast(Callable, Failing()).call()
    assert e.value.args == ("bad", 42)


def _declare(vp, name, *bases, **kw):
    proxy = vp.static_proxy(*bases, package="com.vardel.test.sp", **kw)
    return type(proxy)(name, (proxy,), {"__module__": __name__})


def test_verify_extends(vp, J):
    with pytest.raises(TypeError) as e:
        _declare(vp, "WrongSuper", None, J.Runnable)
    assert str(e.value) == ("expected extends java.lang.Object, but Java class actually extends "
                            "java.util.ArrayList")
    assert "com.vardel.test.sp.WrongSuper" not in vp.java_class_cache


def test_verify_implements_is_ordered(vp, J):
    with pytest.raises(TypeError) as e:
        _declare(vp, "WrongOrder", None, J.Runnable)
    assert str(e.value) == (
        "expected implements ['java.lang.Runnable', 'com.vardel.python.StaticProxy'], "
        "but Java class actually implements "
        "['com.vardel.python.StaticProxy', 'java.lang.Runnable']")
    assert "com.vardel.test.sp.WrongOrder" not in vp.java_class_cache


def test_missing_generated_class(vp):
    with pytest.raises(vp.NoClassDefFoundError):
        _declare(vp, "NoSuchProxy")
    assert "com.vardel.test.sp.NoSuchProxy" not in vp.java_class_cache


@pytest.mark.parametrize("name, bases", [
    ("WrongSuper", (42,)),           # extends that is no wrapper class
    ("WrongOrder", (None, "java")),  # nor an interface
])
def test_declared_types_that_are_no_java_classes(vp, name, bases):
    with pytest.raises(AttributeError):
        _declare(vp, name, *bases)
    assert "com.vardel.test.sp." + name not in vp.java_class_cache


def test_package_not_a_str(vp):
    proxy = vp.static_proxy(package=5)
    with pytest.raises(TypeError):
        type(proxy)("X", (proxy,), {})


def test_before_the_bootstrap(subprocess_python):
    proc = subprocess_python("""
        from java import vardelpy
        try:
            vardelpy.static_proxy()
        except NameError as e:
            print("NameError", e)
        print(vardelpy.method(1, 2)(len) is len)
        base = vardelpy.static_proxy(object, package="p")
        try:
            class C(base):
                pass
        except NameError as e:
            print("NameError", e)
    """)
    assert proc.stdout.split("\n")[:3] == ["NameError name 'JavaObject' is not defined", "True",
                                            "NameError name 'Class' is not defined"]


def test_java_first_imports_the_python_module(subprocess_python):
    # Java constructs the class before any Python code has imported the declaring module.
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess_python("""
        import sys
        sys.path.insert(0, %r)
        import conftest
        conftest.start_session_jvm()
        import java.vardelpy as vp
        Class = vp.jclass("java.lang.Class")
        loader = vp.jclass("java.lang.ClassLoader").getSystemClassLoader()
        print("proxies.runtime" in sys.modules)
        klass = Class.forName("com.vardel.proxies.Failing", True, loader)
        obj = klass.getConstructor().newInstance()
        print("proxies.runtime" in sys.modules, type(obj).__qualname__)
    """ % tests)
    assert proc.stdout.split() == ["False", "True", "Failing"]
