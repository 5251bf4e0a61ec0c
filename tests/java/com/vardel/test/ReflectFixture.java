package com.vardel.test;

/** Overloads across a hierarchy, keyword-named members and nested classes. */
public class ReflectFixture {
    public int same = 5;

    public String same() {
        return "method";
    }

    public String over(int x) {
        return "base int";
    }

    public String over(String x) {
        return "base String";
    }

    public String print() {
        return "print";
    }

    public static String exec() {
        return "exec";
    }

    public static String None() {
        return "None";
    }

    public static int inheritedField = 21;

    public static class Nested {
        public static String hello() {
            return "nested";
        }
    }

    public static class Child extends ReflectFixture {
        @Override
        public String over(int x) {
            return "child int";
        }

        public String over(long x) {
            return "child long";
        }

        public String print(int x) {
            return "child print";
        }
    }

    /** Has a member really named print_, which wins over the escape. */
    public static class RealUnderscore {
        public String print() {
            return "print";
        }

        public String print_() {
            return "print_";
        }
    }
}
