#!/usr/bin/env python3
"""Checks that the module edges src/CMakeLists.txt declares are exactly the
edges the sources' includes use, so the build files keep showing the real
architecture. Exits 1 and lists the differences otherwise."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent / "src"
cmake = (root / "CMakeLists.txt").read_text()
declared = {}
for name, body in re.findall(r"zel_module\((\w+)(.*?)\)", cmake, re.S):
    deps = re.search(r"DEPS(.*)", body, re.S)
    declared[name] = {d[4:] for d in (deps.group(1).split() if deps else []) if d.startswith("zel_")}

used = {}
for name in declared:
    edges = set()
    for f in (root / name).rglob("*"):
        if f.suffix in (".h", ".cpp"):
            for inc in re.findall(r'#include "(\w+)/', f.read_text()):
                if inc != name and inc in declared:
                    edges.add(inc)
    used[name] = edges

bad = False
for name in sorted(declared):
    if declared[name] != used[name]:
        bad = True
        print(f"module {name}: CMake declares {sorted(declared[name])}, includes use {sorted(used[name])}")
sys.exit(1 if bad else 0)
