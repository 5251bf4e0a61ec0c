// The link of the call path: the module's published C functions, the bridge classes' member
// IDs, and the native part of each call site.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "calls.h"
#include "interpreter.h"
#include "refs.h"

using vdp::Obj;

namespace bridge {
namespace {

// Null until link() has completed once. Nothing here deletes the Link afterwards, so sites may
// keep pointers into it.
Link* g_link = nullptr;

// The signature doubles as the capsule's name, and PyCapsule_GetPointer refuses a name that
// differs. A function published with another C signature therefore fails here with a Python
// exception instead of being called through the wrong pointer type. A missing key sets no error of
// its own, hence the explicit ImportError.
void* capsule(PyObject* capi, const char* key, const char* signature) {
    PyObject* cap = PyDict_GetItemString(capi, key);
    if (!cap) {
        PyErr_Format(PyExc_ImportError, "java.vardelpy publishes no %s", key);
        return nullptr;
    }
    return PyCapsule_GetPointer(cap, signature);
}

// The reference returned is the dictionary's own, so a caller that keeps the object takes its own
// through Obj::borrow. Null comes with an ImportError set.
PyObject* borrowed_global(PyObject* dict, const char* name) {
    PyObject* v = PyDict_GetItemString(dict, name);
    if (!v) PyErr_Format(PyExc_ImportError, "java.vardelpy has no %s", name);
    return v;
}

// The Python half of the link: imports the module and fills in the C functions, types and helpers
// that the conversions use. False means a Python exception is set, the opposite of link_java,
// whose failures are Java exceptions. The interpreter lock must be held.
bool link_module(Link* l) {
    Obj module = Obj::steal(PyImport_ImportModule("java.vardelpy"));
    if (!module) return false;
    l->module_dict = Obj::borrow(PyModule_GetDict(module.get()));
    PyObject* dict = l->module_dict.get();
    PyObject* capi = borrowed_global(dict, "__pyx_capi__");
    if (!capi) return false;
    l->j2p = reinterpret_cast<vdp_j2p_fn>(capsule(capi, "j2p", VDP_SIG_J2P));
    l->p2j = reinterpret_cast<vdp_p2j_fn>(capsule(capi, "p2j", VDP_SIG_P2J));
    l->p2j_string =
        reinterpret_cast<vdp_p2j_string_fn>(capsule(capi, "p2j_string", VDP_SIG_P2J_STRING));
    l->p2j_pyobject =
        reinterpret_cast<vdp_p2j_pyobject_fn>(capsule(capi, "p2j_pyobject", VDP_SIG_P2J_PYOBJECT));
    if (!l->j2p || !l->p2j || !l->p2j_string || !l->p2j_pyobject) return false;
    PyObject* local_ref = borrowed_global(dict, "LocalRef");
    l->java_member_type = Obj::borrow(borrowed_global(dict, "JavaMember"));
    l->jni_ref_type = Obj::borrow(borrowed_global(dict, "JNIRef"));
    if (!local_ref || !l->java_member_type || !l->jni_ref_type) return false;
    // The table of C methods sits in the type's own dictionary, in a capsule without a name, which
    // is why the name passed below is null.
    PyObject* vtab =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(local_ref)->tp_dict, "__pyx_vtable__");
    l->local_ref =
        vtab ? static_cast<vdp_LocalRef_vtab*>(PyCapsule_GetPointer(vtab, nullptr)) : nullptr;
    if (!l->local_ref) {
        // A missing table entry sets no exception, while a capsule that does not match has already
        // set one, which is kept.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "LocalRef has no C methods");
        return false;
    }
    // Found now so that traceback_text can call it without an import while an exception is on its
    // way to Java.
    Obj traceback = Obj::steal(PyImport_ImportModule("traceback"));
    l->format_exception = Obj::steal(
        traceback ? PyObject_GetAttrString(traceback.get(), "format_exception") : nullptr);
    return static_cast<bool>(l->format_exception);
}

jclass as_class(const vdp::LocalGuard& g) { return static_cast<jclass>(g.get()); }

// FindClass gives a local reference that dies with the native call, so a class used by later calls
// is turned into a global one.
bool global_class(JNIEnv* env, const char* name, Global<jclass>* out) {
    vdp::LocalGuard local(env, env->FindClass(name));
    return local.get() && out->make(env, local.get());
}

// The member IDs of the bridge classes that the calls read; a Java exception is left pending on
// failure.
bool link_members(JNIEnv* env, Link* l) {
    vdp::LocalGuard py_object(env, env->FindClass("com/vardel/python/PyObject"));
    if (!py_object.get()) return false;
    l->addr = env->GetFieldID(as_class(py_object), "addr", "J");
    // JNI allows hardly any call while an exception is pending, so a failed ID lookup skips the
    // next FindClass, and the null class then ends the function.
    vdp::LocalGuard handler(
        env, l->addr ? env->FindClass("com/vardel/python/PyInvocationHandler") : nullptr);
    if (!handler.get()) return false;
    l->wrapper = env->GetFieldID(as_class(handler), "wrapper", "Lcom/vardel/python/PyObject;");
    vdp::LocalGuard site_object(
        env, l->wrapper ? env->FindClass("com/vardel/python/CallSite") : nullptr);
    jclass site = as_class(site_object);
    if (!site) return false;
    l->site_name = env->GetFieldID(site, "name", "Ljava/lang/String;");
    l->site_return = env->GetFieldID(site, "returnType", "Ljava/lang/Class;");
    l->site_owner = env->GetFieldID(site, "owner", "Ljava/lang/String;");
    l->site_required = env->GetFieldID(site, "required", "Z");
    l->site_handle = env->GetFieldID(site, "handle", "J");
    l->site_bind = env->GetMethodID(site, "bind", "(J)V");
    return l->site_name && l->site_return && l->site_owner && l->site_required && l->site_handle &&
           l->site_bind;
}

// The Java half of the link; a Java exception is left pending on failure.
bool link_java(JNIEnv* env, jclass calls, Link* l) {
    if (!link_members(env, l) ||
        !global_class(env, "com/vardel/python/PyException", &l->py_exception))
        return false;
    l->py_exception_init = env->GetMethodID(l->py_exception.get(), "<init>",
                                            "(Ljava/lang/String;Lcom/vardel/python/PyObject;)V");
    if (!l->py_exception_init ||
        !global_class(env, "java/lang/AbstractMethodError", &l->abstract_error))
        return false;
    vdp::LocalGuard klass(env, env->FindClass("java/lang/Class"));
    if (!klass.get()) return false;
    l->class_get_name = env->GetMethodID(as_class(klass), "getName", "()Ljava/lang/String;");
    jfieldID nd = l->class_get_name
                      ? env->GetStaticFieldID(calls, "NOT_DEFINED", "Ljava/lang/Object;")
                      : nullptr;
    vdp::LocalGuard not_defined(env, nd ? env->GetStaticObjectField(calls, nd) : nullptr);
    if (!l->not_defined.make(env, not_defined.get())) return false;
    // For int the loop builds the class name java/lang/Integer and the signature
    // (I)Ljava/lang/Integer; and keeps that static valueOf, which object_result later calls to box
    // a primitive result.
    for (std::size_t i = 0; i < std::size(kPrimitives); ++i) {
        Link::Box& box = l->boxes[i];
        box.prim = &kPrimitives[i];
        char class_name[32], signature[40];
        std::snprintf(class_name, sizeof class_name, "java/lang/%s", box.prim->box_name);
        std::snprintf(signature, sizeof signature, "(%c)L%s;", box.prim->letter, class_name);
        if (!global_class(env, class_name, &box.klass)) return false;
        box.value_of = env->GetStaticMethodID(box.klass.get(), "valueOf", signature);
        if (!box.value_of) return false;
    }
    return true;
}

}  // namespace

