// Class lookup and the metaclass: jclass, new_class, JavaClass and its __new__, get_bases, and
// the component's module state (reflection_lock, java_class_cache, wrapper_cache).
#include "class.h"

#include <semaphore.h>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/utils.h"

namespace vdp {

// Turns a Java class name into a Python class and keeps one class per name. A name passed to
// jclass is normalised and looked up in the class cache; on a miss the lookup is repeated under
// the reflection lock, and new_class then calls the metaclass JavaClass. Its __new__ finds the
// Java class, asks get_bases for the Python bases, builds the type and stores it in the cache.
// Because get_bases calls jclass for every superclass and interface, one request can recurse
// through a whole hierarchy on the same thread. class_body must run first, since it creates the
// lock, both caches and the metaclass.
PyObject* JavaClass_type = nullptr;

namespace {

// These three are null until class_body sets them, and each then owns a reference. C code reads
// them here and not through the module globals, so rebinding a global of the same name does not
// change what this code uses.
PyObject* g_reflection_lock = nullptr;
PyObject* g_java_class_cache = nullptr;
PyObject* g_wrapper_cache = nullptr;

// ---- jclass ----

// s.startswith(prefix) for any object: a str is tested directly, anything else through its
// own method (so a bytes or int name fails with that method's error).
int starts_with(PyObject* s, const char* prefix) {
    if (PyUnicode_CheckExact(s)) {
        Obj p = Obj::steal(PyUnicode_FromString(prefix));
        if (!p) return -1;
        // Direction -1 compares at the start of the string, where +1 would compare at its end. The
        // result is 1, 0 or -1 with an exception, the same convention as PyObject_IsTrue below.
        return static_cast<int>(PyUnicode_Tailmatch(s, p.get(), 0, PY_SSIZE_T_MAX, -1));
    }
    Obj r = Obj::steal(PyObject_CallMethod(s, "startswith", "s", prefix));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

int ends_with(PyObject* s, const char* suffix) {
    Obj r = Obj::steal(PyObject_CallMethod(s, "endswith", "s", suffix));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// The class cached under name: a new reference, or null (with an error only on failure).
PyObject* cached_class(PyObject* name, PyObject* cls_dict) {
    // The result is borrowed, and null means either a miss or an error such as an unhashable name,
    // so callers must check PyErr_Occurred to tell the two apart.
    PyObject* hit = PyDict_GetItemWithError(g_java_class_cache, name);
    if (!hit) return nullptr;
    // Testing the truth of cls_dict can run Python code that changes the cache, so the class is
    // held by a reference of its own first.
    Obj keep = Obj::borrow(hit);
    int alter = cls_dict ? PyObject_IsTrue(cls_dict) : 0;
    if (alter < 0) return nullptr;
    // An empty cls_dict asks for nothing and gets the cached class. A non-empty one is refused,
    // because its entries could no longer take part in creating the class.
    if (alter) {
        PyErr_SetString(PyExc_ValueError,
                        "Can't alter class dict: class has already been reflected");
        return nullptr;
    }
    return keep.release();
}

// Decides by the form of the name, in this order: array, primitive, JNI form, plain Java name.
// "Ljava/lang/Object;", "java/lang/Object" and "java.lang.Object" all end up as the cache key
// "java.lang.Object".
PyObject* jclass_impl(PyObject* clsname, PyObject* cls_dict) {
    int array = starts_with(clsname, "[");
    if (array < 0) return nullptr;
    if (array) {
        // Strips one dimension and leaves the rest to jarray: "[I" gives "I", and "[[I" gives
        // "[I".
        Obj element = Obj::steal(PySequence_GetSlice(clsname, 1, PY_SSIZE_T_MAX));
        return element ? jarray(element.get()) : nullptr;
    }
    Obj java = Obj::steal(global(VDP_ID("java")));
    Obj primitives =
        Obj::steal(java ? PyObject_GetAttr(java.get(), VDP_ID("primitives_by_name")) : nullptr);
    if (!primitives) return nullptr;
    int primitive = PySequence_Contains(primitives.get(), clsname);
    if (primitive < 0) return nullptr;
    if (primitive) {
        PyErr_SetString(PyExc_ValueError, "Cannot reflect a primitive type");
        return nullptr;
    }
    Obj name = Obj::borrow(clsname);
    int jni_form = starts_with(clsname, "L");
    // Both ends must match, since a class in the default package may well begin with L: "List" has
    // no closing semicolon and stays a plain name.
    if (jni_form > 0) jni_form = ends_with(clsname, ";");
    if (jni_form < 0) return nullptr;
    if (jni_form) {
        Py_ssize_t n = PyObject_Length(clsname);
        if (n < 0) return nullptr;
        // Drops the L and the semicolon: "Ljava/lang/Object;" has length 18, so the slice from 1
        // to 17 gives "java/lang/Object".
        name = Obj::steal(PySequence_GetSlice(clsname, 1, n - 1));
        if (!name) return nullptr;
    }
    name = Obj::steal(PyObject_CallMethod(name.get(), "replace", "ss", "/", "."));
    if (!name) return nullptr;
    // A name that is not a str answers replace with a type of its own choosing. From here on the
    // code uses str macros that do no checking, so the result must be a real str.
    if (!PyUnicode_Check(name.get())) {
        name = Obj::steal(PyObject_Str(name.get()));
        if (!name) return nullptr;
    }
    // "L[I;" names an array once rewritten: it belongs to jarray, never to the class cache.
    if (PyUnicode_GET_LENGTH(name.get()) > 0 && PyUnicode_READ_CHAR(name.get(), 0) == '[') {
        // For "L[I;" the name is now "[I", and the element passed on is "I".
        Obj element = Obj::steal(PyUnicode_Substring(name.get(), 1, PY_SSIZE_T_MAX));
        return element ? jarray(element.get()) : nullptr;
    }
    // A hit needs no lock: only JavaClass.__new__ stores, and it stores a finished class.
    PyObject* cls = cached_class(name.get(), cls_dict);
    // Null without an exception is a plain miss; with one, the lookup failed and must not go on to
    // create a class.
    if (cls || PyErr_Occurred()) return cls;
    ReflectionLock lock;
    if (!lock.ok()) return nullptr;
    // Another thread may have created the class while this one waited for the lock. Without this
    // second lookup both would build a class for the same name, and the later one would replace
    // the first in the cache.
    cls = cached_class(name.get(), cls_dict);
    if (cls || PyErr_Occurred()) return cls;
    // The lock stays held until the new class is in the cache, as its destructor runs after this
    // call returns. The bases are created in nested jclass calls, which take the same lock again.
    return new_class(name.get(), nullptr, cls_dict);
}

const char kJclassDoc[] =
    "Returns a Python class for a Java class or interface type. The name must be fully-qualified,\n"
    "    using either Java notation (e.g. `java.lang.Object`) or JNI notation (e.g.\n"
    "    `Ljava/lang/Object;`). To refer to a nested or inner class, separate it from the "
    "containing\n"
    "    class with `$`, e.g. `java.lang.Map$Entry`.\n"
    "\n"
    "    If the class cannot be found, a `NoClassDefFoundError` is raised.\n"
    "    ";

PyObject* jclass_body(PyObject* const* a, PyObject*, PyObject*) {
    return jclass_impl(a[0], a[1] == Py_None ? nullptr : a[1]);
}
const char* const jclass_params[] = {"clsname", "cls_dict"};
const FuncSpec jclass_spec = {.name = "jclass",
                              .qualname = "jclass",
                              .doc = kJclassDoc,
                              .body = jclass_body,
                              .params = jclass_params};

// ---- JavaClass.__new__ ----

// d.pop(key, default) for any mapping.
PyObject* pop(PyObject* d, PyObject* key, PyObject* dflt) {
    return PyObject_CallMethod(d, "pop", "OO", key, dflt);
}

// The module name and class name of a Java name: split at the last dot, except for arrays.
bool split_java_name(PyObject* java_name, Obj* module, Obj* name) {
    // "java.util.Map$Entry" gives module "java.util" and name "Map$Entry", while "Foo" gives an
    // empty module and "Foo". An array such as "[Ljava.lang.String;" keeps its whole name, because
    // its last dot lies inside the element type.
    int dotted = PySequence_Contains(java_name, VDP_ID("."));
    int array = dotted > 0 ? PySequence_Contains(java_name, VDP_ID("[")) : 0;
    if (dotted < 0 || array < 0) return false;
    if (dotted && !array) {
        Obj parts = Obj::steal(PyObject_CallMethod(java_name, "rpartition", "s", "."));
        if (!parts) return false;
        // java_name may be any object with an rpartition method, and the tuple macros below check
        // neither type nor size.
        if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3) {
            PyErr_SetString(PyExc_ValueError, "rpartition did not give three parts");
            return false;
        }
        *module = Obj::borrow(PyTuple_GET_ITEM(parts.get(), 0));
        *name = Obj::borrow(PyTuple_GET_ITEM(parts.get(), 2));
    } else {
        *module = Obj::borrow(VDP_ID(""));
        *name = Obj::borrow(java_name);
    }
    return true;
}

PyObject* JavaClass_new_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* metacls = a[0];
    Obj cls_name = Obj::borrow(a[1]);
    Obj bases = Obj::borrow(a[2]);
    PyObject* cls_dict = a[3];

    Obj java_name = Obj::steal(pop(cls_dict, VDP_ID("_vardelpy_name"), Py_None));
    if (!java_name) return nullptr;
    int named = PyObject_IsTrue(java_name.get());
    if (named < 0) return nullptr;
    if (!named) {
        PyErr_SetString(PyExc_TypeError,
                        "Java classes can only be inherited using static_proxy or dynamic_proxy");
        return nullptr;
    }
    int has_klass = PySequence_Contains(cls_dict, VDP_ID("_vardelpy_j_klass"));
    if (has_klass < 0) return nullptr;
    if (!has_klass) {
        JNIEnv* env = get_jnienv();
        if (!env) return nullptr;
        Obj klass = Obj::steal(env::FindClass(env, java_name.get()));
        if (!klass || PyObject_SetItem(cls_dict, VDP_ID("_vardelpy_j_klass"), klass.get()) < 0)
            return nullptr;
        Obj module;
        if (!split_java_name(java_name.get(), &module, &cls_name)) return nullptr;
        if (PyObject_SetItem(cls_dict, VDP_ID("__module__"), module.get()) < 0) return nullptr;
    }
    if (bases.get() == Py_None) {
        Obj class_cls = Obj::steal(global(VDP_ID("Class")));
        Obj j_klass = Obj::steal(class_cls ? PyObject_GetItem(cls_dict, VDP_ID("_vardelpy_j_klass"))
                                           : nullptr);
        Obj klass = Obj::steal(j_klass ? wrap_instance(class_cls.get(), j_klass.get()) : nullptr);
        Obj java_bases = Obj::steal(klass ? get_bases(klass.get()) : nullptr);
        if (!java_bases) return nullptr;
        Obj empty = Obj::steal(PyTuple_New(0));
        Obj post = Obj::steal(empty ? pop(cls_dict, VDP_ID("_vardelpy_post_bases"), empty.get())
                                    : nullptr);
        if (!post) return nullptr;
        bases = Obj::steal(PyNumber_Add(java_bases.get(), post.get()));
        if (!bases) return nullptr;
        PyObject* static_proxy = optional_global(VDP_ID("StaticProxy"));
        if (static_proxy) {
            int generated = PySequence_Contains(bases.get(), static_proxy);
            if (generated < 0) return nullptr;
            if (generated) {
                PyErr_Format(PyExc_TypeError,
                             "static_proxy class %S loaded before its Python counterpart",
                             java_name.get());
                return nullptr;
            }
        } else if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    // type.__new__ as Python calls it, with its checks of the metaclass.
    Obj type_new =
        Obj::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyType_Type), VDP_ID("__new__")));
    if (!type_new) return nullptr;
    PyObject* args[] = {metacls, cls_name.get(), bases.get(), cls_dict};
    Obj cls = Obj::steal(PyObject_Vectorcall(type_new.get(), args, 4, nullptr));
    if (!cls) return nullptr;
    Obj name = Obj::steal(PyObject_GetAttr(cls.get(), VDP_ID("__name__")));
    if (!name || PyType_Type.tp_setattro(cls.get(), VDP_ID("__qualname__"), name.get()) < 0)
        return nullptr;
    if (PyDict_SetItem(g_java_class_cache, java_name.get(), cls.get()) < 0) return nullptr;
    return cls.release();
}
const char* const JavaClass_new_params[] = {"metacls", "cls_name", "bases", "cls_dict"};
const FuncSpec JavaClass_new_spec = {.name = "__new__",
                                     .qualname = "JavaClass.__new__",
                                     .body = JavaClass_new_body,
                                     .params = JavaClass_new_params};

