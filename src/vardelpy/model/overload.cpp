// JavaMultipleMethod: overload resolution in Java's three phases (no boxing, boxing, variable
// arity), the most-specific rule, and the cache of choices per receiver and argument types.
#include <cstddef>
#include <cstring>

#include "../core/args.h"
#include "../core/env.h"
#include "../core/errors.h"
#include "../core/function.h"
#include "../core/jvm.h"
#include "../core/signature.h"
#include "../core/utils.h"
#include "bound.h"
#include "class.h"
#include "conversion.h"
#include "layouts.h"
#include "method.h"

namespace vdp {

namespace {

// The last few choices, compared by type identity before the overload cache is consulted: a
// hit costs no tuple and no hashing. Every entry is also in the overload cache.
constexpr int kFrontEntries = 4;
// Calls with more arguments than this are not stored in the front cache, so they go through the
// overload cache, with its key tuple and hashing, on every call.
constexpr Py_ssize_t kFrontArgs = 6;

// While n is 0 or more the entry owns a reference to the receiver type, to the first n types and
// to the method. With n at -1 the other fields hold nothing that may be read or released.
struct FrontEntry {
    Py_ssize_t n;  // -1 when empty
    PyObject* receiver_type;
    PyObject* types[kFrontArgs];
    PyObject* method;
};

// The front cache sits behind the JavaMultipleMethod part, so a pointer to the object serves as
// either type. front_next is the slot the next store overwrites, running 0, 1, 2, 3 and back to 0.
struct MultipleMethodObject {
    JavaMultipleMethod base;
    vectorcallfunc vectorcall;
    FrontEntry front[kFrontEntries];
    int front_next;
};

}  // namespace

// Only the name and size are set here; multiple_method_init fills in the slots before the type is
// made ready.
PyTypeObject JavaMultipleMethodType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.JavaMultipleMethod",
    sizeof(MultipleMethodObject)};

// Pins the layout: methods has to start exactly where the JavaMember part ends, so a field or
// padding slipped in between stops the build.
static_assert(offsetof(JavaMultipleMethod, methods) == sizeof(JavaMember));

