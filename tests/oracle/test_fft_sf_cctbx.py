#!/usr/bin/env python3
"""Structure factors and coordinate derivatives by FFT against direct
summation (zeb's own, itself checked against cctbx by test_sf_cctbx.py) and
against cctbx's FFT algorithm.

One script runs in one process of the xray unit binary (SfOracle.Dump, the
dump of test_sf_cctbx.py), each model once with METHod=DIREct and then with
METHod=FFT under several FFT settings.  Expected:
- at the default settings with LOOKup=FALSE, R = sum||F_fft| - |F_dir|| /
  sum|F_dir| and the mean phase error (weighted by |F|) stay within the
  values measured once and pinned below; ELIMit 10 with GRIDsize 1/4 is
  better than 2e-4; the coordinate derivatives follow the same pattern;
- cctbx's FFT structure factors (its defaults) are as close to direct
  summation as zeb's (the R of both printed), and zeb's FFT equals cctbx's
  FFT to the sum of the two errors;
- several sub-lattice parts (small MEMOry) equal one part to rounding;
- anomalous atoms (f'' added by direct summation) and a hexagonal group
  whose mates reach |h + k|;
- LOOKup=TRUE: R against LOOKup=FALSE at most e^(1/s) - 1 (s = 3999 /
  (ELIMit + 3)) and sum|F_TRUE| / sum|F_FALSE| - 1 between 0 and that bound;
- strict NCS: the copy as an NCS operator equals the copy written out as
  atoms to 1e-6;
- 1hpv (1631 atoms as carbon, its P61 cell) at 2 A: FFT against direct.
"""
import math
import os
import random
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
    from cctbx import crystal, miller
    from cctbx.array_family import flex
except ImportError:  # the Debian interpreter carries cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
import test_sf_cctbx as sf  # noqa: E402  (the dump format and the models)

MODELS = [
    ("P 1", (11.0, 12.5, 13.0, 80.0, 95.0, 105.0), 20, True),
    ("P 1 21 1", (12.0, 13.0, 14.0, 90.0, 101.0, 90.0), 60, True),
    ("P 61 2 2", (14.0, 14.0, 24.0, 90.0, 90.0, 120.0), 30, True),
    ("P 21 21 21", (13.0, 15.0, 17.0, 90.0, 90.0, 90.0), 200, False),
]
# Measured once with LOOKup=FALSE, with 20 % room: at the defaults R, the
# mean phase error in degrees and the derivative error max|dG| / max|G|;
# at ELIMit 10 and GRIDsize 1/4 R and the derivative error.
PINNED = {
    "m0": (4.13e-3, 0.149, 6.22e-3, 1.58e-4, 3.65e-4),
    "m1": (4.51e-3, 0.177, 1.66e-2, 2.14e-4, 5.55e-4),
    "m2": (4.06e-3, 0.141, 1.17e-2, 1.66e-4, 4.08e-4),
    "m3": (4.89e-3, 0.113, 1.13e-2, 1.95e-4, 5.01e-4),
    "hpv": (7.27e-3, 0.224, 2.20e-2, 2.71e-4, 1.25e-3),
}


def fail(msg):
    sys.exit("FAIL: " + msg)


def r_value(f, ref):
    return np.sum(np.abs(np.abs(f) - np.abs(ref))) / np.sum(np.abs(ref))


def phase_error(f, ref):
    d = np.angle(f * np.conj(ref))
    return np.degrees(np.sum(np.abs(ref) * np.abs(d)) / np.sum(np.abs(ref)))


def grad_error(g, ref):
    return np.max(np.abs(np.array(g) - np.array(ref))) / np.max(np.abs(np.array(ref)))


def hpv_atoms(root):
    cs = crystal.symmetry(unit_cell=(63.4, 63.4, 83.8, 90, 90, 120), space_group_symbol="P 61")
    uc = cs.unit_cell()
    atoms = []
    for line in (root / "tests" / "data" / "pdb" / "1hpv.pdb").read_text().splitlines():
        if line.startswith(("ATOM", "HETATM")):
            xyz = (float(line[30:38]), float(line[38:46]), float(line[46:54]))
            atoms.append(dict(frac=uc.fractionalize(xyz), b=float(line[60:66]), q=1.0, cls=0))
    return cs, atoms



