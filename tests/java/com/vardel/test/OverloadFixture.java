package com.vardel.test;

/** Overload sets for each step of overload resolution. */
public class OverloadFixture {
    // The overload set of String.valueOf, each telling which one was chosen.
    public static String valueOf(Object o) { return "Object"; }
    public static String valueOf(char[] o) { return "char[]"; }
    public static String valueOf(boolean o) { return "boolean"; }
    public static String valueOf(char o) { return "char"; }
    public static String valueOf(int o) { return "int"; }
    public static String valueOf(long o) { return "long"; }
    public static String valueOf(float o) { return "float"; }
    public static String valueOf(double o) { return "double"; }

    public static String m(long a, int b) { return "long,int"; }
    public static String m(int a, long b) { return "int,long"; }

    public static String boxed(int a) { return "int"; }
    public static String boxed(Integer a) { return "Integer"; }

    public static String needsBox(Integer a) { return "Integer"; }
    public static String needsBox(String a) { return "String"; }

    public static String arrays(int[] a) { return "int[]"; }
    public static String arrays(String[] a) { return "String[]"; }

    public static String strings(String... a) { return "String..." + a.length; }

    public static String objects(Object... a) { return "Object..." + a.length; }
    public static String objects(String... a) { return "String..." + a.length; }

    public static String chars(char c, Integer i) { return "char"; }
    public static String chars(Character c, Integer i) { return "Character"; }

    public static String narrow(byte b) { return "byte"; }
    public static String narrow(short s) { return "short"; }
    public static String narrow(int i) { return "int"; }

    public static String fp(float f) { return "float"; }
    public static String fp(double d) { return "double"; }

    public String inst(int a) { return "int"; }
    public String inst(long a) { return "long"; }
    public String inst(String a) { return "String"; }
}
