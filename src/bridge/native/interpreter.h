// Entering the interpreter from Java threads, and releasing the Python references that Java
// drops, without ever being caught by interpreter shutdown.
//
// CPython ends any thread other than the finalizing one that waits for, or asks for, the
// interpreter lock once finalization has begun (it calls pthread_exit from inside the lock
// acquisition). On a Java thread that unwinds through JVM and noexcept frames and aborts the
// process. So no thread may wait for the lock unless shutdown is known not to have begun, and
// shutdown must not begin while one waits. The gate below gives both:
//  - every entry counts itself in before it asks for the lock and refuses once the gate is shut;
//  - an atexit callback, which runs before finalization while the interpreter is intact, shuts
//    the gate and then waits, with the lock released, until no entry is left inside.
// A shut gate still lets through the threads that shutdown cannot end while they wait: the
// thread that ran the callback (it runs the remaining exit handlers and then finalization
// itself), a thread that holds the lock already, and a nested entry. Every other thread is
// refused, and the caller turns the refusal into a Java exception.
//
// Once the gate is shut, what Java holds of Python would keep module state alive past the
// clearing of modules: the callback closes every PyObject handle and drops its reference, and
// when finalization begins the handles made since and the module's proxy classes go too, so
// modules are finalized as they would be without Java. A call from Java that then finds its
// Python object gone is refused as the gate refuses.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace bridge {

// Holds the interpreter lock (and a thread state) for one scope. ok() is false when the
// interpreter refused: it is not running or is shutting down; nothing is held then.
// A Java thread gets a thread state on its first entry and keeps it until the thread ends, so
// repeated calls do not create one each; it is freed when the thread exits.
class Entry {
  public:
    Entry() noexcept;
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool ok() const noexcept { return ok_; }

  private:
    bool ok_ = false;
    PyGILState_STATE state_ = PyGILState_UNLOCKED;
};

// Drops a Python reference on behalf of Java. On a Python thread (one inside a call to Java) at
// once; on any other (a Cleaner thread) without waiting for the interpreter lock: the
// reference joins a queue that the interpreter drains (as a pending call, on the next entry
// from Java, or here once the queue is long; once the gate is shut, at exit and when
// finalization begins, after which references are left to the end of the process). The lock
// need not be held.
void release_later(PyObject* obj) noexcept;

// Drops a Python reference later, never waiting for the interpreter lock, however long the
// queue (one that finds no room in it is left): for a thread that must never take the lock (a
// Cleaner's). The lock need not be held.
void queue_release(PyObject* obj) noexcept;

// Drops the queued references now. Caller holds the interpreter lock.
void drain_releases() noexcept;
// Whether references wait in the queue (a cheap test, without the lock).
bool releases_waiting() noexcept;

// Registers the exit callback, once; failures are retried by the next call. Every entry calls
// it; Python.start does so first. Caller holds the interpreter lock.
void register_exit() noexcept;

// Whether the exit callback has closed the handles: a call from Java whose Python object cannot
// be found then is refused.
bool python_released() noexcept;

// Defined in bridge.cpp; caller holds the interpreter lock, on the thread that runs the exit.
// Closes every PyObject handle and drops the references they held; deallocators that this runs
// may call Java and Python again.
void close_handles() noexcept;
// Takes the proxy classes out of the module's class cache, where they would keep their
// modules' globals alive; only once nothing can come from Java any more.
void drop_proxy_classes() noexcept;

}  // namespace bridge
