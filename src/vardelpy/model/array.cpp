// Java arrays: jarray, ArrayClass, JavaArray's construction and the sequence behaviour the
// model relies on (length, element reads, concatenation into a list).
#include "array.h"

#include <cstddef>
#include <cstring>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "class.h"
#include "conversion.h"

namespace vdp {
namespace {

PyObject* fail(const char* where) {
    VDP_TB(where);
    return nullptr;
}

int fail_int(const char* where) {
    VDP_TB(where);
    return -1;
}

PyTypeObject* as_type(PyObject* o) { return reinterpret_cast<PyTypeObject*>(o); }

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

Py_UCS4 first(PyObject* sig) {
    return PyUnicode_Check(sig) && PyUnicode_GET_LENGTH(sig) ? PyUnicode_READ_CHAR(sig, 0) : 0;
}

bool is_primitive(Py_UCS4 c) {
    return c && c < 128 && std::strchr("ZBSIJFDC", static_cast<int>(c));
}

PyObject* invalid_signature(PyObject* element_sig) {
    PyErr_Format(PyExc_ValueError, "Invalid signature '%S'", element_sig);
    return nullptr;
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
    return PyObject_Vectorcall(metaclass.get(), args, 3, nullptr);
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
VDP_FUNC(jarray_spec, "jarray", "jarray", kJarrayDoc, jarray_body, 1, 0, false, false,
         "element_type");

// ---- ArrayClass.__call__ ----

// Sets the wrapper's length from its Java array.
int set_length(JNIEnv* env, PyObject* wrapper) {
    PyObject* this_ref = array_this(wrapper);
    if (!this_ref) return -1;
    Obj keep = Obj::borrow(this_ref);
    Obj length = Obj::steal(env::GetArrayLength(env, this_ref));
    return length ? PyObject_SetAttr(wrapper, VDP_ID("_vardelpy_len"), length.get()) : -1;
}

PyObject* ArrayClass_call(PyObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* java_class = global_borrowed(VDP_ID("JavaClass"));
    Obj result;
    if (java_class && java_class == JavaClass_type &&
        as_type(java_class)->tp_call == JavaClass_call) {
        result = Obj::steal(JavaClass_call(cls, args, kwds));
    } else {
        Obj jc = java_class ? Obj::borrow(java_class) : Obj::steal(global(VDP_ID("JavaClass")));
        Obj call = Obj::steal(jc ? PyObject_GetAttr(jc.get(), VDP_ID("__call__")) : nullptr);
        Obj full = Obj::steal(call ? PyTuple_New(PyTuple_GET_SIZE(args) + 1) : nullptr);
        if (!full) return fail("ArrayClass.__call__");
        PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(cls));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
        result = Obj::steal(PyObject_Call(call.get(), full.get(), kwds));
    }
    if (!result) return fail("ArrayClass.__call__");
    JNIEnv* env = get_jnienv();
    if (!env || set_length(env, result.get()) < 0) return fail("ArrayClass.__call__");
    return result.release();
}

// ---- JavaArray.__init__ ----

// Fills a new primitive array of kind K from an iterator, converting each item as the store of
// one element would, and writing whole chunks: nobody else can see the array until it is
// complete, so one region write per chunk is indistinguishable from one write per element.
template <class T>
struct Region;
#define VDP_REGION(T, Name)                                                            \
    template <>                                                                        \
    struct Region<T> {                                                                 \
        static void set(JNIEnv* env, ::jarray a, jsize start, jsize n, const T* buf) { \
            env->Set##Name##ArrayRegion(static_cast<T##Array>(a), start, n, buf);      \
        }                                                                              \
    };
VDP_REGION(jboolean, Boolean)
VDP_REGION(jbyte, Byte)
VDP_REGION(jchar, Char)
VDP_REGION(jshort, Short)
VDP_REGION(jint, Int)
VDP_REGION(jlong, Long)
VDP_REGION(jfloat, Float)
VDP_REGION(jdouble, Double)
#undef VDP_REGION

template <class T>
T& member(jvalue& v);
template <>
jboolean& member(jvalue& v) {
    return v.z;
}
template <>
jbyte& member(jvalue& v) {
    return v.b;
}
template <>
jchar& member(jvalue& v) {
    return v.c;
}
template <>
jshort& member(jvalue& v) {
    return v.s;
}
template <>
jint& member(jvalue& v) {
    return v.i;
}
template <>
jlong& member(jvalue& v) {
    return v.j;
}
template <>
jfloat& member(jvalue& v) {
    return v.f;
}
template <>
jdouble& member(jvalue& v) {
    return v.d;
}

// Returns the number of items consumed (at most length), or -1 with the exception set.
template <class T>
Py_ssize_t fill_primitive(JNIEnv* env, char kind, PyObject* element_sig, PyObject* this_ref,
                          PyObject* it, Py_ssize_t length) {
    constexpr Py_ssize_t kChunk = 1024;
    T buf[kChunk];
    Py_ssize_t done = 0, filled = 0;
    auto flush = [&]() {
        if (!filled) return true;
        Region<T>::set(env, static_cast<::jarray>(ref_obj(this_ref)), static_cast<jsize>(done),
                       static_cast<jsize>(filled), buf);
        done += filled;
        filled = 0;
        return env::check_exception(env) == 0;
    };
    while (done + filled < length) {
        Obj item = Obj::steal(PyIter_Next(it));
        if (!item) break;
        // p2j gives a plain int (or float, for a float array) back unchanged.
        bool plain = PyLong_CheckExact(item.get())
                         ? kind != 'Z' && kind != 'C'
                         : PyFloat_CheckExact(item.get()) && (kind == 'D' || kind == 'F');
        Obj v = plain ? item
                      : Obj::steal(p2j_kind(env, static_cast<unsigned char>(kind), element_sig,
                                            item.get(), true));
        jvalue slot;
        if (!v || env::jvalue_from_py(kind, v.get(), &slot) < 0) return -1;
        buf[filled++] = member<T>(slot);
        if (filled == kChunk && !flush()) return -1;
    }
    if (PyErr_Occurred() || !flush()) return -1;
    return done;
}

Py_ssize_t fill_primitive_kind(JNIEnv* env, char kind, PyObject* element_sig, PyObject* this_ref,
                               PyObject* it, Py_ssize_t length) {
    switch (kind) {
        case 'Z':
            return fill_primitive<jboolean>(env, kind, element_sig, this_ref, it, length);
        case 'B':
            return fill_primitive<jbyte>(env, kind, element_sig, this_ref, it, length);
        case 'C':
            return fill_primitive<jchar>(env, kind, element_sig, this_ref, it, length);
        case 'S':
            return fill_primitive<jshort>(env, kind, element_sig, this_ref, it, length);
        case 'I':
            return fill_primitive<jint>(env, kind, element_sig, this_ref, it, length);
        case 'J':
            return fill_primitive<jlong>(env, kind, element_sig, this_ref, it, length);
        case 'F':
            return fill_primitive<jfloat>(env, kind, element_sig, this_ref, it, length);
        default:
            return fill_primitive<jdouble>(env, kind, element_sig, this_ref, it, length);
    }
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
    // Writes go by the run-time type of the Java array.
    Obj runtime = Obj::steal(object_sig(env, this_ref));
    Obj element_sig =
        Obj::steal(runtime ? PyUnicode_Substring(runtime.get(), 1, PY_SSIZE_T_MAX) : nullptr);
    if (!element_sig) return -1;
    Py_UCS4 r = first(element_sig.get());
    if (r == 'B') {
        int status = 0;
        if (copy_bytes(env, this_ref, value, length, &status)) return status;
    }
    Obj it = Obj::steal(PyObject_GetIter(value));
    if (!it) return -1;
    Py_ssize_t done;
    if (is_primitive(r) && PyUnicode_GET_LENGTH(element_sig.get()) == 1) {
        done = fill_primitive_kind(env, static_cast<char>(r), element_sig.get(), this_ref, it.get(),
                                   length);
    } else if (r == 'L' || r == '[') {
        done = fill_objects(env, element_sig.get(), this_ref, it.get(), length);
    } else {
        invalid_signature(element_sig.get());
        return -1;
    }
    if (done < 0) return -1;
    // More items than the length said: the next store fails as Java refuses it.
    if (done == length) {
        Obj extra = Obj::steal(PyIter_Next(it.get()));
        if (extra) {
            if (length > INT32_MAX) {
                PyErr_SetString(PyExc_OverflowError, "array index out of range");
                return -1;
            }
            return array_set(self, static_cast<jint>(length), extra.get());
        }
        if (PyErr_Occurred()) return -1;
    }
    return 0;
}

PyObject* new_array(JNIEnv* env, PyObject* element_sig, PyObject* length) {
    Py_UCS4 r = first(element_sig);
    if (is_primitive(r)) return env::NewPrimitiveArray(env, static_cast<char>(r), length);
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
    if (!value || count <= 0) return 0;
    return fill(env, self, this_ref.get(), value.get(), count);
}

int JavaArray_init(PyObject* self, PyObject* args, PyObject* kwds) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* length_or_value = nargs ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "__init__() takes 2 positional arguments but %zd were given",
                     nargs + 1);
        return fail_int("JavaArray.__init__");
    }
    if (kwds) {
        Py_ssize_t pos = 0;
        PyObject *key, *v;
        while (PyDict_Next(kwds, &pos, &key, &v)) {
            if (!PyUnicode_Check(key) ||
                PyUnicode_CompareWithASCIIString(key, "length_or_value") != 0) {
                PyErr_Format(PyExc_TypeError, "__init__() got an unexpected keyword argument '%S'",
                             key);
                return fail_int("JavaArray.__init__");
            }
            if (length_or_value) {
                PyErr_SetString(PyExc_TypeError,
                                "__init__() got multiple values for argument 'length_or_value'");
                return fail_int("JavaArray.__init__");
            }
            length_or_value = v;
        }
    }
    if (!length_or_value) {
        PyErr_SetString(PyExc_TypeError,
                        "__init__() missing 1 required positional argument: 'length_or_value'");
        return fail_int("JavaArray.__init__");
    }
    if (init_impl(self, length_or_value) < 0) return fail_int("JavaArray.__init__");
    return 0;
}

