#!/usr/bin/python3
"""OpenMM's time for a phi-psi surface on the protease: a CMAPTorsionForce
with one 36 x 36 map (tests/data/nmr/rama_grids.tbl's PHIPSI energies) on
every residue of data/proteins/1hpv.pdb that has phi and psi, the same pairs
as BM_RamaEnergy/2 of bench_dbterms.cpp, on the CPU platform with one thread.
CMAP interpolates bicubically, so it does somewhat more per restraint than
the multilinear RAMA term; a user with a 2-D surface would take it instead.
The call's own cost is timed beside it, on a map without torsions.

  /usr/bin/python3 bench/bench_dbterms_openmm.py [repeats]
"""
import math
import os
import sys

import openmm as mm
import openmm.app as app

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "data", "nmr"))
from bench_nonbonded_openmm import timed  # noqa: E402
from make_dbgrids import e_phipsi  # noqa: E402


def phi_psi(topology):
    """(phi, psi) atom quadruples of every residue that has both, 0-based."""
    out = []
    for chain in topology.chains():
        res = list(chain.residues())
        for k in range(1, len(res) - 1):
            a = {x.name: x.index for x in res[k].atoms()}
            c_prev = {x.name: x.index for x in res[k - 1].atoms()}.get("C")
            n_next = {x.name: x.index for x in res[k + 1].atoms()}.get("N")
            if None in (c_prev, n_next) or not all(n in a for n in ("N", "CA", "C")):
                continue
            out.append(((c_prev, a["N"], a["CA"], a["C"]), (a["N"], a["CA"], a["C"], n_next)))
    return out


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    pdb = app.PDBFile(os.path.join(ROOT, "data", "proteins", "1hpv.pdb"))
    pairs = phi_psi(pdb.topology)
    s = mm.System()
    for _ in range(pdb.topology.getNumAtoms()):
        s.addParticle(1.0)
    cmap = mm.CMAPTorsionForce()
    # The map runs from -180 degrees in both angles, phi fastest.
    size = 36
    energies = [e_phipsi(-180.0 + 10.0 * i, -180.0 + 10.0 * j) * 4.184 for j in range(size) for i in range(size)]
    m = cmap.addMap(size, energies)
    for p, q in pairs:
        cmap.addTorsion(m, *p, *q)
    s.addForce(cmap)
    print("%d atoms, %d phi-psi pairs" % (pdb.topology.getNumAtoms(), len(pairs)))
    empty = mm.System()
    for _ in range(pdb.topology.getNumAtoms()):
        empty.addParticle(1.0)
    empty.addForce(mm.CMAPTorsionForce())
    base = timed(empty, pdb.positions, repeats)
    full = timed(s, pdb.positions, repeats)
    print("CMAP 36 x 36: %.1f us per energy and forces (%.1f us of it the same call without torsions)"
          % (1e6 * full, 1e6 * base))


if __name__ == "__main__":
    main()
