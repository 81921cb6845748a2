#!/usr/bin/python3
"""NOE and dihedral restraints of a stretch of a known structure, for the NMR road
(examples/nmr_ensemble.sh) and its measurement.

    make_known_restraints.py PDB --chain A --first 2 --last 21 --out DIR/NAME [--model 1]
                             [--caps] [--seed 2024] [--cutoff 5.0] [--protons all|gamma]
                             [--keep-noe 1.0] [--keep-dihedrals 1.0] [--pairs all|inter]
                             [--averaging r-6|sum] [--methyl 0.0] [--noise 0.0]
                             [--dihedral-width 20] [--dihedral-noise 10]

reads one model of PDB (hydrogens needed) and writes, in the force field's names
(data/forcefield/amber99sb-ildn.top):
  NAME_noe.tbl     every pair of proton units closer than 5 A (--cutoff); a unit is one proton, or the
                   three protons of a methyl (any heavy atom carrying three); the distance
                   of a unit pair is the r^-6 mean over its atom pairs, (sum r^-6 / n)^(-1/6),
                   as AVERaging R-6 takes it (--averaging sum: their sum, (sum r^-6)^(-1/6),
                   as AVERaging SUM takes it: read such a table with sh nmr_ensemble.sh
                   --averaging sum); bounds 1.8 A and the first of the bins 2.7, 3.3, 5.0 A
                   above it.  Pairs whose distance no torsion changes (two protons of one
                   atom) are left out, and so are protons the chain built from the sequence
                   lacks (the amide H of an uncapped first residue).  The line printed counts
                   the restraints by the residues' separation: intra-residue, sequential (1),
                   medium-range (2-4) and long-range (5 or more).
  NAME_cdih.tbl    phi and psi of every residue inside the file's HELIX and SHEET records (a
                   file without them: inside runs of three or more residues whose phi and psi
                   are all helical or all extended), centred on the known value plus 10
                   degrees of normal noise (seeded; --dihedral-noise), flat 20 degrees either
                   side (--dihedral-width).
  NAME_known.pdb   the stretch itself, segment A, in the force field's names; a proton whose
                   bond to its atom is off by more than 0.2 A (some entries carry methyl
                   protons 0.4-0.8 A from their carbon) is placed again from the heavy atoms.
  NAME.seq         the sequence (residue names), for tools/extended_chain.py.
A residue takes the name of the form its protons show (HID, HIE or HIP for a HIS; CYX for a
CYS without HG; ASH, GLH, LYN).  The two protons of a methylene and the two methyls of VAL and
LEU are named as tools/extended_chain.py names them, the convention of deposited structures
(a program that adds hydrogens may name them either way: OpenMM's Modeller does), so that a
restraint holds the atom the chain gives that name.  A file whose protons are missing, or bear
an older convention's names (HN, HB1 HB2), is refused: tools/prepare_examples.py adds them.
A measured data set is sparser than every pair under 5 A; the tables can be thinned as one is:
  --cutoff A          only pairs closer than A (the weak NOEs lost: 4.0 keeps about 55 %)
  --protons gamma     only the protons a partial side-chain assignment gives: the backbone's,
                      those on beta and gamma carbons and the methyls (no HD, HE, HZ ... of
                      long or aromatic side chains but their methyls, no hydroxyl or side-chain
                      amide protons)
  --keep-noe F        a random fraction F of the NOE restraints (peaks lost to overlap),
  --keep-dihedrals F  and of the dihedral restraints (residues without a confident one);
                      the draw is seeded by --seed and leaves the dihedral noise unchanged.
A user's table from measured peaks lists protons of two residues, sums over a methyl and
allows for its width, and bins distances measured with an error:
  --pairs inter       only pairs of protons of two residues
  --methyl A          A added per methyl of the pair before binning (0.5 for summed methyls)
  --noise F           the distance times 1 + F g before binning, g normal (seeded), the pairs
                      those whose true distance is under the cut-off
as in  --pairs inter --averaging sum --methyl 0.5 --noise 0.05 --dihedral-width 25.
With --caps the residues just outside the stretch are taken as its caps when they are ACE
and NH2 or NME (a peptide synthesised with them).  Standard library only.
"""
import argparse
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from extended_chain import cross, dihedral, name_prochiral, place, sub, unit  # noqa: E402
from nmr_setup import family  # noqa: E402
from zeb_files import write_text  # noqa: E402
from zeb_topology import read_topology, template  # noqa: E402

