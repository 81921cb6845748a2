#!/usr/bin/env python3
"""Direct summation of structure factors and its coordinate derivatives
against python3-cctbx and gemmi, and the special-position multiplicities of
SPECial against cctbx's site_symmetry.

One script runs in one process of the xray unit binary (SfOracle.Dump): per
space group a random model of 20-200 atoms (B 5-40, Q 0.5-1) in three
scattering classes with four-Gaussian coefficients, f' and f'', reflections
generated to 2 A with ANOMalous, METHod=DIREct.  Expected:
- F equals cctbx's direct algorithm (the same coefficients through its
  scattering registry, the same f' and f'') and, for the models without f'',
  gemmi's StructureFactorCalculatorX, to 1e-6 of max |F|;
- the coordinate derivatives of sum Re(conj(D) F) for a fixed D per
  reflection equal central differences of cctbx's F, to 1e-6 of the largest;
- an atom on a 2-fold with weight 1/2 gives cctbx's F (cctbx's own
  special-position weight), and SPECial writes the multiplicities of atoms on
  2-, 3-, 4- and 6-fold axes that cctbx's site_symmetry gives;
- the association summary " FCALC: #scatt.=".
"""
import argparse
import math
import os
import random
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
    from cctbx import adptbx, crystal, miller, sgtbx, xray
    from cctbx.array_family import flex
    from cctbx.eltbx import xray_scattering
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

# Space group, cell, atoms, with f''.
MODELS = [
    ("P 1", (11.0, 12.5, 13.0, 80.0, 95.0, 105.0), 20, True),
    ("P 1 21 1", (12.0, 13.0, 14.0, 90.0, 101.0, 90.0), 60, True),
    ("C 1 2 1", (20.0, 12.0, 14.0, 90.0, 97.0, 90.0), 40, True),
    ("P 21 21 21", (13.0, 15.0, 17.0, 90.0, 90.0, 90.0), 200, False),
    ("P 61 2 2", (14.0, 14.0, 24.0, 90.0, 90.0, 120.0), 30, True),
    ("P 21 21 21", (10.0, 11.0, 12.0, 90.0, 90.0, 90.0), 25, False),
    # Centres of symmetry: the summation takes the phases of an inverted
    # operator from its mate's, turned by the pair's translation (not a
    # lattice vector where the centre is off the origin, as in I4(1)/a :1).
    ("P -1", (10.5, 11.5, 12.5, 85.0, 97.0, 101.0), 30, True),
    ("P 1 21/c 1", (11.0, 12.0, 13.0, 90.0, 103.0, 90.0), 40, True),
    ("I 41/a :1", (17.0, 17.0, 21.0, 90.0, 90.0, 90.0), 20, True),
]
# The three classes: element name (for gemmi), a1..a4, b1..b4, c.
CLASSES = [
    ("C", [2.31, 1.02, 1.5886, 0.865], [20.8439, 10.2075, 0.5687, 51.6512], 0.2156),
    ("N", [12.2126, 3.1322, 2.0125, 1.1663], [0.0057, 9.8933, 28.9975, 0.5826], -11.529),
    ("O", [3.0485, 2.2868, 1.5463, 0.867], [13.2771, 5.7011, 0.3239, 32.9089], 0.2508),
]
D_MIN, D_LOW = 2.0, 20.0
TOL = 1e-6


def fail(msg):
    sys.exit("FAIL: " + msg)


def ops_of(symbol):
    # Translations in [0, 1): the symmetry reader takes fractions below one.
    return [op.mod_positive().as_xyz() for op in sgtbx.space_group_info(symbol).group()]


def read_dump(path):
    parts, cur = {}, None
    for line in Path(path).read_text().splitlines():
        w = line.split()
        if not w:
            continue
        if w[0] in ("SF", "B"):
            cur = dict(rows=[], grad=[], b=[], log=[])
            parts[w[1]] = cur
        elif w[0] == "R":
            cur["rows"].append((tuple(int(v) for v in w[1:4]), complex(float(w[4]), float(w[5]))))
        elif w[0] == "G":
            cur["grad"].append([float(v) for v in w[2:5]])
        elif w[0] == "A":
            cur["b"].append(float(w[2]))
        elif w[0] == "|":
            cur["log"].append(line[2:])
    return parts


