"""Writes the Java source of the static proxy classes that Python modules declare.

Usage: ``python3 -m java.proxygen [--path DIR]... --output DIR MODULE...``

Each MODULE (``pkg.mod`` is ``pkg/mod.py`` or ``pkg/mod/__init__.py`` under one of the ``--path``
directories, by default the current directory) is read with Python's own parser; it is never
imported. Every module-level class statement whose first base
is a call of ``static_proxy`` becomes ``OUTPUT/<package as folders>/<ClassName>.java``, and the
path of each file written is printed. A declaration that cannot be read, or whose Java source
would not compile or load, stops the run with exit status 2 and one message "FILE:LINE: what is
wrong" on stderr; then no file is written.

The classes that the declarations name are not read: a declaration that does not fit them (an
interface method left out, an override of a method that the superclass lacks) is left to javac.
What the JDK decides is asked, once the declarations are read, of the JDK that ``JAVA_HOME``
names, else of the ``java`` on the PATH, in one run of a small program in the bridge's jar: the
packages of its modules, which names it takes as identifiers, the types of java.lang, the final
and static methods of a superclass of the JDK and which thrown types are checked. No virtual
machine is needed: when no JDK answers, the JDK's package prefixes, the letters and digits of
Unicode 3.2 and the throwables that the language fixes stand in.
"""

import argparse
import ast
import os
import re
import secrets
import shutil
import subprocess
import sys
import unicodedata

# Only for the names of the primitive types: the package starts nothing when imported.
import java
from java import config

_BRIDGE = "com.vardel.python"
_OBJECT = "java.lang.Object"
_STATIC_PROXY = f"{_BRIDGE}.StaticProxy"

# Python name of each primitive class of the package ("jint") to its Java name ("int").
_PRIMITIVES = {cls.__name__: cls.name for cls in java.primitives_by_name.values()}
_PRIMITIVE_TYPES = frozenset(_PRIMITIVES.values())

_BOXES = {
    "boolean": "java.lang.Boolean", "byte": "java.lang.Byte", "char": "java.lang.Character",
    "short": "java.lang.Short", "int": "java.lang.Integer", "long": "java.lang.Long",
    "float": "java.lang.Float", "double": "java.lang.Double",
}

_JAVA_KEYWORDS = frozenset("""
    abstract assert boolean break byte case catch char class const continue default do double
    else enum extends final finally float for goto if implements import instanceof int interface
    long native new package private protected public return short static strictfp super switch
    synchronized this throw throws transient try void volatile while true false null _
""".split())

# Contextual words that Java refuses as the name of a class.
_RESTRICTED_TYPE_NAMES = frozenset(("var", "yield", "record", "sealed", "permits"))

_ASCII_IDENTIFIER = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]*")

# The general categories of Character.isJavaIdentifierStart and isJavaIdentifierPart. The
# characters that Java ignores inside identifiers (format and control characters) are refused.
_START_CATEGORIES = frozenset(("Lu", "Ll", "Lt", "Lm", "Lo", "Nl", "Sc", "Pc"))
_PART_CATEGORIES = _START_CATEGORIES | {"Nd", "Mn", "Mc"}

# Package prefixes of the JDK's modules, for when no JDK can be asked.
_JDK_PREFIXES = ("java", "javax", "jdk", "sun", "com.sun", "org.w3c", "org.xml", "org.ietf",
                 "org.jcp", "netscape")

_MODIFIER_WORDS = frozenset("""
    public protected private abstract static final transient volatile synchronized native
    strictfp default sealed non-sealed
""".split())
_ACCESS = ("public", "protected", "private")

# The modifiers that each declaration takes: Python and Java must be able to instantiate the
# class, and every member has a body that calls Python on this object.
_ALLOWED_MODIFIERS = {
    "class": frozenset(("public", "final", "strictfp", "non-sealed")),
    "constructor": frozenset(_ACCESS),
    "method": frozenset(_ACCESS + ("final", "synchronized", "strictfp")),
}
_MODIFIER_REASONS = {
    ("class", "abstract"): ": Python and Java must be able to instantiate it",
    ("class", "sealed"): ": the generated source permits no subclass",
    ("method", "abstract"): ": the generated method has a body",
    ("method", "native"): ": the generated method has a body",
    ("method", "static"): ": the generated method calls Python on this object",
}

# The methods of java.lang.Object by signature: None for a final one, else the return type that
# an override must have (None: any reference type) and whether it may be protected.
_OBJECT_METHODS = {
    ("getClass",): None, ("notify",): None, ("notifyAll",): None, ("wait",): None,
    ("wait", "long"): None, ("wait", "long", "int"): None,
    ("hashCode",): ("int", False), ("equals", _OBJECT): ("boolean", False),
    ("toString",): ("java.lang.String", False), ("clone",): (None, True),
    ("finalize",): ("void", True),
}