TOPOLOGY = os.path.join(ROOT, "data", "forcefield", "amber99sb-ildn.top")
CUTOFF = 5.0
BINS = (2.7, 3.3, 5.0)
LOWER = 1.8
H_BOND = {"C": 1.09, "N": 1.01, "O": 0.96, "S": 1.34}


def read_lines(path):
    """The lines of a file, or a one-line refusal (status 1) when it cannot be read."""
    try:
        with open(path, encoding="latin-1") as f:
            return f.readlines()
    except OSError as e:
        raise SystemExit("make_known_restraints: cannot read %s: %s" % (path, e.strerror or e))


def read_model(path, model, chain):
    """Residues of one chain of one model, in file order: [resname, resid, {name: (element, xyz)}]."""
    out, current, key, m = [], None, None, 0
    seen_model = False
    for raw in read_lines(path):
        if raw.startswith("MODEL"):
            seen_model = True
            m = int(raw[10:14] or 0) if raw[10:14].strip() else m + 1
            continue
        if seen_model and m != model:
            continue
        if raw.startswith("ENDMDL") and seen_model:
            break
        if not raw.startswith(("ATOM", "HETATM")) or raw[21] != chain:
            continue
        line = raw.rstrip("\n").ljust(80)
        if line[16] not in " A":
            continue
        k = (line[22:27])
        if k != key:
            current = [line[17:20].strip(), int(line[22:26]), {}]
            out.append(current)
            key = k
        name = line[12:16].strip()
        element = line[76:78].strip() or name[0]
        current[2][name] = (element, tuple(float(line[30 + 8 * i:38 + 8 * i]) for i in range(3)))
    if not out:
        raise SystemExit("make_known_restraints: no atoms of chain %s in model %d of %s" % (chain, model, path))
    return out


def secondary(path, chain):
    """Residue numbers inside the HELIX and SHEET records of chain."""
    inside = set()
    for line in read_lines(path):
        if line.startswith("HELIX") and line[19] == chain:
            inside.update(range(int(line[21:25]), int(line[33:37]) + 1))
        elif line.startswith("SHEET") and line[21] == chain:
            inside.update(range(int(line[22:26]), int(line[33:37]) + 1))
    return inside


