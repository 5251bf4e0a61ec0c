// Static proxies: Python classes that stand behind Java classes generated ahead of time, and
// the declaration decorators that the generator reads (at run time they only hand back their
// function).
#include "static_proxy.h"

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../model/class.h"
#include "proxy.h"

namespace vdp {
namespace {

const char kStaticProxyDoc[] =
    "If the return value is used as the first base of a class declaration, and the containing\n"
    "    module is passed to the static proxy generator tool, then the tool will create a Java\n"
    "    source file allowing the class to be instantiated and accessed by Java code.\n"
    "\n"
    "    `extends` must be a Java class type, or `None` to only implement interfaces. All other\n"
    "    positional arguments must be Java interface types to implement.\n"
    "\n"
    "    `package` is the name of the Java package in which the Java class will be generated,\n"
    "    defaulting to the name of the Python module.\n"
    "\n"
    "    `modifiers` has the same meaning as in :any:`method`.\n"
    "    ";

const char kConstructorDoc[] =
    "Declares a Java constructor of a static proxy class.\n"
    "\n"
    "    It may only be used on `__init__`. `arg_types`, `modifiers` and `throws` have the same\n"
    "    meaning as in :any:`method`. Several `constructor` decorators on one `__init__`\n"
    "    generate overloads.\n"
    "    ";

const char kMethodDoc[] =
    "Declares a Java method of a static proxy class, with the name of the decorated method.\n"
    "\n"
    "    `return_type` must be a single Java type, or `jvoid`.\n"
    "\n"
    "    `arg_types` must be a (possibly empty) list or tuple of Java types.\n"
    "\n"
    "    `modifiers` is a string which is copied to the generated Java declaration. For example,\n"
    "    to make a method synchronized, pass `modifiers=\"public synchronized\"`. The default is\n"
    "    `\"public\"`.\n"
    "\n"
    "    `throws` is a list or tuple of `java.lang.Throwable` subclasses.\n"
    "\n"
    "    Several decorators on one method generate overloads. A Java type is a Java class\n"
    "    imported with the import hook, one of the primitive types of the `java` package, or a\n"
    "    :any:`jarray` type.\n"
    "    ";

const char kOverrideDoc[] =
    "The same as :any:`method`, but also adds the Java `@Override` annotation.\n"
    "    ";

// ---- static_proxy and StaticProxyClass ----

PyObject* caller_module_name() {
    // Only a call from Python code has a calling module; native code reaching the function
    // directly gets an error rather than a guess.
    PyObject* globals = PyEval_GetGlobals();
    // PyEval_GetGlobals returns null without an exception when no Python frame is running, so the
    // error is set here.
    if (!globals) {
        PyErr_SetString(PyExc_RuntimeError,
                        "static_proxy needs a package when called without a Python frame");
        return nullptr;
    }
    // These are the caller's globals because a native function has no Python frame of its own. A
    // missing key leaves no exception, so KeyError is raised by hand, while an error from the
    // lookup itself is kept.
    PyObject* name = PyDict_GetItemWithError(globals, VDP_ID("__name__"));
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, VDP_ID("__name__"));
        return nullptr;
    }
    return Py_NewRef(name);
}

// Builds the base class for a user's class statement. a[0] is `extends`, a[1] is `package`, and
// `implements` holds the further positional arguments; a[2], `modifiers`, is accepted but not
// read. The three values go into the class dict, and get_klass_impl later reads them back as
// attributes to check the generated Java class.
PyObject* static_proxy_fn(PyObject* const* a, PyObject* implements, PyObject*) {
    Obj extends = Obj::borrow(a[0]);
    if (extends.get() == Py_None) {
        // None is replaced by JavaObject here, so get_klass_impl can ask `extends` for its class
        // name without a special case.
        extends = Obj::steal(global(VDP_ID("JavaObject")));
        if (!extends) return nullptr;
    }
    Obj package = Obj::borrow(a[1]);
    if (package.get() == Py_None) {
        package = Obj::steal(caller_module_name());
        if (!package) return nullptr;
    }
    Obj dict = Obj::steal(PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), VDP_ID("extends"), extends.get()) < 0 ||
        PyDict_SetItem(dict.get(), VDP_ID("implements"), implements) < 0 ||
        PyDict_SetItem(dict.get(), VDP_ID("package"), package.get()) < 0)
        return nullptr;
    // Looked up when static_proxy is called, so StaticProxyClass need not exist yet when
    // static_proxy_body defines the function.
    Obj metacls = Obj::steal(global(VDP_ID("StaticProxyClass")));
    return metacls ? make_proxy_base(metacls.get(), dict.get()) : nullptr;
}

