#!/usr/bin/env python3
"""PROXimity on 1hpv (heavy atoms, P6(1), the map asymmetric unit 0 <= z < 1/6)
against a brute-force numpy search, one zeb run: at every asymmetric-unit
point of the 2 A and the 3 A grid the distance map holds the distance to the
nearest image of the atoms over cctbx's operators and the lattice shifts
(each image within the cut-off box of the point tried), to 2e-4 A, and the
property map (FROM=XCOMP) the x of that atom; 0 in both beyond CUTOff 4.
gemmi's NeighborSearch.find_nearest_atom gives the same distances at a
sample of the points.  Chain A with a strict-NCS copy gives the maps of
the two copies.  Moving chain A by a crystal operator with a lattice
shift and chain B by a lattice vector leaves both maps as they were.
"""
import os
import re
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
    from cctbx import crystal
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from zeb_mapfile import orth_matrix, read_map, run_zeb  # noqa: E402

CELL = (63.4, 63.4, 83.8, 90.0, 90.0, 120.0)
CUT = 4.0
failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)


ORTH = orth_matrix(CELL)
FRAC = np.linalg.inv(ORTH)
OPS = [(np.array(op.r().as_double()).reshape(3, 3), np.array(op.t().as_double()))
       for op in crystal.symmetry(unit_cell=CELL, space_group_symbol="P 61").space_group()]


def moves():
    """DO statements that move chain A by the operator (-y, x-y, z+1/3) and the
    lattice vector (1, -1, 0), and chain B by (-1, 2, 1), from the comparison set."""
    r = np.array([[0, -1, 0], [1, -1, 0], [0, 0, 1]], float)
    out = []
    for sel, rot, t in (("segid A", r, np.array([1.0, -1.0, 1 / 3])), ("segid B", np.eye(3), np.array([-1.0, 2.0, 1.0]))):
        m, v = ORTH @ rot @ FRAC, ORTH @ t
        m[np.abs(m) < 1e-12] = 0  # the evaluator reads no exponents
        for i, x in enumerate("xyz"):
            out.append("do (%s = %.16f*xcomp %+.16f*ycomp %+.16f*zcomp %+.14f) (%s)" % (x, m[i, 0], m[i, 1], m[i, 2],
                                                                                      v[i], sel))
    return "\n".join(out)


def grid_case(tag, res):
    maps = "\n".join("  write map from=%s output=%s_%s.map extend=asymmetric formatted=false automatic-scale=false end"
                     % (o, o, tag) for o in ("dmap", "pmap", "w"))
    return """  mapresolution=%s
  proximity selection=( not hydrogen ) from=xcomp end
  do (w = 1) (all)
%s
""" % (res, maps)


SCRIPT = """set echo=off end
topology @ZEBROOT:data/forcefield/amber99sb-ildn.top end
segment
  chain
    @ZEBROOT:data/forcefield/amber99sb-ildn-chain.inp
    coordinates @ZEBROOT:data/proteins/1hpv.pdb
  end
end
coordinates @ZEBROOT:data/proteins/1hpv.pdb
do (xcomp = x) (all)
do (ycomp = y) (all)
do (zcomp = z) (all)
set echo=on end
xray
  a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120
  symmetry=(x,y,z)
  symmetry=(-y,x-y,z+1/3) symmetry=(-x+y,-x,z+2/3) symmetry=(-x,-y,z+1/2)
  symmetry=(y,-x+y,z+5/6) symmetry=(x-y,x,z+1/6)
  asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6 )
  declare name=dmap domain=real end
  declare name=pmap domain=real end
  declare name=w domain=real end
CASE2
CASE3
end
ncs strict xncs matrix ( 0.6 0.8 0 ) ( -0.8 0.6 0 ) ( 0 0 1 ) translation=( 3.5 -7.25 20 ) end end
xray
  proximity selection=( segid A and not hydrogen ) from=xcomp end
MAPS3N
end
ncs strict initialize end
MOVES
xray
CASEM
end
stop
""".replace("CASE2", grid_case("2", 2)).replace("CASE3", grid_case("3", 3)).replace("MOVES", moves()).replace(
    "MAPS3N", "\n".join("  write map from=%s output=%s_3n.map extend=asymmetric formatted=false automatic-scale=false end"
                        % (o, o) for o in ("dmap", "pmap", "w"))).replace(
    "CASEM", grid_case("2m", 2))


NCS = (np.array([[0.6, 0.8, 0], [-0.8, 0.6, 0], [0, 0, 1]]), np.array([3.5, -7.25, 20]))


def heavy_atoms(root, segid=None):
    atoms = [l for l in open(root / "data/proteins/1hpv.pdb") if l.startswith(("ATOM", "HETATM"))]
    atoms = [l for l in atoms if l[76:78].strip() != "H" and (segid is None or l[72:76].strip() == segid)]
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in atoms])


