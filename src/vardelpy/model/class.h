// The class component of the type model: class lookup and creation, wrappers and their
// identity, attribute hooks, member reflection, the bootstrap and the field descriptors.
// Extends model.h (the contract with methods, conversion and arrays); everything here follows
// its conventions: new references or null with the exception set, -1 for int errors, the
// interpreter lock held throughout.
#pragma once
#include <jni.h>

#include "model.h"

namespace vdp {

// ---- process-wide state of the class component (also bound as module globals) ----

// The threading.RLock held around class lookup/creation, wrapper binding and typed nulls.
PyObject* reflection_lock();
// dict: Java name (dotted, or "[" + element signature) -> Python class. Borrowed.
PyObject* java_class_cache();
// weakref.WeakValueDictionary: (class, GlobalRef) -> wrapper. Borrowed.
PyObject* wrapper_cache();

// Holds reflection_lock for one scope. Acquiring may block (the interpreter lock is released
// while waiting). Check ok(): false means the acquire raised. The release keeps any pending
// exception.
class ReflectionLock {
  public:
    ReflectionLock();
    ~ReflectionLock();
    ReflectionLock(const ReflectionLock&) = delete;
    ReflectionLock& operator=(const ReflectionLock&) = delete;
    bool ok() const { return held_; }

  private:
    bool held_;
};

// ---- classes (class.cpp) ----

// The metaclass JavaClass (borrowed; null before the class body has run).
extern PyObject* JavaClass_type;
// new_class(name, bases, cls_dict): bases null or None computes them with get_bases; cls_dict
// null or None starts from an empty dict (a dict passed in is changed in place).
PyObject* new_class(PyObject* name, PyObject* bases, PyObject* cls_dict);
// get_bases(klass): klass is the Class wrapper of a java.lang.Class object.
PyObject* get_bases(PyObject* klass);
// isinstance(obj, <module global ProxyClass>); false while that global is absent or None.
int is_proxy_class(PyObject* cls);

// A special-method descriptor that CPython puts straight into the type slot: a wrapper
// descriptor of d_type for `fn`, carrying the slot table entry of `source`'s own `name`
// (e.g. PyBaseObject_Type, "__repr__"). `fn` must have that slot's C signature.
PyObject* slot_wrapper(PyTypeObject* d_type, PyTypeObject* source, const char* name, void* fn);

// ---- wrappers (object.cpp) ----

// JavaClass.__call__ as the type slot (tp_call of JavaClass).
PyObject* JavaClass_call(PyObject* cls, PyObject* args, PyObject* kwds);
// The `instance` keyword of a call of a Java class (borrowed; null when absent): a JNIRef or
// None, else the argument-type TypeError. False with the exception set.
bool instance_keyword(PyObject* kwds, PyObject** instance);
// Installs JavaClass.__call__ on the metaclass (class body) and the ten JavaObject functions
// on the class (bootstrap).
bool install_class_call(PyObject* java_class);
// set_this for a proxy object whose Java object keeps self's instance dict already.
int set_this_shared(PyObject* self, PyObject* this_ref);
// Whether `init` is JavaObject.__init__ itself (as a type slot).
bool is_java_object_init(initproc init);
// 1 when the wrapper has `_vardelpy_this`, 0 when not, -1 with the exception set.
int is_bound(PyObject* wrapper);
// 1 for the class of an abstract Java class or interface, 0 for a concrete one (remembered),
// -1 with the exception set: the test JavaObject.__init__ makes first.
int is_abstract_class(PyObject* cls);
bool install_object_methods(PyObject* java_object);

// ---- attribute access (attribute.cpp) ----

// The set of names never reflected (borrowed; made by the class body).
PyObject* reserved_attr_names();
bool attribute_body();  // reserved_attr_names
// Install __getattribute__, __setattr__ (with __delattr__, which shares its slot) and __dir__.
bool install_class_attribute_hooks(PyObject* java_class);
bool install_object_attribute_hooks(PyObject* java_object);
// self.<name> = value for set_this's own _vardelpy_this and _vardelpy_real_obj, which
// JavaObject.__setattr__ refuses to change once a wrapper is bound. Where that hook is the
// class's own, the value is stored directly (what the hook does for internal names).
int set_binding_attr(PyObject* self, PyObject* name, PyObject* value);
// Whether obj.__class__ is type(obj) without asking: the type reads attributes as object does
// (or through JavaObject's hook, which never reflects the reserved `__class__`) and no class of
// it redefines `__class__`.
bool class_attr_is_type(PyTypeObject* type);

// ---- member reflection (reflect.cpp) ----

// find_member(cls, name, inherited): inherited may be null (None).
PyObject* find_member(PyObject* cls, PyObject* name, PyObject* inherited);
PyObject* get_reflector(PyObject* cls);
bool reflect_body();  // EXTRA_RESERVED_WORDS

// ---- registry and bootstrap (bootstrap.cpp) ----

// global_class(full_name, cls_dict): cls_dict may be null (None).
bool global_class(const char* full_name, PyObject* cls_dict);
bool registry_body();   // pending_global_classes (utils component)
bool bootstrap_body();  // installs the bootstrap as the step set_jvm runs

// ---- members (member.cpp) ----

struct JavaField_vtab {
    JavaSimpleMember_vtab base;
    PyObject* (*write_field)(JavaField* self, PyObject* obj, PyObject* value);
    PyObject* (*read_field)(JavaField* self, PyObject* obj);
    PyObject* (*write_static_field)(JavaField* self, PyObject* value);
    PyObject* (*read_static_field)(JavaField* self);
};

// JavaSimpleMember.__init__ for subclasses written in C: stores cls and name (name an exact str
// or None) and the two flags. Returns 0 or -1.
int simple_member_init(PyObject* self, PyObject* cls, PyObject* name, bool is_static,
                       bool is_final);

}  // namespace vdp
