// JavaMethod: declaration (descriptor parsing, method ID, declaration text, binding) and calls
// (argument checks, conversion, the five call paths, output arguments).
//
// A call through a bound method runs without temporary tuples: the arguments stay in the
// vectorcall array, converted values and the JNI argument array live on the stack, and the
// method ID and parameter kinds were computed when the method was made.
#include "method.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "../core/utils.h"
#include "class.h"
#include "conversion.h"
#include "range.h"

namespace vdp {

PyTypeObject JavaMethodType = {PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.JavaMethod",
                               sizeof(JavaMethodObject)};

static_assert(offsetof(JavaMethod, reflected) == sizeof(JavaSimpleMember));
static_assert(offsetof(JavaMethodObject, vectorcall) == sizeof(JavaMethod));

// type.__instancecheck__, the default of metaclasses; set by methods_init.
static PyObject* type_instancecheck = nullptr;

namespace {

// A Java method has at most 255 parameters.
constexpr Py_ssize_t kMaxArgs = 256;

JavaMethod_vtab method_vtable;

JavaMethod* as_method(PyObject* o) { return reinterpret_cast<JavaMethod*>(o); }
JavaMethodObject* as_object(PyObject* o) { return reinterpret_cast<JavaMethodObject*>(o); }
PyObject* py(void* o) { return reinterpret_cast<PyObject*>(o); }
PyObject* cls_of(JavaMethod* m) { return m->base.base.cls; }
PyObject* name_of(JavaMethod* m) { return m->base.base.name; }

PyObject* fail(const char* where) {
    VDP_TB(where);
    return nullptr;
}

int fail_int(const char* where) {
    VDP_TB(where);
    return -1;
}

// ---- small helpers ----

PyObject* type_subclasscheck = nullptr;

// issubclass(cls, base), likewise.
int fast_issubclass(PyObject* cls, PyObject* base) {
    if (cls == base) return 1;
    if (PyType_Check(cls) && PyType_Check(base) &&
        _PyType_Lookup(Py_TYPE(base), VDP_ID("__subclasscheck__")) == type_subclasscheck)
        return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                reinterpret_cast<PyTypeObject*>(base));
    return PyObject_IsSubclass(cls, base);
}

// obj._vardelpy_real_obj is not None, read as attribute access reads an internal name.
int is_view(PyObject* obj) {
    Obj v = Obj::steal(_PyObject_GenericGetAttrWithDict(obj, VDP_ID("_vardelpy_real_obj"), nullptr, 1));
    if (!v) {
        if (PyErr_Occurred()) return -1;
        v = Obj::steal(PyObject_GetAttr(obj, VDP_ID("_vardelpy_real_obj")));
        if (!v) return -1;
    }
    return v.get() != Py_None;
}

PyObject* type_name(PyObject* obj) { return PyType_GetName(Py_TYPE(obj)); }

bool is_name(JavaMethod* m, const char* text) {
    PyObject* name = name_of(m);
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// The first letter of a signature str, 0 for anything else.
char first_letter(PyObject* sig) {
    if (!PyUnicode_Check(sig) || PyUnicode_GET_LENGTH(sig) == 0) return 0;
    Py_UCS4 c = PyUnicode_READ_CHAR(sig, 0);
    return c < 128 ? static_cast<char>(c) : '?';
}

// The VDPEnv argument of a C method, as its JNIEnv.
JNIEnv* env_of(PyObject* env) {
    if (!PyObject_TypeCheck(env, &VDPEnvType)) {
        raise_cannot_convert(env, "java.vardelpy.VDPEnv");
        return nullptr;
    }
    JNIEnv* e = reinterpret_cast<VDPEnv*>(env)->j_env;
    if (!e) raise_exception("VDPEnv has no JNI environment");
    return e;
}

// ---- descriptors and declaration text ----

PyObject* unpack_error(Py_ssize_t got) {
    if (got < 2)
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
    else
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return nullptr;
}

// The pair (return signature, tuple of parameter signatures) of a method descriptor.
PyObject* split_method_sig(PyObject* definition) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(definition);
    if (!Py_OptimizeFlag && (len == 0 || PyUnicode_READ_CHAR(definition, 0) != '(')) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    Obj rest = Obj::steal(PyUnicode_Substring(definition, len ? 1 : 0, len));
    Obj pieces = Obj::steal(rest ? PyUnicode_Split(rest.get(), VDP_ID(")"), -1) : nullptr);
    if (!pieces) return nullptr;
    if (PyList_GET_SIZE(pieces.get()) != 2) return unpack_error(PyList_GET_SIZE(pieces.get()));
    Obj params = Obj::borrow(PyList_GET_ITEM(pieces.get(), 0));
    PyObject* ret = PyList_GET_ITEM(pieces.get(), 1);
    Obj list = Obj::steal(PyList_New(0));
    if (!list) return nullptr;
    Py_ssize_t pos = 0, n = PyUnicode_GET_LENGTH(params.get());
    while (pos < n) {
        Py_ssize_t start = pos;
        Py_UCS4 c = PyUnicode_READ_CHAR(params.get(), pos);
        while (c == '[') {
            if (++pos == n) {
                PyErr_SetString(PyExc_IndexError, "string index out of range");
                return nullptr;
            }
            c = PyUnicode_READ_CHAR(params.get(), pos);
        }
        Py_ssize_t end;
        if (c < 128 && c && std::strchr("ZBCSIJFD", static_cast<int>(c))) {
            end = pos + 1;
        } else if (c == 'L') {
            Py_ssize_t semi = PyUnicode_FindChar(params.get(), ';', pos, n, 1);
            if (semi == -2) return nullptr;
            if (semi < 0) return unpack_error(1);
            end = semi + 1;
        } else {
            Obj code = Obj::steal(PyUnicode_FromOrdinal(c));
            if (code)
                PyErr_Format(PyExc_ValueError, "Invalid type code '%U' in definition '%U'",
                             code.get(), definition);
            return nullptr;
        }
        Obj sig = Obj::steal(PyUnicode_Substring(params.get(), start, end));
        if (!sig || PyList_Append(list.get(), sig.get()) < 0) return nullptr;
        pos = end;
    }
    Obj args = Obj::steal(PyList_AsTuple(list.get()));
    if (!args) return nullptr;
    return PyTuple_Pack(2, ret, args.get());
}

// "(int, java.lang.String...)" for the signatures, the last one variable-arity when varargs.
PyObject* args_sig_to_java(PyObject* args_sig, bool varargs) {
    if (!PyTuple_Check(args_sig)) {
        raise_cannot_convert(args_sig, "tuple");
        return fail("args_sig_to_java");
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args_sig);
    Obj texts = Obj::steal(PyList_New(n));
    if (!texts) return fail("args_sig_to_java");
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sig = PyTuple_GET_ITEM(args_sig, i);
        Obj text;
        if (varargs && i == n - 1) {
            if (!Py_OptimizeFlag && first_letter(sig) != '[') {
                PyErr_SetNone(PyExc_AssertionError);
                return fail("args_sig_to_java");
            }
            Obj element = Obj::steal(PySequence_GetSlice(sig, 1, PY_SSIZE_T_MAX));
            Obj java = Obj::steal(element ? sig_to_java(element.get()) : nullptr);
            text = Obj::steal(java ? PyUnicode_FromFormat("%U...", java.get()) : nullptr);
        } else {
            text = Obj::steal(sig_to_java(sig));
        }
        if (!text) return fail("args_sig_to_java");
        PyList_SET_ITEM(texts.get(), i, text.release());
    }
    Obj joined = Obj::steal(PyUnicode_Join(VDP_ID(", "), texts.get()));
    PyObject* r = joined ? PyUnicode_FromFormat("(%U)", joined.get()) : nullptr;
    if (!r) return fail("args_sig_to_java");
    return r;
}

