#!/usr/bin/python3
"""Covalent energy and gradient of a protein (1hpv heavy atoms, 1551 atoms, generated
structure and parameters) against an independent numpy evaluation and OpenMM's
Reference platform; TEST FIRSt on every atom; invariants (zero summed gradient
per term, a random rigid rotation, every term listed in reversed atom order).

  test_covalent_protein.py --zeb ZEB --root REPO --work DIR
"""
import argparse
import math
import os
import shutil
import sys

try:
    import numpy as np
except ImportError:  # the Debian interpreter carries numpy and OpenMM
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import covalent_protein as cp  # noqa: E402
import covalent_reference as cr  # noqa: E402

SLOTS = ("BOND", "ANGL", "DIHE", "IMPR")
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def zeb_values(args, script, name):
    rc, log = cr.run_zeb(args.zeb, args.work, script, name)
    check(rc == 0, "%s: zeb exit status %d" % (name, rc))
    return log, cr.parse_values(log)


def compare_gradient(name, got, ref, tol=1e-9):
    scale = np.abs(ref).max()
    worst = 0.0
    for i in range(len(ref)):
        g = np.array(got.get(i + 1, [np.nan] * 3))
        worst = max(worst, float(np.max(np.abs(g - ref[i]) / np.maximum(np.abs(ref[i]), 1e-3 * scale))))
    check(worst <= tol, "%s gradient: worst relative difference %.2e" % (name, worst))


