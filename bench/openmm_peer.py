#!/usr/bin/python3
"""OpenMM's CPU platform (one thread) as the peer of the side-by-side benchmarks
of bench/bench_core.cpp: a process that reads one command a line on standard
input and answers one line on standard output, so that zeb and OpenMM are
timed in turn in the same run.

  load NAME PDB CUT     build the systems of the PDB file (amber99sbildn.xml and
                        tip3p.xml, no constraints, flexible water, no periodic
                        box) with a cut-off of CUT A, switched from CUT - 1 A
                        (OpenMM's cut-off electrostatics is a reaction field):
                        NAME/nb holds the non-bonded force alone, NAME/md every
                        force.  Answers "ok ATOMS".
  energy NAME N         N evaluations of the non-bonded energy and forces;
                        answers "ms T", T the time of one.
  step NAME N DT        N velocity-Verlet steps of DT ps of the whole system
                        (started at 300 K once); answers "ms T" per step.
  quit
"""
import sys
import time

import openmm as mm
import openmm.app as app
import openmm.unit as u

CONTEXTS = {}


def context(system, positions, dt=0.001):
    ctx = mm.Context(system, mm.VerletIntegrator(dt), mm.Platform.getPlatformByName("CPU"), {"Threads": "1"})
    ctx.setPositions(positions)
    return ctx


def load(name, pdb_path, cut):
    pdb = app.PDBFile(pdb_path)
    ff = app.ForceField("amber99sbildn.xml", "tip3p.xml")
    system = ff.createSystem(pdb.topology, nonbondedMethod=app.CutoffNonPeriodic,
                             nonbondedCutoff=cut / 10.0 * u.nanometer, constraints=None, rigidWater=False)
    for f in system.getForces():
        if isinstance(f, mm.NonbondedForce):
            f.setUseSwitchingFunction(True)
            f.setSwitchingDistance((cut - 1.0) / 10.0 * u.nanometer)
    CONTEXTS[name + "/md"] = context(system, pdb.positions)
    CONTEXTS[name + "/md"].setVelocitiesToTemperature(300 * u.kelvin, 11)
    nb = mm.XmlSerializer.deserialize(mm.XmlSerializer.serialize(system))
    for k in reversed(range(nb.getNumForces())):
        if not isinstance(nb.getForce(k), mm.NonbondedForce):
            nb.removeForce(k)
    CONTEXTS[name + "/nb"] = context(nb, pdb.positions)
    for _ in range(3):
        CONTEXTS[name + "/nb"].getState(getEnergy=True, getForces=True)
    return system.getNumParticles()


def energy(name, n):
    ctx = CONTEXTS[name + "/nb"]
    t = time.perf_counter()
    for _ in range(n):
        ctx.getState(getEnergy=True, getForces=True)
    return (time.perf_counter() - t) / n


def step(name, n, dt):
    ctx = CONTEXTS[name + "/md"]
    integ = ctx.getIntegrator()
    integ.setStepSize(dt)
    t = time.perf_counter()
    integ.step(n)
    ctx.getState(getEnergy=True)
    return (time.perf_counter() - t) / n


def main():
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        try:
            if w[0] == "quit":
                break
            if w[0] == "load":
                print("ok %d" % load(w[1], w[2], float(w[3])), flush=True)
            elif w[0] == "energy":
                print("ms %.6f" % (1e3 * energy(w[1], int(w[2]))), flush=True)
            elif w[0] == "step":
                print("ms %.6f" % (1e3 * step(w[1], int(w[2]), float(w[3]))), flush=True)
            else:
                print("error unknown command", flush=True)
        except Exception as e:  # the benchmark goes on without its peer
            print("error %s" % str(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
