#!/usr/bin/python3
"""The k-d tree search a user would write instead of PREDict TOPO in
bench_noe.cpp: every pair of hydrogens of data/proteins/1hpv.pdb closer than
5 A, with its distance (the force field gives each atom a group of its own, so
the group pairs are atom pairs), by scipy's cKDTree.

  /usr/bin/python3 bench/bench_noe_predict_scipy.py [repeats]
"""
import os
import sys

import numpy as np
from scipy.spatial import cKDTree

from peer_common import best_run

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    xyz = []
    for raw in open(os.path.join(ROOT, "data", "proteins", "1hpv.pdb"), encoding="latin-1"):
        if raw.startswith(("ATOM", "HETATM")) and raw[12:16].strip().startswith("H"):
            xyz.append((float(raw[30:38]), float(raw[38:46]), float(raw[46:54])))
    xyz = np.array(xyz)
    def run():
        tree = cKDTree(xyz)
        p = tree.query_pairs(5.0, output_type="ndarray")
        return np.linalg.norm(xyz[p[:, 0]] - xyz[p[:, 1]], axis=1)

    ms, d = best_run(run, repeats)
    pairs = int(np.count_nonzero(d > 0.0))
    print("scipy cKDTree, %d hydrogens, %d pairs within 5 A: %.2f ms" % (len(xyz), pairs, ms))


if __name__ == "__main__":
    main()
