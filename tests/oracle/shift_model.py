"""The proton chemical-shift model in numpy, as the program defines it: bond
magnetic anisotropy (bonds within 12 A), the electric field of point charges
(within 6 A, not in the proton's residue) and ring currents (ring centres
within 15 A), each for one proton.  The generator of the shift tables and the
oracle of the program's kernels both use it.

Atoms are 0-based rows of the coordinates; `key` gives each atom's residue
(equal keys: the same SEGID and RESID), `partner` each atom's bonded partner
(-1 for none)."""
import numpy as np


def f32(v):
    """A single-precision constant of the program, as its arithmetic takes it."""
    return float(np.float32(v))


CENTRE = {"CO": f32(0.905), "CN": f32(0.85)}
CHI = {"CO": (-13.0, -4.0), "CN": (-11.0, f32(1.4))}
CHARGE = {"AMID": f32(0.7), "CARB": f32(1.6), "NITR": f32(-1.7), "OXYG": f32(-2.3)}
RING_TYPES = {"PHE": (6, f32(1.05)), "TYR": (6, f32(0.92)), "TRP6": (6, f32(1.04)), "TRP5": (5, f32(0.90)),
              "HIS": (5, f32(0.43)), "ADE6": (6, f32(0.90)), "ADE5": (5, f32(0.66)), "GUA6": (6, f32(0.30)),
              "GUA5": (5, f32(0.64)), "CYT": (6, f32(0.28)), "THY": (6, f32(0.11)), "URA": (6, f32(0.11))}
FIELD = f32(0.6)
RING = f32(2.7274)
THIRD = 0.333333333333333
CUT_ANIS, CUT_ELEC, CUT_RING, NEAR = 12.0, 6.0, 15.0, 1e-6


