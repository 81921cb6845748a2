#!/usr/bin/python3
"""The peers of bench_peakprox.cpp, one thread, with zeb's cases in the same
run, in one table:

- peaks: scipy.ndimage.maximum_filter(size=3, mode="wrap") over the whole
  cell (the 100 highest maxima by their grid value, no fit) on the density of
  1hpv's heavy atoms (gemmi's DensityCalculatorX, P6(1), zeb's 2 A grid), and
  on random values on the grid of the 15 copies; zeb's PEAKpik searches the
  asymmetric unit (a sixth of the 1hpv cell), fits every maximum and ranks;
- distance maps: scipy's cKDTree over the images of the atoms (the operators
  of P6(1) and the lattice shifts that reach the unit, tree built in the
  timing) queried at every asymmetric-unit point with distance_upper_bound 4
  (the nearest atom gives the property), and gemmi's NeighborSearch
  (populate, then find_nearest_atom at every point from Python); for the
  copies the cKDTree over the 50,520 atoms in P1.

  /usr/bin/python3 bench/bench_peakprox_peers.py build/bench/zeb_bench [repeats]

Times are the best of the repeats in ms (for zeb the best repetition, each
the mean of its iterations).
"""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np  # noqa: E402
from scipy import ndimage  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracle"))
from zeb_mapfile import orth_matrix  # noqa: E402  (the oracles' cell matrix)

CELL = (63.4, 63.4, 83.8, 90.0, 90.0, 120.0)


def best(fn, repeats):
    t = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return 1e3 * t


def zeb_cases(binary, repeats):
    run = subprocess.run([binary, "--benchmark_filter=BM_Peakpik|BM_Proximity", "--benchmark_format=json",
                          "--benchmark_repetitions=%d" % repeats], capture_output=True, text=True, check=True,
                         env=dict(os.environ, OMP_NUM_THREADS="1"))
    out = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        ms = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
        if name not in out or ms < out[name][0]:
            out[name] = (ms, b)
    return out


def atoms_1hpv(heavy):
    rows = [l for l in (ROOT / "data/proteins/1hpv.pdb").read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    if heavy:
        rows = [l for l in rows if l[76:78].strip() != "H"]
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in rows])


P61 = [(np.array(r, float).reshape(3, 3), np.array(t)) for r, t in (
    ((1, 0, 0, 0, 1, 0, 0, 0, 1), (0, 0, 0)), ((0, -1, 0, 1, -1, 0, 0, 0, 1), (0, 0, 1 / 3)),
    ((-1, 1, 0, -1, 0, 0, 0, 0, 1), (0, 0, 2 / 3)), ((-1, 0, 0, 0, -1, 0, 0, 0, 1), (0, 0, 0.5)),
    ((0, 1, 0, -1, 1, 0, 0, 0, 1), (0, 0, 5 / 6)), ((1, -1, 0, 1, 0, 0, 0, 0, 1), (0, 0, 1 / 6)))]


def gemmi_density(n):
    import gemmi
    st = gemmi.read_structure(str(ROOT / "data/proteins/1hpv.pdb"))
    st.cell = gemmi.UnitCell(*CELL)
    st.spacegroup_hm = "P 61"
    st.setup_cell_images()
    st.remove_hydrogens()
    dc = gemmi.DensityCalculatorX()
    dc.grid.set_unit_cell(st.cell)
    dc.grid.spacegroup = gemmi.find_spacegroup_by_name("P 61")
    dc.grid.set_size(*n)
    dc.put_model_density_on_grid(st[0])
    return np.array(dc.grid, copy=True), st


def top_maxima(m, k=100):
    peak = ndimage.maximum_filter(m, size=3, mode="wrap") == m
    idx = np.flatnonzero(peak)
    return idx[np.argsort(-m.ravel()[idx], kind="stable")[:k]]


