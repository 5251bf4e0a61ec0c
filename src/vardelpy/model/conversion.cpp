// Conversion between Python values and Java: the tables of the conversion component, boxing,
// p2j, the PyObject bridge and the __pyx_capi__ entries; j2p is in j2p.cpp.
//
// The tables are module globals for Python code; the conversions themselves use the same facts
// as C constants, so that a call never consults a Python dict to convert an int.
#include "conversion.h"

#include <cstdint>
#include <cstring>

#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jstring.h"
#include "../core/jvm.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "../core/utils.h"
#include "class.h"
#include "conversion_impl.h"
#include "layouts.h"

namespace vdp {
namespace {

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
jmethodID getInstance_method = nullptr;

}  // namespace

namespace conversion_impl {

template <char K>
constexpr Box box_of() {
    return {K, Prim<K>::box_name, Prim<K>::java_name};
}

// In the order of UNBOX_METHODS.
Box boxes[kBoxCount] = {box_of<'Z'>(), box_of<'B'>(), box_of<'S'>(), box_of<'I'>(),
                        box_of<'J'>(), box_of<'F'>(), box_of<'D'>(), box_of<'C'>()};

Box* box_for_prim(Py_UCS4 c) {
    for (Box& b : boxes)
        if (static_cast<Py_UCS4>(b.prim) == c) return &b;
    return nullptr;
}

bool box_ready(JNIEnv* env, Box* b) {
    if (b->unbox) return true;
    if (!b->klass) {
        Obj name = Obj::steal(PyUnicode_FromFormat("java.lang.%s", b->name));
        Obj klass = Obj::steal(name ? env::FindClass(env, name.get()) : nullptr);
        if (!klass) return false;
        b->klass = klass.release();
    }
    Obj init = Obj::steal(PyUnicode_FromString("<init>"));
    Obj ctor_sig = Obj::steal(PyUnicode_FromFormat("(%c)V", b->prim));
    if (!init || !ctor_sig) return false;
    jmethodID ctor = env::GetMethodID(env, b->klass, init.get(), ctor_sig.get());
    if (!ctor) return false;
    Obj unbox_name = Obj::steal(PyUnicode_FromFormat("%sValue", b->prim_name));
    Obj unbox_sig = Obj::steal(PyUnicode_FromFormat("()%c", b->prim));
    if (!unbox_name || !unbox_sig) return false;
    jmethodID unbox = env::GetMethodID(env, b->klass, unbox_name.get(), unbox_sig.get());
    if (!unbox) return false;
    Obj value_sig = Obj::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(b->prim)));
    jfieldID value =
        value_sig ? env::GetFieldID(env, b->klass, VDP_ID("value"), value_sig.get()) : nullptr;
    if (!value) return false;
    b->value = value;
    b->ctor = ctor;
    b->unbox = unbox;
    return true;
}

PyObject* pyobject_class = nullptr;
jfieldID addr_field = nullptr;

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

bool check_ref_arg(vdp_JNIRef* ref) {
    PyObject* o = reinterpret_cast<PyObject*>(ref);
    if (o && is_ref(o)) return true;
    raise_cannot_convert(o ? o : Py_None, "java.vardelpy.JNIRef");
    return false;
}

}  // namespace conversion_impl

using namespace conversion_impl;

namespace {

Box* box_for_name(const char* name) {
    for (Box& b : boxes)
        if (std::strcmp(b.name, name) == 0) return &b;
    return nullptr;
}

// ---- the tables ----

constexpr char kIntTypes[] = "JISB";
constexpr char kFloatTypes[] = "DF";
constexpr char kNumericTypes[] = "DFJISB";

int index_in(const char* table, Py_UCS4 c) {
    for (int i = 0; table[i]; ++i)
        if (static_cast<Py_UCS4>(table[i]) == c) return i;
    return -1;
}

// ---- helpers ----

bool is_plain_builtin(PyObject* obj) {
    // None of these can also be a typed primitive of the package.
    return obj == Py_None || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
           PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj);
}

