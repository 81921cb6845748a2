#!/usr/bin/env python3
"""PREDict MODE=REAL through zeb on two proteins of data/proteins, hydrogens
included, with random B-factors and occupancies:
- 3al1 in P-1 with a strict-NCS copy (a 90-degree turn about z and a shift),
- 1hpv in P6(1).
The map at every asymmetric-unit point that SHOW ELEMent lists (scaled by
1e4 for the listing's four decimals; special positions of P-1 included)
- equals a numpy sum over every symmetry, lattice and NCS copy of every atom
  of its five Gaussians within the atom's cut-off radius (r^2 below the
  largest (ln|A_k| + ELIMit) / alpha_k), LOOKup=FALSE, to 1e-6 (1e-6 of |rho|
  above 1: the map is single precision);
- equals gemmi's DensityCalculatorX (no blur, the same IT92 coefficients,
  symmetrize_sum on the same grid) to 1e-3 where rho > 0.05 e/A^3;
and the map's inverse FT correlates with PREDict MODE=RECIprocal above 0.999.
One zeb process.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
except ImportError:  # the Debian interpreter carries gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from protein_build import protein_build_script  # noqa: E402

ELIMIT = 12.0
ELEMENTS = ["H", "C", "N", "O", "S"]
# name, cell, space group, operators, asymmetric unit, strict-NCS copy (x, y, z) -> (y+1, -x+2, z+3)
PROTEINS = [
    ("3al1", (20.544, 20.859, 26.055, 101.16, 97.03, 118.06), "P -1", ["x,y,z", "-x,-y,-z"],
     "0 <= x < 1 and 0 <= y < 1 and 0 <= z <= 1/2", True),
    ("1hpv", (63.4, 63.4, 83.8, 90.0, 90.0, 120.0), "P 61",
     ["x,y,z", "-y,x-y,z+1/3", "-x+y,-x,z+2/3", "-x,-y,z+1/2", "y,-x+y,z+5/6", "x-y,x,z+1/6"],
     "0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6", False),
]
NCS_ROT = np.array([[0.0, 1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
NCS_T = np.array([1.0, 2.0, 3.0])


def fail(msg):
    sys.exit("FAIL: " + msg)


def prepared(root, work, name, rng):
    """The protein with B in 10..40 and occupancy in 0.6..1; (element, xyz, B, q) per atom."""
    atoms, out = [], []
    for line in (root / "data" / "proteins" / (name + ".pdb")).read_text().splitlines():
        if line.startswith(("ATOM", "HETATM")):
            b, q = rng.uniform(10.0, 40.0), rng.uniform(0.6, 1.0)
            line = line[:54] + "%6.2f%6.2f" % (q, b) + line[66:]
            atoms.append((line[76:78].strip(), [float(line[30:38]), float(line[38:46]), float(line[46:54])],
                          float(line[60:66]), float(line[54:60])))
        out.append(line)
    (work / (name + "_b.pdb")).write_text("\n".join(out) + "\n")
    return atoms


def it92(el):
    c = gemmi.Element(el).it92.get_coefs()
    return c[0:4], c[4:8], c[8]


def zeb_part(root, work, name, cell, ops, asu, ncs, first):
    build = [l for l in protein_build_script(root, name).splitlines()
             if first or not l.startswith(("topology", "parameter"))]
    s = build + ["coordinates @%s" % (work / (name + "_b.pdb"))]
    if ncs:
        s.append("ncs strict xncs axis (0 0 1) 90 translation=(1 2 3) end end")
    s += ["xray", "  reset", "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % cell, "  symmetry=reset"]
    s += ["  symmetry=(%s)" % o for o in ops]
    for el in ELEMENTS:
        a, b, c = it92(el)
        s.append("  scatter ( name %s* ) %s %.10g" % (el, " ".join("%.10g %.10g" % (a[j], b[j]) for j in range(4)), c))
    s += ["  method=fft mapresolution=2 lookup=false", "  fft elimit=%g end" % ELIMIT,
          "  asymmetric=( %s )" % asu, "  declare name=rho domain=real end",
          "  predict mode=real to=rho atom=( all ) end",
          " display =RHO %s" % name, "  show elem (rho * 10000) (all)", " display =END %s" % name,
          "  generate 20 3", "  declare name=fc domain=reciprocal type=complex end",
          "  declare name=fr domain=reciprocal type=complex end",
          "  predict mode=reciprocal to=fc atom=( all ) end", "  do (fr = ft(rho)) (all)"]
    for tag, e in (("CROSS", "real(fr * conjugate(fc))"), ("NR", "abs(fr) * abs(fr)"), ("NC", "abs(fc) * abs(fc)")):
        s += ["  show sum (%s) (all)" % e, " display %s_%s $result[E25.16]" % (tag, name)]
    s += ["end"]
    if ncs:
        s.append("ncs strict initialize end")
    s.append("delete selection=( all ) end")
    return s


def copies(atoms, uc, ops, ncs):
    """Fractional positions of every symmetry and NCS copy, with B, q and element per copy."""
    xyz = np.array([a[1] for a in atoms])
    sets = [xyz]
    if ncs:
        sets.append(xyz @ NCS_ROT.T + NCS_T)
    frac = np.concatenate([np.array([uc.fractionalize(gemmi.Position(*p)).tolist() for p in x]) for x in sets])
    meta = [(a[0], a[2], a[3]) for a in atoms] * len(sets)
    out_f, out_m = [], []
    for op in ops:
        o = gemmi.Op(op)
        r = np.array(o.rot) / o.DEN
        t = np.array(o.tran) / o.DEN
        out_f.append(frac @ r.T + t)
        out_m += meta
    return np.concatenate(out_f), out_m


def numpy_density(n, uc, frac, meta):
    """The sum of every copy's Gaussians on the n grid within its cut-off."""
    n = np.array(n)
    f2o = np.array(uc.orth.mat.tolist())
    o2f = np.array(uc.frac.mat.tolist())
    grid = np.zeros(int(np.prod(n)))
    fourpi2 = 4 * np.pi ** 2
    par = []
    for el, b, q in meta:
        a, bb, c = it92(el)
        bk = np.array([b] + [bb[j] + b for j in range(4)])
        amp = np.array([c] + list(a)) * (4 * np.pi / bk) ** 1.5 * q
        alpha = fourpi2 / bk
        r2 = np.max((np.log(np.maximum(np.abs(amp), 1e-10)) + ELIMIT) / alpha)
        par.append((amp, alpha, r2))
    amp = np.array([p[0] for p in par])
    alpha = np.array([p[1] for p in par])
    r2 = np.array([p[2] for p in par])
    rows = np.sqrt((o2f ** 2).sum(axis=1))  # fractional reach per Angstrom along each axis
    order = np.argsort(r2)
    for chunk in np.array_split(order, max(1, len(order) // 400)):
        hw = np.ceil(np.sqrt(r2[chunk].max()) * rows * n).astype(int) + 1
        off = np.stack(np.meshgrid(*[np.arange(-h, h + 1) for h in hw], indexing="ij"), -1).reshape(-1, 3)
        g = frac[chunk] * n  # grid units
        base = np.floor(g).astype(int)
        pts = base[:, None, :] + off[None, :, :]
        d = (pts - g[:, None, :]) / n
        xyz = d @ f2o.T
        rr = (xyz ** 2).sum(-1)
        inside = rr < r2[chunk][:, None]
        k, m = np.nonzero(inside)
        v = (amp[chunk][k] * np.exp(-alpha[chunk][k] * rr[k, m][:, None])).sum(-1)
        p = pts[k, m] % n
        grid += np.bincount(p[:, 0] + n[0] * (p[:, 1] + n[1] * p[:, 2]), weights=v, minlength=grid.size)
    return grid.reshape(n[2], n[1], n[0])


def gemmi_density(n, cell, sg, atoms, ncs):
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = sg
    model = gemmi.Model("1")
    sets = [np.array([a[1] for a in atoms])]
    if ncs:
        sets.append(sets[0] @ NCS_ROT.T + NCS_T)
    for ci, xyz in enumerate(sets):
        ch = gemmi.Chain("AB"[ci])
        res = gemmi.Residue()
        res.name = "UNK"
        res.seqid = gemmi.SeqId(1, " ")
        for (el, _, b, q), p in zip(atoms, xyz):
            at = gemmi.Atom()
            at.name = el
            at.element = gemmi.Element(el)
            at.pos = gemmi.Position(*p)
            at.b_iso = b
            at.occ = q
            res.add_atom(at)
        ch.add_residue(res)
        model.add_chain(ch)
    st.add_model(model)
    dc = gemmi.DensityCalculatorX()
    dc.blur = 0.0
    dc.cutoff = 1e-9
    dc.grid.set_unit_cell(st.cell)
    dc.grid.spacegroup = gemmi.find_spacegroup_by_name(sg)
    dc.grid.set_size(*n)
    dc.add_model_density_to_grid(st[0])
    dc.grid.symmetrize_sum()
    return np.array(dc.grid, copy=False).transpose(2, 1, 0)


def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    root, work = Path(args.root).resolve(), Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(36)
    script, models = [], {}
    for k, (name, cell, sg, ops, asu, ncs) in enumerate(PROTEINS):
        models[name] = prepared(root, work, name, rng)
        script += zeb_part(root, work, name, cell, ops, asu, ncs, k == 0)
    script.append("stop")
    (work / "predict_real.inp").write_text("\n".join(script) + "\n")
    run = subprocess.run([str(Path(args.zeb).resolve())], stdin=open(work / "predict_real.inp"), capture_output=True,
                         text=True, cwd=str(work))
    log = run.stdout
    (work / "predict_real.log").write_text(log)
    if run.returncode != 0 or "-ERR" in log:
        print(log[-4000:], run.stderr[-2000:])
        fail("zeb failed (%s)" % (work / "predict_real.log"))
    grids = [tuple(int(v) for v in m) for m in re.findall(r"XMAPASU: using grid \[\s*(\d+),\s*(\d+),\s*(\d+)\]", log)]
    if len(grids) != len(PROTEINS):
        fail("expected one grid line per protein, got %d" % len(grids))
    point_rx = re.compile(r"^ \[A=\s*(-?\d+)\s+B=\s*(-?\d+)\s+C=\s*(-?\d+)\]\s+(\S+)$", re.M)
    failures = []
    for (name, cell, sg, ops, asu, ncs), n in zip(PROTEINS, grids):
        block = log[log.index("RHO %s\n" % name):log.index("END %s\n" % name)]
        pts = np.array([[int(a), int(b), int(c)] for a, b, c, _ in point_rx.findall(block)])
        got = np.array([float(v) for *_, v in point_rx.findall(block)]) * 1e-4
        if len(pts) == 0:
            fail("%s: no map points listed" % name)
        uc = gemmi.UnitCell(*cell)
        frac, meta = copies(models[name], uc, ops, ncs)
        ref = numpy_density(n, uc, frac, meta)
        r = pts % np.array(n)
        want = ref[r[:, 2], r[:, 1], r[:, 0]]
        err = np.abs(got - want) / np.maximum(1.0, np.abs(want))
        special = sum(1 for p in r if all((2 * p) % np.array(n) == 0)) if sg == "P -1" else 0
        worst = int(np.argmax(err))
        print("%s: grid %s, %d points (%d on inversion centres), max rho %.3f, numpy sum max |d| %.2e"
              % (name, n, len(pts), special, want.max(), err.max()))
        if err.max() > 1e-6:
            failures.append("%s: point %s zeb %.8g numpy %.8g" % (name, pts[worst], got[worst], want[worst]))
        gm = gemmi_density(n, cell, sg, models[name], ncs)
        gw = gm[r[:, 2], r[:, 1], r[:, 0]]
        sel = gw > 0.05
        gerr = np.abs(got[sel] - gw[sel]).max()
        print("%s: gemmi DensityCalculatorX at %d points with rho > 0.05: max |d| %.2e" % (name, sel.sum(), gerr))
        if gerr > 1e-3:
            failures.append("%s: zeb and gemmi differ by %.3g where rho > 0.05" % (name, gerr))
        val = lambda tag: float(re.search(r"^%s_%s\s+(\S+)" % (tag, name), log, re.M).group(1))
        corr = val("CROSS") / np.sqrt(val("NR") * val("NC"))
        print("%s: correlation of FT(rho) with MODE=RECIprocal 1 - %.2e" % (name, 1.0 - corr))
        if not corr > 0.999:
            failures.append("%s: FT of the REAL map correlates with MODE=RECIprocal at %.6f" % (name, corr))
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
