// Java exceptions as Python exceptions: java.lang.Throwable is registered with Exception as an
// extra base, and its __str__ gives the Java stack trace. A Python exception that crossed Java
// (held by a com.vardel.python.PyException) is raised again as itself.
#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/refs.h"
#include "../core/utils.h"
#include "class.h"
#include "conversion.h"

namespace vdp {
namespace {

// Looks the class up through jclass by its dotted name and calls it with one argument or none. A
// null arg selects the constructor without parameters, so a caller whose argument failed to build
// has to stop before calling this, as stack_trace does.
PyObject* construct(const char* java_name, PyObject* arg) {
    Obj name = Obj::steal(PyUnicode_FromString(java_name));
    Obj cls = Obj::steal(name ? jclass(name.get()) : nullptr);
    if (!cls) return nullptr;
    return arg ? PyObject_CallOneArg(cls.get(), arg) : PyObject_CallNoArgs(cls.get());
}

// Each step runs only when the one before gave a result, so the first failure skips the rest,
// leaves s at -1 and returns null with that step's exception still set.
PyObject* stack_trace(PyObject* self) {
    Obj sw = Obj::steal(construct("java.io.StringWriter", nullptr));
    Obj pw = Obj::steal(sw ? construct("java.io.PrintWriter", sw.get()) : nullptr);
    Obj printed = Obj::steal(
        pw ? PyObject_CallMethodOneArg(self, VDP_ID("printStackTrace"), pw.get()) : nullptr);
    // Closing flushes the PrintWriter, so toString reads the whole trace from the StringWriter
    // beneath it.
    Obj closed =
        Obj::steal(printed ? PyObject_CallMethodNoArgs(pw.get(), VDP_ID("close")) : nullptr);
    Obj text =
        Obj::steal(closed ? PyObject_CallMethodNoArgs(sw.get(), VDP_ID("toString")) : nullptr);
    Obj result =
        Obj::steal(text ? PyObject_CallMethodNoArgs(text.get(), VDP_ID("strip")) : nullptr);
    Obj full_name =
        Obj::steal(result ? cls_fullname(reinterpret_cast<PyObject*>(Py_TYPE(self))) : nullptr);
    // Python prints the class name before str(exc) in a traceback, so the same name at the start
    // of the Java text would show twice. For full name java.lang.RuntimeException the prefix has
    // 26 + 2 = 28 characters, and "java.lang.RuntimeException: boom" becomes "boom", followed by
    // the stack lines.
    Obj prefix = Obj::steal(full_name ? PyNumber_Add(full_name.get(), VDP_ID(": ")) : nullptr);
    Obj starts = Obj::steal(
        prefix ? PyObject_CallMethodOneArg(result.get(), VDP_ID("startswith"), prefix.get())
               : nullptr);
    int s = starts ? PyObject_IsTrue(starts.get()) : -1;
    if (s < 0) return nullptr;
    // A throwable without a message prints its class name with no colon after it, so the prefix
    // does not match and the text stays whole.
    if (!s) return result.release();
    Py_ssize_t n = PyObject_Length(prefix.get());
    if (n < 0) return nullptr;
    return PySequence_GetSlice(result.get(), n, PY_SSIZE_T_MAX);
}

PyObject* Throwable_str_body(PyObject* const* a, PyObject*, PyObject*) {
    PyObject* r = nullptr;
    // printStackTrace can reach Python again (a proxy's toString formatting its own exception).
    if (Py_EnterRecursiveCall(" while formatting a Java stack trace") == 0) {
        r = stack_trace(a[0]);
        Py_LeaveRecursiveCall();
    }
    if (r || !PyErr_ExceptionMatches(PyExc_Exception)) return r;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Obj t = Obj::steal(type), v = Obj::steal(value), trace = Obj::steal(tb);
    Obj text = Obj::steal(PyObject_Str(v.get()));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("[failed to format Java stack trace: %s: %U]",
                                _PyType_Name(reinterpret_cast<PyTypeObject*>(t.get())), text.get());
}
const FuncSpec Throwable_str_spec = {.name = "Throwable_str",
                                     .qualname = "Throwable_str",
                                     .body = Throwable_str_body,
                                     .params = kSelfParams};

// com.vardel.python.PyException and its field holding the Python exception; found once.
PyObject* py_exception_class = nullptr;  // GlobalRef
// Non-null means the lookup is complete; it is set after the class, so one test covers both.
jfieldID py_exception_value = nullptr;

bool find_py_exception(JNIEnv* env) {
    if (py_exception_value) return true;
    // The lookup calls Java, and an exception it meets (a StackOverflowError near the end of the
    // stack) is converted through here again: that conversion goes without it.
    static thread_local bool finding = false;
    if (finding) return false;
    finding = true;
    struct Reset {
        ~Reset() { finding = false; }
    } reset;
    SavedError saved;  // nothing found means nothing to raise; the caller's error stands
    Obj klass = Obj::steal(env::FindClass(env, VDP_ID("com.vardel.python.PyException")));
    jfieldID value = klass ? env->GetFieldID(static_cast<::jclass>(ref_obj(klass.get())), "value",
                                             "Lcom/vardel/python/PyObject;")
                           : nullptr;
    if (!value) {
        env->ExceptionClear();
        PyErr_Clear();
        return false;
    }
    py_exception_class = klass.release();
    py_exception_value = value;
    return true;
}

}  // namespace

// Returns 1 with the held Python exception set, or 0 when there is none to raise. The class test
// has to come before GetObjectField, because the field ID is valid only for objects of that class.
int raise_held_python_exception(JNIEnv* env, jobject throwable) {
    if (!throwable || !find_py_exception(env) ||
        !env->IsInstanceOf(throwable, static_cast<::jclass>(ref_obj(py_exception_class))))
        return 0;
    LocalGuard held(env, env->GetObjectField(throwable, py_exception_value));
    if (!held.get()) return 0;
    Obj value = Obj::steal(j2p_pyobject(env, held.get()));
    if (!value || !PyExceptionInstance_Check(value.get())) {
        PyErr_Clear();  // a closed handle: the Java exception is all there is
        return 0;
    }
    // PyErr_Restore takes over all three references, hence the new ones for type and value;
    // PyException_GetTraceback already returns a new one or null. Passing the traceback on keeps
    // the frames from the original raise.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
    PyErr_Restore(Py_NewRef(type), Py_NewRef(value.get()), PyException_GetTraceback(value.get()));
    return 1;
}

bool exception_body() {
    Obj traceback = Obj::steal(PyImport_ImportModule("traceback"));
    if (!traceback || !set_global(VDP_ID("traceback"), traceback.get())) return false;
    if (!def_function(&Throwable_str_spec)) return false;
    Obj post_bases = Obj::steal(PyTuple_Pack(1, PyExc_Exception));
    // Throwable_str exists as a global only after def_function above, so the order of these steps
    // matters.
    Obj str_fn = Obj::steal(post_bases ? global(VDP_ID("Throwable_str")) : nullptr);
    Obj dict = Obj::steal(str_fn ? PyDict_New() : nullptr);
    if (!dict || PyDict_SetItemString(dict.get(), "_vardelpy_post_bases", post_bases.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "__str__", str_fn.get()) < 0)
        return false;
    return global_class("java.lang.Throwable", dict.get());
}

}  // namespace vdp
