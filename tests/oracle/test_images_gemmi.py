#!/usr/bin/env python3
"""Packing energies of a protein crystal and of strict NCS copies.

The protein fixture (1hpv protease with hydrogens, tests/data/nonbonded) is
placed in cells of space groups P1 (orthogonal and triclinic), P2(1),
P2(1)2(1)2(1) and in the real cell and space group of 1hpv (P6(1)), and, as
its chain A alone, beside a strict-NCS two-fold copy; then the real crystal:
1hpv built with the AMBER99SB-ILDN files of data/forcefield, its crystal
waters included, in its own cell and space group.  zeb's PVDW and PELE
energies and gradients, with the plain search and with FASTnb GRID, must equal
to 1e-8 relative an independent sum over the symmetry mates:
  - Debian's python3-gemmi NeighborSearch with the cell and the space group's
    operators finds every (atom, image of atom) pair within CUTNB, images of
    the atom itself included and the untranslated identity left out;
  - the pair energies and forces are the formulas of the kernels (numpy, the
    same code as the intra-molecular oracle), each pair weighted 1/2: the
    energy per asymmetric unit, half of each packing contact on either side;
  - a self image closer than SPECial (an atom on a special position) is left
    out, as the lists do.
The image lists of the two searches must be the same entry for entry; the
plain search runs over the residue groups of the fixture, the grid search
over one group per atom (with residue groups the protein gets no grid).
zeb's state is dumped in-process by the energy unit-test binary.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
    import gemmi
    import scipy  # noqa: F401
except ImportError:  # the Debian interpreter carries numpy, scipy and gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nonbonded_ref as ref  # noqa: E402

TOL = 1e-8
SPEC = 0.1

# name, cell, space group, translation of the molecule, NBONds words, kernel, options
CASES = [
    ("p1", (46, 39, 57, 90, 90, 90), "P 1", (0, 0, 0), "", "shift", {}),
    ("p1-triclinic", (45, 40, 57, 80, 95, 100), "P 1", (0, 0, 0), "switch trunc cutnb=8.5", "trunc", {}),
    ("p21", (50, 62, 60, 90, 100, 90), "P 1 21 1", (16, 0, 8), "", "shift", {}),
    ("p21-trunc", (50, 62, 60, 90, 100, 90), "P 1 21 1", (16, 0, 8), "switch trunc cutnb=9", "trunc",
     dict(cutnb=9.0)),
    ("p212121", (62, 74, 80, 90, 90, 90), "P 21 21 21", (16, 0, 16), "", "shift", {}),
    ("p61-1hpv", (63.4, 63.4, 83.8, 90, 90, 120), "P 61", (0, 0, 0), "", "shift", {}),
    ("p61-1hpv-trunc", (63.4, 63.4, 83.8, 90, 90, 120), "P 61", (0, 0, 0), "switch trunc cutnb=8.5", "trunc", {}),
]

# Chain A of the dimer and the exact two-fold that makes chain B of it
# (fitted to the CA atoms, 0.4 A r.m.s.; the translation is perpendicular
# to the axis, so the operator is its own inverse).
NCS_WORDS = "ncs strict xncs axis (0.5 0.8660254037844386 0) 180 translation=(0 0 17.544) end end\n"


def regroup_per_atom(psf, out):
    """A copy of the PSF with one group per atom: with residue groups the
    boxes of the grid are so large that the protein gets no grid."""
    lines = psf.read_text().splitlines()
    k = next(n for n, l in enumerate(lines) if "!NGRP" in l)
    natom = int(next(l for l in lines if "!NATOM" in l).split()[0])
    body = ["%8d%8d %s" % (natom, 0, "!NGRP")]
    row = []
    for a in range(natom):
        row.append("%8d%8d%8d" % (a, 0, 0))
        if len(row) == 3:
            body.append("".join(row))
            row = []
    if row:
        body.append("".join(row))
    out.write_text("\n".join(lines[:k] + body) + "\n")


def run_dump(zeb, work, script_text, tag):
    unit = Path(zeb).resolve().parent.parent / "tests" / "zeb_unit_energy"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    work = Path(work)
    script, dump = work / ("%s.inp" % tag), work / ("%s.dat" % tag)
    script.write_text(script_text)
    env = dict(os.environ, ZEB_IMG_SCRIPT=str(script), ZEB_IMG_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=ImagesOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump of %s failed" % tag)
    out = dict(grad=[], image=[], ncs={})
    for line in dump.read_text().splitlines():
        w = line.split()
        if w[0] == "ENERGY":
            out["pvdw"], out["pele"] = float(w[1]), float(w[2])
        elif w[0] == "GRAD":
            out["grad"].append([float(x) for x in w[2:5]])
        elif w[0] == "IMAGE":
            out["image"].append((int(w[1]), int(w[2]), int(w[3])))
        elif w[0] == "NCSOP":
            v = [float(x) for x in w[2:]]
            out["ncs"][int(w[1])] = (np.array(v[:9]).reshape(3, 3, order="F"), np.array(v[9:12]))
        elif w[0] == "COUNT":
            out["count"] = (int(w[1]), int(w[2]))
        elif w[0] == "BOXES":
            out["boxes"] = w[1] == "1"
    out["grad"] = np.array(out["grad"])
    return out


def point_chain(name, pts):
    """A chain of one-atom residues at the points (residue k holds point k)."""
    chain = gemmi.Chain(name)
    for k, p in enumerate(pts):
        res = gemmi.Residue()
        res.name = "X"
        res.seqid = gemmi.SeqId(k + 1, " ")
        atom = gemmi.Atom()
        atom.name = "C"
        atom.pos = gemmi.Position(*p)
        res.add_atom(atom)
        chain.add_residue(res)
    return chain


def crystal_pairs(xyz, cell, sg, cutnb):
    """(i, j, image rotation (Cartesian), vector r_i - image of r_j) of every
    pair within cutnb over the space group's images and lattice translations,
    from gemmi's NeighborSearch; the untranslated identity is left out."""
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = sg
    st.setup_cell_images()
    model = gemmi.Model("1")
    model.add_chain(point_chain("A", xyz))
    st.add_model(model)
    ns = gemmi.NeighborSearch(st[0], st.cell, cutnb + 1.0).populate()  # the largest radius asked
    found = set()
    for i, p in enumerate(xyz):
        for mk in ns.find_atoms(gemmi.Position(*p), "\0", radius=cutnb):
            found.add((i, mk.residue_idx, mk.image_idx))
    trip = np.array(sorted(found))
    O = np.array(st.cell.orth.mat.tolist())
    F = np.array(st.cell.frac.mat.tolist())
    frac = xyz @ F.T
    images = [ns.get_image_transformation(k) for k in range(trip[:, 2].max() + 1)]
    rot = np.array([np.array(t.mat.tolist()) for t in images])
    tra = np.array([np.array(t.vec.tolist()) for t in images])
    i, j, k = trip[:, 0], trip[:, 1], trip[:, 2]
    img = np.einsum("nab,nb->na", rot[k], frac[j]) + tra[k]
    d = frac[i] - img
    shift = np.round(d)
    vec = (d - shift) @ O.T
    r2 = (vec * vec).sum(1)
    keep = (r2 < cutnb * cutnb) & ~((k == 0) & (np.abs(shift).sum(1) == 0))
    keep &= ~((i == j) & (r2 < SPEC * SPEC))
    cart_rot = np.array([O @ r @ F for r in rot])
    return i[keep], j[keep], cart_rot[k[keep]], vec[keep]