// isinstance(obj, java.<name>) for the package's typed primitive classes. The conversions ask
// it of every non-plain argument several times over, so the common case is answered without
// Python calls: the package's attribute read from its dict (no module-level class defines the
// names), and for a plain class the type test, which isinstance completes only for an object
// whose `__class__` is not its type.
int is_typed(PyObject* obj, PyObject* name) {
    if (is_plain_builtin(obj)) return 0;
    PyObject* java = global_borrowed(VDP_ID("java"));
    if (java && PyModule_CheckExact(java)) {
        PyObject* cls = _PyType_Lookup(Py_TYPE(java), name)
                            ? nullptr
                            : dict_get_cached(PyModule_GetDict(java), name);
        if (cls && PyType_CheckExact(cls)) {
            PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
            if (PyObject_TypeCheck(obj, t)) return 1;
            if (class_attr_is_type(Py_TYPE(obj))) return 0;
        }
        // isinstance may run Python code, which could rebind the package's name: held here.
        if (cls) return PyObject_IsInstance(obj, Obj::borrow(cls).get());
        if (PyErr_Occurred()) return -1;
    }
    Obj j = Obj::steal(global(VDP_ID("java")));
    Obj c = Obj::steal(j ? PyObject_GetAttr(j.get(), name) : nullptr);
    return c ? PyObject_IsInstance(obj, c.get()) : -1;
}

// dict_index over a table of letters: the position of key, KeyError(key) when absent.
int dict_index(const char* table, PyObject* key) {
    // An exact one-letter str compares as its letter; anything else as Python compares it.
    if (PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) == 1) {
        int i = index_in(table, PyUnicode_READ_CHAR(key, 0));
        if (i >= 0) return i;
    } else {
        for (int i = 0; table[i]; ++i) {
            Obj letter = Obj::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(table[i])));
            if (!letter) return -1;
            int eq = PyObject_RichCompareBool(letter.get(), key, Py_EQ);
            if (eq < 0) return -1;
            if (eq) return i;
        }
    }
    PyErr_SetObject(PyExc_KeyError, key);
    return -1;
}

// The package's own `Primitive.value` property and `_value` slot, found on first use: a typed
// value whose class still resolves both to them has its value read from the slot, which is what
// the property returns, without calling the property's Python getter.
struct TypedValueParts {
    PyObject* property = nullptr;
    PyObject* slot = nullptr;  // member descriptor
    Py_ssize_t offset = 0;     // of the slot
    bool looked_up = false;
} typed_parts;

void find_typed_parts() {
    typed_parts.looked_up = true;
    Obj java = Obj::steal(global(VDP_ID("java")));
    Obj primitive = Obj::steal(java ? PyObject_GetAttrString(java.get(), "Primitive") : nullptr);
    PyErr_Clear();
    if (!primitive || !PyType_Check(primitive.get())) return;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(primitive.get());
    PyObject* property = _PyType_Lookup(t, VDP_ID("value"));
    PyObject* slot = _PyType_Lookup(t, VDP_ID("_value"));
    Py_ssize_t offset = slot_offset(slot);
    if (!property || !Py_IS_TYPE(property, &PyProperty_Type) || !offset) return;
    typed_parts.property = Py_NewRef(property);
    typed_parts.slot = Py_NewRef(slot);
    typed_parts.offset = offset;
}

// obj.value of a typed primitive (new reference).
PyObject* typed_value(PyObject* obj) {
    if (!typed_parts.looked_up) find_typed_parts();
    PyTypeObject* t = Py_TYPE(obj);
    if (typed_parts.property && _PyType_Lookup(t, VDP_ID("value")) == typed_parts.property &&
        _PyType_Lookup(t, VDP_ID("_value")) == typed_parts.slot) {
        if (PyObject* v = slot_value(obj, typed_parts.offset)) return Py_NewRef(v);
    }
    return PyObject_GetAttr(obj, VDP_ID("value"));
}

// The letter a typed primitive's sig names in table, as a box name (KeyError when absent).
const char* typed_box_name(PyObject* obj, const char* table) {
    Obj sig = Obj::steal(PyObject_GetAttr(obj, VDP_ID("sig")));
    if (!sig) return nullptr;
    int i = dict_index(table, sig.get());
    return i < 0 ? nullptr : prim_box_name(static_cast<unsigned char>(table[i]));
}

// The typed value's `value` when its sig is at the position of `definition` or later in table;
// an empty Obj without error when it is earlier.
Obj typed_value_within(PyObject* obj, const char* table, Py_UCS4 definition) {
    Obj sig = Obj::steal(PyObject_GetAttr(obj, VDP_ID("sig")));
    if (!sig) return Obj();
    int have = dict_index(table, sig.get());
    if (have < 0) return Obj();
    int want = index_in(table, definition);
    if (want < 0) {
        Obj letter = Obj::steal(PyUnicode_FromOrdinal(definition));
        if (letter) PyErr_SetObject(PyExc_KeyError, letter.get());
        return Obj();
    }
    if (have < want) return Obj();
    return Obj::steal(typed_value(obj));
}

