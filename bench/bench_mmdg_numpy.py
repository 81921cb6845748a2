#!/usr/bin/python3
"""Classical scaling as a user would write it with numpy, the peer of BM_Embedding in
bench_mmdg.cpp: B = -1/2 J D^2 J from the exact distances of the structure (float32, as
metrization leaves them), then the three largest eigenvalues and their vectors, by numpy's
full eigh and by scipy's eigh restricted to the three; coordinates V sqrt(lambda).  3al1
(every atom) and chain A of 1hpv, as bench_mmdg.cpp builds them from data/proteins.

  /usr/bin/python3 bench/bench_mmdg_numpy.py [repeats]
"""
import os
import sys

import numpy as np
import scipy.linalg

from peer_common import best_ms

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def positions(name, segid=None):
    xyz = []
    for raw in open(os.path.join(ROOT, "data", "proteins", name + ".pdb"), encoding="latin-1"):
        if raw.startswith(("ATOM", "HETATM")) and (segid is None or raw[72:76].strip() == segid):
            xyz.append((float(raw[30:38]), float(raw[38:46]), float(raw[46:54])))
    return np.array(xyz)


def embed(d, full):
    n = len(d)
    d2 = d.astype(np.float64) ** 2
    row = d2.mean(axis=0)
    b = -0.5 * (d2 - row[None, :] - row[:, None] + row.mean())
    if full:
        w, v = np.linalg.eigh(b)
        w, v = w[-3:], v[:, -3:]
    else:
        w, v = scipy.linalg.eigh(b, subset_by_index=[n - 3, n - 1])
    return v * np.sqrt(np.maximum(w, 0.0))


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for label, xyz in (("3al1", positions("3al1")), ("1hpv A", positions("1hpv", "A"))):
        d = np.linalg.norm(xyz[:, None] - xyz[None], axis=2).astype(np.float32)
        for full, how in ((True, "numpy eigh, all"), (False, "scipy eigh, three")):
            seconds = best_ms(lambda: embed(d, full), repeats) / 1e3
            print("%-7s %5d atoms  %-18s %8.3f s" % (label, len(xyz), how, seconds))


if __name__ == "__main__":
    main()
