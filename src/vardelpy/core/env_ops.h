// Private to the environment layer: the object-creation, call and array entries of VDPEnv's
// table of C methods, which live with their templates in env_ops.cpp.
#pragma once
#include "vardelpy/capi.h"

namespace vdp {

void fill_ops_vtable(vdp_VDPEnv_vtab* vt);

}  // namespace vdp
