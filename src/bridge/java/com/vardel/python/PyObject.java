package com.vardel.python;

import java.lang.ref.Cleaner;
import java.lang.ref.WeakReference;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;

/**
 * Java's handle on one Python object. It owns one Python reference to the object, dropped by
 * {@link #close} or, failing that, once this handle becomes unreachable.
 *
 * <p>There is at most one open handle per Python object, so Java identity follows Python
 * identity.
 */
public final class PyObject {
    static {
        NativeLibrary.ensureLoaded();
    }

    private static final Cleaner CLEANER = Cleaner.create();

    // Weak values: the table must not keep handles (and so Python objects) alive.
    private static final Map<Long, WeakReference<PyObject>> INSTANCES = new HashMap<>();

    // Every reference not yet dropped, whether its handle is reachable or awaits the Cleaner.
    // Guarded by INSTANCES' lock.
    private static final Set<Release> HELD = new HashSet<>();

    /** Address of the Python object; 0 once this handle is closed. Read by the native side. */
    public volatile long addr;

    private final WeakReference<PyObject> self;
    private final Cleaner.Cleanable cleanable;

    private PyObject(long addr) {
        this.addr = addr;
        this.self = new WeakReference<>(this);
        Release release = new Release(addr, self);
        this.cleanable = CLEANER.register(this, release);
        release.cleanable = cleanable;
        synchronized (INSTANCES) {
            HELD.add(release);
        }
    }

    /**
     * The handle for the Python object at {@code addr}. The caller must hold a Python reference
     * to that object for the duration of the call.
     */
    public static PyObject getInstance(long addr) {
        if (addr == 0) {
            throw new IllegalArgumentException("address of a Python object cannot be 0");
        }
        PyObject found;
        synchronized (INSTANCES) {
            found = open(addr);
        }
        if (found != null) {
            return found;
        }
        // The native calls take the interpreter lock, so they are made outside INSTANCES' lock
        // to keep one lock order with threads that hold the interpreter lock.
        incref(addr);
        PyObject created = new PyObject(addr);
        synchronized (INSTANCES) {
            found = open(addr);
            if (found == null) {
                INSTANCES.put(addr, created.self);
                return created;
            }
        }
        created.close();
        return found;
    }

    /** The number of handles that still hold their Python reference (for leak tests). */
    public static int liveCount() {
        synchronized (INSTANCES) {
            return INSTANCES.size();
        }
    }

    /** Gives the Python object up: {@code addr} becomes 0 and the reference is dropped. */
    public void close() {
        addr = 0;
        cleanable.clean();
    }

    /**
     * Closes every handle and drops every Python reference that Java still holds, including
     * those of handles that only await their Cleaner. Called by the native side as Python exits,
     * with the interpreter lock held; the releases may run Python code that makes new handles,
     * which stay open.
     */
    static void closeAll() {
        Release[] held;
        synchronized (INSTANCES) {
            held = HELD.toArray(new Release[0]);
        }
        // Outside the lock: a release may run Python code that asks for handles.
        for (Release release : held) {
            release.cleanable.clean();
        }
    }

    // Caller holds INSTANCES' lock. A handle that is unreachable or closed counts as absent;
    // its Release then removes only its own entry.
    private static PyObject open(long addr) {
        WeakReference<PyObject> ref = INSTANCES.get(addr);
        PyObject found = (ref == null) ? null : ref.get();
        return (found == null || found.addr == 0) ? null : found;
    }

    private static native void incref(long addr);

    private static native void decref(long addr);

    /** Runs once: on close, at exit, or after the handle is collected. Holds the handle weakly. */
    private static final class Release implements Runnable {
        private final long addr;
        private final WeakReference<PyObject> ref;
        // Set once, before the release is published in HELD.
        Cleaner.Cleanable cleanable;

        Release(long addr, WeakReference<PyObject> ref) {
            this.addr = addr;
            this.ref = ref;
        }

        @Override
        public void run() {
            PyObject handle = ref.get();
            if (handle != null) {
                handle.addr = 0;  // before the object can go: the native side reads addr
            }
            synchronized (INSTANCES) {
                INSTANCES.remove(addr, ref);
                HELD.remove(this);
            }
            decref(addr);
        }
    }
}
