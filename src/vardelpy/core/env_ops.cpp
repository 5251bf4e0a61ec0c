// The JNI environment layer, part two: object creation, method calls and array elements.
// One template per operation serves every Java type; the types differ only in their JNI
// functions and conversions, gathered in Prim (prim.h) and the call kinds below.
#include "env_ops.h"

#include <climits>
#include <type_traits>

#include "env.h"
#include "errors.h"
#include "prim.h"
#include "range.h"
#include "refs.h"

namespace vdp {
namespace {

// What a call of result kind K needs: the primitive table, plus objects and void.
template <char K>
struct CallKind : Prim<K> {};
// call and invoke read the result type, the three JNI function pointers and names[] from these
// specializations. They have to stand before the first use of CallKind<'L'> or CallKind<'V'>, or
// the primary template would already be instantiated for those letters.
#define VDP_CALL_KIND(K, Name, T) \
    template <>                   \
    struct CallKind<K> {          \
        using type = T;           \
        VDP_CALL_MEMBERS(Name)    \
    };
VDP_CALL_KIND('L', Object, jobject)
VDP_CALL_KIND('V', Void, void)
#undef VDP_CALL_KIND

// ---- conversions ----

template <char K, class T>
PyObject* to_py(JNIEnv* env, T v) {
    // The test is made at compile time, so the branch not taken is never instantiated and
    // Prim<'L'>::to_py need not exist.
    if constexpr (K == 'L') {
        return LocalRef_adopt(env, v);
    } else {
        // One UTF-16 unit for a char: identical to six.unichr on Python 3.
        return Prim<K>::to_py(v);
    }
}

// An int for v: itself, or the result of its __int__; TypeError otherwise.
Obj as_int(PyObject* v) {
    // Subclasses of int pass here too, so True is taken as 1.
    if (PyLong_Check(v)) return Obj::borrow(v);
    PyNumberMethods* m = Py_TYPE(v)->tp_as_number;
    // A float has an nb_int slot, so 3.7 becomes 3, while a str has none and ends in the
    // TypeError.
    if (!m || !m->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return Obj();
    }
    Obj r = Obj::steal(m->nb_int(v));
    // The slot is called directly, without the checks of PyNumber_Long, so a result that is not an
    // int must be refused here. A null r skips the test and keeps the exception that __int__
    // raised.
    if (r && !PyLong_Check(r.get())) {
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                     Py_TYPE(r.get())->tp_name);
        r.reset();
    }
    return r;
}

// Shared by the 'I' conversion and the array length, so both report an oversized number in the
// same words.
constexpr const char kCLong[] = "Python int too large to convert to C long";

// The integer value of v in [lo, hi]. Out of range raises OverflowError `too_large`, or
// `negative` (when given) below lo.
int int_in_range(PyObject* v, long long lo, long long hi, const char* too_large,
                 const char* negative, long long* out) {
    Obj i = as_int(v);
    if (!i) return -1;
    int overflow;
    // Beyond 64 bits this returns -1 with overflow set to 1 or -1 and no Python exception. A
    // returned -1 can therefore be a real value, an overflow or an error, and only PyErr_Occurred
    // singles out the error.
    long long x = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) return -1;
    if (!overflow && x >= lo && x <= hi) {
        *out = x;
        return 0;
    }
    // With the 'Z' range 0..255, -1 and -2**70 both count as below and get the `negative` text,
    // the second through overflow == -1; 256 gets `too_large`. Without a `negative` text both
    // directions share `too_large`.
    bool below = overflow < 0 || (!overflow && x < lo);
    PyErr_SetString(PyExc_OverflowError, below && negative ? negative : too_large);
    return -1;
}

