// The JNI environment layer: the VDPEnv type and the operations behind its C methods.
//
// Inside the module these functions are called directly with the calling thread's JNIEnv*;
// no VDPEnv object is made per operation. Reference arguments (klass, obj, array) are reference
// objects (JNIRef and kinds) holding a non-null reference unless stated. Results that are
// references come back as new LocalRef objects; primitive results as Python values. Every
// function returning PyObject* returns a new reference or null with a Python exception set;
// jmethodID/jfieldID results are null on error.
#pragma once
#include <jni.h>

#include "prim.h"
#include "pyref.h"
#include "vardelpy/capi.h"

namespace vdp {

// Same layout as the public vdp_VDPEnv.
struct VDPEnv {
    PyObject_HEAD void* vtab;
    JNIEnv* j_env;
};
extern PyTypeObject VDPEnvType;

// How a Java method is called: on the object's class, on a named class, or static.
enum Family { kVirtual, kNonvirtual, kStatic };

namespace env {

// A new VDPEnv around env (the `wrap` C method).
PyObject* wrap(JNIEnv* env);

// Class lookup with the process-wide class_ref_cache; returns a GlobalRef.
PyObject* FindClass(JNIEnv* env, PyObject* name);
PyObject* FindClass_JNI(JNIEnv* env, PyObject* name);
PyObject* FindClass_ClassLoader(JNIEnv* env, PyObject* name);

int IsAssignableFrom(JNIEnv* env, PyObject* klass1, PyObject* klass2);  // 0 or 1
PyObject* ExceptionOccurred(JNIEnv* env);
void ExceptionClear(JNIEnv* env);
int IsSameObject(JNIEnv* env, PyObject* a, PyObject* b);  // 0 or 1; either may hold null
PyObject* GetObjectClass(JNIEnv* env, PyObject* obj);
int IsInstanceOf(JNIEnv* env, PyObject* obj, PyObject* klass);  // 0 or 1

jmethodID GetMethodID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition);
jmethodID GetStaticMethodID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition);
jfieldID GetFieldID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition);
jfieldID GetStaticFieldID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition);

PyObject* adopt(JNIEnv* env, jobject obj);          // LocalRef.adopt
PyObject* adopt_notnull(JNIEnv* env, jobject obj);  // "NULL object" for null
// Raises the pending Java exception if any, else Exception(message). Always returns null.
PyObject* expect_exception(JNIEnv* env, const char* message);
// Raises the pending Java exception (as its Python wrapper) and returns -1; 0 when none.
// The test is inline: nothing pending costs one ExceptionCheck.
int raise_pending_exception(JNIEnv* env);  // clears, converts and raises; returns -1
inline int check_exception(JNIEnv* env) {
    return env->ExceptionCheck() ? raise_pending_exception(env) : 0;
}

// Object creation and calls: the interpreter lock is released around the JNI call only.
// `sig` is the JNI letter of the result type: 'L' (object; LocalRef), 'Z', 'B', 'C', 'S',
// 'I', 'J', 'F', 'D', 'V' (None).
PyObject* NewObjectA(JNIEnv* env, PyObject* klass, jmethodID method, const jvalue* args);
// The same, as a GlobalRef (no LocalRef object in between).
PyObject* NewObjectGlobal(JNIEnv* env, PyObject* klass, jmethodID method, const jvalue* args);
PyObject* CallMethodA(JNIEnv* env, char sig, PyObject* obj, jmethodID method, const jvalue* args);
PyObject* CallNonvirtualMethodA(JNIEnv* env, char sig, PyObject* obj, PyObject* klass,
                                jmethodID method, const jvalue* args);
PyObject* CallStaticMethodA(JNIEnv* env, char sig, PyObject* klass, jmethodID method,
                            const jvalue* args);

// Arrays (interpreter lock held). `sig` is the element letter ('Z','B','S','I','J','F','D','C').
PyObject* GetArrayLength(JNIEnv* env, PyObject* array);
PyObject* NewPrimitiveArray(JNIEnv* env, char sig, PyObject* length);
PyObject* NewObjectArray(JNIEnv* env, PyObject* length, PyObject* klass);
PyObject* GetArrayElement(JNIEnv* env, char sig, PyObject* array, jint index);
int SetArrayElement(JNIEnv* env, char sig, PyObject* array, jint index, PyObject* value);
PyObject* GetObjectArrayElement(JNIEnv* env, PyObject* array, jint index);
int SetObjectArrayElement(JNIEnv* env, PyObject* array, jint index, PyObject* value);
jbyte* GetByteArrayElements(JNIEnv* env, PyObject* array);
void ReleaseByteArrayElements(JNIEnv* env, PyObject* array, jbyte* elems, jint mode);
int SetByteArrayRegion(JNIEnv* env, PyObject* array, jint start, jint length, const jbyte* buf);

// Converts a primitive JNI value to its Python value by the result table.
PyObject* primitive_to_py(char sig, const jvalue& v);

// Stores value into the member of *out that the slot of signature letter `sig` uses, with the
// conversion and range test of an element writer (the store of an argument or field): 'Z' 0..255
// stored as 0 or 1, 'B'/'S'/'I'/'J' the signed width, 'F' check_range_float32, 'C'
// check_range_char, 'L' or '[' a reference object (its jobject, null for Java null; anything
// else TypeError "Cannot convert ... to java.vardelpy.JNIRef"). Nothing is stored on failure.
// Returns 0, or -1 with the exception set. Makes no JNI call.
int jvalue_from_py(char sig, PyObject* value, jvalue* out);

}  // namespace env

// Readies VDPEnv, publishes its vtable and binds it; env component body (class_ref_cache).
bool env_init();
bool env_body();

}  // namespace vdp
