#!/usr/bin/python3
"""A molecular-replacement case from a crystal structure, and the errors of a solution.

    /usr/bin/python3 tools/make_mr_case.py make ENTRY.pdb CHAIN OUT [--dmin 3] [--noise 0.05] [--seed 1] [--turn 1]
        [--angle DEG]
    /usr/bin/python3 tools/make_mr_case.py errors PLACED.pdb OUT_truth.pdb

make writes the data of the whole crystal and one chain as the search model:
  OUT.mtz        amplitudes FP (every atom of the entry, ligands and waters included, with its
                 own B factor and occupancy; no hydrogens, no bulk solvent) to DMIN with
                 Gaussian noise of NOISE times |F|, sigmas SIGFP, CCP4 free flags FreeR_flag
  OUT_model.pdb  the protein atoms of CHAIN, turned by a random rotation about their centre
                 and moved to the origin, without a cell: the search model (TURN picks one of
                 its start orientations, the data staying the same: 1, 2, 3, 4 ...; ANGLE keeps
                 that orientation's axis and turns by DEG degrees about it instead); a residue
                 whose side chain misses atoms is cut to alanine (glycine without CB), as the
                 force field's templates need whole residues
  OUT_truth.pdb  every chain whose sequence is that of CHAIN, in place, with the cell: the
                 answers (a solution on any of them is right)
errors takes a placed model (any PDB layout: the CA records are read by their columns) and
the truth, and prints, for the copy of the truth, symmetry operator, allowed origin shift (those
of data/spacegroups/) and lattice translation that lie closest, the CA r.m.s. deviation and the
rotation error (the angle of the superposition of the placed CA on that image).
Run with Debian's python3 (python3-gemmi, numpy); zeb does not need it.
"""

import argparse
import math
import os
import re
import sys

import gemmi
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from zeb_mtz import write_amplitudes  # noqa: E402
from zeb_topology import read_topology  # noqa: E402
from zeb_files import write_text, write_with  # noqa: E402

BACKBONE = ("N", "CA", "C", "O", "OXT")


def random_rotation(rng):
    q = rng.normal(size=4)
    a, b, c, d = q / np.linalg.norm(q)
    return np.array([[a*a + b*b - c*c - d*d, 2*(b*c - a*d), 2*(b*d + a*c)],
                     [2*(b*c + a*d), a*a - b*b + c*c - d*d, 2*(c*d - a*b)],
                     [2*(b*d - a*c), 2*(c*d + a*b), a*a - b*b - c*c + d*d]])


def rotation_axis(rot):
    """The unit axis of a rotation matrix, turned right-handed by its angle (from its skew
    part; near a half turn, where that vanishes, the eigenvector of 1)."""
    axis = np.array([rot[2, 1] - rot[1, 2], rot[0, 2] - rot[2, 0], rot[1, 0] - rot[0, 1]])
    if np.linalg.norm(axis) < 1e-6:
        w, v = np.linalg.eig(rot)
        axis = np.real(v[:, np.argmin(abs(w - 1))])
    return axis / np.linalg.norm(axis)


def about_axis(axis, degrees):
    """The rotation by DEGREES about the unit AXIS (Rodrigues)."""
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    t = math.radians(degrees)
    return np.eye(3) + math.sin(t) * k + (1 - math.cos(t)) * (k @ k)


def rotation_angle(rot):
    return math.degrees(math.acos(max(-1.0, min(1.0, (np.trace(rot) - 1) / 2))))


def sequence(chain):
    return [r.name for r in chain if r.het_flag == "A"]


def truncate_incomplete(chain):
    """Cuts every residue whose side chain misses a heavy atom of its template to ALA or GLY;
    returns their number."""
    templates = read_topology(os.path.join(ROOT, "data", "forcefield", "amber99sb-ildn.top"))[0]
    cut = 0
    for res in chain:
        t = templates.get({"HIS": "HIE"}.get(res.name, res.name))
        if t is None or res.het_flag != "A":
            continue
        heavy = {n for n in t["atoms"] if not n.startswith("H")}
        have = {at.name for at in res}
        if heavy <= have:
            continue
        keep = set(BACKBONE) | ({"CB"} if "CB" in have else set())
        for i in reversed(range(len(res))):
            if res[i].name not in keep:
                del res[i]
        res.name = "ALA" if "CB" in have else "GLY"
        cut += 1
    return cut