PyObject* format_declaration_impl(JavaMethod* m) {
    Obj mods = Obj::steal(member_format_modifiers(py(m)));
    Obj ret = Obj::steal(mods ? sig_to_java(m->return_sig) : nullptr);
    Obj fqn = Obj::steal(ret ? member_fqn(py(m)) : nullptr);
    Obj params = Obj::steal(fqn ? args_sig_to_java(m->args_sig, m->is_varargs) : nullptr);
    PyObject* r = params ? PyUnicode_FromFormat("%U%U %U%U", mods.get(), ret.get(), fqn.get(),
                                                params.get())
                         : nullptr;
    if (!r) return fail("JavaMethod.format_declaration");
    return r;
}

// ---- construction ----

int truth(PyObject* o) { return PyObject_IsTrue(o); }

// jni_sig of each element of a Java array (or any iterable) of classes, as a tuple.
PyObject* sigs_of(PyObject* classes) {
    Obj list = Obj::steal(PyList_New(0));
    Obj it = Obj::steal(list ? PyObject_GetIter(classes) : nullptr);
    if (!it) return nullptr;
    while (Obj c = Obj::steal(PyIter_Next(it.get()))) {
        Obj sig = Obj::steal(jni_sig(c.get()));
        if (!sig || PyList_Append(list.get(), sig.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyList_AsTuple(list.get());
}

// Modifier.<test>(modifiers) as a truth value.
int modifier_test(PyObject* modifier, const char* test, PyObject* modifiers) {
    Obj r = Obj::steal(PyObject_CallMethod(modifier, test, "O", modifiers));
    return r ? truth(r.get()) : -1;
}

int init_impl(PyObject* self, PyObject* cls, PyObject* name, PyObject* definition_or_reflected,
              PyObject* static_, PyObject* final_, PyObject* abstract_, PyObject* varargs_) {
    JavaMethodObject* mo = as_object(self);
    JavaMethod* m = &mo->base;
    // Uncallable until this construction has completed.
    Py_CLEAR(mo->kinds);
    int is_ctor = PyObject_RichCompareBool(name, VDP_ID("<init>"), Py_EQ);
    if (is_ctor < 0) return -1;
    m->is_constructor = is_ctor;
    int is_static, is_final, is_abstract, is_varargs;
    Obj descriptor;
    if (PyUnicode_Check(definition_or_reflected)) {
        Obj split = Obj::steal(split_method_sig(definition_or_reflected));
        if (!split) return -1;
        Py_SETREF(m->return_sig, Py_NewRef(PyTuple_GET_ITEM(split.get(), 0)));
        Py_SETREF(m->args_sig, Py_NewRef(PyTuple_GET_ITEM(split.get(), 1)));
        Py_SETREF(m->reflected, Py_NewRef(Py_None));
        descriptor = Obj::borrow(definition_or_reflected);
        if ((is_static = truth(static_)) < 0 || (is_final = truth(final_)) < 0 ||
            (is_abstract = truth(abstract_)) < 0 || (is_varargs = truth(varargs_)) < 0)
            return -1;
    } else {
        PyObject* reflected = definition_or_reflected;
        Py_SETREF(m->reflected, Py_NewRef(reflected));
        Obj ret;
        if (is_ctor) {
            ret = Obj::borrow(VDP_ID("V"));
        } else {
            Obj type = Obj::steal(PyObject_CallMethodNoArgs(reflected, VDP_ID("getReturnType")));
            ret = Obj::steal(type ? jni_sig(type.get()) : nullptr);
            if (!ret) return -1;
        }
        Py_SETREF(m->return_sig, Py_NewRef(ret.get()));
        Obj types = Obj::steal(PyObject_CallMethodNoArgs(reflected, VDP_ID("getParameterTypes")));
        Obj args = Obj::steal(types ? sigs_of(types.get()) : nullptr);
        if (!args) return -1;
        Py_SETREF(m->args_sig, Py_NewRef(args.get()));
        Obj joined = Obj::steal(PyUnicode_Join(VDP_ID(""), args.get()));
        descriptor = Obj::steal(joined ? PyUnicode_FromFormat("(%U)%U", joined.get(), ret.get())
                                       : nullptr);
        Obj modifiers = Obj::steal(descriptor ? PyObject_CallMethodNoArgs(reflected,
                                                                          VDP_ID("getModifiers"))
                                              : nullptr);
        Obj modifier = Obj::steal(modifiers ? global(VDP_ID("Modifier")) : nullptr);
        if (!modifier) return -1;
        if ((is_static = modifier_test(modifier.get(), "isStatic", modifiers.get())) < 0 ||
            (is_final = modifier_test(modifier.get(), "isFinal", modifiers.get())) < 0 ||
            (is_abstract = modifier_test(modifier.get(), "isAbstract", modifiers.get())) < 0)
            return -1;
        Obj va = Obj::steal(PyObject_CallMethodNoArgs(reflected, VDP_ID("isVarArgs")));
        if (!va || (is_varargs = truth(va.get())) < 0) return -1;
    }
    if (simple_member_init(self, cls, name, is_static, is_final) < 0) return -1;
    m->is_abstract = is_abstract;
    m->is_varargs = is_varargs;

    JNIEnv* env = get_jnienv();
    if (!env) return -1;
    Obj klass = Obj::steal(PyObject_GetAttr(cls, VDP_ID("_vardelpy_j_klass")));
    if (!klass) return -1;
    if (!is_ref(klass.get())) {
        raise_cannot_convert(klass.get(), "java.vardelpy.JNIRef");
        return -1;
    }
    if (!ref_obj(klass.get())) {
        PyErr_SetString(PyExc_ValueError, "_vardelpy_j_klass holds Java null");
        return -1;
    }
    jmethodID id = m->base.is_static
                       ? env::GetStaticMethodID(env, klass.get(), name, descriptor.get())
                       : env::GetMethodID(env, klass.get(), name, descriptor.get());
    if (!id) return -1;
    m->j_method = id;

    Py_ssize_t n = PyTuple_GET_SIZE(m->args_sig);
    Obj kinds = Obj::steal(PyBytes_FromStringAndSize(nullptr, n + 1));
    if (!kinds) return -1;
    char* k = PyBytes_AS_STRING(kinds.get());
    k[0] = first_letter(m->return_sig);
    for (Py_ssize_t i = 0; i < n; ++i) k[i + 1] = first_letter(PyTuple_GET_ITEM(m->args_sig, i));
    mo->kinds = kinds.release();
    return 0;
}

// ---- calls ----

// What one call reads from the method, taken at its start.
struct Snapshot {
    Obj kinds, args_sig, return_sig, cls;
    const char* param_kinds;
    char ret_kind;
    Py_ssize_t n;
};

bool take_snapshot(JavaMethodObject* mo, Snapshot* s) {
    JavaMethod* m = &mo->base;
    if (!mo->kinds || !PyTuple_Check(m->args_sig)) {
        PyErr_SetString(PyExc_TypeError, "JavaMethod is not initialised");
        return false;
    }
    s->kinds = Obj::borrow(mo->kinds);
    s->args_sig = Obj::borrow(m->args_sig);
    s->return_sig = Obj::borrow(m->return_sig);
    s->cls = Obj::borrow(cls_of(m));
    const char* k = PyBytes_AS_STRING(mo->kinds);
    s->ret_kind = k[0];
    s->param_kinds = k + 1;
    s->n = PyBytes_GET_SIZE(mo->kinds) - 1;
    return true;
}

// Strong references to the arguments of one call (the packed variable-arity tuple included),
// on the stack.
struct Arguments {
    PyObject* obj = nullptr;  // the instance; borrowed from the caller
    PyObject* items[kMaxArgs];
    Py_ssize_t n = 0;
    ~Arguments() {
        for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(items[i]);
    }
    void push(PyObject* o) { items[n++] = Py_NewRef(o); }
};

// The converted values, one per parameter.
struct Converted {
    PyObject* items[kMaxArgs];
    Py_ssize_t n = 0;
    ~Converted() {
        for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(items[i]);
    }
};

PyObject* count_error(JavaMethod* m, const char* takes, Py_ssize_t required, Py_ssize_t given) {
    Obj fqn = Obj::steal(member_fqn(py(m)));
    Obj count = Obj::steal(fqn ? PyLong_FromSsize_t(required) : nullptr);
    Obj what = Obj::steal(count ? plural(count.get(), VDP_ID("argument")) : nullptr);
    if (what)
        PyErr_Format(PyExc_TypeError, "%U %s %U (%zd given)", fqn.get(), takes, what.get(), given);
    return nullptr;
}

PyObject* unbound_error(JavaMethod* m, PyObject* cls, PyObject* got) {
    Obj fqn = Obj::steal(member_fqn(py(m)));
    Obj cls_name = Obj::steal(fqn ? cls_fullname(cls) : nullptr);
    if (!cls_name) return nullptr;
    Obj got_text;
    if (got) {
        Obj name = Obj::steal(type_name(got));
        got_text = Obj::steal(name ? PyUnicode_FromFormat("%U instance", name.get()) : nullptr);
    } else {
        got_text = Obj::steal(PyUnicode_FromString("nothing"));
    }
    if (got_text)
        PyErr_Format(PyExc_TypeError,
                     "Unbound method %U must be called with %U instance as first argument (got "
                     "%U instead)",
                     fqn.get(), cls_name.get(), got_text.get());
    return nullptr;
}

// check_args: the instance, then the arguments with a variable-arity tail packed.
bool check_args_impl(JavaMethod* m, JNIEnv* env, const Snapshot& s, PyObject* instance,
                     PyObject* const* args, Py_ssize_t nargs, Arguments* out) {
    if (!m->base.is_static && !m->is_constructor) {
        PyObject* candidate = instance ? instance : (nargs ? args[0] : nullptr);
        int ok = candidate ? fast_isinstance(candidate, s.cls.get()) : 0;
        if (ok < 0) return false;
        if (!ok) return unbound_error(m, s.cls.get(), candidate), false;
        out->obj = candidate;
        if (!instance) {
            ++args;
            --nargs;
        }
    } else if (instance) {
        // A static method or constructor bound to nothing: the instance is just an argument.
        PyErr_SetString(PyExc_SystemError, "instance passed to a static method");
        return false;
    }
    Py_ssize_t n = s.n;
    if (m->is_varargs) {
        if (nargs < n - 1) return count_error(m, "takes at least", n - 1, nargs), false;
        bool as_array = false;
        if (nargs == n) {
            if (n == 0) {
                PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                return false;
            }
            int t = assignable_to_array(env, PyTuple_GET_ITEM(s.args_sig.get(), n - 1),
                                        args[n - 1]);
            if (t < 0) return false;
            as_array = t;
        }
        if (!as_array) {
            Py_ssize_t head = n > 0 ? n - 1 : nargs - 1;
            if (head > kMaxArgs - 1) return count_error(m, "takes", n, nargs), false;
            Obj tail = Obj::steal(PyTuple_New(nargs - head));
            if (!tail) return false;
            for (Py_ssize_t i = head; i < nargs; ++i)
                PyTuple_SET_ITEM(tail.get(), i - head, Py_NewRef(args[i]));
            for (Py_ssize_t i = 0; i < head; ++i) out->push(args[i]);
            out->push(tail.get());
            if (out->n != n) return count_error(m, "takes", n, out->n), false;
            return true;
        }
    }
    if (nargs != n || n > kMaxArgs) return count_error(m, "takes", n, nargs), false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out->push(args[i]);
    return true;
}

// Whether p2j would give v back unchanged for a primitive parameter of kind k: the common case,
// decided without a call.
bool passes_unchanged(char k, PyObject* v) {
    if (PyLong_CheckExact(v)) return k == 'J' || k == 'I' || k == 'S' || k == 'B' || k == 'D' || k == 'F';
    if (PyFloat_CheckExact(v)) return k == 'D' || k == 'F';
    return false;
}

bool convert_args(JNIEnv* env, const Snapshot& s, const Arguments& a, Converted* out) {
    for (Py_ssize_t i = 0; i < a.n; ++i) {
        char k = s.param_kinds[i];
        PyObject* v = passes_unchanged(k, a.items[i])
                          ? Py_NewRef(a.items[i])
                          : p2j_kind(env, static_cast<unsigned char>(k),
                                     PyTuple_GET_ITEM(s.args_sig.get(), i), a.items[i], true);
        if (!v) return false;
        out->items[out->n++] = v;
    }
    return true;
}

PyObject* invalid_definition(JavaMethod* m, PyObject* return_sig) {
    Obj fqn = Obj::steal(member_fqn(py(m)));
    if (fqn)
        PyErr_Format(PyExc_Exception, "Invalid definition for %U: '%S'", fqn.get(), return_sig);
    return nullptr;
}

bool valid_return(char k) {
    switch (k) {
        case 'V': case 'Z': case 'B': case 'C': case 'S': case 'I': case 'J': case 'F': case 'D':
        case 'L': case '[':
            return true;
        default:
            return false;
    }
}

// is_ref, testing the common kinds by identity first.
bool is_reference(PyObject* o) {
    return Py_IS_TYPE(o, &GlobalRefType) || Py_IS_TYPE(o, &LocalRefType) || is_ref(o);
}

// The result of a JNI call as Python returns it.
PyObject* result_of(JNIEnv* env, char ret_kind, PyObject* r) {
    if (r && (ret_kind == 'L' || ret_kind == '[')) {
        Obj ref = Obj::steal(r);
        return j2p(env, ref.get());
    }
    return r;
}

// The receiver's reference: a reference object holding an object.
PyObject* receiver_ref(JNIEnv* env, JavaMethod* m, PyObject* obj) {
    PyObject* this_ref = get_this(obj);
    if (!this_ref) return nullptr;
    if (!is_reference(this_ref)) {
        raise_cannot_convert(this_ref, "java.vardelpy.JNIRef");
        return nullptr;
    }
    if (!ref_obj(this_ref)) {
        // What Java does when a method is called on null.
        Obj fqn = Obj::steal(member_fqn(py(m)));
        Obj text = Obj::steal(fqn ? PyUnicode_AsUTF8String(fqn.get()) : nullptr);
        if (!text) return nullptr;
        ::jclass npe = env->FindClass("java/lang/NullPointerException");
        if (npe) {
            env->ThrowNew(npe, PyBytes_AS_STRING(text.get()));
            env->DeleteLocalRef(npe);
        }
        return env::expect_exception(env, "NullPointerException");
    }
    return Py_NewRef(this_ref);
}

PyObject* class_ref(PyObject* cls) {
    PyObject* k = PyType_Check(cls) ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls),
                                                     VDP_ID("_vardelpy_j_klass"))
                                    : nullptr;
    if (k && is_reference(k) && ref_obj(k)) return Py_NewRef(k);
    // Anything unusual is reported as class_j_klass reports it.
    PyObject* klass = class_j_klass(cls);
    if (klass && !ref_obj(klass)) {
        Py_DECREF(klass);
        PyErr_SetString(PyExc_ValueError, "_vardelpy_j_klass holds Java null");
        return nullptr;
    }
    return klass;
}

enum Family { kVirtual, kNonvirtual, kStatic };

PyObject* call_jni(JNIEnv* env, JavaMethod* m, const Snapshot& s, Family family, PyObject* target,
                   PyObject* klass, const Converted& c) {
    jvalue jargs[kMaxArgs];
    if (populate_args(s.param_kinds, c.items, c.n, jargs) < 0) return nullptr;
    if (!valid_return(s.ret_kind)) return invalid_definition(m, s.return_sig.get());
    char k = s.ret_kind == '[' ? 'L' : s.ret_kind;
    PyObject* r;
    switch (family) {
        case kVirtual: r = env::CallMethodA(env, k, target, m->j_method, jargs); break;
        case kNonvirtual:
            r = env::CallNonvirtualMethodA(env, k, target, klass, m->j_method, jargs);
            break;
        default: r = env::CallStaticMethodA(env, k, klass, m->j_method, jargs); break;
    }
    return result_of(env, s.ret_kind, r);
}

PyObject* call_constructor_impl(JNIEnv* env, JavaMethod* m, const Snapshot& s,
                                const Converted& c) {
    jvalue jargs[kMaxArgs];
    if (populate_args(s.param_kinds, c.items, c.n, jargs) < 0) return nullptr;
    Obj klass = Obj::steal(class_ref(s.cls.get()));
    if (!klass) return nullptr;
    Obj local = Obj::steal(env::NewObjectA(env, klass.get(), m->j_method, jargs));
    return local ? JNIRef_global_ref(local.get()) : nullptr;
}

PyObject* call_static_impl(JNIEnv* env, JavaMethod* m, const Snapshot& s, const Converted& c) {
    Obj klass = Obj::steal(class_ref(s.cls.get()));
    if (!klass) return nullptr;
    return call_jni(env, m, s, kStatic, nullptr, klass.get(), c);
}

// Objects of java.lang.reflect.Proxy classes are called through Method.invoke of the reflected
// method, with boxed arguments.
PyObject* call_proxy_impl(JNIEnv* env, JavaMethod* m, const Snapshot& s, PyObject* obj,
                          Converted& c) {
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        PyObject* sig = PyTuple_GET_ITEM(s.args_sig.get(), i);
        char k = s.param_kinds[i];
        if (PyUnicode_GET_LENGTH(sig) != 1 || !box_name_of(static_cast<unsigned char>(k)))
            continue;
        // The direct path tests a float's range when it stores it; boxing must as well.
        if (k == 'F' && check_range_float32(c.items[i]) < 0) return nullptr;
        PyObject* boxed = box_primitive(env, k, c.items[i]);
        if (!boxed) return nullptr;
        Py_SETREF(c.items[i], boxed);
    }
    Obj java_object = Obj::steal(global(VDP_ID("JavaObject")));
    Obj list = Obj::steal(java_object ? PyList_New(c.n) : nullptr);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        PyObject* ref = c.items[i];
        PyObject* item = ref_obj(ref) ? wrap_instance(java_object.get(), ref) : Py_NewRef(Py_None);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
    }
    PyObject* r = PyObject_CallMethod(m->reflected, "invoke", "OO", obj, list.get());
    if (r) return r;
    PyObject* ite = optional_global(VDP_ID("InvocationTargetException"));
    if (!ite || !PyErr_ExceptionMatches(ite)) return nullptr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Obj t = Obj::steal(type), v = Obj::steal(value), trace = Obj::steal(tb);
    Obj cause = Obj::steal(PyObject_CallMethodNoArgs(v.get(), VDP_ID("getCause")));
    if (!cause) return nullptr;
    // Without a cause there is nothing better to report than the exception itself.
    PyObject* raised = cause.get() == Py_None ? v.get() : cause.get();
    if (!PyExceptionInstance_Check(raised)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    if (raised != v.get()) PyException_SetContext(raised, v.release());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
    return nullptr;
}

