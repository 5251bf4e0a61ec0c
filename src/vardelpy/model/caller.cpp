/*
 * Finds out whether a Java method depends on its caller, and calls such methods through static
 * methods of a bridge class. Both entry points share one lazy lookup of that class and its method
 * IDs. The check treats any failure as "not sensitive" and clears the error, while the call
 * reports failures to its own caller.
 */
#include "caller.h"

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/refs.h"
#include "conversion.h"
#include "model.h"

namespace vdp {
namespace {

// Looked up on first use and kept for the process.
PyObject* trampoline_class = nullptr;  // GlobalRef
// The element type of the argument array built for each call.
PyObject* object_class = nullptr;      // GlobalRef
jmethodID is_sensitive_method = nullptr;
jmethodID invoke_method = nullptr;
// Set after one failed lookup, so that later checks answer 0 at once instead of searching for the
// class again.
bool trampoline_missing = false;

// The globals are assigned only after all four lookups succeed. invoke_method doubles as the
// "ready" flag, so a failure part way leaves nothing half set.
bool trampoline_ready(JNIEnv* env) {
    if (invoke_method) return true;
    Obj klass = Obj::steal(env::FindClass(env, VDP_ID("com.vardel.python.CallerTrampoline")));
    Obj object = Obj::steal(klass ? env::FindClass(env, VDP_ID("java.lang.Object")) : nullptr);
    if (!object) return false;
    jmethodID test = env::GetStaticMethodID(env, klass.get(), VDP_ID("isCallerSensitive"),
                                            VDP_ID("(Ljava/lang/reflect/Method;)Z"));
    jmethodID invoke =
        test ? env::GetStaticMethodID(
                   env, klass.get(), VDP_ID("invoke"),
                   VDP_ID("(Ljava/lang/reflect/Method;Ljava/lang/Object;[Ljava/lang/Object;)"
                          "Ljava/lang/Object;"))
             : nullptr;
    if (!invoke) return false;
    trampoline_class = klass.release();
    object_class = object.release();
    is_sensitive_method = test;
    invoke_method = invoke;
    return true;
}

}  // namespace

int is_caller_sensitive(JNIEnv* env, PyObject* reflected) {
    if (trampoline_missing) return 0;
    SavedError saved;
    if (!trampoline_ready(env)) {
        // Without the trampoline every method keeps its direct call.
        trampoline_missing = true;
        PyErr_Clear();
        // A failed lookup can leave a Java exception pending, and most JNI calls are not allowed
        // until it is cleared.
        env->ExceptionClear();
        return 0;
    }
    PyObject* this_ref = get_this(reflected);
    if (!this_ref || !is_ref(this_ref) || !ref_obj(this_ref)) {
        PyErr_Clear();
        return 0;
    }
    jboolean r = env->CallStaticBooleanMethod(static_cast<::jclass>(ref_obj(trampoline_class)),
                                              is_sensitive_method, ref_obj(this_ref));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return 0;
    }
    return r ? 1 : 0;
}

PyObject* call_caller_sensitive(JNIEnv* env, PyObject* reflected, PyObject* target,
                                PyObject* const* boxed, Py_ssize_t n) {
    if (!trampoline_ready(env)) return nullptr;
    PyObject* method_ref = get_this(reflected);
    if (!method_ref) return nullptr;
    if (!is_ref(method_ref)) {
        raise_cannot_convert(method_ref, "java.vardelpy.JNIRef");
        return nullptr;
    }
    Obj keep = Obj::borrow(method_ref);
    Obj count = Obj::steal(PyLong_FromSsize_t(n));
    // An array is made even when n is 0, because the trampoline takes the arguments as one
    // Object[]; two arguments give an Object[2].
    Obj array = Obj::steal(count ? env::NewObjectArray(env, count.get(), object_class) : nullptr);
    if (!array) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (env::SetObjectArrayElement(env, array.get(), static_cast<jint>(i), boxed[i]) < 0)
            return nullptr;
    jvalue args[3];
    // The order follows the trampoline's signature: Method, Object, Object[]. A static method has
    // no target and passes Java null.
    args[0].l = ref_obj(method_ref);
    args[1].l = target ? ref_obj(target) : nullptr;
    args[2].l = ref_obj(array.get());
    Obj r = Obj::steal(env::CallStaticMethodA(env, 'L', trampoline_class, invoke_method, args));
    return r ? j2p(env, r.get()) : nullptr;
}

}  // namespace vdp