# The kinds of checked exception that overrides of the methods of java.lang.Object may throw,
# where "clone" is CloneNotSupportedException or a subclass; the others may throw none.
_OBJECT_THROWS = {"clone": ("clone",), "finalize": ("clone", "checked")}

# Throwables whose kind the language fixes, for when no JDK can be asked.
_THROWABLE_KINDS = {
    "java.lang.Throwable": "checked", "java.lang.Exception": "checked",
    "java.lang.RuntimeException": "unchecked", "java.lang.Error": "unchecked",
    "java.lang.CloneNotSupportedException": "clone",
}

# Limits of the class file: a constant string holds at most this many bytes of its UTF-8, and
# the parameters of a method, this one included, take at most 255 slots.
_MAX_CONSTANT = 65535
_MAX_SLOTS = 255


class DeclarationError(Exception):
    """A declaration the generator cannot read; ``node`` gives the line."""

    def __init__(self, node, message):
        super().__init__(message)
        self.lineno = getattr(node, "lineno", None) or 1


class JavaType:
    """A Java type as written in the generated source."""

    __slots__ = ("name", "primitive", "node")

    def __init__(self, name, primitive=False, node=None):
        self.name = name            # "int", "java.lang.String", "int[][]"...
        self.primitive = primitive  # a primitive type itself, not an array of one
        self.node = node            # the name in the declaration, None for one implied

    @property
    def is_class(self):
        return not self.primitive and not self.name.endswith("[]")

    @property
    def element(self):
        """The name without array brackets."""
        return self.name.replace("[]", "")

    @property
    def names_class(self):
        """Whether the type is, or is an array of, a class."""
        return self.element not in _PRIMITIVE_TYPES

    @property
    def cast(self):
        """The cast that turns the Object that a call returns into a value of this type."""
        return _BOXES[self.name] if self.primitive else self.name


class Member:
    """One declared Java constructor (``returns`` None) or method."""

    __slots__ = ("name", "returns", "params", "modifiers", "throws", "override", "node", "func")

    def __init__(self, name, returns, params, modifiers, throws, override, node=None,
                 func=None):
        self.name, self.returns, self.params = name, returns, params
        self.modifiers, self.throws, self.override = modifiers, throws, override
        self.node, self.func = node, func  # the decorator and the function it decorates

    def types(self):
        return ([self.returns] if self.returns else []) + self.params + self.throws


class ProxyClass:
    """One static proxy class statement, read."""

    def __init__(self, name, module, package, modifiers, extends, implements, node,
                 package_node):
        self.name, self.module, self.package = name, module, package
        self.modifiers, self.extends, self.implements = modifiers, extends, implements
        self.node, self.package_node = node, package_node
        self.filename = None
        self.constructors = []
        self.methods = []

    @property
    def java_name(self):
        return self.package + "." + self.name

    def types(self):
        """The types that the declaration names, with the node that names each."""
        found = [self.extends] + self.implements
        for member in self.constructors + self.methods:
            found += member.types()
        return [t for t in found if t.node is not None and t.names_class]


# ---- reading declarations ------------------------------------------------------------------

def _callee(node):
    """The last name of what a call calls (``method`` of ``vardelpy.method(...)``), or None."""
    func = node.func if isinstance(node, ast.Call) else None
    if isinstance(func, ast.Name):
        return func.id
    if isinstance(func, ast.Attribute):
        return func.attr
    return None


def _bind(call, func, params, keyword_only=(), required=(), varargs=False):
    """Maps parameter names to the argument nodes of ``call`` as Python's binding would.

    Returns the mapping and the positional arguments left for ``*varargs``.
    """
    for arg in call.args:
        if isinstance(arg, ast.Starred):
            raise DeclarationError(arg, f"{func}() arguments must be written out, not unpacked")
    if len(call.args) > len(params) and not varargs:
        raise DeclarationError(call, f"{func}() takes {len(params)} positional "
                                     f"argument{'s' if len(params) != 1 else ''}, "
                                     f"but {len(call.args)} were given")
    bound = dict(zip(params, call.args))
    for kw in call.keywords:
        if kw.arg is None:
            raise DeclarationError(kw.value, f"{func}() arguments must be written out, "
                                             f"not unpacked")
        if kw.arg not in params and kw.arg not in keyword_only:
            raise DeclarationError(kw.value, f"{func}() got an unexpected keyword argument "
                                             f"'{kw.arg}'")
        if kw.arg in bound:
            raise DeclarationError(kw.value, f"{func}() got multiple values for argument "
                                             f"'{kw.arg}'")
        bound[kw.arg] = kw.value
    for name in required:
        if name not in bound:
            raise DeclarationError(call, f"{func}() missing required argument '{name}'")
    return bound, call.args[len(params):]