// Proxy routing: whether a call on obj must go through Method.invoke.
int needs_proxy_path(JavaMethod* m, const Snapshot& s, PyObject* obj, bool virtual_) {
    PyObject* proxy = optional_global(VDP_ID("Proxy"));
    if (!proxy) return PyErr_Occurred() ? -1 : 0;
    if (!virtual_) return fast_issubclass(s.cls.get(), proxy);
    Obj real = Obj::steal(PyObject_GetAttr(obj, VDP_ID("_vardelpy_real_obj")));
    if (!real) return -1;
    int t = PyObject_IsTrue(real.get());
    if (t < 0) return -1;
    int is_proxy = PyObject_IsInstance(t ? real.get() : obj, proxy);
    if (is_proxy <= 0) return is_proxy;
    // The final methods of java.lang.Object (getClass and the like) belong to the object.
    PyObject* java_object = global_borrowed(VDP_ID("JavaObject"));
    if (!java_object && PyErr_Occurred()) return -1;
    return !(s.cls.get() == java_object && m->base.is_final);
}

PyObject* call_instance_impl(JNIEnv* env, JavaMethod* m, const Snapshot& s, PyObject* obj,
                             Converted& c, bool virtual_) {
    int proxy = needs_proxy_path(m, s, obj, virtual_);
    if (proxy < 0) return nullptr;
    if (proxy) return call_proxy_impl(env, m, s, obj, c);
    Obj this_ref = Obj::steal(receiver_ref(env, m, obj));
    if (!this_ref) return nullptr;
    if (virtual_) return call_jni(env, m, s, kVirtual, this_ref.get(), nullptr, c);
    Obj klass = Obj::steal(class_ref(s.cls.get()));
    if (!klass) return nullptr;
    return call_jni(env, m, s, kNonvirtual, this_ref.get(), klass.get(), c);
}

