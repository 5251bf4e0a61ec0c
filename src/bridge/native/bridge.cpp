// Native methods of the Java bridge classes (package com.vardel.python).
//
// This library is loaded by the JVM, not by Python, and is not linked against libpython: it
// resolves the C API against the interpreter already in the process. It may be called on any
// Java thread, including threads Python has never seen, and while Python is shutting down.
// No C++ exception may leave a JNI entry point.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <jni.h>

#include <cstdint>

namespace {

// Taking the interpreter lock on a thread other than the finalizing one, once finalization has
// begun, ends that thread inside CPython: never try it then. A tiny window remains between this
// test and the lock, which the C API gives no way to close.
bool python_usable() noexcept {
    if (!Py_IsInitialized()) {
        return false;
    }
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

class GilScope {
  public:
    GilScope() noexcept : state_(PyGILState_Ensure()) {}
    ~GilScope() { PyGILState_Release(state_); }
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;

  private:
    PyGILState_STATE state_;
};

// The Python side passes object addresses zero-extended to 64 bits.
PyObject* object_at(jlong addr) noexcept {
    return reinterpret_cast<PyObject*>(
        static_cast<std::uintptr_t>(static_cast<std::uint64_t>(addr)));
}

void throw_java(JNIEnv* env, const char* class_name, const char* message) noexcept {
    jclass klass = env->FindClass(class_name);
    if (klass == nullptr) {
        return;  // FindClass left its own exception pending.
    }
    env->ThrowNew(klass, message);
    env->DeleteLocalRef(klass);
}

}  // namespace

extern "C" {

// Refusing is safer than a handle that owns no reference: its address could outlive the object.
JNIEXPORT void JNICALL Java_com_vardel_python_PyObject_incref(JNIEnv* env, jclass,
                                                              jlong addr) noexcept {
    if (!python_usable()) {
        throw_java(env, "java/lang/IllegalStateException", "Python is not running");
        return;
    }
    GilScope gil;
    Py_INCREF(object_at(addr));
}

// Called by Cleaner threads too. After shutdown has begun the reference is left alone: the
// object may already be gone, and the process is ending.
JNIEXPORT void JNICALL Java_com_vardel_python_PyObject_decref(JNIEnv*, jclass,
                                                              jlong addr) noexcept {
    if (!python_usable()) {
        return;
    }
    GilScope gil;
    Py_DECREF(object_at(addr));
}

JNIEXPORT jobject JNICALL Java_com_vardel_python_PyInvocationHandler_invokePython(
    JNIEnv* env, jobject, jobject, jobject, jobjectArray) noexcept {
    throw_java(env, "java/lang/UnsupportedOperationException",
               "calls from Java into Python proxy objects are not supported yet");
    return nullptr;
}

}  // extern "C"
