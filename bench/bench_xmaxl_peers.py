#!/usr/bin/python3
"""The peers of bench_xmaxl.cpp: cctbx's mlf and mli targets with gradients
(python3-cctbx; the targets of mmtbx's f_model "ml" target) on the same
50,000 reflections, with zeb's cases from the same run, in one table.

  /usr/bin/python3 bench/bench_xmaxl_peers.py build/bench/zeb_bench [repeats]

The arrays come from the generator of bench_xmaxl.cpp; alpha = D and beta =
sigma_delta^2 with epsilon 1.  The intensity target is given the observed
amplitudes as cctbx's mli takes them (Debian's cctbx reports it as not
implemented).  Times are the best of the repeats,
one thread.
"""
import math
import sys

try:
    from cctbx import xray
    from cctbx.array_family import flex
except ImportError:  # apt-get install python3-cctbx
    xray = None

from peer_common import best_ms, zeb_benchmarks

COUNT, D, SDELTA = 50000, 0.9, 20.0


def arrays():
    state = 12345
    mask = (1 << 63) - 1
    fobs, fc, centric, iobs = [], [], [], []
    for _ in range(COUNT):
        u = []
        for _ in range(5):
            state = (state * 6364136223846793005 + 1442695040888963407) & mask
            u.append(((state >> 11) + 0.5) / 4503599627370496.0)
        amp = 100.0 * math.sqrt(-math.log(u[1]))
        fc.append(complex(amp * math.cos(2 * math.pi * u[2]), amp * math.sin(2 * math.pi * u[2])))
        fo = abs(D * amp + 40.0 * (u[3] - 0.5))
        fobs.append(fo)
        centric.append(u[0] < 0.1)
        si = 0.05 * fo * fo + 2000.0
        iobs.append(fo * fo + 2.0 * si * (u[4] - 0.5))
    return fobs, fc, centric, iobs


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else "build/bench/zeb_bench"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rows = [(b["name"], b["real_time"], b.get("uabx_share")) for b in zeb_benchmarks(bench, "Ml")]
    for name, ms, share in rows:
        print("%-28s %10.2f ms%s" % ("zeb " + name, ms, "" if share is None else "  (uabx share %.3f)" % share))
    if xray is None:
        print("cctbx not installed: no peer")
        return
    fobs, fc, centric, _ = arrays()
    f_obs, f_calc = flex.double(fobs), flex.complex_double(fc)
    free = flex.bool(COUNT, False)
    alpha, beta = flex.double(COUNT, D), flex.double(COUNT, SDELTA ** 2)
    eps, cen = flex.double(COUNT, 1.0), flex.bool(centric)
    for name, cls in (("mlf", xray.mlf_target_and_gradients), ("mli", xray.mli_target_and_gradients)):
        try:
            ms = best_ms(lambda: cls(f_obs, free, f_calc, alpha, beta, 1.0, eps, cen, True), repeats)
        except RuntimeError as e:  # this cctbx has no intensity target
            print("%-28s %s" % ("cctbx " + name, e))
            continue
        print("%-28s %10.2f ms" % ("cctbx " + name + " with gradients", ms))


if __name__ == "__main__":
    main()
