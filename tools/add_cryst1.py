#!/usr/bin/python3
"""Gives a model that zeb wrote the crystal of its reflection data: a CRYST1 record with the
cell and the space group of the MTZ or mmCIF file, so that Coot, PyMOL, gemmi and iotbx place
the model in the crystal of the map (zeb's coordinate files carry no cell).  With --prepared,
the model also gets back the chains of the structure it was made from.

    /usr/bin/python3 tools/add_cryst1.py DATA.mtz MODEL.pdb [--prepared PREPARED.pdb]
                                                             (or DATA-sf.cif)

MODEL.pdb is rewritten in place, whole or not at all (a CRYST1 it has is replaced; the record
goes after the REMARK lines); a file without ATOM or HETATM records is refused, and so is a
cell whose edges do not fit the record's columns.  Write the model with FORMat=PDBO, which
puts the chain in column 22 (the one-character segment) and the element in columns 77-78.  PREPARED.pdb is the file
tools/prepare_examples.py made for zeb: each segment takes the chain its REMARK 5 lines name
(the parts of a chain split at a gap are one chain again; columns 73-76 keep the segments, so
zeb reads the file back with CONVert-chainid-to-segid=FALSE).

Z (columns 67-70) is the data's own (_cell.Z_PDB of an mmCIF file), else that of PREPARED's
CRYST1 when its cell and space group are the data's, else the number of operators times the
copies of the model's most frequent chain (chains of the same residue names), as the PDB counts
it.  Run with Debian's python3 (python3-gemmi); zeb does not need it.
"""

import argparse
import os
import re
import sys

import gemmi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reflections_to_zeb import Refusal, Source  # noqa: E402
from zeb_files import fixed, integer, read_text, write_text  # noqa: E402

SEGMENT_CHAIN = re.compile(r"^REMARK   5 segment (\S+) is chain (\S) of the input\s*$")
WATERS = ("HOH", "WAT", "TIP3", "TIP")


def symbol(sg):
    """The space group as CRYST1 names it; a rhombohedral group on hexagonal axes is H."""
    return "H" + sg.hm[1:] if sg.hm.startswith("R") and sg.ext == "H" else sg.hm


def cryst1(cell, sg, z):
    """The record; ColumnError when an edge or Z does not fit its columns."""
    edges = [fixed(v, 9, 3, "the cell edge " + n) for n, v in zip("abc", (cell.a, cell.b, cell.c))]
    angles = [fixed(v, 7, 2, "the cell angle " + n) for n, v in zip(("alpha", "beta", "gamma"),
                                                                      (cell.alpha, cell.beta, cell.gamma))]
    return "CRYST1%s %-11s%s" % ("".join(edges + angles), symbol(sg), integer(z, 4, "Z"))


def data_z(src):
    """_cell.Z_PDB of an mmCIF reflection file, or None."""
    block = getattr(src, "block", None)
    if getattr(src, "mtz", None) is not None or block is None:
        return None
    value = block.block.find_value("_cell.Z_PDB")
    try:
        z = int(value) if value is not None else 0
    except ValueError:
        return None
    return z if z > 0 else None


def same_crystal(line, cell, sg):
    """Whether a CRYST1 line holds the data's space group and (to 1 %, 1 degree) its cell."""
    try:
        edges = [float(line[6 + 9 * i:15 + 9 * i]) for i in range(3)]
        angles = [float(line[33 + 7 * i:40 + 7 * i]) for i in range(3)]
    except ValueError:
        return False
    theirs = gemmi.find_spacegroup_by_name(line[55:66].strip())
    if theirs is None or theirs.hall != sg.hall:
        return False
    return (all(abs(x - y) <= 0.01 * y for x, y in zip(edges, (cell.a, cell.b, cell.c)))
            and all(abs(x - y) <= 1.0 for x, y in zip(angles, (cell.alpha, cell.beta, cell.gamma))))


def prepared_records(path):
    """The CRYST1 line (or None) and segment -> chain of the prepared model."""
    crystal, chains = None, {}
    for line in read_text(path).splitlines():
        m = SEGMENT_CHAIN.match(line)
        if m:
            chains[m.group(1)] = m.group(2)
        elif line.startswith("CRYST1") and crystal is None:
            crystal = line
    return crystal, chains


def with_chains(lines, chains):
    """ATOM and HETATM lines with the chain of their segment (columns 73-76) in column 22."""
    out = []
    for l in lines:
        if l.startswith(("ATOM", "HETATM")) and len(l) > 72:
            chain = chains.get(l[72:76].strip())
            if chain is not None:
                l = l[:21] + chain + l[22:]
        out.append(l)
    return out


def counted_z(lines, sg):
    """Operators times the copies of the most frequent chain (polymer chains by their residue
    names in order; waters left out)."""
    residues = {}
    for l in lines:
        if l.startswith(("ATOM", "HETATM")) and l[17:21].strip() not in WATERS:
            key = (l[21], l[72:76].strip() if l[21] == " " else "")
            seq = residues.setdefault(key, [])
            res = (l[17:21].strip(), l[72:76], l[22:27])
            if not seq or seq[-1] != res:
                seq.append(res)
    counts = {}
    for seq in residues.values():
        names = tuple(r[0] for r in seq)
        counts[names] = counts.get(names, 0) + 1
    return len(sg.operations()) * max(counts.values(), default=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("data", help="the reflection file (MTZ or mmCIF) whose crystal the model takes")
    ap.add_argument("model", help="the PDB file, rewritten in place")
    ap.add_argument("--prepared", help="the model as tools/prepare_examples.py made it for zeb: its chains "
                    "and the Z of its CRYST1")
    args = ap.parse_args()
    try:
        src = Source(args.data)
        lines = [l for l in read_text(args.model).splitlines() if not l.startswith("CRYST1")]
        if not any(l.startswith(("ATOM", "HETATM")) for l in lines):
            raise Refusal("%s holds no ATOM or HETATM records: no model to give a crystal" % args.model)
        crystal, chains = prepared_records(args.prepared) if args.prepared else (None, {})
        lines = with_chains(lines, chains)
        z = data_z(src)
        if z is None and crystal is not None and same_crystal(crystal, src.cell, src.spacegroup):
            try:
                z = int(crystal[66:70]) or None
            except ValueError:
                z = None
        if z is None:
            z = counted_z(lines, src.spacegroup)
        at = next((i for i, l in enumerate(lines) if not l.startswith("REMARK")), len(lines))
        lines.insert(at, cryst1(src.cell, src.spacegroup, z))
        write_text(args.model, "\n".join(lines) + "\n")
    except (Refusal, OSError, RuntimeError, ValueError) as e:
        print("add_cryst1: %s" % e, file=sys.stderr)
        return 1
    print("%s: %s" % (args.model, lines[at]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
