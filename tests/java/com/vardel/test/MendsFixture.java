package com.vardel.test;

/** Methods that write into the arrays they are given, and one that reports what it got. */
public final class MendsFixture {
    private MendsFixture() {}

    public static void setInt(int[] a, int i, int v) {
        a[i] = v;
    }

    public static void setDouble(double[] a, int i, double v) {
        a[i] = v;
    }

    public static void setNested(int[][] a, int i, int j, int v) {
        a[i][j] = v;
    }

    public static void setObject(Object[] a, int i, Object v) {
        a[i] = v;
    }

    public static void setInner(Object[] a, int i, int j, Object v) {
        ((Object[]) a[i])[j] = v;
    }

    /** The run-time class of what arrived. */
    public static String classOf(Object o) {
        return o == null ? "null" : o.getClass().getName();
    }

    public static String classOf(java.io.Serializable o) {
        return classOf((Object) o);
    }

    public static double sum(double[] a) {
        double s = 0;
        for (double v : a) {
            s += v;
        }
        return s;
    }

    public static int length(Object[] a) {
        return a.length;
    }
}
