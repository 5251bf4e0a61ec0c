// Dynamic proxies: dynamic_proxy, the metaclass DynamicProxyClass, whose Java classes come from
// java.lang.reflect.Proxy, and DynamicProxy_init, which makes the Java proxy object.
#include <cstdint>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/module.h"
#include "../core/refs.h"
#include "../model/class.h"
#include "../model/conversion.h"
#include "proxy.h"

namespace vdp {
namespace {

const char kDynamicProxyDoc[] =
    "If the return value of this function is used as the first base of a class declaration, "
    "then\n"
    "    the `java.lang.reflect.Proxy` mechanism will be used to generate a Java class for it at "
    "run\n"
    "    time. All arguments must be Java interface types.\n"
    "    ";

// 1 when arg is the class of a Java interface, 0 when not, -1 on error.
int is_java_interface(PyObject* arg, PyObject* java_object) {
    // A non-class counts as a plain no rather than an error, because PyObject_IsSubclass would
    // raise its own TypeError and the caller's message naming the argument would be lost.
    if (!PyType_Check(arg)) return 0;
    int java = PyObject_IsSubclass(arg, java_object);
    // Passes on both 0 and -1, so getClass is called only on a subclass of JavaObject.
    if (java <= 0) return java;
    Obj klass = Obj::steal(PyObject_CallMethodNoArgs(arg, VDP_ID("getClass")));
    Obj yes =
        Obj::steal(klass ? PyObject_CallMethodNoArgs(klass.get(), VDP_ID("isInterface")) : nullptr);
    return yes ? PyObject_IsTrue(yes.get()) : -1;
}

PyObject* dynamic_proxy_body(PyObject* const*, PyObject* implements, PyObject*) {
    // Read only for an argument to test: with none, the base is made even before the bootstrap.
    Obj java_object;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(implements); ++i) {
        if (!java_object && !(java_object = Obj::steal(global(VDP_ID("JavaObject")))))
            return nullptr;
        PyObject* arg = PyTuple_GET_ITEM(implements, i);
        int ok = is_java_interface(arg, java_object.get());
        if (ok < 0) return nullptr;
        if (!ok) {
            Obj r = Obj::steal(PyObject_Repr(arg));
            if (r) PyErr_Format(PyExc_TypeError, "%U is not a Java interface", r.get());
            return nullptr;
        }
    }
    Obj metaclass = Obj::steal(global(VDP_ID("DynamicProxyClass")));
    Obj dict = Obj::steal(metaclass ? PyDict_New() : nullptr);
    if (!dict || PyDict_SetItem(dict.get(), VDP_ID("implements"), implements) < 0) return nullptr;
    return make_proxy_base(metaclass.get(), dict.get());
}
const FuncSpec dynamic_proxy_spec = {.name = "dynamic_proxy",
                                     .qualname = "dynamic_proxy",
                                     .doc = kDynamicProxyDoc,
                                     .body = dynamic_proxy_body,
                                     .varargs = true};

PyObject* get_klass_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* proxy_base = a[2];
    Obj proxy = Obj::steal(global(VDP_ID("Proxy")));
    Obj get_proxy_class =
        Obj::steal(proxy ? PyObject_GetAttr(proxy.get(), VDP_ID("getProxyClass")) : nullptr);
    Obj dynamic = Obj::steal(get_proxy_class ? global(VDP_ID("DynamicProxy")) : nullptr);
    Obj klass = Obj::steal(dynamic ? PyObject_CallMethodNoArgs(dynamic.get(), VDP_ID("getClass"))
                                   : nullptr);
    Obj loader = Obj::steal(klass ? PyObject_CallMethodNoArgs(klass.get(), VDP_ID("getClassLoader"))
                                  : nullptr);
    Obj implements =
        Obj::steal(loader ? PyObject_GetAttr(proxy_base, VDP_ID("implements")) : nullptr);
    Obj first = Obj::steal(implements ? PyTuple_Pack(1, dynamic.get()) : nullptr);
    Obj rest = Obj::steal(first ? PySequence_Tuple(implements.get()) : nullptr);
    Obj interfaces = Obj::steal(rest ? PySequence_Concat(first.get(), rest.get()) : nullptr);
    if (!interfaces) return nullptr;
    return PyObject_CallFunctionObjArgs(get_proxy_class.get(), loader.get(), interfaces.get(),
                                        nullptr);
}
const char* const get_klass_params[] = {"metacls", "cls_name", "proxy_base"};
const FuncSpec get_klass_spec = {.name = "get_klass",
                                 .qualname = "DynamicProxyClass.get_klass",
                                 .body = get_klass_body,
                                 .params = get_klass_params};

