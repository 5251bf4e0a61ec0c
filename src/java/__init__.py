"""Use Java from Python.

This package holds the Java primitive types, which select a Java primitive type for a value
explicitly (``jint(5)``, ``jchar("x")``) and name primitive types wherever a Java type is
expected. The bridge itself is the module ``java.vardelpy``.
"""

# Nothing here may import java.vardelpy: that module imports this package while it initialises.

import math
import operator

__all__ = [
    "Primitive", "jboolean", "jchar", "NumericPrimitive", "IntPrimitive", "FloatPrimitive",
    "jbyte", "jshort", "jint", "jlong", "jfloat", "jdouble", "jvoid",
    "primitives_by_name", "primitives_by_sig",
]


class Primitive:
    """A Python value typed as one Java primitive type.

    ``sig`` is the JNI signature letter of the type and ``name`` its Java name. The value is
    checked when the object is made, and ``value`` holds it.
    """

    __slots__ = ("_value",)
    sig = None
    name = None

    def __init__(self, value):
        self._value = self._check(value)

    @property
    def value(self):
        return self._value

    @classmethod
    def _check(cls, value):
        raise TypeError(f"{cls.__name__} cannot be instantiated")

    def __repr__(self):
        return f"{type(self).__name__}({self._value!r})"


class jvoid(Primitive):
    """The Java void type: a return type only, with no values."""

    __slots__ = ()
    sig = "V"
    name = "void"


class jboolean(Primitive):
    __slots__ = ()
    sig = "Z"
    name = "boolean"

    @classmethod
    def _check(cls, value):
        # Only a bool: any other value would need a rule for its truth that Java does not have.
        if not isinstance(value, bool):
            raise TypeError(f"jboolean requires a bool, not {type(value).__name__}")
        return value


class jchar(Primitive):
    __slots__ = ()
    sig = "C"
    name = "char"

    @classmethod
    def _check(cls, value):
        if not isinstance(value, str):
            raise TypeError(f"jchar requires a str, not {type(value).__name__}")
        if len(value) != 1:
            raise ValueError(f"jchar requires a single character, got length {len(value)}")
        if ord(value) > 0xFFFF:
            raise TypeError("Cannot convert non-BMP character to char")
        return value


class NumericPrimitive(Primitive):
    """Base of the Java numeric types."""

    __slots__ = ()


class IntPrimitive(NumericPrimitive):
    """Base of the Java integral types; ``min`` and ``max`` bound their values."""

    __slots__ = ()
    min = max = None

    @classmethod
    def _check(cls, value):
        if cls.min is None:
            return super()._check(value)
        if isinstance(value, bool):
            raise TypeError(f"{cls.__name__} requires an int, not bool")
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError(f"{cls.__name__} requires an int, not {type(value).__name__}") from None
        if not cls.min <= value <= cls.max:
            raise OverflowError(f"{value} is out of range for {cls.__name__}")
        return value


class jbyte(IntPrimitive):
    __slots__ = ()
    sig, name, min, max = "B", "byte", -(1 << 7), (1 << 7) - 1


class jshort(IntPrimitive):
    __slots__ = ()
    sig, name, min, max = "S", "short", -(1 << 15), (1 << 15) - 1


class jint(IntPrimitive):
    __slots__ = ()
    sig, name, min, max = "I", "int", -(1 << 31), (1 << 31) - 1


class jlong(IntPrimitive):
    __slots__ = ()
    sig, name, min, max = "J", "long", -(1 << 63), (1 << 63) - 1


# Largest finite magnitude of a Java float.
_FLOAT32_MAX = 3.4028234663852886e38


class FloatPrimitive(NumericPrimitive):
    """Base of the Java floating-point types."""

    __slots__ = ()

    @classmethod
    def _check(cls, value):
        if cls is FloatPrimitive:
            return super()._check(value)
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{cls.__name__} requires a float or int, "
                            f"not {type(value).__name__}")
        return float(value)


class jdouble(FloatPrimitive):
    __slots__ = ()
    sig = "D"
    name = "double"


class jfloat(FloatPrimitive):
    __slots__ = ()
    sig = "F"
    name = "float"

    @classmethod
    def _check(cls, value):
        value = super()._check(value)
        # Infinities and NaN exist in float too; only finite values beyond its range are refused.
        if math.isfinite(value) and abs(value) > _FLOAT32_MAX:
            raise OverflowError("value too large to convert to float")
        return value


# Keyed by the name Class.getName gives for each primitive class (void included: it is the
# return type of void methods).
primitives_by_name = {cls.name: cls for cls in (
    jboolean, jbyte, jchar, jshort, jint, jlong, jfloat, jdouble, jvoid)}

primitives_by_sig = {cls.sig: cls for cls in primitives_by_name.values()}
