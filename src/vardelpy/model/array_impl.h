// Internals shared by array.cpp (construction, element access, the classes) and array_seq.cpp
// (sequence behaviour). Only those two files include this.
#pragma once
#include <jni.h>

#include "../core/function.h"
#include "../core/pyref.h"
#include "model.h"

namespace vdp {
namespace array_impl {

// The wrapper's _vardelpy_this as a reference object (borrowed).
PyObject* array_this(PyObject* array);
// The element signature of an array class: its __name__ without the first character.
PyObject* element_sig_of(PyObject* cls);
// The first letter of the element signature in the class name of a wrapper (its second
// character), or 0.
Py_UCS4 element_kind(PyObject* array);
// The wrapper's _vardelpy_len (new reference).
PyObject* length_of(PyObject* self);
// The elements of a primitive array wrapper read in bulk, when no caller could tell that from
// reading them one by one. A new list; null without an exception when that does not apply, or
// with one on failure.
PyObject* snapshot(PyObject* self);

// JavaArray's sequence slots and methods, installed by the class creation.
Py_ssize_t JavaArray_len(PyObject* self);
PyObject* JavaArray_repr(PyObject* self);
PyObject* JavaArray_str(PyObject* self);
PyObject* JavaArray_richcompare(PyObject* self, PyObject* other, int op);
extern const FuncSpec bytes_spec;  // __bytes__
extern const FuncSpec add_spec;    // __add__
extern const FuncSpec radd_spec;   // __radd__

extern PyObject* g_chain;  // itertools.chain as imported at start-up; concat's fast path needs it

}  // namespace array_impl
}  // namespace vdp
