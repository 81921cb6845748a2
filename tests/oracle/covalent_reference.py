"""Independent evaluation of the covalent energy (bonds, angles with
Urey-Bradley, dihedrals, impropers) with numpy, and the tools the covalent
oracle tests share: a tagged-structure writer, a parameter-file reader with
its own look-up (reversed keys, wildcards, multiple terms) and the runner
that reads energies and gradients back from zeb.

Energies in kcal/mol, lengths in Angstrom, angles in radians inside.
"""
import math
import os
import re
import subprocess

import numpy as np

DEG = math.pi / 180.0


# ---- structure and parameter files ---------------------------------------

class Structure:
    def __init__(self):
        self.atoms = []   # (segid, resid, resname, name, chemical, mass)
        self.bonds, self.angles, self.dihedrals, self.impropers = [], [], [], []

    def write_mtf(self, path, title="generated structure"):
        q = lambda s: "'" + s + "'"
        with open(path, "w") as f:
            f.write("data_zeb_mtf\n\n_zeb_mtf.title\n; %s\n;\n\nloop_\n" % title)
            for c in ("id", "segment_id", "residue_id", "residue_name", "atom_name", "chemical_type", "charge",
                      "atom_mass"):
                f.write("_zeb_mtf_atom.%s\n" % c)
            for i, (seg, res, rn, nm, ch, mass) in enumerate(self.atoms, 1):
                f.write("%d %s %s %s %s %s 0.0 %.4f\n" % (i, q(seg), q(res), q(rn), q(nm), q(ch), mass))
            f.write("-1 ' ' ' ' ' ' ' ' ' ' -1.0 -1.0\n")
            for tag, n, rows in (("bond", 2, self.bonds), ("angle", 3, self.angles),
                                 ("dihedral", 4, self.dihedrals), ("improper", 4, self.impropers)):
                f.write("\nloop_\n")
                for k in range(1, n + 1):
                    f.write("_zeb_mtf_%s.id[%d]\n" % (tag, k))
                for r in rows:
                    f.write(" ".join(str(a + 1) for a in r) + "\n")
                f.write(" ".join(["-1"] * n) + "\n")
            f.write("\nloop_\n_zeb_mtf_explicit_nonbonded_exclusion.inb\n-1\n")
            f.write("\nloop_\n_zeb_mtf_explicit_nonbonded_exclusion.iblo\n")
            f.write("0\n" * len(self.atoms) + "-1\n")
            f.write("\nloop_\n_zeb_mtf_group_linked_list.first_atom_id\n0\n-1\n")


class Parameters:
    """Type-based tables as a parameter file states them (angles in degrees there)."""

    def __init__(self):
        self.bond, self.angle, self.dihedral, self.improper = {}, {}, {}, {}

    @staticmethod
    def read(path):
        p = Parameters()
        for raw in open(path):
            line = raw.split("!")[0].split()
            if not line:
                continue
            kind = line[0][:4].upper()
            if kind == "BOND":
                p.bond[tuple(line[1:3])] = (float(line[3]), float(line[4]))
            elif kind == "ANGL":
                kt, t0 = float(line[4]), float(line[5]) * DEG
                kub = s0 = 0.0
                if len(line) > 6 and line[6].upper() == "UB":
                    kub, s0 = float(line[7]), float(line[8])
                p.angle[tuple(line[1:4])] = (kt, t0, kub, s0)
            elif kind in ("DIHE", "IMPR"):
                key, rest = tuple(line[1:5]), line[5:]
                m = 1
                if rest[0].upper() == "MULT":
                    m, rest = int(rest[1]), rest[2:]
                terms = [(float(rest[3 * t]), int(rest[3 * t + 1]), float(rest[3 * t + 2]) * DEG) for t in range(m)]
                (p.dihedral if kind == "DIHE" else p.improper)[key] = terms
        return p

    def write(self, path):
        with open(path, "w") as f:
            f.write("remarks generated covalent parameters\n")
            for k, (kb, b0) in self.bond.items():
                f.write("bond %s %s %.6f %.6f\n" % (k + (kb, b0)))
            for k, (kt, t0, kub, s0) in self.angle.items():
                ub = " UB %.6f %.6f" % (kub, s0) if kub or s0 else ""
                f.write("angle %s %s %s %.6f %.6f%s\n" % (k + (kt, t0 / DEG, ub)))
            for kind, table in (("dihedral", self.dihedral), ("improper", self.improper)):
                for k, terms in table.items():
                    body = " ".join("%.6f %d %.6f" % (K, n, d / DEG) for K, n, d in terms)
                    mult = "mult %d " % len(terms) if len(terms) > 1 else ""
                    f.write("%s %s %s %s %s %s%s\n" % ((kind,) + k + (mult, body)))

    # Look-ups: a key or its reverse; wildcard keys in the documented order.
    def find(self, table, key):
        for k in (key, key[::-1]):
            if k in table:
                return table[k]
        return None

    def resolve(self, structure):
        """Per-term parameters, or raises KeyError naming the missing term."""
        t = [a[4] for a in structure.atoms]
        res = {"bonds": [], "angles": [], "dihedrals": [], "impropers": []}
        for i, j in structure.bonds:
            v = self.find(self.bond, (t[i], t[j]))
            if v is None:
                raise KeyError(("bond", i, j))
            res["bonds"].append((i, j) + v)
        for i, j, k in structure.angles:
            v = self.find(self.angle, (t[i], t[j], t[k]))
            if v is None:
                raise KeyError(("angle", i, j, k))
            res["angles"].append((i, j, k) + v)
        for kind, rows, table, keys in (
                ("dihedrals", structure.dihedrals, self.dihedral,
                 lambda a, b, c, d: [(a, b, c, d), ("X", b, c, "X")]),
                ("impropers", structure.impropers, self.improper,
                 lambda a, b, c, d: [(a, b, c, d), (a, "X", "X", d), ("X", b, c, d), ("X", b, c, "X"),
                                     ("X", "X", c, d)])):
            q, prev = 0, None
            for r in rows:
                q = q + 1 if r == prev else 1
                prev = r
                found = None
                for key in keys(*[t[a] for a in r]):
                    terms = self.find(table, key)
                    if terms is not None and q <= len(terms):
                        found = terms[q - 1]
                        break
                if found is None:
                    raise KeyError((kind, r))
                res[kind].append(tuple(r) + found)
        return res


