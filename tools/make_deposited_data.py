#!/usr/bin/python3
"""Makes reflection data from a model the way deposited data are made, and measures a model
refined against them (the X-ray road of examples/xray_deposited.sh on realistic input).

    /usr/bin/python3 tools/make_deposited_data.py make MODEL.pdb TRUE.pdb DATA.mtz START.pdb [options]
    /usr/bin/python3 tools/make_deposited_data.py compare TRUE.pdb REFINED.pdb [--bmin 2 --bmax 100]

make: the true model (written as TRUE.pdb) is MODEL.pdb's amino acids and waters (hydrogens,
ligands and ions left out, as tools/prepare_examples.py leaves out what the force field does
not describe; HID, HIE, HIP and CYX read as HIS and CYS; a residue whose side chain is incomplete cut back to alanine, so that every
residue has all its heavy atoms), with its isotropic B factors and occupancies.  |F| = |Fcalc + k_sol exp(-B_sol s^2/4) Fmask| to --dmin:
Fcalc by direct summation (gemmi, International Tables form factors), Fmask the transform of
gemmi's flat solvent mask with the cctbx radii (probe 1.11 A, shrink 0.9 A) on a 0.4 A grid.
Then Gaussian noise of --noise |F| (SIGFP = --noise |F|), CCP4 free flags 0..19 (flag 0, 5 %,
is the test set) and an MTZ with FP, SIGFP and FreeR_flag.  START.pdb is TRUE.pdb with every
atom moved at random, --shake A r.m.s. (--shake/sqrt(3) along each axis).  What was cut back
is printed.

compare: the C-alpha r.m.s. difference of the two models (residues taken in order), the mean B
of the heavy atoms of each (the refined one's hydrogens carry no refined B), the fraction of the
refined heavy atoms at a B bound, and the correlation of the B factors of matching protein
atoms; one line "key=value ..." on standard output.

Run with Debian's python3 (python3-gemmi, numpy); zeb does not need it.
"""

import argparse
import math
import os
import sys

import gemmi
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zeb_mtz import write_amplitudes  # noqa: E402
from zeb_files import write_with  # noqa: E402


# the force field's names of protonation and bridge states
FORCE_FIELD_NAMES = {"HID": "HIS", "HIE": "HIS", "HIP": "HIS", "CYX": "CYS"}
SIDE_CHAINS = {
    "ALA": "CB", "ARG": "CB CG CD NE CZ NH1 NH2", "ASN": "CB CG OD1 ND2", "ASP": "CB CG OD1 OD2",
    "CYS": "CB SG", "GLN": "CB CG CD OE1 NE2", "GLU": "CB CG CD OE1 OE2", "GLY": "",
    "HIS": "CB CG ND1 CD2 CE1 NE2", "ILE": "CB CG1 CG2 CD1", "LEU": "CB CG CD1 CD2",
    "LYS": "CB CG CD CE NZ", "MET": "CB CG SD CE", "PHE": "CB CG CD1 CD2 CE1 CE2 CZ",
    "PRO": "CB CG CD", "SER": "CB OG", "THR": "CB OG1 CG2", "TRP": "CB CG CD1 CD2 NE1 CE2 CE3 CZ2 CZ3 CH2",
    "TYR": "CB CG CD1 CD2 CE1 CE2 CZ OH", "VAL": "CB CG1 CG2"}


def true_model(path, notes=None):
    """The model as the data describe it: first model, amino acids and waters, no hydrogens,
    first alternate location, isotropic B, incomplete side chains cut back to alanine."""
    st = gemmi.read_structure(path)
    st.setup_entities()
    st.remove_hydrogens()
    st.remove_alternative_conformations()
    for i in range(len(st) - 1, 0, -1):
        del st[i]
    for ch in st[0]:
        for k in range(len(ch) - 1, -1, -1):
            ch[k].name = FORCE_FIELD_NAMES.get(ch[k].name, ch[k].name)
            info = gemmi.find_tabulated_residue(ch[k].name)
            if not (ch[k].is_water() or (info is not None and info.is_amino_acid())):
                del ch[k]
        for res in ch:
            for atom in res:
                atom.aniso = gemmi.SMat33f(0, 0, 0, 0, 0, 0)
            want = SIDE_CHAINS.get(res.name)
            have = {a.name for a in res}
            if want and not set(want.split()) <= have and notes is not None:
                for k in range(len(res) - 1, -1, -1):
                    if res[k].name not in ("N", "CA", "C", "O", "OXT", "CB"):
                        del res[k]
                notes.append("%s %s %s%s cut back to ALA" % (res.name, ch.name, res.seqid.num, res.seqid.icode.strip()))
                res.name = "ALA"
    st.remove_empty_chains()
    if not st.cell.is_crystal():
        raise SystemExit("make_deposited_data: %s has no crystal cell (CRYST1)" % path)
    return st