class Stretch:
    def __init__(self, residues, res_t, pres_t):
        self.residues = residues
        self.bonds = {}
        for k, (name, _, atoms) in enumerate(residues):
            if name not in res_t:
                raise SystemExit("make_known_restraints: %s is no residue of the force field" % name)
            given = name
            name = residues[k][0] = self.form(res_t, pres_t, name, atoms, k == 0, k == len(residues) - 1)
            names, blist, _ = template(res_t, pres_t, name, k == 0, k == len(residues) - 1)
            for a, b in blist:
                self.link((k, a), (k, b))
            if k > 0 and "N" in atoms and "C" in residues[k - 1][2]:
                self.link((k - 1, "C"), (k, "N"))
            missing = [a for a in names if a not in atoms and a not in ("H1", "H2", "H3", "OXT", "H")]
            if missing and name not in ("ACE",):
                raise SystemExit(self.lacking(given, residues[k][1], atoms, names, missing))
            # Atoms the force field does not know (the N-terminal H of a stretch) are dropped.
            for a in [a for a in atoms if a not in names]:
                del atoms[a]

    @staticmethod
    def lacking(name, resid, atoms, names, missing):
        """The refusal of a residue without an atom of its template, saying why when the
        protons are the cause: none at all, or protons under names the force field does not
        give (an older convention: HN for H, HB1 HB2 for HB2 HB3)."""
        text = "make_known_restraints: %s %d lacks %s" % (name, resid, " ".join(missing))
        if not any(a[0] == "H" for a in missing):
            return text
        foreign = [a for a in atoms if atoms[a][0] == "H" and a not in names]
        if foreign:
            why = ("; it has %s, which the force field does not name: the file's proton names are an older "
                   "convention (HN for H, HB1 HB2 for HB2 HB3, ...)" % " ".join(foreign))
        elif not any(atoms[a][0] == "H" for a in atoms):
            why = "; the file has no hydrogens"
        else:
            return text
        return (text + why + ".  Give it the force field's protons: /usr/bin/python3 %s FILE NEW.pdb adds them "
                "anew (OpenMM's Modeller; it drops the file's own and names a chain without identifier A), then run "
                "this tool on NEW.pdb" % os.path.join(HERE, "prepare_examples.py"))

    @staticmethod
    def form(res_t, pres_t, name, atoms, first, last):
        """The form of the residue its protons show (a HIS with HD1 alone is HID, a CYS without
        HG CYX, a disulphide's rather than a thiolate's): among the forms of its residue, the
        one that lacks none of its atoms and has the fewest it does not; the name itself when
        it fits so."""
        def fit(n):
            names = template(res_t, pres_t, n, first, last)[0]
            missing = [a for a in names if a not in atoms and a not in ("H1", "H2", "H3", "OXT", "H")]
            return (len(missing), len([a for a in atoms if a not in names]), n != name, n != "CYX")
        return min((n for n in res_t if family(n) == family(name)), key=fit)

    def link(self, a, b):
        self.bonds.setdefault(a, []).append(b)
        self.bonds.setdefault(b, []).append(a)

    def xyz(self, atom):
        return self.residues[atom[0]][2][atom[1]][1]

    def has(self, atom):
        return atom[1] in self.residues[atom[0]][2]

    def element(self, atom):
        return self.residues[atom[0]][2][atom[1]][0]

    def protons_of(self, heavy):
        return sorted(n for n in self.bonds.get(heavy, []) if self.has(n) and self.element(n) == "H")

    def repair_protons(self):
        """Protons off their bond length by more than 0.2 A (some entries carry methyl protons
        0.4-0.8 A from their carbon), placed again from the heavy atoms: on an atom with one
        heavy neighbour three staggered (109.5 degrees), two in the plane (120 degrees) or one
        anti; with two, two tetrahedral or one on the bisector; with three, one opposite them.
        Each name goes to the new place nearest its old one, so that names keep their sides."""
        fixed = 0
        for k, (_, _, atoms) in enumerate(self.residues):
            for name in list(atoms):
                heavy = (k, name)
                hs = self.protons_of(heavy) if atoms[name][0] != "H" else []
                length = H_BOND.get(atoms[name][0], 1.0)
                if all(abs(math.dist(self.xyz(h), self.xyz(heavy)) - length) <= 0.2 for h in hs):
                    continue
                places = self.proton_places(heavy, len(hs), length)
                for h in hs:
                    p = min(places, key=lambda q: math.dist(q, self.xyz(h)))
                    places.remove(p)
                    self.residues[h[0]][2][h[1]] = ("H", p)
                    fixed += 1
        return fixed

    def name_prochiral(self):
        """Prochiral protons and methyls named as the chain names them (tools/extended_chain.py
        follows deposited structures): a file whose hydrogens were added by a program that
        names them otherwise (OpenMM's Modeller names the two protons of a methylene either
        way) would give restraints on the other proton.  Returns the pairs renamed."""
        count = 0
        for k, (_, _, atoms) in enumerate(self.residues):
            xyz = {a: v[1] for a, v in atoms.items()}
            swapped = name_prochiral(xyz, lambda a, k=k: [n[1] for n in self.bonds.get((k, a), []) if n[0] == k])
            # a methylene's two protons, or two methyls (their carbons; their protons go with them)
            count += len([p for p in swapped if p[0][0] != "H" or p[0][:-1] == p[1][:-1]])
            for a in xyz:
                atoms[a] = (atoms[a][0], xyz[a])
        return count

    def proton_places(self, heavy, count, length):
        x = self.xyz(heavy)
        parents = [n for n in self.bonds[heavy] if self.has(n) and self.element(n) != "H"]
        if len(parents) == 1:
            parent = parents[0]
            ref = next(n for n in self.bonds[parent] if n != heavy and self.has(n) and self.element(n) != "H")
            angle, torsions = {3: (109.5, (60.0, 180.0, 300.0)), 2: (120.0, (0.0, 180.0)), 1: (109.5, (180.0,))}[count]
            return [place(self.xyz(ref), self.xyz(parent), x, length, angle, t) for t in torsions]
        away = [unit(sub(x, self.xyz(n))) for n in parents]
        b = unit(tuple(sum(v[i] for v in away) for i in range(3)))
        if len(parents) == 2 and count == 2:
            n = unit(cross(away[0], away[1]))
            c, s = math.cos(math.radians(54.75)), math.sin(math.radians(54.75))
            return [tuple(x[i] + length * (c * b[i] + sign * s * n[i]) for i in range(3)) for sign in (1.0, -1.0)]
        if count == 1:
            return [tuple(x[i] + length * b[i] for i in range(3))]
        raise SystemExit("make_known_restraints: cannot place %d protons on %s %d %s"
                         % (count, self.residues[heavy[0]][0], self.residues[heavy[0]][1], heavy[1]))


