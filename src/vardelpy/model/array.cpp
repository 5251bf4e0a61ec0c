// Java arrays: jarray, ArrayClass, and JavaArray's construction and element access; the
// sequence behaviour (length, text, equality, concatenation) is in array_seq.cpp.
//
// Elements of primitive arrays move in bulk (one region call per chunk) wherever no Python code
// can run between the reads or writes, so that nobody can tell the result from one JNI call per
// element. Iteration itself reads one element per step, since the loop body may change the array.
#include "array.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/prim.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "array_impl.h"
#include "class.h"
#include "conversion.h"
#include "layouts.h"

namespace vdp {
using namespace array_impl;

namespace array_impl {

// The wrapper's _vardelpy_this as a reference object (borrowed).
PyObject* array_this(PyObject* array) {
    PyObject* this_ref = get_this(array);
    if (!this_ref) return nullptr;
    if (!is_ref(this_ref)) {
        raise_cannot_convert(this_ref, "java.vardelpy.JNIRef");
        return nullptr;
    }
    return this_ref;
}

// The element signature of an array class: its __name__ without the first character.
PyObject* element_sig_of(PyObject* cls) {
    Obj name = Obj::steal(PyObject_GetAttr(cls, VDP_ID("__name__")));
    return name ? PySequence_GetSlice(name.get(), 1, PY_SSIZE_T_MAX) : nullptr;
}

// The first letter of the element signature in the class name of a wrapper (its second
// character), or 0.
Py_UCS4 element_kind(PyObject* array) {
    PyTypeObject* t = Py_TYPE(array);
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return 0;
    PyObject* name = reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
    return PyUnicode_GET_LENGTH(name) > 1 ? PyUnicode_READ_CHAR(name, 1) : 0;
}

// The wrapper's _vardelpy_len (new reference).
PyObject* length_of(PyObject* self) {
    PyObject* n = _PyObject_GenericGetAttrWithDict(self, VDP_ID("_vardelpy_len"), nullptr, 1);
    if (n || PyErr_Occurred()) return n;
    return PyObject_GetAttr(self, VDP_ID("_vardelpy_len"));
}

}  // namespace array_impl

namespace {

Py_UCS4 first(PyObject* sig) {
    return PyUnicode_Check(sig) && PyUnicode_GET_LENGTH(sig) ? PyUnicode_READ_CHAR(sig, 0) : 0;
}

constexpr Py_ssize_t kChunk = 4096;

// The first n elements of a primitive array as a new list.
template <char K>
PyObject* read_list(JNIEnv* env, PyObject* this_ref, Py_ssize_t n) {
    Obj list = Obj::steal(PyList_New(n));
    if (!list) return nullptr;
    typename Prim<K>::type buf[kChunk];
    auto a = static_cast<::jarray>(ref_obj(this_ref));
    for (Py_ssize_t start = 0; start < n; start += kChunk) {
        auto m = static_cast<jsize>(std::min(kChunk, n - start));
        Prim<K>::get(env, a, static_cast<jsize>(start), m, buf);
        if (env::check_exception(env) < 0) return nullptr;
        for (jsize k = 0; k < m; ++k) {
            PyObject* v = Prim<K>::to_py(buf[k]);
            if (!v) return nullptr;
            PyList_SET_ITEM(list.get(), start + k, v);
        }
    }
    return list.release();
}

PyObject* read_list_kind(JNIEnv* env, char kind, PyObject* this_ref, Py_ssize_t n) {
    return prim_dispatch(
        kind, [&](auto tag) { return read_list<decltype(tag)::value>(env, this_ref, n); },
        []() -> PyObject* {
            VDP_BROKEN("not a primitive kind");
            return nullptr;
        });
}

// The element signature that writes go by: that of the Java array's run-time type. A wrapper is
// bound only to an instance of its class, and a primitive array class has no subtypes, so for
// one the class name gives the same signature without asking Java.
PyObject* write_sig(JNIEnv* env, PyObject* array, PyObject* this_ref) {
    PyTypeObject* t = Py_TYPE(array);
    if ((t->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        PyObject* name = reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
        if (PyUnicode_GET_LENGTH(name) == 2 && PyUnicode_READ_CHAR(name, 0) == '[' &&
            is_prim_letter(PyUnicode_READ_CHAR(name, 1)))
            return PyUnicode_Substring(name, 1, 2);
    }
    Obj runtime = Obj::steal(object_sig(env, this_ref));
    return runtime ? PyUnicode_Substring(runtime.get(), 1, PY_SSIZE_T_MAX) : nullptr;
}

// ---- element reads through the type slots ----

PyObject* array_sq_item(PyObject* self, Py_ssize_t i);

// True when iterating the wrapper reaches array_get with no Python-level call in between: its
// class has the C item slots that jarray installs.
bool reads_directly(PyObject* self) {
    PySequenceMethods* sq = Py_TYPE(self)->tp_as_sequence;
    return sq && sq->sq_item == array_sq_item;
}

}  // namespace

namespace array_impl {

// The elements of a primitive array wrapper read in bulk, which no caller can tell from reading
// them one by one as long as no Python code runs in between. A new list; null without an
// exception when that does not apply (the caller then iterates), or with one on failure.
PyObject* snapshot(PyObject* self) {
    if (!reads_directly(self)) return nullptr;
    Py_UCS4 kind = element_kind(self);
    if (!is_prim_letter(kind)) return nullptr;
    Obj n = Obj::steal(length_of(self));
    if (!n) return nullptr;
    if (!PyLong_CheckExact(n.get())) return nullptr;
    int overflow;
    long long len = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (overflow || len < 0 || len > INT32_MAX) return nullptr;
    if (len == 0) return PyList_New(0);
    JNIEnv* env = get_jnienv();
    PyObject* this_ref = env ? array_this(self) : nullptr;
    if (!this_ref) return nullptr;
    Obj keep = Obj::borrow(this_ref);
    // A length that does not match Java is left to the element-wise path and its errors.
    if (env->GetArrayLength(static_cast<::jarray>(ref_obj(this_ref))) != len) return nullptr;
    return read_list_kind(env, static_cast<char>(kind), this_ref, static_cast<Py_ssize_t>(len));
}

}  // namespace array_impl

namespace {

PyObject* index_error(PyObject* key) {
    Obj text = Obj::steal(PyObject_Str(key));
    if (text) PyErr_SetObject(PyExc_IndexError, text.get());
    return nullptr;
}

int to_jint(long long i, jint* out) {
    if (i > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to jint");
        return -1;
    }
    *out = static_cast<jint>(i);
    return 0;
}

// The index tests of __getitem__ and __setitem__: 0 with *out set, or -1 with the exception set.
int index_of(PyObject* self, PyObject* key, jint* out) {
    if (!PyLong_Check(key)) {
        if (PySlice_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "jarray does not support slice syntax");
        } else {
            Obj name = Obj::steal(PyType_GetName(Py_TYPE(key)));
            if (name) PyErr_Format(PyExc_TypeError, "%U object is not a valid index", name.get());
        }
        return -1;
    }
    Obj n = Obj::steal(length_of(self));
    if (!n) return -1;
    if (PyLong_CheckExact(key) && PyLong_CheckExact(n.get())) {
        // Plain ints compare as C integers; anything else goes through Python's comparisons.
        int key_overflow, len_overflow;
        long long i = PyLong_AsLongLongAndOverflow(key, &key_overflow);
        long long len = PyLong_AsLongLongAndOverflow(n.get(), &len_overflow);
        if (!key_overflow && !len_overflow) {
            if (i >= 0 && i < len) return to_jint(i, out);
            index_error(key);
            return -1;
        }
    }
    static PyObject* zero = PyLong_FromLong(0);
    if (!zero) return -1;
    int lo = PyObject_RichCompareBool(zero, key, Py_LE);
    int hi = lo > 0 ? PyObject_RichCompareBool(key, n.get(), Py_LT) : 0;
    if (lo < 0 || hi < 0) return -1;
    if (!lo || !hi) {
        index_error(key);
        return -1;
    }
    long long i = PyLong_AsLongLong(key);
    if (i == -1 && PyErr_Occurred()) return -1;
    return to_jint(i, out);
}

PyObject* getitem_impl(PyObject* self, PyObject* key) {
    jint i = 0;
    return index_of(self, key, &i) < 0 ? nullptr : array_get(self, i);
}

// The mapping slot (subscription) of array classes: JavaArray.__getitem__ without the call.
PyObject* array_subscript_slot(PyObject* self, PyObject* key) {
    PyObject* r = getitem_impl(self, key);
    if (!r) VDP_TB("JavaArray.__getitem__");
    return r;
}

// The sequence slot (iteration, reversed()) of array classes: __getitem__ with an int index.
PyObject* array_sq_item(PyObject* self, Py_ssize_t i) {
    Obj n = Obj::steal(length_of(self));
    if (!n) return VDP_FAIL("JavaArray.__getitem__");
    if (PyLong_CheckExact(n.get())) {
        int overflow;
        long long len = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
        if (!overflow) {
            if (i >= 0 && i < len) {
                jint index = 0;
                PyObject* r = to_jint(i, &index) < 0 ? nullptr : array_get(self, index);
                if (!r) VDP_TB("JavaArray.__getitem__");
                return r;
            }
            // The end of an iteration: no traceback entry for an error the loop swallows.
            Obj key = Obj::steal(PyLong_FromSsize_t(i));
            return key ? index_error(key.get()) : nullptr;
        }
    }
    Obj key = Obj::steal(PyLong_FromSsize_t(i));
    return key ? array_subscript_slot(self, key.get()) : nullptr;
}

PyObject* JavaArray_getitem(PyObject* const* a, PyObject*, PyObject*) {
    return getitem_impl(a[0], a[1]);
}
// A function rather than a slot descriptor: with only the mapping slot filled, CPython would
// leave the sequence slot empty and iteration would not reach __getitem__.
const char* const JavaArray_getitem_params[] = {"self", "key"};
const FuncSpec JavaArray_getitem_spec = {.name = "__getitem__",
                                         .qualname = "JavaArray.__getitem__",
                                         .body = JavaArray_getitem,
                                         .params = JavaArray_getitem_params};
PyObject* g_getitem = nullptr;  // the function above, as installed in JavaArray

PyObject* JavaArray_setitem(PyObject* const* a, PyObject*, PyObject*) {
    jint i = 0;
    if (index_of(a[0], a[1], &i) < 0 || array_set(a[0], i, a[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}
const char* const JavaArray_setitem_params[] = {"self", "key", "value"};
const FuncSpec JavaArray_setitem_spec = {.name = "__setitem__",
                                         .qualname = "JavaArray.__setitem__",
                                         .body = JavaArray_setitem,
                                         .params = JavaArray_setitem_params};

// Array classes get C item slots; setting __getitem__ on them or on a base later makes CPython
// recompute both slots from the new value.
void install_item_slots(PyObject* cls) {
    PyTypeObject* t = as_type(cls);
    if (!PyType_Check(cls) || !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || !t->tp_as_mapping ||
        !t->tp_as_sequence || !g_getitem || _PyType_Lookup(t, VDP_ID("__getitem__")) != g_getitem)
        return;
    t->tp_as_mapping->mp_subscript = array_subscript_slot;
    t->tp_as_sequence->sq_item = array_sq_item;
}

// ---- jarray ----

PyObject* cached_array_class(PyObject* name) {
    PyObject* hit = PyDict_GetItemWithError(java_class_cache(), name);
    if (!hit) return nullptr;
    int t = PyObject_IsTrue(hit);
    if (t <= 0) return nullptr;
    return Py_NewRef(hit);
}

PyObject* jarray_impl(PyObject* element_type) {
    Obj sig = Obj::steal(jni_sig(element_type));
    Obj name = Obj::steal(sig ? PyUnicode_FromFormat("[%S", sig.get()) : nullptr);
    if (!name) return nullptr;
    // A hit needs no lock: classes enter the cache finished.
    if (PyObject* cls = cached_array_class(name.get())) return cls;
    if (PyErr_Occurred()) return nullptr;
    ReflectionLock lock;
    if (!lock.ok()) return nullptr;
    if (PyObject* cls = cached_array_class(name.get())) return cls;
    if (PyErr_Occurred()) return nullptr;
    Obj metaclass = Obj::steal(global(VDP_ID("ArrayClass")));
    Obj java_array = Obj::steal(metaclass ? global(VDP_ID("JavaArray")) : nullptr);
    Obj cloneable = Obj::steal(java_array ? global(VDP_ID("Cloneable")) : nullptr);
    Obj serializable = Obj::steal(cloneable ? global(VDP_ID("Serializable")) : nullptr);
    Obj java_object = Obj::steal(serializable ? global(VDP_ID("JavaObject")) : nullptr);
    Obj bases = Obj::steal(java_object ? PyTuple_Pack(4, java_array.get(), cloneable.get(),
                                                      serializable.get(), java_object.get())
                                       : nullptr);
    Obj dict = Obj::steal(bases ? PyDict_New() : nullptr);
    if (!dict || PyDict_SetItem(dict.get(), VDP_ID("_vardelpy_name"), name.get()) < 0)
        return nullptr;
    PyObject* args[] = {Py_None, bases.get(), dict.get()};
    PyObject* cls = PyObject_Vectorcall(metaclass.get(), args, 3, nullptr);
    if (cls) install_item_slots(cls);
    return cls;
}

const char kJarrayDoc[] =
    "Returns a Python class for a Java array type. The element type may be specified as any of:\n"
    "\n"
    "    * The primitive types :any:`jboolean`, :any:`jbyte`, etc.\n"
    "    * A Java class returned by :any:`jclass`, or by `jarray` itself.\n"
    "    * A `java.lang.Class` instance\n"
    "    * A JNI type signature\n"
    "    ";

PyObject* jarray_body(PyObject* const* a, PyObject*, PyObject*) { return jarray(a[0]); }
const char* const jarray_params[] = {"element_type"};
const FuncSpec jarray_spec = {.name = "jarray",
                              .qualname = "jarray",
                              .doc = kJarrayDoc,
                              .body = jarray_body,
                              .params = jarray_params};

// ---- ArrayClass.__call__ ----

// Sets the wrapper's length from its Java array.
int set_length(JNIEnv* env, PyObject* wrapper) {
    PyObject* this_ref = array_this(wrapper);
    if (!this_ref) return -1;
    Obj keep = Obj::borrow(this_ref);
    Obj length = Obj::steal(env::GetArrayLength(env, this_ref));
    return length ? PyObject_SetAttr(wrapper, VDP_ID("_vardelpy_len"), length.get()) : -1;
}

PyObject* call_java_class(PyObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* java_class = global_borrowed(VDP_ID("JavaClass"));
    if (java_class && java_class == JavaClass_type &&
        as_type(java_class)->tp_call == JavaClass_call)
        return JavaClass_call(cls, args, kwds);
    Obj jc = java_class ? Obj::borrow(java_class) : Obj::steal(global(VDP_ID("JavaClass")));
    Obj call = Obj::steal(jc ? PyObject_GetAttr(jc.get(), VDP_ID("__call__")) : nullptr);
    Obj full = Obj::steal(call ? PyTuple_New(PyTuple_GET_SIZE(args) + 1) : nullptr);
    if (!full) return nullptr;
    PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(cls));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    return PyObject_Call(call.get(), full.get(), kwds);
}

PyObject* call_and_set_length(PyObject* cls, PyObject* args, PyObject* kwds) {
    Obj result = Obj::steal(call_java_class(cls, args, kwds));
    JNIEnv* env = result ? get_jnienv() : nullptr;
    if (!env || set_length(env, result.get()) < 0) return nullptr;
    return result.release();
}

PyObject* ArrayClass_call(PyObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* r;
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        // Wrapping publishes the wrapper in the cache before its length is set here; holding
        // the lock keeps other lookups, which decide under it, from taking it without one.
        ReflectionLock lock;
        r = lock.ok() ? call_and_set_length(cls, args, kwds) : nullptr;
    } else {
        // Construction sets the length before set_this publishes the wrapper.
        r = call_and_set_length(cls, args, kwds);
    }
    if (!r) VDP_TB("ArrayClass.__call__");
    return r;
}

// ---- JavaArray.__init__ ----

// Fills a new primitive array from an iterator, converting each item as the store of one element
// would, and writing whole chunks: nobody else can see the array until it is complete, so one
// region write per chunk is indistinguishable from one write per element. Returns the number of
// items consumed (at most length), or -1 with the exception set.
template <char K>
Py_ssize_t fill_primitive(JNIEnv* env, PyObject* element_sig, PyObject* this_ref, PyObject* it,
                          Py_ssize_t length) {
    typename Prim<K>::type buf[kChunk];
    Py_ssize_t done = 0, filled = 0;
    auto flush = [&]() {
        if (!filled) return true;
        Prim<K>::set(env, static_cast<::jarray>(ref_obj(this_ref)), static_cast<jsize>(done),
                     static_cast<jsize>(filled), buf);
        done += filled;
        filled = 0;
        return env::check_exception(env) == 0;
    };
    while (done + filled < length) {
        Obj item = Obj::steal(PyIter_Next(it));
        if (!item) break;
        using T = typename Prim<K>::type;
        if constexpr (K == 'I' || K == 'J' || K == 'S' || K == 'B') {
            // A plain int within the type's range is stored as it is; any other takes the path
            // below, which reports what does not fit.
            if (PyLong_CheckExact(item.get())) {
                int overflow;
                long long x = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
                if (!overflow && x >= std::numeric_limits<T>::min() &&
                    x <= std::numeric_limits<T>::max()) {
                    buf[filled++] = static_cast<T>(x);
                    if (filled == kChunk && !flush()) return -1;
                    continue;
                }
            }
        }
        // p2j gives a plain int (or float, for a float array) back unchanged.
        Obj v = is_plain_value<K>(item.get())
                    ? item
                    : Obj::steal(p2j_kind(env, K, element_sig, item.get(), true));
        if (!v || Prim<K>::from_py(v.get(), &buf[filled]) < 0) return -1;
        ++filled;
        if (filled == kChunk && !flush()) return -1;
    }
    if (PyErr_Occurred() || !flush()) return -1;
    return done;
}

Py_ssize_t fill_primitive_kind(JNIEnv* env, char kind, PyObject* element_sig, PyObject* this_ref,
                               PyObject* it, Py_ssize_t length) {
    return prim_dispatch(
        kind,
        [&](auto tag) {
            return fill_primitive<decltype(tag)::value>(env, element_sig, this_ref, it, length);
        },
        [&]() -> Py_ssize_t {
            invalid_signature(element_sig);
            return -1;
        });
}

Py_ssize_t fill_objects(JNIEnv* env, PyObject* element_sig, PyObject* this_ref, PyObject* it,
                        Py_ssize_t length) {
    Py_UCS4 kind = first(element_sig);
    Py_ssize_t i = 0;
    for (; i < length; ++i) {
        Obj item = Obj::steal(PyIter_Next(it));
        if (!item) break;
        Obj v = Obj::steal(p2j_kind(env, kind, element_sig, item.get(), true));
        if (!v || env::SetObjectArrayElement(env, this_ref, static_cast<jint>(i), v.get()) < 0)
            return -1;
    }
    return PyErr_Occurred() ? -1 : i;
}

// The single copy of a byte buffer into a byte[]; false (no error) when value offers none that
// fits, so the caller fills element by element.
bool copy_bytes(JNIEnv* env, PyObject* this_ref, PyObject* value, Py_ssize_t length, int* status) {
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        return false;
    }
    const char* f = view.format ? view.format : "B";
    bool fits = view.ndim == 1 && view.itemsize == 1 && view.len == length &&
                (std::strcmp(f, "B") == 0 || std::strcmp(f, "c") == 0);
    if (fits) {
        *status = env::SetByteArrayRegion(env, this_ref, 0, static_cast<jint>(length),
                                          static_cast<const jbyte*>(view.buf));
    }
    PyBuffer_Release(&view);
    return fits;
}

int fill(JNIEnv* env, PyObject* self, PyObject* this_ref, PyObject* value, Py_ssize_t length) {
    Obj element_sig = Obj::steal(write_sig(env, self, this_ref));
    if (!element_sig) return -1;
    Py_UCS4 r = first(element_sig.get());
    if (r == 'B') {
        int status = 0;
        if (copy_bytes(env, this_ref, value, length, &status)) return status;
    }
    Obj it = Obj::steal(PyObject_GetIter(value));
    if (!it) return -1;
    Py_ssize_t done;
    if (is_prim_letter(r) && PyUnicode_GET_LENGTH(element_sig.get()) == 1) {
        done = fill_primitive_kind(env, static_cast<char>(r), element_sig.get(), this_ref, it.get(),
                                   length);
    } else if (r == 'L' || r == '[') {
        done = fill_objects(env, element_sig.get(), this_ref, it.get(), length);
    } else {
        invalid_signature(element_sig.get());
        return -1;
    }
    if (done < 0) return -1;
    // A sequence whose len() and iteration disagree (or that an item's conversion changed)
    // would give an array padded with zeros or nulls, or cut short.
    if (done < length) {
        PyErr_Format(PyExc_ValueError, "sequence of length %zd yielded %zd items", length, done);
        return -1;
    }
    Obj extra = Obj::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "sequence of length %zd yielded more than %zd items", length,
                     length);
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* new_array(JNIEnv* env, PyObject* element_sig, PyObject* length) {
    Py_UCS4 r = first(element_sig);
    if (is_prim_letter(r)) return env::NewPrimitiveArray(env, static_cast<char>(r), length);
    if (r == 'L' || r == '[') {
        Obj klass = Obj::steal(env::FindClass(env, element_sig));
        return klass ? env::NewObjectArray(env, length, klass.get()) : nullptr;
    }
    return invalid_signature(element_sig);
}

int init_impl(PyObject* self, PyObject* length_or_value) {
    // Refused before anything changes: a bound wrapper keeps its array and its length.
    Obj bound =
        Obj::steal(_PyObject_GenericGetAttrWithDict(self, VDP_ID("_vardelpy_this"), nullptr, 1));
    if (bound || PyErr_Occurred()) {
        if (bound)
            PyErr_Format(PyExc_TypeError, "'%.200s' object is already bound to a Java object",
                         _PyType_Name(Py_TYPE(self)));
        return -1;
    }
    Obj length, value;
    if (PyLong_Check(length_or_value)) {
        length = Obj::borrow(length_or_value);
    } else {
        Py_ssize_t n = PyObject_Length(length_or_value);
        if (n < 0) return -1;
        length = Obj::steal(PyLong_FromSsize_t(n));
        if (!length) return -1;
        value = Obj::borrow(length_or_value);
    }
    JNIEnv* env = get_jnienv();
    if (!env) return -1;
    Obj element_sig = Obj::steal(element_sig_of(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    if (!element_sig) return -1;
    if (!PyUnicode_Check(element_sig.get())) {
        raise_cannot_convert(element_sig.get(), "str");
        return -1;
    }
    Obj local = Obj::steal(new_array(env, element_sig.get(), length.get()));
    if (!local) return -1;
    Obj n = Obj::steal(env::GetArrayLength(env, local.get()));
    Obj this_ref = Obj::steal(n ? JNIRef_global_ref(local.get()) : nullptr);
    local.reset();
    // The length is in place before set_this publishes the wrapper, whose truth is its length.
    if (!this_ref || PyObject_SetAttr(self, VDP_ID("_vardelpy_len"), n.get()) < 0 ||
        set_this(self, this_ref.get(), Py_None) < 0)
        return -1;
    Py_ssize_t count = PyLong_AsSsize_t(n.get());
    if (!value || count < 0) return 0;
    return fill(env, self, this_ref.get(), value.get(), count);
}

int JavaArray_init(PyObject* self, PyObject* args, PyObject* kwds) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* length_or_value = nargs ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "__init__() takes 2 positional arguments but %zd were given",
                     nargs + 1);
        return VDP_FAIL_INT("JavaArray.__init__");
    }
    if (kwds) {
        Py_ssize_t pos = 0;
        PyObject *key, *v;
        while (PyDict_Next(kwds, &pos, &key, &v)) {
            if (!PyUnicode_Check(key) ||
                PyUnicode_CompareWithASCIIString(key, "length_or_value") != 0) {
                PyErr_Format(PyExc_TypeError, "__init__() got an unexpected keyword argument '%S'",
                             key);
                return VDP_FAIL_INT("JavaArray.__init__");
            }
            if (length_or_value) {
                PyErr_SetString(PyExc_TypeError,
                                "__init__() got multiple values for argument 'length_or_value'");
                return VDP_FAIL_INT("JavaArray.__init__");
            }
            length_or_value = v;
        }
    }
    if (!length_or_value) {
        PyErr_SetString(PyExc_TypeError,
                        "__init__() missing 1 required positional argument: 'length_or_value'");
        return VDP_FAIL_INT("JavaArray.__init__");
    }
    if (init_impl(self, length_or_value) < 0) return VDP_FAIL_INT("JavaArray.__init__");
    return 0;
}

// ---- the classes ----

bool import_itertools() {
    Obj m = Obj::steal(PyImport_ImportModule("itertools"));
    if (!m || !set_global(VDP_ID("itertools"), m.get())) return false;
    g_chain = PyObject_GetAttr(m.get(), VDP_ID("chain"));  // kept for the process
    return g_chain != nullptr;
}

bool make_java_array() {
    Obj cls = Obj::steal(make_class("JavaArray", reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!cls) return false;
    PyTypeObject* t = as_type(cls.get());
    PyTypeObject* object = &PyBaseObject_Type;
    auto slot = [&](const char* name, PyTypeObject* source, void* fn) {
        return install(cls.get(), name, slot_wrapper(t, source, name, fn));
    };
    Obj bytes_defaults = Obj::steal(PyTuple_Pack(2, Py_None, Py_None));
    Obj getitem = Obj::steal(bytes_defaults ? make_function(&JavaArray_getitem_spec) : nullptr);
    if (!getitem) return false;
    // Class dict order as the model lays it out.
    if (!slot("__init__", object, reinterpret_cast<void*>(JavaArray_init)) ||
        !slot("__repr__", object, reinterpret_cast<void*>(JavaArray_repr)) ||
        !slot("__str__", object, reinterpret_cast<void*>(JavaArray_str)) ||
        !install(cls.get(), "__bytes__", make_function(&bytes_spec, bytes_defaults.get())) ||
        !slot("__len__", &PyUnicode_Type, reinterpret_cast<void*>(JavaArray_len)) ||
        !install(cls.get(), "__getitem__", Py_NewRef(getitem.get())) ||
        !install(cls.get(), "__setitem__", make_function(&JavaArray_setitem_spec)) ||
        !slot("__eq__", object, reinterpret_cast<void*>(JavaArray_richcompare)) ||
        !slot("__ne__", object, reinterpret_cast<void*>(JavaArray_richcompare)) ||
        !install(cls.get(), "__hash__", Py_NewRef(Py_None)) ||
        !install(cls.get(), "__add__", make_function(&add_spec)) ||
        !install(cls.get(), "__radd__", make_function(&radd_spec)))
        return false;
    g_getitem = getitem.release();  // kept for the process: install_item_slots compares with it
    return set_global(VDP_ID("JavaArray"), cls.get());
}

bool make_array_class() {
    if (!JavaClass_type) {
        VDP_BROKEN("JavaClass does not exist yet");
        return false;
    }
    Obj cls = Obj::steal(make_class("ArrayClass", JavaClass_type));
    if (!cls || !install(cls.get(), "__call__",
                         slot_wrapper(as_type(cls.get()), &PyType_Type, "__call__",
                                      reinterpret_cast<void*>(ArrayClass_call))))
        return false;
    return set_global(VDP_ID("ArrayClass"), cls.get());
}

}  // namespace

PyObject* jarray(PyObject* element_type) {
    PyObject* r = jarray_impl(element_type);
    if (!r) VDP_TB("jarray");
    return r;
}

PyObject* array_get(PyObject* array, jint index) {
    JNIEnv* env = get_jnienv();
    PyObject* this_ref = env ? array_this(array) : nullptr;
    if (!this_ref) return VDP_FAIL("array_get");
    Obj keep = Obj::borrow(this_ref);
    // Reads go by the class name, not by the Java array's run-time type.
    Py_UCS4 r = element_kind(array);
    PyObject* v;
    if (is_prim_letter(r)) {
        v = env::GetArrayElement(env, static_cast<char>(r), this_ref, index);
    } else if (r == 'L' || r == '[') {
        Obj ref = Obj::steal(env::GetObjectArrayElement(env, this_ref, index));
        v = ref ? j2p(env, ref.get()) : nullptr;
    } else {
        Obj element_sig = Obj::steal(element_sig_of(reinterpret_cast<PyObject*>(Py_TYPE(array))));
        v = element_sig ? invalid_signature(element_sig.get()) : nullptr;
    }
    if (!v) return VDP_FAIL("array_get");
    return v;
}

int array_set(PyObject* array, jint index, PyObject* value) {
    JNIEnv* env = get_jnienv();
    PyObject* this_ref = env ? array_this(array) : nullptr;
    if (!this_ref) return VDP_FAIL_INT("array_set");
    Obj keep = Obj::borrow(this_ref);
    Obj element_sig = Obj::steal(write_sig(env, array, this_ref));
    Obj v = Obj::steal(element_sig ? p2j(env, element_sig.get(), value, true) : nullptr);
    if (!v) return VDP_FAIL_INT("array_set");
    Py_UCS4 r = first(element_sig.get());
    int status;
    if (is_prim_letter(r)) {
        status = env::SetArrayElement(env, static_cast<char>(r), this_ref, index, v.get());
    } else if (r == 'L' || r == '[') {
        status = env::SetObjectArrayElement(env, this_ref, index, v.get());
    } else {
        invalid_signature(element_sig.get());
        status = -1;
    }
    if (status < 0) return VDP_FAIL_INT("array_set");
    return 0;
}

bool array_body() {
    return import_itertools() && def_function(&jarray_spec) && make_array_class() &&
           make_java_array();
}

}  // namespace vdp