class ShiftModel:
    def __init__(self, xyz, key, partner):
        self.x = np.array(xyz, dtype=float)
        self.key = np.asarray(key)
        self.partner = list(partner)
        self.bonds = []    # (a1, a2, a3, centre, chi1, chi2, carboxyl factor, side chain)
        self.charges = []  # (atom, charge)
        self.rings = []    # (atoms in ring order, intensity)
        self.amides = []
        self.alphas = []
        self._bonds = None  # the bond geometry on the current coordinates

    def move(self, k, p):
        """Atom k to position p (the cached geometry follows)."""
        self.x[k] = p
        self._bonds = None

    def invalidate(self):
        self._bonds = None

    # ---- The lists, as the statement fills them ----
    def add_bond(self, a1, a2, a3, kind="CO", carboxyl=False, backbone=True):
        chi1, chi2 = CHI[kind]
        self._bonds = None
        self.bonds.append((a1, a2, a3, CENTRE[kind], chi1, chi2, 0.5 if carboxyl else 1.0, 0 if backbone else 1))

    def add_charges(self, atoms, kind):
        for a in atoms:
            self.charges.append((a, CHARGE[kind]))
            if kind == "AMID":
                self.amides.append(a)

    def add_ring(self, atoms, kind):
        size, intensity = RING_TYPES[kind]
        assert len(atoms) == size
        self.rings.append((list(atoms), intensity))

    # ---- The three terms of proton p ----
    def anis(self, p):
        if not self.bonds:
            return 0.0
        if self._bonds is None:
            b = np.array([t[:3] for t in self.bonds], dtype=int)
            f, chi1, chi2, c, side = (np.array([t[k] for t in self.bonds], dtype=float) for k in range(3, 8))
            x = self.x
            d = x[b[:, 2]] - x[b[:, 1]]
            e = x[b[:, 0]] - x[b[:, 1]]
            m = x[b[:, 1]] + f[:, None] * d
            n = np.cross(d, e)
            q = np.cross(d, n)
            self._bonds = (b, f, chi1, chi2, c, side, m, n, q)
        b, f, chi1, chi2, c, side, m, n, q = self._bonds
        r = self.x[p] - m
        r2 = np.sum(r * r, axis=1)
        rl = np.sqrt(r2)
        amide = p in self.amides
        cn = f == CENTRE["CN"]
        same2 = self.key[b[:, 1]] == self.key[p]
        same3 = self.key[b[:, 2]] == self.key[p]
        skip = np.where(cn, amide & same3, (side == 0) & same2)
        keep = ~skip & (rl <= CUT_ANIS) & (rl >= NEAR)
        if not keep.any():
            return 0.0
        r, r2, rl, n, q = r[keep], r2[keep], rl[keep], n[keep], q[keep]
        cos1 = 1.0 - np.sum(np.cross(r, n) ** 2, axis=1) / (r2 * np.sum(n * n, axis=1))
        cos2 = 1.0 - np.sum(np.cross(r, q) ** 2, axis=1) / (r2 * np.sum(q * q, axis=1))
        v = c[keep] * THIRD / rl ** 3 * (chi1[keep] * (3.0 * cos1 - 1.0) + chi2[keep] * (3.0 * cos2 - 1.0))
        return float(np.sum(v))

    def elec(self, p):
        if p in self.amides or not self.charges:
            return 0.0
        h = self.partner[p]
        if h < 0:
            return 0.0
        w = self.x[p] - self.x[h]
        u = w / np.sqrt(np.dot(w, w))
        a = np.array([t[0] for t in self.charges], dtype=int)
        qv = np.array([t[1] for t in self.charges], dtype=float)
        v = self.x[p] - self.x[a]
        vl = np.sqrt(np.sum(v * v, axis=1))
        keep = (self.key[a] != self.key[p]) & (vl <= CUT_ELEC) & (vl >= NEAR)
        if not keep.any():
            return 0.0
        return float(np.sum(FIELD * qv[keep] * (v[keep] @ u) / vl[keep] ** 3))

    def ring(self, p, rings=None):
        alpha = p in self.alphas
        total = 0.0
        x = self.x
        for atoms, intensity in (self.rings if rings is None else rings):
            if not alpha and self.key[atoms[0]] == self.key[p]:
                continue
            g = (x[atoms[0]] + x[atoms[2]] + x[atoms[4]]) / 3.0
            dl = np.sqrt(np.sum((x[p] - g) ** 2))
            if dl > CUT_RING or dl < NEAR:
                continue
            k = len(atoms)
            for j in range(k):
                bj, bj1, bj2 = x[atoms[j]], x[atoms[(j + 1) % k]], x[atoms[(j + 2) % k]]
                rj, rj1 = bj - x[p], bj1 - x[p]
                nj = np.cross(bj - bj1, bj2 - bj1)
                s = 1.0 / np.sqrt(rj @ rj) ** 3 + 1.0 / np.sqrt(rj1 @ rj1) ** 3
                total += RING * intensity * (nj @ np.cross(rj, rj1)) / np.sqrt(nj @ nj) * s
        return total

    def terms(self, p):
        return self.anis(p), self.elec(p), self.ring(p)


# ---- The energy of one assignment ----

def single_energy(k1, error, square, calc, obs):
    """k1 d^2 with d the deviation, less the error (kept in sign) for the square well."""
    d = calc - obs
    if square:
        d = (1.0 if d >= 0 else -1.0) * max(0.0, abs(d) - error)
    return k1 * d * d


def multiple_energy(k1, k2, ca, cb, oa, ob):
    """k1 S^2 and the spread term of the two sets (three pieces)."""
    s = (ca + cb) - (oa + ob)
    dc, do = abs(ca - cb), abs(oa - ob)
    if dc > do:
        t = k1 * (dc - do) ** 2
    elif dc >= do / 2.0:
        t = k1 * k2 * (dc - do) ** 2
    else:
        t = k1 * k2 * (do * do / 2.0 - dc * dc)
    return k1 * s * s + t