// An exception already pending wins: it is closer to the cause, and FindClass may not be called
// over it.
void throw_new(JNIEnv* env, const char* class_name, const char* message) noexcept {
    if (env->ExceptionCheck()) return;
    vdp::LocalGuard klass(env, env->FindClass(class_name));
    // Without the class, FindClass left its own exception pending.
    if (klass.get()) env->ThrowNew(as_class(klass), message);
}

Link* linked() { return g_link; }

// Builds the link on the first call and returns the same one from then on. On null the caller must
// look on both sides: link_module leaves a Python exception, link_java a Java one. A failure
// leaves g_link null, so the next call tries again from the start.
Link* link(JNIEnv* env, jclass calls) {
    if (g_link) return g_link;
    std::unique_ptr<Link> l(new (std::nothrow) Link());
    if (!l) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!link_module(l.get())) return nullptr;
    if (!link_java(env, calls, l.get())) {
        if (!env->ExceptionCheck()) throw_new(env, "java/lang/LinkageError", "bridge incomplete");
        return nullptr;
    }
    // Published only once both halves are complete, so linked() gives either null or a fully
    // filled Link.
    g_link = l.release();
    return g_link;
}

// Wraps the Java reference in a LocalRef, as j2p takes a wrapper and not a bare jobject. Null
// means that one of the two steps failed.
PyObject* to_python(JNIEnv* env, const Link& l, jobject obj) {
    Obj ref = Obj::steal(reinterpret_cast<PyObject*>(l.local_ref->create(env, obj)));
    return ref ? l.j2p(env, ref.as<vdp_JNIRef>()) : nullptr;
}