def _shown(node):
    """Source text of an expression for a message, cut short."""
    try:
        text = ast.unparse(node)
    except RecursionError:
        text = "..."
    return _cut(text)


def _cut(text):
    return text if len(text) <= 60 else text[:57] + "..."


def _is_none(node):
    return isinstance(node, ast.Constant) and node.value is None


def _string(node, what):
    if not (isinstance(node, ast.Constant) and isinstance(node.value, str)):
        raise DeclarationError(node, f"{what} must be a string literal")
    return node.value


def _modifiers(node, what, place):
    """The modifier words of a declaration's ``modifiers``, checked for that place."""
    if node is None:
        return "public"
    text = _string(node, what)
    words = [word for word in text.split(" ") if word]
    if not all(word in _MODIFIER_WORDS for word in words):
        raise DeclarationError(node, f"{what} must be Java modifiers separated by spaces, "
                                     f"not {_cut(text)!r}")
    for i, word in enumerate(words):
        if word in words[:i]:
            raise DeclarationError(node, f"{what} repeat {word!r}")
        if word not in _ALLOWED_MODIFIERS[place]:
            raise DeclarationError(node, f"{what}: {word!r} is not allowed on a {place}"
                                         f"{_MODIFIER_REASONS.get((place, word), '')}")
    for pair in (_ACCESS, ("final", "non-sealed")):
        both = [word for word in words if word in pair]
        if len(both) > 1:
            raise DeclarationError(node, f"{what} cannot combine {both[0]!r} and {both[1]!r}")
    return " ".join(words)


def _identifier_chars(name, db=unicodedata):
    """Whether Java takes the characters of ``name`` for an identifier, by those of ``db``."""
    if name.isascii():
        return _ASCII_IDENTIFIER.fullmatch(name) is not None
    return (db.category(name[0]) in _START_CATEGORIES
            and all(db.category(ch) in _PART_CATEGORIES for ch in name[1:]))


def _java_name_parts(text):
    """The parts of a dotted Java name, or None when it is not one.

    Names that are not ASCII pass on the categories of Python's Unicode, which can be newer than
    the JDK's; the JDK confirms them once the declarations are read.
    """
    parts = text.split(".")
    for part in parts:
        if not _identifier_chars(part) or part in _JAVA_KEYWORDS:
            return None
    return parts


def _utf8_length(text):
    """Bytes of the modified UTF-8 that a class file holds ``text`` in."""
    return sum(1 if 0 < ord(ch) < 0x80 else 2 if ord(ch) < 0x800 else
               3 if ord(ch) < 0x10000 else 6 for ch in text)


def _check_constant(node, text, what):
    if _utf8_length(text) > _MAX_CONSTANT:
        raise DeclarationError(node, f"{what} is too long for a Java class file")


