// Test-only extension: plays the part of outside native code. It starts a virtual machine the
// way a Java host hands one over (JNI_CreateJavaVM, then the set_jvm capsule), and reaches the
// module only through __pyx_capi__ and the __pyx_vtable__ capsules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <jni.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "vardelpy/capi.h"
#include "vardelpy/live_counts.h"

namespace {

// Filled in by create_vm and not reset afterwards. env_or_raise and is_attached read null as "no
// virtual machine yet".
JavaVM* g_vm = nullptr;

// Returns a new reference, or null with the import or attribute error set.
PyObject* module_attr(const char* name) {
    PyObject* m = PyImport_ImportModule("java.vardelpy");
    if (!m) return nullptr;
    PyObject* r = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return r;
}

// `signature` must equal the capsule's name, or PyCapsule_GetPointer sets an error and gives null.
// The result is a plain function pointer, so releasing the dict does not affect it.
void* capi_function(const char* key, const char* signature) {
    PyObject* capi = module_attr("__pyx_capi__");
    if (!capi) return nullptr;
    PyObject* cap = PyDict_GetItemString(capi, key);
    void* fn = nullptr;
    if (!cap) {
        PyErr_Format(PyExc_KeyError, "%s", key);
    } else {
        fn = PyCapsule_GetPointer(cap, signature);
    }
    Py_DECREF(capi);
    return fn;
}

// T must be the struct that the type really publishes: the capsule is read with a null name, so a
// wrong T goes unnoticed. The capsule is borrowed from the type's dict, and the table stays
// reachable after the DECREF because the module still holds the type.
template <class T>
T* vtable_of(const char* type_name) {
    PyObject* type = module_attr(type_name);
    if (!type) return nullptr;
    PyObject* cap =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "__pyx_vtable__");
    T* vt = cap ? static_cast<T*>(PyCapsule_GetPointer(cap, nullptr)) : nullptr;
    if (!cap) PyErr_SetString(PyExc_KeyError, "__pyx_vtable__");
    Py_DECREF(type);
    return vt;
}

// Gets the calling thread's JNIEnv, attaching the thread first if it has none; nothing in this
// extension detaches it again. A JNIEnv is valid only on its own thread, which is why callers ask
// for it each time and do not keep one across calls.
JNIEnv* env_or_raise() {
    JNIEnv* env = nullptr;
    if (!g_vm || g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
        if (!g_vm || g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
            PyErr_SetString(PyExc_RuntimeError, "no virtual machine");
            return nullptr;
        }
    }
    return env;
}

// hand_over() -> set_jvm of the virtual machine again (to test the second call).
PyObject* hand_over(PyObject*, PyObject*) {
    // The capsule is looked up on each call, and whatever set_jvm returns goes back unchanged,
    // null with its exception included.
    auto set_jvm = reinterpret_cast<vdp_set_jvm_fn>(capi_function("set_jvm", VDP_SIG_SET_JVM));
    if (!set_jvm) return nullptr;
    return set_jvm(g_vm);
}

// Creates the virtual machine from (libjvm_path, [options]) into g_vm; false with an error set.
bool create_vm(PyObject* args) {
    const char* path;
    PyObject* options;
    if (!PyArg_ParseTuple(args, "sO!", &path, &PyList_Type, &options)) return false;
    // The handle is not closed after a successful start, since the code of the virtual machine
    // lives in this library.
    void* lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        PyErr_Format(PyExc_OSError, "dlopen: %s", dlerror());
        return false;
    }
    using CreateFn = jint (*)(JavaVM**, void**, void*);
    auto create = reinterpret_cast<CreateFn>(dlsym(lib, "JNI_CreateJavaVM"));
    if (!create) {
        PyErr_Format(PyExc_OSError, "dlsym: %s", dlerror());
        return false;
    }
    // The strings are all copied before the first c_str pointer is taken in the loop further down.
    // Growing the vector can move its strings, which would leave earlier pointers dangling. `strs`
    // stays in scope until the virtual machine has been created.
    std::vector<std::string> strs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(options); ++i) {
        const char* s = PyUnicode_AsUTF8(PyList_GET_ITEM(options, i));
        if (!s) return false;
        strs.emplace_back(s);
    }
    std::vector<JavaVMOption> opts(strs.size());
    for (size_t i = 0; i < strs.size(); ++i)
        opts[i] = {const_cast<char*>(strs[i].c_str()), nullptr};
    // The last field is ignoreUnrecognized: with JNI_FALSE an unknown option makes the creation
    // fail instead of being skipped.
    JavaVMInitArgs init{JNI_VERSION_1_6, static_cast<jint>(opts.size()), opts.data(), JNI_FALSE};
    JNIEnv* env = nullptr;
    if (create(&g_vm, reinterpret_cast<void**>(&env), &init) != JNI_OK) {
        PyErr_SetString(PyExc_RuntimeError, "JNI_CreateJavaVM failed");
        return false;
    }
    return true;
}

