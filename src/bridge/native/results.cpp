// Python results and exceptions on their way to Java.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "calls.h"
#include "refs.h"

using vdp::Obj;

namespace bridge {
namespace {

// A Java exception that reached Python (its wrapper) goes back as itself.
bool throw_java_original(JNIEnv* env, const Link& l, PyObject* value) {
    PyObject* throwable = PyDict_GetItemString(l.module_dict.get(), "Throwable");
    if (!throwable || !PyType_Check(throwable) || PyObject_IsInstance(value, throwable) != 1)
        return false;
    Obj this_ref = Obj::steal(PyObject_GetAttrString(value, "_vardelpy_this"));
    if (!this_ref || !PyObject_TypeCheck(this_ref.get(),
                                         reinterpret_cast<PyTypeObject*>(l.jni_ref_type.get()))) {
        PyErr_Clear();
        return false;
    }
    jobject obj = this_ref.as<vdp_JNIRef>()->obj;
    return obj && env->Throw(static_cast<jthrowable>(obj)) == 0;
}

// Each part of the message stands alone: a part that cannot be made (a __str__ that raises, a
// traceback that cannot be formatted at the recursion limit) gives way to a note, so that the
// exception itself still travels.
Obj exception_str(PyObject* value) {
    Obj text = Obj::steal(PyObject_Str(value));
    if (!text) PyErr_Clear();
    return text;
}

Obj traceback_text(const Link& l, PyObject* type, PyObject* value, PyObject* tb) {
    Obj lines = Obj::steal(PyObject_CallFunctionObjArgs(l.format_exception.get(), type, value,
                                                        tb ? tb : Py_None, nullptr));
    Obj empty = Obj::steal(lines ? PyUnicode_FromString("") : nullptr);
    Obj trace = Obj::steal(empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
    if (!trace) PyErr_Clear();
    return trace;
}

// "Type: text", a newline, then the Python traceback.
Obj exception_text(const Link& l, const char* type_name, PyObject* type, PyObject* value,
                   PyObject* tb) {
    Obj text = exception_str(value);
    Obj trace = traceback_text(l, type, value, tb);
    Obj head;
    if (!text) {
        head = Obj::steal(PyUnicode_FromFormat("%s (its text could not be made)", type_name));
    } else {
        const char* sep = PyUnicode_GET_LENGTH(text.get()) ? ": " : "";
        head = Obj::steal(PyUnicode_FromFormat("%s%s%U", type_name, sep, text.get()));
    }
    Obj message;
    if (head && trace) {
        message = Obj::steal(PyUnicode_FromFormat("%U\n%U", head.get(), trace.get()));
    } else if (head) {
        message = Obj::steal(
            PyUnicode_FromFormat("%U\n(its traceback could not be formatted)", head.get()));
    }
    if (!message) PyErr_Clear();
    return message;
}

// The Java message of a Python exception; at the least the type's name. Null only when Java
// cannot make a string (its error then pending).
jobject exception_message(JNIEnv* env, const Link& l, PyObject* type, PyObject* value,
                          PyObject* tb) {
    const char* type_name = _PyType_Name(reinterpret_cast<PyTypeObject*>(type));
    Obj text = exception_text(l, type_name, type, value, tb);
    Obj message =
        Obj::steal(text ? reinterpret_cast<PyObject*>(l.p2j_string(env, text.get())) : nullptr);
    jobject jmessage = message ? to_java(env, l, message.get()) : nullptr;
    if (jmessage) return jmessage;
    PyErr_Clear();
    if (env->ExceptionCheck()) env->ExceptionClear();
    // NewStringUTF reads modified UTF-8: only the ASCII of the name is passed on as it is.
    char name[128];
    size_t n = 0;
    for (const char* c = type_name; *c && n + 1 < sizeof name; ++c)
        name[n++] = static_cast<unsigned char>(*c) < 0x80 ? *c : '?';
    name[n] = 0;
    return env->NewStringUTF(name);
}

bool throw_py_exception(JNIEnv* env, const Link& l, PyObject* type, PyObject* value, PyObject* tb) {
    vdp::LocalGuard message(env, exception_message(env, l, type, value, tb));
    vdp::LocalGuard held(env, message.get() ? l.p2j_pyobject(env, value) : nullptr);
    vdp::LocalGuard exc(env, held.get() ? env->NewObject(l.py_exception.get(), l.py_exception_init,
                                                         message.get(), held.get())
                                        : nullptr);
    return exc.get() && env->Throw(static_cast<jthrowable>(exc.get())) == 0;
}

}  // namespace

// Expects a Python exception to be set. It tries the original Java exception first, then a wrapper
// around the Python one, then a plain RuntimeException, so that Java sees some exception even if
// conversion fails.
void throw_python_error(JNIEnv* env, const Link& l) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Only the value is handed to Java, so the traceback has to hang on it.
    if (tb) PyException_SetTraceback(value, tb);
    Obj t = Obj::steal(type), v = Obj::steal(value), trace = Obj::steal(tb);
    if (env->ExceptionCheck()) env->ExceptionClear();  // superseded by the Python exception
    if (v && (throw_java_original(env, l, v.get()) ||
              throw_py_exception(env, l, t.get(), v.get(), trace.get())))
        return;
    PyErr_Clear();
    // A Java exception raised by the attempts themselves, such as an OutOfMemoryError from
    // NewObject, goes to the caller in place of the generic one.
    if (env->ExceptionCheck()) return;
    throw_new(env, "java/lang/RuntimeException", "a Python exception could not be passed to Java");
}

namespace {

// A result that cannot travel as the declared type: the conversion's error, with the method.
void raise_bad_result(const Site& s, PyObject* result) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Obj t = Obj::steal(type), v = Obj::steal(value), trace = Obj::steal(tb);
    Obj why = Obj::steal(v ? PyObject_Str(v.get()) : nullptr);
    if (!why) return;
    PyObject* what = s.owner.get() != Py_None ? s.owner.get() : s.name.get();
    PyErr_Format(PyExc_TypeError, "%U returned %.200s, which cannot be returned to Java: %U", what,
                 Py_TYPE(result)->tp_name, why.get());
    if (v) _PyErr_ChainExceptions(t.release(), v.release(), trace.release());
}

// A primitive result that plainly fits kind K (an exact bool, int, float or one-unit str in
// range), as its JNI value: p2j would pass it through unchanged and then box it. False for
// anything else, which takes the full conversion with its errors.
template <char K>
bool plain_value(PyObject* v, jvalue* out) {
    using T = typename vdp::Prim<K>::type;
    using Limits = std::numeric_limits<T>;
    T& slot = vdp::Prim<K>::of(*out);
    if constexpr (K == 'Z') {
        if (!PyBool_Check(v)) return false;
        slot = v == Py_True;
    } else if constexpr (K == 'C') {
        if (!PyUnicode_CheckExact(v) || PyUnicode_GET_LENGTH(v) != 1) return false;
        Py_UCS4 c = PyUnicode_READ_CHAR(v, 0);
        if (c > Limits::max()) return false;
        slot = static_cast<T>(c);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!PyFloat_CheckExact(v)) return false;
        double d = PyFloat_AS_DOUBLE(v);
        if constexpr (sizeof(T) < sizeof(double)) {
            if (std::isfinite(d) && std::fabs(d) > Limits::max()) return false;
        }
        slot = static_cast<T>(d);
    } else {
        if (!PyLong_CheckExact(v)) return false;
        int overflow;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if constexpr (sizeof(T) < sizeof(long long)) {
            if (x < Limits::min() || x > Limits::max()) return false;
        }
        slot = static_cast<T>(x);
    }
    return true;
}

