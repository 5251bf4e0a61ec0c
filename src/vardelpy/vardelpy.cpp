// Module start-up: the init function, the table of C functions and the main component's body.
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/errors.h"
#include "core/function.h"
#include "core/jstring.h"
#include "core/jvm.h"
#include "core/range.h"
#include "core/refs.h"
#include "core/signature.h"
#include "core/utils.h"
#include "importer/asset.h"
#include "importer/import.h"
#include "model/cast.h"
#include "model/class.h"
#include "model/conversion.h"
#include "proxy/proxy.h"
#include "proxy/static_proxy.h"
#include "vardelpy/capi.h"

namespace vdp {
namespace {

// Size -1 says that the module keeps its state in C globals and has no state of its own per module
// object.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vardelpy", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Null until an init has succeeded. It owns a reference, which keeps the borrowed g_module and
// g_module_dict valid afterwards.
PyObject* the_module = nullptr;

// `signature` serves as the capsule's name, which PyCapsule_GetPointer compares with the text its
// caller expects, so a differing C signature gives an error instead of a wrong call. The capsule
// keeps the pointer and not a copy, so the text must outlive it.
struct CapiEntry {
    const char* key;
    const char* signature;
    void* fn;
};

// Published in this order; entries for later components join as they exist.
const CapiEntry capi_table[] = {
    {"j2p", VDP_SIG_J2P, reinterpret_cast<void*>(&capi_j2p)},
    {"j2p_string", VDP_SIG_J2P_STRING, reinterpret_cast<void*>(&capi_j2p_string)},
    {"j2p_pyobject", VDP_SIG_J2P_PYOBJECT, reinterpret_cast<void*>(&capi_j2p_pyobject)},
    {"p2j", VDP_SIG_P2J, reinterpret_cast<void*>(&capi_p2j)},
    {"p2j_string", VDP_SIG_P2J_STRING, reinterpret_cast<void*>(&capi_p2j_string)},
    {"p2j_pyobject", VDP_SIG_P2J_PYOBJECT, reinterpret_cast<void*>(&capi_p2j_pyobject)},
    {"box_sig", VDP_SIG_BOX_SIG, reinterpret_cast<void*>(&capi_box_sig)},
    {"set_jvm", VDP_SIG_SET_JVM, reinterpret_cast<void*>(&set_jvm)},
};

// An existing `__pyx_capi__` dict is extended, not replaced.
bool publish_capi() {
    PyObject* dict = g_module_dict;
    Obj capi = Obj::borrow(PyDict_GetItemString(dict, "__pyx_capi__"));
    if (!capi) {
        capi = Obj::steal(PyDict_New());
        if (!capi || PyDict_SetItemString(dict, "__pyx_capi__", capi.get()) < 0) return false;
    }
    for (const CapiEntry& e : capi_table) {
        Obj cap = Obj::steal(PyCapsule_New(e.fn, e.signature, nullptr));
        if (!cap || PyDict_SetItemString(capi.get(), e.key, cap.get()) < 0) return false;
    }
    return true;
}

// The version text the module was built for, compared numerically with the running one.
bool check_version() {
    int major = 0, minor = 0;
    // From text such as "3.12.1 (main, ...)" this reads 3 and 12. Text of another form counts as a
    // match and does not block the import.
    if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return true;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    char built[16], running[16];
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    std::snprintf(running, sizeof running, "%d.%d", major, minor);
    // The call returns -1 when a filter turns warnings into errors; the result is then false and
    // the import fails with that exception.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime "
                            "version %s",
                            built, "java.vardelpy", running) == 0;
}

// The builtins the module relies on; a missing one fails the import.
bool check_builtins() {
    static const char* const names[] = {
        "object",
        "ValueError",
        "TypeError",
        "print",
        "KeyError",
        "enumerate",
        "NotImplementedError",
        "OverflowError",
        "AttributeError",
        "super",
        "map",
        "any",
        "all",
        "IndexError",
        "NotImplemented",
        "ImportError",
        "Exception",
        "isinstance",
        "issubclass",
        "len",
        "str",
        "type",
        "tuple",
        "RecursionError",
        "AssertionError",
    };
    // Needs g_builtins_dict, which init sets before the first step. A missed lookup sets no
    // exception, so NameError is raised here.
    for (const char* n : names) {
        if (!PyDict_GetItemString(g_builtins_dict, n)) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", n);
            return false;
        }
    }
    return true;
}

