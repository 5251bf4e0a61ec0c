// The module's components: the steps of the init sequence that ready types and run bodies.
// Each returns false with a Python exception set on failure.
#pragma once
#include "pyref.h"

namespace vdp {

// Types, readied in order after the reference types and VDPEnv.
bool refs_init(PyObject* module);
bool env_init(PyObject* module);

// Module bodies, run in this order.
bool utils_body();      // text utilities, diagnostics
bool signature_body();  // jni_sig
bool env_body();        // class_ref_cache
bool jvm_body();        // platform, config, detach
bool vardelpy_init_body();

}  // namespace vdp
