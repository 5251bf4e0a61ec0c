// Member descriptors: JavaMember (owning class and name; refuses assignment), JavaSimpleMember
// (static and final flags) and JavaField (one Java field, read and written through JNI).
#include <cstddef>

#include "../core/args.h"
#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/prim.h"
#include "../core/refs.h"
#include "../core/signature.h"
#include "../core/utils.h"
#include "class.h"
#include "layouts.h"
#include "method.h"

namespace vdp {

// Implements the Python descriptors that stand for members of Java classes, and moves field values
// between Python and Java. Getting or setting an attribute enters at JavaField_descr_get or
// JavaField_descr_set, which pick the static or instance route and call through the object's
// vtable. The access function behind it snapshots the field, settles the class or object to work
// on, and runs read or write, templates with one version for static fields and one for instance
// fields. JavaField_init has to store a field ID before an access can succeed. members_init fills
// the vtables and type slots, so it must run before an instance is made.
PyTypeObject JavaMemberType = {PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.JavaMember",
                               sizeof(JavaMember)};
PyTypeObject JavaSimpleMemberType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.JavaSimpleMember", sizeof(JavaSimpleMember)};
PyTypeObject JavaFieldType = {PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.JavaField",
                              sizeof(JavaField)};

// The casts between the three types only work if each struct starts with its whole base and adds
// its own fields right behind it. A field or padding slipped in between stops the build here
// instead of shifting offsets at run time.
static_assert(offsetof(JavaMember, vtab) == sizeof(PyObject));
static_assert(offsetof(JavaSimpleMember, is_static) == sizeof(JavaMember));
static_assert(offsetof(JavaField, definition) == sizeof(JavaSimpleMember));

namespace {

// Empty until members_init fills them. Each derived table starts with a copy of its base's table,
// so a pointer to field_vtable can also be read as a JavaMember_vtab.
JavaMember_vtab member_vtable;
JavaSimpleMember_vtab simple_vtable;
JavaField_vtab field_vtable;

// The base struct stores the table untyped; the cast holds only for objects that JavaField_new set
// up.
JavaField_vtab* field_vt(JavaField* f) { return static_cast<JavaField_vtab*>(f->base.base.vtab); }

// ---- C methods ----

PyObject* fqn_impl(JavaMember* self) {
    // For class pkg.Point and name "x" the result is "pkg.Point.x".
    Obj full = Obj::steal(cls_fullname(self->cls));
    Obj dotted = Obj::steal(full ? PyNumber_Add(full.get(), VDP_ID(".")) : nullptr);
    // The name is None until __init__ has stored one; adding None to a str raises TypeError, so
    // such a member gives an error instead of a misleading name.
    PyObject* r = dotted ? PyNumber_Add(dotted.get(), self->name) : nullptr;
    if (!r) return VDP_FAIL("JavaMember.fqn");
    return r;
}

// Each word carries its own trailing space and no modifiers give an empty string, so
// JavaField_repr can put the type straight after the result without a separator.
PyObject* format_modifiers_impl(JavaSimpleMember* self) {
    const char* text = self->is_static ? (self->is_final ? "static final " : "static ")
                                       : (self->is_final ? "final " : "");
    PyObject* r = PyUnicode_FromString(text);
    if (!r) return VDP_FAIL("JavaSimpleMember.format_modifiers");
    return r;
}

// Reduces the signature to the letter that selects the JNI accessor: "I" gives 'I', while
// "Ljava/lang/String;" and "[I" both give 'L'. A definition that is not a str, is empty or starts
// otherwise gives 0, which read and write report as invalid. Only the first character is looked
// at.
char field_kind(JavaField* self) {
    PyObject* d = self->definition;
    if (!PyUnicode_Check(d) || PyUnicode_GET_LENGTH(d) == 0) return 0;
    Py_UCS4 c = PyUnicode_READ_CHAR(d, 0);
    if (is_prim_letter(c)) return static_cast<char>(c);
    return c == 'L' || c == '[' ? 'L' : 0;
}

// Returns null in every case, so callers can return its result directly. If building the name
// fails, that exception stands instead.
PyObject* invalid_definition(JavaField* self, PyObject* definition) {
    Obj name = Obj::steal(fqn_impl(&self->base.base));
    if (name)
        PyErr_Format(PyExc_Exception, "Invalid definition for %U: '%S'", name.get(), definition);
    return nullptr;
}

// What one access reads from the field, taken before anything that can run user code (an
// instance test, the conversion of the value): a re-run __init__ then cannot pair the field ID
// of one field with the class, object or type of another.
struct FieldSnapshot {
    // Owned references: a re-run __init__ drops the field's own ones, and these must stay alive
    // until the access ends.
    Obj cls, definition;
    jfieldID id;
    char kind;
};

bool take_snapshot(JavaField* self, bool is_static, FieldSnapshot* s) {
    // A null ID is reported ahead of a wrong kind, as the static flag says nothing useful before
    // __init__ has finished. The kind must match because JNI does not allow a static field's ID in
    // an instance accessor, or the reverse.
    s->id = self->j_field;
    if (!s->id || self->base.is_static != is_static) {
        PyErr_SetString(PyExc_TypeError, s->id ? "JavaField is not a field of that kind"
                                               : "JavaField is not initialised");
        return false;
    }
    s->cls = Obj::borrow(self->base.base.cls);
    s->definition = Obj::borrow(self->definition);
    s->kind = field_kind(self);
    return true;
}

// The Java object that an instance field of self is read from or written to; `keep` holds it.
// Refuses objects the field does not belong to before any JNI call on them.
jobject field_target(JNIEnv* env, JavaField* self, const FieldSnapshot& s, PyObject* obj,
                     Obj* keep) {
    // Taken from the snapshot, not from self: the instance test below may run Python code that
    // initialises the field again.
    PyObject* cls = s.cls.get();
    // A cls that is not a type, such as the None set by JavaMember_new, counts as no match and
    // ends in the TypeError below.
    int ok = PyType_Check(cls) ? fast_isinstance(obj, cls) : 0;
    if (ok < 0) return nullptr;
    Obj name;
    if (!ok) {
        name = Obj::steal(fqn_impl(&self->base.base));
        if (name)
            PyErr_Format(PyExc_TypeError, "Cannot access %U through a '%.200s' object", name.get(),
                         Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    // A wrapper of a subclass that set_this bound holds an object of the field's class: only
    // null (a collected weak reference) is left to test.
    if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls)))
        if (PyObject* b = bound_by_set_this(obj)) {
            jobject o = ref_obj(b);
            // A null or collected reference is not refused here; it falls through to the general
            // path, which raises the error.
            if (o && !(Py_IS_TYPE(b, &WeakRefType) && env->IsSameObject(o, nullptr))) {
                *keep = Obj::borrow(b);
                return o;
            }
        }
    PyObject* this_ref = get_this(obj);
    if (!this_ref) return nullptr;
    *keep = Obj::borrow(this_ref);
    // ref_obj reads the object through the layout of a reference object, so the type has to be
    // established before it is used below.
    if (!is_ref(this_ref)) {
        raise_cannot_convert(this_ref, "java.vardelpy.JNIRef");
        return nullptr;
    }
    // Passing the Python instance test does not prove what Java object is inside, so Java is asked
    // as well. Using a field ID on an object of an unrelated class is undefined in JNI.
    Obj klass = Obj::steal(class_j_klass(cls));
    if (!klass) return nullptr;
    // IsInstanceOf holds for null (and a collected weak reference) too: JNI would fault on those.
    bool null = !ref_obj(this_ref) || (Py_IS_TYPE(this_ref, &WeakRefType) &&
                                       env->IsSameObject(ref_obj(this_ref), nullptr));
    if (null || !env::IsInstanceOf(env, this_ref, klass.get())) {
        name = Obj::steal(fqn_impl(&self->base.base));
        Obj cls_name = Obj::steal(name ? cls_fullname(cls) : nullptr);
        if (cls_name)
            PyErr_Format(PyExc_TypeError, "Cannot access %U: the Java object is not a %U",
                         name.get(), cls_name.get());
        return nullptr;
    }
    // The bare jobject owns nothing: it is good only while the caller's keep holds the reference
    // object.
    return ref_obj(this_ref);
}

// target is the class object when Static is true and the instance otherwise. The caller keeps it
// alive.
template <bool Static>
PyObject* read(JNIEnv* env, JavaField* self, const FieldSnapshot& s, jobject target) {
    // The cast below is unchecked and also made for instance fields, where k is not used.
    jfieldID f = s.id;
    ::jclass k = static_cast<::jclass>(target);
    return prim_dispatch(
        s.kind,
        [&](auto tag) {
            using P = Prim<decltype(tag)::value>;
            // For kind 'I' this comes down to GetStaticIntField or GetIntField, followed by
            // conversion to a Python int.
            return P::to_py(Static ? (env->*P::get_static)(k, f) : (env->*P::get_field)(target, f));
        },
        [&]() -> PyObject* {
            // Everything that is not a primitive letter arrives here, so kind 0 must be sorted out
            // before an object accessor is called.
            if (s.kind != 'L') return invalid_definition(self, s.definition.get());
            jobject o = Static ? env->GetStaticObjectField(k, f) : env->GetObjectField(target, f);
            // The reference object takes over the local reference. Passing it to j2p lets a
            // wrapper be built on that same reference instead of a second one.
            Obj ref = Obj::steal(LocalRef_adopt(env, o));
            return ref ? j2p(env, ref.get()) : nullptr;
        });
}

// The value is fully converted before the JNI store, so a failed conversion leaves the Java field
// as it was.
template <bool Static>
PyObject* write(JNIEnv* env, JavaField* self, const FieldSnapshot& s, jobject target,
                PyObject* value) {
    // A plain int or float for a numeric slot is what p2j would give back.
    bool plain = is_plain_value(s.kind, value) && PyUnicode_GET_LENGTH(s.definition.get()) == 1;
    // The kind reflects only the first character of the definition, hence the length test: 5 for
    // "I" is used as it is, whereas a longer definition goes through p2j, which sees all of it.
    Obj converted =
        plain ? Obj::borrow(value) : Obj::steal(p2j(env, s.definition.get(), value, true));
    if (!converted) return nullptr;
    char kind = s.kind;
    // This has to come before the dispatch: unlike the fallback in read, the one below takes every
    // kind that is not primitive for an object.
    if (!kind) return invalid_definition(self, s.definition.get());
    jvalue v;
    // For an object field v.l is a bare jobject without ownership, so converted must stay in scope
    // until the store is done.
    if (env::jvalue_from_py(kind, converted.get(), &v) < 0) return nullptr;
    jfieldID f = s.id;
    ::jclass k = static_cast<::jclass>(target);
    prim_dispatch(
        kind,
        [&](auto tag) {
            using P = Prim<decltype(tag)::value>;
            Static ? (env->*P::set_static)(k, f, P::from(v))
                   : (env->*P::set_field)(target, f, P::from(v));
        },
        [&]() {
            Static ? env->SetStaticObjectField(k, f, v.l) : env->SetObjectField(target, f, v.l);
        });
    // None only signals success; a null result would mean that an exception is set.
    Py_RETURN_NONE;
}

// Each step runs only if the one before it succeeded, so the first exception is the one that
// reaches VDP_FAIL.
PyObject* read_field_impl(JavaField* self, PyObject* obj) {
    FieldSnapshot s;
    JNIEnv* env = take_snapshot(self, false, &s) ? get_jnienv() : nullptr;
    // Declared here and not inside field_target, so that the reference outlives the bare jobject
    // during the read.
    Obj keep;
    jobject target = env ? field_target(env, self, s, obj, &keep) : nullptr;
    PyObject* r = target ? read<false>(env, self, s, target) : nullptr;
    if (!r) return VDP_FAIL("JavaField.read_field");
    return r;
}

PyObject* write_field_impl(JavaField* self, PyObject* obj, PyObject* value) {
    FieldSnapshot s;
    JNIEnv* env = take_snapshot(self, false, &s) ? get_jnienv() : nullptr;
    Obj keep;
    // The target is settled before value is converted, so an unsuitable object is refused without
    // running any conversion code.
    jobject target = env ? field_target(env, self, s, obj, &keep) : nullptr;
    PyObject* r = target ? write<false>(env, self, s, target, value) : nullptr;
    if (!r) return VDP_FAIL("JavaField.write_field");
    return r;
}

PyObject* read_static_field_impl(JavaField* self) {
    FieldSnapshot s;
    // The class itself is the target, so no instance check is needed; klass holds it until the
    // access is over.
    Obj klass = Obj::steal(take_snapshot(self, true, &s) ? class_j_klass(s.cls.get()) : nullptr);
    JNIEnv* env = klass ? get_jnienv() : nullptr;
    PyObject* r = env ? read<true>(env, self, s, ref_obj(klass.get())) : nullptr;
    if (!r) return VDP_FAIL("JavaField.read_static_field");
    return r;
}

PyObject* write_static_field_impl(JavaField* self, PyObject* value) {
    FieldSnapshot s;
    // The class comes from the snapshot, so it still belongs to the field ID if converting the
    // value runs __init__ again.
    Obj klass = Obj::steal(take_snapshot(self, true, &s) ? class_j_klass(s.cls.get()) : nullptr);
    JNIEnv* env = klass ? get_jnienv() : nullptr;
    PyObject* r = env ? write<true>(env, self, s, ref_obj(klass.get()), value) : nullptr;
    if (!r) return VDP_FAIL("JavaField.write_static_field");
    return r;
}

// ---- JavaMember ----

PyObject* JavaMember_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    JavaMember* m = as_member(self);
    // Provisional for derived types: their tp_new calls this one first and then puts in its own
    // table.
    m->vtab = &member_vtable;
    // None instead of null lets the other methods use both slots without null checks, even if
    // __init__ never ran.
    m->cls = Py_NewRef(Py_None);
    m->name = Py_NewRef(Py_None);
    return self;
}

