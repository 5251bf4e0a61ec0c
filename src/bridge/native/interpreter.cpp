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

#include "pyref.h"

using vdp::Obj;

namespace bridge {
namespace {

// ---- the gate ----

std::atomic<long> inside{0};    // entries counted in, waiting for the lock or holding it
std::atomic<bool> shut{false};  // set once, by the atexit callback
thread_local int depth = 0;     // this thread's entries, nested through Java and Python
// This thread ran the atexit callback: it runs the exit handlers left and finalization.
thread_local bool exiting_thread = false;
std::mutex gate_mutex;
std::condition_variable gate_left;  // an entry left a shut gate

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

bool interpreter_running() noexcept { return Py_IsInitialized() && !finalizing(); }

// Whether this thread holds the interpreter lock. Valid until finalization frees the thread
// states; unlike PyGILState_Check it never answers yes for want of them.
bool holds_lock() noexcept {
    PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
    return mine && mine == PyThreadState_GetUnchecked();
#else
    return mine && mine == _PyThreadState_UncheckedGet();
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
// for it, or this entry sees the gate shut. A shut gate lets through whoever cannot be ended
// while waiting for the lock: a nested entry (its thread's outer entry is still counted, so the
// callback is still waiting), the thread that finalizes, and a thread that holds the lock.
bool pass_gate() noexcept {
    if (!interpreter_running()) return false;
    inside.fetch_add(1);
    if (shut.load() && depth == 0 && !exiting_thread && !holds_lock()) {
        leave_gate();
        return false;
    }
    return true;
}

// ---- thread states of Java threads ----

pthread_key_t pinned_key;
bool pinned_key_made = false;
thread_local bool java_thread = false;  // this thread's state was made by an entry from Java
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
    std::call_once(pinned_key_once,
                   [] { pinned_key_made = pthread_key_create(&pinned_key, unpin_at_exit) == 0; });
    // Without the key the state is freed after each call, as PyGILState_Release does.
    java_thread = true;
    PyThreadState* tstate = PyThreadState_Get();
    if (!pinned_key_made || pthread_setspecific(pinned_key, tstate) != 0) return;
    PyGILState_Ensure();
}

// ---- the queue of releases ----

std::mutex queue_mutex;
std::vector<PyObject*> queue;  // guarded by queue_mutex
bool drain_scheduled = false;  // a pending call is outstanding; guarded by queue_mutex
// Set when finalization begins: later releases are left to the end of the process.
bool queue_closed = false;  // guarded by queue_mutex
std::atomic<bool> waiting{false};
constexpr std::size_t kDrainOnThisThread = 4096;

int drain_pending_call(void*) noexcept;

// Adds obj to the queue and has the interpreter drain it. Returns whether the caller should
// drain the queue itself: the queue has grown long, or obj found no room in it (*queued false).
// Once the queue is closed obj is left to the end of the process.
bool enqueue(PyObject* obj, bool* queued) noexcept {
    std::lock_guard<std::mutex> g(queue_mutex);
    *queued = false;
    if (queue_closed) return false;
    try {
        queue.push_back(obj);
        *queued = true;
    } catch (const std::bad_alloc&) {
        // No room: *queued stays false.
    }
    waiting.store(true);
    // Once the gate is shut the exit callback or finalization drains the queue, and no other
    // thread may wait for the lock.
    if (shut.load()) return false;
    // Pending calls run on the main thread between bytecodes; one outstanding is enough.
    if (!drain_scheduled) drain_scheduled = Py_AddPendingCall(drain_pending_call, nullptr) == 0;
    return !*queued || queue.size() >= kDrainOnThisThread;
}

int drain_pending_call(void*) noexcept {
    {
        std::lock_guard<std::mutex> g(queue_mutex);
        drain_scheduled = false;
    }
    drain_releases();
    return 0;
}

// ---- shutdown ----

bool exit_registered = false;  // guarded by the interpreter lock
std::atomic<bool> released{false};
thread_local bool releasing = false;  // this thread drops the references of closed handles
bool finally_released = false;        // guarded by the interpreter lock

// Runs what the bridge releases on this thread, which holds the lock: the references that it
// drops meanwhile are dropped at once instead of being queued.
template <class F>
void release_here(F release) noexcept {
    bool outer = releasing;
    releasing = true;
    release();
    releasing = outer;
}

// Run when finalization begins and, failing that, at its very end, before the process's static
// objects go: no Cleaner thread may touch the queue after that.
void close_queue() noexcept {
    std::lock_guard<std::mutex> g(queue_mutex);
    queue_closed = true;
}

// A gc callback, added by the atexit callback: the first collection of finalization, which
// CPython runs before it clears modules, is the first moment that nothing can come from Java.
PyObject* release_at_finalization(PyObject*, PyObject*) noexcept {
    if (finally_released || !exiting_thread || !finalizing()) Py_RETURN_NONE;
    finally_released = true;
    close_queue();
    release_here([] {
        close_handles();  // those made by exit handlers after the atexit callback
        drop_proxy_classes();
    });
    drain_releases();
    Py_RETURN_NONE;
}

PyMethodDef release_at_finalization_def = {
    "release_bridge_at_finalization", release_at_finalization, METH_VARARGS,
    "Releases what Java still holds of Python once finalization begins."};

// Fails silently: without the callback the last releases are left to the end of the process.
void add_gc_callback() noexcept {
    vdp::SavedError saved;
    Obj gc = Obj::steal(PyImport_ImportModule("gc"));
    Obj callbacks = Obj::steal(gc ? PyObject_GetAttrString(gc.get(), "callbacks") : nullptr);
    Obj fn =
        Obj::steal(callbacks ? PyCFunction_New(&release_at_finalization_def, nullptr) : nullptr);
    if (!fn || !PyList_Check(callbacks.get()) || PyList_Append(callbacks.get(), fn.get()) < 0)
        PyErr_Clear();
}

PyObject* shut_gate(PyObject*, PyObject*) noexcept {
    exiting_thread = true;
    {
        // Under the queue's mutex, so that no release schedules a pending call after this.
        std::lock_guard<std::mutex> g(queue_mutex);
        shut.store(true);
    }
    int mine = depth;  // entries of this very thread, if the callback runs inside one
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> g(gate_mutex);
        // The timeout only guards against a lost wake-up; the test decides.
        while (inside.load() > mine) gate_left.wait_for(g, std::chrono::milliseconds(50));
    }
    PyEval_RestoreThread(saved);
    released.store(true);
    release_here(close_handles);
    drain_releases();
    add_gc_callback();
    Py_AtExit(close_queue);
    Py_RETURN_NONE;
}

PyMethodDef shut_gate_def = {"shut_bridge_gate", shut_gate, METH_NOARGS,
                             "Refuses further calls from Java, waits for those in progress and "
                             "releases what Java holds of Python."};

}  // namespace

