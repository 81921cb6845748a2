#!/usr/bin/python3
"""Writes the structure-calculation form of the force field, which holds the hand of every
chiral centre of the amino acids by an improper:

    data/forcefield/amber99sb-ildn-chirality.top   amber99sb-ildn.top with, in every residue,
                                                    IMPRoper HA N C CB (the CA), and in ILE
                                                    IMPRoper HB CA CG1 CG2, in THR
                                                    IMPRoper HB CA OG1 CG2 (the CB)
    data/forcefield/amber99sb-ildn-chirality.par   the harmonic parameters of these impropers
                                                    for every type combination they meet,
                                                    to include after amber99sb-ildn.par

    /usr/bin/python3 tools/make_chirality.py           write the files
    /usr/bin/python3 tools/make_chirality.py --check   exit 1 when a committed file differs

The covalent terms of the force field alone do not fix a centre's hand: a distance-geometry
embedding gives either, and a Cartesian minimisation under restraints can turn one through
the plane.  With these impropers a mirror-image centre costs about 2600 kcal/mol and a
minimisation turns it back.  Each improper's minimum is the mean of its dihedral over the
residues of the prepared proteins (data/proteins/, all L); the constant is K_CHIRAL.  The
types of no other improper of the topology match these (checked here), so every term of the
force field keeps its parameters.  Python standard library.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from extended_chain import PROTEINS, dihedral, read_pdb  # noqa: E402
from zeb_topology import read_topology  # noqa: E402
from zeb_files import write_text  # noqa: E402

FF = os.path.join(ROOT, "data", "forcefield")
SOURCE = os.path.join(FF, "amber99sb-ildn.top")
TOP = os.path.join(FF, "amber99sb-ildn-chirality.top")
PAR = os.path.join(FF, "amber99sb-ildn-chirality.par")
K_CHIRAL = 500.0   # kcal/mol/rad^2
# (residues, the four atoms): the CA of every amino acid with a CB, the CB of ILE and THR.
CENTRES = [(None, ("HA", "N", "C", "CB")), (("ILE",), ("HB", "CA", "CG1", "CG2")), (("THR",), ("HB", "CA", "OG1", "CG2"))]


def minima():
    """The mean dihedral of each centre's four atoms over the prepared proteins."""
    sums = {}
    for path in PROTEINS:
        for _, _, name, atoms in read_pdb(path):
            for k, (names, quad) in enumerate(CENTRES):
                if (names is None or name in names) and all(a in atoms for a in quad):
                    sums.setdefault(k, []).append(dihedral(*[atoms[a] for a in quad]))
    return {k: round(sum(v) / len(v), 1) for k, v in sums.items()}


def chiral_residues(res):
    """name -> the centres (four atom names) of a residue template."""
    out = {}
    for name, t in res.items():
        quads = [quad for names, quad in CENTRES if (names is None or name in names) and all(a in t["atoms"] for a in quad)]
        if quads:
            out[name] = quads
    return out


def topology_text(chiral):
    out, cur = [], None
    with open(SOURCE) as f:
        lines = f.read().split("\n")
    out.append("! amber99sb-ildn-chirality.top: amber99sb-ildn.top with an improper on every chiral centre")
    out.append("! of the amino acids (the CA, and the CB of ILE and THR), for structure calculation;")
    out.append("! written by tools/make_chirality.py; do not edit.  Its parameters: amber99sb-ildn-chirality.par")
    for line in lines:
        w = line.split("!", 1)[0].split()
        if w and w[0] == "RESIdue":
            cur = w[1]
        if w == ["END"] and cur is not None:
            for quad in chiral.get(cur, []):
                out.append("  IMPRoper %s   ! chirality" % " ".join(quad))
            cur = None
        out.append(line)
    return "\n".join(out)


def type_combinations(res, pres, chiral):
    """(types of the four atoms) -> the centre, over every residue and its terminal forms."""
    combos = {}
    for name, quads in chiral.items():
        t = res[name]
        forms = [dict(t["types"])]
        for patch in ("N" + name, "C" + name):
            if patch in pres:
                f = dict(t["types"])
                f.update(pres[patch]["types"])
                forms.append(f)
        for types in forms:
            for quad in quads:
                combos[tuple(types[a] for a in quad)] = quad
    return combos


def existing_impropers(res, pres):
    """The type quadruples of the impropers the topology has (both orders)."""
    out = set()
    path = SOURCE
    cur = None
    with open(path) as f:
        for line in f:
            w = line.split("!", 1)[0].split()
            if w and w[0] == "RESIdue":
                cur = res[w[1]]["types"]
            elif w and w[0] == "END":
                cur = None
            elif cur is not None and w and w[0] == "IMPRoper" and all(a in cur for a in w[1:5]):
                q = tuple(cur[a] for a in w[1:5])
                out.update((q, q[::-1]))
    return out


def parameter_text(combos, mins):
    index = {quad: k for k, (_, quad) in enumerate(CENTRES)}
    out = ["! amber99sb-ildn-chirality.par: the impropers that hold the hand of the chiral centres of",
           "! amber99sb-ildn-chirality.top, harmonic (n = 0): %g (phi - phi0)^2 kcal/mol, phi0 the mean" % K_CHIRAL,
           "! over the prepared proteins of data/proteins/ (L amino acids).  Include it after",
           "! amber99sb-ildn.par inside PARAmeter ... END.  Written by tools/make_chirality.py; do not edit."]
    for types in sorted(combos):
        out.append(" IMPRoper %-4s %-4s %-4s %-4s %7.1f 0 %6.1f   ! %s"
                   % (types + (K_CHIRAL, mins[index[combos[types]]], " ".join(combos[types]))))
    return "\n".join(out) + "\n"


def wanted():
    res, pres = read_topology(SOURCE)
    chiral = chiral_residues(res)
    combos = type_combinations(res, pres, chiral)
    clash = set(combos) & existing_impropers(res, pres)
    if clash:
        raise SystemExit("chirality impropers with the types of existing ones: %s" % sorted(clash))
    return {TOP: topology_text(chiral), PAR: parameter_text(combos, minima())}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    want = wanted()
    if a.check:
        bad = [p for p, t in want.items() if not os.path.exists(p) or open(p).read() != t]
        for p in bad:
            print("%s differs from what tools/make_chirality.py writes" % os.path.relpath(p, ROOT))
        return 1 if bad else 0
    for p, t in want.items():
        write_text(p, t)
    return 0


if __name__ == "__main__":
    sys.exit(main())
