"""Java exceptions in Python: catchable as Exception, their text the Java stack trace."""
import pytest

import java.vardelpy as vp


@pytest.fixture(scope="module")
def X(jvm):
    return vp.jclass("com.vardel.test.ExceptionFixture")


def test_java_exception_is_python_exception(jvm):
    Integer = vp.jclass("java.lang.Integer")
    NumberFormatException = vp.jclass("java.lang.NumberFormatException")
    for catch in (NumberFormatException, Exception, vp.Throwable):
        with pytest.raises(catch) as info:
            Integer.parseInt("x")
        text = str(info.value)
        assert text.startswith('For input string: "x"\n\tat java.base/')
        assert "\tat java.base/java.lang.Integer.parseInt(" in text
        assert text == text.strip()


def test_text_forms(X):
    with pytest.raises(vp.jclass("java.lang.IllegalStateException")) as info:
        X.throwNoMessage()
    assert str(info.value).startswith("java.lang.IllegalStateException\n\tat ")
    with pytest.raises(Exception) as info:
        X.throwCause()
    assert str(info.value).startswith("outer\n")
    assert "\nCaused by: java.lang.IllegalArgumentException: inner\n" in str(info.value)
    with pytest.raises(Exception) as info:
        X.throwWithMessage("  two\nlines  ")
    assert str(info.value).startswith("  two\nlines  \n\tat ")


def test_prefix_and_blanks(X):
    name = "com.vardel.test.ExceptionFixture$FixedTrace"
    # Stripped at both ends, the class prefix removed once at the front, inner tabs kept.
    assert str(X.FixedTrace()) == name + ": msg\n\tat here"
    with pytest.raises(X.CustomToString) as info:
        X.throwCustom()
    assert str(info.value).startswith("custom first line\n\tat com.vardel.test.ExceptionFixture.")


def test_format_failure(X):
    text = str(X.BrokenTrace())
    assert text.startswith("[failed to format Java stack trace: UnsupportedOperationException: "
                           "no trace\n\tat ")
    assert text.endswith("]")
    assert vp.Throwable_str(5) == ("[failed to format Java stack trace: AttributeError: 'int' "
                                   "object has no attribute 'printStackTrace']")
