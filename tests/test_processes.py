"""Starting a virtual machine in child processes, after a failed start, and after fork()."""
import os

import pytest

USE_JAVA = """
import java.vardelpy as vp
print(vp.jclass("java.lang.String")("abcd").length())
"""


def test_child_of_running_process_starts_its_own(subprocess_python):
    # The child inherits VARDELPY_PROCESS_TYPE=python from its parent's start.
    proc = subprocess_python("""
        import os, subprocess, sys
        import java.vardelpy as vp
        vp.vardelpy_init()
        assert os.environ["VARDELPY_PROCESS_TYPE"] == "python"
        child = "import java.vardelpy as vp; vp.vardelpy_init()\\n" + %r
        out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
        print(out.returncode, out.stdout.strip(), out.stderr.strip()[-300:])
    """ % USE_JAVA)
    assert proc.stdout.split()[:2] == ["0", "4"], proc.stdout


def test_host_value_leaves_start_to_host(subprocess_python):
    proc = subprocess_python("""
        import java.vardelpy as vp
        assert vp.vardelpy_init() is None
        try:
            vp.jclass("java.lang.String")
        except Exception as e:
            print(e)
    """, env={"VARDELPY_PROCESS_TYPE": "android"})
    assert proc.stdout.strip() == "JVM not set"


def test_retry_after_failed_start(subprocess_python):
    proc = subprocess_python("""
        import os
        import java.vardelpy as vp
        home = os.environ.pop("JAVA_HOME")
        try:
            vp.vardelpy_init()
        except Exception as e:
            print(e)
        assert os.environ["VARDELPY_PROCESS_TYPE"] == "python"
        os.environ["JAVA_HOME"] = home
        vp.vardelpy_init()
        vp.vardelpy_init()  # a running virtual machine makes a further call do nothing
        print(vp.jclass("java.lang.String")("abcd").length())
    """)
    assert proc.stdout.splitlines() == ["JAVA_HOME is not set", "4"]


def test_forked_child_refuses_java(subprocess_python):
    proc = subprocess_python("""
        import os, sys, threading
        import java.vardelpy as vp
        vp.vardelpy_init()
        System = vp.jclass("java.lang.System")
        keep = [vp.jclass("java.lang.String")("kept") for _ in range(3)]
        pid = os.fork()
        if pid == 0:
            def attempt():
                try:
                    System.currentTimeMillis()
                    print("called")
                except Exception as e:
                    print(type(e).__name__, "spawn" in str(e) and "fork" in str(e))
            attempt()
            t = threading.Thread(target=attempt)
            t.start()
            t.join()
            sys.stdout.flush()
            sys.exit(0)  # finalisation releases the references without touching Java
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        print("parent", System.currentTimeMillis() > 0)
    """)
    assert proc.stdout.splitlines() == ["Exception True", "Exception True", "child 0",
                                        "parent True"]
    assert "Exception ignored" not in proc.stderr