const char* const kDynamicMembers[] = {"_vardelpyGetType"};

PyObject* add_members_body(PyObject* const* a, PyObject*, PyObject*) {
    Obj proxy_class = Obj::steal(global(VDP_ID("ProxyClass")));
    Obj done = Obj::steal(
        proxy_class ? PyObject_CallMethod(proxy_class.get(), "add_members", "O", a[1]) : nullptr);
    if (!done || !install_own_members(a[1], kDynamicMembers)) return nullptr;
    Py_RETURN_NONE;
}
const char* const add_members_params[] = {"metacls", "cls"};
const FuncSpec add_members_spec = {.name = "add_members",
                                   .qualname = "DynamicProxyClass.add_members",
                                   .body = add_members_body,
                                   .params = add_members_params};

// DynamicProxy._vardelpyGetType of the Java object behind a wrapper, called straight through
// JNI: the handler answers it from a field, and the reflective path through the installed
// member would cost microseconds each time Java hands a proxy object to Python.
PyObject* handler_type(PyObject* wrapper) {
    static jmethodID get_type = nullptr;
    JNIEnv* env = get_jnienv();
    PyObject* this_ref = env ? get_this(wrapper) : nullptr;
    if (!this_ref) return nullptr;
    // The method ID is looked up once and kept for the life of the process. It comes from the
    // DynamicProxy interface, not from a generated class, so the same ID serves every proxy
    // object.
    if (!get_type) {
        Obj klass = Obj::steal(env::FindClass(env, VDP_ID("com.vardel.python.DynamicProxy")));
        get_type = klass ? env::GetMethodID(env, klass.get(), VDP_ID("_vardelpyGetType"),
                                            VDP_ID("()Lcom/vardel/python/PyObject;"))
                         : nullptr;
        if (!get_type) return nullptr;
    }
    // Holds the Java reference while the call runs, since the call can enter Python through the
    // invocation handler.
    Obj keep = Obj::borrow(this_ref);
    Obj type = Obj::steal(env::CallMethodA(env, 'L', this_ref, get_type, nullptr));
    return type ? j2p_pyobject(env, ref_obj(type.get())) : nullptr;
}

// DynamicProxyClass.__call__ as the type slot. One Java proxy class serves every Python class
// with the same interfaces, and java_class_cache holds only the last of them, so an object that
// comes back from Java may land in the wrong class: its handler knows the right one.
PyObject* call_impl(PyObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* instance;
    if (!instance_keyword(kwds, &instance)) return nullptr;
    // `instance` is borrowed from the keyword arguments but is needed again after JavaClass_call,
    // so it is held here.
    Obj keep = Obj::borrow(instance);
    Obj made = Obj::steal(JavaClass_call(cls, args, kwds));
    // Stays 0 when the call failed or no instance was given. In the first case `made.release()`
    // below returns null with the exception still set; in the second it returns the newly
    // constructed object.
    int wrapping = made && instance ? PyObject_IsTrue(instance) : 0;
    if (wrapping <= 0) return wrapping < 0 ? nullptr : made.release();
    Obj type = Obj::steal(handler_type(made.get()));
    if (!type) return nullptr;
    // Say A and B are both declared on `dynamic_proxy(Runnable)`, B last. An A object coming back
    // from Java is first wrapped as B; the handler answers A, so that wrapper is dropped and the
    // same instance is wrapped again as A.
    if (type.get() == cls) return made.release();
    return wrap_instance(type.get(), instance);
}

PyObject* DynamicProxyClass_call(PyObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* r = call_impl(cls, args, kwds);
    if (!r) VDP_TB("DynamicProxyClass.__call__");
    return r;
}

