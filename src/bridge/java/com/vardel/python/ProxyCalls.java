package com.vardel.python;

import java.util.Objects;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Calls from Java into the Python object behind a proxy object.
 *
 * <p>A call may come from any Java thread. Its arguments reach Python as Java objects reach
 * Python anywhere, and the result comes back converted to the declared return type. A Python
 * exception leaving the method is thrown as a {@link PyException}; a Java exception raised by Java
 * code that the Python method called is thrown as itself, whether the Java method declares it or
 * not. Once the interpreter has begun to shut down, calls are refused with an
 * {@link IllegalStateException}.
 */
public final class ProxyCalls {
    static {
        NativeLibrary.ensureLoaded();
    }

    /** Returned by the native call for a method that the Python object lacks, when allowed. */
    static final Object NOT_DEFINED = new Object();

    private static final ClassValue<ConcurrentHashMap<String, CallSite>> SITES =
            new ClassValue<ConcurrentHashMap<String, CallSite>>() {
                @Override
                protected ConcurrentHashMap<String, CallSite> computeValue(Class<?> type) {
                    return new ConcurrentHashMap<>();
                }
            };

    private ProxyCalls() {}

    /**
     * Calls the Python method {@code name} of the Python object behind {@code self} with
     * {@code args} (null for none) and returns its result as {@code returnType}: null for
     * {@code void.class}, the box of a primitive type.
     */
    public static Object invoke(PyProxy self, String name, Class<?> returnType, Object[] args) {
        Objects.requireNonNull(self, "self");
        return call(self, null, site(name, returnType), args);
    }

    /**
     * Makes the Python object behind a static proxy object that Java code is constructing:
     * imports the Python module {@code module} if it is not yet, binds a new instance of its
     * class {@code className} to {@code self}, then runs that instance's {@code __init__} with
     * {@code args} (null for none). Exceptions travel as for {@link #invoke}.
     */
    public static void construct(StaticProxy self, String module, String className,
                                 Object[] args) {
        Objects.requireNonNull(self, "self");
        Objects.requireNonNull(module, "module");
        Objects.requireNonNull(className, "className");
        construct0(self, module, className, args);
    }

    /**
     * The call itself. {@code handler} is the invocation handler of a dynamic proxy object, or
     * null; it lets the native side keep a weak hint to the object's Python wrapper. Returns
     * {@link #NOT_DEFINED} when the Python object has no such method and the site allows it.
     */
    static Object call(Object self, PyInvocationHandler handler, CallSite site, Object[] args) {
        return (site.raw != null)
                ? site.raw.box(callRaw(self, handler, site, args))
                : callObject(self, handler, site, args);
    }

    private static CallSite site(String name, Class<?> returnType) {
        ConcurrentHashMap<String, CallSite> byName =
                SITES.get(Objects.requireNonNull(returnType, "returnType"));
        CallSite site = byName.get(Objects.requireNonNull(name, "name"));
        if (site == null) {
            CallSite made = new CallSite(name, returnType, null, true);
            site = byName.putIfAbsent(name, made);
            if (site == null) {
                site = made;
            }
        }
        return site;
    }

    private static native Object callObject(Object self, PyInvocationHandler handler,
                                            CallSite site, Object[] args);

    /** The call for a site whose primitive result travels as raw bits; see CallSite.Raw. */
    private static native long callRaw(Object self, PyInvocationHandler handler, CallSite site,
                                       Object[] args);

    private static native void construct0(StaticProxy self, String module, String className,
                                          Object[] args);
}
