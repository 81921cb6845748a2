#!/usr/bin/env python3
"""The flag map against cctbx and gemmi: for P2(1), C2, P2(1)2(1)2(1),
P4(3)2(1)2, P6(1), P6(1)22 and I2(1)3 as the space group before the
expansion, the number of independent points and the class of every grid point
equal a union-find over cctbx's operators applied exactly (in integers) to
the grid points; with the origin shifts switched on, over the group extended
by cctbx's structure-seminvariant vectors and moduli.  MAPIndependent with
the class maximum equals gemmi's FloatGrid.symmetrize_max in that space group
value for value, and its correlation of dependent and independent points
equals numpy.corrcoef.  One process: the dump of the maps unit binary.
"""
import argparse
import math
import os
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
    from cctbx import sgtbx
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

# symbol, grid, cell (gemmi needs one of the right shape)
GROUPS = [
    ("P 1 21 1", (12, 10, 14), (20, 22, 24, 90, 100, 90)),
    ("C 1 2 1", (12, 10, 14), (20, 22, 24, 90, 100, 90)),
    ("P 21 21 21", (12, 16, 20), (20, 22, 24, 90, 90, 90)),
    ("P 43 21 2", (12, 12, 16), (20, 20, 24, 90, 90, 90)),
    ("P 61", (12, 12, 18), (20, 20, 30, 90, 90, 120)),
    ("P 61 2 2", (12, 12, 18), (20, 20, 30, 90, 90, 120)),
    ("I 21 3", (12, 12, 12), (20, 20, 20, 90, 90, 90)),
]

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)


def operators(sg):
    """The operators other than the identity as FMAP reads them, and as exact integer parts."""
    texts, exact = [], []
    for op in sg.all_ops():
        r = op.r()
        t = op.t()
        exact.append((np.array(r.num(), dtype=np.int64).reshape(3, 3), r.den(),
                      np.array(t.num(), dtype=np.int64), t.den()))
        if op.is_unit_mx():
            continue
        texts.append("(" + op.mod_positive().as_xyz().replace(" ", "").upper() + ")")
    return texts, exact


def grid_points(n):
    c, b, a = np.meshgrid(np.arange(n[2]), np.arange(n[1]), np.arange(n[0]), indexing="ij")
    return np.stack([a.ravel(), b.ravel(), c.ravel()], axis=1).astype(np.int64)


def linear(p, n):
    return p[:, 0] + n[0] * (p[:, 1] + n[1] * p[:, 2])


