// What the call path of the native bridge shares across its files: the link to the module and
// the bridge classes, call sites, and the conversions of results and exceptions towards Java.
// Everything here runs with the interpreter lock held.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <jni.h>

#include "pyref.h"
#include "vardelpy/capi.h"

namespace bridge {

// What the calls need of the module and of the bridge classes, found once under the interpreter
// lock. Never freed: the module and the classes live as long as the process.
struct Link {
    vdp_j2p_fn j2p;
    vdp_p2j_fn p2j;
    vdp_p2j_string_fn p2j_string;
    vdp_p2j_pyobject_fn p2j_pyobject;
    vdp_LocalRef_vtab* local_ref;
    PyObject* module_dict;
    PyObject* java_member_type;  // members of Java classes: never Python methods
    PyObject* jni_ref_type;
    PyObject* format_exception;  // traceback.format_exception
    jfieldID addr;               // PyObject.addr
    jfieldID wrapper;            // PyInvocationHandler.wrapper
    jfieldID site_name, site_return, site_owner, site_required, site_handle;
    jclass py_exception;
    jmethodID py_exception_init;
    jclass abstract_error;
    jobject not_defined;
    jmethodID class_get_name;
    struct Box {
        jclass klass;
        jmethodID value_of;
    } boxes[8];  // in the order of kPrimitiveLetters
};

constexpr char kPrimitiveLetters[] = "ZBCSIJFD";

// What one CallSite needs, made on its first call.
struct Site {
    PyObject* name;     // interned str
    PyObject* sig;      // the return type's JNI signature
    PyObject* box_sig;  // for a primitive return type: its box class's signature
    PyObject* owner;    // str or None: the Java method, for messages
    char kind;          // 'V', a primitive letter, or 'L' for objects and arrays
    bool required;
};

// The link, made on first use (null with a Python or Java exception pending on failure), and
// the link once made (null before).
Link* link(JNIEnv* env, jclass calls);
Link* linked();
// The native part of a CallSite object, made on its first call. Null with an exception.
Site* site_of(JNIEnv* env, const Link& l, jobject site);

// A Python value for a Java object; the caller keeps its local reference.
PyObject* to_python(JNIEnv* env, const Link& l, jobject obj);
// A new local reference for a reference object that p2j gave; null for Java null (or, with the
// exception set, for anything else).
jobject to_java(JNIEnv* env, const Link& l, PyObject* ref);
// Throws a new Java exception unless one is pending already.
void throw_new(JNIEnv* env, const char* class_name, const char* message) noexcept;

// The Java result of a call: a new local reference (null for void and Java null), or null with
// a Python exception set.
jobject object_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result);
// The raw bits of a primitive result, as CallSite.box reads them; 0 with a Python exception set.
jlong raw_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result);
// Turns the pending Python exception into a pending Java one: a Java exception that reached
// Python goes back as itself, any other becomes a PyException holding it. Clears the Python
// one and always leaves a Java exception pending.
void throw_python_error(JNIEnv* env, const Link& l);

// ---- the call path (calls.cpp) ----

// The Python arguments of a call from Java: the receiver, then each Java argument as j2p gives
// it. Filled by fill_args.
class Args {
  public:
    // A Java method has at most 255 parameters; ProxyCalls takes any array, so it is checked.
    static constexpr int kMax = 255;
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args() {
        for (Py_ssize_t i = 0; i < n_; ++i) Py_DECREF(items_[i]);
    }
    PyObject** items() { return items_; }
    Py_ssize_t size() const { return n_; }

  private:
    friend bool fill_args(JNIEnv*, const Link&, PyObject*, jobjectArray, Args*);
    PyObject* items_[kMax + 1];
    Py_ssize_t n_ = 0;
};
// False with a Python exception set (a Java one may be pending too).
bool fill_args(JNIEnv* env, const Link& l, PyObject* self, jobjectArray args, Args* out);

// Whether this thread's native stack is too low for another call from Java into Python (the
// recursion limit alone does not see the Java frames in between).
bool stack_exhausted() noexcept;

// Every call from Java begins and ends with these. refuse_entry: the Java exception for an
// entry that the interpreter refused. leave_python, with the lock still held: a pending Python
// exception becomes the Java one and queued releases are done; true when the call failed.
void refuse_entry(JNIEnv* env) noexcept;
bool leave_python(JNIEnv* env) noexcept;

}  // namespace bridge
