// JavaArray's sequence behaviour: length, repr/str, __bytes__, equality and concatenation.
// Bulk reads (snapshot) stand in for element-by-element iteration only where no Python code
// could run in between.
#include <algorithm>
#include <cstdint>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "array_impl.h"

namespace vdp {
using namespace array_impl;

// ---- length, text and bytes ----

namespace array_impl {

Py_ssize_t JavaArray_len(PyObject* self) {
    Obj n = Obj::steal(length_of(self));
    Py_ssize_t r = n ? PyNumber_AsSsize_t(n.get(), PyExc_OverflowError) : -1;
    if (r == -1 && PyErr_Occurred()) return VDP_FAIL_INT("JavaArray.__len__");
    if (r < 0) {
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return VDP_FAIL_INT("JavaArray.__len__");
    }
    return r;
}

}  // namespace array_impl

namespace {

PyObject* format_array(PyObject* array);

PyObject* element_text(PyObject* v, PyObject* java_array) {
    int t = PyObject_IsInstance(v, java_array);
    if (t < 0) return nullptr;
    if (t) return format_array(v);
    if (PyUnicode_Check(v)) return PyUnicode_FromFormat("'%U'", v);
    return PyObject_Repr(v);
}

PyObject* format_array_impl(PyObject* array) {
    Obj java_array = Obj::steal(global(VDP_ID("JavaArray")));
    Obj texts = Obj::steal(java_array ? PyList_New(0) : nullptr);
    if (!texts) return nullptr;
    Obj values = Obj::steal(snapshot(array));
    if (values) {
        // Primitive values: no element is an array.
        bool chars = element_kind(array) == 'C';
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
            PyObject* v = PyList_GET_ITEM(values.get(), i);
            Obj text = Obj::steal(chars ? PyUnicode_FromFormat("'%U'", v) : PyObject_Repr(v));
            if (!text || PyList_Append(texts.get(), text.get()) < 0) return nullptr;
        }
    } else {
        if (PyErr_Occurred()) return nullptr;
        Obj it = Obj::steal(PyObject_GetIter(array));
        if (!it) return nullptr;
        while (Obj v = Obj::steal(PyIter_Next(it.get()))) {
            Obj text = Obj::steal(element_text(v.get(), java_array.get()));
            if (!text || PyList_Append(texts.get(), text.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    Obj joined = Obj::steal(PyUnicode_Join(VDP_ID(", "), texts.get()));
    return joined ? PyUnicode_FromFormat("[%U]", joined.get()) : nullptr;
}

PyObject* format_array(PyObject* array) {
    // An array that contains itself would recurse without end.
    if (Py_EnterRecursiveCall(" while getting the repr of an object"))
        return VDP_FAIL("format_array");
    PyObject* r = format_array_impl(array);
    Py_LeaveRecursiveCall();
    if (!r) VDP_TB("format_array");
    return r;
}

}  // namespace

namespace array_impl {

PyObject* JavaArray_repr(PyObject* self) {
    Obj element_sig = Obj::steal(element_sig_of(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    Obj contents = Obj::steal(element_sig ? format_array(self) : nullptr);
    if (!contents) return VDP_FAIL("JavaArray.__repr__");
    PyObject* r = PyUnicode_FromFormat("jarray('%S')(%U)", element_sig.get(), contents.get());
    if (!r) VDP_TB("JavaArray.__repr__");
    return r;
}

PyObject* JavaArray_str(PyObject* self) {
    PyObject* r = PyObject_Repr(self);
    if (!r) VDP_TB("JavaArray.__str__");
    return r;
}

}  // namespace array_impl

namespace {

// An integer argument of __bytes__; *huge is set when it does not fit a long long.
int bytes_arg(PyObject* v, long long* out, bool* huge) {
    Obj i = Obj::steal(PyNumber_Index(v));
    if (!i) return -1;
    int overflow;
    *out = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (*out == -1 && PyErr_Occurred()) return -1;
    *huge = overflow != 0;
    return 0;
}

PyObject* bytes_impl(PyObject* self, PyObject* offset_arg, PyObject* length_arg) {
    Obj name = Obj::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    if (PyUnicode_CompareWithASCIIString(name.get(), "[B") != 0) {
        Obj java = Obj::steal(sig_to_java(name.get()));
        if (java)
            PyErr_Format(PyExc_TypeError, "Cannot call __bytes__ on %U, only on byte[]",
                         java.get());
        return nullptr;
    }
    Obj n_obj = Obj::steal(length_of(self));
    long long n = 0, offset = 0, length = 0;
    bool huge = false, huge_len = false;
    if (!n_obj || bytes_arg(n_obj.get(), &n, &huge) < 0) return nullptr;
    if (offset_arg != Py_None && bytes_arg(offset_arg, &offset, &huge) < 0) return nullptr;
    if (length_arg != Py_None && bytes_arg(length_arg, &length, &huge_len) < 0) return nullptr;
    // Tested without computing offset + length, which could overflow.
    bool fits = !huge && offset >= 0 && offset <= n && offset <= INT32_MAX;
    if (fits && length_arg == Py_None) length = n - offset;
    if (!fits || huge_len || length < 0 || length > n - offset || length > INT32_MAX) {
        PyErr_Format(PyExc_IndexError, "offset %S and length %S are out of range for length %S",
                     offset_arg, length_arg, n_obj.get());
        return nullptr;
    }
    JNIEnv* env = get_jnienv();
    PyObject* this_ref = env ? array_this(self) : nullptr;
    if (!this_ref) return nullptr;
    Obj keep = Obj::borrow(this_ref);
    // One copy of the stretch straight into the new bytes object; Java checks its bounds.
    Obj result = Obj::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
    if (!result) return nullptr;
    env->GetByteArrayRegion(static_cast<jbyteArray>(ref_obj(this_ref)), static_cast<jsize>(offset),
                            static_cast<jsize>(length),
                            reinterpret_cast<jbyte*>(PyBytes_AS_STRING(result.get())));
    if (env::check_exception(env) < 0) return nullptr;
    return result.release();
}

PyObject* JavaArray_bytes(PyObject* const* a, PyObject*, PyObject*) {
    return bytes_impl(a[0], a[1], a[2]);
}
const char* const bytes_params[] = {"self", "offset", "length"};

}  // namespace

namespace array_impl {

const FuncSpec bytes_spec = {.name = "__bytes__",
                             .qualname = "JavaArray.__bytes__",
                             .body = JavaArray_bytes,
                             .params = bytes_params};

}  // namespace array_impl

// ---- equality ----

namespace {

bool is_plain_scalar(PyObject* o) {
    return PyLong_CheckExact(o) || PyBool_Check(o) || PyFloat_CheckExact(o) ||
           PyUnicode_CheckExact(o);
}

// Items that compare with primitive values without running any Python code: an exact list or
// tuple of exact ints, bools, floats and strs, the characters of an exact str, or the elements
// of a primitive array read in bulk. Null without an exception when other is none of these.
PyObject* plain_items(PyObject* other) {
    if (PyList_CheckExact(other) || PyTuple_CheckExact(other)) {
        PyObject** items = PySequence_Fast_ITEMS(other);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(other); ++i)
            if (!is_plain_scalar(items[i])) return nullptr;
        return Py_NewRef(other);
    }
    if (PyUnicode_CheckExact(other)) return PySequence_List(other);
    return snapshot(other);
}

// all([a == b for a, b in zip(self, other)]) without the Python-level machinery.
PyObject* compare_elements(PyObject* self, PyObject* other) {
    Obj theirs = Obj::steal(plain_items(other));
    Obj mine = Obj::steal(theirs ? snapshot(self) : nullptr);
    if (PyErr_Occurred()) return nullptr;
    if (mine) {
        // No comparison here can run Python code, so the first false one decides.
        Py_ssize_t n =
            std::min(PyList_GET_SIZE(mine.get()), PySequence_Fast_GET_SIZE(theirs.get()));
        PyObject** items = PySequence_Fast_ITEMS(theirs.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Obj r =
                Obj::steal(PyObject_RichCompare(PyList_GET_ITEM(mine.get(), i), items[i], Py_EQ));
            int t = r ? PyObject_IsTrue(r.get()) : -1;
            if (t < 0) return nullptr;
            if (!t) Py_RETURN_FALSE;
        }
        Py_RETURN_TRUE;
    }
    Obj it_self = Obj::steal(PyObject_GetIter(self));
    Obj it_other = Obj::steal(it_self ? PyObject_GetIter(other) : nullptr);
    Obj results = Obj::steal(it_other ? PyList_New(0) : nullptr);
    if (!results) return nullptr;
    for (;;) {
        Obj a = Obj::steal(PyIter_Next(it_self.get()));
        Obj b = Obj::steal(a ? PyIter_Next(it_other.get()) : nullptr);
        if (!b) break;
        Obj r = Obj::steal(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
        if (!r || PyList_Append(results.get(), r.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.get()); ++i) {
        int t = PyObject_IsTrue(PyList_GET_ITEM(results.get(), i));
        if (t < 0) return nullptr;
        if (!t) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

PyObject* eq_impl(PyObject* self, PyObject* other) {
    Obj n = Obj::steal(length_of(self));
    Py_ssize_t m = n ? PyObject_Size(other) : -1;
    Obj m_obj = Obj::steal(m >= 0 ? PyLong_FromSsize_t(m) : nullptr);
    int differ = m_obj ? PyObject_RichCompareBool(n.get(), m_obj.get(), Py_NE) : -1;
    Obj r = differ > 0    ? Obj::borrow(Py_False)
            : differ == 0 ? Obj::steal(compare_elements(self, other))
                          : Obj();
    if (!r && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    return r.release();
}

}  // namespace

namespace array_impl {

PyObject* JavaArray_richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_EQ) {
        PyObject* r = eq_impl(self, other);
        if (!r) VDP_TB("JavaArray.__eq__");
        return r;
    }
    if (op == Py_NE) {
        // Through the full protocol (reflected operand, identity), so always a bool.
        Obj eq = Obj::steal(PyObject_RichCompare(self, other, Py_EQ));
        int t = eq ? PyObject_IsTrue(eq.get()) : -1;
        if (t < 0) return VDP_FAIL("JavaArray.__ne__");
        return PyBool_FromLong(!t);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

}  // namespace array_impl

// ---- concatenation ----

namespace {

// Appends the items of seq to list, as iterating seq would.
bool extend(PyObject* list, PyObject* seq) {
    Obj items = Obj::steal(snapshot(seq));
    if (!items && PyErr_Occurred()) return false;
    if (items || PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        // Copying a list or tuple runs no Python code, just as iterating it.
        return PyList_SetSlice(list, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items ? items.get() : seq) ==
               0;
    }
    Obj it = Obj::steal(PyObject_GetIter(seq));
    if (!it) return false;
    while (Obj v = Obj::steal(PyIter_Next(it.get())))
        if (PyList_Append(list, v.get()) < 0) return false;
    return !PyErr_Occurred();
}

}  // namespace

namespace array_impl {

PyObject* g_chain = nullptr;  // itertools.chain

}  // namespace array_impl

namespace {

// list(itertools.chain(first_seq, second_seq)), with the module global itertools.
PyObject* concat(PyObject* first_seq, PyObject* second_seq) {
    Obj itertools = Obj::steal(global(VDP_ID("itertools")));
    Obj chain =
        Obj::steal(itertools ? PyObject_GetAttr(itertools.get(), VDP_ID("chain")) : nullptr);
    if (!chain) return nullptr;
    if (chain.get() != g_chain) {
        Obj chained =
            Obj::steal(PyObject_CallFunctionObjArgs(chain.get(), first_seq, second_seq, nullptr));
        return chained ? PySequence_List(chained.get()) : nullptr;
    }
    Obj list = Obj::steal(PyList_New(0));
    if (!list || !extend(list.get(), first_seq) || !extend(list.get(), second_seq)) return nullptr;
    return list.release();
}

PyObject* JavaArray_add(PyObject* const* a, PyObject*, PyObject*) { return concat(a[0], a[1]); }
PyObject* JavaArray_radd(PyObject* const* a, PyObject*, PyObject*) { return concat(a[1], a[0]); }
const char* const add_params[] = {"self", "other"};

}  // namespace

namespace array_impl {

const FuncSpec add_spec = {.name = "__add__",
                           .qualname = "JavaArray.__add__",
                           .body = JavaArray_add,
                           .params = add_params};
const FuncSpec radd_spec = {.name = "__radd__",
                            .qualname = "JavaArray.__radd__",
                            .body = JavaArray_radd,
                            .params = add_params};

}  // namespace array_impl

}  // namespace vdp
