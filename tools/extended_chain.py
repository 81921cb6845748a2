#!/usr/bin/python3
"""Writes an extended chain of any sequence the force field of data/forcefield/ knows, with
every atom (hydrogens included), as the start of a structure calculation.

    /usr/bin/python3 tools/extended_chain.py SEQUENCE OUT.pdb [--segid A] [--first 1]

SEQUENCE is either one-letter codes ("DCAEGHLTWVCLA": H is HIE, C is CYS) or residue names of
the force field separated by blanks ("ACE ALA CYX HID ... NME"), caps and the forms of
histidine, cysteine, aspartate, glutamate and lysine included.  Every backbone phi and psi is
180 degrees (a proline's phi is what its ring allows), every peptide bond trans; a chain
without a cap gets the charged terminal forms, as SEGMent builds them with the chain rules.

The side chains and the hydrogens on the alpha carbons are those of a residue of the same
kind in the prepared proteins of data/proteins/ (in the frame of its N, CA and C: L amino
acids, the CB of ILE and THR as in nature), so bond lengths and angles are those of a refined
structure; the atoms that hang on the chain's joints (carbonyl O, amide H, the terminal
groups, caps) and the few atoms no example protein has are placed from the force field's
equilibrium bond lengths and angles.  The PDB file has the segment name in columns 73-76 and
the chain column, as SEGMent COORdinates and COORdinates read it.  Residue numbers take the
four columns 23-26: -999 to 9999 as they are, 10000 to 2436111 in hybrid-36 (A000 on, as zeb
numbers residues); a chain whose numbers leave that range is refused, and so is a chain too
long for the coordinate columns (about 3,200 residues: the chain runs straight).  Python
standard library.
"""

import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from zeb_topology import read_parameters, read_topology, template  # noqa: E402
import zeb_hybrid36 as hybrid36  # noqa: E402
from zeb_files import COORDINATE_RANGE, ColumnError, atom_columns, write_text  # noqa: E402

TOPOLOGY = os.path.join(ROOT, "data", "forcefield", "amber99sb-ildn.top")
PARAMETERS = os.path.join(ROOT, "data", "forcefield", "amber99sb-ildn.par")
PROTEINS = [os.path.join(ROOT, "data", "proteins", n + ".pdb") for n in ("1hpv", "pept", "3al1")]
ONE_LETTER = {"A": "ALA", "R": "ARG", "N": "ASN", "D": "ASP", "C": "CYS", "Q": "GLN", "E": "GLU",
              "G": "GLY", "H": "HIE", "I": "ILE", "L": "LEU", "K": "LYS", "M": "MET", "F": "PHE",
              "P": "PRO", "S": "SER", "T": "THR", "W": "TRP", "Y": "TYR", "V": "VAL"}
N_CAPS = ("ACE",)
C_CAPS = ("NME", "NHE", "NH2")
# Residues whose side chain comes from a relative's: name -> (relative, {its atom: ours}, its
# atoms left out).  The atoms neither has are placed from their neighbours.  HIS builds as
# HIE.  HYP's hydroxyl takes the place of the CG hydrogen that makes it 4R.
RELATIVES = {
    "HIS": ("HID", {}, ()), "HIE": ("HID", {}, ()), "HIP": ("HID", {}, ()), "CYX": ("CYS", {}, ()),
    "CYM": ("CYS", {}, ()), "ASH": ("ASP", {}, ()), "GLH": ("GLU", {}, ()), "LYN": ("LYS", {}, ()),
    "ORN": ("LYS", {"CE": "NE"}, ("HE2", "HE3")), "DAB": ("LYS", {"CD": "ND"}, ("HD2", "HD3")),
    "HYP": ("PRO", {"HD2": "HD22", "HD3": "HD23"}, ()),
}
TRACE = {"ACE": ("CH3", "C"), "NME": ("N", "C"), "NHE": ("N",), "NH2": ("N",)}   # others: N CA C
H_BOND = {"C": 1.09, "N": 1.01, "O": 0.96, "S": 1.336}


class BuildError(Exception):
    pass


