#!/usr/bin/env python3
"""Every compile command of a Release build holds the project's Release decision.

The decision (CMakeLists.txt, ZEB_RELEASE_FLAGS): -O3, and asserts stay
(no -DNDEBUG).  The binary runs on any x86-64: no file is compiled for a
wider instruction set than the base one, except the per-unit files of the
wide kernels (NAME_avx2.cpp, NAME_avx.cpp), each with its own flags (the
unit's instructions, no contraction, and the alignment of its code).
A command that lost the level (a later -O2 or -O0) or gained -DNDEBUG or a
-march fails here, so that the flags are not lost by accident: change this
script together with CMakeLists.txt when the decision changes.

usage: check_build_flags.py BUILD_DIR SOURCE_DIR BUILD_TYPE"""
import json
import os
import re
import shlex
import sys

LEVEL = "-O3"
ASSERTS_STAY = True
ALIGN = ["-falign-functions=64", "-falign-loops=32"]
UNIT_FLAGS = {"avx2": ["-mavx2", "-mfma", "-ffp-contract=off"] + ALIGN, "avx": ["-mavx", "-ffp-contract=off"] + ALIGN}
WIDE = re.compile(r"^-m(avx|fma|sse[34]|ssse3|bmi|f16c|popcnt)|^-march=|^-mtune=native")

build, source, build_type = sys.argv[1:4]
if build_type != "Release":
    print("skipped: a %s build (the decision is for Release builds)" % (build_type or "default"))
    sys.exit(0)
with open(os.path.join(build, "compile_commands.json")) as f:
    commands = json.load(f)
src = os.path.join(os.path.realpath(source), "src") + os.sep
faults = []
seen = 0
for c in commands:
    path = os.path.realpath(c["file"])
    if not path.startswith(src):
        continue
    seen += 1
    args = c["arguments"] if "arguments" in c else shlex.split(c["command"])
    rel = os.path.relpath(path, source)
    levels = [a for a in args if re.fullmatch(r"-O[0-3sgz]?|-Ofast", a)]
    if not levels or levels[-1] != LEVEL:
        faults.append("%s: optimisation %s, not %s" % (rel, levels[-1] if levels else "none", LEVEL))
    if ASSERTS_STAY and "-DNDEBUG" in args:
        faults.append("%s: -DNDEBUG (asserts stay in Release builds)" % rel)
    if not ASSERTS_STAY and "-DNDEBUG" not in args:
        faults.append("%s: no -DNDEBUG" % rel)
    m = re.search(r"_(avx2|avx)\.cpp$", path)
    wide = [a for a in args if WIDE.match(a)]
    if m:
        want = UNIT_FLAGS[m.group(1)]
        if [a for a in args if a in want or WIDE.match(a)] != want:
            faults.append("%s: compiled with %s, not %s" % (rel, " ".join(wide) or "no unit flags", " ".join(want)))
    elif wide:
        faults.append("%s: compiled for a wider unit (%s): the binary must run on any x86-64" % (rel, " ".join(wide)))
for f in faults:
    print(f)
if seen == 0:
    sys.exit("no compile command of a file under %s in %s" % (src, build))
print("%d compile commands checked, %d faults" % (seen, len(faults)))
sys.exit(1 if faults else 0)
