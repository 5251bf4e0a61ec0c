// Java objects: calling a Java class (construction or wrapping with `instance`), set_this and the
// one-wrapper-per-class-and-object cache, and the Python protocol of JavaObject.
#include <cstring>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "../core/utils.h"
#include "class.h"
#include "conversion.h"
#include "layouts.h"
#include "method.h"

namespace vdp {
namespace {

// What set_this needs of wrapper_cache, read once: its `data` dict (key -> KeyedRef), and for
// storing without WeakValueDictionary.__setitem__, the `_remove` callback, the
// `_pending_removals` list and the KeyedRef class. The store parts stay null when the cache does
// not look as expected; __setitem__ itself is then called.
// The callback is this module's own: it does what the cache's `_remove` does, in C.
struct CacheParts {
    PyObject* data = nullptr;
    PyObject* cache = nullptr;
    PyObject* remove = nullptr;
    PyObject* pending = nullptr;
    PyTypeObject* keyed_ref = nullptr;
    Py_ssize_t key_offset = 0;       // of KeyedRef's `key` slot; 0 when not found
    PyObject* cache_dict = nullptr;  // the cache's instance dict, when its class defines no
                                     // `_iterating` of its own
} cache_parts;

int is_dead_ref(PyObject* value) {
    if (!Py_IS_TYPE(value, cache_parts.keyed_ref) && !PyWeakref_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "not a weakref");
        return -1;
    }
    return PyWeakref_GET_OBJECT(value) == Py_None;
}

// The callback of a cached wrapper's KeyedRef, as WeakValueDictionary's own: while the cache is
// being iterated the key waits in `_pending_removals`, otherwise its entry goes if still dead.
PyObject* wrapper_collected_body(PyObject* const* a, PyObject*, PyObject*) {
    CacheParts& c = cache_parts;
    // The refs this module made carry their key in KeyedRef's slot; the cache's `_iterating`
    // lives in its instance dict (no class of the cache defines the name).
    PyObject* slot_key =
        c.key_offset && Py_IS_TYPE(a[0], c.keyed_ref) ? slot_value(a[0], c.key_offset) : nullptr;
    Obj key = slot_key ? Obj::borrow(slot_key) : Obj::steal(PyObject_GetAttr(a[0], VDP_ID("key")));
    if (!key) return nullptr;
    Obj iterating = Obj::borrow(
        c.cache_dict ? PyDict_GetItemWithError(c.cache_dict, VDP_ID("_iterating")) : nullptr);
    if (!iterating && !PyErr_Occurred())
        iterating = Obj::steal(PyObject_GetAttr(c.cache, VDP_ID("_iterating")));
    int t = iterating ? PyObject_IsTrue(iterating.get()) : -1;
    if (t < 0) return nullptr;
    if (t) return PyList_Append(c.pending, key.get()) < 0 ? nullptr : Py_NewRef(Py_None);
    // What _weakref._remove_dead_weakref(data, key) does, without the call.
    if (_PyDict_DelItemIf(c.data, key.get(), is_dead_ref) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}
const char* const wrapper_collected_params[] = {"wr"};
const FuncSpec wrapper_collected_spec = {.name = "remove",
                                         .qualname = "wrapper_cache.remove",
                                         .body = wrapper_collected_body,
                                         .params = wrapper_collected_params};

void find_store_parts() {
    PyObject* cache = wrapper_cache();
    Obj remove = Obj::steal(PyObject_GetAttr(cache, VDP_ID("_remove")));
    Obj pending =
        Obj::steal(remove ? PyObject_GetAttr(cache, VDP_ID("_pending_removals")) : nullptr);
    Obj weakref = Obj::steal(pending ? PyImport_ImportModule("weakref") : nullptr);
    Obj keyed = Obj::steal(weakref ? PyObject_GetAttr(weakref.get(), VDP_ID("KeyedRef")) : nullptr);
    Obj own_remove = Obj::steal(keyed ? make_function(&wrapper_collected_spec) : nullptr);
    PyErr_Clear();
    if (!own_remove || !PyCallable_Check(remove.get()) || !PyList_CheckExact(pending.get()) ||
        !PyType_Check(keyed.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(keyed.get()), &_PyWeakref_RefType))
        return;
    cache_parts.cache = Py_NewRef(cache);
    cache_parts.remove = own_remove.release();
    cache_parts.pending = pending.release();
    cache_parts.keyed_ref = reinterpret_cast<PyTypeObject*>(keyed.release());
    cache_parts.key_offset = slot_offset(_PyType_Lookup(cache_parts.keyed_ref, VDP_ID("key")));
    if (!_PyType_Lookup(Py_TYPE(cache), VDP_ID("_iterating"))) {
        PyObject* dict = PyObject_GenericGetDict(cache, nullptr);
        if (dict && PyDict_CheckExact(dict))
            cache_parts.cache_dict = dict;
        else
            Py_XDECREF(dict);
        PyErr_Clear();
    }
}

bool ensure_wrapper_data() {
    if (cache_parts.data) return true;
    PyObject* data = PyObject_GetAttr(wrapper_cache(), VDP_ID("data"));
    if (data && !PyDict_Check(data)) {
        Py_CLEAR(data);
        PyErr_SetString(PyExc_TypeError, "wrapper_cache has no dict");
    }
    if (!data) return false;
    cache_parts.data = data;
    find_store_parts();
    return true;
}

// ref.__new__(KeyedRef, wrapper, callback). It takes what it keeps from its arguments tuple, so
// one tuple, hidden from the collector, serves every call but one made while another is under
// way (a collection during the allocation can run code that stores a wrapper).
PyObject* ref_args = nullptr;
bool ref_args_busy = false;

PyObject* new_keyed_ref(PyObject* wrapper, PyObject* callback) {
    if (!ref_args) {
        ref_args = PyTuple_Pack(2, Py_None, Py_None);
        if (ref_args)
            PyObject_GC_UnTrack(ref_args);
        else
            PyErr_Clear();  // a tuple of its own is tried below
    }
    if (!ref_args || ref_args_busy) {
        Obj args = Obj::steal(PyTuple_Pack(2, wrapper, callback));
        return args ? _PyWeakref_RefType.tp_new(cache_parts.keyed_ref, args.get(), nullptr)
                    : nullptr;
    }
    ref_args_busy = true;
    PyTuple_SET_ITEM(ref_args, 0, Py_NewRef(wrapper));
    PyTuple_SET_ITEM(ref_args, 1, Py_NewRef(callback));
    Py_DECREF(Py_None);
    Py_DECREF(Py_None);
    PyObject* ref = _PyWeakref_RefType.tp_new(cache_parts.keyed_ref, ref_args, nullptr);
    PyTuple_SET_ITEM(ref_args, 0, Py_NewRef(Py_None));
    PyTuple_SET_ITEM(ref_args, 1, Py_NewRef(Py_None));
    Py_DECREF(wrapper);
    Py_DECREF(callback);
    ref_args_busy = false;
    return ref;
}

// wrapper_cache[key] = wrapper. WeakValueDictionary.__setitem__ commits pending removals, then
// stores KeyedRef(wrapper, self._remove, key) into self.data: with none pending, that is done here
// as KeyedRef's own __new__ does it (ref.__new__, then the `key` slot; its __init__ only checks
// the arguments).
int store_wrapper(PyObject* key, PyObject* wrapper) {
    if (!ensure_wrapper_data()) return -1;
    CacheParts& c = cache_parts;
    if (!c.keyed_ref || PyList_GET_SIZE(c.pending) != 0)
        return PyObject_SetItem(wrapper_cache(), key, wrapper);
    Obj ref = Obj::steal(new_keyed_ref(wrapper, c.remove));
    if (!ref) return -1;
    // The slot of a new object is empty: filled as its member descriptor would fill it.
    if (c.key_offset && Py_IS_TYPE(ref.get(), c.keyed_ref))
        *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(ref.get()) + c.key_offset) =
            Py_NewRef(key);
    else if (PyObject_SetAttr(ref.get(), VDP_ID("key"), key) < 0)
        return -1;
    // The key (a class, which lives for the process, and a reference object) can be part of no
    // garbage cycle; left to the collector, every kept wrapper would make collections visit it.
    if (PyTuple_CheckExact(key)) PyObject_GC_UnTrack(key);
    return PyDict_SetItem(c.data, key, ref.get());
}

// The live wrapper cached under key that is true (a new reference), or null: with no error on a
// miss or a false wrapper, with the error when the lookup or the truth test failed.
PyObject* cached_wrapper(PyObject* key) {
    if (!ensure_wrapper_data()) return nullptr;
    PyObject* ref = PyDict_GetItemWithError(cache_parts.data, key);
    if (!ref) return nullptr;
    PyObject* target = PyWeakref_Check(ref) ? PyWeakref_GetObject(ref) : ref;
    if (target == Py_None) return nullptr;
    Obj wrapper = Obj::borrow(target);
    int t = PyObject_IsTrue(wrapper.get());
    // A false array wrapper is replaced; a false proxy object is not, since replacing it would
    // drop the entry that keeps its Java object alive and leave two wrappers for one object.
    if (t == 0) t = is_proxy_class(reinterpret_cast<PyObject*>(Py_TYPE(wrapper.get())));
    if (t <= 0) return nullptr;
    return wrapper.release();
}

// The binding as set_this made it, kept in the instance dict beside `_vardelpy_this`. Python
// code can neither make one (the type has no constructor) nor pass one off as another wrapper's:
// it counts only for the wrapper and class it was made for. Replacing or editing the dict, or
// object.__setattr__, can change the `_vardelpy_this` that Python sees, never this one.
struct Binding {
    PyObject_HEAD PyObject* this_ref;
    PyObject* owner;     // the wrapper; not owned, compared by address only
    PyTypeObject* type;  // the wrapper's class when bound
};

void Binding_dealloc(PyObject* self) {
    Binding* b = reinterpret_cast<Binding*>(self);
    Py_XDECREF(b->this_ref);
    Py_XDECREF(b->type);
    PyObject_Free(self);
}

PyTypeObject BindingType = {PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.binding",
                            sizeof(Binding)};

bool store_binding(PyObject* self, PyObject* this_ref) {
    if (!BindingType.tp_dealloc) {
        BindingType.tp_dealloc = Binding_dealloc;
        BindingType.tp_flags = Py_TPFLAGS_DEFAULT;
        if (PyType_Ready(&BindingType) < 0) return false;
    }
    Binding* b = PyObject_New(Binding, &BindingType);
    if (!b) return false;
    b->this_ref = Py_NewRef(this_ref);
    b->owner = self;
    b->type = reinterpret_cast<PyTypeObject*>(Py_NewRef(Py_TYPE(self)));
    Obj token = Obj::steal(reinterpret_cast<PyObject*>(b));
    return PyObject_GenericSetAttr(self, VDP_ID("_vardelpy_binding"), token.get()) == 0;
}

// The reference set_this bound self to (borrowed from the instance dict), or null without an
// error when there is none that counts for self.
PyObject* set_binding(PyObject* self) {
    PyObject* found =
        _PyObject_GenericGetAttrWithDict(self, VDP_ID("_vardelpy_binding"), nullptr, 1);
    if (!found) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(found);  // the instance dict keeps it
    if (!Py_IS_TYPE(found, &BindingType)) return nullptr;
    Binding* b = reinterpret_cast<Binding*>(found);
    return b->owner == self && b->type == Py_TYPE(self) ? b->this_ref : nullptr;
}

// The wrapper's `_vardelpy_this` (new reference), or null: with no error when it is unbound.
PyObject* bound_this(PyObject* self) {
    return _PyObject_GenericGetAttrWithDict(self, VDP_ID("_vardelpy_this"), nullptr, 1);
}

bool refuse_rebind(PyObject* self) {
    Obj existing = Obj::steal(bound_this(self));
    if (PyErr_Occurred()) return true;
    if (!existing) return false;
    // A second binding would leave the wrapper and the cache pointing at different objects.
    PyErr_Format(PyExc_TypeError, "'%.200s' object is already bound to a Java object",
                 _PyType_Name(Py_TYPE(self)));
    return true;
}

PyObject* cannot_create(JNIEnv* env, PyObject* j_klass, PyObject* instance) {
    Obj expected_sig = Obj::steal(klass_sig(env, j_klass));
    Obj expected = Obj::steal(expected_sig ? sig_to_java(expected_sig.get()) : nullptr);
    Obj actual_sig = Obj::steal(expected ? object_sig(env, instance) : nullptr);
    Obj actual = Obj::steal(actual_sig ? sig_to_java(actual_sig.get()) : nullptr);
    if (actual)
        PyErr_Format(PyExc_TypeError, "cannot create %U proxy from %U instance", expected.get(),
                     actual.get());
    return nullptr;
}

// The instance path of JavaClass.__call__: the one wrapper of instance's object in cls.
PyObject* wrap_existing(PyObject* cls, PyObject* instance, PyObject* args, PyObject* kwds) {
    Obj key = Obj::steal(PyTuple_Pack(2, cls, instance));
    if (!key) return nullptr;
    // A hit needs no lock; anything unusual (even a failing truth test of a wrapper that is
    // still being set up) is decided again under the lock.
    if (PyObject* hit = cached_wrapper(key.get())) return hit;
    PyErr_Clear();

    ReflectionLock lock;
    if (!lock.ok()) return nullptr;
    if (PyObject* hit = cached_wrapper(key.get())) return hit;
    if (PyErr_Occurred()) return nullptr;
    JNIEnv* env = get_jnienv();
    if (!env) return nullptr;
    Obj j_klass = Obj::steal(class_j_klass(cls));
    if (!j_klass) return nullptr;
    // A weak reference whose object was collected reads as null to JNI, which would fault below.
    if (env->IsSameObject(ref_obj(instance), nullptr)) {
        PyErr_SetString(PyExc_TypeError, "cannot wrap a reference whose object has been collected");
        return nullptr;
    }
    if (!env::IsInstanceOf(env, instance, j_klass.get()))
        return cannot_create(env, j_klass.get(), instance);

    Obj new_fn = Obj::steal(PyObject_GetAttr(cls, VDP_ID("__new__")));
    if (!new_fn) return nullptr;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Obj new_args = Obj::steal(PyTuple_New(nargs + 1));
    if (!new_args) return nullptr;
    PyTuple_SET_ITEM(new_args.get(), 0, Py_NewRef(cls));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(new_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    Obj wrapper = Obj::steal(PyObject_Call(new_fn.get(), new_args.get(), kwds));
    if (!wrapper) return nullptr;

    Obj actual = Obj::steal(env::GetObjectClass(env, instance));
    if (!actual) return nullptr;
    Obj real_obj = Obj::none();
    if (!env::IsSameObject(env, actual.get(), j_klass.get())) {
        Obj real_sig = Obj::steal(klass_sig(env, actual.get()));
        Obj real_cls = Obj::steal(real_sig ? jclass(real_sig.get()) : nullptr);
        real_obj = Obj::steal(real_cls ? wrap_instance(real_cls.get(), instance) : nullptr);
        if (!real_obj) return nullptr;
    }
    Obj this_ref = Obj::steal(JNIRef_global_ref(instance));
    if (!this_ref || set_this(wrapper.get(), this_ref.get(), real_obj.get()) < 0) return nullptr;
    return wrapper.release();
}

// kwds without "instance": null when nothing else is left.
PyObject* other_keywords(PyObject* kwds, bool* failed) {
    *failed = false;
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) return nullptr;
    int has = PyDict_Contains(kwds, VDP_ID("instance"));
    if (has < 0) {
        *failed = true;
        return nullptr;
    }
    if (!has) return Py_NewRef(kwds);
    if (PyDict_GET_SIZE(kwds) == 1) return nullptr;
    PyObject* rest = PyDict_Copy(kwds);
    if (!rest || PyDict_DelItem(rest, VDP_ID("instance")) < 0) {
        Py_XDECREF(rest);
        *failed = true;
        return nullptr;
    }
    return rest;
}

PyObject* call_impl(PyObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* instance;
    if (!instance_keyword(kwds, &instance)) return nullptr;
    Obj keep_instance = Obj::borrow(instance);
    bool failed;
    Obj rest = Obj::steal(other_keywords(kwds, &failed));
    if (failed) return nullptr;
    if (instance && instance != Py_None && ref_obj(instance)) {
        if (!Py_OptimizeFlag && (PyTuple_GET_SIZE(args) || rest)) {
            PyErr_SetNone(PyExc_AssertionError);
            return nullptr;
        }
        return wrap_existing(cls, instance, args, rest.get());
    }
    return PyType_Type.tp_call(cls, args, rest.get());
}

// ---- proxy objects ----

// The two methods of the PyProxy interface, called straight through JNI: the Java object
// answers them from a field, and the path through the class's installed members (reflective
// calls, for java.lang.reflect.Proxy objects) would cost microseconds per wrapper.
struct ProxyProtocol {
    jmethodID get_dict = nullptr, set_dict = nullptr;
} protocol;

bool protocol_ready(JNIEnv* env) {
    if (protocol.set_dict) return true;
    Obj klass = Obj::steal(env::FindClass(env, VDP_ID("com.vardel.python.PyProxy")));
    jmethodID get = klass ? env::GetMethodID(env, klass.get(), VDP_ID("_vardelpyGetDict"),
                                             VDP_ID("()Lcom/vardel/python/PyObject;"))
                          : nullptr;
    jmethodID set = get ? env::GetMethodID(env, klass.get(), VDP_ID("_vardelpySetDict"),
                                           VDP_ID("(Lcom/vardel/python/PyObject;)V"))
                        : nullptr;
    if (!set) return false;
    protocol.get_dict = get;
    protocol.set_dict = set;
    return true;
}

// The instance dict of a proxy object is the one its Java object keeps: adopted when there is
// one, else the wrapper's own is stored there. The protocol methods only read or write a field
// of the handler or the generated class (no Python code, no lock), so they are called with the
// interpreter lock held.
int share_dict(PyObject* self, PyObject* this_ref) {
    JNIEnv* env = get_jnienv();
    if (!env || !protocol_ready(env)) return -1;
    jobject kept_obj = env->CallObjectMethodA(ref_obj(this_ref), protocol.get_dict, nullptr);
    LocalGuard kept_guard(env, kept_obj);
    if (env::check_exception(env) < 0) return -1;
    Obj kept = Obj::steal(j2p_pyobject(env, kept_obj));
    if (!kept) return -1;
    if (kept.get() != Py_None) return PyObject_SetAttr(self, VDP_ID("__dict__"), kept.get());
    Obj dict = Obj::steal(PyObject_GetAttr(self, VDP_ID("__dict__")));
    jvalue arg;
    arg.l = dict ? p2j_pyobject(env, dict.get()) : nullptr;
    if (!arg.l) return -1;
    LocalGuard held(env, arg.l);
    env->CallVoidMethodA(ref_obj(this_ref), protocol.set_dict, &arg);
    return env::check_exception(env);
}

// ---- JavaObject ----

// Java classes found concrete, by their class reference: a class's modifiers never change, and
// asking Java again would wrap a Class object on every construction.
PyObject* concrete_classes = nullptr;

int abstract_class(PyObject* cls) {
    Obj j_klass = Obj::steal(PyType_Check(cls)
                                 ? Py_XNewRef(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls),
                                                             VDP_ID("_vardelpy_j_klass")))
                                 : nullptr);
    if (j_klass && concrete_classes && is_ref(j_klass.get())) {
        if (PyDict_GetItemWithError(concrete_classes, j_klass.get())) return 0;
        if (PyErr_Occurred()) return -1;
    }
    Obj klass = Obj::steal(PyObject_CallMethodNoArgs(cls, VDP_ID("getClass")));
    Obj modifiers = Obj::steal(
        klass ? PyObject_CallMethodNoArgs(klass.get(), VDP_ID("getModifiers")) : nullptr);
    Obj modifier = Obj::steal(modifiers ? global(VDP_ID("Modifier")) : nullptr);
    Obj abstract = Obj::steal(
        modifier ? PyObject_CallMethodOneArg(modifier.get(), VDP_ID("isAbstract"), modifiers.get())
                 : nullptr);
    int is_abstract = abstract ? PyObject_IsTrue(abstract.get()) : -1;
    if (is_abstract == 0 && j_klass && is_ref(j_klass.get())) {
        if (!concrete_classes && !(concrete_classes = PyDict_New())) return -1;
        if (PyDict_SetItem(concrete_classes, j_klass.get(), Py_True) < 0) return -1;
    }
    return is_abstract;
}

