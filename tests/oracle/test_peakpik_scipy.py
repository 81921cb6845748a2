#!/usr/bin/env python3
"""PEAKpik against scipy and numpy, one zeb run:
- P1, tie-free random values: the peaks (MPEAks large) are exactly the points
  where scipy.ndimage.maximum_filter(size=3, mode="wrap") equals the map;
  with MPEAks=300 the 300 highest quadratic-interpolated heights (numpy, the
  27-point fit) are kept, in order, at their interpolated positions;
- sampled Gaussians (isotropic and correlated in grid steps, widths 1 to 2.5
  steps, a triclinic cell): the centre within 0.05 step, and equal to the
  numpy fit;
- 300 random ions in P2(1) (tests/data/maps/peak_model_p21.pdb) and their
  model density (PREDict MODE=REAL, 2 A): each of the 300 highest peaks lies
  within 0.2 A of an image of its own atom, a different atom for each, and
  PROXimity=( name CA ) moves every peak to the image (cctbx's operators and
  lattice shifts) nearest to a calcium;
- 1hpv's heavy atoms in P6(1) at 3 A, the unit 0 <= z < 1/6: the maxima of
  the whole cell's map (above a tenth of the highest) at the unit's points
  are the peaks listed, fitted as numpy fits the cell map (the neighbours
  beyond the thin unit's faces read their mates).
"""
import os
import sys
from pathlib import Path

try:
    import numpy as np
    from scipy import ndimage
    from cctbx import crystal
except ImportError:  # the Debian interpreter carries scipy and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from zeb_mapfile import orth_matrix, read_cell, read_peaks, run_zeb  # noqa: E402

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)


GAUSS = [  # centre (grid steps), inverse covariance in grid steps
    ((9.3, 10.45, 8.8), np.eye(3) / 1.0 ** 2),
    ((24.62, 9.71, 11.17), np.eye(3) / 1.4 ** 2),
    ((10.14, 26.05, 25.37), np.eye(3) / 2.5 ** 2),
    ((26.4, 27.3, 27.85), np.linalg.inv([[4.4, 1.2, 0.6], [1.2, 3.6, -0.8], [0.6, -0.8, 4.0]])),
    ((17.55, 18.1, 40.3), np.linalg.inv([[4.0, -1.2, 0.8], [-1.2, 3.0, 0.5], [0.8, 0.5, 3.5]])),
]


def gauss_statements():
    """One DO per Gaussian (an expression of each stays within the compiler's stack)."""
    lines = ["  do (g = 0) (all)"]
    for (x, y, z), a in GAUSS:
        q = ["(a-%.10g)" % x, "(b-%.10g)" % y, "(c-%.10g)" % z]
        form = "".join("%+.12g*%s*%s" % (a[i, j] * (1 if i == j else 2), q[i], q[j])
                       for i in range(3) for j in range(i, 3))
        lines.append("  do (g = g + exp(-0.5*(%s))) (all)" % form)
    return "\n".join(lines)


