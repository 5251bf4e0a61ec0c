#include "function.h"

#include <structmember.h>

#include "args.h"
#include "errors.h"

namespace vdp {

namespace {

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FuncSpec* fdef;
    PyObject* const*
        param_names;  // fdef->params, then fdef->kwonly, interned (borrowed: kept for the process)
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;    // tuple or None
    PyObject* kwdefaults;  // dict or None
    PyObject* dict;
    PyObject* weaklist;
};

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

// Size of the slot array on function_vectorcall's stack. make_function refuses a spec with more
// parameters, so the call path indexes the array without a check.
constexpr int kMaxParams = 16;

// The argument slots of one call, as the body takes them.
struct Binding {
    PyObject* a[kMaxParams] = {};
    Obj varargs, varkw;
};

PyObject* too_many_positional(Function* f, Py_ssize_t given) {
    const FuncSpec* s = f->fdef;
    Py_ssize_t ndef = PyTuple_Check(f->defaults) ? PyTuple_GET_SIZE(f->defaults) : 0;
    int npos = s->params.n;
    Py_ssize_t nmin = npos - ndef;
    if (ndef > 0) {
        PyErr_Format(PyExc_TypeError,
                     "%U() takes from %zd to %d positional arguments but %zd were given", f->name,
                     nmin, npos, given);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given",
                     f->name, npos, npos == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    }
    return nullptr;
}

// The positional arguments into their slots, the extra ones into *args. False with TypeError
// set.
bool bind_positional(Function* f, PyObject* const* args, Py_ssize_t nargs, Binding& b) {
    const FuncSpec* s = f->fdef;
    int nparams = s->params.n;
    Py_ssize_t npos = nargs < nparams ? nargs : nparams;
    for (Py_ssize_t i = 0; i < npos; ++i) b.a[i] = args[i];
    if (nargs > nparams) {
        if (!s->varargs) return too_many_positional(f, nargs);
        b.varargs = Obj::steal(PyTuple_New(nargs - nparams));
        if (!b.varargs) return false;
        for (Py_ssize_t i = nparams; i < nargs; ++i)
            PyTuple_SET_ITEM(b.varargs.get(), i - nparams, Py_NewRef(args[i]));
    } else if (s->varargs) {
        b.varargs = Obj::steal(PyTuple_New(0));
        if (!b.varargs) return false;
    }
    return true;
}

// The keyword arguments (values, then names; no names for none) into their slots, the unknown
// ones into **kwargs.
bool bind_keywords(Function* f, PyObject* const* values, PyObject* kwnames, Binding& b) {
    const FuncSpec* s = f->fdef;
    if (s->varkw) {
        b.varkw = Obj::steal(PyDict_New());
        if (!b.varkw) return false;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int idx = keyword_index(f->param_names, s->params.n + s->kwonly.n, key);
        if (idx < 0) {
            if (!s->varkw) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                             f->name, key);
                return false;
            }
            if (PyDict_SetItem(b.varkw.get(), key, values[k]) < 0) return false;
            continue;
        }
        if (b.a[idx]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->name,
                         f->param_names[idx]);
            return false;
        }
        b.a[idx] = values[k];
    }
    return true;
}

// The defaults into the slots still empty.
bool bind_defaults(Function* f, PyObject* defaults, PyObject* kwdefaults, Binding& b) {
    const FuncSpec* s = f->fdef;
    int nparams = s->params.n;
    Py_ssize_t ndef = PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0;
    for (int i = 0; i < nparams; ++i) {
        if (b.a[i]) continue;
        Py_ssize_t d = i - (nparams - ndef);
        if (d < 0) {
            PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: '%U'",
                         f->name, f->param_names[i]);
            return false;
        }
        b.a[i] = PyTuple_GET_ITEM(defaults, d);
    }
    for (int i = nparams; i < nparams + s->kwonly.n; ++i) {
        if (b.a[i]) continue;
        PyObject* d =
            PyDict_Check(kwdefaults) ? PyDict_GetItem(kwdefaults, f->param_names[i]) : nullptr;
        if (!d) {
            PyErr_Format(PyExc_TypeError, "%U() missing 1 required keyword-only argument: '%U'",
                         f->name, f->param_names[i]);
            return false;
        }
        b.a[i] = d;
    }
    return true;
}

PyObject* traced(const FuncSpec* s, PyObject* r) {
    if (!r && !s->transparent) VDP_TB(s->qualname);
    return r;
}

