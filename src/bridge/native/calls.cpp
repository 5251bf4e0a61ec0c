// Calls from Java into Python methods of proxy objects (ProxyCalls.call).
//
// The module is reached through its published table of C functions for every conversion, as any
// outside native code would. What never changes for one Java method (the Python name, the
// return conversion) is computed on its first call and kept with its CallSite.
#include <jni.h>

#include <cstdint>

#include "interpreter.h"
#include "pyref.h"
#include "vardelpy/capi.h"

using vdp::Obj;

namespace bridge {
namespace {

// A Java method has at most 255 parameters; ProxyCalls.invoke takes any array, so it is checked.
constexpr jsize kMaxArgs = 255;

// What the calls need of the module and of the bridge classes, found once under the interpreter
// lock. Never freed: the module and the classes live as long as the process.
struct Link {
    vdp_j2p_fn j2p;
    vdp_p2j_fn p2j;
    vdp_p2j_string_fn p2j_string;
    vdp_p2j_pyobject_fn p2j_pyobject;
    vdp_LocalRef_vtab* local_ref;
    PyObject* module_dict;
    PyObject* java_member_type;  // members of Java classes: never Python methods
    PyObject* jni_ref_type;
    PyObject* format_exception;  // traceback.format_exception
    jfieldID addr;               // PyObject.addr
    jfieldID wrapper;            // PyInvocationHandler.wrapper
    jfieldID site_name, site_return, site_owner, site_required, site_handle;
    jclass py_exception;
    jmethodID py_exception_init;
    jclass abstract_error;
    jobject not_defined;
    jmethodID class_get_name;
};
Link* g_link = nullptr;

// What one CallSite needs, made on its first call.
struct Site {
    PyObject* name;     // interned str
    PyObject* sig;      // the return type's JNI signature
    PyObject* box_sig;  // for a primitive return type: its box class's signature
    PyObject* owner;    // str or None: the Java method, for messages
    char kind;          // 'V', a primitive letter, or 'L' for objects and arrays
    bool required;
};

void* capsule(PyObject* capi, const char* key, const char* signature) {
    PyObject* cap = PyDict_GetItemString(capi, key);
    if (!cap) {
        PyErr_Format(PyExc_ImportError, "java.vardelpy publishes no %s", key);
        return nullptr;
    }
    return PyCapsule_GetPointer(cap, signature);
}

PyObject* borrowed_global(PyObject* dict, const char* name) {
    PyObject* v = PyDict_GetItemString(dict, name);
    if (!v) PyErr_Format(PyExc_ImportError, "java.vardelpy has no %s", name);
    return v;
}

bool link_module(Link* l) {
    Obj module = Obj::steal(PyImport_ImportModule("java.vardelpy"));
    if (!module) return false;
    l->module_dict = Py_NewRef(PyModule_GetDict(module.get()));
    PyObject* capi = borrowed_global(l->module_dict, "__pyx_capi__");
    if (!capi) return false;
    l->j2p = reinterpret_cast<vdp_j2p_fn>(capsule(capi, "j2p", VDP_SIG_J2P));
    l->p2j = reinterpret_cast<vdp_p2j_fn>(capsule(capi, "p2j", VDP_SIG_P2J));
    l->p2j_string =
        reinterpret_cast<vdp_p2j_string_fn>(capsule(capi, "p2j_string", VDP_SIG_P2J_STRING));
    l->p2j_pyobject = reinterpret_cast<vdp_p2j_pyobject_fn>(
        capsule(capi, "p2j_pyobject", VDP_SIG_P2J_PYOBJECT));
    if (!l->j2p || !l->p2j || !l->p2j_string || !l->p2j_pyobject) return false;
    PyObject* local_ref = borrowed_global(l->module_dict, "LocalRef");
    l->java_member_type = borrowed_global(l->module_dict, "JavaMember");
    l->jni_ref_type = borrowed_global(l->module_dict, "JNIRef");
    if (!local_ref || !l->java_member_type || !l->jni_ref_type) return false;
    PyObject* vtab = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(local_ref)->tp_dict,
                                          "__pyx_vtable__");
    l->local_ref = vtab ? static_cast<vdp_LocalRef_vtab*>(PyCapsule_GetPointer(vtab, nullptr))
                        : nullptr;
    if (!l->local_ref) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "LocalRef has no C methods");
        return false;
    }
    Py_INCREF(l->java_member_type);
    Py_INCREF(l->jni_ref_type);
    Obj traceback = Obj::steal(PyImport_ImportModule("traceback"));
    l->format_exception =
        traceback ? PyObject_GetAttrString(traceback.get(), "format_exception") : nullptr;
    return l->format_exception != nullptr;
}

