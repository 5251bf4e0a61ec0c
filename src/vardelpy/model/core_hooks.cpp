// The class model's side of the core's hook table (core/hooks.h): what the JNI layer asks of
// the model, and the model globals it reads for it.
#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/hooks.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "class.h"
#include "conversion.h"

namespace vdp {
namespace {

PyObject* jclass_of(PyObject* name) { return jclass(name); }

PyObject* class_klass() {
    Obj class_cls = Obj::steal(global(VDP_ID("Class")));
    return class_cls ? PyObject_GetAttr(class_cls.get(), VDP_ID("_vardelpy_j_klass")) : nullptr;
}

PyObject* throwable() { return optional_global(VDP_ID("Throwable")); }
PyObject* class_not_found() { return optional_global(VDP_ID("ClassNotFoundException")); }
PyObject* no_class_def_found() { return global(VDP_ID("NoClassDefFoundError")); }

// A Java class: an array class's __name__ (its signature), else the signature of its Class.
PyObject* java_class_sig(PyObject* c) {
    Obj java_array = Obj::borrow(optional_global(VDP_ID("JavaArray")));
    if (java_array) {
        int is_array = PyObject_IsSubclass(c, java_array.get());
        if (is_array < 0) return VDP_FAIL("jni_sig");
        if (is_array) return PyObject_GetAttr(c, VDP_ID("__name__"));
    } else if (PyErr_Occurred()) {
        return VDP_FAIL("jni_sig");
    }
    JNIEnv* env = get_jnienv();
    if (!env) return VDP_FAIL("jni_sig");
    Obj klass = Obj::steal(PyObject_GetAttr(c, VDP_ID("_vardelpy_j_klass")));
    if (!klass) return VDP_FAIL("jni_sig");
    if (!is_ref(klass.get())) {
        raise_cannot_convert(klass.get(), "java.vardelpy.JNIRef");
        return VDP_FAIL("jni_sig");
    }
    PyObject* r = klass_sig(env, klass.get());
    if (!r) return VDP_FAIL("jni_sig");
    return r;
}

// jni_sig of a type: a Java class, or a typed-null class (its `sig`).
PyObject* type_sig(PyObject* c) {
    // The model's classes do not exist until their components load: their rules wait for them.
    PyObject* java_class = optional_global(VDP_ID("JavaClass"));
    if (java_class) {
        int is_java = PyObject_IsInstance(c, java_class);
        if (is_java < 0) return VDP_FAIL("jni_sig");
        if (is_java) return java_class_sig(c);
    } else if (PyErr_Occurred()) {
        return VDP_FAIL("jni_sig");
    }
    PyObject* none_cast = optional_global(VDP_ID("NoneCast"));
    if (PyErr_Occurred()) return VDP_FAIL("jni_sig");
    int sub = none_cast ? PyObject_IsSubclass(c, none_cast) : 0;
    if (sub < 0) return VDP_FAIL("jni_sig");
    return sub ? PyObject_GetAttr(c, VDP_ID("sig")) : nullptr;
}

// jni_sig of an instance: a java.lang.Class object gives the signature of its name.
PyObject* instance_sig(PyObject* c) {
    PyObject* jclass_fn = optional_global(VDP_ID("jclass"));
    if (!jclass_fn) return PyErr_Occurred() ? VDP_FAIL("jni_sig") : nullptr;
    Obj class_cls = Obj::steal(PyObject_CallOneArg(jclass_fn, VDP_ID("java.lang.Class")));
    if (!class_cls) return VDP_FAIL("jni_sig");
    int is_class = PyObject_IsInstance(c, class_cls.get());
    if (is_class < 0) return VDP_FAIL("jni_sig");
    if (!is_class) return nullptr;
    Obj name = Obj::steal(PyObject_CallMethod(c, "getName", nullptr));
    PyObject* r = name ? name_to_sig(name.get()) : nullptr;
    if (!r) return VDP_FAIL("jni_sig");
    return r;
}

}  // namespace

bool core_hooks_body() {
    hooks.j2p = j2p;
    hooks.jclass = jclass_of;
    hooks.class_klass = class_klass;
    hooks.raise_held = raise_held_python_exception;
    hooks.throwable = throwable;
    hooks.class_not_found = class_not_found;
    hooks.no_class_def_found = no_class_def_found;
    hooks.type_sig = type_sig;
    hooks.instance_sig = instance_sig;
    return true;
}

}  // namespace vdp
