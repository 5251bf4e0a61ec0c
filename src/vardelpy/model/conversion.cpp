// Conversion between Python values and Java: the tables of the conversion component, boxing,
// p2j, j2p, the PyObject bridge and the __pyx_capi__ entries.
//
// The tables are module globals for Python code; the conversions themselves use the same facts
// as C constants, so that a call never consults a Python dict to convert an int.
#include "conversion.h"

#include <cstdint>
#include <cstring>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "class.h"
#include "jstring.h"

namespace vdp {
namespace {

// ---- the tables ----

constexpr char kIntTypes[] = "JISB";
constexpr char kFloatTypes[] = "DF";
constexpr char kNumericTypes[] = "DFJISB";

int index_in(const char* table, Py_UCS4 c) {
    for (int i = 0; table[i]; ++i)
        if (static_cast<Py_UCS4>(table[i]) == c) return i;
    return -1;
}

// One box class of java.lang and what conversion needs of it, looked up on first use.
struct Box {
    char prim;              // signature letter of the primitive
    const char* name;       // simple name of the box class
    const char* prim_name;  // Java name of the primitive
    const char* ctor_sig;   // the constructor taking the primitive
    const char* unbox_sig;
    PyObject* klass = nullptr;  // GlobalRef, kept for the process
    jmethodID ctor = nullptr;
    jmethodID unbox = nullptr;
};

// In the order of UNBOX_METHODS.
Box boxes[] = {
    {'Z', "Boolean", "boolean", "(Z)V", "()Z"}, {'B', "Byte", "byte", "(B)V", "()B"},
    {'S', "Short", "short", "(S)V", "()S"},     {'I', "Integer", "int", "(I)V", "()I"},
    {'J', "Long", "long", "(J)V", "()J"},       {'F', "Float", "float", "(F)V", "()F"},
    {'D', "Double", "double", "(D)V", "()D"},   {'C', "Character", "char", "(C)V", "()C"},
};

Box* box_for_prim(Py_UCS4 c) {
    for (Box& b : boxes)
        if (static_cast<Py_UCS4>(b.prim) == c) return &b;
    return nullptr;
}

Box* box_for_name(const char* name) {
    for (Box& b : boxes)
        if (std::strcmp(b.name, name) == 0) return &b;
    return nullptr;
}

// The box's class and method IDs; false with the exception set when Java refuses.
bool box_ready(JNIEnv* env, Box* b) {
    if (b->unbox) return true;
    if (!b->klass) {
        Obj name = Obj::steal(PyUnicode_FromFormat("java.lang.%s", b->name));
        Obj klass = Obj::steal(name ? env::FindClass(env, name.get()) : nullptr);
        if (!klass) return false;
        b->klass = klass.release();
    }
    Obj init = Obj::steal(PyUnicode_FromString("<init>"));
    Obj ctor_sig = Obj::steal(PyUnicode_FromString(b->ctor_sig));
    if (!init || !ctor_sig) return false;
    jmethodID ctor = env::GetMethodID(env, b->klass, init.get(), ctor_sig.get());
    if (!ctor) return false;
    Obj unbox_name = Obj::steal(PyUnicode_FromFormat("%sValue", b->prim_name));
    Obj unbox_sig = Obj::steal(PyUnicode_FromString(b->unbox_sig));
    if (!unbox_name || !unbox_sig) return false;
    jmethodID unbox = env::GetMethodID(env, b->klass, unbox_name.get(), unbox_sig.get());
    if (!unbox) return false;
    b->ctor = ctor;
    b->unbox = unbox;
    return true;
}

// A class the conversions need, found once (the class_ref_cache keeps it too).
PyObject* known_class(JNIEnv* env, PyObject** slot, const char* name) {
    if (!*slot) {
        Obj n = Obj::steal(PyUnicode_FromString(name));
        *slot = n ? env::FindClass(env, n.get()) : nullptr;
    }
    return *slot;
}

PyObject* string_class = nullptr;
PyObject* class_class = nullptr;
PyObject* pyobject_class = nullptr;
jmethodID getInstance_method = nullptr;
jfieldID addr_field = nullptr;

constexpr const char kPyObjectSig[] = "Lcom/vardel/python/PyObject;";

bool pyobject_ready(JNIEnv* env) {
    if (addr_field) return true;
    if (!known_class(env, &pyobject_class, "com.vardel.python.PyObject")) return false;
    jmethodID get_instance = env::GetStaticMethodID(env, pyobject_class, VDP_ID("getInstance"),
                                                    VDP_ID("(J)Lcom/vardel/python/PyObject;"));
    if (!get_instance) return false;
    jfieldID addr = env::GetFieldID(env, pyobject_class, VDP_ID("addr"), VDP_ID("J"));
    if (!addr) return false;
    getInstance_method = get_instance;
    addr_field = addr;
    return true;
}

// ---- helpers ----

bool is_plain_builtin(PyObject* obj) {
    // None of these can also be a typed primitive of the package.
    return obj == Py_None || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
           PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj);
}

// isinstance(obj, java.<name>) for the package's typed primitive classes.
int is_typed(PyObject* obj, PyObject* name) {
    if (is_plain_builtin(obj)) return 0;
    Obj java = Obj::steal(global(VDP_ID("java")));
    Obj cls = Obj::steal(java ? PyObject_GetAttr(java.get(), name) : nullptr);
    return cls ? PyObject_IsInstance(obj, cls.get()) : -1;
}

// dict_index over a table of letters: the position of key, KeyError(key) when absent.
int dict_index(const char* table, PyObject* key) {
    for (int i = 0; table[i]; ++i) {
        Obj letter = Obj::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(table[i])));
        if (!letter) return -1;
        int eq = PyObject_RichCompareBool(letter.get(), key, Py_EQ);
        if (eq < 0) return -1;
        if (eq) return i;
    }
    PyErr_SetObject(PyExc_KeyError, key);
    return -1;
}

