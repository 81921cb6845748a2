#!/usr/bin/python3
"""OpenMM's time for the evaluations of bench_couplings.cpp: the same 2,000
coupling restraints of each kind on the protease (tests/data/coor/1hpv.mtf with
tests/data/pdb/1hpv.pdb), written as custom forces, on the CPU platform with
one thread.

  /usr/bin/python3 bench/bench_couplings_openmm.py [repeats]

COUP: a CustomTorsionForce for each of the HARMonic and SQUAre classes (the
Karplus curve of the dihedral) and a CustomCompoundBondForce of eight
particles for the MULTiple class.  ONEB: a CustomCompoundBondForce of eight
particles with the curve of the two dihedrals, square well and harmonic.
"""
import os
import sys

import openmm as mm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
from bench_nonbonded_openmm import timed  # noqa: E402
from restraint_common import Oracle  # noqa: E402
N_RESTRAINTS = 2000


def positions(pdb):
    return [mm.Vec3(float(l[30:38]) / 10, float(l[38:46]) / 10, float(l[46:54]) / 10)
            for l in open(pdb, encoding="latin-1") if l.startswith(("ATOM", "HETATM"))]


def backbone(atoms):
    """phi and psi of every residue that has both, in atom order of the CA (0-based atoms)."""
    index = {(s, r, n): k for k, (s, r, n) in enumerate(atoms)}
    phi, psi = [], []
    for k, (s, r, n) in enumerate(atoms):
        if n != "CA":
            continue
        prev, nxt = str(int(r) - 1), str(int(r) + 1)
        q = [index.get((s, prev, "C")), index.get((s, r, "N")), k, index.get((s, r, "C")), index.get((s, nxt, "N"))]
        if None not in q:
            phi.append((q[0], q[1], q[2], q[3]))
            psi.append((q[1], q[2], q[3], q[4]))
    return phi, psi


KARPLUS = "A*cos(theta+d)^2 + B*cos(theta+d) + C"


def coup_system(n, phi):
    s = mm.System()
    for _ in range(n):
        s.addParticle(1.0)
    harm = mm.CustomTorsionForce("k*(%s - J)^2; A=6.98; B=-1.38; C=1.72; d=-1.0471975511966" % KARPLUS)
    squa = mm.CustomTorsionForce("k*step(w)*w; w=(%s - J)^2 - e^2; A=6.98; B=-1.38; C=1.72; d=-1.0471975511966"
                                 % KARPLUS)
    for f, names in ((harm, ("k", "J")), (squa, ("k", "J", "e"))):
        for p in names:
            f.addPerTorsionParameter(p)
    j1 = "(A*cos(t1+d)^2 + B*cos(t1+d) + C)"
    j2 = "(A*cos(t2+d)^2 + B*cos(t2+d) + C)"
    mult = mm.CustomCompoundBondForce(
        8, "k1*S^2 + select(step(adc-ado), k1*u^2, select(step(adc-ado/2), k1*k2*u^2, k1*k2*(dob^2/2-dc^2)));"
           "S=%s+%s-jo1-jo2; u=adc-ado; adc=abs(dc); ado=abs(dob); dc=%s-%s; dob=jo1-jo2;"
           "t1=dihedral(p1,p2,p3,p4); t2=dihedral(p5,p6,p7,p8); A=6.98; B=-1.38; C=1.72; d=-1.0471975511966"
           % (j1, j2, j1, j2))
    for p in ("k1", "k2", "jo1", "jo2"):
        mult.addPerBondParameter(p)
    nb = len(phi)
    for c in range(3):
        count = N_RESTRAINTS - 2 * 700 if c == 2 else 700
        for k in range(count):
            r = (k + 700 * c) % (nb - 1)
            j = 4.0 + (k % 11) * 0.5
            if c == 0:
                harm.addTorsion(*phi[r], [1.0, j])
            elif c == 1:
                squa.addTorsion(*phi[r], [2.0, j, 0.4])
            else:
                mult.addBond(list(phi[r]) + list(phi[r + 1]), [1.5, 0.5, j, j - 2.0])
    for f in (harm, squa, mult):
        s.addForce(f)
    return s


def oneb_system(n, phi, psi, square):
    s = mm.System()
    for _ in range(n):
        s.addParticle(1.0)
    curve = ("A + B*sin(t2+q1) + C*cos(2*(t2+q2)) + D*cos(2*(t1+q3)) - J; A=140.3; B=1.4; C=-4.1; D=2.0;"
             "q1=2.4085543677521; q2=2.4085543677521; q3=0.5235987755983;"
             "t1=dihedral(p1,p2,p3,p4); t2=dihedral(p5,p6,p7,p8)")
    energy = "k*step(dj^2-e^2)*dj^2" if square else "k*dj^2"
    f = mm.CustomCompoundBondForce(8, energy + "; dj=" + curve)
    for p in ("k", "J", "e"):
        f.addPerBondParameter(p)
    nb = len(phi)
    for k in range(N_RESTRAINTS):
        r = k % nb
        f.addBond(list(phi[r]) + list(psi[r]), [50.0, 139.0 + (k % 9) * 0.6, 0.8])
    s.addForce(f)
    return s


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    atoms = [(a[0], a[1], a[3]) for a in Oracle._atoms(os.path.join(ROOT, "tests", "data", "coor", "1hpv.mtf"))]
    pos = positions(os.path.join(ROOT, "tests", "data", "pdb", "1hpv.pdb"))
    assert len(atoms) == len(pos)
    phi, psi = backbone(atoms)
    print("%d atoms, %d backbone residues, %d restraints of each kind" % (len(atoms), len(phi), N_RESTRAINTS))
    print("COUP (custom forces):           %.1f us per energy and forces"
          % (1e6 * timed(coup_system(len(atoms), phi), pos, repeats)))
    for square in (True, False):
        print("ONEB %s (custom force): %.1f us per energy and forces"
              % ("square well" if square else "harmonic   ", 1e6 * timed(oneb_system(len(atoms), phi, psi, square), pos,
                                                                      repeats)))


if __name__ == "__main__":
    main()
