#!/usr/bin/python3
"""Prepares a protein structure for zeb and the AMBER99SB-ILDN force field of data/forcefield/.

    /usr/bin/python3 tools/prepare_examples.py IN.pdb OUT.pdb   prepare one PDB file
    /usr/bin/python3 tools/prepare_examples.py [--out DIR]      the example proteins of
                                                                data/proteins/ again
    /usr/bin/python3 tools/prepare_examples.py --check          exit 1 when they differ from
                                                                what the script writes now

Run with Debian's python3 (python3-simtk): zeb adds no hydrogens itself.  For each structure:
drop what the force field cannot describe (ligands, additives: residues without a template in
data/forcefield/amber99sb-ildn.top) and the hydrogens of the file; split a chain where a
peptide bond is missing (C-N beyond 2.5 A: a gap, printed with its residues and distances)
and give a C-terminus without OXT one; add hydrogens for
AMBER99SB-ILDN at pH 7 with OpenMM's Modeller (a histidine the input names HID, HIE or HIP
keeps that state); name the histidines by the hydrogens present (HID, HIE, HIP) and the
cysteines of disulphides CYX; check every atom against the topology; and write a PDB file
whose segment identifier (columns 73-76, and the chain column, which COORdinates reads as
the segment by default) is a chain letter (W for the waters), with TER
after each chain and END at the end, as SEGMent COORdinates and COORdinates read it.  Atom
names stay as Modeller writes them, which are the topology's.

A structure of the user's keeps its CRYST1 record, the occupancies and B factors of its atoms
(an added hydrogen takes those of the atom it is bonded to; an added OXT its B factor and
occupancy 0, so that an atom the deposit lacks adds no scattering) and its chain identifiers as
segment names; a chain without one, the second part of a split chain and a chain named W get
the first free letter, the waters segment W (renumbered only where their numbers repeat);
residue numbers keep their insertion codes (column 27, as zeb reads them).  Water numbers past
9,999 and atom serials past 99,999 are written in hybrid-36 (A000, A0000 on), as zeb writes
and reads them.  A file without atoms is refused.  What
was changed is printed as comment lines (!) and written into REMARK 2 lines, chains under their
new names, and a REMARK 5 line names the input's chain of each segment (tools/add_cryst1.py
gives a refined model those chains back); then the PATCh statement each disulphide needs after
SEGMent.

The example files are committed; running the script again reproduces them.  They were made
before the cell, B factors and chain names were kept, and the tests depend on their form:
they keep it (no CRYST1, B 0 and occupancy 1, chains named A, B, ... in order).
"""

import argparse
import math
import os
import random
import shutil
import sys
import tempfile

from openmm.app import ForceField, Modeller, PDBFile, Topology, element
from openmm import Platform, Vec3, unit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zeb_topology import read_topology, template  # noqa: E402
import zeb_hybrid36 as hybrid36  # noqa: E402
from zeb_files import ColumnError, atom_columns, read_text, write_text  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOPOLOGY = os.path.join(ROOT, "data", "forcefield", "amber99sb-ildn.top")

# name, raw file, residues to drop (with the reason), description
EXAMPLES = [
    ("1hpv", "1hpv.pdb", {"478": "inhibitor VX-478 (no parameters)"},
     "HIV-1 protease dimer with its crystal waters"),
    ("3al1", "3al1.pdb", {"ETA": "ethanolamine (no parameters)", "MPD": "MPD (no parameters)",
                          "HOH": "waters (alternate sites overlap the side chains)"},
     "designed coiled coil alpha-1 with acetylated N-termini"),
    ("pept", "pept.pdb", {}, "a 13-residue peptide with a disulphide bridge"),
]

WATER = "HOH"
HYDROGENS = "hydrogens added for AMBER99SB-ILDN at pH 7 by OpenMM's Modeller"
HIS_STATES = ("HID", "HIE", "HIP")
# A: consecutive residues whose C-N distance is longer are not linked (a gap in the model).  A
# peptide bond is 1.33 A; coordinates 0.3 A off (r.m.s.) stretch it to 2.1 A at most in a few
# hundred bonds, and bring CA-CA (3.8 A) past 4.5 A, so CA-CA alone would break chains that
# are whole.  One missing residue leaves C-N at 3 A or more.
PEPTIDE_BOND_MAX = 2.5
CHAIN_IDS = "ABCDEFGHIJKLMNOPQRSTUVXYZ"   # W is the waters'