namespace {

// One table shared by the instances: JavaMultipleMethod_new stores its address in each object, and
// multiple_method_init has to fill it before any of them is used.
JavaMultipleMethod_vtab multiple_vtable;

MultipleMethodObject* as_mm(PyObject* o) { return reinterpret_cast<MultipleMethodObject*>(o); }

// ---- the front cache ----

void front_clear_entry(FrontEntry* e) {
    if (e->n < 0) return;
    // Room for the receiver type, the method and up to kFrontArgs argument types.
    PyObject* old[kFrontArgs + 2];
    int count = 0;
    old[count++] = e->receiver_type;
    old[count++] = e->method;
    for (Py_ssize_t i = 0; i < e->n; ++i) old[count++] = e->types[i];
    // The entry is marked empty while its references are still held, so code run by a release
    // finds an empty slot and not pointers to dying objects.
    e->n = -1;
    // Released last: a release may run arbitrary code that uses this cache.
    for (int i = 0; i < count; ++i) Py_DECREF(old[i]);
}

void front_clear(MultipleMethodObject* mm) {
    for (FrontEntry& e : mm->front) front_clear_entry(&e);
}

// Returns a borrowed reference or null, without setting an exception. Types must be identical, so
// an entry made for int does not serve a bool or another subclass. A call through the class has
// None as obj and is therefore filed under None's type.
PyObject* front_lookup(MultipleMethodObject* mm, PyObject* obj, PyObject* const* args,
                       Py_ssize_t nargs) {
    PyObject* receiver_type = py(Py_TYPE(obj));
    for (FrontEntry& e : mm->front) {
        // An empty entry has n at -1 and so cannot equal an argument count; a count above
        // kFrontArgs matches nothing either, since such calls are not stored.
        if (e.n != nargs || e.receiver_type != receiver_type) continue;
        Py_ssize_t i = 0;
        while (i < nargs && e.types[i] == py(Py_TYPE(args[i]))) ++i;
        if (i == nargs) return e.method;
    }
    return nullptr;
}

// Replaces the oldest slot in turn: with front_next at 3, the entry goes into slot 3 and the next
// store uses slot 0. It takes its own references to the types and the method.
void front_store(MultipleMethodObject* mm, PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* method) {
    if (nargs > kFrontArgs) return;
    // The old entry is moved out by plain copy and its references pass to this local. They are
    // released at the very end, when the slot and front_next are already consistent, because a
    // release can run code that calls this same member.
    FrontEntry old = mm->front[mm->front_next];
    FrontEntry& e = mm->front[mm->front_next];
    mm->front_next = (mm->front_next + 1) % kFrontEntries;
    e.receiver_type = Py_NewRef(py(Py_TYPE(obj)));
    for (Py_ssize_t i = 0; i < nargs; ++i) e.types[i] = Py_NewRef(py(Py_TYPE(args[i])));
    e.method = Py_NewRef(method);
    e.n = nargs;
    front_clear_entry(&old);
}

// ---- applicability ----

PyObject* none_type() { return py(Py_TYPE(Py_None)); }

// The overloads list as a list of JavaMethod; TypeError for anything else in it.
bool check_methods(PyObject* methods) {
    if (!PyList_Check(methods)) {
        Obj it = Obj::steal(PyObject_GetIter(methods));  // None gives Python's own TypeError
        if (it) raise_cannot_convert(methods, "list");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        PyObject* m = PyList_GET_ITEM(methods, i);
        // The tuple check matters because is_applicable and extend_varargs read args_sig with
        // unchecked tuple macros.
        if (!is_java_method(m) || !PyTuple_Check(as_method(m)->args_sig)) {
            raise_cannot_convert(m, "java.vardelpy.JavaMethod");
            return false;
        }
    }
    return true;
}

// Whether arg fits a parameter of signature sig: 0, 1, or -1 with the exception set.
int is_applicable_arg(JNIEnv* env, PyObject* sig, PyObject* arg, bool autobox) {
    // A positive answer settles the matter without converting anything; 0 only means that the
    // ordinary conversion has to decide.
    int t = assignable_to_array(env, sig, arg);
    if (t) return t < 0 ? VDP_FAIL_INT("is_applicable_arg") : 1;
    // The test is a trial conversion whose result is thrown away. A TypeError means the argument
    // does not fit, while any other exception is a real failure and ends the whole resolution.
    Obj converted = Obj::steal(p2j(env, sig, arg, autobox));
    if (converted) return 1;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return VDP_FAIL_INT("is_applicable_arg");
    PyErr_Clear();
    return 0;
}

// Returns 1 when all arguments fit, 0 when the count or one argument does not, and -1 with the
// exception set. The first argument that does not fit ends the test.
int is_applicable(JNIEnv* env, PyObject* sig_args, PyObject* const* args, Py_ssize_t nargs,
                  bool autobox, bool varargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(sig_args);
    // Without varargs the counts must be equal. With it the last parameter may take no arguments
    // at all: for two parameters, one argument or five pass this check and zero arguments fail it.
    if (nargs != n && (!varargs || nargs < n - 1)) return 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* sig = PyTuple_GET_ITEM(sig_args, i);
        if (varargs && i == n - 1) {
            // The last parameter of a variable-arity method has to be an array signature, since
            // its first character is cut off below to get the element type. Running Python with -O
            // turns the check off.
            if (!Py_OptimizeFlag && PyUnicode_Tailmatch(sig, VDP_ID("["), 0, 1, -1) != 1) {
                PyErr_SetNone(PyExc_AssertionError);
                return VDP_FAIL_INT("is_applicable");
            }
            // Every remaining argument, even a single one, is an element.
            Obj element = Obj::steal(PyUnicode_Substring(sig, 1, PY_SSIZE_T_MAX));
            if (!element) return VDP_FAIL_INT("is_applicable");
            // With nargs equal to n - 1 this loop has nothing to test, and the method applies with
            // an empty variable part.
            for (Py_ssize_t j = i; j < nargs; ++j) {
                int t = is_applicable_arg(env, element.get(), args[j], autobox);
                if (t <= 0) return t < 0 ? VDP_FAIL_INT("is_applicable") : 0;
            }
            return 1;
        }
        int t = is_applicable_arg(env, sig, args[i], autobox);
        if (t <= 0) return t < 0 ? VDP_FAIL_INT("is_applicable") : 0;
    }
    return 1;
}

// Runs one phase over the overloads and returns a new list of those that apply, in their original
// order. An empty list means none did; null means an exception is set.
PyObject* find_applicable_impl(JavaMultipleMethod* self, JNIEnv* env, PyObject* obj,
                               PyObject* const* args, Py_ssize_t nargs, bool autobox,
                               bool varargs) {
    if (!check_methods(self->methods)) return nullptr;
    // Own references, since conversions can run code that gives the member another list or class
    // while the loop is still using these.
    Obj methods = Obj::borrow(self->methods);
    Obj cls = Obj::borrow(self->base.cls);
    Obj result = Obj::steal(PyList_New(0));
    if (!result) return nullptr;
    // The list may change size while Java runs; each step reads it afresh.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods.get()); ++i) {
        Obj m = Obj::borrow(PyList_GET_ITEM(methods.get(), i));
        JavaMethod* jm = as_method(m.get());
        // Reset for each overload, because static methods and constructors see all the arguments
        // while an instance method loses the first. For a class call with (x, 1), a static
        // overload is tested against both and an instance overload against (1) alone.
        PyObject* const* test = args;
        Py_ssize_t ntest = nargs;
        if (obj == Py_None && !jm->base.is_static && !jm->is_constructor) {
            // An instance method called through its class: the instance comes first.
            int ok = nargs ? fast_isinstance(args[0], cls.get()) : 0;
            if (ok < 0) return nullptr;
            // Without a leading instance of the class the overload is passed over and not reported
            // as an error, since a static one may still match.
            if (!ok) continue;
            ++test;
            --ntest;
        }
        // The variable-arity phase considers only methods declared with it; the fixed-arity ones
        // already failed in the earlier phases.
        if (varargs && !jm->is_varargs) continue;
        Obj sig_args = Obj::borrow(jm->args_sig);
        int t = is_applicable(env, sig_args.get(), test, ntest, autobox, varargs);
        if (t < 0) return nullptr;
        if (t && PyList_Append(result.get(), m.get()) < 0) return nullptr;
    }
    return result.release();
}

