package com.vardel.python;

import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;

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

    // Every reference not yet dropped, whether its handle is reachable or awaits release; the
    // table also keeps each Release reachable until it has run.
    private static final ReferenceQueue<PyObject> COLLECTED = new ReferenceQueue<>();
    private static final Object LOCK = new Object();
    private static final Table TABLE = new Table();  // guarded by LOCK

    static {
        Thread releaser = new Thread(PyObject::releaseCollected, "PyObject releaser");
        releaser.setDaemon(true);
        releaser.start();
    }

    /** Address of the Python object; 0 once this handle is closed. Read by the native side. */
    public volatile long addr;

    private final Release release;

    private PyObject(long addr) {
        this.addr = addr;
        this.release = new Release(this, addr);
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
        synchronized (LOCK) {
            found = TABLE.open(addr);
        }
        if (found != null) {
            return found;
        }
        // The native calls take the interpreter lock, so they are made outside LOCK to keep one
        // lock order with threads that hold the interpreter lock.
        incref(addr);
        PyObject created = new PyObject(addr);
        synchronized (LOCK) {
            found = TABLE.open(addr);
            if (found == null) {
                TABLE.add(created.release);
                return created;
            }
        }
        created.close();
        return found;
    }

    /** The number of handles that still hold their Python reference (for leak tests). */
    public static int liveCount() {
        synchronized (LOCK) {
            return TABLE.size();
        }
    }

    /** Gives the Python object up: {@code addr} becomes 0 and the reference is dropped. */
    public void close() {
        addr = 0;
        release.run();
    }

    /**
     * Closes every handle and drops every Python reference that Java still holds, including
     * those of handles that only await release. Called by the native side as Python exits, with
     * the interpreter lock held; the releases may run Python code that makes new handles, which
     * stay open.
     */
    static void closeAll() {
        Release[] held;
        synchronized (LOCK) {
            held = TABLE.all();
        }
        // Outside the lock: a release may run Python code that asks for handles.
        for (Release release : held) {
            release.run();
        }
    }

    private static native void incref(long addr);

    private static native void decref(long addr);

    // The releases of collected handles, taken in batches so that the table's lock is taken once
    // for many.
    private static void releaseCollected() {
        List<Release> batch = new ArrayList<>();
        while (true) {
            try {
                batch.add((Release) COLLECTED.remove());
            } catch (InterruptedException e) {
                continue;
            }
            for (Release r; batch.size() < 1024 && (r = (Release) COLLECTED.poll()) != null; ) {
                batch.add(r);
            }
            synchronized (LOCK) {
                batch.removeIf(r -> !r.take());
            }
            for (Release r : batch) {
                decref(r.addr);
            }
            batch.clear();
        }
    }

    /** Drops the reference of one handle, once: on close, at exit, or after it is collected. */
    private static final class Release extends WeakReference<PyObject> {
        final long addr;
        private boolean done;  // guarded by LOCK

        Release(PyObject handle, long addr) {
            super(handle, COLLECTED);
            this.addr = addr;
        }

        // Caller holds LOCK. Whether this call is the one that releases.
        boolean take() {
            if (done) {
                return false;
            }
            done = true;
            TABLE.remove(this);
            return true;
        }

        void run() {
            PyObject handle = get();
            if (handle != null) {
                handle.addr = 0;  // before the object can go: the native side reads addr
            }
            synchronized (LOCK) {
                if (!take()) {
                    return;
                }
            }
            clear();
            decref(addr);
        }
    }

    /**
     * The unreleased Releases by address: open addressing with linear probing, where one address
     * may have several entries (a collected handle not yet released beside its successor).
     * Removed entries leave a mark until the next rebuild, which also shrinks the table.
     */
    private static final class Table {
        private static final Release REMOVED = new Release(null, 0);
        private static final int MIN_CAPACITY = 64;

        private long[] keys = new long[MIN_CAPACITY];
        private Release[] slots = new Release[MIN_CAPACITY];
        private int live;
        private int used;  // live entries and removal marks

        private static int hash(long addr) {
            return (int) ((addr * 0x9E3779B97F4A7C15L) >>> 32);
        }

        int size() {
            return live;
        }

        // The open handle of addr, or null. Handles that are collected or closed count as absent.
        PyObject open(long addr) {
            int mask = slots.length - 1;
            for (int i = hash(addr) & mask; ; i = (i + 1) & mask) {
                Release r = slots[i];
                if (r == null) {
                    return null;
                }
                if (keys[i] == addr && r != REMOVED) {
                    PyObject handle = r.get();
                    if (handle != null && handle.addr != 0) {
                        return handle;
                    }
                }
            }
        }

        void add(Release r) {
            if ((used + 1) * 2 > slots.length) {
                rebuild();
            }
            int mask = slots.length - 1;
            int i = hash(r.addr) & mask;
            while (slots[i] != null) {
                i = (i + 1) & mask;
            }
            keys[i] = r.addr;
            slots[i] = r;
            live++;
            used++;
        }

        void remove(Release r) {
            int mask = slots.length - 1;
            for (int i = hash(r.addr) & mask; slots[i] != null; i = (i + 1) & mask) {
                if (slots[i] == r) {
                    slots[i] = REMOVED;
                    live--;
                    return;
                }
            }
        }

        Release[] all() {
            Release[] out = new Release[live];
            int n = 0;
            for (Release r : slots) {
                if (r != null && r != REMOVED) {
                    out[n++] = r;
                }
            }
            return out;
        }

        // Room for twice the live entries at most half full.
        private void rebuild() {
            Release[] old = slots;
            int capacity = MIN_CAPACITY;
            while (capacity < live * 4) {
                capacity <<= 1;
            }
            keys = new long[capacity];
            slots = new Release[capacity];
            live = 0;
            used = 0;
            for (Release r : old) {
                if (r != null && r != REMOVED) {
                    add(r);
                }
            }
        }
    }
}