PyObject* dispatch(JNIEnv* env, JavaMethod* m, const Snapshot& s, PyObject* obj, Converted& c,
                   bool virtual_) {
    if (m->is_constructor) return call_constructor_impl(env, m, s, c);
    if (m->base.is_static) return call_static_impl(env, m, s, c);
    return call_instance_impl(env, m, s, obj, c, virtual_);
}

// Lists and other mutable sequences passed for array parameters receive what Java left in the
// array; sequences that refuse slice assignment keep their values.
bool copy_output_args(const Snapshot& s, const Arguments& a, const Converted& c) {
    if (!std::memchr(s.param_kinds, '[', s.n)) return true;
    for (Py_ssize_t i = 0; i < a.n; ++i) {
        if (s.param_kinds[i] != '[') continue;
        PyObject* arg = a.items[i];
        int t = PyObject_IsTrue(arg);
        if (t < 0) return false;
        if (!t) continue;
        PyObject* java_array = optional_global(VDP_ID("JavaArray"));
        if (!java_array && PyErr_Occurred()) return false;
        if (java_array) {
            int is_array = PyObject_IsInstance(arg, java_array);
            if (is_array < 0) return false;
            if (is_array) continue;
        }
        PyObject* sig = PyTuple_GET_ITEM(s.args_sig.get(), i);
        Obj element = Obj::steal(PyUnicode_Substring(sig, 1, PY_SSIZE_T_MAX));
        Obj cls = Obj::steal(element ? jarray(element.get()) : nullptr);
        Obj wrapper = Obj::steal(cls ? wrap_instance(cls.get(), c.items[i]) : nullptr);
        Obj all = Obj::steal(wrapper ? PySlice_New(nullptr, nullptr, nullptr) : nullptr);
        if (!all) return false;
        if (PyObject_SetItem(arg, all.get(), wrapper.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
            PyErr_Clear();
        }
    }
    return true;
}

PyObject* call_impl(JavaMethodObject* mo, PyObject* instance, PyObject* const* args,
                    Py_ssize_t nargs, bool virtual_) {
    JavaMethod* m = &mo->base;
    Obj keep = Obj::borrow(py(mo));
    if (m->is_abstract && !virtual_) {
        Obj fqn = Obj::steal(member_fqn(py(m)));
        if (fqn)
            PyErr_Format(PyExc_NotImplementedError, "%U is abstract and cannot be called",
                         fqn.get());
        return nullptr;
    }
    Snapshot s;
    if (!take_snapshot(mo, &s)) return nullptr;
    JNIEnv* env = get_jnienv();
    if (!env) return nullptr;
    Arguments a;
    if (!check_args_impl(m, env, s, instance, args, nargs, &a)) return nullptr;
    Converted c;
    if (!convert_args(env, s, a, &c)) return nullptr;
    Obj result = Obj::steal(dispatch(env, m, s, a.obj, c, virtual_));
    if (!result || !copy_output_args(s, a, c)) return nullptr;
    return result.release();
}

// ---- the bound-method closures ----

// The callable that JavaMethod.__get__ returns: a method bound to an instance, or, for
// getClass read through a class, the function giving that class's Class object.
struct MethodClosure {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* method;  // the JavaMethod (bound kind) or None
    PyObject* target;  // the instance (bound kind) or the class (getClass kind)
};

PyTypeObject MethodClosureType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.bound_method",
    sizeof(MethodClosure)};

