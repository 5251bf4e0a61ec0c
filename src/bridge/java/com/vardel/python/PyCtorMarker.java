package com.vardel.python;

/**
 * Argument of the constructor through which Python creates the Java object of a static proxy:
 * that constructor must not call back into Python, since the Python object already exists.
 */
public final class PyCtorMarker {
    public PyCtorMarker() {}
}
