// Native methods of PyObject (the Python reference that each Java handle owns) and of Python,
// and the release of every handle's reference at exit.
//
// This library is loaded by the JVM, not by Python, and is not linked against libpython: it
// resolves the C API against the interpreter already in the process. It may be called on any
// Java thread, including threads Python has never seen, and while Python is shutting down
// (interpreter.h says how that stays safe). No C++ exception may leave a JNI entry point.
#include <jni.h>

#include <cstdint>

#include "entry.h"
#include "pyref.h"

using vdp::Obj;

namespace {

// What closing every handle needs, taken from the first incref. Guarded by the interpreter lock.
JavaVM* g_vm = nullptr;
jclass g_py_object = nullptr;  // global reference
jmethodID g_close_all = nullptr;

// The Python side passes object addresses zero-extended to 64 bits.
PyObject* object_at(jlong addr) noexcept {
    return reinterpret_cast<PyObject*>(
        static_cast<std::uintptr_t>(static_cast<std::uint64_t>(addr)));
}

// Without a handle there is nothing to close; a failure here is retried by the next handle.
void note_handles(JNIEnv* env, jclass py_object) noexcept {
    if (g_close_all) return;
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK) return;
    jmethodID close_all = env->GetStaticMethodID(py_object, "closeAll", "()V");
    auto global = close_all ? static_cast<jclass>(env->NewGlobalRef(py_object)) : nullptr;
    if (!global) {
        env->ExceptionClear();
        return;
    }
    g_vm = vm;
    g_py_object = global;
    g_close_all = close_all;
}

}  // namespace

namespace bridge {

void close_handles() noexcept {
    if (!g_close_all) return;
    JNIEnv* env = nullptr;
    // The exiting thread is attached already unless a host started Python on a thread of its own.
    if (g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
    // Java is called with the lock held: closeAll waits for no lock that a thread waiting for
    // the interpreter lock holds, and the references it drops come back here (release_later).
    env->CallStaticVoidMethod(g_py_object, g_close_all);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
}

void drop_proxy_classes() noexcept {
    vdp::SavedError saved;
    Obj name = Obj::steal(PyUnicode_FromString("java.vardelpy"));
    Obj module = Obj::steal(name ? PyImport_GetModule(name.get()) : nullptr);
    PyObject* dict = module ? PyModule_GetDict(module.get()) : nullptr;
    PyObject* cache = dict ? PyDict_GetItemString(dict, "java_class_cache") : nullptr;
    PyObject* proxy_class = dict ? PyDict_GetItemString(dict, "ProxyClass") : nullptr;
    if (!cache || !PyDict_Check(cache) || !proxy_class || !PyType_Check(proxy_class)) {
        PyErr_Clear();
        return;
    }
    Obj keep = Obj::borrow(cache);
    Obj doomed = Obj::steal(PyList_New(0));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (doomed && PyDict_Next(cache, &pos, &key, &value)) {
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(proxy_class)) &&
            PyList_Append(doomed.get(), key) < 0)
            doomed.reset();
    }
    // Deleting may free a class, and its deallocators may run Python code: not while iterating.
    for (Py_ssize_t i = 0; doomed && i < PyList_GET_SIZE(doomed.get()); ++i)
        if (PyDict_DelItem(cache, PyList_GET_ITEM(doomed.get(), i)) < 0) PyErr_Clear();
    PyErr_Clear();
}

}  // namespace bridge

extern "C" {

// Refusing is safer than a handle that owns no reference: its address could outlive the object.
JNIEXPORT void JNICALL Java_com_vardel_python_PyObject_incref(JNIEnv* env, jclass klass,
                                                              jlong addr) noexcept {
    bridge::JavaEntry entry(env, bridge::JavaEntry::Refusal::thrown);
    if (!entry.ok()) return;
    Py_INCREF(object_at(addr));
    note_handles(env, klass);
}

// Called by Cleaner threads too, which must never wait for the interpreter lock: the release
// is queued. Once finalization has begun the reference is left to the end of the process.
JNIEXPORT void JNICALL Java_com_vardel_python_PyObject_decref(JNIEnv*, jclass,
                                                              jlong addr) noexcept {
    bridge::release_later(object_at(addr));
}

// Python.start. Without a running interpreter there is nothing to register yet: the first entry
// from Java registers the callback then.
JNIEXPORT void JNICALL Java_com_vardel_python_Python_registerExit(JNIEnv* env, jclass) noexcept {
    bridge::JavaEntry entry(env, bridge::JavaEntry::Refusal::silent);
    if (entry.ok()) bridge::register_exit();
}

}  // extern "C"
