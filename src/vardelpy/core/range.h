// Range checks applied wherever a Java float or char is stored (argument arrays, fields, array
// elements; the float test also before boxing). Both need the interpreter lock and return 0, or
// -1 with the exception set and a traceback entry.
#pragma once
#include <jni.h>

#include "pyref.h"

namespace vdp {

// OverflowError "value too large to convert to float" for a finite value beyond the Java float
// range; infinities and NaN pass. Any value comparable with a float is accepted.
int check_range_float32(PyObject* value);
// TypeError "Cannot convert non-BMP character to char" for a surrogate pair or a code point above
// U+FFFF; other failures as ord() of the value (ValueError for a str of another length).
int check_range_char(PyObject* value);

// check_range_char, then the value as one UTF-16 unit (a str of one character, or a bytes or
// bytearray object of one byte). Returns 0, or -1 with the exception set.
int char_from_py(PyObject* value, jchar* out);

// Part of the conversion component's body: binds check_range_float32 and check_range_char.
bool range_body();

}  // namespace vdp
