// Bound-method closures: allocation with a small free list, and the garbage-collector slots.
#include "bound.h"

#include <cstddef>

namespace vdp {
namespace {

// A closure is made at every attribute read and usually dropped after one call: a few are kept
// for reuse instead of going back to the allocator. All closure types share the layout.
constexpr int kFreeMax = 16;
BoundClosure* free_list[kFreeMax];
int free_count = 0;

int closure_traverse(PyObject* self, visitproc visit, void* arg) {
    for (PyObject* r : as_closure(self)->refs) Py_VISIT(r);
    return 0;
}

// A cleared closure (only reachable from a finalizer) must not call its function.
PyObject* cleared_vectorcall(PyObject*, PyObject* const*, size_t, PyObject*) {
    PyErr_SetString(PyExc_ReferenceError, "bound Java method was cleared");
    return nullptr;
}

int closure_clear(PyObject* self) {
    BoundClosure* c = as_closure(self);
    c->vectorcall = cleared_vectorcall;
    for (PyObject*& r : c->refs)
        if (r) Py_SETREF(r, Py_NewRef(Py_None));
    return 0;
}

void closure_dealloc(PyObject* self) {
    BoundClosure* c = as_closure(self);
    PyObject_GC_UnTrack(self);
    for (PyObject*& r : c->refs) Py_CLEAR(r);
    if (free_count < kFreeMax)
        free_list[free_count++] = c;
    else
        PyObject_GC_Del(self);
}

}  // namespace

PyObject* make_closure(PyTypeObject* type, vectorcallfunc fn, PyObject* a, PyObject* b,
                       PyObject* c) {
    BoundClosure* self;
    if (free_count) {
        self = free_list[--free_count];
        PyObject_Init(reinterpret_cast<PyObject*>(self), type);
    } else {
        self = PyObject_GC_New(BoundClosure, type);
        if (!self) return nullptr;
    }
    self->vectorcall = fn;
    self->refs[0] = Py_XNewRef(a);
    self->refs[1] = Py_XNewRef(b);
    self->refs[2] = Py_XNewRef(c);
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

bool closure_type_ready(PyTypeObject* type) {
    type->tp_basicsize = sizeof(BoundClosure);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type->tp_vectorcall_offset = offsetof(BoundClosure, vectorcall);
    type->tp_call = PyVectorcall_Call;
    type->tp_traverse = closure_traverse;
    type->tp_clear = closure_clear;
    type->tp_dealloc = closure_dealloc;
    return PyType_Ready(type) == 0;
}

}  // namespace vdp
