// Test-only extension: plays the part of outside native code. It starts a virtual machine the
// way a Java host hands one over (JNI_CreateJavaVM, then the set_jvm capsule), and reaches the
// module only through __pyx_capi__ and the __pyx_vtable__ capsules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <jni.h>

#include <string>
#include <vector>

#include "vardelpy/capi.h"

namespace {

JavaVM* g_vm = nullptr;

PyObject* module_attr(const char* name) {
    PyObject* m = PyImport_ImportModule("java.vardelpy");
    if (!m) return nullptr;
    PyObject* r = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return r;
}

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

template <class T>
T* vtable_of(const char* type_name) {
    PyObject* type = module_attr(type_name);
    if (!type) return nullptr;
    PyObject* cap = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "__pyx_vtable__");
    T* vt = cap ? static_cast<T*>(PyCapsule_GetPointer(cap, nullptr)) : nullptr;
    if (!cap) PyErr_SetString(PyExc_KeyError, "__pyx_vtable__");
    Py_DECREF(type);
    return vt;
}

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
    auto set_jvm = reinterpret_cast<vdp_set_jvm_fn>(capi_function("set_jvm", VDP_SIG_SET_JVM));
    if (!set_jvm) return nullptr;
    return set_jvm(g_vm);
}

// start_and_hand_over(libjvm_path, [options]) -> result of set_jvm
PyObject* start_and_hand_over(PyObject*, PyObject* args) {
    const char* path;
    PyObject* options;
    if (!PyArg_ParseTuple(args, "sO!", &path, &PyList_Type, &options)) return nullptr;
    void* lib = dlopen(path, RTLD_NOW);
    if (!lib) return PyErr_Format(PyExc_OSError, "dlopen: %s", dlerror());
    using CreateFn = jint (*)(JavaVM**, void**, void*);
    auto create = reinterpret_cast<CreateFn>(dlsym(lib, "JNI_CreateJavaVM"));
    if (!create) return PyErr_Format(PyExc_OSError, "dlsym: %s", dlerror());
    std::vector<std::string> strs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(options); ++i) {
        const char* s = PyUnicode_AsUTF8(PyList_GET_ITEM(options, i));
        if (!s) return nullptr;
        strs.emplace_back(s);
    }
    std::vector<JavaVMOption> opts(strs.size());
    for (size_t i = 0; i < strs.size(); ++i) opts[i] = {const_cast<char*>(strs[i].c_str()), nullptr};
    JavaVMInitArgs init{JNI_VERSION_1_6, static_cast<jint>(opts.size()), opts.data(), JNI_FALSE};
    JNIEnv* env = nullptr;
    if (create(&g_vm, reinterpret_cast<void**>(&env), &init) != JNI_OK)
        return PyErr_Format(PyExc_RuntimeError, "JNI_CreateJavaVM failed");
    return hand_over(nullptr, nullptr);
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
    return reinterpret_cast<PyObject*>(vt->adopt(env, env->NewStringUTF(s)));
}

// vt_global_ref(ref), vt_weak_ref(ref): the JNIRef C methods through the object's own vtable.
PyObject* vt_global_ref(PyObject*, PyObject* ref) {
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
    bool fresh = r == nullptr || r != self->obj;
    if (r) env->DeleteLocalRef(r);
    return PyBool_FromLong(same && fresh);
}

// current_thread() -> GlobalRef of java.lang.Thread.currentThread() for the calling thread
PyObject* current_thread(PyObject*, PyObject*) {
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    jclass k = env->FindClass("java/lang/Thread");
    jmethodID m = env->GetStaticMethodID(k, "currentThread", "()Ljava/lang/Thread;");
    jobject t = env->CallStaticObjectMethod(k, m);
    auto* vt = vtable_of<vdp_GlobalRef_vtab>("GlobalRef");
    PyObject* r = vt ? reinterpret_cast<PyObject*>(vt->create(env, t)) : nullptr;
    env->DeleteLocalRef(t);
    env->DeleteLocalRef(k);
    return r;
}

// is_alive(thread_ref) -> Thread.isAlive()
PyObject* is_alive(PyObject*, PyObject* ref) {
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    jclass k = env->FindClass("java/lang/Thread");
    jmethodID m = env->GetMethodID(k, "isAlive", "()Z");
    jboolean alive = env->CallBooleanMethod(reinterpret_cast<vdp_JNIRef*>(ref)->obj, m);
    env->DeleteLocalRef(k);
    return PyBool_FromLong(alive);
}

// is_attached() -> whether the calling thread is attached to the virtual machine
PyObject* is_attached(PyObject*, PyObject*) {
    JNIEnv* env = nullptr;
    return PyBool_FromLong(g_vm && g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK);
}

// java_gc(): System.gc(), so weak references to unreachable objects clear
PyObject* java_gc(PyObject*, PyObject*) {
    JNIEnv* env = env_or_raise();
    if (!env) return nullptr;
    jclass k = env->FindClass("java/lang/System");
    jmethodID m = env->GetStaticMethodID(k, "gc", "()V");
    env->CallStaticVoidMethod(k, m);
    env->DeleteLocalRef(k);
    Py_RETURN_NONE;
}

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
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "vardelpy_testext", nullptr, -1, methods,
                   nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_vardelpy_testext() { return PyModule_Create(&def); }
