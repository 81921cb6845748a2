#!/usr/bin/env python3
"""The per-instruction-set files (NAME_avx2.cpp, NAME_avx.cpp) keep their code to themselves.

The linker keeps one copy of an inline function (or of a template's
instance) for the whole program: if it kept the copy compiled with -mavx2,
base-target callers would run AVX2 code on a processor without it.  So an
object of such a file may define no symbol of vague linkage (nm types W, V,
u), and no constructor that runs at start-up (_GLOBAL__sub_I_), which would
run on any processor.  Its entry points are strong symbols of its own.
And no other object holds instructions of a wider unit (256-bit registers,
fused multiply-adds): the binary runs on any x86-64, and a wide path is a
per-unit file, not a target attribute or pragma inside a base-target file.

usage: check_isa_units.py --nm NM --objdump OBJDUMP [--expect-units] OBJECTS...
  (an argument may hold several objects separated by '|' or ';')"""
import argparse
import re
import subprocess
import sys

UNIT = re.compile(r"_(avx2|avx)\.cpp\.o(bj)?$")
WIDE_CODE = re.compile(r"%[yz]mm\d|\bvfn?m(add|sub)")
# Files that still choose AVX2 through target pragmas of their own; each
# leaves the list when its wide paths move to per-unit files.
STILL_WIDE = []

ap = argparse.ArgumentParser()
ap.add_argument("--nm", default="nm")
ap.add_argument("--objdump", default="objdump")
ap.add_argument("--expect-units", action="store_true", help="fail when no per-unit object is given")
ap.add_argument("objects", nargs="+")
args = ap.parse_args()
objects = [o for a in args.objects for o in re.split(r"[|;]", a) if o]


def symbols(obj):
    out = subprocess.run([args.nm, "-P", "-C", obj], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        # "name type value size": the demangled name may hold blanks.
        m = re.match(r"^(.*) ([A-Za-z?]) (\S*)( \S*)?$", line)
        if m:
            yield m.group(1), m.group(2)


units = [o for o in objects if UNIT.search(o)]
if args.expect_units and not units:
    sys.exit("no object of a NAME_avx2.cpp or NAME_avx.cpp file among %d objects" % len(objects))
others = {}
for o in objects:
    if not UNIT.search(o):
        for name, kind in symbols(o):
            if kind not in "tdbr":
                others.setdefault(name, o)
faults = []
for o in units:
    for name, kind in symbols(o):
        if kind in "WVu":
            where = others.get(name)
            also = " (also in %s)" % where if where else ""
            faults.append("%s: %s of vague linkage (%s)%s" % (o, name, kind, also))
        elif name.startswith("_GLOBAL__sub_I"):
            faults.append("%s: a constructor at start-up (%s)" % (o, name))
for o in objects:
    if UNIT.search(o):
        continue
    listed = any(o.endswith(w) for w in STILL_WIDE)
    code = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", o], check=True, capture_output=True,
                          text=True).stdout
    wide = WIDE_CODE.search(code)
    if wide and not listed:
        faults.append("%s: instructions of a wider unit (%s) outside a per-unit file" % (o, wide.group(0)))
    if listed and not wide:
        faults.append("%s: no wide instructions left: take it off STILL_WIDE in %s" % (o, sys.argv[0]))
for f in faults:
    print(f)
print("%d per-unit objects checked, %d faults" % (len(units), len(faults)))
sys.exit(1 if faults else 0)
