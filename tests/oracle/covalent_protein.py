"""A protein-sized covalent fixture: the HIV-1 protease dimer with its inhibitor
(tests/data/pdb/1hpv.pdb, heavy atoms; three carbonyl oxygens moved to make
straight angles), bonds from distances, angles,
dihedrals and impropers from the bond graph, chemical types from the element
and the number of bonded neighbours, and made-up but realistic constants:
equilibrium values near the observed geometry, Urey-Bradley terms on some
angle types, multiple and wildcard dihedral entries with phases other than
0 and 180 degrees, a harmonic entry for the peptide-bond torsion (which sits
near +-180 degrees), and harmonic impropers through every wildcard key form.
"""
import math
import os
import zlib

import numpy as np

import covalent_reference as cr

RADIUS = {"C": 0.76, "N": 0.71, "O": 0.66, "S": 1.05}


def stable(*parts):
    """A number in [0, 1) fixed by the names (independent of Python's hash seed)."""
    return (zlib.crc32(" ".join(parts).encode()) % 100000) / 100000.0


def build(root):
    pdb = os.path.join(root, "tests", "data", "pdb", "1hpv.pdb")
    rows = cr.pdb_atoms(pdb, records=("ATOM", "HETATM"))
    rows = [r for r in rows if r["resname"] != "HOH"]
    x = np.array([[r["x"], r["y"], r["z"]] for r in rows])
    elem = [r["name"][0] for r in rows]
    n = len(rows)
    # Bonds: covalent radii plus 0.45 A.
    d = np.linalg.norm(x[:, None, :] - x[None, :, :], axis=2)
    rad = np.array([RADIUS[e] for e in elem])
    cut = rad[:, None] + rad[None, :] + 0.45
    ii, jj = np.nonzero(np.triu((d < cut) & (d > 0.4), 1))
    nbr = [[] for _ in range(n)]
    for i, j in zip(ii, jj):
        nbr[i].append(j)
        nbr[j].append(i)
    # Three carbonyl oxygens moved so that the angle CA-C-O is 177 degrees: straight angles.
    moved = 0
    for o in range(n):
        if moved == 3 or rows[o]["name"] != "O" or len(nbr[o]) != 1:
            continue
        c = nbr[o][0]
        ca = [a for a in nbr[c] if rows[a]["name"] == "CA"]
        if not ca:
            continue
        u = x[c] - x[ca[0]]
        u /= np.linalg.norm(u)
        v = np.cross(u, [0.0, 0.0, 1.0])
        v /= np.linalg.norm(v)
        x[o] = x[c] + 1.23 * (math.cos(3 * cr.DEG) * u + math.sin(3 * cr.DEG) * v)
        moved += 1
    s = cr.Structure()
    for r, e, nb in zip(rows, elem, nbr):
        chem = e + ("A" if r["name"] == "CA" else "") + str(len(nb))
        seg = r["chain"] or "LIG"
        s.atoms.append((seg, r["resid"], r["resname"], r["name"], chem, 12.0))
    s.bonds = [(int(i), int(j)) for i, j in zip(ii, jj)]
    for j in range(n):
        for a in range(len(nbr[j])):
            for b in range(a + 1, len(nbr[j])):
                s.angles.append((nbr[j][a], j, nbr[j][b]))
    t = [a[4] for a in s.atoms]
    torsions = []
    for j, k in s.bonds:
        for i in nbr[j]:
            if i == k:
                continue
            for l in nbr[k]:
                if l in (j, i):
                    continue
                torsions.append((i, j, k, l))
    def collinear(p, q):
        return abs(p @ q) > 0.98 * np.linalg.norm(p) * np.linalg.norm(q)

    for c in range(n):
        if len(nbr[c]) == 3:
            a, b, e3 = sorted(nbr[c])
            F, G, H = x[c] - x[a], x[a] - x[b], x[b] - x[e3]
            # A harmonic improper along a straight angle has no defined value (it adds nothing).
            if not (collinear(F, G) or collinear(G, H)):
                s.impropers.append((c, a, b, e3))
    return s, x, t, torsions


def observed(x, s):
    geo = {}
    geo["bond"] = {b: np.linalg.norm(x[b[0]] - x[b[1]]) for b in s.bonds}
    geo["angle"] = {}
    for i, j, k in s.angles:
        u, v = x[i] - x[j], x[k] - x[j]
        geo["angle"][(i, j, k)] = math.atan2(np.linalg.norm(np.cross(u, v)), u @ v)
    return geo


def key2(p):
    return min(p, p[::-1])


