// Java constructing a static proxy object: the native half of ProxyCalls.construct.
#include "entry.h"

using vdp::Obj;

namespace bridge {
namespace {

// cls(instance=<self>): the wrapping path binds a new Python object to the Java object (and
// checks that the object is of the class) without running __init__.
PyObject* bind_new(JNIEnv* env, const Link& l, PyObject* cls, jobject self) {
    Obj ref = Obj::steal(reinterpret_cast<PyObject*>(l.local_ref->create(env, self)));
    Obj empty = Obj::steal(ref ? PyTuple_New(0) : nullptr);
    Obj kw = Obj::steal(empty ? PyDict_New() : nullptr);
    if (!kw || PyDict_SetItemString(kw.get(), "instance", ref.get()) < 0) return nullptr;
    return PyObject_Call(cls, empty.get(), kw.get());
}

// Leaves a Python exception set on failure (a Java one may be pending too).
void construct_python(JNIEnv* env, const Link& l, jobject self, jstring module, jstring class_name,
                      jobjectArray args) {
    Obj py_module = Obj::steal(to_python(env, l, module));
    Obj py_class_name = Obj::steal(py_module ? to_python(env, l, class_name) : nullptr);
    if (!py_class_name) return;
    // Importing the module runs its class statements, which load and check the Java classes.
    Obj mod = Obj::steal(PyImport_Import(py_module.get()));
    Obj cls = Obj::steal(mod ? PyObject_GetAttr(mod.get(), py_class_name.get()) : nullptr);
    if (!cls) return;
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "%U.%U is not a class", py_module.get(), py_class_name.get());
        return;
    }
    Obj obj = Obj::steal(bind_new(env, l, cls.get(), self));
    Obj init = Obj::steal(obj ? PyObject_GetAttrString(obj.get(), "__init__") : nullptr);
    if (!init) return;
    Args a;
    if (!fill_args(env, l, obj.get(), args, &a)) return;
    Obj r = Obj::steal(PyObject_Vectorcall(
        init.get(), a.items() + 1, (a.size() - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (r && r.get() != Py_None)
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(r.get())->tp_name);
}

}  // namespace
}  // namespace bridge

extern "C" JNIEXPORT void JNICALL Java_com_vardel_python_ProxyCalls_construct0(
    JNIEnv* env, jclass calls, jobject self, jstring module, jstring class_name,
    jobjectArray args) noexcept {
    using namespace bridge;
    JavaEntry entry(env, calls);
    if (entry.ok()) construct_python(env, entry.link(), self, module, class_name, args);
}
