package com.vardel.test;

/** Arrays made in Java, for wrapping and reading from Python. */
public class ArrayFixture {
    private static final int[] SHARED = {1, 2, 3};
    private static final int[] EMPTY = {};

    public static int[] shared() { return SHARED; }
    public static int[] empty() { return EMPTY; }
    public static int[][] nested() { return new int[][] {{1}, {2, 3}}; }
    public static Object[] strings() { return new String[] {"a", null}; }
    public static Object[] mixed() { return new Object[] {1, "b", null, 2.5}; }
    public static void set(int[] a, int i, int v) { a[i] = v; }
    public static int sum(int[] a) {
        int s = 0;
        for (int v : a) {
            s += v;
        }
        return s;
    }
}
