// Small text helpers shared by the module, and the diagnostic crash functions.
#pragma once
#include "pyref.h"

namespace vdp {

// str -> its UTF-8 bytes; bytes -> itself; anything else AssertionError.
PyObject* str_for_c(PyObject* s);
// str -> itself; bytes -> decoded UTF-8; else AssertionError (when assertions are enabled).
PyObject* native_str(PyObject* s);
// cls.__module__ + "." + cls.__name__ (the bare name when the module is false).
PyObject* cls_fullname(PyObject* cls);
// The type's own dict (borrowed), or null with AssertionError/TypeError set. May return Py_None
// (borrowed) when the slot holds None.
PyObject* type_dict(PyObject* t);
// "<n> <word>" or "<n> <word>s".
PyObject* plural(PyObject* n, PyObject* word);
// The offset of the object slot (a `__slots__` entry) that `descr` describes, or 0 when descr is
// not one; slot_value reads that slot of an object (borrowed; null while the slot is unset).
Py_ssize_t slot_offset(PyObject* descr);
inline PyObject* slot_value(PyObject* obj, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// Module body of the utils component's text and diagnostic functions: native_str, crash,
// crash_jni, bound after what cast_body binds.
bool utils_body();

}  // namespace vdp
