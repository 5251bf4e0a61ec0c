// Value conversion between Python and Java: the conversion tables, boxing, p2j (Python value to
// what a JNI slot of a signature takes), j2p (Java reference to Python value), the PyObject
// bridge in both directions, and the entries of __pyx_capi__ built on them.
//
// All functions need the interpreter lock and the calling thread's JNIEnv; those returning
// PyObject* give a new reference, or null with the exception set and a traceback entry.
#pragma once
#include <jni.h>

#include "../core/pyref.h"
#include "model.h"
#include "vardelpy/capi.h"

namespace vdp {

// p2j for a signature whose first character `kind` the caller has already read (the fast
// path of method calls). `definition` is the whole signature.
PyObject* p2j_kind(JNIEnv* env, Py_UCS4 kind, PyObject* definition, PyObject* obj, bool autobox);

// Whether obj may become a Java array for a slot of `definition` (an array signature, or one of
// ARRAY_CONVERSIONS). 0, 1, or -1 with the exception set.
int assignable_to_array(JNIEnv* env, PyObject* definition, PyObject* obj);
// A reference object for obj as a Java array of element_type: null for None or a typed null,
// the array itself for an array wrapper, else a new array filled from the sequence.
PyObject* p2j_array(PyObject* element_type, PyObject* obj);

// A new local reference to the Java PyObject standing for obj; null for None (no exception)
// or on failure (exception set).
jobject p2j_pyobject(JNIEnv* env, PyObject* obj);
// The Python object a Java PyObject stands for (raw reference; null gives None).
PyObject* j2p_pyobject(JNIEnv* env, jobject obj);
// j2p of a reference the caller owns (and keeps): no reference object unless the result wraps it.
PyObject* j2p_jobject(JNIEnv* env, jobject obj);

// The JNI signature under which a value of the class klass (a reference object) travels as an
// object: a primitive class gives its box class's signature.
PyObject* box_sig(JNIEnv* env, PyObject* klass);

// p2j_box: a reference to a new box_name ("Long", "Character", ...) made from value, or None
// when that box class is not assignable to klass.
PyObject* p2j_box(JNIEnv* env, PyObject* klass, const char* box_name, PyObject* value);

// The slot classes of object parameters whose commonest arguments (plain str, int, float)
// convert without a class lookup, and the class of a parameter's signature.
constexpr char kSlotObject = 'O';  // java.lang.Object
constexpr char kSlotString = 'S';  // java.lang.String, java.lang.CharSequence
constexpr char kSlotOther = '-';
char slot_class(PyObject* sig);
// The conversion of a plain str (for either slot class) or, with autobox, a plain int or float
// (for an Object slot: a Long or a Double), as p2j would make it. Null without an error when
// the value is none of those for that slot.
PyObject* p2j_plain(JNIEnv* env, char slot, PyObject* obj, bool autobox);

// A new box object (LocalRef) for a primitive signature letter, made from a value that p2j
// accepted for that letter; the same checks apply as for storing the value in an argument.
PyObject* box_primitive(JNIEnv* env, char kind, PyObject* value);

// Fills args[i] from converted[i] for each of the n parameter kinds (first signature letters),
// with the width and range test of each primitive type. Returns 0, or -1 with the exception set
// (slots before the failing one keep their values).
int populate_args(const char* kinds, PyObject* const* converted, Py_ssize_t n, jvalue* args);

// Position of a letter in INT_TYPES ("JISB"), FLOAT_TYPES ("DF") or NUMERIC_TYPES ("DFJISB");
// -1 when absent.
int int_type_index(Py_UCS4 c);
int float_type_index(Py_UCS4 c);
int numeric_type_index(Py_UCS4 c);
// The simple name of the box class of a primitive letter ("I" -> "Integer"); null for others.
const char* box_name_of(Py_UCS4 c);

// __pyx_capi__ entries, typed as published.
extern "C" PyObject* capi_j2p(JNIEnv* env, vdp_JNIRef* ref);
extern "C" PyObject* capi_j2p_pyobject(JNIEnv* env, jobject obj);
extern "C" PyObject* capi_p2j(JNIEnv* env, PyObject* definition, PyObject* obj,
                              vdp_p2j_opt_args* opt);
extern "C" jobject capi_p2j_pyobject(JNIEnv* env, PyObject* obj);
extern "C" PyObject* capi_box_sig(JNIEnv* env, vdp_JNIRef* klass);

}  // namespace vdp
