#!/usr/bin/python3
"""Write a protein fixture for the dynamics tests: a tagged structure file,
a parameter file and a PDB coordinate file.

  make_fixture.py FILE.pdb STEM [--atoms N]

The protein chains of FILE.pdb (waters and other groups removed) get
hydrogens from OpenMM's Modeller and force-field terms from OpenMM's
amber99sbildn.xml with flexible TIP3P water; with --atoms N the nearest
crystal-free waters of a solvent box are kept until the system holds N atoms
(a water shell, no periodic box).  Chemical types are the force field's atom
classes ("*" written as "S"); bonds, angles and torsions become type-based
PARAmeter entries.  Where two torsions of the same four classes carry
different terms (residue-specific torsions), the first set is kept: the
fixture is a realistic energy surface for dynamics, not a force-field
conversion.

Energies follow this system's forms: bond kb (r - b0)^2, angle kt (t - t0)^2,
torsion k (1 + cos(n phi + delta)) with delta = -phase.
"""
import argparse
import math

import openmm
import openmm.app as app
import openmm.unit as u

STANDARD = {"ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET",
            "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"}
KJ = 4.184


def build(pdb_path, target):
    pdb = app.PDBFile(pdb_path)
    model = app.Modeller(pdb.topology, pdb.positions)
    model.delete([r for r in model.topology.residues() if r.name not in STANDARD])
    ff = app.ForceField("amber99sbildn.xml", "tip3p.xml")
    model.addHydrogens(ff)
    if target and target > model.topology.getNumAtoms():
        keep_protein = model.topology.getNumAtoms()
        model.addSolvent(ff, padding=1.2 * u.nanometer, model="tip3p")
        pos = model.positions.value_in_unit(u.angstrom)
        prot = [pos[a.index] for a in model.topology.atoms() if a.index < keep_protein]
        waters = [r for r in model.topology.residues() if r.name == "HOH"]
        # Distance of each water oxygen to the nearest protein atom, on a coarse grid.
        cell = 6.0
        grid = {}
        for p in prot:
            grid.setdefault(tuple(int(math.floor(c / cell)) for c in p), []).append(p)

        def nearest(o):
            key = tuple(int(math.floor(c / cell)) for c in o)
            best = 1e9
            for dx in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    for dz in (-1, 0, 1):
                        for p in grid.get((key[0] + dx, key[1] + dy, key[2] + dz), []):
                            best = min(best, sum((a - b) ** 2 for a, b in zip(o, p)))
            return best

        scored = []
        for w in waters:
            o = [a for a in w.atoms() if a.element.symbol == "O"][0]
            scored.append((nearest(pos[o.index]), w))
        scored.sort(key=lambda t: t[0])
        nkeep = (target - keep_protein) // 3
        drop = [w for _, w in scored[nkeep:]]
        model.delete(drop)
        model.delete([r for r in model.topology.residues() if r.name in ("NA", "CL")])
    system = ff.createSystem(model.topology, nonbondedMethod=app.NoCutoff, constraints=None, rigidWater=False)
    # Atom classes through OpenMM's own graph match of each residue to its template.
    from openmm.app.internal import compiled
    bonded = ff._buildBondedToAtomList(model.topology)
    classes = []
    for res, tmpl in zip(model.topology.residues(), ff.getMatchingTemplates(model.topology)):
        match = compiled.matchResidueToTemplate(res, tmpl, bonded, False, False)
        for a, t in zip(res.atoms(), match):
            classes.append(ff._atomTypes[tmpl.atoms[t].type].atomClass.replace("*", "S"))
    return model, system, classes