def openmm_energies(s, x, resolved):
    """Per-slot energies (kcal/mol) and gradients (kcal/mol/A) from OpenMM's Reference platform."""
    import openmm as mm
    from openmm import unit

    kj = 4.184
    system = mm.System()
    for _ in s.atoms:
        system.addParticle(12.0)
    bonds = mm.HarmonicBondForce()
    for i, j, kb, b0 in resolved["bonds"]:
        bonds.addBond(i, j, b0 / 10, 2 * kb * kj * 100)
    bonds.setForceGroup(0)
    angles = mm.HarmonicAngleForce()
    ub = mm.HarmonicBondForce()
    any_ub = any(abs(a[5]) > 1e-10 and abs(a[6]) > 1e-10 for a in resolved["angles"])
    for i, j, k, kt, t0, kub, s0 in resolved["angles"]:
        angles.addAngle(i, j, k, t0, 2 * kt * kj)
        if any_ub:
            ub.addBond(i, k, s0 / 10, 2 * kub * kj * 100)
    angles.setForceGroup(1)
    ub.setForceGroup(1)
    groups = {"dihedrals": 2, "impropers": 3}
    forces = [bonds, angles, ub]
    for kind, grp in groups.items():
        per = mm.PeriodicTorsionForce()
        harm = mm.CustomTorsionForce("k*dt^2; dt = dp - 2*pi*floor((dp + pi)/(2*pi)); dp = theta - theta0; "
                                     "pi = 3.141592653589793")
        harm.addPerTorsionParameter("k")
        harm.addPerTorsionParameter("theta0")
        for i, j, k, l, K, n, d in resolved[kind]:
            if n != 0:
                # K (1 + cos(n phi + d)) = K (1 + cos(n phi - (-d)))
                per.addTorsion(i, j, k, l, int(n), -d, K * kj)
            else:
                harm.addTorsion(i, j, k, l, [K * kj, d])
        per.setForceGroup(grp)
        harm.setForceGroup(grp)
        forces += [per, harm]
    for f in forces:
        system.addForce(f)
    ctx = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("Reference"))
    ctx.setPositions(x / 10 * unit.nanometer)
    out = {}
    for slot, grp in zip(SLOTS, range(4)):
        st = ctx.getState(getEnergy=True, getForces=True, groups={grp})
        e = st.getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole) / kj
        f = st.getForces(asNumpy=True).value_in_unit(unit.kilojoule_per_mole / unit.nanometer)
        out[slot] = (e, -np.array(f) / kj / 10)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    s, x, P = cp.make(args.root)
    x = cp.write_fixture(args.work, s, x, P)
    P = cr.Parameters.read(os.path.join(args.work, "protein.par"))  # the values zeb reads
    resolved = P.resolve(s)
    print("atoms %d bonds %d angles %d dihedral terms %d impropers %d"
          % (len(s.atoms), len(s.bonds), len(s.angles), len(s.dihedrals), len(s.impropers)))
    ref = cr.covalent(x, resolved)
    a = np.array([t[:3] for t in resolved["angles"]])
    u, v = x[a[:, 0]] - x[a[:, 1]], x[a[:, 2]] - x[a[:, 1]]
    theta = np.degrees(np.arctan2(np.linalg.norm(np.cross(u, v), axis=1), np.einsum("ij,ij->i", u, v)))
    d = np.array([t[:4] for t in resolved["dihedrals"]])
    phi = cr.dihedral_angles(x, *(d[:, c] for c in range(4)))
    print("angles above 175 degrees: %d; dihedral terms within 5.7 degrees of 0 or 180 (|sin| < 0.1): %d, "
          "of 180: %d" % ((theta > 175).sum(), (np.abs(np.sin(phi)) < 0.1).sum(),
                          (np.abs(np.abs(phi) - math.pi) < 0.1).sum()))
    check((theta > 175).sum() >= 3 and (np.abs(np.abs(phi) - math.pi) < 0.1).sum() > 10,
          "the fixture holds straight angles and dihedrals near 180 degrees")
    check(cr.fd_check(x, resolved, range(0, len(x), 101)) < 1e-6, "numpy reference: its gradient agrees with its energy")

    # Energies and the full gradient.
    log, (vals, grad) = zeb_values(args, cp.structure_script() + "set echo off end\nenergy end\n" + cp.VALUES +
                                   "set message off end\n" + cr.GRADIENT_LOOP + "stop\n", "energy")
    for slot in SLOTS:
        check(cr.rel(vals.get(slot, float("nan")), ref[slot][0]) <= 1e-9,
              "%s: zeb %r numpy %r" % (slot, vals.get(slot), ref[slot][0]))
    total = sum(ref[k][1] for k in SLOTS)
    compare_gradient("total covalent", grad, total)
    gnorm = math.sqrt((total ** 2).sum() / (3 * len(x)))
    check(cr.rel(vals.get("GRAD", float("nan")), gnorm) <= 1e-9, "GRAD: zeb %r numpy %r" % (vals.get("GRAD"), gnorm))

    # OpenMM, term by term.
    try:
        omm = openmm_energies(s, x, resolved)
    except ImportError as e:
        omm = None
        print("skip  OpenMM not available: %s" % e)
    if omm:
        for slot in SLOTS:
            check(cr.rel(vals.get(slot, float("nan")), omm[slot][0]) <= 1e-9,
                  "%s: zeb %r OpenMM %r" % (slot, vals.get(slot), omm[slot][0]))
        compare_gradient("OpenMM total covalent", grad, sum(omm[k][1] for k in SLOTS))

    # Per term: the gradient sums to zero.
    script = cp.structure_script()
    for slot in SLOTS:
        script += ("flags exclude * include %s end\nenergy end\n" % slot.lower() +
                   "".join("show sum (d%s) (all)\ndisplay VAL %s_%s $result\n" % (c, slot, c) for c in "xyz"))
    _, (vals_sum, _) = zeb_values(args, script + "stop\n", "sums")
    for slot in SLOTS:
        scale = np.abs(ref[slot][1]).sum()
        worst = max(abs(vals_sum.get("%s_%s" % (slot, c), float("nan"))) for c in "xyz")
        check(worst <= 1e-12 * scale, "%s: summed gradient %.2e (sum of |g| %.1f)" % (slot, worst, scale))

    # A random rigid rotation (and translation) keeps every energy.
    rng = np.random.default_rng(20241)
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    a, b, c, d = q
    R = np.array([[a*a+b*b-c*c-d*d, 2*(b*c-a*d), 2*(b*d+a*c)],
                  [2*(b*c+a*d), a*a-b*b+c*c-d*d, 2*(c*d-a*b)],
                  [2*(b*d-a*c), 2*(c*d+a*b), a*a-b*b-c*c+d*d]])
    rot = ("do (store1 = x) (all)\ndo (store2 = y) (all)\ndo (store3 = z) (all)\n" +
           "".join("do (%s = %.17g*store1 + %.17g*store2 + %.17g*store3 + %.17g) (all)\n"
                   % (ax, R[r, 0], R[r, 1], R[r, 2], 7.5 - 3 * r) for r, ax in enumerate("xyz")))
    _, (vals_rot, _) = zeb_values(args, cp.structure_script() + rot + "energy end\n" + cp.VALUES + "stop\n", "rotated")
    for slot in SLOTS:
        check(cr.rel(vals_rot.get(slot, float("nan")), vals[slot]) <= 1e-9,
              "%s after a rotation: %r, before %r" % (slot, vals_rot.get(slot), vals[slot]))

    # Every term listed in reversed atom order: the same parameters and energies.  The
    # one-ended improper keys X-J-K-L and X-X-K-L name the end that holds the wildcard:
    # impropers whose reversed listing would meet another key first keep their order.
    srev = cr.Structure()
    srev.atoms = s.atoms
    srev.bonds = [t[::-1] for t in s.bonds]
    srev.angles = [t[::-1] for t in s.angles]
    srev.dihedrals = [t[::-1] for t in s.dihedrals]
    types = [a[4] for a in s.atoms]

    def entry(a, b, c, d):
        for key in [(a, b, c, d), (a, "X", "X", d), ("X", b, c, d), ("X", b, c, "X"), ("X", "X", c, d)]:
            if P.find(P.improper, key) is not None:
                return key if key in P.improper else key[::-1]
        return None

    def symmetric_key(im):
        ty = [types[k] for k in im]
        return entry(*ty) == entry(*ty[::-1])
    srev.impropers = [t[::-1] if symmetric_key(t) else t for t in s.impropers]
    print("impropers reversed: %d of %d" % (sum(symmetric_key(t) for t in s.impropers), len(s.impropers)))
    srev.write_mtf(os.path.join(args.work, "reversed.mtf"), "every term reversed")
    shutil.copy(os.path.join(args.work, "protein.par"), os.path.join(args.work, "reversed.par"))
    shutil.copy(os.path.join(args.work, "protein.pdb"), os.path.join(args.work, "reversed.pdb"))
    _, (vals_rev, _) = zeb_values(args, cp.structure_script("reversed") + "energy end\n" + cp.VALUES + "stop\n",
                                  "reversed")
    for slot in SLOTS:
        check(cr.rel(vals_rev.get(slot, float("nan")), vals[slot]) <= 1e-12,
              "%s with reversed terms: %r, forwards %r" % (slot, vals_rev.get(slot), vals[slot]))

    # TEST FIRSt on every atom: no derivative listed.
    log, _ = zeb_values(args, cp.structure_script() + "test first step=0.0001 end\nstop\n", "testfirst")
    n = 3 * len(s.atoms)
    check(" TESTFD: A total of%6d elements were within the tolerance" % n in log,
          "TEST FIRSt: all %d derivatives within the tolerance" % n)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
