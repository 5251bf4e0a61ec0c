"""Writes the Java source of the static proxy classes that Python modules declare.

Usage: ``python3 -m java.proxygen [--path DIR]... --output DIR MODULE...``

Each MODULE (``pkg.mod`` is ``pkg/mod.py`` or ``pkg/mod/__init__.py`` under one of the ``--path``
directories, by default the current directory) is read with Python's own parser; it is never
imported and no virtual machine is needed. Every module-level class statement whose first base
is a call of ``static_proxy`` becomes ``OUTPUT/<package as folders>/<ClassName>.java``, and the
path of each file written is printed. A declaration that cannot be read stops the run with exit
status 2 and one message "FILE:LINE: what is wrong" on stderr; then no file is written.
"""

import argparse
import ast
import os
import re
import secrets
import sys

# Only for the names of the primitive types: the package starts nothing when imported.
import java

_BRIDGE = "com.vardel.python"
_OBJECT = "java.lang.Object"

# Python name of each primitive class of the package ("jint") to its Java name ("int").
_PRIMITIVES = {cls.__name__: cls.name for cls in java.primitives_by_name.values()}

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

# Java identifiers and keywords separated by spaces, or nothing: all a modifier list may hold,
# so that it cannot end the declaration it is copied into.
_MODIFIERS = re.compile(r" *(?:[A-Za-z_$][A-Za-z0-9_$]*(?: +[A-Za-z_$][A-Za-z0-9_$]*)*)? *")


class DeclarationError(Exception):
    """A declaration the generator cannot read; ``node`` gives the line."""

    def __init__(self, node, message):
        super().__init__(message)
        self.lineno = getattr(node, "lineno", None) or 1


class JavaType:
    """A Java type as written in the generated source."""

    __slots__ = ("name", "primitive")

    def __init__(self, name, primitive=False):
        self.name = name            # "int", "java.lang.String", "int[][]"...
        self.primitive = primitive  # a primitive type itself, not an array of one

    @property
    def is_class(self):
        return not self.primitive and not self.name.endswith("[]")

    @property
    def cast(self):
        """The cast that turns the Object that a call returns into a value of this type."""
        return _BOXES[self.name] if self.primitive else self.name


class Member:
    """One declared Java constructor (``returns`` None) or method."""

    __slots__ = ("name", "returns", "params", "modifiers", "throws", "override")

    def __init__(self, name, returns, params, modifiers, throws, override):
        self.name, self.returns, self.params = name, returns, params
        self.modifiers, self.throws, self.override = modifiers, throws, override


class ProxyClass:
    """One static proxy class statement, read."""

    def __init__(self, name, module, package, modifiers, extends, implements, node):
        self.name, self.module, self.package = name, module, package
        self.modifiers, self.extends, self.implements = modifiers, extends, implements
        self.node = node
        self.constructors = []
        self.methods = []

    @property
    def java_name(self):
        return self.package + "." + self.name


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
    return text if len(text) <= 60 else text[:57] + "..."


def _is_none(node):
    return isinstance(node, ast.Constant) and node.value is None


def _string(node, what):
    if not (isinstance(node, ast.Constant) and isinstance(node.value, str)):
        raise DeclarationError(node, f"{what} must be a string literal")
    return node.value


def _modifiers(node, what):
    if node is None:
        return "public"
    text = _string(node, what)
    if not _MODIFIERS.fullmatch(text):
        raise DeclarationError(node, f"{what} must be Java modifiers separated by spaces, "
                                     f"not {text!r}")
    return " ".join(text.split())