// ---- most specific ----

bool is_sig(PyObject* s, const char* text) {
    return PyUnicode_CompareWithASCIIString(s, text) == 0;
}

// The first character of a signature, or 0 for an empty one, which matches none of the letters
// compared with it.
Py_UCS4 letter(PyObject* sig) {
    return PyUnicode_GET_LENGTH(sig) ? PyUnicode_READ_CHAR(sig, 0) : 0;
}

// The position of a one-letter signature in a table, -1 when it is not a key.
int table_index(int (*index)(Py_UCS4), PyObject* sig) {
    return PyUnicode_GET_LENGTH(sig) == 1 ? index(PyUnicode_READ_CHAR(sig, 0)) : -1;
}

// Subclasses count, so a bool argument follows the preferences for int.
bool is_subtype(PyObject* t, PyTypeObject* base) {
    return PyType_Check(t) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t), base);
}

// Whether a value of class `from` can be assigned to class `to`: 1, 0, or -1 with the exception
// set. Both names need a class that can be found, so callers keep one-letter primitive signatures
// away from it.
int assignable_sigs(JNIEnv* env, PyObject* from, PyObject* to) {
    Obj a = Obj::steal(env::FindClass(env, from));
    Obj b = Obj::steal(a ? env::FindClass(env, to) : nullptr);
    if (!b) return -1;
    return env::IsAssignableFrom(env, a.get(), b.get());
}

// Whether def1 is at least as specific as def2 for an argument of type actual_type.
int better_overload_arg(JNIEnv* env, PyObject* def1, PyObject* def2, PyObject* actual_type) {
    int eq = PyUnicode_Compare(def1, def2);
    // PyUnicode_Compare returns -1 both for "less" and for failure, so only a pending exception
    // tells them apart.
    if (eq == -1 && PyErr_Occurred()) return VDP_FAIL_INT("better_overload_arg");
    // Equal signatures count as at least as specific in both directions. Two overloads with the
    // same parameters therefore beat each other, and maximal keeps neither.
    if (eq == 0) return 1;
    // For a Python int the lower position in the int table is preferred, whatever the Java
    // widening order says. This has to come before the general numeric rule, which could choose
    // differently. Floats get the same treatment with their own table.
    int i1 = table_index(int_type_index, def1), i2 = table_index(int_type_index, def2);
    if (is_subtype(actual_type, &PyLong_Type) && i1 >= 0 && i2 >= 0) return i1 <= i2;
    i1 = table_index(float_type_index, def1), i2 = table_index(float_type_index, def2);
    if (is_subtype(actual_type, &PyFloat_Type) && i1 >= 0 && i2 >= 0) return i1 <= i2;
    // A str prefers String (or a supertype of it) to char. Only a class can be tested: a
    // primitive parameter has no class to look up.
    if (is_subtype(actual_type, &PyUnicode_Type) &&
        (is_sig(def2, "C") || is_sig(def2, "Ljava/lang/Character;")) &&
        !(PyUnicode_GET_LENGTH(def1) == 1 && box_name_of(letter(def1)))) {
        // Asks whether a String could be passed to def1. If it could not, the rules below still
        // apply.
        int t = assignable_sigs(env, VDP_ID("java.lang.String"), def1);
        if (t < 0) return VDP_FAIL_INT("better_overload_arg");
        if (t) return 1;
    }
    // The general numeric rule runs the other way from the int and float tables: here the higher
    // position is the more specific. It is reached when the argument is neither an int nor a
    // float, or when a signature is missing from that type's table.
    i1 = table_index(numeric_type_index, def1), i2 = table_index(numeric_type_index, def2);
    if (i1 >= 0 && i2 >= 0) return i1 >= i2;
    // Against a class, another class wins if it is assignable to it, as String is to Object. An
    // array wins only over the classes is_array_conversion accepts, and a primitive does not win:
    // "I" against "Ljava/lang/Object;" gives 0.
    if (letter(def2) == 'L') {
        if (letter(def1) == 'L') {
            int t = assignable_sigs(env, def1, def2);
            return t < 0 ? VDP_FAIL_INT("better_overload_arg") : t;
        }
        return letter(def1) == '[' && is_array_conversion(def2);
    }
    if (letter(def2) == '[') {
        // Nothing but the identical signature, handled at the top, is as specific as an array of
        // primitives: "[J" does not beat "[I".
        if (PyUnicode_GET_LENGTH(def2) > 1 && box_name_of(PyUnicode_READ_CHAR(def2, 1))) return 0;
        if (letter(def1) != '[') return 0;
        // Two arrays compare by element type: "[Ljava/lang/String;" against "[Ljava/lang/Object;"
        // becomes String against Object and gives 1. Nested arrays lose one dimension per call.
        Obj e1 = Obj::steal(PyUnicode_Substring(def1, 1, PY_SSIZE_T_MAX));
        Obj e2 = Obj::steal(e1 ? PyUnicode_Substring(def2, 1, PY_SSIZE_T_MAX) : nullptr);
        if (!e2) return VDP_FAIL_INT("better_overload_arg");
        // The type of the elements is not known here, so None's type is passed, which keeps the
        // int, float and str preferences out of the comparison.
        return better_overload_arg(env, e1.get(), e2.get(), none_type());
    }
    return 0;
}