PyObject* cannot_convert_to(PyObject* obj, PyObject* definition) {
    Obj java_name = Obj::steal(sig_to_java(definition));
    if (java_name)
        PyErr_Format(PyExc_TypeError, "Cannot convert %s object to %U", _PyType_Name(Py_TYPE(obj)),
                     java_name.get());
    return nullptr;
}

// isinstance(obj, <module global name>) for a plain class global; 0 while it is absent or None.
int is_instance_of_global(PyObject* obj, PyObject* name) {
    PyObject* cls = optional_global(name);
    if (!cls) return PyErr_Occurred() ? -1 : 0;
    if (PyType_Check(cls)) return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls));
    return PyObject_IsInstance(obj, cls);
}

PyObject* mapping_abc = nullptr;  // collections.abc.Mapping, imported by the module body

// A mapping iterates over its keys only: made into an array it would lose its values.
int is_mapping(PyObject* obj) {
    if (PyDict_Check(obj)) return 1;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyBytes_CheckExact(obj) ||
        PyByteArray_CheckExact(obj))
        return 0;
    return PyObject_IsInstance(obj, mapping_abc);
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
            if (t) return typed_value(obj);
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
            if (t) return typed_value(obj);
            break;
        }
    }
    return cannot_convert_to(obj, definition);
}

// ---- p2j for object types ----

// What the cases of an object slot know of the slot.
struct ObjectSlot {
    JNIEnv* env;
    PyObject* definition;  // its signature
    PyObject* klass;       // its class
    bool autobox;
};

// One case of an object slot, as p2j tries them in turn: 0 when obj is not of the case; 1 when
// it is, with *out the reference object it converts to, or null (with no error when the case
// has no conversion for the slot); -1 when the test failed.
using ObjectCase = int (*)(const ObjectSlot& slot, PyObject* obj, PyObject** out);

// The first box of names that the slot takes; null with no error when none fits or autoboxing
// is off.
PyObject* boxed(const ObjectSlot& slot, const char* const* names, int n, PyObject* value) {
    if (!slot.autobox) return nullptr;
    for (int i = 0; i < n; ++i) {
        Obj r = Obj::steal(p2j_box(slot.env, slot.klass, names[i], value));
        if (!r) return nullptr;
        if (r.get() != Py_None) return r.release();
    }
    return nullptr;
}

// A typed null fits a class its own class is assignable to.
int typed_null_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    int t = is_instance_of_global(obj, VDP_ID("NoneCast"));
    if (t <= 0) return t;
    Obj sig = Obj::steal(PyObject_GetAttr(obj, VDP_ID("sig")));
    Obj own = Obj::steal(sig ? env::FindClass(slot.env, sig.get()) : nullptr);
    if (own && assignable(slot.env, own.get(), slot.klass)) *out = null_ref();
    return 1;
}

// A str, or a typed char.
int text_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    bool is_str = PyUnicode_Check(obj);
    int t = is_str ? 1 : is_typed(obj, VDP_ID("jchar"));
    if (t <= 0) return t;
    if (is_str) {
        PyObject* s = known_class(slot.env, &string_class, "java.lang.String");
        if (!s) return 1;
        if (assignable(slot.env, s, slot.klass)) {
            *out = p2j_string(slot.env, obj);
            return 1;
        }
    }
    static const char* const names[] = {"Character"};
    *out = boxed(slot, names, 1, obj);
    return 1;
}

// A bool, or a typed boolean.
int bool_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    int t = PyBool_Check(obj) ? 1 : is_typed(obj, VDP_ID("jboolean"));
    if (t <= 0) return t;
    static const char* const names[] = {"Boolean"};
    *out = boxed(slot, names, 1, obj);
    return 1;
}

// An int, or a typed integer: the widest box that fits wins.
int int_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    bool is_int = PyLong_Check(obj);
    int t = is_int ? 1 : is_typed(obj, VDP_ID("IntPrimitive"));
    if (t <= 0 || !slot.autobox) return t;
    if (is_int) {
        static const char* const names[] = {"Long", "Integer", "Short", "Byte", "Double", "Float"};
        *out = boxed(slot, names, 6, obj);
    } else if (const char* name = typed_box_name(obj, kNumericTypes)) {
        *out = boxed(slot, &name, 1, obj);
    }
    return 1;
}