# ---- energies and gradients ---------------------------------------------

def bond_energy(x, terms):
    """E = sum kb (d - b0)^2 and its gradient."""
    g = np.zeros_like(x)
    if not terms:
        return 0.0, g
    a = np.array(terms)
    i, j = a[:, 0].astype(int), a[:, 1].astype(int)
    kb, b0 = a[:, 2], a[:, 3]
    r = x[i] - x[j]
    d = np.linalg.norm(r, axis=1)
    e = kb * (d - b0) ** 2
    f = (2 * kb * (d - b0) / d)[:, None] * r
    np.add.at(g, i, f)
    np.add.at(g, j, -f)
    return float(e.sum()), g


def angle_energy(x, terms):
    """E = sum kt (theta - t0)^2, plus the Urey-Bradley pass when any angle has both values."""
    g = np.zeros_like(x)
    if not terms:
        return 0.0, g
    a = np.array(terms)
    i, j, k = (a[:, c].astype(int) for c in range(3))
    kt, t0, kub, s0 = a[:, 3], a[:, 4], a[:, 5], a[:, 6]
    u, v = x[i] - x[j], x[k] - x[j]
    cr = np.cross(u, v)
    sn, cs = np.linalg.norm(cr, axis=1), np.einsum("ij,ij->i", u, v)
    th = np.arctan2(sn, cs)
    e = kt * (th - t0) ** 2
    # d theta / d u = (u (u.v)/|u|^2 - v) / (|u||v| sin theta), likewise for v.
    nu2, nv2 = np.einsum("ij,ij->i", u, u), np.einsum("ij,ij->i", v, v)
    denom = np.sqrt(nu2 * nv2) * np.sin(th)
    dtu = ((cs / nu2)[:, None] * u - v) / denom[:, None]
    dtv = ((cs / nv2)[:, None] * v - u) / denom[:, None]
    de = (2 * kt * (th - t0))[:, None]
    np.add.at(g, i, de * dtu)
    np.add.at(g, k, de * dtv)
    np.add.at(g, j, -de * (dtu + dtv))
    total = float(e.sum())
    if np.any((np.abs(kub) > 1e-10) & (np.abs(s0) > 1e-10)):
        eu, gu = bond_energy(x, list(zip(i, k, kub, s0)))
        total += eu
        g += gu
    return total, g


def dihedral_angles(x, i, j, k, l):
    b1, b2, b3 = x[j] - x[i], x[k] - x[j], x[l] - x[k]
    m, n = np.cross(b1, b2), np.cross(b2, b3)
    nb2 = np.linalg.norm(b2, axis=1)
    return np.arctan2(nb2 * np.einsum("ij,ij->i", b1, n), np.einsum("ij,ij->i", m, n))


