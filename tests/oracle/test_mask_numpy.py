#!/usr/bin/env python3
"""MASK against numpy, point by point over the map asymmetric unit (one run
of the unit binary's dump, every case's script in process):
- a point is inside exactly when an image of a mask atom (crystal operators,
  lattice translations, strict-NCS copies) lies closer than its radius, for
  1hpv in its P6(1) cell, 3al1 in P-1 and random atoms in P1, P2(1),
  P2(1)2(1)2(1), C2 and P6(1)22 (every grid point farther than 1e-9 from a
  sphere or shell surface);
- outside points carry the shell of the placement rule: each atom moved to
  the image of its nearest grid point in the unit, its offset box of
  radius + (shells - 1) thickness, and the smallest shell over the points of
  every box that fold onto the point;
- SHRInk of a molecule in the middle of a P1 cell is the periodic erosion of
  the unshrunk inside by the shrink sphere;
- FBOX covers the images of the box's grid points;
- $INSIDE is the inside fraction of the P1-expanded cell to 1e-12, and the
  shell percentages add up to 100;
- in averaging mode every inside point's key, unfolded by
  S^-1 (P - shift - t/24), lands within the radius of a mask atom (of the
  box's grid points in FBOX);
- gemmi's SolventMasker and cctbx's around_atoms with the same constant
  radius (probe and shrink 0) agree with the inside fraction of 1hpv to 0.5 %.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")  # the arrays are small: threads only cost
try:
    import gemmi
    import numpy as np
    from scipy.spatial import cKDTree
    from cctbx import masks, uctbx
    from cctbx.array_family import flex
except ImportError:  # the Debian interpreter carries numpy, scipy, gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

# Atom types: chemical type, Lennard-Jones minimum-energy distance.
TYPES = {"C": ("TC", 3.4), "N": ("TN", 3.25), "O": ("TO", 3.0), "S": ("TS", 3.6), "H": ("TH", 2.2)}
ASU = {
    "P 1": "0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1",
    "P -1": "0 <= x <= 1/2 and 0 <= y < 1 and 0 <= z < 1",
    "P 1 21 1": "0 <= x < 1 and 0 <= y < 1/2 and 0 <= z < 1",
    "P 21 21 21": "0 <= x <= 1/2 and 0 <= y <= 1/2 and 0 <= z < 1",
    "C 1 2 1": "0 <= x < 1/2 and 0 <= y < 1 and 0 <= z <= 1/2",
    "P 61": "0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6",
    "P 61 2 2": "0 <= x < 1 and 0 <= y < 1 and 0 <= z <= 1/12",
}
failures = []


def fail(msg):
    failures.append(msg)


def ops_of(sgname):
    sg = gemmi.SpaceGroup(sgname)
    ops = sorted(sg.operations(), key=lambda o: o.triplet() != "x,y,z")
    out = []
    for op in ops:
        rot = np.array(op.rot) // op.DEN
        tr = np.array(op.tran) * 24 // op.DEN % 24
        out.append((op.triplet(), rot, tr))
    return out


def orth_of(cell):
    return np.array(gemmi.UnitCell(*cell).orth.mat)


def nint(x):
    return np.where(x >= 0, np.floor(x + 0.5), -np.floor(-x + 0.5)).astype(np.int64)


def trunc(x):
    return np.trunc(x).astype(np.int64)


def axis_rotation(axis, deg):
    u = np.array(axis, float) / np.linalg.norm(axis)
    t = np.radians(deg)
    k = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
    return np.eye(3) + np.sin(t) * k + (1 - np.cos(t)) * k @ k


class Case:
    def __init__(self, name, cell, sg, mapres, atoms, elems, mode="VDW", probe=1.4, shells=1, thick=1.0, shrink=0.0,
                 aver=False, ncs=(), box=None, checks=("inside", "shells", "keys")):
        self.__dict__.update(locals())
        self.ops = ops_of(sg)

    def radii(self):
        half = np.array([TYPES[e][1] / 2 for e in self.elems])
        if self.mode == "VDW":
            return self.probe + half
        if self.mode == "SIGM":
            return self.probe + half * 2 ** (-1 / 6)
        return np.full(len(self.elems), self.probe)

    def mask_atoms(self):
        """Positions and radii of the selected atoms and their strict-NCS copies, in that order."""
        xyz, r = [self.atoms], [self.radii()]
        for axis, deg, t in self.ncs:
            xyz.append(self.atoms @ axis_rotation(axis, deg).T + np.array(t))
            r.append(self.radii())
        return np.vstack(xyz), np.concatenate(r)

    def script(self, work):
        pdb = Path(work) / ("%s.pdb" % self.name)
        with open(pdb, "w") as f:
            for i, (p, e) in enumerate(zip(self.atoms, self.elems), 1):
                f.write("ATOM  %5d  A   AT%s  %4d    %8.3f%8.3f%8.3f  1.00  0.00      L\n" % (i, e, i, *p))
            f.write("END\n")
        s = ["set echo=off message=off end", "topology"]
        s += ["  mass %s 12.0" % t for t, _ in TYPES.values()]
        s += ["  residue AT%s group atom A type=%s charge=0 end end" % (e, t) for e, (t, _) in TYPES.items()]
        s += ["end", "parameter"]
        s += ["  nonbonded %s 0.1 %.15f 0.1 %.15f" % (t, r * 2 ** (-1 / 6), r * 2 ** (-1 / 6)) for t, r in TYPES.values()]
        s += ["end", "segment name=L chain sequence"]
        names = ["AT" + e for e in self.elems]
        s += ["  " + " ".join(names[i:i + 20]) for i in range(0, len(names), 20)]
        s += ["end end end", "coordinates @%s" % pdb]
        for axis, deg, t in self.ncs:
            s.append("ncs strict xncs axis (%g %g %g) %g translation=(%g %g %g) end end" % (*axis, deg, *t))
        a, b, c, al, be, ga = self.cell
        s += ["xray", "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % self.cell]
        s += ["  symmetry=(%s)" % t for t, _, _ in self.ops]
        s += ["  asymmetric=( %s )" % ASU[self.sg], "  mapresolution=%g" % self.mapres,
              "  declare name=m domain=real end"]
        words = "mode=%s probe=%g partitions=%d thickness=%g shrink=%g averaging-mode=%s" % (
            self.mode, self.probe, self.shells, self.thick, self.shrink, "true" if self.aver else "false")
        if self.box is not None:
            words = "mode=fbox averaging-mode=%s xmin=%g xmax=%g ymin=%g ymax=%g zmin=%g zmax=%g" % (
                "true" if self.aver else "false", *self.box)
        s += ["  mask to=m selection=( all ) %s end" % words,
              "  display ORACLE $inside[E25.17] $outside[E25.17]", "end"]
        return "\n".join(s)


def run_dump(zeb, work, cases):
    unit = Path(zeb).resolve().parent.parent / "tests" / "zeb_unit_maps"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    text = "".join("CASE %s M\n%s\nENDCASE\n" % (c.name, c.script(work)) for c in cases)
    inp, out = Path(work) / "cases.txt", Path(work) / "dump.txt"
    inp.write_text(text)
    env = dict(os.environ, MASK_ORACLE_CASES=str(inp), MASK_ORACLE_DUMP=str(out))
    r = subprocess.run([str(unit), "--gtest_filter=MaskOracle.Dump"], env=env, capture_output=True, text=True)
    if r.returncode != 0 or not out.exists():
        print(r.stdout[-3000:], r.stderr[-3000:])
        sys.exit("the dump failed")
    dumps, cur = {}, None
    for line in out.read_text().splitlines():
        w = line.split()
        if w[0] == "CASE":
            cur = dumps[w[1]] = {"log": [], "v": []}
        elif w[0] == "LOG":
            cur["log"].append(line[4:])
        elif w[0] == "GRID":
            cur["n"] = np.array([int(x) for x in w[1:]])
        elif w[0] == "BRICK":
            cur["brick"] = np.array([int(x) for x in w[1:]])
        elif w[0] == "V":
            cur["v"].append([float(x) for x in w[1:]])
        elif w[0] == "ABORTED":
            cur["aborted"] = True
    for d in dumps.values():
        v = np.array(d["v"])
        d["pts"], d["rho"], d["val"] = v[:, :3].astype(np.int64), v[:, 3].astype(np.int64), v[:, 4]
    return dumps


class Unit:
    """The unit of a dump: its points, the fold of any grid point onto them."""

    def __init__(self, case, d):
        self.n, self.brick, self.pts, self.rho = d["n"], d["brick"], d["pts"], d["rho"]
        lo, hi = self.brick[:3], self.brick[3:]
        self.ext = hi - lo + 1
        self.index = -np.ones(np.prod(self.ext), np.int64)
        self.index[self.flat(self.pts)] = np.arange(len(self.pts))
        self.ops = case.ops

    def flat(self, q):
        r = q - self.brick[:3]
        return r[:, 0] + self.ext[0] * (r[:, 1] + self.ext[1] * r[:, 2])

    def image(self, p):
        """Per grid point: the first operator whose wrapped image is a unit point (0: none), the unit point's
        position in the listing, the image before wrapping and the operator's rotation and grid translation."""
        lo, hi, n = self.brick[:3], self.brick[3:], self.n
        op = np.zeros(len(p), np.int64)
        at = np.zeros(len(p), np.int64)
        raw = np.zeros_like(p)
        for k, (_, rot, tr) in enumerate(self.ops, 1):
            tg = n * tr // 24
            r = p @ rot.T + tg
            q = lo + np.mod(r - lo, n)
            ok = (op == 0) & np.all(q <= hi, axis=1)
            idx = np.full(len(p), -1)
            idx[ok] = self.index[self.flat(q[ok])]
            ok &= idx >= 0
            op[ok], at[ok], raw[ok] = k, idx[ok], r[ok]
        return op, at, raw


