#!/usr/bin/python3
"""The peer of bench_xray_sf.cpp: cctbx's direct algorithm (python3-cctbx) on
the same models and reflections, structure factors and coordinate gradients,
with zeb's cases run in the same call, in one table.

  /usr/bin/python3 bench/bench_sf_peers.py build/bench/zeb_bench

zeb writes each model (heavy atoms, B 20, the same four-Gaussian
coefficients) and its reflections into a temporary folder and times its
kernel; cctbx reads them and is timed on them (CPU time, the best of three,
one thread).  The agreement of the two is tests/oracle/test_sf_cctbx.py's.
"""
import os
import sys
import tempfile

from cctbx import adptbx, crystal, miller, sgtbx, xray
from cctbx.array_family import flex
from cctbx.eltbx import xray_scattering

from peer_common import best_cpu_ms, zeb_benchmarks

COEF = {"C": ([2.31, 1.02, 1.5886, 0.865], [20.8439, 10.2075, 0.5687, 51.6512], 0.2156),
        "N": ([12.2126, 3.1322, 2.0125, 1.1663], [0.0057, 9.8933, 28.9975, 0.5826], -11.529),
        "O": ([3.0485, 2.2868, 1.5463, 0.867], [13.2771, 5.7011, 0.3239, 32.9089], 0.2508),
        "S": ([6.9053, 5.2034, 1.4379, 1.5863], [1.4679, 22.2151, 0.2536, 56.172], 0.8669)}


def read_case(path):
    cell, ops, atoms, hkl = None, [], [], []
    for line in open(path):
        w = line.split()
        if w[0] == "CELL":
            cell = tuple(float(t.split("=")[1]) for t in w[1:])
        elif w[0] == "SYMM":
            ops = [t[len("symmetry=("):-1] for t in w[1:]]
        elif w[0] == "ATOM":
            atoms.append((w[1], tuple(float(v) for v in w[2:5]), float(w[5]), float(w[6])))
        elif w[0] == "HKL":
            hkl.append(tuple(int(v) for v in w[1:4]))
    return cell, ops, atoms, hkl


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        rows = zeb_benchmarks(exe, "structure_factors|derivatives", env=dict(os.environ, ZEB_SF_PEER_DIR=tmp))
        zeb = {b["name"]: b["cpu_time"] / 1000.0 for b in rows}
        print("%-8s %6s %7s %4s | %12s %12s | %12s %12s" % ("model", "atoms", "refl", "ops", "zeb F (s)", "cctbx F (s)",
                                                            "zeb dF (s)", "cctbx dF (s)"))
        for name in ("3al1", "1hpv"):
            cell, ops, atoms, hkl = read_case(os.path.join(tmp, name + ".txt"))
            sg = sgtbx.space_group()
            for op in ops[1:]:
                sg.expand_smx(op)
            cs = crystal.symmetry(unit_cell=cell, space_group=sg)
            uc = cs.unit_cell()
            sc = flex.xray_scatterer()
            for k, (el, xyz, b, q) in enumerate(atoms):
                sc.append(xray.scatterer(label="A%d" % k, site=uc.fractionalize(xyz), u=adptbx.b_as_u(b), occupancy=q,
                                         scattering_type=el))
            xs = xray.structure(special_position_settings=cs.special_position_settings(min_distance_sym_equiv=0.0),
                                scatterers=sc)
            xs.scattering_type_registry(custom_dict={e: xray_scattering.gaussian(a, b, c) for e, (a, b, c) in
                                                     COEF.items()})
            ms = miller.set(cs, flex.miller_index(hkl), anomalous_flag=False)
            t_f = best_cpu_ms(lambda: ms.structure_factors_from_scatterers(xray_structure=xs,
                                                                           algorithm="direct").f_calc()) / 1e3
            xs.scatterers().flags_set_grads(state=False)
            xs.scatterers().flags_set_grad_site(iselection=flex.size_t(range(len(atoms))))
            d = flex.complex_double(len(hkl), 1 + 0.5j)
            t_g = best_cpu_ms(lambda: xray.structure_factors.gradients_direct(
                xray_structure=xs, u_iso_refinable_params=None, miller_set=ms, d_target_d_f_calc=d,
                n_parameters=0).d_target_d_site_frac()) / 1e3
            zf = zeb.get("structure_factors/%s_2A" % name) or zeb.get("structure_factors/%s_2A/iterations:2" % name)
            zg = zeb.get("derivatives/%s_2A" % name) or zeb.get("derivatives/%s_2A/iterations:2" % name)
            print("%-8s %6d %7d %4d | %12.4f %12.4f | %12.4f %12.4f" % (name, len(atoms), len(hkl), len(ops), zf, t_f,
                                                                         zg, t_g))


if __name__ == "__main__":
    main()
