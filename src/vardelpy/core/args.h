// Arguments of the hand-written tp_new and tp_init slots, parsed from a parameter list with the
// module's usual messages ("__init__() takes exactly 2 positional arguments (3 given)"), and the
// keyword matcher that the module's function type shares.
#pragma once
#include "pyref.h"

namespace vdp {

struct Params {
    // Positional-or-keyword names, then keyword-only names; static storage (see interned_names).
    const char* const* names;
    int npos;                       // positional-or-keyword parameters
    int nkwonly;                    // keyword-only parameters, each optional
    int nrequired = -1;             // leading positional parameters that are required; -1: all
    const char* func = "__init__";  // the name in messages
};

// Fills out[] (borrowed): positional slots not given are null, keyword-only slots not given
// stay as the caller set them. False with TypeError set.
bool parse_args(PyObject* args, PyObject* kwds, const Params& p, PyObject** out);

// The interned str objects of the n names of a parameter table with static storage, known by
// its address: made on first use and kept for the process (borrowed). Null with MemoryError set
// when making them fails.
PyObject* const* interned_names(const char* const* names, int n);

// The position of the keyword `key` (a str) among n interned parameter names, or -1. Keywords
// written in source are interned, so addresses are compared first; the text only on a miss.
int keyword_index(PyObject* const* names, int n, PyObject* key);

}  // namespace vdp