// What JavaObject.__init__ found for a class before constructing: that it is concrete, and its
// own "<init>" member. Both come from the class's attributes (its own dict and along its MRO),
// so they hold while the type's version tag, which any change of those invalidates, is the one
// they were found under. The member is borrowed from the class's own dict.
struct InitFacts {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    PyObject* constructor = nullptr;
};
InitFacts init_facts[64];

InitFacts& init_facts_of(PyTypeObject* t) {
    return init_facts[(reinterpret_cast<uintptr_t>(t) >> 4) %
                      (sizeof init_facts / sizeof init_facts[0])];
}

unsigned int version_tag(PyTypeObject* t) {
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
}

// The class's constructor member when JavaObject.__init__ has found the class concrete and its
// member a Java method under the same version tag; null otherwise.
PyObject* known_constructor(PyTypeObject* t) {
    InitFacts& f = init_facts_of(t);
    unsigned int tag = version_tag(t);
    return f.type == t && tag && f.tag == tag ? f.constructor : nullptr;
}

// The constructor-finding steps of JavaObject.__init__: 0 with *constructor set, or -1.
int find_constructor(PyObject* cls, Obj* constructor) {
    PyTypeObject* t = as_type(cls);
    unsigned int tag = version_tag(t);
    int is_abstract = abstract_class(cls);
    if (is_abstract < 0) return -1;
    if (is_abstract) {
        Obj name = Obj::steal(cls_fullname(cls));
        if (name)
            PyErr_Format(PyExc_TypeError, "%U is abstract and cannot be instantiated", name.get());
        return -1;
    }
    *constructor = Obj::steal(reflect_member(cls, VDP_ID("<init>"), false));
    int found = *constructor ? PyObject_IsTrue(constructor->get()) : -1;
    if (found < 0) return -1;
    if (!found) {
        Obj name = Obj::steal(cls_fullname(cls));
        if (name) PyErr_Format(PyExc_TypeError, "%U has no accessible constructors", name.get());
        return -1;
    }
    // Nothing changed the class while its facts were found; the member types have no truth
    // test of their own, so the member stays true.
    PyObject* c = constructor->get();
    if (tag && version_tag(t) == tag &&
        (Py_IS_TYPE(c, &JavaMultipleMethodType) || Py_IS_TYPE(c, &JavaMethodType)))
        init_facts_of(t) = {t, tag, c};
    return 0;
}

