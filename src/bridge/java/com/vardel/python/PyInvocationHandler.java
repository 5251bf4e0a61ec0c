package com.vardel.python;

import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.util.Objects;

/**
 * The invocation handler of one dynamic proxy object.
 *
 * <p>The proxy protocol is answered here from fields, so the Python side can read the type and
 * dict of a proxy object without re-entering Python; every other call goes to Python.
 */
public final class PyInvocationHandler implements InvocationHandler {
    static {
        NativeLibrary.ensureLoaded();
    }

    private final PyObject type;
    private volatile PyObject dict;

    /** {@code type} is the Python class of the proxy object that this handler serves. */
    public PyInvocationHandler(PyObject type) {
        this.type = Objects.requireNonNull(type, "type");
    }

    @Override
    public Object invoke(Object proxy, Method method, Object[] args) throws Throwable {
        // Proxy passes the Method of the foremost interface that declares it, and DynamicProxy
        // always comes first, so a user interface cannot shadow these.
        Class<?> declarer = method.getDeclaringClass();
        if (declarer == PyProxy.class) {
            if (method.getParameterCount() == 0) {
                return dict;
            }
            dict = (PyObject) args[0];
            return null;
        }
        if (declarer == DynamicProxy.class) {
            return type;
        }
        return invokePython(proxy, method, args);
    }

    /** Calls the Python object behind {@code proxy}; a Python exception is thrown as a Java one. */
    private native Object invokePython(Object proxy, Method method, Object[] args) throws Throwable;
}