PyObject* no_keywords(PyObject* name, PyObject* kwnames) {
    PyErr_Format(PyExc_TypeError, "%S() got an unexpected keyword argument '%U'", name,
                 PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
}

PyObject* bound_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    MethodClosure* c = reinterpret_cast<MethodClosure*>(self);
    JavaMethodObject* mo = as_object(c->method);
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        no_keywords(name_of(&mo->base), kwnames);
        return fail("JavaMethod.__call__");
    }
    int view = is_view(c->target);
    if (view < 0) return fail("JavaMethod.__call__");
    PyObject* r = call_impl(mo, c->target, args, PyVectorcall_NARGS(nargsf), view);
    if (!r) VDP_TB("JavaMethod.__call__");
    return r;
}

// Class(instance=cls._vardelpy_j_klass): the Class object of the class a member was read from.
PyObject* class_object_of(PyObject* cls) {
    Obj class_cls = Obj::steal(global(VDP_ID("Class")));
    Obj klass = Obj::steal(class_cls ? PyObject_GetAttr(cls, VDP_ID("_vardelpy_j_klass")) : nullptr);
    return klass ? wrap_instance(class_cls.get(), klass.get()) : nullptr;
}

PyObject* get_class_vectorcall(PyObject* self, PyObject* const*, size_t nargsf,
                               PyObject* kwnames) {
    MethodClosure* c = reinterpret_cast<MethodClosure*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        no_keywords(VDP_ID("getClass"), kwnames);
        return fail("JavaMethod.__get__.<locals>.getClass");
    }
    if (nargs) {
        PyErr_Format(PyExc_TypeError, "getClass() takes 0 positional arguments but %zd %s given",
                     nargs, nargs == 1 ? "was" : "were");
        return fail("JavaMethod.__get__.<locals>.getClass");
    }
    PyObject* r = class_object_of(c->target);
    if (!r) return fail("JavaMethod.__get__.<locals>.getClass");
    return r;
}

