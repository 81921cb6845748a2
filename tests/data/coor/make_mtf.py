#!/usr/bin/python3
"""Write a tagged structure file (atoms only) that matches the ATOM/HETATM
records of a PDB file as the COORdinate reader addresses them.

  make_mtf.py FILE.pdb OUT.mtf

Segment ID: the chain letter when column 22 holds one (the reader converts
chains to segment IDs by default), else columns 73-76.  Residue ID: columns
23-26, or 24-27 when column 27 holds an insertion code.  Chemical type: the
element (columns 77-78, else from the atom-name columns), with a lower-case
second letter so that two-letter elements stay apart from names such as CA.
The first of several alternate locations of an atom is kept.
"""
import sys

MASS = {"H": 1.008, "C": 12.011, "N": 14.007, "O": 15.999, "S": 32.06, "P": 30.974,
        "Fe": 55.845, "Zn": 65.38, "Ca": 40.078, "Mg": 24.305, "Cl": 35.45, "Na": 22.990}


def element(line):
    e = line[76:78].strip() if len(line) >= 78 else ""
    if e.isalpha():
        return e[0].upper() + e[1:].lower()
    name = line[12:16]
    if name[0] == " " or name[0].isdigit():
        return name[1].upper()
    return name[0].upper() + name[1].lower()


def residue_id(line):
    field = line[22:27].ljust(5)
    return (field[0:4] if field[4] == " " else field[1:5]).strip()


def atoms(path):
    seen = set()
    for raw in open(path, encoding="latin-1"):
        line = raw.rstrip("\n").ljust(80)
        if not line.startswith(("ATOM", "HETATM")):
            continue
        chain = line[21]
        seg = chain if chain != " " else line[72:76].rstrip()
        key = (seg, residue_id(line), line[17:21].strip(), line[12:16].strip())
        if key in seen:
            continue
        seen.add(key)
        yield key + (element(line),)


def esc(s):
    return s.replace("\\", "\\\\").replace("'", "\\p") if s else " "


def main():
    src, out = sys.argv[1], sys.argv[2]
    rows = list(atoms(src))
    with open(out, "w") as fh:
        fh.write("data_zeb_mtf\n\n_zeb_mtf.title\n; atoms of %s\n;\n\n" % src.split("/")[-1])
        fh.write("loop_\n")
        for tag in ("id", "segment_id", "residue_id", "residue_name", "atom_name", "chemical_type", "charge",
                    "atom_mass"):
            fh.write("_zeb_mtf_atom.%s\n" % tag)
        for k, (seg, res, rn, name, elem) in enumerate(rows, 1):
            fh.write("%d '%s' '%s' '%s' '%s' '%s' 0.00000 %.4f\n" % (k, esc(seg), esc(res), esc(rn), esc(name),
                                                                    elem, MASS.get(elem, 12.011)))
        fh.write("-1 ' ' ' ' ' ' ' ' ' ' -1.00000 -1.00000\n\n")
        for name, n in (("bond", 2), ("angle", 3), ("dihedral", 4), ("improper", 4)):
            fh.write("loop_\n")
            for k in range(1, n + 1):
                fh.write("_zeb_mtf_%s.id[%d]\n" % (name, k))
            fh.write(" ".join(["-1"] * n) + "\n\n")
        fh.write("loop_\n_zeb_mtf_explicit_nonbonded_exclusion.inb\n-1\n\n")
        fh.write("loop_\n_zeb_mtf_explicit_nonbonded_exclusion.iblo\n")
        fh.write("0\n" * len(rows))
        fh.write("-1\n\n")
        fh.write("loop_\n_zeb_mtf_group_linked_list.first_atom_id\n")
        for k in range(len(rows)):
            fh.write("%d\n" % k)
        fh.write("-1\n\n")


if __name__ == "__main__":
    main()
