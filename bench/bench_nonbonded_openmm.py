#!/usr/bin/python3
"""OpenMM's time for the evaluation of bench_nonbonded.cpp: the van der Waals and
electrostatic energy and forces of data/proteins/1hpv.pdb (3,368 atoms with
waters) with amber99sbildn.xml and tip3p.xml at an 8 A cut-off, on the CPU
platform with one thread.

  /usr/bin/python3 bench/bench_nonbonded_openmm.py [repeats]

NonbondedForce: OpenMM's own cut-off scheme (switching the Lennard-Jones term
from 7 A, reaction-field electrostatics), its fast path.  CustomNonbondedForce:
the expression zeb evaluates by default (switched Lennard-Jones from 7 to 8 A,
shifted electrostatics), with the force field's exclusions and the 1-4 pairs
left to a CustomBondForce; the same evaluation, not OpenMM's fast path.
"""
import os
import sys
import time

import openmm as mm
import openmm.app as app
import openmm.unit as u

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def timed(system, positions, repeats):
    ctx = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"), {"Threads": "1"})
    ctx.setPositions(positions)
    for _ in range(5):
        ctx.getState(getEnergy=True, getForces=True)
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(20):
            ctx.getState(getEnergy=True, getForces=True)
        best = min(best, (time.perf_counter() - t) / 20)
    return best


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    pdb = app.PDBFile(os.path.join(ROOT, "data", "proteins", "1hpv.pdb"))
    ff = app.ForceField("amber99sbildn.xml", "tip3p.xml")
    system = ff.createSystem(pdb.topology, nonbondedMethod=app.CutoffNonPeriodic, nonbondedCutoff=0.8 * u.nanometer,
                             constraints=None, rigidWater=False)
    nb = [f for f in system.getForces() if isinstance(f, mm.NonbondedForce)][0]
    for k in reversed(range(system.getNumForces())):
        if not isinstance(system.getForce(k), mm.NonbondedForce):
            system.removeForce(k)
    nb.setUseSwitchingFunction(True)
    nb.setSwitchingDistance(0.7 * u.nanometer)
    n = system.getNumParticles()
    print("%d atoms" % n)
    print("NonbondedForce:       %.2f ms per energy and forces" % (1e3 * timed(system, pdb.positions, repeats)))

    # The same terms as zeb's default kernel, in kJ/mol and nm.
    custom = mm.System()
    for _ in range(n):
        custom.addParticle(1.0)
    on, off = 0.7 ** 2, 0.8 ** 2
    expr = ("4.184*(S*(A/s^6 - B/s^3)) + 138.935456*q1*q2/sqrt(s)*g^2*(332.0636/332.0637);"
            "S = (%r-sc)^2*(%r+2*sc-3*%r)/%r; sc = min(max(s,%r),%r); g = max(0, 1-s/%r);"
            "s = max(r^2, (0.25*rmin)^2); A = 4*eij*sij^12/4.184; B = 4*eij*sij^6/4.184;"
            "rmin = 2^(1/6)*sij; eij = sqrt(e1*e2); sij = 0.5*(s1+s2)" % (off, off, on, (off - on) ** 3, on, off, off))
    f = mm.CustomNonbondedForce(expr)
    for name in ("q", "s", "e"):
        f.addPerParticleParameter(name)
    for k in range(n):
        q, s, e = nb.getParticleParameters(k)
        f.addParticle([q.value_in_unit(u.elementary_charge), s.value_in_unit(u.nanometer),
                       e.value_in_unit(u.kilojoule_per_mole)])
    bonds = mm.CustomBondForce("138.935456*qq/r")
    bonds.addPerBondParameter("qq")
    for k in range(nb.getNumExceptions()):
        i, j, qq, s, e = nb.getExceptionParameters(k)
        f.addExclusion(i, j)
        if qq.value_in_unit(u.elementary_charge ** 2) != 0.0:
            bonds.addBond(i, j, [qq.value_in_unit(u.elementary_charge ** 2)])
    f.setNonbondedMethod(mm.CustomNonbondedForce.CutoffNonPeriodic)
    f.setCutoffDistance(0.8)
    custom.addForce(f)
    custom.addForce(bonds)
    print("CustomNonbondedForce: %.2f ms per energy and forces" % (1e3 * timed(custom, pdb.positions, repeats)))


if __name__ == "__main__":
    main()
