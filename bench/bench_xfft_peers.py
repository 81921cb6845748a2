#!/usr/bin/python3
"""The peers of bench_xfft.cpp, one thread, one run each: gemmi's structure
factors (DensityCalculatorX with set_refmac_compatible_blur,
put_model_density_on_grid, transform_map_to_f_phi; gemmi has no atomic
gradients) and cctbx's FFT structure factors and coordinate gradients, on
1hpv (heavy atoms, P61, 2 A) and on its unit cell's six copies stacked five
cells along c in P1 (48,930 atoms), as bench_xfft.cpp builds them.  Each
program runs at its defaults and at settings that bring R = sum||F| -
|F_dir|| / sum|F_dir| against its own direct summation to 1e-4 or less;
R and the gradient error max|G - G_dir| / max|G_dir| are printed beside the
times (on the 48,930-atom model against every 37th reflection).  Times are
the best of three, in ms.

  /usr/bin/python3 bench/bench_xfft_peers.py [--only-hpv]

Compare with BM_XfftSfAndDerivatives{1hpv,50k}/{0,2} of build/bench/zeb_bench
(/2: ELIMit 11.5, GRIDsize 1/3, LOOKup FALSE), which print R and dG too.
"""
import math
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
import gemmi
from cctbx import miller, xray
from cctbx.array_family import flex
import iotbx.pdb

from peer_common import best_ms

ROOT = Path(__file__).resolve().parent.parent
CELL = (63.4, 63.4, 83.8, 90.0, 90.0, 120.0)
DEPTH = 5
# P61 as bench_xfft.cpp writes it: rotations (by rows of the 2x2 block) and c/6 steps.
ROT = [(1, 0, 0, 1), (1, -1, 1, 0), (0, -1, 1, -1), (-1, 0, 0, -1), (-1, 1, -1, 0), (0, 1, -1, 1)]


def heavy_atoms():
    """(name, element, orthogonal xyz, B) of 1hpv's heavy atoms."""
    out = []
    for line in (ROOT / "tests" / "data" / "pdb" / "1hpv.pdb").read_text().splitlines():
        if line.startswith(("ATOM", "HETATM")):
            name = line[12:16].strip()
            el = name[1] if name[0].isdigit() else name[0]
            if el == "H":
                continue
            out.append((name, el, (float(line[30:38]), float(line[38:46]), float(line[46:54])), float(line[60:66])))
    return out


def model(big):
    """The model as (cell, space group, atoms): 1hpv in P61 or the P1 stack."""
    atoms = heavy_atoms()
    if not big:
        return CELL, "P 61", atoms
    unit = gemmi.UnitCell(*CELL)
    cell = CELL[:2] + (CELL[2] * DEPTH,) + CELL[3:]
    stack = gemmi.UnitCell(*cell)
    out = []
    for name, el, xyz, b in atoms:
        f = unit.fractionalize(gemmi.Position(*xyz))
        for k in range(6):
            r = ROT[k]
            fx, fy = r[0] * f.x + r[1] * f.y, r[2] * f.x + r[3] * f.y
            fz = f.z + k / 6.0
            for c in range(DEPTH):
                p = stack.orthogonalize(gemmi.Fractional(fx, fy, (fz - math.floor(fz) + c) / DEPTH))
                out.append((name, el, (p.x, p.y, p.z), b))
    return cell, "P 1", out