def make(root):
    """Structure, coordinates, parameters and the resolved per-term parameters."""
    s, x, t, torsions = build(root)
    geo = observed(x, s)
    P = cr.Parameters()
    # Bonds and angles: equilibrium values from the mean geometry of the key, shifted a little.
    acc = {}
    for (i, j), dist in geo["bond"].items():
        acc.setdefault(key2((t[i], t[j])), []).append(dist)
    for k, v in acc.items():
        P.bond[k] = (250 + 350 * stable("b", *k), float(np.mean(v)) + 0.02 * (stable("bs", *k) - 0.5))
    acc = {}
    for (i, j, k), th in geo["angle"].items():
        acc.setdefault(key2((t[i], t[j], t[k])), []).append(th)
    for k, v in acc.items():
        kt = 40 + 60 * stable("a", *k)
        t0 = float(np.mean(v)) + 3 * cr.DEG * (stable("as", *k) - 0.5)
        kub = s0 = 0.0
        if stable("ub", *k) < 0.3:  # Urey-Bradley on about a third of the angle types
            kub = 10 + 20 * stable("ubk", *k)
            s0 = 2.2 + 0.3 * stable("ubs", *k)
        P.angle[k] = (kt, t0, kub, s0)
    # Dihedrals: each central key has a wildcard entry; some full keys an explicit (multiple) one.
    # Every torsion is listed once per term of the entry it will find.
    s.dihedrals = []
    for i, j, k, l in torsions:
        full, centre = (t[i], t[j], t[k], t[l]), ("X", t[j], t[k], "X")
        if P.find(P.dihedral, centre) is None:
            m = 2 + int(3 * stable("dn", *centre[1:3]))
            P.dihedral[centre] = [(0.1 + 1.2 * stable("dk", *centre[1:3]), m, 0.0 if m == 3 else math.pi)]
        if full == ("CA3", "C3", "N2", "CA3"):  # peptide bond: harmonic, near +-180
            if P.find(P.dihedral, full) is None:
                P.dihedral[full] = [(8.0, 0, math.pi)]
        elif stable("dx", *full) < 0.25 and P.find(P.dihedral, full) is None and P.find(P.dihedral, full[::-1]) is None:
            nterm = 1 + int(3 * stable("dm", *full))
            P.dihedral[full] = [(0.2 + 0.8 * stable("dk", str(q), *full), q + 1,
                                 (15.0 + 150 * stable("dp", str(q), *full)) * cr.DEG) for q in range(nterm)]
        terms = P.find(P.dihedral, full) or P.find(P.dihedral, centre)
        s.dihedrals.extend([(i, j, k, l)] * len(terms))
    # Impropers through every key form (exact, I-X-X-L, X-J-K-L, X-J-K-X, X-X-K-L) and
    # phases from the observed values so that deviations stay small.
    phis = cr.dihedral_angles(x, *[np.array([im[c] for im in s.impropers]) for c in range(4)])
    byform = {}
    for (c, a, b, e), phi in zip(s.impropers, phis):
        ty = (t[c], t[a], t[b], t[e])
        form = int(5 * stable("if", *ty))
        key = [ty, (ty[0], "X", "X", ty[3]), ("X", ty[1], ty[2], ty[3]), ("X", ty[1], ty[2], "X"),
               ("X", "X", ty[2], ty[3])][form]
        byform.setdefault(key, []).append(phi)
    for key, v in byform.items():
        mean = math.atan2(np.mean(np.sin(v)), np.mean(np.cos(v)))
        P.improper[key] = [(20 + 80 * stable("ik", *key), 0, mean + 4 * cr.DEG * (stable("ip", *key) - 0.5))]
    return s, x, P


def structure_script(tag="protein"):
    return ("set echo off message off end\n"
            "structure @%s.mtf end\nparameter @%s.par end\ncoor @%s.pdb\n"
            "set message normal end\nset precision=17 end\n"
            "flags exclude vdw elec end\n") % (tag, tag, tag)


VALUES = "".join("display VAL %s $%s\n" % (s, s.lower()) for s in ("BOND", "ANGL", "DIHE", "IMPR", "ENER", "GRAD"))


def write_fixture(work, s, x, P, tag="protein"):
    s.write_mtf(os.path.join(work, tag + ".mtf"), "1hpv heavy atoms, generated for the covalent oracle")
    P.write(os.path.join(work, tag + ".par"))
    cr.write_pdb(os.path.join(work, tag + ".pdb"), s, x)
    # The reference reads the coordinates back as zeb does (3 decimals).
    return np.array([[a["x"], a["y"], a["z"]] for a in cr.pdb_atoms(os.path.join(work, tag + ".pdb"))])