def make(args):
    notes = []
    st = true_model(args.model, notes)
    sg = st.find_spacegroup()
    if sg is None:
        raise SystemExit("make_deposited_data: %s: space group %r unknown" % (args.true, st.spacegroup_hm))
    cell = st.cell
    hkl = np.array(gemmi.make_miller_array(cell, sg, args.dmin))
    calc = gemmi.StructureFactorCalculatorX(cell)
    fcalc = np.array([calc.calculate_sf_from_model(st[0], [int(x) for x in h]) for h in hkl])

    grid = gemmi.FloatGrid()
    grid.setup_from(st, spacing=0.4)
    masker = gemmi.SolventMasker(gemmi.AtomicRadiiSet.Cctbx)
    masker.put_mask_on_float_grid(grid, st[0])
    solvent = np.array(grid, copy=False).mean()
    fmask_grid = gemmi.transform_map_to_f_phi(grid)
    fmask = np.array([fmask_grid.get_value(*[int(x) for x in h]) for h in hkl])
    s2 = np.array([1.0 / cell.calculate_d(list(h)) ** 2 for h in hkl])
    ftotal = np.abs(fcalc + args.ksol * np.exp(-args.bsol * s2 / 4) * fmask)

    rng = np.random.default_rng(args.seed)
    sig = args.noise * ftotal
    fo = np.abs(ftotal + rng.normal(0, 1, len(ftotal)) * sig)
    free = rng.integers(0, 20, len(fo))
    write_amplitudes(args.data, cell, sg, hkl, fo, sig, free, "made")

    st.setup_entities()
    write_with(args.true, st.write_pdb)
    start = gemmi.read_structure(args.true)
    step = args.shake / math.sqrt(3.0)
    for model in start:
        for ch in model:
            for res in ch:
                for atom in res:
                    d = rng.normal(0, step, 3)
                    atom.pos = gemmi.Position(atom.pos.x + d[0], atom.pos.y + d[1], atom.pos.z + d[2])
    write_with(args.start, start.write_pdb)
    for n in notes:
        print("%s: %s" % (args.true, n))
    natoms = sum(1 for ch in st[0] for r in ch for a in r)
    print("made %s: %d reflections to %.2f A, %d atoms, solvent fraction %.3f, k_sol %.2f, B_sol %.1f, "
          "noise %.0f %%, %d free; %s moved %.2f A r.m.s." % (args.data, len(fo), args.dmin, natoms, solvent,
                                                           args.ksol, args.bsol, 100 * args.noise,
                                                           int((free == 0).sum()), args.start, args.shake))
    return 0


def protein_residues(model):
    out = []
    for ch in model:
        for res in ch:
            info = gemmi.find_tabulated_residue(FORCE_FIELD_NAMES.get(res.name, res.name))
            if info is not None and info.is_amino_acid() and res.find_atom("CA", "*") is not None:
                out.append(res)
    return out


def heavy(res):
    return [a for a in res if a.element.name not in ("H", "D")]


def compare(args):
    truth = true_model(args.true)
    refined = gemmi.read_structure(args.refined)
    refined.remove_alternative_conformations()
    tres, rres = protein_residues(truth[0]), protein_residues(refined[0])
    if len(tres) != len(rres):
        raise SystemExit("make_deposited_data: %d residues in %s, %d in %s" % (len(tres), args.true, len(rres), args.refined))
    names = [(a.name, b.name) for a, b in zip(tres, rres) if a.name != FORCE_FIELD_NAMES.get(b.name, b.name)]
    if names:
        raise SystemExit("make_deposited_data: residues differ: %s" % names[:5])
    d2 = [a.find_atom("CA", "*").pos.dist(b.find_atom("CA", "*").pos) ** 2 for a, b in zip(tres, rres)]
    tb = np.array([a.b_iso for ch in truth[0] for r in ch for a in r])
    rb = np.array([a.b_iso for ch in refined[0] for r in ch for a in heavy(r)])
    bound = np.sum((rb <= args.bmin + 0.005) | (rb >= args.bmax - 0.005))
    pairs = []
    for a, b in zip(tres, rres):
        got = {x.name: x.b_iso for x in heavy(b)}
        pairs += [(x.b_iso, got[x.name]) for x in a if x.name in got]
    pairs = np.array(pairs)
    print("ca_rms=%.3f true_mean_b=%.2f refined_mean_b=%.2f mean_b_ratio=%.3f at_bound=%.4f b_correlation=%.3f "
          "heavy_atoms=%d" % (math.sqrt(sum(d2) / len(d2)), tb.mean(), rb.mean(), rb.mean() / tb.mean(),
                             bound / len(rb), np.corrcoef(pairs[:, 0], pairs[:, 1])[0, 1], len(rb)))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    m = sub.add_parser("make", help="data and a perturbed start from a true model")
    m.add_argument("model")
    m.add_argument("true")
    m.add_argument("data")
    m.add_argument("start")
    m.add_argument("--dmin", type=float, default=2.5)
    m.add_argument("--ksol", type=float, default=0.35)
    m.add_argument("--bsol", type=float, default=46.0)
    m.add_argument("--noise", type=float, default=0.05)
    m.add_argument("--shake", type=float, default=0.3)
    m.add_argument("--seed", type=int, default=1)
    c = sub.add_parser("compare", help="a refined model against the true one")
    c.add_argument("true")
    c.add_argument("refined")
    c.add_argument("--bmin", type=float, default=2.0)
    c.add_argument("--bmax", type=float, default=100.0)
    args = ap.parse_args()
    return make(args) if args.what == "make" else compare(args)


if __name__ == "__main__":
    sys.exit(main())
