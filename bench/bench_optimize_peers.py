#!/usr/bin/python3
"""The peer of bench_optimize.cpp: cctbx's FFT structure factors and their B
gradients (structure_factors.gradients with grad_u_iso) for the same model
and reflections (1hpv's 1,596 heavy atoms from data/proteins/1hpv.pdb with
B = 1.2 (12 + 0.25 z + 0.1 y), P6(1), 20 to 2 A), beside zeb's OPTImize
BFACtor NSTEp=20 from the same run, in one table.  One thread; cctbx's times
are the best of three, at its default FFT settings and form factors.

  /usr/bin/python3 bench/bench_optimize_peers.py [build/bench/zeb_bench]

One evaluation of OPTImize BFACtor is one structure-factor calculation with
the B derivatives of the target (plus the restraints, the target and the
bookkeeping), so zeb's time per evaluation sits beside cctbx's structure
factors plus gradients.
"""
import sys
from pathlib import Path

from peer_common import best_ms, zeb_benchmarks

ROOT = Path(__file__).resolve().parent.parent

try:
    from cctbx import crystal, miller, xray
    from cctbx.array_family import flex
    import iotbx.pdb
except ImportError:  # apt-get install python3-cctbx
    xray = None


def zeb(bench):
    b = zeb_benchmarks(bench, "OptimizeBfactor1hpv")[0]
    return b["real_time"], b["evaluations"], b["ms_per_evaluation"]


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else "build/bench/zeb_bench"
    total, evals, per = zeb(bench)
    print("zeb OPTImize BFACtor NSTEp=20     %8.1f ms, %d evaluations, %8.1f ms per evaluation"
          % (total, evals, per))
    if xray is None:
        print("cctbx not installed: no peer")
        return
    cs = crystal.symmetry(unit_cell=(63.4, 63.4, 83.8, 90, 90, 120), space_group_symbol="P 61")
    xs = iotbx.pdb.input(file_name=str(ROOT / "data" / "proteins" / "1hpv.pdb")).xray_structure_simple(
        crystal_symmetry=cs)
    xs = xs.select(~xs.hd_selection())
    sites = xs.sites_cart()
    xs.set_b_iso(values=flex.double([1.2 * (12 + 0.25 * z + 0.1 * y) for _, y, z in sites]))
    ms = miller.build_set(crystal_symmetry=cs, anomalous_flag=False, d_min=2.0).resolution_filter(d_max=20.0)

    def sf():
        return ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="fft").f_calc()

    d = flex.complex_double(sf().size(), 1 + 0.5j)
    xs.scatterers().flags_set_grads(state=False)
    xs.scatterers().flags_set_grad_u_iso(iselection=flex.size_t_range(xs.scatterers().size()))

    def grads():
        g = xray.structure_factors.gradients(miller_set=ms, d_min=2.0)(
            xray_structure=xs, u_iso_refinable_params=None, miller_set=ms, d_target_d_f_calc=d, n_parameters=0,
            algorithm="fft")
        return g.d_target_d_u_iso()

    assert grads().size() == xs.scatterers().size()
    t_sf, t_g = best_ms(sf), best_ms(grads)
    print("cctbx (%d heavy atoms, %d reflections)" % (xs.scatterers().size(), ms.size()))
    print("cctbx FFT structure factors       %8.1f ms" % t_sf)
    print("cctbx B gradients                 %8.1f ms" % t_g)
    print("cctbx structure factors + grads   %8.1f ms per evaluation (zeb %.1f ms)" % (t_sf + t_g, per))


if __name__ == "__main__":
    main()
