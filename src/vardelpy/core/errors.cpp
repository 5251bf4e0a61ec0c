/*
 * Sets Python exceptions with uniform wording and adds traceback entries for native functions
 * under the java.vardelpy prefix. The exception has to be set before add_traceback runs, which
 * otherwise does nothing.
 */
#include "errors.h"

#include <cstring>
#include <string>

namespace vdp {

static const char* short_file(const char* file) {
    // Build paths are relative to the build directory; keep them from "src/" on.
    const char* s = std::strstr(file, "src/vardelpy/");
    // Skips the four characters of "src/": ../src/vardelpy/core/refs.cpp becomes
    // vardelpy/core/refs.cpp. A path without the marker is kept whole.
    return s ? s + 4 : file;
}

void add_traceback(const char* qualname, const char* file, int line) {
    if (!PyErr_Occurred()) return;
    std::string name = "java.vardelpy.";
    name += qualname;
    _PyTraceback_Add(name.c_str(), short_file(file), line);
}

void raise_cannot_convert(PyObject* obj, const char* expected) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                 expected);
}

void raise_arg_type(const char* argname, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 expected, Py_TYPE(got)->tp_name);
}

PyObject* raise_exception(const char* text) {
    PyErr_SetString(PyExc_Exception, text);
    return nullptr;
}

void write_unraisable(const char* where) {
    std::string name = "java.vardelpy.";
    name += where;
    Obj ctx = Obj::steal(PyUnicode_FromString(name.c_str()));
    PyErr_WriteUnraisable(ctx.get());
}

}  // namespace vdp
