package com.vardel.test;

import java.util.Arrays;

/** Methods of every return type, variable arity, output arrays and abstract methods. */
public class MethodFixture {
    public interface Shape {
        double area();
    }

    public static class Square implements Shape {
        public final double side;

        public Square(double side) {
            this.side = side;
        }

        @Override
        public double area() {
            return side * side;
        }

        @Override
        public String toString() {
            return "Square(" + side + ")";
        }
    }

    /** A subclass whose override tells virtual calls from non-virtual ones. */
    public static class Base {
        public String who() {
            return "Base";
        }
    }

    public static class Derived extends Base {
        @Override
        public String who() {
            return "Derived";
        }
    }

    public static Base derivedAsBase() {
        return new Derived();
    }

    public int value;

    public MethodFixture() {}

    public MethodFixture(int value) {
        this.value = value;
    }

    public boolean retZ() { return true; }
    public byte retB() { return -7; }
    public char retC() { return '\u00e9'; }
    public short retS() { return -300; }
    public int retI() { return value; }
    public long retJ() { return 1L << 40; }
    public float retF() { return 1.5f; }
    public double retD() { return 2.25; }
    public String retString() { return "text"; }
    public String retNull() { return null; }
    public Object retInteger() { return 5; }
    public void retV() { value = -1; }

    public int add(int a, int b) { return a + b; }

    public static String join(String sep, Object... parts) {
        if (parts == null) {
            return "null";
        }
        StringBuilder sb = new StringBuilder();
        for (Object p : parts) {
            if (sb.length() > 0) {
                sb.append(sep);
            }
            sb.append(p);
        }
        return parts.length + ":" + sb;
    }

    /** Doubles every element in place. */
    public static void doubleAll(int[] a) {
        for (int i = 0; i < a.length; i++) {
            a[i] *= 2;
        }
    }

    public static void upper(String[] a) {
        for (int i = 0; i < a.length; i++) {
            a[i] = a[i].toUpperCase();
        }
    }

    public static String show(int[] a) {
        return Arrays.toString(a);
    }

    public static void fail(String message) {
        throw new IllegalStateException(message);
    }

    public static int sum(int... values) {
        int s = 0;
        for (int v : values) {
            s += v;
        }
        return s;
    }
}
