/* Public C interface of java.vardelpy.
 *
 * Native code outside the module reaches the module through two published tables:
 *  - the module attribute `__pyx_capi__`: a dict of capsules, one per exported function, each
 *    named by the exact C signature text given next to its typedef below;
 *  - the `__pyx_vtable__` capsule (no name) in the own dict of each extension type, holding the
 *    address of that type's table of C methods.
 *
 * The object layouts below are what those functions take and return. Every function returning
 * PyObject* (or a JNIRef pointer) returns a new reference, or NULL with a Python exception set.
 * Callers hold the interpreter lock.
 */
#ifndef VARDELPY_CAPI_H
#define VARDELPY_CAPI_H

#include <Python.h>
#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vdp_JNIRef;
struct vdp_GlobalRef;
struct vdp_LocalRef;
struct vdp_WeakRef;

/* C methods of JNIRef, in slot order. */
typedef struct vdp_JNIRef_vtab {
    /* A GlobalRef to the same object (the object itself for a GlobalRef). */
    struct vdp_GlobalRef* (*global_ref)(struct vdp_JNIRef* self);
    /* A WeakRef to the same object (the object itself for a WeakRef). */
    struct vdp_WeakRef* (*weak_ref)(struct vdp_JNIRef* self);
    /* A fresh local reference owned by the caller, or NULL for Java null. Never raises. */
    jobject (*return_ref)(struct vdp_JNIRef* self, JNIEnv* env);
} vdp_JNIRef_vtab;

typedef struct vdp_GlobalRef_vtab {
    vdp_JNIRef_vtab base;
    /* A new GlobalRef holding NewGlobalRef(obj); the caller keeps its own reference. */
    struct vdp_GlobalRef* (*create)(JNIEnv* env, jobject obj);
} vdp_GlobalRef_vtab;

typedef struct vdp_LocalRef_vtab {
    vdp_JNIRef_vtab base;
    /* A new LocalRef holding NewLocalRef(obj). */
    struct vdp_LocalRef* (*create)(JNIEnv* env, jobject obj);
    /* A new LocalRef taking over the local reference obj. */
    struct vdp_LocalRef* (*adopt)(JNIEnv* env, jobject obj);
} vdp_LocalRef_vtab;

typedef struct vdp_WeakRef_vtab {
    vdp_JNIRef_vtab base;
    /* A new WeakRef holding NewWeakGlobalRef(obj). */
    struct vdp_WeakRef* (*create)(JNIEnv* env, jobject obj);
} vdp_WeakRef_vtab;

/* struct __pyx_obj_4java_8vardelpy_JNIRef */
typedef struct vdp_JNIRef {
    PyObject_HEAD void* vtab; /* points to the type's table (vdp_JNIRef_vtab or a derived one) */
    jobject obj;              /* the reference held; NULL is Java null */
    int32_t hash_code;        /* cached identity hash; 0 means not computed */
} vdp_JNIRef;

typedef struct vdp_GlobalRef {
    vdp_JNIRef base;
} vdp_GlobalRef;

typedef struct vdp_LocalRef {
    vdp_JNIRef base;
    JNIEnv* env; /* the environment that made obj */
} vdp_LocalRef;

typedef struct vdp_WeakRef {
    vdp_JNIRef base;
} vdp_WeakRef;

struct vdp_VDPEnv;

/* C methods of VDPEnv, in slot order. `self` wraps the calling thread's JNIEnv (never use a
 * VDPEnv from another thread). Reference arguments hold a non-null reference unless stated;
 * reference results are new LocalRef objects of self's environment (a LocalRef holding nothing
 * for Java null). Methods returning PyObject* (or a reference object) give a new reference or
 * NULL with a Python exception set; a pending Java exception is turned into its Python form
 * where the method says "raises". jmethodID/jfieldID results are NULL on error. "None" results
 * are a new reference to None. The int results of the tests (IsAssignableFrom, IsSameObject,
 * IsInstanceOf) are 0 or 1 and never fail. */
