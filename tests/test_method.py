"""JavaMethod: declaration, binding and the call paths."""
import pytest


@pytest.fixture(scope="module")
def MF(vp):
    return vp.jclass("com.vardel.test.MethodFixture")


@pytest.fixture
def mf(MF):
    return MF(41)


# ---- declaration ----

def test_method_from_descriptor(vp, String):
    m = vp.JavaMethod(String, "length", "()I")
    assert repr(m) == "<JavaMethod int java.lang.String.length()>"
    assert m(String("abc")) == 3
    static = vp.JavaMethod(String, "valueOf", "(I)Ljava/lang/String;", static=True)
    assert repr(static) == "<JavaMethod static java.lang.String java.lang.String.valueOf(int)>"
    assert static(12) == "12"


@pytest.mark.parametrize("definition, error, text", [
    ("(Q)V", ValueError, "Invalid type code 'Q' in definition '(Q)V'"),
    ("([)V", IndexError, None),
    ("(Ljava/lang/String)V", ValueError, None),
    ("(I)V)", ValueError, None),
    ("(I", ValueError, None),
    ("I)V", AssertionError, None),
])
def test_bad_descriptor(vp, String, definition, error, text):
    with pytest.raises(error) as info:
        vp.JavaMethod(String, "x", definition)
    if text:
        assert str(info.value) == text


def test_constructor_and_lookup_failures(vp, String, MF):
    ctor = vp.JavaMethod(MF, "<init>", "(I)V")
    assert repr(ctor) == "<JavaMethod void com.vardel.test.MethodFixture.<init>(int)>"
    ref = ctor(7)  # called directly, a constructor gives the reference, not a wrapper
    assert isinstance(ref, vp.GlobalRef)
    assert MF(instance=ref).value == 7
    with pytest.raises(vp.jclass("java.lang.NoSuchMethodError")):
        vp.JavaMethod(String, "nothing", "()V")
    with pytest.raises(TypeError, match="Cannot convert NoneType to java.vardelpy.JNIRef"):
        vp.JavaMethod(type("C", (), {"_vardelpy_j_klass": None}), "x", "()V")


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, r"__init__\(\) takes exactly 3 positional arguments \(2 given\)"),
    (("()I", True), {}, r"takes exactly 3 positional arguments \(4 given\)"),
    (("()I",), {"static_": True}, "got an unexpected keyword argument 'static_'"),
    (("()I",), {"name": "x"}, "got multiple values for keyword argument 'name'"),
])
def test_declaration_arguments(vp, String, args, kwargs, text):
    # The flags are keyword-only; the messages are those of the module's other constructors.
    with pytest.raises(TypeError, match=text):
        vp.JavaMethod(String, "length", *args, **kwargs)


def test_unusable_method_is_refused(vp, String):
    # Neither a never-initialised method nor one whose lookup failed may reach JNI.
    with pytest.raises(TypeError, match="not initialised"):
        vp.JavaMethod.__new__(vp.JavaMethod)()
    m = vp.JavaMethod(String, "length", "()I")
    with pytest.raises(vp.jclass("java.lang.NoSuchMethodError")):
        m.__init__(String, "length", "()J")
    with pytest.raises(TypeError, match="not initialised"):
        m(String("abc"))


def test_varargs_declaration(vp, String):
    String.format  # reflect it
    decls = repr(String.__dict__["format"])
    assert ("static java.lang.String java.lang.String.format(java.lang.String, "
            "java.lang.Object...)") in decls
    m = vp.JavaMethod(String, "valueOf", "(I)Ljava/lang/String;", static=True, varargs=True)
    with pytest.raises(AssertionError):
        repr(m)


# ---- binding ----

def test_binding(vp, String, MF):
    s = String("abc")
    assert String.length is String.length
    assert s.length is not s.length
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        s.length(x=1)
    # getClass through a class gives that class's Class object; through an instance, the object's.
    assert String.getClass().getName() == "java.lang.String"
    assert vp.jclass("java.lang.Object").getClass().getName() == "java.lang.Object"
    assert s.getClass().getName() == "java.lang.String"
    with pytest.raises(TypeError):
        String.getClass(s)


def test_virtual_and_nonvirtual_calls(vp, MF):
    Base = vp.jclass("com.vardel.test.MethodFixture$Base")
    d = MF.derivedAsBase()
    assert type(d).__name__ == "MethodFixture$Derived"
    assert d.who() == "Derived"
    assert Base.who(d) == "Base"  # non-virtual: the implementation of the class called through
    assert Base.who(d, virtual=True) == "Derived"
    assert vp.cast(Base, d).who() == "Derived"  # a view calls virtually


def test_abstract_method(vp, MF):
    Shape = vp.jclass("com.vardel.test.MethodFixture$Shape")
    sq = vp.jclass("com.vardel.test.MethodFixture$Square")(2.0)
    with pytest.raises(NotImplementedError) as info:
        Shape.area(sq)
    assert str(info.value) == ("com.vardel.test.MethodFixture$Shape.area is abstract and "
                               "cannot be called")
    assert Shape.area(sq, virtual=True) == 4.0
    assert vp.cast(Shape, sq).area() == 4.0
    assert sq.area() == 4.0


# ---- calls ----

@pytest.mark.parametrize("name, expected", [
    ("retZ", True), ("retB", -7), ("retC", "\u00e9"), ("retS", -300), ("retI", 41),
    ("retJ", 1 << 40), ("retF", 1.5), ("retD", 2.25), ("retString", "text"),
    ("retNull", None), ("retInteger", 5), ("retV", None),
])
def test_results(mf, name, expected):
    r = getattr(mf, name)()
    assert r == expected and type(r) is type(expected)


