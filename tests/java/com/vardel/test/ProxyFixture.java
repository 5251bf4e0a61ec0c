package com.vardel.test;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;

/** Java code that calls Python proxy objects through their interfaces. */
public class ProxyFixture {
    /** One method per kind of return type. */
    public interface Values {
        boolean z();
        byte b();
        char c();
        short s();
        int i();
        long j();
        float f();
        double d();
        String str();
        Object obj();
        int[] ints();
        void v();
    }

    /** Calls the method of that name as Java code would; the result boxed, "void" for v. */
    public static Object call(Values v, String name) {
        switch (name) {
            case "z": return v.z();
            case "b": return v.b();
            case "c": return v.c();
            case "s": return v.s();
            case "i": return v.i();
            case "j": return v.j();
            case "f": return v.f();
            case "d": return v.d();
            case "str": return v.str();
            case "obj": return v.obj();
            case "ints": return v.ints();
            case "v":
                v.v();
                return "void";
            default:
                throw new IllegalArgumentException(name);
        }
    }

    public interface Greeter {
        String name();

        default String greet() {
            return "hello " + name();
        }
    }

    public static String greet(Greeter g) {
        return g.greet();
    }

    public static String name(Greeter g) {
        return g.name();
    }

    /** A Java loop of calls, for benchmarks and thread tests. */
    public static void runTimes(Runnable r, int n) {
        for (int i = 0; i < n; i++) {
            r.run();
        }
    }

    /** What r.run() throws, or null. */
    public static Throwable thrownBy(Runnable r) {
        try {
            r.run();
            return null;
        } catch (Throwable t) {
            return t;
        }
    }

    /** Starts n Java threads that each run r {@code times} times, and joins them. */
    public static void runOnThreads(Runnable r, int n, int times) throws InterruptedException {
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            threads.add(new Thread(() -> runTimes(r, times)));
        }
        for (Thread t : threads) {
            t.start();
        }
        for (Thread t : threads) {
            t.join();
        }
    }

    /** Starts a daemon thread that runs r until a call fails. */
    public static Thread callUntilRefused(Runnable r) {
        Thread t = new Thread(() -> {
            try {
                while (true) {
                    r.run();
                }
            } catch (IllegalStateException refused) {
                // Python has shut down.
            }
        });
        t.setDaemon(true);
        t.start();
        return t;
    }

    /**
     * Closes the handle through which the handler of a dynamic proxy object holds its class. The
     * parameter is an Object so that the benchmarks can load this class without the bridge.
     */
    public static void closeTypeHandle(Object proxy) {
        ((com.vardel.python.DynamicProxy) proxy)._vardelpyGetType().close();
    }

    /** toString, hashCode and equals of o as Java code calls them. */
    public static String describe(Object o, Object other) {
        return o.toString() + "|" + o.hashCode() + "|" + o.equals(other) + "|" + o.equals(o);
    }

    /** An exception whose message comes from Python, computed whenever it is asked for. */
    public static class SuppliedMessage extends RuntimeException {
        private static final long serialVersionUID = 1L;
        private final transient Supplier<String> message;

        public SuppliedMessage(Supplier<String> message) {
            this.message = message;
        }

        @Override
        public String getMessage() {
            return message.get();
        }
    }
}
