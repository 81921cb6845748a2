#!/usr/bin/python3
"""Writes the scattering-factor tables: data/scatter/LABEL.inp for every element and ion of the
four-Gaussian table of International Tables for Crystallography Vol. C (1992), Table 6.1.1.4,
as cctbx carries it (labels as cctbx writes them: C, Fe2+, O1-, Cl1-), and
data/forcefield/amber99sb-ildn-scatter.inp, the classes of every atom the shipped force field
builds except hydrogens.

    /usr/bin/python3 tools/make_scatter.py           write the files
    /usr/bin/python3 tools/make_scatter.py --check   exit 1 when a committed file differs

data/scatter/LABEL.inp is a module that takes the atoms as its one argument:

    xray  @../data/scatter/Zn2+.inp ( selection=( resname ZN ); )  end

The force-field file is a plain include inside XRAY; it selects the elements by the masses of
the force field's atom types and the ions by their residues.  Run with Debian's python3
(python3-cctbx).
"""

import argparse
import os
import sys

from cctbx.eltbx import xray_scattering

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from zeb_files import write_text  # noqa: E402

ROOT = os.path.dirname(HERE)
TABLE = os.path.join(ROOT, "data", "scatter")
FORCEFIELD = os.path.join(ROOT, "data", "forcefield", "amber99sb-ildn-scatter.inp")
SOURCE = "International Tables for Crystallography Vol. C (1992), Table 6.1.1.4"

# The force field's heavy atoms: (label, selection).  Elements by the mass of their atom types
# (data/forcefield/amber99sb-ildn.top), the ions by their residues; IB+ (a large generic
# counter-ion with no element) has no class.
FORCEFIELD_CLASSES = [
    ("C", "( attribute mass > 11.96 and attribute mass < 12.06 )"),
    ("N", "( attribute mass > 13.96 and attribute mass < 14.06 )"),
    ("O", "( attribute mass > 15.95 and attribute mass < 16.05 )"),
    ("F", "( attribute mass > 18.95 and attribute mass < 19.05 )"),
    ("P", "( attribute mass > 30.92 and attribute mass < 31.02 )"),
    ("S", "( attribute mass > 32.01 and attribute mass < 32.11 )"),
    ("Cl", "( attribute mass > 35.40 and attribute mass < 35.50 and not resname CL )"),
    ("Cu", "( attribute mass > 63.50 and attribute mass < 63.60 )"),
    ("Br", "( attribute mass > 79.85 and attribute mass < 79.95 )"),
    ("I", "( attribute mass > 126.85 and attribute mass < 126.95 )"),
    ("Li1+", "( resname LI and name LI )"),
    ("Na1+", "( resname NA and name NA )"),
    ("Mg2+", "( resname MG and name MG )"),
    ("Cl1-", "( resname CL and name CL )"),
    ("K1+", "( resname K and name K )"),
    ("Ca2+", "( resname CA and name CA )"),
    ("Zn2+", "( resname ZN and name ZN )"),
    ("Rb1+", "( resname RB and name RB )"),
    ("Cs1+", "( resname CS and name CS )"),
]


def number(v):
    """A coefficient as the table prints it: six significant digits (cctbx holds single precision)."""
    return "%.6g" % v


def coefficients(label):
    g = xray_scattering.it1992(label, True).fetch()
    a, b = g.array_of_a(), g.array_of_b()
    if len(a) != 4:
        raise SystemExit("%s: %d Gaussians" % (label, len(a)))
    return [number(x) for pair in zip(a, b) for x in pair] + [number(g.c())]


def labels():
    return [e.label() for e in xray_scattering.it1992_iterator()]


def module(label):
    return ("! %s: f0 = a1 exp(-b1 s^2/4) + ... + a4 exp(-b4 s^2/4) + c, s = 1/d\n"
            "! %s, as cctbx carries it\n"
            "! written by tools/make_scatter.py; do not edit\n"
            "! inside XRAY:  @../data/scatter/%s.inp ( selection=( ... ); )\n"
            "module ( &selection; )\n"
            "scatter &selection %s\n") % (label, SOURCE, label, " ".join(coefficients(label)))


def forcefield():
    lines = ["! amber99sb-ildn-scatter.inp: a SCATter class for every atom that AMBER99SB-ILDN",
             "! (amber99sb-ildn.top) builds, hydrogens left out (the default ASSOciate takes none);",
             "! elements by the masses of the atom types, the ions by their residues; IB+ has none.",
             "! %s, as cctbx carries it;" % SOURCE,
             "! written by tools/make_scatter.py; do not edit.  Include it inside XRAY ... END."]
    width = max(len(s) for _, s in FORCEFIELD_CLASSES)
    for label, sel in FORCEFIELD_CLASSES:
        lines.append("scatter %-*s %s   ! %s" % (width, sel, " ".join(coefficients(label)), label))
    return "\n".join(lines) + "\n"


def wanted():
    out = {os.path.join(TABLE, label + ".inp"): module(label) for label in labels()}
    out[FORCEFIELD] = forcefield()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true", help="compare with the committed files")
    a = ap.parse_args()
    want = wanted()
    if a.check:
        bad = [p for p, text in want.items() if not os.path.exists(p) or open(p).read() != text]
        extra = [os.path.join(TABLE, f) for f in os.listdir(TABLE)] if os.path.isdir(TABLE) else []
        extra = [p for p in extra if p not in want]
        for p in sorted(bad):
            print("%s differs from what the tables give" % os.path.relpath(p, ROOT))
        for p in sorted(extra):
            print("%s is not written by this script" % os.path.relpath(p, ROOT))
        return 1 if bad or extra else 0
    os.makedirs(TABLE, exist_ok=True)
    for p, text in want.items():
        write_text(p, text)
    print("%d files" % len(want))
    return 0


if __name__ == "__main__":
    sys.exit(main())
