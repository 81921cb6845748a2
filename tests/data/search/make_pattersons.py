#!/usr/bin/python3
"""Patterson maps of 1hpv's protein atoms for the rotation-search tests, in the map file format of zeb.

p1_1hpv.map: the model, 1hpv turned about its centre by the inverse of R0 (Eulerian 40, 70, 110),
             alone in an 80 A cubic P1 cell (32 points an axis), written from -16 to 16.
p2_1hpv.map: the self-Patterson of the 1hpv dimer in its P6(1) cell (26 x 26 x 36) with the
             self-vectors of the six copies that the screw axis makes (the Patterson group P6), the
             vectors between copies left out; written over one cell (0..N on every axis).  R0 turns
             the model into the crystal's orientation.
Both are the Fourier transforms of the normalised, origin-removed |F|^2 (E^2 - 1 in shells) of the density
that gemmi computes to 5 A, scaled so that the largest magnitude is 1000.  Run with --check to compare the committed files with a fresh run."""
import math
import sys
from pathlib import Path

import numpy as np
import gemmi

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent.parent
R0_EULER = (40.0, 70.0, 110.0)
DEG = 0.017453292519943334


def euler(t1, t2, t3):
    """The rotation matrix of Eulerian angles (degrees), acting on column vectors."""
    s1, c1 = math.sin(t1 * DEG), math.cos(t1 * DEG)
    s2, c2 = math.sin(t2 * DEG), math.cos(t2 * DEG)
    s3, c3 = math.sin(t3 * DEG), math.cos(t3 * DEG)
    return np.array([[c1 * c3 - s1 * c2 * s3, s1 * c3 + c1 * c2 * s3, s2 * s3],
                     [-c1 * s3 - s1 * c2 * c3, c1 * c2 * c3 - s1 * s3, s2 * c3],
                     [s1 * s2, -c1 * s2, c2]])


def protein_atoms():
    st = gemmi.read_structure(str(ROOT / "data" / "proteins" / "1hpv.pdb"))
    st.remove_hydrogens()
    st.remove_waters()
    xyz = np.array([cra.atom.pos.tolist() for cra in st[0].all()])
    return xyz, xyz.mean(axis=0)


def patterson(xyz, cell, spacegroup, size, d_min=5.0, patterson_group=None):
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = spacegroup
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    for k, p in enumerate(xyz):
        res = gemmi.Residue()
        res.name = "ALA"
        res.seqid = gemmi.SeqId(k + 1, " ")
        at = gemmi.Atom()
        at.name = "C"
        at.element = gemmi.Element("C")
        at.pos = gemmi.Position(*p)
        at.b_iso = 20.0
        at.occ = 1.0
        res.add_atom(at)
        chain.add_residue(res)
    model.add_chain(chain)
    st.add_model(model)
    dc = gemmi.DensityCalculatorX()
    dc.d_min = d_min
    dc.blur = 10.0
    dc.set_grid_cell_and_spacegroup(st)
    dc.grid.set_size(*size)
    dc.grid.fill(0.0)
    dc.add_model_density_to_grid(st[0])
    dc.grid.symmetrize_sum()
    rho = np.array(dc.grid, copy=False).astype(np.float64)
    f = np.fft.fftn(rho)
    # |F|^2 to d_min only.
    h = np.fft.fftfreq(size[0]) * size[0]
    k = np.fft.fftfreq(size[1]) * size[1]
    l = np.fft.fftfreq(size[2]) * size[2]
    hh, kk, ll = np.meshgrid(h, k, l, indexing="ij")
    uc = st.cell
    frac = np.array(uc.frac.mat.tolist())  # rows: reciprocal axes in orthogonal components
    s = (np.stack([hh, kk, ll], axis=-1) @ frac)
    d2 = (s ** 2).sum(axis=-1)
    intens = np.abs(f) ** 2
    # Normalised and origin-removed: E^2 - 1 in ten shells of equal width in 1/d^2.
    inside = (d2 <= 1.0 / d_min ** 2) & (d2 > 0.0)
    shell = np.minimum((d2 * d_min ** 2 * 10).astype(int), 9)
    for k in range(10):
        sel = inside & (shell == k)
        if sel.any():
            intens[sel] = intens[sel] / intens[sel].mean() - 1.0
    intens[~inside] = 0.0
    p = np.fft.ifftn(intens).real
    if patterson_group is not None:
        # The self-vectors of every symmetry copy, without the vectors between copies.
        g = gemmi.FloatGrid(p.astype(np.float32), st.cell, gemmi.SpaceGroup(patterson_group))
        g.symmetrize_sum()
        p = np.array(g, copy=False).astype(np.float64)
    return p * (1000.0 / np.abs(p).max())


def fortran_e(v):
    """E12.5 as Fortran writes it: 0.ddddd E+xx."""
    if v == 0.0:
        return "%12s" % "0.00000E+00"
    e = int(math.floor(math.log10(abs(v)))) + 1
    m = round(abs(v) / 10.0 ** e, 5)
    if m >= 1.0:
        m /= 10.0
        e += 1
    return "%12s" % ("%s%.5fE%+03d" % ("-" if v < 0 else "", m, e))


def map_text(p, cell, lo, hi):
    """The text form: title block, grid, cell, ZYX, sections of values a fastest."""
    n = p.shape
    out = ["", "%8d !NTITLE" % 1, "%-264s" % " REMARKS Patterson of 1hpv for the rotation-search tests"]
    out.append("".join("%8d" % v for a in range(3) for v in (n[a], lo[a], hi[a])))
    out.append("".join(fortran_e(v) for v in cell))
    out.append("ZYX")
    for sec, c in enumerate(range(lo[2], hi[2] + 1)):
        out.append("%8d" % sec)
        vals = [p[a % n[0], b % n[1], c % n[2]] for b in range(lo[1], hi[1] + 1) for a in range(lo[0], hi[0] + 1)]
        for k in range(0, len(vals), 6):
            out.append("".join(fortran_e(v) for v in vals[k:k + 6]))
    out.append("%8d" % -9999)
    out.append("  0.0000E+00   0.1000E+01 ")
    return "\n".join(out) + "\n"


def files():
    xyz, centre = protein_atoms()
    cell1 = (80.0, 80.0, 80.0, 90.0, 90.0, 90.0)
    model = (xyz - centre) @ euler(*R0_EULER)  # rows R0^T (x - centre)
    p1 = patterson(model, cell1, "P 1", (32, 32, 32))
    cell2 = (63.4, 63.4, 83.8, 90.0, 90.0, 120.0)
    p2 = patterson(xyz - centre, cell2, "P 1", (26, 26, 36), patterson_group="P 6")
    return {"p1_1hpv.map": map_text(p1, cell1, (-16, -16, -16), (16, 16, 16)),
            "p2_1hpv.map": map_text(p2, cell2, (0, 0, 0), (26, 26, 36))}


def main():
    check = "--check" in sys.argv[1:]
    bad = 0
    for name, text in files().items():
        path = HERE / name
        if check:
            if not path.exists() or path.read_text() != text:
                print("differs from its generator:", path)
                bad = 1
        else:
            path.write_text(text)
    return bad


if __name__ == "__main__":
    sys.exit(main())
