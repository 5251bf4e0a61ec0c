"""The checks that need every declaration of a run, the JDK's answers or the output directory."""

import os

from .proxygen_jdk import _ask_jdk
from .proxygen_read import _OBJECT, _OBJECT_METHODS, _STATIC_PROXY, _cut, _shown, _signature
from .proxygen_write import _temporary_name

# The kinds of checked exception that overrides of the methods of java.lang.Object may throw,
# where "clone" is CloneNotSupportedException or a subclass; the others may throw none.
_OBJECT_THROWS = {"clone": ("clone",), "finalize": ("clone", "checked")}


class _Refusal(Exception):
    """A declaration refused once every module is read."""

    def __init__(self, proxy, node, message):
        super().__init__(f"{proxy.filename}:{getattr(node, 'lineno', None) or 1}: {message}")


def _named_parts(proxy):
    """Each name that the source of a class holds, with its node and the message if refused."""
    yield proxy.node, [proxy.name], f"{_cut(proxy.name)!r} cannot be the name of a Java class"
    yield (proxy.package_node, proxy.package.split("."),
           f"package {_cut(proxy.package)!r} is not a Java package name")
    for member in proxy.methods:
        yield (member.func, [member.name],
               f"{_cut(member.name)!r} cannot be the name of a Java method")
    for java_type in proxy.types():
        yield (java_type.node, java_type.element.split("."),
               f"{_shown(java_type.node)!r} is not a Java type")


def _check_names_in_scope(proxy, proxies):
    """Refuses a simple name that would hide a package the class's source starts a name with.

    Java reads the first part of a qualified name as a type when a type of that name is in
    scope: the class itself, any class of its package, and the types of java.lang (checked
    with the JDK). Those of the package that this run knows are its classes and the types of
    that package that the declarations name.
    """
    in_package = {}
    for other in proxies:
        if other.package == proxy.package:
            in_package.setdefault(other.name,
                                  (other, other.node, f"class name {_cut(other.name)!r}"))
    prefix = proxy.package + "."
    for other in proxies:
        for java_type in other.types():
            if java_type.element.startswith(prefix):
                name = java_type.element[len(prefix):].split(".")[0]
                in_package.setdefault(name, (other, java_type.node, _cut(java_type.element)))
    for example, java_type in _qualified_names(proxy):
        first = example.split(".")[0]
        if first in in_package:
            other, node, what = in_package[first]
            raise _Refusal(other, node, f"{what} hides the package of {_cut(example)}, which "
                                        f"the source of {_cut(proxy.java_name)} names")


def _qualified_names(proxy):
    """The qualified names in the source of a class, each with the JavaType that gives it."""
    yield _OBJECT, None
    yield _STATIC_PROXY, None
    for java_type in proxy.types():
        yield java_type.element, java_type


def _check_packages(proxies):
    """Refuses a class and a package of the same name: Java cannot have both."""
    named = [(other, t) for other in proxies for t in other.types()]
    for proxy in proxies:
        name = proxy.java_name
        for other in proxies:
            if other.package == name or other.package.startswith(name + "."):
                raise _Refusal(proxy, proxy.node, f"class {_cut(name)} clashes with the package "
                                                  f"of {_cut(other.java_name)}")
        for other, java_type in named:
            if java_type.element.startswith(name + "."):
                raise _Refusal(proxy, proxy.node, f"class {_cut(name)} clashes with the "
                                                  f"package of {_cut(java_type.element)}")
            package = proxy.package
            if package == java_type.element or package.startswith(java_type.element + "."):
                raise _Refusal(proxy, proxy.package_node, f"package {_cut(package)!r} clashes "
                                                          f"with the class "
                                                          f"{_cut(java_type.element)}")


