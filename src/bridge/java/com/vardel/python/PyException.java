package com.vardel.python;

/**
 * A Python exception that left Python code called from Java. It holds the Python exception
 * object itself: when this exception propagates back into Python, Python sees that object again.
 *
 * <p>The message gives the Python exception's type and text, followed by its Python traceback.
 */
public class PyException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    // Read by the native side of the Python module; a Python object cannot be serialized.
    private final transient PyObject value;

    public PyException(String message, PyObject value) {
        super(message);
        this.value = value;
    }

    /** The Python exception object, or null once this exception has been deserialized. */
    public PyObject getValue() {
        return value;
    }
}