// The letter a typed primitive's sig names in table, as a box name (KeyError when absent).
const char* typed_box_name(PyObject* obj, const char* table) {
    Obj sig = Obj::steal(PyObject_GetAttr(obj, VDP_ID("sig")));
    if (!sig) return nullptr;
    int i = dict_index(table, sig.get());
    return i < 0 ? nullptr : box_for_prim(static_cast<unsigned char>(table[i]))->name;
}

// The typed value's `value` when its sig is at the position of `definition` or later in table;
// an empty Obj without error when it is earlier.
Obj typed_value_within(PyObject* obj, const char* table, Py_UCS4 definition) {
    Obj sig = Obj::steal(PyObject_GetAttr(obj, VDP_ID("sig")));
    if (!sig) return Obj();
    int have = dict_index(table, sig.get());
    if (have < 0) return Obj();
    Obj letter = Obj::steal(PyUnicode_FromOrdinal(definition));
    int want = letter ? dict_index(table, letter.get()) : -1;
    if (want < 0) return Obj();
    if (have < want) return Obj();
    return Obj::steal(PyObject_GetAttr(obj, VDP_ID("value")));
}

PyObject* cannot_convert_to(PyObject* obj, PyObject* definition) {
    Obj java_name = Obj::steal(sig_to_java(definition));
    if (java_name)
        PyErr_Format(PyExc_TypeError, "Cannot convert %s object to %U", _PyType_Name(Py_TYPE(obj)),
                     java_name.get());
    return nullptr;
}

PyObject* invalid_signature(PyObject* definition) {
    PyErr_Format(PyExc_ValueError, "Invalid signature '%U'", definition);
    return nullptr;
}

bool is_primitive_letter(Py_UCS4 c) {
    return c != 0 && c < 128 && std::strchr("ZBCSIJFD", static_cast<int>(c));
}

bool is_array_conversion(PyObject* definition) {
    return PyUnicode_CompareWithASCIIString(definition, "Ljava/lang/Object;") == 0 ||
           PyUnicode_CompareWithASCIIString(definition, "Ljava/lang/Cloneable;") == 0 ||
           PyUnicode_CompareWithASCIIString(definition, "Ljava/io/Serializable;") == 0;
}

// isinstance(obj, <module global name>) for a plain class global; 0 while it is absent or None.
int is_instance_of_global(PyObject* obj, PyObject* name) {
    PyObject* cls = optional_global(name);
    if (!cls) return PyErr_Occurred() ? -1 : 0;
    if (PyType_Check(cls)) return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls));
    return PyObject_IsInstance(obj, cls);
}

int assignable(JNIEnv* env, PyObject* from_klass, PyObject* to_klass) {
    return env::IsAssignableFrom(env, from_klass, to_klass);
}

// ---- p2j for primitive letters ----

