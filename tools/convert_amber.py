#!/usr/bin/env python3
"""Converts the AMBER99SB-ILDN force field of the GROMACS data files into zeb topology,
parameter and chain-rule scripts.

    tools/convert_amber.py [--ff DIR] [--out DIR]    write the three files
    tools/convert_amber.py --check                   regenerate in memory, compare, exit 1 on a difference

Input: the amber99sb-ildn.ff folder of Debian's gromacs-data package (aminoacids.rtp, .r2b,
ffbonded.itp, ffnonbonded.itp, atomtypes.atp).  Output, in data/forcefield/:
  amber99sb-ildn.top        body of a TOPOlogy statement (types, residues, patches)
  amber99sb-ildn.par        body of a PARAmeter statement (bonded and Lennard-Jones tables)
  amber99sb-ildn-chain.inp  LINK, FIRSt and LAST rules for a SEGMent CHAIn block

Which source each convention follows:
- Atom names: the wwPDB chemical component dictionary, as structure files and the programs that
  add hydrogens write them (AMBER's own names nearly everywhere).  The GROMACS port renames
  many; ATOM_NAMES below maps every residue of its files back.  Hydrogens of a CH2 keep their
  pro-chirality (the port's HB1/HB2 are the dictionary's HB2/HB3); N-terminal hydrogens are
  H, H2, H3 (H2, H3 on proline), the C-terminal oxygens O and OXT, water O, H1, H2.
- Parameter values: the GROMACS files (AMBER's values converted to kJ, nm; the port rounds the
  ILDN amplitudes to three decimals of kcal, the charges, sigma and epsilon).
- Energy conventions: AMBER's, so that every term's absolute energy is AMBER's:
  - the ILDN side-chain torsions are given per residue in the rtp file with negative amplitudes
    at phase 0; AMBER writes |k| at 180 degrees, the same function of the angle raised by 2|k|.
    They are written AMBER's way.
  - AMBER keys the ILDN torsions by atom types.  Its terminal LEU, ASN and ASP have the ILDN
    types and get the torsions whose types they match (not the chi1 of N-terminal ASP: its N
    is N3); its terminal ILE has the plain type and none.  The port's rtp file gives the
    terminal forms (NILE, CASP, ...) all of them.
  - the 1-4 electrostatic factor is 1/1.2 (AMBER's scee), where the port has 0.8333.
  - water is TIP3P with AMBER's flexible bond and angle (the OW-HW entries of ffbonded.itp),
    not the other flexible geometry of the port's tip3p.itp, and AMBER's Lennard-Jones values
    for its oxygen (R* 1.7683 A, eps 0.1520 kcal/mol), where the port has other ones.

How the GROMACS model maps onto zeb's:
- Units: kJ -> kcal (divide by 4.184), nm -> Angstrom; zeb's harmonic terms are k (x - x0)^2
  against GROMACS' k/2 (x - x0)^2, so bond and angle constants are halved.
- Dihedrals (func 9) and impropers (func 4) are k (1 + cos(n phi - phi_s)) in GROMACS and
  K (1 + cos(n phi + delta)) in zeb: K = k, delta = -phi_s.  Several func 9 lines for one key
  become one DIHEdral entry with MULTiple; the structure holds one copy of a dihedral per term,
  so every topology dihedral carries the number of terms its types select (MULTiple there too).
- GROMACS picks a dihedral type by the largest number of non-wildcard matches; zeb tries fixed
  wildcard patterns.  Every bonded term of every template, patch and link is resolved both ways
  here, and where zeb would pick differently an exact entry is added; the run stops if that
  cannot be done consistently.
- zeb's tables are keyed by types, so the atom of ILE, LEU, ASN and ASP whose torsions are the
  ILDN ones gets a type of its own (an alias with the parameters of its base type), which makes
  those torsions' keys unique.  Terminal forms have it as AMBER's terminal residues do.
- Terminal residues: the rtp file has N- and C-terminal forms (NALA, CALA, ...).  They become
  patches with the same names, applied by the FIRSt and LAST rules of the chain file, that turn
  the standard residue into the terminal one.  A link patch joins two residues; a LINK rule names
  each pair.
- A link is applied after the first residue of a chain has been patched, so a cross-link
  dihedral may be looked up with N-terminal types; where those select fewer terms than the
  standard types, the entry for the N-terminal key is padded with zero terms.
- Lennard-Jones: eps in kcal/mol and sigma in Angstrom; the 1-4 pairs use eps/2 (fudgeLJ), set
  with the 1-4 electrostatic factor by the NBONds line of the parameter file.
- HO4 (TIP4P, a virtual site) is not converted.
- Type names are upper-cased for zeb's reader; Na becomes NA+ so that it differs from the
  aromatic nitrogen NA.
"""

import argparse
import os
import re
import sys
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zeb_files import write_text  # noqa: E402

KJ = 4.184
FUDGE_LJ = 0.5
# AMBER's 1-4 electrostatic factor, written with all the digits a double keeps.
FUDGE_QQ = 1.0 / 1.2
FF_DEFAULT = "/usr/share/gromacs/top/amber99sb-ildn.ff"
STEM = "amber99sb-ildn"

# Types whose upper-cased name would collide with another type.
TYPE_RENAME = {"Na": "NA+"}
# AMBER's TIP3P oxygen: R* (A) and eps (kcal/mol) of its parameter file.
TIP3P_OXYGEN = ("OW", 1.7683, 0.1520)
# GROMACS types of other water models and virtual sites: not converted.
SKIP_TYPES = {"OW_spc", "HW_spc", "HW_tip4pew", "OW_tip4pew", "HW_tip4p", "OW_tip4p",
              "HW_tip5p", "OW_tip5p", "MW", "MCH3", "MNH3"}
SKIP_RESIDUES = {"HO4"}
# The atom of each residue that carries an alias type for the ILDN side-chain torsions, and
# whether the terminal forms have it too (AMBER's terminal ILE has the plain type there).
ALIAS_ATOM = {"ILE": ("CG2", "_I", False), "LEU": ("CG", "_L", True),
              "ASN": ("CG", "_N", True), "ASP": ("CG", "_D", True)}


def ch2(*positions):
    """The port numbers the two hydrogens of a CH2 1 and 2, the dictionary 2 and 3 (the same
    atoms: HB1 is HB2, HB2 is HB3)."""
    out = {}
    for p in positions:
        out.update({f"H{p}1": f"H{p}2", f"H{p}2": f"H{p}3"})
    return out


