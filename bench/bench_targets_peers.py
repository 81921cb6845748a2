#!/usr/bin/python3
"""The peers of bench_targets.cpp: mmtbx's targets as f_model uses them
(python3-cctbx), the least-squares target "ls_wunit_k1" and the
Hendrickson-Lattman target "mlhl", each with its gradients with respect to
Fcalc, on the same 50,000 reflections, with zeb's TARGet + DTARget in the same
run, in one table.

  /usr/bin/python3 bench/bench_targets_peers.py build/bench/zeb_bench [repeats]

zeb writes its inputs (|FOBS|, SIGMA, FCALC, HLA..HLD) into a temporary
folder; cctbx reads them.  Times are the best of the repeats, one thread.
The targets are not the same functions (scales, normalisations and the
integration step differ), so only the times are compared.
"""
import os
import sys
import tempfile

import numpy as np

try:
    from cctbx import xray
    from cctbx.array_family import flex
except ImportError:  # apt-get install python3-cctbx
    xray = None

from peer_common import best_ms, zeb_benchmarks


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_TARGETS_DIR=folder)
        zeb = {b["name"]: b["real_time"] for b in zeb_benchmarks(zeb_bench, "BM_Target", env=env)}
        raw = np.fromfile(os.path.join(folder, "targets_inputs.bin"), dtype=np.float64)
    n = int(raw[:1].view(np.int64)[0])
    fo, sig = raw[1:1 + n], raw[1 + n:1 + 2 * n]
    fc = raw[1 + 2 * n:1 + 4 * n].view(np.complex128)
    hl = raw[1 + 4 * n:1 + 8 * n].reshape(4, n)
    rows = [("zeb RESI + DRESI", zeb["BM_TargetResi"]), ("zeb E2E2 + DE2E2", zeb["BM_TargetE2E2"]),
            ("zeb MLHL + DMLHL (1 degree)", zeb["BM_TargetMlhl"]),
            ("zeb RESI + E2E2 + MLHL", zeb["BM_TargetResiE2E2Mlhl"])]
    if xray is not None:
        f_obs = flex.double(fo)
        f_calc = flex.complex_double(fc)
        weights = flex.double(n, 1.0)
        free = flex.bool(n, False)
        centric = flex.bool(n, False)
        eps = flex.double(n, 1.0)
        alpha, beta = flex.double(n, 0.9), flex.double(n, 0.09)
        hls = flex.hendrickson_lattman(a=flex.double(hl[0]), b=flex.double(hl[1]), c=flex.double(hl[2]), d=flex.double(hl[3]))
        rows.append(("mmtbx ls_wunit_k1 + gradients",
                     best_ms(lambda: xray.targets_least_squares_residual(f_obs, weights, f_calc, True, 0), repeats)))
        for step in (5.0, 1.0):
            rows.append(("mmtbx mlhl + gradients (%g degrees)" % step,
                         best_ms(lambda: xray.mlhl_target_and_gradients(f_obs, free, hls, f_calc, alpha, beta, eps,
                                                                        centric, step, True), repeats)))
    else:
        rows.append(("mmtbx (python3-cctbx missing)", float("nan")))
    print("%d reflections" % n)
    for name, ms in rows:
        print("  %-40s %10.2f ms" % (name, ms))


if __name__ == "__main__":
    main()
