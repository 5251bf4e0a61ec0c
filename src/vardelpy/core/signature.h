// JNI type signatures: conversion between signatures, Java class names, Java source forms and
// the objects that designate a Java type. All functions need the interpreter lock and return a
// new reference, or null with a Python exception set (and a traceback entry).
#pragma once
#include <jni.h>

#include "pyref.h"

namespace vdp {

// Java class name ("int", "java.lang.String", "[B") -> signature ("I", "Ljava/lang/String;",
// "[B"). name must be a str.
PyObject* name_to_sig(PyObject* name);
// Signature -> Java source form ("[B" -> "byte[]"); ValueError "Invalid definition: '{}'".
// Iterative: any depth of "[" is fine.
PyObject* sig_to_java(PyObject* sig);
// Signature of the java.lang.Class held by the reference object klass (Class.getName, then
// name_to_sig). Exception "Class.getName failed" when getName gives null.
PyObject* klass_sig(JNIEnv* env, PyObject* klass);
// Signature of the run-time class of the object held by the reference object obj.
PyObject* object_sig(JNIEnv* env, PyObject* obj);
// Signature of any Java type designator (signature text, Java class, array class, typed-null
// class, primitive class of the package, java.lang.Class object); also the module function.
PyObject* jni_sig(PyObject* c);

// ValueError "Invalid signature '<sig>'"; returns null.
PyObject* invalid_signature(PyObject* sig);
// Whether sig (a str) is one of the types every array converts to: Object, Cloneable,
// Serializable.
bool is_array_conversion(PyObject* sig);

// Module body of the signature component: binds jni_sig.
bool signature_body();

}  // namespace vdp