def ncs_pairs(xyz, rot, trans, cutnb):
    """Pairs of each atom with the strict-NCS copy, from gemmi's NeighborSearch
    over both copies (no cell)."""
    copy = xyz @ rot.T + trans
    st = gemmi.Structure()
    model = gemmi.Model("1")
    model.add_chain(point_chain("A", xyz))
    model.add_chain(point_chain("B", copy))
    st.add_model(model)
    ns = gemmi.NeighborSearch(st[0], st.cell, cutnb + 1.0).populate()  # the largest radius asked
    pairs = set()
    for i, p in enumerate(xyz):
        for mk in ns.find_atoms(gemmi.Position(*p), "\0", radius=cutnb):
            if mk.chain_idx == 1:
                pairs.add((i, mk.residue_idx))
    ij = np.array(sorted(pairs))
    i, j = ij[:, 0], ij[:, 1]
    vec = xyz[i] - copy[j]
    r2 = (vec * vec).sum(1)
    keep = (r2 < cutnb * cutnb) & ~((i == j) & (r2 < SPEC * SPEC))
    return i[keep], j[keep], np.repeat(rot[None], keep.sum(), axis=0), vec[keep]


def packing(p, n, kind, o, pairs):
    """Energies and gradient of the pairs, each weighted 1/2."""
    i, j, rot, d = pairs
    A, B, rmin = p.tables(i, j)
    qq = ref.COULOMB * p.charge[i] * p.charge[j] / o["eps"]
    r2 = (d * d).sum(1)
    ev, ee, fv, fe = ref.kernel_terms(kind, o, A, B, rmin, qq, r2)
    f = 0.5 * (fv + fe)[:, None] * d
    grad = np.zeros((n, 3))
    np.add.at(grad, i, f)
    np.add.at(grad, j, -np.einsum("nba,nb->na", rot, f))  # back through the image's rotation
    # A list holds each contact once from its lower-numbered atom; a self
    # image is its own partner.
    nself = int((i == j).sum())
    return 0.5 * ev.sum(), 0.5 * ee.sum(), grad, (len(i) - nself) // 2 + nself


