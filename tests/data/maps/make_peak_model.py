#!/usr/bin/python3
"""Writes peak_model_p21.pdb: 300 single-atom ions (CA, ZN, K, CL and MG in
turn) at random in the asymmetric unit 0 <= y < 1/2 of a P2(1) cell, every
atom at least 3 A from every other atom and from every symmetry and lattice
image, itself included; B 30.  Seed 300.  Run from the repository root:
  /usr/bin/python3 tests/data/maps/make_peak_model.py"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "oracle"))
from zeb_mapfile import orth_matrix  # noqa: E402

CELL = (32.0, 34.0, 36.0, 90.0, 100.0, 90.0)
NAMES = ("CA", "ZN", "K", "CL", "MG")
N, DMIN = 300, 3.0


def images(u):
    """u and its screw mate (-x, y+1/2, -z), each with its 27 nearest lattice shifts."""
    mates = np.array([u, [-u[0], u[1] + 0.5, -u[2]]]) % 1.0
    s = np.array([[i, j, k] for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)], float)
    return (mates[:, None, :] + s[None, :, :]).reshape(-1, 3)


def generate(seed=300):
    rng = np.random.default_rng(seed)
    orth = orth_matrix(CELL)
    placed = np.zeros((0, 3))  # Cartesian positions of every image of the atoms kept
    sites = []
    while len(sites) < N:
        u = rng.uniform(0, 1, 3) * np.array([1.0, 0.5, 1.0])
        img = images(u) @ orth.T
        own = np.linalg.norm(img - u @ orth.T, axis=1)
        if np.sort(own)[1] < DMIN:  # its own mate or a lattice image too close
            continue
        if len(placed) and np.min(np.linalg.norm(placed[:, None, :] - img[None, :, :], axis=2)) < DMIN:
            continue
        sites.append(u)
        placed = np.vstack([placed, img])
    return orth, np.array(sites)


def main():
    orth, sites = generate()
    xyz = sites @ orth.T
    lines = ["REMARK   1 300 ions at random in P2(1), at least 3 A apart over every image (make_peak_model.py)",
             "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f P 1 21 1" % CELL]
    for i, p in enumerate(xyz):
        name = NAMES[i % len(NAMES)]
        lines.append("ATOM  %5d %-4s %-3s M%4d    %8.3f%8.3f%8.3f  1.00 30.00      M" % (
            i + 1, (" " + name) if len(name) < 4 else name, name, i + 1, *p))
    lines.append("END")
    Path(__file__).with_name("peak_model_p21.pdb").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
