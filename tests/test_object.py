"""Java objects: construction, wrapping with `instance`, identity, and the Python protocol."""
import gc
import threading
import weakref

import pytest

import java.vardelpy as vp


def O(name):
    return vp.jclass("com.vardel.test.ObjectFixture$" + name)


@pytest.fixture(scope="module")
def Fixture(jvm):
    return vp.jclass("com.vardel.test.ObjectFixture")


def test_same_object_same_wrapper(Fixture):
    a = Fixture.getSame()
    assert Fixture.getSame() is a
    assert vp.jclass("java.lang.Object")(instance=a._vardelpy_this) is a
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is None
    assert isinstance(Fixture.getSame(), vp.JavaObject)


def test_view_of_a_string(jvm):
    String = vp.jclass("java.lang.String")
    s = String("abc")
    view = vp.JavaObject(instance=s._vardelpy_this)
    assert type(view) is vp.JavaObject
    assert view._vardelpy_real_obj is s
    assert vp.JavaObject(instance=s._vardelpy_this) is view
    assert s._vardelpy_real_obj is None
    # A view calls virtually: the String's own toString runs.
    assert view.toString() == "abc"
    assert String(instance=view._vardelpy_this) is s


def test_empty_array_wrapper_is_not_reused(jvm):
    IntArray = vp.jarray("I")
    ref = IntArray([])._vardelpy_this
    first, second = IntArray(instance=ref), IntArray(instance=ref)
    assert first is not second and len(second) == 0
    assert vp.wrapper_cache[(IntArray, ref)] is second
    full = IntArray([1])
    assert IntArray(instance=full._vardelpy_this) is full


def test_collected_weak_reference_is_refused(testext):
    Named = O("Named")
    weak = testext.vt_weak_ref(Named("gone")._vardelpy_this)
    gc.collect()
    testext.java_gc()
    with pytest.raises(TypeError, match="collected"):
        Named(instance=weak)


def test_wrong_class(jvm):
    n = vp.jclass("java.lang.Integer")(5)
    with pytest.raises(TypeError, match="^cannot create java.lang.String proxy from "
                                        "java.lang.Integer instance$"):
        vp.jclass("java.lang.String")(instance=n._vardelpy_this)


def test_instance_argument_checks(jvm):
    Object = vp.JavaObject
    with pytest.raises(TypeError, match=r"^Argument 'instance' has incorrect type \(expected "
                                        r"java.vardelpy.JNIRef, got int\)$"):
        Object(instance=5)
    ref = Object()._vardelpy_this
    with pytest.raises(AssertionError):
        Object(1, instance=ref)
    # A reference holding nothing constructs, as with no argument at all.
    for made in (Object(instance=vp.LocalRef()), Object(instance=None)):
        assert type(made) is Object and made._vardelpy_this


def test_construction_errors(jvm):
    with pytest.raises(TypeError, match="^com.vardel.test.ObjectFixture\\$Abstract is abstract "
                                        "and cannot be instantiated$"):
        O("Abstract")()
    with pytest.raises(TypeError, match="is abstract and cannot be instantiated$"):
        vp.jclass("java.lang.Runnable")()
    with pytest.raises(TypeError, match="^com.vardel.test.ObjectFixture\\$NoPublicCtor has no "
                                        "accessible constructors$"):
        O("NoPublicCtor")()
    with pytest.raises(TypeError, match="^__init__\\(\\) got an unexpected keyword argument 'x'$"):
        O("Named")("a", x=1)


def test_construction_follows_changes_to_the_class(jvm):
    # What construction found for a class is not kept past a change to the class.
    Named = O("Named")

    class Sub(Named):
        _vardelpy_name = "test_object.ChangingNamed"
        _vardelpy_j_klass = Named._vardelpy_j_klass

    assert [Sub(t).toString() for t in "ab"] == ["a", "b"]
    Sub._vardelpy_j_klass = O("Abstract")._vardelpy_j_klass
    with pytest.raises(TypeError, match="is abstract and cannot be instantiated$"):
        Sub("c")
    Sub._vardelpy_j_klass = Named._vardelpy_j_klass
    assert Sub("d").toString() == "d"


def test_construction_binds_and_registers(jvm):
    Named = O("Named")
    n = Named("abc")
    assert isinstance(n._vardelpy_this, vp.GlobalRef) and n._vardelpy_real_obj is None
    assert vp.wrapper_cache[(Named, n._vardelpy_this)] is n
    assert Named(instance=n._vardelpy_this) is n


def test_binding_takes_the_reflection_lock(jvm):
    Named, lock = O("Named"), vp.reflection_lock
    with lock:  # held by this thread: binding takes it again
        Named("inside")
        assert lock._is_owned()
    assert not lock._is_owned()
    held, release, made = threading.Event(), threading.Event(), []

    def hold():
        with lock:
            held.set()
            release.wait()

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    held.wait()
    builder = threading.Thread(target=lambda: made.append(Named("waits")), daemon=True)
    builder.start()
    try:
        builder.join(0.3)
        assert not made  # held by another thread: binding waits for it
    finally:
        release.set()
    builder.join(10)
    holder.join(10)
    assert len(made) == 1 and lock.acquire(blocking=False)
    lock.release()


