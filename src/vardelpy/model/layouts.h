// The model's objects seen through their layouts (model.h, method.h): unchecked casts for the
// files that implement the types, which know what they hold.
#pragma once
#include "method.h"

namespace vdp {

inline PyObject* py(void* o) { return reinterpret_cast<PyObject*>(o); }
inline PyTypeObject* as_type(PyObject* o) { return reinterpret_cast<PyTypeObject*>(o); }
inline JavaMember* as_member(PyObject* o) { return reinterpret_cast<JavaMember*>(o); }
inline JavaSimpleMember* as_simple(PyObject* o) { return reinterpret_cast<JavaSimpleMember*>(o); }
inline JavaField* as_field(PyObject* o) { return reinterpret_cast<JavaField*>(o); }
inline JavaMethod* as_method(PyObject* o) { return reinterpret_cast<JavaMethod*>(o); }
inline JavaMethodObject* as_method_object(PyObject* o) {
    return reinterpret_cast<JavaMethodObject*>(o);
}

// Whether the method's name is the str `text`.
inline bool is_name(JavaMethod* m, const char* text) {
    PyObject* name = m->base.base.name;
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

}  // namespace vdp