def brute_inside(case, unit, xyz, radii):
    """Unit points closer than the radius to an image of an atom; also the ambiguity guard."""
    orth = orth_of(case.cell)
    frac = xyz @ np.linalg.inv(orth).T
    imgs, rad = [], []
    shifts = np.array([[i, j, k] for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)])
    for _, rot, tr in case.ops:
        f = frac @ rot.T + tr / 24.0
        f -= np.floor(f)
        for s in shifts:
            imgs.append((f + s) @ orth.T)
            rad.append(radii)
    imgs, rad = np.vstack(imgs), np.concatenate(rad)
    pts = (unit.pts / unit.n) @ orth.T
    t1, t2 = cKDTree(pts), cKDTree(imgs)
    m = t1.sparse_distance_matrix(t2, rad.max() + 1e-6, output_type="ndarray")
    i, j, dist = m["i"], m["j"], m["v"]
    if np.any(np.abs(dist - rad[j]) < 1e-9):
        fail("%s: a grid point lies on a sphere surface" % case.name)
    inside = np.zeros(len(pts), bool)
    inside[i[dist < rad[j]]] = True
    return inside


def rule_shells(case, unit, xyz, radii):
    """The shell of every unit point by the placement rule (0 inside)."""
    n = unit.n
    orth = orth_of(case.cell)
    abc = np.linalg.inv(orth) * n[:, None]
    abcinv = orth / n[None, :]
    nshell = max(case.shells, 1)
    extra = max(0.0, (nshell - 1) * case.thick)
    f = 1.0 / case.thick if case.thick > 1e-10 else 0.0
    reach = n * np.linalg.norm(np.linalg.inv(orth), axis=1)
    shell = np.full(len(unit.pts), nshell)
    g = xyz @ abc.T
    op, at, raw = unit.image(nint(g))
    if np.any(op == 0):
        fail("%s: an atom without an image" % case.name)
    for k in range(len(g)):
        _, rot, tr = case.ops[op[k] - 1]
        gp = unit.pts[at[k]] - raw[k] + rot @ g[k] + n * tr // 24
        q = nint(gp)
        d = q - gp
        r = radii[k] + extra
        lo = -trunc(d + 1e-10 + reach * r)
        hi = trunc(1e-10 - d + reach * r)
        axes = [np.arange(lo[i], hi[i] + 1) for i in range(3)]
        off = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
        dist = np.linalg.norm((off + d) @ abcinv.T, axis=1)
        s = np.where(radii[k] ** 2 > dist ** 2, 0,
                     np.clip(trunc((dist - radii[k]) * f) + 1, None, nshell).clip(1, None))
        edges = radii[k] + case.thick * np.arange(nshell)
        if np.any(np.abs(dist[:, None] - edges[None, :]) < 1e-9):
            fail("%s: a grid point lies on a shell surface" % case.name)
        pop, pat, _ = unit.image(q + off)
        np.minimum.at(shell, pat[pop > 0], s[pop > 0])
    return shell


