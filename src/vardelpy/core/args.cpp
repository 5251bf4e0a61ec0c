/*
 * Sorts a call's positional tuple and keyword dict into one array indexed by parameter, stopping
 * with a TypeError at the first problem. Positionals are copied first and the remaining positional
 * slots cleared, then keywords are matched by name, and only then are the required slots checked,
 * since a keyword may fill them. The entries are borrowed from args and kwds and last only as long
 * as those do.
 */
#include "args.h"

namespace vdp {
namespace {

bool wrong_count(const Params& p, int required, Py_ssize_t given) {
    bool too_many = given > p.npos;
    // With npos 3 and required 1, five arguments read "at most 3" and none "at least 1"; with
    // required 3 both read "exactly 3".
    Py_ssize_t n = too_many ? p.npos : required;
    const char* how = required == p.npos ? "exactly" : too_many ? "at most" : "at least";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 p.func, how, n, n == 1 ? "" : "s", given);
    return false;
}

}  // namespace

bool parse_args(PyObject* args, PyObject* kwds, const Params& p, PyObject** out) {
    int required = p.nrequired < 0 ? p.npos : p.nrequired;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > p.npos) return wrong_count(p, required, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    for (int i = static_cast<int>(nargs); i < p.npos; ++i) out[i] = nullptr;
    if (kwds) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", p.func);
                return false;
            }
            int idx = -1;
            for (int i = 0; i < p.npos + p.nkwonly && idx < 0; ++i)
                if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) idx = i;
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             p.func, key);
                return false;
            }
            // A positional argument already took this slot. Keyword-only indexes start at npos,
            // which nargs cannot exceed here, so they never match.
            if (idx < nargs) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             p.func, key);
                return false;
            }
            out[idx] = value;
        }
    }
    for (int i = 0; i < required; ++i)
        if (!out[i]) return wrong_count(p, required, nargs);
    return true;
}

}  // namespace vdp
