// Java to Python conversion: j2p, the PyObject bridge's way back, and their __pyx_capi__
// entries.
#include <cstdint>
#include <cstring>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/jstring.h"
#include "../core/prim.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "class.h"
#include "conversion.h"
#include "conversion_impl.h"

namespace vdp {
using namespace conversion_impl;

namespace {

enum class Kind : char { Generic, Hidden, String, PyObj, Boxed };

// Run-time classes met recently, most recent first: most results are of a few classes, and
// telling them apart by identity saves asking Java for each result's class name.
struct ClassEntry {
    ::jclass klass;  // global reference
    Kind kind;
    Box* box;       // for Boxed
    PyObject* key;  // for Generic and Hidden: the java_class_cache key; str
    PyObject* sig;  // the class's signature
};
constexpr int kClassEntries = 16;
ClassEntry class_entries[kClassEntries];
int class_entry_count = 0;

void move_to_front(int i) {
    ClassEntry e = class_entries[i];
    std::memmove(&class_entries[1], &class_entries[0], i * sizeof(ClassEntry));
    class_entries[0] = e;
}

// A hidden class (a lambda's, for one) cannot be found by its name, and its name is not a
// signature's dotted form: "pkg.Outer$$Lambda$14/0x0000000800c03000". Sets *name to that name
// for a hidden class, leaves it null for any other. False with an exception set.
bool hidden_name(JNIEnv* env, ::jclass klass, Obj* name) {
    static jmethodID is_hidden = nullptr, get_name = nullptr;
    if (!is_hidden) {
        LocalGuard class_class(env, env->GetObjectClass(klass));
        jmethodID h = class_class.get() ? env->GetMethodID(static_cast<::jclass>(class_class.get()),
                                                           "isHidden", "()Z")
                                        : nullptr;
        jmethodID n = h ? env->GetMethodID(static_cast<::jclass>(class_class.get()), "getName",
                                           "()Ljava/lang/String;")
                        : nullptr;
        if (!n) {
            if (env::check_exception(env) == 0) raise_exception("Class.isHidden not found");
            return false;
        }
        get_name = n;
        is_hidden = h;
    }
    jboolean hidden = env->CallBooleanMethod(klass, is_hidden);
    if (env::check_exception(env) < 0) return false;
    if (!hidden) return true;
    Obj text = Obj::steal(LocalRef_adopt(env, env->CallObjectMethod(klass, get_name)));
    if (env::check_exception(env) < 0 || !text) return false;
    *name = Obj::steal(j2p_string(env, text.get()));
    return static_cast<bool>(*name);
}

// Classifies a run-time class by its signature and remembers it. Returns the entry index (0).
int learn_class(JNIEnv* env, ::jclass klass) {
    Obj klass_ref = Obj::steal(LocalRef_create(env, klass));
    Obj sig = Obj::steal(klass_ref ? klass_sig(env, klass_ref.get()) : nullptr);
    if (!sig) return -1;
    ClassEntry e{nullptr, Kind::Generic, nullptr, nullptr, nullptr};
    Obj key;
    if (PyUnicode_CompareWithASCIIString(sig.get(), "Ljava/lang/String;") == 0) {
        e.kind = Kind::String;
    } else if (PyUnicode_CompareWithASCIIString(sig.get(), kPyObjectSig) == 0) {
        e.kind = Kind::PyObj;
    } else {
        for (Box& b : boxes) {
            Obj box_sig_text = Obj::steal(PyUnicode_FromFormat("Ljava/lang/%s;", b.name));
            if (!box_sig_text) return -1;
            if (PyUnicode_Compare(box_sig_text.get(), sig.get()) == 0) {
                e.kind = Kind::Boxed;
                e.box = &b;
                break;
            }
        }
    }
    if (e.kind == Kind::Generic) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(sig.get());
        if (n > 0 && PyUnicode_READ_CHAR(sig.get(), 0) == '[') {
            key = sig;
        } else if (!hidden_name(env, klass, &key)) {
            return -1;
        } else if (key) {
            e.kind = Kind::Hidden;
        } else {
            Obj inner = Obj::steal(PyUnicode_Substring(sig.get(), 1, n - 1));
            key = Obj::steal(inner ? PyUnicode_Replace(inner.get(), VDP_ID("/"), VDP_ID("."), -1)
                                   : nullptr);
            if (!key) return -1;
        }
    }
    ::jclass global = static_cast<::jclass>(env->NewGlobalRef(klass));
    if (!global) {
        raise_exception("NewGlobalRef failed");
        return -1;
    }
    if (class_entry_count == kClassEntries) {
        ClassEntry& last = class_entries[kClassEntries - 1];
        env->DeleteGlobalRef(last.klass);
        Py_XDECREF(last.key);
        Py_XDECREF(last.sig);
        --class_entry_count;
    }
    e.klass = global;
    e.key = key.release();
    e.sig = sig.release();
    std::memmove(&class_entries[1], &class_entries[0], class_entry_count * sizeof(ClassEntry));
    class_entries[0] = e;
    ++class_entry_count;
    return 0;
}

PyObject* unbox(JNIEnv* env, Box* b, jobject o) {
    if (!box_ready(env, b)) return nullptr;
    return prim_dispatch(
        b->prim,
        [&](auto tag) {
            using P = Prim<decltype(tag)::value>;
            return P::to_py((env->*P::get_field)(o, b->value));
        },
        []() -> PyObject* {
            VDP_BROKEN("not a box of a primitive");
            return nullptr;
        });
}

// The Python class of a hidden class, made from its class object (its name finds nothing) and
// cached under its name like any other.
PyObject* hidden_class(JNIEnv* env, PyObject* java_name, ::jclass klass) {
    ReflectionLock lock;
    if (!lock.ok()) return nullptr;
    PyObject* cls = PyDict_GetItemWithError(java_class_cache(), java_name);
    if (cls || PyErr_Occurred()) return Py_XNewRef(cls);
    Obj parts = Obj::steal(PyObject_CallMethod(java_name, "rpartition", "s", "."));
    Obj ref = Obj::steal(parts ? GlobalRef_create(env, klass) : nullptr);
    Obj dict = Obj::steal(ref ? PyDict_New() : nullptr);
    if (!dict || PyDict_SetItem(dict.get(), VDP_ID("_vardelpy_name"), java_name) < 0 ||
        PyDict_SetItem(dict.get(), VDP_ID("_vardelpy_j_klass"), ref.get()) < 0 ||
        PyDict_SetItem(dict.get(), VDP_ID("__module__"), PyTuple_GET_ITEM(parts.get(), 0)) < 0)
        return nullptr;
    return PyObject_CallFunctionObjArgs(JavaClass_type, PyTuple_GET_ITEM(parts.get(), 2), Py_None,
                                        dict.get(), nullptr);
}

// The wrapper of ref's object in the class of its run-time type.
PyObject* wrap_generic(PyObject* ref, PyObject* key, PyObject* sig) {
    // A lock-free look first, as jclass itself does; the class cache only ever gains classes.
    PyObject* cls = PyDict_GetItemWithError(java_class_cache(), key);
    Obj keep = Obj::borrow(cls);
    if (!cls) {
        if (PyErr_Occurred()) return nullptr;
        keep = Obj::steal(jclass(sig));
        if (!keep) return nullptr;
    }
    return wrap_instance(keep.get(), ref);
}

// o is the object; ref a reference object holding it, or null when the caller has none: one is
// made only for a result that becomes a wrapper.
PyObject* j2p_impl(JNIEnv* env, jobject o, PyObject* ref) {
    if (!o) Py_RETURN_NONE;
    LocalGuard klass(env, env->GetObjectClass(o));
    if (!klass.get()) return env::expect_exception(env, "GetObjectClass failed");
    int i = 0;
    while (i < class_entry_count && !env->IsSameObject(klass.get(), class_entries[i].klass)) ++i;
    if (i == class_entry_count) {
        if (learn_class(env, static_cast<::jclass>(klass.get())) < 0) return nullptr;
        i = 0;
    } else if (i > 0) {
        move_to_front(i);
        i = 0;
    }
    const ClassEntry& e = class_entries[i];
    Obj own;
    if (!ref && (e.kind == Kind::Hidden || e.kind == Kind::Generic)) {
        own = Obj::steal(LocalRef_create(env, o));
        if (!own) return nullptr;
        ref = own.get();
    }
    switch (e.kind) {
        case Kind::String:
            return j2p_jstring(env, static_cast<jstring>(o));
        case Kind::PyObj:
            return j2p_pyobject(env, o);
        case Kind::Boxed:
            return unbox(env, e.box, o);
        case Kind::Hidden: {
            Obj key = Obj::borrow(e.key);
            PyObject* found = PyDict_GetItemWithError(java_class_cache(), key.get());
            Obj cls = Obj::borrow(found);
            if (!found) {
                if (PyErr_Occurred()) return nullptr;
                cls = Obj::steal(hidden_class(env, key.get(), static_cast<::jclass>(klass.get())));
                if (!cls) return nullptr;
            }
            return wrap_instance(cls.get(), ref);
        }
        default: {
            // Wrapping may run Python code that meets other classes: keep what this entry says.
            Obj key = Obj::borrow(e.key), sig = Obj::borrow(e.sig);
            return wrap_generic(ref, key.get(), sig.get());
        }
    }
}

}  // namespace