// A bound method is made at every attribute read and usually dropped after one call: a few
// are kept for reuse instead of going back to the allocator.
constexpr int kClosureFreeMax = 16;
MethodClosure* closure_free[kClosureFreeMax];
int closure_free_count = 0;

PyObject* make_closure(vectorcallfunc fn, PyObject* method, PyObject* target) {
    MethodClosure* c;
    if (closure_free_count) {
        c = closure_free[--closure_free_count];
        PyObject_Init(py(c), &MethodClosureType);
    } else {
        c = PyObject_GC_New(MethodClosure, &MethodClosureType);
        if (!c) return nullptr;
    }
    c->vectorcall = fn;
    c->method = Py_NewRef(method);
    c->target = Py_NewRef(target);
    PyObject_GC_Track(c);
    return py(c);
}

int closure_traverse(PyObject* self, visitproc visit, void* arg) {
    MethodClosure* c = reinterpret_cast<MethodClosure*>(self);
    Py_VISIT(c->method);
    Py_VISIT(c->target);
    return 0;
}

// A cleared closure (only reachable from a finalizer) must not be called as a method.
PyObject* cleared_vectorcall(PyObject*, PyObject* const*, size_t, PyObject*) {
    PyErr_SetString(PyExc_ReferenceError, "bound Java method was cleared");
    return nullptr;
}

int closure_clear(PyObject* self) {
    MethodClosure* c = reinterpret_cast<MethodClosure*>(self);
    c->vectorcall = cleared_vectorcall;
    Py_SETREF(c->method, Py_NewRef(Py_None));
    Py_SETREF(c->target, Py_NewRef(Py_None));
    return 0;
}

void closure_dealloc(PyObject* self) {
    MethodClosure* c = reinterpret_cast<MethodClosure*>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(c->method);
    Py_CLEAR(c->target);
    if (closure_free_count < kClosureFreeMax)
        closure_free[closure_free_count++] = c;
    else
        PyObject_GC_Del(self);
}


// ---- the Python-level type ----

PyObject* JavaMethod_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);

PyObject* JavaMethod_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = JavaSimpleMemberType.tp_new(type, args, kwds);
    if (!self) return nullptr;
    JavaMethodObject* mo = as_object(self);
    mo->base.base.base.vtab = &method_vtable;
    mo->base.reflected = Py_NewRef(Py_None);
    mo->base.j_method = nullptr;
    mo->base.return_sig = Py_NewRef(Py_None);
    mo->base.args_sig = Py_NewRef(Py_None);
    mo->base.is_constructor = 0;
    mo->base.is_abstract = 0;
    mo->base.is_varargs = 0;
    mo->vectorcall = JavaMethod_vectorcall;
    mo->kinds = nullptr;
    return self;
}

