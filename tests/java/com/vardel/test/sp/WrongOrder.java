package com.vardel.test.sp;

import com.vardel.python.PyCtorMarker;
import com.vardel.python.PyObject;
import com.vardel.python.StaticProxy;

/** Lists StaticProxy before the declared interface: the interface order does not match. */
public class WrongOrder implements StaticProxy, Runnable {
    private PyObject dict;

    public WrongOrder(PyCtorMarker marker) {}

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
