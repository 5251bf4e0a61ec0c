"""Builds the jar of the test suite's static proxy classes: generator, javac, jar.

Usage: build_proxies.py OUTPUT_JAR TESTS_DIR SRC_DIR JAVAC JAR CLASS_PATH MODULE...
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main(out_jar, tests_dir, src_dir, javac, jar, class_path, *modules):
    with tempfile.TemporaryDirectory() as tmp:
        sources, classes = os.path.join(tmp, "src"), os.path.join(tmp, "classes")
        # The package as installed, with the bridge's jar beside it: through that jar the
        # generator asks the JDK about Java's rules.
        path = os.path.join(tmp, "path")
        shutil.copytree(os.path.join(src_dir, "java"), os.path.join(path, "java"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(class_path, os.path.join(path, "java"))
        env = dict(os.environ, PYTHONPATH=path)
        written = subprocess.run(
            [sys.executable, "-m", "java.proxygen", "--path", tests_dir, "--output", sources,
             *modules], env=env, check=True, capture_output=True, text=True).stdout.split()
        subprocess.run([javac, "--release", "17", "-Werror", "-cp", class_path,
                        "-d", classes, *written], check=True)
        subprocess.run([jar, "cf", out_jar, "-C", classes, "."], check=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
