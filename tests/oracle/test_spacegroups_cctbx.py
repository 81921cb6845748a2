#!/usr/bin/env python3
"""The space-group include files of data/spacegroups/ against cctbx: for each of the 230 the
file is what tools/make_spacegroups.py writes from gemmi's tables; its SYMMetry= operators are
cctbx's operators of the same Hall symbol (rotation and translation modulo whole cells); its
SSVM= vectors span, with the lattice and the centring translations, the same group of origin
shifts as cctbx's structure-seminvariant vectors and moduli (compared on the 1/24 grid).  One
zeb run includes every file inside XRAY (with a cell of its crystal system) and inside FMAP
after EXPAnd, and lists what it read: the same operators and vectors.
"""
import os
import re
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

try:
    import gemmi
    from cctbx import sgtbx
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402
from zeb_mapfile import run_zeb  # noqa: E402

DEN = 24
CELLS = {  # a cell of each crystal system that the operators fit
    "triclinic": "a=10 b=11 c=12 alpha=80 beta=85 gamma=95",
    "monoclinic": "a=10 b=11 c=12 alpha=90 beta=100 gamma=90",
    "orthorhombic": "a=10 b=11 c=12 alpha=90 beta=90 gamma=90",
    "tetragonal": "a=10 b=10 c=12 alpha=90 beta=90 gamma=90",
    "trigonal": "a=10 b=10 c=12 alpha=90 beta=90 gamma=120",
    "hexagonal": "a=10 b=10 c=12 alpha=90 beta=90 gamma=120",
    "cubic": "a=10 b=10 c=10 alpha=90 beta=90 gamma=90",
}
check = Checks()


def parse_op(text):
    """x,y,z text to (rotation rows, translation in 1/24 modulo 24)."""
    rot, tra = [], []
    for part in text.upper().split(","):
        row, t = [0, 0, 0], Fraction(0)
        for sign, term in re.findall(r"([+-]?)([^+-]+)", part.replace(" ", "")):
            s = -1 if sign == "-" else 1
            if term in "XYZ":
                row["XYZ".index(term)] += s
            else:
                t += s * Fraction(term)
        rot.append(tuple(row))
        tra.append(int(t * DEN) % DEN)
    return tuple(rot), tuple(tra)


def read_file(path):
    text = path.read_text()
    ops = [parse_op(m) for m in re.findall(r"^symmetry=\((.*)\)$", text, re.M)]
    ssvm = [tuple(int(x) for x in m.split(",")) for m in re.findall(r"^  ssvm=\((.*)\)$", text, re.M)]
    hall = re.search(r"Hall symbol (.*)\): \d+ operators", text).group(1)
    number = int(path.name.split("_")[0])
    return number, hall, ops, ssvm