// ---- get_bases ----

PyObject* base_cmp_body(PyObject* const* a, PyObject*, PyObject*) {
    int sub = PyObject_IsSubclass(a[0], a[1]);
    if (sub < 0) return nullptr;
    if (sub) return PyLong_FromLong(-1);
    sub = PyObject_IsSubclass(a[1], a[0]);
    if (sub < 0) return nullptr;
    return PyLong_FromLong(sub ? 1 : 0);
}
const char* const base_cmp_params[] = {"a", "b"};
const FuncSpec base_cmp_spec = {.name = "cmp",
                                .qualname = "get_bases.<locals>.cmp",
                                .body = base_cmp_body,
                                .params = base_cmp_params};

// 1 when some class stands before one of its own subclasses (an order no MRO accepts).
int has_inversion(PyObject* list) {
    // Checks every pair, unlike the sort. For [Collection, List] it asks whether List is a
    // subclass of Collection and returns 1. An error in the test comes back as -1 through the same
    // return.
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            PyObject* earlier = PyList_GET_ITEM(list, i);
            PyObject* later = PyList_GET_ITEM(list, j);
            if (earlier == later) continue;
            int sub = PyObject_IsSubclass(later, earlier);
            if (sub) return sub;
        }
    }
    return 0;
}

// Every class before its bases, otherwise Java's order: each class goes just before the first
// of its bases already placed.
PyObject* subclasses_first(PyObject* java_order) {
    Obj out = Obj::steal(PyList_New(0));
    if (!out) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(java_order);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = PyList_GET_ITEM(java_order, i);
        // The default position is the end. Inserting before the first placed base keeps the order
        // valid: a subclass of c already in the list is also a subclass of that base, so it stands
        // before the base and hence before c.
        Py_ssize_t at = PyList_GET_SIZE(out.get());
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(out.get()); ++k) {
            PyObject* placed = PyList_GET_ITEM(out.get(), k);
            int sub = placed == c ? 0 : PyObject_IsSubclass(c, placed);
            if (sub < 0) return nullptr;
            if (sub) {
                at = k;
                break;
            }
        }
        if (PyList_Insert(out.get(), at, c) < 0) return nullptr;
    }
    return out.release();
}

