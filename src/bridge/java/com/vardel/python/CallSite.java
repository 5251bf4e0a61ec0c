package com.vardel.python;

import java.lang.ref.Cleaner;
import java.util.function.LongFunction;

/**
 * What a call from Java into a Python method needs that never changes for one Java method. The
 * native side computes its own part once, under the interpreter lock, and keeps it in
 * {@link #handle} until this site is collected.
 */
final class CallSite {
    static {
        NativeLibrary.ensureLoaded();
    }

    /**
     * The primitive kinds of results that travel as raw bits, each with its box of the bits: the
     * value in the low bits, floats as their bit patterns.
     */
    enum Raw {
        BOOLEAN(boolean.class, bits -> bits != 0),
        BYTE(byte.class, bits -> (byte) bits),
        CHAR(char.class, bits -> (char) bits),
        SHORT(short.class, bits -> (short) bits),
        INT(int.class, bits -> (int) bits),
        LONG(long.class, bits -> bits),
        FLOAT(float.class, bits -> Float.intBitsToFloat((int) bits)),
        DOUBLE(double.class, Double::longBitsToDouble);

        private final Class<?> type;
        private final LongFunction<Object> box;

        Raw(Class<?> type, LongFunction<Object> box) {
            this.type = type;
            this.box = box;
        }

        Object box(long bits) {
            return box.apply(bits);
        }

        /** The kind of a primitive type other than void; null for any other type. */
        static Raw of(Class<?> type) {
            for (Raw kind : values()) {
                if (kind.type == type) {
                    return kind;
                }
            }
            return null;
        }
    }

    final String name;
    final Class<?> returnType;
    /** The Java method this site serves, for messages; may be null. */
    final String owner;
    /** Whether a Python object without the method is an error (else the caller falls back). */
    final boolean required;
    /**
     * The kind of a primitive return type whose result travels as raw bits
     * ({@link ProxyCalls#callRaw}); null for results that travel as objects.
     */
    final Raw raw;
    /** Native data of the site: 0 until the first call. Only the native side touches it. */
    long handle;

    CallSite(String name, Class<?> returnType, String owner, boolean required) {
        this.name = name;
        this.returnType = returnType;
        this.owner = owner;
        this.required = required;
        // An optional site needs the object path: its caller must be able to see NOT_DEFINED.
        this.raw = required ? Raw.of(returnType) : null;
    }

    /** The number of sites whose native data is not yet freed (for leak tests). */
    public static native int liveCount();

    // Called by the native side, under the interpreter lock, with the native data it made. The
    // handle is stored only once its release is registered.
    private void bind(long data) {
        Cleaners.CLEANER.register(this, new Free(data));
        handle = data;
    }

    // Queues the native data for release under the interpreter lock, which it never waits for.
    private static native void free(long data);

    /** Holds the data alone, not the site, so that the site can become unreachable. */
    private static final class Free implements Runnable {
        private final long data;

        Free(long data) {
            this.data = data;
        }

        @Override
        public void run() {
            free(data);
        }
    }

    /** Created with the first bound site. */
    private static final class Cleaners {
        static final Cleaner CLEANER = Cleaner.create();
    }
}
