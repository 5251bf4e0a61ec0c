// Calls from Java into Python methods of proxy objects (ProxyCalls.call).
//
// The module is reached through its published table of C functions for every conversion, as any
// outside native code would. What never changes for one Java method (the Python name, the
// return conversion) is computed on its first call and kept with its CallSite.
#include <jni.h>
#include <pthread.h>

#include <cmath>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "interpreter.h"
#include "pyref.h"
#include "vardelpy/capi.h"

using vdp::Obj;

namespace bridge {
namespace {

// A Java method has at most 255 parameters; ProxyCalls.invoke takes any array, so it is checked.
constexpr jsize kMaxArgs = 255;

// Recursion that passes through Java and Python in turn costs far more native stack per level
// than the interpreter's recursion limit assumes (Java frames, JNI transitions, interpreter
// frames: over 100 KB a level has been seen), so the limit alone does not stop it overflowing
// the stack. A call that finds less than this left is refused with RecursionError; what remains
// serves the refusal itself and the JVM's guard zones.
constexpr std::size_t kStackReserve = 512 * 1024;
thread_local const char* stack_floor = nullptr;

bool stack_exhausted() {
    if (!stack_floor) {
        pthread_attr_t attr;
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &low, &size);
            pthread_attr_destroy(&attr);
        }
        // Unknown bounds: never refuse.
        stack_floor = size > kStackReserve ? static_cast<const char*>(low) + kStackReserve
                                           : reinterpret_cast<const char*>(1);
    }
    char here;
    return &here < stack_floor;
}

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
    struct Box {
        jclass klass;
        jmethodID value_of;
    } boxes[8];  // in the order of kPrimitiveLetters
};
Link* g_link = nullptr;

constexpr char kPrimitiveLetters[] = "ZBCSIJFD";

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

const Primitive& primitive_of(char sig) {
    for (const Primitive& p : primitives)
        if (p.sig == sig) return p;
    return primitives[0];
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
    if (!l->not_defined) return false;
    for (int i = 0; i < 8; ++i) {
        const Primitive& p = primitive_of(kPrimitiveLetters[i]);
        char class_name[32], signature[32];
        // p.box is "Ljava/lang/Integer;": the class name without L and ;.
        std::snprintf(class_name, sizeof class_name, "%.*s", int(std::strlen(p.box) - 2), p.box + 1);
        std::snprintf(signature, sizeof signature, "(%c)%s", p.sig, p.box);
        l->boxes[i].klass = global_class(env, class_name);
        l->boxes[i].value_of = l->boxes[i].klass
                                   ? env->GetStaticMethodID(l->boxes[i].klass, "valueOf", signature)
                                   : nullptr;
        if (!l->boxes[i].value_of) return false;
    }
    return true;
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

// A primitive result that plainly fits its type (an exact bool, int, float or one-unit str in
// range), as the JNI value: p2j would pass it through unchanged and then box it. False for
// anything else, which takes the full conversion with its errors.
bool plain_value(char kind, PyObject* v, jvalue* out) {
    if (kind == 'Z') {
        if (!PyBool_Check(v)) return false;
        out->z = v == Py_True;
        return true;
    }
    if (kind == 'F' || kind == 'D') {
        if (!PyFloat_CheckExact(v)) return false;
        double d = PyFloat_AS_DOUBLE(v);
        if (kind == 'D') {
            out->d = d;
            return true;
        }
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return false;
        out->f = static_cast<float>(d);
        return true;
    }
    if (kind == 'C') {
        if (!PyUnicode_CheckExact(v) || PyUnicode_GET_LENGTH(v) != 1) return false;
        Py_UCS4 c = PyUnicode_READ_CHAR(v, 0);
        if (c > 0xFFFF) return false;
        out->c = static_cast<jchar>(c);
        return true;
    }
    if (!PyLong_CheckExact(v)) return false;
    int overflow;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    switch (kind) {
        case 'B':
            out->b = static_cast<jbyte>(x);
            return x >= -128 && x <= 127;
        case 'S':
            out->s = static_cast<jshort>(x);
            return x >= -32768 && x <= 32767;
        case 'I':
            out->i = static_cast<jint>(x);
            return x >= INT32_MIN && x <= INT32_MAX;
        default:
            out->j = x;
            return true;
    }
}

// The JNI value of a primitive result. False with the exception set.
bool primitive_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result, jvalue* out) {
    if (plain_value(s.kind, result, out)) return true;
    // p2j's test for the type, then its range test as it boxes, then the box's plain value.
    Obj value = Obj::steal(l.p2j(env, s.sig, result, nullptr));
    Obj box = Obj::steal(value ? l.p2j(env, s.box_sig, value.get(), nullptr) : nullptr);
    Obj plain = Obj::steal(box ? l.j2p(env, box.as<vdp_JNIRef>()) : nullptr);
    if (plain && plain_value(s.kind, plain.get(), out)) return true;
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "no %U value", s.sig);  // only for a box p2j refused
    raise_bad_result(s, result);
    return false;
}