PyObject* p2j_primitive(Py_UCS4 kind, PyObject* definition, PyObject* obj) {
    switch (kind) {
        case 'V':
            if (obj == Py_None) return null_ref();
            break;
        case 'Z': {
            if (PyBool_Check(obj)) return Py_NewRef(obj);
            int t = is_typed(obj, VDP_ID("jboolean"));
            if (t < 0) return nullptr;
            if (t) return PyObject_GetAttr(obj, VDP_ID("value"));
            break;
        }
        case 'J':
        case 'I':
        case 'S':
        case 'B': {
            if (PyLong_Check(obj) && !PyBool_Check(obj)) return Py_NewRef(obj);
            int t = is_typed(obj, VDP_ID("IntPrimitive"));
            if (t < 0) return nullptr;
            if (t) {
                Obj v = typed_value_within(obj, kIntTypes, kind);
                if (v || PyErr_Occurred()) return v.release();
            }
            break;
        }
        case 'D':
        case 'F': {
            if (PyFloat_Check(obj) || (PyLong_Check(obj) && !PyBool_Check(obj)))
                return Py_NewRef(obj);
            int t = is_typed(obj, VDP_ID("NumericPrimitive"));
            if (t < 0) return nullptr;
            if (t) {
                Obj v = typed_value_within(obj, kNumericTypes, kind);
                if (v || PyErr_Occurred()) return v.release();
            }
            break;
        }
        case 'C': {
            if (PyUnicode_Check(obj)) return Py_NewRef(obj);
            int t = is_typed(obj, VDP_ID("jchar"));
            if (t < 0) return nullptr;
            if (t) return PyObject_GetAttr(obj, VDP_ID("value"));
            break;
        }
    }
    return cannot_convert_to(obj, definition);
}

// ---- p2j for object types ----

// Tries each box name in turn; null with no error when none fits.
PyObject* try_boxes(JNIEnv* env, PyObject* klass, const char* const* names, int n,
                    PyObject* value) {
    for (int i = 0; i < n; ++i) {
        Obj r = Obj::steal(p2j_box(env, klass, names[i], value));
        if (!r) return nullptr;
        if (r.get() != Py_None) return r.release();
    }
    return nullptr;
}