// sig_args with the variable-arity parameter repeated as elements up to `length` positions.
PyObject* extend_varargs(PyObject* sig_args, Py_ssize_t length) {
    Py_ssize_t n = PyTuple_GET_SIZE(sig_args);
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return VDP_FAIL("extend_varargs");
    }
    // For ("I", "[J") and length 4, n - 1 is 1 and repeat is 3, giving ("I", "J", "J", "J"). With
    // length 1 only ("I") remains. A length below the number of fixed parameters still keeps them
    // all.
    Py_ssize_t repeat = length - (n - 1);
    if (repeat < 0) repeat = 0;
    Obj element =
        Obj::steal(PyUnicode_Substring(PyTuple_GET_ITEM(sig_args, n - 1), 1, PY_SSIZE_T_MAX));
    Obj r = Obj::steal(element ? PyTuple_New(n - 1 + repeat) : nullptr);
    if (!r) return VDP_FAIL("extend_varargs");
    for (Py_ssize_t i = 0; i < n - 1; ++i)
        PyTuple_SET_ITEM(r.get(), i, Py_NewRef(PyTuple_GET_ITEM(sig_args, i)));
    for (Py_ssize_t i = 0; i < repeat; ++i)
        PyTuple_SET_ITEM(r.get(), n - 1 + i, Py_NewRef(element.get()));
    return r.release();
}

// Whether m1 is at least as specific as m2 for arguments of the given types.
int better_overload(JNIEnv* env, PyObject* m1, PyObject* m2, PyObject* const* types,
                    Py_ssize_t ntypes, bool varargs) {
    Obj a1 = Obj::borrow(as_method(m1)->args_sig), a2 = Obj::borrow(as_method(m2)->args_sig);
    PyObject* none[1] = {none_type()};
    if (varargs) {
        // With no arguments there would be no position to compare and every pair would tie. One
        // pretended None makes the element types count, so f(String...) is preferred to
        // f(Object...) for an empty call.
        if (ntypes == 0) {
            types = none;
            ntypes = 1;
        }
        a1 = Obj::steal(extend_varargs(a1.get(), ntypes));
        a2 = Obj::steal(a1 ? extend_varargs(a2.get(), ntypes) : nullptr);
        if (!a2) return VDP_FAIL_INT("better_overload");
    }
    Py_ssize_t n = PyTuple_GET_SIZE(a1.get());
    // Different lengths cannot be ranked. This can happen in a call through the class, where a
    // static overload also has a parameter for the argument that an instance overload takes as its
    // receiver.
    if (n != PyTuple_GET_SIZE(a2.get())) return 0;
    if (ntypes < n) n = ntypes;
    // Every compared position has to be at least as specific; one 0 makes the result 0, and a win
    // elsewhere does not make up for it.
    int all = 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int t = better_overload_arg(env, PyTuple_GET_ITEM(a1.get(), i),
                                    PyTuple_GET_ITEM(a2.get(), i), types[i]);
        if (t < 0) return VDP_FAIL_INT("better_overload");
        all &= t;
    }
    return all;
}

// The applicable overloads that no other applicable overload is at least as specific as.
PyObject* maximal(JNIEnv* env, PyObject* applicable, PyObject* const* types, Py_ssize_t ntypes,
                  bool varargs) {
    // Compares each applicable overload with all the others. A single one needs no comparison and
    // is returned as it is. The result may hold several when neither of two beats the other, or be
    // empty when they beat each other.
    Obj result = Obj::steal(PyList_New(0));
    if (!result) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(applicable);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* candidate = PyList_GET_ITEM(applicable, i);
        bool beaten = false;
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject* other = PyList_GET_ITEM(applicable, j);
            if (other == candidate) continue;
            int t = better_overload(env, other, candidate, types, ntypes, varargs);
            if (t < 0) return nullptr;
            beaten |= t;
        }
        if (!beaten && PyList_Append(result.get(), candidate) < 0) return nullptr;
    }
    return result.release();
}

