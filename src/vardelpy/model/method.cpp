// JavaMethod: declaration (descriptor parsing, method ID, declaration text), binding and the
// Python-level type.
//
// The calls themselves are in method_call.cpp.
#include "method.h"

#include <cstddef>

#include "../core/args.h"
#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "../core/utils.h"
#include "bound.h"
#include "caller.h"
#include "class.h"
#include "conversion.h"
#include "layouts.h"

namespace vdp {

// Turns a method descriptor string or a reflected Java method into a Python callable.
// JavaMethod_new makes an empty object, then init_impl fills in the signatures, flags and method
// ID and stores kinds last. Reading the member through JavaMethod_get gives back either the object
// itself or a closure holding the instance, and both ways of calling end in call_java_method.
// methods_init has to run before objects are made: it copies the JavaSimpleMember function table
// into method_vtable, to which each new object points, and readies the types.
PyTypeObject JavaMethodType = {PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.JavaMethod",
                               sizeof(JavaMethodObject)};

// The structs extend one another by plain C layout, and the casts below depend on it. These checks
// stop the build if padding or a new field separates the end of a base struct from the first field
// of the one that extends it.
static_assert(offsetof(JavaMethod, reflected) == sizeof(JavaSimpleMember));
static_assert(offsetof(JavaMethodObject, vectorcall) == sizeof(JavaMethod));

// type.__instancecheck__, the default of metaclasses; set by methods_init.
static PyObject* type_instancecheck = nullptr;

namespace {

// Shared by every JavaMethod and empty until methods_init has filled it; JavaMethod_new stores its
// address in each object.
JavaMethod_vtab method_vtable;

// ---- small helpers ----

// The first letter of a signature str, 0 for anything else.
char first_letter(PyObject* sig) {
    if (!PyUnicode_Check(sig) || PyUnicode_GET_LENGTH(sig) == 0) return 0;
    Py_UCS4 c = PyUnicode_READ_CHAR(sig, 0);
    // Non-ASCII letters all become '?', so the narrowing to char cannot turn one into a valid type
    // letter. "[I" gives '[' and "Ljava/lang/String;" gives 'L'.
    return c < 128 ? static_cast<char>(c) : '?';
}

// ---- descriptors and declaration text ----

PyObject* unpack_error(Py_ssize_t got) {
    // Words the error as Python does for a failed two-value unpacking. Callers pass a count other
    // than 2, and the nullptr result lets them return the call directly.
    if (got < 2)
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
    else
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return nullptr;
}

// The pair (return signature, tuple of parameter signatures) of a method descriptor.
PyObject* split_method_sig(PyObject* definition) {
    // Drops the opening parenthesis, splits at ")" and then cuts the left part into single
    // signatures. "(I[Ljava/lang/String;)V" becomes "I[Ljava/lang/String;" and "V", and the result
    // is ("V", ("I", "[Ljava/lang/String;")). The argument must already be a str, since its length
    // is read unchecked.
    Py_ssize_t len = PyUnicode_GET_LENGTH(definition);
    // Behaves like a Python assert: under -O the test is skipped and the first character is
    // dropped whatever it is.
    if (!Py_OptimizeFlag && (len == 0 || PyUnicode_READ_CHAR(definition, 0) != '(')) {
        PyErr_SetNone(PyExc_AssertionError);
        return nullptr;
    }
    Obj rest = Obj::steal(PyUnicode_Substring(definition, len ? 1 : 0, len));
    Obj pieces = Obj::steal(rest ? PyUnicode_Split(rest.get(), VDP_ID(")"), -1) : nullptr);
    if (!pieces) return nullptr;
    // A descriptor without ")" yields one piece and one with two of them yields three; both are
    // refused here.
    if (PyList_GET_SIZE(pieces.get()) != 2) return unpack_error(PyList_GET_SIZE(pieces.get()));
    Obj params = Obj::borrow(PyList_GET_ITEM(pieces.get(), 0));
    PyObject* ret = PyList_GET_ITEM(pieces.get(), 1);
    Obj list = Obj::steal(PyList_New(0));
    if (!list) return nullptr;
    Py_ssize_t pos = 0, n = PyUnicode_GET_LENGTH(params.get());
    while (pos < n) {
        Py_ssize_t start = pos;
        Py_UCS4 c = PyUnicode_READ_CHAR(params.get(), pos);
        // Array brackets are stepped over while start stays on the first one, so they remain part
        // of the signature. For "[[I", start is 0, pos moves to 2 and the slice ends at 3.
        // Brackets with no type after them raise IndexError.
        while (c == '[') {
            if (++pos == n) {
                PyErr_SetString(PyExc_IndexError, "string index out of range");
                return nullptr;
            }
            c = PyUnicode_READ_CHAR(params.get(), pos);
        }
        Py_ssize_t end;
        if (is_prim_letter(c)) {
            end = pos + 1;
        } else if (c == 'L') {
            // The search returns -2 on an error, with the exception already set, and -1 when there
            // is no semicolon, which is reported as a failed unpacking.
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
        // end is at least one past pos, so each round moves forward and the loop ends.
        pos = end;
    }
    Obj args = Obj::steal(PyList_AsTuple(list.get()));
    if (!args) return nullptr;
    return PyTuple_Pack(2, ret, args.get());
}

// "(int, java.lang.String...)" for the signatures, the last one variable-arity when varargs.
PyObject* args_sig_to_java(PyObject* args_sig, bool varargs) {
    // args_sig is None in a new object until init_impl sets it, and again after JavaMethod_clear,
    // so the tuple macros below cannot be used unchecked.
    if (!PyTuple_Check(args_sig)) {
        raise_cannot_convert(args_sig, "tuple");
        return VDP_FAIL("args_sig_to_java");
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args_sig);
    Obj texts = Obj::steal(PyList_New(n));
    if (!texts) return VDP_FAIL("args_sig_to_java");
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sig = PyTuple_GET_ITEM(args_sig, i);
        Obj text;
        // The last parameter of a varargs method is an array, so one '[' is cut off and "..."
        // added: "[Ljava/lang/String;" is shown as "java.lang.String...". Only one dimension goes,
        // so "[[I" is converted from "[I".
        if (varargs && i == n - 1) {
            if (!Py_OptimizeFlag && first_letter(sig) != '[') {
                PyErr_SetNone(PyExc_AssertionError);
                return VDP_FAIL("args_sig_to_java");
            }
            Obj element = Obj::steal(PySequence_GetSlice(sig, 1, PY_SSIZE_T_MAX));
            Obj java = Obj::steal(element ? sig_to_java(element.get()) : nullptr);
            text = Obj::steal(java ? PyUnicode_FromFormat("%U...", java.get()) : nullptr);
        } else {
            text = Obj::steal(sig_to_java(sig));
        }
        if (!text) return VDP_FAIL("args_sig_to_java");
        // The list takes over the reference, hence release(). On an early return the unfilled
        // slots are still null, which list deallocation accepts.
        PyList_SET_ITEM(texts.get(), i, text.release());
    }
    Obj joined = Obj::steal(PyUnicode_Join(VDP_ID(", "), texts.get()));
    PyObject* r = joined ? PyUnicode_FromFormat("(%U)", joined.get()) : nullptr;
    if (!r) return VDP_FAIL("args_sig_to_java");
    return r;
}

PyObject* format_declaration_impl(JavaMethod* m) {
    // Each step runs only if the one before succeeded, so the first exception is the one that
    // reaches the caller. The format puts no space between modifiers and return type, so non-empty
    // modifier text has to bring its own.
    Obj mods = Obj::steal(member_format_modifiers(py(m)));
    Obj ret = Obj::steal(mods ? sig_to_java(m->return_sig) : nullptr);
    Obj fqn = Obj::steal(ret ? member_fqn(py(m)) : nullptr);
    Obj params = Obj::steal(fqn ? args_sig_to_java(m->args_sig, m->is_varargs) : nullptr);
    PyObject* r =
        params ? PyUnicode_FromFormat("%U%U %U%U", mods.get(), ret.get(), fqn.get(), params.get())
               : nullptr;
    if (!r) return VDP_FAIL("JavaMethod.format_declaration");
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
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // the two apart.
    if (PyErr_Occurred()) return nullptr;
    return PyList_AsTuple(list.get());
}

// Modifier.<test>(modifiers) as a truth value.
int modifier_test(PyObject* modifier, const char* test, PyObject* modifiers) {
    // The result is 1 or 0, or -1 with an exception set if the call or the truth test fails.
    Obj r = Obj::steal(PyObject_CallMethod(modifier, test, "O", modifiers));
    return r ? truth(r.get()) : -1;
}

// What a declaration gives the method before its ID is looked up.
struct Declaration {
    Obj descriptor;  // the lookup's
    int is_static = 0, is_final = 0, is_abstract = 0, is_varargs = 0;
};

// A declaration by descriptor text, with the flags given (static, final, abstract, varargs).
int declare_by_descriptor(JavaMethod* m, PyObject* definition, PyObject* const flags[4],
                          Declaration* d) {
    Obj split = Obj::steal(split_method_sig(definition));
    if (!split) return -1;
    Py_SETREF(m->return_sig, Py_NewRef(PyTuple_GET_ITEM(split.get(), 0)));
    Py_SETREF(m->args_sig, Py_NewRef(PyTuple_GET_ITEM(split.get(), 1)));
    Py_SETREF(m->reflected, Py_NewRef(Py_None));
    d->descriptor = Obj::borrow(definition);
    if ((d->is_static = truth(flags[0])) < 0 || (d->is_final = truth(flags[1])) < 0 ||
        (d->is_abstract = truth(flags[2])) < 0 || (d->is_varargs = truth(flags[3])) < 0)
        return -1;
    return 0;
}

// A declaration by a reflected Method or Constructor, which gives the flags itself.
int declare_by_reflected(JavaMethod* m, PyObject* reflected, Declaration* d) {
    Py_SETREF(m->reflected, Py_NewRef(reflected));
    Obj ret;
    if (m->is_constructor) {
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
    d->descriptor =
        Obj::steal(joined ? PyUnicode_FromFormat("(%U)%U", joined.get(), ret.get()) : nullptr);
    Obj modifiers = Obj::steal(
        d->descriptor ? PyObject_CallMethodNoArgs(reflected, VDP_ID("getModifiers")) : nullptr);
    Obj modifier = Obj::steal(modifiers ? global(VDP_ID("Modifier")) : nullptr);
    if (!modifier) return -1;
    if ((d->is_static = modifier_test(modifier.get(), "isStatic", modifiers.get())) < 0 ||
        (d->is_final = modifier_test(modifier.get(), "isFinal", modifiers.get())) < 0 ||
        (d->is_abstract = modifier_test(modifier.get(), "isAbstract", modifiers.get())) < 0)
        return -1;
    Obj va = Obj::steal(PyObject_CallMethodNoArgs(reflected, VDP_ID("isVarArgs")));
    if (!va || (d->is_varargs = truth(va.get())) < 0) return -1;
    return 0;
}

// The method ID of the declared method, looked up in its class by its is_static, and whether
// it looks at its caller.
int look_up_method(JavaMethodObject* mo, PyObject* cls, PyObject* name, PyObject* descriptor) {
    JavaMethod* m = &mo->base;
    JNIEnv* env = get_jnienv();
    if (!env) return -1;
    Obj klass = Obj::steal(class_j_klass(cls));
    if (!klass) return -1;
    if (!ref_obj(klass.get())) {
        PyErr_SetString(PyExc_ValueError, "_vardelpy_j_klass holds Java null");
        return -1;
    }
    jmethodID id = m->base.is_static ? env::GetStaticMethodID(env, klass.get(), name, descriptor)
                                     : env::GetMethodID(env, klass.get(), name, descriptor);
    if (!id) return -1;
    m->j_method = id;
    mo->caller_sensitive =
        !m->is_constructor && m->reflected != Py_None && is_caller_sensitive(env, m->reflected);
    return 0;
}

// The kinds of JavaMethodObject (method.h) for the method's signatures.
PyObject* kinds_of(JavaMethod* m) {
    Py_ssize_t n = PyTuple_GET_SIZE(m->args_sig);
    PyObject* kinds = PyBytes_FromStringAndSize(nullptr, 2 * n + 1);
    if (!kinds) return nullptr;
    char* k = PyBytes_AS_STRING(kinds);
    k[0] = first_letter(m->return_sig);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sig = PyTuple_GET_ITEM(m->args_sig, i);
        k[i + 1] = first_letter(sig);
        k[n + i + 1] = slot_class(sig);
    }
    return kinds;
}

// flags: static, final, abstract, varargs, as given (a reflected member replaces them).
int init_impl(PyObject* self, PyObject* cls, PyObject* name, PyObject* definition_or_reflected,
              PyObject* const flags[4]) {
    JavaMethodObject* mo = as_method_object(self);
    JavaMethod* m = &mo->base;
    // Uncallable until this construction has completed.
    Py_CLEAR(mo->kinds);
    int is_ctor = PyObject_RichCompareBool(name, VDP_ID("<init>"), Py_EQ);
    if (is_ctor < 0) return -1;
    m->is_constructor = is_ctor;
    Declaration d;
    int r = PyUnicode_Check(definition_or_reflected)
                ? declare_by_descriptor(m, definition_or_reflected, flags, &d)
                : declare_by_reflected(m, definition_or_reflected, &d);
    if (r < 0 || simple_member_init(self, cls, name, d.is_static, d.is_final) < 0) return -1;
    m->is_abstract = d.is_abstract;
    m->is_varargs = d.is_varargs;
    if (look_up_method(mo, cls, name, d.descriptor.get()) < 0) return -1;
    mo->kinds = kinds_of(m);
    return mo->kinds ? 0 : -1;
}

// ---- the bound-method closures ----

// What JavaMethod.__get__ returns: a method bound to an instance (refs: the JavaMethod, the
// instance), or, for getClass read through a class, the function giving that class's Class
// object (refs: None, the class).
PyTypeObject MethodClosureType = {PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.bound_method",
                                  sizeof(BoundClosure)};

// Reports only the first keyword, so kwnames must not be empty.
PyObject* no_keywords(PyObject* name, PyObject* kwnames) {
    PyErr_Format(PyExc_TypeError, "%S() got an unexpected keyword argument '%U'", name,
                 PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
}

PyObject* bound_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    BoundClosure* c = as_closure(self);
    JavaMethodObject* mo = as_method_object(c->refs[0]);
    PyObject* target = c->refs[1];
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        no_keywords(mo->base.base.base.name, kwnames);
        return VDP_FAIL("JavaMethod.__call__");
    }
    int view = is_view(target);
    if (view < 0) return VDP_FAIL("JavaMethod.__call__");
    return call_java_method(mo, target, args, PyVectorcall_NARGS(nargsf), view);
}

// Class(instance=cls._vardelpy_j_klass): the Class object of the class a member was read from.
PyObject* class_object_of(PyObject* cls) {
    Obj class_cls = Obj::steal(global(VDP_ID("Class")));
    Obj klass =
        Obj::steal(class_cls ? PyObject_GetAttr(cls, VDP_ID("_vardelpy_j_klass")) : nullptr);
    return klass ? wrap_instance(class_cls.get(), klass.get()) : nullptr;
}

// Takes no arguments, because the class to report was stored in refs[1] when the attribute was
// read. The checks and their wording follow those of an ordinary Python function.
PyObject* get_class_vectorcall(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        no_keywords(VDP_ID("getClass"), kwnames);
        return VDP_FAIL("JavaMethod.__get__.<locals>.getClass");
    }
    if (nargs) {
        PyErr_Format(PyExc_TypeError, "getClass() takes 0 positional arguments but %zd %s given",
                     nargs, nargs == 1 ? "was" : "were");
        return VDP_FAIL("JavaMethod.__get__.<locals>.getClass");
    }
    PyObject* r = class_object_of(as_closure(self)->refs[1]);
    if (!r) return VDP_FAIL("JavaMethod.__get__.<locals>.getClass");
    return r;
}

