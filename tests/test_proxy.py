"""Proxy classes: dynamic_proxy, ProxyClass and DynamicProxyClass, proxy objects' binding."""
import gc

import pytest


@pytest.fixture(scope="module")
def Runnable(vp):
    return vp.jclass("java.lang.Runnable")


@pytest.fixture(scope="module")
def Comparator(vp):
    return vp.jclass("java.util.Comparator")


@pytest.fixture(scope="module")
def ArrayList(vp):
    return vp.jclass("java.util.ArrayList")


def test_module_names(vp):
    assert vp.PROXY_BASE_NAME == "_vardelpy_proxy"
    assert vp.ProxyClass.__bases__ == (vp.JavaClass,)
    assert vp.DynamicProxyClass.__bases__ == (vp.ProxyClass,)
    assert vp.DynamicProxyClass.proxy_func == "dynamic_proxy"
    assert not hasattr(vp.ProxyClass, "proxy_func")
    assert vars(vp.DynamicProxy)["__init__"] is vp.DynamicProxy_init
    assert "All arguments must be Java interface types." in vp.dynamic_proxy.__doc__


def test_proxy_base(vp, Runnable, Comparator):
    base = vp.dynamic_proxy(Runnable, Comparator)
    assert type(base) is vp.DynamicProxyClass
    assert base.__name__ == vp.PROXY_BASE_NAME
    assert base.__bases__ == (object,)
    assert base.implements == (Runnable, Comparator)
    assert vp.dynamic_proxy().implements == ()
    with pytest.raises(TypeError, match="unexpected keyword"):
        vp.dynamic_proxy(Runnable, extra=1)


@pytest.mark.parametrize("arg, text", [
    ("java.lang.String", "<class 'java.lang.String'> is not a Java interface"),
    (int, "<class 'int'> is not a Java interface"),
    (5, "5 is not a Java interface"),
])
def test_dynamic_proxy_refuses_non_interfaces(vp, Runnable, arg, text):
    if isinstance(arg, str):
        arg = vp.jclass(arg)
    with pytest.raises(TypeError) as info:
        vp.dynamic_proxy(Runnable, arg)
    assert str(info.value) == text


def test_class_statement(vp, Runnable):
    class Mixin:
        def extra(self):
            return "mixin"

    class Task(vp.dynamic_proxy(Runnable), Mixin):
        def run(self):
            pass

    klass = Task.getClass()
    assert vp.jclass("java.lang.reflect.Proxy").isProxyClass(klass)
    assert [i.getName() for i in klass.getInterfaces()] == [
        "com.vardel.python.DynamicProxy", "java.lang.Runnable"]
    assert Task.__bases__[-1] is Mixin  # after the Java bases
    assert Task.__bases__[0] is vp.Proxy
    assert (Task.__name__, Task.__qualname__, Task.__module__) == ("Task", "Task", __name__)
    assert vp.java_class_cache[klass.getName()] is Task
    assert not hasattr(Task, "implements")
    for name in ("<init>", "_vardelpyGetDict", "_vardelpySetDict", "_vardelpyGetType"):
        assert isinstance(vars(Task)[name], vp.JavaMember)
    t = Task()
    assert isinstance(t, Runnable) and t.extra() == "mixin"
    assert isinstance(t._vardelpy_this, vp.WeakRef)


def test_no_interfaces_gives_only_dynamic_proxy(vp):
    class Empty(vp.dynamic_proxy()):
        pass

    assert [i.getName() for i in Empty.getClass().getInterfaces()] == [
        "com.vardel.python.DynamicProxy"]
    assert isinstance(Empty(), vp.DynamicProxy)


def test_placement_errors(vp, Runnable):
    class Plain:
        pass

    with pytest.raises(TypeError, match="^dynamic_proxy must be used first in class bases$"):
        class First(Plain, vp.dynamic_proxy(Runnable)):
            pass
    with pytest.raises(TypeError, match="^dynamic_proxy can only be used once in class bases$"):
        class Twice(vp.dynamic_proxy(Runnable), vp.dynamic_proxy(Runnable)):
            pass

    class Done(vp.dynamic_proxy(Runnable)):
        def run(self):
            pass

    with pytest.raises(TypeError, match="^dynamic_proxy must be used first in class bases$"):
        class Sub(Done):
            pass