// Builds the message and returns it as a new string; raising it is left to the caller. args may be
// any sequence and methods any iterable of JavaMethod, as the function is also reachable through
// the table of C methods.
PyObject* overload_err_impl(JavaMultipleMethod* self, PyObject* msg, PyObject* args,
                            PyObject* methods) {
    Obj fqn = Obj::steal(member_fqn(py(self)));
    Obj seq = Obj::steal(fqn ? PySequence_Fast(args, "args must be a sequence") : nullptr);
    if (!seq) return VDP_FAIL("JavaMultipleMethod.overload_err");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    Obj names = Obj::steal(PyList_New(n));
    if (!names) return VDP_FAIL("JavaMultipleMethod.overload_err");
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyType_GetName(Py_TYPE(PySequence_Fast_GET_ITEM(seq.get(), i)));
        if (!name) return VDP_FAIL("JavaMultipleMethod.overload_err");
        // The list takes over the new reference from PyType_GetName, so it is not released here.
        PyList_SET_ITEM(names.get(), i, name);
    }
    Obj decls = Obj::steal(PyList_New(0));
    Obj it = Obj::steal(decls ? PyObject_GetIter(methods) : nullptr);
    if (!it) return VDP_FAIL("JavaMultipleMethod.overload_err");
    while (Obj m = Obj::steal(PyIter_Next(it.get()))) {
        if (!is_java_method(m.get())) {
            raise_cannot_convert(m.get(), "java.vardelpy.JavaMethod");
            return VDP_FAIL("JavaMultipleMethod.overload_err");
        }
        Obj decl = Obj::steal(format_declaration(m.get()));
        if (!decl || PyList_Append(decls.get(), decl.get()) < 0)
            return VDP_FAIL("JavaMultipleMethod.overload_err");
    }
    // PyIter_Next returns null both at the end and on failure, and only the pending exception
    // shows which ended the loop.
    if (PyErr_Occurred()) return VDP_FAIL("JavaMultipleMethod.overload_err");
    Obj type_list = Obj::steal(PyUnicode_Join(VDP_ID(", "), names.get()));
    Obj options = Obj::steal(type_list ? PyUnicode_Join(VDP_ID(", "), decls.get()) : nullptr);
    // For a call with an int and a str the text reads "<member> cannot be applied to (int, str):
    // options are ...", followed by the declarations.
    PyObject* r = options ? PyUnicode_FromFormat("%U %U (%U): options are %U", fqn.get(), msg,
                                                 type_list.get(), options.get())
                          : nullptr;
    if (!r) return VDP_FAIL("JavaMultipleMethod.overload_err");
    return r;
}

// Returns null in all cases, with the TypeError set or with whatever exception stopped the message
// from being built, so callers can return its result directly.
PyObject* raise_overload_err(JavaMultipleMethod* self, const char* msg, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* methods) {
    Obj m = Obj::steal(PyUnicode_FromString(msg));
    Obj tuple = Obj::steal(m ? PyTuple_New(nargs) : nullptr);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    // Goes through the table so that the function installed there supplies the text.
    Obj text = Obj::steal(tuple ? multiple_vtable.overload_err(self, m.get(), tuple.get(), methods)
                                : nullptr);
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    return nullptr;
}