// Core statements of the main component.
bool main_body() {
    if (PyDict_SetItemString(g_module_dict, "__package__", VDP_ID("java")) < 0) return false;
    if (!import_global("threading", "Thread", nullptr)) return false;
    if (!import_global("collections", "OrderedDict", nullptr)) return false;
    if (!import_global("os", nullptr, nullptr) || !import_global("sys", nullptr, nullptr))
        return false;
    if (!import_global("java", nullptr, nullptr)) return false;
    if (!import_global("java._vendor", "six", nullptr)) return false;
    // The format holds one s per name, so a new name needs another s.
    Obj all = Obj::steal(Py_BuildValue("[sssssssssss]", "vardelpy_init", "detach", "cast", "jclass",
                                       "dynamic_proxy", "static_proxy", "constructor", "method",
                                       "Override", "jarray", "set_import_enabled"));
    if (!all || PyDict_SetItemString(g_module_dict, "__all__", all.get()) < 0) return false;
    // Thread support is always initialised on this interpreter.
    return thread_body();
}

// `run` returns false with an exception set; `component` is the name that init then puts into the
// traceback entry.
struct Step {
    const char* component;
    bool (*run)();
};

// Every step of the init, in order: types are readied before the module bodies run.
const Step init_steps[] = {
    {"vardelpy", check_builtins},
    {"vardelpy", function_ready},
    {"vardelpy", publish_capi},
    {"vardelpy", refs_init},
    {"vardelpy", env_init},
    {"vardelpy", members_init},
    {"vardelpy", methods_init},
    {"vardelpy", main_body},
    {"utils", registry_body},
    {"utils", cast_body},
    {"utils", utils_body},
    {"class", core_hooks_body},
    {"signature", signature_body},
    {"exception", exception_body},
    {"env", env_body},
    {"jvm", jvm_body},
    {"conversion", conversion_body},
    {"conversion", range_body},
    {"class", class_body},
    {"proxy", proxy_body},
    {"proxy", dynamic_proxy_body},
    {"proxy", static_proxy_body},
    {"array", array_body},
    {"import", import_body},
    {"import", asset_body},
    {"vardelpy", vardelpy_init_body},
};

// Builds the module once; later calls return the same object with a new reference. The global
// pointers are set before the steps, which read them, and the_module after the last step, so a
// call after a failed init starts over.
PyObject* init() {
    if (the_module) return Py_NewRef(the_module);
    if (!ids::intern_all() || !check_version()) return nullptr;
    Obj module = Obj::steal(PyModule_Create(&module_def));
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init java.vardelpy");
        return nullptr;
    }
    g_module = module.get();
    g_module_dict = PyModule_GetDict(module.get());
    Obj builtins = Obj::steal(PyImport_ImportModule("builtins"));
    const char* failed = "vardelpy";
    // Captures `failed` by reference, so the traceback entry names the step that was running. The
    // exception must already be set when this is called.
    auto fail = [&]() -> PyObject* {
        if (g_module_dict) _PyTraceback_Add("init java.vardelpy", failed, 0);
        // A failed init leaves no half-made module behind.
        PyObject* modules = PyImport_GetModuleDict();
        // The entry is removed only if it is this module; another object under that name stays.
        // The saved error keeps the deletion from disturbing the exception being reported.
        if (PyDict_GetItemString(modules, "java.vardelpy") == module.get()) {
            SavedError saved;
            PyDict_DelItemString(modules, "java.vardelpy");
        }
        g_module = nullptr;
        g_module_dict = nullptr;
        return nullptr;
    };
    if (!builtins) return fail();
    g_builtins_dict = PyModule_GetDict(builtins.get());
    if (PyDict_SetItemString(g_module_dict, "__builtins__", builtins.get()) < 0) return fail();
    PyObject* modules = PyImport_GetModuleDict();
    // Registered before the steps so that an import of java.vardelpy made while they run finds
    // this module instead of starting a second init. An entry that is already there is left alone.
    if (!PyDict_GetItemString(modules, "java.vardelpy") &&
        PyDict_SetItemString(modules, "java.vardelpy", module.get()) < 0)
        return fail();
    for (const Step& s : init_steps) {
        failed = s.component;
        if (!s.run()) return fail();
    }
    // the_module gets a reference of its own; the one held by `module` goes to the caller.
    the_module = module.get();
    Py_INCREF(the_module);
    return module.release();
}

}  // namespace
}  // namespace vdp

// The import system looks for PyInit_ plus the last part of the module name, so the symbol must be
// exported and free of C++ name mangling.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vardelpy() {
    return vdp::init();
}
