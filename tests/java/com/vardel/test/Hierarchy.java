package com.vardel.test;

/** Interface hierarchies whose Python bases need sorting. */
public class Hierarchy {
    public interface I {}

    public interface J extends I {}

    public interface K {}

    /** Listed as I, J: sorts to J, I. */
    public interface ListedIJ extends I, J {}

    /** Listed as I, K, J: the comparator sort keeps I before J. */
    public interface ListedIKJ extends I, K, J {}

    /** Extends Object directly, implements unrelated I, K. */
    public static class Impl implements I, K {}

    /** A superclass that implements everything the class lists. */
    public static class Sub extends Impl implements K {}
}