// ---- the Python-level type ----

PyObject* JavaMethod_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);

PyObject* JavaMethod_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = JavaSimpleMemberType.tp_new(type, args, kwds);
    if (!self) return nullptr;
    JavaMethodObject* mo = as_method_object(self);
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
    mo->caller_sensitive = false;
    mo->proxy_seen = nullptr;
    mo->proxy_cls = nullptr;
    mo->proxy_class = false;
    return self;
}

const char* const method_params[] = {"cls", "name", "definition_or_reflected"};
const char* const method_kwonly[] = {"static", "final", "abstract", "varargs"};

int JavaMethod_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[7] = {nullptr, nullptr, nullptr, Py_False, Py_False, Py_False, Py_False};
    if (!parse_args(args, kwds, {.params = method_params, .kwonly = method_kwonly}, a) ||
        init_impl(self, a[0], a[1], a[2], a + 3) < 0)
        return VDP_FAIL_INT("JavaMethod.__init__");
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
            return VDP_FAIL("JavaMethod.__call__");
        }
        int t = PyObject_IsTrue(args[nargs + i]);
        if (t < 0) return VDP_FAIL("JavaMethod.__call__");
        virtual_ = t;
    }
    return call_java_method(as_method_object(self), nullptr, args, nargs, virtual_);
}