def random_model(rng, symbol, cell, n, with_fdp):
    """Atoms at general positions (no image within 0.5 A): frac, B, Q, class."""
    cs = crystal.symmetry(unit_cell=cell, space_group_symbol=symbol)
    atoms = []
    while len(atoms) < n:
        frac = (rng.random(), rng.random(), rng.random())
        ss = cs.special_position_settings(min_distance_sym_equiv=0.5).site_symmetry(frac)
        if not ss.is_point_group_1():
            continue
        atoms.append(dict(frac=frac, b=rng.uniform(5, 40), q=rng.uniform(0.5, 1.0), cls=len(atoms) * 3 // n))
    fp = [rng.uniform(-1.0, 0.5) for _ in CLASSES]
    fdp = [rng.uniform(0.2, 3.0) if with_fdp else 0.0 for _ in CLASSES]
    return cs, atoms, fp, fdp


def zeb_part(label, cs, atoms, fp, fdp, extra=""):
    uc = cs.unit_cell()
    lines = ["!ATOMS %d" % len(atoms)]
    for a in atoms:
        x, y, z = uc.orthogonalize(a["frac"])
        lines.append("%.12f %.12f %.12f %.12f %.12f" % (x, y, z, a["b"], a["q"]))
    p = uc.parameters()
    lines += ["xray reset end", "xray",
              "  a=%.10g b=%.10g c=%.10g alpha=%.10g beta=%.10g gamma=%.10g" % p, "  symmetry=reset"]
    lines += ["  symmetry=(%s)" % t for t in ops_of(cs.space_group_info().type().lookup_symbol())]
    lines += ["  anomalous=true method=direct", "  generate %g %g" % (D_LOW, D_MIN),
              "  declare name=fcalc domain=reci type=comp end declare name=dobj domain=reci type=comp end",
              "  target=( amplitude(fcalc) ) dtarget=( dobj ) monitor=( )"]
    for c, (_, a, b, c0) in enumerate(CLASSES):
        ids = [i + 1 for i, at in enumerate(atoms) if at["cls"] == c]
        if not ids:
            continue
        coef = " ".join("%.10g %.10g" % (a[j], b[j]) for j in range(4))
        lines.append("  scatter ( id %d : %d ) %s %.10g fp %.10g fdp %.10g" % (ids[0], ids[-1], coef, c0, fp[c],
                                                                               fdp[c]))
    lines += [extra, "end", "!SF " + label]
    return lines


def cctbx_structure(cs, atoms, fp, fdp, min_distance=0.5):
    sc = flex.xray_scatterer()
    for k, a in enumerate(atoms):
        el = CLASSES[a["cls"]][0]
        sc.append(xray.scatterer(label="A%d" % k, site=a["frac"], u=adptbx.b_as_u(a["b"]), occupancy=a["q"],
                                 scattering_type=el, fp=fp[a["cls"]], fdp=fdp[a["cls"]]))
    xs = xray.structure(special_position_settings=cs.special_position_settings(min_distance_sym_equiv=min_distance),
                        scatterers=sc)
    xs.scattering_type_registry(custom_dict={el: xray_scattering.gaussian(a, b, c) for el, a, b, c in CLASSES})
    return xs


def cctbx_f(cs, xs, hkl):
    ms = miller.set(cs, flex.miller_index(hkl), anomalous_flag=True)
    return np.array(ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="direct").f_calc().data())


def gemmi_f(cs, atoms, fp, hkl):
    small = gemmi.SmallStructure()
    p = cs.unit_cell().parameters()
    small.cell = gemmi.UnitCell(*p)
    small.spacegroup_hm = cs.space_group_info().type().universal_hermann_mauguin_symbol()
    for k, a in enumerate(atoms):
        s = gemmi.SmallStructure.Site()
        s.label = "A%d" % k
        s.element = gemmi.Element(CLASSES[a["cls"]][0])
        s.fract = gemmi.Fractional(*a["frac"])
        s.occ = a["q"]
        s.u_iso = a["b"] / (8 * math.pi ** 2)
        small.add_site(s)
    small.setup_cell_images()
    calc = gemmi.StructureFactorCalculatorX(small.cell)
    for (el, a, b, c), f1 in zip(CLASSES, fp):
        gemmi.Element(el).it92.set_coefs(a + b + [c])
        calc.addends.set(gemmi.Element(el), f1)
    return np.array([calc.calculate_sf_from_small_structure(small, h) for h in hkl])


def dtdf(n):
    r = np.arange(n, dtype=float)
    return np.cos(0.7 * r) + 0.25 + 1j * (np.sin(1.3 * r) - 0.5)


def fd_gradient(cs, atoms, fp, fdp, hkl, d):
    """Central differences of sum Re(conj(D) F) over Cartesian shifts of each atom."""
    uc = cs.unit_cell()
    h = 1e-5
    grad = np.zeros((len(atoms), 3))
    for i, a in enumerate(atoms):
        xyz = np.array(uc.orthogonalize(a["frac"]))
        for ax in range(3):
            vals = []
            for sgn in (1, -1):
                moved = [dict(b) for b in atoms]
                p = xyz.copy()
                p[ax] += sgn * h
                moved[i]["frac"] = uc.fractionalize(tuple(p))
                f = cctbx_f(cs, cctbx_structure(cs, moved, fp, fdp, min_distance=0.01), hkl)
                vals.append(np.sum(d.real * f.real + d.imag * f.imag))
            grad[i, ax] = (vals[0] - vals[1]) / (2 * h)
    return grad


def main():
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
    rng = random.Random(20261227)

    models, script = [], ["set echo=off end"]
    for g, (symbol, cell, n, with_fdp) in enumerate(MODELS):
        cs, atoms, fp, fdp = random_model(rng, symbol, cell, n, with_fdp)
        models.append((cs, atoms, fp, fdp))
        script += zeb_part("m%d" % g, cs, atoms, fp, fdp)
    # An atom on the 2-fold axis (0, y, 1/2) of P2 beside two general atoms.
    cs2 = crystal.symmetry(unit_cell=(9.0, 10.0, 11.0, 90, 104, 90), space_group_symbol="P 1 2 1")
    axis_atoms = [dict(frac=(0.0, 0.31, 0.5), b=12.0, q=1.0, cls=0), dict(frac=(0.21, 0.13, 0.07), b=9.0, q=0.8, cls=1),
                  dict(frac=(0.37, 0.62, 0.81), b=20.0, q=1.0, cls=2)]
    script += zeb_part("axis", cs2, axis_atoms, [0.0, 0.0, 0.0], [0.0, 0.5, 0.0])
    # SPECial on atoms on 2-, 3-, 4- and 6-fold axes and one general atom.
    special = [("P 1 2 1", (9.0, 10.0, 11.0, 90, 104, 90), (0.5, 0.2, 0.0)),
               ("P 3", (12.0, 12.0, 9.0, 90, 90, 120), (1 / 3, 2 / 3, 0.3)),
               ("P 4", (10.0, 10.0, 8.0, 90, 90, 90), (0.0, 0.0, 0.41)),
               ("P 6", (12.0, 12.0, 9.0, 90, 90, 120), (0.0, 0.0, 0.77)),
               ("P 6", (12.0, 12.0, 9.0, 90, 90, 120), (0.21, 0.43, 0.1))]
    for k, (symbol, cell, frac) in enumerate(special):
        cs = crystal.symmetry(unit_cell=cell, space_group_symbol=symbol)
        atoms = [dict(frac=frac, b=10.0, q=1.0, cls=0)]
        lines = zeb_part("s%d" % k, cs, atoms, [0.0] * 3, [0.0] * 3,
                         extra="  special selection=( all ) to=b end")
        lines[-1] = "!B s%d" % k
        script += lines
    path = work / "sf_oracle.inp"
    path.write_text("\n".join(script) + "\n")
    dump = work / "sf_oracle.dat"
    env = dict(os.environ, ZEB_SF_SCRIPT=str(path), ZEB_SF_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=SfOracle.Dump"], env=env, capture_output=True, text=True,
                         cwd=str(work))
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-6000:], run.stderr[-3000:])
        fail("the dump failed")
    parts = read_dump(dump)

    for g, (cs, atoms, fp, fdp) in enumerate(models):
        part = parts["m%d" % g]
        hkl = [r[0] for r in part["rows"]]
        got = np.array([r[1] for r in part["rows"]])
        if len(hkl) < 100:
            fail("m%d: only %d reflections" % (g, len(hkl)))
        want = cctbx_f(cs, cctbx_structure(cs, atoms, fp, fdp), hkl)
        scale = np.max(np.abs(want))
        err = np.max(np.abs(got - want)) / scale
        print("m%d %-10s atoms=%3d refl=%5d  cctbx max|dF|/max|F| = %.2e" % (g, MODELS[g][0], len(atoms), len(hkl), err))
        if err > TOL:
            fail("m%d: F differs from cctbx by %.3e of max |F|" % (g, err))
        if not MODELS[g][3]:
            gw = gemmi_f(cs, atoms, fp, hkl)
            gerr = np.max(np.abs(got - gw)) / scale
            print("    gemmi max|dF|/max|F| = %.2e" % gerr)
            if gerr > TOL:
                fail("m%d: F differs from gemmi by %.3e of max |F|" % (g, gerr))
        summary = [l for l in part["log"] if l.startswith(" FCALC: #scatt.=")]
        want_line = " FCALC: #scatt.=%7d #anomalous=%4d #special pos.=%3d occupancies <> 1" % (
            len(atoms), len(atoms) if MODELS[g][3] else 0, 0)
        if want_line not in summary:
            fail("m%d: summary %r, expected %r" % (g, summary, want_line))
        if len(atoms) <= 30:
            d = dtdf(len(hkl))
            grad = np.array(part["grad"])
            fd = fd_gradient(cs, atoms, fp, fdp, hkl, d)
            gerr = np.max(np.abs(grad - fd)) / np.max(np.abs(fd))
            print("    derivatives max|dG|/max|G| = %.2e" % gerr)
            if gerr > TOL:
                fail("m%d: derivatives differ from differences of cctbx's F by %.3e" % (g, gerr))

    part = parts["axis"]
    hkl = [r[0] for r in part["rows"]]
    got = np.array([r[1] for r in part["rows"]])
    xs = cctbx_structure(cs2, axis_atoms, [0.0] * 3, [0.0, 0.5, 0.0])
    if abs(xs.scatterers()[0].weight() - 0.5) > 1e-12:
        fail("cctbx does not see the atom on the 2-fold")
    want = cctbx_f(cs2, xs, hkl)
    err = np.max(np.abs(got - want)) / np.max(np.abs(want))
    print("axis P2 (weight 1/2)  max|dF|/max|F| = %.2e" % err)
    if err > TOL:
        fail("atom on the 2-fold: F differs from cctbx by %.3e" % err)
    if not any(l.startswith(" FCALC: #scatt.=      3 #anomalous=   1 #special pos.=  1") for l in part["log"]):
        fail("atom on the 2-fold: summary %r" % [l for l in part["log"] if "#scatt" in l])

    for k, (symbol, cell, frac) in enumerate(special):
        cs = crystal.symmetry(unit_cell=cell, space_group_symbol=symbol)
        m = cs.special_position_settings(min_distance_sym_equiv=0.1).site_symmetry(frac).multiplicity()
        want = cs.space_group().order_z() // m
        got = parts["s%d" % k]["b"][0]
        print("SPECial %-8s %s multiplicity %g (cctbx %d)" % (symbol, frac, got, want))
        if abs(got - want) > 1e-9:
            fail("SPECial in %s at %s: %g, cctbx %d" % (symbol, frac, got, want))
    print("pass")


if __name__ == "__main__":
    main()
