"""The JNI layer (src/vardelpy/core) sits below the class model, the proxies and the importer:
it includes none of their headers, so it builds and reads without them."""
import os
import re

from conftest import REPO

SRC = os.path.join(REPO, "src", "vardelpy")
CORE = os.path.join(SRC, "core")
PUBLIC = os.path.join(SRC, "include")


def test_core_includes_only_core_and_public_headers():
    strays = []
    for name in sorted(os.listdir(CORE)):
        with open(os.path.join(CORE, name)) as f:
            for header in re.findall(r'^#include "([^"]+)"', f.read(), re.M):
                found = [os.path.realpath(os.path.join(d, header)) for d in (CORE, PUBLIC)
                         if os.path.exists(os.path.join(d, header))]
                if not found or not all(p.startswith((CORE + os.sep, PUBLIC + os.sep))
                                        for p in found):
                    strays.append((name, header))
    assert strays == []