PyObject* JavaMethod_repr(PyObject* self) {
    Obj decl = Obj::steal(format_declaration_impl(as_method(self)));
    PyObject* r = decl ? PyUnicode_FromFormat("<JavaMethod %U>", decl.get()) : nullptr;
    if (!r) return VDP_FAIL("JavaMethod.__repr__");
    return r;
}

// Instance methods read through an instance become closures; static methods and constructors need
// no receiver and are returned as they are. Reading through a class also returns the method
// itself, except for getClass, which becomes a function that answers for the class instead of
// needing an instance.
PyObject* JavaMethod_get(PyObject* self, PyObject* obj, PyObject* objtype) {
    JavaMethod* m = as_method(self);
    PyObject* r;
    if (!obj || obj == Py_None) {
        if (!is_name(m, "getClass")) return Py_NewRef(self);
        r = make_closure(&MethodClosureType, get_class_vectorcall, Py_None,
                         objtype ? objtype : Py_None);
    } else if (m->base.is_static || m->is_constructor) {
        return Py_NewRef(self);
    } else {
        r = make_closure(&MethodClosureType, bound_vectorcall, self, obj);
    }
    if (!r) return VDP_FAIL("JavaMethod.__get__");
    return r;
}

int JavaMethod_traverse(PyObject* self, visitproc visit, void* arg) {
    JavaMethod* m = as_method(self);
    Py_VISIT(m->base.base.cls);
    Py_VISIT(m->reflected);
    Py_VISIT(m->args_sig);
    Py_VISIT(as_method_object(self)->proxy_seen);
    Py_VISIT(as_method_object(self)->proxy_cls);
    return 0;
}