# Dictionary name of every atom of every residue of the rtp file whose name differs there (an
# empty entry: all names agree).  Terminal forms take their residue's entry and TERMINAL_NAMES.
ATOM_NAMES = {
    "HOH": {"OW": "O", "HW1": "H1", "HW2": "H2"},
    "IB+": {}, "CA": {}, "CL": {}, "NA": {}, "MG": {}, "K": {}, "RB": {}, "CS": {}, "LI": {},
    "ZN": {},
    "URE": {"H11": "HN11", "H12": "HN12", "H21": "HN21", "H22": "HN22"},
    "ACE": {"HH31": "H1", "HH32": "H2", "HH33": "H3"},
    "NME": {"CH3": "C", "HH31": "H1", "HH32": "H2", "HH33": "H3"},
    "NHE": {"H1": "HN1", "H2": "HN2"},
    "NH2": {"H1": "HN1", "H2": "HN2"},
    "ALA": {}, "THR": {}, "VAL": {},
    "GLY": ch2("A"),
    "SER": ch2("B"), "LEU": ch2("B"), "ASN": ch2("B"), "HID": ch2("B"), "HIE": ch2("B"),
    "HIP": ch2("B"), "TRP": ch2("B"), "PHE": ch2("B"), "TYR": ch2("B"), "ASP": ch2("B"),
    "ASH": ch2("B"), "CYS": ch2("B"), "CYM": ch2("B"), "CYX": ch2("B"),
    "GLN": ch2("B", "G"), "GLU": ch2("B", "G"), "GLH": ch2("B", "G"), "MET": ch2("B", "G"),
    "DAB": ch2("B", "G"),
    "ARG": ch2("B", "G", "D"), "ORN": ch2("B", "G", "D"), "PRO": ch2("B", "G", "D"),
    "LYS": ch2("B", "G", "D", "E"), "LYN": ch2("B", "G", "D", "E"),
    "ILE": {"HG11": "HG12", "HG12": "HG13", "CD": "CD1", "HD1": "HD11", "HD2": "HD12",
            "HD3": "HD13"},
    "HYP": dict(ch2("B"), CD2="CD", HD21="HD22", HD22="HD23"),
}
# Extra names of the terminal forms, by the residue they are made from ("*": any other).
TERMINAL_NAMES = {
    "N": {"PRO": {"H1": "H2", "H2": "H3"}, "*": {"H1": "H", "H2": "H2", "H3": "H3"}},
    "C": {"*": {"OC1": "O", "OC2": "OXT"}},
}
# Histidine without a state: the epsilon-protonated form, as AMBER's own tools default to.
HIS_ALIAS = ("HIS", "HIE")
# The empty link of consecutive solvent residues (waters, ions), so that they are not reported
# as unlinked.
NO_LINK = "NOLK"
ZERO_GMX = (0.0, 0.0, 1)    # phase, k, n: a term that adds nothing


class ConvertError(Exception):
    pass


# ----------------------------------------------------------------------------- reading

def strip_comment(line):
    return line.split(";", 1)[0].strip()


def read_itp(path, defines=()):
    """Yields (section, fields) of a GROMACS include file, honouring #ifdef/#ifndef/#else and
    collecting #define lines into the dictionary returned with the records."""
    records, macros = [], OrderedDict()
    section = None
    active = [True]
    with open(path) as f:
        for raw in f:
            line = strip_comment(raw)
            if not line:
                continue
            if line.startswith("#"):
                words = line.split()
                key = words[0]
                if key == "#ifdef":
                    active.append(active[-1] and words[1] in defines)
                elif key == "#ifndef":
                    active.append(active[-1] and words[1] not in defines)
                elif key == "#else":
                    active[-1] = active[-2] and not active[-1]
                elif key == "#endif":
                    active.pop()
                elif key == "#define" and active[-1]:
                    macros[words[1]] = words[2:]
                continue
            if not active[-1]:
                continue
            m = re.match(r"^\[\s*(\S+)\s*\]$", line)
            if m:
                section = m.group(1)
                continue
            records.append((section, line.split()))
    return records, macros


class RtpResidue:
    def __init__(self, name):
        self.name = name
        self.atoms = []        # (name, gromacs type, charge text, charge group)
        self.bonds = []        # (a, b), names may carry - or +
        self.impropers = []    # (a, b, c, d)
        self.dihedrals = []    # (a, b, c, d, macro)

    def rename(self, table):
        """Renames the residue's own atoms; names with - or + are the neighbours' and stay."""
        own = {a for a, _, _, _ in self.atoms}
        for a in table:
            if a not in own:
                raise ConvertError(f"name map of {self.name}: no atom {a}")
        new = [table.get(a, a) for a in own]
        if len(set(new)) != len(new):
            raise ConvertError(f"name map of {self.name} gives two atoms one name")

        def r(n):
            return n if n[0] in "+-" else table.get(n, n)
        self.atoms = [(r(a), t, q, g) for a, t, q, g in self.atoms]
        self.bonds = [tuple(r(x) for x in b) for b in self.bonds]
        self.impropers = [tuple(r(x) for x in i) for i in self.impropers]
        self.dihedrals = [tuple(r(x) for x in d[:4]) + (d[4],) for d in self.dihedrals]


def read_rtp(path):
    residues = OrderedDict()
    current, sub = None, None
    with open(path) as f:
        for raw in f:
            line = strip_comment(raw)
            if not line:
                continue
            m = re.match(r"^\[\s*(\S+)\s*\]$", line)
            if m:
                word = m.group(1)
                if word in ("atoms", "bonds", "impropers", "dihedrals", "angles", "exclusions",
                            "cmap"):
                    sub = word
                elif word == "bondedtypes":
                    current, sub = None, "bondedtypes"
                else:
                    current = RtpResidue(word)
                    residues[word] = current
                    sub = None
                continue
            fields = line.split()
            if current is None:
                continue
            if sub == "atoms":
                current.atoms.append((fields[0], fields[1], fields[2], int(fields[3])))
            elif sub == "bonds":
                if len(fields) != 2:
                    raise ConvertError(f"{path}: bond with parameters in {current.name}: {line}")
                current.bonds.append(tuple(fields))
            elif sub == "impropers":
                if len(fields) != 4:
                    raise ConvertError(f"{path}: improper with parameters in {current.name}")
                current.impropers.append(tuple(fields))
            elif sub == "dihedrals":
                if len(fields) != 5:
                    raise ConvertError(f"{path}: unexpected dihedral line in {current.name}")
                current.dihedrals.append(tuple(fields))
            else:
                raise ConvertError(f"{path}: section [ {sub} ] of {current.name} not handled")
    return residues


