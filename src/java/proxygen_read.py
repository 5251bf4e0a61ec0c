"""Reads the static proxy declarations of a module's source, never importing it: the Java types,
classes and members that they declare, checked one declaration at a time.
"""

import ast
import re
import unicodedata

# Only for the names of the primitive types: the package starts nothing when imported.
import java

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


# Limits of the class file: a constant string holds at most this many bytes of its UTF-8, and
# the parameters of a method, this one included, take at most 255 slots.
_MAX_CONSTANT = 65535
_MAX_SLOTS = 255


class DeclarationError(Exception):
    """A declaration the generator cannot read; ``node`` gives the line."""

    def __init__(self, node, message):
        super().__init__(message)
        self.lineno = getattr(node, "lineno", None) or 1


class UsageError(Exception):
    """A failure outside any declaration: the message is printed as it stands."""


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