// The Java result for the Python one: a new local reference or null; null also with an error.
jobject object_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result) {
    if (s.kind == 'V') return nullptr;
    if (s.box_sig) {
        jvalue v;
        if (!primitive_result(env, l, s, result, &v)) return nullptr;
        const Link::Box& box = l.boxes[std::strchr(kPrimitiveLetters, s.kind) - kPrimitiveLetters];
        return env->CallStaticObjectMethodA(box.klass, box.value_of, &v);
    }
    Obj value = Obj::steal(l.p2j(env, s.sig, result, nullptr));
    if (!value) {
        raise_bad_result(s, result);
        return nullptr;
    }
    return to_java(env, l, value.get());
}

// The raw bits of a primitive result, as CallSite.box reads them.
jlong raw_result(JNIEnv* env, const Link& l, const Site& s, PyObject* result) {
    jvalue v;
    if (!s.box_sig) {
        PyErr_Format(PyExc_TypeError, "%U does not return a primitive", s.name);
        return 0;
    }
    if (!primitive_result(env, l, s, result, &v)) return 0;
    switch (s.kind) {
        case 'Z': return v.z;
        case 'B': return v.b;
        case 'C': return v.c;
        case 'S': return v.s;
        case 'I': return v.i;
        case 'J': return v.j;
        case 'F': {
            std::int32_t bits;
            std::memcpy(&bits, &v.f, sizeof bits);
            return bits;
        }
        default: {
            jlong bits;
            std::memcpy(&bits, &v.d, sizeof bits);
            return bits;
        }
    }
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
            Obj ref = Obj::steal(reinterpret_cast<PyObject*>(
                l.local_ref->adopt(env, env->GetObjectArrayElement(args, i))));
            PyObject* v = ref ? l.j2p(env, ref.as<vdp_JNIRef>()) : nullptr;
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
    if (!py_self) return false;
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
    if (!a.fill(env, l, py_self.get(), args)) return false;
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
        throw_new(env, "java/lang/IllegalStateException",
                  "Python is not running or is shutting down");
        return R();
    }
    R r = R();
    Call c;
    if (call_python(env, calls, self, handler, site, args, &c)) r = finish(c);
    if (PyErr_Occurred()) {
        if (g_link) {
            throw_python_error(env, *g_link);
        } else {
            PyErr_Clear();
            throw_new(env, "java/lang/LinkageError", "java.vardelpy is not available");
        }
        r = R();
    }
    c.result.reset();  // before the lock goes
    if (releases_waiting()) drain_releases();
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

extern "C" JNIEXPORT jlong JNICALL Java_com_vardel_python_ProxyCalls_callRaw(
    JNIEnv* env, jclass calls, jobject self, jobject handler, jobject site,
    jobjectArray args) noexcept {
    using namespace bridge;
    // Raw sites are required ones, so a missing method has thrown already.
    return call_from_java<jlong>(env, calls, self, handler, site, args, [&](Call& c) {
        return c.not_defined ? jlong(0) : raw_result(env, *c.link, *c.site, c.result.get());
    });
}