def assigned(stretch, heavy, group, protons):
    """Whether a partial assignment (--protons gamma) gives the protons on heavy: the
    backbone's, those on a beta or gamma carbon, and methyls anywhere."""
    if protons == "all" or heavy[1] in ("N", "CA"):
        return True
    return stretch.element(heavy) == "C" and (len(group) == 3 or heavy[1][1:2] in ("B", "G"))


def units_of(stretch, protons="all"):
    """Proton units: (atoms, selection text); methyls (three protons on one atom) as one unit."""
    units = []
    for k, (name, resid, atoms) in enumerate(stretch.residues):
        done = set()
        for a in atoms:
            if atoms[a][0] != "H" or a in done:
                continue
            heavy = next(n for n in stretch.bonds[(k, a)])
            group = stretch.protons_of(heavy)
            if not assigned(stretch, heavy, group, protons):
                continue
            if len(group) == 3:
                done.update(n for _, n in group)
                names = sorted(n for _, n in group)
                units.append(([(k, n) for n in names], "( segid A and resid %d and ( %s ) )"
                              % (resid, " or ".join("name " + n for n in names)), heavy))
            else:
                units.append(([(k, a)], "( segid A and resid %d and name %s )" % (resid, a), heavy))
    return units


def unit_distance(stretch, u, v, averaging="r-6"):
    """The distance of two proton units from their atom pairs' r^-6: their mean (AVERaging
    R-6) or their sum (AVERaging SUM, one monomer)."""
    s = sum(math.dist(stretch.xyz(a), stretch.xyz(b)) ** -6 for a in u for b in v)
    if averaging == "r-6":
        s /= len(u) * len(v)
    return s ** (-1.0 / 6.0)


def thinned(rng, keep):
    """Whether a restraint is kept, for a random fraction keep of a table; none drawn at 1."""
    return keep >= 1.0 or rng.random() < keep


class NoeStyle:
    """How a table is made from the distances, as a user's measured one would be.

    usual usage: NoeStyle(cutoff=5.0, pairs="inter", averaging="sum", methyl=0.5, noise=0.05)"""
    def __init__(self, cutoff=CUTOFF, protons="all", keep=1.0, pairs="all", averaging="r-6", methyl=0.0, noise=0.0):
        self.cutoff = cutoff          # pairs whose distance is below it (A)
        self.protons = protons        # "all", or "gamma": a partial side-chain assignment
        self.keep = keep              # the fraction of the pairs kept at random
        self.pairs = pairs            # "all", or "inter": protons of two residues only
        self.averaging = averaging    # a group's distance: "r-6" mean or "sum"
        self.methyl = methyl          # added to the bound per methyl of the pair (A)
        self.noise = noise            # relative normal noise on the distance before binning

    def describe(self):
        said = []
        if self.pairs == "inter":
            said.append("protons of two residues only")
        if self.protons != "all":
            said.append("protons of the backbone, the beta and gamma carbons and the methyls only")
        if self.keep < 1.0:
            said.append("a random %.0f %% of the pairs" % (100 * self.keep))
        if self.methyl:
            said.append("%.2f A added per methyl" % self.methyl)
        if self.noise:
            said.append("%.0f %% noise" % (100 * self.noise))
        return said


