#!/usr/bin/python3
"""The reference of bench_dsearch.cpp: one rotation of the direct rotation
search on 1hpv's heavy atoms in P1 (the P6(1) cell), 3 A, timed in the same
run: numpy turns the model, gemmi computes its FFT structure factors
(DensityCalculatorX with its blur taken off again, put_model_density_on_grid,
transform_map_to_f_phi) and
numpy evaluates F2F2 over the reflections; and the ratio.

  /usr/bin/python3 bench/bench_dsearch_ref.py build/bench/zeb_bench [repeats]

zeb writes the model and the data into a temporary folder; the reference's
value at (30 40 50), where the data came from, is printed beside zeb's.
Times are the best of the repeats, one thread."""
import os
import re
import sys
import tempfile

import gemmi
import numpy as np

from peer_common import best_run, euler, print_against_reference, zeb_benchmarks


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_DSEARCH_DIR=folder)
        bench = zeb_benchmarks(zeb_bench, "BM_DirectSearchRotation1hpv", env=env)[0]
        zeb_ms, zeb_value = bench["real_time"], bench["value"]
        st = gemmi.read_structure(os.path.join(folder, "model.pdb"))
        text = open(os.path.join(folder, "data.star")).read().split()
    st.cell = gemmi.UnitCell(63.4, 63.4, 83.8, 90, 90, 120)
    st.spacegroup_hm = "P 1"
    st.setup_entities()
    at = text.index("loop_") + 1
    while not re.match(r"^-?\d", text[at]):
        at += 1
    data = np.array(text[at:], float).reshape(-1, 4)
    hkl, fobs = data[:, :3].astype(int), data[:, 3]
    atoms = [a for ch in st[0] for res in ch for a in res]
    xyz0 = np.array([[a.pos.x, a.pos.y, a.pos.z] for a in atoms])
    dc = gemmi.DensityCalculatorX()
    dc.d_min = 3.0
    dc.rate = 1.5
    dc.set_grid_cell_and_spacegroup(st)
    dc.set_refmac_compatible_blur(st[0])
    x = fobs**2
    # The half of reciprocal space that the half-l grid holds (|F(-h)| = |F(h)|).
    half = np.where((hkl[:, 2] < 0)[:, None], -hkl, hkl)
    unblur = np.array([dc.reciprocal_space_multiplier(st.cell.calculate_1_d2([int(v) for v in h])) for h in hkl])

    def rotation():
        xyz = xyz0 @ euler(30, 40, 50).T
        for a, p in zip(atoms, xyz):
            a.pos = gemmi.Position(*p)
        dc.put_model_density_on_grid(st[0])
        f = np.array(gemmi.transform_map_to_f_phi(dc.grid, half_l=True), copy=False)
        fc = f[half[:, 0] % f.shape[0], half[:, 1] % f.shape[1], half[:, 2]] * unblur
        y = np.abs(fc) ** 2
        return 1.0 - (1.0 - np.corrcoef(x, y)[0, 1])

    ref_ms, value = best_run(rotation, repeats)
    print("1hpv heavy atoms %d, reflections %d; value at (30 40 50): zeb %.6f, reference %.6f" %
          (len(atoms), len(hkl), zeb_value, value))
    print_against_reference(36, "zeb rfdire (one rotation)", zeb_ms, "gemmi FFT structure factors + F2F2", ref_ms)


if __name__ == "__main__":
    main()
