// Calls of JavaMethod: the argument check with its unbound-call rule and variable-arity packing,
// conversion, the five call paths (constructor, static, virtual, non-virtual, Method.invoke for
// java.lang.reflect.Proxy objects), and the copying back of output arrays.
//
// A call through a bound method runs without temporary tuples: the arguments stay in the
// vectorcall array, converted values and the JNI argument array live on the stack, and the
// method ID and parameter kinds were computed when the method was made. Everything a call
// uses while the interpreter lock is released is held by a strong reference.
#include <cstring>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jstring.h"
#include "../core/jvm.h"
#include "../core/range.h"
#include "../core/refs.h"
#include "../core/utils.h"
#include "caller.h"
#include "class.h"
#include "conversion.h"
#include "layouts.h"
#include "method.h"
#include "output_args.h"

namespace vdp {
namespace {

// A Java method has at most 255 parameters.
constexpr Py_ssize_t kMaxArgs = 256;

PyObject* cls_of(JavaMethod* m) { return m->base.base.cls; }

PyObject* type_subclasscheck = nullptr;  // type.__subclasscheck__, the default of metaclasses

// issubclass(cls, base), without the __subclasscheck__ call when base's metaclass keeps type's.
int fast_issubclass(PyObject* cls, PyObject* base) {
    if (cls == base) return 1;
    if (PyType_Check(cls) && PyType_Check(base) &&
        _PyType_Lookup(Py_TYPE(base), VDP_ID("__subclasscheck__")) == type_subclasscheck)
        return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                reinterpret_cast<PyTypeObject*>(base));
    return PyObject_IsSubclass(cls, base);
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

// What one call reads from the method, taken at its start: converting the arguments can run
// user code that re-runs __init__, and the JNI call must still get one consistent method.
struct Snapshot {
    Obj kinds, args_sig, return_sig, cls, reflected;
    const char* param_kinds;
    const char* slots;  // each parameter's slot class (method.h)
    char ret_kind;
    Py_ssize_t n;
    jmethodID id;
    bool is_static, is_constructor, is_varargs, is_final;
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
    s->n = (PyBytes_GET_SIZE(mo->kinds) - 1) / 2;
    s->slots = k + 1 + s->n;
    s->reflected = Obj::borrow(m->reflected);
    s->id = m->j_method;
    s->is_static = m->base.is_static;
    s->is_constructor = m->is_constructor;
    s->is_varargs = m->is_varargs;
    s->is_final = m->base.is_final;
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
        Obj name = Obj::steal(PyType_GetName(Py_TYPE(got)));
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
    if (!s.is_static && !s.is_constructor) {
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
        // Only instance methods are bound; callers pass static ones their arguments alone.
        VDP_BROKEN("instance passed to a static method");
        return false;
    }
    Py_ssize_t n = s.n;
    if (s.is_varargs) {
        if (nargs < n - 1) return count_error(m, "takes at least", n - 1, nargs), false;
        bool as_array = false;
        if (nargs == n) {
            if (n == 0) {
                PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                return false;
            }
            int t =
                assignable_to_array(env, PyTuple_GET_ITEM(s.args_sig.get(), n - 1), args[n - 1]);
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
    if (PyLong_CheckExact(v))
        return k == 'J' || k == 'I' || k == 'S' || k == 'B' || k == 'D' || k == 'F';
    if (PyFloat_CheckExact(v)) return k == 'D' || k == 'F';
    return false;
}

// p2j of the commonest object arguments by the slot class noted when the method was made: a
// plain str for an Object, String or CharSequence slot, a plain int or float (whose first box
// fits) for an Object slot. Null with no error when p2j must decide.
PyObject* convert_common(JNIEnv* env, char slot, PyObject* v) {
    PyObject* r = p2j_plain(env, slot, v, true);
    if (!r && PyErr_Occurred()) VDP_TB("p2j");
    return r;
}

bool convert_args(JNIEnv* env, const Snapshot& s, const Arguments& a, Converted* out) {
    for (Py_ssize_t i = 0; i < a.n; ++i) {
        char k = s.param_kinds[i];
        PyObject* v = passes_unchanged(k, a.items[i]) ? Py_NewRef(a.items[i])
                                                      : convert_common(env, s.slots[i], a.items[i]);
        if (!v && !PyErr_Occurred())
            v = p2j_kind(env, static_cast<unsigned char>(k), PyTuple_GET_ITEM(s.args_sig.get(), i),
                         a.items[i], true);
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
        case 'V':
        case 'Z':
        case 'B':
        case 'C':
        case 'S':
        case 'I':
        case 'J':
        case 'F':
        case 'D':
        case 'L':
        case '[':
            return true;
        default:
            return false;
    }
}

// An object result, from its local reference straight to j2p. A method that returns its receiver
// (a builder's append) converts through the receiver's global reference, whose identity hash is
// known: the wrapper cache is then searched without asking Java for the hash of a new reference.
template <Family F>
PyObject* call_object(JNIEnv* env, PyObject* target, PyObject* klass, jmethodID id,
                      const jvalue* args) {
    static constexpr const char* names[] = {"VDPEnv.CallObjectMethodA",
                                            "VDPEnv.CallNonvirtualObjectMethodA",
                                            "VDPEnv.CallStaticObjectMethodA"};
    jobject t = target ? ref_obj(target) : nullptr;
    ::jclass k = klass ? static_cast<::jclass>(ref_obj(klass)) : nullptr;
    jobject r;
    {
        NoGil unlocked;
        if constexpr (F == kVirtual)
            r = env->CallObjectMethodA(t, id, args);
        else if constexpr (F == kNonvirtual)
            r = env->CallNonvirtualObjectMethodA(t, k, id, args);
        else
            r = env->CallStaticObjectMethodA(k, id, args);
    }
    LocalGuard result(env, r);
    if (env::check_exception(env) < 0) return VDP_FAIL(names[F]);
    if (r && target && Py_IS_TYPE(target, &GlobalRefType) && env->IsSameObject(r, t))
        return j2p(env, target);
    return j2p_jobject(env, r);
}

// The receiver's reference: a reference object holding an object of the method's class.
PyObject* receiver_ref(JNIEnv* env, JavaMethod* m, const Snapshot& s, PyObject* obj) {
    PyObject* this_ref = checked_this(env, obj, s.cls.get());
    if (!this_ref) return nullptr;
    if (!is_reference(this_ref)) {
        raise_cannot_convert(this_ref, "java.vardelpy.JNIRef");
        return nullptr;
    }
    bool null = !ref_obj(this_ref) || (Py_IS_TYPE(this_ref, &WeakRefType) &&
                                       env->IsSameObject(ref_obj(this_ref), nullptr));
    if (null) {
        // What Java does when a method is called on null (a weak reference may have been cleared).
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

PyObject* call_jni(JNIEnv* env, JavaMethod* m, const Snapshot& s, Family family, PyObject* target,
                   PyObject* klass, const Converted& c) {
    jvalue jargs[kMaxArgs];
    if (populate_args(s.param_kinds, c.items, c.n, jargs) < 0) return nullptr;
    if (!valid_return(s.ret_kind)) return invalid_definition(m, s.return_sig.get());
    if (s.ret_kind == 'L' || s.ret_kind == '[') {
        switch (family) {
            case kVirtual:
                return call_object<kVirtual>(env, target, nullptr, s.id, jargs);
            case kNonvirtual:
                return call_object<kNonvirtual>(env, target, klass, s.id, jargs);
            default:
                return call_object<kStatic>(env, nullptr, klass, s.id, jargs);
        }
    }
    switch (family) {
        case kVirtual:
            return env::CallMethodA(env, s.ret_kind, target, s.id, jargs);
        case kNonvirtual:
            return env::CallNonvirtualMethodA(env, s.ret_kind, target, klass, s.id, jargs);
        default:
            return env::CallStaticMethodA(env, s.ret_kind, klass, s.id, jargs);
    }
}

PyObject* call_constructor_impl(JNIEnv* env, JavaMethod*, const Snapshot& s, const Converted& c) {
    jvalue jargs[kMaxArgs];
    if (populate_args(s.param_kinds, c.items, c.n, jargs) < 0) return nullptr;
    Obj klass = Obj::steal(class_ref(s.cls.get()));
    if (!klass) return nullptr;
    return env::NewObjectGlobal(env, klass.get(), s.id, jargs);
}

bool is_sensitive(JavaMethod* m);
PyObject* call_sensitive_impl(JNIEnv* env, JavaMethod* m, const Snapshot& s, PyObject* target,
                              Converted& c);

PyObject* call_static_impl(JNIEnv* env, JavaMethod* m, const Snapshot& s, Converted& c) {
    if (is_sensitive(m)) return call_sensitive_impl(env, m, s, nullptr, c);
    Obj klass = Obj::steal(class_ref(s.cls.get()));
    if (!klass) return nullptr;
    return call_jni(env, m, s, kStatic, nullptr, klass.get(), c);
}

// Replaces each converted primitive argument by its box, for the calls through Method.invoke.
bool box_arguments(JNIEnv* env, const Snapshot& s, Converted& c) {
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        PyObject* sig = PyTuple_GET_ITEM(s.args_sig.get(), i);
        char k = s.param_kinds[i];
        if (PyUnicode_GET_LENGTH(sig) != 1 || !box_name_of(static_cast<unsigned char>(k))) continue;
        // The direct path tests a float's range when it stores it; boxing must as well.
        if (k == 'F' && check_range_float32(c.items[i]) < 0) return false;
        PyObject* boxed = box_primitive(env, k, c.items[i]);
        if (!boxed) return false;
        Py_SETREF(c.items[i], boxed);
    }
    return true;
}

// A method that looks at its caller goes through the trampoline, with boxed arguments.
PyObject* call_sensitive_impl(JNIEnv* env, JavaMethod* m, const Snapshot& s, PyObject* target,
                              Converted& c) {
    if (!box_arguments(env, s, c)) return nullptr;
    return call_caller_sensitive(env, m->reflected, target, c.items, c.n);
}

bool is_sensitive(JavaMethod* m) {
    return reinterpret_cast<JavaMethodObject*>(m)->caller_sensitive;
}

// Objects of java.lang.reflect.Proxy classes are called through Method.invoke of the reflected
// method, with boxed arguments.
PyObject* call_proxy_impl(JNIEnv* env, JavaMethod*, const Snapshot& s, PyObject* obj,
                          Converted& c) {
    if (!box_arguments(env, s, c)) return nullptr;
    Obj java_object = Obj::steal(global(VDP_ID("JavaObject")));
    Obj list = Obj::steal(java_object ? PyList_New(c.n) : nullptr);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        PyObject* ref = c.items[i];
        PyObject* item = ref_obj(ref) ? wrap_instance(java_object.get(), ref) : Py_NewRef(Py_None);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
    }
    PyObject* r = PyObject_CallMethod(s.reflected.get(), "invoke", "OO", obj, list.get());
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
    // A Python exception from the handler comes back as that very exception.
    Obj held =
        Obj::steal(_PyObject_GenericGetAttrWithDict(raised, VDP_ID("_vardelpy_this"), nullptr, 1));
    if (held && is_ref(held.get()) && raise_held_python_exception(env, ref_obj(held.get())))
        return nullptr;
    if (PyErr_Occurred()) return nullptr;
    if (!PyExceptionInstance_Check(raised)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    if (raised != v.get()) PyException_SetContext(raised, v.release());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
    return nullptr;
}

// The type version tags that issubclass(cls, proxy) depends on: cls's bases and the
// __subclasscheck__ of proxy's metaclass. 0 when a type has none assigned.
bool proxy_versions(PyObject* cls, PyObject* proxy, unsigned int out[2]) {
    if (!PyType_Check(cls) || !PyType_Check(proxy)) return false;
    out[0] = reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag;
    out[1] = Py_TYPE(proxy)->tp_version_tag;
    return out[0] && out[1];
}

// issubclass(cls, proxy), remembered by the method for the identities and versions it was
// decided at: the Proxy global is still read at each call.
int class_is_proxy(JavaMethod* m, PyObject* cls, PyObject* proxy) {
    JavaMethodObject* mo = reinterpret_cast<JavaMethodObject*>(m);
    unsigned int v[2];
    bool known = proxy_versions(cls, proxy, v);
    if (known && mo->proxy_seen == proxy && mo->proxy_cls == cls && mo->proxy_versions[0] == v[0] &&
        mo->proxy_versions[1] == v[1])
        return mo->proxy_class;
    int t = fast_issubclass(cls, proxy);
    if (t < 0) return -1;
    // The test itself may have assigned the tags.
    if (proxy_versions(cls, proxy, v) &&
        _PyType_Lookup(Py_TYPE(proxy), VDP_ID("__subclasscheck__")) == type_subclasscheck) {
        Py_XSETREF(mo->proxy_seen, Py_NewRef(proxy));
        Py_XSETREF(mo->proxy_cls, Py_NewRef(cls));
        mo->proxy_versions[0] = v[0];
        mo->proxy_versions[1] = v[1];
        mo->proxy_class = t;
    }
    return t;
}

// Proxy routing: whether a call on obj must go through Method.invoke.
int needs_proxy_path(JavaMethod* m, const Snapshot& s, PyObject* obj, bool virtual_) {
    PyObject* proxy = optional_global(VDP_ID("Proxy"));
    if (!proxy) return PyErr_Occurred() ? -1 : 0;
    if (!virtual_) return class_is_proxy(m, s.cls.get(), proxy);
    Obj real = Obj::steal(PyObject_GetAttr(obj, VDP_ID("_vardelpy_real_obj")));
    if (!real) return -1;
    int t = PyObject_IsTrue(real.get());
    if (t < 0) return -1;
    int is_proxy = PyObject_IsInstance(t ? real.get() : obj, proxy);
    if (is_proxy <= 0) return is_proxy;
    // The final methods of java.lang.Object (getClass and the like) belong to the object.
    PyObject* java_object = global_borrowed(VDP_ID("JavaObject"));
    if (!java_object && PyErr_Occurred()) return -1;
    return !(s.cls.get() == java_object && s.is_final);
}

PyObject* call_instance_impl(JNIEnv* env, JavaMethod* m, const Snapshot& s, PyObject* obj,
                             Converted& c, bool virtual_) {
    int proxy = needs_proxy_path(m, s, obj, virtual_);
    if (proxy < 0) return nullptr;
    if (proxy) return call_proxy_impl(env, m, s, obj, c);
    Obj this_ref = Obj::steal(receiver_ref(env, m, s, obj));
    if (!this_ref) return nullptr;
    if (is_sensitive(m)) return call_sensitive_impl(env, m, s, this_ref.get(), c);
    if (virtual_) return call_jni(env, m, s, kVirtual, this_ref.get(), nullptr, c);
    Obj klass = Obj::steal(class_ref(s.cls.get()));
    if (!klass) return nullptr;
    return call_jni(env, m, s, kNonvirtual, this_ref.get(), klass.get(), c);
}

PyObject* dispatch(JNIEnv* env, JavaMethod* m, const Snapshot& s, PyObject* obj, Converted& c,
                   bool virtual_) {
    if (s.is_constructor) return call_constructor_impl(env, m, s, c);
    if (s.is_static) return call_static_impl(env, m, s, c);
    return call_instance_impl(env, m, s, obj, c, virtual_);
}

// Whether arg is true, or when it refuses a truth test (a numpy array does), non-empty.
int true_or_nonempty(PyObject* arg) {
    int t = PyObject_IsTrue(arg);
    if (t >= 0) return t;
    PyErr_Clear();
    Py_ssize_t n = PyObject_Length(arg);
    return n < 0 ? -1 : n > 0;
}

// Lists and other mutable sequences passed for array parameters receive what Java left in the
// array (output_args.h).
bool copy_output_args(JNIEnv* env, const Snapshot& s, const Arguments& a, const Converted& c) {
    if (!std::memchr(s.param_kinds, '[', s.n)) return true;
    for (Py_ssize_t i = 0; i < a.n; ++i) {
        if (s.param_kinds[i] != '[') continue;
        PyObject* arg = a.items[i];
        int t = true_or_nonempty(arg);
        if (t < 0) return false;
        if (!t) continue;
        PyObject* java_array = optional_global(VDP_ID("JavaArray"));
        if (!java_array && PyErr_Occurred()) return false;
        if (java_array) {
            int is_array = PyObject_IsInstance(arg, java_array);
            if (is_array < 0) return false;
            if (is_array) continue;
        }
        if (copy_back(env, PyTuple_GET_ITEM(s.args_sig.get(), i), arg, c.items[i]) < 0)
            return false;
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
    if (!result || !copy_output_args(env, s, a, c)) return nullptr;
    return result.release();
}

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

template <bool Virtual>
PyObject* call_instance_entry(JavaMethod* self, PyObject* env, PyObject* obj, PyObject* converted) {
    const char* where =
        Virtual ? "JavaMethod.call_virtual_method" : "JavaMethod.call_nonvirtual_method";
    JNIEnv* e = env_of(env);
    Converted c;
    Snapshot s;
    if (!e || !converted_from_list(converted, &c) || !snapshot_for(self, c, &s))
        return VDP_FAIL(where);
    PyObject* r = call_instance_impl(e, self, s, obj, c, Virtual);
    if (!r) return VDP_FAIL(where);
    return r;
}

}  // namespace

PyObject* method_check_args(JavaMethod* self, PyObject* env, PyObject* args) {
    JNIEnv* e = env_of(env);
    Snapshot s;
    if (!e || !take_snapshot(reinterpret_cast<JavaMethodObject*>(self), &s)) {
        return VDP_FAIL("JavaMethod.check_args");
    }
    if (!PyTuple_Check(args)) {
        raise_cannot_convert(args, "tuple");
        return VDP_FAIL("JavaMethod.check_args");
    }
    Arguments a;
    if (!check_args_impl(self, e, s, nullptr, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                         &a))
        return VDP_FAIL("JavaMethod.check_args");
    Obj tuple = Obj::steal(PyTuple_New(a.n));
    if (!tuple) return VDP_FAIL("JavaMethod.check_args");
    for (Py_ssize_t i = 0; i < a.n; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(a.items[i]));
    PyObject* r = PyTuple_Pack(2, a.obj ? a.obj : Py_None, tuple.get());
    if (!r) return VDP_FAIL("JavaMethod.check_args");
    return r;
}

PyObject* method_call_constructor(JavaMethod* self, PyObject* env, PyObject* converted) {
    JNIEnv* e = env_of(env);
    Converted c;
    Snapshot s;
    if (!e || !converted_from_list(converted, &c) || !snapshot_for(self, c, &s))
        return VDP_FAIL("JavaMethod.call_constructor");
    PyObject* r = call_constructor_impl(e, self, s, c);
    if (!r) return VDP_FAIL("JavaMethod.call_constructor");
    return r;
}

PyObject* method_call_virtual(JavaMethod* self, PyObject* env, PyObject* obj, PyObject* converted) {
    return call_instance_entry<true>(self, env, obj, converted);
}

PyObject* method_call_nonvirtual(JavaMethod* self, PyObject* env, PyObject* obj,
                                 PyObject* converted) {
    return call_instance_entry<false>(self, env, obj, converted);
}

PyObject* method_call_proxy(JavaMethod* self, PyObject* env, PyObject* obj, PyObject* converted) {
    JNIEnv* e = env_of(env);
    Converted c;
    Snapshot s;
    if (!e || !converted_from_list(converted, &c) || !snapshot_for(self, c, &s))
        return VDP_FAIL("JavaMethod.call_proxy_method");
    PyObject* r = call_proxy_impl(e, self, s, obj, c);
    if (!r) return VDP_FAIL("JavaMethod.call_proxy_method");
    return r;
}

PyObject* method_call_static(JavaMethod* self, PyObject* env, PyObject* converted) {
    JNIEnv* e = env_of(env);
    Converted c;
    Snapshot s;
    if (!e || !converted_from_list(converted, &c) || !snapshot_for(self, c, &s))
        return VDP_FAIL("JavaMethod.call_static_method");
    PyObject* r = call_static_impl(e, self, s, c);
    if (!r) return VDP_FAIL("JavaMethod.call_static_method");
    return r;
}

// obj._vardelpy_real_obj is not None, read as attribute access reads an internal name.
int is_view(PyObject* obj) {
    Obj v =
        Obj::steal(_PyObject_GenericGetAttrWithDict(obj, VDP_ID("_vardelpy_real_obj"), nullptr, 1));
    if (!v) {
        if (PyErr_Occurred()) return -1;
        v = Obj::steal(PyObject_GetAttr(obj, VDP_ID("_vardelpy_real_obj")));
        if (!v) return -1;
    }
    return v.get() != Py_None;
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
            if (!is_name(m, "getClass"))
                return call_java_method(as_method_object(method), nullptr, args, nargs, false);
        } else if (m->base.is_static || m->is_constructor) {
            return call_java_method(as_method_object(method), nullptr, args, nargs, false);
        } else {
            int view = is_view(obj);
            if (view < 0) return nullptr;
            return call_java_method(as_method_object(method), obj, args, nargs, view);
        }
    }
    descrgetfunc get = Py_TYPE(method)->tp_descr_get;
    Obj bound = get ? Obj::steal(get(method, obj, objtype)) : Obj::borrow(method);
    return bound ? PyObject_Vectorcall(bound.get(), args, nargs, nullptr) : nullptr;
}

bool method_call_init() {
    type_subclasscheck = PyDict_GetItemString(PyType_Type.tp_dict, "__subclasscheck__");
    return type_subclasscheck != nullptr;
}

}  // namespace vdp
