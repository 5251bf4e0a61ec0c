"""Module start-up: what exists before any virtual machine, and the function type."""
import threading

import pytest

import java.vardelpy as vp


def test_pre_handover_state(subprocess_python):
    proc = subprocess_python("""
        import threading
        import java.vardelpy as vp
        assert getattr(vp, "Throwable", None) is None
        assert not hasattr(vp, "JavaObject")
        assert vp.detach() is None
        assert threading.Thread._bootstrap_inner is vp.Thread_bootstrap_inner
        for make in (lambda: vp.VDPEnv(), lambda: hash(vp.GlobalRef()),
                     lambda: vp.GlobalRef() == vp.LocalRef()):
            try:
                make()
            except Exception as e:
                assert str(e) == "JVM not set", e
            else:
                raise AssertionError("no error")
        # A thread that ends before any handover ends normally.
        t = threading.Thread(target=lambda: None)
        t.start(); t.join()
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_second_init_returns_same_module(subprocess_python):
    subprocess_python("""
        import importlib.util, sys
        import java.vardelpy as vp
        found = importlib.util.find_spec("java.vardelpy")
        again = found.loader.create_module(found)
        assert again is vp
    """)


def test_module_tables():
    assert vp.__all__ == ["vardelpy_init", "detach", "cast", "jclass", "dynamic_proxy",
                          "static_proxy", "constructor", "method", "Override", "jarray",
                          "set_import_enabled"]
    capi = list(vp.__pyx_capi__)
    order = ["j2p", "j2p_string", "j2p_pyobject", "p2j", "p2j_string", "p2j_pyobject",
             "box_sig", "set_jvm"]
    assert capi == [k for k in order if k in capi]
    assert "set_jvm" in capi
    for t in (vp.JNIRef, vp.GlobalRef, vp.LocalRef, vp.WeakRef):
        assert type(vars(t)["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert vp.Thread_bootstrap_inner_original is not vp.Thread_bootstrap_inner
    assert threading.Thread._bootstrap_inner is vp.Thread_bootstrap_inner
    assert vp.b_i == "_bootstrap_inner"


# The module attributes in the order of start-up: the table of C functions, the extension types,
# then what each component's body binds.
BODY_ORDER = """
    __pyx_capi__ JNIRef GlobalRef LocalRef WeakRef VDPEnv JavaMember JavaSimpleMember JavaField
    JavaMethod JavaMultipleMethod
    Thread OrderedDict os sys java six __all__ Thread_bootstrap_inner b_i
    Thread_bootstrap_inner_original
    cast NoneCast none_cast_dict native_str crash crash_jni
    jni_sig
    traceback Throwable_str Throwable
    platform config detach
    chain re INT_TYPES FLOAT_TYPES NUMERIC_TYPES PRIMITIVE_TYPES UNBOX_METHODS ARRAY_CONVERSIONS
    JCHAR_ENCODING check_range_float32 check_range_char
    cmp_to_key groupby keyword RLock WeakValueDictionary ClassNotFoundException
    NoClassDefFoundError InvocationTargetException jclass JavaClass EXTRA_RESERVED_WORDS
    PyProxy PROXY_BASE_NAME ProxyClass Proxy PyInvocationHandler dynamic_proxy DynamicProxyClass
    DynamicProxy_init DynamicProxy PyCtorMarker static_proxy StaticProxyClass StaticProxy_init
    StaticProxy constructor method Override
    itertools jarray ArrayClass JavaArray
    ModuleType builtins import_original set_import_enabled import_override ASSET_PREFIX AssetFile
    AssetFile_get_stream InvalidAssetPathError
    vardelpy_init
""".split()


def test_module_body_order():
    # Names the bootstrap binds later come last, and rebinding keeps a name's place.
    assert [n for n in vars(vp) if n in BODY_ORDER] == BODY_ORDER
    for name in ("pending_global_classes", "none_cast_table", "getName_method", "java_vm"):
        assert not hasattr(vp, name)


def test_function_attributes():
    f = vp.detach
    assert f.__module__ == "java.vardelpy"
    assert f.__name__ == "detach" and f.__qualname__ == "detach"
    assert f.__doc__.startswith("Detaches the current thread from the Java VM. This is done")
    assert f.__doc__.endswith("including most versions of Android.\n    ")
    assert "\n    created via the :any:`threading` module." in f.__doc__


def test_function_binds_as_method():
    class Holder:
        s = vp.native_str

    h = Holder()
    with pytest.raises(AssertionError):
        h.s()  # bound: receives the instance, which is neither str nor bytes
    assert Holder.s is vp.native_str
    assert vp.native_str(b"caf\xc3\xa9") == "café"
    text = "x"
    assert vp.native_str(text) is text


def test_function_reads_globals_at_call_time():
    seen = []

    def run():
        # On a thread of its own: the call detaches the calling thread from the JVM, and the
        # thread's own bootstrap reads the same global.
        original = vp.Thread_bootstrap_inner_original
        vp.Thread_bootstrap_inner_original = seen.append
        try:
            seen.append(vp.Thread_bootstrap_inner("me"))
        finally:
            vp.Thread_bootstrap_inner_original = original

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert seen == ["me", None]


def test_function_argument_errors():
    with pytest.raises(TypeError, match=r"detach\(\) takes 0 positional arguments but 1 was given"):
        vp.detach(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        vp.native_str("a", x=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 's'"):
        vp.native_str()


class Keyword(str):
    """A keyword that is not the interned parameter name: it matches by its text."""


def test_keywords_match_by_text():
    assert vp.native_str(**{Keyword("s"): "a"}) == "a"
    with pytest.raises(TypeError, match="got multiple values for argument 's'"):
        vp.native_str("a", **{Keyword("s"): "b"})
    vp.JavaMember(**{Keyword("cls"): int, Keyword("name"): "x"})
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'cls'"):
        vp.JavaMember(int, **{Keyword("cls"): int, Keyword("name"): "x"})


def test_keyword_only_parameter_without_default():
    saved = vp.constructor.__kwdefaults__
    vp.constructor.__kwdefaults__ = {"modifiers": "public"}
    try:
        with pytest.raises(TypeError, match=r"^constructor\(\) missing 1 required keyword-only "
                                            "argument: 'throws'$"):
            vp.constructor([])
        assert vp.constructor([], throws=None)
    finally:
        vp.constructor.__kwdefaults__ = saved


def test_missing_global_raises_name_error():
    original = vp.Thread_bootstrap_inner_original
    del vp.Thread_bootstrap_inner_original
    try:
        with pytest.raises(NameError, match="name 'Thread_bootstrap_inner_original' is not defined"):
            vp.Thread_bootstrap_inner(None)
    finally:
        vp.Thread_bootstrap_inner_original = original


def test_failed_init_leaves_no_module(subprocess_python):
    # The package's config cannot be imported: the import fails and can be retried.
    subprocess_python("""
        import sys, importlib
        import java
        sys.modules["java.config"] = None
        try:
            import java.vardelpy
        except ImportError:
            pass
        else:
            raise AssertionError("imported")
        assert "java.vardelpy" not in sys.modules
        del sys.modules["java.config"]
        import threading
        first = threading.Thread._bootstrap_inner
        import java.vardelpy as vp
        assert threading.Thread._bootstrap_inner is vp.Thread_bootstrap_inner
        # The retried init keeps the real original, not its own earlier patch.
        assert getattr(vp.Thread_bootstrap_inner_original, "__module__", "") == "threading"
    """)


@pytest.mark.crashes
@pytest.mark.parametrize("func", ["crash", "crash_jni"])
def test_crash_ends_process(subprocess_python, func):
    code = """
        import sys
        sys.path.insert(0, %r)
        import conftest
        import java.vardelpy as vp
        if %r == "crash_jni":
            conftest.start_session_jvm()
        vp.%s()
        print("survived")
    """ % (__import__("os").path.dirname(__file__), func, func)
    proc = subprocess_python(code, check=False)
    assert proc.returncode != 0
    assert "survived" not in proc.stdout


def test_crash_jni_without_jvm(subprocess_python):
    subprocess_python("""
        import java.vardelpy as vp
        try:
            vp.crash_jni()
        except Exception as e:
            assert str(e) == "JVM not set"
        else:
            raise AssertionError("crash_jni returned")
    """)
