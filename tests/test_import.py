"""The import hook: Java classes through from-imports, everything else as Python's own import."""
import builtins
import importlib
import sys
import textwrap
import traceback

import pytest


@pytest.fixture
def hook_off(vp):
    """Runs a block with Python's own import in place, and puts the hook back afterwards."""
    class Off:
        def __enter__(self):
            vp.set_import_enabled(False)

        def __exit__(self, *exc):
            vp.set_import_enabled(True)
    return Off()


@pytest.fixture
def py_packages(tmp_path):
    """The Python packages com.vardel.test and com.vardel.test.imp, which are Java packages too."""
    files = {
        "com/__init__.py": "",
        "com/vardel/__init__.py": "",
        "com/vardel/test/__init__.py": "PY_NAME = 'python'\n",
        "com/vardel/test/imp/__init__.py": "from . import ImportLeaf as leaf_in_init\n",
        "com/vardel/test/imp/sibling.py": "VALUE = 'sibling'\n",
        "com/vardel/test/imp/mod.py": """\
            from . import ImportLeaf
            from .. import PY_NAME, ImportFixture
            from .sibling import VALUE
        """,
    }
    for path, text in files.items():
        f = tmp_path / path
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(textwrap.dedent(text))
    sys.path.insert(0, str(tmp_path))
    importlib.invalidate_caches()
    yield
    sys.path.remove(str(tmp_path))
    for name in [n for n in sys.modules if n == "com" or n.startswith("com.")]:
        del sys.modules[name]


TOP = {"__name__": "probe"}
IN_PACKAGE = {"__name__": "com.vardel.test.imp.mod", "__package__": "com.vardel.test.imp"}


def outcome(stmt, where):
    g = dict(where)
    try:
        exec(stmt, g)
    except Exception as e:
        return type(e), str(e)
    return {k: v for k, v in g.items() if k not in where and k != "__builtins__"}


@pytest.mark.parametrize("stmt, where", [
    ("import os", TOP),
    ("import os.path as p", TOP),
    ("from os import path, sep", TOP),
    ("import no_such_module_vdp", TOP),
    ("import java.lang", TOP),
    ("from java.lang import *", TOP),
    ("from java.lang import Nope", TOP),
    ("from os import no_such_name", TOP),
    ("from . import String", TOP),
    ("from . import sibling", IN_PACKAGE),
    ("from .sibling import VALUE", IN_PACKAGE),
    ("from .. import PY_NAME", IN_PACKAGE),
    ("from . import no_such_name", IN_PACKAGE),
    ("from ..... import String", IN_PACKAGE),
])
def test_same_as_without_the_hook(vp, hook_off, py_packages, stmt, where):
    assert builtins.__import__ is vp.import_override
    with_hook = outcome(stmt, where)
    with hook_off:
        without = outcome(stmt, where)
    assert with_hook == without


def test_from_import_of_java_classes(vp):
    from java.lang import String, Integer
    assert String is vp.jclass("java.lang.String")
    assert Integer is vp.jclass("java.lang.Integer")
    module = vp.import_override("java.lang", {}, {}, ("String",), 0)
    assert module.__name__ == "<java import hook>" and module.String is String
    assert "<java import hook>" not in sys.modules


def test_python_and_java_names_and_relative_imports(vp, py_packages):
    from com.vardel.test import PY_NAME, ImportFixture
    assert PY_NAME == "python"
    assert ImportFixture is vp.jclass("com.vardel.test.ImportFixture")
    from com.vardel.test.imp import mod, leaf_in_init
    leaf = vp.jclass("com.vardel.test.imp.ImportLeaf")
    assert leaf_in_init is leaf  # `from . import` in a package's __init__: its own package
    assert mod.ImportLeaf is leaf  # `from . import` in a module: the module's package
    assert mod.ImportFixture is ImportFixture and mod.PY_NAME == "python"  # `from ..`
    assert mod.VALUE == "sibling"


def test_partly_found_from_import(vp):
    with pytest.raises(ImportError, match="cannot import name 'Nope' from '<java import hook>'"):
        from java.lang import String, Nope  # noqa: F401


def only_for(name, fake, real):
    """A stand-in for import_original or jclass that leaves every other name to the real one:
    the hook stays live for the whole process while a test runs."""
    return lambda n, *a: fake(n, *a) if n == name else real(n, *a)


