#!/usr/bin/env python3
"""Checks that an allocation failure inside the JSON parser can still unwind
to the parser's own handler in the release executable.

The release build keeps unwind tables only for the few sources that catch an
allocation failure and for what they call. A frame without them on the way
from operator new to the handler would end the process instead. Whether it
has them is not settled by the compiler alone: a function emitted in several
objects (every template instantiation) is kept once by the linker, and the
copy it keeps may come from code built without tables. So this looks at the
linked result: starting from ENTRY, it follows every call and address taken
in the given objects, and every function reached that the executable defines
globally must lie inside one of its frame description entries.

  check_unwind.py EXECUTABLE ENTRY OBJECT...

ENTRY is the start of a demangled name, e.g. 'zel::base::json::Parse('.
Exit status 0 when every such function is covered, 1 with the list when not.
"""
import re
import subprocess
import sys


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def demangle(names):
    names = list(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", check=True, capture_output=True,
                         text=True).stdout.split("\n")
    return dict(zip(names, out))


def symbols(path):
    """Yields (name, value, type, bind, section index) of each named symbol."""
    for line in run("readelf", "-sW", path).splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(":") or not f[0][:-1].isdigit():
            continue
        yield f[7], int(f[1], 16), f[3], f[4], f[6]


def sections(path):
    """Section index -> name."""
    out = {}
    for line in run("readelf", "-SW", path).splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
        if m:
            out[m.group(1)] = m.group(2)
    return out


def relocations(path):
    """Relocated section name -> names of the symbols its relocations use."""
    out = {}
    current = None
    for line in run("readelf", "-rW", path).splitlines():
        m = re.match(r"Relocation section '\.rela(\S+)'", line)
        if m:
            current = out.setdefault(m.group(1), set())
            continue
        f = line.split()
        if current is not None and len(f) >= 5 and re.fullmatch(r"[0-9a-f]{16}", f[0]):
            current.add(f[4])
    return out


def main(argv):
    if len(argv) < 4:
        print("usage: check_unwind.py EXECUTABLE ENTRY OBJECT...", file=sys.stderr)
        return 2
    binary, entry, objects = argv[1], argv[2], argv[3:]

    # What each object defines, and what each of its functions refers to.
    refs = {}      # function name -> referenced names
    local = set()  # functions local to their object: never replaced at link time
    for obj in objects:
        secs = sections(obj)
        rel = relocations(obj)
        by_section = {}
        for name, _, typ, bind, ndx in symbols(obj):
            if typ == "FUNC" and ndx.isdigit():
                sec = secs.get(ndx, "")
                by_section.setdefault(sec, []).append(name)
                if bind == "LOCAL":
                    local.add(name)
        for sec, names in by_section.items():
            # A relocation against a section symbol names a section of this
            # object: it reaches every function in that section.
            targets = set()
            for r in rel.get(sec, ()):
                targets.update(by_section.get(r, (r,)))
            for name in names:
                refs.setdefault(name, set()).update(targets)

    names = demangle(refs)
    starts = [n for n, d in names.items() if d.startswith(entry)]
    if not starts:
        print(f"check_unwind: no function '{entry}...' in {' '.join(objects)}", file=sys.stderr)
        return 1

    reached = set()
    todo = list(starts)
    while todo:
        name = todo.pop()
        if name in reached:
            continue
        reached.add(name)
        todo.extend(refs.get(name, ()))

    # Where the executable put each global function, and what its unwind
    # tables cover.
    where = {}
    for name, value, typ, bind, ndx in symbols(binary):
        if typ == "FUNC" and bind in ("GLOBAL", "WEAK") and ndx.isdigit() and value:
            where[name] = value
    covered = []
    for line in run("readelf", "--debug-dump=frames", binary).splitlines():
        m = re.search(r"FDE cie=\S+ pc=([0-9a-f]+)\.\.([0-9a-f]+)", line)
        if m:
            covered.append((int(m.group(1), 16), int(m.group(2), 16)))
    covered.sort()

    def is_covered(addr):
        lo, hi = 0, len(covered)
        while lo < hi:
            mid = (lo + hi) // 2
            if covered[mid][1] <= addr:
                lo = mid + 1
            else:
                hi = mid
        return lo < len(covered) and covered[lo][0] <= addr < covered[lo][1]

    checked = [n for n in reached if n not in local and n in where]
    if not checked:
        print(f"check_unwind: {binary} defines none of the functions reached from '{entry}' (stripped?)",
              file=sys.stderr)
        return 1
    missing = sorted(n for n in checked if not is_covered(where[n]))
    if missing:
        pretty = demangle(missing)
        print(f"check_unwind: {len(missing)} of the {len(checked)} functions reached from '{entry}' have no "
              f"unwind table in {binary}:", file=sys.stderr)
        for n in missing:
            print("  " + pretty[n], file=sys.stderr)
        return 1
    print(f"check_unwind: {len(checked)} functions reached from '{entry}' unwind")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
