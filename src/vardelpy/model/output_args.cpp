#include "output_args.h"

#include <algorithm>
#include <cstring>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/prim.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "class.h"
#include "conversion.h"
#include "model.h"

namespace vdp {
namespace {

constexpr Py_ssize_t kChunk = 4096;

// What writing back into one sequence came to.
enum Outcome { kError = -1, kNotInPlace = 0, kDone = 1 };

// A TypeError or IndexError from reading or writing items means the sequence cannot take the
// contents in place; anything else is an error.
Outcome refused() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_IndexError)) {
        PyErr_Clear();
        return kNotInPlace;
    }
    return kError;
}

// The items of a Python sequence by index. An iterable without indexing (a set, a spent
// generator) is read through a list of its items and never written.
struct Items {
    PyObject* seq = nullptr;
    Obj fast;  // read-only items: a tuple itself, or the items of an iterable
    bool list = false;
    Py_ssize_t n = 0;

    // kDone when open; kNotInPlace when seq has no items to compare.
    Outcome open(PyObject* s) {
        seq = s;
        if (PyList_CheckExact(s)) {
            list = true;
            n = PyList_GET_SIZE(s);
            return kDone;
        }
        if (PyTuple_CheckExact(s)) {
            fast = Obj::borrow(s);
            n = PyTuple_GET_SIZE(s);
            return kDone;
        }
        if (PySequence_Check(s)) {
            n = PySequence_Size(s);
            if (n >= 0) return kDone;
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return kError;
            PyErr_Clear();
        }
        fast = Obj::steal(PySequence_Fast(s, "not iterable"));
        if (!fast) return refused();
        n = PySequence_Fast_GET_SIZE(fast.get());
        return kDone;
    }

    // A new reference, or null with the exception set.
    PyObject* get(Py_ssize_t i) {
        if (fast) return Py_NewRef(PySequence_Fast_GET_ITEM(fast.get(), i));
        if (list) {
            // Python code run by a comparison may have shortened the list.
            if (i >= PyList_GET_SIZE(seq)) {
                PyErr_SetString(PyExc_IndexError, "list changed size during copy-back");
                return nullptr;
            }
            return Py_NewRef(PyList_GET_ITEM(seq, i));
        }
        return PySequence_GetItem(seq, i);
    }

    // Stores the new value (stolen); kNotInPlace when the sequence refuses it.
    Outcome set(Py_ssize_t i, PyObject* value) {
        Obj v = Obj::steal(value);
        if (!v) return kError;
        if (fast) return kNotInPlace;
        if (list && i < PyList_GET_SIZE(seq)) {
            PyList_SetItem(seq, i, v.release());
            return kDone;
        }
        return PySequence_SetItem(seq, i, v.get()) < 0 ? refused() : kDone;
    }
};

// Whether old, converted as it was for the call, is what Java left: the same bits.
template <char K>
bool same_primitive(JNIEnv* env, PyObject* element_sig, PyObject* old, typename Prim<K>::type now) {
    Obj v = is_plain_value<K>(old) ? Obj::borrow(old)
                                   : Obj::steal(p2j_kind(env, K, element_sig, old, true));
    typename Prim<K>::type was;
    if (!v || Prim<K>::from_py(v.get(), &was) < 0) {
        PyErr_Clear();  // it no longer converts: Java's value replaces it
        return false;
    }
    return std::memcmp(&was, &now, sizeof was) == 0;
}

template <char K>
Outcome write_primitives(JNIEnv* env, PyObject* element_sig, Items& items, ::jarray a) {
    typename Prim<K>::type buf[kChunk];
    for (Py_ssize_t start = 0; start < items.n; start += kChunk) {
        auto m = static_cast<jsize>(std::min(kChunk, items.n - start));
        Prim<K>::get(env, a, static_cast<jsize>(start), m, buf);
        if (env::check_exception(env) < 0) return kError;
        for (jsize k = 0; k < m; ++k) {
            Obj old = Obj::steal(items.get(start + k));
            if (!old) return refused();
            if (same_primitive<K>(env, element_sig, old.get(), buf[k])) continue;
            Outcome o = items.set(start + k, Prim<K>::to_py(buf[k]));
            if (o != kDone) return o;
        }
    }
    return kDone;
}

