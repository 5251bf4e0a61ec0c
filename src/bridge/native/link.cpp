// The link of the call path: the module's published C functions, the bridge classes' member
// IDs, and the native part of each call site.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "calls.h"

using vdp::Obj;

namespace bridge {
namespace {

// Set once by link() when both halves of a Link are complete, so a non-null value can be used
// without testing its members. The interpreter lock guards it; there is no other synchronisation.
Link* g_link = nullptr;

// PyCapsule_GetPointer compares the capsule's name with the signature and fails with an exception
// if they differ. A module whose function has another C type is thus refused here, before the
// pointer is cast and called.
void* capsule(PyObject* capi, const char* key, const char* signature) {
    PyObject* cap = PyDict_GetItemString(capi, key);
    if (!cap) {
        PyErr_Format(PyExc_ImportError, "java.vardelpy publishes no %s", key);
        return nullptr;
    }
    return PyCapsule_GetPointer(cap, signature);
}

// The result is borrowed from dict. link_module takes its own references to the objects it keeps.
PyObject* borrowed_global(PyObject* dict, const char* name) {
    PyObject* v = PyDict_GetItemString(dict, name);
    if (!v) PyErr_Format(PyExc_ImportError, "java.vardelpy has no %s", name);
    return v;
}

bool link_module(Link* l) {
    Obj module = Obj::steal(PyImport_ImportModule("java.vardelpy"));
    if (!module) return false;
    // The module reference goes when this function returns, so the dict needs one of its own.
    l->module_dict = Py_NewRef(PyModule_GetDict(module.get()));
    PyObject* capi = borrowed_global(l->module_dict, "__pyx_capi__");
    if (!capi) return false;
    l->j2p = reinterpret_cast<vdp_j2p_fn>(capsule(capi, "j2p", VDP_SIG_J2P));
    l->p2j = reinterpret_cast<vdp_p2j_fn>(capsule(capi, "p2j", VDP_SIG_P2J));
    l->p2j_string =
        reinterpret_cast<vdp_p2j_string_fn>(capsule(capi, "p2j_string", VDP_SIG_P2J_STRING));
    l->p2j_pyobject =
        reinterpret_cast<vdp_p2j_pyobject_fn>(capsule(capi, "p2j_pyobject", VDP_SIG_P2J_PYOBJECT));
    if (!l->j2p || !l->p2j || !l->p2j_string || !l->p2j_pyobject) return false;
    PyObject* local_ref = borrowed_global(l->module_dict, "LocalRef");
    l->java_member_type = borrowed_global(l->module_dict, "JavaMember");
    l->jni_ref_type = borrowed_global(l->module_dict, "JNIRef");
    if (!local_ref || !l->java_member_type || !l->jni_ref_type) return false;
    // The dict lookup sets no error when the key is absent, while PyCapsule_GetPointer sets its
    // own. That is why the test below adds an ImportError only if nothing is pending.
    PyObject* vtab =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(local_ref)->tp_dict, "__pyx_vtable__");
    l->local_ref =
        vtab ? static_cast<vdp_LocalRef_vtab*>(PyCapsule_GetPointer(vtab, nullptr)) : nullptr;
    if (!l->local_ref) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "LocalRef has no C methods");
        return false;
    }
    // Both were borrowed from the module dict until here. Owning them keeps the types valid even
    // if the module's globals are rebound.
    Py_INCREF(l->java_member_type);
    Py_INCREF(l->jni_ref_type);
    Obj traceback = Obj::steal(PyImport_ImportModule("traceback"));
    l->format_exception =
        traceback ? PyObject_GetAttrString(traceback.get(), "format_exception") : nullptr;
    return l->format_exception != nullptr;
}

