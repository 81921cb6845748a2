#!/usr/bin/python3
"""Prepares the example proteins of data/proteins/ from the raw PDB files of tests/data/pdb/.

    /usr/bin/python3 tools/prepare_examples.py [--out DIR]

Run with Debian's python3 (python3-simtk).  For each structure: drop what the force field
cannot describe (ligands, additives), drop the hydrogens of the file, add hydrogens for
AMBER99SB-ILDN at pH 7 with OpenMM's Modeller, name the histidines by their protonation
(HID, HIE, HIP) and disulphide cysteines CYX, rename the atoms to the names of the converted
topology (data/forcefield/amber99sb-ildn.top) and write a PDB file whose segment identifier
(columns 73-76) is the chain identifier, with TER after each chain and END at the end, as
SEGMent COORdinates and COORdinate read it.  The files written are committed; running the
script again reproduces them.
"""

import argparse
import os
import random
import sys

from openmm.app import ForceField, Modeller, PDBFile
from openmm import Platform, unit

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

# Heavy atoms whose PDB name differs from the topology's.
HEAVY_RENAME = {("ILE", "CD1"): "CD", ("HOH", "O"): "OW"}
# Hydrogens are named by the heavy atom they are bonded to (OpenMM's names often differ).
WATER = "HOH"


def read_topology(path):
    """Atoms and bonds of the RESIdue templates, and the atoms and bonds the terminal patches
    (Nxxx, Cxxx) add, from the converted topology."""
    res, pres = {}, {}
    cur = None
    with open(path) as f:
        for line in f:
            line = line.split("!", 1)[0].strip()
            w = line.split()
            if not w:
                continue
            if w[0] in ("RESIdue", "PRESidue"):
                cur = {"atoms": [], "bonds": [], "del": []}
                (res if w[0] == "RESIdue" else pres)[w[1]] = cur
            elif w[0] == "END" and cur is not None:
                cur = None
            elif cur is not None:
                if w[0] == "ATOM":
                    cur["atoms"].append(w[1])
                elif w[0] == "ADD" and w[1] == "ATOM":
                    cur["atoms"].append(w[2][1:])
                elif w[0] == "DELEte" and w[1] == "ATOM":
                    cur["del"].append(w[2][1:])
                elif w[0] == "BOND":
                    cur["bonds"].append((w[1], w[2]))
                elif w[0] == "ADD" and w[1] == "BOND":
                    cur["bonds"].append((w[2][1:], w[3][1:]))
    return res, pres


def template(res, pres, name, first, last):
    """Atom names and bonds a residue has in the built structure."""
    t = res[name]
    atoms = list(t["atoms"])
    bonds = list(t["bonds"])
    for flag, patch in ((first, "N" + name), (last, "C" + name)):
        if flag and patch in pres:
            p = pres[patch]
            atoms = [a for a in atoms if a not in p["del"]] + [a for a in p["atoms"] if a not in atoms]
            bonds = [b for b in bonds if not any(x in p["del"] for x in b)] + p["bonds"]
    return atoms, bonds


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


def rename(res, tname, atoms, bonds, neighbours):
    """Topology name of every atom of the residue: heavy atoms by name, hydrogens by the heavy
    atom they are bonded to (in name order)."""
    heavy = {}
    for a in res.atoms():
        if a.element.symbol != "H":
            n = HEAVY_RENAME.get((tname, a.name), a.name)
            if n not in atoms:
                raise SystemExit(f"{tname} {res.id}: atom {a.name} not in the topology")
            heavy[a] = n
    tnbr = {n: [] for n in atoms}
    for x, y in bonds:
        tnbr[x].append(y)
        tnbr[y].append(x)
    theavy = set(heavy.values())
    out = dict(heavy)
    for a, n in heavy.items():
        hs = sorted((h for h in neighbours[a] if h.element.symbol == "H" and h.residue is res),
                    key=lambda h: h.name)
        th = [x for x in atoms if x in tnbr[n] and x not in theavy]
        if len(hs) != len(th):
            raise SystemExit(f"{tname} {res.id}: {n} has {len(hs)} hydrogens, topology {len(th)}")
        out.update(zip(hs, th))
    if sorted(out.values()) != sorted(atoms):
        missing = set(atoms) - set(out.values())
        raise SystemExit(f"{tname} {res.id}: atoms missing: {' '.join(sorted(missing))}")
    return out


def pdb_name(n):
    return f" {n:<3}" if len(n) < 4 else n


def prepare(name, raw, drop, what, out_dir, forcefield, res_t, pres_t):
    pdb = PDBFile(os.path.join(ROOT, "tests", "data", "pdb", raw))
    m = Modeller(pdb.topology, pdb.positions)
    m.delete([r for r in m.topology.residues() if r.name in drop])
    m.delete([a for a in m.topology.atoms() if a.element is not None and a.element.symbol == "H"])
    # Modeller puts new hydrogens at random positions and then minimises: a fixed seed and
    # the Reference platform make the result reproducible.
    random.seed(1)
    m.addHydrogens(forcefield, pH=7.0, platform=Platform.getPlatformByName("Reference"))
    top, pos = m.topology, m.positions.value_in_unit(unit.angstrom)
    neighbours = {a: [] for a in top.atoms()}
    for a, b in top.bonds():
        neighbours[a].append(b)
        neighbours[b].append(a)
    lines = [f"REMARK   1 {name}: {what}",
             f"REMARK   1 prepared by tools/prepare_examples.py from tests/data/pdb/{raw}"]
    for r, why in sorted(drop.items()):
        lines.append(f"REMARK   2 removed {r}: {why}")
    lines.append("REMARK   3 hydrogens added for AMBER99SB-ILDN at pH 7 by OpenMM's Modeller")
    serial = 0
    chain_ids = iter("ABCDEFGHIJKLMNOPQRSTUVXYZ")
    for chain in top.chains():
        residues = list(chain.residues())
        water = all(r.name == WATER for r in residues)
        cid = "W" if water else next(chain_ids)
        polymer = [r for r in residues if r.name != WATER]
        for k, r in enumerate(residues, 1):
            tname = residue_name(r, neighbours)
            first = r is polymer[0] if polymer else False
            last = r is polymer[-1] if polymer else False
            atoms, bonds = template(res_t, pres_t, tname, first, last)
            names = rename(r, tname, atoms, bonds, neighbours)
            resid = k if water else int(r.id)
            order = {n: i for i, n in enumerate(atoms)}
            for a in sorted(r.atoms(), key=lambda a: order[names[a]]):
                serial += 1
                x, y, z = pos[a.index]
                lines.append(f"ATOM  {serial:5d} {pdb_name(names[a])} {tname:<4}{cid}{resid:4d}    "
                             f"{x:8.3f}{y:8.3f}{z:8.3f}{1.0:6.2f}{0.0:6.2f}      {cid:<4}"
                             f"{a.element.symbol:>2}")
        lines.append("TER")
    lines.append("END")
    path = os.path.join(out_dir, name + ".pdb")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "data", "proteins"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    forcefield = ForceField("amber99sbildn.xml", "tip3p.xml")
    res_t, pres_t = read_topology(TOPOLOGY)
    for name, raw, drop, what in EXAMPLES:
        print(prepare(name, raw, drop, what, args.out, forcefield, res_t, pres_t))
    return 0


if __name__ == "__main__":
    sys.exit(main())