def test_refused_interface_list_leaves_cache_unchanged(vp, Runnable):
    with pytest.raises(vp.jclass("java.lang.IllegalArgumentException"), match="repeated"):
        class Repeated(vp.dynamic_proxy(Runnable, Runnable)):
            pass
    assert all(c.__name__ != "Repeated" for c in vp.java_class_cache.values())


def test_failed_member_installation_leaves_cache_as_it_was(vp, Runnable):
    class Earlier(vp.dynamic_proxy(Runnable)):
        def run(self):
            pass

    name = Earlier.getClass().getName()

    class Failing(vp.DynamicProxyClass):
        @classmethod
        def add_members(metacls, cls):
            raise RuntimeError("no members")

    with pytest.raises(RuntimeError, match="no members"):
        class Later(vp.dynamic_proxy(Runnable), metaclass=Failing):
            pass
    assert vp.java_class_cache[name] is Earlier


def test_one_java_class_per_interface_list_and_retyping(vp, Runnable, ArrayList):
    class A(vp.dynamic_proxy(Runnable)):
        def run(self):
            pass

    class B(vp.dynamic_proxy(Runnable)):
        def run(self):
            pass

    assert A.getClass() == B.getClass()
    assert vp.java_class_cache[A.getClass().getName()] is B
    held = ArrayList()
    held.add(A())  # the Python wrapper is gone once add returns
    gc.collect()
    back = held.get(0)
    assert type(back) is A
    # Wrapping by hand goes through the same re-typing; a null reference constructs anew.
    assert type(B(instance=back._vardelpy_this)) is A
    fresh = A(instance=vp.LocalRef())
    assert type(fresh) is A and fresh._vardelpy_this != back._vardelpy_this
    with pytest.raises(TypeError, match=r"^Argument 'instance' has incorrect type \(expected "
                                        r"java.vardelpy.JNIRef, got int\)$"):
        A(instance=5)


def test_attributes_live_in_the_dict_kept_by_java(vp, Runnable, ArrayList):
    class Task(vp.dynamic_proxy(Runnable)):
        def run(self):
            pass

    t = Task()
    t.tag = [1, 2]
    held = ArrayList()
    held.add(t)
    del t
    gc.collect()
    back = held.get(0)
    assert back.tag == [1, 2]
    assert back.__dict__ is back._vardelpyGetDict()
    assert "tag" in dir(back)


def test_own_init_must_call_the_inherited_one(vp, Runnable):
    class Good(vp.dynamic_proxy(Runnable)):
        def __init__(self, n):
            super().__init__()
            self.n = n

        def run(self):
            pass

    assert Good(3).n == 3 and Good(3).hashCode() != 0

    class Forgetful(vp.dynamic_proxy(Runnable)):
        def __init__(self):
            pass

    with pytest.raises(AttributeError, match="superclass __init__ must be called before using it "
                                             "as a Java object"):
        Forgetful().hashCode()


def test_interface_method_not_defined_in_python(vp, Runnable):
    class Lazy(vp.dynamic_proxy(Runnable)):
        pass

    lazy = Lazy()
    with pytest.raises(NotImplementedError):
        lazy.run()  # abstract on the Java base
    # Through a view the call reaches the object's handler, which finds no Python method.
    with pytest.raises(vp.jclass("java.lang.AbstractMethodError"),
                       match="Python class 'Lazy' has no method 'run' for java.lang.Runnable.run"):
        vp.cast(Runnable, lazy).run()


def test_dir_of_a_proxy_class_asks_only_its_java_bases(vp, Runnable):
    class Task(vp.dynamic_proxy(Runnable)):
        def run(self):
            pass

    names = dir(Task)
    assert "run" in names and "isProxyClass" in names and "hashCode" in names
    assert "_vardelpyGetType" in names  # installed, so in the class dict


