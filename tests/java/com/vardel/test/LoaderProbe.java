package com.vardel.test;

/** Defined afresh by a class loader of its own in LoaderFixture; Python implements it. */
public interface LoaderProbe {
    int value();
}