def read_r2b(path):
    """Returns (main, N-terminal, C-terminal) rtp names of each building block."""
    out = []
    with open(path) as f:
        for raw in f:
            fields = strip_comment(raw).split()
            if len(fields) >= 4 and fields[1] != "-":
                out.append(tuple(None if x == "-" else x for x in fields[1:4]))
    return out


# ----------------------------------------------------------------------------- numbers

def num(x):
    """A real in plain decimal notation, 10 significant digits, trailing zeros dropped."""
    if x == 0:
        return "0.0"
    s = f"{x:.10g}"
    if "e" in s:
        s = f"{x:.14f}"
    if "." in s:
        s = s.rstrip("0")
        if s.endswith("."):
            s += "0"
    else:
        s += ".0"
    return s


def phase_here(phi_s):
    """zeb's phase delta of K (1 + cos(n phi + delta)) for GROMACS' phase phi_s."""
    d = -phi_s
    while d <= -180.0:
        d += 360.0
    while d > 180.0:
        d -= 360.0
    return d + 0.0


# ----------------------------------------------------------------------------- force field

class ForceField:
    def __init__(self, ffdir):
        self.ffdir = ffdir
        nb, _ = read_itp(os.path.join(ffdir, "ffnonbonded.itp"))
        bd, macros = read_itp(os.path.join(ffdir, "ffbonded.itp"))
        self.macros = macros
        self.masses = OrderedDict()
        with open(os.path.join(ffdir, "atomtypes.atp")) as f:
            for raw in f:
                fields = strip_comment(raw).split()
                if len(fields) >= 2:
                    self.masses[fields[0]] = fields[1]
        self.lj = OrderedDict()     # gromacs type -> (sigma nm, eps kJ)
        for sec, f in nb:
            if sec == "atomtypes" and f[0] not in SKIP_TYPES:
                self.lj[f[0]] = (float(f[5]), float(f[6]))
            elif sec not in ("atomtypes",):
                raise ConvertError(f"ffnonbonded.itp: section [ {sec} ] not handled")
        ow, rstar, eps = TIP3P_OXYGEN
        self.lj[ow] = (2.0 * rstar / 2.0 ** (1.0 / 6.0) / 10.0, eps * KJ)
        self.bonds = OrderedDict()
        self.angles = OrderedDict()
        self.dih9 = []      # (types, phase, k, n) in file order
        self.dih4 = []
        for sec, f in bd:
            if sec == "bondtypes":
                if f[2] != "1":
                    raise ConvertError("ffbonded.itp: bond function " + f[2])
                self.bonds[(f[0], f[1])] = (float(f[3]), float(f[4]))
            elif sec == "angletypes":
                if f[3] != "1":
                    raise ConvertError("ffbonded.itp: angle function " + f[3])
                self.angles[(f[0], f[1], f[2])] = (float(f[4]), float(f[5]))
            elif sec == "dihedraltypes":
                term = (tuple(f[:4]), float(f[5]), float(f[6]), int(f[7]))
                if f[4] == "9":
                    self.dih9.append(term)
                elif f[4] == "4":
                    self.dih4.append(term)
                else:
                    raise ConvertError("ffbonded.itp: dihedral function " + f[4])
            elif sec != "constrainttypes":
                raise ConvertError(f"ffbonded.itp: section [ {sec} ] not handled")
        self._torsion_cache = {}
        self.dih9_list = self._bonded_list(self.dih9, True)
        self.dih4_list = self._bonded_list(self.dih4, False)

    @staticmethod
    def _bonded_list(entries, repeat):
        """The list grompp searches: each type followed by its reverse; repeated keys on
        adjacent lines form one multi-term type (func 9)."""
        out = []
        for types, phase, k, n in entries:
            if repeat and len(out) >= 2 and out[-2][0] == types:
                pass
            else:
                for prev in out:
                    if prev[0] == types or prev[0] == types[::-1]:
                        raise ConvertError(f"ffbonded.itp: dihedral type {types} repeated")
            out.append((types, phase, k, n))
            out.append((types[::-1], phase, k, n))
        return out

    def bond(self, a, b):
        p = self.bonds.get((a, b)) or self.bonds.get((b, a))
        if p is None:
            raise ConvertError(f"no bond type {a}-{b}")
        return p

    def angle(self, a, b, c):
        p = self.angles.get((a, b, c)) or self.angles.get((c, b, a))
        if p is None:
            raise ConvertError(f"no angle type {a}-{b}-{c}")
        return p

    @staticmethod
    def _matches(entry, types):
        n = 0
        for e, t in zip(entry, types):
            if e == "X":
                continue
            if e != t:
                return -1
            n += 1
        return n

    def torsion(self, types, improper):
        """grompp's choice: the first type with the most non-wildcard matches, plus the terms on
        the following lines with the same atoms.  Returns [(phase, k, n), ...]."""
        key = (types, improper)
        if key not in self._torsion_cache:
            self._torsion_cache[key] = self._torsion(types, improper)
        return self._torsion_cache[key]

    def _torsion(self, types, improper):
        lst = self.dih4_list if improper else self.dih9_list
        best, best_n = None, -1
        for i, e in enumerate(lst):
            m = self._matches(e[0], types)
            if m > best_n:
                best, best_n = i, m
                if m == 4:
                    break
        if best is None:
            raise ConvertError(("no improper type " if improper else "no dihedral type ")
                               + "-".join(types))
        terms = [lst[best][1:]]
        j = best + 2
        while not improper and j < len(lst) and lst[j][0] == lst[best][0]:
            terms.append(lst[j][1:])
            j += 2
        return terms


# ----------------------------------------------------------------------------- names

class Names:
    def __init__(self, ff):
        self.map = {}
        used = {}
        for g in list(ff.lj):
            z = TYPE_RENAME.get(g, g.upper())
            if len(z) > 4:
                raise ConvertError(f"type name {g} longer than 4 characters")
            if z in used:
                raise ConvertError(f"types {used[z]} and {g} both become {z}")
            used[z] = g
            self.map[g] = z
        self.alias_base = OrderedDict()   # alias type -> gromacs base type

    def t(self, g):
        if g not in self.map:
            raise ConvertError(f"unknown type {g}")
        return self.map[g]


# ----------------------------------------------------------------------------- templates