int JavaObject_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (kwds && PyDict_GET_SIZE(kwds)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        PyDict_Next(kwds, &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__",
                     key);
        return VDP_FAIL_INT("JavaObject.__init__");
    }
    if (refuse_rebind(self)) return VDP_FAIL_INT("JavaObject.__init__");
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Obj constructor = Obj::borrow(known_constructor(Py_TYPE(self)));
    if (!constructor && find_constructor(cls, &constructor) < 0)
        return VDP_FAIL_INT("JavaObject.__init__");
    // Our own descriptors are called as their bound forms would call them, without making one.
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    Obj result = Obj::steal(Py_IS_TYPE(constructor.get(), &JavaMultipleMethodType)
                                ? call_multiple_method(constructor.get(), self, cls, items, n)
                                : bind_and_call(constructor.get(), self, cls, items, n));
    if (!result) return VDP_FAIL_INT("JavaObject.__init__");
    if (!is_global_ref(result.get())) {
        raise_cannot_convert(result.get(), "java.vardelpy.GlobalRef");
        return VDP_FAIL_INT("JavaObject.__init__");
    }
    if (set_this(self, result.get(), Py_None) < 0) return VDP_FAIL_INT("JavaObject.__init__");
    return 0;
}

PyObject* to_string(PyObject* self) { return PyObject_CallMethodNoArgs(self, VDP_ID("toString")); }

