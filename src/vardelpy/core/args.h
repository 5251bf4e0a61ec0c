// Arguments of the hand-written tp_new and tp_init slots, parsed from a parameter list with the
// module's usual messages ("__init__() takes exactly 2 positional arguments (3 given)"), and the
// keyword matcher that the module's function type shares.
#pragma once
#include "pyref.h"

namespace vdp {

// A table of parameter names with static storage, its size taken from the array itself:
// `.params = member_params` for `const char* const member_params[] = {"cls", "name"};`.
struct Names {
    const char* const* names = nullptr;
    int n = 0;

    constexpr Names() = default;
    template <int N>
    constexpr Names(const char* const (&array)[N]) : names(array), n(N) {}
};

// The one parameter of a function that takes only `self`.
inline constexpr const char* const kSelfParams[] = {"self"};

struct Params {
    Names params;                   // positional-or-keyword parameters
    Names kwonly;                   // keyword-only parameters, each optional
    int nrequired = -1;             // leading positional parameters that are required; -1: all
    const char* func = "__init__";  // the name in messages
};

// Fills out[] (borrowed): positional slots not given are null, keyword-only slots not given
// stay as the caller set them. False with TypeError set.
bool parse_args(PyObject* args, PyObject* kwds, const Params& p, PyObject** out);

// The interned str objects of a parameter table's names, the positional-or-keyword ones then the
// keyword-only ones. The table is known by the addresses of its two arrays: the objects are made
// on first use and kept for the process (borrowed). Null with MemoryError set when making them
// fails.
PyObject* const* interned_names(Names params, Names kwonly);

// The position of the keyword `key` (a str) among n interned parameter names, or -1. Keywords
// written in source are interned, so addresses are compared first; the text only on a miss.
int keyword_index(PyObject* const* names, int n, PyObject* key);

}  // namespace vdp
