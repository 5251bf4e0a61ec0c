// Arguments of the hand-written tp_new and tp_init slots, parsed from a parameter list with the
// module's usual messages ("__init__() takes exactly 2 positional arguments (3 given)").
#pragma once
#include "pyref.h"

namespace vdp {

struct Params {
    const char* const* names;       // positional-or-keyword names, then keyword-only names
    int npos;                       // positional-or-keyword parameters
    int nkwonly;                    // keyword-only parameters, each optional
    int nrequired = -1;             // leading positional parameters that are required; -1: all
    const char* func = "__init__";  // the name in messages
};

// Fills out[] (borrowed): positional slots not given are null, keyword-only slots not given
// stay as the caller set them. False with TypeError set.
bool parse_args(PyObject* args, PyObject* kwds, const Params& p, PyObject** out);

}  // namespace vdp
