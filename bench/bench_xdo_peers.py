#!/usr/bin/python3
"""The peers of bench_xdo.cpp: numpy and cctbx's flex arrays (python3-cctbx)
evaluating the same complex expression on the same 500,000 reflections, with
zeb's DO in the same run, in one table.

  /usr/bin/python3 bench/bench_xdo_peers.py build/bench/zeb_bench [repeats]

zeb writes its inputs (H, S, FA, FB, FC) and its result into a temporary
folder; numpy and flex read the inputs, evaluate
  (FA FB + conj(FA)/(FB + 1)) exp(-2 S^2) + polar(sqrt(FC), 30 H degrees)
  - 3 FA |FB| + log(FC + 2) FB
and the result is compared with zeb's.  Times are the best of the repeats,
one thread.
"""
import os
import sys
import tempfile

import numpy as np

try:
    from cctbx.array_family import flex
except ImportError:  # apt-get install python3-cctbx
    flex = None

from peer_common import best_run, zeb_benchmarks

PI = 3.1415926535898


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_XDO_DIR=folder)
        zeb_ms = zeb_benchmarks(zeb_bench, "BM_DoComplexExpression", env=env)[0]["real_time"]
        raw = np.fromfile(os.path.join(folder, "xdo_inputs.bin"), dtype=np.float64)
        n = int(raw[:1].view(np.int64)[0])
        p = 1
        h, s = raw[p:p + n], raw[p + n:p + 2 * n]
        p += 2 * n
        fa = raw[p:p + 2 * n].view(np.complex128)
        fb = raw[p + 2 * n:p + 4 * n].view(np.complex128)
        fc = raw[p + 4 * n:p + 5 * n]
        zeb = np.fromfile(os.path.join(folder, "xdo_result.bin"), dtype=np.complex128)

    def with_numpy():
        return ((fa * fb + np.conj(fa) / (fb + 1)) * np.exp(-2 * s * s) + np.sqrt(fc) * np.exp(1j * (30 * h * PI / 180))
                - 3 * fa * np.abs(fb) + np.log(fc + 2) * fb)

    np_ms, ref = best_run(with_numpy, repeats)
    rows = [("zeb DO", zeb_ms), ("numpy", np_ms)]
    if flex is not None:
        xa, xb = flex.complex_double(fa.tolist()), flex.complex_double(fb.tolist())
        xc, xs, xh = flex.double(fc.tolist()), flex.double(s.tolist()), flex.double(h.tolist())

        def with_flex():
            one = flex.complex_double(len(xb), 1 + 0j)
            return ((xa * xb + flex.conj(xa) / (xb + one)) * flex.exp(-2 * xs * xs)
                    + flex.polar(flex.sqrt(xc), xh * (30 * PI / 180)) - xa * flex.abs(xb) * 3
                    + xb * flex.log(xc + 2))

        flex_ms, _ = best_run(with_flex, repeats)
        rows.append(("cctbx flex", flex_ms))
    err = np.max(np.abs(zeb - ref) / np.maximum(1.0, np.abs(ref)))
    print("%d reflections, largest difference from numpy %.1e" % (n, err))
    print("%-12s %10s" % ("", "ms"))
    for name, ms in rows:
        print("%-12s %10.1f" % (name, ms))


if __name__ == "__main__":
    main()