int JavaMethod_clear(PyObject* self) {
    JavaMethod* m = as_method(self);
    Py_SETREF(m->base.base.cls, Py_NewRef(Py_None));
    Py_SETREF(m->reflected, Py_NewRef(Py_None));
    Py_SETREF(m->args_sig, Py_NewRef(Py_None));
    Py_CLEAR(as_method_object(self)->kinds);
    Py_CLEAR(as_method_object(self)->proxy_seen);
    Py_CLEAR(as_method_object(self)->proxy_cls);
    return 0;
}

void JavaMethod_dealloc(PyObject* self) {
    JavaMethod* m = as_method(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(m->reflected);
    Py_CLEAR(m->return_sig);
    Py_CLEAR(m->args_sig);
    Py_CLEAR(as_method_object(self)->kinds);
    Py_CLEAR(as_method_object(self)->proxy_seen);
    Py_CLEAR(as_method_object(self)->proxy_cls);
    JavaSimpleMemberType.tp_dealloc(self);
}

// ---- the table of C methods ----

PyObject* vt_format_declaration(JavaMethod* self) { return format_declaration_impl(self); }

// The order matters: a type's dictionary is set up by PyType_Ready, and the module should receive
// only a finished type. The first failing step stops the rest.
bool ready_type(PyTypeObject* t, void* vtab, const char* name, PyObject* module) {
    return PyType_Ready(t) == 0 && publish_vtable(t, vtab) &&
           PyModule_AddObjectRef(module, name, py(t)) == 0;
}

}  // namespace

