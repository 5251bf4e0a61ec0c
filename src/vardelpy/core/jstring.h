// Strings across JNI: always as UTF-16 code units in the host byte order, never in JNI's
// modified UTF-8, so characters outside the BMP, NULs and a leading BOM survive both ways.
// Both need the interpreter lock and return a new reference, or null with the exception set.
#pragma once
#include <jni.h>

#include "pyref.h"
#include "vardelpy/capi.h"

namespace vdp {

// The str of the java.lang.String held by the reference object ref (not null). A Java string
// holding an unpaired surrogate raises UnicodeDecodeError. Makes no exception check.
PyObject* j2p_string(JNIEnv* env, PyObject* ref);
// The same for a string reference itself (null raises as a failed read).
PyObject* j2p_jstring(JNIEnv* env, jstring s);
// A LocalRef of env to a new java.lang.String. str (or subclass) as it is, bytes (or subclass)
// decoded as ASCII; anything else TypeError "<type> object is not a string". A lone surrogate
// raises the strict codec's UnicodeEncodeError.
PyObject* p2j_string(JNIEnv* env, PyObject* s);

// The same, typed as published in __pyx_capi__.
extern "C" PyObject* capi_j2p_string(JNIEnv* env, vdp_JNIRef* ref);
extern "C" vdp_JNIRef* capi_p2j_string(JNIEnv* env, PyObject* s);

}  // namespace vdp
