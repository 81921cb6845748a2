#!/usr/bin/python3
"""Gives a model that zeb wrote the crystal of its reflection data: a CRYST1 record with the
cell and the space group of the MTZ or mmCIF file, so that Coot, PyMOL, gemmi and iotbx place
the model in the crystal of the map (zeb's coordinate files carry no cell).

    /usr/bin/python3 tools/add_cryst1.py DATA.mtz MODEL.pdb      (or DATA-sf.cif)

MODEL.pdb is rewritten in place (a CRYST1 it has is replaced; the record goes after the
REMARK lines).  Write the model with FORMat=PDBO, which puts the chain in column 22 (the
one-character segment) and the element in columns 77-78.  Run with Debian's python3
(python3-gemmi); zeb does not need it.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reflections_to_zeb import Refusal, Source  # noqa: E402


def cryst1(cell, sg):
    """The CRYST1 line; a rhombohedral group on hexagonal axes is named H, as the PDB does."""
    symbol = "H" + sg.hm[1:] if sg.hm.startswith("R") and sg.ext == "H" else sg.hm
    return "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f %-11s%4d" % (
        cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma, symbol, len(sg.operations()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("data", help="the reflection file (MTZ or mmCIF) whose crystal the model takes")
    ap.add_argument("model", help="the PDB file, rewritten in place")
    args = ap.parse_args()
    try:
        src = Source(args.data)
        with open(args.model) as f:
            lines = [l for l in f.read().splitlines() if not l.startswith("CRYST1")]
    except (Refusal, OSError, RuntimeError, ValueError) as e:
        print("add_cryst1: %s" % e, file=sys.stderr)
        return 1
    at = next((i for i, l in enumerate(lines) if not l.startswith("REMARK")), len(lines))
    lines.insert(at, cryst1(src.cell, src.spacegroup))
    tmp = args.model + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, args.model)
    print("%s: %s" % (args.model, lines[at]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
