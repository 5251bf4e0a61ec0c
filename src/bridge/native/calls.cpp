// Calls from Java into Python methods of proxy objects: the native methods of ProxyCalls.
//
// The module is reached through its published table of C functions for every conversion, as any
// outside native code would. What never changes for one Java method (the Python name, the
// return conversion) is computed on its first call and kept with its CallSite.
#include "calls.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>

#include "interpreter.h"

using vdp::Obj;

namespace bridge {

// Recursion that passes through Java and Python in turn costs far more native stack per level
// than the interpreter's recursion limit assumes (Java frames, JNI transitions, interpreter
// frames), so the limit alone does not stop it overflowing the stack. A call that finds less
// than the reserve left is refused with RecursionError, whatever the stack's size (on a stack
// smaller than the reserve, every call). The reserve is what the JVM needs below any call into
// Java (HotSpot's red, yellow and reserved zones, 4 pages, and the 20-page shadow zone that it
// demands free before it runs Java code), plus room for the refusal (it formats a traceback and
// makes a Java exception: about 10 KB) and for the level that the previous check let through (a
// plain proxy call takes about 13 KB).
constexpr std::size_t kJvmStackPages = 24;
constexpr std::size_t kRefusalRoom = 64 * 1024;
thread_local std::uintptr_t stack_floor = 0;

bool stack_exhausted() noexcept {
    if (!stack_floor) {
        long page = sysconf(_SC_PAGESIZE);
        std::size_t reserve =
            kJvmStackPages * static_cast<std::size_t>(page > 0 ? page : 4096) + kRefusalRoom;
        pthread_attr_t attr;
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &low, &size);
            pthread_attr_destroy(&attr);
        }
        // Unknown bounds: never refuse.
        stack_floor = size ? reinterpret_cast<std::uintptr_t>(low) + reserve : 1;
    }
    // The frame address, not a local's: a sanitizer may keep locals off the stack.
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor;
}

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

void refuse_entry(JNIEnv* env) noexcept {
    throw_new(env, "java/lang/IllegalStateException", "Python is not running or is shutting down");
}

bool leave_python(JNIEnv* env) noexcept {
    bool failed = PyErr_Occurred() != nullptr;
    if (failed) {
        if (Link* l = linked()) {
            throw_python_error(env, *l);
        } else {
            PyErr_Clear();
            throw_new(env, "java/lang/LinkageError", "java.vardelpy is not available");
        }
    }
    if (releases_waiting()) drain_releases();
    return failed;
}

namespace {

// ---- the Python object and its method ----

// The Python wrapper of self. A dynamic proxy's handler keeps a weak hint to the wrapper last
// found, which spares the wrapping path (and the re-typing behind it) while Python holds it.
PyObject* python_self(JNIEnv* env, const Link& l, jobject self, jobject handler) {
    if (handler) {
        jobject hint = env->GetObjectField(handler, l.wrapper);
        jlong addr = hint ? env->GetLongField(hint, l.addr) : 0;
        env->DeleteLocalRef(hint);
        auto* weak = reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(addr));
        if (weak && PyWeakref_CheckRef(weak)) {
            PyObject* target = PyWeakref_GetObject(weak);
            if (target != Py_None) return Py_NewRef(target);
        }
    }
    PyObject* found = to_python(env, l, self);
    if (!found || !handler) return found;
    Obj weak = Obj::steal(PyWeakref_NewRef(found, nullptr));
    jobject hint = weak ? l.p2j_pyobject(env, weak.get()) : nullptr;
    if (hint) {
        env->SetObjectField(handler, l.wrapper, hint);
        env->DeleteLocalRef(hint);
    }
    PyErr_Clear();  // the hint is only a shortcut
    return found;
}

bool is_java_member(const Link& l, PyObject* attr) {
    return PyObject_TypeCheck(attr, reinterpret_cast<PyTypeObject*>(l.java_member_type));
}

// The first entry for name along the MRO that is not a Java member: calling one of those on a
// proxy object would come straight back here.
PyObject* lookup_python(const Link& l, PyTypeObject* type, PyObject* name) {
    PyObject* attr = _PyType_Lookup(type, name);
    if (!attr || !is_java_member(l, attr)) return attr;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject* v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (v && !is_java_member(l, v)) return v;
        if (PyErr_Occurred()) PyErr_Clear();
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
        s.owner != Py_None ? PyUnicode_FromFormat("Python class '%.200s' has no method '%U' for %U",
                                                  _PyType_Name(Py_TYPE(self)), s.name, s.owner)
                           : PyUnicode_FromFormat("Python class '%.200s' has no method '%U'",
                                                  _PyType_Name(Py_TYPE(self)), s.name));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) return;
    env->ThrowNew(l.abstract_error, utf8);
}

// The outcome of the Python half of a call.
struct Call {
    Link* link = nullptr;
    Site* site = nullptr;
    Obj result;                // the Python method's result
    bool not_defined = false;  // no such method, and the site allows that
};

// Calls the Python method; on failure a Python exception or a Java exception is pending.
bool call_python(JNIEnv* env, jclass calls, jobject self, jobject handler, jobject site,
                 jobjectArray args, Call* c) {
    c->link = link(env, calls);
    if (c->link && stack_exhausted()) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded in a call from Java");
        return false;
    }
    c->site = c->link ? site_of(env, *c->link, site) : nullptr;
    if (!c->site) return false;
    const Link& l = *c->link;
    Obj py_self = Obj::steal(python_self(env, l, self, handler));
    if (!py_self) {
        if (python_released()) {  // its handles were closed at exit: refused as the gate refuses
            PyErr_Clear();
            refuse_entry(env);
        }
        return false;
    }
    bool with_self;
    Obj method = Obj::steal(python_method(l, py_self.get(), c->site->name, &with_self));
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

// One call from Java: the gate, the Python half, the conversion of its result by `finish`
// (which sees the Call only when the Python half succeeded), and any error turned into a Java
// exception.
template <class R, class Finish>
R call_from_java(JNIEnv* env, jclass calls, jobject self, jobject handler, jobject site,
                 jobjectArray args, Finish finish) {
    Entry entry;
    if (!entry.ok()) {
        refuse_entry(env);
        return R();
    }
    R r = R();
    {
        Call c;
        if (call_python(env, calls, self, handler, site, args, &c)) r = finish(c);
    }  // the result goes while the lock is held
    if (leave_python(env)) r = R();
    return r;
}

}  // namespace
}  // namespace bridge

extern "C" JNIEXPORT jobject JNICALL Java_com_vardel_python_ProxyCalls_callObject(
    JNIEnv* env, jclass calls, jobject self, jobject handler, jobject site,
    jobjectArray args) noexcept {
    using namespace bridge;
    return call_from_java<jobject>(env, calls, self, handler, site, args, [&](Call& c) {
        if (c.not_defined) return env->NewLocalRef(c.link->not_defined);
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