// The conversion of one of the cases of an object slot: a reference object, or null with no
// error when the case matched but found no conversion (or no case matched).
PyObject* p2j_object_case(JNIEnv* env, PyObject* definition, PyObject* klass, PyObject* obj,
                          bool autobox) {
    // 2: a typed null fits a class its own class is assignable to.
    int t = is_instance_of_global(obj, VDP_ID("NoneCast"));
    if (t < 0) return nullptr;
    if (t) {
        Obj sig = Obj::steal(PyObject_GetAttr(obj, VDP_ID("sig")));
        Obj own = Obj::steal(sig ? env::FindClass(env, sig.get()) : nullptr);
        if (!own) return nullptr;
        return assignable(env, own.get(), klass) ? null_ref() : nullptr;
    }
    // 3: a str, or a typed char.
    bool is_str = PyUnicode_Check(obj);
    t = is_str ? 1 : is_typed(obj, VDP_ID("jchar"));
    if (t < 0) return nullptr;
    if (t) {
        if (is_str) {
            PyObject* s = known_class(env, &string_class, "java.lang.String");
            if (!s) return nullptr;
            if (assignable(env, s, klass)) return p2j_string(env, obj);
        }
        if (!autobox) return nullptr;
        static const char* const names[] = {"Character"};
        return try_boxes(env, klass, names, 1, obj);
    }
    // 4: a bool, or a typed boolean.
    t = PyBool_Check(obj) ? 1 : is_typed(obj, VDP_ID("jboolean"));
    if (t < 0) return nullptr;
    if (t) {
        if (!autobox) return nullptr;
        static const char* const names[] = {"Boolean"};
        return try_boxes(env, klass, names, 1, obj);
    }
    // 5: an int, or a typed integer: the widest box that fits wins.
    bool is_int = PyLong_Check(obj);
    t = is_int ? 1 : is_typed(obj, VDP_ID("IntPrimitive"));
    if (t < 0) return nullptr;
    if (t) {
        if (!autobox) return nullptr;
        if (is_int) {
            static const char* const names[] = {"Long", "Integer", "Short",
                                                "Byte", "Double",  "Float"};
            return try_boxes(env, klass, names, 6, obj);
        }
        const char* name = typed_box_name(obj, kNumericTypes);
        return name ? try_boxes(env, klass, &name, 1, obj) : nullptr;
    }
    // 6: a float, or a typed floating-point value.
    bool is_float = PyFloat_Check(obj);
    t = is_float ? 1 : is_typed(obj, VDP_ID("FloatPrimitive"));
    if (t < 0) return nullptr;
    if (t) {
        if (!autobox) return nullptr;
        if (is_float) {
            static const char* const names[] = {"Double", "Float"};
            return try_boxes(env, klass, names, 2, obj);
        }
        const char* name = typed_box_name(obj, kFloatTypes);
        return name ? try_boxes(env, klass, &name, 1, obj) : nullptr;
    }
    // 7: a Java wrapper, judged by its Python class (so a view converts as what it views).
    PyObject* java_object = global_borrowed(VDP_ID("JavaObject"));
    if (!java_object) {
        if (PyErr_Occurred()) return nullptr;
        PyErr_SetString(PyExc_NameError, "name 'JavaObject' is not defined");
        return nullptr;
    }
    t = PyType_Check(java_object)
            ? PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(java_object))
            : PyObject_IsInstance(obj, java_object);
    if (t < 0) return nullptr;
    if (t) {
        Obj own = Obj::steal(class_j_klass(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
        if (!own) return nullptr;
        if (!assignable(env, own.get(), klass)) return nullptr;
        PyObject* this_ref = checked_this(env, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
        return this_ref ? Py_NewRef(this_ref) : nullptr;
    }
    // 8: a Java class converts to its java.lang.Class object.
    t = JavaClass_type ? PyObject_IsInstance(obj, JavaClass_type) : 0;
    if (t < 0) return nullptr;
    if (t) {
        PyObject* c = known_class(env, &class_class, "java.lang.Class");
        if (!c) return nullptr;
        if (!assignable(env, c, klass)) return nullptr;
        return class_j_klass(obj);
    }
    // 9: any other sequence, where every array converts.
    t = assignable_to_array(env, definition, obj);
    if (t < 0) return nullptr;
    if (t) return p2j_array(VDP_ID("Ljava/lang/Object;"), obj);
    return nullptr;
}

PyObject* p2j_object(JNIEnv* env, PyObject* definition, PyObject* obj, bool autobox) {
    Obj klass = Obj::steal(env::FindClass(env, definition));
    if (!klass) return nullptr;
    if (obj == Py_None) return null_ref();
    PyObject* r = p2j_object_case(env, definition, klass.get(), obj, autobox);
    if (r || PyErr_Occurred()) return r;
    if (PyUnicode_CompareWithASCIIString(definition, kPyObjectSig) == 0) {
        jobject o = p2j_pyobject(env, obj);
        if (!o) return PyErr_Occurred() ? nullptr : null_ref();
        return LocalRef_adopt(env, o);
    }
    return cannot_convert_to(obj, definition);
}

// ---- j2p ----

enum class Kind : char { Generic, String, PyObj, Boxed };

// Run-time classes met recently, most recent first: most results are of a few classes, and
// telling them apart by identity saves asking Java for each result's class name.
struct ClassEntry {
    ::jclass klass;  // global reference
    Kind kind;
    Box* box;       // for Boxed
    PyObject* key;  // for Generic: the java_class_cache key; str
    PyObject* sig;  // the class's signature
};
constexpr int kClassEntries = 16;
ClassEntry class_entries[kClassEntries];
int class_entry_count = 0;

void move_to_front(int i) {
    ClassEntry e = class_entries[i];
    std::memmove(&class_entries[1], &class_entries[0], i * sizeof(ClassEntry));
    class_entries[0] = e;
}

// Classifies a run-time class by its signature and remembers it. Returns the entry index (0).
int learn_class(JNIEnv* env, ::jclass klass) {
    Obj klass_ref = Obj::steal(LocalRef_create(env, klass));
    Obj sig = Obj::steal(klass_ref ? klass_sig(env, klass_ref.get()) : nullptr);
    if (!sig) return -1;
    ClassEntry e{nullptr, Kind::Generic, nullptr, nullptr, nullptr};
    Obj key;
    if (PyUnicode_CompareWithASCIIString(sig.get(), "Ljava/lang/String;") == 0) {
        e.kind = Kind::String;
    } else if (PyUnicode_CompareWithASCIIString(sig.get(), kPyObjectSig) == 0) {
        e.kind = Kind::PyObj;
    } else {
        for (Box& b : boxes) {
            Obj box_sig_text = Obj::steal(PyUnicode_FromFormat("Ljava/lang/%s;", b.name));
            if (!box_sig_text) return -1;
            if (PyUnicode_Compare(box_sig_text.get(), sig.get()) == 0) {
                e.kind = Kind::Boxed;
                e.box = &b;
                break;
            }
        }
    }
    if (e.kind == Kind::Generic) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(sig.get());
        if (n > 0 && PyUnicode_READ_CHAR(sig.get(), 0) == '[') {
            key = sig;
        } else {
            Obj inner = Obj::steal(PyUnicode_Substring(sig.get(), 1, n - 1));
            key = Obj::steal(inner ? PyUnicode_Replace(inner.get(), VDP_ID("/"), VDP_ID("."), -1)
                                   : nullptr);
            if (!key) return -1;
        }
    }
    ::jclass global = static_cast<::jclass>(env->NewGlobalRef(klass));
    if (!global) {
        raise_exception("NewGlobalRef failed");
        return -1;
    }
    if (class_entry_count == kClassEntries) {
        ClassEntry& last = class_entries[kClassEntries - 1];
        env->DeleteGlobalRef(last.klass);
        Py_XDECREF(last.key);
        Py_XDECREF(last.sig);
        --class_entry_count;
    }
    e.klass = global;
    e.key = key.release();
    e.sig = sig.release();
    std::memmove(&class_entries[1], &class_entries[0], class_entry_count * sizeof(ClassEntry));
    class_entries[0] = e;
    ++class_entry_count;
    return 0;
}

PyObject* unbox(JNIEnv* env, Box* b, jobject o) {
    if (!box_ready(env, b)) return nullptr;
    jvalue v;
    switch (b->prim) {
        case 'Z':
            v.z = env->CallBooleanMethod(o, b->unbox);
            break;
        case 'B':
            v.b = env->CallByteMethod(o, b->unbox);
            break;
        case 'S':
            v.s = env->CallShortMethod(o, b->unbox);
            break;
        case 'I':
            v.i = env->CallIntMethod(o, b->unbox);
            break;
        case 'J':
            v.j = env->CallLongMethod(o, b->unbox);
            break;
        case 'F':
            v.f = env->CallFloatMethod(o, b->unbox);
            break;
        case 'D':
            v.d = env->CallDoubleMethod(o, b->unbox);
            break;
        default:
            v.c = env->CallCharMethod(o, b->unbox);
            break;
    }
    if (env::check_exception(env) < 0) return nullptr;
    return env::primitive_to_py(b->prim, v);
}

// The wrapper of ref's object in the class of its run-time type.
PyObject* wrap_generic(PyObject* ref, PyObject* key, PyObject* sig) {
    // A lock-free look first, as jclass itself does; the class cache only ever gains classes.
    PyObject* cls = PyDict_GetItemWithError(java_class_cache(), key);
    Obj keep = Obj::borrow(cls);
    if (!cls) {
        if (PyErr_Occurred()) return nullptr;
        keep = Obj::steal(jclass(sig));
        if (!keep) return nullptr;
    }
    return wrap_instance(keep.get(), ref);
}

PyObject* j2p_impl(JNIEnv* env, PyObject* ref) {
    jobject o = ref_obj(ref);
    if (!o) Py_RETURN_NONE;
    LocalGuard klass(env, env->GetObjectClass(o));
    if (!klass.get()) return env::expect_exception(env, "GetObjectClass failed");
    int i = 0;
    while (i < class_entry_count && !env->IsSameObject(klass.get(), class_entries[i].klass)) ++i;
    if (i == class_entry_count) {
        if (learn_class(env, static_cast<::jclass>(klass.get())) < 0) return nullptr;
        i = 0;
    } else if (i > 0) {
        move_to_front(i);
        i = 0;
    }
    const ClassEntry& e = class_entries[i];
    switch (e.kind) {
        case Kind::String:
            return j2p_string(env, ref);
        case Kind::PyObj:
            return j2p_pyobject(env, o);
        case Kind::Boxed:
            return unbox(env, e.box, o);
        default: {
            // Wrapping may run Python code that meets other classes: keep what this entry says.
            Obj key = Obj::borrow(e.key), sig = Obj::borrow(e.sig);
            return wrap_generic(ref, key.get(), sig.get());
        }
    }
}

PyObject* j2p_hook_impl(JNIEnv* env, PyObject* ref) { return j2p(env, ref); }

// ---- module body ----

bool import_from(const char* module, const char* name) {
    Obj m = Obj::steal(PyImport_ImportModule(module));
    if (!m) return false;
    Obj v = name ? Obj::steal(PyObject_GetAttrString(m.get(), name)) : m;
    return v && PyDict_SetItemString(g_module_dict, name ? name : module, v.get()) == 0;
}

// An OrderedDict of letter -> box name for the letters of table.
PyObject* ordered_table(const char* table) {
    Obj ordered_dict = Obj::steal(global(VDP_ID("OrderedDict")));
    Obj d = Obj::steal(ordered_dict ? PyObject_CallNoArgs(ordered_dict.get()) : nullptr);
    if (!d) return nullptr;
    for (int i = 0; table[i]; ++i) {
        Obj key = Obj::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(table[i])));
        Obj value = Obj::steal(PyUnicode_FromString(box_for_prim(table[i])->name));
        if (!key || !value || PyObject_SetItem(d.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return d.release();
}

bool bind(const char* name, PyObject* value) {
    Obj v = Obj::steal(value);
    return v && PyDict_SetItemString(g_module_dict, name, v.get()) == 0;
}

}  // namespace

int int_type_index(Py_UCS4 c) { return index_in(kIntTypes, c); }
int float_type_index(Py_UCS4 c) { return index_in(kFloatTypes, c); }
int numeric_type_index(Py_UCS4 c) { return index_in(kNumericTypes, c); }
const char* box_name_of(Py_UCS4 c) {
    Box* b = box_for_prim(c);
    return b ? b->name : nullptr;
}

// ---- p2j ----

PyObject* p2j_kind(JNIEnv* env, Py_UCS4 kind, PyObject* definition, PyObject* obj, bool autobox) {
    PyObject* r;
    if (kind == 'L') {
        r = p2j_object(env, definition, obj, autobox);
    } else if (kind == '[') {
        int t = assignable_to_array(env, definition, obj);
        if (t < 0) return VDP_FAIL("p2j");
        if (t) {
            Obj element = Obj::steal(PyUnicode_Substring(definition, 1, PY_SSIZE_T_MAX));
            r = element ? p2j_array(element.get(), obj) : nullptr;
        } else {
            r = cannot_convert_to(obj, definition);
        }
    } else if ((is_primitive_letter(kind) || kind == 'V') &&
               PyUnicode_GET_LENGTH(definition) == 1) {
        r = p2j_primitive(kind, definition, obj);
    } else {
        r = invalid_signature(definition);
    }
    if (!r) VDP_TB("p2j");
    return r;
}

PyObject* p2j(JNIEnv* env, PyObject* definition, PyObject* obj, bool autobox) {
    if (!PyUnicode_Check(definition)) {
        raise_arg_type("definition", "str", definition);
        return VDP_FAIL("p2j");
    }
    if (PyUnicode_GET_LENGTH(definition) == 0) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return VDP_FAIL("p2j");
    }
    return p2j_kind(env, PyUnicode_READ_CHAR(definition, 0), definition, obj, autobox);
}