jobject to_java(JNIEnv* env, const Link& l, PyObject* ref) {
    // The check guards the cast below: p2j hands some values back as plain Python objects, which
    // have no vtab to call through.
    if (!PyObject_TypeCheck(ref, reinterpret_cast<PyTypeObject*>(l.jni_ref_type.get()))) {
        PyErr_Format(PyExc_TypeError, "conversion gave %.200s, not a reference",
                     Py_TYPE(ref)->tp_name);
        return nullptr;
    }
    auto* r = reinterpret_cast<vdp_JNIRef*>(ref);
    return static_cast<vdp_JNIRef_vtab*>(r->vtab)->return_ref(r, env);
}

// ---- call sites ----

namespace {

// Counted by Site's constructor and destructor and read without the interpreter lock, hence
// atomic. Relaxed order is enough because no other data depends on the count.
std::atomic<long> live_sites{0};
// A capsule keeps this pointer and does not copy the text, so the name needs static storage;
// free_site must ask with the same name.
constexpr const char kSiteCapsule[] = "vardelpy_bridge.Site";

// Runs when the capsule's last reference goes, which happens under the interpreter lock. Deleting
// a Site drops the Python objects it holds, so it must not be done from a thread without the lock.
void free_site(PyObject* capsule) noexcept {
    delete static_cast<Site*>(PyCapsule_GetPointer(capsule, kSiteCapsule));
}

// The JNI signature of a class from its Java name ("int", "[I", "java.lang.String").
bool return_signature(const Link& l, PyObject* java_name, Site* s) {
    // Void gets a kind and signature but no box; object_result returns null for it at once, and
    // raw_result refuses any site without a box.
    if (PyUnicode_CompareWithASCIIString(java_name, "void") == 0) {
        s->kind = 'V';
        s->sig = Obj::steal(PyUnicode_FromOrdinal('V'));
        return static_cast<bool>(s->sig);
    }
    for (const Link::Box& box : l.boxes) {
        if (PyUnicode_CompareWithASCIIString(java_name, box.prim->java_name) != 0) continue;
        s->kind = box.prim->letter;
        // Points into the Link's own array, so the Link has to outlive each site.
        s->box = &box;
        s->sig = Obj::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(s->kind)));
        // The second signature serves converted_result, which converts first to the primitive
        // ("I") and then to its box ("Ljava/lang/Integer;").
        s->box_sig = Obj::steal(s->sig ? PyUnicode_FromFormat("Ljava/lang/%s;", box.prim->box_name)
                                       : nullptr);
        return static_cast<bool>(s->box_sig);
    }
    s->kind = 'L';
    // The module's interned names are not this library's: it makes its own.
    Obj dot = Obj::steal(PyUnicode_FromString("."));
    Obj slash = Obj::steal(dot ? PyUnicode_FromString("/") : nullptr);
    // Class.getName separates packages with dots and JNI with slashes: "java.lang.String" becomes
    // "java/lang/String" and is then wrapped as "Ljava/lang/String;". An array name such as
    // "[Ljava.lang.String;" already has the wrapping and needs only the slashes.
    Obj slashed =
        Obj::steal(slash ? PyUnicode_Replace(java_name, dot.get(), slash.get(), -1) : nullptr);
    if (!slashed) return false;
    // Reading the first character needs a name that is not empty, which read_site has checked.
    bool array = PyUnicode_READ_CHAR(slashed.get(), 0) == '[';
    s->sig = array ? std::move(slashed) : Obj::steal(PyUnicode_FromFormat("L%U;", slashed.get()));
    return static_cast<bool>(s->sig);
}

