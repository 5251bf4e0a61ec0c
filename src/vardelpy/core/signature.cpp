/*
 * Translates between Java class names, JNI signatures and the Python objects that stand for Java
 * types. For a live Java object the path runs from its class through Class.getName to name_to_sig;
 * sig_to_java goes the other way and also serves jni_sig as the syntax check for strings.
 * Primitive types come from tables in the module global `java`, so that name must be bound before
 * they are looked up. Several helpers return null both for "no answer" and for failure, and their
 * callers tell the two apart with PyErr_Occurred.
 */
#include "signature.h"

#include "env.h"
#include "errors.h"
#include "function.h"
#include "hooks.h"
#include "jstring.h"
#include "jvm.h"
#include "refs.h"

namespace vdp {
namespace {

// Cached by the first klass_sig call that finds it. java.lang.Class is never unloaded, so the
// method ID stays valid.
jmethodID getName_method = nullptr;

// java.<table>[key].<attr> of the host package; an empty Obj with no error when the key is
// missing (only a KeyError counts as a miss).
Obj primitive_entry(PyObject* table_name, PyObject* key, PyObject* attr) {
    Obj java = Obj::steal(global(VDP_ID("java")));
    Obj table = Obj::steal(java ? PyObject_GetAttr(java.get(), table_name) : nullptr);
    // Empty with the error still pending, unlike a missing key; callers must test PyErr_Occurred
    // after each empty result.
    if (!table) return Obj();
    Obj entry = Obj::steal(PyObject_GetItem(table.get(), key));
    if (!entry) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
        return Obj();
    }
    return Obj::steal(PyObject_GetAttr(entry.get(), attr));
}

bool require_str(PyObject* s, const char* argname, const char* qualname) {
    if (PyUnicode_Check(s)) return true;
    raise_arg_type(argname, "str", s);
    VDP_TB(qualname);
    return false;
}

// The value's type's __name__, as "{}".format(type(value).__name__) gives it.
PyObject* type_name(PyObject* value) {
    Obj name = Obj::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), VDP_ID("__name__")));
    return name ? PyObject_Format(name.get(), nullptr) : nullptr;
}

// Always returns null. If reading the type's name fails, that error stays in place of the
// TypeError. The name is that of the value's type, so a rejected class with the default metaclass
// is reported as "type object".
PyObject* no_java_type(PyObject* c) {
    Obj name = Obj::steal(type_name(c));
    if (name) PyErr_Format(PyExc_TypeError, "%U object does not specify a Java type", name.get());
    VDP_TB("jni_sig");
    return nullptr;
}

// Rules for a class; null with no error when no rule applies.
PyObject* class_sig(PyObject* c) {
    // The class model's rules (Java classes, typed nulls) come first, once it is loaded.
    if (hooks.type_sig) {
        PyObject* r = hooks.type_sig(c);
        // Null without an error means the hook has no rule for this class, and the primitive test
        // below gets its turn.
        if (r || PyErr_Occurred()) return r;
    }
    Obj java = Obj::steal(global(VDP_ID("java")));
    Obj primitive = Obj::steal(java ? PyObject_GetAttr(java.get(), VDP_ID("Primitive")) : nullptr);
    // A failed lookup of `java` or Primitive also yields -1, so one test covers it and a failed
    // subclass check.
    int sub = primitive ? PyObject_IsSubclass(c, primitive.get()) : -1;
    if (sub < 0) return VDP_FAIL("jni_sig");
    if (sub) return PyObject_GetAttr(c, VDP_ID("sig"));
    return nullptr;
}

PyObject* jni_sig_body(PyObject* const* a, PyObject*, PyObject*) { return jni_sig(a[0]); }
const char* const jni_sig_params[] = {"c"};
const FuncSpec jni_sig_spec = {
    .name = "jni_sig", .qualname = "jni_sig", .body = jni_sig_body, .params = jni_sig_params};

}  // namespace

