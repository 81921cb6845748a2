#!/usr/bin/python3
"""Peers of bench_patterson.cpp, one thread, CPU times (best of three, ms):
scipy.ndimage.maximum_filter with the 26-neighbour footprint and mode="wrap"
on 192 x 192 x 240 random values (the peak test of PSEArch LEVEl=3 without
the flag map), and a vectorised numpy image-seeking minimum function with
20 sites on 128^3 under the four operators of P2(1)2(1)2(1) over the whole
grid (the kernel computes the quarter the flag map calls independent).

  /usr/bin/python3 bench/bench_patterson_peers.py
"""
import numpy as np
from scipy import ndimage

from peer_common import best_cpu_ms


def psearch_peer():
    rng = np.random.default_rng(7)
    m = rng.uniform(-1, 1, size=(240, 192, 192)).astype(np.float32)
    foot = ndimage.generate_binary_structure(3, 3)

    def run():
        peaks = m >= ndimage.maximum_filter(m, footprint=foot, mode="wrap")
        idx = np.flatnonzero(peaks)
        top = idx[np.argsort(-m.ravel()[idx], kind="stable")[:201]]
        return top

    print("scipy maximum_filter level 3, 192x192x240: %.1f ms" % best_cpu_ms(run))


def imf_peer():
    n = 128
    rng = np.random.default_rng(9)
    patt = rng.uniform(-1, 1, size=(n, n, n)).astype(np.float32)  # [c, b, a]
    ops = [((1, 1, 1), (0, 0, 0)), ((-1, -1, 1), (0.5, 0, 0.5)), ((-1, 1, -1), (0, 0.5, 0.5)),
           ((1, -1, -1), (0.5, 0.5, 0))]
    sites = rng.uniform(0, 1, size=(20, 3))
    i = np.arange(n)

    def run():
        out = np.full((n, n, n), 1e10, dtype=np.float32)
        for s in sites:
            for rot, t in ops:
                mate = np.array(rot) * s + np.array(t)
                g = (-mate % 1.0) * n  # p - mate on the grid
                lo = np.floor(g).astype(int)
                w = g - lo
                v = np.zeros((n, n, n))
                for oc in (0, 1):
                    for ob in (0, 1):
                        for oa in (0, 1):
                            wt = ((w[0] if oa else 1 - w[0]) * (w[1] if ob else 1 - w[1]) *
                                  (w[2] if oc else 1 - w[2]))
                            v += wt * np.roll(patt, (-(lo[2] + oc), -(lo[1] + ob), -(lo[0] + oa)), axis=(0, 1, 2))
                np.minimum(out, (v / 30.0).astype(np.float32), out=out)
        return out

    print("numpy image-seeking minimum 20 sites P212121 128^3: %.1f ms" % best_cpu_ms(run, 1))


if __name__ == "__main__":
    psearch_peer()
    imf_peer()
