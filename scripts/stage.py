"""Links the package sources and the built artefacts into <build>/stage/java.

Putting <build>/stage first on sys.path runs the package from a meson build directory without
installing it. Usage: stage.py [BUILD_DIR]; prints the stage directory.
"""
import glob
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _link(src, dst):
    if os.path.islink(dst) or os.path.exists(dst):
        if os.path.realpath(dst) == os.path.realpath(src):
            return
        os.remove(dst)
    os.symlink(src, dst)


def stage(build):
    stage_dir = os.path.join(build, "stage")
    pkg = os.path.join(stage_dir, "java")
    src = os.path.join(REPO, "src", "java")
    for path in glob.glob(os.path.join(src, "**", "*.py"), recursive=True):
        dst = os.path.join(pkg, os.path.relpath(path, src))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        _link(path, dst)
    artefacts = (glob.glob(os.path.join(build, "src", "vardelpy", "vardelpy*.so"))
                 + glob.glob(os.path.join(build, "src", "bridge", "*.jar"))
                 + glob.glob(os.path.join(build, "src", "bridge", "*.so")))
    for path in artefacts:
        _link(path, os.path.join(pkg, os.path.basename(path)))
    for path in glob.glob(os.path.join(build, "tests", "vardelpy_testext*.so")):
        _link(path, os.path.join(stage_dir, os.path.basename(path)))
    return stage_dir


if __name__ == "__main__":
    print(stage(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build"))))
