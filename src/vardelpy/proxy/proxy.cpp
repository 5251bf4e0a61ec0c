// What every kind of proxy class shares: the proxy base, ProxyClass.__new__ (which turns a class
// statement into a Java wrapper class of the proxy's Java class) and ProxyClass.add_members.
#include "proxy.h"

#include "../core/errors.h"
#include "../core/function.h"
#include "../core/utils.h"
#include "../model/class.h"

namespace vdp {

// Null until make_proxy_class has succeeded. This is a borrowed pointer; the reference that keeps
// the class alive is the one held by the `ProxyClass` global.
PyObject* ProxyClass_type = nullptr;

namespace {

PyObject* type_new(PyObject* metacls, PyObject* name, PyObject* bases, PyObject* dict) {
    // type.__new__ as Python calls it, with its checks of the metaclass.
    Obj fn =
        Obj::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyType_Type), VDP_ID("__new__")));
    if (!fn) return nullptr;
    PyObject* args[] = {metacls, name, bases, dict};
    return PyObject_Vectorcall(fn.get(), args, 4, nullptr);
}

// 1, 0, or -1: whether cls.__name__ equals the proxy base name.
int named_as_base(PyObject* cls, PyObject* base_name) {
    Obj name = Obj::steal(PyObject_GetAttr(cls, VDP_ID("__name__")));
    return name ? PyObject_RichCompareBool(name.get(), base_name, Py_EQ) : -1;
}

// Always returns nullptr. If reading `proxy_func` or converting it to a string fails, that
// exception stands in place of the TypeError.
PyObject* raise_placement(PyObject* metacls, const char* text) {
    Obj func = Obj::steal(PyObject_GetAttr(metacls, VDP_ID("proxy_func")));
    Obj s = Obj::steal(func ? PyObject_Str(func.get()) : nullptr);
    if (s) PyErr_Format(PyExc_TypeError, "%U%s", s.get(), text);
    return nullptr;
}

// Steps 2 and 3 of __new__: the proxy base first, and only once. 0, or -1 with TypeError.
int check_bases(PyObject* metacls, PyObject* bases, PyObject* base_name) {
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    // An empty bases tuple gives 0, the same as a wrong first base, so both end in the "must be
    // used first" error.
    int first = n ? named_as_base(PyTuple_GET_ITEM(bases, 0), base_name) : 0;
    if (first < 0) return -1;
    // The comma expression discards the nullptr from raise_placement and returns -1, the error
    // value of this function.
    if (!first) return raise_placement(metacls, " must be used first in class bases"), -1;
    bool again = false;
    // Starts at 1 because base 0 is already known to match. For (base, Mixin, base) the match at i
    // == 2 sets `again`, and the error is raised after the loop.
    for (Py_ssize_t i = 1; i < n; ++i) {
        int r = named_as_base(PyTuple_GET_ITEM(bases, i), base_name);
        if (r < 0) return -1;
        again = again || r;
    }
    if (again) return raise_placement(metacls, " can only be used once in class bases"), -1;
    return 0;
}

// The class cache entry under a Java name, put back as it was: a class whose set-up failed must
// not be found there.
class CacheEntry {
  public:
    // Remembers the present entry, or null if there is none. The lookup itself can fail, and a
    // constructor cannot return that, so make_class checks PyErr_Occurred right afterwards.
    explicit CacheEntry(PyObject* key) : key_(Obj::borrow(key)) {
        before_ = Obj::borrow(PyDict_GetItemWithError(java_class_cache(), key));
    }
    bool restore() {
        // Runs while the exception from add_members is pending. That is the one the user must see,
        // so it is set aside before the dict is touched, and a failure of the restore itself is
        // cleared.
        SavedError saved;
        // An earlier class goes back under its name; with no earlier entry, the one added during
        // the failed set-up is deleted.
        int r = before_ ? PyDict_SetItem(java_class_cache(), key_.get(), before_.get())
                        : PyDict_DelItem(java_class_cache(), key_.get());
        if (r < 0) PyErr_Clear();
        return r == 0;
    }

  private:
    Obj key_, before_;
};

PyObject* make_class(PyObject* metacls, PyObject* cls_name, PyObject* bases, PyObject* cls_dict) {
    Obj klass = Obj::steal(
        PyObject_CallMethod(metacls, "get_klass", "OO", cls_name, PyTuple_GET_ITEM(bases, 0)));
    Obj j_klass =
        Obj::steal(klass ? PyObject_GetAttr(klass.get(), VDP_ID("_vardelpy_this")) : nullptr);
    if (!j_klass || PyObject_SetItem(cls_dict, VDP_ID("_vardelpy_j_klass"), j_klass.get()) < 0)
        return nullptr;
    Obj java_name = Obj::steal(PyObject_CallMethodNoArgs(klass.get(), VDP_ID("getName")));
    if (!java_name || PyObject_SetItem(cls_dict, VDP_ID("_vardelpy_name"), java_name.get()) < 0)
        return nullptr;
    Obj java_bases = Obj::steal(get_bases(klass.get()));
    Obj rest = Obj::steal(java_bases ? PyTuple_GetSlice(bases, 1, PY_SSIZE_T_MAX) : nullptr);
    Obj all_bases = Obj::steal(rest ? PySequence_Concat(java_bases.get(), rest.get()) : nullptr);
    Obj java_new =
        Obj::steal(all_bases ? PyObject_GetAttr(JavaClass_type, VDP_ID("__new__")) : nullptr);
    if (!java_new) return nullptr;
    CacheEntry entry(java_name.get());
    if (PyErr_Occurred()) return nullptr;
    PyObject* args[] = {metacls, cls_name, all_bases.get(), cls_dict};
    Obj cls = Obj::steal(PyObject_Vectorcall(java_new.get(), args, 4, nullptr));
    if (!cls) return nullptr;
    Obj done = Obj::steal(PyObject_CallMethod(metacls, "add_members", "O", cls.get()));
    if (!done) {
        entry.restore();
        return nullptr;
    }
    return cls.release();
}