int JavaMethod_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"cls",    "name",  "definition_or_reflected", "static",
                                   "final",  "abstract", "varargs", nullptr};
    PyObject *cls, *name, *definition;
    PyObject *st = Py_False, *fi = Py_False, *ab = Py_False, *va = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|$OOOO:__init__", const_cast<char**>(kwlist),
                                     &cls, &name, &definition, &st, &fi, &ab, &va))
        return fail_int("JavaMethod.__init__");
    if (init_impl(self, cls, name, definition, st, fi, ab, va) < 0)
        return fail_int("JavaMethod.__init__");
    return 0;
}

PyObject* JavaMethod_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    bool virtual_ = false;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(key, "virtual") != 0) {
            PyErr_Format(PyExc_TypeError, "__call__() got an unexpected keyword argument '%U'",
                         key);
            return fail("JavaMethod.__call__");
        }
        int t = PyObject_IsTrue(args[nargs + i]);
        if (t < 0) return fail("JavaMethod.__call__");
        virtual_ = t;
    }
    PyObject* r = call_impl(as_object(self), nullptr, args, nargs, virtual_);
    if (!r) VDP_TB("JavaMethod.__call__");
    return r;
}

PyObject* JavaMethod_repr(PyObject* self) {
    Obj decl = Obj::steal(format_declaration_impl(as_method(self)));
    PyObject* r = decl ? PyUnicode_FromFormat("<JavaMethod %U>", decl.get()) : nullptr;
    if (!r) return fail("JavaMethod.__repr__");
    return r;
}

PyObject* JavaMethod_get(PyObject* self, PyObject* obj, PyObject* objtype) {
    JavaMethod* m = as_method(self);
    PyObject* r;
    if (!obj || obj == Py_None) {
        if (!is_name(m, "getClass")) return Py_NewRef(self);
        r = make_closure(get_class_vectorcall, Py_None, objtype ? objtype : Py_None);
    } else if (m->base.is_static || m->is_constructor) {
        return Py_NewRef(self);
    } else {
        r = make_closure(bound_vectorcall, self, obj);
    }
    if (!r) return fail("JavaMethod.__get__");
    return r;
}

int JavaMethod_traverse(PyObject* self, visitproc visit, void* arg) {
    JavaMethod* m = as_method(self);
    Py_VISIT(m->base.base.cls);
    Py_VISIT(m->reflected);
    Py_VISIT(m->args_sig);
    return 0;
}

int JavaMethod_clear(PyObject* self) {
    JavaMethod* m = as_method(self);
    Py_SETREF(m->base.base.cls, Py_NewRef(Py_None));
    Py_SETREF(m->reflected, Py_NewRef(Py_None));
    Py_SETREF(m->args_sig, Py_NewRef(Py_None));
    Py_CLEAR(as_object(self)->kinds);
    return 0;
}

void JavaMethod_dealloc(PyObject* self) {
    JavaMethod* m = as_method(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(m->reflected);
    Py_CLEAR(m->return_sig);
    Py_CLEAR(m->args_sig);
    Py_CLEAR(as_object(self)->kinds);
    JavaSimpleMemberType.tp_dealloc(self);
}

// ---- the table of C methods ----

PyObject* vt_format_declaration(JavaMethod* self) { return format_declaration_impl(self); }

// The converted list of a C-method call, as this file's stack arrays.
bool converted_from_list(PyObject* list, Converted* c) {
    if (!PyList_Check(list)) {
        raise_cannot_convert(list, "list");
        return false;
    }
    if (PyList_GET_SIZE(list) > kMaxArgs) {
        PyErr_SetString(PyExc_TypeError, "too many arguments for a Java method");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        c->items[c->n++] = Py_NewRef(PyList_GET_ITEM(list, i));
    return true;
}

// The snapshot of a C-method call, whose converted list must match the parameters.
bool snapshot_for(JavaMethod* self, const Converted& c, Snapshot* s) {
    if (!take_snapshot(reinterpret_cast<JavaMethodObject*>(self), s)) return false;
    if (c.n != s->n) {
        count_error(self, "takes", s->n, c.n);
        return false;
    }
    return true;
}

PyObject* vt_check_args(JavaMethod* self, PyObject* env, PyObject* args) {
    JNIEnv* e = env_of(env);
    Snapshot s;
    if (!e || !take_snapshot(reinterpret_cast<JavaMethodObject*>(self), &s)) {
        return fail("JavaMethod.check_args");
    }
    if (!PyTuple_Check(args)) {
        raise_cannot_convert(args, "tuple");
        return fail("JavaMethod.check_args");
    }
    Arguments a;
    if (!check_args_impl(self, e, s, nullptr, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                         &a))
        return fail("JavaMethod.check_args");
    Obj tuple = Obj::steal(PyTuple_New(a.n));
    if (!tuple) return fail("JavaMethod.check_args");
    for (Py_ssize_t i = 0; i < a.n; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(a.items[i]));
    PyObject* r = PyTuple_Pack(2, a.obj ? a.obj : Py_None, tuple.get());
    if (!r) return fail("JavaMethod.check_args");
    return r;
}

PyObject* vt_call_constructor(JavaMethod* self, PyObject* env, PyObject* converted) {
    JNIEnv* e = env_of(env);
    Converted c;
    Snapshot s;
    if (!e || !converted_from_list(converted, &c) || !snapshot_for(self, c, &s))
        return fail("JavaMethod.call_constructor");
    PyObject* r = call_constructor_impl(e, self, s, c);
    if (!r) return fail("JavaMethod.call_constructor");
    return r;
}

template <bool Virtual>
PyObject* vt_call_instance(JavaMethod* self, PyObject* env, PyObject* obj, PyObject* converted) {
    const char* where = Virtual ? "JavaMethod.call_virtual_method"
                                : "JavaMethod.call_nonvirtual_method";
    JNIEnv* e = env_of(env);
    Converted c;
    Snapshot s;
    if (!e || !converted_from_list(converted, &c) || !snapshot_for(self, c, &s)) return fail(where);
    PyObject* r = call_instance_impl(e, self, s, obj, c, Virtual);
    if (!r) return fail(where);
    return r;
}

PyObject* vt_call_proxy_method(JavaMethod* self, PyObject* env, PyObject* obj,
                               PyObject* converted) {
    JNIEnv* e = env_of(env);
    Converted c;
    Snapshot s;
    if (!e || !converted_from_list(converted, &c) || !snapshot_for(self, c, &s))
        return fail("JavaMethod.call_proxy_method");
    PyObject* r = call_proxy_impl(e, self, s, obj, c);
    if (!r) return fail("JavaMethod.call_proxy_method");
    return r;
}

PyObject* vt_call_static_method(JavaMethod* self, PyObject* env, PyObject* converted) {
    JNIEnv* e = env_of(env);
    Converted c;
    Snapshot s;
    if (!e || !converted_from_list(converted, &c) || !snapshot_for(self, c, &s))
        return fail("JavaMethod.call_static_method");
    PyObject* r = call_static_impl(e, self, s, c);
    if (!r) return fail("JavaMethod.call_static_method");
    return r;
}

bool ready_type(PyTypeObject* t, void* vtab, const char* name, PyObject* module) {
    return PyType_Ready(t) == 0 && publish_vtable(t, vtab) &&
           PyModule_AddObjectRef(module, name, py(t)) == 0;
}

}  // namespace

// ---- exported ----

// isinstance(obj, cls), without the __instancecheck__ call when cls's metaclass keeps type's.
int fast_isinstance(PyObject* obj, PyObject* cls) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == cls) return 1;
    if (PyType_Check(cls) &&
        _PyType_Lookup(Py_TYPE(cls), VDP_ID("__instancecheck__")) == type_instancecheck)
        return PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls));
    return PyObject_IsInstance(obj, cls);
}