PyObject* JavaObject_repr(PyObject* self) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Obj full_name = Obj::steal(cls_fullname(cls));
    Obj this_ref =
        Obj::steal(full_name ? PyObject_GetAttr(self, VDP_ID("_vardelpy_this")) : nullptr);
    int bound = this_ref ? PyObject_IsTrue(this_ref.get()) : -1;
    if (bound < 0) return VDP_FAIL("JavaObject.__repr__");
    Obj text;
    if (bound) {
        Obj ts = Obj::steal(to_string(self));
        if (!ts) return VDP_FAIL("JavaObject.__repr__");
        if (ts.get() == Py_None) {
            text =
                Obj::steal(PyUnicode_FromFormat("<%U [toString returned null]>", full_name.get()));
        } else {
            Obj starts = Obj::steal(
                PyObject_CallMethodOneArg(ts.get(), VDP_ID("startswith"), full_name.get()));
            int s = starts ? PyObject_IsTrue(starts.get()) : -1;
            if (s < 0) return VDP_FAIL("JavaObject.__repr__");
            text = Obj::steal(s ? PyUnicode_FromFormat("<%S>", ts.get())
                                : PyUnicode_FromFormat("<%U '%S'>", full_name.get(), ts.get()));
        }
    } else {
        text = Obj::steal(PyUnicode_FromFormat("<%U [no instance]>", full_name.get()));
    }
    PyObject* r = text ? native_str(text.get()) : nullptr;
    if (!r) return VDP_FAIL("JavaObject.__repr__");
    return r;
}