PyObject* j2p(JNIEnv* env, PyObject* ref) {
    PyObject* r = j2p_impl(env, ref_obj(ref), ref);
    if (!r) VDP_TB("j2p");
    return r;
}

PyObject* j2p_jobject(JNIEnv* env, jobject obj) {
    PyObject* r = j2p_impl(env, obj, nullptr);
    if (!r) VDP_TB("j2p");
    return r;
}

PyObject* j2p_pyobject(JNIEnv* env, jobject obj) {
    if (!obj) Py_RETURN_NONE;
    if (!pyobject_ready(env)) return VDP_FAIL("j2p_pyobject");
    jlong addr = env->GetLongField(obj, addr_field);
    if (addr == 0) {
        PyErr_SetString(PyExc_ValueError, "PyObject is closed");
        return VDP_FAIL("j2p_pyobject");
    }
    // The Java side keeps its own reference for as long as addr is not 0.
    return Py_NewRef(reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(addr)));
}

extern "C" PyObject* capi_j2p(JNIEnv* env, vdp_JNIRef* ref) {
    if (!check_ref_arg(ref)) return VDP_FAIL("j2p");
    return j2p(env, reinterpret_cast<PyObject*>(ref));
}

extern "C" PyObject* capi_j2p_pyobject(JNIEnv* env, jobject obj) {
    // The field of another class must never be read: refuse as wrapping in the class would.
    if (obj && pyobject_ready(env) &&
        !env->IsInstanceOf(obj, static_cast<::jclass>(ref_obj(pyobject_class)))) {
        Obj ref = Obj::steal(LocalRef_create(env, obj));
        Obj sig = Obj::steal(ref ? object_sig(env, ref.get()) : nullptr);
        Obj name = Obj::steal(sig ? sig_to_java(sig.get()) : nullptr);
        if (name)
            PyErr_Format(PyExc_TypeError,
                         "cannot create com.vardel.python.PyObject proxy from %U instance",
                         name.get());
        return VDP_FAIL("j2p_pyobject");
    }
    if (PyErr_Occurred()) return VDP_FAIL("j2p_pyobject");
    return j2p_pyobject(env, obj);
}

}  // namespace vdp