def input_records(path):
    """The CRYST1 line, and (chain, residue number, insertion code, atom name) -> (occupancy,
    B) of the first location of every atom of the input."""
    cryst1, atoms = None, {}
    for number, line in enumerate(read_text(path).splitlines(), 1):
        if line.startswith("CRYST1") and cryst1 is None:
            cryst1 = line
        elif line.startswith(("ATOM", "HETATM")):
            # A NaN would spread to the hydrogens placed from it and to Modeller's minimum.
            for axis, field in zip("xyz", (line[30:38], line[38:46], line[46:54])):
                try:
                    finite = math.isfinite(float(field))
                except ValueError:
                    finite = True   # the PDB reader names what is no number
                if not finite:
                    raise PrepareError(f"{path}: line {number}: the coordinate {axis} = {field.strip()} is no finite number")
            key = (line[21], line[22:26].strip(), line[26:27].strip(), line[12:16].strip())
            try:
                values = (float(line[54:60]), float(line[60:66]))
            except ValueError:
                values = (1.0, 0.0)
            atoms.setdefault(key, values)
    return cryst1, atoms


def segment_names(chains, keep_ids):
    """A segment name for each chain (a list of (chain, residues, water)): its own identifier
    when keep_ids and it is free, otherwise the next free letter; W for the waters."""
    polymer = [c for c in chains if not c[2]]
    taken = {"W"} if any(c[2] for c in chains) else set()
    names = {}
    if keep_ids:
        for c in polymer:
            cid = c[0].id.strip()
            if len(cid) == 1 and cid not in taken and cid in CHAIN_IDS:
                names[id(c)] = cid
                taken.add(cid)
    free = iter(x for x in CHAIN_IDS if x not in taken)
    for c in polymer:
        if id(c) not in names:
            cid = next(free, None)
            if cid is None:
                raise PrepareError(f"more than {len(CHAIN_IDS)} chains")
            names[id(c)] = cid
    for c in chains:
        if c[2]:
            names[id(c)] = "W"
    return [names[id(c)] for c in chains]


# A segment's chain in the input, for tools/add_cryst1.py to give a refined model the input's
# chain letters back (a split or a rename changes only the segments zeb builds).
SEGMENT_CHAIN = "REMARK   5 segment {seg} is chain {chain} of the input"


def segment_chains(chains, names):
    """The SEGMENT_CHAIN lines of the polymer segments whose input chain has an identifier."""
    return [SEGMENT_CHAIN.format(seg=seg, chain=chain.id.strip())
            for (chain, residues, water), seg in zip(chains, names)
            if not water and len(chain.id.strip()) == 1]


class PrepareError(Exception):
    pass


def residue_name(res, neighbours):
    names = {a.name for a in res.atoms()}
    if res.name == "HIS":
        d, e = "HD1" in names, "HE2" in names
        return {(True, True): "HIP", (True, False): "HID", (False, True): "HIE"}[(d, e)]
    if res.name == "CYS":
        sg = [a for a in res.atoms() if a.name == "SG"]
        if sg and any(b.name == "SG" for b in neighbours[sg[0]]):
            return "CYX"
    return res.name


def check_names(res, tname, atoms):
    """The residue's atoms are those of its template (terminal forms included)."""
    names = [a.name for a in res.atoms()]
    extra = sorted(set(names) - set(atoms))
    missing = sorted(set(atoms) - set(names))
    if extra or missing or len(set(names)) != len(names):
        raise PrepareError(f"{tname} {res.chain.id} {res.id}: atoms not in the topology: "
                           f"{' '.join(extra) or '-'}; missing: {' '.join(missing) or '-'}")


def histidine_states(path):
    """Histidines the input file names by their state (HID, HIE, HIP): (chain, number,
    insertion code) -> state.  OpenMM reads them all as HIS."""
    out = {}
    with open(path) as f:
        for line in f:
            if line.startswith(("ATOM", "HETATM")) and line[17:20] in HIS_STATES:
                out[(line[21], line[22:26].strip(), line[26:27].strip())] = line[17:20]
    return out


def amino_acid(res):
    return {"N", "CA", "C"} <= {a.name for a in res.atoms()}


def atom(res, name):
    return next((a for a in res.atoms() if a.name == name), None)