PyObject* JavaObject_str(PyObject* self) {
    Obj ts = Obj::steal(to_string(self));
    PyObject* r = ts ? native_str(ts.get()) : nullptr;
    if (!r) return VDP_FAIL("JavaObject.__str__");
    return r;
}

PyObject* JavaObject_unicode_body(PyObject* const* a, PyObject*, PyObject*) {
    return to_string(a[0]);
}
const FuncSpec JavaObject_unicode_spec = {.name = "__unicode__",
                                          .qualname = "JavaObject.__unicode__",
                                          .body = JavaObject_unicode_body,
                                          .params = kSelfParams};

// As CPython's own slot for a __hash__ written in Python.
Py_hash_t JavaObject_hash(PyObject* self) {
    Obj h = Obj::steal(PyObject_CallMethodNoArgs(self, VDP_ID("hashCode")));
    if (!h) return VDP_FAIL_INT("JavaObject.__hash__");
    if (!PyLong_Check(h.get())) {
        PyErr_SetString(PyExc_TypeError, "__hash__ method should return an integer");
        return VDP_FAIL_INT("JavaObject.__hash__");
    }
    Py_hash_t r = PyLong_AsSsize_t(h.get());
    if (r == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        r = PyObject_Hash(h.get());
    }
    if (r == -1 && !PyErr_Occurred()) r = -2;
    return r;
}

