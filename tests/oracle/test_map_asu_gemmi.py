#!/usr/bin/env python3
"""The map asymmetric unit against python3-gemmi: for P1, P2(1), P2(1)2(1)2(1),
P4(1), P6(1)22, I222 and F23 with their usual definitions (inclusive bounds
where the check must drop duplicates), 1.0 at every asymmetric-unit point that
SHOW ELEMent lists, folded into a gemmi FloatGrid with symmetrize_sum(),
gives every cell point its site-symmetry order (each orbit met exactly once).
Then the FT operators: DO (RHO = FT(FCALC)) with FCALC from a random model
(cctbx structure factors) equals cctbx's fft_map with volume scaling at every
asymmetric-unit point to 1e-5 of max |rho|, and DO (F2 = FT(RHO)) gives back
FCALC to 1e-4 of max |F| (the map is single precision); also in the anomalous
setting (complex maps, both Friedel mates).  One zeb process.
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
    from cctbx import crystal, maptbx, miller, xray
    from cctbx.development import random_structure
    from cctbx.array_family import flex
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

# name, cell, definition, map resolution, FT checked
GROUPS = [
    ("P 1", (21, 23, 25, 80, 95, 100), "0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1", 3.0, False),
    ("P 1 21 1", (22, 24, 26, 90, 105, 90), "0 <= x < 1 and 0 <= y < 1/2 and 0 <= z < 1", 3.0, True),
    ("P 21 21 21", (24, 26, 28, 90, 90, 90), "0 <= x <= 1/2 and 0 <= y <= 1/2 and 0 <= z < 1", 3.0, True),
    ("P 41", (24, 24, 32, 90, 90, 90), "0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/4", 3.0, True),
    ("P 61 2 2", (20, 20, 36, 90, 90, 120), "0 <= x < 1 and 0 <= y < 1 and 0 <= z <= 1/12", 3.0, True),
    ("I 2 2 2", (24, 26, 28, 90, 90, 90), "0 <= x <= 1/2 and 0 <= y <= 1/2 and 0 <= z <= 1/2", 3.0, False),
    ("F 2 3", (36, 36, 36, 90, 90, 90), "0 <= x <= 1/4 and 0 <= y <= 1/4 and 0 <= z < 1", 3.0, False),
    # the anomalous setting: both Friedel mates stored, complex maps
    ("P 1 21 1", (22, 24, 26, 90, 105, 90), "0 <= x < 1 and 0 <= y < 1/2 and 0 <= z < 1", 3.0, "anomalous"),
]
DMIN = 3.5


def fail(msg):
    sys.exit("FAIL: " + msg)


def triplets(sg):
    ops = [op for op in sg.operations()]
    ops.sort(key=lambda o: o.triplet() != "x,y,z")
    return ops


def site_orders(sg, n):
    """Number of operators that fix each grid point (a fastest)."""
    na, nb, nc = n
    c, b, a = np.meshgrid(np.arange(nc), np.arange(nb), np.arange(na), indexing="ij")
    pts = np.stack([a, b, c], axis=-1).reshape(-1, 3)
    order = np.zeros(len(pts), dtype=int)
    nn = np.array(n)
    for op in sg.operations():
        r = np.array(op.rot) // op.DEN
        t = np.array(op.tran) * nn // op.DEN
        img = (pts @ r.T + t) % nn
        order += np.all(img == pts, axis=1)
    return order.reshape(nc, nb, na)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)

    script = ["set echo=off end"]
    models = {}
    for g, (name, cell, asu, res, ft) in enumerate(GROUPS):
        sg = gemmi.find_spacegroup_by_name(name)
        script += ["xray reset end", "xray", "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % cell,
                   "  symmetry=reset"]
        script += ["  symmetry=(%s)" % op.triplet() for op in triplets(sg)]
        anom = ft == "anomalous"
        if anom:
            script += ["  anomalous=true"]
        script += ["  mapresolution=%g" % res, "  asymmetric=( %s )" % asu,
                   "  declare name=rho domain=real end", "  do (rho = 1) (all)",
                   "  display =ASU %d" % g, "  show elem (rho) (all)"]
        if ft:
            cs = crystal.symmetry(unit_cell=cell, space_group_symbol=sg.xhm())
            xs = random_structure.xray_structure(space_group_info=cs.space_group_info(), unit_cell=cell,
                                                 elements=["C"] * 6 + ["O"] * 3 + ["N"] * 3, random_u_iso=True,
                                                 u_iso=0.2)
            fc = xs.structure_factors(d_min=DMIN, algorithm="direct").f_calc()
            if anom:
                fc = fc.generate_bijvoet_mates()
            models[g] = (fc, xs)
            hkl = work / ("f%d.hkl" % g)
            lines = [" NREFlection=%d" % fc.size(), " ANOMalous=%s" % ("TRUE" if anom else "FALSe"),
                     " DECLare NAME=FCALC DOMAin=RECIprocal TYPE=COMP END"]
            for (h, k, l), f in zip(fc.indices(), fc.data()):
                lines.append(" INDE %d %d %d FCALC= %.6f %.6f" % (h, k, l, abs(f), np.degrees(np.angle(f))))
            hkl.write_text("\n".join(lines) + "\n")
            script += ["  reflection @%s end" % hkl.name, "  declare name=f2 domain=reciprocal type=complex end",
                       "  do (rho = ft(fcalc)) (all)", "  display =RHO %d" % g, "  show elem (rho) (all)",
                       "  do (f2 = ft(rho)) (all)", "  display =F2 %d" % g, "  show elem (f2) (all)"]
        script += ["end"]
    script += ["stop"]
    (work / "asu.inp").write_text("\n".join(script) + "\n")
    run = subprocess.run([str(Path(a.zeb).resolve())], stdin=open(work / "asu.inp"), capture_output=True, text=True, cwd=str(work))
    log = run.stdout
    (work / "asu.log").write_text(log)
    if run.returncode != 0:
        print(log[-4000:], run.stderr[-2000:])
        fail("zeb failed")

    sections = re.split(r"^ ?=(\w+) (\d+)$", log, flags=re.M)
    grids = [tuple(int(v) for v in m) for m in re.findall(r"XMAPASU: using grid \[\s*(\d+),\s*(\d+),\s*(\d+)\]", log)]
    if len(grids) != len(GROUPS):
        fail("expected one grid line per group, got %d" % len(grids))
    parsed = {}
    for i in range(1, len(sections) - 2, 3):
        parsed[(sections[i], int(sections[i + 1]))] = sections[i + 2]
    point_rx = re.compile(r"^ \[A=\s*(-?\d+)\s+B=\s*(-?\d+)\s+C=\s*(-?\d+)\]\s+(?:Amplitude=)?\s*(\S+)(?:\s+Phase=\s*(\S+))?",
                          re.M)
    for g, (name, cell, asu, res, ft) in enumerate(GROUPS):
        sg = gemmi.find_spacegroup_by_name(name)
        n = grids[g]
        pts = [(int(x), int(y), int(z)) for x, y, z, _, _ in point_rx.findall(parsed[("ASU", g)])]
        if not pts:
            fail("%s: no asymmetric-unit points listed" % name)
        grid = gemmi.FloatGrid(*n)
        grid.unit_cell = gemmi.UnitCell(*cell)
        grid.spacegroup = sg
        arr = np.zeros((n[0], n[1], n[2]), dtype=np.float32)
        for x, y, z in pts:
            arr[x % n[0], y % n[1], z % n[2]] += 1.0
        np.array(grid, copy=False)[:] = arr
        grid.symmetrize_sum()
        got = np.array(grid, copy=False).transpose(2, 1, 0)
        want = site_orders(sg, n)
        bad = np.argwhere(np.abs(got - want) > 1e-6)
        if len(bad):
            c, b, aa = bad[0]
            fail("%s: cell point (%d,%d,%d) covered %g times, site-symmetry order %d (%d points wrong)"
                 % (name, aa, b, c, got[c, b, aa], want[c, b, aa], len(bad)))
        if not ft:
            continue
        fc, xs = models[g]
        gridding = maptbx.crystal_gridding(unit_cell=fc.unit_cell(), space_group_info=fc.space_group_info(),
                                           pre_determined_n_real=n)
        fm = fc.fft_map(crystal_gridding=gridding)
        fm.apply_volume_scaling()
        ref = fm.real_map_unpadded().as_numpy_array()
        found = point_rx.findall(parsed[("RHO", g)])
        if ft == "anomalous":  # amplitude and phase of a complex map: real, its imaginary part 0
            vals = [(int(x), int(y), int(z), float(v) * np.exp(1j * np.radians(float(p)))) for x, y, z, v, p in found]
        else:
            vals = [(int(x), int(y), int(z), float(v)) for x, y, z, v, _ in found]
        scale = np.abs(ref).max()
        err = max(abs(v - ref[x % n[0], y % n[1], z % n[2]]) for x, y, z, v in vals)
        if err > 1e-5 * scale + 1e-4:  # the listing has 4 decimals
            fail("%s: FT differs from fft_map by %g (max |rho| %g)" % (name, err, scale))
        back = re.findall(r"^ \[H=\s*(-?\d+) K=\s*(-?\d+) L=\s*(-?\d+)\]\s+Amplitude=\s*(\S+)\s+Phase=\s*(\S+)",
                          parsed[("F2", g)], re.M)
        # zeb keeps its own reduced indices: the model's F at exactly those
        idx = flex.miller_index([(int(h), int(k), int(l)) for h, k, l, _, _ in back])
        at = miller.set(fc.crystal_symmetry(), idx, anomalous_flag=ft == "anomalous")
        fz = at.structure_factors_from_scatterers(xs, algorithm="direct").f_calc()
        want_f = {tuple(h): f for h, f in zip(fz.indices(), fz.data())}
        fmax = max(abs(f) for f in fc.data())
        worst = 0.0
        for h, k, l, amp, ph in back:
            z = float(amp) * np.exp(1j * np.radians(float(ph)))
            worst = max(worst, abs(z - want_f[(int(h), int(k), int(l))]))
        if len(back) != fc.size() or worst > 1e-4 * fmax + 2e-4:
            fail("%s: inverse FT differs from the model's F by %g (max |F| %g, %d of %d)"
                 % (name, worst, fmax, len(back), fc.size()))
        print("%s%s: grid %s, %d points, FT %.2g, inverse %.2g" % (name, " (anomalous)" if ft == "anomalous" else "", n, len(pts), err, worst))
    print("ok")


if __name__ == "__main__":
    main()