int assignable_to_array(JNIEnv* env, PyObject* definition, PyObject* obj) {
    bool array_sig =
        PyUnicode_GET_LENGTH(definition) > 0 && PyUnicode_READ_CHAR(definition, 0) == '[';
    if (!array_sig && !is_array_conversion(definition)) return 0;
    if (obj == Py_None) return 1;
    int t = is_instance_of_global(obj, VDP_ID("JavaArray"));
    if (t == 0) t = is_instance_of_global(obj, VDP_ID("NoneCast"));
    if (t < 0) return VDP_FAIL_INT("assignable_to_array");
    if (t) {
        Obj sig = Obj::steal(jni_sig(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
        Obj own = Obj::steal(sig ? env::FindClass(env, sig.get()) : nullptr);
        Obj target = Obj::steal(own ? env::FindClass(env, definition) : nullptr);
        if (!target) return VDP_FAIL_INT("assignable_to_array");
        return assignable(env, own.get(), target.get());
    }
    Obj it = Obj::steal(PyObject_GetIter(obj));
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return VDP_FAIL_INT("assignable_to_array");
        PyErr_Clear();
        return 0;
    }
    return !PyUnicode_Check(obj);
}

PyObject* p2j_array(PyObject* element_type, PyObject* obj) {
    if (obj == Py_None) return null_ref();
    int t = is_instance_of_global(obj, VDP_ID("NoneCast"));
    if (t < 0) return VDP_FAIL("p2j_array");
    if (t) return null_ref();
    t = is_instance_of_global(obj, VDP_ID("JavaArray"));
    if (t < 0) return VDP_FAIL("p2j_array");
    Obj wrapper = Obj::borrow(obj);
    if (!t) {
        Obj cls = Obj::steal(jarray(element_type));
        wrapper = Obj::steal(cls ? PyObject_CallOneArg(cls.get(), obj) : nullptr);
        if (!wrapper) return VDP_FAIL("p2j_array");
    }
    PyObject* this_ref = get_this(wrapper.get());
    if (!this_ref) return VDP_FAIL("p2j_array");
    return Py_NewRef(this_ref);
}

jobject p2j_pyobject(JNIEnv* env, PyObject* obj) {
    if (obj == Py_None) return nullptr;
    if (!pyobject_ready(env)) {
        VDP_TB("p2j_pyobject");
        return nullptr;
    }
    jvalue arg;
    arg.j = static_cast<jlong>(reinterpret_cast<std::uintptr_t>(obj));
    Obj r = Obj::steal(env::CallStaticMethodA(env, 'L', pyobject_class, getInstance_method, &arg));
    if (!r) {
        VDP_TB("p2j_pyobject");
        return nullptr;
    }
    return JNIRef_return_ref(r.get(), env);
}

PyObject* j2p_pyobject(JNIEnv* env, jobject obj) {
    if (!obj) Py_RETURN_NONE;
    if (!pyobject_ready(env)) return VDP_FAIL("j2p_pyobject");
    jlong addr = env->GetLongField(obj, addr_field);
    if (addr == 0) {
        PyErr_SetString(PyExc_ValueError, "PyObject is closed");
        return VDP_FAIL("j2p_pyobject");
    }
    // The Java side keeps its own reference for as long as addr is not 0.
    return Py_NewRef(reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(addr)));
}

