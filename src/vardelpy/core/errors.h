// Error helpers: traceback entries and the module's shared error texts.
#pragma once
#include <cassert>

#include "pyref.h"

namespace vdp {

// Adds the traceback entry "java.vardelpy.<qualname>" at file:line to the pending exception.
void add_traceback(const char* qualname, const char* file, int line);
#define VDP_TB(qualname) ::vdp::add_traceback((qualname), __FILE__, __LINE__)
// The same entry, then the error value of the calling function, for `return VDP_FAIL(...);`.
// Macros, so that the entry names the caller's file and line.
#define VDP_FAIL(qualname) (VDP_TB(qualname), nullptr)
#define VDP_FAIL_INT(qualname) (VDP_TB(qualname), -1)
#define VDP_FAIL_BOOL(qualname) (VDP_TB(qualname), false)

// TypeError "Cannot convert %.200s to %.200s" (type name of obj, expected full type name).
void raise_cannot_convert(PyObject* obj, const char* expected);
// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void raise_arg_type(const char* argname, const char* expected, PyObject* got);

// A broken internal invariant (a fault of this module, never of its input): an assertion failure
// where assertions are on, else SystemError(text), so that nothing goes on past it.
#define VDP_BROKEN(text) (assert(!(text)), PyErr_SetString(PyExc_SystemError, (text)))

// None for a JNI helper's 0, null (its exception set) for -1.
inline PyObject* none_or_null(int r) { return r < 0 ? nullptr : Py_NewRef(Py_None); }

// Raises a plain Exception with the given text; returns nullptr for convenience.
PyObject* raise_exception(const char* text);

// Reports the pending exception through the unraisable hook under "java.vardelpy.<where>".
void write_unraisable(const char* where);

}  // namespace vdp