// FindClass gives a local reference that dies when the native method returns, but Link outlives
// the call, so the class is held by a global one. Null when either step fails.
jclass global_class(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (!local) return nullptr;
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

// One row per primitive: the name that Class.getName gives, the JNI letter, and the field
// signature of the box class, null for void.
struct Primitive {
    const char* name;
    char sig;
    const char* box;
};
// void must stay first, because primitive_of falls back to the first row.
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

// link_java reads box without a null test, so every letter in kPrimitiveLetters needs a row here
// with a box.
const Primitive& primitive_of(char sig) {
    for (const Primitive& p : primitives)
        if (p.sig == sig) return p;
    return primitives[0];
}

// The Java half of the link; a Java exception is left pending on failure.
bool link_java(JNIEnv* env, jclass calls, Link* l) {
    jclass py_object = env->FindClass("com/vardel/python/PyObject");
    if (!py_object) return false;
    // A field ID is not a reference: it stays usable after the local class reference is deleted,
    // for as long as the class is loaded.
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
    if (!l->site_name || !l->site_return || !l->site_owner || !l->site_required || !l->site_handle)
        return false;
    l->py_exception = global_class(env, "com/vardel/python/PyException");
    l->py_exception_init =
        l->py_exception ? env->GetMethodID(l->py_exception, "<init>",
                                           "(Ljava/lang/String;Lcom/vardel/python/PyObject;)V")
                        : nullptr;
    l->abstract_error =
        l->py_exception_init ? global_class(env, "java/lang/AbstractMethodError") : nullptr;
    jclass klass = l->abstract_error ? env->FindClass("java/lang/Class") : nullptr;
    if (!klass) return false;
    l->class_get_name = env->GetMethodID(klass, "getName", "()Ljava/lang/String;");
    env->DeleteLocalRef(klass);
    // callObject hands this object back when the Python method is missing and the site does not
    // require it, so Java can tell that case from a null result.
    jfieldID nd = l->class_get_name
                      ? env->GetStaticFieldID(calls, "NOT_DEFINED", "Ljava/lang/Object;")
                      : nullptr;
    jobject not_defined = nd ? env->GetStaticObjectField(calls, nd) : nullptr;
    l->not_defined = not_defined ? env->NewGlobalRef(not_defined) : nullptr;
    env->DeleteLocalRef(not_defined);
    if (!l->not_defined) return false;
    // boxes[i] belongs to kPrimitiveLetters[i]; for example, i = 4 is 'I', Integer. A change to
    // the letters must change this bound and the size of boxes too.
    for (int i = 0; i < 8; ++i) {
        const Primitive& p = primitive_of(kPrimitiveLetters[i]);
        // The longest strings come from Character: 19 characters for the class name and 24 for
        // "(C)Ljava/lang/Character;", so 32 bytes hold either with its terminator.
        char class_name[32], signature[32];
        // p.box is "Ljava/lang/Integer;": the class name without L and ;.
        std::snprintf(class_name, sizeof class_name, "%.*s", int(std::strlen(p.box) - 2),
                      p.box + 1);
        std::snprintf(signature, sizeof signature, "(%c)%s", p.sig, p.box);
        l->boxes[i].klass = global_class(env, class_name);
        l->boxes[i].value_of = l->boxes[i].klass
                                   ? env->GetStaticMethodID(l->boxes[i].klass, "valueOf", signature)
                                   : nullptr;
        if (!l->boxes[i].value_of) return false;
    }
    return true;
}

}  // namespace

void throw_new(JNIEnv* env, const char* class_name, const char* message) noexcept {
    // JNI does not allow FindClass while an exception is pending, and the earlier exception is the
    // one worth keeping.
    if (env->ExceptionCheck()) return;
    jclass klass = env->FindClass(class_name);
    if (!klass) return;  // FindClass left its own exception pending.
    env->ThrowNew(klass, message);
    env->DeleteLocalRef(klass);
}

// Unlike link(), this never tries to build the link, so leave_python can call it while a Python
// exception is pending.
Link* linked() { return g_link; }

Link* link(JNIEnv* env, jclass calls) {
    if (g_link) return g_link;
    auto* l = new (std::nothrow) Link();
    if (!l) {
        PyErr_NoMemory();
        return nullptr;
    }
    // The module half fails with a Python exception, the Java half with a Java one. Either way
    // g_link stays null and the next call starts again with a new Link.
    if (!link_module(l)) return nullptr;  // a partial link is left to the process's end
    if (!link_java(env, calls, l)) {
        // link_java can fail with nothing pending, for instance when NOT_DEFINED holds null; the
        // caller still needs an exception to report.
        if (!env->ExceptionCheck()) throw_new(env, "java/lang/LinkageError", "bridge incomplete");
        return nullptr;
    }
    g_link = l;
    return l;
}

// Wraps obj in a temporary reference object for j2p, which is dropped on return. The result is a
// new reference, or null on failure.
PyObject* to_python(JNIEnv* env, const Link& l, jobject obj) {
    Obj ref = Obj::steal(reinterpret_cast<PyObject*>(l.local_ref->create(env, obj)));
    return ref ? l.j2p(env, ref.as<vdp_JNIRef>()) : nullptr;
}

