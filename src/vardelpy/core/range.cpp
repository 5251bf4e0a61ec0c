/*
 * Tests whether a Python value fits a Java float or char, and turns a char value into its UTF-16
 * unit. Each check has a quick path for exact built-in types and hands other values to a general
 * helper built on Python's own comparison, length and match operations. Failures travel up as -1
 * with the Python exception pending. The general char path reads the module global `re`, which
 * range_body binds when it is missing, so range_body has to run first.
 */
#include "range.h"

#include <cmath>

#include "errors.h"
#include "function.h"

namespace vdp {
namespace {

// The limit is compared as a double with no rounding allowance: 3.40282347e38 lies just above it
// and is rejected, although it would round to the largest float.
constexpr double kFloat32Max = 3.4028234663852886e38;  // largest finite Java float

// Returns -1 so that a check can set the error and leave in one expression.
int float_overflow() {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to float");
    VDP_TB("check_range_float32");
    return -1;
}

int non_bmp() {
    PyErr_SetString(PyExc_TypeError, "Cannot convert non-BMP character to char");
    VDP_TB("check_range_char");
    return -1;
}

// value != each of NaN, inf, -inf, and value < -max or value > max; for any comparable value.
int float_range_general(PyObject* value) {
    static const double values[5] = {NAN, INFINITY, -INFINITY, -kFloat32Max, kFloat32Max};
    // Built on first use and kept for the life of the process. A slot whose creation failed stays
    // null and is tried again on the next call; the interpreter lock guards the array.
    static PyObject* consts[5];
    for (int i = 0; i < 5; ++i) {
        if (!consts[i] && !(consts[i] = PyFloat_FromDouble(values[i]))) return -1;
    }
    // Equality with an infinity gives ne == 0 and ends the test as in range, before the limits
    // could reject it; -1 is a failed comparison. NaN differs from all three, then compares false
    // with both limits, so it also ends as 0.
    for (int i = 0; i < 3; ++i) {
        int ne = PyObject_RichCompareBool(value, consts[i], Py_NE);
        if (ne <= 0) return ne;
    }
    int below = PyObject_RichCompareBool(value, consts[3], Py_LT);
    if (below < 0) return -1;
    if (below) return 1;
    // The result is 1 when out of range, 0 when in range and -1 on error: 10**39 gives 1, 10**30
    // gives 0.
    return PyObject_RichCompareBool(value, consts[4], Py_GT);
}

// ord() of a value as the conversion to a C character does it.
long ord_of(PyObject* value) {
    // Valid results are never negative, which keeps -1 free to mean that an exception is set.
    if (PyUnicode_Check(value)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(value);
        if (n == 1) return PyUnicode_READ_CHAR(value, 0);
        PyErr_Format(PyExc_ValueError,
                     "only single character unicode strings can be converted to Py_UCS4, got "
                     "length %zd",
                     n);
        return -1;
    }
    Py_ssize_t n;
    if (PyBytes_Check(value)) {
        n = PyBytes_GET_SIZE(value);
        // The cast to unsigned char matters where char is signed: b"\xff" must give 255, not a
        // negative number that callers would take for a failure.
        if (n == 1) return static_cast<unsigned char>(PyBytes_AS_STRING(value)[0]);
    } else if (PyByteArray_Check(value)) {
        n = PyByteArray_GET_SIZE(value);
        if (n == 1) return static_cast<unsigned char>(PyByteArray_AS_STRING(value)[0]);
    } else {
        PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "ord() expected a character, but string of length %zd found", n);
    return -1;
}

bool is_high_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(Py_UCS4 c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Everything but an exact str: the general rules, with Python's own errors for odd values.
int char_range_general(PyObject* value) {
    // An object without a length, such as an int, fails here with Python's TypeError and never
    // reaches ord_of.
    Py_ssize_t n = PyObject_Length(value);
    if (n < 0) {
        VDP_TB("check_range_char");
        return -1;
    }
    if (n == 2) {
        // A high surrogate followed by a low one; surrogates cannot pass through UTF-8.
        static const Py_UCS4 pattern_chars[] = {'[', 0xD800, '-', 0xDBFF, ']',
                                                '[', 0xDC00, '-', 0xDFFF, ']'};
        static PyObject* pattern = nullptr;
        if (!pattern) pattern = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, pattern_chars, 10);
        // Each step runs only if the one before it succeeded, so a null match leaves the first
        // failure's exception pending. A bytes value of length two also ends here, because `re`
        // refuses a str pattern on bytes.
        Obj re = Obj::steal(pattern ? global(VDP_ID("re")) : nullptr);
        Obj unicode = Obj::steal(re ? PyObject_GetAttrString(re.get(), "UNICODE") : nullptr);
        Obj match = Obj::steal(
            unicode ? PyObject_CallMethod(re.get(), "match", "OOO", pattern, value, unicode.get())
                    : nullptr);
        if (!match) {
            VDP_TB("check_range_char");
            return -1;
        }
        if (match.get() != Py_None) return non_bmp();
    }
    // A two-character value that is no surrogate pair arrives here too, and ord_of rejects it for
    // its length.
    long c = ord_of(value);
    if (c < 0) {
        VDP_TB("check_range_char");
        return -1;
    }
    if (c > 0xFFFF) return non_bmp();
    return 0;
}

PyObject* check_range_float32_body(PyObject* const* a, PyObject*, PyObject*) {
    if (check_range_float32(a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}
const char* const check_range_float32_params[] = {"value"};
const FuncSpec check_range_float32_spec = {.name = "check_range_float32",
                                           .qualname = "check_range_float32",
                                           .body = check_range_float32_body,
                                           .params = check_range_float32_params};

PyObject* check_range_char_body(PyObject* const* a, PyObject*, PyObject*) {
    if (check_range_char(a[0]) < 0) return nullptr;
    Py_RETURN_NONE;
}
const char* const check_range_char_params[] = {"value"};
const FuncSpec check_range_char_spec = {.name = "check_range_char",
                                        .qualname = "check_range_char",
                                        .body = check_range_char_body,
                                        .params = check_range_char_params};

}  // namespace

int check_range_float32(PyObject* value) {
    if (PyFloat_CheckExact(value)) {
        double d = PyFloat_AS_DOUBLE(value);
        // The finite test comes first because an infinity would otherwise fail the limit
        // comparison.
        return std::isfinite(d) && (d < -kFloat32Max || d > kFloat32Max) ? float_overflow() : 0;
    }
    if (PyLong_CheckExact(value) || PyBool_Check(value)) {
        int overflow;
        PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow) return 0;  // |value| < 2**63, far inside the range
    }
    // Reached by ints outside the 64-bit range, float subclasses and other comparable objects. For
    // example, 2**63 sets overflow above, yet is far below the limit and passes.
    int out = float_range_general(value);
    if (out < 0) {
        VDP_TB("check_range_float32");
        return -1;
    }
    return out ? float_overflow() : 0;
}

int check_range_char(PyObject* value) {
    // A str subclass may override its length, so only an exact str may be read directly.
    if (!PyUnicode_CheckExact(value)) return char_range_general(value);
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    // A lone surrogate such as U+D800 is a valid single UTF-16 unit and passes.
    if (n == 1) return PyUnicode_READ_CHAR(value, 0) > 0xFFFF ? non_bmp() : 0;
    if (n == 2 && is_high_surrogate(PyUnicode_READ_CHAR(value, 0)) &&
        is_low_surrogate(PyUnicode_READ_CHAR(value, 1)))
        return non_bmp();
    ord_of(value);  // ValueError for any other length
    VDP_TB("check_range_char");
    return -1;
}

int char_from_py(PyObject* value, jchar* out) {
    // This check bounds the code at 0xFFFF, so the narrowing to jchar below loses nothing. On
    // failure *out is left untouched.
    if (check_range_char(value) < 0) return -1;
    long c = ord_of(value);
    if (c < 0) return -1;
    *out = static_cast<jchar>(c);
    return 0;
}

bool range_body() {
    // check_range_char matches surrogate pairs with `re`; the conversion component imports it.
    if (!global_borrowed(VDP_ID("re"))) {
        // A null result has two meanings: with an error pending the lookup failed, without one the
        // name is merely unbound and the import goes ahead.
        if (PyErr_Occurred()) return false;
        Obj re = Obj::steal(PyImport_ImportModule("re"));
        if (!re || !set_global(VDP_ID("re"), re.get())) return false;
    }
    return def_function(&check_range_float32_spec) && def_function(&check_range_char_spec);
}

}  // namespace vdp