class Template:
    """One residue as zeb's structure holds it: atoms, and the terms inside the residue."""

    def __init__(self, rtp, names, ff, alias_for=None, explicit=True):
        self.name = rtp.name
        self.rtp = rtp
        self.atoms = OrderedDict()   # name -> (zeb type, gromacs type, charge text, group)
        for a, g, q, grp in rtp.atoms:
            if len(a) > 4:
                raise ConvertError(f"atom name {a} of {rtp.name} longer than 4 characters")
            if a in self.atoms:
                raise ConvertError(f"atom {a} twice in {rtp.name}")
            z = names.t(g)
            if alias_for and a == alias_for[0]:
                z_alias = z + alias_for[1]
                if len(z_alias) > 4:
                    raise ConvertError("alias type name too long: " + z_alias)
                names.alias_base[z_alias] = g
                z = z_alias
            self.atoms[a] = (z, g, q, grp)
        self.bonds = [b for b in rtp.bonds if not any(x[0] in "+-" for x in b)]
        self.explicit = OrderedDict()   # (a,b,c,d) -> [(phase,k,n)...]
        for d in rtp.dihedrals if explicit else ():
            key = d[:4]
            p = ff.macros.get(d[4])
            if p is None:
                raise ConvertError(f"unknown torsion {d[4]} in {rtp.name}")
            term = (float(p[0]), float(p[1]), int(p[2]))
            if term[1] < 0.0:   # AMBER's form: |k| with the phase turned by 180 degrees
                term = ((term[0] + 180.0) % 360.0, -term[1], term[2])
            if key[::-1] in self.explicit:
                key = key[::-1]
            self.explicit.setdefault(key, []).append(term)
        self.impropers = [i for i in rtp.impropers if not any(x[0] in "+-" for x in i)]
        self.typed = {}   # zeb types -> terms of torsions given by their types alone

    def gtype(self, a):
        return self.atoms[a][1]

    def ztype(self, a):
        return self.atoms[a][0]


def angles_dihedrals(order, bonds):
    """All angles and proper dihedrals of a bond graph, in a fixed order (atoms in the given
    order; each dihedral once, from its central bond)."""
    index = {a: i for i, a in enumerate(order)}
    nbr = {a: [] for a in order}
    for a, b in bonds:
        if b not in nbr[a]:
            nbr[a].append(b)
            nbr[b].append(a)
    for a in nbr:
        nbr[a].sort(key=index.get)
    angles = []
    for j in order:
        for x in range(len(nbr[j])):
            for y in range(x + 1, len(nbr[j])):
                angles.append((nbr[j][x], j, nbr[j][y]))
    dihedrals = []
    seen = set()
    for a, b in bonds:
        j, k = (a, b) if index[a] < index[b] else (b, a)
        if (j, k) in seen:
            continue
        seen.add((j, k))
        for i in nbr[j]:
            if i == k:
                continue
            for l in nbr[k]:
                if l == j or l == i:
                    continue
                dihedrals.append((i, j, k, l))
    return angles, dihedrals


def canon(t):
    """A term's atoms in one orientation, so a term and its reverse compare equal."""
    return t if t <= t[::-1] else t[::-1]


class Context:
    """Atoms of one or more residues with name prefixes, their types and bonds."""

    def __init__(self):
        self.order = []
        self.gtype = {}
        self.ztype = {}
        self.bonds = []
        self.explicit = {}
        self.typed = {}
        self.impropers = []

    def add(self, tpl, prefix):
        for a in tpl.atoms:
            n = prefix + a
            self.order.append(n)
            self.ztype[n] = tpl.ztype(a)
            self.gtype[n] = tpl.gtype(a)
        for a, b in tpl.bonds:
            self.bonds.append((prefix + a, prefix + b))
        for k, v in tpl.explicit.items():
            self.explicit[tuple(prefix + x for x in k)] = v
        self.typed.update(tpl.typed)
        for i in tpl.impropers:
            self.impropers.append(tuple(prefix + x for x in i))

    def dihedral_terms(self, ff, d):
        e = self.explicit.get(d) or self.explicit.get(d[::-1])
        if e is not None:
            return e
        e = self.typed.get(key_dihedral(tuple(self.ztype[x] for x in d)))
        if e is not None:
            return e
        return ff.torsion(tuple(self.gtype[x] for x in d), False)


def prefixed(name, own, other):
    """rtp name of a residue (own prefix) in a link context: unprefixed names get the own prefix,
    names with '-' or '+' refer to the neighbour."""
    if name[0] in "+-":
        return other + name[1:]
    return own + name


def intra_terms(ff, tpl):
    ctx = Context()
    ctx.add(tpl, "")
    angles, dihedrals = angles_dihedrals(ctx.order, ctx.bonds)
    dih = OrderedDict()
    for d in dihedrals:
        dih[d] = ctx.dihedral_terms(ff, d)
    for d in ctx.explicit:
        if d not in dih and d[::-1] not in dih:
            raise ConvertError(f"explicit torsion {d} of {tpl.name} is no dihedral of its bonds")
    return ctx, angles, dih, list(ctx.impropers)


class Link:
    """Terms that join residue h (atoms named with prefix hp) to residue t (prefix tp): the
    bond the tail's rtp entry names towards its predecessor ('-') or the head's towards its
    successor ('+'), or an extra bond, and every angle, dihedral and improper across it."""

    def __init__(self, ff, h, t, hp="-", tp="+", extra_bond=None):
        ctx = Context()
        ctx.add(h, hp)
        ctx.add(t, tp)
        cross, imps = [], []
        if extra_bond is None:
            for tpl, own, other, sign in ((h, hp, tp, "+"), (t, tp, hp, "-")):
                for b in tpl.rtp.bonds:
                    if any(x[0] == sign for x in b):
                        cross.append(tuple(prefixed(x, own, other) for x in b))
                for i in tpl.rtp.impropers:
                    if any(x[0] == sign for x in i):
                        imps.append(tuple(prefixed(x, own, other) for x in i))
        else:
            cross.append(extra_bond)
        uniq = []
        for b in cross:
            if b not in uniq and b[::-1] not in uniq:
                uniq.append(b)
        for term in uniq + imps:
            for x in term:
                if x not in ctx.gtype:
                    raise ConvertError(f"link {h.name}-{t.name}: atom {x} missing")
        self.bonds = uniq
        ctx.bonds += uniq
        # Terms across a bond have all their atoms within two bonds of it.
        near = {x for b in uniq for x in b}
        for _ in range(2):
            near |= {y for a, b in ctx.bonds for x, y in ((a, b), (b, a)) if x in near}
        angles, dihedrals = angles_dihedrals([a for a in ctx.order if a in near],
                                             [b for b in ctx.bonds if b[0] in near and b[1] in near])

        def crosses(term):
            return any(x.startswith(hp) for x in term) and any(x.startswith(tp) for x in term)
        self.angles = [a for a in angles if crosses(a)]
        self.dihedrals = [d for d in dihedrals if crosses(d)]
        self.impropers = imps
        self.ctx = ctx
        self.ctx_names = f"{h.name}-{t.name}"

    def counts(self, ff):
        return [len(self.ctx.dihedral_terms(ff, d)) for d in self.dihedrals]