// Class.getName writes arrays almost in signature form, so those only need their dots replaced:
// "[Ljava.lang.String;" becomes "[Ljava/lang/String;". Other names outside the primitive table are
// wrapped: "java.lang.String" becomes "Ljava/lang/String;".
PyObject* name_to_sig(PyObject* name) {
    if (!require_str(name, "name", "name_to_sig")) return nullptr;
    Obj hit = primitive_entry(VDP_ID("primitives_by_name"), name, VDP_ID("sig"));
    if (hit) return hit.release();
    if (PyErr_Occurred()) {
        VDP_TB("name_to_sig");
        return nullptr;
    }
    Obj slashed = Obj::steal(PyUnicode_Replace(name, VDP_ID("."), VDP_ID("/"), -1));
    PyObject* r = nullptr;
    if (slashed) {
        // The length test keeps an empty name from being read at index 0.
        bool array = PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '[';
        r = array ? slashed.release() : PyUnicode_FromFormat("L%U;", slashed.get());
    }
    if (!r) VDP_TB("name_to_sig");
    return r;
}

// For "[[Ljava/lang/String;" depth is 2 and the element is "Ljava/lang/String;". Dropping its
// first and last characters and replacing the slashes gives "java.lang.String", and "[]" repeated
// twice makes the result "java.lang.String[][]".
PyObject* sig_to_java(PyObject* sig) {
    if (!require_str(sig, "sig", "sig_to_java")) return nullptr;
    Obj hit = primitive_entry(VDP_ID("primitives_by_sig"), sig, VDP_ID("name"));
    if (hit) return hit.release();
    if (PyErr_Occurred()) return VDP_FAIL("sig_to_java");
    // Each leading "[" adds one "[]"; counted rather than recursed, so no depth can exhaust the
    // stack. The package's table keys are single letters, so only the full signature and the
    // element part can hit it.
    Py_ssize_t len = PyUnicode_GET_LENGTH(sig);
    Py_ssize_t depth = 0;
    while (depth < len && PyUnicode_READ_CHAR(sig, depth) == '[') ++depth;
    Obj element = depth ? Obj::steal(PyUnicode_Substring(sig, depth, len)) : Obj::borrow(sig);
    if (!element) return VDP_FAIL("sig_to_java");
    Obj base;
    // At depth 0 the element is the whole signature, which has already missed in the table.
    if (depth) {
        base = primitive_entry(VDP_ID("primitives_by_sig"), element.get(), VDP_ID("name"));
        if (!base && PyErr_Occurred()) return VDP_FAIL("sig_to_java");
    }
    if (!base) {
        Py_ssize_t n = len - depth;
        // The length is tested first because the element can be empty: "[" leaves n == 0 and must
        // end in the ValueError without a character being read.
        if (n < 2 || PyUnicode_READ_CHAR(element.get(), 0) != 'L' ||
            PyUnicode_READ_CHAR(element.get(), n - 1) != ';') {
            PyErr_Format(PyExc_ValueError, "Invalid definition: '%U'", element.get());
            return VDP_FAIL("sig_to_java");
        }
        Obj inner = Obj::steal(PyUnicode_Substring(element.get(), 1, n - 1));
        base = Obj::steal(inner ? PyUnicode_Replace(inner.get(), VDP_ID("/"), VDP_ID("."), -1)
                                : nullptr);
        if (!base) return VDP_FAIL("sig_to_java");
    }
    if (!depth) return base.release();
    Obj count = Obj::steal(PyLong_FromSsize_t(depth));
    Obj brackets = Obj::steal(count ? PyNumber_Multiply(VDP_ID("[]"), count.get()) : nullptr);
    PyObject* r = brackets ? PyNumber_Add(base.get(), brackets.get()) : nullptr;
    if (!r) return VDP_FAIL("sig_to_java");
    return r;
}