def image(p, n, rot, rden, tnum, tden):
    """Linear indices of the images of grid points p under x' = R x / rden + t / tden
    (fractional), -1 where an image falls between grid points."""
    n = np.array(n, dtype=np.int64)
    L = 1
    for v in list(n * rden) + [tden]:
        L = L * int(v) // math.gcd(L, int(v))
    # x' * L = sum_j R_ij (L / (N_j rden)) x_j + t_i L / tden, then times N_i / L
    num = (p * (L // (n * rden))) @ rot.T + tnum * (L // tden)
    scaled = num * n
    on = np.all(scaled % L == 0, axis=1)
    q = np.mod(scaled // L, n)
    out = linear(q, n)
    out[~on] = -1
    return out


def shift_images(p, n, v, m):
    """Images of p under the shifts (k/m) v of one seminvariant, m = 0 meaning any
    multiple that lands on the grid; all the on-grid k."""
    n = np.array(n, dtype=np.int64)
    v = np.array(v, dtype=np.int64)
    if m == 0:
        m = 1
        for i in range(3):
            if v[i] != 0:
                m = m * int(n[i]) // math.gcd(m, int(n[i]))
    out = []
    for k in range(1, m):
        s = n * k * v
        if np.any(s % m != 0):
            continue
        out.append(linear(np.mod(p + s // m, n), n))
    return out


class UnionFind:
    def __init__(self, size):
        self.parent = np.arange(size)

    def find(self, x):
        root = x
        while self.parent[root] != root:
            root = self.parent[root]
        while self.parent[x] != root:
            self.parent[x], x = root, self.parent[x]
        return root

    def union_all(self, a, b):
        for i, j in zip(a.tolist(), b.tolist()):
            if j < 0:
                continue
            ri, rj = self.find(i), self.find(j)
            if ri != rj:
                self.parent[max(ri, rj)] = min(ri, rj)

    def labels(self):
        return np.array([self.find(i) for i in range(len(self.parent))])


def canonical(labels):
    """Each point's label replaced by the smallest index of its class."""
    first = {}
    for i, l in enumerate(labels.tolist()):
        first.setdefault(l, i)
    return np.array([first[l] for l in labels.tolist()])


def correlation(x, y):
    if len(x) == 0:
        return None
    if np.ptp(x) == 0 or np.ptp(y) == 0:
        cc, slope = 0.0, 0.0
    else:
        cc = float(np.corrcoef(x, y)[0, 1])
        slope = float(np.polyfit(x, y, 1)[0])
    if slope == 0 and cc == 0 and max(abs(y.min()), abs(y.max())) * 1e-6 > y.max() - y.min():
        cc = 1.0
    return cc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_maps"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)

    cases = []
    for symbol, n, cell in GROUPS:
        sg = sgtbx.space_group_info(symbol).group()
        texts, exact = operators(sg)
        vm = [(tuple(x.v), x.m) for x in sgtbx.structure_seminvariants(sg).vectors_and_moduli()]
        for shifts in ([], vm) if vm else ([],):
            line = "%d %d %d %d %s %d" % (n[0], n[1], n[2], len(texts), " ".join(texts), len(shifts))
            for v, m in shifts:
                line += " %d %d %d %d" % (v[0], v[1], v[2], m)
            cases.append((symbol, n, cell, sg, exact, shifts, line))

    inp, out = work / "cases.txt", work / "dump.txt"
    inp.write_text("\n".join(c[-1] for c in cases) + "\n")
    env = dict(os.environ, ZEB_FMAP_IN=str(inp), ZEB_FMAP_OUT=str(out))
    run = subprocess.run([str(unit), "--gtest_filter=FlagMapOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not out.exists():
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump failed")
    rows = [l.split() for l in out.read_text().splitlines()]
    if len(rows) != 4 * len(cases):
        sys.exit("the dump has %d rows for %d cases" % (len(rows), len(cases)))

    for k, (symbol, n, cell, sg, exact, shifts, _) in enumerate(cases):
        tag = "%s%s" % (symbol, " with origin shifts" if shifts else "")
        fm_row, in_row, out_row, cc_row = rows[4 * k:4 * k + 4]
        nindep = int(fm_row[1])
        fm = np.array([int(v) for v in fm_row[2:]])
        values = np.array([float(v) for v in in_row[1:]], dtype=np.float32)
        mapped = np.array([float(v) for v in out_row[1:]], dtype=np.float32)
        npts = n[0] * n[1] * n[2]
        check(len(fm) == npts and len(values) == npts and len(mapped) == npts, tag + ": dump lengths")

        p = grid_points(n)
        idx = linear(p, n)
        uf = UnionFind(npts)
        for rot, rden, tnum, tden in exact:
            uf.union_all(idx, image(p, n, rot, rden, tnum, tden))
        for v, m in shifts:
            for q in shift_images(p, n, v, m):
                uf.union_all(idx, q)
        want = canonical(uf.labels())
        nclass = len(set(want.tolist()))
        check(nindep == nclass, "%s: %d independent points, union-find %d" % (tag, nindep, nclass))
        roots = np.where(fm < 1, np.arange(npts), fm - 1)
        check(np.all(fm[roots] < 1), tag + ": a dependent entry names a dependent point")
        got = canonical(roots)
        bad = np.nonzero(got != want)[0]
        check(len(bad) == 0, "%s: %d points in another class than the union-find's (first %s)"
              % (tag, len(bad), bad[:5].tolist()))

        dep = np.nonzero(fm >= 1)[0]
        cc = correlation(values[dep].astype(np.float64), values[fm[dep] - 1].astype(np.float64))
        check(cc_row[1] != "none" and abs(float(cc_row[1]) - cc) <= 1.5e-5,
              "%s: correlation %s, numpy %.6f" % (tag, cc_row[1], cc))

        if not shifts:
            grid = gemmi.FloatGrid()
            grid.set_unit_cell(gemmi.UnitCell(*cell))
            grid.spacegroup = gemmi.SpaceGroup(symbol)
            grid.set_size(*n)
            arr = np.array(grid, copy=False)
            arr[:, :, :] = values.reshape(n[2], n[1], n[0]).transpose(2, 1, 0)
            grid.symmetrize_max()
            sym = np.array(grid, copy=False).transpose(2, 1, 0).reshape(-1)
            diff = np.nonzero(sym != mapped)[0]
            check(len(diff) == 0, "%s: %d values differ from symmetrize_max (first %s)"
                  % (tag, len(diff), diff[:5].tolist()))
        print("%-32s %6d independent points of %6d" % (tag, nindep, npts))

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