def compare(tag, got, want):
    worst = 0.0
    for what, a, b in (("E(PVDW)", got["pvdw"], want[0]), ("E(PELE)", got["pele"], want[1])):
        rel = abs(a - b) / max(abs(b), 1e-30)
        worst = max(worst, rel)
        if rel > TOL:
            sys.exit("%s: %s %.15g against %.15g (relative %.3g)" % (tag, what, a, b, rel))
    g, wg = got["grad"], want[2]
    dg = np.abs(g - wg).max() / np.sqrt((wg ** 2).mean())
    if dg > TOL:
        k = np.unravel_index(np.abs(g - wg).argmax(), g.shape)[0]
        sys.exit("%s: gradient of atom %d differs: %r against %r (%.3g of the r.m.s.)" % (tag, k + 1, g[k], wg[k], dg))
    return max(worst, dg)


class Subset:
    """The first n atoms of the fixture (chain A)."""

    def __init__(self, p, n):
        self.charge, self.eps, self.sig = p.charge[:n], p.eps[:n], p.sig[:n]
        self.xyz, self.n = p.xyz[:n], n
        self.tables = lambda a, b, fourteen=False: ref.Protein.tables(self, a, b, fourteen)
        self.eps14, self.sig14 = p.eps14[:n], p.sig14[:n]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    p = ref.Protein(a.root)
    atoms = Path(a.work) / "protein_atom_groups.psf"
    regroup_per_atom(p.psf, atoms)
    # The plain search over residue groups, the grid over atom groups (the
    # lists do not depend on the groups).
    heads = {"group": p.load_script() + "flags exclude * include pvdw pele end\n"}
    heads["grid"] = heads["group"].replace("structure @%s" % p.psf, "structure @%s" % atoms)
    for name, cell, sg, shift, words, kind, extra in CASES:
        o = ref.options(**extra)
        ops = [op.triplet() for op in gemmi.SpaceGroup(sg).operations()]
        symm = "".join(" symmetry=(%s)" % t for t in ops)
        xray = "xray a=%r b=%r c=%r alpha=%r beta=%r gamma=%r%s end\n" % (cell + (symm,))
        move = "coor translate vector=( %r %r %r ) end\n" % shift
        body = move + xray + "parameter nbonds %s end end\n" % words
        xyz = p.xyz + np.array(shift, dtype=float)
        want = packing(p, p.n, kind, o, crystal_pairs(xyz, cell, sg, o["cutnb"]))
        runs = {}
        for search in ("group", "grid"):
            got = run_dump(a.zeb, a.work, heads[search] + body + "set timer=2 end\nfast %s end\nenergy end\n" % search,
                           name + "-" + search)
            if (search == "grid") != got["boxes"]:
                sys.exit("%s %s: the grid was %sbuilt" % (name, search, "not " if search == "grid" else ""))
            worst = compare("%s %s" % (name, search), got, want)
            if got["count"][1] != want[3]:
                sys.exit("%s %s: %d image entries, the mates give %d pairs" % (name, search, got["count"][1], want[3]))
            runs[search] = got
            print("%-15s %-5s %6d image pairs  E(PVDW)=%14.8f E(PELE)=%14.8f  %.2g"
                  % (name, search, want[3], want[0], want[1], worst))
        if runs["group"]["image"] != runs["grid"]["image"]:
            sys.exit("%s: the image lists of the plain and the grid search differ" % name)

    # Strict NCS: chain A and its two-fold copy.
    lines = p.psf.read_text().splitlines()
    k = next(n for n, l in enumerate(lines) if "!NATOM" in l)
    na = sum(1 for l in lines[k + 1:k + 1 + p.n] if l.split()[1] == "A")
    sub = Subset(p, na)
    o = ref.options()
    runs = {}
    for search in ("group", "grid"):
        script = (heads[search] + "delete selection=( segid B ) end\n" + NCS_WORDS +
                  "set timer=2 end\nfast %s end\nenergy end\n" % search)
        got = run_dump(a.zeb, a.work, script, "ncs-" + search)
        if (search == "grid") != got["boxes"]:
            sys.exit("ncs %s: the grid was %sbuilt" % (search, "not " if search == "grid" else ""))
        rot, trans = got["ncs"][2]
        want = packing(sub, na, "shift", o, ncs_pairs(sub.xyz, rot, trans, o["cutnb"]))
        worst = compare("ncs %s" % search, got, want)
        if got["count"][1] != want[3]:
            sys.exit("ncs %s: %d image entries, the copies give %d pairs" % (search, got["count"][1], want[3]))
        runs[search] = got
        print("%-15s %-5s %6d image pairs  E(PVDW)=%14.8f E(PELE)=%14.8f  %.2g"
              % ("ncs-two-fold", search, want[3], want[0], want[1], worst))
    if runs["group"]["image"] != runs["grid"]["image"]:
        sys.exit("ncs: the image lists of the plain and the grid search differ")
    real_crystal(a)
    print("packing energies and gradients agree for %d crystals, one strict-NCS copy and the real crystal"
          % len(CASES))