// The overload chosen for these arguments (a new reference), resolved on the first call with
// their types and cached.
PyObject* choose(MultipleMethodObject* mo, PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    if (PyObject* hit = front_lookup(mo, obj, args, nargs)) return Py_NewRef(hit);
    JavaMultipleMethod* self = &mo->base;
    // The cache is None until __init__ has run, and again after the garbage collector has cleared
    // the object.
    if (!PyDict_Check(self->overload_cache)) {
        PyErr_SetString(PyExc_TypeError, "JavaMultipleMethod is not initialised");
        return nullptr;
    }
    // Held for the whole resolution, because code run by a conversion may call __init__ again and
    // replace the member's dict.
    Obj cache = Obj::borrow(self->overload_cache);
    Obj types = Obj::steal(PyTuple_New(nargs));
    if (!types) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(types.get(), i, Py_NewRef(py(Py_TYPE(args[i]))));
    // The key is built from types alone: o.f(1, "a") is filed as (type(o), (int, str)). The choice
    // made for the first such call is then reused for later ones whatever their values are.
    Obj key = Obj::steal(PyTuple_Pack(2, py(Py_TYPE(obj)), types.get()));
    if (!key) return nullptr;
    PyObject* cached = PyDict_GetItemWithError(cache.get(), key.get());
    if (cached) {
        // PyDict_GetItemWithError gives a borrowed reference. It is secured before front_store,
        // whose releases can run code that changes the dict.
        Obj chosen = Obj::borrow(cached);
        front_store(mo, obj, args, nargs, chosen.get());
        return chosen.release();
    }
    // A null without an exception is an ordinary miss.
    if (PyErr_Occurred()) return nullptr;

    JNIEnv* env = get_jnienv();
    if (!env) return nullptr;
    bool varargs = false;
    // The phases run as (no boxing, fixed arity), (boxing, fixed arity), (boxing, variable arity),
    // and a later one runs only if the earlier one returned an empty list. An overload that fits
    // without boxing therefore wins over a variable-arity one, however specific. A null from any
    // phase skips the rest and is returned as the error.
    Obj applicable = Obj::steal(find_applicable_impl(self, env, obj, args, nargs, false, false));
    if (applicable && PyList_GET_SIZE(applicable.get()) == 0)
        applicable = Obj::steal(find_applicable_impl(self, env, obj, args, nargs, true, false));
    if (applicable && PyList_GET_SIZE(applicable.get()) == 0) {
        // Remembered for maximal, which must compare the signatures with their last parameter
        // spread out only if this phase found them.
        varargs = true;
        applicable = Obj::steal(find_applicable_impl(self, env, obj, args, nargs, true, true));
    }
    if (!applicable) return nullptr;
    if (PyList_GET_SIZE(applicable.get()) == 0) {
        Obj all = Obj::borrow(self->methods);
        return raise_overload_err(self, "cannot be applied to", args, nargs, all.get());
    }
    // Points into the types tuple, which stays alive until this function returns.
    PyObject* const* type_array = &PyTuple_GET_ITEM(types.get(), 0);
    Obj best = Obj::steal(maximal(env, applicable.get(), type_array, nargs, varargs));
    if (!best) return nullptr;
    if (PyList_GET_SIZE(best.get()) != 1) {
        // An empty result means the candidates beat each other, so the message lists all the
        // applicable ones; otherwise it lists just those left undecided.
        PyObject* listed = PyList_GET_SIZE(best.get()) ? best.get() : applicable.get();
        return raise_overload_err(self, "is ambiguous for arguments", args, nargs, listed);
    }
    Obj chosen = Obj::borrow(PyList_GET_ITEM(best.get(), 0));
    // Only successful choices are cached. A call that fails is resolved again the next time.
    if (PyDict_SetItem(cache.get(), key.get(), chosen.get()) < 0) return nullptr;
    front_store(mo, obj, args, nargs, chosen.get());
    return chosen.release();
}

PyObject* call_impl(MultipleMethodObject* mo, PyObject* obj, PyObject* objtype,
                    PyObject* const* args, Py_ssize_t nargs) {
    // Code run while resolving or calling may drop the last other reference to this member, for
    // example by replacing the class attribute.
    Obj keep = Obj::borrow(py(mo));
    Obj chosen = Obj::steal(choose(mo, obj, args, nargs));
    if (!chosen) return nullptr;
    // The arguments are passed on whole: for an instance method called through its class, the
    // instance is still args[0].
    return bind_and_call(chosen.get(), obj, objtype, args, nargs);
}

// ---- the bound closure ----

// What JavaMultipleMethod.__get__ returns (refs: the member, obj, objtype).
PyTypeObject MultipleClosureType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "java.vardelpy.bound_multiple_method", sizeof(BoundClosure)};

PyObject* closure_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
    // refs holds the member, obj and objtype, with None standing for an obj or objtype that
    // __get__ was not given.
    PyObject** refs = as_closure(self)->refs;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_Format(PyExc_TypeError, "%S() got an unexpected keyword argument '%U'",
                     as_mm(refs[0])->base.base.name, PyTuple_GET_ITEM(kwnames, 0));
        return VDP_FAIL("JavaMultipleMethod.__call__");
    }
    PyObject* r = call_impl(as_mm(refs[0]), refs[1], refs[2], args, PyVectorcall_NARGS(nargsf));
    if (!r) VDP_TB("JavaMultipleMethod.__call__");
    return r;
}

// ---- the Python-level type ----