int JavaMember_traverse(PyObject* self, visitproc visit, void* arg) {
    // The name is not visited because store_cls_name admits only an exact str or None, and neither
    // can be part of a reference cycle.
    Py_VISIT(as_member(self)->cls);
    return 0;
}

int JavaMember_clear(PyObject* self) {
    // Puts None in place of the class instead of null, so code that still reaches the member while
    // a cycle is taken apart finds a valid object.
    Py_SETREF(as_member(self)->cls, Py_NewRef(Py_None));
    return 0;
}

void JavaMember_dealloc(PyObject* self) {
    // Untracking comes first so that the collector cannot visit a half-cleared object.
    // JavaField_dealloc has already done it for fields; a second call does nothing.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_member(self)->cls);
    Py_CLEAR(as_member(self)->name);
    Py_TYPE(self)->tp_free(self);
}

int store_cls_name(PyObject* self, PyObject* cls, PyObject* name) {
    // Checked before either store, so a refused name leaves the member unchanged. None passes; a
    // subclass of str does not.
    if (name != Py_None && !PyUnicode_CheckExact(name)) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "str", Py_TYPE(name)->tp_name);
        return -1;
    }
    // Py_SETREF puts the new reference in place before releasing the old one, whose destructor may
    // run code that looks at this member.
    Py_SETREF(as_member(self)->cls, Py_NewRef(cls));
    Py_SETREF(as_member(self)->name, Py_NewRef(name));
    return 0;
}