def complete_chains(m):
    """Chains as zeb builds them: a chain is split where the peptide bond is missing (a gap in
    the model), and a C-terminal residue without OXT gets one in the plane of CA, C and O.
    Returns the Modeller to go on with (the input's own when nothing is done), the keys of the
    residues that start a split-off part (each with the residue before the gap and the C-N
    and CA-CA distances across it) and of the residues given OXT."""
    pos = m.positions.value_in_unit(unit.angstrom)
    runs, added, splits = [], [], {}
    for chain in m.topology.chains():
        run = []
        for r in chain.residues():
            if run and amino_acid(run[-1]) and amino_acid(r):
                p = run[-1]
                cn = math.dist(pos[atom(p, "C").index], pos[atom(r, "N").index])
                if cn > PEPTIDE_BOND_MAX:
                    splits[key(r)] = (p, cn, math.dist(pos[atom(p, "CA").index], pos[atom(r, "CA").index]))
                    runs.append((chain, run))
                    run = []
            run.append(r)
        if run:
            runs.append((chain, run))
    for _, run in runs:
        polymer = [r for r in run if amino_acid(r)]
        if polymer and atom(polymer[-1], "O") and not atom(polymer[-1], "OXT"):
            added.append(polymer[-1])
    oxt = {key(r) for r in added}
    if not splits and not oxt:
        return m, splits, oxt
    top, xyz = Topology(), []
    for chain, run in runs:
        c = top.addChain(chain.id)
        for r in run:
            nr = top.addResidue(r.name, c, r.id, r.insertionCode)
            for a in r.atoms():
                top.addAtom(a.name, a.element, nr)
                xyz.append(Vec3(*pos[a.index]))
            if r in added:
                ca, cc, o = (Vec3(*pos[atom(r, n).index]) for n in ("CA", "C", "O"))
                u, v = unit_vec(o - cc), unit_vec(ca - cc)
                top.addAtom("OXT", element.oxygen, nr)
                xyz.append(cc - unit_vec(u + v) * 1.25)
    positions = unit.Quantity(xyz, unit.angstrom)
    top.createStandardBonds()
    top.createDisulfideBonds(positions)
    return Modeller(top, positions), splits, oxt


def gap(splits, r):
    """Where and why a chain is split before residue r."""
    p, cn, caca = splits[key(r)]
    return (f"between residues {p.name} {resid_text(p)} and {r.name} {resid_text(r)} "
            f"(no peptide bond: C-N {cn:.2f} A, CA-CA {caca:.2f} A)")


def resid_text(r):
    return f"{r.id}{r.insertionCode.strip()}"


def key(r):
    """A residue as the input names it: chain, number, insertion code."""
    return (r.chain.id, r.id, r.insertionCode.strip())


def unit_vec(v):
    n = math.sqrt(v[0] ** 2 + v[1] ** 2 + v[2] ** 2)
    return v / n


def pdb_resid(resid):
    """Columns 23-27: the number right-justified in 23-26 (hybrid-36 from 10000: A000, as
    written by water_resid), an insertion code in 27."""
    if resid[-1:].isalpha() and not resid[:1].isalpha():
        return f"{resid[:-1]:>4}{resid[-1]}"
    return f"{resid:>4} "


def water_resid(k):
    """The number of the k-th water renumbered, as zeb numbers residues: decimal to 9999, then
    hybrid-36 (A000 on)."""
    try:
        return hybrid36.encode(4, k).strip()
    except ValueError as e:
        raise PrepareError(f"too many waters: {e}")


def pdb_name(n):
    return f" {n:<3}" if len(n) < 4 else n


def atom_line(serial, name, resname, seg, resid, xyz, occ, b, symbol):
    """An ATOM record as SEGMent COORdinates and COORdinates read it; the serial past 99999 in
    hybrid-36 (A0000 on), as zeb writes it.  A coordinate, occupancy or B that is no finite
    number or does not fit its columns is refused."""
    try:
        field = hybrid36.encode(5, serial)
    except ValueError as e:
        raise PrepareError(f"too many atoms: {e}")
    try:
        columns = atom_columns(xyz, occ, b)
    except ColumnError as e:
        raise PrepareError(f"atom {name} of residue {resname} {seg} {resid}: {e}")
    return (f"ATOM  {field} {pdb_name(name)} {resname:<4}{seg}{pdb_resid(resid)}   "
            f"{columns}      {seg:<4}{symbol:>2}")


