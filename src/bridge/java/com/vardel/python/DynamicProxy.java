package com.vardel.python;

/**
 * The first interface of every dynamic proxy class; its class loader defines those classes.
 */
public interface DynamicProxy extends PyProxy {
    /** The Python class held by this object's invocation handler. */
    PyObject _vardelpyGetType();
}