PyObject* base_class(PyObject* klass) {
    // getName gives "java.util.List" or "[I", and jclass accepts either form. Going through jclass
    // makes a base the same cached Python class that a direct request returns.
    Obj name = Obj::steal(PyObject_CallMethodNoArgs(klass, VDP_ID("getName")));
    return name ? jclass(name.get()) : nullptr;
}

PyObject* get_bases_impl(PyObject* klass) {
    Obj superclass = Obj::steal(PyObject_CallMethodNoArgs(klass, VDP_ID("getSuperclass")));
    if (!superclass) return nullptr;
    Obj interfaces = Obj::steal(PyObject_CallMethodNoArgs(klass, VDP_ID("getInterfaces")));
    if (!interfaces) return nullptr;
    int any_interface = PyObject_IsTrue(interfaces.get());
    if (any_interface < 0) return nullptr;
    // getSuperclass returns null for an interface. One without superinterfaces would have no bases
    // at all, so the class reported by JavaObject.getClass() stands in as its superclass. An
    // interface that extends others gets its bases from those alone.
    if (superclass.get() == Py_None && !any_interface) {
        Obj java_object = Obj::steal(global(VDP_ID("JavaObject")));
        superclass = Obj::steal(
            java_object ? PyObject_CallMethodNoArgs(java_object.get(), VDP_ID("getClass"))
                        : nullptr);
        if (!superclass) return nullptr;
    }
    Obj classes = Obj::steal(PyList_New(0));
    if (!classes) return nullptr;
    if (superclass.get() != Py_None) {
        Obj c = Obj::steal(base_class(superclass.get()));
        if (!c || PyList_Append(classes.get(), c.get()) < 0) return nullptr;
    }
    Obj it = Obj::steal(PyObject_GetIter(interfaces.get()));
    if (!it) return nullptr;
    while (Obj k = Obj::steal(PyIter_Next(it.get()))) {
        Obj c = Obj::steal(base_class(k.get()));
        if (!c || PyList_Append(classes.get(), c.get()) < 0) return nullptr;
    }
    // PyIter_Next returns null both at the end and on failure, so the loop's exit alone does not
    // show that all interfaces were read.
    if (PyErr_Occurred()) return nullptr;
    // Copied before the in-place sort, because the fallback needs the order in which Java listed
    // the classes.
    Obj java_order = Obj::steal(PyList_GetSlice(classes.get(), 0, PY_SSIZE_T_MAX));
    Obj cmp = Obj::steal(java_order ? make_function(&base_cmp_spec) : nullptr);
    Obj cmp_to_key = Obj::steal(cmp ? global(VDP_ID("cmp_to_key")) : nullptr);
    Obj key = Obj::steal(cmp_to_key ? PyObject_CallOneArg(cmp_to_key.get(), cmp.get()) : nullptr);
    Obj sort = Obj::steal(key ? PyObject_GetAttr(classes.get(), VDP_ID("sort")) : nullptr);
    if (!sort) return nullptr;
    Obj kwnames = Obj::steal(Py_BuildValue("(s)", "key"));
    // Equivalent to classes.sort(key=key): no positional arguments, and the single value in the
    // array belongs to the one name in kwnames.
    PyObject* sort_args[] = {key.get()};
    Obj sorted = Obj::steal(kwnames ? PyObject_Vectorcall(sort.get(), sort_args, 0, kwnames.get())
                                    : nullptr);
    if (!sorted) return nullptr;
    // The sort compares only some pairs; where it leaves a class before its own subclass the MRO
    // is impossible, so fall back to an order that is valid for every legal Java hierarchy.
    int inverted = has_inversion(classes.get());
    if (inverted < 0) return nullptr;
    // For [Collection, Runnable, List] each neighbouring pair compares as 0, so the sort changes
    // nothing although List extends Collection. The fallback turns it into [List, Collection,
    // Runnable].
    if (inverted) {
        classes = Obj::steal(subclasses_first(java_order.get()));
        if (!classes) return nullptr;
    }
    return PyList_AsTuple(classes.get());
}