def prepare(src, out_path, forcefield, res_t, pres_t, drop=None, title=None, keep=True):
    """Prepares the PDB file src into out_path.  drop: residue names to remove, with the
    reason; residues without a template are removed in any case.  keep: the input's cell,
    occupancies, B factors and chain identifiers are kept (the examples' form is without).
    What was changed goes into REMARK 2 lines (and to standard output with keep)."""
    cryst1, records = input_records(src)
    if not records:
        raise PrepareError(f"{src}: no ATOM or HETATM records")
    pdb = PDBFile(src)
    m = Modeller(pdb.topology, pdb.positions)
    drop = dict(drop or {})
    for r in m.topology.residues():
        if r.name not in res_t and r.name not in drop:
            drop[r.name] = "no parameters in the force field"
    dropped = {}
    for r in m.topology.residues():
        if r.name in drop:
            dropped[r.name] = dropped.get(r.name, 0) + 1
    m.delete([r for r in m.topology.residues() if r.name in drop])
    had_h = sum(1 for a in m.topology.atoms() if a.element is not None and a.element.symbol == "H")
    m.delete([a for a in m.topology.atoms() if a.element is not None and a.element.symbol == "H"])
    if m.topology.getNumAtoms() == 0:
        raise PrepareError(f"{src}: nothing left that the force field describes")
    m, splits, oxt = complete_chains(m)
    # Modeller puts new hydrogens at random positions and then minimises: a fixed seed and
    # the Reference platform make the result reproducible.
    # A histidine whose state the input gives keeps it; the others get Modeller's choice.
    states = histidine_states(src)
    variants = [states.get((r.chain.id, r.id, r.insertionCode.strip())) if r.name == "HIS"
                else None for r in m.topology.residues()]
    random.seed(1)
    m.addHydrogens(forcefield, pH=7.0, variants=variants,
                   platform=Platform.getPlatformByName("Reference"))
    top, pos = m.topology, m.positions.value_in_unit(unit.angstrom)
    neighbours = {a: [] for a in top.atoms()}
    for a, b in top.bonds():
        neighbours[a].append(b)
        neighbours[b].append(a)

    # The polymer chains in their order, then every water in one segment.
    chains, waters = [], []
    for chain in top.chains():
        residues = list(chain.residues())
        if residues and all(r.name == WATER for r in residues):
            waters += residues
        elif residues:
            chains.append((chain, residues, False))
    if waters:
        chains.append((waters[0].chain, waters, True))
    names = segment_names(chains, keep)
    water_ids = [r.id for r in waters]
    renumber_waters = not keep or len(set(water_ids)) != len(water_ids) or not all(i.strip().isdigit() for i in water_ids)

    water_number = {r: k for k, r in enumerate(waters, 1)}
    where = {}   # residue -> (segment, number) as written
    for (chain, residues, water), seg in zip(chains, names):
        for r in residues:
            where[r] = (seg, water_resid(water_number[r]) if water and renumber_waters
                        else f"{int(r.id)}{r.insertionCode.strip()}")
    if keep:
        notes = changes(chains, names, dropped, drop, had_h, splits, waters, renumber_waters, cryst1)
    else:
        notes = [f"removed {r}: {why}" for r, why in sorted(drop.items())]
        notes += [f"chain {res[0].chain.id.strip()} split {gap(splits, res[0])}"
                  for _, res, _ in chains if key(res[0]) in splits]
    notes += [f"added OXT to residue {r.name} {where[r][0]} {where[r][1]}" for r in top.residues() if key(r) in oxt]
    if keep:
        notes.append("added hydrogens take the occupancy and B factor of the atom they are bonded to, "
                     "an added OXT its B factor and occupancy 0")

    lines = []
    if title:
        lines.append(f"REMARK   1 {title}")
    lines.append(f"REMARK   1 prepared by tools/prepare_examples.py from {title_path(src)}")
    lines += [f"REMARK   2 {n}" for n in notes]
    lines.append(f"REMARK   3 {HYDROGENS}")
    if keep:
        lines += segment_chains(chains, names)
    if keep and cryst1:
        lines.append(cryst1)
    serial = 0
    for (chain, residues, water), seg in zip(chains, names):
        polymer = [r for r in residues if r.name != WATER]
        for r in residues:
            tname = residue_name(r, neighbours)
            first = r is polymer[0] if polymer else False
            last = r is polymer[-1] if polymer else False
            atoms = template(res_t, pres_t, tname, first, last)[0]
            check_names(r, tname, atoms)
            resid = where[r][1]
            order = {n: i for i, n in enumerate(atoms)}
            for a in sorted(r.atoms(), key=lambda a: order[a.name]):
                serial += 1
                occ, bfac = occupancy_and_b(a, records, neighbours) if keep else (1.0, 0.0)
                if keep and a.name == "OXT" and key(r) in oxt:
                    occ = 0.0  # not in the deposit: it must not scatter
                lines.append(atom_line(serial, a.name, tname, seg, resid, pos[a.index], occ, bfac, a.element.symbol))
        lines.append("TER")
    lines.append("END")
    write_text(out_path, "\n".join(lines) + "\n")
    if keep:
        for n in notes + [HYDROGENS]:
            print(f"! {n}")
    # The bridges zeb needs a DISU patch for, after SEGMent.
    for a, b in top.bonds():
        if a.name == b.name == "SG" and a.residue is not b.residue:
            a, b = sorted((a, b), key=lambda x: x.index)
            (s1, r1), (s2, r2) = where[a.residue], where[b.residue]
            print(f"patch DISU reference=1=( segid {s1} and resid {r1} ) "
                  f"reference=2=( segid {s2} and resid {r2} ) end")
    return out_path