def torsion_energy(x, terms):
    """Periodic K (1 + cos(n phi + delta)) or, for n = 0, K (phi - delta)^2 with the deviation in [-pi, pi)."""
    g = np.zeros_like(x)
    if not terms:
        return 0.0, g
    a = np.array(terms, dtype=float)
    i, j, k, l = (a[:, c].astype(int) for c in range(4))
    K, n, d = a[:, 4], a[:, 5], a[:, 6]
    phi = dihedral_angles(x, i, j, k, l)
    per = n != 0
    e = np.where(per, K * (1 + np.cos(n * phi + d)), 0.0)
    de = np.where(per, -n * K * np.sin(n * phi + d), 0.0)
    w = np.mod(phi - d + math.pi, 2 * math.pi) - math.pi
    e = np.where(per, e, K * w * w)
    de = np.where(per, de, 2 * K * w)
    # Gradient of phi (atan2 convention above).
    b1, b2, b3 = x[j] - x[i], x[k] - x[j], x[l] - x[k]
    m, nn = np.cross(b1, b2), np.cross(b2, b3)
    nb2 = np.linalg.norm(b2, axis=1)
    m2, n2 = np.einsum("ij,ij->i", m, m), np.einsum("ij,ij->i", nn, nn)
    gi = -(nb2 / m2)[:, None] * m
    gl = (nb2 / n2)[:, None] * nn
    p = (np.einsum("ij,ij->i", b1, b2) / nb2 ** 2)[:, None]
    q = (np.einsum("ij,ij->i", b3, b2) / nb2 ** 2)[:, None]
    gj = -(1 + p) * gi + q * gl
    gk = p * gi - (1 + q) * gl
    for idx, gv in ((i, gi), (j, gj), (k, gk), (l, gl)):
        np.add.at(g, idx, de[:, None] * gv)
    return float(e.sum()), g


def covalent(x, resolved):
    """Energies and gradients of the four slots BOND, ANGL, DIHE, IMPR."""
    out = {}
    out["BOND"] = bond_energy(x, resolved["bonds"])
    out["ANGL"] = angle_energy(x, resolved["angles"])
    out["DIHE"] = torsion_energy(x, resolved["dihedrals"])
    out["IMPR"] = torsion_energy(x, resolved["impropers"])
    return out


def fd_check(x, resolved, atoms, h=1e-5):
    """Largest difference between the analytic gradient of this module and central differences."""
    total = lambda y: sum(e for e, _ in covalent(y, resolved).values())
    g = sum(gr for _, gr in covalent(x, resolved).values())
    worst = 0.0
    for a in atoms:
        for c in range(3):
            xp, xm = x.copy(), x.copy()
            xp[a, c] += h
            xm[a, c] -= h
            f = (total(xp) - total(xm)) / (2 * h)
            worst = max(worst, abs(f - g[a, c]) / max(1.0, abs(g[a, c])))
    return worst


# ---- coordinates ------------------------------------------------------------

def pdb_atoms(path, records=("ATOM",), resnames=None):
    rows = []
    for line in open(path, encoding="latin-1"):
        if not line.startswith(records):
            continue
        if resnames is not None and line[17:20].strip() not in resnames:
            continue
        if line[16] not in " A":
            continue
        rows.append(dict(name=line[12:16].strip(), resname=line[17:21].strip(), chain=line[21].strip(),
                         resid=line[22:27].strip(), x=float(line[30:38]), y=float(line[38:46]),
                         z=float(line[46:54]), element=(line[76:78].strip() or line[12:14].strip()[0]).upper()))
    return rows


def write_pdb(path, structure, x):
    with open(path, "w") as f:
        for n, ((seg, res, rn, nm, ch, m), p) in enumerate(zip(structure.atoms, x), 1):
            name = (" " + nm) if len(nm) < 4 else nm
            f.write("ATOM  %5d %-4s %-4s %4s    %8.3f%8.3f%8.3f  1.00  0.00      %-4s\n"
                    % (n, name, rn, res, p[0], p[1], p[2], seg))
        f.write("END\n")


# ---- running zeb -------------------------------------------------------------

def run_zeb(zeb, work, script, name="run"):
    inp = os.path.join(work, name + ".inp")
    with open(inp, "w") as f:
        f.write(script)
    with open(inp) as f:
        p = subprocess.run([os.path.abspath(zeb)], stdin=f, cwd=work, capture_output=True, text=True)
    with open(os.path.join(work, name + ".log"), "w") as f:
        f.write(p.stdout)
    return p.returncode, p.stdout


GRADIENT_LOOP = """
for $i in id (all) loop grad
  show sum (dx) (id $i)
  evaluate ($gx = $result)
  show sum (dy) (id $i)
  evaluate ($gy = $result)
  show sum (dz) (id $i)
  evaluate ($gz = $result)
  display GRAD $i $gx $gy $gz
end loop grad
"""


def parse_values(log):
    """VAL name value lines and GRAD i gx gy gz lines written by the scripts."""
    vals, grad = {}, {}
    for line in log.splitlines():
        f = line.split()
        if len(f) == 3 and f[0] == "VAL":
            vals[f[1]] = float(f[2])
        elif len(f) == 5 and f[0] == "GRAD":
            grad[int(float(f[1]))] = [float(v) for v in f[2:]]
    return vals, grad


def rel(a, b):
    return abs(a - b) / max(abs(a), abs(b), 1e-300)
