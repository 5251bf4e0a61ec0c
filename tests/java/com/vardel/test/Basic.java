package com.vardel.test;

/** Small fixture with a little of everything: fields, overloads, statics. */
public class Basic {
    public static final int CONSTANT = 42;
    public static String label = "basic";
    public int value;

    public Basic() {}

    public Basic(int value) {
        this.value = value;
    }

    public int getValue() {
        return value;
    }

    public static int twice(int x) {
        return 2 * x;
    }

    public static void sleepMillis(long ms) throws InterruptedException {
        Thread.sleep(ms);
    }
}
