"""The host package `java`: primitive types, their tables, config and the vendored six.

None of these tests needs a Java virtual machine.
"""

import math
import os
import pathlib
import subprocess
import sys

import pytest

import java
from java import config

INT_TYPES = [
    (java.jbyte, "B", "byte", 8),
    (java.jshort, "S", "short", 16),
    (java.jint, "I", "int", 32),
    (java.jlong, "J", "long", 64),
]

ALL_TYPES = [
    (java.jboolean, "Z", "boolean", java.Primitive),
    (java.jchar, "C", "char", java.Primitive),
    (java.jbyte, "B", "byte", java.IntPrimitive),
    (java.jshort, "S", "short", java.IntPrimitive),
    (java.jint, "I", "int", java.IntPrimitive),
    (java.jlong, "J", "long", java.IntPrimitive),
    (java.jfloat, "F", "float", java.FloatPrimitive),
    (java.jdouble, "D", "double", java.FloatPrimitive),
    (java.jvoid, "V", "void", java.Primitive),
]


@pytest.mark.parametrize("cls, sig, name, base", ALL_TYPES)
def test_type_tables(cls, sig, name, base):
    assert (cls.sig, cls.name) == (sig, name)
    assert issubclass(cls, base)
    assert java.primitives_by_name[name] is cls
    assert java.primitives_by_sig[sig] is cls


def test_tables_hold_exactly_the_primitive_types():
    assert set(java.primitives_by_name) == {name for _, _, name, _ in ALL_TYPES}
    assert set(java.primitives_by_sig) == set("ZCBSIJFDV")


def test_numeric_hierarchy():
    # The conversion rules test these memberships separately.
    assert issubclass(java.IntPrimitive, java.NumericPrimitive)
    assert issubclass(java.FloatPrimitive, java.NumericPrimitive)
    assert not issubclass(java.FloatPrimitive, java.IntPrimitive)
    for cls in (java.jboolean, java.jchar, java.jvoid):
        assert not issubclass(cls, java.NumericPrimitive)


@pytest.mark.parametrize("cls, sig, name, bits", INT_TYPES)
def test_int_range(cls, sig, name, bits):
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    assert cls(lo).value == lo and cls(hi).value == hi
    for bad in (lo - 1, hi + 1):
        with pytest.raises(OverflowError, match=f"out of range for j{name}"):
            cls(bad)


class Index:
    def __index__(self):
        return 7


def test_int_accepts_index_and_gives_int():
    value = java.jshort(Index()).value
    assert value == 7 and type(value) is int


@pytest.mark.parametrize("value", [True, 1.0, "1", None])
def test_int_refuses_non_integers(value):
    with pytest.raises(TypeError, match="jint requires an int"):
        java.jint(value)


@pytest.mark.parametrize("value", [3.4028234663852886e38, -3.4028234663852886e38,
                                   math.inf, -math.inf, math.nan, 0, 1.5])
def test_jfloat_accepts(value):
    result = java.jfloat(value).value
    assert type(result) is float
    assert result == value or (math.isnan(value) and math.isnan(result))


@pytest.mark.parametrize("value", [3.5e38, -1e39, 10 ** 39])
def test_jfloat_refuses_out_of_range(value):
    with pytest.raises(OverflowError, match="value too large to convert to float"):
        java.jfloat(value)


def test_jdouble():
    assert java.jdouble(1e300).value == 1e300
    assert type(java.jdouble(5).value) is float
    with pytest.raises(OverflowError):
        java.jdouble(10 ** 400)


@pytest.mark.parametrize("cls", [java.jfloat, java.jdouble])
@pytest.mark.parametrize("value", [True, "1.5", None])
def test_float_refuses_non_numbers(cls, value):
    with pytest.raises(TypeError, match="requires a float or int"):
        cls(value)


@pytest.mark.parametrize("value", ["a", "\uffff", "\ud800"])
def test_jchar_accepts_one_utf16_unit(value):
    assert java.jchar(value).value == value


@pytest.mark.parametrize("value, error, message", [
    ("\U00010000", TypeError, "Cannot convert non-BMP character to char"),
    ("ab", ValueError, "single character, got length 2"),
    ("", ValueError, "single character, got length 0"),
    (65, TypeError, "jchar requires a str, not int"),
    (b"a", TypeError, "jchar requires a str, not bytes"),
])
def test_jchar_refuses(value, error, message):
    with pytest.raises(error, match=message):
        java.jchar(value)


def test_jboolean():
    assert java.jboolean(False).value is False
    with pytest.raises(TypeError, match="jboolean requires a bool, not int"):
        java.jboolean(1)


@pytest.mark.parametrize("cls", [java.Primitive, java.NumericPrimitive, java.IntPrimitive,
                                 java.FloatPrimitive, java.jvoid])
def test_types_without_values_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match=f"{cls.__name__} cannot be instantiated"):
        cls(1)


def test_value_is_read_only():
    # The check runs once, at construction: a later assignment would bypass it.
    value = java.jbyte(1)
    with pytest.raises(AttributeError):
        value.value = 1000
    with pytest.raises(AttributeError):
        value.other = 1
    assert repr(value) == "jbyte(1)"


def test_vendored_six_is_the_real_one():
    import six as system_six
    from java._vendor import six

    assert six is system_six
    assert six.unichr is chr and six.moves.zip is zip and six.PY3 and not six.PY2
    assert six.moves.builtins.__name__ == "builtins"


def test_package_does_not_import_the_extension():
    # The extension imports the package while it initialises, so the reverse must not happen.
    root = os.path.dirname(os.path.dirname(os.path.abspath(java.__file__)))
    code = ("import sys, java, java.config, java._vendor.six; "
            "assert 'java.vardelpy' not in sys.modules, sorted(sys.modules)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


PACKAGE_DIR = os.path.dirname(os.path.abspath(config.__file__))
JAR = os.path.join(PACKAGE_DIR, "vardelpy-bridge.jar")


def test_options_name_the_native_library_next_to_config():
    assert config.options[0] == "-Xrs"
    native = [o for o in config.options if o.startswith("-Dvardelpy.bridge.native=")]
    assert native == ["-Dvardelpy.bridge.native="
                      + os.path.join(PACKAGE_DIR, "libvardelpy_bridge.so")]


@pytest.mark.parametrize("class_path, env, expected", [
    ([], None, [JAR]),
    ([], "", [JAR]),
    (["/a.jar", pathlib.Path("/b")], None, [JAR, "/a.jar", "/b"]),
    (["/a.jar"], os.pathsep.join(["/c.jar", "", "/d"]), [JAR, "/a.jar", "/c.jar", "/d"]),
])
def test_expand_classpath(monkeypatch, class_path, env, expected):
    monkeypatch.setattr(config, "class_path", class_path)
    if env is None:
        monkeypatch.delenv("CLASSPATH", raising=False)
    else:
        monkeypatch.setenv("CLASSPATH", env)
    assert config.expand_classpath() == os.pathsep.join(expected)


@pytest.mark.parametrize("entry", [5, b"/a.jar"])
def test_expand_classpath_refuses_non_paths(monkeypatch, entry):
    monkeypatch.setattr(config, "class_path", [entry])
    with pytest.raises(TypeError):
        config.expand_classpath()
