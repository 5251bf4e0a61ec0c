"""Member reflection: overloads merged along the hierarchy, precedence, keyword escapes."""
import pytest

import java.vardelpy as vp


@pytest.fixture(scope="module")
def Base(jvm):
    return vp.jclass("com.vardel.test.ReflectFixture")


@pytest.fixture(scope="module")
def Child(jvm):
    return vp.jclass("com.vardel.test.ReflectFixture$Child")


def test_own_method_hides_inherited_one(jvm):
    String = vp.jclass("java.lang.String")
    String.length
    assert type(vars(String)["length"]) is vp.JavaMethod
    assert "java.lang.String.length()" in repr(vars(String)["length"])


def test_overloads_merge_along_hierarchy(Base, Child):
    child = Child()
    assert child.over(5) == "child long"  # the widest type for a Python int
    assert type(vars(Child)["over"]) is vp.JavaMultipleMethod
    assert child.over("s") == "base String"
    assert Base().over(5) == "base int"
    # Searching the subclass cached the name in its base on the way.
    assert "over" in vars(Base)


def test_method_wins_over_field(Base):
    assert Base().same() == "method"
    assert type(vars(Base)["same"]) is vp.JavaMethod


def test_keyword_escape(Base):
    b = Base()
    assert b.print_() == "print"
    assert vars(Base)["print_"] is vars(Base)["print"]
    assert Base.exec_() == "exec"
    assert Base.None_() == "None"
    assert not hasattr(Base, "print__")  # only one underscore comes off
    assert not hasattr(Base, "length_")  # not a reserved word


def test_real_underscore_member_wins(jvm):
    Real = vp.jclass("com.vardel.test.ReflectFixture$RealUnderscore")
    r = Real()
    assert r.print_() == "print_"
    assert r.print() == "print"


def test_escape_at_each_level(Base, Child):
    Child.print_
    # The subclass has no print_ of its own: it stores its base's print under that name.
    assert vars(Child)["print_"] is vars(Base)["print"]
    assert Child().print(1) == "child print"
    assert Child().print_() == "print"


def test_constructors_are_the_class_own(Child):
    Child()
    assert "ReflectFixture$Child.<init>()" in repr(vars(Child)["<init>"])


def test_miss_stores_nothing(Base):
    assert not hasattr(Base, "noSuchMember")
    assert "noSuchMember" not in vars(Base)


def test_reflectors_are_per_class(Base, Child):
    Base.over, Child.over
    rb, rc = vars(Base)["_vardelpy_reflector"], vars(Child)["_vardelpy_reflector"]
    assert isinstance(rb, vp.Reflector) and rb is not rc
