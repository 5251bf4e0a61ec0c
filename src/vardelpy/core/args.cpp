#include "args.h"

namespace vdp {
namespace {

// One parameter table's interned names. Never freed: the tables live for the process.
struct InternedTable {
    Names params, kwonly;
    PyObject** interned;
    InternedTable* next;
};
InternedTable* interned_tables = nullptr;

bool same(Names a, Names b) { return a.names == b.names && a.n == b.n; }

bool wrong_count(const Params& p, int required, Py_ssize_t given) {
    int npos = p.params.n;
    bool too_many = given > npos;
    Py_ssize_t n = too_many ? npos : required;
    const char* how = required == npos ? "exactly" : too_many ? "at most" : "at least";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 p.func, how, n, n == 1 ? "" : "s", given);
    return false;
}

}  // namespace

PyObject* const* interned_names(Names params, Names kwonly) {
    static PyObject* const none[1] = {nullptr};
    int n = params.n + kwonly.n;
    if (n == 0) return none;
    for (InternedTable* t = interned_tables; t; t = t->next)
        if (same(t->params, params) && same(t->kwonly, kwonly)) return t->interned;
    PyObject** interned = static_cast<PyObject**>(PyMem_Calloc(n, sizeof(PyObject*)));
    auto* table = static_cast<InternedTable*>(PyMem_Calloc(1, sizeof(InternedTable)));
    bool ok = interned && table;
    for (int i = 0; ok && i < n; ++i) {
        const char* name = i < params.n ? params.names[i] : kwonly.names[i - params.n];
        ok = (interned[i] = PyUnicode_InternFromString(name)) != nullptr;
    }
    if (!ok) {
        for (int i = 0; interned && i < n; ++i) Py_XDECREF(interned[i]);
        PyMem_Free(interned);
        PyMem_Free(table);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    *table = {params, kwonly, interned, interned_tables};
    interned_tables = table;
    return interned;
}

int keyword_index(PyObject* const* names, int n, PyObject* key) {
    for (int i = 0; i < n; ++i)
        if (names[i] == key) return i;
    for (int i = 0; i < n; ++i)
        if (PyUnicode_Compare(key, names[i]) == 0) return i;
    return -1;
}

bool parse_args(PyObject* args, PyObject* kwds, const Params& p, PyObject** out) {
    int npos = p.params.n;
    int required = p.nrequired < 0 ? npos : p.nrequired;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > npos) return wrong_count(p, required, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    for (int i = static_cast<int>(nargs); i < npos; ++i) out[i] = nullptr;
    if (kwds && PyDict_GET_SIZE(kwds)) {
        int total = npos + p.kwonly.n;
        PyObject* const* names = interned_names(p.params, p.kwonly);
        if (!names) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", p.func);
                return false;
            }
            int idx = keyword_index(names, total, key);
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             p.func, key);
                return false;
            }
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