# ----------------------------------------------------------------------------- zeb tables

def key_bond(t):
    return t if t[0] <= t[1] else t[::-1]


def key_angle(t):
    return t if t[0] <= t[2] else t[::-1]


def pad4(s):
    return s.ljust(4)


def key_dihedral(t):
    return t if pad4(t[1]) + pad4(t[0]) <= pad4(t[2]) + pad4(t[3]) else t[::-1]


def key_improper(t):
    return t if pad4(t[0]) + pad4(t[1]) <= pad4(t[3]) + pad4(t[2]) else t[::-1]


def zeb_torsion_terms(table, types, improper):
    """The entries zeb's look-up gives a term with these types, or None."""
    a, b, c, d = types
    if improper:
        tries = [(a, b, c, d), (a, "X", "X", d), ("X", b, c, d), ("X", b, c, "X"), ("X", "X", c, d)]
        k = key_improper
    else:
        tries = [(a, b, c, d), ("X", b, c, "X")]
        k = key_dihedral
    for t in tries:
        e = table.get(k(t))
        if e is not None:
            return e
    return None


class Tables:
    """The parameter tables as zeb will hold them, with the requirements of every term."""

    def __init__(self, ff, names):
        self.ff, self.names = ff, names
        self.bonds = OrderedDict()
        self.angles = OrderedDict()
        self.dihedrals = OrderedDict()   # zeb key -> [(K, n, delta)], in GROMACS order
        self.impropers = OrderedDict()
        self.origin = {}                 # key -> where an added entry comes from
        self.need_dih = OrderedDict()    # zeb types -> (required terms, where)
        self.need_imp = OrderedDict()
        t = names.t
        for (a, b), (b0, kb) in ff.bonds.items():
            if a in ff.lj and b in ff.lj:
                self.bonds.setdefault(key_bond((t(a), t(b))), (b0, kb))
        for (a, b, c), (th, k) in ff.angles.items():
            if all(x in ff.lj for x in (a, b, c)):
                self.angles.setdefault(key_angle((t(a), t(b), t(c))), (th, k))
        for types, phase, k, n in ff.dih9:
            z = key_dihedral(tuple("X" if x == "X" else t(x) for x in types))
            self.dihedrals.setdefault(z, []).append(self.term(phase, k, n))
        for types, phase, k, n in ff.dih4:
            z = key_improper(tuple("X" if x == "X" else t(x) for x in types))
            if z in self.impropers:
                raise ConvertError("improper key twice: " + " ".join(z))
            self.impropers[z] = [self.term(phase, k, n)]

    @staticmethod
    def term(phase, k, n):
        return (k / KJ, n, phase_here(phase))

    # Bonds and angles: zeb's look-up is exact; alias types need entries of their own.
    def need_bond(self, ctx, pair, where):
        z = key_bond(tuple(ctx.ztype[x] for x in pair))
        p = self.ff.bond(*(ctx.gtype[x] for x in pair))
        old = self.bonds.get(z)
        if old is None:
            self.bonds[z] = p
            self.origin[("B",) + z] = where
        elif old != p:
            raise ConvertError(f"{where}: bond {z} needs {p}, table has {old}")

    def need_angle(self, ctx, tri, where):
        z = key_angle(tuple(ctx.ztype[x] for x in tri))
        p = self.ff.angle(*(ctx.gtype[x] for x in tri))
        old = self.angles.get(z)
        if old is None:
            self.angles[z] = p
            self.origin[("A",) + z] = where
        elif old != p:
            raise ConvertError(f"{where}: angle {z} needs {p}, table has {old}")

    def need_dihedral(self, ztypes, terms, where):
        req = [self.term(*t) for t in terms]
        z = key_dihedral(ztypes)
        old = self.need_dih.get(z)
        if old is not None and old[0] != req:
            raise ConvertError(f"{where}: dihedral {z} needs {req}; {old[1]} needs {old[0]}")
        self.need_dih.setdefault(z, (req, where))

    def need_improper(self, ctxs, quad, where):
        """Returns the atom order to write: the rtp order, or its reverse where zeb's wildcard
        patterns find GROMACS' choice only that way round (the angle is the same).  ctxs are
        the contexts (terminal forms) in which the improper is looked up."""
        reqs = [[self.term(*self.ff.torsion(tuple(c.gtype[x] for x in quad), True)[0])]
                for c in ctxs]
        for q in (quad, quad[::-1]):
            if all(zeb_torsion_terms(self.impropers, tuple(c.ztype[x] for x in q), True) == r
                   for c, r in zip(ctxs, reqs)):
                return q
        for c, r in zip(ctxs, reqs):
            zt = key_improper(tuple(c.ztype[x] for x in quad))
            if zeb_torsion_terms(self.impropers, tuple(c.ztype[x] for x in quad), True) == r:
                continue
            if zt in self.impropers:
                raise ConvertError(f"{where}: improper {zt} needs {r}, table has {self.impropers[zt]}")
            self.impropers[zt] = r
            self.origin[("I",) + zt] = where
        return quad

    def settle_dihedrals(self):
        """Adds the entries zeb needs to give every dihedral GROMACS' terms, then checks all."""
        for z, (req, where) in self.need_dih.items():
            got = zeb_torsion_terms(self.dihedrals, z, False)
            if got == req:
                continue
            if z in self.dihedrals:
                old = self.dihedrals[z]
                if req[:len(old)] != old or any(t[0] != 0.0 for t in req[len(old):]):
                    raise ConvertError(f"{where}: dihedral {z} needs {req}, table has {old}")
            self.dihedrals[z] = req
            self.origin[("D",) + z] = where
        for z, (req, where) in self.need_dih.items():
            if zeb_torsion_terms(self.dihedrals, z, False) != req:
                raise ConvertError(f"{where}: dihedral {z} cannot be given its terms")


# ----------------------------------------------------------------------------- the model