// ---- exported ----

// isinstance(obj, cls), without the __instancecheck__ call when cls's metaclass keeps type's.
int fast_isinstance(PyObject* obj, PyObject* cls) {
    // An exact type match needs no lookup. Otherwise the metaclass decides: if it still has type's
    // own __instancecheck__, a subtype test is enough, while an overriding metaclass, or a cls
    // that is not a type, goes through PyObject_IsInstance. That last path can return -1 with an
    // exception set.
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == cls) return 1;
    if (PyType_Check(cls) &&
        _PyType_Lookup(Py_TYPE(cls), VDP_ID("__instancecheck__")) == type_instancecheck)
        return PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls));
    return PyObject_IsInstance(obj, cls);
}

// Goes through the object's function table, so a type with its own entry there gets its own
// version. The argument is cast unchecked and must be a JavaMethod.
PyObject* format_declaration(PyObject* method) {
    JavaMethod* m = as_method(method);
    return static_cast<JavaMethod_vtab*>(m->base.base.vtab)->format_declaration(m);
}

PyObject* make_java_method(PyObject* cls, PyObject* name, PyObject* definition_or_reflected,
                           bool is_static) {
    Obj empty = Obj::steal(PyTuple_New(0));
    Obj self = Obj::steal(empty ? JavaMethod_new(&JavaMethodType, empty.get(), nullptr) : nullptr);
    if (!self) return VDP_FAIL("JavaMethod.__init__");
    PyObject* const flags[4] = {is_static ? Py_True : Py_False, Py_False, Py_False, Py_False};
    if (init_impl(self.get(), cls, name, definition_or_reflected, flags) < 0)
        return VDP_FAIL("JavaMethod.__init__");
    return self.release();
}