// A float, or a typed floating-point value.
int float_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    bool is_float = PyFloat_Check(obj);
    int t = is_float ? 1 : is_typed(obj, VDP_ID("FloatPrimitive"));
    if (t <= 0 || !slot.autobox) return t;
    if (is_float) {
        static const char* const names[] = {"Double", "Float"};
        *out = boxed(slot, names, 2, obj);
    } else if (const char* name = typed_box_name(obj, kFloatTypes)) {
        *out = boxed(slot, &name, 1, obj);
    }
    return 1;
}

// A Java wrapper, judged by its Python class (so a view converts as what it views).
int wrapper_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    Obj java_object = Obj::steal(global(VDP_ID("JavaObject")));
    if (!java_object) return -1;
    int t = PyType_Check(java_object.get()) ? PyObject_TypeCheck(obj, as_type(java_object.get()))
                                            : PyObject_IsInstance(obj, java_object.get());
    if (t <= 0) return t;
    PyObject* cls = py(Py_TYPE(obj));
    Obj own = Obj::steal(class_j_klass(cls));
    if (own && assignable(slot.env, own.get(), slot.klass)) {
        PyObject* this_ref = checked_this(slot.env, obj, cls);
        *out = this_ref ? Py_NewRef(this_ref) : nullptr;
    }
    return 1;
}

// A Java class converts to its java.lang.Class object.
int class_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    int t = JavaClass_type ? PyObject_IsInstance(obj, JavaClass_type) : 0;
    if (t <= 0) return t;
    PyObject* c = known_class(slot.env, &class_class, "java.lang.Class");
    if (c && assignable(slot.env, c, slot.klass)) *out = class_j_klass(obj);
    return 1;
}

// Any other sequence, where every array converts.
int sequence_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    int t = assignable_to_array(slot.env, slot.definition, obj);
    if (t <= 0) return t;
    *out = p2j_array(VDP_ID("Ljava/lang/Object;"), obj);
    return 1;
}

// Where every array converts, a mapping travels as itself, when the slot takes a PyObject
// (Cloneable and Serializable do not).
int mapping_case(const ObjectSlot& slot, PyObject* obj, PyObject** out) {
    int t = is_array_conversion(slot.definition) ? is_mapping(obj) : 0;
    if (t <= 0) return t;
    if (pyobject_ready(slot.env) && assignable(slot.env, pyobject_class, slot.klass)) {
        jobject o = p2j_pyobject(slot.env, obj);
        *out = o ? LocalRef_adopt(slot.env, o) : nullptr;
    }
    return 1;
}

// In the order they are tried.
constexpr ObjectCase kObjectCases[] = {typed_null_case, text_case,     bool_case,
                                       int_case,        float_case,    wrapper_case,
                                       class_case,      sequence_case, mapping_case};

// The conversion of the first case of an object slot that obj is of: a reference object, or
// null with no error when that case found no conversion (or no case applies).
PyObject* p2j_object_case(const ObjectSlot& slot, PyObject* obj) {
    for (ObjectCase decide : kObjectCases) {
        PyObject* r = nullptr;
        int t = decide(slot, obj, &r);
        if (t < 0) return nullptr;
        if (t) return r;
    }
    return nullptr;
}

PyObject* p2j_object(JNIEnv* env, PyObject* definition, PyObject* obj, bool autobox) {
    if (PyUnicode_CheckExact(obj) ||
        (autobox && (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj)))) {
        if (PyObject* r = p2j_plain(env, slot_class(definition), obj, autobox)) return r;
        if (PyErr_Occurred()) return nullptr;
    }
    Obj klass = Obj::steal(env::FindClass(env, definition));
    if (!klass) return nullptr;
    if (obj == Py_None) return null_ref();
    PyObject* r = p2j_object_case({env, definition, klass.get(), autobox}, obj);
    if (r || PyErr_Occurred()) return r;
    if (PyUnicode_CompareWithASCIIString(definition, kPyObjectSig) == 0) {
        jobject o = p2j_pyobject(env, obj);
        if (!o) return PyErr_Occurred() ? nullptr : null_ref();
        return LocalRef_adopt(env, o);
    }
    return cannot_convert_to(obj, definition);
}