bool make_java_class() {
    Obj new_fn = Obj::steal(make_function(&JavaClass_new_spec));
    // type.__new__ makes __new__ a static method by itself only when it is a plain Python
    // function. The explicit wrapper works for any kind of callable and keeps metacls as the first
    // argument.
    Obj new_static = Obj::steal(new_fn ? PyStaticMethod_New(new_fn.get()) : nullptr);
    Obj dict = Obj::steal(new_static ? PyDict_New() : nullptr);
    if (!dict || PyDict_SetItemString(dict.get(), "__module__", VDP_ID("java.vardelpy")) < 0 ||
        PyDict_SetItemString(dict.get(), "__qualname__", VDP_ID("JavaClass")) < 0 ||
        PyDict_SetItemString(dict.get(), "__new__", new_static.get()) < 0)
        return false;
    Obj cls = Obj::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                               "JavaClass", &PyType_Type, dict.get()));
    if (!cls) return false;
    // The other entries need the class itself as the owner of their slot descriptors.
    if (!install_class_call(cls.get()) || !install_class_attribute_hooks(cls.get())) return false;
    // Stored without a reference of its own; the binding made on the next line keeps the metaclass
    // alive.
    JavaClass_type = cls.get();
    return set_global(VDP_ID("JavaClass"), cls.get());
}

}  // namespace

