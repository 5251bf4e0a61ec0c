package com.vardel.python;

import java.lang.annotation.Annotation;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Set;

/**
 * The caller of the JDK methods that look at their caller.
 *
 * <p>A JNI call from a thread with no Java frame has no caller class, so methods such as
 * {@code Class.forName(String)}, {@code Logger.getLogger} or {@code ServiceLoader.load} fall
 * back to the boot loader or throw. The Python side calls exactly those methods through
 * {@link #invoke}, so that they see this class, loaded by the class loader of the bridge, as
 * their caller. Every other method keeps its direct JNI call.
 */
public final class CallerTrampoline {
    /** The JDK's mark on such methods, or null when this JDK does not let us read it. */
    private static final Class<? extends Annotation> MARK = findMark();

    /** Class and method names to go by when the mark cannot be read. */
    private static final Set<String> KNOWN = Set.of(
            "java.lang.Class.forName",
            "java.lang.ClassLoader.getSystemClassLoader",
            "java.lang.System.getLogger",
            "java.lang.Thread.getContextClassLoader",
            "java.lang.invoke.MethodHandles.lookup",
            "java.util.ResourceBundle.getBundle",
            "java.util.ResourceBundle.clearCache",
            "java.util.ServiceLoader.load",
            "java.util.ServiceLoader.loadInstalled",
            "java.util.logging.Logger.getLogger",
            "java.util.logging.Logger.getAnonymousLogger",
            "java.sql.DriverManager.getConnection",
            "java.sql.DriverManager.getDriver",
            "java.sql.DriverManager.getDrivers",
            "java.sql.DriverManager.deregisterDriver");

    private CallerTrampoline() {}

    @SuppressWarnings("unchecked")
    private static Class<? extends Annotation> findMark() {
        try {
            Class<?> mark = Class.forName("jdk.internal.reflect.CallerSensitive", false, null);
            return mark.isAnnotation() ? (Class<? extends Annotation>) mark : null;
        } catch (ClassNotFoundException | LinkageError e) {
            return null;
        }
    }

    /**
     * Whether calls of {@code method} must come through {@link #invoke}: it looks at its caller,
     * and reflection from here may call it (a public method of a public class in a package
     * exported to this class).
     */
    public static boolean isCallerSensitive(Method method) {
        Class<?> owner = method.getDeclaringClass();
        if (!Modifier.isPublic(method.getModifiers()) || !Modifier.isPublic(owner.getModifiers())
                || !owner.getModule().isExported(owner.getPackageName(),
                        CallerTrampoline.class.getModule())) {
            return false;
        }
        if (MARK != null) {
            return method.isAnnotationPresent(MARK);
        }
        return KNOWN.contains(owner.getName() + "." + method.getName());
    }

    /**
     * Calls {@code method} with this class as its caller. What the method throws is thrown as
     * itself, not wrapped.
     */
    public static Object invoke(Method method, Object target, Object[] args) throws Throwable {
        try {
            return method.invoke(target, args);
        } catch (InvocationTargetException e) {
            Throwable cause = e.getCause();
            throw cause != null ? cause : e;
        }
    }
}