def kdtree_map(xyz, ops, orth, points, cut=4.0):
    """Distance and nearest-atom index at the points (fractional) over the images of xyz."""
    frac = np.linalg.inv(orth)
    fa = xyz @ frac.T
    w = cut * np.linalg.norm(frac, axis=1)
    lo, hi = points.min(axis=0) - w, points.max(axis=0) + w
    shifts = np.array([[i, j, k] for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)], float)
    img, who = [], []
    for r, t in ops:
        base = (fa @ r.T + t) % 1.0
        for s in shifts:
            u = base + s
            keep = np.all((u >= lo) & (u <= hi), axis=1)
            img.append(u[keep] @ orth.T)
            who.append(np.flatnonzero(keep))
    tree = cKDTree(np.vstack(img))
    d, i = tree.query(points @ orth.T, k=1, distance_upper_bound=cut)
    hit = np.isfinite(d)
    prop = np.zeros(len(points))
    prop[hit] = xyz[np.concatenate(who)[i[hit]], 0]
    return np.where(hit, d, 0.0), prop


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].isdigit() else None
    repeats = int(sys.argv[-1]) if sys.argv[-1].isdigit() else 3
    if binary is None:
        sys.exit("usage: bench_peakprox_peers.py build/bench/zeb_bench [repeats]")
    zeb = zeb_cases(binary, repeats)
    fmt = lambda v: "%10.1f" % v if v is not None else "%10s" % "-"
    rows = []
    c1 = zeb.get("BM_Peakpik1hpv")
    n1 = tuple(int(c1[1][a]) for a in ("na", "nb", "nc")) if c1 else (96, 96, 144)
    g1 = "x".join(map(str, n1))
    rows.append(("zeb PEAKpik 1hpv, unit of grid %s (%d points)" % (g1, int(c1[1]["points"]) if c1 else 0),
                 c1[0] if c1 else None))
    try:
        m, st = gemmi_density(n1)
    except ImportError:  # apt-get install python3-gemmi
        m, st = np.random.default_rng(1).uniform(0, 1, n1).astype(np.float32), None
    rows.append(("scipy maximum_filter 1hpv density, cell %s" % g1, best(lambda: top_maxima(m), repeats)))
    c2 = zeb.get("BM_PeakpikCopies50k")
    n2 = tuple(int(c2[1][a]) for a in ("na", "nb", "nc")) if c2 else (192, 96, 264)
    rows.append(("zeb PEAKpik 15 copies (P1), grid %s" % "x".join(map(str, n2)), c2[0] if c2 else None))
    m2 = np.random.default_rng(2).uniform(0, 1, n2).astype(np.float32)
    rows.append(("scipy maximum_filter, grid %s" % "x".join(map(str, n2)), best(lambda: top_maxima(m2), repeats)))

    orth = orth_matrix(CELL)
    na, nb, nc = n1
    a, b, c = np.meshgrid(np.arange(na), np.arange(nb), np.arange(nc // 6), indexing="ij")
    unit = np.stack([a.ravel() / na, b.ravel() / nb, c.ravel() / nc], axis=1)
    for heavy, tag in ((True, "Heavy"), (False, "All")):
        xyz = atoms_1hpv(heavy)
        z = zeb.get("BM_Proximity1hpv" + tag)
        rows.append(("zeb PROXimity 1hpv, %d atoms, %d points" % (len(xyz), len(unit)), z[0] if z else None))
        rows.append(("scipy cKDTree 1hpv, %d atoms" % len(xyz), best(lambda: kdtree_map(xyz, P61, orth, unit),
                                                                      repeats)))
    if st is not None:
        import gemmi

        def gemmi_map():
            ns = gemmi.NeighborSearch(st[0], st.cell, 5).populate()
            out = np.zeros(len(unit))
            for k, p in enumerate(unit @ orth.T):
                pos = gemmi.Position(*p)
                mk = ns.find_nearest_atom(pos)
                if mk is not None:
                    out[k] = ns.dist(pos, mk.pos())
            return out

        rows.append(("gemmi NeighborSearch 1hpv heavy atoms (Python loop)", best(gemmi_map, 1)))
    z = zeb.get("BM_ProximityCopies50k")
    xyz = atoms_1hpv(False)
    copies = []
    for k in range(15):
        t = np.pi / 3 * (k % 6)
        r = np.array([[np.cos(t), -np.sin(t), 0], [np.sin(t), np.cos(t), 0], [0, 0, 1]])
        s = np.array([63.4 if k >= 12 else 0.0, 0.0, 83.8 * (k % 6) / 6 + (83.8 if 6 <= k < 12 else 0.0)])
        copies.append(xyz @ r.T + s)
    big = np.vstack(copies)
    cell2 = (126.8, 63.4, 167.6, 90.0, 90.0, 120.0)
    a, b, c = np.meshgrid(np.arange(n2[0]), np.arange(n2[1]), np.arange(n2[2]), indexing="ij")
    cellpts = np.stack([a.ravel() / n2[0], b.ravel() / n2[1], c.ravel() / n2[2]], axis=1)
    rows.append(("zeb PROXimity 15 copies, %d atoms, %d points" % (len(big), len(cellpts)), z[0] if z else None))
    rows.append(("scipy cKDTree 15 copies", best(lambda: kdtree_map(big, P61[:1], orth_matrix(cell2), cellpts), 1)))
    print("%-64s %10s   (ms, one thread)" % ("case", "time"))
    for what, ms in rows:
        print("%-64s %s" % (what, fmt(ms)))


if __name__ == "__main__":
    main()
