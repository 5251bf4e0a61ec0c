package com.vardel.test;

import com.vardel.python.PyObject;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;

/** Counts its own reachable instances, so that a test can see a half-built object kept alive. */
public class LifetimeFixture {
    private static final List<WeakReference<LifetimeFixture>> MADE = new ArrayList<>();

    public int value;
    public int[] values;

    /** Registers {@code this}, then throws when asked: the object exists before the failure. */
    public LifetimeFixture(boolean fail) {
        synchronized (MADE) {
            MADE.add(new WeakReference<>(this));
        }
        if (fail) {
            throw new IllegalArgumentException("refused");
        }
    }

    public LifetimeFixture(int[] values) {
        this(false);
        this.values = values;
    }

    /** Instances still reachable after a full collection. */
    public static int reachable() {
        for (int i = 0; i < 3; i++) {
            System.gc();
        }
        synchronized (MADE) {
            MADE.removeIf(r -> r.get() == null);
            return MADE.size();
        }
    }

    public static PyObject echo(PyObject o) {
        return o;
    }

    public static int sum(int[] values) {
        int s = 0;
        for (int v : values) {
            s += v;
        }
        return s;
    }

    public int total(int[] values) {
        return sum(values) + value;
    }
}
