package com.vardel.python;

/** The platform of a process that Python started: it has no host services of its own. */
public class GenericPlatform {
    public GenericPlatform() {}
}
