#!/usr/bin/python3
"""The peer of BM_HistoMatch1e7 (bench_histo.cpp): the same matching of
10^7 normal values (sigma 0.35) to an expected histogram of 1000 slots of
0.003 above -1 done with numpy: statistics, the overall scale, then
numpy.histogram, the two cumulative sums and numpy.interp mapping each
value from the observed to the expected cumulative distribution, and a
recount.  The expected histogram here is a normal one of the same width
(the model curve is not part of the comparison).  CPU times, best of
three, in ms.

  /usr/bin/python3 bench/bench_histo_numpy.py
"""
import numpy as np

from peer_common import best_cpu_ms

N, MBINS, SLOT, RHOMIN = 10_000_000, 1000, 0.003, -1.0


def main():
    rho = np.random.default_rng(1007).normal(0.0, 0.35, N).astype(np.float32)
    edges = RHOMIN + SLOT * np.arange(MBINS + 1)
    centre = edges[:-1] + SLOT / 2
    expected = np.exp(-(centre - 0.1) ** 2 / (2 * 0.4 ** 2))
    expected *= 100 / expected.sum()
    ecum = np.concatenate([[0], np.cumsum(expected)])

    def run():
        v = rho.astype(np.float64)
        ave, rms = v.mean(), v.std()
        v = (v - ave) * (0.4 / rms) + ave
        obs, _ = np.histogram(v, bins=edges)
        ocum = np.concatenate([[0], np.cumsum(obs) * 100.0 / N])
        v = np.interp(np.interp(v, edges, ocum), ecum, edges).astype(np.float32)
        np.histogram(v, bins=edges)

    print("numpy histogram matching of %d values, %d slots: %.1f ms" % (N, MBINS, best_cpu_ms(run)))


if __name__ == "__main__":
    main()