bool plain_value(char kind, PyObject* v, jvalue* out) {
    return vdp::prim_dispatch(
        kind, [&](auto tag) { return plain_value<decltype(tag)::value>(v, out); },
        [] { return false; });
}

// The JNI value of a primitive result that is not plain. False with the exception set.
bool converted_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result, jvalue* out) {
    // p2j's test for the type, then its range test as it boxes, then the box's plain value.
    Obj value = Obj::steal(l.p2j(env, s.sig.get(), result, nullptr));
    Obj box = Obj::steal(value ? l.p2j(env, s.box_sig.get(), value.get(), nullptr) : nullptr);
    Obj plain = Obj::steal(box ? l.j2p(env, box.as<vdp_JNIRef>()) : nullptr);
    if (plain && plain_value(s.kind, plain.get(), out)) return true;
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "no %U value", s.sig.get());  // only for a box p2j refused
    raise_bad_result(s, result);
    return false;
}

// The JNI value of a primitive result of kind K. False with the exception set.
template <char K>
bool primitive_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result, jvalue* out) {
    return plain_value<K>(result, out) || converted_result(env, l, s, result, out);
}

// A primitive value in the low bits, sign-extended as Java's casts read it back, and a floating
// one as its bit pattern.
template <class T>
jlong raw_bits(T x) {
    if constexpr (std::is_floating_point_v<T>) {
        using Bits = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
        Bits bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits;
    } else {
        return static_cast<jlong>(x);
    }
}

}  // namespace

jobject object_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result) {
    if (s.kind == 'V') return nullptr;
    if (s.box) {
        return vdp::prim_dispatch(
            s.kind,
            [&](auto tag) -> jobject {
                jvalue v;
                if (!primitive_result<decltype(tag)::value>(env, l, s, result, &v)) return nullptr;
                return env->CallStaticObjectMethodA(s.box->klass.get(), s.box->value_of, &v);
            },
            []() -> jobject { return nullptr; });
    }
    Obj value = Obj::steal(l.p2j(env, s.sig.get(), result, nullptr));
    if (!value) {
        raise_bad_result(s, result);
        return nullptr;
    }
    return to_java(env, l, value.get());
}

jlong raw_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result) {
    if (!s.box) {
        PyErr_Format(PyExc_TypeError, "%U does not return a primitive", s.name.get());
        return 0;
    }
    return vdp::prim_dispatch(
        s.kind,
        [&](auto tag) -> jlong {
            constexpr char kKind = decltype(tag)::value;
            jvalue v;
            if (!primitive_result<kKind>(env, l, s, result, &v)) return 0;
            return raw_bits(vdp::Prim<kKind>::from(v));
        },
        [] { return jlong(0); });
}

}  // namespace bridge
