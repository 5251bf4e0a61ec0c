package com.vardel.test.imp;

/** A Java class one package below ImportFixture, for relative imports. */
public class ImportLeaf {
    public static final String WHERE = "com.vardel.test.imp";
}
