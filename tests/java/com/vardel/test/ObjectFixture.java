package com.vardel.test;

/** Objects for construction, wrapping, identity and the Python protocol. */
public class ObjectFixture {
    public static final Object SAME = new Object();

    public static Object getSame() {
        return SAME;
    }

    public static Object asObject(Object o) {
        return o;
    }

    public static class NullToString {
        @Override
        public String toString() {
            return null;
        }
    }

    public static class Named {
        private final String text;

        public Named(String text) {
            this.text = text;
        }

        @Override
        public String toString() {
            return text;
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof Named && ((Named) o).text.equals(text);
        }

        @Override
        public int hashCode() {
            return text.length();
        }
    }

    public static class MinusOneHash {
        @Override
        public int hashCode() {
            return -1;
        }
    }

    /** Equal to the boxed number 5, whatever box it arrives in. */
    public static class EqualsFive {
        public static String lastArgClass;

        @Override
        public boolean equals(Object o) {
            lastArgClass = (o == null) ? null : o.getClass().getName();
            return o instanceof Number && ((Number) o).longValue() == 5;
        }
    }

    public abstract static class Abstract {
        public Abstract() {}
    }

    public static class NoPublicCtor extends Named {
        private NoPublicCtor() {
            super("hidden");
        }

        public static NoPublicCtor make() {
            return new NoPublicCtor();
        }
    }

    public static class Counter {
        public static int made;

        public Counter() {
            made++;
        }
    }
}