def _check_with_jdk(proxies):
    names = {part for proxy in proxies for _, parts, _ in _named_parts(proxy)
             for part in parts if not part.isascii()}
    supers = {proxy.extends.name for proxy in proxies if proxy.extends.node is not None}
    thrown = {t.name for proxy in proxies for member in proxy.constructors + proxy.methods
              for t in member.throws}
    jdk = _ask_jdk(sorted(names), sorted(supers), sorted(thrown))
    for proxy in proxies:
        for node, parts, message in _named_parts(proxy):
            if not all(part.isascii() or jdk.is_identifier(part) for part in parts):
                raise _Refusal(proxy, node, message)
        if jdk.reserves(proxy.package):
            raise _Refusal(proxy, proxy.package_node,
                           f"package {_cut(proxy.package)!r} belongs to a module of the JDK"
                           if jdk.packages is not None else
                           f"package {_cut(proxy.package)!r} is reserved for the JDK")
        for example, java_type in _qualified_names(proxy):
            first = example.split(".")[0]
            if java_type is not None and first == "java" and not jdk.has_type(example):
                raise _Refusal(proxy, java_type.node, f"{_cut(example)} cannot be a Java class: "
                                                      f"classes of java packages come only from "
                                                      f"the JDK, which has no such package")
            if java_type is not None and jdk.is_lang_type(first):
                meaning = (f"means java.lang.{first}" if jdk.lang_types is not None else
                           "may mean a type of java.lang")
                raise _Refusal(proxy, java_type.node, f"{_cut(example)} cannot be named in Java "
                                                      f"source: {first} {meaning} there")
        # A sealed type of the JDK permits only classes of the JDK.
        supertypes = [proxy.extends] + proxy.implements
        if ("non-sealed" in proxy.modifiers.split()
                and all(jdk.has_type(t.name) for t in supertypes)):
            raise _Refusal(proxy, proxy.node, f"static_proxy modifiers: 'non-sealed' needs a "
                                              f"sealed supertype that permits "
                                              f"{_cut(proxy.java_name)}, and no type of the JDK "
                                              f"does")
        for member in proxy.constructors + proxy.methods:
            for java_type in member.throws:
                if jdk.throwables.get(java_type.name) == "none":
                    raise _Refusal(proxy, java_type.node, f"{_cut(java_type.name)} is not a "
                                                          f"subclass of java.lang.Throwable")
        fixed = jdk.fixed_methods.get(proxy.extends.name, {})
        for member in proxy.methods:
            sig = f"{member.name}({','.join(t.name for t in member.params)})"
            if sig in fixed:
                kind, owner = fixed[sig]
                raise _Refusal(proxy, member.node, f"{_signature(proxy, member)} is {kind} in "
                                                   f"{owner}: it cannot be overridden")
            if (member.name,) + tuple(t.name for t in member.params) in _OBJECT_METHODS:
                allowed = _OBJECT_THROWS.get(member.name, ())
                for java_type in member.throws:
                    if jdk.throwables.get(java_type.name) in {"checked", "clone"} - set(allowed):
                        raise _Refusal(proxy, java_type.node,
                                       f"{_signature(proxy, member)} overrides {_OBJECT}."
                                       f"{_signature(proxy, member)}, which does not throw "
                                       f"{_cut(java_type.name)}")


def _path_limits(output):
    """The longest file name and path, in bytes, where the output goes."""
    probe = os.path.abspath(output)
    while not os.path.exists(probe) and os.path.dirname(probe) != probe:
        probe = os.path.dirname(probe)
    limits = []
    for name, default in (("PC_NAME_MAX", 255), ("PC_PATH_MAX", 4096)):
        try:
            limits.append(os.pathconf(probe, name))
        except (AttributeError, OSError, ValueError):
            limits.append(default)
    return limits


def _check_paths(proxy, output, name_max, path_max):
    for part in proxy.package.split("."):
        if len(os.fsencode(part)) > name_max:
            raise _Refusal(proxy, proxy.package_node,
                           f"package {_cut(proxy.package)!r} is too long for directory names "
                           f"of at most {name_max} bytes")
    # javac names the class file alike, with a longer suffix.
    if len(os.fsencode(proxy.name + ".class")) > name_max:
        raise _Refusal(proxy, proxy.node, f"class name {_cut(proxy.name)!r} is too long: its "
                                          f".class file name would exceed {name_max} bytes")
    # The temporary file beside the target has a name of its own length.
    file_name = proxy.name + ".java"
    longest = max(file_name, _temporary_name(), key=lambda n: len(os.fsencode(n)))
    path = os.path.join(output, *proxy.package.split("."), longest)
    if len(os.fsencode(path)) >= path_max:
        raise _Refusal(proxy, proxy.node, f"the path of {_cut(file_name)} is longer than the "
                                          f"{path_max} bytes a path may have")