PyObject* p2j_box(JNIEnv* env, PyObject* klass, const char* box_name, PyObject* value) {
    Box* b = box_for_name(box_name);
    if (!b) {
        PyErr_Format(PyExc_ValueError, "not a box class: %s", box_name);
        return VDP_FAIL("p2j_box");
    }
    if (!box_ready(env, b)) return VDP_FAIL("p2j_box");
    if (!assignable(env, b->klass, klass)) Py_RETURN_NONE;
    Obj v = Obj::borrow(value);
    int t = is_typed(value, VDP_ID("Primitive"));
    if (t < 0) return VDP_FAIL("p2j_box");
    if (t) {
        v = Obj::steal(PyObject_GetAttr(value, VDP_ID("value")));
        if (!v) return VDP_FAIL("p2j_box");
    }
    PyObject* r = box_primitive(env, b->prim, v.get());
    if (!r) return VDP_FAIL("p2j_box");
    return r;
}

PyObject* box_primitive(JNIEnv* env, char kind, PyObject* value) {
    Box* b = box_for_prim(kind);
    if (!b || !box_ready(env, b)) return VDP_FAIL("box_primitive");
    // Each box is made with the constructor taking its primitive. For a Float from a Python
    // float, overload resolution would pick Float(double); narrowing here gives the same float.
    jvalue arg;
    if (env::jvalue_from_py(kind, value, &arg) < 0) return VDP_FAIL("box_primitive");
    PyObject* r = env::NewObjectA(env, b->klass, b->ctor, &arg);
    if (!r) return VDP_FAIL("box_primitive");
    return r;
}