def _java_name_parts(text):
    """The parts of a dotted Java name, or None when it is not one."""
    parts = text.split(".")
    for part in parts:
        if not part.replace("$", "_").isidentifier() or part in _JAVA_KEYWORDS:
            return None
    return parts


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
            return JavaType(self.resolve(node.args[0]).name + "[]")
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
                raise DeclarationError(node, f"{written!r}: void is only a return type")
            return JavaType(java_name, primitive=True)
        if kind == "class" and _java_name_parts(target + rest):
            return JavaType(target + rest)
        if kind is None:
            raise DeclarationError(node, f"unknown Java type {written!r}: import it with "
                                         f"'from PACKAGE import {head.id}'")
        raise DeclarationError(node, f"{written!r} is not a Java type")

    def resolve_class(self, node, what):
        java_type = self.resolve(node)
        if not java_type.is_class:
            raise DeclarationError(node, f"{what} must be a Java class, not {java_type.name}")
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
            raise DeclarationError(node, f"{interface.name} is implemented twice")
        implements.append(interface)
    package = module
    if "package" in bound:
        package = _string(bound["package"], "package")
    if not _java_name_parts(package):
        raise DeclarationError(bound.get("package", call),
                               f"package {package!r} is not a Java package name")
    if not _java_name_parts(stmt.name) or stmt.name in _RESTRICTED_TYPE_NAMES:
        raise DeclarationError(stmt, f"{stmt.name!r} cannot be the name of a Java class")
    proxy = ProxyClass(stmt.name, module, package,
                       _modifiers(bound.get("modifiers"), "static_proxy modifiers"),
                       extends, implements, stmt)
    _read_members(proxy, stmt, imports)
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
                raise DeclarationError(func, f"{func.name} is async: Java cannot call it")
            if kind == "constructor":
                member = _read_constructor(decorator, func, imports)
                sigs, listed = ctor_sigs, proxy.constructors
                key = tuple(t.name for t in member.params)
            else:
                member = _read_method(decorator, func, imports, _DECORATORS[kind])
                sigs, listed = method_sigs, proxy.methods
                key = (func.name,) + tuple(t.name for t in member.params)
            if key in sigs:
                raise DeclarationError(decorator, f"duplicate Java signature "
                                                  f"{_signature(proxy, member)}")
            sigs.add(key)
            listed.append(member)


def _signature(proxy, member):
    name = proxy.name if member.returns is None else member.name
    return f"{name}({', '.join(t.name for t in member.params)})"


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
                                          f"not on {func.name}")
    bound, _ = _bind(decorator, "constructor", ("arg_types",), ("modifiers", "throws"),
                     required=("arg_types",))
    return Member("__init__", None, _params(bound, imports),
                  _modifiers(bound.get("modifiers"), "constructor modifiers"),
                  _throws(bound, imports), False)


def _read_method(decorator, func, imports, override):
    kind = "Override" if override else "method"
    if func.name == "__init__":
        raise DeclarationError(decorator, f"{kind} cannot be used on __init__: "
                                          f"use constructor")
    if not _java_name_parts(func.name):
        raise DeclarationError(func, f"{func.name!r} cannot be the name of a Java method")
    bound, _ = _bind(decorator, kind, ("return_type", "arg_types"), ("modifiers", "throws"),
                     required=("return_type", "arg_types"))
    returns = imports.resolve(bound["return_type"], void=True)
    return Member(func.name, returns, _params(bound, imports),
                  _modifiers(bound.get("modifiers"), f"{kind} modifiers"),
                  _throws(bound, imports), override)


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


def generate(modules, paths):
    """Reads every module and returns the (relative path, text) of each file to write."""
    files = {}
    declared = {}
    for module in dict.fromkeys(modules):
        filename, is_package = find_module(module, paths)
        try:
            with open(filename, "rb") as f:
                source = f.read()
        except OSError as e:
            raise UsageError(f"{filename}: cannot read: {e.strerror}") from None
        try:
            proxies = read_module(source, filename, module, is_package)
        except DeclarationError as e:
            raise UsageError(f"{filename}:{e.lineno}: {e}") from None
        for proxy in proxies:
            where = f"{filename}:{proxy.node.lineno}"
            if proxy.java_name in declared:
                raise UsageError(f"{where}: class {proxy.java_name} is already declared at "
                                 f"{declared[proxy.java_name]}")
            declared[proxy.java_name] = where
            path = os.path.join(*proxy.package.split("."), proxy.name + ".java")
            files[path] = java_source(proxy)
    return files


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
            temp = os.path.join(os.path.dirname(target),
                                f".{os.path.basename(target)}.{secrets.token_hex(6)}.tmp")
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
        files = generate(args.modules, args.path or [os.curdir])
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
