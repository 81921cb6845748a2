#!/usr/bin/env python3
"""The translation search against cctbx, one process: the peptide of data/proteins (heavy atoms,
four-Gaussian form factors given to both programs) moved by a grid vector t0 in P2(1) and in P6(1),
the amplitudes with 3 % noise per orbit, expanded to P1, the flag map of the origin shifts that
cctbx's structure_seminvariants allow.
- The direct method counts cctbx's asymmetric unit: its representatives are the unique indices of
  map_to_asu, the rest are symmetry equivalents;
- TRFCalc at the last evaluated point x equals cctbx's direct structure factors of the model moved
  by x in the true space group to 1e-8 relative, and the map there is 1 - F2F2 of them;
- the FFT method's weights (the unit binary's dump): one reflection of each orbit carries cctbx's
  multiplicity, the others 0, and (0, 0, 0) the 2 that cctbx counts as 1; through the statement,
  over all reflections, in six resolution shells and in the centric zone (TSELection parts closed
  under the group) SmH is the sum of cctbx's multiplicities and the used reflections are cctbx's
  asymmetric unit ((0, 0, 0) is not in the data);
- cctbx's translation_search.fast_nv1995 on the same P1 data, symmetry and grid gives a map that
  correlates above 0.999 with the FFT map, the same highest points (t0 among them) and its five
  highest peaks as peaks of zeb's map to 1e-4;
- with TARGet=( F2F2(FOBS, TRF) ) and no test set the direct map equals the FFT map at general
  points to 1e-4.
"""
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tsmap_common import (B_OF, COEF, Oracle, crystal_lines, crystal_sf, map_points, np, operators, orbit_keys,
                          orthogonal, p1_set, peptide, peptide_f, read_map, reciprocal_metric, write_reflections)

try:
    from cctbx import adptbx, crystal, miller, sgtbx, translation_search, xray
    from scipy.ndimage import maximum_filter
    from cctbx.array_family import flex
    from cctbx.eltbx import xray_scattering
except ImportError:
    sys.exit("cctbx not found: run under /usr/bin/python3")

CASES = [
    # name, space group, cell, d_min, map resolution, t0 in grid steps, the centric zone
    ("p21", "P 1 21 1", (30.0, 24.0, 34.0, 90.0, 100.0, 90.0), 3.5, 3.0, (7, 0, 11), "( k = 0 )"),
    ("p61", "P 61", (33.0, 33.0, 41.0, 90.0, 90.0, 120.0), 4.0, 3.0, (13, 4, 0), "( l = 0 )"),
]


def cctbx_structure(symmetry, frac, elements):
    xs = xray.structure(crystal_symmetry=symmetry)
    for i, (site, e) in enumerate(zip(frac, elements)):
        xs.add_scatterer(xray.scatterer(label="%s%d" % (e, i), site=tuple(site), u=adptbx.b_as_u(B_OF[e]),
                                        scattering_type=e))
    xs.scattering_type_registry(custom_dict={
        e: xray_scattering.gaussian([c[0], c[2], c[4], c[6]], [c[1], c[3], c[5], c[7]], c[8])
        for e, c in COEF.items()})
    return xs


def direct_sf(symmetry, hkl, frac, elements):
    ms = miller.set(symmetry, flex.miller_index([tuple(int(v) for v in h) for h in hkl]), anomalous_flag=False)
    xs = cctbx_structure(symmetry, frac, elements)
    return ms.structure_factors_from_scatterers(xs, algorithm="direct").f_calc().data().as_numpy_array()


def shown(out, what):
    import re
    return [float(v) for v in re.findall(r"%s of +\d+ elements = +(\S+)" % what, out)]