int populate_args(const char* kinds, PyObject* const* converted, Py_ssize_t n, jvalue* args) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (env::jvalue_from_py(kinds[i], converted[i], &args[i]) < 0) {
            VDP_TB("populate_args");
            return -1;
        }
    }
    return 0;
}

PyObject* box_sig(JNIEnv* env, PyObject* klass) {
    Obj sig = Obj::steal(klass_sig(env, klass));
    if (!sig) return VDP_FAIL("box_sig");
    if (PyUnicode_GET_LENGTH(sig.get()) == 1) {
        if (const char* name = box_name_of(PyUnicode_READ_CHAR(sig.get(), 0))) {
            PyObject* r = PyUnicode_FromFormat("Ljava/lang/%s;", name);
            if (!r) return VDP_FAIL("box_sig");
            return r;
        }
    }
    return sig.release();
}

PyObject* j2p(JNIEnv* env, PyObject* ref) {
    PyObject* r = j2p_impl(env, ref);
    if (!r) VDP_TB("j2p");
    return r;
}

// ---- __pyx_capi__ ----

namespace {
bool check_ref_arg(vdp_JNIRef* ref) {
    PyObject* o = reinterpret_cast<PyObject*>(ref);
    if (o && is_ref(o)) return true;
    raise_cannot_convert(o ? o : Py_None, "java.vardelpy.JNIRef");
    return false;
}
}  // namespace

