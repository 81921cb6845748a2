#!/usr/bin/python3
"""The peers of bench_xfft.cpp on 1hpv (heavy atoms, P61, 2 A), one thread,
at their default settings: gemmi's structure factors (DensityCalculatorX with
set_refmac_compatible_blur, put_model_density_on_grid, transform_map_to_f_phi;
gemmi has no atomic gradients) and cctbx's FFT structure factors and
coordinate gradients.  Times are the best of three, in ms.

  /usr/bin/python3 bench/bench_xfft_peers.py

Compare with BM_XfftSfAndDerivatives1hpv/0 of build/bench/zeb_bench.  The
accuracies differ at the defaults (R against direct summation: zeb 7e-3,
cctbx 4e-3; tests/oracle/test_fft_sf_cctbx.py prints both).
"""
import os
import tempfile
import time
from pathlib import Path

import gemmi
from cctbx import miller, xray
from cctbx.array_family import flex
import iotbx.pdb

ROOT = Path(__file__).resolve().parent.parent


def best(f, n=3):
    t = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return 1e3 * t


def clean_pdb():
    """The file with element columns (both readers need them) and no charges."""
    out = []
    for line in (ROOT / "tests" / "data" / "pdb" / "1hpv.pdb").read_text().splitlines():
        if line.startswith(("ATOM", "HETATM")):
            name = line[12:16].strip()
            el = name[1] if name[0].isdigit() else name[0]
            line = line[:66].ljust(76) + el.rjust(2)
        out.append(line)
    fd, path = tempfile.mkstemp(suffix=".pdb")
    os.write(fd, ("\n".join(out) + "\n").encode())
    os.close(fd)
    return path


def main():
    pdb = clean_pdb()
    st = gemmi.read_structure(pdb)
    st.remove_hydrogens()
    dc = gemmi.DensityCalculatorX()
    dc.d_min = 2.0
    dc.rate = 1.5
    dc.set_grid_cell_and_spacegroup(st)
    dc.set_refmac_compatible_blur(st[0])

    def gemmi_sf():
        dc.put_model_density_on_grid(st[0])
        return gemmi.transform_map_to_f_phi(dc.grid, half_l=True).prepare_asu_data(dmin=2.0)

    xs = iotbx.pdb.input(file_name=pdb).xray_structure_simple()
    os.remove(pdb)
    xs = xs.select(~xs.hd_selection())
    ms = miller.build_set(crystal_symmetry=xs, anomalous_flag=False, d_min=2.0)

    def cctbx_sf():
        return ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="fft").f_calc()

    d = flex.complex_double(cctbx_sf().size(), 1 + 0.5j)
    xs.scatterers().flags_set_grads(state=False)
    xs.scatterers().flags_set_grad_site(iselection=flex.size_t_range(xs.scatterers().size()))

    def cctbx_grad():
        g = xray.structure_factors.gradients(miller_set=ms, d_min=2.0)(
            xray_structure=xs, u_iso_refinable_params=None, miller_set=ms, d_target_d_f_calc=d, n_parameters=0,
            algorithm="fft")
        return g.d_target_d_site_cart()

    print("1hpv heavy atoms %d, reflections %d" % (xs.scatterers().size(), ms.size()))
    print("gemmi structure factors          %8.1f ms" % best(gemmi_sf))
    t_sf, t_g = best(cctbx_sf), best(cctbx_grad)
    print("cctbx structure factors          %8.1f ms" % t_sf)
    print("cctbx gradients                  %8.1f ms" % t_g)
    print("cctbx structure factors + grads  %8.1f ms" % (t_sf + t_g))


if __name__ == "__main__":
    main()
