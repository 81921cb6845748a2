#!/usr/bin/python3
"""Writes the X-ray form of the force field, data/forcefield/amber99sb-ildn-xray.par:
amber99sb-ildn.par with the equilibrium bond lengths and angles of the heavy atoms learned
from deposited X-ray structures, which the X-ray road (examples/xray_setup.inp) reads in
place of amber99sb-ildn.par.

    /usr/bin/python3 tools/make_xray_geometry.py [--zeb ZEB]           write the file
    /usr/bin/python3 tools/make_xray_geometry.py [--zeb ZEB] --check   exit 1 when the committed
                                                                       file differs

The force field's minima are made for simulation; a crystal structure is refined to the
geometry of small-molecule crystals, and a correct model pulled towards the force field's
minima moves away from the truth.  Each structure of STRUCTURES is prepared as the road
prepares a model (tools/prepare_examples.py), all are built into one molecular structure
(segments named by the structure's number and the chain), and zeb learns and reduces:

    PARAmeter LEARn, MODE=NOSTatistics: every bond and angle whose atoms are heavy atoms of the
        protein that scatter (no water, no hydrogen, occupancy above 0: not an added OXT)
        gets its measured value as its minimum;
    PARAmeter REDUce, MODE=AVERage: the mean minimum of every type key over those terms, with
        the force field's force constant (the mean of one constant);
    WRITe PARAmeter before and after, so that only the keys whose values changed are taken.

A type key averages over every term of its types (N-CT-C is the N-CA-C of every residue, GLY
and PRO included): on 1a0q's heavy atoms the angles are 3.25 degrees r.m.s. from the force
field's minima, 2.82 from these and 2.49 from minima learned per residue and atom names, but
its true model moved no less with the latter through the road.  Force constants stay the
force field's: learned from the spread (MODE=STATistics) they moved a true model more.  The
hydrogens keep the force field's geometry (learned from the added hydrogens, which only follow
the force field, they moved a true model more).  Torsions and impropers are the force
field's.  The file keeps every line of amber99sb-ildn.par, each learned value marked with the
force field's beside it (an entry given twice would leave the look-up to pick either, so the
X-ray road reads this file instead of the force field, not after it).

Run with Debian's python3 (OpenMM for tools/prepare_examples.py) and a built zeb.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zeb_files import write_text  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FF = os.path.join(ROOT, "data", "forcefield")
SOURCE = os.path.join(FF, "amber99sb-ildn.par")
OUT = os.path.join(FF, "amber99sb-ildn-xray.par")
PYTHON = "/usr/bin/python3"

# The deposited X-ray structures learned from (neither 1a0q, the road's measured crystal, nor
# 1ubq, its test's): entry, file, its resolution and R values.
STRUCTURES = [
    ("1tii", "/usr/share/pymol/test/dat/1tii.pdb", "2.25 A, R 0.191, free R 0.266"),
    ("1hpv", os.path.join(ROOT, "tests", "data", "pdb", "1hpv.pdb"), "1.9 A, R 0.192"),
    ("3al1", os.path.join(ROOT, "tests", "data", "pdb", "3al1.pdb"), "0.75 A, R 0.130, free R 0.145"),
    ("2erl", "/usr/lib/python3/dist-packages/iotbx/regression/data/2ERL.pdb", "1.0 A, R 0.129, free R 0.165"),
    ("1yjp", "/usr/lib/python3/dist-packages/iotbx/regression/data/1yjp.pdb", "1.8 A, R 0.181, free R 0.190"),
]
LEARNED = "not resname HOH and not hydrogen and attribute q > 0"


class Failure(Exception):
    pass


def prepare(work, k, path):
    """The structure as the road prepares a model, its segments renamed k + chain; the
    PATCh statements of its disulphides."""
    out = os.path.join(work, "prepared%d.pdb" % k)
    r = subprocess.run([PYTHON, os.path.join(HERE, "prepare_examples.py"), path, out],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("prepare_examples.py %s: %s" % (path, r.stderr.strip()))
    lines = []
    with open(out) as f:
        for line in f:
            if line.startswith("ATOM"):
                seg = "%d%s" % (k, line[72:76].strip())
                lines.append(line[:72] + seg.ljust(4) + line[76:].rstrip("\n"))
            elif line.startswith("TER"):
                lines.append("TER")
    named = os.path.join(work, "structure%d.pdb" % k)
    with open(named, "w") as f:
        f.write("\n".join(lines) + "\nEND\n")
    patches = [re.sub(r"segid (\S+)", lambda m: "segid %d%s" % (k, m.group(1)), p)
                for p in re.findall(r"^patch .*$", r.stdout, re.M)]
    return os.path.basename(named), patches


def script(files, patches):
    ff = os.path.relpath(FF, ROOT)
    out = ["set echo=off end",
           "topology @%s/amber99sb-ildn.top end" % ff,
           "parameter @%s/amber99sb-ildn.par end" % ff]
    for name in files:
        out.append("segment chain @%s/amber99sb-ildn-chain.inp coordinates @%s end end" % (ff, name))
    out += patches
    # The segment names are in columns 73-76; the chain column repeats between structures.
    out += ["coordinates convert=false @%s" % name for name in files]
    out += ["flags exclude * include bond angl end",
            "write parameter output=before.par end",
            "parameter",
            "  learn initialize selection=( %s ) mode=nostatistics end" % LEARNED,
            "  learn accumulate end",
            "  learn terminate end",
            "  reduce selection=( %s ) mode=average end" % LEARNED,
            "end",
            "write parameter output=after.par end",
            "stop", ""]
    return "\n".join(out)


BOND = re.compile(r"^ BOND  (\S+) +(\S+) +\S+ \{sd= *\S+\} +(\S+)$")
ANGLE = re.compile(r"^ ANGLe  (\S+) +(\S+) +(\S+) +\S+ \{sd= *\S+\} +(\S+)$")


def entries(path):
    """(kind, types) -> the minimum as zeb writes it, for the bonds and angles of a file that
    WRITe PARAmeter wrote."""
    got = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            m = BOND.match(line)
            if m:
                got[("BOND",) + m.groups()[:2]] = m.group(3)
            m = ANGLE.match(line)
            if m:
                got[("ANGLe",) + m.groups()[:3]] = m.group(4)
    return got


def learned(zeb):
    """(kind, types in zeb's canonical order) -> the learned minimum (text), for every key
    LEARn and REDUce changed."""
    work = tempfile.mkdtemp(prefix="xray_geometry")
    try:
        with ThreadPoolExecutor(max_workers=len(STRUCTURES)) as pool:
            done = list(pool.map(lambda a: prepare(work, *a), [(k, p) for k, (_, p, _) in enumerate(STRUCTURES, 1)]))
        files = [name for name, _ in done]
        patches = [p for _, ps in done for p in ps]
        os.symlink(os.path.join(ROOT, "data"), os.path.join(work, "data"))
        text = script(files, patches)
        r = subprocess.run([zeb], input=text, cwd=work, capture_output=True, text=True)
        bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
        if r.returncode != 0 or bad or not os.path.exists(os.path.join(work, "after.par")):
            raise Failure("zeb ended with status %d: %s" % (r.returncode, (bad or r.stdout.splitlines()[-20:])[:5]))
        before, after = entries(os.path.join(work, "before.par")), entries(os.path.join(work, "after.par"))
        if not before or set(before) != set(after):
            raise Failure("LEARn and REDUce changed the keys of the tables")
        return {k: v for k, v in after.items() if v != before[k]}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def key_of(kind, types):
    """A key in zeb's canonical order: the smaller outer type first."""
    types = list(types)
    if types[0] > types[-1]:
        types.reverse()
    return (kind,) + tuple(types)


def parameter_text(values):
    out = ["! amber99sb-ildn-xray.par: amber99sb-ildn.par with the equilibrium bond lengths and angles of",
           "! the heavy atoms learned from deposited X-ray structures (each learned value marked, the",
           "! force field's beside it), for the X-ray road: read it inside PARAmeter ... END in place",
           "! of amber99sb-ildn.par.  Units kcal/mol, Angstrom, degrees; bonds and angles k (x - x0)^2,",
           "! torsions K (1 + cos(n phi + delta)).  Force constants, hydrogens, torsions, impropers and",
           "! Lennard-Jones values are the force field's.  Learned with zeb's PARAmeter LEARn and REDUce",
           "! from:"]
    out += ["!   %s  %s" % (entry, what) for entry, _, what in STRUCTURES]
    out.append("! Written by tools/make_xray_geometry.py from amber99sb-ildn.par; do not edit.")
    with open(SOURCE) as f:
        lines = f.read().split("\n")
    while lines and lines[0].startswith("!"):   # the force field's own heading
        lines.pop(0)
    used = set()
    for line in lines:
        code, bang, comment = line.partition("!")
        w = code.split()
        n = {"BOND": 2, "ANGLe": 3}.get(w[0] if w else "")
        key = key_of(w[0], w[1:1 + n]) if n else None
        if key in values:
            if key in used:
                raise Failure("%s given twice in %s" % (" ".join(key), SOURCE))
            used.add(key)
            # the minimum is the word after the force constant; its columns are kept
            spans = [m.span() for m in re.finditer(r"\S+", code)]
            a, b = spans[n + 1][1], spans[n + 2][1]
            old = code[spans[n + 2][0]:b]
            code = code[:a] + values[key].rjust(b - a) + code[b:]
            note = "learned; amber99sb-ildn %s" % old
            line = code.rstrip() + "   ! " + note + ("; " + comment.strip() if comment.strip() else "")
        out.append(line)
    missing = set(values) - used
    if missing:
        raise Failure("learned keys without a line in %s: %s" % (SOURCE, sorted(missing)[:5]))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zeb", default=os.path.join(ROOT, "build", "src", "zeb"))
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    try:
        text = parameter_text(learned(os.path.abspath(a.zeb)))
    except (Failure, OSError) as e:
        print("make_xray_geometry: %s" % e, file=sys.stderr)
        return 1
    if a.check:
        if not os.path.exists(OUT) or open(OUT).read() != text:
            print("%s differs from what tools/make_xray_geometry.py writes" % os.path.relpath(OUT, ROOT))
            return 1
        return 0
    try:
        write_text(OUT, text)
    except OSError as e:
        print("make_xray_geometry: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
