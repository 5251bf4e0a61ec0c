package com.vardel.test.sp;

import com.vardel.python.PyCtorMarker;
import com.vardel.python.PyObject;
import com.vardel.python.StaticProxy;

/** Declared in Python as extending Object: its superclass does not match. */
public class WrongSuper extends java.util.ArrayList<Object> implements Runnable, StaticProxy {
    private static final long serialVersionUID = 1L;
    private PyObject dict;

    public WrongSuper(PyCtorMarker marker) {}

    @Override
    public PyObject _vardelpyGetDict() {
        return dict;
    }

    @Override
    public void _vardelpySetDict(PyObject dict) {
        this.dict = dict;
    }

    @Override
    public void run() {}
}
