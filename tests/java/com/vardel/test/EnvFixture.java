package com.vardel.test;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/** Fixture for the JNI environment layer: one method per return type, throwing methods, a
 *  blocking call, and strings that modified UTF-8 would get wrong. */
public class EnvFixture {
    public int value;

    public EnvFixture() {}

    public EnvFixture(int value) {
        this.value = value;
    }

    // One per return type; the static ones return the same values.
    public Object retL() { return null; }
    public boolean retZ() { return true; }
    public byte retB() { return -1; }
    public char retC() { return '\uD800'; }
    public short retS() { return Short.MIN_VALUE; }
    public int retI() { return value; }
    public long retJ() { return Long.MAX_VALUE; }
    public float retF() { return 0.1f; }
    public double retD() { return 0.1; }
    public void retV() {}

    public static Object sretL() { return null; }
    public static boolean sretZ() { return true; }
    public static byte sretB() { return -1; }
    public static char sretC() { return '\uD800'; }
    public static short sretS() { return Short.MIN_VALUE; }
    public static int sretI() { return 7; }
    public static long sretJ() { return Long.MAX_VALUE; }
    public static float sretF() { return 0.1f; }
    public static double sretD() { return 0.1; }
    public static void sretV() {}

    public String who() { return "base"; }

    public static String describe(boolean z, byte b, char c, short s, int i, long j, float f,
                                  double d, Object o) {
        return z + "," + b + "," + (int) c + "," + s + "," + i + "," + j + "," + f + "," + d + ","
            + o;
    }

    public void fail(String message) {
        throw new IllegalStateException(message);
    }

    public static int sfail() {
        throw new IllegalStateException("static boom");
    }

    public static void failWithoutMessage() {
        throw new IllegalStateException();
    }

    public static void failNested() {
        throw new Boom("nested");
    }

    public static class Boom extends RuntimeException {
        public Boom(String message) {
            super(message);
        }
    }

    /** A subclass whose overrides tell virtual from non-virtual calls. */
    public static class Sub extends EnvFixture {
        public Sub(int value) {
            super(value);
        }

        @Override public int retI() { return value + 1; }
        @Override public String who() { return "sub"; }
    }

    // Blocks the calling thread until release() or the timeout; true when released.
    private static volatile CountDownLatch latch = new CountDownLatch(1);
    private static volatile boolean blocked;

    public static boolean block(long timeoutMs) throws InterruptedException {
        blocked = true;
        try {
            return latch.await(timeoutMs, TimeUnit.MILLISECONDS);
        } finally {
            blocked = false;
        }
    }

    public static boolean isBlocked() { return blocked; }

    public static void release() {
        latch.countDown();
        latch = new CountDownLatch(1);
    }

    public static String bomString() { return "\uFEFFabc"; }
    public static String astral() { return "a\uD83D\uDE00b"; }
    public static String loneSurrogate() { return "a\uD800b"; }
    public static String withNul() { return "a\u0000b"; }
    public static int length(String s) { return s.length(); }
    public static int charAt(String s, int i) { return s.charAt(i); }
    public static boolean same(String a, String b) { return a.equals(b); }

    public static Class<?> intClass() { return int.class; }
}
