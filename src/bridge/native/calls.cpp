// Calls from Java into Python methods of proxy objects: the native methods of ProxyCalls.
//
// The module is reached through its published table of C functions for every conversion, as any
// outside native code would. What never changes for one Java method (the Python name, the
// return conversion) is computed on its first call and kept with its CallSite.
#include "calls.h"

#include <cstdint>

#include "entry.h"
#include "refs.h"

using vdp::Obj;

namespace bridge {

bool fill_args(JNIEnv* env, const Link& l, PyObject* self, jobjectArray args, Args* out) {
    out->items_[out->n_++] = Py_NewRef(self);
    jsize n = args ? env->GetArrayLength(args) : 0;
    if (n > Args::kMax) {
        PyErr_Format(PyExc_TypeError, "a call from Java passes at most %d arguments", Args::kMax);
        return false;
    }
    for (jsize i = 0; i < n; ++i) {
        Obj ref = Obj::steal(reinterpret_cast<PyObject*>(
            l.local_ref->adopt(env, env->GetObjectArrayElement(args, i))));
        PyObject* v = ref ? l.j2p(env, ref.as<vdp_JNIRef>()) : nullptr;
        if (!v) return false;
        out->items_[out->n_++] = v;
    }
    return true;
}

namespace {

// ---- the Python object and its method ----

// The Python wrapper of self. A dynamic proxy's handler keeps a weak hint to the wrapper last
// found, which spares the wrapping path (and the re-typing behind it) while Python holds it.
PyObject* python_self(JNIEnv* env, const Link& l, jobject self, jobject handler) {
    if (handler) {
        vdp::LocalGuard hint(env, env->GetObjectField(handler, l.wrapper));
        jlong addr = hint.get() ? env->GetLongField(hint.get(), l.addr) : 0;
        auto* weak = reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(addr));
        if (weak && PyWeakref_CheckRef(weak)) {
            PyObject* target = PyWeakref_GetObject(weak);
            if (target != Py_None) return Py_NewRef(target);
        }
    }
    PyObject* found = to_python(env, l, self);
    if (!found || !handler) return found;
    Obj weak = Obj::steal(PyWeakref_NewRef(found, nullptr));
    vdp::LocalGuard hint(env, weak ? l.p2j_pyobject(env, weak.get()) : nullptr);
    if (hint.get()) env->SetObjectField(handler, l.wrapper, hint.get());
    PyErr_Clear();  // the hint is only a shortcut
    return found;
}

bool is_java_member(const Link& l, PyObject* attr) {
    return PyObject_TypeCheck(attr, reinterpret_cast<PyTypeObject*>(l.java_member_type.get()));
}

// The first entry for name along the MRO that is not a Java member: calling one of those on a
// proxy object would come straight back here. Borrowed; null with or without an error.
PyObject* lookup_python(const Link& l, PyTypeObject* type, PyObject* name) {
    PyObject* attr = _PyType_Lookup(type, name);
    if (!attr || !is_java_member(l, attr)) return attr;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject* v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (v && !is_java_member(l, v)) return v;
        if (!v && PyErr_Occurred()) return nullptr;
    }
    return nullptr;
}

// The callable for name on self, as attribute access finds it but passing over Java members.
// *with_self: the result is a plain function to call with self first. Null without an error
// when there is none.
PyObject* python_method(const Link& l, PyObject* self, PyObject* name, bool* with_self) {
    *with_self = false;
    PyTypeObject* type = Py_TYPE(self);
    Obj attr = Obj::borrow(lookup_python(l, type, name));
    if (!attr && PyErr_Occurred()) return nullptr;
    descrgetfunc get = attr ? Py_TYPE(attr.get())->tp_descr_get : nullptr;
    if (!get || !Py_TYPE(attr.get())->tp_descr_set) {
        // No data descriptor: the instance dict comes first.
        PyObject** dict = _PyObject_GetDictPtr(self);
        PyObject* own = dict && *dict ? PyDict_GetItemWithError(*dict, name) : nullptr;
        if (own) return Py_NewRef(own);
        if (PyErr_Occurred()) return nullptr;
    }
    if (!attr) return nullptr;
    if (PyFunction_Check(attr.get())) {
        *with_self = true;
        return attr.release();
    }
    if (!get) return attr.release();
    return get(attr.get(), self, reinterpret_cast<PyObject*>(type));
}