// `getName` of the java.lang.Class of a wrapper class, as str.
PyObject* class_name_of(PyObject* wrapper_cls) {
    // Each step runs only if the one before gave an object, so the first failure keeps its
    // exception and ends in null.
    Obj klass = Obj::steal(PyObject_CallMethodNoArgs(wrapper_cls, VDP_ID("getClass")));
    Obj name =
        Obj::steal(klass ? PyObject_CallMethodNoArgs(klass.get(), VDP_ID("getName")) : nullptr);
    return name ? PyObject_Str(name.get()) : nullptr;
}

// a[0] names the clause, a[1] is the expected value and a[2] the actual one. They are strings for
// `extends` and lists of strings for `implements`, so order counts: ['A', 'B'] against ['B', 'A']
// is a mismatch.
PyObject* verify_fn(PyObject* const* a, PyObject*, PyObject*) {
    // -1 means that the comparison itself raised, which must be told apart from 1, a real
    // difference.
    int differ = PyObject_RichCompareBool(a[1], a[2], Py_NE);
    if (differ < 0) return nullptr;
    if (differ) {
        // %U takes only str objects, so both values are formatted to str first. For `extends` the
        // message then reads like "expected extends a.B, but Java class actually extends a.C".
        Obj empty = Obj::steal(PyUnicode_New(0, 0));
        Obj expected = Obj::steal(empty ? PyObject_Format(a[1], empty.get()) : nullptr);
        Obj actual = Obj::steal(expected ? PyObject_Format(a[2], empty.get()) : nullptr);
        Obj what = Obj::steal(actual ? PyObject_Str(a[0]) : nullptr);
        if (!what) return nullptr;
        PyErr_Format(PyExc_TypeError, "expected %U %U, but Java class actually %U %U", what.get(),
                     expected.get(), what.get(), actual.get());
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char* const verify_params[] = {"what", "expected", "actual"};
const FuncSpec verify_spec = {.name = "verify",
                              .qualname = "StaticProxyClass.get_klass.<locals>.verify",
                              .body = verify_fn,
                              .params = verify_params};

// [str(getName(c)) for c in classes]; `classes` holds wrapper classes (by_getClass) or Class
// objects.
PyObject* names_of(PyObject* classes, bool by_getClass) {
    // Takes a list as it is and copies another iterable into a new one; the text is used for the
    // TypeError if the argument is not iterable.
    Obj seq = Obj::steal(PySequence_Fast(classes, "expected a sequence of Java classes"));
    if (!seq) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    // The n slots start out null. If a name fails midway, the half-filled list can simply be
    // dropped, as list deallocation skips null slots.
    Obj list = Obj::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = PySequence_Fast_GET_ITEM(seq.get(), i);
        PyObject* name;
        if (by_getClass) {
            name = class_name_of(c);
        } else {
            Obj n2 = Obj::steal(PyObject_CallMethodNoArgs(c, VDP_ID("getName")));
            name = n2 ? PyObject_Str(n2.get()) : nullptr;
        }
        if (!name) return nullptr;
        // The list takes over the reference to name, so it is not released here.
        PyList_SET_ITEM(list.get(), i, name);
    }
    return list.release();
}

PyObject* get_klass_impl(PyObject* cls_name, PyObject* proxy_base) {
    Obj package = Obj::steal(PyObject_GetAttr(proxy_base, VDP_ID("package")));
    Obj dotted = Obj::steal(package ? PyNumber_Add(package.get(), VDP_ID(".")) : nullptr);
    Obj java_name = Obj::steal(dotted ? PyNumber_Add(dotted.get(), cls_name) : nullptr);
    // `Class` is read before the JNI environment is fetched: before the bootstrap the class
    // statement fails with the NameError for it, not for the missing virtual machine.
    Obj class_cls = Obj::steal(java_name ? global(VDP_ID("Class")) : nullptr);
    if (!class_cls) return nullptr;
    JNIEnv* env = get_jnienv();
    if (!env) return nullptr;
    Obj ref = Obj::steal(env::FindClass(env, java_name.get()));
    Obj klass = Obj::steal(ref ? wrap_instance(class_cls.get(), ref.get()) : nullptr);
    Obj verify = Obj::steal(klass ? make_function(&verify_spec) : nullptr);
    if (!verify) return nullptr;

    Obj extends = Obj::steal(PyObject_GetAttr(proxy_base, VDP_ID("extends")));
    Obj expected = Obj::steal(extends ? class_name_of(extends.get()) : nullptr);
    Obj super_cls = Obj::steal(
        expected ? PyObject_CallMethodNoArgs(klass.get(), VDP_ID("getSuperclass")) : nullptr);
    Obj super_name = Obj::steal(
        super_cls ? PyObject_CallMethodNoArgs(super_cls.get(), VDP_ID("getName")) : nullptr);
    if (!super_name) return nullptr;
    Obj r = Obj::steal(PyObject_CallFunctionObjArgs(verify.get(), VDP_ID("extends"), expected.get(),
                                                    super_name.get(), nullptr));
    if (!r) return nullptr;

    Obj implements = Obj::steal(PyObject_GetAttr(proxy_base, VDP_ID("implements")));
    Obj declared = Obj::steal(implements ? PySequence_List(implements.get()) : nullptr);
    Obj marker_iface = Obj::steal(declared ? global(VDP_ID("StaticProxy")) : nullptr);
    if (!marker_iface || PyList_Append(declared.get(), marker_iface.get()) < 0) return nullptr;
    Obj expected_ifaces = Obj::steal(names_of(declared.get(), true));
    Obj actual_arr =
        Obj::steal(expected_ifaces ? PyObject_CallMethodNoArgs(klass.get(), VDP_ID("getInterfaces"))
                                   : nullptr);
    Obj actual_ifaces = Obj::steal(actual_arr ? names_of(actual_arr.get(), false) : nullptr);
    if (!actual_ifaces) return nullptr;
    r = Obj::steal(PyObject_CallFunctionObjArgs(
        verify.get(), VDP_ID("implements"), expected_ifaces.get(), actual_ifaces.get(), nullptr));
    if (!r) return nullptr;
    return klass.release();
}

// a[0] is the metaclass, passed because get_klass is a classmethod; the lookup does not need it.
PyObject* get_klass_fn(PyObject* const* a, PyObject*, PyObject*) {
    return get_klass_impl(a[1], a[2]);
}

// Becomes `__init__` of StaticProxy. An object that already has `_vardelpy_this` needs nothing
// more; otherwise JavaObject's `__init__` is called with a new PyCtorMarker as its one argument
// besides self.
PyObject* StaticProxy_init_fn(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* self = a[0];
    Obj bound = Obj::steal(PyObject_GetAttr(self, VDP_ID("_vardelpy_this")));
    if (bound) Py_RETURN_NONE;  // made by Java, which bound it before running __init__
    // The failed lookup left an exception set, which must not be pending during the calls below.
    PyErr_Clear();
    Obj java_object = Obj::steal(global(VDP_ID("JavaObject")));
    Obj init =
        Obj::steal(java_object ? PyObject_GetAttr(java_object.get(), VDP_ID("__init__")) : nullptr);
    Obj marker_cls = Obj::steal(init ? global(VDP_ID("PyCtorMarker")) : nullptr);
    Obj marker = Obj::steal(marker_cls ? PyObject_CallNoArgs(marker_cls.get()) : nullptr);
    if (!marker) return nullptr;
    // `init` was read from the class and is not bound, so self is passed explicitly.
    return PyObject_CallFunctionObjArgs(init.get(), self, marker.get(), nullptr);
}

const char* const static_proxy_params[] = {"extends"};
const char* const static_proxy_kwonly[] = {"package", "modifiers"};
const FuncSpec static_proxy_spec = {.name = "static_proxy",
                                    .qualname = "static_proxy",
                                    .doc = kStaticProxyDoc,
                                    .body = static_proxy_fn,
                                    .params = static_proxy_params,
                                    .kwonly = static_proxy_kwonly,
                                    .varargs = true};
const char* const get_klass_params[] = {"metacls", "cls_name", "proxy_base"};
const FuncSpec get_klass_spec = {.name = "get_klass",
                                 .qualname = "StaticProxyClass.get_klass",
                                 .body = get_klass_fn,
                                 .params = get_klass_params};
const FuncSpec StaticProxy_init_spec = {.name = "StaticProxy_init",
                                        .qualname = "StaticProxy_init",
                                        .body = StaticProxy_init_fn,
                                        .params = kSelfParams};

// ---- decorators ----

PyObject* identity_fn(PyObject* const* a, PyObject*, PyObject*) { return Py_NewRef(a[0]); }

const char* const lambda_params[] = {"f"};
const FuncSpec constructor_lambda_spec = {.name = "<lambda>",
                                          .qualname = "constructor.<locals>.<lambda>",
                                          .body = identity_fn,
                                          .params = lambda_params};
const FuncSpec method_lambda_spec = {.name = "<lambda>",
                                     .qualname = "method.<locals>.<lambda>",
                                     .body = identity_fn,
                                     .params = lambda_params};
const FuncSpec Override_lambda_spec = {.name = "<lambda>",
                                       .qualname = "Override.<locals>.<lambda>",
                                       .body = identity_fn,
                                       .params = lambda_params};

// The declared types are not looked at here or in the two functions below. The result gives back
// the function it is applied to, so stacked decorators leave the method unchanged in whatever
// order they stand.
PyObject* constructor_fn(PyObject* const*, PyObject*, PyObject*) {
    return make_function(&constructor_lambda_spec);
}
PyObject* method_fn(PyObject* const*, PyObject*, PyObject*) {
    return make_function(&method_lambda_spec);
}
PyObject* Override_fn(PyObject* const*, PyObject*, PyObject*) {
    return make_function(&Override_lambda_spec);
}

const char* const constructor_params[] = {"arg_types"};
const char* const method_params[] = {"return_type", "arg_types"};  // method and Override
const char* const member_kwonly[] = {"modifiers", "throws"};
const FuncSpec constructor_spec = {.name = "constructor",
                                   .qualname = "constructor",
                                   .doc = kConstructorDoc,
                                   .body = constructor_fn,
                                   .params = constructor_params,
                                   .kwonly = member_kwonly};
const FuncSpec method_spec = {.name = "method",
                              .qualname = "method",
                              .doc = kMethodDoc,
                              .body = method_fn,
                              .params = method_params,
                              .kwonly = member_kwonly};
const FuncSpec Override_spec = {.name = "Override",
                                .qualname = "Override",
                                .doc = kOverrideDoc,
                                .body = Override_fn,
                                .params = method_params,
                                .kwonly = member_kwonly};

// {"modifiers": "public", "throws": None}
PyObject* member_kwdefaults() {
    // Makes a new dict on each call, so the decorators do not share one mutable set of defaults.
    return Py_BuildValue("{s:s,s:O}", "modifiers", "public", "throws", Py_None);
}

// `proxy_func` holds the name of the function that makes bases of this kind, as a string.
// ProxyClass_type is null until proxy_body has run, so that body must come first.
bool make_static_proxy_class() {
    Obj get_klass = Obj::steal(make_function(&get_klass_spec));
    Obj dict = Obj::steal(get_klass ? PyDict_New() : nullptr);
    if (!dict || PyDict_SetItemString(dict.get(), "proxy_func", VDP_ID("static_proxy")) < 0 ||
        !add_classmethod(dict.get(), get_klass.get()))
        return false;
    Obj cls = Obj::steal(make_proxy_metaclass("StaticProxyClass", ProxyClass_type, dict.get()));
    return cls && set_global(VDP_ID("StaticProxyClass"), cls.get());
}

}  // namespace