def separation(stretch, u, v):
    """The residue numbers' distance of two units."""
    return abs(stretch.residues[u[0][0]][1] - stretch.residues[v[0][0]][1])


RANGES = (("intra-residue", 0, 0), ("sequential", 1, 1), ("medium-range", 2, 4), ("long-range", 5, None))


def noe_table(stretch, source, style=None, rng=None, noise_rng=None):
    """The table's text, its count and the count of each range of RANGES."""
    style = style or NoeStyle()
    cutoff = style.cutoff
    units = units_of(stretch, style.protons)
    # Cells of the reach: the r^-6 mean of a unit pair is never below its shortest atom
    # distance, the r^-6 sum never below it divided by the sixth root of its atom pairs' count
    # (at most 9, two methyls).
    reach = cutoff * (1.0 if style.averaging == "r-6" else 9.0 ** (1.0 / 6.0))
    cells = {}
    for i, (members, _, _) in enumerate(units):
        for a in members:
            cells.setdefault(tuple(int(math.floor(x / reach)) for x in stretch.xyz(a)), set()).add(i)
    near = set()
    for c, us in cells.items():
        for d in [(x, y, z) for x in (-1, 0, 1) for y in (-1, 0, 1) for z in (-1, 0, 1)]:
            for j in cells.get((c[0] + d[0], c[1] + d[1], c[2] + d[2]), ()):
                for i in us:
                    if i < j:
                        near.add((i, j))
    mean = "r^-6 mean" if style.averaging == "r-6" else "r^-6 sum"
    lines = ["! NOE restraints: every proton pair of %s closer than %.1f A (methyls as groups, %s)" % (source, cutoff, mean),
             "! bins %s A above %.1f A; read with AVERaging %s; written by tools/make_known_restraints.py" % (
                 " / ".join("%.1f" % b for b in BINS), LOWER, "R-6" if style.averaging == "r-6" else "SUM")]
    if style.describe():
        lines.append("! thinned: %s" % "; ".join(style.describe()))
    count = 0
    ranges = [0] * len(RANGES)
    for i, j in sorted(near):
        if units[i][2] == units[j][2]:
            continue   # two protons of one atom: no torsion changes their distance
        apart = separation(stretch, units[i][0], units[j][0])
        if style.pairs == "inter" and apart == 0:
            continue
        d = unit_distance(stretch, units[i][0], units[j][0], style.averaging)
        if d >= cutoff or not thinned(rng, style.keep):
            continue
        if style.noise:
            d *= 1.0 + style.noise * noise_rng.gauss(0.0, 1.0)
        d += style.methyl * sum(len(units[k][0]) == 3 for k in (i, j))
        upper = next((b for b in BINS if d < b), BINS[-1])
        lines.append("assign %s" % units[i][1])
        lines.append("       %s  %.2f %.2f %.2f" % (units[j][1], upper, upper - LOWER, 0.0))
        count += 1
        ranges[next(k for k, (_, lo, hi) in enumerate(RANGES) if lo <= apart and (hi is None or apart <= hi))] += 1
    return "\n".join(lines) + "\n", count, ranges