// Converts v by the element-writer table; *out is written only on success.
template <char K>
int value_from_py(PyObject* v, typename Prim<K>::type* out) {
    long long x;
    if constexpr (K == 'Z') {
        if (int_in_range(v, 0, 255, "value too large to convert to uint8_t",
                         "can't convert negative value to uint8_t", &x) < 0)
            return -1;
        *out = x ? JNI_TRUE : JNI_FALSE;  // JNI must only ever see 0 or 1
    } else if constexpr (K == 'B') {
        if (int_in_range(v, -128, 127, "value too large to convert to int8_t", nullptr, &x) < 0)
            return -1;
        *out = static_cast<jbyte>(x);
    } else if constexpr (K == 'S') {
        if (int_in_range(v, SHRT_MIN, SHRT_MAX, "value too large to convert to int16_t", nullptr,
                         &x) < 0)
            return -1;
        *out = static_cast<jshort>(x);
    } else if constexpr (K == 'I') {
        // A C long is 64 bits here: the 32-bit Java range is tested explicitly.
        if (int_in_range(v, INT32_MIN, INT32_MAX, kCLong, nullptr, &x) < 0) return -1;
        *out = static_cast<jint>(x);
    } else if constexpr (K == 'J') {
        // jlong has the full 64-bit range, so no bounds are passed: PyLong_AsLongLong itself
        // raises OverflowError, for example for 2**63. A result of -1 is an error only when an
        // exception is set.
        Obj i = as_int(v);
        if (!i) return -1;
        x = PyLong_AsLongLong(i.get());
        if (x == -1 && PyErr_Occurred()) return -1;
        *out = static_cast<jlong>(x);
    } else if constexpr (K == 'F' || K == 'D') {
        // The float32 test looks at the Python value before the narrowing cast below, which has no
        // way to report a value that does not fit. A 'D' needs no such test because a Python float
        // is already a double.
        if (K == 'F' && check_range_float32(v) < 0) return -1;
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) return -1;
        *out = static_cast<typename Prim<K>::type>(d);
    } else {
        // Any other letter stops the build here instead of failing at run time.
        static_assert(K == 'C');
        return char_from_py(v, out);
    }
    return 0;
}

// A Java array length: an integer in the 32-bit range, refused when negative before any JNI call.
int length_from_py(PyObject* length, jsize* out) {
    // The range test comes first, so the cast to jsize cannot cut off bits. A length of -5 passes
    // it and gets the ValueError, -2**40 already fails with OverflowError, and 0 is a valid
    // length.
    long long n;
    if (int_in_range(length, INT32_MIN, INT32_MAX, kCLong, nullptr, &n) < 0) return -1;
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "negative array length: %lld", n);
        return -1;
    }
    *out = static_cast<jsize>(n);
    return 0;
}

// ---- object creation and calls ----

template <class C, Family F>
auto invoke(JNIEnv* env, jobject target, jclass klass, jmethodID method, const jvalue* args) {
    // C supplies pointers to JNIEnv member functions, one for each family. A static call has no
    // object, so its class arrives in target and is cast back to jclass. The return type follows
    // the chosen function and is void for 'V'.
    if constexpr (F == kVirtual) {
        return (env->*C::virtual_fn)(target, method, args);
    } else if constexpr (F == kNonvirtual) {
        return (env->*C::nonvirtual_fn)(target, klass, method, args);
    } else {
        return (env->*C::static_fn)(static_cast<jclass>(target), method, args);
    }
}