bool static_proxy_body() {
    // Makes PyCtorMarker available as a module global, which StaticProxy_init_fn looks up when it
    // runs.
    if (!global_class("com.vardel.python.PyCtorMarker", nullptr)) return false;
    // package=None means "use the calling module", and the one-element tuple below gives `extends`
    // its default of None.
    Obj kwdefaults =
        Obj::steal(Py_BuildValue("{s:O,s:s}", "package", Py_None, "modifiers", "public"));
    Obj defaults = Obj::steal(kwdefaults ? PyTuple_Pack(1, Py_None) : nullptr);
    if (!defaults || !def_function(&static_proxy_spec, defaults.get(), kwdefaults.get()))
        return false;
    if (!make_static_proxy_class() || !def_function(&StaticProxy_init_spec)) return false;
    // StaticProxy_init has to be defined before this point, since it is read back here to become
    // `__init__` in the class dict of StaticProxy.
    Obj init = Obj::steal(global(VDP_ID("StaticProxy_init")));
    Obj cls_dict = Obj::steal(init ? PyDict_New() : nullptr);
    if (!cls_dict || PyDict_SetItem(cls_dict.get(), VDP_ID("__init__"), init.get()) < 0 ||
        !global_class("com.vardel.python.StaticProxy", cls_dict.get()))
        return false;
    const FuncSpec* decorators[] = {&constructor_spec, &method_spec, &Override_spec};
    // No positional defaults are given, so the argument types, and the return type where there is
    // one, must be passed.
    for (const FuncSpec* fdef : decorators) {
        Obj kw = Obj::steal(member_kwdefaults());
        if (!kw || !def_function(fdef, nullptr, kw.get())) return false;
    }
    return true;
}

}  // namespace vdp