const char* const member_params[] = {"cls", "name"};

int JavaMember_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[2];
    if (!parse_args(args, kwds, {.params = member_params}, a) ||
        store_cls_name(self, a[0], a[1]) < 0)
        return VDP_FAIL_INT("JavaMember.__init__");
    return 0;
}

int JavaMember_descr_set(PyObject* self, PyObject*, PyObject* value) {
    // Python uses this same slot for del, with a null value.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__delete__");
        return VDP_FAIL_INT("JavaMember.__set__");
    }
    JavaMember* m = as_member(self);
    // Called through the table of the object's own type, so derived members are named by their own
    // fqn. Every path out of this function is a failure: plain members cannot be assigned.
    Obj name = Obj::steal(static_cast<JavaMember_vtab*>(m->vtab)->fqn(m));
    if (name) PyErr_Format(PyExc_AttributeError, "Java member %U is not a field", name.get());
    return VDP_FAIL_INT("JavaMember.__set__");
}

// ---- JavaSimpleMember ----

PyObject* JavaSimpleMember_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = JavaMember_new(type, args, kwds);
    if (!self) return nullptr;
    as_member(self)->vtab = &simple_vtable;
    as_simple(self)->is_static = 0;
    as_simple(self)->is_final = 0;
    return self;
}

const char* const simple_params[] = {"cls", "name", "static", "final"};