SCRIPT = """set echo=off seed=8191 end
topology @ZEBROOT:data/forcefield/amber99sb-ildn.top end
segment
  name=M
  chain coordinates @ZEBROOT:tests/data/maps/peak_model_p21.pdb end
end
coordinates @ZEBROOT:tests/data/maps/peak_model_p21.pdb
xray
  a=20 b=24 c=28 alpha=90 beta=100 gamma=90 mapresolution=2
  declare name=r domain=real end
  do (r = random()) (all)
  write map from=r output=rand.map extend=unit formatted=false automatic-scale=false end
  peakpik from=r mpeaks=100000 fractional=true output=rand_all.lis end
  peakpik from=r mpeaks=300 fractional=true output=rand_300.lis end
  a=30 b=34 c=38 alpha=80 beta=100 gamma=110
  declare name=g domain=real end
GAUSS
  write map from=g output=gauss.map extend=unit formatted=false automatic-scale=false end
  peakpik from=g mpeaks=10 fractional=true output=gauss.lis end
  a=32 b=34 c=36 alpha=90 beta=100 gamma=90
  symmetry=(x,y,z) symmetry=(-x,y+1/2,-z)
  asymmetric=( 0 <= x < 1 and 0 <= y < 1/2 and 0 <= z < 1 )
  scatter ( all ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669
  declare name=rho domain=real end
  predict mode=real to=rho atom=( all ) end
  write map from=rho output=model.map extend=unit formatted=false automatic-scale=false end
  peakpik from=rho mpeaks=300 fractional=true output=model.lis end
  peakpik from=rho mpeaks=300 fractional=true proximity=( name CA ) output=model_ca.lis end
end
delete selection=( all ) end
segment
  chain
    @ZEBROOT:data/forcefield/amber99sb-ildn-chain.inp
    coordinates @ZEBROOT:data/proteins/1hpv.pdb
  end
end
coordinates @ZEBROOT:data/proteins/1hpv.pdb
do (b = 20) (all)
xray
  a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120
  symmetry=reset
  symmetry=(x,y,z)
  symmetry=(-y,x-y,z+1/3) symmetry=(-x+y,-x,z+2/3) symmetry=(-x,-y,z+1/2)
  symmetry=(y,-x+y,z+5/6) symmetry=(x-y,x,z+1/6)
  asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6 )
  mapresolution=3
  scatter ( name C* ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156
  scatter ( name N* ) 12.2126 0.0057 3.1322 9.8933 2.0125 28.9975 1.1663 0.5826 -11.529
  scatter ( name O* ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508
  scatter ( name S* ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669
  predict mode=real to=rho atom=( not hydrogen ) end
  write map from=rho output=hpv.map extend=unit formatted=false automatic-scale=false end
  peakpik from=rho mpeaks=100000 fractional=true output=hpv.lis end
end
stop
""".replace("GAUSS", gauss_statements())


def fit(m, p):
    """The 27-point quadratic of each peak p (rows a b c) of the periodic map m [a, b, c]: shifts and heights."""
    n = np.array(m.shape)

    def f(d):
        q = np.mod(p + np.array(d), n)
        return m[q[:, 0], q[:, 1], q[:, 2]].astype(np.float32)

    s0 = f((0, 0, 0)).astype(np.float64)
    g = np.stack([(f((1, 0, 0)) - f((-1, 0, 0))) / 2.0, (f((0, 1, 0)) - f((0, -1, 0))) / 2.0,
                  (f((0, 0, 1)) - f((0, 0, -1))) / 2.0], axis=1).astype(np.float64)
    h = np.zeros((len(p), 3, 3))
    for i, e in enumerate(np.eye(3, dtype=int)):
        h[:, i, i] = (f(e) + f(-e)).astype(np.float64) - 2 * s0
    for i, j in ((0, 1), (0, 2), (1, 2)):
        ei, ej = np.eye(3, dtype=int)[i], np.eye(3, dtype=int)[j]
        v = (f(ei + ej) + f(-ei - ej) - f(ei - ej) - f(ej - ei)) / 4.0
        h[:, i, j] = h[:, j, i] = v
    det = np.linalg.det(h)
    ok = np.abs(det) >= 1e-10
    s = np.zeros((len(p), 3))
    s[ok] = np.linalg.solve(h[ok], -g[ok][:, :, None])[:, :, 0]
    s[np.any(np.abs(s) >= 1, axis=1)] = 0
    height = s0 + np.einsum("ni,ni->n", g, s) + 0.5 * np.einsum("ni,nij,nj->n", s, h, s)
    return s, height


def grid_points(rows, n):
    return np.rint(rows[:, 5:8] * n).astype(int) % n