# --- vectors ---------------------------------------------------------------------------------
def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def mul(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def unit(a):
    n = math.sqrt(dot(a, a))
    return mul(a, 1.0 / n)


def place(a, b, c, bond, angle, torsion):
    """The atom d with |cd| = bond, angle bcd and dihedral abcd (degrees)."""
    bc = unit(sub(c, b))
    n = unit(cross(sub(b, a), bc))
    m = cross(n, bc)
    th, ph = math.radians(angle), math.radians(torsion)
    d2 = (-bond * math.cos(th), bond * math.sin(th) * math.cos(ph), bond * math.sin(th) * math.sin(ph))
    return add(c, add(mul(bc, d2[0]), add(mul(m, d2[1]), mul(n, d2[2]))))


def dihedral(a, b, c, d):
    b0, b1, b2 = sub(a, b), sub(c, b), sub(d, c)
    b1 = unit(b1)
    v = sub(b0, mul(b1, dot(b0, b1)))
    w = sub(b2, mul(b1, dot(b2, b1)))
    return math.degrees(math.atan2(dot(cross(b1, v), w), dot(v, w)))


def frame(n, ca, c):
    """Axes of the frame of a residue's N, CA and C (CA at the origin)."""
    e1 = unit(sub(n, ca))
    e3 = unit(cross(e1, sub(c, ca)))
    return e1, cross(e3, e1), e3


# --- templates from the prepared proteins ------------------------------------------------------
def read_pdb(path):
    """Residues in order: (segid, resid, resname, {atom name: xyz})."""
    out, cur, key = [], None, None
    for line in open(path):
        if not line.startswith("ATOM"):
            continue
        k = (line[72:76], line[22:27])
        if k != key:
            cur = (line[72:76].strip(), line[22:27].strip(), line[17:21].strip(), {})
            out.append(cur)
            key = k
        cur[3][line[12:16].strip()] = (float(line[30:38]), float(line[38:46]), float(line[46:54]))
    return out


def side_chain_templates():
    """Per residue name, its atoms in the frame of N, CA, C of the first residue of that name
    that has neighbours on both sides (ACE: in the frame of the next residue's N, CA, C)."""
    out = {}
    for path in PROTEINS:
        residues = read_pdb(path)
        for k, (seg, _, name, atoms) in enumerate(residues):
            if name in out:
                continue
            if name == "ACE" and k + 1 < len(residues):
                nxt = residues[k + 1][3]
                out[name] = local(atoms, nxt["N"], nxt["CA"], nxt["C"])
            elif 0 < k < len(residues) - 1 and residues[k - 1][0] == seg == residues[k + 1][0] and \
                    all(a in atoms for a in ("N", "CA", "C")):
                out[name] = local(atoms, atoms["N"], atoms["CA"], atoms["C"])
    return out


def local(atoms, n, ca, c):
    e = frame(n, ca, c)
    return {name: tuple(dot(sub(p, ca), ax) for ax in e) for name, p in atoms.items()}


def from_local(coords, n, ca, c):
    e = frame(n, ca, c)
    return add(ca, add(mul(e[0], coords[0]), add(mul(e[1], coords[1]), mul(e[2], coords[2]))))


# --- the chain ---------------------------------------------------------------------------------
def parse_sequence(text, known):
    words = text.replace(",", " ").split()
    if len(words) == 1 and words[0] not in known:
        names = []
        for ch in words[0].upper():
            if ch not in ONE_LETTER:
                raise BuildError("%r is no one-letter code of an amino acid" % ch)
            names.append(ONE_LETTER[ch])
        return names
    names = [w.upper() for w in words]
    for n in names:
        if n not in known:
            raise BuildError("%s is no residue of the force field" % n)
    return names


class Chain:
    def __init__(self, names, res_t, pres_t, bonds, angles, templates):
        if len([n for n in names if n not in N_CAPS + C_CAPS]) < 1:
            raise BuildError("a chain needs one amino acid at least")
        for k, n in enumerate(names):
            if n in N_CAPS and k != 0 or n in C_CAPS and k != len(names) - 1:
                raise BuildError("%s stands only at the %s of the chain" % (n, "start" if n in N_CAPS else "end"))
            if n not in res_t:
                raise BuildError("%s is no residue of the force field" % n)
        self.names = names
        self.bond_table, self.angle_table = bonds, angles
        self.templates = templates
        self.residues = []
        for k, n in enumerate(names):
            atoms, blist, types = template(res_t, pres_t, n, k == 0, k == len(names) - 1)
            self.residues.append({"name": n, "atoms": atoms, "types": types, "bonds": blist, "xyz": {}})
        self.neighbours = {}
        for k, r in enumerate(self.residues):
            for a, b in r["bonds"]:
                self.link((k, a), (k, b))
            if k > 0 and "N" in r["atoms"] and "C" in self.residues[k - 1]["atoms"]:
                self.link((k - 1, "C"), (k, "N"))

    def link(self, a, b):
        self.neighbours.setdefault(a, []).append(b)
        self.neighbours.setdefault(b, []).append(a)

    def xyz(self, atom):
        return self.residues[atom[0]]["xyz"].get(atom[1])

    def type(self, atom):
        return self.residues[atom[0]]["types"][atom[1]]

    def element(self, atom):
        name = atom[1]
        rname = self.residues[atom[0]]["name"]
        if rname in ("NA", "CL", "MG", "ZN", "CA") and name == rname:
            return name
        return name[0]

    def bond(self, a, b):
        v = self.bond_table.get((self.type(a), self.type(b)))
        if v is None:
            if "H" in (self.element(a), self.element(b)):
                heavy = self.element(b) if self.element(a) == "H" else self.element(a)
                return H_BOND.get(heavy, 1.0)
            raise BuildError("no bond length for %s-%s" % (self.type(a), self.type(b)))
        return v

    def angle(self, a, b, c, default):
        return self.angle_table.get((self.type(a), self.type(b), self.type(c)), default)

    # The main chain: every phi, psi and omega at 180 degrees, proline's phi from its ring.
    def build_trace(self):
        trace = []
        for k, r in enumerate(self.residues):
            for a in TRACE.get(r["name"], ("N", "CA", "C")):
                trace.append((k, a))
        p0 = (0.0, 0.0, 0.0)
        p1 = (self.bond(trace[0], trace[1]), 0.0, 0.0)
        self.residues[trace[0][0]]["xyz"][trace[0][1]] = p0
        self.residues[trace[1][0]]["xyz"][trace[1][1]] = p1
        if len(trace) > 2:
            th = math.radians(self.angle(trace[0], trace[1], trace[2], 111.0))
            b = self.bond(trace[1], trace[2])
            self.residues[trace[2][0]]["xyz"][trace[2][1]] = (p1[0] - b * math.cos(th), b * math.sin(th), 0.0)
        for i in range(3, len(trace)):
            a, b, c, d = trace[i - 3:i + 1]
            torsion = 180.0
            if d[1] == "C" and c[1] == "CA" and self.residues[d[0]]["name"] in ("PRO", "HYP"):
                torsion = self.proline_phi(d[0])
            self.residues[d[0]]["xyz"][d[1]] = place(self.xyz(a), self.xyz(b), self.xyz(c),
                                                     self.bond(c, d), self.angle(b, c, d, 115.0), torsion)

    def proline_phi(self, k):
        """Phi of a proline: C(-1) lies opposite CD about N, in the plane of CD, N and CA."""
        t = self.templates[RELATIVES.get(self.residues[k]["name"], (self.residues[k]["name"],))[0]]
        return dihedral(t["CD"], t["N"], t["CA"], t["C"]) + 180.0

    # The side chains and the alpha hydrogens from the example proteins.
    def build_side_chains(self):
        joints = {"N", "CA", "C", "O", "H", "OXT", "H1", "H2", "H3"}
        for k, r in enumerate(self.residues):
            name = r["name"]
            if name in TRACE:
                continue
            rel, rename, leave = RELATIVES.get(name, (name, {}, ()))
            t = self.templates.get(rel)
            if t is None:
                raise BuildError("no example protein has a %s to take its side chain from" % rel)
            base = (r["xyz"]["N"], r["xyz"]["CA"], r["xyz"]["C"])
            for tname, coords in t.items():
                ours = rename.get(tname, tname)
                if ours in r["atoms"] and ours not in joints and tname not in leave:
                    r["xyz"][ours] = from_local(coords, *base)
            for tname, ours in rename.items():
                if ours in r["xyz"] and ours not in t:
                    continue
                if ours in r["xyz"] and ours[0] != "H":
                    self.keep_bond_length((k, ours))
            if name == "HYP":
                self.hydroxyproline(r)

    def keep_bond_length(self, atom):
        """A renamed heavy atom moved along its bond to the force field's length."""
        hub = next(n for n in self.neighbours[atom] if n[1][0] != "H" and self.xyz(n) is not None)
        d = unit(sub(self.xyz(atom), self.xyz(hub)))
        self.residues[atom[0]]["xyz"][atom[1]] = add(self.xyz(hub), mul(d, self.bond(hub, atom)))

    def hydroxyproline(self, r):
        """OD1 replaces the CG hydrogen of proline that gives the 4R configuration; HG the other."""
        t = self.templates["PRO"]
        base = (r["xyz"]["N"], r["xyz"]["CA"], r["xyz"]["C"])
        cg = r["xyz"]["CG"]
        for od, hg in (("HG2", "HG3"), ("HG3", "HG2")):
            o = add(cg, mul(unit(sub(from_local(t[od], *base), cg)), 1.41))
            # CIP at CG: OD1 > CD > CB > H; R when OD1 -> CD -> CB turn as L-Ala's N -> C -> CB
            # (S) do not.
            if chirality(o, r["xyz"]["CD"], r["xyz"]["CB"], cg) == -L_SIGN:
                r["xyz"]["OD1"] = o
                r["xyz"]["HG"] = add(cg, mul(unit(sub(from_local(t[hg], *base), cg)), 1.09))
                return
        raise BuildError("no 4R position for OD1")

    # Everything else: from its bonded atom and that atom's placed neighbours.
    def build_rest(self):
        for _ in range(8):
            missing = [(k, a) for k, r in enumerate(self.residues) for a in r["atoms"] if a not in r["xyz"]]
            if not missing:
                return
            for atom in missing:
                if self.xyz(atom) is None:
                    self.place_from_neighbours(atom)
        left = [(self.residues[k]["name"], a) for k, r in enumerate(self.residues) for a in r["atoms"] if a not in r["xyz"]]
        raise BuildError("atoms not placed: %s" % left[:10])

    def place_from_neighbours(self, atom):
        hub = next((n for n in self.neighbours.get(atom, []) if self.xyz(n) is not None), None)
        if hub is None:
            return
        others = [n for n in self.neighbours[hub] if n != atom]
        placed = [n for n in others if self.xyz(n) is not None]
        unplaced = [atom] + [n for n in others if self.xyz(n) is None]
        degree = len(self.neighbours[hub])
        x = self.xyz(hub)
        bond = self.bond(hub, atom)
        if len(placed) == 1:
            p = placed[0]
            ref = next((q for q in self.neighbours[p] if q != hub and self.xyz(q) is not None), None)
            if ref is None:
                return
            if degree == 4:
                angle, torsions = 109.5, (180.0, 60.0, -60.0)
            elif degree == 3:
                angle, torsions = 120.0, (180.0, 0.0)
            else:
                angle, torsions = 109.5, (180.0,)
            group = sorted(unplaced, key=lambda n: n[1])
            for n, tor in zip(group, torsions):
                ang = self.angle(p, hub, n, angle)
                self.residues[n[0]]["xyz"][n[1]] = place(self.xyz(ref), self.xyz(p), x, self.bond(hub, n), ang, tor)
            return
        u = [unit(sub(self.xyz(n), x)) for n in placed]
        s = unit(mul(add(u[0], add(u[1], u[2] if len(u) > 2 else (0.0, 0.0, 0.0))), -1.0))
        if len(placed) >= 2 and degree == len(placed) + 1:
            self.residues[atom[0]]["xyz"][atom[1]] = add(x, mul(s, bond))
        elif len(placed) == 2 and degree == 4:
            perp = unit(cross(u[0], u[1]))
            half = math.radians(109.5 / 2)
            for n, sign in zip(sorted(unplaced, key=lambda n: n[1]), (1.0, -1.0)):
                d = add(mul(s, math.cos(half)), mul(perp, sign * math.sin(half)))
                self.residues[n[0]]["xyz"][n[1]] = add(x, mul(d, self.bond(hub, n)))

    def build(self):
        self.build_trace()
        self.check_columns()  # the trace first: a chain far too long is refused at once
        self.build_side_chains()
        self.build_rest()
        for _ in range(2):
            for k in range(len(self.residues)):
                self.relieve(k)
        self.name_prochiral()
        self.check_columns()

    def check_columns(self):
        """Refuses a chain with an atom placed so far that its coordinate would not fit the PDB
        columns (8.3f: -999.999 to 9999.999): written, it would shift the record's columns.  An
        extended chain runs straight, about 3.6 A a residue; folding it back would bring its
        parts near each other, so a chain that long is refused, not bent."""
        for k, r in enumerate(self.residues):
            for a, xyz in r["xyz"].items():
                if any(not COORDINATE_RANGE[0] <= round(v, 3) <= COORDINATE_RANGE[1] for v in xyz):
                    raise BuildError("a chain of %d residues does not fit the PDB columns extended: atom %s of residue "
                                     "%d of the chain (%s) lies at (%.1f, %.1f, %.1f), beyond -999.999 to 9999.999 A; about 3,200 "
                                     "residues fit" % (len(self.residues), a, k + 1, r["name"], *xyz))

    # Prochiral names as deposited structures give them (name_prochiral).  The example
    # proteins do not always follow that convention, and a stereospecific restraint on HB2
    # would then hold the other proton.
    def name_prochiral(self):
        for k, r in enumerate(self.residues):
            name_prochiral(r["xyz"], lambda a, k=k: [n[1] for n in self.neighbours.get((k, a), []) if n[0] == k])

    # A side chain whose example rotamer hits the extended chain turns about CA-CB (in steps
    # of 30 degrees) and CB-CG (60 degrees) to the least overlap.
    def relieve(self, k):
        r = self.residues[k]
        if r["name"] in TRACE or r["name"] in ("PRO", "HYP") or "CB" not in r["xyz"]:
            return
        axes = [((k, "CA"), (k, "CB"))]
        gamma = [n for n in self.neighbours[(k, "CB")] if n[1][0] != "H" and n[1] != "CA"]
        if gamma:
            axes.append(((k, "CB"), gamma[0]))
        moving = [self.beyond(a, b) for a, b in axes]
        near = [(j, a) for j in range(max(0, k - 2), min(len(self.residues), k + 3)) for a in self.residues[j]["atoms"]]
        start = {a: self.xyz(a) for a in moving[0]}
        best = None
        for t1 in range(0, 360, 30):
            for t2 in (range(0, 360, 60) if len(axes) > 1 else (0,)):
                for a, p in start.items():
                    self.residues[a[0]]["xyz"][a[1]] = p
                self.turn(axes[0], moving[0], t1)
                if len(axes) > 1:
                    self.turn(axes[1], moving[1], t2)
                score = self.overlap(moving[0], near)
                if best is None or score < best[0] - 1e-9:
                    best = (score, {a: self.xyz(a) for a in moving[0]})
        for a, p in best[1].items():
            self.residues[a[0]]["xyz"][a[1]] = p

    def beyond(self, a, b):
        """The atoms on b's side of the bond a-b, b not among them."""
        seen, todo = {b}, [b]
        while todo:
            x = todo.pop()
            for n in self.neighbours[x]:
                if n != a and n not in seen:
                    seen.add(n)
                    todo.append(n)
        seen.discard(b)
        return sorted(seen)

    def turn(self, axis, atoms, degrees):
        o, e = self.xyz(axis[0]), unit(sub(self.xyz(axis[1]), self.xyz(axis[0])))
        c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
        for a in atoms:
            v = sub(self.xyz(a), o)
            d = dot(e, v)
            self.residues[a[0]]["xyz"][a[1]] = add(o, add(mul(v, c), add(mul(cross(e, v), s), mul(e, d * (1 - c)))))

    def overlap(self, atoms, near):
        """Sum of the overlaps below 3 A (2.4 A with a hydrogen) of the atoms with the atoms
        near them that are more than three bonds away."""
        total = 0.0
        for a in atoms:
            close = self.within_three_bonds(a)
            pa = self.xyz(a)
            for b in near:
                if b == a or b in close:
                    continue
                d = math.sqrt(dot(sub(pa, self.xyz(b)), sub(pa, self.xyz(b))))
                limit = 2.4 if "H" in (a[1][0], b[1][0]) else 3.0
                if d < limit:
                    total += (limit - d) ** 2
        return total

    def within_three_bonds(self, a):
        out, ring = {a}, [a]
        for _ in range(3):
            ring = [n for x in ring for n in self.neighbours[x] if n not in out]
            out.update(ring)
        return out


def name_prochiral(xyz, bonded):
    """Gives one residue's prochiral atoms the names deposited structures give them: of the two
    protons of a methylene, and of the two methyls of VAL and LEU (their protons with them), the
    lower-numbered one lies where (A - X) x (B - X) . (H - X) < 0, A the heavy neighbour before X
    along the side chain, B the other (for the CA of glycine, N and C).  xyz: {atom name:
    position} of the residue, changed in place by swapping positions; bonded(name): the names of
    the residue's atoms bonded to that atom.  Returns the pairs swapped."""
    def handed(x, a, b, h):
        c = xyz[x]
        return dot(cross(sub(xyz[a], c), sub(xyz[b], c)), sub(xyz[h], c))

    def protons(atom):
        return sorted(n for n in bonded(atom) if n[0] == "H" and n in xyz)
    swapped = []
    for x in [a for a in xyz if a[0] != "H"]:
        heavy = sorted(n for n in bonded(x) if n[0] != "H" and n in xyz)
        hs = protons(x)
        before = "N" if x == "CA" else next((n for n in heavy if remoteness(n) == remoteness(x) - 1), None)
        if before is None:
            continue
        others = [n for n in heavy if n != before]
        pairs = []
        if len(hs) == 2 and len(others) == 1:
            if handed(x, before, others[0], hs[0]) > 0:
                pairs = [(hs[0], hs[1])]
        elif len(others) == 2 and others[0][:-1] == others[1][:-1] and all(len(protons(m)) == 3 for m in others):
            if handed(x, before, others[0], others[1]) > 0:
                pairs = [(others[0], others[1])] + list(zip(protons(others[0]), protons(others[1])))
        for p, q in pairs:
            xyz[p], xyz[q] = xyz[q], xyz[p]
        swapped += pairs
    return swapped


def remoteness(name):
    """The position of a heavy atom along its side chain: CA 0, CB 1, CG1 2, ... (-1 if none)."""
    return "ABGDEZH".find(name[1]) if len(name) > 1 else -1


def chirality(a, b, c, centre):
    return 1 if dot(sub(a, centre), cross(sub(b, centre), sub(c, centre))) > 0 else -1


def l_sign():
    """The sign of chirality(N, C, CB, CA) in the L-alanine of the example proteins."""
    for _, _, name, atoms in read_pdb(PROTEINS[0]):
        if name == "ALA":
            return chirality(atoms["N"], atoms["C"], atoms["CB"], atoms["CA"])
    raise BuildError("no alanine in %s" % PROTEINS[0])


L_SIGN = None


RESID_RANGE = hybrid36.limits(4)


def write_pdb(chain, path, segid, first):
    lines = ["REMARK   1 extended chain %s" % " ".join(chain.names),
             "REMARK   1 written by tools/extended_chain.py: phi = psi = 180 degrees"]
    serial = 0
    for k, r in enumerate(chain.residues):
        resid = first + k
        for a in r["atoms"]:
            serial += 1
            name = " %-3s" % a if len(a) < 4 else a
            try:
                columns = atom_columns(r["xyz"][a], 1.0, 0.0)
            except ColumnError as e:
                raise BuildError("atom %s of residue %d (%s): %s" % (a, resid, r["name"], e))
            lines.append("ATOM  %s %s %-4s%s%s    %s      %-4s%2s"
                         % (hybrid36.encode(5, serial), name, r["name"], segid[:1], hybrid36.encode(4, resid),
                            columns, segid, chain.element((k, a))[:2]))
    lines += ["TER", "END"]
    write_text(path, "\n".join(lines) + "\n")


def main():
    global L_SIGN
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("sequence")
    ap.add_argument("output")
    ap.add_argument("--segid", default="A", help="segment name, one letter (A)")
    ap.add_argument("--first", type=int, default=1, help="number of the first residue (1)")
    a = ap.parse_args()
    try:
        if len(a.segid) != 1 or not a.segid.isalnum():
            raise BuildError("the segment name is one letter or digit (it is the chain column too)")
        res_t, pres_t = read_topology(TOPOLOGY)
        bonds, angles = read_parameters(PARAMETERS)
        L_SIGN = l_sign()
        names = parse_sequence(a.sequence, res_t)
        last = a.first + len(names) - 1
        if a.first < RESID_RANGE[0] or last > RESID_RANGE[1]:
            raise BuildError("residue numbers %d to %d do not fit columns 23-26 (%d to %d, from 10000 in hybrid-36)"
                             % (a.first, last, RESID_RANGE[0], RESID_RANGE[1]))
        chain = Chain(names, res_t, pres_t, bonds, angles, side_chain_templates())
        chain.build()
        write_pdb(chain, a.output, a.segid.upper(), a.first)
    except (BuildError, OSError) as e:
        print("extended_chain: %s" % e, file=sys.stderr)
        return 1
    n = sum(len(r["atoms"]) for r in chain.residues)
    print("%s: %d residues, %d atoms, segment %s from residue %d" % (a.output, len(names), n, a.segid.upper(), a.first))
    return 0


if __name__ == "__main__":
    sys.exit(main())