PyObject* JavaObject_richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_EQ) {
        PyObject* r = PyObject_CallMethodOneArg(self, VDP_ID("equals"), other);
        if (!r) return VDP_FAIL("JavaObject.__eq__");
        return r;
    }
    if (op == Py_NE) {
        Obj eq = Obj::steal(PyObject_RichCompare(self, other, Py_EQ));
        int t = eq ? PyObject_IsTrue(eq.get()) : -1;
        if (t < 0) return VDP_FAIL("JavaObject.__ne__");
        return PyBool_FromLong(!t);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// set_this's steps. `shared`: self is a proxy object whose Java object keeps self's instance
// dict already.
int bind_wrapper(PyObject* self, PyObject* this_ref, PyObject* real_obj, bool shared) {
    ReflectionLock lock;
    if (!lock.ok()) return VDP_FAIL_INT("set_this");
    if (refuse_rebind(self)) return VDP_FAIL_INT("set_this");
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    int proxy = is_proxy_class(cls);
    if (proxy < 0) return VDP_FAIL_INT("set_this");
    Obj this_value = proxy ? Obj::steal(JNIRef_weak_ref(this_ref)) : Obj::borrow(this_ref);
    if (!this_value || set_binding_attr(self, VDP_ID("_vardelpy_this"), this_value.get()) < 0 ||
        set_binding_attr(self, VDP_ID("_vardelpy_real_obj"), real_obj) < 0)
        return VDP_FAIL_INT("set_this");
    if (proxy && !shared && share_dict(self, this_ref) < 0) return VDP_FAIL_INT("set_this");
    // In the dict the wrapper keeps (a proxy's is the one shared with Java).
    if (!store_binding(self, this_value.get())) return VDP_FAIL_INT("set_this");
    // Published last, so that a lookup without the lock never finds a wrapper half set up.
    Obj key = Obj::steal(PyTuple_Pack(2, cls, this_ref));
    if (!key || store_wrapper(key.get(), self) < 0) return VDP_FAIL_INT("set_this");
    return 0;
}

}  // namespace

