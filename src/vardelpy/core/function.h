// The module's function type: every Python-level function of the module is one of these.
// It binds as a method when stored in a class (like a Python function), carries __module__
// "java.vardelpy", __qualname__, __defaults__ and __kwdefaults__, and is called through
// vectorcall with the arguments parsed into slots. The module-level helpers (globals, imports,
// capsules) are in module.h, included here for the functions' bodies.
#pragma once
#include "args.h"
#include "module.h"
#include "pyref.h"

namespace vdp {

// The body of a function. `a` holds one borrowed reference per declared parameter
// (positional-or-keyword parameters first, then keyword-only ones), defaults already applied.
// `varargs` is the tuple of extra positional arguments (or null without *args), `varkw` the
// dict of extra keywords (or null without **kwargs). Returns a new reference or null.
using FuncBody = PyObject* (*)(PyObject* const* a, PyObject* varargs, PyObject* varkw);

// A function's table, written with designated initializers, e.g.
//   const char* const jclass_params[] = {"clsname", "cls_dict"};
//   const FuncSpec jclass_spec = {.name = "jclass", .qualname = "jclass", .doc = kJclassDoc,
//                                 .body = jclass_body, .params = jclass_params};
struct FuncSpec {
    const char* name;
    const char* qualname;  // e.g. "JavaClass.__call__"; the traceback name too
    const char* doc;       // null for none
    FuncBody body;
    Names params;          // positional-or-keyword parameters
    Names kwonly;          // keyword-only parameters
    bool varargs = false;  // takes *args
    bool varkw = false;    // takes **kwargs
    // Leaves the traceback untouched on error: for functions that re-raise an exception as if
    // they were not there (the import hook).
    bool transparent = false;
};

PyTypeObject* function_type();
bool function_ready();

// Makes a function of fdef, which (with its parameter names) has static storage; `defaults` (a
// tuple for the trailing positional parameters) and `kwdefaults` (a dict) may be null.
PyObject* make_function(const FuncSpec* fdef, PyObject* defaults = nullptr,
                        PyObject* kwdefaults = nullptr);

// Makes a function and binds it in the module dict under fdef->name. Returns false on error.
bool def_function(const FuncSpec* fdef, PyObject* defaults = nullptr,
                  PyObject* kwdefaults = nullptr);

}  // namespace vdp
