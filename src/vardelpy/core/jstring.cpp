#include "jstring.h"

#include <climits>

#include "env.h"
#include "errors.h"
#include "refs.h"

namespace vdp {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr int kHostByteOrder = -1;  // PyUnicode_DecodeUTF16: little-endian, BOM kept
constexpr const char* kJcharEncoding = "utf-16-le";
#else
constexpr int kHostByteOrder = 1;
constexpr const char* kJcharEncoding = "utf-16-be";
#endif

PyObject* new_string(JNIEnv* env, const jchar* units, Py_ssize_t n) {
    if (n > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "string too long for a Java string");
        return nullptr;
    }
    jstring s = env->NewString(units, static_cast<jsize>(n));
    if (!s) return env::expect_exception(env, "NewString failed");
    return LocalRef_adopt(env, s);
}

// The codec's own path, for text holding surrogate code points: it raises the strict
// UnicodeEncodeError (and would encode anything it accepted).
PyObject* new_string_by_codec(JNIEnv* env, PyObject* text) {
    Obj b = Obj::steal(PyUnicode_AsEncodedString(text, kJcharEncoding, "strict"));
    if (!b) return nullptr;
    return new_string(env, reinterpret_cast<const jchar*>(PyBytes_AS_STRING(b.get())),
                      PyBytes_GET_SIZE(b.get()) / 2);
}

// A buffer for UTF-16 units (heap or the caller's stack); get is null with an error set.
class Units {
  public:
    Units() = default;
    ~Units() {
        if (heap_) PyMem_Free(heap_);
    }
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;
    jchar* get(Py_ssize_t n) {
        if (n <= static_cast<Py_ssize_t>(sizeof stack_ / sizeof stack_[0])) return stack_;
        heap_ = static_cast<jchar*>(PyMem_Malloc(n * sizeof(jchar)));
        if (!heap_) PyErr_NoMemory();
        return heap_;
    }

  private:
    jchar stack_[256];
    jchar* heap_ = nullptr;
};

// The str of n UTF-16 units. Units below 0x100 or free of surrogates are code points as they
// stand, copied at the narrowest width; others are decoded as the explicit-endian codec decodes
// them: a leading BOM is kept, an unpaired surrogate refused.
PyObject* str_from_units(const jchar* units, Py_ssize_t n) {
    jchar bits = 0;  // the OR of the units: below 0x100 (0x80) only when every unit is
    bool surrogates = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bits |= units[i];
        surrogates |= Py_UNICODE_IS_SURROGATE(units[i]);
    }
    if (surrogates) {
        int byteorder = kHostByteOrder;
        return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units), n * 2, "strict",
                                     &byteorder);
    }
    if (bits < 0x100) {
        PyObject* r = PyUnicode_New(n, bits < 0x80 ? 0x7F : 0xFF);
        if (!r) return nullptr;
        Py_UCS1* out = PyUnicode_1BYTE_DATA(r);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<Py_UCS1>(units[i]);
        return r;
    }
    return PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, units, n);
}

}  // namespace

PyObject* j2p_string(JNIEnv* env, PyObject* ref) {
    return j2p_jstring(env, static_cast<jstring>(ref_obj(ref)));
}

PyObject* j2p_jstring(JNIEnv* env, jstring s) {
    if (!s) {
        raise_exception("GetStringChars failed");
        VDP_TB("j2p_string");
        return nullptr;
    }
    // Copied out in one call (a string is never pinned: Java keeps it as bytes, so
    // GetStringChars would copy too), into the stack for a short one.
    jsize n = env->GetStringLength(s);
    Units units;
    jchar* buf = units.get(n);
    PyObject* r = nullptr;
    if (buf) {
        env->GetStringRegion(s, 0, n, buf);
        r = str_from_units(buf, n);
    }
    if (!r) VDP_TB("j2p_string");
    return r;
}

PyObject* p2j_string(JNIEnv* env, PyObject* s) {
    Obj text;
    if (PyUnicode_Check(s)) {
        text = Obj::borrow(s);
    } else if (PyBytes_Check(s)) {
        text =
            Obj::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s), nullptr));
    } else {
        PyErr_Format(PyExc_TypeError, "%s object is not a string", _PyType_Name(Py_TYPE(s)));
    }
    if (!text) {
        VDP_TB("p2j_string");
        return nullptr;
    }
    PyObject* t = text.get();
    Py_ssize_t len = PyUnicode_GET_LENGTH(t);
    int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    PyObject* r = nullptr;
    if (kind == PyUnicode_2BYTE_KIND) {
        // Already UTF-16 unless it holds surrogate code points.
        const Py_UCS2* u = static_cast<const Py_UCS2*>(data);
        bool plain = true;
        for (Py_ssize_t i = 0; i < len && plain; ++i) plain = !Py_UNICODE_IS_SURROGATE(u[i]);
        r = plain ? new_string(env, u, len) : new_string_by_codec(env, t);
    } else if (kind == PyUnicode_1BYTE_KIND) {
        Units units;
        jchar* buf = units.get(len);
        if (buf) {
            const Py_UCS1* u = static_cast<const Py_UCS1*>(data);
            for (Py_ssize_t i = 0; i < len; ++i) buf[i] = u[i];
            r = new_string(env, buf, len);
        }
    } else {
        const Py_UCS4* u = static_cast<const Py_UCS4*>(data);
        Py_ssize_t n = len;
        bool plain = true;
        for (Py_ssize_t i = 0; i < len; ++i) {
            if (u[i] > 0xFFFF) ++n;
            if (Py_UNICODE_IS_SURROGATE(u[i])) plain = false;
        }
        if (!plain) {
            r = new_string_by_codec(env, t);
        } else {
            Units units;
            jchar* buf = units.get(n);
            if (buf) {
                jchar* out = buf;
                for (Py_ssize_t i = 0; i < len; ++i) {
                    Py_UCS4 c = u[i];
                    if (c > 0xFFFF) {
                        *out++ = Py_UNICODE_HIGH_SURROGATE(c);
                        *out++ = Py_UNICODE_LOW_SURROGATE(c);
                    } else {
                        *out++ = static_cast<jchar>(c);
                    }
                }
                r = new_string(env, buf, n);
            }
        }
    }
    if (!r) VDP_TB("p2j_string");
    return r;
}

extern "C" PyObject* capi_j2p_string(JNIEnv* env, vdp_JNIRef* ref) {
    return j2p_string(env, reinterpret_cast<PyObject*>(ref));
}

extern "C" vdp_JNIRef* capi_p2j_string(JNIEnv* env, PyObject* s) {
    return reinterpret_cast<vdp_JNIRef*>(p2j_string(env, s));
}

}  // namespace vdp