Entry::Entry() noexcept {
    if (!pass_gate()) return;
    ++depth;
    bool fresh = PyGILState_GetThisThreadState() == nullptr;
    state_ = PyGILState_Ensure();
    if (fresh) pin_thread_state();
    register_exit();
    ok_ = true;
}

Entry::~Entry() {
    if (!ok_) return;
    PyGILState_Release(state_);
    --depth;
    leave_gate();
}

void register_exit() noexcept {
    if (exit_registered) return;
    vdp::SavedError saved;
    Obj atexit = Obj::steal(PyImport_ImportModule("atexit"));
    Obj fn = Obj::steal(atexit ? PyCFunction_New(&shut_gate_def, nullptr) : nullptr);
    Obj r = Obj::steal(fn ? PyObject_CallMethod(atexit.get(), "register", "O", fn.get()) : nullptr);
    exit_registered = static_cast<bool>(r);
    if (!exit_registered) PyErr_Clear();
}

bool python_released() noexcept { return released.load(std::memory_order_relaxed); }

void release_later(PyObject* obj) noexcept {
    // During finalization too, where the bridge releases with the lock held.
    if (releasing && holds_lock()) {
        Py_DECREF(obj);
        return;
    }
    if (!interpreter_running()) return;
    if (PyGILState_GetThisThreadState() && !java_thread) {
        // A Python thread inside a call to Java (PyObject.close, say): released at once, as
        // Python code expects. The gate keeps the wait for the lock safe.
        Entry entry;
        if (entry.ok()) Py_DECREF(obj);
        return;
    }
    bool queued;
    if (!enqueue(obj, &queued)) return;
    // The queue grows while the main thread runs no bytecode (blocked, or in a long Java call).
    Entry entry;
    if (!entry.ok()) return;
    if (!queued) Py_DECREF(obj);
    drain_releases();
}

void queue_release(PyObject* obj) noexcept {
    bool queued;
    if (interpreter_running()) enqueue(obj, &queued);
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
