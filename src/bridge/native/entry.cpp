// Entries from Java: the gate, the stack guard, and the way back to Java.
#include "entry.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>

namespace bridge {
namespace {

// Recursion that passes through Java and Python in turn costs far more native stack per level
// than the interpreter's recursion limit assumes (Java frames, JNI transitions, interpreter
// frames), so the limit alone does not stop it overflowing the stack. A call that finds less
// than the reserve left is refused with RecursionError, whatever the stack's size (on a stack
// smaller than the reserve, every call). The reserve is what the JVM needs below any call into
// Java (HotSpot's red, yellow and reserved zones, 4 pages, and the 20-page shadow zone that it
// demands free before it runs Java code), plus room for the refusal (it formats a traceback and
// makes a Java exception: about 10 KB) and for the level that the previous check let through (a
// plain proxy call takes about 13 KB).
constexpr std::size_t kJvmStackPages = 24;
constexpr std::size_t kRefusalRoom = 64 * 1024;
thread_local std::uintptr_t stack_floor = 0;

}  // namespace

bool stack_exhausted() noexcept {
    if (!stack_floor) {
        long page = sysconf(_SC_PAGESIZE);
        std::size_t reserve =
            kJvmStackPages * static_cast<std::size_t>(page > 0 ? page : 4096) + kRefusalRoom;
        pthread_attr_t attr;
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &low, &size);
            pthread_attr_destroy(&attr);
        }
        // Unknown bounds: never refuse.
        stack_floor = size ? reinterpret_cast<std::uintptr_t>(low) + reserve : 1;
    }
    // The frame address, not a local's: a sanitizer may keep locals off the stack.
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor;
}

void throw_refusal(JNIEnv* env) noexcept {
    throw_new(env, "java/lang/IllegalStateException", "Python is not running or is shutting down");
}

void throw_pending(JNIEnv* env, const Link* l) noexcept {
    if (l) {
        throw_python_error(env, *l);
    } else {
        PyErr_Clear();
        throw_new(env, "java/lang/LinkageError", "java.vardelpy is not available");
    }
}

}  // namespace bridge