def test_wrapper_cache_entries(jvm):
    Named = O("Named")
    cache = vp.wrapper_cache
    n = Named("abc")
    key = (Named, n._vardelpy_this)
    entry = cache.data[key]
    assert type(entry) is weakref.KeyedRef and entry.key == key and entry() is n
    # While the cache is iterated, a dead wrapper's entry waits in _pending_removals; storing a
    # new wrapper commits it first, as WeakValueDictionary.__setitem__ does.
    for _ in cache.keys():
        del n, entry
        gc.collect()
        assert cache._pending_removals
        m = Named("def")
        assert not cache._pending_removals and key not in cache.data
        break
    assert cache[(Named, m._vardelpy_this)] is m
    # Outside an iteration, a collected wrapper's entry goes at once.
    key = (Named, m._vardelpy_this)
    del m
    gc.collect()
    assert key not in cache.data


def test_wrappers_made_during_a_binding(jvm):
    # Collections on nearly every allocation run finalizers that make wrappers while another
    # wrapper is half stored.
    Named = O("Named")
    inner = []

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            inner.append(Named("inner"))

    outer = []
    old = gc.get_threshold()
    gc.collect()
    gc.set_threshold(1)
    try:
        for i in range(300):
            Cycle()
            outer.append(Named(str(i)))
    finally:
        gc.set_threshold(*old)
    gc.collect()
    assert len(inner) == 300
    for w in inner + outer:
        key = (Named, w._vardelpy_this)
        entry = vp.wrapper_cache.data[key]
        assert type(entry) is weakref.KeyedRef and entry.key == key and entry() is w
    assert [w.toString() for w in outer] == [str(i) for i in range(300)]
    keys = [(Named, w._vardelpy_this) for w in inner + outer]
    del w, entry, inner[:], outer[:]
    gc.collect()
    assert not any(k in vp.wrapper_cache.data for k in keys)


def test_rebinding_is_refused(jvm):
    Counter = O("Counter")
    c = Counter()
    this = c._vardelpy_this
    made = Counter.made
    with pytest.raises(TypeError, match="already bound to a Java object"):
        c.__init__()
    # No Java constructor ran, and the wrapper still holds its own object.
    assert Counter.made == made
    assert c._vardelpy_this is this
    with pytest.raises(TypeError, match="__class__"):
        c.__class__ = O("Named")
    assert type(c) is Counter


@pytest.mark.parametrize("name", ["_vardelpy_this", "_vardelpy_real_obj"])
def test_binding_attributes_are_fixed_once_bound(jvm, name):
    n = O("Named")("abc")
    kept = getattr(n, name)
    other = O("Counter")()._vardelpy_this
    with pytest.raises(TypeError, match=f"^{name} of a bound Java object cannot be changed$"):
        setattr(n, name, other)
    with pytest.raises(TypeError, match="cannot be changed"):
        delattr(n, name)
    assert getattr(n, name) is kept
    # A non-virtual call, which another class's object would have taken into the JVM.
    assert n.toString() == "abc"


def test_binding_through_a_python_setattr(jvm):
    # A Python subclass that overrides __setattr__ (as proxy classes may) is bound through it.
    Named = O("Named")
    seen = []

    class Sub(Named):
        _vardelpy_name = "test_object.NamedWithSetattr"
        _vardelpy_j_klass = Named._vardelpy_j_klass

        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    s = Sub("x")
    assert seen == ["_vardelpy_this", "_vardelpy_real_obj"]
    assert s.toString() == "x"
    with pytest.raises(TypeError, match="cannot be changed"):
        s._vardelpy_real_obj = s


def test_unbound_wrapper(jvm):
    Named = O("Named")
    w = Named.__new__(Named)
    msg = "^'ObjectFixture\\$Named' object's superclass __init__ must be called before using it " \
          "as a Java object$"
    with pytest.raises(AttributeError, match=msg) as info:
        w._vardelpy_this
    assert isinstance(info.value.__context__, AttributeError)
    with pytest.raises(AttributeError, match=msg):
        repr(w)


def test_repr_and_str(jvm):
    plain = vp.JavaObject()
    text = plain.toString()
    assert text.startswith("java.lang.Object@")
    assert repr(plain) == "<" + text + ">"
    assert str(plain) == text and plain.__unicode__() == text
    assert repr(O("Named")("abc")) == "<com.vardel.test.ObjectFixture$Named 'abc'>"
    nts = O("NullToString")()
    assert repr(nts) == "<com.vardel.test.ObjectFixture$NullToString [toString returned null]>"
    assert nts.__unicode__() is None
    with pytest.raises(AssertionError):
        str(nts)


def test_equality_and_hash(jvm):
    Named = O("Named")
    a, b, c = Named("xy"), Named("xy"), Named("z")
    assert a is not b and a == b and not (a != b)
    assert a != c and not (a == c)
    assert hash(a) == hash(b) == 2
    assert {a: 1}[b] == 1
    assert hash(O("MinusOneHash")()) == -2
    five = O("EqualsFive")()
    assert five == 5
    assert O("EqualsFive").lastArgClass == "java.lang.Long"
    assert not (five == "5")
