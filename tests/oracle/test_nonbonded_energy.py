#!/usr/bin/env python3
"""Van der Waals and electrostatic energies and gradients of a real protein.

The protein fixture (1hpv protease with hydrogens, 3128 atoms, amber99sbildn
charges and Lennard-Jones parameters) is evaluated by zeb with every kernel
the non-bonded options select: potential shift, RDIElectric switching,
force shifting with exponents 1, 4 and 2, truncation, the repulsive
potential in two exponent settings and the attractive-repulsive potential.
Each result must equal, to 1e-9 relative:
  - a numpy evaluation of the same formulas over the pairs within CUTNB
    (scipy cKDTree) minus the exclusions of the bond graph, and the 1-4
    pairs of the bond graph with their own parameters and E14Fac;
  - for the standard kernels, OpenMM 7.7's Reference platform with
    CustomNonbondedForce and CustomBondForce carrying the same expressions
    (exclusions and 1-4 pairs from the bond graph, kcal -> kJ x 4.184,
    Angstrom -> nm), whose forces come from its own symbolic derivatives.
zeb's state is dumped in-process by the energy unit-test binary.
"""
import argparse
import os
import sys

try:
    import numpy as np
    import scipy  # noqa: F401
except ImportError:  # the Debian interpreter carries numpy and scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nonbonded_ref as ref  # noqa: E402

TOL = 1e-9

# name, NBONds words, reference kind, options for the reference
CASES = [
    ("shift", "", "shift", {}),
    ("shift-8A", "cutnb=9 ctofnb=8 ctonnb=7 eps=2 e14fac=0.8333", "shift",
     dict(cutnb=9.0, ctofnb=8.0, ctonnb=7.0, eps=2.0, e14fac=0.8333)),
    ("rdie-switch", "rdie switch", "rdie", {}),
    ("fshift-1", "shfo bshfo=1", "fshift", dict(bshfo=1.0)),
    ("fshift-4", "shfo bshfo=4", "fshift", dict(bshfo=4.0)),
    ("fshift-2", "shfo bshfo=2 e14fac=0.5", "fshift", dict(bshfo=2.0, e14fac=0.5)),
    ("trunc", "switch trunc cutnb=7", "trunc", dict(cutnb=7.0)),
    ("repel-2-2", "repel=0.9", "repel", dict(repel=0.9)),
    ("repel-1-4", "repel=0.95 irexp=1 rexp=4 rcon=20", "repel", dict(repel=0.95, irexp=1, rexp=4, rcon=20.0)),
    ("attract", "repel=0.8 ratt=1.6 depth=0.7 rcon=50", "attract",
     dict(repel=0.8, ratt=1.6, depth=0.7, rcon=50.0)),
]