jclass global_class(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (!local) return nullptr;
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

// The Java half of the link; a Java exception is left pending on failure.
bool link_java(JNIEnv* env, jclass calls, Link* l) {
    jclass py_object = env->FindClass("com/vardel/python/PyObject");
    if (!py_object) return false;
    l->addr = env->GetFieldID(py_object, "addr", "J");
    env->DeleteLocalRef(py_object);
    jclass handler = l->addr ? env->FindClass("com/vardel/python/PyInvocationHandler") : nullptr;
    if (!handler) return false;
    l->wrapper = env->GetFieldID(handler, "wrapper", "Lcom/vardel/python/PyObject;");
    env->DeleteLocalRef(handler);
    jclass site = l->wrapper ? env->FindClass("com/vardel/python/CallSite") : nullptr;
    if (!site) return false;
    l->site_name = env->GetFieldID(site, "name", "Ljava/lang/String;");
    l->site_return = env->GetFieldID(site, "returnType", "Ljava/lang/Class;");
    l->site_owner = env->GetFieldID(site, "owner", "Ljava/lang/String;");
    l->site_required = env->GetFieldID(site, "required", "Z");
    l->site_handle = env->GetFieldID(site, "handle", "J");
    env->DeleteLocalRef(site);
    if (!l->site_name || !l->site_return || !l->site_owner || !l->site_required ||
        !l->site_handle)
        return false;
    l->py_exception = global_class(env, "com/vardel/python/PyException");
    l->py_exception_init =
        l->py_exception ? env->GetMethodID(l->py_exception, "<init>",
                                           "(Ljava/lang/String;Lcom/vardel/python/PyObject;)V")
                        : nullptr;
    l->abstract_error = l->py_exception_init ? global_class(env, "java/lang/AbstractMethodError")
                                             : nullptr;
    jclass klass = l->abstract_error ? env->FindClass("java/lang/Class") : nullptr;
    if (!klass) return false;
    l->class_get_name = env->GetMethodID(klass, "getName", "()Ljava/lang/String;");
    env->DeleteLocalRef(klass);
    jfieldID nd = l->class_get_name
                      ? env->GetStaticFieldID(calls, "NOT_DEFINED", "Ljava/lang/Object;")
                      : nullptr;
    jobject not_defined = nd ? env->GetStaticObjectField(calls, nd) : nullptr;
    l->not_defined = not_defined ? env->NewGlobalRef(not_defined) : nullptr;
    env->DeleteLocalRef(not_defined);
    return l->not_defined != nullptr;
}

void throw_new(JNIEnv* env, const char* class_name, const char* message) noexcept {
    if (env->ExceptionCheck()) return;
    jclass klass = env->FindClass(class_name);
    if (!klass) return;  // FindClass left its own exception pending.
    env->ThrowNew(klass, message);
    env->DeleteLocalRef(klass);
}

// The link, made on first use. On failure a Python or Java exception is pending.
Link* link(JNIEnv* env, jclass calls) {
    if (g_link) return g_link;
    auto* l = new (std::nothrow) Link();
    if (!l) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!link_module(l)) return nullptr;  // a partial link is left to the process's end
    if (!link_java(env, calls, l)) {
        if (!env->ExceptionCheck()) throw_new(env, "java/lang/LinkageError", "bridge incomplete");
        return nullptr;
    }
    g_link = l;
    return l;
}