int JavaSimpleMember_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[4];
    if (!parse_args(args, kwds, {.params = simple_params}, a))
        return VDP_FAIL_INT("JavaSimpleMember.__init__");
    int s = PyObject_IsTrue(a[2]);
    // The second truth test is skipped when the first failed, so no Python code runs with an
    // exception already set.
    int f = s < 0 ? -1 : PyObject_IsTrue(a[3]);
    if (f < 0 || simple_member_init(self, a[0], a[1], s, f) < 0)
        return VDP_FAIL_INT("JavaSimpleMember.__init__");
    return 0;
}

// ---- JavaField ----

PyObject* JavaField_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = JavaSimpleMember_new(type, args, kwds);
    if (!self) return nullptr;
    // Replaces the table set by JavaSimpleMember_new; without this, field_vt would read past the
    // end of the smaller table.
    as_member(self)->vtab = &field_vtable;
    as_field(self)->definition = Py_NewRef(Py_None);
    // A null ID marks the field as uninitialised, and take_snapshot refuses it.
    as_field(self)->j_field = nullptr;
    return self;
}

void JavaField_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // Only the definition belongs to this level; the base's dealloc releases the rest and frees
    // the memory, so it must come last.
    Py_CLEAR(as_field(self)->definition);
    JavaMember_dealloc(self);
}