def write(stem, model, system, classes):
    atoms = list(model.topology.atoms())
    n = len(atoms)
    forces = {f.__class__.__name__: f for f in system.getForces()}
    nb = forces["NonbondedForce"]
    seg = {}
    for ch in model.topology.chains():
        rs = list(ch.residues())
        seg[ch.index] = "W" if rs and rs[0].name == "HOH" else chr(ord("A") + len([s for s in seg.values() if s != "W"]))
    resid = {}
    count = {}
    for r in model.topology.residues():
        s = seg[r.chain.index]
        count[s] = count.get(s, 0) + 1
        resid[r.index] = str(r.id) if s != "W" else str(count[s])

    bonds, angles, dihedrals, impropers = {}, {}, {}, {}
    blist, alist, dlist, ilist = [], [], [], []
    bf = forces["HarmonicBondForce"]
    for k in range(bf.getNumBonds()):
        i, j, r0, kk = bf.getBondParameters(k)
        key = tuple(sorted((classes[i], classes[j])))
        bonds.setdefault(key, (kk.value_in_unit(u.kilojoule_per_mole / u.nanometer ** 2) / 2 / KJ / 100,
                               r0.value_in_unit(u.angstrom)))
        blist.append((i, j))
    af = forces["HarmonicAngleForce"]
    for k in range(af.getNumAngles()):
        i, j, l, t0, kk = af.getAngleParameters(k)
        key = (classes[i], classes[j], classes[l])
        key = min(key, key[::-1])
        angles.setdefault(key, (kk.value_in_unit(u.kilojoule_per_mole / u.radian ** 2) / 2 / KJ,
                                math.degrees(t0.value_in_unit(u.radian))))
        alist.append((i, j, l))
    bonded = set()
    for i, j in blist:
        bonded.add((i, j))
        bonded.add((j, i))
    tf = forces["PeriodicTorsionForce"]
    terms = {}
    for k in range(tf.getNumTorsions()):
        i, j, l, m, per, phase, kk = tf.getTorsionParameters(k)
        proper = (i, j) in bonded and (j, l) in bonded and (l, m) in bonded
        terms.setdefault((proper, (i, j, l, m)), []).append(
            (kk.value_in_unit(u.kilojoule_per_mole) / KJ, per, -math.degrees(phase.value_in_unit(u.radian))))
    collisions = 0
    for (proper, quad), tl in terms.items():
        key = tuple(classes[a] for a in quad)
        if proper:
            key = min(key, key[::-1])
        table = dihedrals if proper else impropers
        if key not in table:
            table[key] = sorted(tl, key=lambda t: t[1])
        elif table[key] != sorted(tl, key=lambda t: t[1]):
            collisions += 1
        (dlist if proper else ilist).extend([quad] * len(table[key]))

    with open(stem + ".mtf", "w") as out:
        out.write("data_zeb_mtf\n\n_zeb_mtf.title\n; %d atoms: protein with hydrogens%s (amber99sbildn terms)\n;\n\n"
                  % (n, " and a water shell" if any(s == "W" for s in seg.values()) else ""))
        out.write("loop_\n" + "".join("_zeb_mtf_atom.%s\n" % f for f in (
            "id", "segment_id", "residue_id", "residue_name", "atom_name", "chemical_type", "charge", "atom_mass")))
        for a in atoms:
            q, sig, eps = nb.getParticleParameters(a.index)
            mass = system.getParticleMass(a.index).value_in_unit(u.dalton)
            out.write("%d '%s' '%s' '%s' '%s' '%s' %.6f %.4f\n" % (
                a.index + 1, seg[a.residue.chain.index], resid[a.residue.index], a.residue.name, a.name,
                classes[a.index], q.value_in_unit(u.elementary_charge), mass))
        out.write("-1 ' ' ' ' ' ' ' ' ' ' -1.00000 -1.00000\n\n")
        for tag, width, rows in (("bond", 2, blist), ("angle", 3, alist), ("dihedral", 4, dlist),
                                 ("improper", 4, ilist)):
            out.write("loop_\n" + "".join("_zeb_mtf_%s.id[%d]\n" % (tag, k + 1) for k in range(width)))
            for row in rows:
                out.write(" ".join(str(a + 1) for a in row) + "\n")
            out.write(" ".join(["-1"] * width) + "\n\n")
        out.write("loop_\n_zeb_mtf_explicit_nonbonded_exclusion.inb\n-1\n\n")
        out.write("loop_\n_zeb_mtf_explicit_nonbonded_exclusion.iblo\n" + "0\n" * n + "-1\n\n")
        out.write("loop_\n_zeb_mtf_group_linked_list.first_atom_id\n")
        for r in model.topology.residues():
            out.write("%d\n" % min(a.index for a in r.atoms()))
        out.write("-1\n")

    with open(stem + ".par", "w") as out:
        out.write("remarks amber99sbildn terms of the dynamics fixture (kcal/mol, A, degrees)\n")
        for (a, b), (kb, b0) in sorted(bonds.items()):
            out.write("bond %s %s %.4f %.4f\n" % (a, b, kb, b0))
        for (a, b, c), (kt, t0) in sorted(angles.items()):
            out.write("angle %s %s %s %.4f %.4f\n" % (a, b, c, kt, t0))
        for kind, table in (("dihedral", dihedrals), ("improper", impropers)):
            for key, tl in sorted(table.items()):
                if len(tl) == 1:
                    out.write("%s %s %.5f %d %.2f\n" % (kind, " ".join(key), *tl[0]))
                else:
                    out.write("%s %s mult %d %s\n" % (kind, " ".join(key), len(tl),
                                                       " ".join("%.5f %d %.2f" % t for t in tl)))
        seen = {}
        for a in atoms:
            q, sig, eps = nb.getParticleParameters(a.index)
            seen.setdefault(classes[a.index], (eps.value_in_unit(u.kilojoule_per_mole) / KJ,
                                               sig.value_in_unit(u.angstrom)))
        for c, (eps, sig) in sorted(seen.items()):
            out.write("nonbonded %s %.4f %.4f %.4f %.4f\n" % (c, eps, sig, eps / 2, sig))

    pos = model.positions.value_in_unit(u.angstrom)
    with open(stem + ".pdb", "w") as out:
        out.write("REMARK fixture coordinates\n")
        for a in atoms:
            s = seg[a.residue.chain.index]
            name = a.name if len(a.name) == 4 else " " + a.name
            x, y, z = pos[a.index]
            out.write("ATOM  %5d %-4s %-3s %1s%4s    %8.3f%8.3f%8.3f  1.00  0.00      %-4s\n" % (
                (a.index + 1) % 100000, name, a.residue.name[:3], " ", resid[a.residue.index][-4:], x, y, z, s))
        out.write("END\n")
    return collisions


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pdb")
    ap.add_argument("stem")
    ap.add_argument("--atoms", type=int, default=0)
    a = ap.parse_args()
    model, system, classes = build(a.pdb, a.atoms)
    collisions = write(a.stem, model, system, classes)
    print("%s: %d atoms, %d torsions with other terms than the first of their classes"
          % (a.stem, model.topology.getNumAtoms(), collisions))


if __name__ == "__main__":
    main()
