#!/usr/bin/env python3
"""Fails when a file of the lower layers includes a header of the platform stand-ins or of the
application.

    check_platform_includes.py ROOT      checks the tree at ROOT; exit 1 and one line per
                                         include that points up
    check_platform_includes.py --self-test
                                         plants such an include in a scratch tree and checks
                                         that it is found, and that a clean tree passes

The lower layers are common/, xml/ and download_engine/; the upper ones platform/ and app/. An
include is resolved against the include roots of the build (the repository root, common/src,
download_engine/src) and against the including file's own folder.
"""
import os
import re
import sys
import tempfile

LOWER = ("common", "xml", "download_engine")
UPPER = ("platform", "app")
ROOTS = ("", "common/src", "download_engine/src")
SOURCE = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def upper_of(root, including_dir, target):
    """The repository-relative path of an upper-layer file that `target` names, else None."""
    here = os.path.normpath(os.path.join(including_dir, target))
    candidates = []
    if os.path.exists(here) or target.startswith(".."):
        candidates.append(here)
    if target.split("/")[0] in UPPER:
        candidates += [os.path.normpath(os.path.join(root, r, target)) for r in ROOTS]
    for cand in candidates:
        rel = os.path.relpath(cand, root)
        if rel.split(os.sep)[0] in UPPER:
            return rel
    return None


def check(root):
    problems = []
    for lower in LOWER:
        base = os.path.join(root, lower)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        hit = upper_of(root, dirpath, m.group(1))
                        if hit:
                            problems.append("%s:%d: includes %s" %
                                            (os.path.relpath(path, root), number, hit))
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        for d in ("common/src/common", "platform/ui", "app/core"):
            os.makedirs(os.path.join(tmp, d))
        open(os.path.join(tmp, "platform/ui/view.h"), "w").write("#pragma once\n")
        clean = os.path.join(tmp, "common/src/common/a.cpp")
        open(clean, "w").write('#include "common/a.h"\n#include <vector>\n')
        if check(tmp):
            print("self-test: a clean tree was refused")
            return 1
        open(clean, "a").write('#include "platform/ui/view.h"\n')
        open(os.path.join(tmp, "common/src/common/b.h"), "w").write(
            '#include "../../../app/core/x.h"\n')
        found = check(tmp)
        if len(found) != 2:
            print("self-test: planted includes not found: %r" % found)
            return 1
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