const char* const field_params[] = {"cls", "name", "definition_or_reflected"};
const char* const field_kwonly[] = {"static", "final"};

// Gives 1 or 0 for the truth of the answer, and -1 with the exception set if the call or the truth
// test fails.
int truth_of_call(PyObject* target, PyObject* method, PyObject* arg) {
    Obj r = Obj::steal(PyObject_CallMethodOneArg(target, method, arg));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

int JavaField_init_impl(PyObject* self, PyObject* args, PyObject* kwds) {
    // The two False entries are the defaults of the keyword-only flags: JavaField(cls, "x", "I")
    // describes an instance field that is not final.
    PyObject* a[5] = {nullptr, nullptr, nullptr, Py_False, Py_False};
    if (!parse_args(args, kwds, {.params = field_params, .kwonly = field_kwonly}, a)) return -1;
    PyObject* cls = a[0];
    PyObject* name = a[1];
    Obj definition;
    int is_static, is_final;
    // A str is taken as the signature, with the flags from the keywords. Anything else is treated
    // as a reflected field, which supplies its own type and modifiers; the keywords are then
    // ignored.
    if (PyUnicode_Check(a[2])) {
        definition = Obj::borrow(a[2]);
        if ((is_static = PyObject_IsTrue(a[3])) < 0 || (is_final = PyObject_IsTrue(a[4])) < 0)
            return -1;
    } else {
        Obj type = Obj::steal(PyObject_CallMethodNoArgs(a[2], VDP_ID("getType")));
        // Turns the reflected type into a signature, for example int into "I".
        definition = Obj::steal(type ? jni_sig(type.get()) : nullptr);
        Obj modifiers = Obj::steal(
            definition ? PyObject_CallMethodNoArgs(a[2], VDP_ID("getModifiers")) : nullptr);
        Obj modifier = Obj::steal(modifiers ? global(VDP_ID("Modifier")) : nullptr);
        // This one test covers the whole chain above, since a failed step leaves all later ones
        // null.
        if (!modifier) return -1;
        is_static = truth_of_call(modifier.get(), VDP_ID("isStatic"), modifiers.get());
        if (is_static < 0) return -1;
        is_final = truth_of_call(modifier.get(), VDP_ID("isFinal"), modifiers.get());
        if (is_final < 0) return -1;
    }
    // Until the new ID is in place the field reads as uninitialised, never half old, half new.
    as_field(self)->j_field = nullptr;
    // An error before this point leaves an earlier initialisation intact. From here on a failure
    // leaves the ID null, and accesses raise TypeError until __init__ succeeds.
    Py_SETREF(as_field(self)->definition, Py_NewRef(definition.get()));
    if (simple_member_init(self, cls, name, is_static, is_final) < 0) return -1;
    JNIEnv* env = get_jnienv();
    if (!env) return -1;
    Obj klass = Obj::steal(class_j_klass(cls));
    if (!klass) return -1;
    // JNI has separate lookups for the two kinds, so a static flag that does not fit the Java
    // field makes the lookup fail here, before any access is tried.
    jfieldID f = is_static ? env::GetStaticFieldID(env, klass.get(), name, definition.get())
                           : env::GetFieldID(env, klass.get(), name, definition.get());
    if (!f) return -1;
    // Stored last, because a non-null ID is what tells take_snapshot that class, definition and
    // flags belong together.
    as_field(self)->j_field = f;
    return 0;
}

int JavaField_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (JavaField_init_impl(self, args, kwds) < 0) return VDP_FAIL_INT("JavaField.__init__");
    return 0;
}