bool methods_init() {
    PyObject* module = g_module;
    // A borrowed reference, kept for the life of the process; the built-in type object holds the
    // entry. fast_isinstance compares against it.
    type_instancecheck = PyDict_GetItemString(PyType_Type.tp_dict, "__instancecheck__");
    if (!type_instancecheck || !method_call_init()) return false;

    // The inherited C methods, as JavaSimpleMember has them.
    PyObject* base_cap = PyDict_GetItemString(JavaSimpleMemberType.tp_dict, "__pyx_vtable__");
    void* base_vtab = base_cap ? PyCapsule_GetPointer(base_cap, nullptr) : nullptr;
    if (!base_vtab) {
        // The dictionary lookup can come back empty without raising, so an error is set here to
        // keep false from being returned with no exception.
        if (!PyErr_Occurred()) VDP_BROKEN("JavaSimpleMember has no vtable");
        return false;
    }
    // The table is copied by value, so JavaSimpleMember's must be complete by now; later changes
    // to it would not reach JavaMethod.
    method_vtable.base = *static_cast<JavaSimpleMember_vtab*>(base_vtab);
    method_vtable.format_declaration = vt_format_declaration;
    method_vtable.check_args = method_check_args;
    method_vtable.call_constructor = method_call_constructor;
    method_vtable.call_virtual_method = method_call_virtual;
    method_vtable.call_nonvirtual_method = method_call_nonvirtual;
    method_vtable.call_proxy_method = method_call_proxy;
    method_vtable.call_static_method = method_call_static;

    // The vectorcall flag goes together with tp_vectorcall_offset below, and the GC flag with the
    // traverse and clear functions. All slots must be set before ready_type, since PyType_Ready
    // works out inheritance from them.
    JavaMethodType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    JavaMethodType.tp_base = &JavaSimpleMemberType;
    JavaMethodType.tp_new = JavaMethod_new;
    JavaMethodType.tp_init = JavaMethod_init;
    JavaMethodType.tp_dealloc = JavaMethod_dealloc;
    JavaMethodType.tp_traverse = JavaMethod_traverse;
    JavaMethodType.tp_clear = JavaMethod_clear;
    JavaMethodType.tp_repr = JavaMethod_repr;
    JavaMethodType.tp_descr_get = JavaMethod_get;
    JavaMethodType.tp_vectorcall_offset = offsetof(JavaMethodObject, vectorcall);
    // Sends calls made through tp_call to the same per-object vectorcall function, so both calling
    // conventions behave alike.
    JavaMethodType.tp_call = PyVectorcall_Call;
    if (!ready_type(&JavaMethodType, &method_vtable, "JavaMethod", module)) return false;
    if (!multiple_method_init(module)) return false;

    return closure_type_ready(&MethodClosureType) && multiple_closure_ready();
}

}  // namespace vdp
