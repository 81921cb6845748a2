#!/usr/bin/env python3
"""tools/make_known_restraints.py: the tables thinned as a measured data set is sparse.

On ten residues of ubiquitin (62-71 of Debian's freesasa 1d3z, His 68 as HID), against the
tool's full tables (every proton pair under 5 A) and the known structure it writes, read by
gemmi, whose distances (the r^-6 mean over a methyl's protons) are the oracle:
  - --cutoff 4.0 keeps exactly the full table's pairs closer than 4.0 A;
  - --protons gamma keeps exactly those whose every proton is the backbone's, on a beta or
    gamma carbon, or a methyl's (a carbon with three);
  - --keep-noe 0.6 and --keep-dihedrals 0.5 keep restraints of the full tables unchanged (the
    dihedral noise too), in their order, about those fractions of them;
  - the dihedral table is the full one's under --cutoff and --protons;
  - out-of-range values are refused with status 2, naming the option.
"""
import math
import re
import subprocess
import sys
from pathlib import Path

import gemmi

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402

DEPOSITED = "/usr/share/freesasa/test-data/1d3z.pdb"
STRETCH = ["--chain", "A", "--first", "62", "--last", "71"]
check = Checks()


def blocks(path):
    """The ASSIgn statements of a table, each as its text."""
    return ["assign" + b for b in Path(path).read_text().split("\nassign")[1:]]


def units(block):
    """The two proton units of a NOE restraint: (resid, (names...)) each."""
    sels = re.findall(r"\( segid A and resid (\d+) and (\(?[^()]*\)?) \)", block)
    return [(int(r), tuple(re.findall(r"name (\S+)", names))) for r, names in sels]


def run(tool, work, name, extra):
    r = subprocess.run(["/usr/bin/python3", str(tool), DEPOSITED] + STRETCH + ["--out", str(work / name)] + extra,
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def main():
    _, root, work = oracle_args()
    tool = root / "tools" / "make_known_restraints.py"
    code, out = run(tool, work, "full", [])
    check(code == 0, "the full tables: %s" % out)
    if code != 0:
        return check.report()
    full_noe, full_cdih = blocks(work / "full_noe.tbl"), blocks(work / "full_cdih.tbl")
    model = gemmi.read_structure(str(work / "full_known.pdb"))[0]
    atoms = {(r.seqid.num, a.name): (a, r) for ch in model for r in ch for a in r}

    def distance(block):
        (ra, na), (rb, nb) = units(block)
        s = [atoms[(ra, x)][0].pos.dist(atoms[(rb, y)][0].pos) ** -6 for x in na for y in nb]
        return (sum(s) / len(s)) ** (-1.0 / 6.0)

    def parent(resid, name):
        proton, residue = atoms[(resid, name)]
        return min((a for a in residue if a.element.name != "H"), key=lambda a: a.pos.dist(proton.pos))

    def assigned(unit):
        resid, names = unit
        heavy = parent(resid, names[0])
        if heavy.name in ("N", "CA"):
            return True
        return heavy.element.name == "C" and (len(names) == 3 or heavy.name[1:2] in ("B", "G"))

    check(all(distance(b) < 5.0 for b in full_noe) and len(full_noe) > 200, "the full table: %d pairs" % len(full_noe))
    gamma_dropped = [b for b in full_noe if not all(assigned(u) for u in units(b))]
    check(any("name HD2 " in b or "name HE " in b or "name HZ " in b for b in gamma_dropped),
          "the stretch has no proton beyond gamma to leave out")
    cases = (
        ("--cutoff 4.0", ["--cutoff", "4.0"], [b for b in full_noe if distance(b) < 4.0], full_cdih),
        ("--protons gamma", ["--protons", "gamma"], [b for b in full_noe if all(assigned(u) for u in units(b))], full_cdih),
        ("--keep-noe 0.6 --keep-dihedrals 0.5", ["--keep-noe", "0.6", "--keep-dihedrals", "0.5"], (0.6, 0.5), None),
    )
    for what, extra, noe_expected, cdih_expected in cases:
        code, out = run(tool, work, "thin", extra)
        check(code == 0, "%s: %s" % (what, out))
        if code != 0:
            continue
        noe, cdih = blocks(work / "thin_noe.tbl"), blocks(work / "thin_cdih.tbl")
        check("%d NOE restraints, %d dihedral restraints" % (len(noe), len(cdih)) in out, "%s: %s" % (what, out))
        if isinstance(noe_expected, tuple):
            for kind, got, every, fraction in (("NOE", noe, full_noe, noe_expected[0]), ("dihedral", cdih, full_cdih, noe_expected[1])):
                kept = iter(every)
                in_order = all(any(b == f for f in kept) for b in got)
                check(in_order and 0 < len(got) < len(every) and
                      abs(len(got) / len(every) - fraction) <= 3 * math.sqrt(fraction * (1 - fraction) / len(every)),
                      "%s: %d of the %d %s restraints kept, unchanged and in order: %s" % (what, len(got), len(every), kind, in_order))
        else:
            check(noe == noe_expected and 0 < len(noe) < len(full_noe),
                  "%s: %d NOE restraints, %d expected; first difference %s" % (
                      what, len(noe), len(noe_expected), next((b for b in noe + noe_expected if (b in noe) != (b in noe_expected)), None)))
            check(cdih == cdih_expected, "%s: the dihedral table differs from the full one" % what)

    for extra, said in ((["--cutoff", "1.8"], "--cutoff"), (["--cutoff", "5.5"], "--cutoff"),
                        (["--keep-noe", "0"], "--keep-noe"), (["--keep-dihedrals", "1.5"], "--keep-dihedrals")):
        code, out = run(tool, work, "refused", extra)
        check(code == 2 and said in out and not (work / "refused_noe.tbl").exists(), "%s: status %d, %s" % (extra, code, out[-300:]))
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