// ---- exported ----

PyObject* reflection_lock() { return g_reflection_lock; }
PyObject* java_class_cache() { return g_java_class_cache; }
PyObject* wrapper_cache() { return g_wrapper_cache; }

// The lock's own `acquire` and `release` descriptors: the lock type has no instance dict, so
// calling them is what `lock.acquire()` does, without the attribute lookup.
namespace {
// Either both descriptors are set or both are null. Null makes call_lock look the method up by
// name on each call.
PyObject* g_lock_acquire = nullptr;
PyObject* g_lock_release = nullptr;

PyObject* call_lock(PyObject* descr, const char* name) {
    // The address of the global serves as an argument array of length one, so the lock is passed
    // as self.
    if (descr) return PyObject_Vectorcall(descr, &g_reflection_lock, 1, nullptr);
    return PyObject_CallMethod(g_reflection_lock, name, nullptr);
}

void find_lock_methods() {
    PyTypeObject* t = Py_TYPE(g_reflection_lock);
    if (t->tp_dictoffset != 0) return;  // an instance attribute could shadow them
    PyObject* acquire = _PyType_Lookup(t, VDP_ID("acquire"));
    PyObject* release = _PyType_Lookup(t, VDP_ID("release"));
    if (acquire && release && Py_IS_TYPE(acquire, &PyMethodDescr_Type) &&
        Py_IS_TYPE(release, &PyMethodDescr_Type)) {
        g_lock_acquire = Py_NewRef(acquire);
        g_lock_release = Py_NewRef(release);
    }
}

// The fields of CPython's C re-entrant lock, read and written as its own acquire and release do
// (under the interpreter lock), which spares their calls and argument parsing; trusted only
// once the probe below has seen the lock's methods change them as expected.
struct RLockFields {
    PyObject_HEAD PyThread_type_lock lock;
    unsigned long owner;
    unsigned long count;
    PyObject* weakrefs;
};
RLockFields* g_lock_fields = nullptr;

bool fields_are(RLockFields* f, unsigned long owner, unsigned long count) {
    return f->lock && f->owner == owner && f->count == count;
}

void probe_lock_fields() {
    if (!g_lock_acquire || Py_TYPE(g_reflection_lock)->tp_basicsize != sizeof(RLockFields)) return;
    auto* f = reinterpret_cast<RLockFields*>(g_reflection_lock);
    unsigned long me = PyThread_get_thread_ident();
    bool ok = fields_are(f, 0, 0);
    int taken = 0;
    for (; ok && taken < 2; ++taken) {
        Obj r = Obj::steal(call_lock(g_lock_acquire, "acquire"));
        if (!r) break;
        ok = fields_are(f, me, taken + 1);
    }
    for (; taken > 0; --taken) {
        Obj r = Obj::steal(call_lock(g_lock_release, "release"));
        ok = ok && r && fields_are(f, taken == 1 ? 0 : me, taken - 1);
    }
    PyErr_Clear();
    if (ok) g_lock_fields = f;
}

// Where CPython's lock is a POSIX semaphore, its non-blocking acquire is sem_trywait after
// computing a deadline it does not use (a clock read per acquire); the semaphore is used
// directly once its value (read only, so nothing else is touched) is seen to follow the lock.
sem_t* g_lock_sem = nullptr;

bool sem_value_is(sem_t* s, int expected) {
    int v;
    return sem_getvalue(s, &v) == 0 && v == expected;
}

void probe_lock_sem() {
    if (!g_lock_fields || g_lock_fields->count != 0) return;
    PyThread_type_lock lock = g_lock_fields->lock;
    auto* s = reinterpret_cast<sem_t*>(lock);
    if (!sem_value_is(s, 1) || PyThread_acquire_lock(lock, NOWAIT_LOCK) != PY_LOCK_ACQUIRED) return;
    bool ok = sem_value_is(s, 0);
    PyThread_release_lock(lock);
    if (ok && sem_value_is(s, 1)) g_lock_sem = s;
}

bool take_lock(RLockFields* f) {
    if (g_lock_sem) return sem_trywait(g_lock_sem) == 0;
    return PyThread_acquire_lock(f->lock, NOWAIT_LOCK) == PY_LOCK_ACQUIRED;
}

// Without waiting: false when another thread holds the lock (or the count would overflow).
bool acquire_at_once(RLockFields* f) {
    unsigned long me = PyThread_get_thread_ident();
    if (f->count > 0 && f->owner == me) {
        if (f->count + 1 == 0) return false;
        ++f->count;
        return true;
    }
    if (!take_lock(f)) return false;
    f->owner = me;
    f->count = 1;
    return true;
}

// False when this thread does not hold the lock: the method then raises as it does.
bool release_at_once(RLockFields* f) {
    if (f->count == 0 || f->owner != PyThread_get_thread_ident()) return false;
    if (--f->count == 0) {
        f->owner = 0;
        if (g_lock_sem)
            sem_post(g_lock_sem);
        else
            PyThread_release_lock(f->lock);
    }
    return true;
}
}  // namespace