// ---- sequence behaviour ----

// The wrapper's _vardelpy_len (new reference).
PyObject* length_of(PyObject* self) {
    PyObject* n = _PyObject_GenericGetAttrWithDict(self, VDP_ID("_vardelpy_len"), nullptr, 1);
    if (n || PyErr_Occurred()) return n;
    return PyObject_GetAttr(self, VDP_ID("_vardelpy_len"));
}

Py_ssize_t JavaArray_len(PyObject* self) {
    Obj n = Obj::steal(length_of(self));
    Py_ssize_t r = n ? PyNumber_AsSsize_t(n.get(), PyExc_OverflowError) : -1;
    if (r == -1 && PyErr_Occurred()) return fail_int("JavaArray.__len__");
    if (r < 0) {
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return fail_int("JavaArray.__len__");
    }
    return r;
}

PyObject* getitem_impl(PyObject* self, PyObject* key) {
    if (PyLong_Check(key)) {
        Obj n = Obj::steal(length_of(self));
        if (!n) return nullptr;
        if (PyLong_CheckExact(key) && PyLong_CheckExact(n.get())) {
            // Plain ints compare as C integers; anything else goes through Python's comparisons.
            int overflow;
            long long i = PyLong_AsLongLongAndOverflow(key, &overflow);
            long long len = PyLong_AsLongLong(n.get());
            if (!overflow && !PyErr_Occurred() && i >= 0 && i < len && i <= INT32_MAX)
                return array_get(self, static_cast<jint>(i));
            PyErr_Clear();
        }
        static PyObject* zero = PyLong_FromLong(0);
        if (!zero) return nullptr;
        int lo = PyObject_RichCompareBool(zero, key, Py_LE);
        int hi = lo > 0 ? PyObject_RichCompareBool(key, n.get(), Py_LT) : 0;
        if (lo < 0 || hi < 0) return nullptr;
        if (!lo || !hi) {
            Obj text = Obj::steal(PyObject_Str(key));
            if (text) PyErr_SetObject(PyExc_IndexError, text.get());
            return nullptr;
        }
        long i = PyLong_AsLong(key);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        if (i > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "array index out of range");
            return nullptr;
        }
        return array_get(self, static_cast<jint>(i));
    }
    if (PySlice_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "jarray does not support slice syntax");
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%s object is not a valid index", _PyType_Name(Py_TYPE(key)));
    return nullptr;
}

