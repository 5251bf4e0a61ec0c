package com.vardel.python;

import java.lang.reflect.Constructor;
import java.lang.reflect.Field;
import java.lang.reflect.Member;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.TreeSet;

/**
 * The public members that one class declares itself. The Python side merges in what the class
 * inherits by walking its own bases, so nothing inherited is reported here.
 *
 * <p>Members are only looked up, never made accessible: the Python side reaches them through JNI,
 * which needs no access, and the module system refuses {@code setAccessible} on much of the JDK.
 */
public final class Reflector {
    private static final Member[] NO_MEMBERS = new Member[0];

    private final Class<?> klass;

    // Built on first use. Two threads may both build it; either result is correct.
    private volatile Map<String, Member[]> methods;

    private Reflector(Class<?> klass) {
        this.klass = klass;
    }

    public static Reflector newInstance(Class<?> klass) {
        return new Reflector(Objects.requireNonNull(klass, "klass"));
    }

    /**
     * The public methods of that name, or the public constructors for {@code "<init>"}; empty
     * when there are none. Of methods with equal parameter lists only the first is kept, and
     * bridge methods come last, so a covariant override wins over its bridge.
     */
    public Member[] getMethods(String name) {
        if ("<init>".equals(name)) {
            Constructor<?>[] constructors = klass.getConstructors();
            return Arrays.copyOf(constructors, constructors.length, Member[].class);
        }
        Member[] found = methodTable().get(name);
        // A fresh array each time: the caller may write to it.
        return (found == null) ? NO_MEMBERS : found.clone();
    }

    /** The public field of that name, or null. */
    public Field getField(String name) {
        if (name == null) {
            return null;
        }
        try {
            Field field = klass.getDeclaredField(name);
            return Modifier.isPublic(field.getModifiers()) ? field : null;
        } catch (NoSuchFieldException e) {
            return null;
        }
    }

    /** The public member class of that simple name, or null. */
    public Class<?> getNestedClass(String name) {
        if (name == null) {
            return null;
        }
        for (Class<?> nested : klass.getDeclaredClasses()) {
            if (Modifier.isPublic(nested.getModifiers()) && name.equals(nested.getSimpleName())) {
                return nested;
            }
        }
        return null;
    }

    /** The names of the public methods, fields and member classes, sorted, each once. */
    public String[] dir() {
        TreeSet<String> names = new TreeSet<>(methodTable().keySet());
        for (Field field : klass.getDeclaredFields()) {
            if (Modifier.isPublic(field.getModifiers())) {
                names.add(field.getName());
            }
        }
        for (Class<?> nested : klass.getDeclaredClasses()) {
            if (Modifier.isPublic(nested.getModifiers())) {
                names.add(nested.getSimpleName());
            }
        }
        return names.toArray(new String[0]);
    }

    private Map<String, Member[]> methodTable() {
        Map<String, Member[]> table = methods;
        if (table == null) {
            table = buildMethodTable(klass);
            methods = table;
        }
        return table;
    }

    private static Map<String, Member[]> buildMethodTable(Class<?> klass) {
        Map<String, List<Method>> byName = new HashMap<>();
        Map<String, List<Method>> bridges = new HashMap<>();
        for (Method method : klass.getDeclaredMethods()) {
            if (Modifier.isPublic(method.getModifiers())) {
                (method.isBridge() ? bridges : byName)
                        .computeIfAbsent(method.getName(), k -> new ArrayList<>())
                        .add(method);
            }
        }
        bridges.forEach((name, list) ->
                byName.computeIfAbsent(name, k -> new ArrayList<>()).addAll(list));

        Map<String, Member[]> table = new HashMap<>();
        byName.forEach((name, list) -> table.put(name, withoutRepeats(list)));
        return table;
    }

    private static Member[] withoutRepeats(List<Method> methods) {
        List<Member> kept = new ArrayList<>(methods.size());
        List<Class<?>[]> seen = new ArrayList<>(methods.size());
        for (Method method : methods) {
            Class<?>[] params = method.getParameterTypes();
            boolean repeat = false;
            for (Class<?>[] other : seen) {
                if (Arrays.equals(params, other)) {
                    repeat = true;
                    break;
                }
            }
            if (!repeat) {
                seen.add(params);
                kept.add(method);
            }
        }
        return kept.toArray(NO_MEMBERS);
    }
}
