#!/usr/bin/python3
"""The peers of bench_map_ft.cpp, one thread, with zeb's cases in the same
run, in one table:

- structure factors to a map: cctbx's fft_map (with volume scaling) of the
  unique reflections of P2(1)2(1)2(1), cell 80 x 90 x 100 A, to 2 A (49,428;
  zeb has 49,498), random complex data, on zeb's grid; zeb's FT undivided and
  on sub-lattices (MEMOry 100000);
- the same with gemmi (single precision, as zeb's map): transform_f_phi_to_map
  of zeb's reflections on zeb's grid, and transform_map_to_f_phi with
  prepare_asu_data of that map;
- a map back to structure factors: cctbx's structure_factors_from_map (with
  the space group and scaling) of that map; zeb's inverse FT of its own;
- model density: gemmi's put_model_density_on_grid (DensityCalculatorX at its
  defaults, the symmetrized cell on zeb's grid) of 1hpv's heavy atoms in
  P6(1); zeb's PREDict MODE=REAL kernel at its defaults (LOOKup, ELIMit 7),
  the density over the asymmetric unit.

  /usr/bin/python3 bench/bench_map_ft_peers.py build/bench/zeb_bench [repeats]

Times are the best of the repeats in ms (for zeb the best repetition, each
the mean of its iterations).
"""
import os
import sys
import tempfile
from pathlib import Path

from peer_common import best_ms, iteration_rows, zeb_benchmarks

ROOT = Path(__file__).resolve().parent.parent


