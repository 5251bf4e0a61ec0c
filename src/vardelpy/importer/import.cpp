#include "import.h"

#include "../core/errors.h"
#include "../core/function.h"
#include "../core/hooks.h"
#include "../core/jvm.h"

namespace vdp {
namespace {

const char kSetImportEnabledDoc[] =
    "Sets whether the import hook is enabled. The import hook is enabled automatically when the\n"
    "    `java` module is first loaded, so you only need to call this function if you want to\n"
    "    disable it.\n"
    "    ";

// An exception taken off the interpreter with its traceback, to be raised again unchanged.
struct CaughtError {
    // A null type means that no error is held; the bool test relies on this.
    Obj type, value, tb;

    // Call this only with an exception pending. The fetch clears the interpreter's error state, so
    // that the Java lookup can run Python calls without a stale error. The traceback comes
    // separately from the value and is attached to it here.
    void catch_pending() {
        PyObject *t, *v, *tb_;
        PyErr_Fetch(&t, &v, &tb_);
        PyErr_NormalizeException(&t, &v, &tb_);
        if (tb_ && v) PyException_SetTraceback(v, tb_);
        type = Obj::steal(t);
        value = Obj::steal(v);
        tb = Obj::steal(tb_);
    }
    explicit operator bool() const { return bool(type); }
    // Gives its references away, so it works once and the object then tests false. The null result
    // lets a caller return it directly.
    PyObject* reraise() {
        PyErr_Restore(type.release(), value.release(), tb.release());
        return nullptr;
    }
};

// Goes through the get method, so a missing key gives None instead of an error.
PyObject* dict_get(PyObject* mapping, PyObject* key) {
    return PyObject_CallMethodOneArg(mapping, VDP_ID("get"), key);
}

// The package a relative import starts from, before climbing `level - 1` parents.
PyObject* importer_package(PyObject* globals) {
    Obj package = Obj::steal(dict_get(globals, VDP_ID("__package__")));
    // Null passes an error on. A value other than None is taken as it is, even if it is no string;
    // resolve_name() checks the type.
    if (!package || package.get() != Py_None) return package.release();
    Obj module_spec = Obj::steal(dict_get(globals, VDP_ID("__spec__")));
    if (!module_spec) return nullptr;
    int has_spec = PyObject_IsTrue(module_spec.get());
    if (has_spec < 0) return nullptr;
    if (has_spec) return PyObject_GetAttr(module_spec.get(), VDP_ID("parent"));
    Obj module_name = Obj::steal(PyObject_GetItem(globals, VDP_ID("__name__")));
    if (!module_name) return nullptr;
    // A module with __path__ is itself a package, so its full name is the starting point.
    // Otherwise the last part is dropped: "a.b.c" gives "a.b", and a name without dots gives an
    // empty string.
    int is_package = PySequence_Contains(globals, VDP_ID("__path__"));
    if (is_package < 0) return nullptr;
    if (is_package) return module_name.release();
    Obj parts = Obj::steal(PyObject_CallMethod(module_name.get(), "rpartition", "s", "."));
    if (!parts) return nullptr;
    return PySequence_GetItem(parts.get(), 0);
}

// Whether a from-import asks for names (a star import does not): 1 or 0, -1 on error.
int wants_names(PyObject* fromlist) {
    // None or an empty fromlist, as in a plain `import a.b`, ends here with 0, so the override
    // leaves such imports to Python.
    int t = PyObject_IsTrue(fromlist);
    if (t <= 0) return t;
    Obj first = Obj::steal(PySequence_GetItem(fromlist, 0));
    if (!first) return -1;
    return PyObject_RichCompareBool(first.get(), VDP_ID("*"), Py_NE);
}

// Splits fromlist into the names python_module supplies and the rest.
bool split_names(PyObject* fromlist, PyObject* python_module, PyObject* python_names,
                 PyObject* missing_names) {
    Obj it = Obj::steal(PyObject_GetIter(fromlist));
    if (!it) return false;
    while (Obj item = Obj::steal(PyIter_Next(it.get()))) {
        bool found = false;
        if (python_module) {
            // Checked by hand because the lookup below clears its errors, which would turn a wrong
            // type into a merely missing name.
            if (!PyUnicode_Check(item.get())) {
                PyErr_SetString(PyExc_TypeError, "hasattr(): attribute name must be string");
                return false;
            }
            // As hasattr: any error of the lookup counts as absence.
            Obj attr = Obj::steal(PyObject_GetAttr(python_module, item.get()));
            if (attr) {
                found = true;
            } else {
                PyErr_Clear();
            }
        }
        if (PyList_Append(found ? python_names : missing_names, item.get()) < 0) return false;
    }
    // PyIter_Next gives null both at the end and on failure; only the pending exception tells them
    // apart.
    return !PyErr_Occurred();
}

// The Java classes for `from_pkg.name` of each missing name, in a dict; names that are no Java
// class are left out.
PyObject* find_java_classes(PyObject* from_pkg, PyObject* missing_names) {
    Obj found = Obj::steal(PyDict_New());
    Obj jclass = Obj::steal(global(VDP_ID("jclass")));
    if (!found || !jclass) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(missing_names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(missing_names, i);
        // For example, "java.util" and "ArrayList" give "java.util.ArrayList". The dict is keyed
        // by the short name, because its entries become attributes of the module that the import
        // statement reads.
        Obj full = Obj::steal(PyUnicode_FromFormat("%S.%S", from_pkg, name));
        if (!full) return nullptr;
        Obj cls = Obj::steal(PyObject_CallOneArg(jclass.get(), full.get()));
        if (!cls) {
            Obj not_found = Obj::steal(global(VDP_ID("NoClassDefFoundError")));
            if (!not_found) return nullptr;
            // Only this exception means that there is no such class. Anything else ends the
            // import, so that a real failure is not mistaken for a missing name.
            if (!PyErr_ExceptionMatches(not_found.get())) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (PyDict_SetItem(found.get(), name, cls.get()) < 0) return nullptr;
    }
    return found.release();
}

// The stand-in module holding the Java classes and the names Python's module supplied.
PyObject* java_import_module(PyObject* java_imports, PyObject* python_module,
                             PyObject* python_names) {
    // A new module is made for each call and is not entered in sys.modules here, so the Java names
    // do not leak into Python's real module.
    Obj module_type = Obj::steal(global(VDP_ID("ModuleType")));
    if (!module_type) return nullptr;
    Obj module = Obj::steal(PyObject_CallOneArg(module_type.get(), VDP_ID("<java import hook>")));
    if (!module) return nullptr;
    Obj dict = Obj::steal(PyObject_GetAttr(module.get(), VDP_ID("__dict__")));
    if (!dict) return nullptr;
    Obj updated = Obj::steal(PyObject_CallMethodOneArg(dict.get(), VDP_ID("update"), java_imports));
    if (!updated) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(python_names);
    // python_module is null when Python's import failed, but split_names() then put every name in
    // the missing list, so this loop has nothing to read.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(python_names, i);
        Obj value = Obj::steal(PyObject_GetAttr(python_module, name));
        if (!value || PyObject_SetAttr(module.get(), name, value.get()) < 0) return nullptr;
    }
    return module.release();
}

PyObject* import_override_fn(PyObject* const* a, PyObject*, PyObject*) {
    PyObject *name = a[0], *globals = a[1], *fromlist = a[3], *level = a[4];
    Obj original = Obj::steal(global(VDP_ID("import_original")));
    if (!original) return nullptr;
    // Python goes first, so its names win over Java classes of the same name. All five arguments
    // are passed on, including locals, which is not used otherwise.
    Obj python_module = Obj::steal(PyObject_Vectorcall(original.get(), a, 5, nullptr));
    CaughtError python_error;
    if (!python_module) {
        // Only an ImportError gives Java a chance; an error raised while a module's own code runs,
        // such as a SyntaxError, goes straight to the caller.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
        python_error.catch_pending();
    }

    int want = wants_names(fromlist);
    if (want < 0) return nullptr;
    if (want) {
        Obj python_names = Obj::steal(PyList_New(0));
        Obj missing_names = Obj::steal(PyList_New(0));
        if (!python_names || !missing_names) return nullptr;
        if (!split_names(fromlist, python_module.get(), python_names.get(), missing_names.get()))
            return nullptr;
        if (PyList_GET_SIZE(missing_names.get()) > 0) {
            Obj from_pkg = Obj::steal(resolve_name(name, globals, level));
            if (!from_pkg) {
                // A relative import Python itself could not place: its own error is the answer.
                if (python_error) {
                    PyErr_Clear();
                    return python_error.reraise();
                }
                return nullptr;
            }
            Obj java_imports = Obj::steal(find_java_classes(from_pkg.get(), missing_names.get()));
            if (!java_imports) return nullptr;
            // One class found is enough to drop Python's error. Names that neither side has are
            // not reported here: the import statement fails when it reads them from the returned
            // module.
            if (PyDict_GET_SIZE(java_imports.get()) > 0)
                return java_import_module(java_imports.get(), python_module.get(),
                                          python_names.get());
        }
    }
    if (python_error) return python_error.reraise();
    return python_module.release();
}

PyObject* set_import_enabled_fn(PyObject* const* a, PyObject*, PyObject*) {
    return set_import_enabled(a[0]);
}

const char* const set_import_enabled_params[] = {"enable"};
const FuncSpec set_import_enabled_spec = {.name = "set_import_enabled",
                                          .qualname = "set_import_enabled",
                                          .doc = kSetImportEnabledDoc,
                                          .body = set_import_enabled_fn,
                                          .params = set_import_enabled_params};
const char* const import_override_params[] = {"name", "globals", "locals", "fromlist", "level"};
const FuncSpec import_override_spec = {.name = "import_override",
                                       .qualname = "import_override",
                                       .body = import_override_fn,
                                       .params = import_override_params,
                                       .transparent = true};

// Adapts set_import_enabled() to the bool result of the hook and adds the traceback entry, which
// that function does not add itself.
bool enable_hook() {
    Obj r = Obj::steal(set_import_enabled(Py_True));
    if (!r) VDP_TB("set_import_enabled");
    return bool(r);
}

}  // namespace

PyObject* set_import_enabled(PyObject* enable) {
    int on = PyObject_IsTrue(enable);
    if (on < 0) return nullptr;
    Obj builtins = Obj::steal(global(VDP_ID("builtins")));
    if (!builtins) return nullptr;
    // Disabling puts back the function saved by import_body(), not one that other code may have
    // installed since. The assignment affects import statements throughout the interpreter.
    Obj import_func =
        Obj::steal(global(on ? VDP_ID("import_override") : VDP_ID("import_original")));
    if (!import_func) return nullptr;
    if (PyObject_SetAttr(builtins.get(), VDP_ID("__import__"), import_func.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Turns an import's name and level into an absolute name. In package "a.b", `from ..c import x`
// has level 2: climb is 1 of 2 parts, one part is kept, and the result is "a.c". A level of 0 or
// below returns the name unchanged.
PyObject* resolve_name(PyObject* name, PyObject* globals, PyObject* level) {
    Obj zero = Obj::steal(PyLong_FromLong(0));
    if (!zero) return VDP_FAIL("resolve_name");
    int relative = PyObject_RichCompareBool(level, zero.get(), Py_GT);
    if (relative < 0) return VDP_FAIL("resolve_name");
    if (!relative) return Py_NewRef(name);

    Obj package = Obj::steal(importer_package(globals));
    if (!package) return VDP_FAIL("resolve_name");
    if (!PyUnicode_Check(package.get())) {
        PyErr_SetString(PyExc_TypeError, "__package__ not set to a string");
        return VDP_FAIL("resolve_name");
    }
    Obj parts = Obj::steal(PyUnicode_Split(package.get(), VDP_ID("."), -1));
    Obj one = Obj::steal(PyLong_FromLong(1));
    if (!parts || !one) return VDP_FAIL("resolve_name");
    // Computed with Python integers, so that a huge level is caught by the range check below
    // instead of overflowing a C type.
    Obj climb = Obj::steal(PyNumber_Subtract(level, one.get()));
    Obj nparts = Obj::steal(PyLong_FromSsize_t(PyList_GET_SIZE(parts.get())));
    if (!climb || !nparts) return VDP_FAIL("resolve_name");
    // Equality is refused too, since it would leave no part: package "a" with level 2 climbs 1 of
    // 1.
    int beyond = PyObject_RichCompareBool(climb.get(), nparts.get(), Py_GE);
    if (beyond < 0) return VDP_FAIL("resolve_name");
    if (beyond) {
        PyErr_SetString(PyExc_ValueError, "attempted relative import beyond top-level package");
        return VDP_FAIL("resolve_name");
    }
    // 0 <= climb < len(parts), so the count fits.
    Py_ssize_t keep = PyList_GET_SIZE(parts.get()) - PyLong_AsSsize_t(climb.get());
    Obj kept = Obj::steal(PyList_GetSlice(parts.get(), 0, keep));
    if (!kept) return VDP_FAIL("resolve_name");
    Obj base = Obj::steal(PyUnicode_Join(VDP_ID("."), kept.get()));
    if (!base) return VDP_FAIL("resolve_name");
    int has_name = PyObject_IsTrue(name);
    if (has_name < 0) return VDP_FAIL("resolve_name");
    // `from .. import x` has an empty name; returning the base alone avoids a trailing dot.
    if (!has_name) return base.release();
    PyObject* r = PyUnicode_FromFormat("%U.%S", base.get(), name);
    if (!r) return VDP_FAIL("resolve_name");
    return r;
}

bool import_body() {
    Obj types = Obj::steal(PyImport_ImportModule("types"));
    if (!types || !bind("ModuleType", PyObject_GetAttrString(types.get(), "ModuleType")))
        return false;
    Obj six = Obj::steal(global(VDP_ID("six")));
    if (!six) return false;
    Obj moves = Obj::steal(PyObject_GetAttrString(six.get(), "moves"));
    if (!moves) return false;
    Obj builtins = Obj::steal(PyObject_GetAttrString(moves.get(), "builtins"));
    if (!bind("builtins", Py_XNewRef(builtins.get()))) return false;
    // The original must be read before the hook is installed. Otherwise the override would be
    // saved as the original and call itself without end.
    Obj original = Obj::steal(PyObject_GetAttrString(builtins.get(), "__import__"));
    if (!bind("import_original", Py_XNewRef(original.get()))) return false;
    if (!def_function(&set_import_enabled_spec)) return false;

    Obj py2 = Obj::steal(PyObject_GetAttrString(six.get(), "PY2"));
    if (!py2) return false;
    int is_py2 = PyObject_IsTrue(py2.get());
    if (is_py2 < 0) return false;
    // Defaults for globals, locals, fromlist and level. A fromlist of None means a plain import,
    // and -1 is Python 2's level for trying a relative import before an absolute one.
    Obj defaults = Obj::steal(Py_BuildValue("({}{}Oi)", Py_None, is_py2 ? -1 : 0));
    if (!defaults || !def_function(&import_override_spec, defaults.get())) return false;

    // Set last, once both functions that set_import_enabled() chooses between are bound.
    hooks.enable_import = enable_hook;
    return true;
}

}  // namespace vdp