def real_crystal(a):
    """1hpv as the force field of data/forcefield builds it (SEGMent from the
    prepared PDB file, its crystal waters included) in its own cell and
    space group."""
    p = ref.forcefield_protein(a.zeb, a.root, a.work)
    if p is None:
        print("data/forcefield missing: the real crystal is skipped")
        return
    work, ff = Path(a.work), Path(a.root) / "data" / "forcefield"
    regroup_per_atom(work / "ff.psf", work / "ff_atoms.psf")
    cell, sg = (63.4, 63.4, 83.8, 90, 90, 120), "P 61"
    o = ref.options()
    want = packing(p, p.n, "shift", o, crystal_pairs(p.xyz, cell, sg, o["cutnb"]))
    symm = "".join(" symmetry=(%s)" % op.triplet() for op in gemmi.SpaceGroup(sg).operations())
    lists = {}
    for search, psf in (("group", work / "ff.psf"), ("grid", work / "ff_atoms.psf")):
        script = ("set echo=off end\nstructure @%s end\nparameter @%s end\ncoor @%s\nset echo=on end\n"
                  "flags exclude * include pvdw pele end\n"
                  "xray a=%r b=%r c=%r alpha=%r beta=%r gamma=%r%s end\n" % ((psf, ff / "amber99sb-ildn.par",
                                                                             work / "ff.pdb") + cell + (symm,)) +
                  "set timer=2 end\nfast %s end\nenergy end\n" % search)
        got = run_dump(a.zeb, a.work, script, "1hpv-ff-" + search)
        if (search == "grid") != got["boxes"]:
            sys.exit("1hpv %s: the grid was %sbuilt" % (search, "not " if search == "grid" else ""))
        worst = compare("1hpv %s" % search, got, want)
        if got["count"][1] != want[3]:
            sys.exit("1hpv %s: %d image entries, the mates give %d pairs" % (search, got["count"][1], want[3]))
        lists[search] = got["image"]
        print("%-15s %-5s %6d image pairs  E(PVDW)=%14.8f E(PELE)=%14.8f  %.2g  (%d atoms, waters included)"
              % ("1hpv-amber-P61", search, want[3], want[0], want[1], worst, p.n))
    if lists["group"] != lists["grid"]:
        sys.exit("1hpv: the image lists of the plain and the grid search differ")


if __name__ == "__main__":
    main()
