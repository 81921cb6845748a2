#!/usr/bin/python3
"""The reference of bench_rsearch.cpp: scipy.ndimage.map_coordinates (order 1, grid-wrap) doing the
same trilinear interpolations of P2 at the same rotated vectors (numpy rotating them), with zeb's
scan timed in the same run, and the ratio.

  /usr/bin/python3 bench/bench_rsearch_ref.py build/bench/zeb_bench [repeats]

zeb writes its vectors, grid, P2 and values into a temporary folder; the reference builds each
rotation's matrix, rotates the 5,000 vectors into P2's grid, interpolates and correlates, and its
values are compared with zeb's.  Times are the best of the repeats, one thread."""
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.ndimage import map_coordinates

DEG = 0.017453292519943334


def euler(t1, t2, t3):
    s1, c1, s2, c2, s3, c3 = (f(t * DEG) for t in (t1, t2, t3) for f in (math.sin, math.cos))
    return np.array([[c1 * c3 - s1 * c2 * s3, s1 * c3 + c1 * c2 * s3, s2 * s3],
                     [-c1 * s3 - s1 * c2 * c3, c1 * c2 * c3 - s1 * s3, s2 * c3],
                     [s1 * s2, -c1 * s2, c2]])


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_RSEARCH_DIR=folder)
        run = subprocess.run([zeb_bench, "--benchmark_filter=BM_RotationFunctionScan", "--benchmark_format=json"],
                             env=env, capture_output=True, text=True, check=True)
        zeb_ms = json.loads(run.stdout)["benchmarks"][0]["real_time"]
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

    best, ref = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        ref = reference()
        best = min(best, time.perf_counter() - t0)
    ref_ms = 1e3 * best
    print("%d vectors x %d rotations, largest difference from scipy %.1e" %
          (len(p), len(mats), np.abs(ref - zeb_rf).max()))
    print("%-28s %10s" % ("", "ms"))
    print("%-28s %10.1f" % ("zeb xpatr2", zeb_ms))
    print("%-28s %10.1f" % ("scipy map_coordinates", ref_ms))
    print("ratio zeb / reference: %.2f (goal: at most 1.0)" % (zeb_ms / ref_ms))


if __name__ == "__main__":
    main()
