#!/usr/bin/env python3
"""Every area of src/ includes only areas below it (or the few neighbours
its row allows); a cycle between areas starts with one upward include.

The order, lowest first:
  services <- store <- interpreter <- geometry <- selection <- model <- energy
  <- {analysis, dynamics, xray, maps, search, nmr}
Within the top row xray may use dynamics, and maps, search and nmr may use
xray and dynamics (search reads its map files through maps); xray reaches maps only through a hook struct that maps
fills.  A folder of src/ that is not in the order is an error too: a new
area takes its place here first."""
import re
import sys
from pathlib import Path

ORDER = ["services", "store", "interpreter", "geometry", "selection", "model", "energy"]
TOP = ["analysis", "dynamics", "xray", "maps", "search", "nmr"]
NEIGHBOURS = {"xray": {"dynamics"}, "maps": {"xray", "dynamics"}, "search": {"xray", "dynamics", "maps"},
              "nmr": {"xray", "dynamics"}}


def allowed(area):
    if area in ORDER:
        return set(ORDER[:ORDER.index(area) + 1])
    return set(ORDER) | {area} | NEIGHBOURS.get(area, set())


INCLUDE = re.compile(r'^\s*#\s*include\s*"(([A-Za-z0-9_]+)/[^"]*)"', re.M)

src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src")
faults = []
seen = 0
for path in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in (".cpp", ".hpp", ".inc", ".h")):
    rel = path.relative_to(src)
    if len(rel.parts) == 1:
        continue  # main.cpp sits above every area
    area = rel.parts[0]
    if area not in ORDER and area not in TOP:
        faults.append("%s: src/%s/ is not an area of the order in %s" % (rel, area, Path(__file__).name))
        continue
    ok = allowed(area)
    text = path.read_text(errors="replace")
    for m in INCLUDE.finditer(text):
        seen += 1
        target = m.group(2)
        if target not in ORDER and target not in TOP:
            continue  # not an area (a system or library header)
        if target not in ok:
            line = text.count("\n", 0, m.start()) + 1
            faults.append('src/%s:%d: area %s may not include "%s" (%s is not below it)' %
                          (rel, line, area, m.group(1), target))
for f in faults:
    print(f)
if seen == 0:
    sys.exit("no area includes found under %s" % src)
sys.exit(1 if faults else 0)
