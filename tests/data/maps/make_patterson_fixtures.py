#!/usr/bin/python3
"""Writes the Patterson fixtures: |F|^2 of four heavy atoms at random positions
in P2(1) and of the sulphur atoms of 1hpv in P6(1), simulated with gemmi.
Run under /usr/bin/python3 from the repository root; the output is committed."""
import os
import gemmi
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))


def write_hkl(path, cell, sg, sites, dmin, element):
    st = gemmi.Structure()
    st.cell = cell
    st.spacegroup_hm = sg.hm
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    for i, xyz in enumerate(sites):
        res = gemmi.Residue()
        res.name = "HVY"
        res.seqid = gemmi.SeqId(i + 1, " ")
        atom = gemmi.Atom()
        atom.name = element
        atom.element = gemmi.Element(element)
        atom.pos = gemmi.Position(*xyz)
        atom.occ = 1.0
        atom.b_iso = 0.0
        res.add_atom(atom)
        chain.add_residue(res)
    model.add_chain(chain)
    st.add_model(model)
    st.setup_entities()
    # the cell images carry the symmetry the calculator applies
    st.setup_cell_images()
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    hkls = gemmi.make_miller_array(cell, sg, dmin)
    with open(path, "w") as out:
        out.write(" DECLare NAME=FOBS DOMAin=RECIprocal TYPE=COMP END\n")
        for h, k, l in hkls:
            if h == 0 and k == 0 and l == 0:
                continue
            f = calc.calculate_sf_from_model(st[0], [int(h), int(k), int(l)])
            out.write(" INDE %4d %4d %4d FOBS= %12.4f %8.3f\n"
                      % (h, k, l, abs(f) ** 2 / 100.0, 0.0))


def main():
    rng = np.random.default_rng(64)
    cell = gemmi.UnitCell(50, 60, 70, 90, 105, 90)
    # seed chosen so that every Patterson vector lies 7 A from any other
    frac = rng.uniform(0.0, 1.0, size=(4, 3))
    sites = [cell.orthogonalize(gemmi.Fractional(*f)) for f in frac]
    with open(os.path.join(HERE, "patt_p21_sites.txt"), "w") as out:
        for f, p in zip(frac, sites):
            out.write("%9.5f %9.5f %9.5f   %9.4f %9.4f %9.4f\n"
                      % (f[0], f[1], f[2], p.x, p.y, p.z))
    write_hkl(os.path.join(HERE, "patt_p21.hkl"), cell,
              gemmi.SpaceGroup("P 1 21 1"),
              [(p.x, p.y, p.z) for p in sites], 5.0, "Hg")

    st = gemmi.read_structure(os.path.join(ROOT, "data", "proteins", "1hpv.pdb"))
    sulphurs = []
    for ch in st[0]:
        for res in ch:
            for a in res:
                if a.element.name == "S":
                    sulphurs.append((a.pos.x, a.pos.y, a.pos.z))
    write_hkl(os.path.join(HERE, "patt_1hpv_s.hkl"),
              gemmi.UnitCell(63.4, 63.4, 83.8, 90, 90, 120),
              gemmi.SpaceGroup("P 61"), sulphurs, 4.0, "S")


if __name__ == "__main__":
    main()
