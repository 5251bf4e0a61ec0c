"""What the JDK decides about the declarations of a run, asked of the JDK that ``JAVA_HOME``
names, else of the ``java`` on the PATH, in one run of a program of the bridge's jar; with no JDK
to answer, rules that hold for every JDK stand in.
"""

import os
import shutil
import subprocess
import unicodedata

from . import config
from .proxygen_read import _BRIDGE, _identifier_chars

# Package prefixes of the JDK's modules, for when no JDK can be asked.
_JDK_PREFIXES = ("java", "javax", "jdk", "sun", "com.sun", "org.w3c", "org.xml", "org.ietf",
                 "org.jcp", "netscape")

# Throwables whose kind the language fixes, for when no JDK can be asked.
_THROWABLE_KINDS = {
    "java.lang.Throwable": "checked", "java.lang.Exception": "checked",
    "java.lang.RuntimeException": "unchecked", "java.lang.Error": "unchecked",
    "java.lang.CloneNotSupportedException": "clone",
}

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

