// Dynamic proxies: dynamic_proxy, the metaclass DynamicProxyClass, whose Java classes come from
// java.lang.reflect.Proxy, and DynamicProxy_init, which makes the Java proxy object.
#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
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

// Checks each argument, then makes an empty class that just carries the tuple as its `implements`
// attribute. No Java class is generated yet: that happens when a class statement uses this base
// and get_klass reads the tuple back.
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
    // make_proxy_base uses the reserved base name, which sends ProxyClass.__new__ down its plain
    // `type.__new__` path instead of into make_class.
    return make_proxy_base(metaclass.get(), dict.get());
}
VDP_FUNC0(dynamic_proxy_spec, "dynamic_proxy", "dynamic_proxy", kDynamicProxyDoc,
          dynamic_proxy_body, true, false);

// Calls `Proxy.getProxyClass` with the class loader of DynamicProxy and the interface list. Each
// step runs only if the one before succeeded, so the single test of `interfaces` covers the whole
// chain and the first exception is the one reported.
PyObject* get_klass_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* proxy_base = a[2];
    Obj proxy = Obj::steal(global(VDP_ID("Proxy")));
    Obj get_proxy_class =
        Obj::steal(proxy ? PyObject_GetAttr(proxy.get(), VDP_ID("getProxyClass")) : nullptr);
    Obj dynamic = Obj::steal(get_proxy_class ? global(VDP_ID("DynamicProxy")) : nullptr);
    Obj klass = Obj::steal(dynamic ? PyObject_CallMethodNoArgs(dynamic.get(), VDP_ID("getClass"))
                                   : nullptr);
    // `java.lang.reflect.Proxy` requires every interface to be visible by name through the given
    // loader, so the user's interfaces must be reachable from the loader that loaded DynamicProxy.
    Obj loader = Obj::steal(klass ? PyObject_CallMethodNoArgs(klass.get(), VDP_ID("getClassLoader"))
                                  : nullptr);
    Obj implements =
        Obj::steal(loader ? PyObject_GetAttr(proxy_base, VDP_ID("implements")) : nullptr);
    // DynamicProxy is put in front of the user's interfaces: for `dynamic_proxy(Runnable)` the
    // list is (DynamicProxy, Runnable). This gives the generated class the `_vardelpyGetType`
    // method that handler_type calls.
    Obj first = Obj::steal(implements ? PyTuple_Pack(1, dynamic.get()) : nullptr);
    Obj rest = Obj::steal(first ? PySequence_Tuple(implements.get()) : nullptr);
    Obj interfaces = Obj::steal(rest ? PySequence_Concat(first.get(), rest.get()) : nullptr);
    if (!interfaces) return nullptr;
    return PyObject_CallFunctionObjArgs(get_proxy_class.get(), loader.get(), interfaces.get(),
                                        nullptr);
}
VDP_FUNC(get_klass_spec, "get_klass", "DynamicProxyClass.get_klass", nullptr, get_klass_body, 3, 0,
         false, false, "metacls", "cls_name", "proxy_base");

const char* const kDynamicMembers[] = {"_vardelpyGetType"};

// Calls add_members on ProxyClass itself, so the members common to all proxies are installed
// first, and then adds the one that only dynamic proxies have.
PyObject* add_members_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* proxy_class = global_borrowed(VDP_ID("ProxyClass"));
    if (!proxy_class) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'ProxyClass' is not defined");
        return nullptr;
    }
    Obj done = Obj::steal(PyObject_CallMethod(proxy_class, "add_members", "O", a[1]));
    if (!done || !install_own_members(a[1], kDynamicMembers, 1)) return nullptr;
    Py_RETURN_NONE;
}
VDP_FUNC(add_members_spec, "add_members", "DynamicProxyClass.add_members", nullptr,
         add_members_body, 2, 0, false, false, "metacls", "cls");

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

// Makes a PyInvocationHandler from the Python class of self and hands it to `JavaObject.__init__`,
// matching the constructor of a generated proxy class, which takes one InvocationHandler. The
// handler is thus tied to the Python class, which is how handler_type can later ask for it.
PyObject* DynamicProxy_init_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* self = a[0];
    Obj java_object = Obj::steal(global(VDP_ID("JavaObject")));
    // Taken from JavaObject explicitly: looking up `__init__` on self could find this function
    // again and recurse.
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
VDP_FUNC(DynamicProxy_init_spec, "DynamicProxy_init", "DynamicProxy_init", nullptr,
         DynamicProxy_init_body, 1, 0, false, false, "self");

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