def cctbx_ops(group):
    out = set()
    for op in group.all_ops():
        r = op.r().num()
        t = op.t()
        rot = tuple(tuple(r[3 * i + j] // op.r().den() for j in range(3)) for i in range(3))
        tra = tuple(int(Fraction(t.num()[i], t.den()) * DEN) % DEN for i in range(3))
        out.add((rot, tra))
    return out


def shift_group(generators, centring):
    """Every shift on the 1/24 grid spanned by the (u, v, w, m) generators and the centring
    translations (in 1/24); m = 0 spans every multiple of (u v w)/24."""
    have = {tuple(c) for c in centring} | {(0, 0, 0)}
    for u, v, w, m in generators:
        step = (u, v, w) if m == 0 else tuple(x * DEN // m for x in (u, v, w))
        count = DEN if m == 0 else m
        have = {tuple((p[i] + k * step[i]) % DEN for i in range(3)) for p in have for k in range(count)}
    return have


def cctbx_shifts(group):
    ss = sgtbx.structure_seminvariants(group)
    gens = [tuple(vm.v) + (vm.m,) for vm in ss.vectors_and_moduli()]
    centring = [tuple(int(Fraction(n, t.den()) * DEN) % DEN for n in t.num()) for t in group.ltr()]
    # cctbx gives its vectors over the reciprocal lattice of the centred cell: the shifts are
    # the dual, spanned by v/m and the centring translations.
    return shift_group(gens, centring)


def zeb_script(files):
    parts = ["set echo=off message=normal end"]
    for path, system in files:
        inc = "ZEBROOT:data/spacegroups/" + path.name
        parts.append("""xray
  reset
  %s
  @%s ( )
  symmetry=?
  mapresolution=4
  fft xgridfactor=12 ygridfactor=12 zgridfactor=12 end
  declare name=f domain=reciprocal type=complex end
  generate 10 6
  expand
  fmap @%s ( fmap=true; ) ? end
end
display done %s""" % (CELLS[system], inc, inc, path.name))
    return "\n".join(parts) + "\nstop\n"


def main():
    _, root, _ = oracle_args()
    folder = root / "data" / "spacegroups"
    gen = subprocess.run(["/usr/bin/python3", str(root / "tools" / "make_spacegroups.py"), "--check"],
                         capture_output=True, text=True)
    check(gen.returncode == 0, "tools/make_spacegroups.py --check: " + gen.stdout + gen.stderr)

    files = sorted(folder.glob("*.inp"), key=lambda p: int(p.name.split("_")[0]))
    check([int(p.name.split("_")[0]) for p in files] == list(range(1, 231)), "not one file per space group")
    systems = []
    for path in files:
        number, hall, ops, ssvm = read_file(path)
        info = sgtbx.space_group_info("Hall: " + hall)
        group = info.group()
        check(info.type().number() == number, "%s: the Hall symbol is space group %d" % (path.name, info.type().number()))
        check(ops and ops[0] == (((1, 0, 0), (0, 1, 0), (0, 0, 1)), (0, 0, 0)), "%s: the identity is not first" % path.name)
        check(len(ops) == len(set(ops)) and set(ops) == cctbx_ops(group),
              "%s: the operators differ from cctbx's %s" % (path.name, info))
        check(len(ssvm) <= 3, "%s: %d origin-shift vectors" % (path.name, len(ssvm)))
        mine = shift_group(ssvm, [])
        theirs = cctbx_shifts(group)
        check(mine == theirs, "%s: the origin shifts span %d grid shifts, cctbx's %d" % (path.name, len(mine), len(theirs)))
        systems.append((path, gemmi.find_spacegroup_by_number(number).crystal_system_str()))

    check.report()   # what the tables show, before a zeb run that may end the test
    shown = len(check.failures)
    # zeb reads every file in XRAY and in FMAP.
    _, _, log = run_zeb(zeb_script(systems), "run.out")
    blocks = dict((name, text) for text, name in zip(*[iter(re.split(r"^done (\S+)$", log, flags=re.M))] * 2))
    for path, _ in systems:
        number, hall, ops, ssvm = read_file(path)
        block = blocks.get(path.name)
        if block is None:
            check(False, "%s: the zeb run did not get to it" % path.name)
            continue
        xray_part, _, fmap_part = block.partition("FMAP-parameters")
        listed = [parse_op(t) for t in re.findall(r"^ \| SYMMetry=\((.*)\)$", xray_part, re.M)]
        check(sorted(listed) == sorted(ops), "%s: XRAY lists %d operators, the file has %d" % (path.name, len(listed), len(ops)))
        m = re.search(r"Number of symmetry operations = +(\d+)", fmap_part)
        check(m and int(m.group(1)) == len(ops), "%s: FMAP holds %s operators" % (path.name, m.group(1) if m else "no"))
        vec = [tuple(int(x) for x in l.split()) for l in re.findall(r"^   ( +-?\d+ +-?\d+ +-?\d+ +\d+)$", fmap_part, re.M)]
        check(vec == ssvm, "%s: FMAP holds the vectors %s, the file %s" % (path.name, vec, ssvm))
    for f in check.failures[shown:40]:
        print(f)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