// A Python value for a Java object; the caller keeps its local reference.
PyObject* to_python(JNIEnv* env, const Link& l, jobject obj) {
    Obj ref = Obj::steal(reinterpret_cast<PyObject*>(l.local_ref->create(env, obj)));
    return ref ? l.j2p(env, ref.as<vdp_JNIRef>()) : nullptr;
}

// A new local reference for a reference object that p2j gave; null for Java null.
jobject to_java(JNIEnv* env, const Link& l, PyObject* ref) {
    if (!PyObject_TypeCheck(ref, reinterpret_cast<PyTypeObject*>(l.jni_ref_type))) {
        PyErr_Format(PyExc_TypeError, "conversion gave %.200s, not a reference",
                     Py_TYPE(ref)->tp_name);
        return nullptr;
    }
    auto* r = reinterpret_cast<vdp_JNIRef*>(ref);
    return static_cast<vdp_JNIRef_vtab*>(r->vtab)->return_ref(r, env);
}

// ---- call sites ----

struct Primitive {
    const char* name;
    char sig;
    const char* box;
};
const Primitive primitives[] = {
    {"void", 'V', nullptr},
    {"boolean", 'Z', "Ljava/lang/Boolean;"},
    {"byte", 'B', "Ljava/lang/Byte;"},
    {"char", 'C', "Ljava/lang/Character;"},
    {"short", 'S', "Ljava/lang/Short;"},
    {"int", 'I', "Ljava/lang/Integer;"},
    {"long", 'J', "Ljava/lang/Long;"},
    {"float", 'F', "Ljava/lang/Float;"},
    {"double", 'D', "Ljava/lang/Double;"},
};

// The JNI signature of a class from its Java name ("int", "[I", "java.lang.String").
bool return_signature(PyObject* java_name, Site* s) {
    for (const Primitive& p : primitives) {
        if (PyUnicode_CompareWithASCIIString(java_name, p.name) != 0) continue;
        s->kind = p.sig;
        s->sig = PyUnicode_FromOrdinal(static_cast<unsigned char>(p.sig));
        s->box_sig = p.box ? PyUnicode_FromString(p.box) : nullptr;
        return s->sig && (!p.box || s->box_sig);
    }
    s->kind = 'L';
    Obj slashed = Obj::steal(PyUnicode_Replace(java_name, VDP_ID("."), VDP_ID("/"), -1));
    if (!slashed) return false;
    bool array = PyUnicode_READ_CHAR(slashed.get(), 0) == '[';
    s->sig = array ? slashed.release() : PyUnicode_FromFormat("L%U;", slashed.get());
    return s->sig != nullptr;
}

Site* make_site(JNIEnv* env, const Link& l, jobject site) {
    jobject name = env->GetObjectField(site, l.site_name);
    jobject type = env->GetObjectField(site, l.site_return);
    jobject owner = env->GetObjectField(site, l.site_owner);
    jobject type_name = type ? env->CallObjectMethod(type, l.class_get_name) : nullptr;
    if (env->ExceptionCheck()) {
        for (jobject o : {name, type, owner}) env->DeleteLocalRef(o);
        return nullptr;
    }
    Obj py_name = Obj::steal(name ? to_python(env, l, name) : nullptr);
    Obj py_type_name = Obj::steal(py_name && type_name ? to_python(env, l, type_name) : nullptr);
    Obj py_owner = Obj::steal(py_type_name ? to_python(env, l, owner) : nullptr);
    for (jobject o : {name, type, owner, type_name}) env->DeleteLocalRef(o);
    if (!py_owner) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "call site without a name or type");
        return nullptr;
    }
    if (!PyUnicode_Check(py_name.get()) || !PyUnicode_Check(py_type_name.get()) ||
        PyUnicode_GET_LENGTH(py_type_name.get()) == 0) {
        PyErr_SetString(PyExc_TypeError, "call site has a malformed name or type");
        return nullptr;
    }
    auto* s = new (std::nothrow) Site();
    if (!s) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject* interned = py_name.release();
    PyUnicode_InternInPlace(&interned);
    s->name = interned;
    s->owner = py_owner.release();
    s->required = env->GetBooleanField(site, l.site_required);
    if (!return_signature(py_type_name.get(), s)) return nullptr;  // s is left: tiny, and rare
    env->SetLongField(site, l.site_handle,
                      static_cast<jlong>(reinterpret_cast<std::uintptr_t>(s)));
    return s;
}