def openmm_energies(p, kind, o, one4):
    """(vdw, elec, gradient) from OpenMM's Reference platform."""
    import openmm as mm
    import openmm.unit as u

    on, off = o["ctonnb"] ** 2, o["ctofnb"] ** 2
    # Lepton reads a definition's variables from the definitions after it.
    common = ("S = (%r-sc)^2*(%r+2*sc-3*%r)/%r; sc = min(max(s,%r),%r); elj = A/s^6 - B/s^3; rho = sqrt(s); "
              "g = max(0, 1 - s/%r); s = max(R^2, (%r*rmin)^2); R = 10*r"
              % (off, off, on, (off - on) ** 3, on, off, off, o["inhibit"]))
    if kind == "shift":
        vdw, elec = "S*elj", "qq/rho*g^2"
    elif kind == "rdie":
        vdw, elec = "S*elj", "S*qq/s"
    elif kind == "fshift":
        b, R = o["bshfo"], o["ctofnb"]
        vdw = "S*elj"
        elec = "step(%r-rho)*qq*(1/rho - %r + rho^%r/%r)" % (R, (1 + b) / (b * R), b, b * R ** (1 + b))
    elif kind == "trunc":
        vdw, elec = "elj", "qq/rho"
    elif kind == "repel":
        K, pw, c = o["rcon"], o["rexp"], o["repel"]
        if o["irexp"] == 2:
            vdw = "%r*max(0, (%r*rmin)^2 - s)^%d" % (K, c, pw)
        else:
            vdw = "%r*max(0, %r*rmin - max(R, %r*rmin))^%d" % (K, c, o["inhibit"], pw)
        elec = "0*qq"
    elif kind == "attract":
        K, D = o["rcon"], o["depth"]
        # Core inside rr, well out to ra (true distance, no floor); no pair without both coefficients.
        vdw = ("select(step(A*B-1e-300), step(rr-R)*%r*(rr^2-R^2)^2"
               " + (1-step(rr-R))*step(ra-R)*(-%r*well*(w^2-(R-rm6)^2)^2/w^4), 0);"
               " w = select(step(rm6-R), rm6-rr, ra-rm6); rr = %r*rm6; ra = %r*rm6;"
               " rm6 = 2^(1/6)*(A/B)^(1/6); well = B^2/(4*A)" % (K, D, o["repel"], o["repel"] * o["ratt"]))
        elec = "0*qq"
    else:
        return None

    pair_params = ("A = 4*eij*sij^12; B = 4*eij*sij^6; rmin = (sg1+sg2)*%r; eij = sqrt(ep1*ep2); "
                   "sij = 0.5*(sg1+sg2); qq = %r*q1*q2" % (ref.F56, ref.COULOMB / o["eps"]))
    system = mm.System()
    for _ in range(p.n):
        system.addParticle(1.0)
    ex, _ = p.exclusion_sets(o["nbxmod"])
    cutoff = o["cutnb"] / 10.0
    def expression(body, *defs):
        main, _, extra = body.partition(";")
        return "; ".join(["4.184*(%s)" % main] + ([extra] if extra else []) + list(defs))

    for group, body in ((1, vdw), (2, elec)):
        f = mm.CustomNonbondedForce(expression(body, common, pair_params))
        for name in ("q", "sg", "ep"):
            f.addPerParticleParameter(name)
        for a in range(p.n):
            f.addParticle([p.charge[a], p.sig[a], p.eps[a]])
        for a, b in ex:
            f.addExclusion(a, b)
        f.setNonbondedMethod(mm.CustomNonbondedForce.CutoffNonPeriodic)
        f.setCutoffDistance(cutoff)
        f.setForceGroup(group)
        system.addForce(f)
    if one4:
        ij = np.array(sorted(one4))
        A, B, rmin = p.tables(ij[:, 0], ij[:, 1], fourteen=True)
        qq = ref.COULOMB * p.charge[ij[:, 0]] * p.charge[ij[:, 1]] / o["eps"] * o["e14fac"]
        for group, body in ((3, vdw), (4, elec)):
            f = mm.CustomBondForce(expression(body, common))
            for name in ("A", "B", "rmin", "qq"):
                f.addPerBondParameter(name)
            for k, (a, b) in enumerate(ij):
                f.addBond(int(a), int(b), [A[k], B[k], rmin[k], qq[k]])
            f.setForceGroup(group)
            system.addForce(f)
    ctx = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("Reference"))
    ctx.setPositions(p.xyz * 0.1)

    def energy(groups):
        st = ctx.getState(getEnergy=True, groups=groups)
        return st.getPotentialEnergy().value_in_unit(u.kilojoule_per_mole) / 4.184

    forces = ctx.getState(getForces=True).getForces(asNumpy=True).value_in_unit(u.kilojoule_per_mole / u.nanometer)
    return energy({1, 3}), energy({2, 4}), -np.asarray(forces) / 41.84


