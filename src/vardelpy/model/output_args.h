// Copying back into the Python sequences passed for array parameters what Java left in the
// arrays made from them.
#pragma once
#include <jni.h>

#include "../core/pyref.h"

namespace vdp {

// Copies the Java array held by `ref` (made from `arg` for a parameter of array signature
// `sig`) back into arg. Only elements whose value Java changed are written, so the others keep
// their object, type and identity; nested sequences are compared, and written, by content.
// Bytes go back as 0..255 into bytes-like mutable sequences. A sequence that cannot take the
// new contents element by element gets the whole array by slice assignment, whose TypeError
// (an immutable sequence) is ignored. Returns 0, or -1 with the exception set.
int copy_back(JNIEnv* env, PyObject* sig, PyObject* arg, PyObject* ref);

}  // namespace vdp
