#!/usr/bin/python3
"""The reference of bench_rsearch.cpp: scipy.ndimage.map_coordinates (order 1, grid-wrap) doing the
same trilinear interpolations of P2 at the same rotated vectors (numpy rotating them), with zeb's
scan timed in the same run, and the ratio.

  /usr/bin/python3 bench/bench_rsearch_ref.py build/bench/zeb_bench [repeats]

zeb writes its vectors, grid, P2 and values into a temporary folder; the reference builds each
rotation's matrix, rotates the 5,000 vectors into P2's grid, interpolates and correlates, and its
values are compared with zeb's.  Times are the best of the repeats, one thread."""
import os
import sys
import tempfile

import numpy as np
from scipy.ndimage import map_coordinates

from peer_common import best_run, euler, print_against_reference, zeb_benchmarks


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_RSEARCH_DIR=folder)
        zeb_ms = zeb_benchmarks(zeb_bench, "BM_RotationFunctionScan", env=env)[0]["real_time"]
        load = lambda name: np.fromfile(os.path.join(folder, name), dtype=np.float64)
        vec = load("vectors.bin").reshape(-1, 4)
        grid = load("grid.bin").reshape(-1, 3)
        tr2 = load("tr2.bin").reshape(3, 3).T  # stored by columns
        na, nb, nc = (int(v) for v in load("p2_size.bin"))
        p2 = load("p2.bin").reshape(nc + 1, nb + 1, na + 1).transpose(2, 1, 0)[:na, :nb, :nc].copy()
        zeb_rf = load("rf.bin")
    p, v = vec[:, 0], vec[:, 1:].T.copy()
    mats = [euler(*g) for g in grid]

    def reference():
        out = np.empty(len(mats))
        for i, r in enumerate(mats):
            q = map_coordinates(p2, (tr2 @ r) @ v, order=1, mode="grid-wrap")
            out[i] = np.corrcoef(p, q)[0, 1]
        return out

    ref_ms, ref = best_run(reference, repeats)
    print("%d vectors x %d rotations, largest difference from scipy %.1e" %
          (len(p), len(mats), np.abs(ref - zeb_rf).max()))
    print_against_reference(28, "zeb xpatr2", zeb_ms, "scipy map_coordinates", ref_ms)


if __name__ == "__main__":
    main()