PyObject* ProxyClass_new_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject *metacls = a[0], *cls_name = a[1], *cls_dict = a[3];
    Obj base_name = Obj::steal(global(VDP_ID("PROXY_BASE_NAME")));
    int is_base = base_name ? PyObject_RichCompareBool(cls_name, base_name.get(), Py_EQ) : -1;
    if (is_base < 0) return nullptr;
    if (is_base) return type_new(metacls, cls_name, a[2], cls_dict);
    Obj bases = Obj::steal(PySequence_Tuple(a[2]));
    if (!bases || check_bases(metacls, bases.get(), base_name.get()) < 0) return nullptr;
    return make_class(metacls, cls_name, bases.get(), cls_dict);
}
const char* const ProxyClass_new_params[] = {"metacls", "cls_name", "bases", "cls_dict"};
const FuncSpec ProxyClass_new_spec = {.name = "__new__",
                                      .qualname = "ProxyClass.__new__",
                                      .body = ProxyClass_new_body,
                                      .params = ProxyClass_new_params};

const char* const kOwnMembers[] = {"<init>", "_vardelpyGetDict", "_vardelpySetDict"};

PyObject* ProxyClass_add_members_body(PyObject* const* a, PyObject*, PyObject*) {
    if (!install_own_members(a[1], kOwnMembers)) return nullptr;
    Py_RETURN_NONE;
}
const char* const ProxyClass_add_members_params[] = {"metacls", "cls"};
const FuncSpec ProxyClass_add_members_spec = {.name = "add_members",
                                              .qualname = "ProxyClass.add_members",
                                              .body = ProxyClass_add_members_body,
                                              .params = ProxyClass_add_members_params};

bool make_proxy_class() {
    Obj new_fn = Obj::steal(make_function(&ProxyClass_new_spec));
    // A static method, so metacls arrives as an explicit first argument, as `__new__` expects, and
    // is not bound a second time.
    Obj new_static = Obj::steal(new_fn ? PyStaticMethod_New(new_fn.get()) : nullptr);
    Obj add = Obj::steal(new_static ? make_function(&ProxyClass_add_members_spec) : nullptr);
    Obj dict = Obj::steal(add ? PyDict_New() : nullptr);
    if (!dict || PyDict_SetItemString(dict.get(), "__new__", new_static.get()) < 0 ||
        !add_classmethod(dict.get(), add.get()))
        return false;
    Obj java_class = Obj::steal(global(VDP_ID("JavaClass")));
    Obj cls = Obj::steal(
        java_class ? make_proxy_metaclass("ProxyClass", java_class.get(), dict.get()) : nullptr);
    if (!cls || !set_global(VDP_ID("ProxyClass"), cls.get())) return false;
    // Set only once the global holds its own reference, because `cls` gives up its reference on
    // return.
    ProxyClass_type = cls.get();
    return true;
}

}  // namespace

PyObject* make_proxy_metaclass(const char* name, PyObject* base, PyObject* dict) {
    if (PyDict_SetItemString(dict, "__module__", VDP_ID("java.vardelpy")) < 0) return nullptr;
    Obj qualname = Obj::steal(PyUnicode_FromString(name));
    if (!qualname || PyDict_SetItemString(dict, "__qualname__", qualname.get()) < 0) return nullptr;
    return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", name, base,
                                 dict);
}

// The key is the function's own `__name__`, so the name in its spec must match the one used in
// calls such as `metacls.get_klass(...)`. Being a class method, it receives the metaclass as its
// first argument.
bool add_classmethod(PyObject* dict, PyObject* fn) {
    Obj name = Obj::steal(PyObject_GetAttr(fn, VDP_ID("__name__")));
    Obj method = Obj::steal(name ? PyClassMethod_New(fn) : nullptr);
    return method && PyDict_SetItem(dict, name.get(), method.get()) == 0;
}

PyObject* make_proxy_base(PyObject* metaclass, PyObject* cls_dict) {
    Obj name = Obj::steal(global(VDP_ID("PROXY_BASE_NAME")));
    Obj bases = Obj::steal(name ? PyTuple_New(0) : nullptr);
    if (!bases) return nullptr;
    PyObject* args[] = {name.get(), bases.get(), cls_dict};
    return PyObject_Vectorcall(metaclass, args, 3, nullptr);
}

bool install_own_members(PyObject* cls, std::span<const char* const> names) {
    for (const char* text : names) {
        Obj name = Obj::steal(PyUnicode_InternFromString(text));
        Obj member = Obj::steal(name ? find_member(cls, name.get(), nullptr) : nullptr);
        // type.__setattr__: JavaClass.__setattr__ would refuse to replace a Java member.
        if (!member || PyType_Type.tp_setattro(cls, name.get(), member.get()) < 0)
            return VDP_FAIL_BOOL("ProxyClass.add_members");
    }
    return true;
}

bool proxy_body() {
    if (!global_class("com.vardel.python.PyProxy", nullptr)) return false;
    Obj base_name = Obj::steal(PyUnicode_InternFromString("_vardelpy_proxy"));
    return base_name && set_global(VDP_ID("PROXY_BASE_NAME"), base_name.get()) &&
           make_proxy_class() && global_class("java.lang.reflect.Proxy", nullptr) &&
           global_class("com.vardel.python.PyInvocationHandler", nullptr);
}

}  // namespace vdp