// Any call that needs keywords, defaults, *args or **kwargs bound: out of line, so that the
// call with exactly the positional parameters stays short.
Py_NO_INLINE PyObject* binding_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                          PyObject* kwnames) {
    Function* f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Binding b;
    // The defaults may be replaced by the body; keep the ones in use alive.
    Obj defaults = Obj::borrow(f->defaults);
    Obj kwdefaults = Obj::borrow(f->kwdefaults);
    if (!bind_positional(f, args, nargs, b) || !bind_keywords(f, args + nargs, kwnames, b) ||
        !bind_defaults(f, defaults.get(), kwdefaults.get(), b))
        return nullptr;
    return traced(f->fdef, f->fdef->body(b.a, b.varargs.get(), b.varkw.get()));
}

// The vectorcall of a function with positional-or-keyword parameters only.
PyObject* positional_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    const FuncSpec* s = as_function(self)->fdef;
    if (PyVectorcall_NARGS(nargsf) != s->params.n || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return binding_vectorcall(self, args, nargsf, kwnames);
    return traced(s, s->body(args, nullptr, nullptr));
}

// Access through an instance yields a bound method; access through the class (obj null) yields the
// function itself.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    return 0;
}

int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    Function* f = as_function(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// A null value is a deletion and is refused like a non-string. Py_SETREF stores the new value
// before it releases the old one, whose destructor may run other code.
int set_str_attr(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&as_function(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&as_function(self)->qualname, v, "__qualname__");
}
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* v, void*) {
    if (v == nullptr) v = Py_None;
    if (v != Py_None && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_INCREF(v);
    Py_SETREF(as_function(self)->defaults, v);
    return 0;
}
PyObject* get_kwdefaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    if (v == nullptr) v = Py_None;
    if (v != Py_None && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_INCREF(v);
    Py_SETREF(as_function(self)->kwdefaults, v);
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Only the name and size are given here; function_ready fills the other slots by name.
PyTypeObject FunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "vardelpy_function",  // tp_name
    sizeof(Function),                                       // tp_basicsize
};

}  // namespace

PyTypeObject* function_type() { return &FunctionType; }

bool function_ready() {
    // The method descriptor flag lets the interpreter pass self as the first argument without
    // making a bound method, which gives the same result as binding through function_get.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    // Calls made with a tuple and a dict are converted to the vectorcall form, so arguments are
    // parsed in one place.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_descr_get = function_get;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_members = function_members;
    // Gives each function a __dict__, so that other code can set attributes on it, as thread_body
    // does with __wrapped_original__.
    FunctionType.tp_dictoffset = offsetof(Function, dict);
    FunctionType.tp_weaklistoffset = offsetof(Function, weaklist);
    return PyType_Ready(&FunctionType) == 0;
}

PyObject* make_function(const FuncSpec* fdef, PyObject* defaults, PyObject* kwdefaults) {
    if (fdef->params.n + fdef->kwonly.n > kMaxParams) {
        VDP_BROKEN("too many parameters");
        return nullptr;
    }
    PyObject* const* param_names = interned_names(fdef->params, fdef->kwonly);
    if (!param_names) return nullptr;
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (!f) return nullptr;
    bool positional_only = fdef->kwonly.n == 0 && !fdef->varargs && !fdef->varkw;
    f->vectorcall = positional_only ? positional_vectorcall : binding_vectorcall;
    f->fdef = fdef;
    f->param_names = param_names;
    f->name = PyUnicode_InternFromString(fdef->name);
    f->qualname = PyUnicode_FromString(fdef->qualname);
    f->module = PyUnicode_InternFromString("java.vardelpy");
    f->doc = fdef->doc ? PyUnicode_FromString(fdef->doc) : Py_NewRef(Py_None);
    f->defaults = Py_NewRef(defaults ? defaults : Py_None);
    f->kwdefaults = Py_NewRef(kwdefaults ? kwdefaults : Py_None);
    f->dict = nullptr;
    f->weaklist = nullptr;
    PyObject_GC_Track(f);
    if (!f->name || !f->qualname || !f->module || !f->doc) {
        Py_DECREF(f);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(f);
}

// The dict takes its own reference and f drops the local one on return. An earlier binding of the
// same name is replaced.
bool def_function(const FuncSpec* fdef, PyObject* defaults, PyObject* kwdefaults) {
    Obj f = Obj::steal(make_function(fdef, defaults, kwdefaults));
    return f && PyDict_SetItemString(g_module_dict, fdef->name, f.get()) == 0;
}

}  // namespace vdp