def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    unit = Path(args.zeb).resolve().parent.parent / "tests" / "zeb_unit_xray"
    if not unit.exists():
        fail("unit test binary not found: %s" % unit)
    rng = random.Random(20261228)

    fft = "  method=fft mapresolution=2 lookup=false"
    settings = {
        "dir": "",
        "fft": fft + " fft gridsize=0.3333333333 elimit=7 memory=500000 end",
        "fine": fft + " fft gridsize=0.25 elimit=10 end",
        "parts": fft + " fft gridsize=0.25 elimit=10 memory=3000 end",
        "look7": "  method=fft mapresolution=2 lookup=true fft gridsize=0.3333333333 elimit=7 memory=500000 end",
        "free7": fft + " fft elimit=7 end",
        "look10": "  method=fft mapresolution=2 lookup=true fft elimit=10 end",
        "free10": fft + " fft elimit=10 end",
    }
    models, script = [], ["set echo=off end"]
    for g, (symbol, cell, n, with_fdp) in enumerate(MODELS):
        cs, atoms, fp, fdp = sf.random_model(rng, symbol, cell, n, with_fdp)
        models.append(("m%d" % g, cs, atoms, fp, fdp))
    cs, atoms = hpv_atoms(Path(args.root))
    models.append(("hpv", cs, atoms, [0.0] * 3, [0.0] * 3))
    for label, cs, atoms, fp, fdp in models:
        keys = ["dir", "fft", "fine"] if label == "hpv" else list(settings)
        for key in keys:
            part = sf.zeb_part("%s.%s" % (label, key), cs, atoms, fp, fdp, extra=settings[key])
            script += part
    # Strict NCS: half of a P1 model and a 90-degree copy as an operator,
    # against both halves written out.
    cs1 = crystal.symmetry(unit_cell=(30.0, 31.0, 32.0, 90, 90, 90), space_group_symbol="P 1")
    half = [dict(frac=(rng.uniform(0.3, 0.5), rng.uniform(0.3, 0.5), rng.uniform(0.3, 0.6)), b=rng.uniform(8, 30),
                 q=1.0, cls=k % 3) for k in range(12)]
    uc = cs1.unit_cell()
    copy = []
    for a in half:
        x, y, z = uc.orthogonalize(a["frac"])
        copy.append(dict(a, frac=uc.fractionalize((y + 1.0, -x + 2.0, z + 3.0))))  # the operator as stored
    both = sorted(half + copy, key=lambda a: a["cls"])
    half = sorted(half, key=lambda a: a["cls"])
    script += sf.zeb_part("ncs.atoms", cs1, both, [0.0] * 3, [0.0] * 3, extra=fft)
    ncs = sf.zeb_part("ncs.op", cs1, half, [0.0] * 3, [0.0] * 3, extra=fft)
    script += ["ncs strict xncs axis (0 0 1) 90 translation=(1 2 3) end end"] + ncs
    path = work / "fft_oracle.inp"
    path.write_text("\n".join(script) + "\n")
    dump = work / "fft_oracle.dat"
    env = dict(os.environ, ZEB_SF_SCRIPT=str(path), ZEB_SF_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=SfOracle.Dump"], env=env, capture_output=True, text=True,
                         cwd=str(work))
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-6000:], run.stderr[-3000:])
        fail("the dump failed")
    parts = sf.read_dump(dump)

    def F(key):
        return np.array([r[1] for r in parts[key]["rows"]])

    failures = []
    same_grid = 0
    for label, cs, atoms, fp, fdp in models:
        hkl = [r[0] for r in parts[label + ".dir"]["rows"]]
        d = F(label + ".dir")
        gd = parts[label + ".dir"]["grad"]
        r = r_value(F(label + ".fft"), d)
        ph = phase_error(F(label + ".fft"), d)
        ge = grad_error(parts[label + ".fft"]["grad"], gd)
        rf = r_value(F(label + ".fine"), d)
        gf = grad_error(parts[label + ".fine"]["grad"], gd)
        grid = [l for l in parts[label + ".fft"]["log"] if l.startswith(" XFFT: using grid")]
        print("%-4s %-10s atoms=%4d refl=%5d  default: R=%.2e phase=%.2e deg dG=%.2e  fine: R=%.2e dG=%.2e  %s" %
              (label, cs.space_group_info().type().lookup_symbol(), len(atoms), len(hkl), r, ph, ge, rf, gf,
               grid[0].strip() if grid else ""))
        pin = PINNED[label]
        if any(v > 1.2 * w for v, w in zip((r, ph, ge, rf, gf), pin)):
            failures.append("%s: R %.3e phase %.3e dG %.3e, fine R %.3e dG %.3e beyond the pinned %s" %
                            (label, r, ph, ge, rf, gf, pin))
        # cctbx's FFT algorithm at its defaults.
        xs = sf.cctbx_structure(cs, atoms, fp, fdp)
        ms = miller.set(cs, flex.miller_index(hkl), anomalous_flag=True)
        cf = np.array(ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="fft").f_calc().data())
        rc = r_value(cf, d)
        rzc = r_value(F(label + ".fft"), cf)
        print("     cctbx fft: R against direct %.2e, zeb fft against cctbx fft %.2e" % (rc, rzc))
        if rzc > 1.5 * (r + rc):
            failures.append("%s: zeb's FFT and cctbx's differ by R %.3e, more than their errors %.3e + %.3e" %
                            (label, rzc, r, rc))
        if label == "hpv":
            continue
        # Several parts equal one part to rounding when the full grids agree
        # (cutting an axis may end its full grid higher); otherwise both are
        # as close to direct summation.
        mp = np.max(np.abs(F(label + ".parts") - F(label + ".fine"))) / np.max(np.abs(F(label + ".fine")))
        gp = grad_error(parts[label + ".parts"]["grad"], parts[label + ".fine"]["grad"])
        one, cut = ([l[l.index("[") + 1:l.index("]")] for l in parts[label + key]["log"]
                    if l.startswith(" XFFT: using grid")][0] for key in (".fine", ".parts"))
        print("     parts: grid %s against %s, max|dF| %.1e dG %.1e" % (cut, one, mp, gp))
        same_grid += one == cut
        if one == cut and (mp > 1e-11 or gp > 1e-10):
            failures.append("%s: several parts differ from one part by %.3e (F) %.3e (G)" % (label, mp, gp))
        if one != cut and r_value(F(label + ".parts"), d) > 1.2 * pin[3]:
            failures.append("%s: several parts on grid %s: R %.3e" % (label, cut, r_value(F(label + ".parts"), d)))
        for e in (7, 10):
            sigma = 3999.0 / (e + 3.0)
            bound = math.exp(1.0 / sigma) - 1.0
            t, f = F("%s.look%d" % (label, e)), F("%s.free%d" % (label, e))
            rl = r_value(t, f)
            ratio = np.sum(np.abs(t)) / np.sum(np.abs(f)) - 1.0
            print("     LOOKup ELIMit %d: R %.2e  sum ratio - 1 %.2e  bound %.2e" % (e, rl, ratio, bound))
            if rl > bound or not 0.0 <= ratio <= bound:
                failures.append("%s: LOOKup at ELIMit %d: R %.3e, ratio - 1 %.3e, bound %.3e" %
                                (label, e, rl, ratio, bound))
    if same_grid == 0:
        failures.append("no model was cut into parts on the grid of its one part")
    a, b = F("ncs.atoms"), F("ncs.op")
    en = np.max(np.abs(a - b)) / np.max(np.abs(a))
    print("strict NCS: operator against copies as atoms max|dF|/max|F| = %.2e" % en)
    if en > 1e-6:
        failures.append("strict NCS differs from the copies as atoms by %.3e" % en)
    if failures:
        fail("; ".join(failures))
    print("pass")


if __name__ == "__main__":
    main()
