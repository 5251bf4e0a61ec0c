// The guard that every native method entered from Java holds for its whole body.
#pragma once
#include "calls.h"
#include "interpreter.h"

namespace bridge {

// Throws the IllegalStateException of a call from Java that Python refuses.
void throw_refusal(JNIEnv* env) noexcept;

// One entry from Java. It passes the gate and holds the interpreter lock (an Entry), or refuses;
// on leaving, with the lock still held, an entry that runs Python code turns a pending Python
// exception into the pending Java one, and every entry drains the queued releases.
class JavaEntry {
  public:
    enum class Refusal { thrown, silent };
    // An entry that runs no Python code and raises no Python exception; a refusal throws the
    // IllegalStateException unless it is silent.
    JavaEntry(JNIEnv* env, Refusal refusal) noexcept;
    // An entry that runs Python code, for ProxyCalls (calls): a refusal throws. It also links
    // the call path, and raises RecursionError when this thread's native stack is too low for
    // another call from Java into Python (the recursion limit alone does not see the Java frames
    // in between).
    JavaEntry(JNIEnv* env, jclass calls) noexcept;
    ~JavaEntry();
    JavaEntry(const JavaEntry&) = delete;
    JavaEntry& operator=(const JavaEntry&) = delete;

    // Whether the body may run: admitted and, for Python code, linked with stack to spare.
    bool ok() const noexcept { return ok_; }
    // The link of an entry for Python code that is ok().
    const Link& link() const noexcept { return *link_; }
    // Whether a Python exception is pending: the call fails, and its result is dropped.
    static bool failed() noexcept { return PyErr_Occurred() != nullptr; }

  private:
    JNIEnv* env_;
    Entry entry_;
    Link* link_ = nullptr;
    bool runs_python_;
    bool ok_ = false;
};

}  // namespace bridge
