// Owning PyObject* handle and small RAII helpers shared by the whole module.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vdp {

// Owns one strong reference. Construction states intent: Obj::steal takes over a new
// reference, Obj::borrow adds one. Copies add a reference; moves are free.
class Obj {
  public:
    Obj() = default;
    static Obj steal(PyObject* p) { return Obj(p); }
    static Obj borrow(PyObject* p) {
        Py_XINCREF(p);
        return Obj(p);
    }
    static Obj none() { return borrow(Py_None); }

    Obj(const Obj& o) : p_(o.p_) { Py_XINCREF(p_); }
    Obj(Obj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Obj& operator=(Obj o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Obj() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    // Hands the reference back to the caller (usually CPython).
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { Py_CLEAR(p_); }

    template <class T>
    T* as() const {
        return reinterpret_cast<T*>(p_);
    }

  private:
    explicit Obj(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Saves the pending Python exception and restores it on scope exit (deallocators, cleanup).
class SavedError {
  public:
    SavedError() { PyErr_Fetch(&t_, &v_, &tb_); }
    ~SavedError() { PyErr_Restore(t_, v_, tb_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

  private:
    PyObject *t_, *v_, *tb_;
};

// Releases the interpreter lock for its scope. Only for the JNI call itself.
class NoGil {
  public:
    NoGil() : save_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(save_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

  private:
    PyThreadState* save_;
};

}  // namespace vdp

namespace vdp::ids {

// The text of a VDP_ID, as a template argument.
template <size_t N>
struct Text {
    char s[N];
    constexpr Text(const char (&text)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = text[i];
    }
};

// Records a name to intern into *slot; runs while the library loads. Never fails.
bool add(PyObject** slot, const char* text);
// Interns every recorded name (module init, before any use); false with MemoryError set.
bool intern_all();

template <Text T>
struct Id {
    static inline PyObject* value = nullptr;
    static inline const bool recorded = add(&value, T.s);
};

}  // namespace vdp::ids

// An interned str, made with a check when the module initialises: a use is one load, and a
// failed interning fails the import instead of leaving a null for a later call.
#define VDP_ID(text)                                                      \
    (static_cast<void>(::vdp::ids::Id<::vdp::ids::Text(text)>::recorded), \
     ::vdp::ids::Id<::vdp::ids::Text(text)>::value)
