package com.vardel.test;

/** Fields of every kind, static and instance, for the field descriptors. */
public class FieldFixture {
    public static boolean sZ;
    public static byte sB;
    public static char sC;
    public static short sS;
    public static int sI;
    public static long sJ;
    public static float sF;
    public static double sD;
    public static String sL = "static";
    public static final int S_FINAL = 7;

    public boolean z;
    public byte b;
    public char c = 'q';
    public short s;
    public int i;
    public long j;
    public float f;
    public double d;
    public String l = "init";
    public int[] arr;
    public final int fin = 3;
    public char lone = '\uD800';

    /** A raw boolean field value as Java sees it, to tell 1 from other non-zero bytes. */
    public boolean zIsTrue() {
        return z;
    }

    public static void reset() {
        sZ = false;
        sB = 0;
        sC = 0;
        sS = 0;
        sI = 0;
        sJ = 0;
        sF = 0;
        sD = 0;
        sL = "static";
    }

    /** A subclass, whose instances read the inherited fields. */
    public static class Sub extends FieldFixture {
        public int own = 11;
    }
}
