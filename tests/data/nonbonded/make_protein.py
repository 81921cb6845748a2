#!/usr/bin/python3
"""Write the protein fixture of the non-bonded tests from tests/data/pdb/1hpv.pdb.

  /usr/bin/python3 make_protein.py            (writes protein.psf, .pdb, .par here)

HIV-1 protease without its inhibitor and waters, hydrogens added by OpenMM's
Modeller for amber99sbildn.xml; charges and Lennard-Jones parameters are the
force field's.  One non-bonded type per distinct (sigma, epsilon), named
L01, L02, ...; the 1-4 values are epsilon/2 and the same sigma, so that the
1-4 tables carry the force field's 1-4 scaling.  One group per residue.  A few
explicit exclusions (some of them bonded pairs already, some close non-bonded
pairs) exercise the exclusion modes.  Only bonds are written: the tests
evaluate the non-bonded terms.
"""
import os
import sys

import openmm.app as app
import openmm.unit as u

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "pdb", "1hpv.pdb")


def main():
    pdb = app.PDBFile(SOURCE)
    ff = app.ForceField("amber99sbildn.xml")
    m = app.Modeller(pdb.topology, pdb.positions)
    m.delete([r for r in m.topology.residues() if r.name not in app.PDBFile._standardResidues or r.name == "HOH"])
    m.addHydrogens(ff)
    system = ff.createSystem(m.topology)
    nb = [f for f in system.getForces() if f.__class__.__name__ == "NonbondedForce"][0]
    atoms = list(m.topology.atoms())
    pos = m.positions.value_in_unit(u.angstrom)

    types = {}
    rows = []
    for k, a in enumerate(atoms):
        q, sig, eps = nb.getParticleParameters(k)
        q = q.value_in_unit(u.elementary_charge)
        sig = round(sig.value_in_unit(u.angstrom), 6)
        eps = round(eps.value_in_unit(u.kilocalorie_per_mole), 6)
        key = (sig, eps)
        if key not in types:
            types[key] = "L%02d" % (len(types) + 1)
        res = a.residue
        rows.append((a, res, q, types[key], a.element.mass.value_in_unit(u.dalton)))

    bonds = sorted((min(b[0].index, b[1].index) + 1, max(b[0].index, b[1].index) + 1) for b in m.topology.bonds())

    # Explicit exclusions: three bonded pairs again and the closest non-bonded
    # pairs of a few atoms (deterministic).
    import math
    bonded = set(bonds)
    inb = list(bonds[:3])
    for i in (10, 500, 1500, 2500):
        best = None
        for j in range(len(atoms)):
            if j == i or (min(i, j) + 1, max(i, j) + 1) in bonded:
                continue
            d = math.dist(pos[i], pos[j])
            if 2.5 < d < 4.0 and (best is None or d < best[0]):
                best = (d, j)
        inb.append((min(i, best[1]) + 1, max(i, best[1]) + 1))
    per_atom = {}
    for a, b in inb:
        per_atom.setdefault(a, []).append(b)

    def res_id(res):
        return res.id.strip()

    with open(os.path.join(HERE, "protein.psf"), "w") as f:
        f.write("PSF \n\n       1 !NTITLE\n REMARKS 1hpv protease with hydrogens (make_protein.py)\n\n")
        f.write("%8d !NATOM\n" % len(rows))
        for k, (a, res, q, t, mass) in enumerate(rows):
            f.write("%8d %-4s %-4s %-4s %-4s %-4s %14.6f%14.6f%8d\n"
                    % (k + 1, res.chain.id, res_id(res), res.name, a.name, t, q, mass, 0))
        f.write("\n%8d !NBOND: bonds\n" % len(bonds))
        flat = [x for b in bonds for x in b]
        for s in range(0, len(flat), 8):
            f.write("".join("%8d" % x for x in flat[s:s + 8]) + "\n")
        for title in ("!NTHETA: angles", "!NPHI: dihedrals", "!NIMPHI: impropers", "!NDON: donors",
                      "!NACC: acceptors"):
            f.write("\n%8d %s\n\n" % (0, title))
        f.write("\n%8d !NNB\n" % len(inb))
        flat = [b for a in sorted(per_atom) for b in sorted(per_atom[a])]
        for s in range(0, len(flat), 8):
            f.write("".join("%8d" % x for x in flat[s:s + 8]) + "\n")
        iblo, count = [], 0
        for i in range(1, len(rows) + 1):
            count += len(per_atom.get(i, []))
            iblo.append(count)
        for s in range(0, len(iblo), 8):
            f.write("".join("%8d" % x for x in iblo[s:s + 8]) + "\n")
        bases, last = [], None
        for k, (a, res, *_rest) in enumerate(rows):
            if res is not last:
                bases.append(k)
                last = res
        f.write("\n%8d%8d !NGRP\n" % (len(bases), 0))
        flat = [x for b in bases for x in (b, 0, 0)]
        for s in range(0, len(flat), 9):
            f.write("".join("%8d" % x for x in flat[s:s + 9]) + "\n")

    with open(os.path.join(HERE, "protein.par"), "w") as f:
        f.write("remarks Lennard-Jones types of protein.psf: eps sigma eps14 sigma14 (make_protein.py)\n")
        for (sig, eps), name in types.items():
            f.write("nonbonded %-4s %.8g %.8g %.8g %.8g\n" % (name, eps, sig, eps / 2, sig))

    with open(os.path.join(HERE, "protein.pdb"), "w") as f:
        f.write("REMARK 1hpv protease with hydrogens (make_protein.py)\n")
        for k, (a, res, *_rest) in enumerate(rows):
            name = a.name if len(a.name) == 4 else " " + a.name
            x, y, z = pos[k]
            f.write("ATOM  %5d %-4s %-3s %1s%4s    %8.3f%8.3f%8.3f  1.00  0.00\n"
                    % (k + 1, name, res.name, res.chain.id, res_id(res), x, y, z))
        f.write("END\n")
    print("%d atoms, %d bonds, %d types, %d groups" % (len(rows), len(bonds), len(types), len(bases)))


if __name__ == "__main__":
    sys.exit(main())