typedef struct vdp_VDPEnv_vtab {
    /* A new VDPEnv around env. */
    struct vdp_VDPEnv* (*wrap)(JNIEnv* env);
    /* Class lookup by Java name, JNI slashed name or "L...;" form; cached per exact name. */
    struct vdp_GlobalRef* (*FindClass)(struct vdp_VDPEnv* self, PyObject* name);
    struct vdp_LocalRef* (*FindClass_JNI)(struct vdp_VDPEnv* self, PyObject* name);
    struct vdp_LocalRef* (*FindClass_ClassLoader)(struct vdp_VDPEnv* self, PyObject* name);
    int (*IsAssignableFrom)(struct vdp_VDPEnv* self, vdp_JNIRef* klass1, vdp_JNIRef* klass2);
    struct vdp_LocalRef* (*ExceptionOccurred)(struct vdp_VDPEnv* self);
    PyObject* (*ExceptionClear)(struct vdp_VDPEnv* self);
    /* Either reference may hold Java null. */
    int (*IsSameObject)(struct vdp_VDPEnv* self, vdp_JNIRef* a, vdp_JNIRef* b);
    /* Releases the interpreter lock around the JNI call; raises. */
    struct vdp_LocalRef* (*NewObjectA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, jmethodID method,
                                       const jvalue* args);
    struct vdp_LocalRef* (*GetObjectClass)(struct vdp_VDPEnv* self, vdp_JNIRef* obj);
    int (*IsInstanceOf)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, vdp_JNIRef* klass);
    /* name and definition: str or bytes. */
    jmethodID (*GetMethodID)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, PyObject* name,
                             PyObject* definition);

    /* Method calls release the interpreter lock around the JNI call and raise. Results: Object
     * a LocalRef; Boolean a bool; Byte, Short, Int, Long an int; Char a str of one UTF-16 unit;
     * Float, Double a float; Void None. */
    struct vdp_LocalRef* (*CallObjectMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                              jmethodID method, const jvalue* args);
    PyObject* (*CallBooleanMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                    const jvalue* args);
    PyObject* (*CallByteMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                 const jvalue* args);
    PyObject* (*CallCharMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                 const jvalue* args);
    PyObject* (*CallShortMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                  const jvalue* args);
    PyObject* (*CallIntMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                const jvalue* args);
    PyObject* (*CallLongMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                 const jvalue* args);
    PyObject* (*CallFloatMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                  const jvalue* args);
    PyObject* (*CallDoubleMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                   const jvalue* args);
    PyObject* (*CallVoidMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                                 const jvalue* args);

    /* Non-virtual calls: run the implementation that klass has. */
    struct vdp_LocalRef* (*CallNonvirtualObjectMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                                        vdp_JNIRef* klass, jmethodID method,
                                                        const jvalue* args);
    PyObject* (*CallNonvirtualBooleanMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                              vdp_JNIRef* klass, jmethodID method,
                                              const jvalue* args);
    PyObject* (*CallNonvirtualByteMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                           vdp_JNIRef* klass, jmethodID method, const jvalue* args);
    PyObject* (*CallNonvirtualCharMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                           vdp_JNIRef* klass, jmethodID method, const jvalue* args);
    PyObject* (*CallNonvirtualShortMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                            vdp_JNIRef* klass, jmethodID method,
                                            const jvalue* args);
    PyObject* (*CallNonvirtualIntMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                          vdp_JNIRef* klass, jmethodID method, const jvalue* args);
    PyObject* (*CallNonvirtualLongMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                           vdp_JNIRef* klass, jmethodID method, const jvalue* args);
    PyObject* (*CallNonvirtualFloatMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                            vdp_JNIRef* klass, jmethodID method,
                                            const jvalue* args);
    PyObject* (*CallNonvirtualDoubleMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                             vdp_JNIRef* klass, jmethodID method,
                                             const jvalue* args);
    PyObject* (*CallNonvirtualVoidMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* obj,
                                           vdp_JNIRef* klass, jmethodID method, const jvalue* args);

    jfieldID (*GetFieldID)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, PyObject* name,
                           PyObject* definition);
    jmethodID (*GetStaticMethodID)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, PyObject* name,
                                   PyObject* definition);

    struct vdp_LocalRef* (*CallStaticObjectMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass,
                                                    jmethodID method, const jvalue* args);
    PyObject* (*CallStaticBooleanMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass,
                                          jmethodID method, const jvalue* args);
    PyObject* (*CallStaticByteMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, jmethodID method,
                                       const jvalue* args);
    PyObject* (*CallStaticCharMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, jmethodID method,
                                       const jvalue* args);
    PyObject* (*CallStaticShortMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass,
                                        jmethodID method, const jvalue* args);
    PyObject* (*CallStaticIntMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, jmethodID method,
                                      const jvalue* args);
    PyObject* (*CallStaticLongMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, jmethodID method,
                                       const jvalue* args);
    PyObject* (*CallStaticFloatMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass,
                                        jmethodID method, const jvalue* args);
    PyObject* (*CallStaticDoubleMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass,
                                         jmethodID method, const jvalue* args);
    PyObject* (*CallStaticVoidMethodA)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, jmethodID method,
                                       const jvalue* args);

    jfieldID (*GetStaticFieldID)(struct vdp_VDPEnv* self, vdp_JNIRef* klass, PyObject* name,
                                 PyObject* definition);

    /* Arrays; the interpreter lock stays held. A Python int; leaves exceptions pending. */
    PyObject* (*GetArrayLength)(struct vdp_VDPEnv* self, vdp_JNIRef* array);
    /* length: a Python integer in the 32-bit range, not negative. */
    struct vdp_LocalRef* (*NewBooleanArray)(struct vdp_VDPEnv* self, PyObject* length);
    struct vdp_LocalRef* (*NewByteArray)(struct vdp_VDPEnv* self, PyObject* length);
    struct vdp_LocalRef* (*NewShortArray)(struct vdp_VDPEnv* self, PyObject* length);
    struct vdp_LocalRef* (*NewIntArray)(struct vdp_VDPEnv* self, PyObject* length);
    struct vdp_LocalRef* (*NewLongArray)(struct vdp_VDPEnv* self, PyObject* length);
    struct vdp_LocalRef* (*NewFloatArray)(struct vdp_VDPEnv* self, PyObject* length);
    struct vdp_LocalRef* (*NewDoubleArray)(struct vdp_VDPEnv* self, PyObject* length);
    struct vdp_LocalRef* (*NewCharArray)(struct vdp_VDPEnv* self, PyObject* length);
    /* Every element null. */
    struct vdp_LocalRef* (*NewObjectArray)(struct vdp_VDPEnv* self, PyObject* length,
                                           vdp_JNIRef* klass);
    /* NULL with an exception set when the elements cannot be had (nothing to release then). */
    jbyte* (*GetByteArrayElements)(struct vdp_VDPEnv* self, vdp_JNIRef* array);
    /* Never fails; leaves exceptions pending. Pass JNI_ABORT to free without copying back. */
    void (*ReleaseByteArrayElements)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jbyte* elems,
                                     jint mode);
    /* Element readers: the Python value of the element; raise. */
    PyObject* (*GetBooleanArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index);
    PyObject* (*GetByteArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index);
    PyObject* (*GetShortArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index);
    PyObject* (*GetIntArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index);
    PyObject* (*GetLongArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index);
    PyObject* (*GetFloatArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index);
    PyObject* (*GetDoubleArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index);
    PyObject* (*GetCharArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index);
    struct vdp_LocalRef* (*GetObjectArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array,
                                                  jint index);
    PyObject* (*SetByteArrayRegion)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint start,
                                    jint length, const jbyte* buf);
    /* Element writers: the value is converted (and range-checked) before anything is written;
     * None; raise. */
    PyObject* (*SetBooleanArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                        PyObject* value);
    PyObject* (*SetByteArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                     PyObject* value);
    PyObject* (*SetShortArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                      PyObject* value);
    PyObject* (*SetIntArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                    PyObject* value);
    PyObject* (*SetLongArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                     PyObject* value);
    PyObject* (*SetFloatArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                      PyObject* value);
    PyObject* (*SetDoubleArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                       PyObject* value);
    PyObject* (*SetCharArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                     PyObject* value);
    /* value: a reference object; one holding nothing stores null. */
    PyObject* (*SetObjectArrayElement)(struct vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                       vdp_JNIRef* value);

    /* Takes over the local reference obj; adopt_notnull raises "NULL object" for NULL. */
    struct vdp_LocalRef* (*adopt_notnull)(struct vdp_VDPEnv* self, jobject obj);
    struct vdp_LocalRef* (*adopt)(struct vdp_VDPEnv* self, jobject obj);
    /* Raises the pending Java exception, else Exception(message); always returns NULL. */
    PyObject* (*expect_exception)(struct vdp_VDPEnv* self, PyObject* message);
    /* None when no Java exception is pending; else clears it and raises it. */
    PyObject* (*check_exception)(struct vdp_VDPEnv* self);
} vdp_VDPEnv_vtab;