// ---- module body ----

// An OrderedDict of letter -> box name for the letters of table.
PyObject* ordered_table(const char* table) {
    Obj ordered_dict = Obj::steal(global(VDP_ID("OrderedDict")));
    Obj d = Obj::steal(ordered_dict ? PyObject_CallNoArgs(ordered_dict.get()) : nullptr);
    if (!d) return nullptr;
    for (int i = 0; table[i]; ++i) {
        Obj key = Obj::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(table[i])));
        Obj value = Obj::steal(PyUnicode_FromString(prim_box_name(table[i])));
        if (!key || !value || PyObject_SetItem(d.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return d.release();
}

}  // namespace

char slot_class(PyObject* sig) {
    if (PyUnicode_CompareWithASCIIString(sig, "Ljava/lang/Object;") == 0) return kSlotObject;
    if (PyUnicode_CompareWithASCIIString(sig, "Ljava/lang/String;") == 0 ||
        PyUnicode_CompareWithASCIIString(sig, "Ljava/lang/CharSequence;") == 0)
        return kSlotString;
    return kSlotOther;
}

PyObject* p2j_plain(JNIEnv* env, char slot, PyObject* obj, bool autobox) {
    if (slot == kSlotOther) return nullptr;
    if (PyUnicode_CheckExact(obj)) return p2j_string(env, obj);
    if (!autobox || slot != kSlotObject) return nullptr;
    if (PyLong_CheckExact(obj)) return box_primitive(env, 'J', obj);
    if (PyFloat_CheckExact(obj)) return box_primitive(env, 'D', obj);
    return nullptr;
}

int int_type_index(Py_UCS4 c) { return index_in(kIntTypes, c); }
int float_type_index(Py_UCS4 c) { return index_in(kFloatTypes, c); }
int numeric_type_index(Py_UCS4 c) { return index_in(kNumericTypes, c); }
const char* box_name_of(Py_UCS4 c) {
    const PrimInfo* p = prim_info(c);
    return p ? p->box_name : nullptr;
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
    } else if ((is_prim_letter(kind) || kind == 'V') && PyUnicode_GET_LENGTH(definition) == 1) {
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
    t = is_mapping(obj);
    if (t < 0) return VDP_FAIL_INT("assignable_to_array");
    if (t) return 0;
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
    // Called with the interpreter lock held: the bridge's own method runs no Python code, waits
    // for no lock that a thread waiting for the interpreter lock holds, and its incref of a new
    // handle then takes the lock re-entrantly instead of waiting for it (the release and
    // retaking around the call cost more than the call).
    jobject r = env->CallStaticObjectMethodA(static_cast<::jclass>(ref_obj(pyobject_class)),
                                             getInstance_method, &arg);
    if (env::check_exception(env) < 0) {
        if (r) env->DeleteLocalRef(r);
        VDP_TB("p2j_pyobject");
        return nullptr;
    }
    return r;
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
        v = Obj::steal(typed_value(value));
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
    // A box's constructor only stores its value: it runs in one JNI call and cannot reach
    // Python, so the interpreter lock stays held (releasing it costs more than the constructor).
    jobject box = env->NewObjectA(static_cast<::jclass>(ref_obj(b->klass)), b->ctor, &arg);
    if (!box) {
        env::expect_exception(env, "NewObjectA failed");
        return VDP_FAIL("box_primitive");
    }
    PyObject* r = LocalRef_adopt(env, box);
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

// ---- __pyx_capi__ ----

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
    if (!import_global("itertools", "chain") || !import_global("re", nullptr)) return false;
    if (!mapping_abc) {
        Obj abc = Obj::steal(PyImport_ImportModule("collections.abc"));
        mapping_abc = abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr;  // kept
        if (!mapping_abc) return false;
    }
    if (!bind("INT_TYPES", ordered_table(kIntTypes)) ||
        !bind("FLOAT_TYPES", ordered_table(kFloatTypes)) ||
        !bind("NUMERIC_TYPES", ordered_table(kNumericTypes)))
        return false;
    Obj primitive_types = Obj::steal(PyDict_New());
    if (!primitive_types) return false;
    for (const char* letters = "CZDFJISB"; *letters; ++letters) {
        Obj key = Obj::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(*letters)));
        Obj value = Obj::steal(PyUnicode_FromString(prim_box_name(*letters)));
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
    return true;
}

}  // namespace vdp