bool instance_keyword(PyObject* kwds, PyObject** instance) {
    *instance = kwds ? PyDict_GetItemWithError(kwds, VDP_ID("instance")) : nullptr;
    if (!*instance && PyErr_Occurred()) return false;
    if (*instance && *instance != Py_None && !is_ref(*instance)) {
        raise_arg_type("instance", "java.vardelpy.JNIRef", *instance);
        return false;
    }
    return true;
}

PyObject* JavaClass_call(PyObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* r = call_impl(cls, args, kwds);
    if (!r) VDP_TB("JavaClass.__call__");
    return r;
}

PyObject* wrap_instance(PyObject* cls, PyObject* ref) {
    if (Py_TYPE(cls)->tp_call == JavaClass_call && is_ref(ref) && ref_obj(ref)) {
        Obj empty = Obj::steal(PyTuple_New(0));
        PyObject* r = empty ? wrap_existing(cls, ref, empty.get(), nullptr) : nullptr;
        if (!r) VDP_TB("JavaClass.__call__");
        return r;
    }
    Obj empty = Obj::steal(PyTuple_New(0));
    Obj kwds = Obj::steal(empty ? PyDict_New() : nullptr);
    if (!kwds || PyDict_SetItem(kwds.get(), VDP_ID("instance"), ref) < 0) return nullptr;
    return PyObject_Call(cls, empty.get(), kwds.get());
}

