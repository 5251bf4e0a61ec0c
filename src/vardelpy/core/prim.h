// The Java primitive kinds in one table: for each signature letter K, Prim<K> holds its C type,
// its JNI call, field and array functions, its box class, its names and its Python value.
// prim_dispatch turns a run-time letter into the instantiation that serves it.
#pragma once
#include <Python.h>
#include <jni.h>

#include <type_traits>

namespace vdp {

// The primitive kinds, for X-macros: signature letter, JNI name part, element type, array type,
// jvalue member, Java name, box class (simple name in java.lang).
#define VDP_PRIMITIVE_KINDS(X)                                        \
    X('Z', Boolean, jboolean, jbooleanArray, z, "boolean", "Boolean") \
    X('B', Byte, jbyte, jbyteArray, b, "byte", "Byte")                \
    X('C', Char, jchar, jcharArray, c, "char", "Character")           \
    X('S', Short, jshort, jshortArray, s, "short", "Short")           \
    X('I', Int, jint, jintArray, i, "int", "Integer")                 \
    X('J', Long, jlong, jlongArray, j, "long", "Long")                \
    X('F', Float, jfloat, jfloatArray, f, "float", "Float")           \
    X('D', Double, jdouble, jdoubleArray, d, "double", "Double")

// The Python value of a primitive JNI value of kind K: a boolean is any non-zero byte, a char one
// UTF-16 unit (lone surrogates included), a float widened exactly.
template <char K, class T>
inline PyObject* primitive_value(T v) {
    if constexpr (K == 'Z') {
        return PyBool_FromLong(v != JNI_FALSE);
    } else if constexpr (K == 'C') {
        return PyUnicode_FromOrdinal(v);
    } else if constexpr (K == 'J') {
        return PyLong_FromLongLong(v);
    } else if constexpr (K == 'F' || K == 'D') {
        return PyFloat_FromDouble(v);
    } else {
        return PyLong_FromLong(v);
    }
}

// The JNI method calls whose result type has the JNI name part Name (Int, Object, Void...), and
// their qualified names for tracebacks, by call family (virtual, non-virtual, static).
#define VDP_CALL_MEMBERS(Name)                                                        \
    static constexpr auto virtual_fn = &JNIEnv::Call##Name##MethodA;                  \
    static constexpr auto nonvirtual_fn = &JNIEnv::CallNonvirtual##Name##MethodA;     \
    static constexpr auto static_fn = &JNIEnv::CallStatic##Name##MethodA;             \
    static constexpr const char* names[3] = {"VDPEnv.Call" #Name "MethodA",           \
                                             "VDPEnv.CallNonvirtual" #Name "MethodA", \
                                             "VDPEnv.CallStatic" #Name "MethodA"};

// The JNI entries of kind K. Region reads and writes make no exception check: callers check
// after the call. from_py converts by the element-writer table (see env::jvalue_from_py) and
// writes *out only on success.
template <char K>
struct Prim;
#define VDP_PRIM(K, Name, T, A, m, java, box)                                          \
    template <>                                                                        \
    struct Prim<K> {                                                                   \
        using type = T;                                                                \
        using array = A;                                                               \
        static constexpr char letter = K;                                              \
        static constexpr const char* java_name = java;                                 \
        static constexpr const char* box_name = box;                                   \
        VDP_CALL_MEMBERS(Name)                                                         \
        static constexpr auto get_field = &JNIEnv::Get##Name##Field;                   \
        static constexpr auto set_field = &JNIEnv::Set##Name##Field;                   \
        static constexpr auto get_static = &JNIEnv::GetStatic##Name##Field;            \
        static constexpr auto set_static = &JNIEnv::SetStatic##Name##Field;            \
        static constexpr auto new_fn = &JNIEnv::New##Name##Array;                      \
        static constexpr const char* new_name = "VDPEnv.New" #Name "Array";            \
        static constexpr const char* get_name = "VDPEnv.Get" #Name "ArrayElement";     \
        static constexpr const char* set_name = "VDPEnv.Set" #Name "ArrayElement";     \
        static void get(JNIEnv* env, ::jarray a, jsize start, jsize n, T* buf) {       \
            env->Get##Name##ArrayRegion(static_cast<A>(a), start, n, buf);             \
        }                                                                              \
        static void set(JNIEnv* env, ::jarray a, jsize start, jsize n, const T* buf) { \
            env->Set##Name##ArrayRegion(static_cast<A>(a), start, n, buf);             \
        }                                                                              \
        static T& of(jvalue& v) { return v.m; }                                        \
        static T from(const jvalue& v) { return v.m; }                                 \
        static PyObject* to_py(T v) { return primitive_value<K>(v); }                  \
        static int from_py(PyObject* v, T* out);                                       \
    };
VDP_PRIMITIVE_KINDS(VDP_PRIM)
#undef VDP_PRIM

// The tag prim_dispatch passes: decltype(tag)::value is the letter.
template <char K>
using PrimTag = std::integral_constant<char, K>;

// f(PrimTag<K>{}) for the primitive letter k, otherwise() for any other character.
template <class F, class G>
inline decltype(auto) prim_dispatch(Py_UCS4 k, F&& f, G&& otherwise) {
    switch (k) {
#define VDP_CASE(K, ...) \
    case K:              \
        return f(PrimTag<K>{});
        VDP_PRIMITIVE_KINDS(VDP_CASE)
#undef VDP_CASE
        default:
            return otherwise();
    }
}

// Run-time facts of one kind, for code that only has the letter.
struct PrimInfo {
    char letter;
    const char* java_name;
    const char* box_name;
};

// The facts of the primitive letter c; null for any other character.
inline const PrimInfo* prim_info(Py_UCS4 c) {
    return prim_dispatch(
        c,
        [](auto tag) {
            using P = Prim<decltype(tag)::value>;
            static constexpr PrimInfo info{P::letter, P::java_name, P::box_name};
            return &info;
        },
        []() -> const PrimInfo* { return nullptr; });
}

inline bool is_prim_letter(Py_UCS4 c) { return prim_info(c) != nullptr; }

// Whether v is stored in a slot of kind K as it is, with no conversion first: a plain int in a
// numeric slot, a plain float in a floating one (the store's range test still applies).
template <char K>
inline bool is_plain_value(PyObject* v) {
    return PyLong_CheckExact(v) ? K != 'Z' && K != 'C'
                                : PyFloat_CheckExact(v) && (K == 'D' || K == 'F');
}

// The same for the letter k; false for any letter that is not a primitive.
inline bool is_plain_value(Py_UCS4 k, PyObject* v) {
    return prim_dispatch(
        k, [v](auto tag) { return is_plain_value<decltype(tag)::value>(v); },
        []() { return false; });
}

}  // namespace vdp
