// Calls of the JDK methods that look at their caller (Class.forName, Logger.getLogger,
// ServiceLoader.load ...). A JNI call from Python has no caller class, so these go through
// the bridge's com.vardel.python.CallerTrampoline, which makes a bridge class their caller.
// Which methods they are is decided once, when their JavaMethod is made.
#pragma once
#include <jni.h>

#include "../core/pyref.h"

namespace vdp {

// Whether calls of the reflected java.lang.reflect.Method (a wrapper) must go through the
// trampoline: 0 or 1. A bridge without the trampoline leaves every method on the direct path.
// Never raises.
int is_caller_sensitive(JNIEnv* env, PyObject* reflected);

// Calls the reflected method through the trampoline on target (a reference object, or null for
// a static method) with boxed (an array of n reference objects: every primitive argument
// already boxed). Returns the j2p of the result (a boxed primitive as its Python value, void as
// None), or null with the exception the method threw (as itself) set.
PyObject* call_caller_sensitive(JNIEnv* env, PyObject* reflected, PyObject* target,
                                PyObject* const* boxed, Py_ssize_t n);

}  // namespace vdp