def check_case(case, d):
    name = case.name
    if d.get("aborted") or "n" not in d:
        fail("%s: the run stopped or left no mask: %s" % (name, d["log"][-3:]))
        return
    unit = Unit(case, d)
    vals = d["val"]
    n, orth = unit.n, orth_of(case.cell)
    xyz, radii = case.mask_atoms()
    inside = vals <= 0
    # $INSIDE: the inside fraction of the whole cell
    cellpts = np.stack(np.meshgrid(*[np.arange(k) for k in n], indexing="ij"), axis=-1).reshape(-1, 3)
    cop, cat, _ = unit.image(cellpts)
    if np.any(cop == 0):
        fail("%s: a cell point without an image" % name)
    want = inside[cat].mean()
    got = [float(x.replace("D", "E")) for x in next(l for l in d["log"] if l.startswith("ORACLE")).split()[1:3]]
    if abs(got[0] - want) > 1e-12 or abs(got[0] + got[1] - 1.0) > 1e-12:
        fail("%s: $INSIDE %.15f $OUTSIDE %.15f, the cell's inside fraction %.15f" % (name, got[0], got[1], want))
    shells = [l for l in d["log"] if l.startswith(" XMASK:  shell=")]
    if case.shells >= 2:
        total = sum(float(l.split("volume=")[1].split("%")[0]) for l in shells)
        if len(shells) != case.shells + 1 or abs(total - 100.0) > 0.0005 * len(shells):
            fail("%s: %d shell lines adding up to %.4f" % (name, len(shells), total))
    if case.box is not None:
        lo = nint(np.array(case.box[0::2]) * n)
        hi = nint(np.array(case.box[1::2]) * n)
        axes = [np.arange(lo[i], hi[i] + 1) for i in range(3)]
        boxpts = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
        bop, bat, _ = unit.image(boxpts)
        want_in = np.zeros(len(vals), bool)
        want_in[bat[bop > 0]] = True
        if not np.array_equal(inside, want_in):
            fail("%s: FBOX differs at %d points" % (name, np.sum(inside != want_in)))
        if np.any(vals[~inside] != 1.0):
            fail("%s: FBOX outside values other than 1" % name)
    if "inside" in case.checks:
        brute = brute_inside(case, unit, xyz, radii)
        if case.shrink > 1e-10:
            brute = erode(case, unit, brute)
        if not np.array_equal(inside, brute):
            fail("%s: inside differs from the images at %d of %d points" % (name, np.sum(inside != brute), len(vals)))
    if "shells" in case.checks and case.shrink <= 1e-10:
        rule = rule_shells(case, unit, xyz, radii)
        got_shell = np.where(inside, 0, nint(vals))
        if not np.array_equal(got_shell, rule):
            bad = np.nonzero(got_shell != rule)[0]
            fail("%s: shells differ at %d points, e.g. %s: %s against %s" % (
                name, len(bad), unit.pts[bad[0]], got_shell[bad[0]], rule[bad[0]]))
    if case.aver:
        keyed = vals[inside]
        if np.any(keyed > -2):
            fail("%s: %d inside points without a key" % (name, np.sum(keyed > -2)))
            return
        h = nint(-keyed)
        op = h % 1000 - 1
        shift = np.stack([h // 100000, (h % 100000) // 10000, (h % 10000) // 1000], axis=1) - 4
        p = unit.pts[inside] / n
        x = np.zeros_like(p)
        for k, (_, rot, tr) in enumerate(case.ops, 1):
            sel = op == k
            x[sel] = (p[sel] - shift[sel] - tr / 24.0) @ np.linalg.inv(rot).T
        if case.box is not None:
            g = x * n
            ok = np.all(np.abs(g - np.round(g)) < 1e-6, axis=1) & np.all((np.round(g) >= lo) & (np.round(g) <= hi), axis=1)
        else:
            m = cKDTree(x @ orth.T).sparse_distance_matrix(cKDTree(xyz), radii.max() + 1e-6, output_type="ndarray")
            ok = np.zeros(len(x), bool)
            ok[m["i"][m["v"] < radii[m["j"]]]] = True
        if not np.all(ok):
            fail("%s: %d of %d keys unfold outside the molecule" % (name, np.sum(~ok), len(ok)))


def erode(case, unit, inside):
    """The periodic erosion of the inside by the shrink sphere (P1: the unit is the cell)."""
    orth = orth_of(case.cell)
    n = unit.n
    pts = unit.pts / n
    R = case.shrink
    out_pts = pts[~inside]
    shifts = np.array([[i, j, k] for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)])
    out_all = np.vstack([(out_pts + s) @ orth.T for s in shifts])
    t = cKDTree(out_all)
    m = cKDTree(pts[inside] @ orth.T).sparse_distance_matrix(t, R + 1e-6, output_type="ndarray")
    if np.any(np.abs(m["v"] - R) < 1e-9):
        fail("%s: a grid point at exactly the shrink radius" % case.name)
    eroded = np.zeros(inside.sum(), bool)
    eroded[m["i"][m["v"] < R]] = True
    res = inside.copy()
    res[np.nonzero(inside)[0][eroded]] = False
    return res


def second_opinions(case, d, r):
    """gemmi and cctbx with a constant radius on the same grid: the inside fraction of the cell."""
    n = [int(x) for x in d["n"]]
    got = float(next(l for l in d["log"] if l.startswith("ORACLE")).split()[1].replace("D", "E"))
    st = gemmi.read_structure(str(case.pdb_source))
    st.cell = gemmi.UnitCell(*case.cell)
    st.spacegroup_hm = case.sg
    st.setup_entities()
    grid = gemmi.FloatGrid(*n)
    grid.set_unit_cell(st.cell)
    grid.spacegroup = gemmi.SpaceGroup(case.sg)
    masker = gemmi.SolventMasker(gemmi.AtomicRadiiSet.Constant, r)
    masker.rprobe = 0.0
    masker.rshrink = 0.0
    masker.island_min_volume = 0.0
    masker.put_mask_on_float_grid(grid, st[0])
    g_in = float(np.mean(np.array(grid, copy=False) == 0))
    uc = uctbx.unit_cell(case.cell)
    frac = case.atoms @ np.linalg.inv(orth_of(case.cell)).T
    p1 = []
    for _, rot, tr in case.ops:
        f = frac @ rot.T + tr / 24.0
        p1.append(f - np.floor(f))
    p1 = np.vstack(p1)
    am = masks.around_atoms(uc, 1, flex.vec3_double([tuple(x) for x in p1]), flex.double(len(p1), r), tuple(n),
                            0.0, 0.0)
    c_in = float(np.mean(am.data.as_numpy_array() == 0))
    for who, frac_in in (("gemmi", g_in), ("cctbx", c_in)):
        if abs(frac_in - got) > 0.005 * got:
            fail("%s: %s's inside fraction %.5f against %.5f" % (case.name, who, frac_in, got))
    return g_in, c_in, got


def pdb_atoms(path):
    xyz, el = [], []
    for line in open(path):
        if line.startswith(("ATOM", "HETATM")):
            xyz.append([float(line[30:38]), float(line[38:46]), float(line[46:54])])
            e = line[76:78].strip() or line[12:14].strip()[0]
            el.append(e if e in TYPES else "C")
    return np.array(xyz), el


def random_blob(rng, cell, n, centre_frac, spread):
    orth = orth_of(cell)
    c = np.array(centre_frac) @ orth.T
    xyz = np.round(c + rng.normal(0.0, spread, (n, 3)), 3)
    el = list(rng.choice(list("CCCNOSH"), n))
    return xyz, el


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20261227)
    hpv, hpv_el = pdb_atoms(Path(a.root) / "data/proteins/1hpv.pdb")
    al1, al1_el = pdb_atoms(Path(a.root) / "data/proteins/3al1.pdb")
    p61 = (63.4, 63.4, 83.8, 90.0, 90.0, 120.0)
    cases = [
        Case("hpv_p61_aver", p61, "P 61", 3.0, hpv, hpv_el, probe=0.6, aver=True),
        Case("hpv_p61_shells", p61, "P 61", 3.0, hpv, hpv_el, mode="SIGM", shells=3, thick=1.5, aver=True),
        Case("hpv_p61_constant", p61, "P 61", 2.5, hpv, hpv_el, mode="PROB", probe=1.8, checks=("inside",)),
        Case("al1_p-1_aver", (20.544, 20.859, 26.055, 101.16, 97.03, 118.06), "P -1", 2.0, al1, al1_el, probe=0.3,
             aver=True, shells=2, thick=1.0),
    ]
    blobs = [
        ("p21", (30.0, 24.0, 28.0, 90.0, 104.0, 90.0), "P 1 21 1", dict(aver=True, shells=3, thick=1.2)),
        ("p212121", (28.0, 30.0, 34.0, 90.0, 90.0, 90.0), "P 21 21 21", dict(aver=True, mode="SIGM", probe=1.0)),
        ("c2", (40.0, 30.0, 26.0, 90.0, 98.0, 90.0), "C 1 2 1", dict(aver=True, shells=2, thick=0.0)),
        ("p6122", (30.0, 30.0, 60.0, 90.0, 90.0, 120.0), "P 61 2 2", dict(aver=True, probe=0.8)),
        ("p1_ncs", (32.0, 34.0, 36.0, 80.0, 95.0, 100.0), "P 1",
         dict(aver=True, shells=2, thick=2.0, ncs=[((0.3, 1.0, 0.2), 180.0, (5.0, 2.0, 30.0))])),
    ]
    for name, cell, sg, kw in blobs:
        xyz, el = random_blob(rng, cell, 80, (0.3, 0.2, 0.25), 3.0)
        cases.append(Case("rand_" + name, cell, sg, 2.5, xyz, el, **kw))
    mid = (30.0, 32.0, 34.0, 90.0, 90.0, 90.0)
    xyz, el = random_blob(rng, mid, 60, (0.5, 0.5, 0.5), 2.5)
    cases.append(Case("rand_p1_shrink", mid, "P 1", 2.0, xyz, el, probe=1.0, shrink=1.1, aver=True))
    cases.append(Case("box_p21_aver", blobs[0][1], "P 1 21 1", 2.5, xyz[:1], el[:1], aver=True,
                      box=(-0.2, 0.3, 0.1, 0.8, 0.4, 1.3), checks=()))
    cases.append(Case("box_p6122", blobs[3][1], "P 61 2 2", 2.5, xyz[:1], el[:1], aver=True,
                      box=(0.1, 0.45, 0.0, 0.5, 0.02, 0.3), checks=()))
    for c in cases:
        if c.name.startswith("hpv_p61_constant"):
            c.pdb_source = Path(a.root) / "data/proteins/1hpv.pdb"
    dumps = run_dump(a.zeb, work, cases)
    for c in cases:
        check_case(c, dumps[c.name])
        print("%-18s %6d points, inside %.6f" % (c.name, len(dumps[c.name]["val"]),
                                                np.mean(dumps[c.name]["val"] <= 0)))
    g, cc, got = second_opinions(cases[2], dumps[cases[2].name], 1.8)
    print("1hpv inside fraction: zeb %.5f gemmi %.5f cctbx %.5f" % (got, g, cc))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
