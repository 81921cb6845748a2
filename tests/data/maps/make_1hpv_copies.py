#!/usr/bin/env python3
"""Writes 1hpv_copies.pdb: 1hpv with chain B replaced by the image of chain A
under the least-squares fit of A's CA atoms onto B's (two exact copies).
Run from the repository root: python3 tests/data/maps/make_1hpv_copies.py"""
from pathlib import Path

import numpy as np

src = Path("data/proteins/1hpv.pdb").read_text().splitlines()
atoms = [l for l in src if l.startswith("ATOM")]
a = [l for l in atoms if l[21] == "A"]
b = [l for l in atoms if l[21] == "B"]
assert [l[12:26].replace(" B ", " A ") for l in b] == [l[12:26] for l in a], "the chains differ"
xyz = lambda ls: np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in ls])
ca = [i for i, l in enumerate(a) if l[12:16] == " CA "]
p, q = xyz(a)[ca], xyz(b)[ca]
pc, qc = p.mean(0), q.mean(0)
u, s, vt = np.linalg.svd((p - pc).T @ (q - qc))
d = np.diag([1, 1, np.sign(np.linalg.det(vt.T @ u.T))])
r = vt.T @ d @ u.T
t = qc - r @ pc
print("matrix=" + " ".join("(%.8f %.8f %.8f)" % tuple(row) for row in r), "translation=(%.10f %.10f %.10f)" % tuple(t))
moved = xyz(a) @ r.T + t
out, k = [], 0
for l in src:
    if l.startswith("ATOM") and l[21] == "B":
        l = l[:30] + "%8.3f%8.3f%8.3f" % tuple(moved[k]) + l[54:]
        k += 1
    out.append(l)
Path("tests/data/maps/1hpv_copies.pdb").write_text("\n".join(out) + "\n")
