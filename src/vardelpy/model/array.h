// Java arrays: jarray (one Python class per array type, kept in java_class_cache under "[" and
// the element signature), the metaclass ArrayClass and JavaArray, the first base of every
// array class, which gives array wrappers their construction and sequence behaviour.
#pragma once
#include <jni.h>

#include "../core/pyref.h"
#include "model.h"

namespace vdp {

// The element at index of the array wrapper `array`, read by the element signature of its
// class. The caller has tested the index.
PyObject* array_get(PyObject* array, jint index);
// Stores value at index, converted for the run-time element type of the Java array. Returns
// 0, or -1 with the exception set.
int array_set(PyObject* array, jint index, PyObject* value);

}  // namespace vdp
