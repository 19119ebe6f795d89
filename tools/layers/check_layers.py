#!/usr/bin/env python3
"""Fails when a dependency leaves the layers of tools/layers/layers.toml.

The table puts every package (a folder with a CMakeLists.txt) on one layer and says which
layers each layer may use; every one of them is written before it, lower in the house. A
package may use its own layer and those. Checked:
  - every #include "..." of a source file, by the package of the included path;
  - every target a CMakeLists.txt links or depends on, by the package that defines it;
  - the table itself: each package on exactly one layer, every package of the tree on one,
    `uses` naming only layers below;
  - docs/ARCHITECTURE.md: the block between the layer markers is the table as --draw prints it.
A `reach` of the table lets one test file or target use one package above it.

  check_layers.py [ROOT]        check the tree at ROOT (default: two levels above this file)
  check_layers.py --draw [ROOT] print the layers as docs/ARCHITECTURE.md shows them
  check_layers.py --write-doc [ROOT]  redraw that block of docs/ARCHITECTURE.md in place
  check_layers.py --self-test [ROOT]
"""
import os
import re
import sys
import tempfile
import tomllib

TABLE = "tools/layers/layers.toml"
DOC = "docs/ARCHITECTURE.md"
DOC_BEGIN = "<!-- layers: drawn by tools/layers/check_layers.py --draw -->"
DOC_END = "<!-- end of layers -->"
PACKAGE_TOPS = ("pkg", "internal", "gen", "svc", "build", "bench", "tools")
SKIPPED_DIRS = ("node_modules", "out")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# CMake calls whose first argument is a target and whose other arguments may name targets: the
# project's own functions (velto_library, velto_test, velto_sql_catalogue, ...) and these.
DEFINING_CALLS = ("add_library", "add_executable", "add_custom_target")
USING_CALLS = ("target_link_libraries", "add_dependencies")
NOT_TARGET_CALLS = ("velto_exclude_all_but_tests",)


def defines_target(command):
    return (command.startswith("velto_") and command not in NOT_TARGET_CALLS) or (
        command in DEFINING_CALLS)