PyObject* JavaMultipleMethod_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                        PyObject* kwnames) {
    // Calling the member directly means __call__(obj, objtype, *args), where the first two may
    // also be given by keyword.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* obj = nargs > 0 ? args[0] : nullptr;
    PyObject* objtype = nargs > 1 ? args[1] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        PyObject** slot = PyUnicode_CompareWithASCIIString(key, "obj") == 0       ? &obj
                          : PyUnicode_CompareWithASCIIString(key, "objtype") == 0 ? &objtype
                                                                                  : nullptr;
        if (!slot) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         "__call__", key);
            return VDP_FAIL("JavaMultipleMethod.__call__");
        }
        // The slot is already filled, by position or by an earlier keyword. Keyword values follow
        // the positional ones in args, hence the index nargs + i below.
        if (*slot) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         "__call__", key);
            return VDP_FAIL("JavaMultipleMethod.__call__");
        }
        *slot = args[nargs + i];
    }
    // The test is for null and not for None, as None is a valid obj and stands for a call through
    // the class.
    if (!obj || !objtype) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     "__call__", "at least", static_cast<Py_ssize_t>(2), "s", nargs);
        return VDP_FAIL("JavaMultipleMethod.__call__");
    }
    // __call__(o, T, 1, 2) skips two and passes (1, 2). __call__(o, objtype=T) has one positional
    // argument, skips that one and passes none.
    Py_ssize_t skip = nargs < 2 ? nargs : 2;
    PyObject* r = call_impl(as_mm(self), obj, objtype, args + skip, nargs - skip);
    if (!r) VDP_TB("JavaMultipleMethod.__call__");
    return r;
}

PyObject* JavaMultipleMethod_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = JavaMemberType.tp_new(type, args, kwds);
    if (!self) return nullptr;
    MultipleMethodObject* mo = as_mm(self);
    mo->base.base.vtab = &multiple_vtable;
    // None, not null, marks both fields as unset, so later code can test their type without a null
    // check, and calls before __init__ end in a TypeError.
    mo->base.methods = Py_NewRef(Py_None);
    mo->base.overload_cache = Py_NewRef(Py_None);
    mo->vectorcall = JavaMultipleMethod_vectorcall;
    // The entries have to be marked empty before anything looks into the front cache or clears it.
    for (FrontEntry& e : mo->front) e.n = -1;
    mo->front_next = 0;
    return self;
}

int init_impl(PyObject* self, PyObject* cls, PyObject* name, PyObject* methods) {
    // None is accepted here, but resolving a call then fails in check_methods with a TypeError.
    if (methods != Py_None && !PyList_Check(methods)) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "list",
                     Py_TYPE(methods)->tp_name);
        return -1;
    }
    Obj base_args = Obj::steal(PyTuple_Pack(2, cls, name));
    if (!base_args || JavaMemberType.tp_init(self, base_args.get(), nullptr) < 0) return -1;
    Obj cache = Obj::steal(PyDict_New());
    if (!cache) return -1;
    MultipleMethodObject* mo = as_mm(self);
    // Both caches are dropped together with the old methods, since their choices refer to the old
    // list. The new list is kept by reference and not copied, so later changes to it are seen by
    // new resolutions but do not undo cached choices.
    front_clear(mo);
    Py_SETREF(mo->base.methods, Py_NewRef(methods));
    Py_SETREF(mo->base.overload_cache, cache.release());
    return 0;
}

int JavaMultipleMethod_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* const names[] = {"cls", "name", "methods"};
    PyObject* a[3];
    if (!parse_args(args, kwds, {.params = names}, a))
        return VDP_FAIL_INT("JavaMultipleMethod.__init__");
    if (init_impl(self, a[0], a[1], a[2]) < 0) return VDP_FAIL_INT("JavaMultipleMethod.__init__");
    return 0;
}

PyObject* JavaMultipleMethod_repr(PyObject* self) {
    Obj text = Obj::steal(PyObject_Str(as_mm(self)->base.methods));
    PyObject* r = text ? PyUnicode_FromFormat("<JavaMultipleMethod %U>", text.get()) : nullptr;
    if (!r) return VDP_FAIL("JavaMultipleMethod.__repr__");
    return r;
}

// Makes a new closure on each attribute access; the overload is chosen when the closure is called.
PyObject* JavaMultipleMethod_get(PyObject* self, PyObject* obj, PyObject* objtype) {
    PyObject* r = make_closure(&MultipleClosureType, closure_vectorcall, self, obj ? obj : Py_None,
                               objtype ? objtype : Py_None);
    if (!r) return VDP_FAIL("JavaMultipleMethod.__get__");
    return r;
}

int JavaMultipleMethod_traverse(PyObject* self, visitproc visit, void* arg) {
    MultipleMethodObject* mo = as_mm(self);
    Py_VISIT(mo->base.base.cls);
    Py_VISIT(mo->base.methods);
    Py_VISIT(mo->base.overload_cache);
    // The front cache owns references to classes and methods that can lead back to this member, so
    // the collector has to see them to find such cycles.
    for (FrontEntry& e : mo->front) {
        if (e.n < 0) continue;
        Py_VISIT(e.receiver_type);
        Py_VISIT(e.method);
        for (Py_ssize_t i = 0; i < e.n; ++i) Py_VISIT(e.types[i]);
    }
    return 0;
}

// Breaks cycles by putting None in place of the references and not null, so that code still
// reaching the object during collection finds valid values and gets a TypeError when it calls it.
int JavaMultipleMethod_clear(PyObject* self) {
    MultipleMethodObject* mo = as_mm(self);
    front_clear(mo);
    Py_SETREF(mo->base.base.cls, Py_NewRef(Py_None));
    Py_SETREF(mo->base.methods, Py_NewRef(Py_None));
    Py_SETREF(mo->base.overload_cache, Py_NewRef(Py_None));
    return 0;
}

