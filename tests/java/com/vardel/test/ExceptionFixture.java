package com.vardel.test;

import java.io.PrintWriter;

/** Exceptions with known stack-trace text. */
public class ExceptionFixture {
    public static class CustomToString extends RuntimeException {
        @Override
        public String toString() {
            return "custom first line";
        }
    }

    /** Prints a fixed text with surrounding blanks and the class prefix twice. */
    public static class FixedTrace extends RuntimeException {
        @Override
        public void printStackTrace(PrintWriter w) {
            String name = getClass().getName();
            w.print("\n  " + name + ": " + name + ": msg\n\tat here\n\n  ");
        }
    }

    public static class BrokenTrace extends RuntimeException {
        @Override
        public void printStackTrace(PrintWriter w) {
            throw new UnsupportedOperationException("no trace");
        }
    }

    public static void throwCustom() {
        throw new CustomToString();
    }

    public static void throwWithMessage(String message) {
        throw new IllegalStateException(message);
    }

    public static void throwNoMessage() {
        throw new IllegalStateException();
    }

    public static void throwCause() {
        throw new RuntimeException("outer", new IllegalArgumentException("inner"));
    }
}