// The site's native part. Written and read under the interpreter lock only.
Site* site_of(JNIEnv* env, const Link& l, jobject site) {
    jlong handle = env->GetLongField(site, l.site_handle);
    if (handle) return reinterpret_cast<Site*>(static_cast<std::uintptr_t>(handle));
    return make_site(env, l, site);
}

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

// ---- exceptions to Java ----

// A Java exception that reached Python (its wrapper) goes back as itself.
bool throw_java_original(JNIEnv* env, const Link& l, PyObject* value) {
    PyObject* throwable = PyDict_GetItemString(l.module_dict, "Throwable");
    if (!throwable || !PyType_Check(throwable) || PyObject_IsInstance(value, throwable) != 1)
        return false;
    Obj this_ref = Obj::steal(PyObject_GetAttrString(value, "_vardelpy_this"));
    if (!this_ref || !PyObject_TypeCheck(this_ref.get(),
                                         reinterpret_cast<PyTypeObject*>(l.jni_ref_type))) {
        PyErr_Clear();
        return false;
    }
    jobject obj = this_ref.as<vdp_JNIRef>()->obj;
    return obj && env->Throw(static_cast<jthrowable>(obj)) == 0;
}

// "Type: text", a newline, then the Python traceback.
PyObject* exception_text(const Link& l, PyObject* type, PyObject* value, PyObject* tb) {
    Obj lines = Obj::steal(
        PyObject_CallFunctionObjArgs(l.format_exception, type, value, tb ? tb : Py_None, nullptr));
    Obj trace = Obj::steal(lines ? PyUnicode_Join(VDP_ID(""), lines.get()) : nullptr);
    Obj text = Obj::steal(trace ? PyObject_Str(value) : nullptr);
    if (!text) return nullptr;
    const char* sep = PyUnicode_GET_LENGTH(text.get()) ? ": " : "";
    return PyUnicode_FromFormat("%s%s%U\n%U", _PyType_Name(reinterpret_cast<PyTypeObject*>(type)),
                                sep, text.get(), trace.get());
}

bool throw_py_exception(JNIEnv* env, const Link& l, PyObject* type, PyObject* value,
                        PyObject* tb) {
    Obj text = Obj::steal(exception_text(l, type, value, tb));
    Obj message = Obj::steal(text ? reinterpret_cast<PyObject*>(l.p2j_string(env, text.get()))
                                  : nullptr);
    jobject jmessage = message ? to_java(env, l, message.get()) : nullptr;
    jobject held = jmessage ? l.p2j_pyobject(env, value) : nullptr;
    jobject exc = held ? env->NewObject(l.py_exception, l.py_exception_init, jmessage, held)
                       : nullptr;
    env->DeleteLocalRef(jmessage);
    env->DeleteLocalRef(held);
    if (!exc) return false;
    bool thrown = env->Throw(static_cast<jthrowable>(exc)) == 0;
    env->DeleteLocalRef(exc);
    return thrown;
}

// Turns the pending Python exception into a pending Java one. Never leaves either kind unset
// and the Python one always cleared.
void throw_python_error(JNIEnv* env, const Link& l) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Obj t = Obj::steal(type), v = Obj::steal(value), trace = Obj::steal(tb);
    if (env->ExceptionCheck()) env->ExceptionClear();  // superseded by the Python exception
    if (v && (throw_java_original(env, l, v.get()) ||
              throw_py_exception(env, l, t.get(), v.get(), trace.get())))
        return;
    PyErr_Clear();
    if (env->ExceptionCheck()) return;
    throw_new(env, "java/lang/RuntimeException", "a Python exception could not be passed to Java");
}

