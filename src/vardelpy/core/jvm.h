// The handed-over virtual machine, thread attachment and the stand-alone start.
#pragma once
#include <jni.h>

#include "pyref.h"

namespace vdp {

extern JavaVM* java_vm;           // null until set_jvm; never replaced
extern PyObject* class_loader;    // GlobalRef or None (borrowed from this variable)
extern jmethodID forName_method;  // null until set_jvm completes
// True in a child forked from a process whose virtual machine ran: its copy of the virtual
// machine is unusable, and get_jnienv refuses every Java operation.
extern bool jvm_forked;

// The calling thread's environment, attaching the thread if needed (a thread attached here gets
// class_loader as its context class loader); null with "JVM not set" (or "AttachCurrentThread
// failed: {}", or the fork message) set on failure.
JNIEnv* get_jnienv();

// Exported as "set_jvm" in __pyx_capi__. Returns None or null with an exception set.
extern "C" PyObject* set_jvm(JavaVM* vm);

// C-level stand-alone start.
PyObject* jvm_lib_path();
JavaVM* start_jvm();

// Module body of the jvm component (imports, detach) and of the main component's start-up
// function (vardelpy_init).
bool jvm_body();
bool vardelpy_init_body();
// Core statements of the main component: Thread patch and Thread_bootstrap_inner.
bool thread_body();

}  // namespace vdp
