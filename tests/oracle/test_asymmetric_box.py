#!/usr/bin/env python3
"""tools/asymmetric_box.py: the box it prints for the operators of a space group (as
tools/reflections_to_zeb.py writes them, gemmi's tables) is accepted by zeb's asymmetric-unit
check on the map grid (one point of every orbit kept, the orbits tiling the cell: no
"incompatible" or "inconsistent" error) for groups of every crystal system and centring, a
non-reference setting and rhombohedral axes; the box is no more than twice the asymmetric unit
(six times for the cubic groups, whose units no box fits), the cell in P1.  Inputs without
operators, or with an operator that is no operator, are refused in one line with status 1.
One zeb process.
"""
import os
import re
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

try:
    import gemmi
except ImportError:  # the Debian interpreter carries gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402

check = Checks()
MONO, ORTHO = (30, 34, 38, 90, 104, 90), (30, 34, 38, 90, 90, 90)
TETRA, HEX, CUBIC = (32, 32, 38, 90, 90, 90), (32, 32, 40, 90, 90, 120), (36, 36, 36, 90, 90, 90)
# space group, cell
GROUPS = [
    ("P 1", (30, 34, 38, 80, 95, 100)), ("P -1", (30, 34, 38, 80, 95, 100)),
    ("P 1 21 1", MONO), ("C 1 2 1", MONO), ("P 1 21/c 1", MONO), ("P 1 21/n 1", MONO),
    ("P 21 21 21", ORTHO), ("C 2 2 21", ORTHO), ("I 2 2 2", ORTHO), ("F 2 2 2", ORTHO),
    ("P 41 21 2", TETRA), ("I 41/a :2", TETRA), ("P 3", HEX), ("P 31 2 1", HEX), ("P 32 1 2", HEX),
    ("R 3 :H", (40, 40, 50, 90, 90, 120)), ("R 3 2 :R", (30, 30, 30, 70, 70, 70)),
    ("P 61 2 2", HEX), ("P 63/m", HEX), ("P 2 3", CUBIC), ("I 21 3", CUBIC), ("F 4 3 2", CUBIC),
]
REFUSED = [
    ("no operators", "a=30 b=30 c=30 alpha=90 beta=90 gamma=90\n", "holds no symmetry"),
    ("a word that is no operator", "symmetry=(x,y,z)\nsymmetry=(x,y,w+1/2)\n", "not an operator"),
    ("two rows", "symmetry=(x,y,z)\nsymmetry=(-x,y)\n", "not an operator"),
    ("a singular rotation", "symmetry=(x,y,z)\nsymmetry=(x,x,z)\n", "not an operator of a space group"),
]


def box_volume(statement):
    """The fraction of the cell the box takes."""
    sides = [Fraction(1) if m[1] == "<" else Fraction(m[2])
             for m in re.findall(r"0 <= ([xyz]) (<=?) ([\d/]+)", statement)]
    check(len(sides) == 3, "not a box: %s" % statement)
    v = Fraction(1)
    for s in sides:
        v *= s
    return v


def main():
    zeb, root, work = oracle_args()
    tool = root / "tools" / "asymmetric_box.py"
    script = ["set echo=off end"]
    boxes = []
    for g, (name, cell) in enumerate(GROUPS):
        sg = gemmi.find_spacegroup_by_name(name)
        ops = ["symmetry=(%s)" % op.triplet() for op in sg.operations()]
        src = work / ("ops%d.inp" % g)
        src.write_text("\n".join(["! %s" % name, "  a=%g b=%g c=%g" % cell[:3]] + ["  " + o for o in ops]) + "\n")
        r = subprocess.run(["/usr/bin/python3", str(tool), str(src)], capture_output=True, text=True)
        check(r.returncode == 0 and r.stdout.startswith("asymmetric=( "), "%s: %s %s" % (name, r.stdout, r.stderr))
        statement = r.stdout.strip()
        boxes.append(statement)
        overlap = box_volume(statement) * len(ops)
        check(overlap >= 1 and overlap <= (6 if sg.crystal_system_str() == "cubic" else 2),
              "%s: the box %s holds %s asymmetric units" % (name, statement, overlap))
        if name == "P 1":
            check(overlap == 1, "P1: %s" % statement)
        script += ["xray reset end", "xray", "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % cell,
                   "  symmetry=reset"] + ["  " + o for o in ops] + [
                   "  mapresolution=2.5", "  " + statement, "  declare name=rho domain=real end",
                   "  display =GROUP %d" % g, "  do (rho = 1) (all)", "end"]
    script.append("stop")
    r = subprocess.run([zeb], input="\n".join(script) + "\n", cwd=work, capture_output=True, text=True, timeout=300)
    check(r.returncode == 0, "zeb ended with status %d" % r.returncode)
    parts = re.split(r"^ ?=GROUP (\d+)$", r.stdout, flags=re.M)
    seen = set()
    for i in range(1, len(parts) - 1, 2):
        g = int(parts[i])
        seen.add(g)
        bad = [l for l in parts[i + 1].splitlines() if "-ERR" in l or "error encountered" in l or "XMDOAS3" in l
               or "excessive memory" in l]
        check(not bad, "%s with %s: %s" % (GROUPS[g][0], boxes[g], bad[:3]))
    check(seen == set(range(len(GROUPS))), "zeb reached groups %s" % sorted(seen))

    for what, text, message in REFUSED:
        src = work / "refused.inp"
        src.write_text(text)
        r = subprocess.run(["/usr/bin/python3", str(tool), str(src)], capture_output=True, text=True)
        check(r.returncode == 1 and message in r.stderr and len(r.stderr.splitlines()) == 1 and not r.stdout,
              "%s: status %d, %r" % (what, r.returncode, r.stderr))
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