class Model:
    def __init__(self, ffdir):
        self.ff = ff = ForceField(ffdir)
        self.names = Names(ff)
        rtp = read_rtp(os.path.join(ffdir, "aminoacids.rtp"))
        blocks = read_r2b(os.path.join(ffdir, "aminoacids.r2b"))
        self.nter, self.cter = OrderedDict(), OrderedDict()   # main -> terminal rtp name
        base_of = {}
        for main, n, c in blocks:
            if n:
                self.nter[main] = n
                base_of[n] = main
            if c:
                self.cter[main] = c
                base_of[c] = main
        self.templates = OrderedDict()
        for name, r in rtp.items():
            if name in SKIP_RESIDUES:
                continue
            base = base_of.get(name, name)
            if base not in ATOM_NAMES:
                raise ConvertError(f"residue {name}: no entry in the name map")
            table = dict(ATOM_NAMES[base])
            if name != base:
                ends = TERMINAL_NAMES["N" if name in self.nter.values() else "C"]
                table.update(ends.get(base, ends["*"]))
            r.rename(table)
            # AMBER's terminal residues have the ILDN types but no torsions of their own.
            alias = ALIAS_ATOM.get(base)
            if alias and name != base and not alias[2]:
                alias = None
            self.templates[name] = Template(r, self.names, ff, alias, explicit=name == base)
        # ... they get the ILDN torsions whose types they match, as in AMBER, where those
        # torsions are keyed by types: not the chi1 of N-terminal ILE and ASP (N3, not N).
        typed = {}
        for tpl in self.templates.values():
            for d, terms in tpl.explicit.items():
                z = key_dihedral(tuple(tpl.ztype(x) for x in d))
                if typed.setdefault(z, terms) != terms:
                    raise ConvertError(f"ILDN torsion {z} of {tpl.name} differs from another")
        for name in self.templates:
            if base_of.get(name, name) != name:
                self.templates[name].typed = typed
        self.tables = Tables(ff, self.names)
        self.terminal = set(self.nter.values()) | set(self.cter.values())
        self.residues = [n for n in self.templates if n not in self.terminal]
        self.heads = [n for n in self.residues if self.refers(n, "+")]
        self.tails = [n for n in self.residues if self.refers(n, "-")]
        self.resolve()

    def solvent(self, name):
        """Water and ions: residues of one or three atoms that do not bond to neighbours."""
        t = self.templates[name]
        return (name not in self.heads and name not in self.tails and
                (len(t.atoms) == 1 or set(t.atoms) == {"O", "H1", "H2"}))

    def refers(self, name, sign):
        r = self.templates[name].rtp
        return any(x[0] == sign for b in r.bonds + r.impropers for x in b)

    def states(self, name, sign):
        """The template names a residue may have when a link's terms are looked up: itself,
        and its N-terminal form for a head ('+' neighbour) or C-terminal form for a tail."""
        out = [name]
        extra = (self.nter if sign == "+" else self.cter).get(name)
        if extra:
            out.append(extra)
        return out

    def resolve(self):
        ff, tab = self.ff, self.tables
        self.intra = OrderedDict()
        for name, tpl in self.templates.items():
            ctx, angles, dih, imps = intra_terms(ff, tpl)
            where = "residue " + name
            for b in ctx.bonds:
                tab.need_bond(ctx, b, where)
            for a in angles:
                tab.need_angle(ctx, a, where)
            for d, terms in dih.items():
                tab.need_dihedral(tuple(ctx.ztype[x] for x in d), terms, where)
            imps = [tab.need_improper([ctx], i, where) for i in imps]
            self.intra[name] = (ctx, angles, dih, imps)
        self.links = OrderedDict()
        for h in self.heads:
            for t in self.tails:
                self.links[(h, t)] = self.resolve_link(h, t)
        self.disulfide = self.resolve_link("CYX", "CYX", ("1", "2"), ("1SG", "2SG"))
        tab.settle_dihedrals()

    def forms(self, name):
        return [name] + [d[name] for d in (self.nter, self.cter) if name in d]

    def resolve_link(self, h, t, prefixes=("-", "+"), extra=None):
        """The link's terms and the number of copies of each dihedral: the most terms any form
        of the two residues selects (a head may be N-terminal, a tail C-terminal, a disulphide
        partner either)."""
        ff, tab = self.ff, self.tables
        hp, tp = prefixes
        base = Link(ff, self.templates[h], self.templates[t], hp, tp, extra)
        if extra is None:
            hs, ts = self.states(h, "+"), self.states(t, "-")
        else:
            hs, ts = self.forms(h), self.forms(t)
        variants = [Link(ff, self.templates[hv], self.templates[tv], hp, tp, extra)
                    for hv in hs for tv in ts]
        sig = lambda l: (l.angles, l.dihedrals, l.impropers, l.bonds)
        for v in variants:
            if sig(v) != sig(base):
                raise ConvertError(f"link {h}-{t}: terminal forms change the link's terms")
        counts = [max(c) for c in zip(*[v.counts(ff) for v in variants])]
        where = f"link {h}-{t}"
        for v in variants:
            for b in v.bonds:
                tab.need_bond(v.ctx, b, where)
            for a in v.angles:
                tab.need_angle(v.ctx, a, where)
            for d, n in zip(v.dihedrals, counts):
                terms = list(v.ctx.dihedral_terms(ff, d))
                why = where
                if n > len(terms):
                    why += f" ({v.ctx_names}: {n - len(terms)} zero terms added)"
                    terms += [ZERO_GMX] * (n - len(terms))
                tab.need_dihedral(tuple(v.ctx.ztype[x] for x in d), terms, why)
        imps = [tab.need_improper([v.ctx for v in variants], i, where) for i in base.impropers]
        return base, counts, imps

    # ------------------------------------------------------------------ patches

    def terminal_patch(self, std, term, label):
        """A patch that turns the intra-residue content of std into that of term."""
        cs, angs, dihs, imps_s = self.intra[std]
        ct, angt, diht, imps_t = self.intra[term]
        ts, tt = self.templates[std], self.templates[term]
        lines = []
        deleted = [a for a in ts.atoms if a not in tt.atoms]
        added = [a for a in tt.atoms if a not in ts.atoms]
        for a in tt.atoms:
            z, g, q, grp = tt.atoms[a]
            if a in ts.atoms:
                zs, gs, qs, _ = ts.atoms[a]
                if zs == z and float(qs) == float(q):
                    continue
                lines.append(f"  MODIfy ATOM {label}{a:<4} TYPE={z:<4} CHARge={q} END")
        for a in deleted:
            lines.append(f"  DELEte ATOM {label}{a:<4} END")
        for a in added:
            z, g, q, grp = tt.atoms[a]
            lines.append(f"  ADD    ATOM {label}{a:<4} TYPE={z:<4} CHARge={q} END")
        gone = set(deleted)

        def live(term_):
            return not any(x in gone for x in term_)
        P = lambda t: " ".join(label + x for x in t)
        sb = {canon(b) for b in cs.bonds}
        tb = {canon(b) for b in ct.bonds}
        for b in cs.bonds:
            if canon(b) not in tb and live(b):
                lines.append(f"  DELEte BOND {P(b)}")
        for b in ct.bonds:
            if canon(b) not in sb:
                lines.append(f"  ADD BOND {P(b)}")
        sa = {canon(a) for a in angs}
        ta = {canon(a) for a in angt}
        for a in angs:
            if canon(a) not in ta and live(a):
                lines.append(f"  DELEte ANGLe {P(a)}")
        for a in angt:
            if canon(a) not in sa:
                lines.append(f"  ADD ANGLe {P(a)}")
        sd = {canon(d): len(v) for d, v in dihs.items()}
        td = {canon(d): len(v) for d, v in diht.items()}
        adds = []
        for d, v in dihs.items():
            c = canon(d)
            if live(d) and td.get(c) != len(v):
                lines.append("  DELEte DIHEdral " + P(d) + mult(len(v)))
        for d, v in diht.items():
            c = canon(d)
            if sd.get(c) != len(v):
                adds.append("  ADD DIHEdral " + P(d) + mult(len(v)))
        lines += adds
        si = {canon(i) for i in imps_s}
        ti = {canon(i) for i in imps_t}
        for i in imps_s:
            if canon(i) not in ti and live(i):
                lines.append(f"  DELEte IMPRoper {P(i)}")
        for i in imps_t:
            if canon(i) not in si:
                lines.append(f"  ADD IMPRoper {P(i)}")
        return lines


