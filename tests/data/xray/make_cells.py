#!/usr/bin/python3
"""Writes cells_gemmi.txt: random triclinic cells with the matrices, volume and
reciprocal lengths that python3-gemmi computes for them.  Run with Debian's
/usr/bin/python3 (python3-gemmi); the unit tests read the file.

One line per cell: a b c alpha beta gamma, the volume, the fractionalisation
matrix (9 values, row by row), the orthogonalisation matrix (row by row),
a* b* c*."""
import random
import sys

import gemmi

random.seed(20261227)
lines = []
while len(lines) < 200:
    a, b, c = (random.uniform(3.0, 300.0) for _ in range(3))
    al, be, ga = (random.uniform(45.0, 135.0) for _ in range(3))
    cell = gemmi.UnitCell(a, b, c, al, be, ga)
    # Keep cells that close with some room: the angles of a real crystal.
    if not cell.volume > 0.05 * a * b * c:
        continue
    frac = cell.frac.mat.tolist()
    orth = cell.orth.mat.tolist()
    rec = cell.reciprocal()
    vals = [a, b, c, al, be, ga, cell.volume]
    vals += [x for row in frac for x in row] + [x for row in orth for x in row]
    vals += [rec.a, rec.b, rec.c]
    lines.append(" ".join("%.17g" % v for v in vals))
out = sys.argv[1] if len(sys.argv) > 1 else "cells_gemmi.txt"
with open(out, "w") as fh:
    fh.write("# a b c alpha beta gamma volume frac(3x3 by rows) orth(3x3 by rows) a* b* c*; gemmi %s\n" %
             gemmi.__version__)
    fh.write("\n".join(lines) + "\n")