int set_this(PyObject* self, PyObject* this_ref, PyObject* real_obj) {
    return bind_wrapper(self, this_ref, real_obj ? real_obj : Py_None, false);
}

int set_this_shared(PyObject* self, PyObject* this_ref) {
    return bind_wrapper(self, this_ref, Py_None, true);
}

bool is_java_object_init(initproc init) { return init == JavaObject_init; }

int is_bound(PyObject* wrapper) {
    Obj existing = Obj::steal(bound_this(wrapper));
    return existing ? 1 : PyErr_Occurred() ? -1 : 0;
}

int is_abstract_class(PyObject* cls) { return abstract_class(cls); }

PyObject* bound_by_set_this(PyObject* wrapper) { return set_binding(wrapper); }

PyObject* get_this(PyObject* wrapper) {
    if (PyObject* b = set_binding(wrapper)) return b;
    PyObject* r = bound_this(wrapper);
    if (!r) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError,
                         "'%.200s' object's superclass __init__ must be called before using it "
                         "as a Java object",
                         _PyType_Name(Py_TYPE(wrapper)));
        return nullptr;
    }
    Py_DECREF(r);  // the instance dict keeps it
    return r;
}

PyObject* checked_this(JNIEnv* env, PyObject* wrapper, PyObject* cls) {
    PyObject* b = set_binding(wrapper);
    if (b && PyType_Check(cls) &&
        PyType_IsSubtype(Py_TYPE(wrapper), reinterpret_cast<PyTypeObject*>(cls)))
        return b;  // set_this bound it to an object of the wrapper's class, which derives from cls
    PyObject* this_ref = get_this(wrapper);
    if (!this_ref || !is_ref(this_ref) || !ref_obj(this_ref)) return this_ref;
    Obj klass = Obj::steal(class_j_klass(cls));
    if (!klass) return nullptr;
    if (!ref_obj(klass.get())) {
        raise_cannot_convert(klass.get(), "java.vardelpy.GlobalRef");
        return nullptr;
    }
    // Still true for an object a weak reference has lost: the caller reports that as null.
    if (env::IsInstanceOf(env, this_ref, klass.get())) return this_ref;
    Obj name = Obj::steal(cls_fullname(cls));
    if (name)
        PyErr_Format(PyExc_TypeError, "'%.200s' object is bound to a Java object that is not a %U",
                     _PyType_Name(Py_TYPE(wrapper)), name.get());
    return nullptr;
}

bool install_class_call(PyObject* java_class) {
    return install(java_class, "__call__",
                   slot_wrapper(as_type(java_class), &PyType_Type, "__call__",
                                reinterpret_cast<void*>(JavaClass_call)));
}

bool install_object_methods(PyObject* java_object) {
    PyTypeObject* t = as_type(java_object);
    PyTypeObject* obj = &PyBaseObject_Type;
    auto slot = [&](const char* name, void* fn) {
        return install(java_object, name, slot_wrapper(t, obj, name, fn));
    };
    return slot("__init__", reinterpret_cast<void*>(JavaObject_init)) &&
           install_object_attribute_hooks(java_object) &&
           slot("__repr__", reinterpret_cast<void*>(JavaObject_repr)) &&
           slot("__str__", reinterpret_cast<void*>(JavaObject_str)) &&
           install(java_object, "__unicode__", make_function(&JavaObject_unicode_spec)) &&
           slot("__hash__", reinterpret_cast<void*>(JavaObject_hash)) &&
           slot("__eq__", reinterpret_cast<void*>(JavaObject_richcompare)) &&
           slot("__ne__", reinterpret_cast<void*>(JavaObject_richcompare));
}

}  // namespace vdp