def test_false_proxy_object_keeps_its_wrapper(vp, Runnable, ArrayList):
    class Empty(vp.dynamic_proxy(Runnable)):
        def __len__(self):
            return 0

        def run(self):
            pass

    e = Empty()
    held = ArrayList()
    held.add(e)
    assert held.get(0) is e


def test_python_attributes_and_misses(vp, Runnable):
    import weakref

    class Counter(vp.dynamic_proxy(Runnable)):
        def run(self):
            self.count += 1

    c = Counter()
    c.count = 0
    for _ in range(3):
        c.run()
    assert c.count == 3
    for _ in range(2):  # a name with no Java member stays missing
        with pytest.raises(AttributeError):
            c.nothing_here
        with pytest.raises(AttributeError):
            Counter.nothing_here

    # What reflection remembers about a class does not keep it alive.
    class Probe(vp.dynamic_proxy(Runnable)):
        pass

    with pytest.raises(AttributeError):
        Probe.nothing_here
    gone = weakref.ref(Probe)

    class Replacement(vp.dynamic_proxy(Runnable)):  # takes its place in java_class_cache
        pass

    del Probe
    gc.collect()
    assert gone() is None


# ---- making proxy objects: what DynamicProxy_init reads, and what it leaves ----

@pytest.fixture
def Task(vp, Runnable):
    class Task(vp.dynamic_proxy(Runnable)):
        def run(self):
            self.ran = True

    Task(), Task()  # the first construction reflects what later ones rely on
    return Task


def check_made(vp, Runnable, ArrayList, obj, cls):
    """obj is bound as set_this binds a proxy object, and Java's object leads back to it."""
    assert type(obj._vardelpy_this) is vp.WeakRef and obj._vardelpy_real_obj is None
    assert obj._vardelpyGetDict() is obj.__dict__ and obj._vardelpyGetType() is cls
    assert vp.wrapper_cache[(cls, obj._vardelpy_this)] is obj
    held = ArrayList()
    held.add(obj)
    assert held.get(0) is obj
    vp.cast(Runnable, obj).run()
    assert obj.ran


def test_proxy_objects_are_bound_as_the_steps_bind_them(vp, Runnable, ArrayList, Task):
    check_made(vp, Runnable, ArrayList, Task(), Task)


def test_own_init_may_set_attributes_before_the_inherited_one(vp, Runnable, ArrayList):
    class Early(vp.dynamic_proxy(Runnable)):
        def __init__(self, n):
            self.n = n
            super().__init__()

        def run(self):
            self.ran = True

    for n in range(3):
        early = Early(n)
    check_made(vp, Runnable, ArrayList, early, Early)
    held = ArrayList()
    held.add(early)
    del early
    gc.collect()
    assert held.get(0).n == 2


@pytest.mark.parametrize("rebound", ["PyInvocationHandler", "JavaObject.__init__"])
def test_construction_follows_rebound_steps(vp, Runnable, ArrayList, Task, monkeypatch, rebound):
    seen = []
    handler_cls, init = vp.PyInvocationHandler, vp.JavaObject.__init__

    def make_handler(cls):
        seen.append(cls)
        return handler_cls(cls)

    def recording_init(self, *args):
        seen.append(type(self))
        init(self, *args)

    if rebound == "PyInvocationHandler":
        monkeypatch.setattr(vp, "PyInvocationHandler", make_handler)
        expected = [Task]
    else:
        monkeypatch.setattr(vp.JavaObject, "__init__", recording_init)
        expected = [handler_cls, Task]
    made = Task()
    assert seen == expected
    check_made(vp, Runnable, ArrayList, made, Task)


def test_construction_after_the_class_handle_is_closed(vp, Runnable, ArrayList, Task):
    vp.jclass("com.vardel.test.ProxyFixture").closeTypeHandle(Task())
    check_made(vp, Runnable, ArrayList, Task(), Task)
