// Placeholder: the JNI environment layer (to be completed).
#include "env.h"

#include <string>

#include "errors.h"
#include "function.h"
#include "jvm.h"
#include "refs.h"
#include "utils.h"

namespace vdp {

PyTypeObject VDPEnvType = {PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.VDPEnv",
                           sizeof(VDPEnv)};

static PyObject* class_ref_cache = nullptr;

namespace env {

PyObject* adopt(JNIEnv* env, jobject obj) { return LocalRef_adopt(env, obj); }

int check_exception(JNIEnv* env) {
    jthrowable e = env->ExceptionOccurred();
    if (!e) return 0;
    env->ExceptionClear();
    env->DeleteLocalRef(e);
    raise_exception("Java exception (placeholder)");
    return -1;
}

PyObject* expect_exception(JNIEnv* env, const char* message) {
    if (check_exception(env) == 0) raise_exception(message);
    return nullptr;
}

PyObject* FindClass_JNI(JNIEnv* env, PyObject* name) {
    Obj b = Obj::steal(str_for_c(name));
    if (!b) return nullptr;
    std::string s = PyBytes_AS_STRING(b.get());
    if (s.size() >= 2 && s.front() == 'L' && s.back() == ';') s = s.substr(1, s.size() - 2);
    for (char& c : s)
        if (c == '.') c = '/';
    jclass k = env->FindClass(s.c_str());
    if (!k) return expect_exception(env, ("FindClass failed for " + s).c_str());
    return adopt(env, k);
}

PyObject* FindClass(JNIEnv* env, PyObject* name) {
    PyObject* hit = PyDict_GetItemWithError(class_ref_cache, name);
    if (hit) return Py_NewRef(hit);
    if (PyErr_Occurred()) return nullptr;
    Obj local = Obj::steal(FindClass_JNI(env, name));
    if (!local) return nullptr;
    Obj global = Obj::steal(GlobalRef_create(env, ref_obj(local.get())));
    if (!global || PyDict_SetItem(class_ref_cache, name, global.get()) < 0) return nullptr;
    return global.release();
}

jmethodID GetStaticMethodID(JNIEnv* env, PyObject* klass, PyObject* name, PyObject* definition) {
    Obj n = Obj::steal(str_for_c(name));
    Obj d = Obj::steal(n ? str_for_c(definition) : nullptr);
    if (!d) return nullptr;
    jmethodID m = env->GetStaticMethodID(static_cast<jclass>(ref_obj(klass)),
                                         PyBytes_AS_STRING(n.get()), PyBytes_AS_STRING(d.get()));
    if (!m) expect_exception(env, "GetStaticMethodID failed");
    return m;
}

}  // namespace env

static PyObject* VDPEnv_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"get", nullptr};
    PyObject* get = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:VDPEnv", const_cast<char**>(kwlist), &get))
        return nullptr;
    int t = PyObject_IsTrue(get);
    if (t < 0) return nullptr;
    JNIEnv* jenv = nullptr;
    if (t && !(jenv = get_jnienv())) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self) reinterpret_cast<VDPEnv*>(self)->j_env = jenv;
    return self;
}

bool env_init(PyObject* module) {
    VDPEnvType.tp_flags = Py_TPFLAGS_DEFAULT;
    VDPEnvType.tp_new = VDPEnv_new;
    if (PyType_Ready(&VDPEnvType) < 0) return false;
    return PyModule_AddObjectRef(module, "VDPEnv", reinterpret_cast<PyObject*>(&VDPEnvType)) == 0;
}

bool env_body() {
    class_ref_cache = PyDict_New();
    return class_ref_cache != nullptr;
}

}  // namespace vdp