def test_saved_import_error_is_raised_unchanged(vp, monkeypatch):
    error = ModuleNotFoundError("from the original import")

    def failing(*args):
        raise error

    monkeypatch.setattr(vp, "import_original", only_for("vdp_probe", failing, vp.import_original))
    with pytest.raises(ModuleNotFoundError) as info:
        vp.import_override("vdp_probe", {}, {}, ("Missing",), 0)
    assert info.value is error
    # The original traceback is kept whole, down to the line that raised.
    assert traceback.extract_tb(error.__traceback__)[-1].name == "failing"


def test_other_errors_of_the_original_import_propagate(vp, monkeypatch):
    monkeypatch.setattr(vp, "import_original",
                        only_for("vdp_probe", lambda *a: 1 / 0, vp.import_original))
    with pytest.raises(ZeroDivisionError):
        vp.import_override("vdp_probe", {}, {}, ("String",), 0)


def test_set_import_enabled(vp):
    original = vp.import_original
    try:
        vp.set_import_enabled(False)
        assert builtins.__import__ is original
        with pytest.raises(ModuleNotFoundError, match="No module named 'java.lang'"):
            from java.lang import String  # noqa: F401
        vp.set_import_enabled(True)
        assert builtins.__import__ is vp.import_override
        from java.lang import String  # noqa: F401,F811
        # Switching off restores the import captured at load, whatever is in place now.
        builtins.__import__ = lambda *a: None
        vp.set_import_enabled(0)
        assert builtins.__import__ is original
    finally:
        vp.set_import_enabled(True)
    assert builtins.__import__ is vp.import_override


@pytest.fixture
def probe_hook(vp, monkeypatch):
    """import_override where the import of "vdp_probe" gives `sys` and every Java lookup of a
    name under "vdp_probe", "a" or "top" finds "found"; returns the names looked up."""
    looked_up = []
    monkeypatch.setattr(vp, "import_original", only_for("vdp_probe", lambda *a: sys,
                                                        vp.import_original))
    real_jclass = vp.jclass

    def jclass(name):
        if name.split(".")[0] in ("vdp_probe", "a", "top", ""):
            looked_up.append(name)
            return "found"
        return real_jclass(name)
    monkeypatch.setattr(vp, "jclass", jclass)
    return looked_up


@pytest.mark.parametrize("globals_, level, expected", [
    ({"__package__": "a.b"}, 1, "a.b.vdp_probe.Y"),
    ({"__package__": "a.b"}, 2, "a.vdp_probe.Y"),
    ({"__package__": None, "__name__": "a.b.c"}, 1, "a.b.vdp_probe.Y"),
    ({"__package__": None, "__name__": "a.b", "__path__": []}, 1, "a.b.vdp_probe.Y"),
    ({"__name__": "top"}, 1, ".vdp_probe.Y"),
    ({}, 0, "vdp_probe.Y"),
])
def test_java_lookup_package(vp, probe_hook, globals_, level, expected):
    module = vp.import_override("vdp_probe", globals_, None, ("Y", "path"), level)
    assert probe_hook == [expected]
    assert module.Y == "found" and module.path is sys.path


def test_resolve_name_errors(vp, probe_hook):
    with pytest.raises(TypeError, match="^__package__ not set to a string$"):
        vp.import_override("vdp_probe", {"__package__": 5}, None, ("Y",), 1)
    with pytest.raises(ValueError, match="^attempted relative import beyond top-level package$"):
        vp.import_override("vdp_probe", {"__package__": "a"}, None, ("Y",), 2)
    with pytest.raises(TypeError, match="^hasattr\\(\\): attribute name must be string$"):
        vp.import_override("vdp_probe", {}, None, (5,), 0)
    assert probe_hook == []


def test_hook_before_handover(subprocess_python):
    proc = subprocess_python("""
        import builtins
        original = builtins.__import__
        import java.vardelpy as vp
        assert builtins.__import__ is original and vp.import_original is original
        assert vp.import_override.__defaults__ == ({}, {}, None, 0)
        assert vp.import_override.__kwdefaults__ is None
        vp.set_import_enabled(True)
        try:
            from os import no_such_name
        except Exception as e:
            print(e)
        finally:
            vp.set_import_enabled(False)
    """)
    assert proc.stdout.strip() == "JVM not set"