ReflectionLock::ReflectionLock() {
    if (g_lock_fields && acquire_at_once(g_lock_fields)) {
        held_ = true;
        return;
    }
    Obj r = Obj::steal(call_lock(g_lock_acquire, "acquire"));
    held_ = static_cast<bool>(r);
}

ReflectionLock::~ReflectionLock() {
    if (!held_) return;
    if (g_lock_fields && release_at_once(g_lock_fields)) return;
    SavedError saved;
    Obj r = Obj::steal(call_lock(g_lock_release, "release"));
    if (!r) write_unraisable("reflection_lock.release");
}

int is_proxy_class(PyObject* cls) {
    PyObject* proxy_class = optional_global(VDP_ID("ProxyClass"));
    if (!proxy_class) return PyErr_Occurred() ? -1 : 0;
    // A class's type is its metaclass: the general test would also look up `__class__`, which for
    // a Java class goes through JavaClass's attribute hook.
    if (PyType_Check(proxy_class) && PyType_Check(cls))
        return PyType_IsSubtype(Py_TYPE(cls), reinterpret_cast<PyTypeObject*>(proxy_class));
    return PyObject_IsInstance(cls, proxy_class);
}

PyObject* slot_wrapper(PyTypeObject* d_type, PyTypeObject* source, const char* name, void* fn) {
    PyObject* d = PyDict_GetItemString(source->tp_dict, name);
    // The exact type is checked because the cast below reads d_base, a field that other descriptor
    // types lack.
    if (!d || !Py_IS_TYPE(d, &PyWrapperDescr_Type)) {
        assert(!"no slot wrapper");
        PyErr_Format(PyExc_SystemError, "no slot wrapper for %s", name);
        return nullptr;
    }
    // The descriptor keeps a pointer to its slot table entry: the copy lives for the process.
    auto* base = static_cast<wrapperbase*>(PyMem_RawMalloc(sizeof(wrapperbase)));
    if (!base) return PyErr_NoMemory();
    *base = *reinterpret_cast<PyWrapperDescrObject*>(d)->d_base;
    // CPython puts fn straight into a slot when the entry's wrapper function matches that slot's
    // and the class derives from d_type. The copied entry meets the first condition; the caller
    // must choose d_type to meet the second.
    return PyDescr_NewWrapper(d_type, base, fn);
}

