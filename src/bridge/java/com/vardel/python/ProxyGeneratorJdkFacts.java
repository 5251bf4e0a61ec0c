package com.vardel.python;

import java.io.IOException;
import java.lang.module.ModuleFinder;
import java.lang.module.ModuleReader;
import java.lang.module.ModuleReference;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.Iterator;

/**
 * Answers the static proxy generator's questions about the rules of this JDK, run as a program
 * with the bridge's jar as class path.
 *
 * <p>It reads requests from stdin, one a line: "N name" asks whether Java takes a name as an
 * identifier, "C class" for the final and static methods that a subclass of a JDK class inherits
 * and cannot override ("M kind owner sig"), "T class" for the kind of a throwable: checked,
 * unchecked, clone (CloneNotSupportedException or a subclass), none (not a throwable) or ? (not a
 * class of the JDK). It prints the packages of the JDK's modules ("P"), the top-level types of
 * java.lang ("L"), the answers and "E" last.
 *
 * <p>No lambda, regular expression or string concatenation: each would cost a bootstrap.
 */
final class ProxyGeneratorJdkFacts {
    private ProxyGeneratorJdkFacts() {}

    public static void main(String[] args) throws IOException {
        StringBuilder out = new StringBuilder();
        for (ModuleReference module : ModuleFinder.ofSystem().findAll()) {
            for (String p : module.descriptor().packages()) {
                out.append("P ").append(p).append('\n');
            }
            if (module.descriptor().name().equals("java.base")) {
                try (ModuleReader reader = module.open()) {
                    for (Iterator<String> it = reader.list().iterator(); it.hasNext();) {
                        String e = it.next();
                        if (e.startsWith("java/lang/") && e.endsWith(".class")
                                && e.indexOf('/', 10) < 0 && e.indexOf('$') < 0) {
                            out.append("L ").append(e, 10, e.length() - 6).append('\n');
                        }
                    }
                }
            }
        }
        String request = new String(System.in.readAllBytes(), StandardCharsets.UTF_8);
        for (String line : request.split("\n")) {
            if (line.startsWith("N ")) {
                out.append("N ").append(isIdentifier(line.substring(2)) ? 1 : 0).append('\n');
            } else if (line.startsWith("C ")) {
                out.append(line).append('\n');
                Class<?> c = find(line.substring(2));
                if (c != null && !c.isInterface()) {
                    fixedMethods(c, out);
                }
            } else if (line.startsWith("T ")) {
                out.append("T ").append(throwableKind(find(line.substring(2)))).append('\n');
            }
        }
        out.append("E\n");
        System.out.write(out.toString().getBytes(StandardCharsets.UTF_8));
        System.out.flush();
    }

    static boolean isIdentifier(String s) {
        for (int i = 0; i < s.length(); i += Character.charCount(s.codePointAt(i))) {
            int c = s.codePointAt(i);
            if (i == 0 ? !Character.isJavaIdentifierStart(c)
                       : !Character.isJavaIdentifierPart(c) || Character.isIdentifierIgnorable(c)) {
                return false;
            }
        }
        return !s.isEmpty();
    }

    // A nested class is named with dots as in source: try each split into binary names.
    static Class<?> find(String name) {
        for (String binary = name;;) {
            try {
                Class<?> c = Class.forName(binary, false, ClassLoader.getSystemClassLoader());
                return c.getModule().isNamed() ? c : null;
            } catch (ClassNotFoundException | LinkageError e) {
                int dot = binary.lastIndexOf('.');
                if (dot < 0) {
                    return null;
                }
                StringBuilder nested = new StringBuilder(binary);
                nested.setCharAt(dot, '$');
                binary = nested.toString();
            }
        }
    }

    static String throwableKind(Class<?> c) {
        if (c == null) {
            return "?";
        } else if (!Throwable.class.isAssignableFrom(c)) {
            return "none";
        } else if (RuntimeException.class.isAssignableFrom(c) || Error.class.isAssignableFrom(c)) {
            return "unchecked";
        }
        return CloneNotSupportedException.class.isAssignableFrom(c) ? "clone" : "checked";
    }

    static void fixedMethods(Class<?> c, StringBuilder out) {
        for (Class<?> k = c; k != null; k = k.getSuperclass()) {
            Method[] methods;
            try {
                methods = k.getDeclaredMethods();
            } catch (LinkageError | SecurityException e) {
                continue;
            }
            for (Method m : methods) {
                int mod = m.getModifiers();
                if (!(Modifier.isPublic(mod) || Modifier.isProtected(mod)) || m.isSynthetic()
                        || !(Modifier.isFinal(mod) || Modifier.isStatic(mod))) {
                    continue;
                }
                String owner = k.getCanonicalName();
                out.append("M ").append(Modifier.isStatic(mod) ? "static" : "final").append(' ')
                    .append(owner != null ? owner : k.getName()).append(' ')
                    .append(m.getName()).append('(');
                Class<?>[] params = m.getParameterTypes();
                for (int i = 0; i < params.length; i++) {
                    String name = params[i].getCanonicalName();
                    out.append(i > 0 ? "," : "")
                        .append(name != null ? name : params[i].getTypeName());
                }
                out.append(")\n");
            }
        }
    }
}
