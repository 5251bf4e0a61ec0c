// The bootstrap of the type model and the registry of classes bound by simple name.
//
// Reflection itself needs Python classes for Class, Reflector and the java.lang.reflect types,
// so those are made here with fixed bases and hand-declared methods, before anything is
// reflected. The registry lets module bodies name Java classes before any JVM exists.
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/hooks.h"
#include "../core/jvm.h"
#include "class.h"

namespace vdp {
namespace {

// Filled by global_class_impl and emptied by load_global_classes. "java.util.List" is kept under
// "List" as ("java.util.List", dict), with None standing for no dict. The order of registration is
// the order in which the classes are later made.
PyObject* pending_global_classes = nullptr;  // OrderedDict: simple name -> (full name, dict)

// Returns 1, 0 or -1 with an error set. The name Class is bound while setup_bootstrap_classes
// walks its table, so its presence in the module dict marks the point after which no more names
// can be registered.
int bootstrap_started() { return PyDict_Contains(g_module_dict, VDP_ID("Class")); }

// Stores the name and dict for load_global_classes without touching Java, and refuses once the
// bootstrap has bound Class, because the pending table is read only once.
bool global_class_impl(PyObject* full_name, PyObject* cls_dict) {
    int started = bootstrap_started();
    if (started < 0) return false;
    if (started) {
        Obj text = Obj::steal(
            PyUnicode_FromFormat("global_class('%S') called after bootstrap complete", full_name));
        if (text) PyErr_SetObject(PyExc_Exception, text.get());
        return false;
    }
    // The last item is the simple name: "java.util.List" splits into "java.util", "." and "List".
    // A name with no dot ends up whole in the same place, so item 2 exists either way.
    Obj parts = Obj::steal(PyObject_CallMethod(full_name, "rpartition", "s", "."));
    if (!parts) return false;
    Obj name = Obj::steal(PySequence_GetItem(parts.get(), 2));
    if (!name) return false;
    // Works like a Python assert and is skipped under -O. The key is the simple name alone, so two
    // classes of different packages clash when their last parts are equal. With the check off, the
    // later entry replaces the earlier one but keeps its position.
    if (!Py_OptimizeFlag) {
        int dup = PySequence_Contains(pending_global_classes, name.get());
        if (dup < 0) return false;
        if (dup) {
            PyErr_SetObject(PyExc_AssertionError, full_name);
            return false;
        }
    }
    Obj entry = Obj::steal(PyTuple_Pack(2, full_name, cls_dict ? cls_dict : Py_None));
    // The generic PyObject_SetItem is needed because an OrderedDict tracks its order in its own
    // item setter, which PyDict_SetItem would bypass. Binding None gives the module attribute a
    // value until the real class replaces it.
    return entry && PyObject_SetItem(pending_global_classes, name.get(), entry.get()) == 0 &&
           set_global(name.get(), Py_None);
}

// Adds one hand-declared method. It calls type's own setter because the JavaClass hook would first
// try to reflect the name, and reflection depends on the classes being built here.
bool bootstrap_method(PyObject* cls, const char* name, const char* signature, bool is_static) {
    Obj n = Obj::steal(PyUnicode_InternFromString(name));
    Obj sig = Obj::steal(n ? PyUnicode_FromString(signature) : nullptr);
    Obj m = Obj::steal(sig ? make_java_method(cls, n.get(), sig.get(), is_static) : nullptr);
    if (!m || PyType_Type.tp_setattro(cls, n.get(), m.get()) < 0)
        return VDP_FAIL_BOOL("bootstrap_method");
    return true;
}

// Makes the root wrapper class by calling the metaclass as JavaClass("JavaObject", (object,),
// dict). The Python name differs from the Java one, so _vardelpy_name carries "java.lang.Object".
bool setup_object_class() {
    Obj metaclass = Obj::steal(global(VDP_ID("JavaClass")));
    Obj dict = Obj::steal(metaclass ? PyDict_New() : nullptr);
    if (!dict ||
        PyDict_SetItem(dict.get(), VDP_ID("_vardelpy_name"), VDP_ID("java.lang.Object")) < 0)
        return VDP_FAIL_BOOL("setup_object_class");
    Obj cls = Obj::steal(PyObject_CallFunction(metaclass.get(), "s(O)O", "JavaObject",
                                               &PyBaseObject_Type, dict.get()));
    // The functions' slot descriptors are owned by the class, so they are added to it once made.
    if (!cls || !install_object_methods(cls.get()) || !set_global(VDP_ID("JavaObject"), cls.get()))
        return VDP_FAIL_BOOL("setup_object_class");
    return true;
}

// A declaration that replaces reflection for one method; signature is its JNI descriptor. Unfilled
// rows of BootClass::methods are zeroed, so a null name means no method.
struct Method {
    const char* name;
    const char* signature;
    bool is_static;
};

// One row of the table below. Its bases become the Python bases in the order given, so they must
// allow a consistent method resolution order: JavaObject has to come after any base derived from
// it.
struct BootClass {
    const char* global;  // null: reached through jclass only
    const char* java_name;
    int bases[3];  // indexes into the classes made so far; 0 is JavaObject; -1 ends
    Method methods[5];
};

// A base index is the row's position plus one, since 0 is JavaObject: Reflector is 1,
// AnnotatedElement 2, AccessibleObject 3, Member 4, GenericDeclaration 5. Thus {3, 5, 4} for
// Method means AccessibleObject, GenericDeclaration, Member. A row may refer only to earlier rows,
// and inserting one shifts the indexes of those after it.
const BootClass boot_classes[] = {
    {"Reflector",
     "com.vardel.python.Reflector",
     {0, -1},
     {{"newInstance", "(Ljava/lang/Class;)Lcom/vardel/python/Reflector;", true},
      {"getMethods", "(Ljava/lang/String;)[Ljava/lang/reflect/Member;", false},
      {"getField", "(Ljava/lang/String;)Ljava/lang/reflect/Field;", false},
      {"getNestedClass", "(Ljava/lang/String;)Ljava/lang/Class;", false}}},
    {nullptr, "java.lang.reflect.AnnotatedElement", {0, -1}, {}},
    {nullptr, "java.lang.reflect.AccessibleObject", {2, 0, -1}, {}},
    {nullptr, "java.lang.reflect.Member", {0, -1}, {}},
    {nullptr, "java.lang.reflect.GenericDeclaration", {0, -1}, {}},
    {"Class",
     "java.lang.Class",
     {2, 5, 0},
     {{"getModifiers", "()I", false}, {"getName", "()Ljava/lang/String;", false}}},
    {"Modifier",
     "java.lang.reflect.Modifier",
     {0, -1},
     {{"isAbstract", "(I)Z", true}, {"isFinal", "(I)Z", true}, {"isStatic", "(I)Z", true}}},
    {"Method",
     "java.lang.reflect.Method",
     {3, 5, 4},
     {{"getModifiers", "()I", false},
      {"getName", "()Ljava/lang/String;", false},
      {"getParameterTypes", "()[Ljava/lang/Class;", false},
      {"getReturnType", "()Ljava/lang/Class;", false},
      {"isVarArgs", "()Z", false}}},
    {"Field",
     "java.lang.reflect.Field",
     {3, 4, -1},
     {{"getModifiers", "()I", false},
      {"getName", "()Ljava/lang/String;", false},
      {"getType", "()Ljava/lang/Class;", false}}},
    {"Constructor",
     "java.lang.reflect.Constructor",
     {3, 5, 4},
     {{"getModifiers", "()I", false},
      {"getName", "()Ljava/lang/String;", false},
      {"getParameterTypes", "()[Ljava/lang/Class;", false},
      {"isVarArgs", "()Z", false}}},
    {"Cloneable", "java.lang.Cloneable", {0, -1}, {}},
    {"Serializable", "java.io.Serializable", {0, -1}, {}},
};

// Replaces each None placeholder with its class. The items are copied to a list first, so the loop
// does not depend on the registry staying unchanged while jclass runs. On failure the registry is
// not cleared, and the names not yet reached remain None.
bool load_global_classes() {
    Obj items = Obj::steal(PyMapping_Items(pending_global_classes));
    if (!items) return VDP_FAIL_BOOL("load_global_classes");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* name = PyTuple_GET_ITEM(item, 0);
        PyObject* entry = PyTuple_GET_ITEM(item, 1);
        PyObject* cls_dict = PyTuple_GET_ITEM(entry, 1);
        Obj cls = Obj::steal(
            jclass(PyTuple_GET_ITEM(entry, 0), cls_dict == Py_None ? nullptr : cls_dict));
        if (!cls || !set_global(name, cls.get())) return VDP_FAIL_BOOL("load_global_classes");
    }
    Obj r = Obj::steal(PyObject_CallMethodNoArgs(pending_global_classes, VDP_ID("clear")));
    if (!r) return VDP_FAIL_BOOL("load_global_classes");
    return true;
}

// Makes JavaObject first, then the table's classes in order, then the registered ones. It refuses
// to run again once Class is bound, since a second run would build another set of wrapper classes.
bool setup_bootstrap_classes() {
    int started = bootstrap_started();
    if (started < 0) return VDP_FAIL_BOOL("setup_bootstrap_classes");
    if (started) {
        raise_exception("setup_bootstrap_classes called more than once");
        return VDP_FAIL_BOOL("setup_bootstrap_classes");
    }
    if (!setup_object_class()) return VDP_FAIL_BOOL("setup_bootstrap_classes");
    constexpr size_t n = sizeof boot_classes / sizeof boot_classes[0];
    // Slot 0 holds JavaObject and row i goes to slot i + 1, which is what the base indexes count
    // on.
    Obj made[n + 1];
    made[0] = Obj::steal(global(VDP_ID("JavaObject")));
    if (!made[0]) return VDP_FAIL_BOOL("setup_bootstrap_classes");
    for (size_t i = 0; i < n; ++i) {
        const BootClass& c = boot_classes[i];
        int nbases = 0;
        while (nbases < 3 && c.bases[nbases] >= 0) ++nbases;
        Obj bases = Obj::steal(PyTuple_New(nbases));
        if (!bases) return VDP_FAIL_BOOL("setup_bootstrap_classes");
        for (int b = 0; b < nbases; ++b)
            PyTuple_SET_ITEM(bases.get(), b, Py_NewRef(made[c.bases[b]].get()));
        Obj name = Obj::steal(PyUnicode_FromString(c.java_name));
        made[i + 1] = Obj::steal(name ? new_class(name.get(), bases.get(), nullptr) : nullptr);
        PyObject* cls = made[i + 1].get();
        if (!cls) return VDP_FAIL_BOOL("setup_bootstrap_classes");
        if (c.global) {
            Obj g = Obj::steal(PyUnicode_InternFromString(c.global));
            if (!g || !set_global(g.get(), cls)) return VDP_FAIL_BOOL("setup_bootstrap_classes");
        }
        // Methods are added straight after their class is made, so a later row can rely on the
        // earlier classes being complete.
        for (const Method& m : c.methods) {
            if (m.name && !bootstrap_method(cls, m.name, m.signature, m.is_static))
                return VDP_FAIL_BOOL("setup_bootstrap_classes");
        }
    }
    // Has to come last: jclass may need Class, Reflector and the member types that the loop has
    // just bound.
    if (!load_global_classes()) return VDP_FAIL_BOOL("setup_bootstrap_classes");
    return true;
}

}  // namespace

// cls_dict may be null; otherwise it is handed to jclass along with the name when the class is
// made.
bool global_class(const char* full_name, PyObject* cls_dict) {
    Obj name = Obj::steal(PyUnicode_FromString(full_name));
    if (!name || !global_class_impl(name.get(), cls_dict)) return VDP_FAIL_BOOL("global_class");
    return true;
}

// Must run before the first global_class call, which uses the table without checking that it
// exists.
bool registry_body() {
    Obj collections = Obj::steal(PyImport_ImportModule("collections"));
    Obj ordered = Obj::steal(collections ? PyObject_GetAttrString(collections.get(), "OrderedDict")
                                         : nullptr);
    pending_global_classes = ordered ? PyObject_CallNoArgs(ordered.get()) : nullptr;
    return pending_global_classes != nullptr;
}

// Only stores the function. The classes are made when the hook is called, so loading the module
// needs no JVM.
bool bootstrap_body() {
    hooks.setup_bootstrap = setup_bootstrap_classes;
    return true;
}

}  // namespace vdp