def test_object_results_keep_one_wrapper(vp):
    SB = vp.jclass("java.lang.StringBuilder")
    sb = SB("a")
    assert sb.append("b") is sb and sb.append(7) is sb and str(sb) == "ab7"
    al = vp.jclass("java.util.ArrayList")()
    al.add(sb)
    al.add(al)
    assert al.get(0) is sb and al.get(1) is al


def test_unbound_and_count_errors(String, mf, MF):
    s = String("abc")
    assert String.length(s) == 3
    with pytest.raises(TypeError) as info:
        String.length()
    assert str(info.value) == ("Unbound method java.lang.String.length must be called with "
                               "java.lang.String instance as first argument (got nothing instead)")
    with pytest.raises(TypeError, match=r"\(got int instance instead\)"):
        String.length(5)
    with pytest.raises(TypeError) as info:
        mf.add(1, 2, 3)
    assert str(info.value) == "com.vardel.test.MethodFixture.add takes 2 arguments (3 given)"
    with pytest.raises(TypeError, match=r"MethodFixture.fail takes 1 argument \(0 given\)$"):
        MF.fail()


def test_argument_conversion_errors(vp, mf, MF):
    with pytest.raises(TypeError, match="Cannot convert str object to int"):
        mf.add("x", 1)
    with pytest.raises(TypeError, match="Cannot convert NoneType object to int"):
        mf.add(None, 1)
    with pytest.raises(OverflowError):
        mf.add(1 << 40, 1)
    with pytest.raises(vp.jclass("java.lang.IllegalStateException"), match="boom"):
        MF.fail("boom")
    assert mf.add(2, 3) == 5  # nothing left behind by the failures


@pytest.mark.parametrize("args, expected", [
    (("-",), "0:"),
    (("-", "a"), "1:a"),
    (("-", "a", "b"), "2:a-b"),
    (("-", ["b", "c"]), "2:b-c"),
    (("-", None), "null"),
])
def test_variable_arity(MF, args, expected):
    assert MF.join(*args) == expected


def test_variable_arity_too_few(MF):
    with pytest.raises(TypeError) as info:
        MF.join()
    assert str(info.value) == ("com.vardel.test.MethodFixture.join takes at least 1 argument "
                               "(0 given)")


def test_output_arguments(vp, MF):
    values = [1, 2, 3]
    MF.doubleAll(values)
    assert values == [2, 4, 6]
    frozen = (1, 2)
    MF.doubleAll(frozen)  # refuses slice assignment: left alone, no error
    assert frozen == (1, 2)
    arr = vp.jarray("I")([5])
    MF.doubleAll(arr)  # changed in place by Java, not copied
    assert list(arr) == [10]
    empty = []
    MF.doubleAll(empty)
    assert empty == []
    words = ["a", "b"]
    MF.upper(words)
    assert words == ["A", "B"]


def test_receiver_reference_checks(vp, MF):
    # Wrappers bound by hand, before set_this would bind them.
    def bound_to(ref):
        obj = MF.__new__(MF)
        obj._vardelpy_this = ref
        obj._vardelpy_real_obj = None
        return obj

    with pytest.raises(TypeError, match="Cannot convert NoneType to java.vardelpy.JNIRef"):
        bound_to(None).retI()
    with pytest.raises(vp.jclass("java.lang.NullPointerException")):
        bound_to(vp.LocalRef()).retI()  # Java null: Java's own answer, not a crash


@pytest.fixture
def with_proxy(vp, monkeypatch):
    # Method.invoke serves objects of java.lang.reflect.Proxy classes once the module knows the
    # Proxy class; bind it here when the proxy component has not.
    if vp.__dict__.get("Proxy") is None:
        monkeypatch.setattr(vp, "Proxy", vp.jclass("java.lang.reflect.Proxy"), raising=False)
    return vp.jclass("com.vardel.test.ConversionFixture")


def test_proxy_objects_called_through_invoke(vp, with_proxy):
    g = with_proxy.greeter()
    assert g.greet("ab", 2) == "abab"
    # The route goes by the reflected Method: one declared from a descriptor has none to invoke.
    declared = vp.JavaMethod(type(g), "greet", "(Ljava/lang/String;I)Ljava/lang/String;")
    with pytest.raises(AttributeError, match="invoke"):
        declared(g, "ab", 2)
    assert g.scale(1.5) == 3.0
    assert g.nothing(None) == "null"
    with pytest.raises(OverflowError, match="value too large to convert to float"):
        g.scale(1e39)  # tested before boxing, as the direct path tests it
    with pytest.raises(vp.jclass("java.lang.IllegalArgumentException"), match="no greeting"):
        with_proxy.failingGreeter().greet("x", 1)


def test_proxy_route_follows_the_proxy_global(vp, with_proxy, monkeypatch):
    # A method declared from a descriptor has no reflected Method: the invoke route fails on it,
    # the direct route calls it. Each call reads the global anew, whatever an earlier call saw.
    g = with_proxy.greeter()
    declared = vp.JavaMethod(type(g), "greet", "(Ljava/lang/String;I)Ljava/lang/String;")
    proxy = vp.Proxy
    for bound, routed in [(proxy, True), (None, False), (proxy, True),
                          (vp.jclass("java.lang.String"), False), (proxy, True)]:
        monkeypatch.setattr(vp, "Proxy", bound)
        if routed:
            with pytest.raises(AttributeError, match="invoke"):
                declared(g, "ab", 2)
        else:
            assert declared(g, "ab", 2) == "abab"


def test_calls_release_the_interpreter_lock(vp):
    import threading
    import time
    Basic = vp.jclass("com.vardel.test.Basic")
    Basic.sleepMillis(1)
    threads = [threading.Thread(target=Basic.sleepMillis, args=(300,)) for _ in range(4)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.monotonic() - start < 1.0  # the four sleeps overlapped
