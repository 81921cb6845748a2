#!/usr/bin/env python3
"""Every area of src/ includes only areas below it (or the few neighbours
its row allows); a cycle between areas starts with one upward include.

The order, lowest first:
  services <- store <- interpreter <- geometry <- selection <- model <- energy
  <- {analysis, dynamics, xray, maps, search, nmr}
Within the top row xray may use dynamics, and maps, search and nmr may use
xray and dynamics (search reads its map files through maps); xray reaches maps only through a hook struct that maps
fills.  A folder of src/ that is not in the order is an error too: a new
area takes its place here first.

The two largest areas are split into sub-areas, folders ordered the same way
(SUBAREAS, lowest first): a file of one sub-area includes only its own and
lower sub-areas of its area.  Every file of such an area sits in one of its
sub-areas (there is no top level: what all of XRAY uses is its lowest
sub-area, database, and what every NMR statement shares is nmr/common), and
an include of the area names a sub-area.  Other areas may include any
sub-area of an area they may use.  Every .cpp of src/ opens with its
one-line purpose (a // comment)."""
import re
import sys
from pathlib import Path

ORDER = ["services", "store", "interpreter", "geometry", "selection", "model", "energy"]
TOP = ["analysis", "dynamics", "xray", "maps", "search", "nmr"]
NEIGHBOURS = {"xray": {"dynamics"}, "maps": {"xray", "dynamics"}, "search": {"xray", "dynamics", "maps"},
              "nmr": {"xray", "dynamics"}}
SUBAREAS = {
    "xray": ["database", "expressions", "reflections", "scaling", "targets", "fft", "optimize"],
    "nmr": ["common", "noe", "couplings", "conformation", "orientation", "paramagnetic", "distgeom"],
}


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
    sub = None
    if area in SUBAREAS:
        if len(rel.parts) < 3:
            faults.append("src/%s: a file of %s sits in one of its sub-areas (%s)" %
                          (rel, area, ", ".join(SUBAREAS[area])))
            continue
        sub = rel.parts[1]
        if sub not in SUBAREAS[area]:
            faults.append("src/%s: src/%s/%s/ is not a sub-area of %s in %s" %
                          (rel, area, sub, area, Path(__file__).name))
            continue
    ok = allowed(area)
    text = path.read_text(errors="replace")
    if path.suffix == ".cpp" and not text.startswith("// "):
        faults.append("src/%s:1: a .cpp opens with its one-line purpose (a // comment)" % rel)
    for m in INCLUDE.finditer(text):
        seen += 1
        target = m.group(2)
        if target not in ORDER and target not in TOP:
            continue  # not an area (a system or library header)
        line = text.count("\n", 0, m.start()) + 1
        if target not in ok:
            faults.append('src/%s:%d: area %s may not include "%s" (%s is not below it)' %
                          (rel, line, area, m.group(1), target))
            continue
        if target not in SUBAREAS:
            continue
        parts = m.group(1).split("/")
        tsub = parts[1] if len(parts) > 2 else None
        if tsub not in SUBAREAS[target]:
            faults.append('src/%s:%d: "%s" names no sub-area of %s' % (rel, line, m.group(1), target))
        elif target == area and SUBAREAS[area].index(tsub) > SUBAREAS[area].index(sub):
            faults.append('src/%s:%d: sub-area %s/%s may not include "%s" (%s is above it)' %
                          (rel, line, area, sub, m.group(1), tsub))
for f in faults:
    print(f)
if seen == 0:
    sys.exit("no area includes found under %s" % src)
sys.exit(1 if faults else 0)
