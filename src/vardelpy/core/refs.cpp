#include "refs.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdio>

#include "env.h"
#include "errors.h"
#include "function.h"
#include "jvm.h"
#include "vardelpy/live_counts.h"

namespace vdp {

static_assert(offsetof(vdp_JNIRef, vtab) == sizeof(PyObject));
static_assert(offsetof(vdp_JNIRef, obj) == sizeof(PyObject) + sizeof(void*));
static_assert(offsetof(vdp_LocalRef, env) == sizeof(vdp_JNIRef));

namespace {

PyObject* System_class = nullptr;  // GlobalRef, set on the first hash that needs it
jmethodID identityHashCode_method = nullptr;

// The virtual machine's own function behind System.identityHashCode, exported by HotSpot: calling
// it skips the Java call frame that a call of identityHashCode costs (most of a hash). It is
// looked up in the library that holds the JNI functions, so it belongs to the running machine;
// without it (another virtual machine) the Java method is called.
using IdentityHashFn = jint (*)(JNIEnv*, jobject);
IdentityHashFn identity_hash_fn = nullptr;
bool identity_hash_looked_up = false;

IdentityHashFn find_identity_hash(JNIEnv* env) {
    identity_hash_looked_up = true;
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(env->functions->GetVersion), &info) || !info.dli_fname)
        return nullptr;
    void* lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return nullptr;
    void* fn = dlsym(lib, "JVM_IHashCode");
    dlclose(lib);  // only the reference RTLD_NOLOAD took: the machine keeps its library loaded
    return reinterpret_cast<IdentityHashFn>(fn);
}

vdp_JNIRef_vtab JNIRef_vtable;
vdp_GlobalRef_vtab GlobalRef_vtable;
vdp_LocalRef_vtab LocalRef_vtable;
vdp_WeakRef_vtab WeakRef_vtable;

vdp_LiveCounts live_counts;

vdp_JNIRef* as_ref(PyObject* o) { return reinterpret_cast<vdp_JNIRef*>(o); }

Py_ssize_t& live_count(PyTypeObject* type) {
    int kind = type == &GlobalRefType  ? VDP_KIND_GLOBAL
               : type == &LocalRefType ? VDP_KIND_LOCAL
               : type == &WeakRefType  ? VDP_KIND_WEAK
                                       : VDP_KIND_JNIREF;
    return live_counts.refs[kind];
}

PyObject* alloc_ref(PyTypeObject* type, void* vtab, jobject obj) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    ++live_count(type);
    as_ref(self)->vtab = vtab;
    as_ref(self)->obj = obj;
    as_ref(self)->hash_code = 0;
    return self;
}

// Arguments of a call from Python are ignored: the object holds nothing.
PyObject* JNIRef_new(PyTypeObject* type, PyObject*, PyObject*) {
    return alloc_ref(type, &JNIRef_vtable, nullptr);
}
PyObject* GlobalRef_new(PyTypeObject* type, PyObject*, PyObject*) {
    return alloc_ref(type, &GlobalRef_vtable, nullptr);
}
PyObject* LocalRef_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = alloc_ref(type, &LocalRef_vtable, nullptr);
    if (self) reinterpret_cast<vdp_LocalRef*>(self)->env = nullptr;
    return self;
}
PyObject* WeakRef_new(PyTypeObject* type, PyObject*, PyObject*) {
    return alloc_ref(type, &WeakRef_vtable, nullptr);
}

void JNIRef_dealloc(PyObject* self) {
    as_ref(self)->obj = nullptr;
    --live_count(Py_TYPE(self));
    Py_TYPE(self)->tp_free(self);
}

// Detaches, when it ends, a thread that a release attached.
pthread_key_t release_key;
pthread_once_t release_key_once = PTHREAD_ONCE_INIT;

void detach_at_exit(void*) {
    if (java_vm) java_vm->DetachCurrentThread();
}

void make_release_key() { pthread_key_create(&release_key, detach_at_exit); }

