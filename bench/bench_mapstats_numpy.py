#!/usr/bin/python3
"""The peer of bench_mapstats.cpp: numpy's min, max, mean and standard deviation of a 120 x 144 x 150
single-precision map in double precision (the deviations from the first value, as zeb sums them), and of
the points whose flag is 1; the sum, r.m.s. and maximum of a 120 x 144 x 168 map as SHOW gives them.
Timed in rounds interleaved with zeb's cases (each build the processor runs); medians of the rounds
(numpy's the best of three calls each), one thread.

  /usr/bin/python3 bench/bench_mapstats_numpy.py build/bench/zeb_bench [rounds] [other_zeb_bench ...]

Further binaries (an older build, say) are timed in the same rounds under their own names."""
import statistics
import sys

import numpy as np

from peer_common import best_ms, zeb_benchmarks

N = 120 * 144 * 150
N_SHOW = 120 * 144 * 168


def main():
    binaries = [sys.argv[1]] + sys.argv[3:]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(120144150)
    rho = rng.normal(0.2, 0.35, N).astype(np.float32)
    flags = np.ones(N, dtype=np.int64)
    flags[::3] = 0

    def stats():
        d = rho.astype(np.float64) - np.float64(rho[0])
        return rho.min(), rho.max(), d.mean(), d.std()

    def flagged():
        v = rho[flags == 1].astype(np.float64)
        return v.min(), v.max(), v.sum(), (v * v).sum()

    shown = rng.normal(0.0, 1.0, N_SHOW).astype(np.float32)
    show = {
        "sum": lambda: shown.astype(np.float64).sum(),
        "rms": lambda: np.sqrt(np.mean(np.square(shown.astype(np.float64))) - shown.astype(np.float64).mean() ** 2),
        "max": lambda: shown.astype(np.float64).max(),
    }

    times = {}
    for _ in range(rounds):
        for i, b in enumerate(binaries):
            for row in zeb_benchmarks(b, "Statistics120x144x150|ShowMap120x144x168"):
                ms = row["real_time"] / (1e3 if row["time_unit"] == "us" else 1.0)
                name = "zeb%s %s %s" % ("" if i == 0 else "[%d]" % i, row["name"].split("/")[0][3:], row["label"])
                times.setdefault(name, []).append(ms)
        times.setdefault("numpy MapStatistics", []).append(best_ms(stats))
        times.setdefault("numpy HistoStatistics", []).append(best_ms(flagged))
        for op, fn in show.items():
            times.setdefault("numpy ShowMap " + op, []).append(best_ms(fn))
    for name, t in times.items():
        print("%-55s %8.2f ms" % (name, statistics.median(t)))


if __name__ == "__main__":
    main()
