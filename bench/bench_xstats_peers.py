#!/usr/bin/python3
"""The peers of bench_xstats.cpp, timed in the same run: cctbx's binned
completeness (python3-cctbx) and a numpy NORM over eight equal-volume bins,
on the P1 set of a 150 x 150 x 200 A cell between 40 and 2.66 A with about
5 % of the reflections removed, as zeb's STATistics COMPlete and DO NORM see it.

  /usr/bin/python3 bench/bench_xstats_peers.py build/bench/zeb_bench [repeats]

Times are the best of the repeats, one thread.
"""
import sys

import numpy as np

try:
    from cctbx import crystal, miller
except ImportError:  # apt-get install python3-cctbx
    crystal = None

from peer_common import best_ms, zeb_benchmarks


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    zeb = {b["name"].split("/")[0]: b["real_time"] for b in zeb_benchmarks(zeb_bench, "BM_StatisticsComplete|BM_Norm")}
    rows = [("zeb STATistics COMPlete", zeb["BM_StatisticsComplete"]), ("zeb DO NORM", zeb["BM_Norm"])]
    rng = np.random.default_rng(1)
    if crystal is not None:
        sym = crystal.symmetry(unit_cell=(150, 150, 200, 90, 90, 90), space_group_symbol="P1")
        full = miller.build_set(sym, anomalous_flag=False, d_min=2.66, d_max=40)
        keep = rng.random(full.size()) < 0.95
        from cctbx.array_family import flex
        obs = full.select(flex.bool(keep.tolist()))

        def completeness():
            obs.setup_binner(n_bins=8)
            return obs.completeness(use_binning=True, d_max=40)

        rows.append(("cctbx completeness(use_binning=True)", best_ms(completeness, repeats)))
        s2 = 1 / np.array(obs.d_spacings().data()) ** 2
    else:
        s2 = rng.uniform(1 / 40**2, 1 / 2.66**2, 475000)
    f = rng.random(len(s2)) * 10
    lo, hi = 1 / 40.0, 1 / 2.66
    edges = np.cbrt(hi**3 + np.arange(9) * (lo**3 - hi**3) / 8) ** 2

    def norm():
        b = np.clip(np.searchsorted(-edges, -s2), 1, 8)
        mean = np.bincount(b, weights=f * f, minlength=9) / np.maximum(np.bincount(b, minlength=9), 1)
        return f / np.sqrt(mean[b])

    rows.append(("numpy NORM", best_ms(norm, repeats)))
    print("%d reflections" % len(s2))
    for name, ms in rows:
        print("%-40s %10.1f ms" % (name, ms))


if __name__ == "__main__":
    main()
