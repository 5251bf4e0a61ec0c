package com.vardel.python;

import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.util.Objects;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The invocation handler of one dynamic proxy object.
 *
 * <p>The proxy protocol is answered here from fields, so the Python side can read the type and
 * dict of a proxy object without re-entering Python; every other call goes to Python. A method
 * that the Python object does not define runs its interface's default body, or for
 * {@code toString}, {@code hashCode} and {@code equals} answers as {@link Object} does.
 */
public final class PyInvocationHandler implements InvocationHandler {
    static {
        NativeLibrary.ensureLoaded();
    }

    // By declaring class, then by method: kept with each class, so nothing static holds the
    // interfaces of a user's class loader, which can then be unloaded.
    private static final ClassValue<ConcurrentHashMap<Method, CallSite>> SITES =
            new ClassValue<ConcurrentHashMap<Method, CallSite>>() {
                @Override
                protected ConcurrentHashMap<Method, CallSite> computeValue(Class<?> type) {
                    return new ConcurrentHashMap<>();
                }
            };

    // The constructor of each proxy class, or null where Java's access rules keep it out of this
    // class's reach (Proxy itself can still call it). Kept with each class, as SITES is.
    private static final ClassValue<Constructor<?>> CONSTRUCTORS =
            new ClassValue<Constructor<?>>() {
                @Override
                protected Constructor<?> computeValue(Class<?> type) {
                    try {
                        Constructor<?> c = type.getConstructor(InvocationHandler.class);
                        return c.trySetAccessible() ? c : null;
                    } catch (NoSuchMethodException | SecurityException e) {
                        return null;
                    }
                }
            };

    private final PyObject type;
    private volatile PyObject dict;
    // A Python weak reference to the object's current Python wrapper, kept by the native side.
    // Weak, since the wrapper keeps this object alive: a strong one would make a cycle that
    // neither collector can see.
    volatile PyObject wrapper;

    /** {@code type} is the Python class of the proxy object that this handler serves. */
    public PyInvocationHandler(PyObject type) {
        this.type = Objects.requireNonNull(type, "type");
    }

    /**
     * A new object of the proxy class {@code proxyClass} whose handler serves the Python class at
     * {@code typeAddr} and keeps the Python dict at {@code dictAddr}: constructing the handler,
     * then the proxy object, then storing the dict, in one call from the native side. The caller
     * holds references to both Python objects for the duration of the call.
     */
    static Object newProxy(Class<?> proxyClass, long typeAddr, long dictAddr)
            throws ReflectiveOperationException {
        PyInvocationHandler handler = new PyInvocationHandler(PyObject.getInstance(typeAddr));
        handler.dict = PyObject.getInstance(dictAddr);
        Constructor<?> constructor = CONSTRUCTORS.get(proxyClass);
        if (constructor != null) {
            return constructor.newInstance(handler);
        }
        // The same class: Proxy keeps one per class loader and interface list.
        return Proxy.newProxyInstance(
                proxyClass.getClassLoader(), proxyClass.getInterfaces(), handler);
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
        ConcurrentHashMap<Method, CallSite> sites = SITES.get(declarer);
        CallSite site = sites.get(method);
        if (site == null) {
            site = sites.computeIfAbsent(method, PyInvocationHandler::siteOf);
        }
        Object result = ProxyCalls.call(proxy, this, site, args);
        return (result == ProxyCalls.NOT_DEFINED) ? fallback(proxy, method, args) : result;
    }

    private static CallSite siteOf(Method method) {
        boolean optional = method.isDefault() || method.getDeclaringClass() == Object.class;
        String owner = method.getDeclaringClass().getName() + "." + method.getName();
        return new CallSite(method.getName(), method.getReturnType(), owner, !optional);
    }

    // Only the methods that siteOf marks optional reach this.
    private static Object fallback(Object proxy, Method method, Object[] args) throws Throwable {
        if (method.isDefault()) {
            return InvocationHandler.invokeDefault(proxy, method, args);
        }
        switch (method.getName()) {
            case "hashCode":
                return System.identityHashCode(proxy);
            case "equals":
                return proxy == args[0];
            default:
                return proxy.getClass().getName() + "@"
                        + Integer.toHexString(System.identityHashCode(proxy));
        }
    }
}
