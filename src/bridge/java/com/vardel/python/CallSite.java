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
    /** Native data of the site: 0 until the first call. Only the native side touches it. */
    long handle;

    CallSite(String name, Class<?> returnType, String owner, boolean required) {
        this.name = name;
        this.returnType = returnType;
        this.owner = owner;
        this.required = required;
    }
}
