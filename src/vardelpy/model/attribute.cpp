// Attribute access on Java classes and wrappers: the names that are never reflected, the hooks
// that reflect a member on its first use, and dir().
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/utils.h"
#include "class.h"

namespace vdp {
namespace {

PyObject* reserved = nullptr;  // set of str

bool check_name(PyObject* name) {
    if (PyUnicode_CheckExact(name)) return true;
    raise_arg_type("name", "str", name);
    return false;
}

bool is_internal(PyObject* name) {
    return PyUnicode_Tailmatch(name, VDP_ID("_vardelpy"), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// Names that reflection found nothing for, per proxy class. A Java class never changes, so the
// answer stands; and proxy objects read and write their own Python attributes on every call
// from Java, where asking Java again would cost tens of microseconds each time. Keyed by the
// class's address; an entry goes with its class (through a weak reference's callback).
PyObject* proxy_misses = nullptr;  // dict: int -> (weakref to the class, set of names)

PyObject* drop_misses(PyObject* key, PyObject*) {
    if (PyDict_DelItem(proxy_misses, key) < 0) PyErr_Clear();
    Py_RETURN_NONE;
}
PyMethodDef drop_misses_def = {"drop_misses", drop_misses, METH_O, nullptr};

// The set of misses of cls (borrowed), made when `make`; null without an error when none.
PyObject* misses_of(PyObject* cls, bool make) {
    if (!proxy_misses && !(proxy_misses = PyDict_New())) return nullptr;
    Obj key = Obj::steal(PyLong_FromVoidPtr(cls));
    PyObject* entry = key ? PyDict_GetItemWithError(proxy_misses, key.get()) : nullptr;
    if (entry || PyErr_Occurred() || !make) return entry ? PyTuple_GET_ITEM(entry, 1) : nullptr;
    Obj drop = Obj::steal(PyCFunction_New(&drop_misses_def, key.get()));
    Obj ref = Obj::steal(drop ? PyWeakref_NewRef(cls, drop.get()) : nullptr);
    Obj names = Obj::steal(ref ? PySet_New(nullptr) : nullptr);
    Obj made = Obj::steal(names ? PyTuple_Pack(2, ref.get(), names.get()) : nullptr);
    if (!made || PyDict_SetItem(proxy_misses, key.get(), made.get()) < 0) return nullptr;
    return names.get();  // the dict holds it
}

// Reflects `name` into cls's dict unless it is reserved or already there.
int reflection_test(PyObject* cls, PyObject* name) {
    PyObject* d = type_dict(cls);
    if (!d) return -1;
    if (d != Py_None) {
        if (PyDict_GetItemWithError(d, name)) return 0;
        if (PyErr_Occurred()) return -1;
    }
    int r = PySet_Contains(reserved, name);
    if (r) return r < 0 ? -1 : 0;
    int proxy = is_proxy_class(cls);
    if (proxy < 0) return -1;
    PyObject* known = proxy ? misses_of(cls, false) : nullptr;
    r = known ? PySet_Contains(known, name) : 0;
    if (r || PyErr_Occurred()) return r < 0 || PyErr_Occurred() ? -1 : 0;
    Obj member = Obj::steal(reflect_member(cls, name, true));
    if (!member) return -1;
    if (proxy && member.get() == Py_None) {
        PyObject* names = misses_of(cls, true);
        if (!names || PySet_Add(names, name) < 0) return -1;
    }
    return 0;
}

// ---- JavaClass ----

PyObject* JavaClass_getattro(PyObject* cls, PyObject* name) {
    if (!check_name(name) || reflection_test(cls, name) < 0)
        return VDP_FAIL("JavaClass.__getattribute__");
    PyObject* r = PyType_Type.tp_getattro(cls, name);
    if (!r) return VDP_FAIL("JavaClass.__getattribute__");
    return r;
}

int JavaClass_setattro(PyObject* cls, PyObject* name, PyObject* value) {
    if (!value) return PyType_Type.tp_setattro(cls, name, nullptr);  // deletion, as type's own
    if (!check_name(name) || reflection_test(cls, name) < 0)
        return VDP_FAIL_INT("JavaClass.__setattr__");
    Obj member = Obj::borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name));
    int r;
    if (member && PyObject_TypeCheck(member.get(), &JavaMemberType)) {
        r = Py_TYPE(member.get())->tp_descr_set(member.get(), Py_None, value);
    } else {
        r = PyType_Type.tp_setattro(cls, name, value);
    }
    if (r < 0) return VDP_FAIL_INT("JavaClass.__setattr__");
    return 0;
}

bool add_keys(PyObject* set, PyTypeObject* t) {
    PyObject* d = t->tp_dict;
    if (!d || !PyDict_Check(d)) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value))
        if (PySet_Add(set, key) < 0) return false;
    return true;
}