PyObject* JavaField_repr(PyObject* self) {
    JavaField* f = as_field(self);
    // The modifiers end in a space or are empty, which is why the format has no space between its
    // first two parts: "<JavaField static int pkg.Point.count>".
    Obj mods = Obj::steal(format_modifiers_impl(&f->base));
    Obj type = Obj::steal(mods ? sig_to_java(f->definition) : nullptr);
    Obj name = Obj::steal(type ? field_vt(f)->base.base.fqn(&f->base.base) : nullptr);
    PyObject* r =
        name ? PyUnicode_FromFormat("<JavaField %U%U %U>", mods.get(), type.get(), name.get())
             : nullptr;
    if (!r) return VDP_FAIL("JavaField.__repr__");
    return r;
}

// Returns null even though it makes no object, so the getter can use it as its result; the setter
// ignores the value and relies on the exception.
PyObject* static_context(JavaField* f) {
    Obj name = Obj::steal(field_vt(f)->base.base.fqn(&f->base.base));
    if (name) PyErr_Format(PyExc_AttributeError, "Cannot access %U in static context", name.get());
    return nullptr;
}

PyObject* JavaField_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    JavaField* f = as_field(self);
    PyObject* r;
    // Tested before obj, so a static field reads the same through the class and through an
    // instance. An instance field reached through the class has no object to read and is refused.
    if (f->base.is_static) {
        r = field_vt(f)->read_static_field(f);
    } else if (!obj || obj == Py_None) {
        r = static_context(f);
    } else {
        r = field_vt(f)->read_field(f, obj);
    }
    if (!r) return VDP_FAIL("JavaField.__get__");
    return r;
}

int JavaField_descr_set(PyObject* self, PyObject* obj, PyObject* value) {
    // Deletion goes to the base, which refuses it whatever the field's flags are.
    if (!value) return JavaMember_descr_set(self, obj, value);
    JavaField* f = as_field(self);
    // Stays null on the refusing branches, so the single test at the end covers both refusals and
    // failed writes.
    Obj r;
    // The final flag is tested here, ahead of the static and instance routes; the write functions
    // behind them do not look at it.
    if (f->base.is_final) {
        Obj name = Obj::steal(field_vt(f)->base.base.fqn(&f->base.base));
        if (name) PyErr_Format(PyExc_AttributeError, "%U is a final field", name.get());
    } else if (f->base.is_static) {
        r = Obj::steal(field_vt(f)->write_static_field(f, value));
    } else if (!obj || obj == Py_None) {
        static_context(f);
    } else {
        r = Obj::steal(field_vt(f)->write_field(f, obj, value));
    }
    if (!r) return VDP_FAIL_INT("JavaField.__set__");
    return 0;
}

