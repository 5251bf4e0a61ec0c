// JNI reference objects: JNIRef and its kinds GlobalRef, LocalRef, WeakRef.
// Each owns exactly the one JNI reference in its `obj`; equality is Java identity and the hash
// is Java's identity hash code.
#pragma once
#include <jni.h>

#include "pyref.h"
#include "vardelpy/capi.h"

namespace vdp {

extern PyTypeObject JNIRefType, GlobalRefType, LocalRefType, WeakRefType;

inline bool is_ref(PyObject* o) { return PyObject_TypeCheck(o, &JNIRefType); }
// is_ref, testing the common kinds by identity first.
inline bool is_reference(PyObject* o) {
    return Py_IS_TYPE(o, &GlobalRefType) || Py_IS_TYPE(o, &LocalRefType) || is_ref(o);
}
inline jobject ref_obj(PyObject* r) { return reinterpret_cast<vdp_JNIRef*>(r)->obj; }
inline bool is_global_ref(PyObject* o) { return Py_IS_TYPE(o, &GlobalRefType); }

// All return a new reference, or null with a Python exception set.
// create: a new JNI reference of that kind to obj (the caller keeps its own); null obj gives an
// object holding nothing.
PyObject* GlobalRef_create(JNIEnv* env, jobject obj);
PyObject* WeakRef_create(JNIEnv* env, jobject obj);
PyObject* LocalRef_create(JNIEnv* env, jobject obj);
// Takes over the local reference obj (also null).
PyObject* LocalRef_adopt(JNIEnv* env, jobject obj);
// A LocalRef holding nothing: Java null.
PyObject* null_ref();

// The C methods (also reachable through the vtable).
PyObject* JNIRef_global_ref(PyObject* self);
PyObject* JNIRef_weak_ref(PyObject* self);
// A new local reference owned by the caller; null for Java null. Never raises.
jobject JNIRef_return_ref(PyObject* self, JNIEnv* env);

// Readies the four types, publishes their vtables and binds them in the module.
bool refs_init();

// Owns a JNI local reference for one scope on one thread.
class LocalGuard {
  public:
    LocalGuard(JNIEnv* env, jobject obj) : env_(env), obj_(obj) {}
    ~LocalGuard() {
        if (obj_) env_->DeleteLocalRef(obj_);
    }
    LocalGuard(const LocalGuard&) = delete;
    LocalGuard& operator=(const LocalGuard&) = delete;
    jobject get() const { return obj_; }
    jobject release() { return std::exchange(obj_, nullptr); }

  private:
    JNIEnv* env_;
    jobject obj_;
};

// Pushes a JNI local frame for one scope.
class LocalFrame {
  public:
    LocalFrame(JNIEnv* env, jint capacity) : env_(env), ok_(env->PushLocalFrame(capacity) == 0) {}
    ~LocalFrame() {
        if (ok_) env_->PopLocalFrame(nullptr);
    }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
    bool ok() const { return ok_; }

  private:
    JNIEnv* env_;
    bool ok_;
};

}  // namespace vdp