PyObject* klass_sig(JNIEnv* env, PyObject* klass) {
    if (!getName_method) {
        Obj class_class = Obj::steal(env::FindClass(env, VDP_ID("java.lang.Class")));
        if (!class_class) return VDP_FAIL("klass_sig");
        jmethodID m = env::GetMethodID(env, class_class.get(), VDP_ID("getName"),
                                       VDP_ID("()Ljava/lang/String;"));
        if (!m) return VDP_FAIL("klass_sig");
        // Stored only after success, so a failed lookup is repeated by the next call.
        getName_method = m;
    }
    // LocalRef_adopt owns the returned reference from here on and deletes it even if the wrapper
    // cannot be allocated. A null wrapper is therefore a Python failure, while a wrapper holding
    // null means that Java gave no name.
    Obj name_ref =
        Obj::steal(LocalRef_adopt(env, env->CallObjectMethod(ref_obj(klass), getName_method)));
    if (!name_ref) return VDP_FAIL("klass_sig");
    if (!ref_obj(name_ref.get())) {
        env->ExceptionClear();  // whatever getName threw is dropped
        raise_exception("Class.getName failed");
        return VDP_FAIL("klass_sig");
    }
    env->ExceptionCheck();  // getName returned normally: nothing is pending
    Obj name = Obj::steal(j2p_string(env, name_ref.get()));
    PyObject* r = name ? name_to_sig(name.get()) : nullptr;
    if (!r) return VDP_FAIL("klass_sig");
    return r;
}

// Uses the object's runtime class, not a declared type: an ArrayList held as a List gives
// "Ljava/util/ArrayList;".
PyObject* object_sig(JNIEnv* env, PyObject* obj) {
    Obj klass = Obj::steal(env::GetObjectClass(env, obj));
    PyObject* r = klass ? klass_sig(env, klass.get()) : nullptr;
    if (!r) VDP_TB("object_sig");
    return r;
}

// Strings are handled first, then classes, then other instances. A string must already be a
// signature, though dots are accepted: "Ljava.lang.String;" gives "Ljava/lang/String;", while
// plain "java.lang.String" raises ValueError.
PyObject* jni_sig(PyObject* c) {
    int is_string = PyUnicode_Check(c);
    // A str skips the lookup of `six`; only other values need the isinstance test, whose -1 is an
    // error and not a match.
    if (!is_string) {
        Obj six = Obj::steal(global(VDP_ID("six")));
        Obj types = Obj::steal(six ? PyObject_GetAttr(six.get(), VDP_ID("string_types")) : nullptr);
        if (!types || (is_string = PyObject_IsInstance(c, types.get())) < 0)
            return VDP_FAIL("jni_sig");
    }
    if (is_string) {
        Obj checked = Obj::steal(sig_to_java(c));  // tests the form; the text is not used
        if (!checked) return VDP_FAIL("jni_sig");
        PyObject* r = PyObject_CallMethod(c, "replace", "ss", ".", "/");
        if (!r) return VDP_FAIL("jni_sig");
        return r;
    }
    if (PyType_Check(c)) {
        PyObject* r = class_sig(c);
        if (r || PyErr_Occurred()) return r;
        return no_java_type(c);
    }
    // The hook may be unset, and its null without an error means no rule applied; both cases end
    // in the TypeError below.
    if (hooks.instance_sig) {
        PyObject* r = hooks.instance_sig(c);
        if (r || PyErr_Occurred()) return r;
    }
    return no_java_type(c);
}

// Formats sig with str(), so any object can be passed, and returns null for the caller to hand on
// directly.
PyObject* invalid_signature(PyObject* sig) {
    PyErr_Format(PyExc_ValueError, "Invalid signature '%S'", sig);
    return nullptr;
}

// These are the types, besides array types, to which every Java array can be assigned. The
// comparison is exact, so sig must be a str in slashed form; "Ljava.lang.Object;" does not match.
bool is_array_conversion(PyObject* sig) {
    return PyUnicode_CompareWithASCIIString(sig, "Ljava/lang/Object;") == 0 ||
           PyUnicode_CompareWithASCIIString(sig, "Ljava/lang/Cloneable;") == 0 ||
           PyUnicode_CompareWithASCIIString(sig, "Ljava/io/Serializable;") == 0;
}

bool signature_body() { return def_function(&jni_sig_spec); }

}  // namespace vdp
