#!/usr/bin/env python3
"""The translation function against a numpy brute force, one zeb run: a model of 12 atoms and a
fixed part of 6 in P2(1)2(1)2 (a 24 A cube, 24^3 grid, about 200 P1 reflections to 5.2 A), the
model moved by a grid vector t0 and the amplitudes given 5 % noise per orbit.  For every grid point
t numpy forms the crystal's intensity Ic(t) = |P + sum_s F(h R_s) e(h R_s t + h t_s)|^2 straight
from the atoms and the correlation of dI and Ic(t) over all stored reflections (each standing for
itself and its Friedel mate).  The fixed part pins the origin: the flag map relates no points.
- The direct map with TARGet=( F2F2(FOBS, TRF + FPART) ) equals it to 2e-5; with
  SPECialpositions=TRUE the symmetry sum at a point fixed by m operators is divided by m;
- P1FC multiplied by e(h t1) for a grid vector t1 shifts the map cyclically by t1 (2e-5);
- |T| <= 1 everywhere; the peaks that PSEArch marks -1 in the flag map change nothing.
"""
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tsmap_common import (Oracle, crystal_lines, crystal_sf, gaussian_f, map_points, np, operators,
                          orbit_keys, orthogonal, p1_set, peptide, peptide_f, read_map, write_reflections)

CELL = (24.0, 24.0, 24.0, 90.0, 90.0, 90.0)
OPS = ["(-x,-y,z)", "(-x+1/2,y+1/2,-z)", "(x+1/2,-y+1/2,-z)"]
DMIN, MAPRES = 5.2, 3.0
T0 = np.array([5, 11, 7]) / 24.0   # where the model sits in the crystal
T1 = np.array([3, 20, 9])          # the shift applied to P1FC, in grid steps
TOL = 2e-5


def correlation(fo2, ic):
    """Correlation over the reflections (rows) of fo2 with each column of ic."""
    d = fo2 - fo2.mean()
    num = d @ ic
    den = math.sqrt(float(d @ d)) * np.sqrt(np.maximum((ic * ic).sum(0) - ic.sum(0) ** 2 / len(fo2), 0.0))
    return np.where(den > 0, num / np.where(den > 0, den, 1.0), 0.0)


def site_counts(points, ops):
    """Operators that fix each fractional point."""
    m = np.zeros(len(points), dtype=np.int64)
    for r, t, _ in ops:
        d = points @ r.T + t - points
        m += np.all(np.abs(d - np.rint(d)) < 1e-6, axis=1)
    return m


