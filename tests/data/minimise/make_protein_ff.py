#!/usr/bin/python3
"""Write a protein fixture for the minimiser tests: a structure with bonds,
angles, dihedrals and impropers, a matching parameter file and the
coordinates, from a PDB file that carries hydrogens.

  make_protein_ff.py FILE.pdb STEM [CHAIN FIRST LAST]

writes STEM.mtf, STEM.par and STEM.pdb; with CHAIN FIRST LAST only the
residues FIRST to LAST of that chain are kept (a small molecule).  Only ATOM records and ACE caps are
kept (the first alternate location of each atom, waters and ligands
dropped).  Bonds come from distances (covalent radii + 0.35 A; a hydrogen
keeps its nearest partner only).  Chemical types are the element and the
number of bonded partners (C4, C3, N3, O1, ...; hydrogens by their partner:
HC, HN, HO, HS).  The force field is generic and deliberately simple:

  bonds       kb 340 (to hydrogen) or 400, b0 = mean observed length of the type pair
  angles      kt 35 (with a hydrogen) or 50, t0 = mean observed angle of the type triple
  dihedrals   X-a-b-X: 2.0 kcal, n 2, 180 between two three-connected atoms,
              else 0.2 kcal, n 3, 0
  impropers   one per three-connected C or N (centre first), 40 kcal, harmonic about 0
  nonbonded   element values (used only when the non-bonded terms are on)

so the starting structure has a few hundred kcal/mol of strain and a
well-defined minimum.  Charges are zero.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "coor"))
from make_mtf import MASS, element, esc, residue_id  # noqa: E402

RADIUS = {"H": 0.31, "C": 0.76, "N": 0.71, "O": 0.66, "S": 1.05}
NONB = {"C": (0.086, 3.40), "N": (0.17, 3.25), "O": (0.21, 2.96), "S": (0.25, 3.56), "H": (0.0157, 2.47)}


def read_atoms(path, part=None):
    seen = set()
    rows = []
    for raw in open(path, encoding="latin-1"):
        line = raw.rstrip("\n").ljust(80)
        if not (line.startswith("ATOM") or (line.startswith("HETATM") and line[17:20] == "ACE")):
            continue
        chain = line[21]
        seg = chain if chain != " " else line[72:76].rstrip()
        key = (seg, residue_id(line), line[17:21].strip(), line[12:16].strip())
        if part and (seg != part[0] or not part[1] <= int(key[1]) <= part[2]):
            continue
        if key in seen:
            continue
        seen.add(key)
        xyz = (float(line[30:38]), float(line[38:46]), float(line[46:54]))
        rows.append((key, element(line), xyz, line[:16] + " " + line[17:80]))
    return rows


def dist(a, b):
    return math.sqrt(sum((p - q) ** 2 for p, q in zip(a, b)))


def angle(a, b, c):
    u = [p - q for p, q in zip(a, b)]
    v = [p - q for p, q in zip(c, b)]
    cosv = sum(p * q for p, q in zip(u, v)) / math.sqrt(sum(p * p for p in u) * sum(q * q for q in v))
    return math.degrees(math.acos(max(-1.0, min(1.0, cosv))))


def find_bonds(rows):
    cell = 2.2
    grid = {}
    for i, r in enumerate(rows):
        k = tuple(int(math.floor(c / cell)) for c in r[2])
        grid.setdefault(k, []).append(i)
    cand = {}
    for i, r in enumerate(rows):
        k = tuple(int(math.floor(c / cell)) for c in r[2])
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for j in grid.get((k[0] + dx, k[1] + dy, k[2] + dz), []):
                        if j <= i:
                            continue
                        ei, ej = r[1], rows[j][1]
                        if ei == "H" and ej == "H":
                            continue
                        d = dist(r[2], rows[j][2])
                        if d < RADIUS.get(ei, 0.8) + RADIUS.get(ej, 0.8) + 0.35:
                            cand[(i, j)] = d
    # A hydrogen keeps its nearest partner only.
    best = {}
    for (i, j), d in cand.items():
        for h in (i, j):
            if rows[h][1] == "H" and (h not in best or d < cand[best[h]]):
                best[h] = (i, j)
    bonds = []
    for (i, j), d in sorted(cand.items()):
        if (rows[i][1] == "H" and best[i] != (i, j)) or (rows[j][1] == "H" and best[j] != (i, j)):
            continue
        bonds.append((i, j))
    return bonds


def main():
    src, stem = sys.argv[1], sys.argv[2]
    part = (sys.argv[3], int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else None
    rows = read_atoms(src, part)
    bonds = find_bonds(rows)
    nb = [[] for _ in rows]
    for i, j in bonds:
        nb[i].append(j)
        nb[j].append(i)
    types = []
    for i, r in enumerate(rows):
        e = r[1]
        if e == "H":
            partner = rows[nb[i][0]][1] if nb[i] else "C"
            types.append("H" + partner)
        else:
            types.append(e + str(len(nb[i])))
    angles = [(i, j, k) for j in range(len(rows)) for a, i in enumerate(nb[j]) for k in nb[j][a + 1:]]
    dihedrals = []
    for j, k in bonds:
        for i in nb[j]:
            if i == k:
                continue
            for m in nb[k]:
                if m == j or m == i:
                    continue
                dihedrals.append((i, j, k, m))
    impropers = [(c, *nb[c]) for c in range(len(rows)) if types[c] in ("C3", "N3")]

    with open(stem + ".mtf", "w") as fh:
        fh.write("data_zeb_mtf\n\n_zeb_mtf.title\n; protein fixture from %s\n;\n\n" % os.path.basename(src))
        fh.write("loop_\n")
        for tag in ("id", "segment_id", "residue_id", "residue_name", "atom_name", "chemical_type", "charge",
                    "atom_mass"):
            fh.write("_zeb_mtf_atom.%s\n" % tag)
        for k, (key, e, _, _) in enumerate(rows, 1):
            seg, res, rn, name = key
            fh.write("%d '%s' '%s' '%s' '%s' '%s' 0.00000 %.4f\n" % (k, esc(seg), esc(res), esc(rn), esc(name),
                                                                    types[k - 1], MASS[e]))
        fh.write("-1 ' ' ' ' ' ' ' ' ' ' -1.00000 -1.00000\n\n")
        for name, n, lst in (("bond", 2, bonds), ("angle", 3, angles), ("dihedral", 4, dihedrals),
                             ("improper", 4, impropers)):
            fh.write("loop_\n")
            for k in range(1, n + 1):
                fh.write("_zeb_mtf_%s.id[%d]\n" % (name, k))
            for t in lst:
                fh.write(" ".join(str(a + 1) for a in t) + "\n")
            fh.write(" ".join(["-1"] * n) + "\n\n")
        fh.write("loop_\n_zeb_mtf_explicit_nonbonded_exclusion.inb\n-1\n\n")
        fh.write("loop_\n_zeb_mtf_explicit_nonbonded_exclusion.iblo\n")
        fh.write("0\n" * len(rows))
        fh.write("-1\n\n")
        fh.write("loop_\n_zeb_mtf_group_linked_list.first_atom_id\n")
        for k in range(len(rows)):
            fh.write("%d\n" % k)
        fh.write("-1\n\n")

    def canon(ts):
        return min(tuple(ts), tuple(reversed(ts)))

    bstat, astat = {}, {}
    for i, j in bonds:
        bstat.setdefault(canon((types[i], types[j])), []).append(dist(rows[i][2], rows[j][2]))
    for i, j, k in angles:
        astat.setdefault(canon((types[i], types[j], types[k])), []).append(angle(rows[i][2], rows[j][2],
                                                                               rows[k][2]))
    with open(stem + ".par", "w") as fh:
        fh.write("remarks generic protein parameters for the fixture from %s\n" % os.path.basename(src))
        for key in sorted(bstat):
            kb = 340.0 if any(t.startswith("H") for t in key) else 400.0
            fh.write("bond %s %s %.1f %.4f\n" % (key[0], key[1], kb, sum(bstat[key]) / len(bstat[key])))
        for key in sorted(astat):
            kt = 35.0 if any(t.startswith("H") for t in key) else 50.0
            fh.write("angle %s %s %s %.1f %.2f\n" % (key[0], key[1], key[2], kt, sum(astat[key]) / len(astat[key])))
        central = sorted({canon((types[j], types[k])) for _, j, k, _ in dihedrals})
        for b, c in central:
            if b[1] == "3" and c[1] == "3":
                fh.write("dihedral X %s %s X 2.0 2 180.0\n" % (b, c))
            else:
                fh.write("dihedral X %s %s X 0.2 3 0.0\n" % (b, c))
        for key in sorted({tuple(types[a] for a in t) for t in impropers}):
            fh.write("improper %s %s %s %s 40.0 0 0.0\n" % key)
        for t in sorted(set(types)):
            eps, sig = NONB[t[0]]
            fh.write("nonbonded %s %.4f %.3f %.4f %.3f\n" % (t, eps, sig, eps / 2, sig))

    with open(stem + ".pdb", "w") as fh:
        for k, (_, _, _, rec) in enumerate(rows, 1):
            fh.write("%s%5d%s\n" % (rec[:6], k % 100000, rec[11:]))
        fh.write("END\n")


if __name__ == "__main__":
    main()