def regular(stretch):
    """Residue numbers of a file without HELIX and SHEET records that lie in regular secondary
    structure: runs of three or more residues whose phi and psi are all helical (phi -100 to
    -30, psi -80 to -10 degrees) or all extended (phi -180 to -45, psi 90 to 180 or -180 to -150)."""
    res = stretch.residues
    kinds = []
    for k in range(len(res)):
        kind = None
        if 0 < k < len(res) - 1 and all(a in res[k][2] for a in ("N", "CA", "C")) and "C" in res[k - 1][2] \
                and "N" in res[k + 1][2]:
            phi = dihedral(stretch.xyz((k - 1, "C")), stretch.xyz((k, "N")), stretch.xyz((k, "CA")), stretch.xyz((k, "C")))
            psi = dihedral(stretch.xyz((k, "N")), stretch.xyz((k, "CA")), stretch.xyz((k, "C")), stretch.xyz((k + 1, "N")))
            if -100 <= phi <= -30 and -80 <= psi <= -10:
                kind = "helix"
            elif -180 <= phi <= -45 and (psi >= 90 or psi <= -150):
                kind = "strand"
        kinds.append(kind)
    inside, k = set(), 0
    while k < len(kinds):
        j = k
        while j < len(kinds) and kinds[j] is not None and kinds[j] == kinds[k]:
            j += 1
        if j - k >= 3:
            inside.update(res[m][1] for m in range(k, j))
        k = max(j, k + 1)
    return inside


def dihedral_table(stretch, inside, seed, source, keep=1.0, rng=None, width=20.0, noise_sd=10.0, told="its HELIX and SHEET records"):
    noise = random.Random(seed)
    res = stretch.residues
    lines = ["! Dihedral restraints: phi and psi of the residues of %s inside %s," % (source, told),
             "! the known value + %g degrees of normal noise, flat %g degrees either side;"
             " written by tools/make_known_restraints.py" % (noise_sd, width)]
    count = 0

    def sel(k, name):
        return "(segid A and resid %d and name %s)" % (res[k][1], name)
    for k, (name, resid, atoms) in enumerate(res):
        if resid not in inside or "CA" not in atoms:
            continue
        quads = []
        if k > 0 and "C" in res[k - 1][2]:
            quads.append([(k - 1, "C"), (k, "N"), (k, "CA"), (k, "C")])
        if k + 1 < len(res) and "N" in res[k + 1][2]:
            quads.append([(k, "N"), (k, "CA"), (k, "C"), (k + 1, "N")])
        for q in quads:
            angle = dihedral(*[stretch.xyz(a) for a in q])
            target = angle + noise.gauss(0.0, noise_sd)
            target -= 360.0 * round(target / 360.0)
            if not thinned(rng, keep):
                continue
            s = [sel(*a) for a in q]
            lines.append("assign %s %s" % (s[0], s[1]))
            lines.append("       %s %s  1.0 %7.1f %.1f 2" % (s[2], s[3], target, width))
            count += 1
    return "\n".join(lines) + "\n", count