void throw_missing(JNIEnv* env, const Link& l, const Site& s, PyObject* self) {
    Obj text = Obj::steal(
        s.owner.get() != Py_None
            ? PyUnicode_FromFormat("Python class '%.200s' has no method '%U' for %U",
                                   _PyType_Name(Py_TYPE(self)), s.name.get(), s.owner.get())
            : PyUnicode_FromFormat("Python class '%.200s' has no method '%U'",
                                   _PyType_Name(Py_TYPE(self)), s.name.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) return;
    env->ThrowNew(l.abstract_error.get(), utf8);
}

// The outcome of the Python half of a call.
struct Call {
    const Link* link = nullptr;
    Site* site = nullptr;
    Obj result;                // the Python method's result
    bool not_defined = false;  // no such method, and the site allows that
};

// Calls the Python method; on failure a Python exception or a Java exception is pending.
bool call_python(JNIEnv* env, const Link& l, jobject self, jobject handler, jobject site,
                 jobjectArray args, Call* c) {
    c->link = &l;
    c->site = site_of(env, l, site);
    if (!c->site) return false;
    Obj py_self = Obj::steal(python_self(env, l, self, handler));
    if (!py_self) {
        if (python_released()) {  // its handles were closed at exit: refused as the gate refuses
            PyErr_Clear();
            throw_refusal(env);
        }
        return false;
    }
    bool with_self;
    Obj method = Obj::steal(python_method(l, py_self.get(), c->site->name.get(), &with_self));
    if (!method) {
        if (PyErr_Occurred()) return false;
        if (c->site->required) {
            throw_missing(env, l, *c->site, py_self.get());
            return false;
        }
        c->not_defined = true;
        return true;
    }
    Args a;
    if (!fill_args(env, l, py_self.get(), args, &a)) return false;
    c->result = Obj::steal(
        with_self ? PyObject_Vectorcall(method.get(), a.items(), a.size(), nullptr)
                  : PyObject_Vectorcall(method.get(), a.items() + 1,
                                        (a.size() - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(c->result);
}

// One call from Java: the entry, the Python half, and the conversion of its result by `finish`
// (which sees the Call only when the Python half succeeded).
template <class R, class Finish>
R call_from_java(JNIEnv* env, jclass calls, jobject self, jobject handler, jobject site,
                 jobjectArray args, Finish finish) {
    JavaEntry entry(env, calls);
    if (!entry.ok()) return R();
    R r = R();
    {
        Call c;
        if (call_python(env, entry.link(), self, handler, site, args, &c)) r = finish(c);
    }  // the result goes while the lock is held
    return entry.leave() ? R() : r;
}

}  // namespace
}  // namespace bridge

extern "C" JNIEXPORT jobject JNICALL Java_com_vardel_python_ProxyCalls_callObject(
    JNIEnv* env, jclass calls, jobject self, jobject handler, jobject site,
    jobjectArray args) noexcept {
    using namespace bridge;
    return call_from_java<jobject>(env, calls, self, handler, site, args, [&](Call& c) {
        if (c.not_defined) return env->NewLocalRef(c.link->not_defined.get());
        return object_result(env, *c.link, *c.site, c.result.get());
    });
}

extern "C" JNIEXPORT jlong JNICALL
Java_com_vardel_python_ProxyCalls_callRaw(JNIEnv* env, jclass calls, jobject self, jobject handler,
                                          jobject site, jobjectArray args) noexcept {
    using namespace bridge;
    // Raw sites are required ones, so a missing method has thrown already.
    return call_from_java<jlong>(env, calls, self, handler, site, args, [&](Call& c) {
        return c.not_defined ? jlong(0) : raw_result(env, *c.link, *c.site, c.result.get());
    });
}
