package com.vardel.test;

import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Proxy;

/** One parameter type per method, so each call converts its argument for exactly that type. */
public class ConversionFixture {
    public static String describe(Object o) {
        if (o == null) {
            return "null";
        }
        if (o instanceof Object[]) {
            StringBuilder sb = new StringBuilder("Object[");
            for (Object e : (Object[]) o) {
                sb.append(describe(e)).append(';');
            }
            return sb.append(']').toString();
        }
        return o.getClass().getSimpleName() + ":" + o;
    }

    public static String number(Number n) { return describe(n); }
    public static String longBox(Long n) { return describe(n); }
    public static String intBox(Integer n) { return describe(n); }
    public static String shortBox(Short n) { return describe(n); }
    public static String floatBox(Float n) { return describe(n); }
    public static String charBox(Character c) { return describe(c); }
    public static String string(String s) { return describe(s); }
    public static String runnable(Runnable r) { return describe(r); }
    public static String klass(Class<?> c) { return c == null ? "null" : c.getName(); }

    public static boolean z(boolean v) { return v; }
    public static byte b(byte v) { return v; }
    public static char c(char v) { return v; }
    public static short s(short v) { return v; }
    public static int i(int v) { return v; }
    public static long j(long v) { return v; }
    public static float f(float v) { return v; }
    public static double d(double v) { return v; }

    public static int length(int[] a) { return a == null ? -1 : a.length; }
    public static String bytes(byte[] a) { return a == null ? "null" : java.util.Arrays.toString(a); }

    // Values of every kind coming back to Python.
    public static Object boxedInt() { return 5; }
    public static Object boxedBool() { return true; }
    public static Object boxedChar() { return 'q'; }
    public static Object boxedFloat() { return 1.5f; }
    public static Object boxedLong() { return 1L << 40; }
    public static Object emptyString() { return ""; }
    public static Object nonBmp() { return "\uD83D\uDE00"; }
    public static java.util.List<String> list() { return new java.util.ArrayList<>(); }

    private static final Object SAME = new Object();
    public static Object same() { return SAME; }

    // The Python object bridge (com.vardel.python.PyObject handles, reached as Object).
    public static Object echo(Object o) { return o; }

    private static Object held;

    private static final java.util.List<com.vardel.python.PyObject> kept =
            new java.util.ArrayList<>();

    /** Keeps the handle; its index among those kept. */
    public static int keep(com.vardel.python.PyObject o) {
        kept.add(o);
        return kept.size() - 1;
    }

    /** The index of this very handle among those kept, or -1. */
    public static int indexOfKept(com.vardel.python.PyObject o) {
        for (int i = 0; i < kept.size(); i++) {
            if (kept.get(i) == o) {
                return i;
            }
        }
        return -1;
    }

    public static void forgetKept() { kept.clear(); }

    public static void hold(Object o) { held = o; }

    public static void release() { held = null; }

    public static Object closeAndReturn(Object o) throws ReflectiveOperationException {
        o.getClass().getMethod("close").invoke(o);
        return o;
    }

    public static void gc() throws InterruptedException {
        for (int i = 0; i < 5; i++) {
            System.gc();
            Thread.sleep(20);
        }
    }

    /** Calls through java.lang.reflect.Proxy objects. */
    public interface Greeter {
        String greet(String name, int times);

        float scale(float f);

        String nothing(Object o);
    }

    public static Greeter greeter() {
        InvocationHandler h = (proxy, method, args) -> {
            switch (method.getName()) {
                case "greet":
                    return ((String) args[0]).repeat((Integer) args[1]);
                case "scale":
                    return (Float) args[0] * 2;
                case "nothing":
                    return String.valueOf(args[0]);
                case "toString":
                    return "greeter";
                case "hashCode":
                    return 7;
                case "equals":
                    return proxy == args[0];
                default:
                    throw new UnsupportedOperationException(method.getName());
            }
        };
        return (Greeter) Proxy.newProxyInstance(
                Greeter.class.getClassLoader(), new Class<?>[] {Greeter.class}, h);
    }

    public static Greeter failingGreeter() {
        InvocationHandler h = (proxy, method, args) -> {
            throw new IllegalArgumentException("no greeting");
        };
        return (Greeter) Proxy.newProxyInstance(
                Greeter.class.getClassLoader(), new Class<?>[] {Greeter.class}, h);
    }
}