// target is the object, or the class for a static call; klass only for non-virtual calls.
// The caller keeps target, klass and args alive: they are used without the interpreter lock.
template <char K, Family F>
PyObject* call(JNIEnv* env, PyObject* target, PyObject* klass, jmethodID method,
               const jvalue* args) {
    using C = CallKind<K>;
    // The raw references are taken out while the interpreter lock is still held, so the unlocked
    // block touches no Python object.
    jobject t = ref_obj(target);
    jclass k = klass ? static_cast<jclass>(ref_obj(klass)) : nullptr;
    // A void result cannot be stored in a variable, so 'V' needs a path of its own.
    if constexpr (K == 'V') {
        {
            NoGil unlocked;  // Java may run long or block; other Python threads run meanwhile
            invoke<C, F>(env, t, k, method, args);
        }
        // The inner block has ended, so the interpreter lock is held again; turning a Java
        // exception into a Python one needs it.
        if (env::check_exception(env) < 0) return VDP_FAIL(C::names[F]);
        Py_RETURN_NONE;
    } else {
        typename C::type r;
        {
            NoGil unlocked;
            r = invoke<C, F>(env, t, k, method, args);
        }
        // The exception test comes before the conversion because r has no meaning when Java threw.
        // A reference that came back all the same is deleted, so it does not stay in the thread's
        // local frame.
        if (env::check_exception(env) < 0) {
            if constexpr (K == 'L') {
                if (r) env->DeleteLocalRef(r);
            }
            return VDP_FAIL(C::names[F]);
        }
        PyObject* result = to_py<K>(env, r);
        if (!result) return VDP_FAIL(C::names[F]);
        return result;
    }
}

using CallFn = PyObject* (*)(JNIEnv*, PyObject*, PyObject*, jmethodID, const jvalue*);

// Turns a run-time letter into a pointer to the matching instance of call. Arrays are objects, so
// '[' shares the 'L' instance. An unknown letter gives null, which the callers turn into the
// ValueError of bad_sig.
template <Family F>
CallFn call_for(char sig) {
    return prim_dispatch(
        sig, [](auto tag) -> CallFn { return call<decltype(tag)::value, F>; },
        [sig]() -> CallFn {
            if (sig == 'L' || sig == '[') return call<'L', F>;
            return sig == 'V' ? call<'V', F> : nullptr;
        });
}

// The result is null in all cases, so a caller returning PyObject* can pass it straight on.
PyObject* bad_sig(char sig, const char* qualname) {
    PyErr_Format(PyExc_ValueError, "Invalid signature '%c'", sig);
    return VDP_FAIL(qualname);
}

// ---- arrays ----

template <char K>
PyObject* new_array(JNIEnv* env, PyObject* length) {
    using A = Prim<K>;
    jsize n;
    if (length_from_py(length, &n) < 0) return VDP_FAIL(A::new_name);
    // adopt_notnull treats a null array as an error, so a successful return holds a real array.
    PyObject* r = env::adopt_notnull(env, (env->*A::new_fn)(n));
    if (!r) return VDP_FAIL(A::new_name);
    return r;
}

// Reads one element as a region of length 1 into a local buffer. A bad index makes Java throw, and
// the buffer is then dropped without being converted.
template <char K>
PyObject* get_element(JNIEnv* env, PyObject* array, jint index) {
    using A = Prim<K>;
    typename A::type buf{};
    A::get(env, static_cast<::jarray>(ref_obj(array)), index, 1, &buf);
    if (env::check_exception(env) < 0) return VDP_FAIL(A::get_name);
    PyObject* r = to_py<K>(env, buf);
    if (!r) return VDP_FAIL(A::get_name);
    return r;
}

// The value is converted before JNI is touched, so a failed conversion leaves the array as it was:
// 300 for a 'B' array raises OverflowError and makes no JNI call. buf may start uninitialized
// because from_py fills it on success.
template <char K>
int set_element(JNIEnv* env, PyObject* array, jint index, PyObject* value) {
    using A = Prim<K>;
    typename A::type buf;
    if (Prim<K>::from_py(value, &buf) < 0) {
        VDP_TB(A::set_name);
        return -1;
    }
    A::set(env, static_cast<::jarray>(ref_obj(array)), index, 1, &buf);
    if (env::check_exception(env) < 0) {
        VDP_TB(A::set_name);
        return -1;
    }
    return 0;
}

// ---- the table of C methods ----

PyObject* py(vdp_JNIRef* r) { return reinterpret_cast<PyObject*>(r); }
// The table slots declare vdp_LocalRef* for object results and PyObject* for the others; the
// adapters below cast to this type, and a null error result stays null.
template <char K>
using CallResult = std::conditional_t<K == 'L', vdp_LocalRef*, PyObject*>;

