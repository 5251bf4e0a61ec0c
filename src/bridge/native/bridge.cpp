// Native methods of PyObject: the Python reference that each Java handle owns.
//
// This library is loaded by the JVM, not by Python, and is not linked against libpython: it
// resolves the C API against the interpreter already in the process. It may be called on any
// Java thread, including threads Python has never seen, and while Python is shutting down
// (interpreter.h says how that stays safe). No C++ exception may leave a JNI entry point.
#include <jni.h>

#include <cstdint>

#include "interpreter.h"

namespace {

// The Python side passes object addresses zero-extended to 64 bits.
PyObject* object_at(jlong addr) noexcept {
    return reinterpret_cast<PyObject*>(
        static_cast<std::uintptr_t>(static_cast<std::uint64_t>(addr)));
}

}  // namespace

extern "C" {

// Refusing is safer than a handle that owns no reference: its address could outlive the object.
JNIEXPORT void JNICALL Java_com_vardel_python_PyObject_incref(JNIEnv* env, jclass,
                                                              jlong addr) noexcept {
    bridge::Entry entry;
    if (!entry.ok()) {
        jclass klass = env->FindClass("java/lang/IllegalStateException");
        if (klass) env->ThrowNew(klass, "Python is not running or is shutting down");
        return;
    }
    Py_INCREF(object_at(addr));
    if (bridge::releases_waiting()) bridge::drain_releases();
}

// Called by Cleaner threads too, which must never wait for the interpreter lock: the release
// is queued. After shutdown has begun the reference is left to the end of the process.
JNIEXPORT void JNICALL Java_com_vardel_python_PyObject_decref(JNIEnv*, jclass,
                                                              jlong addr) noexcept {
    bridge::release_later(object_at(addr));
}

}  // extern "C"
