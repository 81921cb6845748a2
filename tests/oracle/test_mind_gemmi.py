#!/usr/bin/env python3
"""MINDistance's closest approach against gemmi's contact search with symmetry mates.

Two real crystals (1hpv in P 61, hexagonal; 3al1 in P -1, triclinic) and the
1hpv coordinates in made-up orthogonal and oblique cells.  For each case zeb's
search (run in-process through the model unit-test binary) must find the same
smallest distance between the two sets, over every symmetry copy and lattice
translation, as gemmi's neighbour search (distances recomputed in double
precision for the image gemmi names), and its answer must flip between a
MinDistance just above and just below that distance.  Some cases must have
their closest pair between different copies, so that symmetry really counts.
"""
import argparse
import os
import subprocess
import sys

try:
    import gemmi
except ImportError:  # the Debian interpreter carries gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise


def atoms_of(path, names=("CA",)):
    out = []
    for l in open(path, encoding="latin-1"):
        if l.startswith(("ATOM", "HETATM")) and l[12:16].strip() in names and l[16] in " A":
            out.append((l[21], int(l[22:26]), float(l[30:38]), float(l[38:46]), float(l[46:54])))
    return out


def gemmi_minimum(cell, hm, atoms, s1, s2):
    """Smallest distance between a set-1 and a set-2 atom over all images, with
    the image and shift that give it."""
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = hm
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    for k, a in enumerate(atoms):
        r = gemmi.Residue()
        r.name = "ALA"
        r.seqid = gemmi.SeqId(str(k + 1))
        at = gemmi.Atom()
        at.name = "CA"
        at.element = gemmi.Element("C")
        at.pos = gemmi.Position(*a[2:5])
        at.occ = 1.0
        r.add_atom(at)
        chain.add_residue(r)
    model.add_chain(chain)
    st.add_model(model)
    st.setup_cell_images()
    ns = gemmi.NeighborSearch(st[0], st.cell, 6).populate()
    cs = gemmi.ContactSearch(14.0)
    cs.ignore = gemmi.ContactSearch.Ignore.Nothing
    cs.special_pos_cutoff_sq = 0.0
    best = None
    for c in cs.find_contacts(ns):
        i = c.partner1.residue.seqid.num - 1
        j = c.partner2.residue.seqid.num - 1
        if not ((s1[i] and s2[j]) or (s2[i] and s1[j])):
            continue
        im = st.cell.find_nearest_pbc_image(c.partner1.atom.pos, c.partner2.atom.pos, c.image_idx)
        d = im.dist()
        if i == j and d < 1e-9:
            continue  # an atom and itself
        if best is None or d < best[0]:
            best = (d, i, j, c.image_idx, tuple(im.pbc_shift))
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    unit = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(a.zeb))), "tests", "zeb_unit_analysis")
    if not os.path.exists(unit):
        sys.exit("unit test binary not found: %s" % unit)
    pdb = os.path.join(a.root, "tests", "data", "pdb")
    hpv = atoms_of(os.path.join(pdb, "1hpv.pdb"))
    al1 = atoms_of(os.path.join(pdb, "3al1.pdb"), ("CA", "CB", "N", "C", "O"))

    def sets(atoms, first, second):
        return [1 if first(x) else 0 for x in atoms], [1 if second(x) else 0 for x in atoms]

    chain_a = lambda x: x[0] == "A"
    chain_b = lambda x: x[0] == "B"
    cases = []
    for name, cell, hm, atoms, (s1, s2) in [
        ("1hpv_P61_AB", (63.4, 63.4, 83.8, 90, 90, 120), "P 61", hpv, sets(hpv, chain_a, chain_b)),
        ("1hpv_P61_AA", (63.4, 63.4, 83.8, 90, 90, 120), "P 61", hpv, sets(hpv, chain_a, chain_a)),
        ("1hpv_P61_ends", (63.4, 63.4, 83.8, 90, 90, 120), "P 61", hpv,
         sets(hpv, lambda x: x[0] == "A" and x[1] <= 30, lambda x: x[0] == "A" and x[1] >= 70)),
        ("3al1_P-1", (20.544, 20.859, 26.055, 101.16, 97.03, 118.06), "P -1", al1,
         sets(al1, lambda x: x[0] == "A", lambda x: x[0] != "A")),
        ("3al1_P-1_all", (20.544, 20.859, 26.055, 101.16, 97.03, 118.06), "P -1", al1,
         sets(al1, lambda x: True, lambda x: True)),
        ("1hpv_P212121", (52.0, 58.0, 61.0, 90, 90, 90), "P 21 21 21", hpv, sets(hpv, chain_a, chain_b)),
        ("1hpv_P1_oblique", (30.0, 33.0, 36.0, 71, 103, 118), "P 1", hpv, sets(hpv, chain_a, chain_b)),
        ("1hpv_C2_oblique", (96.0, 50.0, 47.0, 90, 124, 90), "C 1 2 1", hpv,
         sets(hpv, lambda x: x[0] == "A" and x[1] <= 40, lambda x: True)),
        ("1hpv_P21_oblique", (34.0, 40.0, 31.0, 90, 131, 90), "P 1 21 1", hpv, sets(hpv, chain_a, chain_b)),
    ]:
        best = gemmi_minimum(cell, hm, atoms, s1, s2)
        if best is None:
            sys.exit("%s: gemmi found no contact within 14 A" % name)
        ops = [op.triplet() for op in gemmi.SpaceGroup(hm).operations()]
        ops = [o for o in ops if o.replace(" ", "").lower() != "x,y,z"]
        cases.append((name, cell, ops, atoms, s1, s2, best))

    text = []
    for name, cell, ops, atoms, s1, s2, best in cases:
        for tag, factor in (("above", 1 + 1e-7), ("below", 1 - 1e-7)):
            text.append("CASE %s_%s" % (name, tag))
            text.append("CELL " + " ".join("%.6f" % v for v in cell))
            text.append("OPS %d" % len(ops))
            text += ops
            text.append("ATOMS %d" % len(atoms))
            text += ["%.3f %.3f %.3f %d %d" % (x[2], x[3], x[4], p, q) for x, p, q in zip(atoms, s1, s2)]
            text.append("MIND %.12f 0 0.1" % (best[0] * factor))
    cases_file = os.path.join(a.work, "mind_cases.txt")
    out_file = os.path.join(a.work, "mind_out.txt")
    open(cases_file, "w").write("\n".join(text) + "\n")
    env = dict(os.environ, ZEB_MIND_CASES=cases_file, ZEB_MIND_OUT=out_file)
    run = subprocess.run([unit, "--gtest_filter=MindistOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not os.path.exists(out_file):
        print(run.stdout[-3000:], run.stderr[-3000:])
        sys.exit("the in-process run failed")
    got = {}
    for l in open(out_file):
        w = l.split()
        got[w[0]] = (int(w[1]), float(w[2]) ** 0.5)

    failures, across = [], 0
    for name, cell, ops, atoms, s1, s2, best in cases:
        d, i, j, image, shift = best
        above, below = got[name + "_above"], got[name + "_below"]
        if abs(above[1] - d) > 1e-6:
            failures.append("%s: zeb %.7f, gemmi %.7f (atoms %d, %d, image %d, shift %s)"
                            % (name, above[1], d, i + 1, j + 1, image, shift))
        if above[0] != 1 or below[0] != 0:
            failures.append("%s: answers %d above and %d below the closest distance" % (name, above[0], below[0]))
        if image != 0 or any(shift):
            across += 1
        print("%-20s closest %.4f A (atoms %d, %d; image %d, shift %s) zeb %.4f"
              % (name, d, i + 1, j + 1, image, shift, above[1]))
    if across < 3:
        failures.append("only %d cases have their closest pair between copies" % across)
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
