"""JNI reference objects: truth, repr, identity equality and hash, ownership, release."""
import gc
import threading

import pytest

import java.vardelpy as vp

KINDS = [vp.GlobalRef, vp.LocalRef, vp.WeakRef]


@pytest.mark.parametrize("kind", KINDS + [vp.JNIRef])
def test_null_reference(jvm, kind):
    r = kind("ignored", x=1)
    assert not r
    assert repr(r) == "<%s obj=0x0>" % kind.__name__
    assert hash(r) == 0
    assert r == None  # noqa: E711
    assert r == vp.LocalRef()
    assert not (r != vp.GlobalRef())


def test_identity_equality_and_hash(testext):
    a = testext.java_string("same")
    b = testext.vt_global_ref(testext.local_string("other"))
    a2 = vp.GlobalRef.__new__(vp.GlobalRef)  # null
    assert a != b and a != a2
    weak = testext.vt_weak_ref(a)
    glob2 = testext.vt_global_ref(weak)
    assert glob2 is not a and glob2 == a and weak == a
    assert hash(glob2) == hash(a) == hash(weak)
    assert {a: 1}[glob2] == 1
    assert repr(a).startswith("<GlobalRef obj=0x") and repr(a) != "<GlobalRef obj=0x0>"
    assert bool(a) and bool(weak)


def test_hash_is_the_identity_hash(testext, vp):
    System = vp.jclass("java.lang.System")
    obj = vp.jclass("java.lang.StringBuilder")()
    g = obj._vardelpy_this
    for r in (g, testext.vt_weak_ref(g)):
        assert hash(r) == System.identityHashCode(obj)


def test_hash_of_collected_weak_reference(testext, vp):
    weak = testext.vt_weak_ref(testext.java_string("gone " * 3))
    System = vp.jclass("java.lang.System")
    for _ in range(50):
        System.gc()
        if weak == None:  # noqa: E711
            break
    else:
        pytest.skip("the weak reference was not cleared")
    assert hash(weak) == 0


def test_vtable_identity_shortcuts(testext):
    g = testext.java_string("x")
    assert testext.vt_global_ref(g) is g
    w = testext.vt_weak_ref(g)
    assert type(w) is vp.WeakRef and testext.vt_weak_ref(w) is w
    local = testext.local_string("y")
    g2 = testext.vt_global_ref(local)
    assert type(g2) is vp.GlobalRef and g2 == local
    assert testext.vt_return_ref_is_same(g)
    assert testext.vt_return_ref_is_same(vp.GlobalRef())


@pytest.mark.parametrize("other", [0, "s", object()])
def test_compare_with_non_reference(jvm, other):
    msg = ("Argument 'other' has incorrect type (expected java.vardelpy.JNIRef, got %s)"
           % type(other).__name__)
    with pytest.raises(TypeError) as e:
        vp.GlobalRef() == other  # noqa: B015
    assert str(e.value) == msg


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_not_implemented(jvm, op):
    with pytest.raises(NotImplementedError):
        getattr(vp.GlobalRef(), op)(vp.GlobalRef())


def test_weak_ref_after_collection_equals_null(testext):
    w = testext.vt_weak_ref(testext.local_string("short-lived " * 3))
    for _ in range(20):
        testext.java_gc()
        if w == None:  # noqa: E711
            break
    assert w  # still holds a (cleared) weak reference
    assert w == None and w == vp.LocalRef()  # noqa: E711


def test_release_on_other_thread(testext):
    g = testext.java_string("released elsewhere")
    box = [g]
    del g
    attached = []

    def drop():
        attached.append(testext.is_attached())
        box.clear()  # the GlobalRef is released here, attaching this thread
        gc.collect()
        attached.append(testext.is_attached())

    t = threading.Thread(target=drop)
    t.start()
    t.join()
    assert attached == [False, True]


def test_subclass_of_jniref(jvm):
    class MyRef(vp.JNIRef):
        pass

    r = MyRef()
    assert not r and r == None  # noqa: E711
    with pytest.raises(TypeError):
        class Bad(vp.GlobalRef):
            pass
