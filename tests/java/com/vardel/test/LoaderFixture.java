package com.vardel.test;

import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Proxy;

/** Proxy calls through an interface of a class loader that can be dropped. */
public class LoaderFixture {
    private static final String PROBE = "com.vardel.test.LoaderProbe";

    private static WeakReference<ClassLoader> last;

    /** Defines LoaderProbe itself from the test jar's bytes; all else comes from its parent. */
    private static final class OwnLoader extends ClassLoader {
        OwnLoader() {
            super(LoaderFixture.class.getClassLoader());
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (!name.equals(PROBE)) {
                return super.loadClass(name, resolve);
            }
            synchronized (getClassLoadingLock(name)) {
                Class<?> c = findLoadedClass(name);
                if (c == null) {
                    String path = name.replace('.', '/') + ".class";
                    try (InputStream in = getParent().getResourceAsStream(path)) {
                        byte[] bytes = in.readAllBytes();
                        c = defineClass(name, bytes, 0, bytes.length);
                    } catch (IOException e) {
                        throw new ClassNotFoundException(name, e);
                    }
                }
                return c;
            }
        }
    }

    /**
     * Calls value() on a proxy object of LoaderProbe, as defined by a new class loader, that
     * shares the invocation handler of {@code pythonProxy} (a Python dynamic proxy object of
     * Runnable, which the caller keeps), and returns the result. The loader is then dropped.
     */
    public static int callThroughOwnLoader(Runnable pythonProxy) throws Exception {
        // The Python class of the other proxy object is not one Python can name: the handler
        // reaches the Python object through the wrapper it served last.
        pythonProxy.run();
        ClassLoader loader = new OwnLoader();
        Class<?> probe = loader.loadClass(PROBE);
        if (probe == LoaderProbe.class) {
            throw new AssertionError("LoaderProbe came from the parent loader");
        }
        InvocationHandler handler = Proxy.getInvocationHandler(pythonProxy);
        Object p = Proxy.newProxyInstance(loader, new Class<?>[] {probe}, handler);
        int result = (Integer) probe.getMethod("value").invoke(p);
        last = new WeakReference<>(loader);
        return result;
    }

    /** Whether the loader of the last callThroughOwnLoader is collected within the time. */
    public static boolean lastLoaderCollected(long timeoutMillis) throws InterruptedException {
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000;
        while (last.get() != null && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(10);
        }
        return last.get() == null;
    }
}