// Deletes a global or weak reference through the releasing thread's environment. A thread that
// is not attached (one whose thread-local wrappers are freed after it has detached) is attached
// and detached again when it ends: nothing else would detach it, and each such thread would stay
// a Java thread for the life of the process.
template <void (JNIEnv::*Delete)(jobject)>
void release_global(PyObject* self, const char* where) {
    jobject obj = as_ref(self)->obj;
    // A forked child's copy of the virtual machine is left alone.
    if (obj && !jvm_forked) {
        JNIEnv* env = nullptr;
        bool attached =
            java_vm && java_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK;
        if (!attached) {
            // Attaching, or reporting that it failed, sets errors of its own.
            SavedError saved;
            if ((env = get_jnienv())) {
                pthread_once(&release_key_once, make_release_key);
                pthread_setspecific(release_key, &release_key);
            } else {
                write_unraisable(where);
            }
        }
        if (env) (env->*Delete)(obj);
    }
    JNIRef_dealloc(self);
}

void GlobalRef_dealloc(PyObject* self) {
    release_global<&JNIEnv::DeleteGlobalRef>(self, "GlobalRef.__dealloc__");
}
void WeakRef_dealloc(PyObject* self) {
    release_global<&JNIEnv::DeleteWeakGlobalRef>(self, "WeakRef.__dealloc__");
}
void LocalRef_dealloc(PyObject* self) {
    vdp_LocalRef* r = reinterpret_cast<vdp_LocalRef*>(self);
    if (r->base.obj && r->env && !jvm_forked) r->env->DeleteLocalRef(r->base.obj);
    JNIRef_dealloc(self);
}

int JNIRef_bool(PyObject* self) { return as_ref(self)->obj != nullptr; }

