// What the core needs from the layers above it.
//
// Layering: core/ sits below model/, proxy/ and importer/ and includes nothing from them; the
// module root (../vardelpy.cpp) wires the layers together. Where the core needs the class model
// (to wrap a Java exception, to find a class through the class loader, for the class rules of
// jni_sig), it calls through this table, which the upper layers fill in from their module
// bodies. A null entry means that layer has not loaded (yet): each call site keeps the
// behaviour of a module where that name is unbound.
//
// Direct calls (no module global involved): j2p, jclass, raise_held, setup_bootstrap,
// enable_import. set_jvm and vardelpy_init make their bridge classes through jclass directly.
//
// Calls that deliberately go through a rebindable module global, read at each call by the
// model's hook:
// - throwable: check_exception raises "bootstrap not complete" while the global `Throwable` is
//   None; the bootstrap's registry binds it in place of None, so the global is the record.
// - class_not_found, no_class_def_found: FindClass reports a ClassNotFoundException as
//   NoClassDefFoundError only once `ClassNotFoundException` is bound and not None (registered
//   the same way); whatever is bound under those names at the time is what is used.
// - class_klass: Class.forName is called on the class the bootstrap binds as `Class`, the one
//   global the whole class model finds java.lang.Class by; it is not there before the bootstrap.
// - type_sig, instance_sig: jni_sig is a module function, and module functions read the globals
//   they use (`JavaClass`, `JavaArray`, `NoneCast`, `jclass`) at each call, so a stand-in
//   bound there is honoured.
#pragma once
#include <jni.h>

#include "pyref.h"

namespace vdp {

struct Hooks {
    // The Python form of a Java object held by a reference object. New reference or null.
    PyObject* (*j2p)(JNIEnv* env, PyObject* ref);
    // The Python class for a Java class name. New reference or null.
    PyObject* (*jclass)(PyObject* name);
    // The `_vardelpy_j_klass` of the class model's Class (not yet checked). New reference or null.
    PyObject* (*class_klass)();
    // For a com.vardel.python.PyException (a Python exception that crossed Java), raises the
    // Python exception it holds and returns 1; 0 with nothing raised for any other throwable.
    int (*raise_held)(JNIEnv* env, jobject throwable);
    // Steps set_jvm runs after storing the virtual machine; false with an exception set.
    bool (*setup_bootstrap)();
    bool (*enable_import)();

    // Borrowed; null when unbound or None (an exception set only if the lookup failed).
    PyObject* (*throwable)();
    PyObject* (*class_not_found)();
    // New reference, or null with NameError when unbound.
    PyObject* (*no_class_def_found)();
    // jni_sig's rules for a type (Java classes, typed nulls) and for an instance (a
    // java.lang.Class object): new reference, or null with no exception when no rule applies.
    PyObject* (*type_sig)(PyObject* c);
    PyObject* (*instance_sig)(PyObject* c);
};

extern Hooks hooks;

}  // namespace vdp
