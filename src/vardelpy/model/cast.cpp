#include "cast.h"

#include "../core/errors.h"
#include "../core/function.h"
#include "../core/signature.h"
#include "class.h"

namespace vdp {
namespace {

// The one none_cast_dict instance. Not a module attribute; never emptied.
PyObject* none_cast_table = nullptr;

const char kCastDoc[] =
    "Returns a view of a Java object as another Java type, or a typed null.\n"
    "\n"
    "    `cls` must be a class made by :any:`jclass` or :any:`jarray`, or the JNI type signature\n"
    "    of a class or array type. `obj` must be a Java object assignable to that type, or `None`\n"
    "    (standing for Java `null`); anything else raises `TypeError`.\n"
    "\n"
    "    Use it where Java code would write a cast expression `(Type) obj`. The result differs\n"
    "    from `obj` in two ways:\n"
    "\n"
    "    * Its members are those of the new type.\n"
    "    * Passing it to a method may choose a different overload.\n"
    "    ";

// Looks only at the first character: "Ljava/lang/String;" and "[I" pass, while "I", an empty
// string and anything that is not a str do not.
bool is_class_or_array_sig(PyObject* sig) {
    if (!PyUnicode_Check(sig) || PyUnicode_GET_LENGTH(sig) == 0) return false;
    Py_UCS4 c = PyUnicode_READ_CHAR(sig, 0);
    return c == 'L' || c == '[';
}

// Calls cls(instance=ref): the instance path of the class's metaclass, so that array classes
// set their length as well.
PyObject* call_with_instance(PyObject* cls, PyObject* ref) {
    // Built once and kept for the process, since the keyword is the same in every call.
    static PyObject* kwnames = Py_BuildValue("(O)", VDP_ID("instance"));
    if (!kwnames) return nullptr;
    // The empty first slot backs PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee overwrite
    // the element before its arguments for a while. The positional count is 0; ref is passed by
    // keyword.
    PyObject* args[2] = {nullptr, ref};
    return PyObject_Vectorcall(cls, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

PyObject* cast_fn(PyObject* const* a, PyObject*, PyObject*) { return cast(a[0], a[1]); }

// Shows the expression that would make the value, such as cast('Ljava/lang/String;', None).
PyObject* NoneCast_repr(PyObject* const* a, PyObject*, PyObject*) {
    Obj sig = Obj::steal(PyObject_GetAttr(a[0], VDP_ID("sig")));
    if (!sig) return nullptr;
    return PyUnicode_FromFormat("cast('%S', None)", sig.get());
}

// Makes a typed null false in a condition, as None is. Python 3 looks for __bool__, Python 2 for
// __nonzero__; both share this body.
PyObject* NoneCast_false(PyObject* const*, PyObject*, PyObject*) { Py_RETURN_FALSE; }

// Called by dict's item lookup when a signature is not there yet. For "[I" it makes a class named
// "NoneCast_[I" with sig "[I", creates one instance and stores it. Later lookups find that
// instance directly, so each signature keeps a single typed null.
PyObject* none_cast_dict_missing(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* self = a[0];
    PyObject* sig = a[1];
    Obj name = Obj::steal(PyNumber_Add(VDP_ID("NoneCast_"), sig));
    if (!name) return nullptr;
    name = Obj::steal(PyObject_Str(name.get()));
    if (!name) return nullptr;
    Obj base = Obj::steal(global(VDP_ID("NoneCast")));
    if (!base) return nullptr;
    Obj bases = Obj::steal(PyTuple_Pack(1, base.get()));
    Obj dict = Obj::steal(PyDict_New());
    if (!bases || !dict) return nullptr;
    // The module is fixed here: type() would otherwise take it from whichever Python frame
    // happens to be calling.
    if (PyDict_SetItem(dict.get(), VDP_ID("sig"), sig) < 0 ||
        PyDict_SetItem(dict.get(), VDP_ID("__module__"), VDP_ID("java.vardelpy")) < 0)
        return nullptr;
    Obj cls = Obj::steal(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), dict.get(), nullptr));
    if (!cls) return nullptr;
    Obj null = Obj::steal(PyObject_CallNoArgs(cls.get()));
    if (!null || PyObject_SetItem(self, sig, null.get()) < 0) return nullptr;
    return null.release();
}

const char* const cast_params[] = {"cls", "obj"};
const FuncSpec cast_spec = {
    .name = "cast", .qualname = "cast", .doc = kCastDoc, .body = cast_fn, .params = cast_params};
const FuncSpec repr_spec = {.name = "__repr__",
                            .qualname = "NoneCast.__repr__",
                            .body = NoneCast_repr,
                            .params = kSelfParams};
const FuncSpec nonzero_spec = {.name = "__nonzero__",
                               .qualname = "NoneCast.__nonzero__",
                               .body = NoneCast_false,
                               .params = kSelfParams};
const FuncSpec bool_spec = {.name = "__bool__",
                            .qualname = "NoneCast.__bool__",
                            .body = NoneCast_false,
                            .params = kSelfParams};
const char* const missing_params[] = {"self", "sig"};
const FuncSpec missing_spec = {.name = "__missing__",
                               .qualname = "none_cast_dict.__missing__",
                               .body = none_cast_dict_missing,
                               .params = missing_params};

}  // namespace

// The lock covers both the miss and the store, so that two threads do not each make a null for one
// signature. PyObject_GetItem is required here: PyDict_GetItem would not call __missing__.
PyObject* typed_null(PyObject* sig) {
    ReflectionLock lock;
    if (!lock.ok()) return nullptr;
    return PyObject_GetItem(none_cast_table, sig);
}

// Settles the target type first, so a bad cls is reported even when obj is None. After that, nulls
// go to the table, Java objects are wrapped again and anything else raises TypeError.
PyObject* cast(PyObject* cls, PyObject* obj) {
    Obj sig = Obj::steal(jni_sig(cls));
    if (!sig) return nullptr;
    if (!is_class_or_array_sig(sig.get())) {
        Obj tname = Obj::steal(PyType_GetName(Py_TYPE(cls)));
        if (tname)
            PyErr_Format(PyExc_TypeError, "%U object does not specify a Java class or array type",
                         tname.get());
        return nullptr;
    }
    // Starts at 1 for None. A typed null counts as null too, so casting one again yields the typed
    // null of the new signature.
    int is_null = 1;
    if (obj != Py_None) {
        Obj none_cast = Obj::steal(global(VDP_ID("NoneCast")));
        if (!none_cast) return nullptr;
        is_null = PyObject_IsInstance(obj, none_cast.get());
        if (is_null < 0) return nullptr;
    }
    if (is_null) return typed_null(sig.get());

    // Before the bootstrap there is no JavaObject, and so no Java object either.
    Obj java_object = Obj::borrow(global_borrowed(VDP_ID("JavaObject")));
    if (!java_object && PyErr_Occurred()) return nullptr;
    int is_java = java_object ? PyObject_IsInstance(obj, java_object.get()) : 0;
    if (is_java < 0) return nullptr;
    if (is_java) {
        Obj this_ref = Obj::steal(PyObject_GetAttr(obj, VDP_ID("_vardelpy_this")));
        if (!this_ref) return nullptr;
        Obj jclass = Obj::steal(global(VDP_ID("jclass")));
        if (!jclass) return nullptr;
        Obj target = Obj::steal(PyObject_CallOneArg(jclass.get(), sig.get()));
        if (!target) return nullptr;
        // The new wrapper is built on the reference obj already holds; obj itself is not changed.
        return call_with_instance(target.get(), this_ref.get());
    }
    Obj tname = Obj::steal(PyType_GetName(Py_TYPE(obj)));
    if (tname)
        PyErr_Format(PyExc_TypeError, "%U object is not a Java object or array", tname.get());
    return nullptr;
}

bool cast_body() {
    if (!def_function(&cast_spec)) return false;
    static const FuncSpec* const none_cast_methods[] = {&repr_spec, &nonzero_spec, &bool_spec};
    Obj none_cast = Obj::steal(
        make_class("NoneCast", reinterpret_cast<PyObject*>(&PyBaseObject_Type), none_cast_methods));
    if (!none_cast || !set_global(VDP_ID("NoneCast"), none_cast.get())) return false;
    static const FuncSpec* const dict_methods[] = {&missing_spec};
    Obj dict_cls = Obj::steal(
        make_class("none_cast_dict", reinterpret_cast<PyObject*>(&PyDict_Type), dict_methods));
    if (!dict_cls || !set_global(VDP_ID("none_cast_dict"), dict_cls.get())) return false;
    PyObject* table = PyObject_CallNoArgs(dict_cls.get());
    if (!table) return false;
    Py_XSETREF(none_cast_table, table);
    return true;
}

}  // namespace vdp
