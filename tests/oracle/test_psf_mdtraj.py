#!/usr/bin/python3
"""A PSF written by WRITe PSF, read by mdtraj.load_psf.

A structure of several segments (residue names that mdtraj does not rename,
a name with an apostrophe, charges and masses of every size that the real
field writes in fixed and in exponent form, bonds in any order) is read by
STRUcture from a tagged file and written as PSF; mdtraj must find the same
atoms with their segment, residue number and name, atom name, charge and
mass, and the same bonds.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys

try:
    import mdtraj
    from mdtraj.formats import psf as mdpsf
except ImportError:  # the Debian interpreter carries mdtraj
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

MASSES = [1.008, 12.011, 14.007, 15.999, 30.974, 32.06]


def esc(name):
    return name.replace("\\", "\\\\").replace("'", "\\p")


def make_structure(rng):
    atoms, bonds = [], []
    n = 0
    for seg in ("SA", "SB", "W1"):
        for res in range(1, 41):
            first = n + 1
            for k in range(rng.randint(2, 6)):
                n += 1
                name = rng.choice(["C", "N", "O", "H"]) + str(k) + ("'" if rng.random() < 0.1 else "")
                charge = rng.choice([0.0, 1.0, -1.0, 0.05, -0.834, 0.417, 1.5e-3, -2.25])
                atoms.append((seg, res, "R%02d" % (res % 7), name[:4], "T%d" % k, charge, rng.choice(MASSES)))
                if n > first:
                    bonds.append((n, rng.randint(first, n - 1)) if rng.random() < 0.5 else (rng.randint(first, n - 1), n))
    return atoms, bonds


def tagged(atoms, bonds):
    L = ["data_zeb_mtf", "", "_zeb_mtf.title", "; oracle structure", ";", "", "loop_"]
    L += ["_zeb_mtf_atom." + t for t in
          "id segment_id residue_id residue_name atom_name chemical_type charge atom_mass".split()]
    for i, (seg, res, rname, name, chem, q, m) in enumerate(atoms, 1):
        L.append("%d '%s' '%d' '%s' '%s' '%s' %r %r" % (i, seg, res, rname, esc(name), chem, q, m))
    L += ["-1 ' ' ' ' ' ' ' ' ' ' -1.0 -1.0", "", "loop_", "_zeb_mtf_bond.id[1]", "_zeb_mtf_bond.id[2]"]
    L += ["%d %d" % b for b in bonds] + ["-1 -1", ""]
    for kind, k in (("angle", 3), ("dihedral", 4), ("improper", 4)):
        L += ["loop_"] + ["_zeb_mtf_%s.id[%d]" % (kind, j) for j in range(1, k + 1)] + [" ".join(["-1"] * k), ""]
    L += ["loop_", "_zeb_mtf_explicit_nonbonded_exclusion.inb", "-1", ""]
    L += ["loop_", "_zeb_mtf_explicit_nonbonded_exclusion.iblo"] + ["0"] * len(atoms) + ["-1", ""]
    # One group per residue.
    bases, prev = [], None
    for i, a in enumerate(atoms):
        if (a[0], a[1]) != prev:
            bases.append(str(i))
            prev = (a[0], a[1])
    L += ["loop_", "_zeb_mtf_group_linked_list.first_atom_id"] + bases + ["-1", ""]
    return "\n".join(L) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    atoms, bonds = make_structure(random.Random(5))
    with open(os.path.join(a.work, "in.mtf"), "w") as f:
        f.write(tagged(atoms, bonds))
    script = "structure @in.mtf end\nwrite psf output=out.psf end\nstop\n"
    r = subprocess.run([os.path.abspath(a.zeb)], input=script, text=True, capture_output=True, cwd=a.work)
    if r.returncode != 0 or not os.path.exists(os.path.join(a.work, "out.psf")):
        print(r.stdout[-3000:])
        sys.exit("zeb failed")
    path = os.path.join(a.work, "out.psf")
    top = mdtraj.load_psf(path)
    failures = []
    got = list(top.atoms)
    if len(got) != len(atoms):
        sys.exit("mdtraj found %d atoms, expected %d" % (len(got), len(atoms)))
    for k, (atom, want) in enumerate(zip(got, atoms)):
        seg, res, rname, name, _, q, m = want
        have = (atom.residue.segment_id, atom.residue.resSeq, atom.residue.name, atom.name)
        if have != (seg, res, rname, name):
            failures.append("atom %d: %s, expected %s" % (k + 1, have, (seg, res, rname, name)))
    # Charges and masses as mdtraj's section reader splits the atom lines.
    with open(path) as f:
        f.readline()
        f.readline()
        sections = {}
        while True:
            try:
                sec, ptr, data = mdpsf._parse_psf_section(f)
            except mdpsf._PSFEOF:
                break
            sections[sec] = data
            if sec == "NBOND":
                break
    for k, (line, want) in enumerate(zip(sections["NATOM"], atoms)):
        words = line.split()
        q, m = float(words[6]), float(words[7])
        if abs(q - want[5]) > 1e-6 * max(1.0, abs(want[5])) or abs(m - want[6]) > 1e-6 * want[6]:
            failures.append("atom %d: charge %g mass %g, expected %g %g" % (k + 1, q, m, want[5], want[6]))
    have_bonds = sorted(tuple(sorted((b[0].index + 1, b[1].index + 1))) for b in top.bonds)
    want_bonds = sorted(tuple(sorted(b)) for b in bonds)
    if have_bonds != want_bonds:
        failures.append("bonds differ: %d read, %d written" % (len(have_bonds), len(want_bonds)))
    if failures:
        print("\n".join(failures[:20]))
        sys.exit(1)
    print("%d atoms and %d bonds agree with mdtraj" % (len(atoms), len(bonds)))


if __name__ == "__main__":
    main()