/* struct __pyx_obj_4java_8vardelpy_VDPEnv */
typedef struct vdp_VDPEnv {
    PyObject_HEAD void* vtab; /* points to the vdp_VDPEnv_vtab */
    JNIEnv* j_env; /* the environment of the thread that made the object; NULL until set */
} vdp_VDPEnv;

/* struct __pyx_opt_args_4java_8vardelpy_p2j: pass NULL for the default (autobox true). */
typedef struct vdp_p2j_opt_args {
    int32_t n; /* number of optional arguments that follow: 0 or 1 */
    int32_t autobox;
} vdp_p2j_opt_args;

/* The functions of __pyx_capi__, in table order, with their capsule names. */
/* "PyObject *(JNIEnv *, struct __pyx_obj_4java_8vardelpy_JNIRef *)" */
typedef PyObject* (*vdp_j2p_fn)(JNIEnv*, vdp_JNIRef*);
/* "PyObject *(JNIEnv *, struct __pyx_obj_4java_8vardelpy_JNIRef *)" */
typedef PyObject* (*vdp_j2p_string_fn)(JNIEnv*, vdp_JNIRef*);
/* "PyObject *(JNIEnv *, jobject)" */
typedef PyObject* (*vdp_j2p_pyobject_fn)(JNIEnv*, jobject);
/* "PyObject *(JNIEnv *, PyObject *, PyObject *, struct __pyx_opt_args_4java_8vardelpy_p2j
 * *__pyx_optional_args)": (env, definition, obj, optional args) */
