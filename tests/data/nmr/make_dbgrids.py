#!/usr/bin/env python3
"""Grids of the conformational database terms, from smooth periodic functions.

  make_dbgrids.py            write the tables beside this script
  make_dbgrids.py --check    exit 1 when a committed file differs from what
                             this script writes now

rama_grids.tbl (sub-statements of CONFormation) holds three classes whose grid
point i along an angle stands for the corrected angle (i - 1) 360/n degrees:
  PHIPSI  2-D, 36 x 36:         E = 3 + 1.2 cos(phi - 60) + 0.9 cos(psi - 150)
                                      + 0.4 cos(phi + psi - 30)
  CHI     1-D, 36:              E = 1.5 + cos(3 chi) + 0.3 sin(chi)
  ROTAMER 4-D, 12 x 12 x 6 x 6: E = E_PHIPSI(phi, psi) + 0.8 cos(3 chi1 - 20)
                                      + 0.5 cos(2 chi2 + phi) + 0.2 sin(chi1 - chi2)
(energies in kcal/mol), written for COMPressed with the last angle fastest.

angledb_grids.tbl (sub-statements of ANGLe) holds two classes of 36 x 36
cells, both dihedrals moved into [0, 360) by their phases, the value of cell
(a, b) taken at its centre ((a - 1/2) 10, (b - 1/2) 10) degrees:
  TAU    angle class:   111 + 2.5 cos(phi) - 1.5 sin(psi)   (N-CA-C)
  OMEGA  torsion class: 180 + 3 sin(psi) - 2 cos(phi)       (CA-C-N-CA, moved into [0, 360))
Values are written with six decimals.

pept_rama.tbl and pept_angledb.tbl assign restraints on the peptide
(tests/data/pdb/pept.pdb) to those classes, to be read after the grids:
PHIPSI the phi (C-N-CA-C) and psi (N-CA-C-N) of every residue that has both,
CHI the chi1 (N-CA-CB-G) of every residue that has one, ROTAMER phi, psi,
chi1 and chi2 (CA-CB-G-D) of every residue that has all four; TAU the N-CA-C
angle and OMEGA the torsion CA-C-N-CA to the next residue, both by the phi
and psi of the residue.
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def cos(d):
    return math.cos(math.radians(d))


def sin(d):
    return math.sin(math.radians(d))


def e_phipsi(phi, psi):
    return 3.0 + 1.2 * cos(phi - 60) + 0.9 * cos(psi - 150) + 0.4 * cos(phi + psi - 30)


def e_chi(chi):
    return 1.5 + cos(3 * chi) + 0.3 * sin(chi)


def e_rotamer(phi, psi, chi1, chi2):
    return e_phipsi(phi, psi) + 0.8 * cos(3 * chi1 - 20) + 0.5 * cos(2 * chi2 + phi) + 0.2 * sin(chi1 - chi2)


def compressed(values):
    """A COMPressed block: the values twelve to a line."""
    out = ["compressed"]
    for k in range(0, len(values), 12):
        out.append("  " + " ".join("%.6f" % v for v in values[k:k + 12]))
    return out


def grid(steps, f):
    """The values in reading order (last index fastest) at (i - 1) 360/n."""
    vals = [()]
    for n in steps:
        vals = [v + (360.0 * i / n,) for v in vals for i in range(n)]
    return [f(*v) for v in vals]


def rama_table():
    out = ["! CONFormation grids written by make_dbgrids.py; see the script for the functions."]
    out += ["class phipsi", "size twod 36 36"] + compressed(grid((36, 36), e_phipsi))
    out += ["class chi", "size oned 36"] + compressed(grid((36,), e_chi))
    out += ["class rotamer", "size four 12 12 6 6"] + compressed(grid((12, 12, 6, 6), e_rotamer))
    return "\n".join(out) + "\n"


def angledb_table():
    out = ["! ANGLe grids written by make_dbgrids.py; see the script for the functions."]
    for name, kind, extra, f in (
            ("tau", "angle", "", lambda phi, psi: 111.0 + 2.5 * cos(phi) - 1.5 * sin(psi)),
            ("omega", "dihedral", "  0 360 0", lambda phi, psi: 180.0 + 3.0 * sin(psi) - 2.0 * cos(phi))):
        out += ["class " + name, "size %s 36 36" % kind, "phase 0 360 0  0 360 0" + extra]
        for a in range(1, 37):
            for b in range(1, 37):
                out.append("expected %d %d %.6f" % (a, b, f((a - 0.5) * 10.0, (b - 0.5) * 10.0)))
    return "\n".join(out) + "\n"


# The gamma and delta atoms of the side chains (the first found counts).
GAMMA = ("CG", "SG", "OG1", "OG", "CG1")
DELTA = ("CD", "CD1", "ND1", "OD1", "SD")


def residues(pdb):
    """(segid, resid) -> {name: selection} in file order."""
    out = {}
    for raw in open(pdb, encoding="latin-1"):
        if raw.startswith(("ATOM", "HETATM")):
            line = raw.rstrip("\n").ljust(80)
            seg, res, name = line[72:76].strip(), line[22:27].strip(), line[12:16].strip()
            out.setdefault((seg, res), {})[name] = "(segid %s and resid %s and name %s)" % (seg, res, name)
    return out


def sites(pdb):
    """Per residue its phi, psi, omega (to the next residue), chi1 and chi2 as selections, where defined."""
    res = residues(pdb)
    keys = list(res)
    out = []
    for k, key in enumerate(keys):
        a = res[key]
        prev = res.get(keys[k - 1]) if k > 0 and keys[k - 1][0] == key[0] else None
        nxt = res.get(keys[k + 1]) if k + 1 < len(keys) and keys[k + 1][0] == key[0] else None
        site = {}
        if prev and "C" in prev and all(n in a for n in ("N", "CA", "C")):
            site["phi"] = [prev["C"], a["N"], a["CA"], a["C"]]
        if nxt and "N" in nxt and all(n in a for n in ("N", "CA", "C")):
            site["psi"] = [a["N"], a["CA"], a["C"], nxt["N"]]
            if "CA" in nxt:
                site["omega"] = [a["CA"], a["C"], nxt["N"], nxt["CA"]]
        g = next((n for n in GAMMA if n in a), None)
        d = next((n for n in DELTA if n in a), None)
        if g and all(n in a for n in ("N", "CA", "CB")):
            site["chi1"] = [a["N"], a["CA"], a["CB"], a[g]]
            if d:
                site["chi2"] = [a["CA"], a["CB"], a[g], a[d]]
        out.append(site)
    return out


def assign(*groups):
    lines = []
    for k, g in enumerate(groups):
        lines.append(("  assign " if k == 0 else "         ") + " ".join(g))
    return lines


def pept_tables():
    pdb = os.path.join(HERE, "..", "pdb", "pept.pdb")
    ss = sites(pdb)
    rama = ["! Restraints on pept.pdb written by make_dbgrids.py, after rama_grids.tbl."]
    rama.append("class phipsi")
    for s in ss:
        if "phi" in s and "psi" in s:
            rama += assign(s["phi"], s["psi"])
    rama.append("class chi")
    for s in ss:
        if "chi1" in s:
            rama += assign(s["chi1"])
    rama.append("class rotamer")
    for s in ss:
        if all(k in s for k in ("phi", "psi", "chi1", "chi2")):
            rama += assign(s["phi"], s["psi"], s["chi1"], s["chi2"])
    andb = ["! Restraints on pept.pdb written by make_dbgrids.py, after angledb_grids.tbl."]
    andb.append("class tau")
    for s in ss:
        if "phi" in s and "psi" in s:
            andb += assign(s["phi"], s["psi"], s["phi"][1:])
    andb.append("class omega")
    for s in ss:
        if "phi" in s and "omega" in s:
            andb += assign(s["phi"], s["psi"], s["omega"])
    return "\n".join(rama) + "\n", "\n".join(andb) + "\n"


def main():
    check = "--check" in sys.argv[1:]
    bad = 0
    pept_rama, pept_andb = pept_tables()
    for name, text in (("rama_grids.tbl", rama_table()), ("angledb_grids.tbl", angledb_table()),
                       ("pept_rama.tbl", pept_rama), ("pept_angledb.tbl", pept_andb)):
        path = os.path.join(HERE, name)
        if check:
            old = open(path).read() if os.path.exists(path) else None
            if old != text:
                print("%s differs from what make_dbgrids.py writes" % path)
                bad = 1
        else:
            with open(path, "w") as fh:
                fh.write(text)
    return bad


if __name__ == "__main__":
    sys.exit(main())