PyObject* call_java_method(JavaMethodObject* m, PyObject* instance, PyObject* const* args,
                           Py_ssize_t nargs, bool virtual_) {
    PyObject* r = call_impl(m, instance, args, nargs, virtual_);
    if (!r) VDP_TB("JavaMethod.__call__");
    return r;
}

PyObject* bind_and_call(PyObject* method, PyObject* obj, PyObject* objtype, PyObject* const* args,
                        Py_ssize_t nargs) {
    if (Py_IS_TYPE(method, &JavaMethodType)) {
        JavaMethod* m = as_method(method);
        if (obj == Py_None) {
            if (!is_name(m, "getClass")) return call_java_method(as_object(method), nullptr, args, nargs, false);
        } else if (m->base.is_static || m->is_constructor) {
            return call_java_method(as_object(method), nullptr, args, nargs, false);
        } else {
            int view = is_view(obj);
            if (view < 0) return nullptr;
            return call_java_method(as_object(method), obj, args, nargs, view);
        }
    }
    descrgetfunc get = Py_TYPE(method)->tp_descr_get;
    Obj bound = get ? Obj::steal(get(method, obj, objtype)) : Obj::borrow(method);
    return bound ? PyObject_Vectorcall(bound.get(), args, nargs, nullptr) : nullptr;
}

PyObject* format_declaration(PyObject* method) {
    JavaMethod* m = as_method(method);
    return static_cast<JavaMethod_vtab*>(m->base.base.vtab)->format_declaration(m);
}

PyObject* make_java_method(PyObject* cls, PyObject* name, PyObject* definition_or_reflected,
                           bool is_static) {
    Obj empty = Obj::steal(PyTuple_New(0));
    Obj self = Obj::steal(empty ? JavaMethod_new(&JavaMethodType, empty.get(), nullptr) : nullptr);
    if (!self) return fail("JavaMethod.__init__");
    if (init_impl(self.get(), cls, name, definition_or_reflected, is_static ? Py_True : Py_False,
                  Py_False, Py_False, Py_False) < 0)
        return fail("JavaMethod.__init__");
    return self.release();
}

bool methods_init(PyObject* module) {
    type_instancecheck = PyDict_GetItemString(PyType_Type.tp_dict, "__instancecheck__");
    type_subclasscheck = PyDict_GetItemString(PyType_Type.tp_dict, "__subclasscheck__");
    if (!type_instancecheck || !type_subclasscheck) return false;

    // The inherited C methods, as JavaSimpleMember has them.
    PyObject* base_cap = PyDict_GetItemString(JavaSimpleMemberType.tp_dict, "__pyx_vtable__");
    void* base_vtab = base_cap ? PyCapsule_GetPointer(base_cap, nullptr) : nullptr;
    if (!base_vtab) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "JavaSimpleMember has no vtable");
        return false;
    }
    method_vtable.base = *static_cast<JavaSimpleMember_vtab*>(base_vtab);
    method_vtable.format_declaration = vt_format_declaration;
    method_vtable.check_args = vt_check_args;
    method_vtable.call_constructor = vt_call_constructor;
    method_vtable.call_virtual_method = vt_call_instance<true>;
    method_vtable.call_nonvirtual_method = vt_call_instance<false>;
    method_vtable.call_proxy_method = vt_call_proxy_method;
    method_vtable.call_static_method = vt_call_static_method;

    JavaMethodType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                              Py_TPFLAGS_HAVE_VECTORCALL;
    JavaMethodType.tp_base = &JavaSimpleMemberType;
    JavaMethodType.tp_new = JavaMethod_new;
    JavaMethodType.tp_init = JavaMethod_init;
    JavaMethodType.tp_dealloc = JavaMethod_dealloc;
    JavaMethodType.tp_traverse = JavaMethod_traverse;
    JavaMethodType.tp_clear = JavaMethod_clear;
    JavaMethodType.tp_repr = JavaMethod_repr;
    JavaMethodType.tp_descr_get = JavaMethod_get;
    JavaMethodType.tp_vectorcall_offset = offsetof(JavaMethodObject, vectorcall);
    JavaMethodType.tp_call = PyVectorcall_Call;
    if (!ready_type(&JavaMethodType, &method_vtable, "JavaMethod", module)) return false;
    if (!multiple_method_init(module)) return false;

    MethodClosureType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    MethodClosureType.tp_vectorcall_offset = offsetof(MethodClosure, vectorcall);
    MethodClosureType.tp_call = PyVectorcall_Call;
    MethodClosureType.tp_traverse = closure_traverse;
    MethodClosureType.tp_clear = closure_clear;
    MethodClosureType.tp_dealloc = closure_dealloc;
    return PyType_Ready(&MethodClosureType) == 0 && multiple_closure_ready();
}

}  // namespace vdp
