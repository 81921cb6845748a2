#!/usr/bin/python3
"""The peers of bench_xfft.cpp in the same run, one thread: gemmi's
structure factors (DensityCalculatorX with set_refmac_compatible_blur,
put_model_density_on_grid, transform_map_to_f_phi; gemmi has no atomic
gradients) beside zeb's structure factors + coordinate derivatives
(BM_XfftSfAndDerivatives of build/bench/zeb_bench, its defaults and its
recommended settings of the resolution), at 3, 2 and 1.6 A on the models
bench_xfft.cpp builds: 1hpv (heavy atoms, P61), the same asymmetric unit in
a P61 cell 1.2 times longer along each edge (51.5 A^3 per atom), and 1hpv's
unit cell's six copies stacked five cells along c in P1 (48,930 atoms).
R = sum||F| - |F_dir|| / sum|F_dir| is against each program's own direct
summation (on more than 20,000 reflections every 37th for gemmi, every 37th
beyond 100,000 for zeb); dG = max|G - G_dir| / max|G_dir|.  Times are the
best of three, in ms; the ratio is zeb's recommended settings over gemmi at
its defaults.  --cctbx adds cctbx's FFT structure factors and gradients
(slow) at 2 A.

  /usr/bin/python3 bench/bench_xfft_peers.py [--zeb-bench build/bench/zeb_bench] [--only MODEL]
      [--resolution D] [--cctbx]
"""
import argparse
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
LOOSE = 1.2
MODELS = ("1hpv", "1hpv_loose", "P1_stack")
RESOLUTIONS = (3.0, 2.0, 1.6)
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


def model(name):
    """The model as (cell, space group, atoms): "1hpv" in P61, "1hpv_loose" (its
    orthogonal coordinates in the cell LOOSE times longer) or the "P1_stack"."""
    atoms = heavy_atoms()
    if name == "1hpv":
        return CELL, "P 61", atoms
    if name == "1hpv_loose":
        return tuple(e * LOOSE for e in CELL[:3]) + CELL[3:], "P 61", atoms
    unit = gemmi.UnitCell(*CELL)
    cell = CELL[:2] + (CELL[2] * DEPTH,) + CELL[3:]
    stack = gemmi.UnitCell(*cell)
    out = []
    for aname, el, xyz, b in atoms:
        f = unit.fractionalize(gemmi.Position(*xyz))
        for k in range(6):
            r = ROT[k]
            fx, fy = r[0] * f.x + r[1] * f.y, r[2] * f.x + r[3] * f.y
            fz = f.z + k / 6.0
            for c in range(DEPTH):
                p = stack.orthogonalize(gemmi.Fractional(fx, fy, (fz - math.floor(fz) + c) / DEPTH))
                out.append((aname, el, (p.x, p.y, p.z), b))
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


def gemmi_case(st, dmin, rate, cutoff):
    dc = gemmi.DensityCalculatorX()
    dc.d_min = dmin
    dc.rate = rate
    dc.cutoff = cutoff
    dc.set_grid_cell_and_spacegroup(st)
    dc.set_refmac_compatible_blur(st[0])

    def sf():
        dc.put_model_density_on_grid(st[0])
        return gemmi.transform_map_to_f_phi(dc.grid, half_l=True).prepare_asu_data(dmin=dmin, unblur=dc.blur)

    t = best_ms(sf)
    asu = sf()
    every = 37 if len(asu) > 20000 else 1
    hkl, f = asu.miller_array[::every], asu.value_array[::every]
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    ref = np.array([calc.calculate_sf_from_model(st[0], [int(h[0]), int(h[1]), int(h[2])]) for h in hkl])
    return t, r_value(f, ref), len(asu)


def cctbx_case(xs, ms, every, params, dmin):
    sub = ms.select(flex.size_t(range(0, ms.size(), every)))

    def sf():
        return ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="fft", **params).f_calc()

    def grads(mset, d, algorithm):
        man = xray.structure_factors.gradients(miller_set=mset, d_min=dmin, **(params if algorithm == "fft" else {}))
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


def zeb_rows(binary, name, dmin):
    """zeb's rows 0 (defaults) and 2 (recommended settings) of the model at dmin:
    (label, ms, R, dG, reflections)."""
    from peer_common import zeb_benchmarks
    pattern = "BM_XfftSfAndDerivatives/%d/%d/[02]/" % (MODELS.index(name), round(10 * dmin))
    return [(b["label"].split(": ", 1)[1], b["real_time"], b["R"], b["dG"], int(b["reflections"]))
            for b in zeb_benchmarks(binary, pattern)]


def run(name, dmin, binary, with_cctbx):
    cell, sg, atoms = model(name)
    pdb = write_pdb(cell, sg, atoms)
    st = gemmi.read_structure(pdb)
    st.setup_entities()
    xs = iotbx.pdb.input(file_name=pdb).xray_structure_simple() if with_cctbx else None
    os.remove(pdb)
    vol = gemmi.UnitCell(*cell).volume / (len(atoms) * (6 if sg == "P 61" else 1))
    print("%s at %g A: %d atoms, %.1f A^3 per atom of the cell" % (name, dmin, len(atoms), vol))
    gemmi_ms = None
    for label, rate, cutoff in (("defaults (rate 1.5, cutoff 1e-5)", 1.5, 1e-5),
                                ("rate 1.5, cutoff 1e-6", 1.5, 1e-6)):
        t, r, n = gemmi_case(st, dmin, rate, cutoff)
        gemmi_ms = gemmi_ms or t
        print("  gemmi %-52s SF         %8.1f ms  R %.2e  (%d reflections)" % (label, t, r, n))
    zeb = zeb_rows(binary, name, dmin)
    for label, t, r, dg, n in zeb:
        print("  zeb   %-52s SF + grads %8.1f ms  R %.2e  dG %.2e  (%d reflections)" % (label, t, r, dg, n))
    if with_cctbx and dmin == 2.0:
        ms = miller.build_set(crystal_symmetry=xs, anomalous_flag=False, d_min=dmin)
        xs.scatterers().flags_set_grads(state=False)
        xs.scatterers().flags_set_grad_site(iselection=flex.size_t_range(xs.scatterers().size()))
        every = 37 if ms.size() > 100000 else 1
        for label, params in (("defaults", {}),
                              ("quality_factor 1e4, wing_cutoff 1e-5, exact exp",
                               dict(quality_factor=10000, wing_cutoff=1e-5, exp_table_one_over_step_size=0))):
            t_sf, t_g, r, dg = cctbx_case(xs, ms, every, params, dmin)
            print("  cctbx %-52s SF %8.1f ms + grads %8.1f = %8.1f ms  R %.2e  dG %.2e" %
                  (label, t_sf, t_g, t_sf + t_g, r, dg))
    if zeb:
        print("  ratio zeb (recommended, SF + grads) / gemmi (defaults, SF): %.2f (goal: at most 0.5)" %
              (zeb[-1][1] / gemmi_ms))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zeb-bench", default=str(ROOT / "build" / "bench" / "zeb_bench"))
    ap.add_argument("--only", choices=MODELS)
    ap.add_argument("--resolution", type=float, choices=RESOLUTIONS)
    ap.add_argument("--cctbx", action="store_true")
    a = ap.parse_args()
    for name in [a.only] if a.only else MODELS:
        for dmin in [a.resolution] if a.resolution else RESOLUTIONS:
            run(name, dmin, a.zeb_bench, a.cctbx)


if __name__ == "__main__":
    main()