def check_random(work):
    m = read_cell(work / "rand.map")
    n = np.array(m.shape)
    peak = ndimage.maximum_filter(m, size=3, mode="wrap") == m
    # tie-free: no point equals any of its 26 neighbours
    for d in np.argwhere(np.ones((3, 3, 3))) - 1:
        if d.any():
            check(not np.any(np.roll(m, tuple(d), axis=(0, 1, 2)) == m), "random map: a tie at offset %s" % d)
    want = np.argwhere(peak)
    allrows = read_peaks(work / "rand_all.lis")
    got = grid_points(allrows, n)
    check(len(got) == len(want), "random map: %d peaks, maximum_filter %d" % (len(got), len(want)))
    check({tuple(v) for v in got} == {tuple(v) for v in want}, "random map: the peak points differ from maximum_filter")
    s, h = fit(m, want)
    order = np.argsort(-h, kind="stable")
    top = order[:300]
    check(h[order[299]] - h[order[300]] > 1e-6, "random map: a near tie at the 300th height")
    rows = read_peaks(work / "rand_300.lis")
    check(len(rows) == 300, "random map: MPEAks=300 lists %d" % len(rows))
    pts = grid_points(rows, n)
    check([tuple(v) for v in pts] == [tuple(v) for v in want[top]],
          "random map: the 300 listed are not the 300 highest interpolated heights in order")
    if len(rows) == 300:
        check(np.abs(rows[:, 4] - h[top]).max() <= 6e-5, "random map: interpolated heights differ by %.2g" %
              np.abs(rows[:, 4] - h[top]).max())
        frac = (want[top] + s[top]) / n
        check(np.abs(rows[:, 1:4] - frac).max() <= 6e-5, "random map: interpolated positions differ by %.2g" %
              np.abs(rows[:, 1:4] - frac).max())
        check(np.abs(rows[:, 8] - m[tuple(want[top].T)]).max() <= 6e-5, "random map: grid densities differ")
    print("random map: %d peaks on %s, the 300 highest interpolated kept" % (len(want), tuple(n)))


def check_gauss(work):
    m = read_cell(work / "gauss.map")
    n = np.array(m.shape)
    rows = read_peaks(work / "gauss.lis")
    check(len(rows) == len(GAUSS), "gaussians: %d peaks listed" % len(rows))
    worst = 0.0
    for centre, _ in GAUSS:
        c = np.array(centre)
        d = np.abs(rows[:, 1:4] * n - c).max(axis=1)
        k = int(np.argmin(d))
        worst = max(worst, d[k])
        check(d[k] <= 0.05, "gaussian at %s: found %.4f steps away" % (centre, d[k]))
        p = grid_points(rows[k:k + 1], n)
        s, _ = fit(m, p)
        check(np.abs(rows[k, 1:4] * n - (p[0] + s[0])).max() <= 6e-5 * n.max(),
              "gaussian at %s: the position differs from the numpy fit" % (centre,))
    print("gaussians: centres within %.4f steps" % worst)