// The vt_ functions adapt the table's signatures to the operations: they take the JNIEnv* out of
// self and cast the reference types. A JNIEnv* is valid only on its own thread, so self must be
// used on the thread it belongs to.
vdp_LocalRef* vt_NewObjectA(vdp_VDPEnv* self, vdp_JNIRef* klass, jmethodID method,
                            const jvalue* args) {
    return reinterpret_cast<vdp_LocalRef*>(env::NewObjectA(self->j_env, py(klass), method, args));
}
// The result kind is fixed when the table is filled, so these calls go straight to call and skip
// the letter lookup of call_for.
template <char K>
CallResult<K> vt_call_virtual(vdp_VDPEnv* self, vdp_JNIRef* obj, jmethodID method,
                              const jvalue* args) {
    return reinterpret_cast<CallResult<K>>(
        call<K, kVirtual>(self->j_env, py(obj), nullptr, method, args));
}
// klass selects the implementation to run, even when the class of obj overrides the method.
template <char K>
CallResult<K> vt_call_nonvirtual(vdp_VDPEnv* self, vdp_JNIRef* obj, vdp_JNIRef* klass,
                                 jmethodID method, const jvalue* args) {
    return reinterpret_cast<CallResult<K>>(
        call<K, kNonvirtual>(self->j_env, py(obj), py(klass), method, args));
}
// The class takes the place of the target, as the static branch of invoke expects.
template <char K>
CallResult<K> vt_call_static(vdp_VDPEnv* self, vdp_JNIRef* klass, jmethodID method,
                             const jvalue* args) {
    return reinterpret_cast<CallResult<K>>(
        call<K, kStatic>(self->j_env, py(klass), nullptr, method, args));
}
PyObject* vt_GetArrayLength(vdp_VDPEnv* self, vdp_JNIRef* array) {
    return env::GetArrayLength(self->j_env, py(array));
}
template <char K>
vdp_LocalRef* vt_new_array(vdp_VDPEnv* self, PyObject* length) {
    return reinterpret_cast<vdp_LocalRef*>(new_array<K>(self->j_env, length));
}
vdp_LocalRef* vt_NewObjectArray(vdp_VDPEnv* self, PyObject* length, vdp_JNIRef* klass) {
    return reinterpret_cast<vdp_LocalRef*>(env::NewObjectArray(self->j_env, length, py(klass)));
}
jbyte* vt_GetByteArrayElements(vdp_VDPEnv* self, vdp_JNIRef* array) {
    return env::GetByteArrayElements(self->j_env, py(array));
}
void vt_ReleaseByteArrayElements(vdp_VDPEnv* self, vdp_JNIRef* array, jbyte* elems, jint mode) {
    env::ReleaseByteArrayElements(self->j_env, py(array), elems, mode);
}
template <char K>
PyObject* vt_get_element(vdp_VDPEnv* self, vdp_JNIRef* array, jint index) {
    return get_element<K>(self->j_env, py(array), index);
}
vdp_LocalRef* vt_GetObjectArrayElement(vdp_VDPEnv* self, vdp_JNIRef* array, jint index) {
    return reinterpret_cast<vdp_LocalRef*>(
        env::GetObjectArrayElement(self->j_env, py(array), index));
}
PyObject* vt_SetByteArrayRegion(vdp_VDPEnv* self, vdp_JNIRef* array, jint start, jint length,
                                const jbyte* buf) {
    return none_or_null(env::SetByteArrayRegion(self->j_env, py(array), start, length, buf));
}
template <char K>
PyObject* vt_set_element(vdp_VDPEnv* self, vdp_JNIRef* array, jint index, PyObject* value) {
    return none_or_null(set_element<K>(self->j_env, py(array), index, value));
}
// The declared type of value is not relied on: SetObjectArrayElement still tests that it is a
// reference object.
PyObject* vt_SetObjectArrayElement(vdp_VDPEnv* self, vdp_JNIRef* array, jint index,
                                   vdp_JNIRef* value) {
    return none_or_null(env::SetObjectArrayElement(self->j_env, py(array), index, py(value)));
}

}  // namespace

