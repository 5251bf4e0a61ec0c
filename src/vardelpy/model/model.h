// The Java type model's shared contract: member layouts and the operations the model's
// components call across files. Owners: class.cpp/object.cpp/attribute.cpp/reflect.cpp/
// bootstrap.cpp/member.cpp (classes, wrappers, members, fields) and method.cpp/overload.cpp/
// conversion.cpp/array.cpp (methods, overloads, conversion, arrays).
//
// Conventions: every function returning PyObject* returns a new reference, or null with a
// Python exception set (and a traceback entry "java.vardelpy.<name>"); int results are -1 on
// error. All run with the interpreter lock held. JNIEnv* is the calling thread's.
#pragma once
#include <jni.h>

#include "../core/pyref.h"

namespace vdp {

// ---- member descriptors (C layouts; each has a vtable pointer right after the header) ----

struct JavaMember {
    PyObject_HEAD void* vtab;
    PyObject* cls;   // owning Python class
    PyObject* name;  // str or None; "<init>" for constructors
};

struct JavaSimpleMember {
    JavaMember base;
    int is_static;
    int is_final;
};

struct JavaField {
    JavaSimpleMember base;
    PyObject* definition;  // JNI type signature
    jfieldID j_field;
};

struct JavaMethod {
    JavaSimpleMember base;
    PyObject* reflected;  // Method/Constructor wrapper, or None
    jmethodID j_method;
    PyObject* return_sig;  // str
    PyObject* args_sig;    // tuple of str
    int is_constructor;
    int is_abstract;
    int is_varargs;
};

struct JavaMultipleMethod {
    JavaMember base;
    PyObject* methods;         // list of JavaMethod
    PyObject* overload_cache;  // dict
};

// vtables: JavaMember {fqn}; JavaSimpleMember {fqn, format_modifiers};
// JavaField {.., write_field, read_field, write_static_field, read_static_field};
// JavaMethod and JavaMultipleMethod: their own slots after the inherited ones.
struct JavaMember_vtab {
    PyObject* (*fqn)(JavaMember* self);
};
struct JavaSimpleMember_vtab {
    JavaMember_vtab base;
    PyObject* (*format_modifiers)(JavaSimpleMember* self);
};

extern PyTypeObject JavaMemberType, JavaSimpleMemberType, JavaFieldType;  // member.cpp
extern PyTypeObject JavaMethodType, JavaMultipleMethodType;  // method.cpp, overload.cpp

PyObject* member_fqn(PyObject* member);               // cls_fullname(cls) + "." + name
PyObject* member_format_modifiers(PyObject* member);  // "static final " etc.

// ---- classes and wrappers (class.cpp, object.cpp, reflect.cpp, bootstrap.cpp) ----

// jclass(name) / jclass(name, cls_dict): the Python class for a Java name.
PyObject* jclass(PyObject* name, PyObject* cls_dict = nullptr);
// Calls cls with instance=ref: the wrapper of an existing Java object (ref is any JNIRef).
PyObject* wrap_instance(PyObject* cls, PyObject* ref);
// set_this(self, this, real_obj): binds a wrapper; real_obj may be None.
int set_this(PyObject* self, PyObject* this_ref, PyObject* real_obj);
// The wrapper's `_vardelpy_this` (borrowed from its instance dict), or null with the
// "superclass __init__ must be called" AttributeError set. The reference set_this bound it to
// wins over whatever the dict holds under that name.
PyObject* get_this(PyObject* wrapper);
// The wrapper's `_vardelpy_this` for a JNI operation that needs an object of the Java class of
// `cls` (a Python class). A binding that set_this made in a subclass of cls is used as it is;
// any other (bound by hand, or an object that only claims to be an instance of cls) is tested
// with IsInstanceOf and refused with TypeError when it holds an object of another class. Null,
// a collected weak reference and anything that is no reference object are returned for the
// caller to report. Borrowed, or null with the exception set.
PyObject* checked_this(JNIEnv* env, PyObject* wrapper, PyObject* cls);
// The reference set_this bound the wrapper to, when that binding still counts for it (borrowed);
// null with no error otherwise.
PyObject* bound_by_set_this(PyObject* wrapper);
// reflect_member(cls, name, inherit): the member, cached in the class dict; None when none.
PyObject* reflect_member(PyObject* cls, PyObject* name, bool inherit = true);
// The class's `_vardelpy_j_klass` (new reference), or null with TypeError set.
PyObject* class_j_klass(PyObject* cls);
// As class_j_klass, fast for a class holding a live reference; ValueError "_vardelpy_j_klass
// holds Java null" for a null one.
PyObject* class_ref(PyObject* cls);

// ---- methods, conversion, arrays (method.cpp, overload.cpp, conversion.cpp, array.cpp) ----

// JavaMethod(cls, name, definition_or_reflected, static=..., ...) for the bootstrap and reflection.
PyObject* make_java_method(PyObject* cls, PyObject* name, PyObject* definition_or_reflected,
                           bool is_static);
// JavaMultipleMethod(cls, name, methods).
PyObject* make_multiple_method(PyObject* cls, PyObject* name, PyObject* methods);

// p2j(env, definition, obj, autobox): Python value -> what a JNI slot of `definition` takes.
PyObject* p2j(JNIEnv* env, PyObject* definition, PyObject* obj, bool autobox = true);
// j2p(env, ref): Java reference object -> Python value.
PyObject* j2p(JNIEnv* env, PyObject* ref);
// jarray(element designator): the array class.
PyObject* jarray(PyObject* element_type);

// Component bodies and type readiness, in init order.
bool members_init();     // JavaMember, JavaSimpleMember, JavaField
bool methods_init();     // JavaMethod, JavaMultipleMethod and the closure types
bool exception_body();   // traceback import, Throwable_str, Throwable registration
bool conversion_body();  // tables (range checks are in range.cpp)
bool class_body();       // reflection_lock, caches, jclass, JavaClass, ...
bool array_body();       // jarray, ArrayClass, JavaArray
bool core_hooks_body();  // fills the core's hook table

// When throwable is a com.vardel.python.PyException (a Python exception that crossed Java),
// raises the Python exception object it holds, with its traceback, and returns 1; returns 0
// with nothing raised for any other throwable, or one whose Python object is gone.
int raise_held_python_exception(JNIEnv* env, jobject throwable);

}  // namespace vdp