class Imports:
    """The names that module-level imports bind, in the order the statements run."""

    def __init__(self, module, is_package):
        self.module, self.is_package = module, is_package
        self.names = {}  # local name -> (kind, dotted name)

    def add(self, stmt):
        if isinstance(stmt, ast.Import):
            for alias in stmt.names:
                if alias.asname:
                    self.names[alias.asname] = ("module", alias.name)
                else:
                    head = alias.name.split(".")[0]
                    self.names[head] = ("module", head)
        elif isinstance(stmt, ast.ImportFrom):
            package = self._package(stmt)
            for alias in stmt.names:
                if alias.name == "*":
                    continue
                self.names[alias.asname or alias.name] = self._entry(package, alias.name)
        elif isinstance(stmt, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            self.names.pop(stmt.name, None)

    @staticmethod
    def _entry(package, name):
        if package == "java":
            # The host package holds no Java classes: its names are Python objects.
            return ("primitive", name) if name in _PRIMITIVES else ("python", "java." + name)
        return ("class", package + "." + name)

    def _package(self, stmt):
        if not stmt.level:
            return stmt.module
        parts = self.module.split(".")
        if not self.is_package:
            parts.pop()
        if stmt.level - 1 >= len(parts):
            raise DeclarationError(stmt, "attempted relative import beyond top-level package")
        parts = parts[:len(parts) - (stmt.level - 1)]
        return ".".join(parts + ([stmt.module] if stmt.module else []))

    def snapshot(self):
        copy = Imports(self.module, self.is_package)
        copy.names = dict(self.names)
        return copy

    def resolve(self, node, void=False):
        """The Java type that an expression of a declaration names."""
        if _callee(node) == "jarray":
            if node.keywords or len(node.args) != 1 or isinstance(node.args[0], ast.Starred):
                raise DeclarationError(node, "jarray() takes exactly one element type")
            element = self.resolve(node.args[0])
            return JavaType(element.name + "[]", node=element.node)
        parts = []
        head = node
        while isinstance(head, ast.Attribute):
            parts.append(head.attr)
            head = head.value
        if not isinstance(head, ast.Name):
            raise DeclarationError(node, f"{_shown(node)!r} is not a Java type: use a "
                                         f"class imported with 'from PACKAGE import Name', a "
                                         f"primitive type of java, or jarray(...)")
        written = ".".join([head.id] + parts[::-1])
        kind, target = self.names.get(head.id, (None, None))
        rest = "".join("." + p for p in reversed(parts))
        if kind == "module" and (target + rest).startswith("java."):
            kind, target, rest = "primitive", (target + rest)[5:], ""
        if kind == "primitive" and not rest and target in _PRIMITIVES:
            java_name = _PRIMITIVES[target]
            if java_name == "void" and not void:
                raise DeclarationError(node, f"{_cut(written)!r}: void is only a return type")
            return JavaType(java_name, primitive=True, node=node)
        parts = _java_name_parts(target + rest) if kind == "class" else None
        if parts and parts[-1] not in _RESTRICTED_TYPE_NAMES:
            _check_constant(node, target + rest, f"{_shown(node)!r}")
            return JavaType(target + rest, node=node)
        if kind is None:
            raise DeclarationError(node, f"unknown Java type {_cut(written)!r}: import it with "
                                         f"'from PACKAGE import {_cut(head.id)}'")
        raise DeclarationError(node, f"{_cut(written)!r} is not a Java type")

    def resolve_class(self, node, what):
        java_type = self.resolve(node)
        if not java_type.is_class:
            raise DeclarationError(node, f"{what} must be a Java class, not {_cut(java_type.name)}")
        return java_type

    def resolve_list(self, node, what, resolve):
        if not isinstance(node, (ast.List, ast.Tuple)):
            raise DeclarationError(node, f"{what} must be a list or tuple literal")
        for element in node.elts:
            if isinstance(element, ast.Starred):
                raise DeclarationError(element, f"{what} must be written out, not unpacked")
        return [resolve(element) for element in node.elts]


def _read_class(stmt, module, imports):
    """The static proxy that a module-level class statement declares, or None."""
    proxy_bases = [i for i, base in enumerate(stmt.bases) if _callee(base) == "static_proxy"]
    if not proxy_bases:
        return None
    if proxy_bases[0] != 0:
        raise DeclarationError(stmt.bases[proxy_bases[0]],
                               "static_proxy must be used first in class bases")
    if len(proxy_bases) > 1:
        raise DeclarationError(stmt.bases[proxy_bases[1]],
                               "static_proxy can only be used once in class bases")
    call = stmt.bases[0]
    bound, interfaces = _bind(call, "static_proxy", ("extends",), ("package", "modifiers"),
                              varargs=True)
    extends = bound.get("extends")
    if extends is None or _is_none(extends):
        extends = JavaType(_OBJECT)
    else:
        extends = imports.resolve_class(extends, "extends")
    implements = []
    for node in interfaces:
        interface = imports.resolve_class(node, "an implemented interface")
        if interface.name in (i.name for i in implements):
            raise DeclarationError(node, f"{_cut(interface.name)} is implemented twice")
        if interface.name == _STATIC_PROXY:
            raise DeclarationError(node, f"{_STATIC_PROXY} is implemented by every static "
                                         f"proxy class already")
        implements.append(interface)
    package = module
    package_node = bound.get("package", call)
    if "package" in bound:
        package = _string(bound["package"], "package")
    if not _java_name_parts(package):
        raise DeclarationError(package_node, f"package {_cut(package)!r} is not a Java "
                                             f"package name")
    if package == "java" or package.startswith("java."):
        raise DeclarationError(package_node, f"package {_cut(package)!r} is reserved: Java loads "
                                             f"no class of it from the class path")
    if package == _BRIDGE:
        raise DeclarationError(package_node, f"package {_cut(package)!r} belongs to the bridge")
    if not _java_name_parts(stmt.name) or stmt.name in _RESTRICTED_TYPE_NAMES:
        raise DeclarationError(stmt, f"{_cut(stmt.name)!r} cannot be the name of a Java class")
    proxy = ProxyClass(stmt.name, module, package,
                       _modifiers(bound.get("modifiers"), "static_proxy modifiers", "class"),
                       extends, implements, stmt, package_node)
    _check_constant(stmt, package + "/" + stmt.name, f"class name {_cut(proxy.java_name)!r}")
    for supertype, what in [(extends, "extend"), *((i, "implement") for i in implements)]:
        if supertype.name == proxy.java_name:
            raise DeclarationError(supertype.node, f"class {_cut(proxy.java_name)} cannot {what} "
                                                   f"itself")
    _read_members(proxy, stmt, imports)
    if extends.name == _OBJECT and not implements:
        for member in proxy.methods:
            key = (member.name,) + tuple(t.name for t in member.params)
            if member.override and key not in _OBJECT_METHODS:
                raise DeclarationError(member.node, f"{_signature(proxy, member)} overrides "
                                                    f"nothing: {_OBJECT} is the only supertype")
    return proxy


_DECORATORS = {"method": False, "Override": True, "constructor": None}


def _read_members(proxy, stmt, imports):
    # The members that every generated class has already, so that no declaration repeats them.
    ctor_sigs = {(f"{_BRIDGE}.PyCtorMarker",)}
    method_sigs = {("_vardelpyGetDict",), ("_vardelpySetDict", f"{_BRIDGE}.PyObject")}
    for func in stmt.body:
        if not isinstance(func, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        for decorator in func.decorator_list:
            kind = _callee(decorator)
            if isinstance(decorator, (ast.Name, ast.Attribute)):
                name = decorator.id if isinstance(decorator, ast.Name) else decorator.attr
                if name in _DECORATORS:
                    raise DeclarationError(decorator, f"{name} must be called with the Java "
                                                      f"signature")
            if kind not in _DECORATORS:
                continue
            if isinstance(func, ast.AsyncFunctionDef):
                raise DeclarationError(func, f"{_cut(func.name)} is async: Java cannot call it")
            if kind == "constructor":
                member = _read_constructor(decorator, func, imports)
                sigs, listed = ctor_sigs, proxy.constructors
                key = tuple(t.name for t in member.params)
            else:
                member = _read_method(decorator, func, imports, _DECORATORS[kind])
                sigs, listed = method_sigs, proxy.methods
                key = (func.name,) + tuple(t.name for t in member.params)
                _check_object_method(key, member)
            if key in sigs:
                raise DeclarationError(decorator, f"duplicate Java signature "
                                                  f"{_signature(proxy, member)}")
            slots = 1 + sum(2 if t.name in ("long", "double") else 1 for t in member.params)
            if slots > _MAX_SLOTS:
                raise DeclarationError(decorator, f"{_signature(proxy, member)} has too many "
                                                  f"parameters for Java")
            _check_constant(decorator, _descriptor(member), _signature(proxy, member))
            sigs.add(key)
            listed.append(member)


def _signature(proxy, member):
    """The signature of a member for a message, cut short."""
    name = proxy.name if member.returns is None else member.name
    return _cut(f"{name}({', '.join(t.name for t in member.params)})")


_DESCRIPTOR_CODES = {"boolean": "Z", "byte": "B", "char": "C", "short": "S", "int": "I",
                     "long": "J", "float": "F", "double": "D", "void": "V"}


def _descriptor(member):
    """The method descriptor of the class file, which the constant pool holds whole."""
    def one(java_type):
        element = java_type.element
        dims = "[" * ((len(java_type.name) - len(element)) // 2)
        code = _DESCRIPTOR_CODES.get(element) or f"L{element.replace('.', '/')};"
        return dims + code
    returns = one(member.returns) if member.returns else "V"
    return f"({''.join(one(t) for t in member.params)}){returns}"


def _check_object_method(key, member):
    """Refuses a method that overrides one of java.lang.Object in a way Java does not allow."""
    if key not in _OBJECT_METHODS:
        return
    sig = f"{key[0]}({', '.join(key[1:])})"
    rule = _OBJECT_METHODS[key]
    if rule is None:
        raise DeclarationError(member.node, f"{sig} is final in {_OBJECT}: it cannot be "
                                            f"overridden")
    returns, protected = rule
    if member.returns.primitive if returns is None else member.returns.name != returns:
        raise DeclarationError(member.node, f"{sig} overrides {_OBJECT}.{sig} and must return "
                                            f"{returns or 'a reference type'}")
    words = member.modifiers.split()
    if "public" not in words and not (protected and "protected" in words):
        raise DeclarationError(member.node, f"{sig} overrides {_OBJECT}.{sig} and must be "
                                            f"{'protected or public' if protected else 'public'}")


def _throws(bound, imports):
    node = bound.get("throws")
    if node is None or _is_none(node):
        return []
    return imports.resolve_list(node, "throws",
                                lambda n: imports.resolve_class(n, "a thrown type"))


def _params(bound, imports):
    return imports.resolve_list(bound["arg_types"], "arg_types", imports.resolve)


def _read_constructor(decorator, func, imports):
    if func.name != "__init__":
        raise DeclarationError(decorator, f"constructor can only be used on __init__, "
                                          f"not on {_cut(func.name)}")
    bound, _ = _bind(decorator, "constructor", ("arg_types",), ("modifiers", "throws"),
                     required=("arg_types",))
    return Member("__init__", None, _params(bound, imports),
                  _modifiers(bound.get("modifiers"), "constructor modifiers", "constructor"),
                  _throws(bound, imports), False, decorator, func)


def _read_method(decorator, func, imports, override):
    kind = "Override" if override else "method"
    if func.name == "__init__":
        raise DeclarationError(decorator, f"{kind} cannot be used on __init__: "
                                          f"use constructor")
    if not _java_name_parts(func.name):
        raise DeclarationError(func, f"{_cut(func.name)!r} cannot be the name of a Java method")
    _check_constant(func, func.name, f"method name {_cut(func.name)!r}")
    bound, _ = _bind(decorator, kind, ("return_type", "arg_types"), ("modifiers", "throws"),
                     required=("return_type", "arg_types"))
    returns = imports.resolve(bound["return_type"], void=True)
    modifiers = _modifiers(bound.get("modifiers"), f"{kind} modifiers", "method")
    if override and "private" in modifiers.split():
        raise DeclarationError(decorator, "Override cannot be used on a private method: it "
                                          "overrides nothing")
    return Member(func.name, returns, _params(bound, imports), modifiers,
                  _throws(bound, imports), override, decorator, func)


def read_module(source, filename, module, is_package):
    """The static proxies declared in the source of one module, in source order."""
    try:
        tree = ast.parse(source, filename)
    except SyntaxError as e:
        raise DeclarationError(e, f"cannot parse: {e.msg}") from None
    except (ValueError, RecursionError, MemoryError) as e:
        raise DeclarationError(None, f"cannot parse: {e}") from None
    imports = Imports(module, is_package)
    proxies = []
    for stmt in tree.body:
        if isinstance(stmt, ast.ClassDef):
            proxy = _read_class(stmt, module, imports.snapshot())
            if proxy is not None:
                proxies.append(proxy)
        imports.add(stmt)
    return proxies


# ---- what the JDK decides ------------------------------------------------------------------

# The program that answers, in the bridge's jar; its class comment gives what it is asked.
_JDK_FACTS = f"{_BRIDGE}.ProxyGeneratorJdkFacts"

# Options that only make the small run start faster; other virtual machines skip them.
_JDK_FACTS_OPTIONS = ("-XX:+IgnoreUnrecognizedVMOptions", "-XX:TieredStopAtLevel=1",
                      "-XX:+UseSerialGC")


class _Jdk:
    """What the JDK decides, as far as the declarations need it.

    ``packages`` and ``lang_types`` are None when no JDK answered.
    """

    def __init__(self, packages=None, lang_types=None, identifiers=None, fixed_methods=None,
                 throwables=None):
        self.packages = packages          # every package of the JDK's modules
        self.lang_types = lang_types      # simple names of the top-level types of java.lang
        self.identifiers = identifiers or {}      # name -> whether Java takes it
        self.fixed_methods = fixed_methods or {}  # class -> {sig: (kind, owner)}
        self.throwables = throwables or _THROWABLE_KINDS  # class -> kind of throwable

    def reserves(self, package):
        if self.packages is None:
            return any(package == p or package.startswith(p + ".") for p in _JDK_PREFIXES)
        return package in self.packages

    def is_identifier(self, name):
        if name in self.identifiers:
            return self.identifiers[name]
        # Unicode 3.2 is older than any JDK's: its letters and digits are Java's everywhere.
        return _identifier_chars(name, unicodedata.ucd_3_2_0)

    def has_type(self, name):
        """Whether a qualified type name is of a package of the JDK."""
        parts = name.split(".")
        return any(self.reserves(".".join(parts[:i])) for i in range(1, len(parts)))

    def is_lang_type(self, name):
        if self.lang_types is None:
            return name[:1].isupper()  # the types of java.lang begin with a capital letter
        return name in self.lang_types


def _find_java():
    home = os.environ.get("JAVA_HOME")
    if home:
        java_cmd = os.path.join(home, "bin", "java")
        if os.access(java_cmd, os.X_OK):
            return java_cmd
    return shutil.which("java")


def _ask_jdk(names, classes, throwables):
    """Asks the JDK about identifiers, superclasses and throwables; a _Jdk with no answers if
    none can."""
    java_cmd = _find_java()
    jar = config.expand_classpath().split(os.pathsep)[0]
    if java_cmd is None or not os.path.isfile(jar):
        return _Jdk()
    names, throwables = list(names), list(throwables)
    request = ("".join(f"N {n}\n" for n in names) + "".join(f"C {c}\n" for c in classes)
               + "".join(f"T {t}\n" for t in throwables))
    # Only the JDK's classes and the bridge's: the class path is the bridge's jar alone.
    env = {k: v for k, v in os.environ.items() if k != "CLASSPATH"}
    try:
        proc = subprocess.run([java_cmd, *_JDK_FACTS_OPTIONS, "-cp", jar, _JDK_FACTS],
                              input=request.encode("utf-8"), capture_output=True, env=env,
                              timeout=300)
    except (OSError, subprocess.SubprocessError):
        return _Jdk()
    lines = proc.stdout.decode("utf-8", "replace").splitlines()
    if proc.returncode != 0 or lines[-1:] != ["E"]:
        return _Jdk()
    packages, lang_types, answers, fixed_methods, kinds = set(), set(), [], {}, []
    current = None
    for line in lines[:-1]:
        kind, _, rest = line.partition(" ")
        if kind == "P":
            packages.add(rest)
        elif kind == "L":
            lang_types.add(rest)
        elif kind == "N":
            answers.append(rest == "1")
        elif kind == "C":
            current = fixed_methods.setdefault(rest, {})
        elif kind == "M" and current is not None and len(rest.split(" ")) == 3:
            method_kind, owner, sig = rest.split(" ")
            current.setdefault(sig, (method_kind, owner))
        elif kind == "T":
            kinds.append(rest)
    if len(answers) != len(names) or len(kinds) != len(throwables):
        return _Jdk()
    return _Jdk(frozenset(packages), frozenset(lang_types), dict(zip(names, answers)),
                fixed_methods, dict(zip(throwables, kinds)))


# ---- what the classes of one run must agree on ---------------------------------------------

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


class _Refusal(Exception):
    """A declaration refused once every module is read."""

    def __init__(self, proxy, node, message):
        super().__init__(f"{proxy.filename}:{getattr(node, 'lineno', None) or 1}: {message}")


# ---- writing Java source -------------------------------------------------------------------

def _parameter_list(member):
    return ", ".join(f"{t.name} a{i}" for i, t in enumerate(member.params))


def _arguments(member):
    return f"new {_OBJECT}[] {{{', '.join(f'a{i}' for i in range(len(member.params)))}}}"


def _head(modifiers, rest, throws):
    text = f"{modifiers} {rest}" if modifiers else rest
    if throws:
        text += " throws " + ", ".join(t.name for t in throws)
    return text


def _constructor_source(proxy, member):
    head = _head(member.modifiers, f"{proxy.name}({_parameter_list(member)})", member.throws)
    call = (f'{_BRIDGE}.ProxyCalls.construct(this, "{proxy.module}", "{proxy.name}", '
            f"{_arguments(member)});")
    return f"    {head} {{\n        super();\n        {call}\n    }}\n"


def _method_source(member):
    returns = member.returns
    head = _head(member.modifiers, f"{returns.name} {member.name}({_parameter_list(member)})",
                 member.throws)
    call = (f'{_BRIDGE}.ProxyCalls.invoke(this, "{member.name}", {returns.name}.class, '
            f"{_arguments(member)})")
    if returns.name == "void":
        body = f"{call};"
    elif returns.name == _OBJECT:
        body = f"return {call};"
    else:
        body = f"return ({returns.cast}) {call};"
    annotation = "    @java.lang.Override\n" if member.override else ""
    return f"{annotation}    {head} {{\n        {body}\n    }}\n"


def java_source(proxy):
    """The text of the Java source file of one static proxy class."""
    constructors = proxy.constructors or [Member("__init__", None, [], "public", [], False)]
    interfaces = ", ".join([i.name for i in proxy.implements] + [f"{_BRIDGE}.StaticProxy"])
    head = _head(proxy.modifiers, f"class {proxy.name} extends {proxy.extends.name} "
                                  f"implements {interfaces}", [])
    parts = [
        f"// Generated by java.proxygen from the Python module {proxy.module}: do not edit.\n",
        f"package {proxy.package};\n\n{head} {{\n",
        f"    private {_BRIDGE}.PyObject _vardelpyDict;\n\n",
        # Python constructs the object through this one; it must not call back into Python.
        f"    public {proxy.name}({_BRIDGE}.PyCtorMarker marker) {{\n        super();\n    }}\n",
    ]
    parts += ["\n" + _constructor_source(proxy, c) for c in constructors]
    parts.append(
        f"\n    @java.lang.Override\n    public {_BRIDGE}.PyObject _vardelpyGetDict() {{\n"
        f"        return _vardelpyDict;\n    }}\n"
        f"\n    @java.lang.Override\n"
        f"    public void _vardelpySetDict({_BRIDGE}.PyObject dict) {{\n"
        f"        _vardelpyDict = dict;\n    }}\n")
    parts += ["\n" + _method_source(m) for m in proxy.methods]
    parts.append("}\n")
    return _ascii("".join(parts))


def _ascii(text):
    # Unicode escapes keep non-ASCII names intact whatever encoding javac assumes.
    out = []
    for ch in text:
        if ord(ch) < 0x80:
            out.append(ch)
        else:
            utf16 = ch.encode("utf-16-be")
            out.extend("\\u%02x%02x" % (utf16[i], utf16[i + 1]) for i in range(0, len(utf16), 2))
    return "".join(out)


# ---- command line --------------------------------------------------------------------------

class UsageError(Exception):
    """A failure outside any declaration: the message is printed as it stands."""


def find_module(module, paths):
    """The source file of ``module`` under one of ``paths``, and whether it is a package."""
    parts = module.split(".")
    if not all(part.isidentifier() for part in parts):
        raise UsageError(f"{module!r} is not a module name")
    for directory in paths:
        base = os.path.join(directory, *parts)
        if os.path.isfile(base + ".py"):
            return base + ".py", False
        init = os.path.join(base, "__init__.py")
        if os.path.isfile(init):
            return init, True
    raise UsageError(f"module {module!r} not found under {', '.join(paths)}")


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


def generate(modules, paths, output=os.curdir):
    """Reads every module and returns the (relative path, text) of each file to write."""
    proxies = []
    declared = {}
    for module in dict.fromkeys(modules):
        filename, is_package = find_module(module, paths)
        try:
            with open(filename, "rb") as f:
                source = f.read()
        except OSError as e:
            raise UsageError(f"{filename}: cannot read: {e.strerror}") from None
        try:
            read = read_module(source, filename, module, is_package)
        except DeclarationError as e:
            raise UsageError(f"{filename}:{e.lineno}: {e}") from None
        for proxy in read:
            proxy.filename = filename
            where = f"{filename}:{proxy.node.lineno}"
            if proxy.java_name in declared:
                raise UsageError(f"{where}: class {proxy.java_name} is already declared at "
                                 f"{declared[proxy.java_name]}")
            declared[proxy.java_name] = where
        proxies += read
    if proxies:
        name_max, path_max = _path_limits(output)
        try:
            _check_packages(proxies)
            for proxy in proxies:
                _check_names_in_scope(proxy, proxies)
                _check_paths(proxy, output, name_max, path_max)
            _check_with_jdk(proxies)
        except _Refusal as e:
            raise UsageError(str(e)) from None
    return {os.path.join(*proxy.package.split("."), proxy.name + ".java"): java_source(proxy)
            for proxy in proxies}


def _temporary_name():
    return f".{secrets.token_hex(6)}.tmp"


def write_files(output, files):
    """Writes each file atomically and yields its path.

    Every text goes to a temporary file beside its target first, so a failure while writing
    leaves every target untouched; only the renames that follow can stop part-way.
    """
    staged = []
    target = output
    try:
        for path, text in files.items():
            target = os.path.join(output, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            temp = os.path.join(os.path.dirname(target), _temporary_name())
            with open(temp, "x", encoding="ascii", newline="\n") as f:
                staged.append((temp, target))
                f.write(text)
        while staged:
            temp, target = staged[0]
            os.replace(temp, target)
            staged.pop(0)
            yield target
    except OSError as e:
        raise UsageError(f"cannot write {target}: {e.strerror}") from None
    finally:
        for temp, _ in staged:
            try:
                os.remove(temp)
            except OSError:
                pass


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m java.proxygen",
        description="Write the Java source of the static proxy classes that Python modules "
                    "declare.")
    parser.add_argument("--path", action="append", metavar="DIR",
                        help="directory to find modules in (repeatable; default: the current "
                             "directory)")
    parser.add_argument("--output", required=True, metavar="DIR",
                        help="directory to write the Java sources into")
    parser.add_argument("modules", nargs="+", metavar="MODULE", help="dotted module name")
    args = parser.parse_args(argv)
    try:
        files = generate(args.modules, args.path or [os.curdir], args.output)
    except UsageError as e:
        print(e, file=sys.stderr)
        return 2
    try:
        for target in write_files(args.output, files):
            print(target)
    except UsageError as e:
        print(f"{parser.prog}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