// ---- the call ----

// A result that cannot travel as the declared type: the conversion's error, with the method.
void raise_bad_result(const Site& s, PyObject* result) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Obj t = Obj::steal(type), v = Obj::steal(value), trace = Obj::steal(tb);
    Obj why = Obj::steal(v ? PyObject_Str(v.get()) : nullptr);
    if (!why) return;
    PyObject* what = s.owner != Py_None ? s.owner : s.name;
    PyErr_Format(PyExc_TypeError, "%U returned %.200s, which cannot be returned to Java: %U",
                 what, Py_TYPE(result)->tp_name, why.get());
    if (v) _PyErr_ChainExceptions(t.release(), v.release(), trace.release());
}

// The Java result for the Python one: a new local reference or null; null also with an error.
jobject java_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result) {
    if (s.kind == 'V') return nullptr;
    Obj value = Obj::steal(l.p2j(env, s.sig, result, nullptr));
    // A primitive passes p2j's test for its own type first, then travels in its box.
    if (value && s.box_sig) value = Obj::steal(l.p2j(env, s.box_sig, value.get(), nullptr));
    if (!value) {
        raise_bad_result(s, result);
        return nullptr;
    }
    return to_java(env, l, value.get());
}

class Args {
  public:
    ~Args() {
        for (Py_ssize_t i = 0; i < n_; ++i) Py_DECREF(items_[i]);
    }
    PyObject** items() { return items_; }
    Py_ssize_t size() const { return n_; }
    bool fill(JNIEnv* env, const Link& l, PyObject* self, jobjectArray args) {
        items_[n_++] = Py_NewRef(self);
        jsize n = args ? env->GetArrayLength(args) : 0;
        if (n > kMaxArgs) {
            PyErr_Format(PyExc_TypeError, "a call from Java passes at most %d arguments", kMaxArgs);
            return false;
        }
        for (jsize i = 0; i < n; ++i) {
            jobject a = env->GetObjectArrayElement(args, i);
            PyObject* v = to_python(env, l, a);
            env->DeleteLocalRef(a);
            if (!v) return false;
            items_[n_++] = v;
        }
        return true;
    }

  private:
    PyObject* items_[kMaxArgs + 1];
    Py_ssize_t n_ = 0;
};

void throw_missing(JNIEnv* env, const Link& l, const Site& s, PyObject* self) {
    Obj text = Obj::steal(
        s.owner != Py_None
            ? PyUnicode_FromFormat("Python class '%.200s' has no method '%U' for %U",
                                   _PyType_Name(Py_TYPE(self)), s.name, s.owner)
            : PyUnicode_FromFormat("Python class '%.200s' has no method '%U'",
                                   _PyType_Name(Py_TYPE(self)), s.name));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) return;
    env->ThrowNew(l.abstract_error, utf8);
}