PyObject* JNIRef_repr(PyObject* self) {
    char buf[32];
    snprintf(buf, sizeof buf, "%llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(as_ref(self)->obj)));
    PyObject* r = PyUnicode_FromFormat("<%s obj=0x%s>", _PyType_Name(Py_TYPE(self)), buf);
    if (!r) VDP_TB("JNIRef.__repr__");
    return r;
}

Py_hash_t JNIRef_hash(PyObject* self) {
    vdp_JNIRef* r = as_ref(self);
    if (r->hash_code == 0) {
        JNIEnv* env = get_jnienv();
        if (!env) {
            VDP_TB("JNIRef.__hash__");
            return -1;
        }
        if (!identity_hash_looked_up) identity_hash_fn = find_identity_hash(env);
        // Only for a strong reference: a weak one whose object was collected must read as null,
        // which the Java call's argument resolution does and the direct function does not.
        if (identity_hash_fn && !PyObject_TypeCheck(self, &WeakRefType)) {
            r->hash_code = identity_hash_fn(env, r->obj);
            return r->hash_code == -1 ? -2 : r->hash_code;
        }
        if (!System_class || !identityHashCode_method) {
            PyObject* klass = env::FindClass(env, VDP_ID("Ljava/lang/System;"));
            if (!klass) {
                VDP_TB("JNIRef.__hash__");
                return -1;
            }
            Py_XSETREF(System_class, klass);
            jmethodID m = env::GetStaticMethodID(env, System_class, VDP_ID("identityHashCode"),
                                                 VDP_ID("(Ljava/lang/Object;)I"));
            if (!m) {
                VDP_TB("JNIRef.__hash__");
                return -1;
            }
            identityHashCode_method = m;
        }
        jint h = env->CallStaticIntMethod(static_cast<jclass>(ref_obj(System_class)),
                                          identityHashCode_method, r->obj);
        if (env->ExceptionCheck()) {
            env::check_exception(env);
            VDP_TB("JNIRef.__hash__");
            return -1;
        }
        r->hash_code = h;
    }
    return r->hash_code == -1 ? -2 : r->hash_code;
}

PyObject* JNIRef_richcompare(PyObject* self, PyObject* other, int op) {
    if (other != Py_None && !is_ref(other)) {
        raise_arg_type("other", "java.vardelpy.JNIRef", other);
        VDP_TB("JNIRef.__richcmp__");
        return nullptr;
    }
    JNIEnv* env = get_jnienv();
    if (!env) {
        VDP_TB("JNIRef.__richcmp__");
        return nullptr;
    }
    jobject b = other == Py_None ? nullptr : ref_obj(other);
    bool same = env->IsSameObject(as_ref(self)->obj, b);
    switch (op) {
        case Py_EQ:
            return PyBool_FromLong(same);
        case Py_NE:
            return PyBool_FromLong(!same);
        default:
            PyErr_SetNone(PyExc_NotImplementedError);
            VDP_TB("JNIRef.__richcmp__");
            return nullptr;
    }
}

// vtable entries (self-typed as the published struct).
vdp_GlobalRef* vt_global_ref(vdp_JNIRef* self) {
    return reinterpret_cast<vdp_GlobalRef*>(JNIRef_global_ref(reinterpret_cast<PyObject*>(self)));
}
vdp_WeakRef* vt_weak_ref(vdp_JNIRef* self) {
    return reinterpret_cast<vdp_WeakRef*>(JNIRef_weak_ref(reinterpret_cast<PyObject*>(self)));
}
jobject vt_return_ref(vdp_JNIRef* self, JNIEnv* env) {
    return JNIRef_return_ref(reinterpret_cast<PyObject*>(self), env);
}
vdp_GlobalRef* vt_global_create(JNIEnv* env, jobject obj) {
    return reinterpret_cast<vdp_GlobalRef*>(GlobalRef_create(env, obj));
}
vdp_WeakRef* vt_weak_create(JNIEnv* env, jobject obj) {
    return reinterpret_cast<vdp_WeakRef*>(WeakRef_create(env, obj));
}
vdp_LocalRef* vt_local_create(JNIEnv* env, jobject obj) {
    return reinterpret_cast<vdp_LocalRef*>(LocalRef_create(env, obj));
}
vdp_LocalRef* vt_local_adopt(JNIEnv* env, jobject obj) {
    return reinterpret_cast<vdp_LocalRef*>(LocalRef_adopt(env, obj));
}

// Makes a global or weak reference; a null result for a live object is an error, not Java null.
template <jobject (JNIEnv::*New)(jobject)>
PyObject* make_global(PyTypeObject* type, void* vtab, JNIEnv* env, jobject obj, const char* what,
                      const char* where) {
    jobject ref = nullptr;
    if (obj) {
        ref = (env->*New)(obj);
        if (!ref && !env->IsSameObject(obj, nullptr)) {
            env->ExceptionClear();
            PyErr_Format(PyExc_MemoryError, "%s failed", what);
            VDP_TB(where);
            return nullptr;
        }
    }
    PyObject* self = alloc_ref(type, vtab, ref);
    if (!self) {
        if (ref) {
            if (type == &WeakRefType) {
                env->DeleteWeakGlobalRef(ref);
            } else {
                env->DeleteGlobalRef(ref);
            }
        }
        VDP_TB(where);
    }
    return self;
}

PyTypeObject make_type(const char* name, Py_ssize_t size, unsigned long flags, PyTypeObject* base,
                       newfunc tp_new, destructor dealloc) {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0) name, size};
    t.tp_flags = flags;
    t.tp_base = base;
    t.tp_new = tp_new;
    t.tp_dealloc = dealloc;
    return t;
}

PyNumberMethods JNIRef_as_number;

}  // namespace

PyTypeObject JNIRefType =
    make_type("java.vardelpy.JNIRef", sizeof(vdp_JNIRef), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
              nullptr, JNIRef_new, JNIRef_dealloc);
PyTypeObject GlobalRefType =
    make_type("java.vardelpy.GlobalRef", sizeof(vdp_GlobalRef), Py_TPFLAGS_DEFAULT, &JNIRefType,
              GlobalRef_new, GlobalRef_dealloc);
PyTypeObject LocalRefType =
    make_type("java.vardelpy.LocalRef", sizeof(vdp_LocalRef), Py_TPFLAGS_DEFAULT, &JNIRefType,
              LocalRef_new, LocalRef_dealloc);
PyTypeObject WeakRefType = make_type("java.vardelpy.WeakRef", sizeof(vdp_WeakRef),
                                     Py_TPFLAGS_DEFAULT, &JNIRefType, WeakRef_new, WeakRef_dealloc);

PyObject* GlobalRef_create(JNIEnv* env, jobject obj) {
    return make_global<&JNIEnv::NewGlobalRef>(&GlobalRefType, &GlobalRef_vtable, env, obj,
                                              "NewGlobalRef", "GlobalRef.create");
}

