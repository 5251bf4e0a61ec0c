// Member reflection: what a name means for a Java class, found on first use and cached in the
// class dict, with the overloads inherited from the Java bases merged in.
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/utils.h"
#include "class.h"

namespace vdp {
namespace {

// Asks `keyword.iskeyword` first and looks in EXTRA_RESERVED_WORDS only after a plain no. Returns
// 1, 0, or -1 with the exception set, so a caller has to test for a negative result before using
// it as a truth value.
int is_reserved_word(PyObject* word) {
    Obj keyword = Obj::steal(global(VDP_ID("keyword")));
    Obj r = Obj::steal(keyword ? PyObject_CallMethodOneArg(keyword.get(), VDP_ID("iskeyword"), word)
                               : nullptr);
    int t = r ? PyObject_IsTrue(r.get()) : -1;
    // Both a yes (1) and an error (-1) leave here; only 0 goes on to the extra words.
    if (t) {
        if (t < 0) VDP_TB("is_reserved_word");
        return t;
    }
    Obj extra = Obj::steal(global(VDP_ID("EXTRA_RESERVED_WORDS")));
    t = extra ? PySequence_Contains(extra.get(), word) : -1;
    if (t < 0) VDP_TB("is_reserved_word");
    return t;
}

// Keeps the first method for each parameter list, in order.
PyObject* apply_overrides(PyObject* methods) {
    Obj seen = Obj::steal(PySet_New(nullptr));
    Obj result = Obj::steal(seen ? PyList_New(0) : nullptr);
    if (!result) return VDP_FAIL("apply_overrides");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        PyObject* m = PyList_GET_ITEM(methods, i);
        // Either branch yields a new reference, which is what `Obj::steal` needs: the struct field
        // is borrowed, hence the Py_NewRef, while the attribute lookup already returns an owned
        // one.
        Obj args_sig = Obj::steal(PyObject_TypeCheck(m, &JavaMethodType)
                                      ? Py_NewRef(reinterpret_cast<JavaMethod*>(m)->args_sig)
                                      : PyObject_GetAttr(m, VDP_ID("args_sig")));
        if (!args_sig) return VDP_FAIL("apply_overrides");
        int dup = PySet_Contains(seen.get(), args_sig.get());
        if (dup < 0) return VDP_FAIL("apply_overrides");
        // The earlier entry wins. With own f(int) followed by inherited f(int) and f(String), the
        // second f(int) is dropped and the result is own f(int), inherited f(String).
        if (dup) continue;
        if (PyList_Append(result.get(), m) < 0 || PySet_Add(seen.get(), args_sig.get()) < 0)
            return VDP_FAIL("apply_overrides");
    }
    return result.release();
}

// Calls the `__setattr__` of `type` directly, so one defined by the metaclass of cls does not run
// when a reflected member or the reflector is put on the class.
int store(PyObject* cls, PyObject* name, PyObject* member) {
    return PyType_Type.tp_setattro(cls, name, member);
}

// Tries the class's own dict, then the Java bases, then the Java class itself, then the name
// without a trailing underscore. Returns a new reference, None when nothing matches, or nullptr
// with an exception. Only hits are stored, so an unknown name is searched for again each time.
PyObject* reflect_impl(PyObject* cls, PyObject* name, bool inherit) {
    PyObject* d = type_dict(cls);
    if (!d) return nullptr;
    if (d != Py_None) {
        PyObject* own = PyDict_GetItemWithError(d, name);
        if (own) return Py_NewRef(own);
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();
        }
    }
    Obj member = Obj::none();
    if (inherit) {
        Obj java_object = Obj::steal(global(VDP_ID("JavaObject")));
        if (!java_object) return nullptr;
        PyObject* bases = reinterpret_cast<PyTypeObject*>(cls)->tp_bases;
        // Holds the bases tuple during the loop, because the subclass test and the recursive
        // lookup can run Python code while `base` is only borrowed from the tuple.
        Obj keep = Obj::borrow(bases);
        for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases); ++i) {
            PyObject* base = PyTuple_GET_ITEM(bases, i);
            int java = PyObject_IsSubclass(base, java_object.get());
            if (java < 0) return nullptr;
            if (!java) continue;
            // The recursion lets each base merge its own ancestors and cache the result first, so
            // what comes back already includes the overloads from further up.
            member = Obj::steal(reflect_member(base, name, true));
            if (!member) return nullptr;
            // The first base that yields a JavaMemberType settles the inherited part; later bases
            // are not asked.
            if (PyObject_TypeCheck(member.get(), &JavaMemberType)) break;
        }
    }
    int proxy = is_proxy_class(cls);
    if (proxy < 0) return nullptr;
    // A proxy class keeps just what its bases gave. Its own Java class is not searched here; the
    // few members it needs are put in place by install_own_members.
    if (!proxy) {
        member = Obj::steal(find_member(cls, name, member.get()));
        if (!member) return nullptr;
    }
    int found = PyObject_IsTrue(member.get());
    if (found < 0) return nullptr;
    if (found) {
        if (store(cls, name, member.get()) < 0) return nullptr;
        return member.release();
    }
    // `print_` reaches a Java member named `print`.
    Py_ssize_t n = PyUnicode_Check(name) ? PyUnicode_GET_LENGTH(name) : 0;
    // For `print_`, n is 6 and the stem is characters 0 to 4, `print`. An empty or non-string name
    // has n == 0 and never reaches the index n - 1. Only one underscore is removed: `print__`
    // gives `print_`, which is not reserved, so the result is None.
    if (n > 0 && PyUnicode_READ_CHAR(name, n - 1) == '_') {
        Obj stem = Obj::steal(PyUnicode_Substring(name, 0, n - 1));
        int reserved = stem ? is_reserved_word(stem.get()) : -1;
        if (reserved < 0) return nullptr;
        if (reserved) {
            // The recursive call caches the member under the stem, and the store below adds it
            // under the underscored name, so the next lookup of either ends at the dict.
            member = Obj::steal(reflect_member(cls, stem.get(), inherit));
            found = member ? PyObject_IsTrue(member.get()) : -1;
            if (found < 0) return nullptr;
            if (!found) Py_RETURN_NONE;
            if (store(cls, name, member.get()) < 0) return nullptr;
            return member.release();
        }
    }
    Py_RETURN_NONE;
}

