// The JNI environment layer, part one: the VDPEnv type and its table of C methods, class
// lookup, member IDs, type tests and the translation of pending Java exceptions. Object
// creation, method calls and arrays are in env_ops.cpp.
#include "env.h"

#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>

#include "args.h"
#include "env_ops.h"
#include "errors.h"
#include "function.h"
#include "hooks.h"
#include "jstring.h"
#include "jvm.h"
#include "refs.h"
#include "signature.h"
#include "utils.h"

namespace vdp {

// The C++ struct and the vdp_ struct used in the C-method table describe the same object, and
// pointers are cast between them. A field moved in only one of them would make those casts read
// the wrong memory, so the build stops instead.
static_assert(offsetof(VDPEnv, vtab) == offsetof(vdp_VDPEnv, vtab));
static_assert(offsetof(VDPEnv, j_env) == offsetof(vdp_VDPEnv, j_env));
static_assert(offsetof(vdp_VDPEnv, vtab) == sizeof(PyObject));
static_assert(sizeof(VDPEnv) == sizeof(vdp_VDPEnv));
// env_init also relies on the table being nothing but pointers when it copies it into an array to
// look for empty slots.
static_assert(sizeof(vdp_VDPEnv_vtab) == 80 * sizeof(void*), "VDPEnv has 80 C methods");

// Only name and size are set here; env_init adds the flags and tp_new before it readies the type.
PyTypeObject VDPEnvType = {PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.VDPEnv",
                           sizeof(VDPEnv)};

// Callbacks through which this layer reaches the class model without depending on it. They may
// still be unset early in startup, so the code here tests them for null or asserts them before a
// call.
Hooks hooks;

namespace {

// Null until env_body runs, so FindClass must not be called earlier. As the key is the name as
// given, "java.lang.String" and "java/lang/String" get an entry each.
PyObject* class_ref_cache = nullptr;  // dict: name exactly as asked -> GlobalRef; only grows
// Looked up on first need by unconvertible_text and kept from then on.
jmethodID getMessage_method = nullptr;
vdp_VDPEnv_vtab VDPEnv_vtable;

// Shared by VDPEnv_new and env::wrap. jenv may be null, as for VDPEnv(False); otherwise it is
// valid only on the thread it belongs to, which is a JNI rule the object does not check.
PyObject* alloc_env(JNIEnv* jenv) {
    PyObject* self = VDPEnvType.tp_alloc(&VDPEnvType, 0);
    if (!self) return nullptr;
    reinterpret_cast<VDPEnv*>(self)->vtab = &VDPEnv_vtable;
    reinterpret_cast<VDPEnv*>(self)->j_env = jenv;
    return self;
}

// The pending Python exception, normalized, with its traceback attached to the value.
Obj take_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    // Type and traceback can go: the value knows its type and now carries the traceback, and
    // restore_exception rebuilds the triple from it.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Obj::steal(value);
}

// The value must not be null. PyErr_Restore takes over three references: a new one to the type,
// the one released from the Obj, and the new one, or null, that PyException_GetTraceback returns.
void restore_exception(Obj value) {
    PyObject* v = value.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(v))), v,
                  PyException_GetTraceback(v));
}

// Python's `raise obj`.
void raise_object(PyObject* obj) {
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
    } else if (PyExceptionClass_Check(obj)) {
        // With a class, no instance exists yet; Python makes one when the exception is normalized.
        PyErr_SetNone(obj);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

// Makes an exception the one being handled (sys.exc_info()) for a scope, as an except clause
// does: traceback.format_exc() then formats it, and what is raised meanwhile gets it as context.
class Handling {
  public:
    // Value must not be null. PyErr_GetExcInfo returns owned references, which are kept for the
    // destructor; PyErr_SetExcInfo takes over the ones passed to it, hence the new references.
    explicit Handling(PyObject* value) {
        PyErr_GetExcInfo(&type_, &value_, &tb_);
        PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                         PyException_GetTraceback(value));
    }
    // Gives the saved references back to the interpreter. A copy of the object would give them
    // back twice, which is why copying is deleted.
    ~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject *type_, *value_, *tb_;
};