def mult(n):
    return f" MULTiple {n}" if n > 1 else ""


# ----------------------------------------------------------------------------- writing

# Comments, not REMARKS: stored remarks would go into the title of every file written later.
HEADER = """! {file}: AMBER99SB-ILDN {what}
! converted by tools/convert_amber.py from the GROMACS port of the force field in
! Debian's gromacs-data ({ff}).  Do not edit: run the converter again.
"""


def write_top(model):
    ff, names = model.ff, model.names
    out = [HEADER.format(file=STEM + ".top", what="residue topologies and patches",
                         ff=os.path.basename(ff.ffdir)).rstrip("\n")]
    out.append("! Include it inside TOPOlogy ... END.  Residues: amino acids (HIS is HIE),")
    out.append("! caps, TIP3P water (HOH) and ions.  Patches: N- and C-terminal forms named")
    out.append("! as the residues they make (NALA, CALA, ...), links LKnn, DISU (disulphide).")
    out.append("! Atom names as in PDB files (the wwPDB chemical component dictionary).")
    out.append("")
    gname = {v: k for k, v in names.map.items()}
    for z in sorted(list(names.map.values()) + list(names.alias_base)):
        g = gname.get(z) or names.alias_base[z]
        note = f"   ! {g}" if gname.get(z) != z else ""
        if z in names.alias_base:
            note = f"   ! {g} of the ILDN side-chain torsions"
        out.append(f" MASS {z:<4} {ff.masses[g]}{note}")
    out.append("")

    def residue(name, tpl, comment=None):
        ctx, angles, dih, imps = model.intra[tpl.name]
        out.append(f" RESIdue {name}" + (f"   ! {comment}" if comment else ""))
        last = None
        for a, (z, g, q, grp) in tpl.atoms.items():
            if grp != last:
                out.append("  GROUp")
                last = grp
            out.append(f"   ATOM {a:<4} TYPE={z:<4} CHARge={q} END")
        for b in ctx.bonds:
            out.append(f"  BOND {b[0]} {b[1]}")
        for a in angles:
            out.append("  ANGLe " + " ".join(a))
        for d, terms in dih.items():
            out.append("  DIHEdral " + " ".join(d) + mult(len(terms)))
        for i in imps:
            out.append("  IMPRoper " + " ".join(i))
        out.append(" END")
        out.append("")

    for name in model.residues:
        residue(name, model.templates[name])
        if name == HIS_ALIAS[1]:
            residue(HIS_ALIAS[0], model.templates[name], f"histidine without a state: {name}")

    out.append(" ! N- and C-terminal forms: patches that make them from the standard residue.")
    out.append("")
    for main, n in model.nter.items():
        out.append(f" PRESidue {n}   ! N-terminal {main} (FIRSt rule, reference +)")
        out += model.terminal_patch(main, n, "+")
        out.append(" END")
        out.append("")
    for main, c in model.cter.items():
        out.append(f" PRESidue {c}   ! C-terminal {main} (LAST rule, reference -)")
        out += model.terminal_patch(main, c, "-")
        out.append(" END")
        out.append("")

    out.append(" ! Links between consecutive residues (LINK rules, references - and +).")
    out.append("")
    model.link_names = OrderedDict()
    bodies = OrderedDict()
    users = OrderedDict()
    for (h, t), (link, counts, imps) in model.links.items():
        # Sorted within each kind, so links that differ only in atom order share a patch.
        body = sorted(f"  ADD BOND {b[0]} {b[1]}" for b in link.bonds)
        body += sorted("  ADD ANGLe " + " ".join(a) for a in link.angles)
        body += sorted("  ADD DIHEdral " + " ".join(d) + mult(n)
                       for d, n in zip(link.dihedrals, counts))
        body += sorted("  ADD IMPRoper " + " ".join(i) for i in imps)
        key = "\n".join(body)
        if key not in bodies:
            bodies[key] = (f"LK{len(bodies) + 1:02d}", body, link)
        users.setdefault(key, []).append(f"{h}-{t}")
        model.link_names[(h, t)] = bodies[key][0]
    for key, (name, body, link) in bodies.items():
        head = sorted({x[1:] for x in link.ctx.order if x[0] == "-" and in_body(x, body)})
        tail = sorted({x[1:] for x in link.ctx.order if x[0] == "+" and in_body(x, body)})
        more = len(users[key]) - 1
        out.append(f" PRESidue {name}   ! {users[key][0]}" + (f" and {more} more" if more else "")
                   + f"; head atoms {' '.join(head)}; tail atoms {' '.join(tail)}")
        out += body
        out.append(" END")
        out.append("")

    out.append(f" PRESidue {NO_LINK}   ! consecutive waters and ions: nothing joins them")
    out.append(" END")
    out.append("")
    link, counts, imps = model.disulfide
    out.append(" PRESidue DISU   ! disulphide between two CYX, references 1 and 2")
    out += [f"  ADD BOND {b[0]} {b[1]}" for b in link.bonds]
    out += ["  ADD ANGLe " + " ".join(a) for a in link.angles]
    out += ["  ADD DIHEdral " + " ".join(d) + mult(n) for d, n in zip(link.dihedrals, counts)]
    out += ["  ADD IMPRoper " + " ".join(i) for i in imps]
    out.append(" END")
    return "\n".join(out) + "\n"