PyObject* WeakRef_create(JNIEnv* env, jobject obj) {
    return make_global<&JNIEnv::NewWeakGlobalRef>(&WeakRefType, &WeakRef_vtable, env, obj,
                                                  "NewWeakGlobalRef", "WeakRef.create");
}

PyObject* LocalRef_adopt(JNIEnv* env, jobject obj) {
    PyObject* self = alloc_ref(&LocalRefType, &LocalRef_vtable, obj);
    if (!self) {
        if (obj) env->DeleteLocalRef(obj);
        VDP_TB("LocalRef.adopt");
        return nullptr;
    }
    reinterpret_cast<vdp_LocalRef*>(self)->env = env;
    return self;
}

PyObject* LocalRef_create(JNIEnv* env, jobject obj) {
    jobject ref = obj ? env->NewLocalRef(obj) : nullptr;
    // As for the global kinds: no reference for a live object is a failure, not Java null.
    if (obj && !ref && !env->IsSameObject(obj, nullptr)) {
        env->ExceptionClear();
        PyErr_SetString(PyExc_MemoryError, "NewLocalRef failed");
        VDP_TB("LocalRef.create");
        return nullptr;
    }
    PyObject* r = LocalRef_adopt(env, ref);
    if (!r) VDP_TB("LocalRef.create");
    return r;
}

PyObject* null_ref() { return LocalRef_new(&LocalRefType, nullptr, nullptr); }

PyObject* JNIRef_global_ref(PyObject* self) {
    if (Py_IS_TYPE(self, &GlobalRefType)) return Py_NewRef(self);
    JNIEnv* env = get_jnienv();
    PyObject* r = env ? GlobalRef_create(env, ref_obj(self)) : nullptr;
    if (!r) VDP_TB("JNIRef.global_ref");
    return r;
}

PyObject* JNIRef_weak_ref(PyObject* self) {
    if (Py_IS_TYPE(self, &WeakRefType)) return Py_NewRef(self);
    JNIEnv* env = get_jnienv();
    PyObject* r = env ? WeakRef_create(env, ref_obj(self)) : nullptr;
    if (!r) VDP_TB("JNIRef.weak_ref");
    return r;
}

jobject JNIRef_return_ref(PyObject* self, JNIEnv* env) {
    jobject obj = ref_obj(self);
    return obj ? env->NewLocalRef(obj) : nullptr;
}

bool refs_init() {
    PyObject* module = g_module;
    JNIRef_vtable = {vt_global_ref, vt_weak_ref, vt_return_ref};
    GlobalRef_vtable = {JNIRef_vtable, vt_global_create};
    LocalRef_vtable = {JNIRef_vtable, vt_local_create, vt_local_adopt};
    WeakRef_vtable = {JNIRef_vtable, vt_weak_create};

    JNIRef_as_number.nb_bool = JNIRef_bool;
    JNIRefType.tp_as_number = &JNIRef_as_number;
    JNIRefType.tp_repr = JNIRef_repr;
    JNIRefType.tp_hash = JNIRef_hash;
    JNIRefType.tp_richcompare = JNIRef_richcompare;

    struct {
        PyTypeObject* type;
        void* vtab;
        const char* name;
    } types[] = {
        {&JNIRefType, &JNIRef_vtable, "JNIRef"},
        {&GlobalRefType, &GlobalRef_vtable, "GlobalRef"},
        {&LocalRefType, &LocalRef_vtable, "LocalRef"},
        {&WeakRefType, &WeakRef_vtable, "WeakRef"},
    };
    for (auto& t : types) {
        if (PyType_Ready(t.type) < 0 || !publish_vtable(t.type, t.vtab)) return false;
        if (PyModule_AddObjectRef(module, t.name, reinterpret_cast<PyObject*>(t.type)) < 0)
            return false;
    }
    // The leak counts ride on the vtable capsule's context: no name or cost of their own.
    PyObject* cap = PyDict_GetItemString(JNIRefType.tp_dict, "__pyx_vtable__");
    return cap && PyCapsule_SetContext(cap, &live_counts) == 0;
}

}  // namespace vdp
