// Internals shared by conversion.cpp (tables, boxing, p2j) and j2p.cpp (Java to Python). Only
// those two files include this.
#pragma once
#include <jni.h>

#include <cassert>

#include "../core/prim.h"
#include "../core/pyref.h"
#include "vardelpy/capi.h"

namespace vdp {
namespace conversion_impl {

// One box class of java.lang and what conversion needs of it, looked up on first use.
struct Box {
    char prim;                  // signature letter of the primitive
    const char* name;           // simple name of the box class
    const char* prim_name;      // Java name of the primitive
    PyObject* klass = nullptr;  // GlobalRef, kept for the process
    jmethodID ctor = nullptr;
    jmethodID unbox = nullptr;
    jfieldID value = nullptr;  // what the unboxing method returns, read without calling Java
};

constexpr int kBoxCount = 8;
extern Box boxes[kBoxCount];  // in the order of UNBOX_METHODS

Box* box_for_prim(Py_UCS4 c);
// The box name of c, which must be a primitive letter.
inline const char* prim_box_name(Py_UCS4 c) {
    const PrimInfo* p = prim_info(c);
    assert(p);
    return p->box_name;
}
// The box's class and method IDs; false with the exception set when Java refuses.
bool box_ready(JNIEnv* env, Box* b);

// com.vardel.python.PyObject (GlobalRef) and its `addr` field, ready after pyobject_ready.
extern PyObject* pyobject_class;
extern jfieldID addr_field;
constexpr const char kPyObjectSig[] = "Lcom/vardel/python/PyObject;";
bool pyobject_ready(JNIEnv* env);

// A reference object argument of a __pyx_capi__ entry; false with TypeError set.
bool check_ref_arg(vdp_JNIRef* ref);

}  // namespace conversion_impl
}  // namespace vdp