def main():
    o = Oracle()
    rng = np.random.default_rng(65)
    ops = operators(OPS)
    hkl = p1_set(CELL, DMIN, ops)
    xyz, elements = peptide(o.root)
    model = xyz @ np.linalg.inv(orthogonal(CELL)).T
    fixed = rng.uniform(0, 1, size=(6, 3))
    fm = peptide_f(hkl, CELL, elements)
    ff = gaussian_f(hkl, CELL, np.full(6, 8.0), 20.0)
    fpart = crystal_sf(hkl, ops, fixed, ff)
    keys = orbit_keys(hkl, ops)
    noise = {k: 1.0 + 0.05 * rng.standard_normal() for k in sorted(set(keys))}
    fobs = np.abs(crystal_sf(hkl, ops, model + T0, fm) + fpart) * np.array([noise[k] for k in keys])
    write_reflections(o.work / "data.hkl", hkl, {"FOBS": fobs, "FPART": fpart})

    objects = [(n, "reciprocal type=complex") for n in ("fobs", "fp1", "fpart", "fp1s", "ftr")]
    objects += [(n, "real") for n in ("tdir", "tspec", "tshift", "tmark")]
    lines = crystal_lines(CELL, OPS, MAPRES, objects, "data.hkl")
    lines += ["  do (fp1s = fp1 * combine(1, 360 * (h * %d + k * %d + l * %d) / 24)) (all)" % tuple(T1),
              "  target=( f2f2(amplitude(fobs), ftr + fpart) )",
              "  search tsmap fobsfrom=fobs p1fcalcfrom=fp1 trfcalc=ftr to=tdir method=direct verbose=false end",
              "  search tsmap fobsfrom=fobs p1fcalcfrom=fp1 trfcalc=ftr fpartfrom=fpart to=tspec method=direct",
              "    specialpositions=true verbose=false end",
              "  search tsmap fobsfrom=fobs p1fcalcfrom=fp1s trfcalc=ftr to=tshift method=direct verbose=false end",
              "  psearch from=tdir level=1 nlist=20 end",
              "  search tsmap fobsfrom=fobs p1fcalcfrom=fp1 trfcalc=ftr to=tmark method=direct verbose=false end"]
    for name in ("tdir", "tspec", "tshift", "tmark"):
        lines.append("  write map from=%s output=%s.bin extend=unit automatic-scale=false formatted=false end"
                     % (name, name))
    lines.append("end")
    out = o.run("numpy", lines)
    counts = [int(l.split()[-1]) for l in out.splitlines() if "TSMAP: Total number of reflections" in l]
    o.check(counts and counts[0] == len(hkl), "zeb holds %s reflections, numpy %d" % (counts[:1], len(hkl)))
    maps = {}
    for name in ("tdir", "tspec", "tshift", "tmark"):
        maps[name], n = read_map(o.work / (name + ".bin"))
    o.check(n == (24, 24, 24), "grid %s, 24^3 wanted" % (n,))

    # The brute force over every grid point, from the atoms.
    pts = map_points(n)
    m = site_counts(pts, ops)
    ic, ic_spec = np.zeros((len(hkl), len(pts))), None
    s_sum = np.zeros((len(hkl), len(pts)), dtype=complex)
    for r, t, _ in ops:
        g = hkl @ r
        s_sum += (crystal_sf(g, ops[:1], model, fm) * np.exp(2j * np.pi * (hkl @ t)))[:, None] * \
            np.exp(2j * np.pi * (g @ pts.T))
    ic = np.abs(fpart[:, None] + s_sum) ** 2
    ic_spec = np.abs(fpart[:, None] + s_sum / m[None, :]) ** 2
    want = correlation(fobs ** 2, ic).reshape(maps["tdir"].shape)
    want_spec = correlation(fobs ** 2, ic_spec).reshape(maps["tdir"].shape)
    print("brute force: %d reflections, %d points, %d special; max T %.6f at %s, t0 %s" % (
        len(hkl), len(pts), int((m > 1).sum()), want.max(), np.unravel_index(want.argmax(), want.shape)[::-1],
        T0 * 24))
    err = np.abs(maps["tdir"] - want).max()
    print("direct map - brute force: %.2e" % err)
    o.check(err <= TOL, "direct map differs from the brute force by %.3g" % err)
    err = np.abs(maps["tspec"] - want_spec).max()
    print("direct map SPECialpositions=TRUE - brute force with the sum over m: %.2e" % err)
    o.check(err <= TOL, "direct map with special positions differs by %.3g" % err)
    o.check(np.abs(want_spec - want).max() > 1e-3, "the special points do not change the brute force: no test")

    # P1FC times e(h t1): the model moves by t1, so T'(t) = T(t + t1).
    moved = np.roll(maps["tdir"], (-T1[2], -T1[1], -T1[0]), axis=(0, 1, 2))
    err = np.abs(maps["tshift"] - moved).max()
    print("shifted P1FC - shifted map: %.2e" % err)
    o.check(err <= TOL, "P1FC times e(h t1) does not move the direct map by t1 (%.3g)" % err)
    for name, v in maps.items():
        o.check(v.max() <= 1 + 1e-6 and v.min() >= -1 - 1e-6, "%s leaves [-1, 1]: %g %g" % (name, v.min(), v.max()))
    o.check(np.array_equal(maps["tmark"], maps["tdir"]), "the flag map's -1 marks changed the direct map")
    o.finish("the translation function agrees with the numpy brute force")


if __name__ == "__main__":
    main()
