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
import os
import sys

from .proxygen_checks import (_Refusal, _check_names_in_scope, _check_packages, _check_paths,
                              _check_with_jdk, _path_limits)
from .proxygen_read import (DeclarationError, JavaType, Member, ProxyClass, UsageError,
                            read_module)
from .proxygen_write import java_source, write_files

__all__ = ["DeclarationError", "JavaType", "Member", "ProxyClass", "UsageError", "find_module",
           "generate", "java_source", "main", "read_module", "write_files"]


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
