// The guard that every native method entered from Java holds for its whole body.
#pragma once
#include "calls.h"
#include "interpreter.h"

namespace bridge {

// Throws the IllegalStateException of a call from Java that Python refuses.
void throw_refusal(JNIEnv* env) noexcept;
// Whether this thread's native stack is too low for another call from Java into Python (the
// recursion limit alone does not see the Java frames in between).
bool stack_exhausted() noexcept;
// Turns the pending Python exception into the pending Java one; l is null when the call path
// could not be linked.
void throw_pending(JNIEnv* env, const Link* l) noexcept;

// One entry from Java. It passes the gate and holds the interpreter lock (an Entry), or refuses;
// on leaving, with the lock still held, an entry that runs Python code turns a pending Python
// exception into the pending Java one, and every entry drains the queued releases.
class JavaEntry {
  public:
    enum class Refusal { thrown, silent };

    // An entry that runs no Python code and raises no Python exception; a refusal throws the
    // IllegalStateException unless it is silent.
    JavaEntry(JNIEnv* env, Refusal refusal) noexcept : env_(env) {
        ok_ = entry_.ok();
        if (!ok_ && refusal == Refusal::thrown) throw_refusal(env);
    }

    // An entry that runs Python code, for ProxyCalls (calls): a refusal throws. It also links
    // the call path, and raises RecursionError when the stack is too low.
    JavaEntry(JNIEnv* env, jclass calls) noexcept : env_(env), runs_python_(true) {
        if (!entry_.ok()) {
            throw_refusal(env);
            return;
        }
        link_ = bridge::link(env, calls);
        if (!link_) return;
        if (stack_exhausted()) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded in a call from Java");
            return;
        }
        ok_ = true;
    }

    ~JavaEntry() {
        if (!left_) leave();
    }
    JavaEntry(const JavaEntry&) = delete;
    JavaEntry& operator=(const JavaEntry&) = delete;

    // Whether the body may run: admitted and, for Python code, linked with stack to spare.
    bool ok() const noexcept { return ok_; }
    // The link of an entry for Python code that is ok().
    const Link& link() const noexcept { return *link_; }

    // Leaves now, as the destructor would, before the lock goes; true when a Python exception
    // was pending: the call failed, and its result is dropped.
    bool leave() noexcept {
        left_ = true;
        if (!entry_.ok()) return false;
        bool failed = runs_python_ && PyErr_Occurred();
        if (failed) throw_pending(env_, link_);
        if (releases_waiting()) drain_releases();
        return failed;
    }

  private:
    JNIEnv* env_;
    Entry entry_;
    Link* link_ = nullptr;
    bool runs_python_ = false;
    bool ok_ = false;
    bool left_ = false;
};

}  // namespace bridge