bool ready(PyTypeObject* type, void* vtab, const char* name, PyObject* module) {
    return PyType_Ready(type) == 0 && publish_vtable(type, vtab) &&
           PyModule_AddObjectRef(module, name, py(type)) == 0;
}

}  // namespace

int simple_member_init(PyObject* self, PyObject* cls, PyObject* name, bool is_static,
                       bool is_final) {
    // Comes first so that a refused name leaves the flags untouched too.
    if (store_cls_name(self, cls, name) < 0) return -1;
    // The bool parameter makes the stored flag exactly 0 or 1, as take_snapshot compares it with a
    // bool.
    as_simple(self)->is_static = is_static;
    as_simple(self)->is_final = is_final;
    return 0;
}

PyObject* member_fqn(PyObject* member) {
    JavaMember* m = as_member(member);
    // The cast is unchecked: member must be a JavaMember or derived from it.
    return static_cast<JavaMember_vtab*>(m->vtab)->fqn(m);
}

PyObject* member_format_modifiers(PyObject* member) {
    JavaSimpleMember* m = as_simple(member);
    // Needs at least a JavaSimpleMember; a plain JavaMember's table has no such entry.
    return static_cast<JavaSimpleMember_vtab*>(m->base.vtab)->format_modifiers(m);
}

bool members_init() {
    PyObject* module = g_module;
    // Filled from base to derived, because each table copies the previous one by value; in another
    // order the copies would hold null pointers.
    member_vtable = {fqn_impl};
    simple_vtable = {member_vtable, format_modifiers_impl};
    field_vtable = {simple_vtable, write_field_impl, read_field_impl, write_static_field_impl,
                    read_static_field_impl};

    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    JavaMemberType.tp_flags = flags;
    JavaMemberType.tp_new = JavaMember_new;
    JavaMemberType.tp_init = JavaMember_init;
    JavaMemberType.tp_dealloc = JavaMember_dealloc;
    JavaMemberType.tp_traverse = JavaMember_traverse;
    JavaMemberType.tp_clear = JavaMember_clear;
    JavaMemberType.tp_descr_set = JavaMember_descr_set;

    JavaSimpleMemberType.tp_flags = flags;
    JavaSimpleMemberType.tp_base = &JavaMemberType;
    // Traverse and clear are repeated for each derived type because CPython does not inherit them
    // for a type that sets Py_TPFLAGS_HAVE_GC itself.
    JavaSimpleMemberType.tp_traverse = JavaMember_traverse;
    JavaSimpleMemberType.tp_clear = JavaMember_clear;
    JavaSimpleMemberType.tp_new = JavaSimpleMember_new;
    JavaSimpleMemberType.tp_init = JavaSimpleMember_init;

    JavaFieldType.tp_flags = flags;
    JavaFieldType.tp_base = &JavaSimpleMemberType;
    JavaFieldType.tp_traverse = JavaMember_traverse;
    JavaFieldType.tp_clear = JavaMember_clear;
    JavaFieldType.tp_new = JavaField_new;
    JavaFieldType.tp_init = JavaField_init;
    // JavaSimpleMember can inherit its dealloc since it adds only flags; a field also owns its
    // definition and needs its own.
    JavaFieldType.tp_dealloc = JavaField_dealloc;
    JavaFieldType.tp_repr = JavaField_repr;
    JavaFieldType.tp_descr_get = JavaField_descr_get;
    JavaFieldType.tp_descr_set = JavaField_descr_set;

    // Bases come before the types derived from them, and the first failure stops the chain with
    // its exception set.
    return ready(&JavaMemberType, &member_vtable, "JavaMember", module) &&
           ready(&JavaSimpleMemberType, &simple_vtable, "JavaSimpleMember", module) &&
           ready(&JavaFieldType, &field_vtable, "JavaField", module);
}

}  // namespace vdp