typedef PyObject* (*vdp_p2j_fn)(JNIEnv*, PyObject*, PyObject*, vdp_p2j_opt_args*);
/* "struct __pyx_obj_4java_8vardelpy_JNIRef *(JNIEnv *, PyObject *)" */
typedef vdp_JNIRef* (*vdp_p2j_string_fn)(JNIEnv*, PyObject*);
/* "jobject (JNIEnv *, PyObject *)": NULL for None (no exception) or on failure (exception). */
typedef jobject (*vdp_p2j_pyobject_fn)(JNIEnv*, PyObject*);
/* "PyObject *(JNIEnv *, struct __pyx_obj_4java_8vardelpy_JNIRef *)" */
typedef PyObject* (*vdp_box_sig_fn)(JNIEnv*, vdp_JNIRef*);
/* "PyObject *(JavaVM *)" */
typedef PyObject* (*vdp_set_jvm_fn)(JavaVM*);

#define VDP_SIG_J2P "PyObject *(JNIEnv *, struct __pyx_obj_4java_8vardelpy_JNIRef *)"
#define VDP_SIG_J2P_STRING VDP_SIG_J2P
#define VDP_SIG_J2P_PYOBJECT "PyObject *(JNIEnv *, jobject)"
#define VDP_SIG_P2J                                 \
    "PyObject *(JNIEnv *, PyObject *, PyObject *, " \
    "struct __pyx_opt_args_4java_8vardelpy_p2j *__pyx_optional_args)"
#define VDP_SIG_P2J_STRING "struct __pyx_obj_4java_8vardelpy_JNIRef *(JNIEnv *, PyObject *)"
#define VDP_SIG_P2J_PYOBJECT "jobject (JNIEnv *, PyObject *)"
#define VDP_SIG_BOX_SIG VDP_SIG_J2P
#define VDP_SIG_SET_JVM "PyObject *(JavaVM *)"

#ifdef __cplusplus
}
#endif

#endif /* VARDELPY_CAPI_H */