// The site's Python values from the CallSite's fields.
std::unique_ptr<Site> read_site(JNIEnv* env, const Link& l, jobject site) {
    vdp::LocalGuard name(env, env->GetObjectField(site, l.site_name));
    vdp::LocalGuard type(env, env->GetObjectField(site, l.site_return));
    vdp::LocalGuard owner(env, env->GetObjectField(site, l.site_owner));
    vdp::LocalGuard type_name(
        env, type.get() ? env->CallObjectMethod(type.get(), l.class_get_name) : nullptr);
    // Returns with the Java exception pending and no Python one set, so a null from read_site can
    // mean either.
    if (env->ExceptionCheck()) return nullptr;
    Obj py_name = Obj::steal(name.get() ? to_python(env, l, name.get()) : nullptr);
    Obj py_type_name =
        Obj::steal(py_name && type_name.get() ? to_python(env, l, type_name.get()) : nullptr);
    // Unlike the name and the type, the owner may be null in Java. It is converted all the same,
    // and raise_bad_result falls back to the site's name when the owner is None.
    Obj py_owner = Obj::steal(py_type_name ? to_python(env, l, owner.get()) : nullptr);
    if (!py_owner) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "call site without a name or type");
        return nullptr;
    }
    if (!PyUnicode_Check(py_name.get()) || !PyUnicode_Check(py_type_name.get()) ||
        PyUnicode_GET_LENGTH(py_type_name.get()) == 0) {
        PyErr_SetString(PyExc_TypeError, "call site has a malformed name or type");
        return nullptr;
    }
    std::unique_ptr<Site> s(new (std::nothrow) Site());
    if (!s) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Interning may swap the string for an equal one and adjusts the reference it is given, so
    // ownership leaves the Obj first and is taken back from the resulting pointer.
    PyObject* interned = py_name.release();
    PyUnicode_InternInPlace(&interned);
    s->name = Obj::steal(interned);
    s->owner = std::move(py_owner);
    s->required = env->GetBooleanField(site, l.site_required);
    if (!return_signature(l, py_type_name.get(), s.get())) return nullptr;
    return s;
}

// Hands the site to its CallSite, which releases it once collected.
Site* make_site(JNIEnv* env, const Link& l, jobject site) {
    std::unique_ptr<Site> s = read_site(env, l, site);
    // If the capsule cannot be made, the unique_ptr still owns the Site and deletes it. Once it
    // exists, its destructor is the sole owner, so the unique_ptr must let go or the Site would be
    // deleted twice.
    Obj owner = Obj::steal(s ? PyCapsule_New(s.get(), kSiteCapsule, free_site) : nullptr);
    if (!owner) return nullptr;
    Site* made = s.release();
    // A plain pointer, not a counted reference: a Site that held its own capsule would never be
    // freed.
    made->capsule = owner.get();
    env->CallVoidMethod(site, l.site_bind,
                        static_cast<jlong>(reinterpret_cast<std::uintptr_t>(made)));
    // If bind threw, the CallSite did not take the handle; leaving here drops the capsule, and
    // free_site deletes the Site with it.
    if (env->ExceptionCheck()) return nullptr;
    // The capsule's one reference now belongs to the CallSite, and CallSite.free gives it up.
    owner.release();
    return made;
}

}  // namespace

Site::Site() noexcept { live_sites.fetch_add(1, std::memory_order_relaxed); }
Site::~Site() { live_sites.fetch_sub(1, std::memory_order_relaxed); }

// Written and read under the interpreter lock only.
Site* site_of(JNIEnv* env, const Link& l, jobject site) {
    // Zero marks a CallSite not yet bound, so the first call builds the Site and later ones only
    // read the field.
    jlong handle = env->GetLongField(site, l.site_handle);
    if (handle) return reinterpret_cast<Site*>(static_cast<std::uintptr_t>(handle));
    return make_site(env, l, site);
}

}  // namespace bridge

// CallSite's Cleaner, which must never wait for the interpreter lock.
extern "C" JNIEXPORT void JNICALL Java_com_vardel_python_CallSite_free(JNIEnv*, jclass,
                                                                       jlong handle) noexcept {
    // The handle must be one that bind received, and must be passed once only, as each call gives
    // up the capsule's single reference. That reference keeps the Site alive while its capsule
    // field is read here; the delete follows when the queue is drained.
    auto* s = reinterpret_cast<bridge::Site*>(static_cast<std::uintptr_t>(handle));
    bridge::queue_release(s->capsule);
}

// Sites whose release is still queued are counted too, so the number falls only after a drain.
extern "C" JNIEXPORT jint JNICALL Java_com_vardel_python_CallSite_liveCount(JNIEnv*,
                                                                            jclass) noexcept {
    return static_cast<jint>(bridge::live_sites.load(std::memory_order_relaxed));
}