// start_and_hand_over(libjvm_path, [options]) -> result of set_jvm
PyObject* start_and_hand_over(PyObject*, PyObject* args) {
    if (!create_vm(args)) return nullptr;
    // hand_over reads neither of its parameters, so nulls will do.
    return hand_over(nullptr, nullptr);
}

// start_without_handover(libjvm_path, [options]) -> None. Creates the virtual machine but never
// calls set_jvm: the module stays without a VM and without the class model, and only this
// extension's own JNIEnv reaches it (through VDPEnv.wrap).
PyObject* start_without_handover(PyObject*, PyObject* args) {
    // HotSpot allows one virtual machine per process, so a second start is refused before the
    // arguments are even parsed.
    if (g_vm) return PyErr_Format(PyExc_RuntimeError, "virtual machine already created");
    if (!create_vm(args)) return nullptr;
    Py_RETURN_NONE;
}

// java_string(text) -> GlobalRef made through GlobalRef's vtable
PyObject* java_string(PyObject*, PyObject* arg) {
    const char* s = PyUnicode_AsUTF8(arg);
    if (!s) return nullptr;
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    auto* vt = vtable_of<vdp_GlobalRef_vtab>("GlobalRef");
    if (!vt) return nullptr;
    jstring js = env->NewStringUTF(s);
    // The local reference lives just long enough for create to make a global one from it. It is
    // deleted whether or not create succeeded, because with no Java caller there is no native
    // frame whose return would free it.
    PyObject* r = reinterpret_cast<PyObject*>(vt->create(env, js));
    env->DeleteLocalRef(js);
    return r;
}

// local_string(text) -> LocalRef made through LocalRef.adopt
PyObject* local_string(PyObject*, PyObject* arg) {
    const char* s = PyUnicode_AsUTF8(arg);
    if (!s) return nullptr;
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    auto* vt = vtable_of<vdp_LocalRef_vtab>("LocalRef");
    if (!vt) return nullptr;
    // Unlike in java_string, no DeleteLocalRef follows, because adopt takes over the local
    // reference itself.
    return reinterpret_cast<PyObject*>(vt->adopt(env, env->NewStringUTF(s)));
}

// local_create_without_memory(ref) -> LocalRef.create of ref's object through an environment
// whose NewLocalRef fails as it does when Java is out of memory (only NewLocalRef,
// IsSameObject and ExceptionClear may be called through it)
// HotSpot finds the thread from the JNIEnv pointer: every other function runs on the real one.
JNIEnv* g_real_env = nullptr;
jobject JNICALL no_local_ref(JNIEnv*, jobject) { return nullptr; }
// The JNIEnv passed in is the substitute one, so the call goes on through g_real_env; real_clear
// does the same.
jboolean JNICALL real_is_same(JNIEnv*, jobject a, jobject b) {
    return g_real_env->IsSameObject(a, b);
}
void JNICALL real_clear(JNIEnv*) { g_real_env->ExceptionClear(); }

PyObject* local_create_without_memory(PyObject*, PyObject* ref) {
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    auto* vt = vtable_of<vdp_LocalRef_vtab>("LocalRef");
    if (!vt) return nullptr;
    // The function table is copied and three entries of the copy are replaced, so the real
    // environment keeps working as before for other callers.
    JNINativeInterface_ table = *env->functions;
    table.NewLocalRef = no_local_ref;
    table.IsSameObject = real_is_same;
    table.ExceptionClear = real_clear;
    // Must be set before create runs, as real_is_same and real_clear depend on it.
    g_real_env = env;
    // Both `failing` and `table` are locals, so this environment may be used only until create
    // returns.
    JNIEnv failing;
    failing.functions = &table;
    return reinterpret_cast<PyObject*>(
        vt->create(&failing, reinterpret_cast<vdp_JNIRef*>(ref)->obj));
}

// vt_global_ref(ref), vt_weak_ref(ref): the JNIRef C methods through the object's own vtable.
PyObject* vt_global_ref(PyObject*, PyObject* ref) {
    // The cast is not checked, so ref must be a JNIRef or one of its subtypes. Going through the
    // object's own vtab runs the entry of its actual type, as a virtual call would.
    auto* self = reinterpret_cast<vdp_JNIRef*>(ref);
    return reinterpret_cast<PyObject*>(static_cast<vdp_JNIRef_vtab*>(self->vtab)->global_ref(self));
}
PyObject* vt_weak_ref(PyObject*, PyObject* ref) {
    auto* self = reinterpret_cast<vdp_JNIRef*>(ref);
    return reinterpret_cast<PyObject*>(static_cast<vdp_JNIRef_vtab*>(self->vtab)->weak_ref(self));
}

