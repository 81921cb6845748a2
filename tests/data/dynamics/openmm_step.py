#!/usr/bin/python3
"""Time one step of OpenMM on the atoms of the dynamics benchmark, for comparison.

  openmm_step.py [PDB] [ATOMS]

Builds the same system as make_fixture.py (1hpv with hydrogens and a water
shell, 5000 atoms, amber99sbildn with flexible TIP3P water, no constraints),
then times velocity-Verlet steps of 0.5 fs on the CPU platform with one
thread: once with the bonded forces only and once with the non-bonded force
cut off at 12 A (switched from 10 A, no periodic box; OpenMM's cut-off
electrostatics is a reaction field).
"""
import os
import sys
import time

import openmm
import openmm.app as app
import openmm.unit as u

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_fixture import build  # noqa: E402


def time_steps(system, positions, nsteps=200):
    integ = openmm.VerletIntegrator(0.0005 * u.picoseconds)
    platform = openmm.Platform.getPlatformByName("CPU")
    ctx = openmm.Context(system, integ, platform, {"Threads": "1"})
    ctx.setPositions(positions)
    ctx.setVelocitiesToTemperature(300 * u.kelvin, 11)
    integ.step(10)
    t0 = time.perf_counter()
    integ.step(nsteps)
    ctx.getState(getEnergy=True)
    return (time.perf_counter() - t0) / nsteps * 1000.0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    pdb = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "pdb", "1hpv.pdb")
    atoms = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    model, _, _ = build(pdb, atoms)
    ff = app.ForceField("amber99sbildn.xml", "tip3p.xml")
    system = ff.createSystem(model.topology, nonbondedMethod=app.CutoffNonPeriodic,
                             nonbondedCutoff=1.2 * u.nanometer, constraints=None, rigidWater=False)
    for f in system.getForces():
        if isinstance(f, openmm.NonbondedForce):
            f.setUseSwitchingFunction(True)
            f.setSwitchingDistance(1.0 * u.nanometer)
    full = time_steps(system, model.positions)
    for k in reversed(range(system.getNumForces())):
        if isinstance(system.getForce(k), openmm.NonbondedForce):
            system.removeForce(k)
    bonded = time_steps(system, model.positions)
    print("atoms %d  OpenMM %s CPU, 1 thread: bonded only %.3f ms/step, with non-bonded (12 A cut-off) %.3f ms/step"
          % (model.topology.getNumAtoms(), openmm.__version__, bonded, full))


if __name__ == "__main__":
    main()
