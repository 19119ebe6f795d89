#!/usr/bin/env python3
"""Fails when a dependency points up the layers of docs/ARCHITECTURE.md.

Rules, on sources (#include "...") and on CMake targets (what a target links):
  - nothing under pkg/ uses svc/: no include of a header under svc/, no CMakeLists under
    pkg/ naming a target that svc/ defines;
  - pkg/cache (with its subpackages) uses neither pkg/zen nor pkg/mysql, nor their targets,
    nor pkg/timing (which uses pkg/zen): what it needs is handed in.

  check_layers.py [ROOT]     check the tree at ROOT (default: two levels above this file)
  check_layers.py --self-test
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
TARGET_DEF = re.compile(r"\b(?:velto_library|add_library|velto_test|add_executable|velto_benchmark)"
                        r"\(\s*([A-Za-z0-9_]+)")
WORD = re.compile(r"[A-Za-z0-9_:]+")

# (directory whose files are checked, forbidden include prefixes, forbidden target-name prefixes)
# A target prefix "svc:" stands for every target defined under svc/.
RULES = [
    ("pkg/", ("svc/",), ("svc:",)),
    ("pkg/cache/", ("pkg/zen/", "pkg/mysql/", "pkg/timing/"),
     ("velto_zen", "velto_mysql", "velto_timing")),
]


def walk(root, sub):
    top = os.path.join(root, sub)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if d not in ("node_modules", "out")]
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            yield os.path.relpath(path, root).replace(os.sep, "/"), path


def svc_targets(root):
    names = set()
    for rel, path in walk(root, "svc"):
        if rel.endswith("CMakeLists.txt"):
            with open(path, encoding="utf-8") as f:
                names.update(TARGET_DEF.findall(f.read()))
    return names


def cmake_words(text):
    text = re.sub(r"#[^\n]*", "", text)
    return set(WORD.findall(text))


def check(root):
    problems = []
    svc = svc_targets(root)
    for scope, includes, targets in RULES:
        for rel, path in walk(root, scope.rstrip("/")):
            if rel.endswith(SOURCE_SUFFIXES):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    if inc.startswith(includes):
                        line = text.count("\n", 0, m.start()) + 1
                        problems.append(f"{rel}:{line}: includes {inc}: {scope} must not use "
                                        + " or ".join(includes))
            elif os.path.basename(rel) == "CMakeLists.txt":
                with open(path, encoding="utf-8") as f:
                    words = cmake_words(f.read())
                own = set()
                with open(path, encoding="utf-8") as f:
                    own = set(TARGET_DEF.findall(f.read()))
                for word in sorted(words - own):
                    bad = any(t == "svc:" and word in svc for t in targets) or any(
                        t != "svc:" and (word == t or word.startswith(t + "_")) for t in targets)
                    if bad:
                        problems.append(f"{rel}: links {word}: {scope} must not use it")
    return problems


def self_test():
    files = {
        "svc/api/CMakeLists.txt": "velto_library(velto_openapi SOURCES a.cc)\n",
        "svc/api/openapi/types.h": "",
        "pkg/zen/ok.cc": '#include "pkg/base/error.h"\n#include <svc/not/ours.h>\n',
        "pkg/zen/bad.cc": '// #include "svc/api/comment.h" is text\n#include "svc/api/openapi/types.h"\n',
        "pkg/zen/CMakeLists.txt": "# velto_openapi in a comment\n"
                                  "velto_library(velto_zen SOURCES ok.cc DEPS velto_openapi)\n",
        "pkg/cache/internal.cc": '#include "pkg/zen/server.h"\n#include "pkg/timing/timing.h"\n',
        "pkg/cache/middleware/tracing.cc": ' #  include "pkg/mysql/errors.h"\n',
        "pkg/cache/CMakeLists.txt": "velto_library(velto_cache DEPS velto_zen_validation "
                                    "velto_timing velto_zenith)\n",
        "pkg/timing/timing.cc": '#include "pkg/zen/server.h"\n',
    }
    cache_rule = "pkg/cache/ must not use pkg/zen/ or pkg/mysql/ or pkg/timing/"
    want = [
        "pkg/cache/CMakeLists.txt: links velto_timing: pkg/cache/ must not use it",
        "pkg/cache/CMakeLists.txt: links velto_zen_validation: pkg/cache/ must not use it",
        "pkg/cache/internal.cc:1: includes pkg/zen/server.h: " + cache_rule,
        "pkg/cache/internal.cc:2: includes pkg/timing/timing.h: " + cache_rule,
        "pkg/cache/middleware/tracing.cc:1: includes pkg/mysql/errors.h: " + cache_rule,
        "pkg/zen/CMakeLists.txt: links velto_openapi: pkg/ must not use it",
        "pkg/zen/bad.cc:2: includes svc/api/openapi/types.h: pkg/ must not use svc/",
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        got = sorted(check(root))
    if got != sorted(want):
        print("self-test: want\n  " + "\n  ".join(sorted(want)) + "\ngot\n  " + "\n  ".join(got))
        return 1
    print("self-test: ok")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} dependencies point up the layers (docs/ARCHITECTURE.md)")
        return 1
    print("layers: every dependency points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