def read_entry(path):
    """The entry, with a charge column that is not a charge (old files number their lines in
    columns 73-80) blanked."""
    lines = []
    for line in open(path):
        if line.startswith(("ATOM", "HETATM")) and len(line.rstrip("\n")) > 78 \
                and not re.fullmatch(r"[ 0-9][ +-]", line[78:80]):
            line = line[:78] + "\n"
        lines.append(line)
    return gemmi.read_pdb_string("".join(lines))


def make(a):
    st = read_entry(a.entry)
    st.setup_entities()
    st.remove_hydrogens()
    st.remove_alternative_conformations()
    model = st[0]
    names = [ch.name for ch in model]
    if a.chain not in names:
        sys.exit("make_mr_case: %s has no chain %s (chains %s)" % (a.entry, a.chain, " ".join(names)))
    if a.turn < 1:
        sys.exit("make_mr_case: --turn must be 1 or more, not %d" % a.turn)
    if a.angle is not None and not 0 <= a.angle <= 180:
        sys.exit("make_mr_case: --angle must lie from 0 to 180 degrees, not %g" % a.angle)
    sg = st.find_spacegroup()
    if sg is None:
        sys.exit("make_mr_case: %s has no space group" % a.entry)

    # The data: every atom of the crystal, by direct summation.
    for ch in model:
        for res in ch:
            for atom in res:
                atom.aniso = gemmi.SMat33f(0, 0, 0, 0, 0, 0)
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    hkl = gemmi.make_miller_array(st.cell, sg, a.dmin)
    f = np.array([abs(calc.calculate_sf_from_model(model, [int(x) for x in h])) for h in hkl])
    rng = np.random.default_rng(a.seed)
    fo = np.abs(f * (1 + rng.normal(0, a.noise, len(f))))
    sig = a.noise * fo + 0.01 * np.mean(fo)
    write_amplitudes(a.out + ".mtz", st.cell, sg, hkl, fo, sig, rng.integers(0, 20, len(f)), "crystal")

    chain = model[a.chain]
    seq = sequence(chain)
    truth = gemmi.Structure()
    truth.cell, truth.spacegroup_hm = st.cell, st.spacegroup_hm
    tm = gemmi.Model("1")
    for ch in model:
        if sequence(ch) == seq:
            tm.add_chain(ch)
    truth.add_model(tm)
    truth.remove_ligands_and_waters()
    write_with(a.out + "_truth.pdb", truth.write_pdb)

    # The search model, off its place: turned about its centre, the centre at the origin.
    search = gemmi.Structure()
    sm = gemmi.Model("1")
    sm.add_chain(chain)
    search.add_model(sm)
    search.remove_ligands_and_waters()
    cut = truncate_incomplete(search[0][0])
    xyz = np.array([at.pos.tolist() for ch in search[0] for res in ch for at in res])
    centre = xyz.mean(axis=0)
    for _ in range(a.turn):
        rot = random_rotation(rng)
    if a.angle is not None:
        rot = about_axis(rotation_axis(rot), a.angle)
    for ch in search[0]:
        for res in ch:
            for at in res:
                at.pos = gemmi.Position(*(rot @ (np.array(at.pos.tolist()) - centre)))
    write_text(a.out + "_model.pdb",
               "".join(l + "\n" for l in search.make_minimal_pdb().splitlines() if not l.startswith("CRYST1")))

    natoms = sum(1 for ch in model for res in ch for _ in res)
    nchain = len(xyz)
    print("%s: %d reflections of %s (%s, %d atoms) to %.2f A, %.0f %% noise; the search model is chain %s "
          "(%d atoms, %.0f %% of the asymmetric unit's; %d incomplete residues cut to ALA or GLY), "
          "turned by %.1f degrees, %d copies of it in the truth"
          % (a.out + ".mtz", len(f), os.path.basename(a.entry), sg.xhm(), natoms, a.dmin, 100 * a.noise,
             a.chain, nchain, 100.0 * nchain / natoms, cut, rotation_angle(rot), len(tm)))


