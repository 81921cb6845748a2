#!/usr/bin/env python3
"""The Patterson kernels against scipy, gemmi and numpy, one process (the
dump of the maps unit binary): the peak search equals
scipy.ndimage.maximum_filter with the footprint generate_binary_structure(3,
LEVEl) and mode="wrap", restricted to one point per flag-map class (a
centrosymmetric map with the classes {p, -p}), in position and order, for
LEVEl 0 to 3; the trilinear density equals gemmi's interpolate_value and
scipy.ndimage.map_coordinates(order=1, mode="grid-wrap") to 1e-6 relative,
also at -0.25 and 0.75 and beyond the cell; the image-seeking and symmetry
minimum functions equal numpy implementations of their formulas on a 24^3
grid under P2(1) to 1e-6 relative.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
    from scipy import ndimage
except ImportError:  # the Debian interpreter carries gemmi and scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)


def write_map(path, m):
    """m indexed [c, b, a]: written a fastest."""
    np.ascontiguousarray(m, dtype=np.float32).tofile(path)


def inversion_classes(n):
    """Flag map of the classes {p, -p}: 0 at the lower index, else that index + 1."""
    na, nb, nc = n
    c, b, a = np.meshgrid(np.arange(nc), np.arange(nb), np.arange(na), indexing="ij")
    lin = a + na * (b + nb * c)
    mate = (-a % na) + na * ((-b % nb) + nb * (-c % nc))
    rep = np.minimum(lin, mate)
    fm = np.where(rep == lin, 0, rep + 1).astype(np.int64)
    return fm, rep


def expected_peaks(m, n, level):
    fm, rep = inversion_classes(n)
    foot = ndimage.generate_binary_structure(3, level) if level > 0 else np.ones((1, 1, 1), bool)
    peak = m >= ndimage.maximum_filter(m, footprint=foot, mode="wrap")
    reps = np.unique(rep[peak])
    flat = m.ravel()
    order = sorted(reps, key=lambda v: (-flat[v], v))
    return fm, [int(v) + 1 for v in order]


def imf_numpy(patt, n, sites, unit):
    """Minimum over sites and the two P2(1) operators of the Patterson built
    from the eight corner images around each site."""
    n = np.array(n)
    ops = [(np.diag([1, 1, 1]), np.array([0.0, 0.0, 0.0])), (np.diag([-1, 1, -1]), np.array([0.0, 0.5, 0.0]))]
    out = np.full(patt.shape, 1e10)
    for x, w in sites:
        g = n * ((-x) % 1.0)
        m = np.floor(g).astype(int)
        t = g - m
        for rot, tr in ops:
            v = np.zeros(patt.shape)
            for oc in (0, 1):
                for ob in (0, 1):
                    for oa in (0, 1):
                        o = np.array([oa, ob, oc])
                        wt = np.prod(np.where(o == 1, t, 1 - t))
                        corner = -(m + o)
                        q = np.rint(n * (rot @ (corner / n) + tr)).astype(int) % n  # grid index of the mate
                        # P at p - q: shift the array by +q along each axis
                        v += wt * np.roll(patt, (q[2], q[1], q[0]), axis=(0, 1, 2))
            out = np.minimum(out, v if unit else v / w)
    return out


def smf_numpy(patt, n, sg, ops):
    na, nb, nc = n
    c, b, a = np.meshgrid(np.arange(nc), np.arange(nb), np.arange(na), indexing="ij")
    p = np.stack([a, b, c], axis=-1).astype(float) / np.array(n)
    origin = patt[0, 0, 0] / sg if sg != 0 else patt[0, 0, 0]
    out = np.full(patt.shape, origin, dtype=np.float64)
    for h in ops:
        w = h[0]
        rot = np.array(h[1:10]).reshape(3, 3).T  # by columns
        tr = np.array(h[10:13]) / 12.0
        hv = (p @ rot.T + tr) % 1.0
        g = hv * np.array(n)
        gi = np.rint(g).astype(int) % np.array(n)
        val = patt[gi[..., 2], gi[..., 1], gi[..., 0]] / w
        out = np.minimum(out, val)
    return out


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
    rng = np.random.default_rng(61)
    lines, expect = [], []

    # peak search: a centrosymmetric, tie-free map on an odd-even grid
    n = (10, 9, 12)
    m = rng.uniform(-1, 1, size=(n[2], n[1], n[0]))
    c, b, aa = np.meshgrid(np.arange(n[2]), np.arange(n[1]), np.arange(n[0]), indexing="ij")
    m = (m + m[-c % n[2], -b % n[1], -aa % n[0]]) / 2
    m = m.astype(np.float32)
    write_map(work / "peaks.f32", m)
    for level in range(4):
        fm, peaks = expected_peaks(m, n, level)
        fm.tofile(work / "fm.i64")
        lines.append("P %d %d %d %s %d %s" % (n + (work / "peaks.f32", level, work / "fm.i64")))
        expect.append(("P", level, peaks))
        # the flag map file is read at once by each case: one file per level
        os.replace(work / "fm.i64", work / ("fm%d.i64" % level))
        lines[-1] = lines[-1].replace("fm.i64", "fm%d.i64" % level)

    # interpolation
    n2 = (12, 10, 8)
    m2 = rng.uniform(-1, 1, size=(n2[2], n2[1], n2[0])).astype(np.float32)
    write_map(work / "lid.f32", m2)
    pts = [(-0.25, 0.1, 0.3), (0.75, 0.1, 0.3), (0.95, 0.97, 0.99), (1.25, -2.6, 0.5), (1 / 12, 0.3, 0.625)]
    pts += [tuple(v) for v in rng.uniform(-1.5, 1.5, size=(20, 3))]
    lines.append("L %d %d %d %s %d " % (n2 + (work / "lid.f32", len(pts))) + " ".join("%.17g %.17g %.17g" % p for p in pts))
    expect.append(("L", pts, m2, n2))

    # minimum functions on 24^3 under P2(1)
    n3 = (24, 24, 24)
    patt = rng.uniform(0, 1, size=(24, 24, 24)).astype(np.float32)
    write_map(work / "patt.f32", patt)
    sites = [(np.array([0.13, 0.31, 0.72]), 2.5), (np.array([0.5, 0.25, 0.125]), 1.0), (np.array([0.91, 0.02, 0.4]), 7.0)]
    for u in (0, 1):
        lines.append("I 24 24 24 %s %d %d " % (work / "patt.f32", u, len(sites)) +
                     " ".join("%.17g %.17g %.17g %.17g" % (s[0][0], s[0][1], s[0][2], s[1]) for s in sites))
        expect.append(("I", imf_numpy(patt.astype(np.float64), n3, sites, u)))
    harker = [[1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 6, 0], [3, -2, 0, 0, 0, 2, 0, 0, 0, 0, 6, 0, 6]]
    for sg, ops in ((2, harker), (0, harker[:1]), (1, [])):
        lines.append("S 24 24 24 %s %d %d " % (work / "patt.f32", sg, len(ops)) + " ".join(" ".join(map(str, h)) for h in ops))
        expect.append(("S", smf_numpy(patt.astype(np.float64), n3, sg, ops)))

    inp, out = work / "cases.txt", work / "dump.txt"
    inp.write_text("\n".join(lines) + "\n")
    env = dict(os.environ, ZEB_PATT_IN=str(inp), ZEB_PATT_OUT=str(out))
    run = subprocess.run([str(unit), "--gtest_filter=PattersonOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not out.exists():
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump failed")
    got = out.read_text().splitlines()
    check(len(got) == len(expect), "dump has %d lines, %d expected" % (len(got), len(expect)))
    for line, e in zip(got, expect):
        w = line.split()
        if e[0] == "P":
            kept = [int(v) for v in w[2:]]
            check(int(w[1]) == len(kept), "peak count line")
            check(kept == e[2], "LEVEl=%d: %d peaks, %d from maximum_filter; first differing at %s" % (
                e[1], len(kept), len(e[2]), next((i for i, (x, y) in enumerate(zip(kept, e[2])) if x != y), None)))
        elif e[0] == "L":
            vals = [float(v) for v in w[1:]]
            _, pts, mm, nn = e
            grid = gemmi.FloatGrid()
            grid.set_unit_cell(gemmi.UnitCell(30, 25, 20, 90, 90, 90))
            grid.set_size(*nn)
            arr = np.array(grid, copy=False)
            arr[:, :, :] = np.transpose(mm, (2, 1, 0))  # gemmi's array is [a, b, c]
            for v, p in zip(vals, pts):
                g = grid.interpolate_value(gemmi.Fractional(*p))
                coords = np.array([[p[2] * nn[2]], [p[1] * nn[1]], [p[0] * nn[0]]])
                s = ndimage.map_coordinates(mm.astype(np.float64), coords, order=1, mode="grid-wrap")[0]
                tol = 1e-6 * max(1.0, abs(s))
                check(abs(v - g) <= tol, "LIDens at %s: %.9g, gemmi %.9g" % (p, v, g))
                check(abs(v - s) <= tol, "LIDens at %s: %.9g, scipy %.9g" % (p, v, s))
        else:
            vals = np.array([float(v) for v in w[1:]])
            ref = e[1].ravel()
            err = np.abs(vals - ref) / np.maximum(1.0, np.abs(ref))
            check(vals.size == ref.size and err.max() <= 1e-6, "%s: max relative difference %.3g" % (e[0], err.max()))

    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("patterson kernels agree with scipy, gemmi and numpy")


if __name__ == "__main__":
    main()