// vt_return_ref_is_same(ref) -> whether return_ref gives a reference to the same object
PyObject* vt_return_ref_is_same(PyObject*, PyObject* ref) {
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    auto* self = reinterpret_cast<vdp_JNIRef*>(ref);
    jobject r = static_cast<vdp_JNIRef_vtab*>(self->vtab)->return_ref(self, env);
    bool same = env->IsSameObject(r, self->obj);
    // A new handle to the same object is expected, so the pointers must differ while IsSameObject
    // says yes. A null result has no handle to compare and is left to `same`, which is true only
    // if ref's object is null too, a cleared weak reference included.
    bool fresh = r == nullptr || r != self->obj;
    if (r) env->DeleteLocalRef(r);
    return PyBool_FromLong(same && fresh);
}

// current_thread() -> GlobalRef of java.lang.Thread.currentThread() for the calling thread
PyObject* current_thread(PyObject*, PyObject*) {
    // Attaching, if it was needed, has given the thread its java.lang.Thread object before it is
    // asked for below.
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    jclass k = env->FindClass("java/lang/Thread");
    jmethodID m = env->GetStaticMethodID(k, "currentThread", "()Ljava/lang/Thread;");
    jobject t = env->CallStaticObjectMethod(k, m);
    // JNI permits few calls while an exception is pending, so it is cleared before create is
    // called.
    if (env->ExceptionCheck()) env->ExceptionClear();
    auto* vt = vtable_of<vdp_GlobalRef_vtab>("GlobalRef");
    // A local reference is usable only on this thread. The GlobalRef is what allows another thread
    // to pass the object to is_alive.
    PyObject* r = vt ? reinterpret_cast<PyObject*>(vt->create(env, t)) : nullptr;
    env->DeleteLocalRef(t);
    env->DeleteLocalRef(k);
    return r;
}

// is_alive(thread_ref) -> Thread.isAlive()
PyObject* is_alive(PyObject*, PyObject* ref) {
    // The environment belongs to the asking thread, while ref may stand for a different one, so a
    // thread can still be asked about after it has ended.
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    jclass k = env->FindClass("java/lang/Thread");
    jmethodID m = env->GetMethodID(k, "isAlive", "()Z");
    jboolean alive = env->CallBooleanMethod(reinterpret_cast<vdp_JNIRef*>(ref)->obj, m);
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(k);
    return PyBool_FromLong(alive);
}

// is_attached() -> whether the calling thread is attached to the virtual machine
PyObject* is_attached(PyObject*, PyObject*) {
    // Calls GetEnv directly, because env_or_raise would attach the thread and so change the
    // answer. Without a virtual machine the result is False, not an error.
    JNIEnv* env = nullptr;
    return PyBool_FromLong(g_vm &&
                           g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK);
}

// java_gc(): System.gc(), so weak references to unreachable objects clear
PyObject* java_gc(PyObject*, PyObject*) {
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    jclass k = env->FindClass("java/lang/System");
    jmethodID m = env->GetStaticMethodID(k, "gc", "()V");
    // System.gc is a request and not a guarantee, so a caller waiting for a weak reference to
    // clear may have to repeat it.
    env->CallStaticVoidMethod(k, m);
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(k);
    Py_RETURN_NONE;
}

// live_refs() -> (JNIRef, GlobalRef, LocalRef, WeakRef): reference objects alive now, read
// from the context of JNIRef's vtable capsule
PyObject* live_refs(PyObject*, PyObject*) {
    PyObject* type = module_attr("JNIRef");
    if (!type) return nullptr;
    PyObject* cap =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "__pyx_vtable__");
    // `cap` is borrowed from the type's dict and outlives this DECREF because the module still
    // holds the type.
    Py_DECREF(type);
    auto* counts = cap ? static_cast<vdp_LiveCounts*>(PyCapsule_GetContext(cap)) : nullptr;
    // A capsule without a context gives null and no exception, so an error is set here unless one
    // is already pending.
    if (!counts) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no live counts");
        return nullptr;
    }
    const Py_ssize_t* n = counts->refs;
    return Py_BuildValue("(nnnn)", n[VDP_KIND_JNIREF], n[VDP_KIND_GLOBAL], n[VDP_KIND_LOCAL],
                         n[VDP_KIND_WEAK]);
}

// ---- VDPEnv through its table of C methods, as outside native code calls it ----

