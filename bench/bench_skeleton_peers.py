#!/usr/bin/python3
"""The peers of bench_skeleton.cpp, in one table with zeb's SKELeton from the same run.

There is no skeletonisation at hand to compare with (no skimage here); the
peers do the node and component steps on the same maps, one thread:
- scipy.ndimage: the points above MINDen (1.2) in the asymmetric unit, their
  order by density, and their face-connected components (label with the
  six-neighbour structure, sizes by bincount), without symmetry;
- gemmi's find_blobs_by_flood_fill on the 128^3 P1 cell (blobs above 1.2,
  periodic), the nearest library routine.

  /usr/bin/python3 bench/bench_skeleton_peers.py build/bench/zeb_bench [repeats]

Times are the best of the repeats (CPU time of this process for the peers).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage

try:
    import gemmi
except ImportError:  # apt-get install python3-gemmi
    gemmi = None

MINDEN = 1.2


def best(fn, repeats):
    t, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.process_time()
        out = fn()
        t = min(t, time.process_time() - t0)
    return 1e3 * t, out


def load(folder, base):
    ea, eb, ec = (int(v) for v in open(os.path.join(folder, base + ".txt")).read().split())
    rho = np.fromfile(os.path.join(folder, base + ".f32"), dtype=np.float32).reshape(ec, eb, ea)
    asu = np.fromfile(os.path.join(folder, base + ".asu"), dtype=np.int8).reshape(ec, eb, ea) > 0
    return rho, asu


def nodes_and_components(rho, asu):
    nodes = (rho > MINDEN) & asu
    order = np.argsort(rho[nodes], kind="stable")
    labels, count = ndimage.label(nodes, structure=ndimage.generate_binary_structure(3, 1))
    sizes = np.bincount(labels.ravel())[1:]
    return int(nodes.sum()), order, count, sizes


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_SKEL_DIR=folder)
        run = subprocess.run([zeb_bench, "--benchmark_filter=BM_Skeleton", "--benchmark_format=json"],
                             env=env, capture_output=True, text=True, check=True)
        for b in json.loads(run.stdout)["benchmarks"]:
            rows.append(("zeb SKELeton, %s (%d nodes)" % (b["label"], b["nodes"]), b["real_time"]))
        for base, label in (("hpv2a", "1hpv P6(1) 2 A"), ("cell128", "1hpv P1 128^3")):
            rho, asu = load(folder, base)
            ms, (n, _, count, sizes) = best(lambda: nodes_and_components(rho, asu), repeats)
            rows.append(("scipy nodes + label, %s (%d nodes, %d components)" % (label, n, count), ms))
            if gemmi is not None and base == "cell128":
                grid = gemmi.FloatGrid(np.ascontiguousarray(rho.transpose(2, 1, 0)),
                                       gemmi.UnitCell(64, 64, 64, 90, 90, 90), gemmi.SpaceGroup("P 1"))
                ms, blobs = best(lambda: gemmi.find_blobs_by_flood_fill(grid, cutoff=MINDEN, min_volume=0.0,
                                                                        min_score=0.0, min_peak=0.0), repeats)
                rows.append(("gemmi find_blobs_by_flood_fill, %s (%d blobs)" % (label, len(blobs)), ms))
    for name, ms in rows:
        print("  %-64s %9.1f ms" % (name, ms))


if __name__ == "__main__":
    main()