PyObject* jclass(PyObject* name, PyObject* cls_dict) {
    PyObject* r = jclass_impl(name, cls_dict);
    if (!r) VDP_TB("jclass");
    return r;
}

PyObject* new_class(PyObject* name, PyObject* bases, PyObject* cls_dict) {
    // A dict passed in keeps the _vardelpy_j_klass and __module__ entries that JavaClass.__new__
    // adds. Use a fresh one for each class, since a leftover _vardelpy_j_klass would make the next
    // creation skip its class lookup.
    Obj dict = cls_dict && cls_dict != Py_None ? Obj::borrow(cls_dict) : Obj::steal(PyDict_New());
    if (!dict || PyObject_SetItem(dict.get(), VDP_ID("_vardelpy_name"), name) < 0)
        return VDP_FAIL("new_class");
    Obj metaclass = Obj::steal(global(VDP_ID("JavaClass")));
    if (!metaclass) return VDP_FAIL("new_class");
    // The None in first place is cls_name, which JavaClass.__new__ fills in from _vardelpy_name.
    PyObject* args[] = {Py_None, bases ? bases : Py_None, dict.get()};
    PyObject* r = PyObject_Vectorcall(metaclass.get(), args, 3, nullptr);
    if (!r) return VDP_FAIL("new_class");
    return r;
}