def zeb_cases(binary, repeats):
    rows = zeb_benchmarks(binary, "BM_Map", "--benchmark_repetitions=%d" % repeats, "--benchmark_min_time=0.2",
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    out = {}
    for b, ms in iteration_rows(rows):
        name = b["run_name"]
        if name not in out or ms < out[name][0]:
            out[name] = (ms, b)
    return out


def cctbx_times(n, repeats):
    try:
        import numpy as np
        from cctbx import crystal, maptbx, miller
        from cctbx.array_family import flex
    except ImportError:  # apt-get install python3-cctbx
        return None
    cs = crystal.symmetry(unit_cell=(80, 90, 100, 90, 90, 90), space_group_symbol="P 21 21 21")
    ms = miller.build_set(cs, anomalous_flag=False, d_min=2.0)
    rng = np.random.default_rng(50000)
    data = rng.uniform(-1, 1, ms.size()) + 1j * rng.uniform(-1, 1, ms.size())
    ma = ms.array(data=flex.complex_double(list(data)))
    gridding = maptbx.crystal_gridding(unit_cell=cs.unit_cell(), space_group_info=cs.space_group_info(),
                                       pre_determined_n_real=n)

    def forward():
        fm = ma.fft_map(crystal_gridding=gridding)
        fm.apply_volume_scaling()
        return fm.real_map_unpadded()

    rho = forward()
    fwd = best_ms(forward, repeats)
    inv = best_ms(lambda: ms.structure_factors_from_map(map=rho, use_scale=True, anomalous_flag=False, use_sg=True),
                  repeats)
    return ms.size(), fwd, inv


def gemmi_ft_times(n, repeats):
    try:
        import gemmi
        import numpy as np
    except ImportError:  # apt-get install python3-gemmi
        return None
    hkl = [(a, b, c) for a in range(41) for b in range(46) for c in range(51)
           if (a / 80) ** 2 + (b / 90) ** 2 + (c / 100) ** 2 <= 0.25]
    rng = np.random.default_rng(50000)
    data = (rng.uniform(-1, 1, len(hkl)) + 1j * rng.uniform(-1, 1, len(hkl))).astype(np.complex64)
    asu = gemmi.ComplexAsuData(gemmi.UnitCell(80, 90, 100, 90, 90, 90), gemmi.SpaceGroup("P 21 21 21"),
                               np.array(hkl, dtype=np.int32), data)
    rho = asu.transform_f_phi_to_map(exact_size=list(n))
    fwd = best_ms(lambda: asu.transform_f_phi_to_map(exact_size=list(n)), repeats)
    inv = best_ms(lambda: gemmi.transform_map_to_f_phi(rho, half_l=True).prepare_asu_data(dmin=2.0), repeats)
    return len(hkl), fwd, inv


def gemmi_time(n, repeats):
    try:
        import gemmi
    except ImportError:  # apt-get install python3-gemmi
        return None
    lines = []
    for line in (ROOT / "tests" / "data" / "pdb" / "1hpv.pdb").read_text().splitlines():
        if line.startswith(("ATOM", "HETATM")):
            name = line[12:16].strip()
            line = line[:66].ljust(76) + (name[1] if name[0].isdigit() else name[0]).rjust(2)
        lines.append(line)
    fd, path = tempfile.mkstemp(suffix=".pdb")
    os.write(fd, ("\n".join(lines) + "\n").encode())
    os.close(fd)
    st = gemmi.read_structure(path)
    os.remove(path)
    st.remove_hydrogens()
    dc = gemmi.DensityCalculatorX()
    dc.grid.set_unit_cell(st.cell)
    dc.grid.spacegroup = gemmi.find_spacegroup_by_name("P 61")
    dc.grid.set_size(*n)
    atoms = sum(1 for r in st[0].all())
    return atoms, best_ms(lambda: dc.put_model_density_on_grid(st[0]), repeats)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].isdigit() else None
    repeats = int(sys.argv[-1]) if sys.argv[-1].isdigit() else 5
    if binary is None:
        sys.exit("usage: bench_map_ft_peers.py build/bench/zeb_bench [repeats]")
    zeb = zeb_cases(binary, repeats)
    ft = {k: v for k, v in zeb.items() if k.startswith("BM_MapFt/")}
    grid = tuple(int(ft["BM_MapFt/4000000"][1][a]) for a in ("na", "nb", "nc"))
    pred = zeb.get("BM_MapPredictReal1hpv")
    pgrid = tuple(int(pred[1][a]) for a in ("na", "nb", "nc")) if pred else None
    cc = cctbx_times(grid, repeats)
    gm = gemmi_time(pgrid, repeats) if pgrid else None
    gf = gemmi_ft_times(grid, repeats)
    fmt = lambda v: "%10.1f" % v if v is not None else "%10s" % "-"
    print("%-58s %10s   (ms, one thread)" % ("case", "time"))
    for arg, what in (("4000000", "undivided"), ("100000", "sub-lattices")):
        f = zeb.get("BM_MapFt/" + arg)
        parts = int(f[1]["parts"]) if f else 0
        n = "x".join(str(int(f[1][a])) for a in ("na", "nb", "nc")) if f else "-"
        print("%-58s %s" % ("zeb FT, %s (%d parts), grid %s" % (what, parts, n), fmt(f[0] if f else None)))
    print("%-58s %s" % ("cctbx fft_map, %s reflections, grid %s" % (cc[0] if cc else "-", "x".join(map(str, grid))),
                        fmt(cc[1] if cc else None)))
    print("%-58s %s" % ("gemmi transform_f_phi_to_map, %s reflections" % (gf[0] if gf else "-"),
                        fmt(gf[1] if gf else None)))
    for arg, what in (("4000000", "undivided"), ("100000", "sub-lattices")):
        f = zeb.get("BM_MapInverseFt/" + arg)
        print("%-58s %s" % ("zeb inverse FT, %s" % what, fmt(f[0] if f else None)))
    print("%-58s %s" % ("cctbx structure_factors_from_map", fmt(cc[2] if cc else None)))
    print("%-58s %s" % ("gemmi transform_map_to_f_phi + prepare_asu_data", fmt(gf[2] if gf else None)))
    if pred:
        print("%-58s %s" % ("zeb PREDict MODE=REAL 1hpv, %d atoms, grid %s" % (int(pred[1]["atoms"]),
                                                                          "x".join(map(str, pgrid))), fmt(pred[0])))
    print("%-58s %s" % ("gemmi put_model_density_on_grid, %s atoms" % (gm[0] if gm else "-"),
                        fmt(gm[1] if gm else None)))


if __name__ == "__main__":
    main()