PyObject* JavaArray_getitem(PyObject* const* a, PyObject*, PyObject*) {
    return getitem_impl(a[0], a[1]);
}
// A function rather than a slot descriptor: with only the mapping slot filled, CPython would
// leave the sequence slot empty and iteration would not reach __getitem__.
VDP_FUNC(JavaArray_getitem_spec, "__getitem__", "JavaArray.__getitem__", nullptr, JavaArray_getitem,
         2, 0, false, false, "self", "key");

PyObject* concat(PyObject* first_seq, PyObject* second_seq) {
    Obj itertools = Obj::steal(global(VDP_ID("itertools")));
    Obj chain =
        Obj::steal(itertools ? PyObject_GetAttr(itertools.get(), VDP_ID("chain")) : nullptr);
    Obj chained =
        Obj::steal(chain ? PyObject_CallFunctionObjArgs(chain.get(), first_seq, second_seq, nullptr)
                         : nullptr);
    return chained ? PySequence_List(chained.get()) : nullptr;
}

PyObject* JavaArray_add(PyObject* const* a, PyObject*, PyObject*) { return concat(a[0], a[1]); }
VDP_FUNC(JavaArray_add_spec, "__add__", "JavaArray.__add__", nullptr, JavaArray_add, 2, 0, false,
         false, "self", "other");