// The name as UTF-8 with a leading "L" and trailing ";" stripped when it has both.
bool stripped_name(PyObject* name, std::string* out) {
    Obj b = Obj::steal(str_for_c(name));
    if (!b) return false;
    out->assign(PyBytes_AS_STRING(b.get()), PyBytes_GET_SIZE(b.get()));
    // "Ljava/lang/String;" becomes "java/lang/String", while "Long" stays as it is because the
    // semicolon is missing. The size test also keeps front() and back() away from an empty string.
    if (out->size() >= 2 && out->front() == 'L' && out->back() == ';')
        *out = out->substr(1, out->size() - 2);
    return true;
}

void replace_all(std::string* s, char from, char to) {
    for (char& c : *s)
        if (c == from) c = to;
}

// ---- exceptions ----

// The text of a Java exception that could not be converted; the conversion's exception is
// being handled.
PyObject* unconvertible_text(JNIEnv* env, PyObject* e) {
    if (!getMessage_method) {
        Obj klass = Obj::steal(env::FindClass(env, VDP_ID("java.lang.Throwable")));
        if (!klass) return nullptr;
        jmethodID m = env::GetMethodID(env, klass.get(), VDP_ID("getMessage"),
                                       VDP_ID("()Ljava/lang/String;"));
        if (!m) return nullptr;
        // Stored only after a successful lookup, so a failure is tried again the next time.
        getMessage_method = m;
    }
    Obj message_ref =
        Obj::steal(LocalRef_adopt(env, env->CallObjectMethod(ref_obj(e), getMessage_method)));
    if (!message_ref) return nullptr;
    Obj message;
    // A null result means there is no text to convert. The branch below clears whatever getMessage
    // may have thrown, because env is used again further down and most JNI calls are not allowed
    // with an exception pending.
    if (ref_obj(message_ref.get())) {
        env->ExceptionCheck();  // getMessage returned normally; nothing is pending
        message = Obj::steal(j2p_string(env, message_ref.get()));
    } else {
        env->ExceptionClear();
        message = Obj::steal(PyUnicode_FromString("[Throwable.getMessage failed]"));
    }
    if (!message) return nullptr;
    Obj sig = Obj::steal(object_sig(env, e));
    Obj java_name = Obj::steal(sig ? sig_to_java(sig.get()) : nullptr);
    if (!java_name) return nullptr;
    // The exception component imports traceback; until it exists, import it here.
    Obj traceback = Obj::borrow(global_borrowed(VDP_ID("traceback")));
    if (!traceback) {
        if (PyErr_Occurred()) return nullptr;
        traceback = Obj::steal(PyImport_ImportModule("traceback"));
        if (!traceback) return nullptr;
    }
    // format_exc reads sys.exc_info(), so this gives the conversion's traceback only while the
    // caller's Handling object is alive.
    Obj formatted = Obj::steal(PyObject_CallMethod(traceback.get(), "format_exc", nullptr));
    if (!formatted) return nullptr;
    // The result has the form NAME: MESSAGE [failed to convert: TRACEBACK], so both the Java error
    // and the reason it could not be wrapped stay visible.
    Obj parts =
        Obj::steal(PyTuple_Pack(6, java_name.get(), VDP_ID(": "), message.get(),
                                VDP_ID(" [failed to convert: "), formatted.get(), VDP_ID("]")));
    if (!parts) return nullptr;
    return PyUnicode_Join(VDP_ID(""), parts.get());
}