def write_pdb(cell, sg, atoms):
    lines = ["CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f %-11s" % (cell + (sg,))]
    for i, (name, el, (x, y, z), b) in enumerate(atoms):
        lines.append("ATOM  %5d %-4s ALA A%4d    %8.3f%8.3f%8.3f%6.2f%6.2f          %2s" %
                     (i % 100000, name if len(name) == 4 else " " + name, (i // 10) % 10000, x, y, z, 1.0, b, el))
    fd, path = tempfile.mkstemp(suffix=".pdb")
    os.write(fd, ("\n".join(lines) + "\nEND\n").encode())
    os.close(fd)
    return path


def r_value(f, ref):
    return float(np.sum(np.abs(np.abs(f) - np.abs(ref))) / np.sum(np.abs(ref)))


def gemmi_case(st, every, rate, cutoff):
    dc = gemmi.DensityCalculatorX()
    dc.d_min = 2.0
    dc.rate = rate
    dc.cutoff = cutoff
    dc.set_grid_cell_and_spacegroup(st)
    dc.set_refmac_compatible_blur(st[0])

    def sf():
        dc.put_model_density_on_grid(st[0])
        return gemmi.transform_map_to_f_phi(dc.grid, half_l=True).prepare_asu_data(dmin=2.0, unblur=dc.blur)

    t = best_ms(sf)
    asu = sf()
    hkl, f = asu.miller_array[::every], asu.value_array[::every]
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    ref = np.array([calc.calculate_sf_from_model(st[0], [int(h[0]), int(h[1]), int(h[2])]) for h in hkl])
    return t, r_value(f, ref)


def cctbx_case(xs, ms, every, params):
    sub = ms.select(flex.size_t(range(0, ms.size(), every)))

    def sf():
        return ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="fft", **params).f_calc()

    def grads(mset, d, algorithm):
        man = xray.structure_factors.gradients(miller_set=mset, d_min=2.0, **(params if algorithm == "fft" else {}))
        return man(xray_structure=xs, u_iso_refinable_params=None, miller_set=mset, d_target_d_f_calc=d,
                   n_parameters=0, algorithm=algorithm).d_target_d_site_cart().as_double()

    d = flex.complex_double(ms.size(), 1 + 0.5j)
    t_sf, t_g = best_ms(sf), best_ms(lambda: grads(ms, d, "fft"))
    f = sf().select(flex.size_t(range(0, ms.size(), every))).data().as_numpy_array()
    ref = sub.structure_factors_from_scatterers(xray_structure=xs, algorithm="direct").f_calc().data().as_numpy_array()
    ds = flex.complex_double(sub.size(), 1 + 0.5j)
    g = np.array(grads(sub, ds, "fft"))
    g0 = np.array(grads(sub, ds, "direct"))
    return t_sf, t_g, r_value(f, ref), float(np.max(np.abs(g - g0)) / np.max(np.abs(g0)))


def run(big):
    cell, sg, atoms = model(big)
    every = 37 if big else 1
    pdb = write_pdb(cell, sg, atoms)
    st = gemmi.read_structure(pdb)
    st.setup_entities()
    xs = iotbx.pdb.input(file_name=pdb).xray_structure_simple()
    os.remove(pdb)
    ms = miller.build_set(crystal_symmetry=xs, anomalous_flag=False, d_min=2.0)
    xs.scatterers().flags_set_grads(state=False)
    xs.scatterers().flags_set_grad_site(iselection=flex.size_t_range(xs.scatterers().size()))
    print("%s: %d atoms, %d reflections%s" % ("P1 stack" if big else "1hpv P61", len(atoms), ms.size(),
                                              ", R on every %dth" % every if every > 1 else ""))
    for label, rate, cutoff in (("defaults (rate 1.5, cutoff 1e-5)", 1.5, 1e-5),
                                ("rate 1.5, cutoff 1e-6", 1.5, 1e-6)):
        t, r = gemmi_case(st, every, rate, cutoff)
        print("  gemmi %-44s SF %8.1f ms              R %.2e" % (label, t, r))
    for label, params in (("defaults", {}),
                          ("quality_factor 1e4, wing_cutoff 1e-5, exact exp",
                           dict(quality_factor=10000, wing_cutoff=1e-5, exp_table_one_over_step_size=0))):
        t_sf, t_g, r, dg = cctbx_case(xs, ms, every, params)
        print("  cctbx %-44s SF %8.1f ms  + grads %8.1f = %8.1f ms  R %.2e  dG %.2e" %
              (label, t_sf, t_g, t_sf + t_g, r, dg))
    sys.stdout.flush()


def main():
    run(False)
    if "--only-hpv" not in sys.argv:
        run(True)


if __name__ == "__main__":
    main()
