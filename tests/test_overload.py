"""JavaMultipleMethod: the three phases, the most-specific rule and the overload cache."""
import pytest

import java


@pytest.fixture(scope="module")
def OF(vp):
    return vp.jclass("com.vardel.test.OverloadFixture")


@pytest.mark.parametrize("arg, chosen", [
    (5, "long"), (1.5, "double"), (True, "boolean"), ("x", "Object"), (java.jint(5), "int"),
    (java.jchar("x"), "char"), (None, "char[]"), ([], "char[]"),
])
def test_value_of_choice(OF, arg, chosen):
    # The fixture has String.valueOf's overloads; each names itself.
    assert OF.valueOf(arg) == chosen


def test_string_value_of(String):
    # Results that only the expected overload gives.
    assert String.valueOf(1 << 40) == "1099511627776"  # long: int would overflow
    assert String.valueOf(1e300) == "1.0E300"  # double: float would overflow
    assert String.valueOf(True) == "true"
    assert String.valueOf("xy") == "xy"  # Object: char would refuse two characters


def test_ambiguous(OF):
    with pytest.raises(TypeError) as info:
        OF.m(1, 1)
    text = str(info.value)
    assert text.startswith("com.vardel.test.OverloadFixture.m is ambiguous for arguments "
                           "(int, int): options are ")
    assert "static java.lang.String com.vardel.test.OverloadFixture.m(long, int)" in text
    assert "static java.lang.String com.vardel.test.OverloadFixture.m(int, long)" in text


def test_not_applicable(OF):
    with pytest.raises(TypeError) as info:
        OF.m("a", None)
    assert str(info.value).startswith("com.vardel.test.OverloadFixture.m cannot be applied to "
                                      "(str, NoneType): options are static ")


@pytest.mark.parametrize("call, expected", [
    (lambda OF: OF.boxed(5), "int"),  # phase 1, without boxing
    (lambda OF: OF.needsBox(5), "Integer"),  # phase 2
    (lambda OF: OF.needsBox("s"), "String"),
    (lambda OF: OF.strings(), "String...0"),  # phase 3
    (lambda OF: OF.strings("a"), "String...1"),
    (lambda OF: OF.strings("a", "b"), "String...2"),
    (lambda OF: OF.strings(["a", "b"]), "String...2"),  # phase 1: the list is the array
    (lambda OF: OF.objects(), "String...0"),
    (lambda OF: OF.narrow(5), "int"),  # the widest integer type that fits
    (lambda OF: OF.fp(1.5), "double"),
    (lambda OF: OF.fp(5), "float"),  # an int: the narrowest numeric type wins
])
def test_phases_and_specificity(OF, call, expected):
    assert call(OF) == expected


def test_arrays_ambiguous_for_a_list(vp, OF):
    with pytest.raises(TypeError, match="is ambiguous for arguments \\(list\\)"):
        OF.arrays([1])
    assert OF.arrays(vp.jarray("I")([1])) == "int[]"


def test_char_and_character(OF):
    # Both apply in phase 2; neither is more specific, and no class lookup of "C" is attempted.
    with pytest.raises(TypeError, match="is ambiguous for arguments \\(str, int\\)"):
        OF.chars("x", 5)


def test_cached_choice_is_not_retested(OF):
    assert OF.narrow(3) == "int"
    # Same argument types: the int overload is reused and the value fails in its conversion.
    with pytest.raises(OverflowError):
        OF.narrow(1 << 40)


def test_instance_method_through_class(vp, OF):
    of = OF()
    assert of.inst(5) == "long"
    # Through the class the parameter is compared under the instance's type: rule 5 decides.
    assert OF.inst(of, 5) == "int"
    sb = vp.jclass("java.lang.StringBuilder")()
    vp.jclass("java.lang.StringBuilder").append(sb, 5)
    sb.append(6)
    assert sb.toString() == "56"
    with pytest.raises(TypeError, match="cannot be applied to \\(int\\)"):
        OF.inst(5)


def test_member_and_binding(vp, OF):
    OF.m
    member = OF.__dict__["m"]
    assert isinstance(member, vp.JavaMultipleMethod)
    assert repr(member).startswith("<JavaMultipleMethod [<JavaMethod static java.lang.String ")
    assert repr(member).count("<JavaMethod ") == 2
    assert OF.m is not OF.m
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        OF.m(1, x=2)


def test_made_by_hand(vp, String):
    ints = vp.JavaMethod(String, "valueOf", "(I)Ljava/lang/String;", static=True)
    longs = vp.JavaMethod(String, "valueOf", "(J)Ljava/lang/String;", static=True)
    mm = vp.JavaMultipleMethod(String, "valueOf", [ints, longs])
    assert mm(None, String, 5) == "5"
    with pytest.raises(TypeError, match=r"valueOf cannot be applied to \(\)"):
        mm(obj=None, objtype=String)  # both may come as keywords
    with pytest.raises(TypeError) as info:
        mm()
    assert str(info.value) == "__call__() takes at least 2 positional arguments (0 given)"
    with pytest.raises(TypeError, match="Expected list, got int"):
        vp.JavaMultipleMethod(String, "valueOf", 5)
    with pytest.raises(TypeError) as info:
        vp.JavaMultipleMethod(String)
    assert str(info.value) == "__init__() takes exactly 3 positional arguments (1 given)"
    with pytest.raises(TypeError, match="Cannot convert int to java.vardelpy.JavaMethod"):
        vp.JavaMultipleMethod(String, "valueOf", [5])(None, String, 1)