jobject to_java(JNIEnv* env, const Link& l, PyObject* ref) {
    // The type check must come before the cast, since the vtab pointer is read straight out of the
    // object's memory.
    if (!PyObject_TypeCheck(ref, reinterpret_cast<PyTypeObject*>(l.jni_ref_type))) {
        PyErr_Format(PyExc_TypeError, "conversion gave %.200s, not a reference",
                     Py_TYPE(ref)->tp_name);
        return nullptr;
    }
    auto* r = reinterpret_cast<vdp_JNIRef*>(ref);
    return static_cast<vdp_JNIRef_vtab*>(r->vtab)->return_ref(r, env);
}

// ---- call sites ----

namespace {

// The JNI signature of a class from its Java name ("int", "[I", "java.lang.String").
bool return_signature(PyObject* java_name, Site* s) {
    // "int" gives kind 'I', sig "I" and box_sig "Ljava/lang/Integer;". "void" gives kind 'V' and
    // leaves box_sig null, which is not a failure.
    for (const Primitive& p : primitives) {
        if (PyUnicode_CompareWithASCIIString(java_name, p.name) != 0) continue;
        s->kind = p.sig;
        s->sig = PyUnicode_FromOrdinal(static_cast<unsigned char>(p.sig));
        s->box_sig = p.box ? PyUnicode_FromString(p.box) : nullptr;
        return s->sig && (!p.box || s->box_sig);
    }
    s->kind = 'L';
    // The module's interned names are not this library's: it makes its own.
    Obj dot = Obj::steal(PyUnicode_FromString("."));
    Obj slash = Obj::steal(dot ? PyUnicode_FromString("/") : nullptr);
    Obj slashed =
        Obj::steal(slash ? PyUnicode_Replace(java_name, dot.get(), slash.get(), -1) : nullptr);
    if (!slashed) return false;
    // Reading character 0 relies on make_site having refused an empty name. An array's name is
    // already in signature form once its dots are replaced: "[Ljava.lang.String;" becomes
    // "[Ljava/lang/String;". A plain class still needs wrapping: "java.lang.String" becomes
    // "Ljava/lang/String;".
    bool array = PyUnicode_READ_CHAR(slashed.get(), 0) == '[';
    s->sig = array ? slashed.release() : PyUnicode_FromFormat("L%U;", slashed.get());
    return s->sig != nullptr;
}

Site* make_site(JNIEnv* env, const Link& l, jobject site) {
    jobject name = env->GetObjectField(site, l.site_name);
    jobject type = env->GetObjectField(site, l.site_return);
    jobject owner = env->GetObjectField(site, l.site_owner);
    jobject type_name = type ? env->CallObjectMethod(type, l.class_get_name) : nullptr;
    // getName is a Java call and may throw; the conversions below must not run with that exception
    // pending. type_name is null in that case, so only the other three are deleted.
    if (env->ExceptionCheck()) {
        for (jobject o : {name, type, owner}) env->DeleteLocalRef(o);
        return nullptr;
    }
    Obj py_name = Obj::steal(name ? to_python(env, l, name) : nullptr);
    Obj py_type_name = Obj::steal(py_name && type_name ? to_python(env, l, type_name) : nullptr);
    // A null owner is allowed and is converted as well: Site.owner is then None, and a null
    // py_owner can only mean that a step failed.
    Obj py_owner = Obj::steal(py_type_name ? to_python(env, l, owner) : nullptr);
    // The native frame lasts through the whole Python call that follows, nested calls included, so
    // these references are not left for its return to free.
    for (jobject o : {name, type, owner, type_name}) env->DeleteLocalRef(o);
    if (!py_owner) {
        // A failed conversion has set its own error, which is kept; a null name or return type has
        // set none.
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
    // Interning may replace the pointer with an existing equal string and hands over the
    // reference, so it needs a plain variable that owns it, not an Obj.
    PyObject* interned = py_name.release();
    PyUnicode_InternInPlace(&interned);
    s->name = interned;
    s->owner = py_owner.release();
    s->required = env->GetBooleanField(site, l.site_required);
    if (!return_signature(py_type_name.get(), s)) return nullptr;  // s is left: tiny, and rare
    // Stored last, so a nonzero handle means a complete Site. After any failure above it stays 0
    // and the next call tries again.
    env->SetLongField(site, l.site_handle, static_cast<jlong>(reinterpret_cast<std::uintptr_t>(s)));
    return s;
}

}  // namespace

// Written and read under the interpreter lock only.
Site* site_of(JNIEnv* env, const Link& l, jobject site) {
    jlong handle = env->GetLongField(site, l.site_handle);
    if (handle) return reinterpret_cast<Site*>(static_cast<std::uintptr_t>(handle));
    return make_site(env, l, site);
}

}  // namespace bridge