def brute(xyz, u, tile=12):
    """Nearest image distance and the candidate atoms within 2e-4 A of it, for points u (fractional):
    every image of every atom whose fractional position lies in the cut-off box of the tile is tried."""
    shifts = np.array([[i, j, k] for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)], float)
    fa = xyz @ FRAC.T
    img, who = [], []
    for r, t in OPS:
        base = (fa @ r.T + t) % 1.0
        for s in shifts:
            img.append(base + s)
            who.append(np.arange(len(xyz)))
    img, who = np.vstack(img), np.concatenate(who)
    w = CUT * np.linalg.norm(FRAC, axis=1)  # the fractional half-widths of a sphere of radius CUT
    best = np.full(len(u), np.inf)
    near = [None] * len(u)
    key = np.floor(u * tile).astype(int)
    order = np.lexsort(key.T[::-1])
    groups = np.split(order, np.flatnonzero(np.any(np.diff(key[order], axis=0) != 0, axis=1)) + 1)
    for g in groups:
        lo, hi = u[g].min(axis=0) - w - 1e-9, u[g].max(axis=0) + w + 1e-9
        inb = np.all((img >= lo) & (img <= hi), axis=1)
        if not inb.any():
            continue
        d = np.linalg.norm(((u[g][:, None, :] - img[inb][None, :, :]) @ ORTH.T), axis=2)
        b = d.min(axis=1)
        best[g] = b
        cand = who[inb]
        for k, i in enumerate(g):
            near[i] = np.unique(cand[d[k] <= b[k] + 2e-4])
    return best, near


def read_case(work, tag):
    n, lo, d = read_map(work / ("dmap_%s.map" % tag))
    _, _, p = read_map(work / ("pmap_%s.map" % tag))
    _, _, w = read_map(work / ("w_%s.map" % tag))
    idx = np.argwhere(w > 0.5)
    return n, (idx + lo) / n, d[tuple(idx.T)], p[tuple(idx.T)]


def check_case(tag, xyz, case, gem=None, prop=None):
    n, u, d, p = case
    prop = xyz[:, 0] if prop is None else prop
    best, near = brute(xyz, u)
    inside = best < CUT - 2e-4
    outside = best >= CUT + 2e-4
    check(np.all(np.abs(d[inside] - best[inside]) <= 2e-4), "%s: distances differ by %.3g" % (
        tag, np.abs(d[inside] - best[inside]).max()))
    check(np.all(d[outside] == 0) and np.all(p[outside] == 0), "%s: a point beyond CUTOff is not 0" % tag)
    bad = [i for i in np.flatnonzero(inside) if not np.any(np.abs(prop[near[i]] - p[i]) <= 1e-4)]
    check(not bad, "%s: %d points hold the property of another atom (the first at %s)" % (
        tag, len(bad), u[bad[0]] if bad else None))
    if gem is not None:
        rng = np.random.default_rng(4)
        pick = rng.choice(np.flatnonzero(inside), size=min(4000, int(inside.sum())), replace=False)
        gd = []
        for i in pick:
            pos = gemmi.Position(*(ORTH @ u[i]))
            m = gem.find_nearest_atom(pos)
            gd.append(gem.dist(pos, m.pos()))
        gd = np.array(gd)
        check(np.all(np.abs(gd - best[pick]) <= 2e-4), "%s: gemmi and the brute force differ by %.3g" % (
            tag, np.abs(gd - best[pick]).max()))
        check(np.all(np.abs(gd - d[pick]) <= 2e-4), "%s: gemmi differs by %.3g" % (tag, np.abs(gd - d[pick]).max()))
    print("%s: grid %s, %d unit points, %d within CUTOff" % (tag, tuple(n), len(u), int(inside.sum())))


def main():
    root, work, log = run_zeb(SCRIPT, "w_2m.map")
    xyz = heavy_atoms(root)
    counts = [int(v) for v in re.findall(r" XPROX: +(\d+) atoms have been selected for proximity calculation\.",
                                         log)]
    chain = heavy_atoms(root, "A")
    check(counts == [len(xyz)] * 2 + [len(chain), len(xyz)], "the XPROX lines report %s atoms, %d heavy atoms in "
          "the file, %d in chain A" % (counts, len(xyz), len(chain)))
    check(log.count(" XPROX: applying non-crystallographic symmetry.") == 1, "the NCS line")
    st = gemmi.read_structure(str(root / "data/proteins/1hpv.pdb"))
    st.cell = gemmi.UnitCell(*CELL)
    st.spacegroup_hm = "P 61"
    st.setup_cell_images()
    st.remove_hydrogens()
    gem = gemmi.NeighborSearch(st[0], st.cell, 5).populate()
    c2, c3, c3n, cm = (read_case(work, t) for t in ("2", "3", "3n", "2m"))
    check_case("2 A", xyz, c2, gem)
    check_case("3 A", xyz, c3)
    check_case("3 A, chain A and its NCS copy", np.vstack([chain, chain @ NCS[0].T + NCS[1]]), c3n,
               prop=np.concatenate([chain[:, 0], chain[:, 0]]))
    check_case("2 A, atoms moved", xyz, cm)
    check(np.all(np.abs(c2[2] - cm[2]) <= 2e-4), "moved atoms change the distance map by %.3g" % np.abs(
        c2[2] - cm[2]).max())
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("PROXimity agrees with the brute force over cctbx's operators and with gemmi")


if __name__ == "__main__":
    main()
