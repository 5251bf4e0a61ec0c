// Module-level helpers: the module's globals, imports bound as globals, capsules, and the small
// builders the components use to make their classes. All need the interpreter lock.
#pragma once
#include <span>

#include "pyref.h"

namespace vdp {

struct FuncSpec;

// Module globals: the module dict, then the builtins; NameError "name '%U' is not defined".
// Returns a new reference or null.
PyObject* global(PyObject* name);
// Borrowed lookup in the module dict only (no builtins); null without an error when absent.
PyObject* global_borrowed(PyObject* name);
// PyDict_GetItemWithError(dict, name) for an exact dict, answered from a small cache while the
// dict is unchanged.
PyObject* dict_get_cached(PyObject* dict, PyObject* name);
bool set_global(PyObject* name, PyObject* value);
// A module global that may not exist yet (bound by a later component), borrowed: null when
// absent or None, with an exception set only if the lookup itself failed.
PyObject* optional_global(PyObject* name);

extern PyObject* g_module;         // the module object (borrowed, lives for the process)
extern PyObject* g_module_dict;    // its dict
extern PyObject* g_builtins_dict;  // the builtins module dict

// `import module` (name null) or `from module import name`, bound in the module dict under
// `as` (default: name, else module). Returns false with an exception set.
bool import_global(const char* module, const char* name, const char* as = nullptr);
// Publishes a type's table of C methods in its own dict under "__pyx_vtable__".
bool publish_vtable(PyTypeObject* type, void* vtab);
// Binds value (a new reference, stolen; null means the call that made it failed) in the module
// dict under name. Returns false with an exception set.
bool bind(const char* name, PyObject* value);
// Sets value (stolen, as for bind) on the class cls as type.__setattr__ does, bypassing any
// __setattr__ of its metaclass.
bool install(PyObject* cls, const char* name, PyObject* value);
// type(name, (base,), {functions...}) with __module__ "java.vardelpy". New reference or null.
PyObject* make_class(const char* name, PyObject* base,
                     std::span<const FuncSpec* const> methods = {});

}  // namespace vdp