// Sets the object-creation, call and array slots and leaves the other entries of vt untouched.
void fill_ops_vtable(vdp_VDPEnv_vtab* vt) {
    vt->NewObjectA = vt_NewObjectA;
// One use fills three slots by pasting the name: ('L', Object) sets CallObjectMethodA,
// CallNonvirtualObjectMethodA and CallStaticObjectMethodA. The trailing dots swallow the further
// columns of VDP_PRIMITIVE_KINDS.
#define VDP_FILL_CALLS(K, Name, ...)                           \
    vt->Call##Name##MethodA = vt_call_virtual<K>;              \
    vt->CallNonvirtual##Name##MethodA = vt_call_nonvirtual<K>; \
    vt->CallStatic##Name##MethodA = vt_call_static<K>;
    VDP_FILL_CALLS('L', Object)
    VDP_PRIMITIVE_KINDS(VDP_FILL_CALLS)
    VDP_FILL_CALLS('V', Void)
#undef VDP_FILL_CALLS
    vt->GetArrayLength = vt_GetArrayLength;
// Only primitive arrays fit this pattern. The object array slots are set by hand below, because
// they carry references instead of converted values.
#define VDP_FILL_ARRAYS(K, Name, ...)                \
    vt->New##Name##Array = vt_new_array<K>;          \
    vt->Get##Name##ArrayElement = vt_get_element<K>; \
    vt->Set##Name##ArrayElement = vt_set_element<K>;
    VDP_PRIMITIVE_KINDS(VDP_FILL_ARRAYS)
#undef VDP_FILL_ARRAYS
    vt->NewObjectArray = vt_NewObjectArray;
    vt->GetByteArrayElements = vt_GetByteArrayElements;
    vt->ReleaseByteArrayElements = vt_ReleaseByteArrayElements;
    vt->GetObjectArrayElement = vt_GetObjectArrayElement;
    vt->SetByteArrayRegion = vt_SetByteArrayRegion;
    vt->SetObjectArrayElement = vt_SetObjectArrayElement;
}