Outcome write_primitives_kind(JNIEnv* env, char kind, PyObject* element_sig, Items& items,
                              ::jarray a) {
    return prim_dispatch(
        kind,
        [&](auto tag) {
            return write_primitives<decltype(tag)::value>(env, element_sig, items, a);
        },
        []() {
            VDP_BROKEN("not a primitive kind");
            return kError;
        });
}

// A byte[] goes into a sequence of unsigned bytes (bytearray, array('B'), a memoryview of one)
// through its buffer, as 0..255. False, with no exception, when seq offers no such buffer.
bool bytes_buffer(PyObject* seq, Py_buffer* view) {
    if (!PyObject_CheckBuffer(seq)) return false;
    if (PyObject_GetBuffer(seq, view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
        PyErr_Clear();
        if (PyObject_GetBuffer(seq, view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
            PyErr_Clear();
            return false;
        }
    }
    const char* f = view->format ? view->format : "B";
    if (view->ndim == 1 && view->itemsize == 1 &&
        (std::strcmp(f, "B") == 0 || std::strcmp(f, "c") == 0))
        return true;
    PyBuffer_Release(view);
    return false;
}

Outcome write_bytes(JNIEnv* env, Py_buffer* view, ::jarray a, jsize length) {
    if (view->len != length) return kNotInPlace;
    jbyte buf[kChunk];
    auto* target = static_cast<char*>(view->buf);
    for (Py_ssize_t start = 0; start < length; start += kChunk) {
        auto m = static_cast<jsize>(std::min(kChunk, length - start));
        env->GetByteArrayRegion(static_cast<jbyteArray>(a), static_cast<jsize>(start), m, buf);
        if (env::check_exception(env) < 0) return kError;
        if (std::memcmp(target + start, buf, m) == 0) continue;
        if (view->readonly) return kNotInPlace;
        std::memcpy(target + start, buf, m);
    }
    return kDone;
}

Outcome write_back(JNIEnv* env, PyObject* element_sig, PyObject* seq, PyObject* ref);

// The element signature of the Java array that ref holds when it is one (for an element of an
// Object[]), else null without an exception.
PyObject* array_element_sig(JNIEnv* env, PyObject* element_sig, PyObject* ref) {
    if (PyUnicode_READ_CHAR(element_sig, 0) == '[')
        return PyUnicode_Substring(element_sig, 1, PY_SSIZE_T_MAX);
    Obj sig = Obj::steal(object_sig(env, ref));
    if (!sig) return nullptr;
    if (PyUnicode_READ_CHAR(sig.get(), 0) != '[') return nullptr;
    return PyUnicode_Substring(sig.get(), 1, PY_SSIZE_T_MAX);
}

// What may have become a Java array: a sequence or set other than a str (bytes included).
bool is_plain_sequence(PyObject* o) {
    return !PyUnicode_Check(o) && !PyDict_Check(o) && (PySequence_Check(o) || PyAnySet_Check(o));
}

// Whether old still stands for the Java object e (a reference object, not null); kDone when it
// does, with nested sequences brought up to date in place; kNotInPlace when it must be replaced.
Outcome same_object(JNIEnv* env, PyObject* element_sig, PyObject* old, PyObject* e) {
    if (old == Py_None) return kNotInPlace;
    PyObject* java_object = optional_global(VDP_ID("JavaObject"));
    int wrapper = java_object ? PyObject_IsInstance(old, java_object) : 0;
    if (wrapper < 0) return kError;
    if (wrapper) {
        PyObject* this_ref = get_this(old);
        if (!this_ref) return kError;
        return env->IsSameObject(ref_obj(this_ref), ref_obj(e)) ? kDone : kNotInPlace;
    }
    if (is_plain_sequence(old)) {
        Obj inner = Obj::steal(array_element_sig(env, element_sig, e));
        if (inner) return write_back(env, inner.get(), old, e);
        if (PyErr_Occurred()) return kError;
    }
    Obj now = Obj::steal(j2p(env, e));
    if (!now) return kError;
    if (now.get() == old) return kDone;
    // A value of another type (a Boolean where an int was) is a change even when it compares
    // equal.
    if (!PyObject_TypeCheck(old, Py_TYPE(now.get())) ||
        PyBool_Check(old) != PyBool_Check(now.get()))
        return kNotInPlace;
    int eq = PyObject_RichCompareBool(old, now.get(), Py_EQ);
    if (eq < 0) PyErr_Clear();
    return eq > 0 ? kDone : kNotInPlace;
}

Outcome write_objects(JNIEnv* env, PyObject* element_sig, Items& items, PyObject* array) {
    PyObject* none_cast = optional_global(VDP_ID("NoneCast"));
    for (Py_ssize_t i = 0; i < items.n; ++i) {
        Obj e = Obj::steal(env::GetObjectArrayElement(env, array, static_cast<jint>(i)));
        Obj old = Obj::steal(e ? items.get(i) : nullptr);
        if (!e) return kError;
        if (!old) return refused();
        Outcome same;
        if (!ref_obj(e.get())) {
            // Java null: what None and typed nulls became.
            int typed = none_cast ? PyObject_IsInstance(old.get(), none_cast) : 0;
            if (typed < 0) return kError;
            same = old.get() == Py_None || typed ? kDone : kNotInPlace;
        } else {
            same = same_object(env, element_sig, old.get(), e.get());
        }
        if (same == kError) return kError;
        if (same == kDone) continue;
        Outcome o = items.set(i, j2p(env, e.get()));
        if (o != kDone) return o;
    }
    return kDone;
}

Outcome write_back(JNIEnv* env, PyObject* element_sig, PyObject* seq, PyObject* ref) {
    if (Py_EnterRecursiveCall(" while copying arrays back")) return kError;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    auto a = static_cast<::jarray>(ref_obj(ref));
    jsize length = env->GetArrayLength(a);
    Py_UCS4 kind = PyUnicode_READ_CHAR(element_sig, 0);
    if (kind == 'B') {
        Py_buffer view;
        if (bytes_buffer(seq, &view)) {
            Outcome o = write_bytes(env, &view, a, length);
            PyBuffer_Release(&view);
            return o;
        }
    }
    Items items;
    Outcome o = items.open(seq);
    if (o != kDone) return o;
    if (items.n != length) return kNotInPlace;
    if (kind == 'L' || kind == '[') return write_objects(env, element_sig, items, ref);
    return write_primitives_kind(env, static_cast<char>(kind), element_sig, items, a);
}

// The whole array by slice assignment; a sequence that refuses it keeps its values.
int assign_all(PyObject* element_sig, PyObject* arg, PyObject* ref) {
    Obj cls = Obj::steal(jarray(element_sig));
    Obj wrapper = Obj::steal(cls ? wrap_instance(cls.get(), ref) : nullptr);
    Obj all = Obj::steal(wrapper ? PySlice_New(nullptr, nullptr, nullptr) : nullptr);
    if (!all) return -1;
    if (PyObject_SetItem(arg, all.get(), wrapper.get()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
    }
    return 0;
}

}  // namespace

int copy_back(JNIEnv* env, PyObject* sig, PyObject* arg, PyObject* ref) {
    if (!is_ref(ref) || !ref_obj(ref)) return 0;
    Obj element_sig = Obj::steal(PyUnicode_Substring(sig, 1, PY_SSIZE_T_MAX));
    if (!element_sig) return -1;
    if (PyUnicode_GET_LENGTH(element_sig.get()) == 0) return 0;
    switch (write_back(env, element_sig.get(), arg, ref)) {
        case kDone:
            return 0;
        case kNotInPlace:
            return assign_all(element_sig.get(), arg, ref);
        default:
            return -1;
    }
}

}  // namespace vdp