def one_case(o, name, symbol, cell, dmin, mapres, t0_steps, zone, rng):
    sg = sgtbx.space_group_info(symbol).group()
    texts = ["(" + op.mod_positive().as_xyz().replace(" ", "") + ")" for op in sg.all_ops() if not op.is_unit_mx()]
    ops = operators(texts)
    ssvm = [tuple(v.v) + (v.m,) for v in sgtbx.structure_seminvariants(sg).vectors_and_moduli()]
    true_sym = crystal.symmetry(unit_cell=cell, space_group=sg)
    hkl = p1_set(cell, dmin, ops)
    xyz, elements = peptide(o.root)
    frac = xyz @ np.linalg.inv(orthogonal(cell)).T
    objects = [("fobs", "reciprocal type=complex"), ("fp1", "reciprocal type=complex"),
               ("ftr", "reciprocal type=complex"), ("chk", "reciprocal type=complex"), ("flags", "real"),
               ("tdir", "real"), ("tfft", "real")]

    # The flag map's grid and its last independent point: the point whose TRFCalc the search leaves.
    write_reflections(o.work / (name + ".hkl"), hkl, {"FOBS": np.ones(len(hkl))})
    setup = crystal_lines(cell, texts, mapres, objects, name + ".hkl", ssvm)
    o.run(name + "_grid", setup + ["  fmap action=copy rsobject=flags end",
                                   "  write map from=flags output=%s_flags.bin extend=unit automatic-scale=false"
                                   " formatted=false end" % name, "end"])
    flags, n = read_map(o.work / (name + "_flags.bin"))
    last = int(np.flatnonzero(flags.ravel() == 0)[-1])
    x = np.array([last % n[0], (last // n[0]) % n[1], last // (n[0] * n[1])]) / np.array(n)
    t0 = np.array(t0_steps) / np.array(n)

    # The data: the crystal of the model at t0 (cctbx, checked against numpy's sum over operators).
    fcry = direct_sf(true_sym, hkl, frac + t0, elements)
    fnum = crystal_sf(hkl, ops, frac + t0, peptide_f(hkl, cell, elements))
    o.check(np.abs(fcry - fnum).max() <= 1e-9 * np.abs(fnum).max(), "%s: cctbx and numpy crystals differ" % name)
    keys = orbit_keys(hkl, ops)
    noise = {k: 1.0 + 0.03 * rng.standard_normal() for k in sorted(set(keys))}
    fobs = np.abs(fcry) * np.array([noise[k] for k in keys])
    fref = direct_sf(true_sym, hkl, frac + x, elements)
    write_reflections(o.work / (name + ".hkl"), hkl, {"FOBS": fobs})
    write_reflections(o.work / (name + "_ref.hkl"), hkl, {"FREF": fref})

    lines = setup + ["  target=( f2f2(amplitude(fobs), ftr) )",
                     "  search tsmap fobsfrom=fobs p1fcalcfrom=fp1 trfcalc=ftr to=tdir method=direct verbose=false end",
                     "  write map from=tdir output=%s_dir.bin extend=unit automatic-scale=false formatted=false end"
                     % name,
                     "  search tsmap fobsfrom=fobs p1fcalcfrom=fp1 to=tfft end",
                     "  write map from=tfft output=%s_fft.bin extend=unit automatic-scale=false formatted=false end"
                     % name]
    # the weights by parts closed under the group: resolution shells and the centric zone
    d = 1.0 / np.sqrt(np.einsum("ij,jk,ik->i", hkl.astype(float), reciprocal_metric(cell), hkl.astype(float)))
    ds = np.unique(np.round(d, 6))
    cut = [int(round(q)) for q in np.linspace(0, len(ds) - 1, 7)[1:-1]]
    edges = np.array([ds[0] - 1] + [(ds[i] + ds[i + 1]) / 2 for i in cut] + [ds[-1] + 1])  # between two d
    parts = ["( d >= %.6f and d < %.6f )" % (lo, hi) for lo, hi in zip(edges[:-1], edges[1:])] + [zone]
    for sel in parts:
        lines += ["  tselection=%s" % sel, "  search tsmap fobsfrom=fobs p1fcalcfrom=fp1 to=tfft end"]
    lines += ["  tselection=( all )",
                     # read last: new data end the expansion that the flag map needs
                     "  reflection @%s_ref.hkl end" % name,
                     "  do (chk = 1e10 * (ftr - fref)) (all)",
                     "  show max (abs(chk)) (all)", "  show max (abs(fref)) (all)", "end"]
    out = o.run(name, lines)

    asu = miller.set(true_sym, flex.miller_index([tuple(int(v) for v in h) for h in hkl]),
                     anomalous_flag=False).map_to_asu()
    unique = len(set(asu.indices()))
    counts = {}
    for l in out.splitlines():   # the direct method's lines come first
        if l.startswith(" TSMAP: ") and ("asym. unit" in l or "Sym. equiv." in l or "Total number" in l):
            counts.setdefault(l.split("  ")[0].strip(), int(l.split()[-1]))
    print("%s: %d P1 reflections, %d in cctbx's asymmetric unit; zeb %s" % (name, len(hkl), unique, counts))
    o.check(counts.get("TSMAP: Total number of reflections") == len(hkl), "%s: reflection count" % name)
    o.check(counts.get("TSMAP: Reflections in asym. unit") == unique, "%s: representatives differ from cctbx" % name)
    o.check(counts.get("TSMAP: Sym. equiv. reflections") == len(hkl) - unique, "%s: equivalents" % name)
    dmax, fmax = shown(out, "Maximum")
    rel = 1e-10 * dmax / fmax
    print("%s: TRFCalc at x = %s - cctbx: %.2e relative" % (name, np.round(x * np.array(n)).astype(int), rel))
    o.check(rel <= 1e-8, "%s: TRFCalc differs from cctbx's structure factors by %.3g" % (name, rel))
    tdir, _ = read_map(o.work / (name + "_dir.bin"))
    cc = np.corrcoef(fobs ** 2, np.abs(fref) ** 2)[0, 1]
    at = tdir.ravel()[last]
    o.check(abs(at - cc) <= 2e-6, "%s: the direct map at x is %.7f, 1 - F2F2 of cctbx %.7f" % (name, at, cc))

    # The weights: per part, SmH is the sum of cctbx's multiplicities and the used reflections are
    # cctbx's asymmetric unit ((0, 0, 0), where the two differ, is not in the data).
    uniq = miller.set(true_sym, flex.miller_index(sorted(set(asu.indices()))), anomalous_flag=False)
    mult = uniq.multiplicities().data().as_numpy_array()
    ud = uniq.d_spacings().data().as_numpy_array()
    uh = np.array(list(uniq.indices()))
    smh = [int(l.split()[-1]) for l in out.splitlines() if l.startswith(" TSMAP: SmH =")]
    used = [int(l.split()[-1]) for l in out.splitlines() if l.startswith(" TSMAP: Used reflections")]
    want_smh, want_used = [int(mult.sum())], [len(mult)]
    for lo, hi in zip(edges[:-1], edges[1:]):
        sel = (ud >= lo) & (ud < hi)
        want_smh.append(int(mult[sel].sum()))
        want_used.append(int(sel.sum()))
    axis = "hkl".index(zone.strip("() ")[0])
    want_smh.append(int(mult[uh[:, axis] == 0].sum()))
    want_used.append(int((uh[:, axis] == 0).sum()))
    print("%s: SmH per part %s, cctbx %s" % (name, smh, want_smh))
    o.check(smh == want_smh, "%s: SmH differs from the sums of cctbx's multiplicities" % name)
    o.check(used == want_used, "%s: used reflections %s, cctbx's asymmetric unit %s" % (name, used, want_used))

    # The weight of every reflection (the unit binary's dump of the weighting, (0, 0, 0) added): one
    # representative per orbit carries cctbx's multiplicity, (0, 0, 0) the 2 that cctbx counts as 1.
    every = p1_set(cell, dmin, ops, with_origin=True)
    cases, dump = o.work / (name + "_weights.txt"), o.work / (name + "_weights.dump")
    cases.write_text("".join("OP %s\n" % t.strip("()").upper() for t in texts) +
                     "".join("HKL %d %d %d\n" % tuple(h) for h in every))
    unit = Path(o.zeb).resolve().parent.parent / "tests" / "zeb_unit_search"
    run = subprocess.run([str(unit), "--gtest_filter=TsmapOracle.Dump"], capture_output=True, text=True,
                         env=dict(os.environ, ZEB_TSMAP_CASES=str(cases), ZEB_TSMAP_DUMP=str(dump)))
    o.check(run.returncode == 0 and dump.exists(), "%s: the weights dump failed: %s" % (name, run.stdout[-2000:]))
    if dump.exists():
        m = np.array([int(v.split()[1]) for v in dump.read_text().splitlines()])
        eset = miller.set(true_sym, flex.miller_index([tuple(int(v) for v in h) for h in every]), anomalous_flag=False)
        cm = eset.multiplicities().data().as_numpy_array()
        ekeys = orbit_keys(every, ops)
        origin = np.all(every == 0, axis=1)
        reps = {}
        for key, w in zip(ekeys, m):
            reps[key] = reps.get(key, 0) + (w > 0)
        o.check(len(m) == len(every) and all(v == 1 for v in reps.values()),
                "%s: not one weighted reflection per orbit" % name)
        wrong = np.flatnonzero((m > 0) & (m != cm) & ~origin)
        o.check(wrong.size == 0, "%s: %d weights differ from cctbx's multiplicities, first %s: %d against %d" % (
            name, wrong.size, every[wrong[0]] if wrong.size else None, m[wrong[0]] if wrong.size else 0,
            cm[wrong[0]] if wrong.size else 0))
        o.check(m[origin].tolist() == [2] and cm[origin].tolist() == [1], "%s: (0, 0, 0) weighs %s, cctbx %s" % (
            name, m[origin].tolist(), cm[origin].tolist()))
        print("%s: %d weights, %d orbits, as cctbx's multiplicities (centric %d)" % (
            name, len(m), len(reps), int(((m > 0) & eset.centric_flags().data().as_numpy_array()).sum())))

    # cctbx's fast translation function on the same data, symmetry and grid.
    keyed = dict(zip(orbit_keys(hkl, ops), fobs))
    fo_asu = flex.double([keyed[k] for k in orbit_keys(uh, ops)])
    p1_sym = crystal.symmetry(unit_cell=cell, space_group_symbol="P 1")
    fc_p1 = direct_sf(p1_sym, hkl, frac, elements)
    nv = translation_search.fast_nv1995(
        gridding=tuple(int(v) for v in n), space_group=sg, anomalous_flag=False, miller_indices_f_obs=uniq.indices(),
        f_obs=fo_asu, f_part=flex.complex_double(),
        miller_indices_p1_f_calc=flex.miller_index([tuple(int(v) for v in h) for h in hkl]),
        p1_f_calc=flex.complex_double(list(fc_p1)))
    ref = nv.target_map().as_numpy_array().transpose(2, 1, 0)
    tfft, _ = read_map(o.work / (name + "_fft.bin"))
    cc = np.corrcoef(ref.ravel(), tfft.ravel())[0, 1]
    peaks = np.flatnonzero((ref == maximum_filter(ref, size=3, mode="wrap")).ravel())
    peaks = peaks[np.argsort(-ref.ravel()[peaks], kind="stable")]
    top = []
    for p in peaks:   # the five highest distinct peak values (equivalent points share theirs)
        if all(abs(ref.ravel()[p] - ref.ravel()[q]) > 1e-5 for q in top):
            top.append(p)
        if len(top) == 5:
            break
    zmax = tfft == maximum_filter(tfft, size=3, mode="wrap")
    print("%s: FFT map vs fast_nv1995: correlation %.7f, max %.5f / %.5f, largest difference %.2e" % (
        name, cc, tfft.max(), ref.max(), np.abs(tfft - ref).max()))
    o.check(cc > 0.999, "%s: the FFT map correlates with cctbx's by %.6f" % (name, cc))
    for p in top:
        o.check(zmax.ravel()[p] and abs(tfft.ravel()[p] - ref.ravel()[p]) <= 1e-4,
                "%s: cctbx's peak at %d (%.5f) is no peak of zeb's map (%.5f)" % (name, p, ref.ravel()[p],
                                                                                 tfft.ravel()[p]))
    best = set(np.flatnonzero(ref.ravel() >= ref.max() - 1e-4))
    o.check(best == set(np.flatnonzero(tfft.ravel() >= tfft.max() - 1e-4)), "%s: the highest points differ" % name)
    # TARGet=( F2F2(FOBS, TRF) ) without a test set: the direct map is the FFT map at general points.
    pts = map_points(n)
    general = np.ones(len(pts), dtype=bool)
    for r, t, _ in ops[1:]:
        dd = pts @ r.T + t - pts
        general &= ~np.all(np.abs(dd - np.rint(dd)) < 1e-6, axis=1)
    diff = np.abs(tdir.ravel() - tfft.ravel())[general].max()
    print("%s: direct - FFT map at %d general points: %.2e" % (name, int(general.sum()), diff))
    o.check(diff <= 1e-4, "%s: the direct map differs from the FFT map by %.3g" % (name, diff))
    grid_t0 = int(t0_steps[0] + n[0] * (t0_steps[1] + n[1] * t0_steps[2]))
    o.check(grid_t0 in best, "%s: t0 is not among the highest points" % name)


def main():
    o = Oracle()
    rng = np.random.default_rng(1995)
    for case in CASES:
        one_case(o, *case, rng)
    o.finish("the translation search agrees with cctbx")


if __name__ == "__main__":
    main()
