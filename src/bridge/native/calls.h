// What the call path of the native bridge shares across its files: the link to the module and
// the bridge classes, call sites, and the conversions of results and exceptions towards Java.
// Everything here runs with the interpreter lock held.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <jni.h>

#include <iterator>

#include "prim.h"
#include "pyref.h"
#include "vardelpy/capi.h"

namespace bridge {

// The primitive kinds, in the order of prim.h's table.
inline constexpr vdp::PrimInfo kPrimitives[] = {
#define BRIDGE_PRIMITIVE(K, Name, T, A, m, java, box) {K, java, box},
    VDP_PRIMITIVE_KINDS(BRIDGE_PRIMITIVE)
#undef BRIDGE_PRIMITIVE
};

// Owns a JNI global reference of the link. Only a link that fails half-way is ever destroyed,
// on the thread that was making it, whose env then deletes the reference.
template <class T>
class Global {
  public:
    Global() = default;
    ~Global() {
        if (ref_) env_->DeleteGlobalRef(ref_);
    }
    Global(const Global&) = delete;
    Global& operator=(const Global&) = delete;
    // Takes a new global reference to obj, once; false for a null obj or a failed NewGlobalRef.
    bool make(JNIEnv* env, jobject obj) {
        env_ = env;
        ref_ = static_cast<T>(obj ? env->NewGlobalRef(obj) : nullptr);
        return ref_ != nullptr;
    }
    T get() const { return ref_; }

  private:
    JNIEnv* env_ = nullptr;
    T ref_ = nullptr;
};

// What the calls need of the module and of the bridge classes, found once under the interpreter
// lock. A complete link is never freed: the module and the classes live as long as the process.
struct Link {
    vdp_j2p_fn j2p = nullptr;
    vdp_p2j_fn p2j = nullptr;
    vdp_p2j_string_fn p2j_string = nullptr;
    vdp_p2j_pyobject_fn p2j_pyobject = nullptr;
    vdp_LocalRef_vtab* local_ref = nullptr;
    vdp::Obj module_dict;
    vdp::Obj java_member_type;  // members of Java classes: never Python methods
    vdp::Obj jni_ref_type;
    vdp::Obj format_exception;   // traceback.format_exception
    jfieldID addr = nullptr;     // PyObject.addr
    jfieldID wrapper = nullptr;  // PyInvocationHandler.wrapper
    jfieldID site_name = nullptr, site_return = nullptr, site_owner = nullptr,
             site_required = nullptr, site_handle = nullptr;
    jmethodID site_bind = nullptr;  // CallSite.bind
    Global<jclass> py_exception;
    jmethodID py_exception_init = nullptr;
    Global<jclass> abstract_error;
    Global<jobject> not_defined;
    jmethodID class_get_name = nullptr;
    struct Box {
        const vdp::PrimInfo* prim = nullptr;
        Global<jclass> klass;
        jmethodID value_of = nullptr;
    } boxes[std::size(kPrimitives)];  // in the order of kPrimitives
};

// What one CallSite needs, made on its first call. The capsule owns the site, and the CallSite
// owns the capsule's reference: its Cleaner queues that for release once the CallSite is gone.
struct Site {
    Site() noexcept;
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    vdp::Obj name;     // interned str
    vdp::Obj sig;      // the return type's JNI signature
    vdp::Obj box_sig;  // for a primitive return type: its box class's signature
    vdp::Obj owner;    // str or None: the Java method, for messages
    char kind = 'L';   // 'V', a primitive letter, or 'L' for objects and arrays
    bool required = false;
    const Link::Box* box = nullptr;  // for a primitive return type
    PyObject* capsule = nullptr;     // the owner, whose reference the CallSite holds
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
// The raw bits of a primitive result, as CallSite's kinds box them; 0 with a Python exception
// set.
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

}  // namespace bridge