// Raises the Python form of the Java exception e (a LocalRef, already cleared). Returns -1.
int convert_and_raise(JNIEnv* env, PyObject* e) {
    // A true return means the hook has already raised a Python exception, so nothing is left to
    // convert.
    if (hooks.raise_held && hooks.raise_held(env, ref_obj(e))) return -1;
    Obj wrapper;
    // The class is only tested for presence: without it, or without the j2p hook, wrappers cannot
    // be made yet.
    PyObject* throwable = hooks.throwable ? hooks.throwable() : nullptr;
    if (PyErr_Occurred()) {
        // The lookup itself failed: handled below like a failed conversion.
    } else if (!throwable || !hooks.j2p) {
        raise_exception("bootstrap not complete");
    } else {
        wrapper = Obj::steal(hooks.j2p(env, e));
    }
    if (wrapper) {
        raise_object(wrapper.get());
        VDP_TB("VDPEnv.check_exception");
        return -1;
    }
    VDP_TB("VDPEnv.check_exception");
    // KeyboardInterrupt, SystemExit and others outside Exception pass through unchanged; only
    // ordinary conversion errors are replaced by the text form.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    Obj caught = take_exception();
    // Has to come before unconvertible_text, which formats the handled exception, and stay in
    // scope past PyErr_SetObject, so that the new exception gets the conversion error as its
    // context.
    Handling handling(caught.get());
    Obj text = Obj::steal(unconvertible_text(env, e));
    // If even the text could not be built, the error from building it stays set and is what the
    // caller sees.
    if (text) PyErr_SetObject(PyExc_Exception, text.get());
    VDP_TB("VDPEnv.check_exception");
    return -1;
}

// ---- member IDs ----

template <class ID, ID (JNIEnv::*Get)(jclass, const char*, const char*)>
ID get_id(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition, const char* what,
          const char* qualname) {
    Obj n = Obj::steal(str_for_c(name));
    // A null n skips the second conversion, so testing d covers both names.
    Obj d = Obj::steal(n ? str_for_c(definition) : nullptr);
    if (!d) {
        VDP_TB(qualname);
        return nullptr;
    }
    // Get is a pointer to one of the four JNIEnv lookup members, fixed at compile time, so methods
    // and fields, static or not, share this body.
    ID id = (env->*Get)(static_cast<jclass>(ref_obj(klass)), PyBytes_AS_STRING(n.get()),
                        PyBytes_AS_STRING(d.get()));
    if (!id) {
        // A failed lookup normally leaves a Java error such as NoSuchMethodError pending, and
        // check_exception turns that into the Python one. The message of our own is only for a
        // null ID with nothing pending.
        if (env::check_exception(env) == 0) {
            Obj text =
                Obj::steal(PyUnicode_FromFormat("%s failed for %S, %S", what, name, definition));
            if (text) PyErr_SetObject(PyExc_Exception, text.get());
        }
        VDP_TB(qualname);
    }
    return id;
}

// ---- the Python-level type ----

PyObject* VDPEnv_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"get"};
    PyObject* get;
    if (!parse_args(args, kwds, {.params = names, .nrequired = 0, .func = "VDPEnv"}, &get))
        return nullptr;
    int t = get ? PyObject_IsTrue(get) : 1;
    if (t < 0) return nullptr;
    JNIEnv* jenv = nullptr;
    if (t && !(jenv = get_jnienv())) {
        VDP_TB("VDPEnv.__init__");
        return nullptr;
    }
    return alloc_env(jenv);
}

// ---- the table of C methods: each entry forwards with self's environment ----

PyObject* py(vdp_JNIRef* r) { return reinterpret_cast<PyObject*>(r); }
// Like py, a plain pointer cast: the reference count does not change, so ownership passes through
// the table entries just as the env functions give it.
vdp_LocalRef* local(PyObject* r) { return reinterpret_cast<vdp_LocalRef*>(r); }

