#!/usr/bin/python3
"""The peers of bench_maps.cpp: numpy evaluating the same twenty-operation
expression on the same asymmetric unit of a 2 A map, and
scipy.ndimage.convolve computing the sphere sums of SDEV[RADIus=3] (the
unit spread over the cell, the footprint of the grid offsets within 3 A,
mode="wrap"), with zeb's two cases in the same run, in one table.

  /usr/bin/python3 bench/bench_maps_peers.py build/bench/zeb_bench [repeats]

The results are compared with zeb's (single-precision maps: 1e-5 relative).
Times are the best of the repeats, one thread.
"""
import os
import sys
import tempfile

import numpy as np
from scipy import ndimage

from peer_common import best_run, zeb_benchmarks


def read_case(path):
    raw = np.fromfile(path, dtype=np.uint8)
    ints = raw.view(np.int64)
    na, nb, nc, n, nsym = (int(v) for v in ints[:5])
    k = 5
    ops = []
    for _ in range(nsym):
        v = ints[k:k + 12]
        ops.append((v[:9].reshape(3, 3), v[9:]))
        k += 12
    dbl = raw.view(np.float64)
    o2f, f2o = dbl[k:k + 9].reshape(3, 3).T, dbl[k + 9:k + 18].reshape(3, 3).T
    k += 18
    abc = ints[k:k + 3 * n].reshape(n, 3)
    k += 3 * n
    maps = {}
    for name in ("fa", "fb", "fc", "fr", "sd"):
        maps[name] = dbl[k:k + n].copy()
        k += n
    return np.array([na, nb, nc]), ops, o2f, f2o, abc, maps


def footprint(r, grid, o2f, f2o):
    ext = []
    for x in (-r, r):
        for y in (-r, r):
            for z in (-r, r):
                f = o2f @ np.array([x, y, z])
                t = np.trunc(f * grid).astype(np.int64)
                ext.append(np.where(f >= 0, t + 1, t - 1))
    ext = np.array(ext)
    lo, hi = ext.min(axis=0), ext.max(axis=0)
    g = np.stack(np.meshgrid(*[np.arange(lo[i], hi[i] + 1) for i in range(3)], indexing="ij"), -1).reshape(-1, 3)
    off = g[(((g / grid) @ f2o.T) ** 2).sum(axis=1) <= r * r]
    h = np.abs(off).max(axis=0)
    k = np.zeros(tuple(2 * h[::-1] + 1))
    k[off[:, 2] + h[2], off[:, 1] + h[1], off[:, 0] + h[0]] = 1.0
    return k


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_MAPS_DIR=folder)
        rows = zeb_benchmarks(zeb_bench, "BM_MapDoExpression|BM_MapSdev", env=env)
        times = {b["name"].split("/")[0]: b["real_time"] for b in rows}
        grid, ops, o2f, f2o, abc, m = read_case(os.path.join(folder, "maps_case.bin"))
    fa, fb, fc = m["fa"], m["fb"], m["fc"]

    def expression():
        return ((fa * fb + fa / (fb + 2)) * np.exp(-2 * fc ** 2) + np.sqrt(np.abs(fc)) * np.cos(np.radians(30 * fa))
                - 3 * fa * np.abs(fb) + np.log(fc + 2) * fb)

    np_ms, want = best_run(expression, repeats)
    err_do = np.max(np.abs(m["fr"] - want) / np.maximum(np.abs(want), 1.0))

    kernel = footprint(3.0, grid, o2f, f2o)

    def sphere_sums():
        full = np.zeros(tuple(grid[::-1]))
        for r, t in ops:
            q = np.mod(abc @ r.T + (t * grid) // 24, grid)
            full[q[:, 2], q[:, 1], q[:, 0]] = fa
        s = ndimage.convolve(full ** 2, kernel, mode="wrap")
        at = np.mod(abc, grid)
        return np.sqrt(s[at[:, 2], at[:, 1], at[:, 0]] / (kernel.sum() - 1))

    sp_ms, sd = best_run(sphere_sums, repeats)
    err_sd = np.max(np.abs(m["sd"] - sd) / np.maximum(np.abs(sd), 1e-6))
    print("%-44s %12s %14s" % ("case (%d points, grid %s)" % (len(fa), "x".join(map(str, grid))), "time [ms]",
                               "max rel. diff"))
    print("%-44s %12.1f %14s" % ("zeb DO, 20 operations", times["BM_MapDoExpression"], ""))
    print("%-44s %12.1f %14.2e" % ("numpy, same expression", np_ms, err_do))
    print("%-44s %12.1f %14s" % ("zeb SDEV[RADIus=3] (%d offsets)" % kernel.sum(), times["BM_MapSdev"], ""))
    print("%-44s %12.1f %14.2e" % ("scipy.ndimage.convolve sphere sums", sp_ms, err_sd))
    return 0 if err_do < 1e-5 and err_sd < 1e-5 else 1


if __name__ == "__main__":
    sys.exit(main())
