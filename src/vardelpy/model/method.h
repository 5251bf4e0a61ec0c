// JavaMethod, the descriptor of one Java method or constructor, and JavaMultipleMethod, the
// descriptor of a set of overloads (overload.cpp). Both extend the contract layouts of model.h
// with fields of their own after them; code outside these files reads only the contract fields.
#pragma once
#include <jni.h>

#include "../core/pyref.h"
#include "model.h"

namespace vdp {

// C methods of JavaMethod, in slot order. `env` is a VDPEnv object; `args` a tuple;
// `converted` a list of p2j results, one per parameter.
struct JavaMethod_vtab {
    JavaSimpleMember_vtab base;
    PyObject* (*format_declaration)(JavaMethod* self);
    // (obj, arguments): the instance (None for static methods and constructors) and the
    // arguments with the instance removed and a variable-arity tail packed.
    PyObject* (*check_args)(JavaMethod* self, PyObject* env, PyObject* args);
    PyObject* (*call_constructor)(JavaMethod* self, PyObject* env, PyObject* converted);
    PyObject* (*call_virtual_method)(JavaMethod* self, PyObject* env, PyObject* obj,
                                     PyObject* converted);
    PyObject* (*call_nonvirtual_method)(JavaMethod* self, PyObject* env, PyObject* obj,
                                        PyObject* converted);
    PyObject* (*call_proxy_method)(JavaMethod* self, PyObject* env, PyObject* obj,
                                   PyObject* converted);
    PyObject* (*call_static_method)(JavaMethod* self, PyObject* env, PyObject* converted);
};

struct JavaMultipleMethod_vtab {
    JavaMember_vtab base;
    // The overloads applicable to args (a tuple) in one phase, as a list.
    PyObject* (*find_applicable)(JavaMultipleMethod* self, PyObject* env, PyObject* obj,
                                 PyObject* args, int autobox, int varargs);
    // The text of an overload error: fqn, msg, the argument types, the declarations.
    PyObject* (*overload_err)(JavaMultipleMethod* self, PyObject* msg, PyObject* args,
                              PyObject* methods);
};

// What a JavaMethod keeps beyond the contract fields.
struct JavaMethodObject {
    JavaMethod base;
    vectorcallfunc vectorcall;
    // bytes: the return signature's first letter, then each parameter's, then each parameter's
    // slot class (kSlotObject, kSlotString or kSlotOther); null until a construction has
    // completed, so a method without an ID is never called. Calls take their own reference, so a
    // re-run __init__ cannot pull it from under a call in progress.
    PyObject* kinds;
    // Whether the class derives from the Proxy global, as decided for proxy_seen (that global)
    // and proxy_cls (the class) at the type versions noted; recomputed when any of them changes.
    PyObject* proxy_seen;
    PyObject* proxy_cls;
    unsigned int proxy_versions[2];
    bool proxy_class;
    // Whether calls go through the caller trampoline (caller.h): a JDK method that looks at its
    // caller. Decided when the method is made from its reflected Method.
    bool caller_sensitive;
};

inline bool is_java_method(PyObject* o) { return PyObject_TypeCheck(o, &JavaMethodType); }

// Calls the method as JavaMethod.__call__(*args, virtual=virtual_) does; when `instance` is not
// null it stands before args (as a bound method prepends it).
PyObject* call_java_method(JavaMethodObject* m, PyObject* instance, PyObject* const* args,
                           Py_ssize_t nargs, bool virtual_);

// Binds m as JavaMethod.__get__(obj, objtype) would and calls the result with args; obj may be
// None. For a subclass that replaces __get__ or __call__ the replacement runs.
PyObject* bind_and_call(PyObject* m, PyObject* obj, PyObject* objtype, PyObject* const* args,
                        Py_ssize_t nargs);

// Calls an exact JavaMultipleMethod as its bound form from __get__(obj, objtype) calls it.
PyObject* call_multiple_method(PyObject* member, PyObject* obj, PyObject* objtype,
                               PyObject* const* args, Py_ssize_t nargs);

// The Java-style declaration text (format_declaration).
PyObject* format_declaration(PyObject* method);

// isinstance(obj, cls), skipping the __instancecheck__ call when cls's metaclass keeps type's.
int fast_isinstance(PyObject* obj, PyObject* cls);

// ---- shared by method.cpp and method_call.cpp ----

// obj._vardelpy_real_obj is not None (a view calls virtually): 0, 1, or -1 with the exception.
int is_view(PyObject* obj);
// The C methods 3 to 8 of JavaMethod's table.
PyObject* method_check_args(JavaMethod* self, PyObject* env, PyObject* args);
PyObject* method_call_constructor(JavaMethod* self, PyObject* env, PyObject* converted);
PyObject* method_call_virtual(JavaMethod* self, PyObject* env, PyObject* obj, PyObject* converted);
PyObject* method_call_nonvirtual(JavaMethod* self, PyObject* env, PyObject* obj,
                                 PyObject* converted);
PyObject* method_call_proxy(JavaMethod* self, PyObject* env, PyObject* obj, PyObject* converted);
PyObject* method_call_static(JavaMethod* self, PyObject* env, PyObject* converted);
bool method_call_init();

// Readies JavaMultipleMethod (overload.cpp), then the closure type of its bound methods;
// called by methods_init.
bool multiple_method_init(PyObject* module);
bool multiple_closure_ready();

}  // namespace vdp