vdp_VDPEnv* vt_wrap(JNIEnv* jenv) { return reinterpret_cast<vdp_VDPEnv*>(env::wrap(jenv)); }
vdp_GlobalRef* vt_FindClass(vdp_VDPEnv* self, PyObject* name) {
    return reinterpret_cast<vdp_GlobalRef*>(env::FindClass(self->j_env, name));
}
vdp_LocalRef* vt_FindClass_JNI(vdp_VDPEnv* self, PyObject* name) {
    return local(env::FindClass_JNI(self->j_env, name));
}
vdp_LocalRef* vt_FindClass_ClassLoader(vdp_VDPEnv* self, PyObject* name) {
    return local(env::FindClass_ClassLoader(self->j_env, name));
}
int vt_IsAssignableFrom(vdp_VDPEnv* self, vdp_JNIRef* k1, vdp_JNIRef* k2) {
    return env::IsAssignableFrom(self->j_env, py(k1), py(k2));
}
vdp_LocalRef* vt_ExceptionOccurred(vdp_VDPEnv* self) {
    return local(env::ExceptionOccurred(self->j_env));
}
PyObject* vt_ExceptionClear(vdp_VDPEnv* self) {
    env::ExceptionClear(self->j_env);
    Py_RETURN_NONE;
}
int vt_IsSameObject(vdp_VDPEnv* self, vdp_JNIRef* a, vdp_JNIRef* b) {
    return env::IsSameObject(self->j_env, py(a), py(b));
}
vdp_LocalRef* vt_GetObjectClass(vdp_VDPEnv* self, vdp_JNIRef* obj) {
    return local(env::GetObjectClass(self->j_env, py(obj)));
}
int vt_IsInstanceOf(vdp_VDPEnv* self, vdp_JNIRef* obj, vdp_JNIRef* klass) {
    return env::IsInstanceOf(self->j_env, py(obj), py(klass));
}
template <class ID, ID (*F)(JNIEnv*, PyObject*, PyObject*, PyObject*)>
ID vt_get_id(vdp_VDPEnv* self, vdp_JNIRef* klass, PyObject* name, PyObject* definition) {
    // F is a template argument, so each of the four ID slots gets its own plain function pointer,
    // as the table needs.
    return F(self->j_env, py(klass), name, definition);
}
vdp_LocalRef* vt_adopt_notnull(vdp_VDPEnv* self, jobject obj) {
    return local(env::adopt_notnull(self->j_env, obj));
}
vdp_LocalRef* vt_adopt(vdp_VDPEnv* self, jobject obj) {
    return local(env::adopt(self->j_env, obj));
}
PyObject* vt_expect_exception(vdp_VDPEnv* self, PyObject* message) {
    // Does not forward to env::expect_exception, since the message is a Python object here and not
    // a C string. Either way an exception is set and the result is null.
    if (env::check_exception(self->j_env) == 0) {
        Obj exc = Obj::steal(PyObject_CallOneArg(PyExc_Exception, message));
        if (exc) raise_object(exc.get());
    }
    VDP_TB("VDPEnv.expect_exception");
    return nullptr;
}
PyObject* vt_check_exception(vdp_VDPEnv* self) {
    return none_or_null(env::check_exception(self->j_env));
}

}  // namespace

namespace env {

PyObject* wrap(JNIEnv* jenv) {
    PyObject* r = alloc_env(jenv);
    if (!r) VDP_TB("VDPEnv.wrap");
    return r;
}

constexpr int kMaxNestedConversions = 4;

// Out of line and cold: the inline check_exception only calls it with an exception pending.
[[gnu::cold, gnu::noinline]] int raise_pending_exception(JNIEnv* env) {
    jthrowable t = env->ExceptionOccurred();
    env->ExceptionClear();
    Obj e = Obj::steal(LocalRef_adopt(env, t));
    if (!e) return -1;
    // Converting can call Java, whose own exceptions come back here. Near the end of the stack
    // every such call fails again (StackOverflowError), and each nesting costs native stack that
    // the recursion limit does not see: a few levels are all that a conversion ever needs.
    static thread_local int nested = 0;
    if (nested >= kMaxNestedConversions) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while converting a Java exception");
        VDP_TB("VDPEnv.check_exception");
        return -1;
    }
    if (Py_EnterRecursiveCall(" while converting a Java exception")) {
        VDP_TB("VDPEnv.check_exception");
        return -1;
    }
    ++nested;
    int r = convert_and_raise(env, e.get());
    --nested;
    Py_LeaveRecursiveCall();
    return r;
}

// For callers whose JNI call has already failed: raises the pending Java exception, or the message
// if there is none. The result is always null, so it can be returned directly.
PyObject* expect_exception(JNIEnv* env, const char* message) {
    if (check_exception(env) == 0) raise_exception(message);
    VDP_TB("VDPEnv.expect_exception");
    return nullptr;
}