def compare(label, case, got, want):
    (gv, ge, gg), (wv, we, wg) = got, want
    worst = 0.0
    for what, a, b in (("E(VDW)", gv, wv), ("E(ELEC)", ge, we)):
        rel = abs(a - b) / max(abs(b), 1e-30)
        worst = max(worst, rel)
        if rel > TOL:
            sys.exit("%s %s: %s %.15g against %.15g (relative %.3g)" % (case, label, what, a, b, rel))
    scale = np.sqrt((wg ** 2).mean())
    dg = np.abs(gg - wg).max() / scale
    if dg > TOL:
        k = np.unravel_index(np.abs(gg - wg).argmax(), gg.shape)
        sys.exit("%s %s: gradient of atom %d differs: %r against %r (%.3g of the r.m.s. gradient)"
                 % (case, label, k[0] + 1, gg[k[0]], wg[k[0]], dg))
    return max(worst, dg)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    p = ref.Protein(a.root)
    try:
        import openmm  # noqa: F401
        have_openmm = True
    except ImportError:
        have_openmm = False
        print("OpenMM not available: numpy reference only")

    ex_cache = {}
    for name, words, kind, extra in CASES:
        o = ref.options(**extra)
        script = p.load_script() + "parameter nbonds %s end end\nenergy end\n" % words
        vdw, elec, grad, lists = ref.run_dump(a.zeb, a.work, script, name)
        if o["nbxmod"] not in ex_cache:
            ex_cache[o["nbxmod"]] = p.exclusion_sets(o["nbxmod"])
        ex, one4 = ex_cache[o["nbxmod"]]
        intra = ref.intra_pairs(p, o["cutnb"], ex)
        if lists["INTRA"] != intra:
            sys.exit("%s: intra list differs from the cKDTree pairs (%d extra, %d missing)"
                     % (name, len(lists["INTRA"] - intra), len(intra - lists["INTRA"])))
        worst = compare("numpy", name, (vdw, elec, grad), ref.reference(p, kind, o, intra, one4))
        line = "%-12s E(VDW)=%14.6f E(ELEC)=%14.6f  numpy %.2g" % (name, vdw, elec, worst)
        if have_openmm:
            omm = openmm_energies(p, kind, o, one4)
            if omm is not None:
                line += "  OpenMM %.2g" % compare("OpenMM", name, (vdw, elec, grad), omm)
        print(line)
    print("non-bonded energies and gradients agree for %d kernel settings" % len(CASES))
    real_force_field(a, have_openmm)


# The protein as the force field of data/forcefield builds it (SEGMent from
# the prepared PDB file, waters included): zeb writes its PSF and
# coordinates, which the reference reads with the parameter file.
REAL_CASES = [
    ("ff-shift-8A", "cutnb=9 ctofnb=8 ctonnb=7", "shift", dict(cutnb=9.0, ctofnb=8.0, ctonnb=7.0)),
    ("ff-fshift-1", "cutnb=9 ctofnb=8 ctonnb=7 shfo bshfo=1", "fshift", dict(cutnb=9.0, ctofnb=8.0, ctonnb=7.0)),
    ("ff-rdie", "rdie switch", "rdie", {}),
    ("ff-trunc", "switch truncation cutnb=10", "trunc", dict(cutnb=10.0)),
]


def real_force_field(a, have_openmm):
    p = ref.forcefield_protein(a.zeb, a.root, a.work)
    if p is None:
        print("data/forcefield missing: real force field cases skipped")
        return
    ex, one4 = p.exclusion_sets(5)
    for name, words, kind, extra in REAL_CASES:
        o = ref.options(e14fac=1.0 / 1.2, **extra)   # the force field's: AMBER's 1/1.2
        script = p.load_script() + "parameter nbonds %s end end\nenergy end\n" % words
        vdw, elec, grad, lists = ref.run_dump(a.zeb, a.work, script, name)
        intra = ref.intra_pairs(p, o["cutnb"], ex)
        if lists["INTRA"] != intra or lists["ONE4"] != one4 or lists["EXCL"] != ex:
            sys.exit("%s: the lists differ from the bond graph and the k-d tree" % name)
        want = ref.reference(p, kind, o, intra, one4)
        worst = compare("numpy", name, (vdw, elec, grad), want)
        line = "%-12s %d atoms  E(VDW)=%.12f E(ELEC)=%.12f  numpy %.2g" % (name, p.n, want[0], want[1], worst)
        if have_openmm:
            line += "  OpenMM %.2g" % compare("OpenMM", name, (vdw, elec, grad), openmm_energies(p, kind, o, one4))
        print(line)


if __name__ == "__main__":
    main()
