"""Test rig: runs the suite against a meson build directory and one session-wide JVM.

The package sources and the built artefacts are linked into <build>/stage/java, which goes first
on sys.path (and on PYTHONPATH for subprocess tests). VARDELPY_BUILD_DIR names the build
directory (default: <repo>/build). VARDELPY_CHECK_JNI=1 adds -Xcheck:jni to the JVM options.
VARDELPY_SANITIZE=1 (a build with AddressSanitizer and UBSan) skips the tests marked `crashes`
and fails a subprocess that reports a sanitizer error.
"""
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("VARDELPY_BUILD_DIR", os.path.join(REPO, "build")))
JAVA_HOME = os.environ.get("JAVA_HOME") or os.path.dirname(
    os.path.dirname(os.path.realpath("/usr/bin/javac")))
os.environ["JAVA_HOME"] = JAVA_HOME


sys.path.insert(0, os.path.join(REPO, "scripts"))
from stage import stage  # noqa: E402

STAGE = stage(BUILD)
sys.path.insert(0, STAGE)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [STAGE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

TEST_JAR = os.path.join(BUILD, "tests", "vardelpy-tests.jar")
# The generated static proxy classes of tests/proxies (their Python modules import as proxies.*).
PROXY_JAR = os.path.join(BUILD, "tests", "vardelpy-test-proxies.jar")
LIBJVM = os.path.join(JAVA_HOME, "lib", "server", "libjvm.so")


def jvm_options():
    from java import config
    options = list(config.options)
    if os.environ.get("VARDELPY_CHECK_JNI") == "1":
        options.append("-Xcheck:jni")
    config.class_path.extend([TEST_JAR, PROXY_JAR])
    return options + ["-Djava.class.path=" + config.expand_classpath()]


SANITIZED = os.environ.get("VARDELPY_SANITIZE") == "1"
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:")


def pytest_configure(config):
    config.addinivalue_line("markers", "crashes: ends a process on purpose (skipped when sanitized)")


def pytest_collection_modifyitems(config, items):
    if SANITIZED:
        skip = pytest.mark.skip(reason="crashes on purpose; the sanitizers would report it")
        for item in items:
            if "crashes" in item.keywords:
                item.add_marker(skip)


_started = False


def start_session_jvm():
    """Starts the JVM and hands it over, once per process."""
    global _started
    if not _started:
        import vardelpy_testext
        vardelpy_testext.start_and_hand_over(LIBJVM, jvm_options())
        _started = True


@pytest.fixture(scope="session")
def jvm():
    start_session_jvm()
    import java.vardelpy
    return java.vardelpy


@pytest.fixture(scope="session")
def vp(jvm):
    """The module, once the session JVM is handed over."""
    return jvm


@pytest.fixture(scope="session")
def String(vp):
    return vp.jclass("java.lang.String")


@pytest.fixture(scope="session")
def testext(jvm):
    import vardelpy_testext
    return vardelpy_testext


def run_python(code, env=None, check=True):
    """Runs code in a fresh interpreter (the state before a handover, crashes, failed starts).

    Returns the CompletedProcess; stdout and stderr are text.
    """
    full_env = dict(os.environ)
    full_env.pop("VARDELPY_PROCESS_TYPE", None)
    if env:
        for k, v in env.items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
    # A JVM that dies writes hs_err_pid*.log into its working directory.
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=120, cwd=tempfile.gettempdir())
    if SANITIZED and any(r in proc.stderr for r in SANITIZER_REPORTS):
        raise AssertionError("sanitizer report in a subprocess:\n%s" % proc.stderr)
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed (%d):\n%s\n%s"
                             % (proc.returncode, proc.stdout, proc.stderr))
    return proc


@pytest.fixture
def subprocess_python():
    return run_python