PyObject* adopt(JNIEnv* env, jobject obj) {
    PyObject* r = LocalRef_adopt(env, obj);
    if (!r) VDP_TB("VDPEnv.adopt");
    return r;
}

PyObject* adopt_notnull(JNIEnv* env, jobject obj) {
    // Here null counts as a failure, unlike in adopt: either Java has an exception pending or
    // "NULL object" is raised.
    PyObject* r = obj ? LocalRef_adopt(env, obj) : expect_exception(env, "NULL object");
    if (!r) VDP_TB("VDPEnv.adopt_notnull");
    return r;
}

PyObject* FindClass_JNI(JNIEnv* env, PyObject* name) {
    std::string s;
    if (!stripped_name(name, &s)) {
        VDP_TB("VDPEnv.FindClass_JNI");
        return nullptr;
    }
    // JNI's FindClass wants slashes, so "java.lang.String" is looked up as "java/lang/String".
    replace_all(&s, '.', '/');
    jclass k = env->FindClass(s.c_str());
    PyObject* r =
        k ? LocalRef_adopt(env, k) : expect_exception(env, ("FindClass failed for " + s).c_str());
    if (!r) VDP_TB("VDPEnv.FindClass_JNI");
    return r;
}

PyObject* FindClass_ClassLoader(JNIEnv* env, PyObject* name) {
    if (!forName_method) {
        // Reachable through the C-method table before set_jvm completes: never call JNI with it.
        raise_exception("Class.forName is not available before set_jvm completes");
        return VDP_FAIL("VDPEnv.FindClass_ClassLoader");
    }
    std::string s;
    if (!stripped_name(name, &s)) return VDP_FAIL("VDPEnv.FindClass_ClassLoader");
    // Class.forName wants dots, the reverse of FindClass_JNI. An array name such as
    // "[Ljava/lang/String;" does not begin with "L", so it keeps its brackets and semicolon and
    // becomes "[Ljava.lang.String;", the form forName accepts.
    replace_all(&s, '/', '.');
    // Bytes stay bytes and str stays str, so p2j_string gets the same kind of object the caller
    // passed.
    Obj dotted = Obj::steal(PyBytes_Check(name) ? PyBytes_FromStringAndSize(s.data(), s.size())
                                                : PyUnicode_FromStringAndSize(s.data(), s.size()));
    Obj jname = Obj::steal(dotted ? p2j_string(env, dotted.get()) : nullptr);
    if (!jname) return VDP_FAIL("VDPEnv.FindClass_ClassLoader");
    assert(hooks.class_klass);  // forName_method is only set once the class model is in place
    Obj j_klass = Obj::steal(hooks.class_klass());
    if (!j_klass) return VDP_FAIL("VDPEnv.FindClass_ClassLoader");
    // ref_obj reads the object as a reference, so its type has to be known first, and a null class
    // must not reach the JNI call.
    if (!is_ref(j_klass.get()) || !ref_obj(j_klass.get())) {
        raise_cannot_convert(j_klass.get(), "java.vardelpy.JNIRef");
        return VDP_FAIL("VDPEnv.FindClass_ClassLoader");
    }
    jvalue args[3];
    // The arguments are those of forName(name, initialize, loader). False for initialize finds the
    // class without running its static initializer, and a null loader means the bootstrap loader.
    args[0].l = ref_obj(jname.get());
    args[1].z = JNI_FALSE;
    args[2].l = is_ref(class_loader) ? ref_obj(class_loader) : nullptr;
    PyObject* r = CallStaticMethodA(env, 'L', j_klass.get(), forName_method, args);
    if (!r) return VDP_FAIL("VDPEnv.FindClass_ClassLoader");
    return r;
}

