// Typed views and typed nulls: the module function `cast`, the class `NoneCast` with one
// subclass per JNI signature, and the table that keeps the one typed null of each signature.
#pragma once
#include "../core/pyref.h"

namespace vdp {

// cast(cls, obj): the view of obj's Java object as the class or array type cls designates, or
// the typed null of that type when obj is None or a typed null. New reference or null.
PyObject* cast(PyObject* cls, PyObject* obj);

// The typed null of a class or array signature ("L...;" or "[..."), made on first use and kept
// for the process. Takes reflection_lock around the table lookup. New reference or null.
PyObject* typed_null(PyObject* sig);

// Module body of the typed-null part of the utils component: binds cast, NoneCast and
// none_cast_dict, and makes the table. Runs before utils_body.
bool cast_body();

}  // namespace vdp
