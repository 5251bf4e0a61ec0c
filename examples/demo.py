"""Starts a Java virtual machine inside this Python process and uses it."""
import java.vardelpy as vp
from java import config

vp.vardelpy_init()
print("JVM handed over:", config.vm_running)

# The road of one request: look a class up, construct an object, call a method.
String = vp.jclass("java.lang.String")
s = String("héllo \U0001F600")
print("String(%r).length() =" % str(s), s.length())

# Everyday uses.
ArrayList = vp.jclass("java.util.ArrayList")
items = ArrayList()
for x in (1, "two", 3.5):
    items.add(x)
print("ArrayList:", items, "size", items.size())

HashMap = vp.jclass("java.util.HashMap")
m = HashMap()
m.put("answer", 42)
print("HashMap get('answer') =", m.get("answer"))

Math = vp.jclass("java.lang.Math")
print("Math.max(3, 4) =", Math.max(3, 4))
Integer = vp.jclass("java.lang.Integer")
print("Integer.MAX_VALUE =", Integer.MAX_VALUE)

# A Python class implementing a Java interface, called by Java.
from java.util import Collections, Comparator  # noqa: E402


class ByLength(vp.dynamic_proxy(Comparator)):
    def compare(self, a, b):
        return len(a) - len(b)


words = ArrayList()
for w in ("banana", "fig", "apple"):
    words.add(w)
Collections.sort(words, ByLength())
print("Sorted by a Python Comparator:", words)

try:
    Integer.parseInt("x")
except vp.jclass("java.lang.NumberFormatException") as e:
    print("Caught a Java exception:")
    print(e)
