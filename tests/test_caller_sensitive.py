"""JDK methods that look at their caller see a bridge class, loaded with the class path."""
import pytest

import java.vardelpy as vp


@pytest.fixture(scope="module")
def app_loader(jvm):
    return vp.jclass("com.vardel.python.Python").getClass().getClassLoader()


@pytest.mark.parametrize("call, check", [
    (lambda: vp.jclass("java.lang.Class").forName("com.vardel.test.MendsFixture"),
     lambda r: r.getName() == "com.vardel.test.MendsFixture"),
    (lambda: vp.jclass("java.util.logging.Logger").getLogger("app"),
     lambda r: r.getName() == "app"),
    (lambda: vp.jclass("java.lang.System").getLogger("app"),
     lambda r: r.getName() == "app"),
    (lambda: vp.jclass("java.util.ResourceBundle").getBundle("com.vardel.test.MendsMessages"),
     lambda r: r.getString("greeting") == "hello from the test jar"),
    (lambda: vp.jclass("java.sql.DriverManager").getConnection("jdbc:vardeltest:main"),
     lambda r: r.toString() == "jdbc:vardeltest:main"),
], ids=["Class.forName", "Logger.getLogger", "System.getLogger", "ResourceBundle.getBundle",
        "DriverManager.getConnection"])
def test_class_path_reached(jvm, call, check):
    assert check(call())


def test_service_loader_finds_registered_service(jvm):
    ServiceLoader = vp.jclass("java.util.ServiceLoader")
    found = ServiceLoader.load(vp.jclass("java.sql.Driver")).iterator()
    names = []
    while found.hasNext():
        names.append(found.next().getClass().getName())
    assert "com.vardel.test.MendsDriver" in names


def test_lookup_belongs_to_bridge_class(app_loader):
    lookup = vp.jclass("java.lang.invoke.MethodHandles").lookup()
    assert lookup.lookupClass().getClassLoader().equals(app_loader)


def test_thrown_exception_is_itself(jvm):
    # Not wrapped in the InvocationTargetException of the reflective call.
    with pytest.raises(vp.ClassNotFoundException, match="no.such.Klass"):
        vp.jclass("java.lang.Class").forName("no.such.Klass")


def test_instance_method_and_primitive_arguments(app_loader):
    # Class.forName(String, boolean, ClassLoader) and ClassLoader.loadClass go the same way.
    Class = vp.jclass("java.lang.Class")
    cls = Class.forName("com.vardel.test.MendsFixture", False, app_loader)
    assert cls.getName() == "com.vardel.test.MendsFixture"
    assert Class.forName("java.lang.String").getMethod("length").getName() == "length"
