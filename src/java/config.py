"""Settings for the Java virtual machine that ``java.vardelpy`` starts.

Change them before the virtual machine starts: append to ``options`` and ``class_path``.
"""

import os

_here = os.path.dirname(os.path.abspath(__file__))

#: True once a virtual machine has been handed to the bridge.
vm_running = False

#: Options of the virtual machine, in order; the class path option is added after them.
#: -Xrs leaves SIGINT and the other signals the JVM would take to Python.
options = [
    "-Xrs",
    "-Dvardelpy.bridge.native=" + os.path.join(_here, "libvardelpy_bridge.so"),
]

#: Class path entries, placed after the bridge's own jar and before $CLASSPATH.
class_path = []


def expand_classpath():
    """The class path: the bridge's jar, then ``class_path``, then the entries of $CLASSPATH."""
    entries = [os.path.join(_here, "vardelpy-bridge.jar")]
    for entry in class_path:
        entry = os.fspath(entry)
        if not isinstance(entry, str):
            raise TypeError(f"class_path entries must be str, not {type(entry).__name__}")
        entries.append(entry)
    entries.extend(e for e in os.environ.get("CLASSPATH", "").split(os.pathsep) if e)
    return os.pathsep.join(entries)