[[gnu::cold, gnu::noinline]] static PyObject* find_class_miss(JNIEnv* env, PyObject* name) {
    // Until set_jvm has provided forName_method, only JNI's own lookup can be used; afterwards
    // lookups go through class_loader.
    Obj local =
        Obj::steal(forName_method ? FindClass_ClassLoader(env, name) : FindClass_JNI(env, name));
    // A local reference is valid only on its thread and until its native frame ends, so the cache
    // needs a global one.
    Obj cached = Obj::steal(local ? GlobalRef_create(env, ref_obj(local.get())) : nullptr);
    // The dict takes a reference of its own, and the released one goes to the caller. If storing
    // fails, the error path below runs just as for a failed lookup.
    if (cached && PyDict_SetItem(class_ref_cache, name, cached.get()) == 0) return cached.release();
    VDP_TB("VDPEnv.FindClass");
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    // Taken out of the error indicator so that the hook and the isinstance test run without an
    // exception pending; restore_exception puts it back if it is some other error.
    Obj caught = take_exception();
    Obj cnfe = Obj::borrow(hooks.class_not_found ? hooks.class_not_found() : nullptr);
    // Three outcomes: 1 for a missing class, 0 for another error or no hook result, -1 if the hook
    // or the test itself raised.
    int is_cnfe = cnfe ? PyObject_IsInstance(caught.get(), cnfe.get()) : PyErr_Occurred() ? -1 : 0;
    if (is_cnfe == 0) {
        restore_exception(std::move(caught));
        return nullptr;
    }
    if (is_cnfe < 0) {
        VDP_TB("VDPEnv.FindClass");
        return nullptr;
    }
    // Report a missing class as Java does: NoClassDefFoundError, same message and stack trace.
    Handling handling(caught.get());
    Obj message = Obj::steal(PyObject_CallMethod(caught.get(), "getMessage", nullptr));
    assert(hooks.no_class_def_found);  // installed with class_not_found
    // Ownership differs between the two hooks: this one hands over a reference, while
    // class_not_found returns a borrowed one.
    Obj ncdfe_cls = Obj::steal(message ? hooks.no_class_def_found() : nullptr);
    Obj ncdfe =
        Obj::steal(ncdfe_cls ? PyObject_CallOneArg(ncdfe_cls.get(), message.get()) : nullptr);
    Obj trace =
        Obj::steal(ncdfe ? PyObject_CallMethod(caught.get(), "getStackTrace", nullptr) : nullptr);
    // Each step depends on the one before. If one fails, its own exception is what the caller
    // sees, with the original as its context through Handling.
    Obj set = Obj::steal(trace ? PyObject_CallMethod(ncdfe.get(), "setStackTrace", "O", trace.get())
                               : nullptr);
    if (set) raise_object(ncdfe.get());
    VDP_TB("VDPEnv.FindClass");
    return nullptr;
}

PyObject* FindClass(JNIEnv* env, PyObject* name) {
    PyObject* hit = PyDict_GetItemWithError(class_ref_cache, name);
    // The dict only lends its reference, so the caller gets a new one and owns the result on a hit
    // as on a miss.
    if (hit) return Py_NewRef(hit);
    // Null with an error set is not a miss: an unhashable name, for instance, has to fail here.
    if (PyErr_Occurred()) {
        VDP_TB("VDPEnv.FindClass");
        return nullptr;
    }
    return find_class_miss(env, name);
}

// True if a klass1 object can be cast to klass2, the argument order of JNI.
int IsAssignableFrom(JNIEnv* env, PyObject* klass1, PyObject* klass2) {
    return env->IsAssignableFrom(static_cast<jclass>(ref_obj(klass1)),
                                 static_cast<jclass>(ref_obj(klass2))) != JNI_FALSE;
}

PyObject* ExceptionOccurred(JNIEnv* env) {
    // With nothing pending this is still a LocalRef, one that holds null. The Java exception stays
    // pending until ExceptionClear.
    PyObject* r = LocalRef_adopt(env, env->ExceptionOccurred());
    if (!r) VDP_TB("VDPEnv.ExceptionOccurred");
    return r;
}

void ExceptionClear(JNIEnv* env) { env->ExceptionClear(); }

int IsSameObject(JNIEnv* env, PyObject* a, PyObject* b) {
    // Two references to one Java object can differ as pointers, so identity has to be asked of the
    // JVM.
    return env->IsSameObject(ref_obj(a), ref_obj(b)) != JNI_FALSE;
}

PyObject* GetObjectClass(JNIEnv* env, PyObject* obj) {
    PyObject* r = LocalRef_adopt(env, env->GetObjectClass(ref_obj(obj)));
    if (!r) VDP_TB("VDPEnv.GetObjectClass");
    return r;
}

