package com.vardel.python;

/** The last interface of every generated static proxy class. */
public interface StaticProxy extends PyProxy {}
