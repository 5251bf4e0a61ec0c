"""The bootstrap: the classes reflection needs, and the classes registered by simple name."""
import java.vardelpy as vp

BOOT_NAMES = ["JavaObject", "Reflector", "Class", "Modifier", "Method", "Field", "Constructor",
              "Cloneable", "Serializable"]
REGISTERED = {"Throwable": "java.lang.Throwable",
              "ClassNotFoundException": "java.lang.ClassNotFoundException",
              "NoClassDefFoundError": "java.lang.NoClassDefFoundError",
              "InvocationTargetException": "java.lang.reflect.InvocationTargetException"}


def test_before_handover(subprocess_python):
    proc = subprocess_python("""
        import java.vardelpy as vp
        for name in %r:
            assert not hasattr(vp, name), name
        for name in %r:
            assert getattr(vp, name) is None, name
        print("ok")
    """ % (BOOT_NAMES, list(REGISTERED)))
    assert proc.stdout.strip() == "ok"


def test_stand_alone_start(subprocess_python):
    # vardelpy_init in a plain process runs the whole handover, bootstrap included.
    proc = subprocess_python("""
        import java.vardelpy as vp
        vp.vardelpy_init()
        String = vp.jclass("java.lang.String")
        print(String("abc").length(), vp.Throwable.__name__)
    """)
    assert proc.stdout.split() == ["3", "Throwable"]


def test_boot_classes(jvm):
    for name in BOOT_NAMES:
        assert isinstance(getattr(vp, name), vp.JavaClass)
    for name, java_name in REGISTERED.items():
        assert getattr(vp, name) is vp.jclass(java_name)
    assert vp.jclass("java.lang.Class") is vp.Class
    assert vp.JavaObject.__name__ == "Object" and vp.JavaObject.__module__ == "java.lang"
    assert vp.JavaObject.__bases__ == (object,)


def test_fixed_bases(jvm):
    R = vp.jclass
    ae, ao = R("java.lang.reflect.AnnotatedElement"), R("java.lang.reflect.AccessibleObject")
    member, gd = R("java.lang.reflect.Member"), R("java.lang.reflect.GenericDeclaration")
    assert vp.Method.__bases__ == (ao, gd, member)
    assert vp.Constructor.__bases__ == (ao, gd, member)
    assert vp.Field.__bases__ == (ao, member)
    assert vp.Class.__bases__ == (ae, gd, vp.JavaObject)
    assert ao.__bases__ == (ae, vp.JavaObject)


def test_hand_declared_methods(jvm):
    assert vp.Modifier.isStatic(8) and vp.Modifier.isFinal(16) and vp.Modifier.isAbstract(1024)
    assert not vp.Modifier.isStatic(1)
    String = vp.jclass("java.lang.String")
    klass = String.getClass()
    assert isinstance(klass, vp.Class)
    assert klass.getName() == "java.lang.String"
    reflector = vp.Reflector.newInstance(klass)
    assert [m.getName() for m in reflector.getMethods("length")] == ["length"]
    assert reflector.getField("noSuchField") is None
    # Members beyond the hand-declared ones are reflected as for any class.
    assert klass.isInterface() is False


def test_throwable_registration(jvm):
    T = vp.Throwable
    assert issubclass(T, vp.JavaObject) and issubclass(T, Exception)
    assert vars(T)["__str__"] is vp.Throwable_str
    assert T.__bases__[-1] is Exception
    proxies = [n for n in ("DynamicProxy", "StaticProxy") if getattr(vp, n, None) is not None]
    for name in proxies:
        assert vars(getattr(vp, name))["__init__"] is getattr(vp, name + "_init")