vdp_VDPEnv* env_arg(PyObject* o) {
    // Compares the type's full name, so a subclass with another name is refused. Without this
    // check a foreign object would be read as if it had the layout of vdp_VDPEnv.
    if (std::strcmp(Py_TYPE(o)->tp_name, "java.vardelpy.VDPEnv") != 0) {
        PyErr_Format(PyExc_TypeError, "expected a VDPEnv, got %.200s", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<vdp_VDPEnv*>(o);
}
vdp_VDPEnv_vtab* vt_of(vdp_VDPEnv* e) { return static_cast<vdp_VDPEnv_vtab*>(e->vtab); }
// An unchecked cast, so the caller must pass a JNIRef object; None is not turned into null here.
// The result is borrowed.
vdp_JNIRef* ref_arg(PyObject* o) { return reinterpret_cast<vdp_JNIRef*>(o); }
// Taking void* lets both PyObject pointers and the struct pointers from the C API header through,
// which the macro in env_call needs because its entries differ in return type.
PyObject* py_of(void* p) { return static_cast<PyObject*>(p); }
// Null is passed on as a failure. Another ID becomes a Python int, which env_call and the
// benchmarks turn back with PyLong_AsVoidPtr.
PyObject* id_result(void* id) { return id ? PyLong_FromVoidPtr(id) : nullptr; }
PyObject* bool_result(int r) { return PyBool_FromLong(r); }

// env_wrap() -> a VDPEnv made by the static `wrap` entry around the calling thread's env.
PyObject* env_wrap(PyObject*, PyObject*) {
    JNIEnv* env = env_or_raise();
    auto* vt = env ? vtable_of<vdp_VDPEnv_vtab>("VDPEnv") : nullptr;
    if (!vt) return nullptr;
    // `wrap` takes no object to work on, so its table has to come from the type and not from an
    // instance.
    vdp_VDPEnv* e = vt->wrap(env);
    // The wrapper must hold the very pointer it was given. If it does not, the new object is
    // released before the error is set.
    if (e && e->j_env != env) {
        Py_DECREF(e);
        PyErr_SetString(PyExc_AssertionError, "wrap kept another environment");
        return nullptr;
    }
    return py_of(e);
}

// env_vtable_is_published(env) -> whether the object's table is the one in __pyx_vtable__.
PyObject* env_vtable_is_published(PyObject*, PyObject* arg) {
    vdp_VDPEnv* e = env_arg(arg);
    auto* vt = e ? vtable_of<vdp_VDPEnv_vtab>("VDPEnv") : nullptr;
    if (!vt) return nullptr;
    // Compares addresses, so a copy of the table with equal contents would give False.
    return PyBool_FromLong(e->vtab == vt);
}

// Picks the entry by the JNI type letter, where J is long and Z is boolean. `length` goes in as a
// Python object, which leaves its conversion to the entry. An unlisted letter leaves the switch
// and ends in ValueError.
PyObject* new_array(vdp_VDPEnv* e, char kind, PyObject* length) {
    vdp_VDPEnv_vtab* vt = vt_of(e);
    switch (kind) {
        case 'Z':
            return py_of(vt->NewBooleanArray(e, length));
        case 'B':
            return py_of(vt->NewByteArray(e, length));
        case 'S':
            return py_of(vt->NewShortArray(e, length));
        case 'I':
            return py_of(vt->NewIntArray(e, length));
        case 'J':
            return py_of(vt->NewLongArray(e, length));
        case 'F':
            return py_of(vt->NewFloatArray(e, length));
        case 'D':
            return py_of(vt->NewDoubleArray(e, length));
        case 'C':
            return py_of(vt->NewCharArray(e, length));
    }
    return PyErr_Format(PyExc_ValueError, "kind %c", kind);
}

// Uses the same letters as new_array. The entries return Python objects directly, so no py_of is
// needed.
PyObject* get_element(vdp_VDPEnv* e, char kind, vdp_JNIRef* a, jint i) {
    vdp_VDPEnv_vtab* vt = vt_of(e);
    switch (kind) {
        case 'Z':
            return vt->GetBooleanArrayElement(e, a, i);
        case 'B':
            return vt->GetByteArrayElement(e, a, i);
        case 'S':
            return vt->GetShortArrayElement(e, a, i);
        case 'I':
            return vt->GetIntArrayElement(e, a, i);
        case 'J':
            return vt->GetLongArrayElement(e, a, i);
        case 'F':
            return vt->GetFloatArrayElement(e, a, i);
        case 'D':
            return vt->GetDoubleArrayElement(e, a, i);
        case 'C':
            return vt->GetCharArrayElement(e, a, i);
    }
    return PyErr_Format(PyExc_ValueError, "kind %c", kind);
}

// The value goes in unconverted, so an unsuitable one reaches the entry's own handling. The letter
// has to match the array's real element type, which is not checked here.
PyObject* set_element(vdp_VDPEnv* e, char kind, vdp_JNIRef* a, jint i, PyObject* v) {
    vdp_VDPEnv_vtab* vt = vt_of(e);
    switch (kind) {
        case 'Z':
            return vt->SetBooleanArrayElement(e, a, i, v);
        case 'B':
            return vt->SetByteArrayElement(e, a, i, v);
        case 'S':
            return vt->SetShortArrayElement(e, a, i, v);
        case 'I':
            return vt->SetIntArrayElement(e, a, i, v);
        case 'J':
            return vt->SetLongArrayElement(e, a, i, v);
        case 'F':
            return vt->SetFloatArrayElement(e, a, i, v);
        case 'D':
            return vt->SetDoubleArrayElement(e, a, i, v);
        case 'C':
            return vt->SetCharArrayElement(e, a, i, v);
    }
    return PyErr_Format(PyExc_ValueError, "kind %c", kind);
}

// env_op(env, name, *args): one C method that is not a call, by its name.
PyObject* env_op(PyObject*, PyObject* args) {
    // The arguments after the name are counted from 0, two below their place in the tuple. In
    // env_op(env, "GetArrayElement", "I", ref, 3), n is 5: kind() reads "I" at tuple index 2,
    // ref(1) takes index 3, and index(2) takes index 4 and gives 3.
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 2) return PyErr_Format(PyExc_TypeError, "env_op(env, name, *args)");
    vdp_VDPEnv* e = env_arg(PyTuple_GET_ITEM(args, 0));
    const char* op = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 1));
    if (!e || !op) return nullptr;
    vdp_VDPEnv_vtab* vt = vt_of(e);
    // An argument left out at the end reads as None.
    auto arg = [&](Py_ssize_t i) { return i + 2 < n ? PyTuple_GET_ITEM(args, i + 2) : Py_None; };
    auto ref = [&](Py_ssize_t i) { return ref_arg(arg(i)); };
    auto kind = [&]() { return PyUnicode_AsUTF8(arg(0))[0]; };
    auto index = [&](Py_ssize_t i) { return static_cast<jint>(PyLong_AsLong(arg(i))); };
    std::string name = op;
    if (name == "FindClass") return py_of(vt->FindClass(e, arg(0)));
    if (name == "FindClass_JNI") return py_of(vt->FindClass_JNI(e, arg(0)));
    if (name == "FindClass_ClassLoader") return py_of(vt->FindClass_ClassLoader(e, arg(0)));
    if (name == "IsAssignableFrom") return bool_result(vt->IsAssignableFrom(e, ref(0), ref(1)));
    if (name == "ExceptionOccurred") return py_of(vt->ExceptionOccurred(e));
    if (name == "ExceptionClear") return vt->ExceptionClear(e);
    if (name == "IsSameObject") return bool_result(vt->IsSameObject(e, ref(0), ref(1)));
    if (name == "GetObjectClass") return py_of(vt->GetObjectClass(e, ref(0)));
    if (name == "IsInstanceOf") return bool_result(vt->IsInstanceOf(e, ref(0), ref(1)));
    if (name == "GetMethodID") return id_result(vt->GetMethodID(e, ref(0), arg(1), arg(2)));
    if (name == "GetStaticMethodID")
        return id_result(vt->GetStaticMethodID(e, ref(0), arg(1), arg(2)));
    if (name == "GetFieldID") return id_result(vt->GetFieldID(e, ref(0), arg(1), arg(2)));
    if (name == "GetStaticFieldID")
        return id_result(vt->GetStaticFieldID(e, ref(0), arg(1), arg(2)));
    if (name == "GetArrayLength") return vt->GetArrayLength(e, ref(0));
    // For NewArray, GetArrayElement and SetArrayElement, argument 0 is the type letter, so the
    // length or the array moves to argument 1.
    if (name == "NewArray") return new_array(e, kind(), arg(1));
    if (name == "NewObjectArray") return py_of(vt->NewObjectArray(e, arg(0), ref(1)));
    if (name == "GetArrayElement") return get_element(e, kind(), ref(1), index(2));
    if (name == "SetArrayElement") return set_element(e, kind(), ref(1), index(2), arg(3));
    if (name == "GetObjectArrayElement")
        return py_of(vt->GetObjectArrayElement(e, ref(0), index(1)));
    if (name == "SetObjectArrayElement")
        return vt->SetObjectArrayElement(e, ref(0), index(1), ref(2));
    if (name == "GetByteArrayElements") {
        // The length is fetched first, because GetByteArrayElements returns a bare pointer that
        // does not tell its size.
        PyObject* length = vt->GetArrayLength(e, ref(0));
        if (!length) return nullptr;
        Py_ssize_t len = PyLong_AsSsize_t(length);
        Py_DECREF(length);
        jbyte* p = vt->GetByteArrayElements(e, ref(0));
        if (!p) return nullptr;
        PyObject* r = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), len);
        // The bytes have been copied by now. JNI_ABORT frees the buffer without writing it back,
        // which suits a plain read, and the release also happens when making the bytes object
        // failed.
        vt->ReleaseByteArrayElements(e, ref(0), p, JNI_ABORT);
        return r;
    }
    if (name == "SetByteArrayRegion") {
        PyObject* b = arg(2);
        // The two PyBytes macros below do no type check of their own. The whole bytes object is
        // written from the given start: 3 bytes at start 2 fill elements 2, 3 and 4.
        if (!PyBytes_Check(b)) return PyErr_Format(PyExc_TypeError, "bytes expected");
        return vt->SetByteArrayRegion(e, ref(0), index(1), static_cast<jint>(PyBytes_GET_SIZE(b)),
                                      reinterpret_cast<const jbyte*>(PyBytes_AS_STRING(b)));
    }
    // This op and the next pass a null reference on purpose, to show how each of the two adopt
    // entries treats it.
    if (name == "adopt_notnull_null") return py_of(vt->adopt_notnull(e, nullptr));
    if (name == "adopt_null") return py_of(vt->adopt(e, nullptr));
    if (name == "expect_exception") return vt->expect_exception(e, arg(0));
    if (name == "check_exception") return vt->check_exception(e);
    return PyErr_Format(PyExc_ValueError, "no such op %s", op);
}