def ca_records(path):
    """(chain, residue number, insertion code) -> CA position, from the columns of ATOM records."""
    out = {}
    for line in open(path):
        if line.startswith("ATOM") and line[12:16].strip() == "CA":
            key = (line[22:27].strip(),)
            out.setdefault(key, np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])]))
    return out


def origin_shifts(number):
    """The allowed origin shifts of the space group as (discrete shifts, free directions),
    fractional, from the ssvm= lines of its file in data/spacegroups/."""
    path = next(os.path.join(ROOT, "data", "spacegroups", n) for n in os.listdir(os.path.join(ROOT, "data", "spacegroups"))
                if n.startswith("%d_" % number))
    discrete, free = [np.zeros(3)], []
    for u, v, w, m in re.findall(r"^\s*ssvm=\((-?\d+),(-?\d+),(-?\d+),(\d+)\)", open(path).read(), re.M):
        vec = np.array([int(u), int(v), int(w)], float)
        if int(m) == 0:
            free.append(vec)
        else:
            discrete = [s + k * vec / int(m) for s in discrete for k in range(int(m))]
    return discrete, free


def superpose_angle(p, q):
    """The rotation angle (degrees) of the least-squares superposition of p on q."""
    h = (p - p.mean(0)).T @ (q - q.mean(0))
    u, _, vt = np.linalg.svd(h)
    d = np.sign(np.linalg.det(vt.T @ u.T))
    r = vt.T @ np.diag([1, 1, d]) @ u.T
    return rotation_angle(r)


def errors(a):
    truth = gemmi.read_structure(a.truth)
    cell, sg = truth.cell, truth.find_spacegroup()
    orth = np.array(cell.orth.mat.tolist())
    frac = np.linalg.inv(orth)
    placed = ca_records(a.placed)
    discrete, free = origin_shifts(sg.number)
    best = None
    for ch in truth[0]:
        ref = {(str(r.seqid.num) + r.seqid.icode.strip(),): r["CA"][0].pos.tolist() for r in ch if r.find_atom("CA", "*")}
        keys = [k for k in placed if k in ref]
        if len(keys) < 3:
            continue
        p = np.array([placed[k] for k in keys])
        q = np.array([ref[k] for k in keys]) @ frac.T
        for op in sg.operations():
            rot = np.array(op.rot, float) / op.DEN
            tra = np.array(op.tran, float) / op.DEN
            image = q @ rot.T + tra
            for shift in discrete:
                moved = image + shift
                # a free shift: the best one along each free direction
                d = p @ frac.T - moved
                for vec in free:
                    moved = moved + vec * np.dot(d.mean(0), vec) / np.dot(vec, vec)
                moved -= np.round((moved - p @ frac.T).mean(0))
                xyz = moved @ orth.T
                rms = math.sqrt(((xyz - p) ** 2).sum(1).mean())
                if best is None or rms < best[0]:
                    best = (rms, superpose_angle(p, xyz), ch.name, op.triplet(), shift, len(keys))
    if best is None:
        sys.exit("make_mr_case: no CA of %s matches one of %s" % (a.placed, a.truth))
    print("CA r.m.s. from the truth %.2f A, rotation error %.1f degrees (%d CA, chain %s, operator %s, "
          "origin shift %s)" % (best[0], best[1], best[5], best[2], best[3], " ".join("%g" % x for x in best[4])))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    m = sub.add_parser("make")
    m.add_argument("entry")
    m.add_argument("chain")
    m.add_argument("out", help="the stem of the files written")
    m.add_argument("--dmin", type=float, default=3.0)
    m.add_argument("--noise", type=float, default=0.05)
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--turn", type=int, default=1, help="which start orientation of the search model (1, 2, ...)")
    m.add_argument("--angle", type=float, help="the turn of that orientation, in degrees (its axis kept)")
    e = sub.add_parser("errors")
    e.add_argument("placed")
    e.add_argument("truth")
    a = ap.parse_args()
    make(a) if a.what == "make" else errors(a)


if __name__ == "__main__":
    main()
