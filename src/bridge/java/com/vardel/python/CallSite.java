package com.vardel.python;

/**
 * What a call from Java into a Python method needs that never changes for one Java method. The
 * native side computes its own part once, under the interpreter lock, and keeps it in
 * {@link #handle}.
 */
final class CallSite {
    final String name;
    final Class<?> returnType;
    /** The Java method this site serves, for messages; may be null. */
    final String owner;
    /** Whether a Python object without the method is an error (else the caller falls back). */
    final boolean required;
    /**
     * The JNI letter of a primitive return type whose result travels as raw bits
     * ({@link ProxyCalls#callRaw}), boxed here; 0 for results that travel as objects.
     */
    final char raw;
    /** Native data of the site: 0 until the first call. Only the native side touches it. */
    long handle;

    CallSite(String name, Class<?> returnType, String owner, boolean required) {
        this.name = name;
        this.returnType = returnType;
        this.owner = owner;
        this.required = required;
        // An optional site needs the object path: its caller must be able to see NOT_DEFINED.
        this.raw = required ? letter(returnType) : 0;
    }

    private static char letter(Class<?> type) {
        if (type == boolean.class) return 'Z';
        if (type == byte.class) return 'B';
        if (type == char.class) return 'C';
        if (type == short.class) return 'S';
        if (type == int.class) return 'I';
        if (type == long.class) return 'J';
        if (type == float.class) return 'F';
        if (type == double.class) return 'D';
        return 0;
    }

    /** The box of a raw result: the value in the low bits, floats as their bit patterns. */
    Object box(long bits) {
        switch (raw) {
            case 'Z': return bits != 0;
            case 'B': return (byte) bits;
            case 'C': return (char) bits;
            case 'S': return (short) bits;
            case 'I': return (int) bits;
            case 'J': return bits;
            case 'F': return Float.intBitsToFloat((int) bits);
            default: return Double.longBitsToDouble(bits);
        }
    }
}