PyObject* JavaArray_radd(PyObject* const* a, PyObject*, PyObject*) { return concat(a[1], a[0]); }
VDP_FUNC(JavaArray_radd_spec, "__radd__", "JavaArray.__radd__", nullptr, JavaArray_radd, 2, 0,
         false, false, "self", "other");

// ---- the classes ----

bool install(PyObject* cls, const char* name, PyObject* value) {
    Obj v = Obj::steal(value);
    Obj key = Obj::steal(v ? PyUnicode_InternFromString(name) : nullptr);
    return key && PyObject_SetAttr(cls, key.get(), v.get()) == 0;
}

// A plain class with __module__ "java.vardelpy".
PyObject* make_class(const char* name, PyObject* base) {
    Obj qualname = Obj::steal(PyUnicode_FromString(name));
    Obj dict = Obj::steal(qualname ? PyDict_New() : nullptr);
    if (!dict || PyDict_SetItemString(dict.get(), "__module__", VDP_ID("java.vardelpy")) < 0 ||
        PyDict_SetItemString(dict.get(), "__qualname__", qualname.get()) < 0)
        return nullptr;
    return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", name, base,
                                 dict.get());
}

bool import_itertools() {
    Obj m = Obj::steal(PyImport_ImportModule("itertools"));
    return m && set_global(VDP_ID("itertools"), m.get());
}

bool make_java_array() {
    Obj cls = Obj::steal(make_class("JavaArray", reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!cls) return false;
    PyTypeObject* t = as_type(cls.get());
    if (!install(cls.get(), "__init__",
                 slot_wrapper(t, &PyBaseObject_Type, "__init__",
                              reinterpret_cast<void*>(JavaArray_init))) ||
        !install(
            cls.get(), "__len__",
            slot_wrapper(t, &PyUnicode_Type, "__len__", reinterpret_cast<void*>(JavaArray_len))) ||
        !install(cls.get(), "__getitem__", make_function(&JavaArray_getitem_spec)) ||
        !install(cls.get(), "__add__", make_function(&JavaArray_add_spec)) ||
        !install(cls.get(), "__radd__", make_function(&JavaArray_radd_spec)))
        return false;
    return set_global(VDP_ID("JavaArray"), cls.get());
}

bool make_array_class() {
    if (!JavaClass_type) {
        PyErr_SetString(PyExc_SystemError, "JavaClass does not exist yet");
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
    if (!this_ref) return fail("array_get");
    Obj keep = Obj::borrow(this_ref);
    // Reads go by the class name; its second character is the element signature's first.
    Obj name = Obj::steal(PyType_GetName(Py_TYPE(array)));
    if (!name) return fail("array_get");
    Py_UCS4 r = PyUnicode_GET_LENGTH(name.get()) > 1 ? PyUnicode_READ_CHAR(name.get(), 1) : 0;
    PyObject* v;
    if (is_primitive(r)) {
        v = env::GetArrayElement(env, static_cast<char>(r), this_ref, index);
    } else if (r == 'L' || r == '[') {
        Obj ref = Obj::steal(env::GetObjectArrayElement(env, this_ref, index));
        v = ref ? j2p(env, ref.get()) : nullptr;
    } else {
        Obj element_sig = Obj::steal(element_sig_of(reinterpret_cast<PyObject*>(Py_TYPE(array))));
        v = element_sig ? invalid_signature(element_sig.get()) : nullptr;
    }
    if (!v) return fail("array_get");
    return v;
}

int array_set(PyObject* array, jint index, PyObject* value) {
    JNIEnv* env = get_jnienv();
    PyObject* this_ref = env ? array_this(array) : nullptr;
    if (!this_ref) return fail_int("array_set");
    Obj keep = Obj::borrow(this_ref);
    Obj runtime = Obj::steal(object_sig(env, this_ref));
    Obj element_sig =
        Obj::steal(runtime ? PyUnicode_Substring(runtime.get(), 1, PY_SSIZE_T_MAX) : nullptr);
    Obj v = Obj::steal(element_sig ? p2j(env, element_sig.get(), value, true) : nullptr);
    if (!v) return fail_int("array_set");
    Py_UCS4 r = first(element_sig.get());
    int status;
    if (is_primitive(r)) {
        status = env::SetArrayElement(env, static_cast<char>(r), this_ref, index, v.get());
    } else if (r == 'L' || r == '[') {
        status = env::SetObjectArrayElement(env, this_ref, index, v.get());
    } else {
        invalid_signature(element_sig.get());
        status = -1;
    }
    if (status < 0) return fail_int("array_set");
    return 0;
}

bool array_body() {
    return import_itertools() && def_function(&jarray_spec) && make_array_class() &&
           make_java_array();
}

}  // namespace vdp
