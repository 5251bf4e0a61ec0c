#include "module.h"

#include <cstdint>

#include "function.h"

namespace vdp {

PyObject* g_module = nullptr;
PyObject* g_module_dict = nullptr;
PyObject* g_builtins_dict = nullptr;

namespace {

// Module globals (and the `java` package's primitive classes) are read on every call: the module
// reads several at call time, so that rebinding one takes effect. A dict's version tag changes
// with every change to it, and no two states of any dicts share one: while a dict's tag stays,
// a name's last result there (a borrowed value the dict holds, or absence) still holds.
struct LookupSlot {
    PyObject* dict;  // compared by address only
    PyObject* name;  // owned, so that its address names no other string while it is here
    uint64_t version;
    PyObject* value;
};
constexpr int kLookupSlots = 256;
LookupSlot lookup_slots[kLookupSlots];

uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

}  // namespace

PyObject* dict_get_cached(PyObject* dict, PyObject* name) {
    // Both addresses pick the slot: the same name is read from more than one dict.
    uint64_t h = (reinterpret_cast<uintptr_t>(name) ^ (reinterpret_cast<uintptr_t>(dict) >> 3)) *
                 0x9E3779B97F4A7C15u;
    LookupSlot& slot = lookup_slots[h >> (64 - 8)];
    uint64_t version = dict_version(dict);
    if (slot.name == name && slot.dict == dict && slot.version == version) return slot.value;
    PyObject* v = PyDict_GetItemWithError(dict, name);
    // Only an exact str key: its hash and equality cannot run code that changes the dict.
    if ((v || !PyErr_Occurred()) && PyUnicode_CheckExact(name) && dict_version(dict) == version) {
        Py_INCREF(name);
        Py_XSETREF(slot.name, name);
        slot.dict = dict;
        slot.version = version;
        slot.value = v;
    }
    return v;
}

PyObject* global_borrowed(PyObject* name) { return dict_get_cached(g_module_dict, name); }

PyObject* global(PyObject* name) {
    PyObject* v = global_borrowed(name);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
    v = PyDict_GetItemWithError(g_builtins_dict, name);
    if (v) return Py_NewRef(v);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

bool import_global(const char* module, const char* name, const char* as) {
    Obj fromlist = Obj::steal(name ? Py_BuildValue("(s)", name) : PyTuple_New(0));
    if (!fromlist) return false;
    Obj m = Obj::steal(PyImport_ImportModuleLevel(module, g_module_dict, g_module_dict,
                                                  name ? fromlist.get() : nullptr, 0));
    if (!m) return false;
    Obj v = name ? Obj::steal(PyObject_GetAttrString(m.get(), name)) : m;
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %s", name);
        }
        return false;
    }
    return PyDict_SetItemString(g_module_dict, as ? as : (name ? name : module), v.get()) == 0;
}

bool publish_vtable(PyTypeObject* type, void* vtab) {
    Obj cap = Obj::steal(PyCapsule_New(vtab, nullptr, nullptr));
    return cap && PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", cap.get()) == 0;
}

bool set_global(PyObject* name, PyObject* value) {
    return PyDict_SetItem(g_module_dict, name, value) == 0;
}

PyObject* optional_global(PyObject* name) {
    PyObject* v = global_borrowed(name);
    return v == Py_None ? nullptr : v;
}

bool bind(const char* name, PyObject* value) {
    Obj v = Obj::steal(value);
    return v && PyDict_SetItemString(g_module_dict, name, v.get()) == 0;
}

bool install(PyObject* cls, const char* name, PyObject* value) {
    Obj v = Obj::steal(value);
    Obj key = Obj::steal(v ? PyUnicode_InternFromString(name) : nullptr);
    return key && PyType_Type.tp_setattro(cls, key.get(), v.get()) == 0;
}

PyObject* make_class(const char* name, PyObject* base, std::span<const FuncSpec* const> methods) {
    Obj dict = Obj::steal(PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), VDP_ID("__module__"), VDP_ID("java.vardelpy")) < 0)
        return nullptr;
    for (const FuncSpec* method : methods) {
        Obj f = Obj::steal(make_function(method));
        if (!f || PyDict_SetItemString(dict.get(), method->name, f.get()) < 0) return nullptr;
    }
    return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", name, base,
                                 dict.get());
}

}  // namespace vdp
