#!/usr/bin/python3
"""Prints the XRAY ASYMmetric statement of a box that holds an asymmetric unit of the space
group whose operators a zeb input gives (its symmetry=(...) words, as tools/reflections_to_zeb.py
writes them), so that maps and masks are stored over that box and not over the whole cell.

    /usr/bin/python3 tools/asymmetric_box.py xray_data.inp
    asymmetric=( 0 <= x <= 1/2 and 0 <= y <= 1/2 and 0 <= z < 1 )

The box is the smallest [0, u] x [0, v] x [0, w] (u, v, w among 1/8, 1/6, 1/4, 1/3, 1/2, 2/3
and 1) whose images under the operators cover the cell; its faces are inclusive, and zeb keeps
one point of each orbit that meets it (the brick check of XRAY ASYMmetric), so the box may hold
more than one asymmetric unit but never less.  An input with only the identity prints the whole
cell.  Needs numpy only; zeb does not need it.
"""

import argparse
import itertools
import os
import re
import sys
from fractions import Fraction

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zeb_files import read_text  # noqa: E402

SIDES = [Fraction(1, 8), Fraction(1, 6), Fraction(1, 4), Fraction(1, 3), Fraction(1, 2), Fraction(2, 3),
         Fraction(1)]
SYMMETRY = re.compile(r"\bsymm\w*\s*=\s*\(([^)]*)\)", re.I)
TERM = re.compile(r"([+-]?)([^+-]+)")
# Probe points: grids of 1/12 (a quick refusal) and 1/48 (the proof) shifted by amounts that
# put no probe on a face of a box's image (faces lie on multiples of 1/48 along x, y, z, x - y
# and their like); the part of the cell a box misses is a union of such cells, none thinner
# than the finer grid along every axis.
PROBE_GRIDS = (12, 48)
PROBE_SHIFT = np.array([0.3819, 0.2718, 0.1414])


class Refusal(Exception):
    pass


def operator(text):
    """x,y,z text -> (3x3 integer rotation, translation as Fractions)."""
    rows = [r.strip().lower().replace(" ", "") for r in text.split(",")]
    if len(rows) != 3 or not all(rows):
        raise Refusal("not an operator: (%s)" % text)
    rot, tran = np.zeros((3, 3), dtype=int), []
    for i, row in enumerate(rows):
        t = Fraction(0)
        pos = 0
        for m in TERM.finditer(row):
            if m.start() != pos:
                raise Refusal("not an operator: (%s)" % text)
            pos = m.end()
            sign, body = -1 if m.group(1) == "-" else 1, m.group(2)
            if body in ("x", "y", "z"):
                rot[i, "xyz".index(body)] += sign
            else:
                try:
                    t += sign * Fraction(body)
                except (ValueError, ZeroDivisionError):
                    raise Refusal("not an operator: (%s)" % text) from None
        if pos != len(row):
            raise Refusal("not an operator: (%s)" % text)
        tran.append(t)
    if round(abs(np.linalg.det(rot))) != 1:
        raise Refusal("not an operator of a space group: (%s)" % text)
    return rot, tran


def operators(path):
    text = "\n".join(l.split("!")[0] for l in read_text(path).splitlines())
    ops = [operator(m.group(1)) for m in SYMMETRY.finditer(text)]
    if not ops:
        raise Refusal("%s holds no symmetry=(...) operator" % path)
    return ops


def covers(ops, box, probes):
    """Whether some image of every probe lies in the box (faces included)."""
    hit = np.zeros(len(probes), dtype=bool)
    top = np.array([float(s) for s in box]) + 1e-9
    for rot, tran in ops:
        img = (probes @ rot.T + np.array([float(t) for t in tran])) % 1.0
        hit |= np.all(img <= top, axis=1)
        if hit.all():
            return True
    return False


def probe_grid(n):
    g = np.arange(n)
    pts = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    return (pts + PROBE_SHIFT) / n


def smallest_box(ops):
    probes = [probe_grid(n) for n in PROBE_GRIDS]
    boxes = sorted(itertools.product(SIDES, repeat=3), key=lambda b: (b[0] * b[1] * b[2], b[::-1]))
    for box in boxes:
        if box[0] * box[1] * box[2] * len(ops) >= 1 and all(covers(ops, box, p) for p in probes):
            return box
    return (Fraction(1),) * 3


def statement(box):
    parts = []
    for axis, side in zip("xyz", box):
        parts.append("0 <= %s < 1" % axis if side == 1 else "0 <= %s <= %s" % (axis, side))
    return "asymmetric=( %s )" % " and ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("input", help="a zeb input with the symmetry=(...) operators")
    args = ap.parse_args()
    try:
        print(statement(smallest_box(operators(args.input))))
    except (Refusal, OSError) as e:
        print("asymmetric_box: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
