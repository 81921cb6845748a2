#!/usr/bin/python3
"""The peer of BM_AverageGatherP212121 and BM_AverageWriteP212121
(bench_averaging.cpp): scipy.ndimage.map_coordinates(order=1,
mode="grid-wrap") on the P1-expanded 160^3 map, at 1.05 million image
positions per copy: three copies for the gathering pass, four for the
writing pass.  It interpolates only (the operators' images are computed
outside the timing; no folding into the asymmetric unit is needed on the
expanded map).  CPU times, the best of three, in ms.

  /usr/bin/python3 bench/bench_averaging_peers.py
"""
import numpy as np
from scipy import ndimage

from peer_common import best_cpu_ms

N = 160
EXT = (81, 81, 160)


def main():
    rng = np.random.default_rng(160)
    full = rng.uniform(-1, 1, size=(N, N, N)).astype(np.float32)
    a, b, c = np.meshgrid(*[np.arange(e, dtype=np.float64) for e in EXT], indexing="ij")
    pts = np.stack([a.ravel(), b.ravel(), c.ravel()])
    coords = []
    for k in range(4):
        th = 0.3 * (k + 1)
        rot = np.array([[np.cos(th), -np.sin(th), 0], [np.sin(th), np.cos(th), 0], [0, 0, 1]])
        coords.append(rot @ pts + np.array([[3.0 * k], [-2.0 * k], [1.5 * k]]))

    def gather():
        for k in range(1, 4):
            ndimage.map_coordinates(full, coords[k], order=1, mode="grid-wrap")

    def write():
        for k in range(4):
            ndimage.map_coordinates(full, coords[k], order=1, mode="grid-wrap")

    print("scipy map_coordinates gather (3 copies, %d points): %.1f ms" % (pts.shape[1], best_cpu_ms(gather)))
    print("scipy map_coordinates write (4 copies, %d points): %.1f ms" % (pts.shape[1], best_cpu_ms(write)))


if __name__ == "__main__":
    main()
