// The import hook: `from package import Name` finds Java classes that Python's import does not.
#pragma once
#include "../core/pyref.h"

namespace vdp {

// set_import_enabled(enable): puts import_override into builtins.__import__ when enable is true,
// else import_original back. Reads all three from the module globals. New reference (None) or
// null.
PyObject* set_import_enabled(PyObject* enable);

// The absolute package name of a relative import (level > 0) from the importer's globals; name
// itself when level is not above 0. New reference or null.
PyObject* resolve_name(PyObject* name, PyObject* globals, PyObject* level);

// Module body of the import component: ModuleType, builtins, import_original,
// set_import_enabled, import_override. Leaves the hook disabled and lets set_jvm enable it.
bool import_body();

}  // namespace vdp