// Precedence is methods, then field, then nested class, then the inherited member. Since inherited
// methods join the list before it is tested, a method from a base also comes before a field of the
// same name declared here.
PyObject* find_member_impl(PyObject* cls, PyObject* name, PyObject* inherited) {
    Obj reflector = Obj::steal(get_reflector(cls));
    if (!reflector) return nullptr;
    Obj reflected =
        Obj::steal(PyObject_CallMethodOneArg(reflector.get(), VDP_ID("getMethods"), name));
    if (!reflected) return nullptr;
    Obj methods = Obj::steal(PyList_New(0));
    if (!methods) return nullptr;
    int any = PyObject_IsTrue(reflected.get());
    if (any < 0) return nullptr;
    if (any) {
        Obj it = Obj::steal(PyObject_GetIter(reflected.get()));
        if (!it) return nullptr;
        while (Obj m = Obj::steal(PyIter_Next(it.get()))) {
            Obj method = Obj::steal(make_java_method(cls, name, m.get(), false));
            if (!method || PyList_Append(methods.get(), method.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    // Inherited overloads go after the class's own, and apply_overrides relies on that order to
    // let an own method replace the inherited one with the same parameters.
    if (inherited && PyObject_TypeCheck(inherited, &JavaMethodType)) {
        if (PyList_Append(methods.get(), inherited) < 0) return nullptr;
    } else if (inherited && PyObject_TypeCheck(inherited, &JavaMultipleMethodType)) {
        PyObject* more = reinterpret_cast<JavaMultipleMethod*>(inherited)->methods;
        Obj keep = Obj::borrow(more);
        Obj extended = Obj::steal(
            more ? _PyList_Extend(reinterpret_cast<PyListObject*>(methods.get()), more) : nullptr);
        if (!extended) return nullptr;
    }
    if (PyList_GET_SIZE(methods.get())) {
        methods = Obj::steal(apply_overrides(methods.get()));
        if (!methods) return nullptr;
        // A single surviving overload is returned as the bare method; two or more are wrapped in
        // one multiple method.
        if (PyList_GET_SIZE(methods.get()) == 1)
            return Py_NewRef(PyList_GET_ITEM(methods.get(), 0));
        return make_multiple_method(cls, name, methods.get());
    }
    Obj field = Obj::steal(PyObject_CallMethodOneArg(reflector.get(), VDP_ID("getField"), name));
    if (!field) return nullptr;
    if (field.get() != Py_None) {
        return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&JavaFieldType), cls, name,
                                            field.get(), nullptr);
    }
    Obj nested =
        Obj::steal(PyObject_CallMethodOneArg(reflector.get(), VDP_ID("getNestedClass"), name));
    if (!nested) return nullptr;
    if (nested.get() != Py_None) {
        Obj nested_name = Obj::steal(PyObject_CallMethodNoArgs(nested.get(), VDP_ID("getName")));
        return nested_name ? jclass(nested_name.get()) : nullptr;
    }
    return Py_NewRef(inherited ? inherited : Py_None);
}

// The reflector is built on first use and kept in the class's own dict. A falsy entry there counts
// as not yet built.
PyObject* get_reflector_impl(PyObject* cls) {
    PyObject* d = type_dict(cls);
    if (!d) return nullptr;
    if (d == Py_None) {
        PyErr_SetString(PyExc_TypeError, "class has no dict");
        return nullptr;
    }
    PyObject* existing = PyDict_GetItemWithError(d, VDP_ID("_vardelpy_reflector"));
    if (existing) {
        int t = PyObject_IsTrue(existing);
        if (t < 0) return nullptr;
        if (t) return Py_NewRef(existing);
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    PyObject* j_klass = PyDict_GetItemWithError(d, VDP_ID("_vardelpy_j_klass"));
    if (!j_klass) {
        // PyDict_GetItemWithError returns null for a missing key without setting an exception, so
        // the KeyError is raised by hand; a null result must always come with one.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, VDP_ID("_vardelpy_j_klass"));
        return nullptr;
    }
    // The dict lends only a borrowed reference, and the calls below can run code that changes the
    // dict, so j_klass is held until the reflector exists.
    Obj keep = Obj::borrow(j_klass);
    Obj reflector_cls = Obj::steal(global(VDP_ID("Reflector")));
    Obj class_cls = Obj::steal(reflector_cls ? global(VDP_ID("Class")) : nullptr);
    Obj klass = Obj::steal(class_cls ? wrap_instance(class_cls.get(), j_klass) : nullptr);
    Obj reflector = Obj::steal(
        klass ? PyObject_CallMethodOneArg(reflector_cls.get(), VDP_ID("newInstance"), klass.get())
              : nullptr);
    if (!reflector || store(cls, VDP_ID("_vardelpy_reflector"), reflector.get()) < 0)
        return nullptr;
    return reflector.release();
}

}  // namespace

PyObject* reflect_member(PyObject* cls, PyObject* name, bool inherit) {
    PyObject* r = reflect_impl(cls, name, inherit);
    if (!r) VDP_TB("reflect_member");
    return r;
}

// None and nullptr both mean that nothing is inherited: reflect_impl passes None and
// install_own_members passes nullptr.
PyObject* find_member(PyObject* cls, PyObject* name, PyObject* inherited) {
    PyObject* r = find_member_impl(cls, name, inherited == Py_None ? nullptr : inherited);
    if (!r) VDP_TB("find_member");
    return r;
}

PyObject* get_reflector(PyObject* cls) {
    PyObject* r = get_reflector_impl(cls);
    if (!r) VDP_TB("get_reflector");
    return r;
}

// Builds the set that is_reserved_word falls back on. `exec` and `print` are ordinary names to
// Python 3's keyword module, so it is this set that makes `exec_` and `print_` work there.
bool reflect_body() {
    Obj words = Obj::steal(PySet_New(nullptr));
    if (!words) return false;
    for (const char* w : {"exec", "print", "nonlocal", "True", "False", "None", "async", "await"}) {
        Obj s = Obj::steal(PyUnicode_InternFromString(w));
        if (!s || PySet_Add(words.get(), s.get()) < 0) return false;
    }
    return set_global(VDP_ID("EXTRA_RESERVED_WORDS"), words.get());
}

}  // namespace vdp