// Fills one jvalue from a Python value by the parameter letter.
bool fill_jvalue(char letter, PyObject* v, jvalue* out) {
    // Integers are narrowed by a plain cast with no range check: 300 for B becomes 44 (300 - 256),
    // and -1 for C becomes 65535.
    switch (letter) {
        case 'Z':
            out->z = PyObject_IsTrue(v) ? JNI_TRUE : JNI_FALSE;
            break;
        case 'B':
            out->b = static_cast<jbyte>(PyLong_AsLong(v));
            break;
        case 'C':
            out->c = static_cast<jchar>(PyLong_AsLong(v));
            break;
        case 'S':
            out->s = static_cast<jshort>(PyLong_AsLong(v));
            break;
        case 'I':
            out->i = static_cast<jint>(PyLong_AsLong(v));
            break;
        case 'J':
            out->j = PyLong_AsLongLong(v);
            break;
        case 'F':
            out->f = static_cast<jfloat>(PyFloat_AsDouble(v));
            break;
        case 'D':
            out->d = PyFloat_AsDouble(v);
            break;
        case 'L':
            // The handle is borrowed from the JNIRef, which the argument tuple keeps alive during
            // the call.
            out->l = v == Py_None ? nullptr : ref_arg(v)->obj;
            break;
        default:
            PyErr_Format(PyExc_ValueError, "letter %c", letter);
            return false;
    }
    // PyLong_AsLong and its relatives return -1 on failure, which is also a valid value, so the
    // error flag decides.
    return !PyErr_Occurred();
}