def known_pdb(stretch, source):
    lines = ["REMARK   1 %s in the force field's names, the known structure of the NMR road" % source,
             "REMARK   1 written by tools/make_known_restraints.py"]
    serial = 0
    for name, resid, atoms in stretch.residues:
        for a, (element, (x, y, z)) in atoms.items():
            serial += 1
            text = " %-3s" % a if len(a) < 4 else a
            lines.append("ATOM  %5d %s %-4sA%4d    %8.3f%8.3f%8.3f%6.2f%6.2f      A   %2s"
                         % (serial, text, name, resid, x, y, z, 1.0, 0.0, element))
    return "\n".join(lines + ["TER", "END"]) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0], epilog=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("pdb")
    ap.add_argument("--chain", default="A")
    ap.add_argument("--model", type=int, default=1)
    ap.add_argument("--first", type=int, required=True)
    ap.add_argument("--last", type=int, required=True)
    ap.add_argument("--caps", action="store_true")
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--out", required=True, help="DIR/NAME: the files NAME_noe.tbl ... in DIR")
    ap.add_argument("--cutoff", type=float, default=CUTOFF, help="NOE pairs closer than this (A)")
    ap.add_argument("--protons", choices=("all", "gamma"), default="all")
    ap.add_argument("--keep-noe", type=float, default=1.0, metavar="F")
    ap.add_argument("--keep-dihedrals", type=float, default=1.0, metavar="F")
    ap.add_argument("--pairs", choices=("all", "inter"), default="all")
    ap.add_argument("--averaging", choices=("r-6", "sum"), default="r-6")
    ap.add_argument("--methyl", type=float, default=0.0, metavar="A")
    ap.add_argument("--noise", type=float, default=0.0, metavar="F")
    ap.add_argument("--dihedral-width", type=float, default=20.0, metavar="DEG")
    ap.add_argument("--dihedral-noise", type=float, default=10.0, metavar="DEG")
    a = ap.parse_args()
    if not LOWER < a.cutoff <= BINS[-1]:
        ap.error("--cutoff is a distance above %.1f A and at most %.1f A (the widest bin)" % (LOWER, BINS[-1]))
    for f in (a.keep_noe, a.keep_dihedrals):
        if not 0.0 < f <= 1.0:
            ap.error("--keep-noe and --keep-dihedrals are fractions above 0 and at most 1 (%g)" % f)
    if not 0.0 <= a.methyl <= 2.0 or not 0.0 <= a.noise <= 0.5:
        ap.error("--methyl is a distance from 0 to 2 A, --noise a fraction from 0 to 0.5")
    if not 0.0 < a.dihedral_width <= 180.0 or not 0.0 <= a.dihedral_noise <= 90.0:
        ap.error("--dihedral-width is an angle above 0 and at most 180 degrees, --dihedral-noise from 0 to 90")
    every = read_model(a.pdb, a.model, a.chain)
    lo, hi = a.first, a.last
    if a.caps:
        names = {r[1]: r[0] for r in every}
        if names.get(lo - 1) == "ACE":
            lo -= 1
        if names.get(hi + 1) in ("NH2", "NME", "NHE"):
            hi += 1
    picked = [r for r in every if lo <= r[1] <= hi]
    if not picked or picked[0][1] != lo or picked[-1][1] != hi or len(picked) != hi - lo + 1:
        raise SystemExit("make_known_restraints: residues %d to %d are not all in chain %s" % (lo, hi, a.chain))
    res_t, pres_t = read_topology(TOPOLOGY)
    stretch = Stretch(picked, res_t, pres_t)
    fixed = stretch.repair_protons()
    renamed = stretch.name_prochiral()
    source = "%s model %d chain %s residues %d-%d" % (os.path.basename(a.pdb), a.model, a.chain, a.first, a.last)
    # The draws of the thinning have a generator of their own, so that the dihedral noise of a
    # thinned table is that of the full one.
    draw = random.Random(a.seed + 1)
    style = NoeStyle(a.cutoff, a.protons, a.keep_noe, a.pairs, a.averaging, a.methyl, a.noise)
    noe, n_noe, ranges = noe_table(stretch, source, style, draw, random.Random(a.seed + 2))
    inside, told = secondary(a.pdb, a.chain), "its HELIX and SHEET records"
    if not inside:
        inside, told = regular(stretch), "runs of helical or extended phi and psi (the file has no HELIX or SHEET records)"
    cdih, n_cdih = dihedral_table(stretch, inside, a.seed, source, a.keep_dihedrals, draw, a.dihedral_width,
                                  a.dihedral_noise, told)
    d = os.path.dirname(a.out)
    if d:
        os.makedirs(d, exist_ok=True)
    write_text(a.out + "_noe.tbl", noe)
    write_text(a.out + "_cdih.tbl", cdih)
    write_text(a.out + "_known.pdb", known_pdb(stretch, source))
    write_text(a.out + ".seq", " ".join(r[0] for r in picked) + "\n")
    print("%s: %d residues from %d, %d NOE restraints (%s), %d dihedral restraints, %d protons placed again, "
          "%d prochiral pairs renamed" % (a.out, len(picked), picked[0][1], n_noe,
                                          ", ".join("%d %s" % (n, r[0]) for n, r in zip(ranges, RANGES)), n_cdih, fixed, renamed))


if __name__ == "__main__":
    main()
