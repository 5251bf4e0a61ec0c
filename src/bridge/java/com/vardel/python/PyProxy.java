package com.vardel.python;

/**
 * Implemented by every Java object that stands for a Python proxy object. The object keeps the
 * Python instance dict, so attributes survive the death of one Python wrapper. Implementations
 * answer both methods from a field and never call Python.
 */
public interface PyProxy {
    /** The dict stored by {@link #_vardelpySetDict}, or null when none was stored. */
    PyObject _vardelpyGetDict();

    void _vardelpySetDict(PyObject dict);
}