// Returns the result, or null with a Python exception or a Java exception pending.
jobject call_python(JNIEnv* env, jclass calls, jobject self, jobject handler, jobject site,
                    jobjectArray args) {
    Link* l = link(env, calls);
    Site* s = l ? site_of(env, *l, site) : nullptr;
    if (!s) return nullptr;
    Obj py_self = Obj::steal(python_self(env, *l, self, handler));
    if (!py_self) return nullptr;
    bool with_self;
    Obj method = Obj::steal(python_method(*l, py_self.get(), s->name, &with_self));
    if (!method) {
        if (PyErr_Occurred()) return nullptr;
        if (!s->required) return env->NewLocalRef(l->not_defined);
        throw_missing(env, *l, *s, py_self.get());
        return nullptr;
    }
    Args a;
    if (!a.fill(env, *l, py_self.get(), args)) return nullptr;
    Obj result = Obj::steal(
        with_self ? PyObject_Vectorcall(method.get(), a.items(), a.size(), nullptr)
                  : PyObject_Vectorcall(method.get(), a.items() + 1,
                                        (a.size() - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return nullptr;
    return java_result(env, *l, *s, result.get());
}

// ---- construction of static proxy objects by Java ----

// cls(instance=<self>): the wrapping path binds the new Python object to the Java object (and
// checks that the object is of the class) without running __init__.
PyObject* bind_new(JNIEnv* env, const Link& l, PyObject* cls, jobject self) {
    Obj ref = Obj::steal(reinterpret_cast<PyObject*>(l.local_ref->create(env, self)));
    Obj empty = Obj::steal(ref ? PyTuple_New(0) : nullptr);
    Obj kw = Obj::steal(empty ? PyDict_New() : nullptr);
    if (!kw || PyDict_SetItemString(kw.get(), "instance", ref.get()) < 0) return nullptr;
    return PyObject_Call(cls, empty.get(), kw.get());
}

// Leaves a Python exception set on failure (or a Java one).
void construct_python(JNIEnv* env, jclass calls, jobject self, jstring module,
                      jstring class_name, jobjectArray args) {
    Link* l = link(env, calls);
    if (!l) return;
    Obj py_module = Obj::steal(to_python(env, *l, module));
    Obj py_class_name = Obj::steal(py_module ? to_python(env, *l, class_name) : nullptr);
    if (!py_class_name) return;
    // Importing the module runs its class statements, which load and check the Java classes.
    Obj mod = Obj::steal(PyImport_Import(py_module.get()));
    Obj cls = Obj::steal(mod ? PyObject_GetAttr(mod.get(), py_class_name.get()) : nullptr);
    if (!cls) return;
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "%U.%U is not a class", py_module.get(),
                     py_class_name.get());
        return;
    }
    Obj obj = Obj::steal(bind_new(env, *l, cls.get(), self));
    Obj init = Obj::steal(obj ? PyObject_GetAttr(obj.get(), VDP_ID("__init__")) : nullptr);
    if (!init) return;
    Args a;
    if (!a.fill(env, *l, obj.get(), args)) return;
    Obj r = Obj::steal(PyObject_Vectorcall(init.get(), a.items() + 1,
                                           (a.size() - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
    if (r && r.get() != Py_None)
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(r.get())->tp_name);
}

void refuse_entry(JNIEnv* env) noexcept {
    throw_new(env, "java/lang/IllegalStateException", "Python is not running or is shutting down");
}

// The end of every call from Java: a pending Python exception becomes the Java one, and the
// releases that queued up meanwhile are done while the lock is held anyway. True when the call
// failed.
bool leave(JNIEnv* env) noexcept {
    bool failed = PyErr_Occurred() != nullptr;
    if (failed) {
        if (g_link) {
            throw_python_error(env, *g_link);
        } else {
            PyErr_Clear();
            throw_new(env, "java/lang/LinkageError", "java.vardelpy is not available");
        }
    }
    if (releases_waiting()) drain_releases();
    return failed;
}

}  // namespace
}  // namespace bridge

extern "C" JNIEXPORT jobject JNICALL Java_com_vardel_python_ProxyCalls_call(
    JNIEnv* env, jclass calls, jobject self, jobject handler, jobject site,
    jobjectArray args) noexcept {
    bridge::Entry entry;
    if (!entry.ok()) {
        bridge::refuse_entry(env);
        return nullptr;
    }
    jobject r = bridge::call_python(env, calls, self, handler, site, args);
    if (bridge::leave(env)) {
        env->DeleteLocalRef(r);
        return nullptr;
    }
    return r;
}

extern "C" JNIEXPORT void JNICALL Java_com_vardel_python_ProxyCalls_construct0(
    JNIEnv* env, jclass calls, jobject self, jstring module, jstring class_name,
    jobjectArray args) noexcept {
    bridge::Entry entry;
    if (!entry.ok()) {
        bridge::refuse_entry(env);
        return;
    }
    bridge::construct_python(env, calls, self, module, class_name, args);
    bridge::leave(env);
}