void JavaMultipleMethod_dealloc(PyObject* self) {
    MultipleMethodObject* mo = as_mm(self);
    // Untracked before anything is released, so that a collection started by a release does not
    // visit a half-dismantled object. The base type's dealloc comes last, as the fields cannot be
    // touched after it.
    PyObject_GC_UnTrack(self);
    front_clear(mo);
    Py_CLEAR(mo->base.methods);
    Py_CLEAR(mo->base.overload_cache);
    JavaMemberType.tp_dealloc(self);
}

// ---- the table of C methods ----

PyObject* vt_find_applicable(JavaMultipleMethod* self, PyObject* env, PyObject* obj, PyObject* args,
                             int autobox, int varargs) {
    // Entry for callers of the C method table, which pass Python objects: the env must be a VDPEnv
    // with a live JNIEnv pointer and args a tuple, both checked before the unchecked casts and
    // macros below.
    if (!PyObject_TypeCheck(env, &VDPEnvType) || !reinterpret_cast<VDPEnv*>(env)->j_env) {
        raise_cannot_convert(env, "java.vardelpy.VDPEnv");
        return VDP_FAIL("JavaMultipleMethod.find_applicable");
    }
    if (!PyTuple_Check(args)) {
        raise_cannot_convert(args, "tuple");
        return VDP_FAIL("JavaMultipleMethod.find_applicable");
    }
    PyObject* r =
        find_applicable_impl(self, reinterpret_cast<VDPEnv*>(env)->j_env, obj,
                             &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), autobox, varargs);
    if (!r) return VDP_FAIL("JavaMultipleMethod.find_applicable");
    return r;
}

}  // namespace

// Calls the member without making a closure first. obj has to be None, not null, for a call
// through the class, because its type is read for the cache lookup.
PyObject* call_multiple_method(PyObject* member, PyObject* obj, PyObject* objtype,
                               PyObject* const* args, Py_ssize_t nargs) {
    PyObject* r = call_impl(as_mm(member), obj, objtype, args, nargs);
    if (!r) VDP_TB("JavaMultipleMethod.__call__");
    return r;
}

// Creates the object directly through the new and init functions, without argument parsing.
// Returns a new reference, or null with the exception set.
PyObject* make_multiple_method(PyObject* cls, PyObject* name, PyObject* methods) {
    Obj empty = Obj::steal(PyTuple_New(0));
    Obj self = Obj::steal(
        empty ? JavaMultipleMethod_new(&JavaMultipleMethodType, empty.get(), nullptr) : nullptr);
    if (!self || init_impl(self.get(), cls, name, methods) < 0)
        return VDP_FAIL("JavaMultipleMethod.__init__");
    return self.release();
}

bool multiple_method_init(PyObject* module) {
    // JavaMemberType has to be ready and have its table published in its dict before this runs, as
    // the inherited entries are copied from there.
    PyObject* base_cap = PyDict_GetItemString(JavaMemberType.tp_dict, "__pyx_vtable__");
    void* base_vtab = base_cap ? PyCapsule_GetPointer(base_cap, nullptr) : nullptr;
    if (!base_vtab) {
        if (!PyErr_Occurred()) VDP_BROKEN("JavaMember has no vtable");
        return false;
    }
    // Starts from a copy of the base table, so code that knows only JavaMember finds its functions
    // in the same places; the two entries after it belong to this type.
    multiple_vtable.base = *static_cast<JavaMember_vtab*>(base_vtab);
    multiple_vtable.find_applicable = vt_find_applicable;
    multiple_vtable.overload_err = overload_err_impl;

    PyTypeObject& t = JavaMultipleMethodType;
    t.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_base = &JavaMemberType;
    t.tp_new = JavaMultipleMethod_new;
    t.tp_init = JavaMultipleMethod_init;
    t.tp_dealloc = JavaMultipleMethod_dealloc;
    t.tp_traverse = JavaMultipleMethod_traverse;
    t.tp_clear = JavaMultipleMethod_clear;
    t.tp_repr = JavaMultipleMethod_repr;
    t.tp_descr_get = JavaMultipleMethod_get;
    // tp_call and the vectorcall pointer in the object lead to the same function:
    // PyVectorcall_Call finds it through this offset.
    t.tp_vectorcall_offset = offsetof(MultipleMethodObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    return PyType_Ready(&t) == 0 && publish_vtable(&t, &multiple_vtable) &&
           PyModule_AddObjectRef(module, "JavaMultipleMethod", py(&t)) == 0;
}

// Has to succeed before JavaMultipleMethod.__get__ is used, as that creates instances of the
// closure type.
bool multiple_closure_ready() { return closure_type_ready(&MultipleClosureType); }

}  // namespace vdp