// Derives the metaclass from ProxyClass_type, which is null until proxy_body has run, so
// proxy_body has to come first.
bool make_dynamic_proxy_class() {
    Obj get_klass = Obj::steal(make_function(&get_klass_spec));
    Obj add_members = Obj::steal(get_klass ? make_function(&add_members_spec) : nullptr);
    Obj dict = Obj::steal(add_members ? PyDict_New() : nullptr);
    // `proxy_func` is the text raise_placement puts at the start of its errors, as in
    // "dynamic_proxy must be used first in class bases".
    if (!dict || PyDict_SetItemString(dict.get(), "proxy_func", VDP_ID("dynamic_proxy")) < 0 ||
        !add_classmethod(dict.get(), get_klass.get()) ||
        !add_classmethod(dict.get(), add_members.get()))
        return false;
    Obj cls = Obj::steal(make_proxy_metaclass("DynamicProxyClass", ProxyClass_type, dict.get()));
    if (!cls) return false;
    // In the type slot itself: wrapping every proxy object that Java hands over passes here.
    auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
    Obj call = Obj::steal(
        slot_wrapper(t, &PyType_Type, "__call__", reinterpret_cast<void*>(DynamicProxyClass_call)));
    // Done after the class is created because the wrapper is made for that very type. Assigning
    // through `type.__setattr__` also makes CPython update the type's slots, which writing to the
    // dict alone would not.
    if (!call || PyType_Type.tp_setattro(cls.get(), VDP_ID("__call__"), call.get()) < 0)
        return false;
    return set_global(VDP_ID("DynamicProxyClass"), cls.get());
}

// ---- making a proxy object in one Java call ----
//
// DynamicProxy_init's steps construct a PyInvocationHandler wrapper (a Java call and a handle on
// the class), bind it and drop it, construct the proxy object (a second Java call), then share
// the instance dict (two more). While the globals and classes those steps read are as the
// bootstrap and the class statement left them, the outcome is one new handler holding both
// handles and one proxy object around it: PyInvocationHandler.newProxy makes exactly that.
// Whether a type's dict, or one along its MRO, changed since it was checked is told by its
// version tag, which CPython renews on every change.

bool tag_is(PyTypeObject* t, unsigned int tag) {
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == tag;
}

// The tag after a lookup (which assigns one where it can); 0 when the type has none.
unsigned int tag_of(PyTypeObject* t) {
    _PyType_Lookup(t, VDP_ID("__init__"));
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
}

bool is_constructor_of(PyObject* member, PyObject* cls, const char* param_sig) {
    if (!member || !Py_IS_TYPE(member, &JavaMethodType)) return false;
    auto* m = reinterpret_cast<JavaMethod*>(member);
    PyObject* params = m->args_sig;
    return m->is_constructor && m->j_method && m->base.base.cls == cls && PyTuple_Check(params) &&
           PyTuple_GET_SIZE(params) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(params, 0)) &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(params, 0), param_sig) == 0;
}

// The bootstrap's JavaObject and PyInvocationHandler as last found fit. Never destroyed: its
// references must not be dropped after the interpreter has finalized.
struct HandlerSteps {
    Obj java_object, handler;
    Obj handler_klass;  // the handler class's `_vardelpy_j_klass`
    unsigned int handler_tag = 0, meta_tag = 0;
    jmethodID new_proxy = nullptr;
};
HandlerSteps& steps = *new HandlerSteps();

// Proxy classes found fit, matched by address and version tag (tags are never reused, so a
// class made later at the same address does not match).
struct FitClass {
    PyTypeObject* cls = nullptr;
    unsigned int tag = 0;
};
FitClass fit_classes[4];
unsigned int next_fit = 0;

// Whether the steps read what they read when the handler class was found fit: the same globals,
// and JavaObject, PyInvocationHandler and their metaclass unchanged.
bool steps_unchanged(PyObject* java_object, PyObject* handler) {
    if (!steps.handler || java_object != steps.java_object.get() || handler != steps.handler.get())
        return false;
    auto* h = reinterpret_cast<PyTypeObject*>(handler);
    return tag_is(h, steps.handler_tag) && tag_is(Py_TYPE(h), steps.meta_tag);
}

