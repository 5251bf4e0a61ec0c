// The gate through which Java threads enter the interpreter, the thread states of Java threads,
// and the queue of Python references that Java releases. See interpreter.h for the design.
#include "interpreter.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace bridge {
namespace {

// ---- the gate ----

std::atomic<long> inside{0};        // entries counted in, waiting for the lock or holding it
std::atomic<bool> shut{false};      // set once, by the atexit callback
thread_local int depth = 0;         // this thread's entries, nested through Java and Python
std::mutex gate_mutex;
std::condition_variable gate_left;  // an entry left a shut gate

bool interpreter_running() noexcept {
    if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

void leave_gate() noexcept {
    if (inside.fetch_sub(1) == 1 && shut.load()) {
        // Taking the mutex orders this wake-up after the waiter's test of `inside`.
        std::lock_guard<std::mutex> g(gate_mutex);
        gate_left.notify_all();
    }
}

// Counts the caller in. Both operations are sequentially consistent, as is the store of `shut`
// against the atexit callback's read of `inside`: either the callback sees this entry and waits
// for it, or this entry sees the gate shut. A nested entry passes a shut gate: its thread's
// outer entry is still counted, so the callback is still waiting.
bool pass_gate() noexcept {
    if (!interpreter_running()) return false;
    inside.fetch_add(1);
    if (shut.load() && depth == 0) {
        leave_gate();
        return false;
    }
    return true;
}

// ---- thread states of Java threads ----

pthread_key_t pinned_key;
bool pinned_key_made = false;
std::once_flag pinned_key_once;

// Runs when a thread whose state was pinned ends, and frees the state. The thread state is this
// key's own value: glibc clears every key of an exiting thread before it calls the destructors,
// so the interpreter's own record of the thread's state may already read null here. After
// shutdown the state is left; finalization has freed it or will.
void unpin_at_exit(void* state) noexcept {
    if (!pass_gate()) return;
    auto* tstate = static_cast<PyThreadState*>(state);
    PyEval_RestoreThread(tstate);
    PyThreadState_Clear(tstate);
    PyThreadState_DeleteCurrent();  // releases the lock
    leave_gate();
}

// A second count on a thread state that this entry has just created keeps it past the call.
// Caller holds the lock with that state.
void pin_thread_state() noexcept {
    std::call_once(pinned_key_once, [] {
        pinned_key_made = pthread_key_create(&pinned_key, unpin_at_exit) == 0;
    });
    // Without the key the state is freed after each call, as PyGILState_Release does.
    PyThreadState* tstate = PyThreadState_Get();
    if (!pinned_key_made || pthread_setspecific(pinned_key, tstate) != 0) return;
    PyGILState_Ensure();
}

// ---- the queue of releases ----

std::mutex queue_mutex;
std::vector<PyObject*> queue;          // guarded by queue_mutex
bool drain_scheduled = false;          // a pending call is outstanding; guarded by queue_mutex
std::atomic<bool> waiting{false};
constexpr std::size_t kDrainOnThisThread = 4096;

int drain_pending_call(void*) noexcept {
    {
        std::lock_guard<std::mutex> g(queue_mutex);
        drain_scheduled = false;
    }
    drain_releases();
    return 0;
}

// ---- shutdown ----

bool atexit_registered = false;  // guarded by the interpreter lock

PyObject* shut_gate(PyObject*, PyObject*) noexcept {
    {
        // Under the queue's mutex, so that no release schedules a pending call after this.
        std::lock_guard<std::mutex> g(queue_mutex);
        shut.store(true);
    }
    int mine = depth;
    Py_BEGIN_ALLOW_THREADS
    std::unique_lock<std::mutex> g(gate_mutex);
    // The timeout only guards against a lost wake-up; the test decides.
    while (inside.load() > mine) gate_left.wait_for(g, std::chrono::milliseconds(50));
    Py_END_ALLOW_THREADS
    drain_releases();
    Py_RETURN_NONE;
}

PyMethodDef shut_gate_def = {"shut_bridge_gate", shut_gate, METH_NOARGS,
                             "Refuses further calls from Java and waits for those in progress."};

// Caller holds the interpreter lock. A failure is retried on the next entry.
void register_atexit() noexcept {
    if (atexit_registered) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* fn = atexit ? PyCFunction_New(&shut_gate_def, nullptr) : nullptr;
    PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    atexit_registered = r != nullptr;
    Py_XDECREF(r);
    Py_XDECREF(fn);
    Py_XDECREF(atexit);
    if (!atexit_registered) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

}  // namespace

Entry::Entry() noexcept {
    if (!pass_gate()) return;
    ++depth;
    bool fresh = PyGILState_GetThisThreadState() == nullptr;
    state_ = PyGILState_Ensure();
    if (fresh) pin_thread_state();
    register_atexit();
    ok_ = true;
}

Entry::~Entry() {
    if (!ok_) return;
    PyGILState_Release(state_);
    --depth;
    leave_gate();
}

void release_later(PyObject* obj) noexcept {
    if (!interpreter_running()) return;
    bool queued = true;
    bool drain_here = false;
    {
        std::lock_guard<std::mutex> g(queue_mutex);
        if (shut.load()) return;
        try {
            queue.push_back(obj);
        } catch (const std::bad_alloc&) {
            queued = false;  // no room to queue it: release it on this thread
        }
        waiting.store(true);
        // Pending calls run on the main thread between bytecodes; one outstanding is enough.
        if (!drain_scheduled) drain_scheduled = Py_AddPendingCall(drain_pending_call, nullptr) == 0;
        drain_here = !queued || queue.size() >= kDrainOnThisThread;
    }
    if (!drain_here) return;
    // The queue grows while the main thread runs no bytecode (blocked, or in a long Java call).
    Entry entry;
    if (!entry.ok()) return;
    if (!queued) Py_DECREF(obj);
    drain_releases();
}

void drain_releases() noexcept {
    std::vector<PyObject*> batch;
    {
        std::lock_guard<std::mutex> g(queue_mutex);
        batch.swap(queue);
        waiting.store(false);
    }
    // A deallocator may run Python code that releases more; those join the (new) queue.
    for (PyObject* obj : batch) Py_DECREF(obj);
}

bool releases_waiting() noexcept { return waiting.load(std::memory_order_relaxed); }

}  // namespace bridge