PyObject* get_bases(PyObject* klass) {
    PyObject* r = get_bases_impl(klass);
    if (!r) VDP_TB("get_bases");
    return r;
}

PyObject* class_j_klass(PyObject* cls) {
    // Reads the attribute along the MRO without running the metaclass's attribute hook, so a
    // Python subclass finds the entry of its Java base. Objects that are not types, and types
    // without the entry, go through normal attribute access, which also raises the error.
    PyObject* k = PyType_Check(cls) ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls),
                                                     VDP_ID("_vardelpy_j_klass"))
                                    : nullptr;
    Obj klass = k ? Obj::borrow(k) : Obj::steal(PyObject_GetAttr(cls, VDP_ID("_vardelpy_j_klass")));
    if (!klass) return nullptr;
    // The attribute is open to Python code and could hold anything, while callers go on to use the
    // result as a JNI reference.
    if (!is_ref(klass.get())) {
        raise_cannot_convert(klass.get(), "java.vardelpy.JNIRef");
        return nullptr;
    }
    return klass.release();
}

PyObject* class_ref(PyObject* cls) {
    PyObject* k = PyType_Check(cls) ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls),
                                                     VDP_ID("_vardelpy_j_klass"))
                                    : nullptr;
    // The usual case, answered without further calls. Unlike class_j_klass, this function also
    // promises that the reference is not Java null, so callers can pass it to JNI directly.
    if (k && is_reference(k) && ref_obj(k)) return Py_NewRef(k);
    // Anything unusual is reported as class_j_klass reports it.
    PyObject* klass = class_j_klass(cls);
    if (klass && !ref_obj(klass)) {
        Py_DECREF(klass);
        PyErr_SetString(PyExc_ValueError, "_vardelpy_j_klass holds Java null");
        return nullptr;
    }
    return klass;
}

bool class_body() {
    if (!import_global("functools", "cmp_to_key") || !import_global("itertools", "chain") ||
        !import_global("itertools", "groupby") || !import_global("keyword", nullptr) ||
        !import_global("threading", "RLock") || !import_global("weakref", "WeakValueDictionary"))
        return false;
    if (!global_class("java.lang.ClassNotFoundException", nullptr) ||
        !global_class("java.lang.NoClassDefFoundError", nullptr) ||
        !global_class("java.lang.reflect.InvocationTargetException", nullptr))
        return false;
    Obj rlock = Obj::steal(global(VDP_ID("RLock")));
    Obj lock = Obj::steal(rlock ? PyObject_CallNoArgs(rlock.get()) : nullptr);
    Obj wvd = Obj::steal(lock ? global(VDP_ID("WeakValueDictionary")) : nullptr);
    Obj wrappers = Obj::steal(wvd ? PyObject_CallNoArgs(wvd.get()) : nullptr);
    Obj classes = Obj::steal(wrappers ? PyDict_New() : nullptr);
    if (!classes || !set_global(VDP_ID("reflection_lock"), lock.get()) ||
        !set_global(VDP_ID("java_class_cache"), classes.get()) ||
        !set_global(VDP_ID("wrapper_cache"), wrappers.get()))
        return false;
    g_reflection_lock = lock.release();
    g_java_class_cache = classes.release();
    g_wrapper_cache = wrappers.release();
    find_lock_methods();
    probe_lock_fields();
    probe_lock_sem();
    if (!attribute_body()) return false;
    Obj defaults = Obj::steal(PyTuple_Pack(1, Py_None));
    if (!defaults || !def_function(&jclass_spec, defaults.get())) return false;
    if (!make_java_class()) return false;
    if (!reflect_body()) return false;
    return bootstrap_body();
}

}  // namespace vdp