CALL = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(")


class Table:
    def __init__(self, text):
        data = tomllib.loads(text)
        self.layers = data.get("layer", [])
        self.reaches = data.get("reach", [])
        self.index = {layer["name"]: i for i, layer in enumerate(self.layers)}
        self.layer_of = {}
        self.used_reaches = set()
        self.problems = []
        for i, layer in enumerate(self.layers):
            if layer.get("uses") == "below":
                layer["uses"] = [l["name"] for l in self.layers[:i]]
                layer["below"] = True
            for used in layer.get("uses", []):
                if used not in self.index:
                    self.problems.append(f"{TABLE}: layer {layer['name']} uses an unknown layer "
                                         f"{used}")
                elif self.index[used] >= i:
                    self.problems.append(f"{TABLE}: layer {layer['name']} uses {used}, which is "
                                         "not below it")
            for pkg in layer["packages"]:
                if pkg in self.layer_of:
                    self.problems.append(f"{TABLE}: {pkg} is on two layers, "
                                         f"{self.layer_of[pkg]} and {layer['name']}")
                self.layer_of[pkg] = layer["name"]

    def allows(self, src_layer, dst_layer):
        if src_layer == dst_layer:
            return True
        return dst_layer in self.layers[self.index[src_layer]].get("uses", [])

    def reaches_to(self, source, dst_pkg):
        for i, r in enumerate(self.reaches):
            if r["from"] == source and r["to"] == dst_pkg:
                self.used_reaches.add(i)
                return True
        return False

    def draw(self):
        """The layers from the top down, as docs/ARCHITECTURE.md shows them."""
        lines = ["| layer | packages | may use |", "|---|---|---|"]
        for layer in reversed(self.layers):
            uses = ", ".join(layer.get("uses", [])) or "nothing"
            if layer.get("below"):
                uses = "every layer below"
            pkgs = ", ".join(f"`{p}`" for p in layer["packages"])
            lines.append(f"| **{layer['name']}**: {layer['says']} | {pkgs} | {uses} |")
        lines.append("")
        lines.append("Tests that reach up:")
        lines.append("")
        for r in self.reaches:
            lines.append(f"- `{r['from']}` uses `{r['to']}`: {r['why']}")
        return "\n".join(lines) + "\n"


class Tree:
    """The files of a checkout, with `extra` files laid over it (path -> text). The listing and
    the texts of the checkout are read once per process and shared by every Tree of it."""

    _listings = {}
    _texts = {}

    def __init__(self, root, extra=None):
        self.root = root
        self.extra = dict(extra or {})

    def _listing(self):
        if self.root not in Tree._listings:
            found = []
            for top in PACKAGE_TOPS:
                for dirpath, dirnames, filenames in os.walk(os.path.join(self.root, top)):
                    dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
                    for name in sorted(filenames):
                        rel = os.path.relpath(os.path.join(dirpath, name), self.root)
                        found.append(rel.replace(os.sep, "/"))
            Tree._listings[self.root] = found
        return Tree._listings[self.root]

    def files(self):
        listing = self._listing()
        yield from listing
        known = set(listing)
        yield from sorted(rel for rel in self.extra if rel not in known)

    def read(self, rel):
        if rel in self.extra:
            return self.extra[rel]
        key = (self.root, rel)
        if key not in Tree._texts:
            with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as f:
                Tree._texts[key] = f.read()
        return Tree._texts[key]

    def has(self, rel):
        return rel in self.extra or os.path.exists(os.path.join(self.root, rel))


def package_of(path, packages):
    d = os.path.dirname(path)
    while d:
        if d in packages:
            return d
        d = os.path.dirname(d)
    return None


def cmake_calls(text):
    """(command, [arguments]) of every call, comments left out, arguments split on blanks."""
    text = re.sub(r"#[^\n]*", "", text)
    calls = []
    for m in CALL.finditer(text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        args = text[m.end():i - 1].split()
        calls.append((m.group(1), args))
    return calls


def check(tree, table_text=None):
    problems = []
    table = Table(table_text if table_text is not None else tree.read(TABLE))
    problems += table.problems
    files = list(tree.files())
    packages = {os.path.dirname(f) for f in files if os.path.basename(f) == "CMakeLists.txt"}
    for pkg in sorted(packages - set(table.layer_of)):
        problems.append(f"{pkg}: a package on no layer of {TABLE}")
    for pkg in sorted(set(table.layer_of) - packages):
        problems.append(f"{TABLE}: {pkg} is no package of this tree")

    target_pkg = {}
    for f in files:
        if os.path.basename(f) == "CMakeLists.txt":
            for command, args in cmake_calls(tree.read(f)):
                if defines_target(command) and args and args[0] not in target_pkg:
                    target_pkg[args[0]] = os.path.dirname(f)

    def judge(where, source, src_pkg, dst_pkg, what):
        src_layer, dst_layer = table.layer_of.get(src_pkg), table.layer_of.get(dst_pkg)
        if src_layer is None or dst_layer is None or table.allows(src_layer, dst_layer):
            return
        if table.reaches_to(source, dst_pkg):
            return
        problems.append(f"{where}: {what}: {src_pkg} ({src_layer}) must not use {dst_pkg} "
                        f"({dst_layer})")

    for f in files:
        src_pkg = package_of(f, packages)
        if src_pkg is None:
            continue
        if f.endswith(SOURCE_SUFFIXES):
            text = tree.read(f)
            for m in INCLUDE.finditer(text):
                inc = m.group(1)
                dst_pkg = package_of(inc, packages)
                if dst_pkg is None or dst_pkg == src_pkg:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                judge(f"{f}:{line}", f, src_pkg, dst_pkg, f"includes {inc}")
        elif os.path.basename(f) == "CMakeLists.txt":
            for command, args in cmake_calls(tree.read(f)):
                if not (defines_target(command) or command in USING_CALLS) or not args:
                    continue
                owner = args[0]
                for word in args[1:]:
                    dst_pkg = target_pkg.get(word)
                    if dst_pkg is None or dst_pkg == src_pkg or word == owner:
                        continue
                    judge(f, f"{src_pkg}/{owner}", src_pkg, dst_pkg, f"{owner} links {word}")

    for i, r in enumerate(table.reaches):
        if i not in table.used_reaches:
            problems.append(f"{TABLE}: nothing needs the reach from {r['from']} to {r['to']}")

    if tree.has(DOC):
        doc = tree.read(DOC)
        begin, end = doc.find(DOC_BEGIN), doc.find(DOC_END)
        if begin < 0 or end < begin:
            problems.append(f"{DOC}: no layer block between {DOC_BEGIN} and {DOC_END}")
        elif doc[begin + len(DOC_BEGIN):end].strip() != table.draw().strip():
            problems.append(f"{DOC}: the layer block differs from {TABLE}; print it with "
                            "tools/layers/check_layers.py --draw (--write-doc redraws it)")
    return problems


# Three upward includes that once passed the check unnoticed, each from a file of its own.
KNOWN_UPWARD = [
    ("pkg/zen/injected_upward.cc", "internal/services/keys/keys.h"),
    ("internal/services/keys/injected_upward.cc", "svc/api/routes/routes.h"),
    ("pkg/base/injected_upward.cc", "pkg/httpserver/server.h"),
]

SMALL_TABLE = """
[[layer]]
name = "low"
says = "low"
uses = []
packages = ["pkg/base", "pkg/cache"]
[[layer]]
name = "mid"
says = "mid"
uses = ["low"]
packages = ["pkg/zen", "pkg/timing"]
[[layer]]
name = "top"
says = "top"
uses = ["low", "mid"]
packages = ["svc/api"]
[[reach]]
from = "pkg/base/reach_test.cc"
to = "svc/api"
why = "a test reaching up"
"""

SMALL_TREE = {
    "svc/api/CMakeLists.txt": "velto_library(velto_api SOURCES a.cc DEPS velto_zen)\n",
    "svc/api/routes.h": '#include "pkg/zen/server.h"\n',
    "pkg/base/CMakeLists.txt": "velto_library(velto_base SOURCES a.cc)\n",
    "pkg/base/reach_test.cc": '#include "svc/api/routes.h"\n',
    "pkg/cache/CMakeLists.txt": "# velto_api in a comment\n"
                                "velto_library(velto_cache SOURCES c.cc DEPS velto_base\n"
                                "  ${CMAKE_SOURCE_DIR}/svc/api velto_timing)\n",
    "pkg/cache/c.cc": '// #include "pkg/zen/server.h" is text\n#include <svc/not/ours.h>\n'
                      ' #  include "pkg/zen/server.h"\n',
    "pkg/zen/CMakeLists.txt": "velto_library(velto_zen SOURCES s.cc DEPS velto_base)\n"
                              "velto_test(zen_test SOURCES t.cc DEPS velto_zen velto_api)\n",
    "pkg/zen/server.h": '#include "pkg/base/error.h"\n#include "pkg/timing/timing.h"\n',
    "pkg/timing/CMakeLists.txt": "velto_library(velto_timing SOURCES t.cc DEPS velto_zen)\n",
    "pkg/timing/timing.h": '#include "pkg/zen/server.h"\n',
    "pkg/orphan/CMakeLists.txt": "",
}

SMALL_WANT = [
    "pkg/orphan: a package on no layer of tools/layers/layers.toml",
    "pkg/cache/CMakeLists.txt: velto_cache links velto_timing: pkg/cache (low) must not use "
    "pkg/timing (mid)",
    "pkg/cache/c.cc:3: includes pkg/zen/server.h: pkg/cache (low) must not use pkg/zen (mid)",
    "pkg/zen/CMakeLists.txt: zen_test links velto_api: pkg/zen (mid) must not use svc/api (top)",
]


def self_test(root):
    failures = []
    # The rules on a small tree of their own.
    with tempfile.TemporaryDirectory() as scratch:
        got = sorted(check(Tree(scratch, SMALL_TREE), SMALL_TABLE))
    if got != sorted(SMALL_WANT):
        failures.append("small tree: want\n  " + "\n  ".join(sorted(SMALL_WANT)) + "\ngot\n  "
                        + "\n  ".join(got))
    bad_tables = {
        "uses a layer above": SMALL_TABLE.replace('uses = []', 'uses = ["mid"]'),
        "a package on two layers": SMALL_TABLE.replace('["svc/api"]', '["svc/api", "pkg/zen"]'),
    }
    for name, text in bad_tables.items():
        with tempfile.TemporaryDirectory() as scratch:
            if not any(p.startswith(TABLE) for p in check(Tree(scratch, SMALL_TREE), text)):
                failures.append(f"small tree: a table that {name} passed")

    # The real tree passes; an upward include injected into each layer fails.
    tree = Tree(root)
    table = Table(tree.read(TABLE))
    base = check(tree)
    if base:
        failures.append("the tree itself fails:\n  " + "\n  ".join(base))
    injected = [(rel, f'#include "{inc}"\n', f"{rel}:1: includes {inc}")
                for rel, inc in KNOWN_UPWARD]
    for layer in table.layers:
        # The nearest layer above that this one may not use; the top layer has none.
        above = [l for l in table.layers[table.index[layer["name"]] + 1:]
                 if not table.allows(layer["name"], l["name"])]
        if not above:
            continue
        src, dst = layer["packages"][0], above[0]["packages"][0]
        rel = f"{src}/injected_upward.cc"
        injected.append((rel, f'#include "{dst}/injected.h"\n',
                         f"{rel}:1: includes {dst}/injected.h"))
        target = next(t for t in (first_library(tree, l["packages"]) for l in above) if t)
        rel = f"{src}/CMakeLists.txt"
        text = (tree.read(rel) if tree.has(rel) else "") + (
            f"\nvelto_library(velto_injected_upward DEPS {target})\n")
        injected.append((rel, text, f"{rel}: velto_injected_upward links {target}"))
    for rel, text, want in injected:
        got = [p for p in check(Tree(root, {rel: text})) if p not in base]
        if len(got) != 1 or not got[0].startswith(want):
            failures.append(f"injected into {rel} ({want}): got {got or 'no problem'}")
        else:
            print(f"self-test: rejected {got[0]}")
    for f in failures:
        print("self-test: " + f)
    if failures:
        return 1
    print("self-test: ok")
    return 0


def first_library(tree, packages):
    for pkg in packages:
        rel = f"{pkg}/CMakeLists.txt"
        if tree.has(rel):
            for command, args in cmake_calls(tree.read(rel)):
                if command in ("velto_library", "velto_sql_catalogue", "add_library") and args:
                    return args[0]
    return None


def main(argv):
    args = argv[1:]
    mode = None
    if args and args[0] in ("--self-test", "--draw", "--write-doc"):
        mode, args = args[0], args[1:]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "..")
    root = os.path.abspath(root)
    if mode == "--self-test":
        return self_test(root)
    if mode == "--draw":
        print(Table(Tree(root).read(TABLE)).draw(), end="")
        return 0
    if mode == "--write-doc":
        path = os.path.join(root, DOC)
        with open(path, encoding="utf-8") as f:
            doc = f.read()
        begin, end = doc.find(DOC_BEGIN), doc.find(DOC_END)
        if begin < 0 or end < begin:
            print(f"{DOC}: no layer block between {DOC_BEGIN} and {DOC_END}")
            return 1
        drawn = Table(Tree(root).read(TABLE)).draw()
        with open(path, "w", encoding="utf-8") as f:
            f.write(doc[:begin + len(DOC_BEGIN)] + "\n" + drawn + doc[end:])
        return 0
    problems = check(Tree(root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} dependencies leave the layers of {TABLE}")
        return 1
    print("layers: every dependency stays on its layer or goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
