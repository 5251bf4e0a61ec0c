package com.vardel.test;

/** A Java class in a package that the import tests also make a Python package. */
public class ImportFixture {
    public static final String WHERE = "com.vardel.test";
}