extern "C" PyObject* capi_j2p(JNIEnv* env, vdp_JNIRef* ref) {
    if (!check_ref_arg(ref)) return VDP_FAIL("j2p");
    return j2p(env, reinterpret_cast<PyObject*>(ref));
}

extern "C" PyObject* capi_j2p_pyobject(JNIEnv* env, jobject obj) {
    // The field of another class must never be read: refuse as wrapping in the class would.
    if (obj && pyobject_ready(env) &&
        !env->IsInstanceOf(obj, static_cast<::jclass>(ref_obj(pyobject_class)))) {
        Obj ref = Obj::steal(LocalRef_create(env, obj));
        Obj sig = Obj::steal(ref ? object_sig(env, ref.get()) : nullptr);
        Obj name = Obj::steal(sig ? sig_to_java(sig.get()) : nullptr);
        if (name)
            PyErr_Format(PyExc_TypeError,
                         "cannot create com.vardel.python.PyObject proxy from %U instance",
                         name.get());
        return VDP_FAIL("j2p_pyobject");
    }
    if (PyErr_Occurred()) return VDP_FAIL("j2p_pyobject");
    return j2p_pyobject(env, obj);
}

extern "C" PyObject* capi_p2j(JNIEnv* env, PyObject* definition, PyObject* obj,
                              vdp_p2j_opt_args* opt) {
    bool autobox = !opt || opt->n < 1 || opt->autobox;
    return p2j(env, definition, obj, autobox);
}

extern "C" jobject capi_p2j_pyobject(JNIEnv* env, PyObject* obj) { return p2j_pyobject(env, obj); }

extern "C" PyObject* capi_box_sig(JNIEnv* env, vdp_JNIRef* klass) {
    if (!check_ref_arg(klass)) return VDP_FAIL("box_sig");
    return box_sig(env, reinterpret_cast<PyObject*>(klass));
}

bool conversion_body() {
    if (!import_from("itertools", "chain") || !import_from("re", nullptr)) return false;
    if (!bind("INT_TYPES", ordered_table(kIntTypes)) ||
        !bind("FLOAT_TYPES", ordered_table(kFloatTypes)) ||
        !bind("NUMERIC_TYPES", ordered_table(kNumericTypes)))
        return false;
    Obj primitive_types = Obj::steal(PyDict_New());
    if (!primitive_types) return false;
    for (const char* letters = "CZDFJISB"; *letters; ++letters) {
        Obj key = Obj::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(*letters)));
        Obj value = Obj::steal(PyUnicode_FromString(box_for_prim(*letters)->name));
        if (!key || !value || PyDict_SetItem(primitive_types.get(), key.get(), value.get()) < 0)
            return false;
    }
    if (!bind("PRIMITIVE_TYPES", primitive_types.release())) return false;
    Obj unbox_methods = Obj::steal(PyDict_New());
    if (!unbox_methods) return false;
    for (const Box& b : boxes) {
        Obj key = Obj::steal(PyUnicode_FromFormat("Ljava/lang/%s;", b.name));
        Obj value = Obj::steal(PyUnicode_FromFormat("%sValue", b.prim_name));
        if (!key || !value || PyDict_SetItem(unbox_methods.get(), key.get(), value.get()) < 0)
            return false;
    }
    if (!bind("UNBOX_METHODS", unbox_methods.release())) return false;
    if (!bind("ARRAY_CONVERSIONS",
              Py_BuildValue("[sss]", "Ljava/lang/Object;", "Ljava/lang/Cloneable;",
                            "Ljava/io/Serializable;")))
        return false;
    Obj sys = Obj::steal(global(VDP_ID("sys")));
    Obj byteorder = Obj::steal(sys ? PyObject_GetAttrString(sys.get(), "byteorder") : nullptr);
    if (!byteorder) return false;
    bool little = PyUnicode_CompareWithASCIIString(byteorder.get(), "little") == 0;
    if (!bind("JCHAR_ENCODING", PyUnicode_FromString(little ? "UTF-16-LE" : "UTF-16-BE")))
        return false;
    j2p_hook = j2p_hook_impl;
    return true;
}

}  // namespace vdp
