package com.vardel.python;

/**
 * Loads the native half of the bridge once, on first use of a class that has native methods.
 *
 * <p>The host package passes the library's absolute path in the system property
 * {@value #PATH_PROPERTY}; without it the library is looked up on {@code java.library.path}.
 */
final class NativeLibrary {
    static final String PATH_PROPERTY = "vardelpy.bridge.native";

    static {
        String path = System.getProperty(PATH_PROPERTY);
        if (path != null) {
            System.load(path);
        } else {
            System.loadLibrary("vardelpy_bridge");
        }
    }

    private NativeLibrary() {}

    /** Does nothing itself: calling it runs the static initializer above exactly once. */
    static void ensureLoaded() {}
}