namespace env {

// The new object as a local reference; null with *failed set when Java threw.
// JNI's NewObjectA keeps a local reference to the half-built object when the constructor
// throws and returns null, so the thread's frame would grow by one per failed construction:
// allocating first and running the constructor on the object leaves that reference in our hands.
static jobject new_object(JNIEnv* env, PyObject* klass, jmethodID method, const jvalue* args,
                          bool* failed) {
    jclass k = static_cast<jclass>(ref_obj(klass));
    jobject r;
    {
        NoGil unlocked;
        // AllocObject runs no constructor and returns null with a Java exception pending when it
        // fails, for example for an abstract class. The constructor call is then skipped, since
        // JNI must not be entered with an exception pending.
        r = env->AllocObject(k);
        if (r) env->CallNonvirtualVoidMethodA(r, k, method, args);
    }
    *failed = check_exception(env) < 0;
    // Reached with a non-null r when the constructor threw: the half-built object is released
    // here. After a failed allocation there is nothing to delete.
    if (*failed && r) {
        env->DeleteLocalRef(r);
        r = nullptr;
    }
    return r;
}

PyObject* NewObjectA(JNIEnv* env, PyObject* klass, jmethodID method, const jvalue* args) {
    bool failed;
    jobject r = new_object(env, klass, method, args, &failed);
    if (failed) return VDP_FAIL("VDPEnv.NewObjectA");
    PyObject* result = LocalRef_adopt(env, r);
    if (!result) return VDP_FAIL("VDPEnv.NewObjectA");
    return result;
}

PyObject* NewObjectGlobal(JNIEnv* env, PyObject* klass, jmethodID method, const jvalue* args) {
    bool failed;
    jobject r = new_object(env, klass, method, args, &failed);
    if (failed) return VDP_FAIL("VDPEnv.NewObjectA");
    PyObject* result = GlobalRef_create(env, r);
    // The local reference goes away whether or not the GlobalRef could be made, and only after it
    // served as the source of the global one.
    if (r) env->DeleteLocalRef(r);
    return result;
}

PyObject* CallMethodA(JNIEnv* env, char sig, PyObject* obj, jmethodID method, const jvalue* args) {
    CallFn f = call_for<kVirtual>(sig);
    return f ? f(env, obj, nullptr, method, args) : bad_sig(sig, "VDPEnv.CallMethodA");
}

PyObject* CallNonvirtualMethodA(JNIEnv* env, char sig, PyObject* obj, PyObject* klass,
                                jmethodID method, const jvalue* args) {
    CallFn f = call_for<kNonvirtual>(sig);
    return f ? f(env, obj, klass, method, args) : bad_sig(sig, "VDPEnv.CallNonvirtualMethodA");
}

PyObject* CallStaticMethodA(JNIEnv* env, char sig, PyObject* klass, jmethodID method,
                            const jvalue* args) {
    CallFn f = call_for<kStatic>(sig);
    // klass is passed in the target position, and the separate klass argument stays null.
    return f ? f(env, klass, nullptr, method, args) : bad_sig(sig, "VDPEnv.CallStaticMethodA");
}

PyObject* GetArrayLength(JNIEnv* env, PyObject* array) {
    PyObject* r = PyLong_FromLong(env->GetArrayLength(static_cast<jarray>(ref_obj(array))));
    if (!r) return VDP_FAIL("VDPEnv.GetArrayLength");
    return r;
}

PyObject* NewPrimitiveArray(JNIEnv* env, char sig, PyObject* length) {
    // Both lambdas must yield the same type. 'L' and '[' are not primitive kinds and end in
    // bad_sig; arrays of objects are made by NewObjectArray.
    return prim_dispatch(
        sig, [&](auto tag) { return new_array<decltype(tag)::value>(env, length); },
        [sig]() { return bad_sig(sig, "VDPEnv.NewPrimitiveArray"); });
}

PyObject* NewObjectArray(JNIEnv* env, PyObject* length, PyObject* klass) {
    jsize n;
    if (length_from_py(length, &n) < 0) return VDP_FAIL("VDPEnv.NewObjectArray");
    // The null initial element makes every slot of the new array start as Java null.
    PyObject* r =
        adopt_notnull(env, env->NewObjectArray(n, static_cast<jclass>(ref_obj(klass)), nullptr));
    if (!r) return VDP_FAIL("VDPEnv.NewObjectArray");
    return r;
}

PyObject* GetArrayElement(JNIEnv* env, char sig, PyObject* array, jint index) {
    return prim_dispatch(
        sig, [&](auto tag) { return get_element<decltype(tag)::value>(env, array, index); },
        [sig]() { return bad_sig(sig, "VDPEnv.GetArrayElement"); });
}

int SetArrayElement(JNIEnv* env, char sig, PyObject* array, jint index, PyObject* value) {
    return prim_dispatch(
        sig, [&](auto tag) { return set_element<decltype(tag)::value>(env, array, index, value); },
        [sig]() {
            // bad_sig returns a null pointer, but this function reports failure as -1, so its
            // result is dropped and only the exception it set is used.
            bad_sig(sig, "VDPEnv.SetArrayElement");
            return -1;
        });
}

PyObject* GetObjectArrayElement(JNIEnv* env, PyObject* array, jint index) {
    // A null element is a valid result, so it is wrapped without a null test, and whether Java
    // threw is asked afterwards. Obj owns the wrapper meanwhile and drops it if an exception is
    // found.
    Obj r = Obj::steal(LocalRef_adopt(
        env, env->GetObjectArrayElement(static_cast<jobjectArray>(ref_obj(array)), index)));
    if (!r) {
        env->ExceptionClear();  // the Python error wins; JNI must not run on with one pending
        return VDP_FAIL("VDPEnv.GetObjectArrayElement");
    }
    if (check_exception(env) < 0) return VDP_FAIL("VDPEnv.GetObjectArrayElement");
    return r.release();
}

int SetObjectArrayElement(JNIEnv* env, PyObject* array, jint index, PyObject* value) {
    // ref_obj may only be applied to a reference object, so the test has to come first. A
    // reference holding null passes and stores Java null.
    if (!is_ref(value)) {
        raise_cannot_convert(value, "java.vardelpy.JNIRef");
        VDP_TB("VDPEnv.SetObjectArrayElement");
        return -1;
    }
    env->SetObjectArrayElement(static_cast<jobjectArray>(ref_obj(array)), index, ref_obj(value));
    if (check_exception(env) < 0) {
        VDP_TB("VDPEnv.SetObjectArrayElement");
        return -1;
    }
    return 0;
}

jbyte* GetByteArrayElements(JNIEnv* env, PyObject* array) {
    jbyte* p = env->GetByteArrayElements(static_cast<jbyteArray>(ref_obj(array)), nullptr);
    if (!p) {
        // JNI can return null without a pending Java exception. The generic error covers that
        // case, so a null result comes with a Python exception set either way.
        if (check_exception(env) == 0) raise_exception("GetByteArrayElements failed");
        VDP_TB("VDPEnv.GetByteArrayElements");
    }
    return p;
}

// elems must come from GetByteArrayElements on the same array; mode is handed to JNI unchanged.
void ReleaseByteArrayElements(JNIEnv* env, PyObject* array, jbyte* elems, jint mode) {
    env->ReleaseByteArrayElements(static_cast<jbyteArray>(ref_obj(array)), elems, mode);
}

// buf must hold at least length bytes. A range outside the array makes Java throw, which is
// reported as -1.
int SetByteArrayRegion(JNIEnv* env, PyObject* array, jint start, jint length, const jbyte* buf) {
    env->SetByteArrayRegion(static_cast<jbyteArray>(ref_obj(array)), start, length, buf);
    if (check_exception(env) < 0) {
        VDP_TB("VDPEnv.SetByteArrayRegion");
        return -1;
    }
    return 0;
}

PyObject* primitive_to_py(char sig, const jvalue& v) {
    return prim_dispatch(
        sig,
        [&](auto tag) {
            return Prim<decltype(tag)::value>::to_py(Prim<decltype(tag)::value>::from(v));
        },
        [sig]() -> PyObject* {
            // A void result has no value, so v is not read. References are refused below, as there
            // is no JNIEnv* here to wrap them with.
            if (sig == 'V') Py_RETURN_NONE;
            return bad_sig(sig, "primitive_to_py");
        });
}

int jvalue_from_py(char sig, PyObject* value, jvalue* out) {
    return prim_dispatch(
        sig,
        [&](auto tag) {
            using P = Prim<decltype(tag)::value>;
            // P::of yields the union member itself, so from_py writes straight into *out, and only
            // after the value has passed its tests.
            return P::from_py(value, &P::of(*out));
        },
        [&]() {
            if (sig != 'L' && sig != '[') {
                bad_sig(sig, "jvalue_from_py");
                return -1;
            }
            if (!is_ref(value)) {
                raise_cannot_convert(value, "java.vardelpy.JNIRef");
                return -1;
            }
            // The raw reference is borrowed: no new JNI reference is made, so value must stay
            // alive until the call that uses *out has returned.
            out->l = ref_obj(value);
            return 0;
        });
}

}  // namespace env

// Defines the from_py member of each primitive Prim outside the unnamed namespace. set_element and
// jvalue_from_py both go through it, so array elements and arguments follow the same conversion
// rules.
#define VDP_FROM_PY(K, Name, T, ...) \
    int Prim<K>::from_py(PyObject* v, T* out) { return value_from_py<K>(v, out); }
VDP_PRIMITIVE_KINDS(VDP_FROM_PY)
#undef VDP_FROM_PY

}  // namespace vdp