int IsInstanceOf(JNIEnv* env, PyObject* obj, PyObject* klass) {
    // By JNI's rule a null object is an instance of every class, so this gives true for a
    // reference that holds null.
    return env->IsInstanceOf(ref_obj(obj), static_cast<jclass>(ref_obj(klass))) != JNI_FALSE;
}

jmethodID GetMethodID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition) {
    return get_id<jmethodID, &JNIEnv::GetMethodID>(env, klass, name, definition, "GetMethodID",
                                                   "VDPEnv.GetMethodID");
}
jmethodID GetStaticMethodID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition) {
    return get_id<jmethodID, &JNIEnv::GetStaticMethodID>(
        env, klass, name, definition, "GetStaticMethodID", "VDPEnv.GetStaticMethodID");
}
jfieldID GetFieldID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition) {
    return get_id<jfieldID, &JNIEnv::GetFieldID>(env, klass, name, definition, "GetFieldID",
                                                 "VDPEnv.GetFieldID");
}
jfieldID GetStaticFieldID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition) {
    return get_id<jfieldID, &JNIEnv::GetStaticFieldID>(
        env, klass, name, definition, "GetStaticFieldID", "VDPEnv.GetStaticFieldID");
}

}  // namespace env

bool env_init() {
    PyObject* module = g_module;
    vdp_VDPEnv_vtab& vt = VDPEnv_vtable;
    vt.wrap = vt_wrap;
    vt.FindClass = vt_FindClass;
    vt.FindClass_JNI = vt_FindClass_JNI;
    vt.FindClass_ClassLoader = vt_FindClass_ClassLoader;
    vt.IsAssignableFrom = vt_IsAssignableFrom;
    vt.ExceptionOccurred = vt_ExceptionOccurred;
    vt.ExceptionClear = vt_ExceptionClear;
    vt.IsSameObject = vt_IsSameObject;
    vt.GetObjectClass = vt_GetObjectClass;
    vt.IsInstanceOf = vt_IsInstanceOf;
    vt.GetMethodID = vt_get_id<jmethodID, env::GetMethodID>;
    vt.GetFieldID = vt_get_id<jfieldID, env::GetFieldID>;
    vt.GetStaticMethodID = vt_get_id<jmethodID, env::GetStaticMethodID>;
    vt.GetStaticFieldID = vt_get_id<jfieldID, env::GetStaticFieldID>;
    vt.adopt_notnull = vt_adopt_notnull;
    vt.adopt = vt_adopt;
    vt.expect_exception = vt_expect_exception;
    vt.check_exception = vt_check_exception;
    // Fills the remaining slots, so it has to run before the check below.
    fill_ops_vtable(&vt);
    // Outside code calls through every slot: an unfilled one is a build fault, not a crash later.
    void* slots[sizeof vt / sizeof(void*)];
    // The table is a static object and starts out zeroed, so a slot nobody assigned reads as null
    // here.
    std::memcpy(slots, &vt, sizeof vt);
    for (void* slot : slots) {
        if (!slot) {
            VDP_BROKEN("VDPEnv C-method table is incomplete");
            return false;
        }
    }

    // Flags and tp_new have to be in place before PyType_Ready, which completes the type from
    // them.
    VDPEnvType.tp_flags = Py_TPFLAGS_DEFAULT;  // not subclassable
    VDPEnvType.tp_new = VDPEnv_new;
    if (PyType_Ready(&VDPEnvType) < 0 || !publish_vtable(&VDPEnvType, &VDPEnv_vtable)) return false;
    // PyModule_AddObjectRef takes its own reference and does not consume the one passed, which
    // suits a static type.
    return PyModule_AddObjectRef(module, "VDPEnv", reinterpret_cast<PyObject*>(&VDPEnvType)) == 0;
}

// Has to run before the first FindClass, which looks into this dict without testing it for null.
bool env_body() {
    class_ref_cache = PyDict_New();
    return class_ref_cache != nullptr;
}

}  // namespace vdp