PyObject* JavaClass_dir_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* cls = a[0];
    Obj mro = Obj::steal(PyObject_GetAttr(cls, VDP_ID("__mro__")));
    Obj result = Obj::steal(mro ? PySet_New(nullptr) : nullptr);
    Obj it = Obj::steal(result ? PyObject_GetIter(mro.get()) : nullptr);
    Obj java_class = Obj::steal(it ? global(VDP_ID("JavaClass")) : nullptr);
    if (!java_class) return nullptr;
    while (Obj c = Obj::steal(PyIter_Next(it.get()))) {
        if (!PyType_Check(c.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro__ holds a non-type");
            return nullptr;
        }
        if (!add_keys(result.get(), reinterpret_cast<PyTypeObject*>(c.get()))) return nullptr;
        int java = PyObject_IsInstance(c.get(), java_class.get());
        int proxy = java > 0 ? is_proxy_class(c.get()) : 0;
        if (java < 0 || proxy < 0) return nullptr;
        if (!java || proxy) continue;
        Obj reflector = Obj::steal(get_reflector(c.get()));
        Obj names = Obj::steal(reflector ? PyObject_CallMethodNoArgs(reflector.get(), VDP_ID("dir"))
                                         : nullptr);
        Obj names_it = Obj::steal(names ? PyObject_GetIter(names.get()) : nullptr);
        if (!names_it) return nullptr;
        while (Obj n = Obj::steal(PyIter_Next(names_it.get()))) {
            Obj s = Obj::steal(PyObject_Str(n.get()));
            if (!s || PySet_Add(result.get(), s.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PySequence_List(result.get());
}
const char* const JavaClass_dir_params[] = {"cls"};
const FuncSpec JavaClass_dir_spec = {.name = "__dir__",
                                     .qualname = "JavaClass.__dir__",
                                     .body = JavaClass_dir_body,
                                     .params = JavaClass_dir_params};

// ---- JavaObject ----

PyObject* JavaObject_getattro(PyObject* self, PyObject* name) {
    if (!check_name(name) || reflection_test(reinterpret_cast<PyObject*>(Py_TYPE(self)), name) < 0)
        return VDP_FAIL("JavaObject.__getattribute__");
    PyObject* r = PyObject_GenericGetAttr(self, name);
    if (r) return r;
    if (PyErr_ExceptionMatches(PyExc_AttributeError) && is_internal(name)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyErr_Format(PyExc_AttributeError,
                     "'%.200s' object's superclass __init__ must be called before using it as a "
                     "Java object",
                     _PyType_Name(Py_TYPE(self)));
        _PyErr_ChainExceptions(type, value, tb);
    }
    return VDP_FAIL("JavaObject.__getattribute__");
}

int refuse_new_attribute(PyObject* self, PyObject* name) {
    Obj dict = Obj::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return -1;
    int stored = PyDict_Contains(dict.get(), name);
    if (stored <= 0) return stored;
    int proxy = is_proxy_class(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (proxy) return proxy < 0 ? -1 : 0;
    if (PyDict_DelItem(dict.get(), name) < 0) return -1;
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'",
                 _PyType_Name(Py_TYPE(self)), name);
    return -1;
}

// Whether the instance holds `name` (looked up as attribute access does, without the hooks).
int holds(PyObject* self, PyObject* name) {
    Obj v = Obj::steal(_PyObject_GenericGetAttrWithDict(self, name, nullptr, 1));
    return v ? 1 : PyErr_Occurred() ? -1 : 0;
}

// _vardelpy_this and _vardelpy_real_obj of a bound wrapper are its binding: another reference
// would let a non-virtual call reach JNI with an object of another class. set_this writes each
// once; a _vardelpy_real_obj that it has not written yet stays writable.
int refuse_rebinding(PyObject* self, PyObject* name) {
    bool this_name = PyUnicode_Compare(name, VDP_ID("_vardelpy_this")) == 0;
    if (!this_name && PyUnicode_Compare(name, VDP_ID("_vardelpy_real_obj")) != 0) return 0;
    int bound = holds(self, VDP_ID("_vardelpy_this"));
    if (bound > 0 && !this_name) bound = holds(self, name);
    if (bound <= 0) return bound;
    PyErr_Format(PyExc_TypeError, "%U of a bound Java object cannot be changed", name);
    return -1;
}

int JavaObject_setattro(PyObject* self, PyObject* name, PyObject* value) {
    bool internal = PyUnicode_CheckExact(name) && is_internal(name);
    if (internal && refuse_rebinding(self, name) < 0) return VDP_FAIL_INT("JavaObject.__setattr__");
    // Deletion is object's own (a field refuses it through its descriptor).
    if (!value) return PyObject_GenericSetAttr(self, name, nullptr);
    if (!check_name(name)) return VDP_FAIL_INT("JavaObject.__setattr__");
    if (PyUnicode_CompareWithASCIIString(name, "__class__") == 0) {
        // Another class would pair this Java object with members of a class it may not have.
        PyErr_SetString(PyExc_TypeError, "__class__ of a Java object cannot be changed");
        return VDP_FAIL_INT("JavaObject.__setattr__");
    }
    PyTypeObject* type = Py_TYPE(self);
    if (reflection_test(reinterpret_cast<PyObject*>(type), name) < 0)
        return VDP_FAIL_INT("JavaObject.__setattr__");
    // The member descriptors never touch the instance dict, so storing through one leaves
    // nothing there to refuse.
    Obj descr = Obj::borrow(_PyType_Lookup(type, name));
    if (PyObject_GenericSetAttr(self, name, value) < 0)
        return VDP_FAIL_INT("JavaObject.__setattr__");
    if (internal || (descr && PyObject_TypeCheck(descr.get(), &JavaMemberType))) return 0;
    if (refuse_new_attribute(self, name) < 0) return VDP_FAIL_INT("JavaObject.__setattr__");
    return 0;
}

PyObject* JavaObject_dir_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* self = a[0];
    Obj names = Obj::steal(PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    Obj result = Obj::steal(names ? PySet_New(names.get()) : nullptr);
    Obj dict = Obj::steal(result ? PyObject_GetAttr(self, VDP_ID("__dict__")) : nullptr);
    Obj keys = Obj::steal(dict ? PyMapping_Keys(dict.get()) : nullptr);
    if (!keys || _PySet_Update(result.get(), keys.get()) < 0) return nullptr;
    return PySequence_List(result.get());
}
const FuncSpec JavaObject_dir_spec = {.name = "__dir__",
                                      .qualname = "JavaObject.__dir__",
                                      .body = JavaObject_dir_body,
                                      .params = kSelfParams};

// __setattr__ and __delattr__ share one slot: CPython uses the function directly only when
// both descriptors of that slot carry it.
bool install_hooks(PyObject* cls, PyTypeObject* source, void* getattro, void* setattro,
                   const FuncSpec* dir_spec) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    return install(cls, "__getattribute__",
                   slot_wrapper(t, source, "__getattribute__", getattro)) &&
           install(cls, "__setattr__", slot_wrapper(t, source, "__setattr__", setattro)) &&
           install(cls, "__delattr__", slot_wrapper(t, source, "__delattr__", setattro)) &&
           install(cls, "__dir__", make_function(dir_spec));
}

}  // namespace

PyObject* reserved_attr_names() { return reserved; }

bool class_attr_is_type(PyTypeObject* type) {
    static PyObject* object_class = _PyType_Lookup(&PyBaseObject_Type, VDP_ID("__class__"));
    if (!object_class || _PyType_Lookup(type, VDP_ID("__class__")) != object_class) return false;
    if (type->tp_getattro == PyObject_GenericGetAttr) return true;
    if (type->tp_getattro != JavaObject_getattro) return false;
    int reserved_name = PySet_Contains(reserved, VDP_ID("__class__"));
    if (reserved_name < 0) PyErr_Clear();
    return reserved_name > 0;
}

int set_binding_attr(PyObject* self, PyObject* name, PyObject* value) {
    // JavaObject.__setattr__ stores an internal name as object.__setattr__ does.
    if (Py_TYPE(self)->tp_setattro == JavaObject_setattro)
        return PyObject_GenericSetAttr(self, name, value);
    return PyObject_SetAttr(self, name, value);
}

bool attribute_body() {
    Obj names = Obj::steal(PyObject_Dir(reinterpret_cast<PyObject*>(&PyType_Type)));
    Obj set = Obj::steal(names ? PySet_New(names.get()) : nullptr);
    if (!set) return false;
    for (const char* n : {"_vardelpy_j_klass", "_vardelpy_reflector", "_vardelpy_this",
                          "_vardelpy_real_obj", "_vardelpy_len"}) {
        Obj s = Obj::steal(PyUnicode_InternFromString(n));
        if (!s || PySet_Add(set.get(), s.get()) < 0) return false;
    }
    if (!set_global(VDP_ID("reserved_attr_names"), set.get())) return false;
    reserved = set.release();
    return true;
}

bool install_class_attribute_hooks(PyObject* java_class) {
    return install_hooks(java_class, &PyType_Type, reinterpret_cast<void*>(JavaClass_getattro),
                         reinterpret_cast<void*>(JavaClass_setattro), &JavaClass_dir_spec);
}

bool install_object_attribute_hooks(PyObject* java_object) {
    return install_hooks(java_object, &PyBaseObject_Type,
                         reinterpret_cast<void*>(JavaObject_getattro),
                         reinterpret_cast<void*>(JavaObject_setattro), &JavaObject_dir_spec);
}

}  // namespace vdp