// Finds the bootstrap's classes fit: PyInvocationHandler(cls) runs JavaClass.__call__, then
// object.__new__ and JavaObject.__init__ with its one reflected constructor; JavaObject.__init__
// reads as that same function. 1, 0 (not fit, or not yet: the first construction reflects the
// constructor), -1 on error.
int find_steps(PyObject* java_object, PyObject* handler) {
    steps.handler.reset();
    if (!java_object || !handler || !PyType_Check(java_object) || !PyType_Check(handler)) return 0;
    auto* jo = reinterpret_cast<PyTypeObject*>(java_object);
    auto* h = reinterpret_cast<PyTypeObject*>(handler);
    PyObject* init = _PyType_Lookup(jo, VDP_ID("__init__"));
    if (Py_TYPE(jo) != Py_TYPE(h) || reinterpret_cast<PyObject*>(Py_TYPE(h)) != JavaClass_type ||
        Py_TYPE(h)->tp_call != JavaClass_call || !PyType_IsSubtype(h, jo) ||
        h->tp_new != PyBaseObject_Type.tp_new || !is_java_object_init(h->tp_init) || !init ||
        !Py_IS_TYPE(init, &PyWrapperDescr_Type) ||
        reinterpret_cast<PyWrapperDescrObject*>(init)->d_wrapped !=
            reinterpret_cast<void*>(jo->tp_init) ||
        !is_java_object_init(jo->tp_init))
        return 0;
    PyObject* ctor = PyDict_GetItemWithError(h->tp_dict, VDP_ID("<init>"));
    if (!ctor) return PyErr_Occurred() ? -1 : 0;
    PyObject* klass = PyDict_GetItemWithError(h->tp_dict, VDP_ID("_vardelpy_j_klass"));
    if (!klass) return PyErr_Occurred() ? -1 : 0;
    if (!is_constructor_of(ctor, handler, "Lcom/vardel/python/PyObject;") ||
        !is_global_ref(klass) || !ref_obj(klass))
        return 0;
    int abstract = is_abstract_class(handler);
    if (abstract) return abstract < 0 ? -1 : 0;
    if (!steps.new_proxy) {
        JNIEnv* env = get_jnienv();
        if (!env) return -1;
        jmethodID m = env->GetStaticMethodID(static_cast<::jclass>(ref_obj(klass)), "newProxy",
                                             "(Ljava/lang/Class;JJ)Ljava/lang/Object;");
        if (!m) return env::check_exception(env) < 0 ? -1 : 0;
        steps.new_proxy = m;
    }
    unsigned int handler_tag = tag_of(h), meta_tag = tag_of(Py_TYPE(h));
    if (!handler_tag || !meta_tag) return 0;
    steps.java_object = Obj::borrow(java_object);
    steps.handler_klass = Obj::borrow(klass);
    steps.handler_tag = handler_tag;
    steps.meta_tag = meta_tag;
    steps.handler = Obj::borrow(handler);
    return 1;
}

// Whether cls's own steps are the installed ones: a dynamic proxy class (as set_this tests it)
// whose `<init>` is its Java constructor and whose attribute hooks and `__dict__` are
// JavaObject's, so that reading and setting the attributes runs no code of the class body.
// 1, 0, -1 on error.
int class_fits(PyTypeObject* cls) {
    for (const FitClass& f : fit_classes)
        if (f.cls == cls && tag_is(cls, f.tag)) return 1;
    auto* jo = reinterpret_cast<PyTypeObject*>(steps.java_object.get());
    // JavaObject's own `__dict__`, which reads the instance dict as object does.
    PyObject* dict_descr = _PyType_Lookup(cls, VDP_ID("__dict__"));
    if (!PyType_IsSubtype(cls, jo) || cls->tp_getattro != jo->tp_getattro ||
        cls->tp_setattro != jo->tp_setattro || !dict_descr ||
        dict_descr != _PyType_Lookup(jo, VDP_ID("__dict__")) ||
        !Py_IS_TYPE(dict_descr, &PyGetSetDescr_Type))
        return 0;
    PyObject* ctor = PyDict_GetItemWithError(cls->tp_dict, VDP_ID("<init>"));
    PyObject* klass =
        ctor ? PyDict_GetItemWithError(cls->tp_dict, VDP_ID("_vardelpy_j_klass")) : nullptr;
    if (!klass) return PyErr_Occurred() ? -1 : 0;
    PyObject* c = reinterpret_cast<PyObject*>(cls);
    if (!is_constructor_of(ctor, c, "Ljava/lang/reflect/InvocationHandler;") ||
        !is_global_ref(klass) || !ref_obj(klass))
        return 0;
    int abstract = is_abstract_class(c);
    if (abstract) return abstract < 0 ? -1 : 0;
    if (unsigned int tag = tag_of(cls)) fit_classes[next_fit++ % 4] = {cls, tag};
    return 1;
}