def in_body(atom, body):
    return any(re.search(r"(?<!\S)" + re.escape(atom) + r"(?!\S)", line) for line in body)


def write_par(model):
    ff, names, tab = model.ff, model.names, model.tables
    out = [HEADER.format(file=STEM + ".par", what="parameters",
                         ff=os.path.basename(ff.ffdir)).rstrip("\n")]
    out.append("! Include it inside PARAmeter ... END.  Units kcal/mol, Angstrom, degrees;")
    out.append("! bonds and angles k (x - x0)^2, torsions K (1 + cos(n phi + delta)).")
    out.append("")
    out.append(f" ! 1-2 and 1-3 pairs excluded, 1-4 pairs with the 1-4 Lennard-Jones values (eps/2)"
               " and charges scaled by 1/1.2.")
    out.append(f" NBONds NBXMod=5 E14Fac={FUDGE_QQ} END")
    out.append("")

    def origin(kind, z):
        w = tab.origin.get((kind,) + z)
        return f"   ! for {w}" if w else ""
    for z, (b0, kb) in tab.bonds.items():
        out.append(f" BOND {z[0]:<4} {z[1]:<4} {num(kb / KJ / 200.0):>12} {num(b0 * 10.0):>8}"
                   + origin("B", z))
    out.append("")
    for z, (th, k) in tab.angles.items():
        out.append(f" ANGLe {z[0]:<4} {z[1]:<4} {z[2]:<4} {num(k / KJ / 2.0):>12} {num(th):>8}"
                   + origin("A", z))
    out.append("")
    for z, terms in tab.dihedrals.items():
        head = f" DIHEdral {z[0]:<4} {z[1]:<4} {z[2]:<4} {z[3]:<4}" + mult(len(terms))
        body = "  ".join(f"{num(k)} {n} {num(d)}" for k, n, d in terms)
        out.append(f"{head}  {body}" + origin("D", z))
    out.append("")
    for z, terms in tab.impropers.items():
        k, n, d = terms[0]
        out.append(f" IMPRoper {z[0]:<4} {z[1]:<4} {z[2]:<4} {z[3]:<4}  {num(k)} {n} {num(d)}"
                   + origin("I", z))
    out.append("")
    out.append(" ! NONBonded type  eps  sigma  eps(1-4)  sigma(1-4)")
    lj = []
    for g, (sigma, eps) in ff.lj.items():
        lj.append((names.t(g), sigma, eps, ""))
    for z, g in names.alias_base.items():
        sigma, eps = ff.lj[g]
        lj.append((z, sigma, eps, f"   ! as {names.t(g)}"))
    for z, sigma, eps, note in lj:
        e, s = eps / KJ, sigma * 10.0
        out.append(f" NONBonded {z:<4} {num(e):>12} {num(s):>12} {num(e * FUDGE_LJ):>12}"
                   f" {num(s):>12}{note}")
    return "\n".join(out) + "\n"


def write_chain(model):
    out = [HEADER.format(file=STEM + "-chain.inp", what="chain rules",
                         ff=os.path.basename(model.ff.ffdir)).rstrip("\n")]
    out.append("! Include it inside a SEGMent CHAIn block, before SEQUence or COORdinates:")
    out.append("! one LINK rule per pair of residues, one FIRSt and one LAST rule per residue")
    out.append("! with terminal forms.  A chain ending in another residue is not capped; a chain")
    out.append("! of one residue is not supported (the force field has no free amino acids).")
    out.append("")
    # Solvent first: a box of water then finds its rule at once.
    solvent = [n for n in model.residues if model.solvent(n)]
    for h in solvent:
        for t in solvent:
            out.append(f" LINK {NO_LINK} HEAD - {h:<4} TAIL + {t:<4} END")
    out.append("")
    alias, real = HIS_ALIAS

    def expand(names):
        out_ = []
        for n in names:
            out_.append(n)
            if n == real:
                out_.append(alias)
        return out_
    for h in expand(model.heads):
        for t in expand(model.tails):
            name = model.link_names[(real if h == alias else h, real if t == alias else t)]
            out.append(f" LINK {name} HEAD - {h:<4} TAIL + {t:<4} END")
    for main, n in model.nter.items():
        out.append(f" FIRSt {n} TAIL + {main:<4} END")
        if main == real:
            out.append(f" FIRSt {n} TAIL + {alias:<4} END")
    out.append("")
    for main, c in model.cter.items():
        out.append(f" LAST {c} HEAD - {main:<4} END")
        if main == real:
            out.append(f" LAST {c} HEAD - {alias:<4} END")
    return "\n".join(out) + "\n"


def generate(ffdir):
    model = Model(ffdir)
    top = write_top(model)       # names the link patches used by the chain rules
    return OrderedDict([(STEM + ".top", top), (STEM + ".par", write_par(model)),
                        (STEM + "-chain.inp", write_chain(model))])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--ff", default=FF_DEFAULT, help="the amber99sb-ildn.ff folder")
    ap.add_argument("--out", default=os.path.join(here, "..", "data", "forcefield"))
    ap.add_argument("--check", action="store_true",
                    help="compare with the files in --out instead of writing them")
    args = ap.parse_args()
    try:
        files = generate(args.ff)
    except (ConvertError, OSError) as e:
        print("convert_amber: " + str(e), file=sys.stderr)
        return 2
    if args.check:
        bad = 0
        for name, text in files.items():
            path = os.path.join(args.out, name)
            try:
                with open(path) as f:
                    same = f.read() == text
            except OSError:
                same = False
            if not same:
                print(f"convert_amber: {path} differs from the converter's output", file=sys.stderr)
                bad += 1
        return 1 if bad else 0
    try:
        os.makedirs(args.out, exist_ok=True)
        for name, text in files.items():
            write_text(os.path.join(args.out, name), text)
    except OSError as e:
        print("convert_amber: " + str(e), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