def changes(chains, names, dropped, drop, had_h, splits, waters, renumber_waters, cryst1):
    """What preparing a structure of the user's changed, chains under their new names."""
    notes = [f"removed {n} residue{'s' if n > 1 else ''} {r}: {drop[r]}" for r, n in sorted(dropped.items())]
    if had_h:
        notes.append(f"removed the {had_h} hydrogens of the input")
    for (chain, residues, water), seg in zip(chains, names):
        old = chain.id.strip() or "without identifier"
        if key(residues[0]) in splits:
            notes.append(f"chain {old} split {gap(splits, residues[0])}: from there on it is segment {seg}")
        elif not water and seg != chain.id:
            notes.append(f"chain {old} is segment {seg}")
    if waters:
        last = f" ({water_resid(len(waters))}: from 10000 in hybrid-36, A000 on)" if len(waters) > 9999 else ""
        notes.append(f"the {len(waters)} waters are segment W" +
                     (f", numbered 1 to {len(waters)}{last}" if renumber_waters else " with their own numbers"))
    if cryst1 is None:
        notes.append("the input has no CRYST1 record")
    return notes


def occupancy_and_b(a, records, neighbours):
    """The input's occupancy and B factor of an atom, or of the heavy atom an added one is
    bonded to."""
    def look(x):
        return records.get((x.residue.chain.id[:1] or " ", x.residue.id, x.residue.insertionCode.strip(), x.name))
    got = look(a)
    if got is None:
        for b in neighbours[a]:
            got = look(b)
            if got is not None:
                break
    return got if got is not None else (1.0, 0.0)


def title_path(src):
    """The input as the REMARK names it: relative to the project for its own files."""
    full = os.path.abspath(src)
    if full.startswith(ROOT + os.sep):
        return os.path.relpath(full, ROOT)
    return os.path.basename(src)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("files", nargs="*", metavar="IN.pdb OUT.pdb",
                    help="the structure to prepare and the file to write")
    ap.add_argument("--out", default=os.path.join(ROOT, "data", "proteins"),
                    help="folder of the example proteins (without IN.pdb OUT.pdb)")
    ap.add_argument("--check", action="store_true",
                    help="compare the example proteins with what the script writes now")
    args = ap.parse_args()
    if len(args.files) not in (0, 2) or (args.check and args.files):
        ap.error("give IN.pdb and OUT.pdb, or neither for the example proteins")
    forcefield = ForceField("amber99sbildn.xml", "tip3p.xml")
    res_t, pres_t = read_topology(TOPOLOGY)
    try:
        if args.files:
            print(prepare(args.files[0], args.files[1], forcefield, res_t, pres_t))
            return 0
        out = tempfile.mkdtemp() if args.check else args.out
        os.makedirs(out, exist_ok=True)
        differ = []
        for name, raw, drop, what in EXAMPLES:
            src = os.path.join(ROOT, "tests", "data", "pdb", raw)
            path = prepare(src, os.path.join(out, name + ".pdb"), forcefield, res_t, pres_t,
                           drop, f"{name}: {what}", keep=False)
            committed = os.path.join(args.out, name + ".pdb")
            if args.check and (not os.path.exists(committed) or open(path).read() != open(committed).read()):
                differ.append(committed)
            if not args.check:
                print(path)
        for path in differ:
            print(f"{path} differs from what tools/prepare_examples.py writes")
        if args.check:
            shutil.rmtree(out)
            return 1 if differ else 0
    except (PrepareError, OSError, ValueError, KeyError) as e:
        print(f"prepare_examples: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
