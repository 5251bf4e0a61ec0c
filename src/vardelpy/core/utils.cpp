#include "utils.h"

#include <structmember.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "errors.h"
#include "function.h"
#include "jvm.h"

namespace vdp {

namespace ids {

// The text pointer is stored without a copy, so the characters must stay alive until intern_all()
// has run.
struct Entry {
    PyObject** slot;
    const char* text;
};

// Made on first use: the names are recorded by static initialisers of other files.
std::vector<Entry>& entries() {
    static std::vector<Entry> all;
    return all;
}

// The constant result lets a call serve as the initialiser of a static variable.
bool add(PyObject** slot, const char* text) {
    entries().push_back({slot, text});
    return true;
}

bool intern_all() {
    for (const Entry& e : entries()) {
        // Skipping filled slots lets a call after a failure resume, and keeps a slot recorded
        // twice from leaking its first string.
        if (*e.slot) continue;
        *e.slot = PyUnicode_InternFromString(e.text);
        if (!*e.slot) return false;
    }
    return true;
}

}  // namespace ids

PyObject* str_for_c(PyObject* s) {
    Obj r;
    if (PyUnicode_Check(s)) {
        // A str subclass can override encode and return something else, hence the bytes check
        // below.
        r = Obj::steal(PyObject_CallMethod(s, "encode", "s", "utf-8"));
    } else if (PyBytes_Check(s)) {
        r = Obj::borrow(s);
    } else {
        PyErr_SetNone(PyExc_AssertionError);
    }
    // C strings end at the first NUL: refuse rather than silently truncate.
    if (r && (!PyBytes_Check(r.get()) ||
              std::memchr(PyBytes_AS_STRING(r.get()), 0, PyBytes_GET_SIZE(r.get())))) {
        if (PyBytes_Check(r.get())) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
        } else {
            raise_cannot_convert(r.get(), "bytes");
        }
        r.reset();
    }
    if (!r) VDP_TB("str_for_c");
    return r.release();
}

PyObject* native_str(PyObject* s) {
    if (PyUnicode_Check(s)) return Py_NewRef(s);
    // With assertions disabled, another type falls through to its own decode method, if it has
    // one.
    if (!Py_OptimizeFlag && !PyBytes_Check(s)) {
        PyErr_SetNone(PyExc_AssertionError);
        VDP_TB("native_str");
        return nullptr;
    }
    PyObject* r = PyObject_CallMethod(s, "decode", "s", "utf-8");
    if (!r) VDP_TB("native_str");
    return r;
}

PyObject* cls_fullname(PyObject* cls) {
    Obj module = Obj::steal(PyObject_GetAttr(cls, VDP_ID("__module__")));
    if (!module) return VDP_FAIL("cls_fullname");
    int t = PyObject_IsTrue(module.get());
    if (t < 0) return VDP_FAIL("cls_fullname");
    Obj name = Obj::steal(PyObject_GetAttr(cls, VDP_ID("__name__")));
    if (!name) return VDP_FAIL("cls_fullname");
    Obj name_s = Obj::steal(PyObject_Format(name.get(), nullptr));
    if (!name_s) return VDP_FAIL("cls_fullname");
    if (!t) return name_s.release();
    Obj module_s = Obj::steal(PyObject_Format(module.get(), nullptr));
    if (!module_s) return VDP_FAIL("cls_fullname");
    PyObject* r = PyUnicode_FromFormat("%U.%U", module_s.get(), name_s.get());
    if (!r) return VDP_FAIL("cls_fullname");
    return r;
}

PyObject* type_dict(PyObject* t) {
    if (!PyType_Check(t)) {
        PyErr_SetNone(PyExc_AssertionError);
        VDP_TB("type_dict");
        return nullptr;
    }
    // Read from the type struct, this is the real dict, not the read-only proxy that __dict__
    // gives. An empty slot becomes None, so that null means only an error.
    PyObject* d = reinterpret_cast<PyTypeObject*>(t)->tp_dict;
    if (!d || d == Py_None) return Py_None;
    if (!PyDict_CheckExact(d)) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "dict", Py_TYPE(d)->tp_name);
        VDP_TB("type_dict");
        return nullptr;
    }
    return d;
}

PyObject* plural(PyObject* n, PyObject* word) {
    Obj words = Obj::steal(PyNumber_Add(word, VDP_ID("s")));
    if (!words) return VDP_FAIL("plural");
    Obj one = Obj::steal(PyLong_FromLong(1));
    if (!one) return VDP_FAIL("plural");
    // Equality decides, not type: 1 gives "1 word", 0 gives "0 words".
    int eq = PyObject_RichCompareBool(n, one.get(), Py_EQ);
    if (eq < 0) return VDP_FAIL("plural");
    Obj ns = Obj::steal(PyObject_Format(n, nullptr));
    if (!ns) return VDP_FAIL("plural");
    PyObject* r = PyUnicode_FromFormat("%U %S", ns.get(), eq ? word : words.get());
    if (!r) return VDP_FAIL("plural");
    return r;
}

static PyObject* native_str_body(PyObject* const* a, PyObject*, PyObject*) {
    return native_str(a[0]);
}
static const char* const native_str_params[] = {"s"};
static const FuncSpec native_str_spec = {.name = "native_str",
                                         .qualname = "native_str",
                                         .body = native_str_body,
                                         .params = native_str_params};

static PyObject* crash_body(PyObject* const*, PyObject*, PyObject*) { std::abort(); }
static const FuncSpec crash_spec = {.name = "crash", .qualname = "crash", .body = crash_body};

static PyObject* crash_jni_body(PyObject* const*, PyObject*, PyObject*) {
    JNIEnv* env = get_jnienv();
    if (!env) return nullptr;
    jclass klass = env->FindClass("java/lang/String");
    if (klass) env->DeleteLocalRef(klass);
    env->FatalError("java.vardelpy.crash_jni called");
    Py_RETURN_NONE;
}
static const FuncSpec crash_jni_spec = {
    .name = "crash_jni", .qualname = "crash_jni", .body = crash_jni_body};

bool utils_body() {
    return def_function(&native_str_spec) && def_function(&crash_spec) &&
           def_function(&crash_jni_spec);
}

// Zero can mean "no slot" because an object's header occupies offset 0. Other member types are
// refused because slot_value() reads the place as an object pointer.
Py_ssize_t slot_offset(PyObject* descr) {
    if (!descr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return 0;
    PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    return m->type == T_OBJECT_EX ? m->offset : 0;
}

}  // namespace vdp
