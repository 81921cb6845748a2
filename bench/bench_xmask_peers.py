#!/usr/bin/python3
"""The peers of bench_xmask.cpp on the same grids, one thread: gemmi's
SolventMasker.put_mask_on_float_grid (constant radius 3.1 A, probe and shrink
0, no island removal) and cctbx's masks.around_atoms (the P1 sites, radius
3.1, solvent and shrink radii 0), for 1hpv in P6(1) on 96 x 96 x 144 and for
1hpv's cell replicated in P1 to 50,000 atoms on 96 x 96 x 378 (MAPResolution
2).  Times are the best of three, in ms.

  /usr/bin/python3 bench/bench_xmask_peers.py

Compare with BM_Mask1hpv/0 and BM_Mask50000/0 of build/bench/zeb_bench.
"""
from pathlib import Path

import gemmi
import numpy as np
from cctbx import masks, uctbx
from cctbx.array_family import flex

from peer_common import best_ms

ROOT = Path(__file__).resolve().parent.parent
R = 3.1


def case(depth, limit):
    st = gemmi.read_structure(str(ROOT / "data" / "proteins" / "1hpv.pdb"))
    unit = gemmi.UnitCell(63.4, 63.4, 83.8, 90, 90, 120)
    frac = np.array([unit.fractionalize(a.pos).tolist() for ch in st[0] for res in ch for a in res])
    if depth == 0:
        cell, sg, grid = (63.4, 63.4, 83.8, 90, 90, 120), "P 61", (96, 96, 144)
        ops = gemmi.SpaceGroup(sg).operations()
        sites = np.vstack([np.array([op.apply_to_xyz(f.tolist()) for f in frac]) for op in ops])
        model_frac = frac
    else:
        cell, sg, grid = (63.4, 63.4, 83.8 * depth, 90, 90, 120), "P 1", (96, 96, 126 * depth)
        ops = gemmi.SpaceGroup("P 61").operations()
        mates = np.vstack([np.array([op.apply_to_xyz(f.tolist()) for f in frac]) for op in ops])
        mates -= np.floor(mates)
        order = []
        for k in range(len(frac)):
            for m in range(6):
                for l in range(depth):
                    order.append((m * len(frac) + k, l))
        sites = np.array([[mates[i][0], mates[i][1], (mates[i][2] + l) / depth] for i, l in order])[:limit]
        model_frac = sites
    return cell, sg, grid, model_frac, sites


def run(depth, limit, label):
    cell, sg, grid, model_frac, sites = case(depth, limit)
    uc = gemmi.UnitCell(*cell)
    st = gemmi.Structure()
    st.cell = uc
    st.spacegroup_hm = sg
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    res = gemmi.Residue()
    res.name = "ATM"
    for i, f in enumerate(model_frac):
        a = gemmi.Atom()
        a.name = "C"
        a.element = gemmi.Element("C")
        a.pos = uc.orthogonalize(gemmi.Fractional(*f))
        res.add_atom(a)
    chain.add_residue(res)
    model.add_chain(chain)
    st.add_model(model)
    g = gemmi.FloatGrid(*grid)
    g.set_unit_cell(uc)
    g.spacegroup = gemmi.SpaceGroup(sg)
    m = gemmi.SolventMasker(gemmi.AtomicRadiiSet.Constant, R)
    m.rprobe = 0.0
    m.rshrink = 0.0
    m.island_min_volume = 0.0
    tg = best_ms(lambda: m.put_mask_on_float_grid(g, st[0]))
    cu = uctbx.unit_cell(cell)
    sf = flex.vec3_double([tuple(x) for x in sites])
    rad = flex.double(len(sites), R)
    tc = best_ms(lambda: masks.around_atoms(cu, 1, sf, rad, grid, 0.0, 0.0))
    print("%-10s %6d atoms (%6d P1 sites)  gemmi %8.1f ms  cctbx %8.1f ms" % (label, len(model_frac), len(sites), tg, tc))


run(0, None, "1hpv")
run(3, 50000, "50000")
