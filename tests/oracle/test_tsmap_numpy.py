#!/usr/bin/env python3
"""The translation function against a numpy brute force, one zeb run: the peptide's heavy atoms and
a fixed part of 6 atoms in P2(1)2(1)2 (a 24 A cube, 24^3 grid, about 200 P1 reflections to 5.2 A), the
model moved by a grid vector t0 and the amplitudes given 5 % noise per orbit.  For every grid point
t numpy forms the crystal's intensity Ic(t) = |P + sum_s F(h R_s) e(h R_s t + h t_s)|^2 straight
from the atoms and the correlation of dI and Ic(t) over all stored reflections (each standing for
itself and its Friedel mate).  The fixed part pins the origin: the flag map relates no points.
- The FFT map (double precision) and the direct map with TARGet=( F2F2(FOBS, TRF + FPART) ) equal
  it to 2e-5, and each other at general points to 1e-4; single precision follows double to 1e-4;
- SPECialpositions=TRUE: the direct method divides the symmetry sum at a point fixed by m operators
  by m; after the FFT map it recomputes the special points and leaves every other point as it was,
  and with P1FCalcfrom equal to TRFCalc it gives the same map and keeps the P1 values;
- P1FC multiplied by e(h t1) for a grid vector t1 shifts both maps cyclically by t1 (2e-5);
- |T| <= 1 everywhere; the peaks that PSEArch marks -1 in the flag map change neither map;
- LESSmemory=TRUE (the row stores) gives the dense double map to rounding, also on a second run
  that reuses the stores.
"""
import math
import re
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

    objects = [(n, "reciprocal type=complex") for n in ("fobs", "fp1", "fpart", "fp1s", "ftr", "fp1c")]
    names = ["tdir", "tspec", "tshift", "tmark", "tfft", "tsing", "tffts", "tfftsp", "tfftsh", "tfftmk", "tless1",
             "tless2"]
    objects += [(n, "real") for n in names]
    search = "  search tsmap fobsfrom=fobs p1fcalcfrom=%s trfcalc=ftr to=%s verbose=false "
    lines = crystal_lines(CELL, OPS, MAPRES, objects, "data.hkl")
    lines += ["  do (fp1s = fp1 * combine(1, 360 * (h * %d + k * %d + l * %d) / 24)) (all)" % tuple(T1),
              "  do (fp1c = fp1) (all)",
              "  target=( f2f2(amplitude(fobs), ftr + fpart) )",
              search % ("fp1", "tdir") + "method=direct end",
              search % ("fp1", "tspec") + "fpartfrom=fpart method=direct specialpositions=true end",
              search % ("fp1s", "tshift") + "method=direct end",
              search % ("fp1", "tfft") + "fpartfrom=fpart end",
              search % ("fp1", "tsing") + "fpartfrom=fpart fprecision=single end",
              search % ("fp1", "tless1") + "fpartfrom=fpart lessmemory=true end",
              search % ("fp1", "tless2") + "fpartfrom=fpart lessmemory=true end",
              search % ("fp1s", "tfftsh") + "fpartfrom=fpart end",
              # the FFT map, then the direct method at the special points only; P1FC as TRFCalc
              "  target=( f2f2(amplitude(fobs), fp1c + fpart) )",
              "  search tsmap fobsfrom=fobs p1fcalcfrom=fp1c trfcalc=fp1c fpartfrom=fpart to=tffts verbose=false",
              "    specialpositions=true end",
              "  target=( f2f2(amplitude(fobs), ftr + fpart) )",
              "  do (fp1c = fp1c - fp1) (all)",
              "  show max (abs(fp1c)) (all)",
              search % ("fp1", "tfftsp") + "trfcalc=ftr fpartfrom=fpart specialpositions=true end",
              "  psearch from=tdir level=1 nlist=20 end",
              search % ("fp1", "tmark") + "method=direct end",
              search % ("fp1", "tfftmk") + "fpartfrom=fpart end"]
    for name in names:
        lines.append("  write map from=%s output=%s.bin extend=unit automatic-scale=false formatted=false end"
                     % (name, name))
    lines.append("end")
    out = o.run("numpy", lines)
    counts = [int(l.split()[-1]) for l in out.splitlines() if "TSMAP: Total number of reflections" in l]
    o.check(counts and counts[0] == len(hkl), "zeb holds %s reflections, numpy %d" % (counts[:1], len(hkl)))
    maps = {}
    for name in names:
        maps[name], n = read_map(o.work / (name + ".bin"))
    o.check(n == (24, 24, 24), "grid %s, 24^3 wanted" % (n,))

    # The brute force over every grid point, from the atoms.
    pts = map_points(n)
    m = site_counts(pts, ops)
    s_sum = np.zeros((len(hkl), len(pts)), dtype=complex)
    for r, t, _ in ops:
        g = hkl @ r
        s_sum += (crystal_sf(g, ops[:1], model, fm) * np.exp(2j * np.pi * (hkl @ t)))[:, None] * \
            np.exp(2j * np.pi * (g @ pts.T))
    shape = maps["tdir"].shape
    want = correlation(fobs ** 2, np.abs(fpart[:, None] + s_sum) ** 2).reshape(shape)
    want_spec = correlation(fobs ** 2, np.abs(fpart[:, None] + s_sum / m[None, :]) ** 2).reshape(shape)
    special = (m > 1).reshape(shape)
    print("brute force: %d reflections, %d points, %d special; max T %.6f at %s, t0 %s" % (
        len(hkl), len(pts), int(special.sum()), want.max(), np.unravel_index(want.argmax(), shape)[::-1], T0 * 24))
    o.check(np.abs(want_spec - want).max() > 1e-3, "the special points do not change the brute force: no test")

    def differ(tag, got, ref, tol, where=None):
        d = np.abs(got - ref) if where is None else np.abs(got - ref)[where]
        print("%-46s %.2e" % (tag, d.max()))
        o.check(d.max() <= tol, "%s: %.3g" % (tag, d.max()))

    differ("direct map - brute force", maps["tdir"], want, TOL)
    differ("direct SPECialpositions - brute force / m", maps["tspec"], want_spec, TOL)
    differ("FFT double - brute force", maps["tfft"], want, TOL)
    differ("FFT single - FFT double", maps["tsing"], maps["tfft"], 1e-4)
    differ("direct - FFT at general points", maps["tdir"], maps["tfft"], 1e-4, ~special)
    # P1FC times e(h t1): the model moves by t1, so T'(t) = T(t + t1).
    differ("shifted P1FC - shifted map, direct", maps["tshift"], np.roll(maps["tdir"], tuple(-T1[::-1]), (0, 1, 2)), TOL)
    differ("shifted P1FC - shifted map, FFT", maps["tfftsh"], np.roll(maps["tfft"], tuple(-T1[::-1]), (0, 1, 2)), TOL)
    # SPECialpositions after the FFT map: the special points recomputed, the others left alone.
    differ("FFT + SPECialpositions at general points", maps["tfftsp"], maps["tfft"], 0.0, ~special)
    differ("FFT + SPECialpositions at special points", maps["tfftsp"], maps["tspec"], 1e-6, special)
    differ("P1FCalcfrom = TRFCalc: the same map", maps["tffts"], maps["tfftsp"], 0.0)
    left = [float(v) for v in re.findall(r"Maximum of +\d+ elements = +(\S+)", out)]
    o.check(left == [0.0], "P1FCalcfrom = TRFCalc does not keep its P1 values: %s" % left)
    for name, v in maps.items():
        o.check(v.max() <= 1 + 1e-6 and v.min() >= -1 - 1e-6, "%s leaves [-1, 1]: %g %g" % (name, v.min(), v.max()))
    o.check(np.array_equal(maps["tmark"], maps["tdir"]), "the flag map's -1 marks changed the direct map")
    o.check(np.array_equal(maps["tfftmk"], maps["tfft"]), "the flag map's -1 marks changed the FFT map")

    # The row stores of LESSmemory=TRUE: the dense double map to rounding, also with the stores reused.
    for k in (1, 2):
        differ("LESSmemory run %d - FFT double" % k, maps["tless%d" % k], maps["tfft"], 1e-6)
    o.finish("the translation function agrees with the numpy brute force")


if __name__ == "__main__":
    main()
