package com.vardel.test;

/** Overloads that a typed null or a view tells apart where a plain null or object cannot. */
public class CastFixture {
    public static String over(String s) {
        return "String:" + s;
    }

    public static String over(Integer i) {
        return "Integer:" + i;
    }

    public static String over(Object o) {
        return "Object:" + o;
    }

    public static String arr(String[] a) {
        return "String[]:" + (a == null ? "null" : String.valueOf(a.length));
    }

    public static String arr(int[] a) {
        return "int[]:" + (a == null ? "null" : String.valueOf(a.length));
    }
}