def check_model(root, work):
    cell = (32.0, 34.0, 36.0, 90.0, 100.0, 90.0)
    orth = orth_matrix(cell)
    frac = np.linalg.inv(orth)
    atoms = [l for l in open(root / "tests/data/maps/peak_model_p21.pdb") if l.startswith("ATOM")]
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in atoms])
    names = [l[12:16].strip() for l in atoms]
    cs = crystal.symmetry(unit_cell=cell, space_group_symbol="P 1 21 1")
    ops = [(np.array(op.r().as_double()).reshape(3, 3), np.array(op.t().as_double())) for op in cs.space_group()]
    shifts = np.array([[i, j, k] for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)], float)
    ua = xyz @ frac.T

    def nearest(u, sel):
        """Distance from u to the nearest image of the atoms sel, and that atom."""
        best, who = np.inf, -1
        for r, t in ops:
            img = (ua[sel] @ r.T + t) % 1.0
            d = (u - img)[:, None, :] - shifts[None, :, :]
            dist = np.linalg.norm((d - np.rint(d)) @ orth.T, axis=2).min(axis=1)
            k = int(np.argmin(dist))
            if dist[k] < best:
                best, who = dist[k], int(np.flatnonzero(sel)[k])
        return best, who

    rows = read_peaks(work / "model.lis")
    check(len(rows) == 300, "model: %d peaks listed" % len(rows))
    # the fit at the border of the unit reads the mates' densities: the same as on the whole cell
    m = read_cell(work / "model.map")
    n = np.array(m.shape)
    p = grid_points(rows, n)
    s, h = fit(m, p)
    check(np.abs(rows[:, 4] - h).max() <= 6e-5 * max(1.0, np.abs(h).max()), "model: heights differ from the numpy fit")
    check(np.abs(rows[:, 1:4] - (p + s) / n).max() <= 6e-5, "model: positions differ from the numpy fit")
    check(np.all(ndimage.maximum_filter(m, size=3, mode="wrap")[tuple(p.T)] == m[tuple(p.T)]),
          "model: a listed peak is no maximum of the cell map")
    allsel = np.ones(len(xyz), bool)
    found = [nearest(r[1:4], allsel) for r in rows]
    far = max(d for d, _ in found)
    check(far <= 0.2, "model: a peak %.3f A from every atom image" % far)
    check(len({w for _, w in found}) == len(rows), "model: two peaks at one atom")
    ca = np.array([n == "CA" for n in names])
    moved = read_peaks(work / "model_ca.lis")
    check(len(moved) == len(rows), "model: PROXimity lists %d peaks" % len(moved))
    for r, q in zip(rows, moved):
        check(np.array_equal(r[4:], q[4:]), "model: PROXimity changed a height or grid point")
        # the moved position is an image of the peak ...
        same = False
        for rot, t in ops:
            d = q[1:4] - (r[1:4] @ rot.T + t)
            same = same or np.linalg.norm((d - np.rint(d)) @ orth.T) < 2e-3
        check(same, "model: peak %d moved to %s, no image of %s" % (r[0], q[1:4], r[1:4]))
        # ... at the least distance any image has from a calcium (fractional differences reduced to [-1/2, 1/2])
        best = np.inf
        for rot, t in ops:
            d = (r[1:4] @ rot.T + t) - ua[ca]
            best = min(best, np.linalg.norm((d - np.rint(d)) @ orth.T, axis=1).min())
        got = np.linalg.norm((q[1:4] - ua[ca]) @ orth.T, axis=1).min()
        check(got <= best + 2e-3, "model: peak %d stands %.3f A from a calcium, an image %.3f A" % (r[0], got, best))
    print("model: 300 peaks within %.3f A of their atoms" % far)


def check_1hpv(work):
    """Every maximum of the cell map above a tenth of the highest (no flat ties there) in the unit
    0 <= z < 1/6 is listed, and nothing else; heights and positions as the numpy fit."""
    m = read_cell(work / "hpv.map")
    n = np.array(m.shape)
    rows = read_peaks(work / "hpv.lis")
    pts = grid_points(rows, n)
    s, h = fit(m, pts)
    check(np.abs(rows[:, 4] - h).max() <= 6e-5 * max(1.0, h.max()), "1hpv: heights differ from the numpy fit")
    check(np.abs(rows[:, 1:4] - (pts + s) / n).max() <= 6e-5, "1hpv: positions differ from the numpy fit")
    cut = 0.1 * m.max()
    cell = np.argwhere((ndimage.maximum_filter(m, size=3, mode="wrap") == m) & (m > cut))
    # the neighbours are those of the grid indices, which the hexagonal operators do not keep: the
    # points of the unit are judged by their own 26, through their mates beyond the unit's faces
    reps = {tuple(p) for p in cell if p[2] < n[2] // 6}
    got = {tuple(p) for p, r in zip(pts, rows) if r[8] > cut}
    check(got == reps, "1hpv: %d peaks above the cut listed, %d in the cell map's unit" % (len(got), len(reps)))
    check(len(pts) == len({tuple(p) for p in pts}), "1hpv: a grid point listed twice")
    print("1hpv at 3 A: %d peaks, %d above a tenth of the highest" % (len(rows), len(reps)))


def main():
    root, work, _ = run_zeb(SCRIPT, "hpv.lis")
    check_random(work)
    check_gauss(work)
    check_model(root, work)
    check_1hpv(work)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("PEAKpik agrees with scipy, numpy and cctbx")


if __name__ == "__main__":
    main()