// env_call(env, family, ret, target, klass, method_id, params, args): one of the 31 call
// entries. family: "virtual", "nonvirtual", "static" (target is the class) or "new"; ret: the
// result letter; params: one letter per parameter ("L" for any object).
PyObject* env_call(PyObject*, PyObject* args) {
    // Ten result letters times three families plus NewObjectA make the 31 entries. `klass` is used
    // for "nonvirtual" alone but must be passed regardless, and `ret` plays no part for "new".
    PyObject *env_o, *target, *klass, *mid, *py_args;
    const char *family, *ret, *params;
    if (!PyArg_ParseTuple(args, "OssOOOsO!", &env_o, &family, &ret, &target, &klass, &mid, &params,
                          &PyTuple_Type, &py_args))
        return nullptr;
    vdp_VDPEnv* e = env_arg(env_o);
    if (!e) return nullptr;
    // Undoes id_result. The error flag is tested because the null that a failed conversion gives
    // could also come from the int 0.
    auto method = static_cast<jmethodID>(PyLong_AsVoidPtr(mid));
    if (PyErr_Occurred()) return nullptr;
    size_t count = std::strlen(params);
    // The loop below takes one tuple item per letter without a bounds check, so the lengths must
    // agree.
    if (static_cast<Py_ssize_t>(count) != PyTuple_GET_SIZE(py_args))
        return PyErr_Format(PyExc_TypeError, "params and args differ in length");
    // The spare element keeps data() from being null when there are no parameters. With params
    // "IJ" the vector has 3 elements, of which the first 2 are filled.
    std::vector<jvalue> values(count + 1);
    for (size_t i = 0; i < count; ++i)
        if (!fill_jvalue(params[i], PyTuple_GET_ITEM(py_args, i), &values[i])) return nullptr;
    const jvalue* a = values.data();
    vdp_VDPEnv_vtab* vt = vt_of(e);
    vdp_JNIRef* t = ref_arg(target);
    vdp_JNIRef* k = ref_arg(klass);
    std::string f = family;
    if (f == "new") return py_of(vt->NewObjectA(e, t, method, a));
// Tests the result letter, then the family, and pastes Name into the entry's name: ('I', Int) with
// "static" calls CallStaticIntMethodA. An unknown family returns nothing here, so control runs on
// to the ValueError after the last use.
#define VDP_TEST_CALLS(L, Name)                                                          \
    if (ret[0] == L) {                                                                   \
        if (f == "virtual") return py_of(vt->Call##Name##MethodA(e, t, method, a));      \
        if (f == "nonvirtual")                                                           \
            return py_of(vt->CallNonvirtual##Name##MethodA(e, t, k, method, a));         \
        if (f == "static") return py_of(vt->CallStatic##Name##MethodA(e, t, method, a)); \
    }
    VDP_TEST_CALLS('L', Object)
    VDP_TEST_CALLS('Z', Boolean)
    VDP_TEST_CALLS('B', Byte)
    VDP_TEST_CALLS('C', Char)
    VDP_TEST_CALLS('S', Short)
    VDP_TEST_CALLS('I', Int)
    VDP_TEST_CALLS('J', Long)
    VDP_TEST_CALLS('F', Float)
    VDP_TEST_CALLS('D', Double)
    VDP_TEST_CALLS('V', Void)
#undef VDP_TEST_CALLS
    return PyErr_Format(PyExc_ValueError, "family %s, result %s", family, ret);
}

// throw_new(jni_class_name, message): leaves a Java exception pending, through raw JNI.
PyObject* throw_new(PyObject*, PyObject* args) {
    const char *name, *message;
    if (!PyArg_ParseTuple(args, "ss", &name, &message)) return nullptr;
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    jclass k = env->FindClass(name);
    if (!k) return PyErr_Format(PyExc_RuntimeError, "no class %s", name);
    // The exception stays pending on the calling thread on purpose, so that a later VDPEnv call
    // there meets it. DeleteLocalRef is one of the JNI functions permitted in that state.
    env->ThrowNew(k, message);
    env->DeleteLocalRef(k);
    Py_RETURN_NONE;
}

// raw_boolean_bytes(array_ref) -> the stored jboolean bytes, read through raw JNI.
PyObject* raw_boolean_bytes(PyObject*, PyObject* ref) {
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    auto array = static_cast<jbooleanArray>(ref_arg(ref)->obj);
    jsize n = env->GetArrayLength(array);
    // The region call copies the elements, so there is no buffer to release. The raw bytes show
    // whether a true element is stored as exactly 1, which a conversion to bool would hide.
    std::vector<jboolean> buf(n);
    env->GetBooleanArrayRegion(array, 0, n, buf.data());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buf.data()), n);
}

// capi_j2p_string(ref), capi_p2j_string(obj): the __pyx_capi__ string conversions.
PyObject* capi_j2p_string(PyObject*, PyObject* ref) {
    // The environment comes first, so without a virtual machine the error from env_or_raise is
    // reported and the capsule is not looked up.
    JNIEnv* env = env_or_raise();
    auto fn =
        env ? reinterpret_cast<vdp_j2p_string_fn>(capi_function("j2p_string", VDP_SIG_J2P_STRING))
            : nullptr;
    return fn ? fn(env, ref_arg(ref)) : nullptr;
}
PyObject* capi_p2j_string(PyObject*, PyObject* obj) {
    JNIEnv* env = env_or_raise();
    auto fn =
        env ? reinterpret_cast<vdp_p2j_string_fn>(capi_function("p2j_string", VDP_SIG_P2J_STRING))
            : nullptr;
    return fn ? py_of(fn(env, obj)) : nullptr;
}

// The monotonic clock does not jump when the system time is set, so differences between two
// readings are real durations. A reading of 2 s and 5 ns gives 2000000005.
long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// bench_vt_call_int(env, obj, method_id, n) -> ns for n CallIntMethodA through the table.
PyObject* bench_vt_call_int(PyObject*, PyObject* args) {
    PyObject *env_o, *obj, *mid;
    long long n;
    if (!PyArg_ParseTuple(args, "OOOL", &env_o, &obj, &mid, &n)) return nullptr;
    vdp_VDPEnv* e = env_arg(env_o);
    auto method = static_cast<jmethodID>(PyLong_AsVoidPtr(mid));
    // One test covers both steps above: a wrong env object and an ID that is not an int.
    if (!e || PyErr_Occurred()) return nullptr;
    vdp_VDPEnv_vtab* vt = vt_of(e);
    long long start = now_ns();
    for (long long i = 0; i < n; ++i) {
        // Null arguments mean that the method must take no parameters. The measured time includes
        // making and releasing a Python int for each result.
        PyObject* r = vt->CallIntMethodA(e, ref_arg(obj), method, nullptr);
        if (!r) return nullptr;
        Py_DECREF(r);
    }
    return PyLong_FromLongLong(now_ns() - start);
}

// bench_raw_call_int(obj, method_id, n, release_lock) -> ns for n raw JNI CallIntMethodA,
// optionally releasing the interpreter lock around each as the table does.
PyObject* bench_raw_call_int(PyObject*, PyObject* args) {
    PyObject *obj, *mid;
    long long n;
    int release;
    if (!PyArg_ParseTuple(args, "OOLp", &obj, &mid, &n, &release)) return nullptr;
    auto method = static_cast<jmethodID>(PyLong_AsVoidPtr(mid));
    JNIEnv* env = env_or_raise();
    if (!env || PyErr_Occurred()) return nullptr;
    // The handle is taken out before the clock starts, so the loop measures the call, the optional
    // lock handling and the exception check.
    jobject o = ref_arg(obj)->obj;
    long long start = now_ns();
    // volatile makes the compiler keep the store of each result, although the value is not used.
    volatile jint sink = 0;
    for (long long i = 0; i < n; ++i) {
        if (release) {
            // No Python API may be used until the lock is taken back, and the raw JNI call between
            // the two uses none.
            PyThreadState* save = PyEval_SaveThread();
            sink = env->CallIntMethodA(o, method, nullptr);
            PyEval_RestoreThread(save);
        } else {
            sink = env->CallIntMethodA(o, method, nullptr);
        }
        // Comes after the lock has been taken back, because PyErr_Format needs it.
        if (env->ExceptionCheck()) return PyErr_Format(PyExc_RuntimeError, "Java exception");
    }
    (void)sink;
    return PyLong_FromLongLong(now_ns() - start);
}

// The flag must fit how a function reads its second parameter: METH_O passes the argument itself,
// METH_VARARGS a tuple and METH_NOARGS null. The row of nulls ends the table.
PyMethodDef methods[] = {
    {"start_and_hand_over", start_and_hand_over, METH_VARARGS, nullptr},
    {"hand_over", hand_over, METH_NOARGS, nullptr},
    {"java_string", java_string, METH_O, nullptr},
    {"local_string", local_string, METH_O, nullptr},
    {"vt_global_ref", vt_global_ref, METH_O, nullptr},
    {"vt_weak_ref", vt_weak_ref, METH_O, nullptr},
    {"vt_return_ref_is_same", vt_return_ref_is_same, METH_O, nullptr},
    {"current_thread", current_thread, METH_NOARGS, nullptr},
    {"is_alive", is_alive, METH_O, nullptr},
    {"is_attached", is_attached, METH_NOARGS, nullptr},
    {"java_gc", java_gc, METH_NOARGS, nullptr},
    {"live_refs", live_refs, METH_NOARGS, nullptr},
    {"local_create_without_memory", local_create_without_memory, METH_O, nullptr},
    {"env_wrap", env_wrap, METH_NOARGS, nullptr},
    {"env_vtable_is_published", env_vtable_is_published, METH_O, nullptr},
    {"env_op", env_op, METH_VARARGS, nullptr},
    {"env_call", env_call, METH_VARARGS, nullptr},
    {"throw_new", throw_new, METH_VARARGS, nullptr},
    {"raw_boolean_bytes", raw_boolean_bytes, METH_O, nullptr},
    {"capi_j2p_string", capi_j2p_string, METH_O, nullptr},
    {"capi_p2j_string", capi_p2j_string, METH_O, nullptr},
    {"bench_vt_call_int", bench_vt_call_int, METH_VARARGS, nullptr},
    {"bench_raw_call_int", bench_raw_call_int, METH_VARARGS, nullptr},
    {"start_without_handover", start_without_handover, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Size -1 fits a module whose state, g_vm and g_real_env, lives in C globals.
PyModuleDef def = {PyModuleDef_HEAD_INIT,
                   "vardelpy_testext",
                   nullptr,
                   -1,
                   methods,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr};

}  // namespace

// Does not import java.vardelpy; that happens at the first function that goes through module_attr,
// so this extension can be loaded on its own.
PyMODINIT_FUNC PyInit_vardelpy_testext() { return PyModule_Create(&def); }
