package com.vardel.test;

/** Java threads of a chosen stack size, for recursion through Python on small stacks. */
public class StackFixture {
    /** Runs r on a new thread with that stack size and joins it; what r threw, or null. */
    public static Throwable runWithStack(Runnable r, long stackSize) throws InterruptedException {
        Throwable[] thrown = new Throwable[1];
        Thread t = new Thread(null, () -> {
            try {
                r.run();
            } catch (Throwable e) {
                thrown[0] = e;
            }
        }, "stack " + stackSize, stackSize);
        t.start();
        t.join();
        return thrown[0];
    }
}
