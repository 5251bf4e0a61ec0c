// The callables that the method descriptors' __get__ returns (bound methods, the getClass
// function of a class, bound overload sets): a vectorcall function and up to three references.
// One layout and one set of slots serves every such type; each type has its own name.
#pragma once
#include "../core/pyref.h"

namespace vdp {

struct BoundClosure {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* refs[3];  // what the function reads; unused ones are null
};

inline BoundClosure* as_closure(PyObject* o) { return reinterpret_cast<BoundClosure*>(o); }

// A new closure of `type` that calls fn; takes new references to a, b and c (each may be null).
// Returns null with MemoryError set when allocation fails.
PyObject* make_closure(PyTypeObject* type, vectorcallfunc fn, PyObject* a, PyObject* b,
                       PyObject* c = nullptr);

// Readies a closure type (its name set by the caller) with the shared slots.
bool closure_type_ready(PyTypeObject* type);

}  // namespace vdp
