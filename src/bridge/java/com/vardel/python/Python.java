package com.vardel.python;

import java.util.Objects;

/**
 * Start-up of the Java side of the bridge.
 *
 * <p>The Python module uses this class's loader to load every class it is asked for, so it must
 * be loaded by the application class loader along with the rest of the bridge.
 */
public final class Python {
    private static volatile GenericPlatform platform;

    private Python() {}

    /** Called once by the Python side when it has created the virtual machine. */
    public static void start(GenericPlatform platform) {
        Python.platform = Objects.requireNonNull(platform, "platform");
        NativeLibrary.ensureLoaded();
        registerExit();
    }

    // Registers the bridge's exit handler with Python now rather than on the first call from
    // Java, so that exit handlers registered after the start run before it.
    private static native void registerExit();

    /** The platform given to {@link #start}, or null before it has run. */
    public static GenericPlatform getPlatform() {
        return platform;
    }
}