// Makes self's Java object at once: 1 when done, 0 when the steps must run one by one (nothing
// has been done then), -1 on error.
int make_at_once(PyObject* self) {
    PyObject* java_object = global_borrowed(VDP_ID("JavaObject"));
    PyObject* handler = global_borrowed(VDP_ID("PyInvocationHandler"));
    PyTypeObject* cls = Py_TYPE(self);
    // set_this shares the dict of objects of ProxyClass's instances only.
    if (!java_object || !handler || !ProxyClass_type ||
        global_borrowed(VDP_ID("ProxyClass")) != ProxyClass_type ||
        !PyType_IsSubtype(Py_TYPE(cls), reinterpret_cast<PyTypeObject*>(ProxyClass_type)))
        return 0;
    if (!steps_unchanged(java_object, handler)) {
        int found = find_steps(java_object, handler);
        if (found <= 0) return found;
    }
    int fits = class_fits(cls);
    if (fits <= 0) return fits;
    // Binding again fails, after the general steps have made a handler.
    int bound = is_bound(self);
    if (bound) return bound < 0 ? -1 : 0;
    // What reading `__dict__` gives, the class's hooks being JavaObject's.
    Obj dict = Obj::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return -1;
    PyObject* klass = PyDict_GetItemWithError(cls->tp_dict, VDP_ID("_vardelpy_j_klass"));
    if (!klass) return -1;  // class_fits found it
    Obj keep_klass = Obj::borrow(klass);
    JNIEnv* env = get_jnienv();
    if (!env) return -1;
    jvalue args[3];
    args[0].l = ref_obj(klass);
    args[1].j = static_cast<jlong>(reinterpret_cast<std::uintptr_t>(cls));
    args[2].j = static_cast<jlong>(reinterpret_cast<std::uintptr_t>(dict.get()));
    // Run with the interpreter lock held, as making a handle is (p2j_pyobject): the Java side
    // runs no Python code and waits for no lock that a thread waiting for this one holds.
    jobject made = env->CallStaticObjectMethodA(
        static_cast<::jclass>(ref_obj(steps.handler_klass.get())), steps.new_proxy, args);
    LocalGuard made_guard(env, made);
    if (env::check_exception(env) < 0) return -1;
    Obj this_ref = Obj::steal(GlobalRef_create(env, made));
    if (!this_ref || set_this_shared(self, this_ref.get()) < 0) return -1;
    return 1;
}

PyObject* DynamicProxy_init_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* self = a[0];
    int done = make_at_once(self);
    if (done) return done < 0 ? nullptr : Py_NewRef(Py_None);
    Obj java_object = Obj::steal(global(VDP_ID("JavaObject")));
    Obj init =
        Obj::steal(java_object ? PyObject_GetAttr(java_object.get(), VDP_ID("__init__")) : nullptr);
    Obj handler_cls = Obj::steal(init ? global(VDP_ID("PyInvocationHandler")) : nullptr);
    Obj handler =
        Obj::steal(handler_cls ? PyObject_CallOneArg(handler_cls.get(),
                                                     reinterpret_cast<PyObject*>(Py_TYPE(self)))
                               : nullptr);
    if (!handler) return nullptr;
    PyObject* args[] = {self, handler.get()};
    Obj r = Obj::steal(PyObject_Vectorcall(init.get(), args, 2, nullptr));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}
const FuncSpec DynamicProxy_init_spec = {.name = "DynamicProxy_init",
                                         .qualname = "DynamicProxy_init",
                                         .body = DynamicProxy_init_body,
                                         .params = kSelfParams};

}  // namespace

// DynamicProxy_init has to be defined before the DynamicProxy class, because it is passed in the
// dict the class is made with.
bool dynamic_proxy_body() {
    if (!def_function(&dynamic_proxy_spec) || !make_dynamic_proxy_class() ||
        !def_function(&DynamicProxy_init_spec))
        return false;
    Obj init = Obj::steal(global(VDP_ID("DynamicProxy_init")));
    Obj dict = Obj::steal(init ? PyDict_New() : nullptr);
    return dict && PyDict_SetItemString(dict.get(), "__init__", init.get()) == 0 &&
           global_class("com.vardel.python.DynamicProxy", dict.get());
}

}  // namespace vdp
