#!/usr/bin/python3
"""Conformational database terms against numpy, scipy and mdtraj.

1. COMPressed: the grid a class stores equals numpy's reshape of the values
   read in C order (last index fastest), flattened in Fortran order (exact).
2. RAMA: for classes of one to four dimensions with random grids, the energy
   at random torsion angles (atoms placed at them, the whole term evaluated)
   equals scipy's RegularGridInterpolator (linear) on the grid padded
   periodically by one layer, times scale x force, and dE/dangle, read back
   from the gradient of each angle's fourth atom, equals its central
   differences (1e-12 relative to the largest value).
3. ANGLe: the bond angle of its analysis equals numpy's (atan2 of the cross
   and the dot product) to 1e-12 rad, away from 0 and 180 degrees where the
   arc cosine loses digits.
4. COLLapse: Rg (from E = k Rg^2 with t = 0) equals COORdinate RGYR and
   numpy to 1e-12 A on selections of the protease, and mdtraj.compute_rg
   without masses to its single precision there; on atom sets moved to
   coordinates where single precision is exact, mdtraj to 1e-12 A too.
   E = k (Rg - t)^2 with other k and t; two atoms 4 A apart with the
   defaults give 1.0.
"""
import os
import subprocess
import sys
import types
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, np  # noqa: E402

import mdtraj  # noqa: E402
from scipy.interpolate import RegularGridInterpolator  # noqa: E402

TWOPI = 6.2831853071796  # the program's 2 pi, which spans each grid


def run_dump(o, lines, zeb):
    unit = Path(zeb).resolve().parent.parent / "tests" / "zeb_unit_nmr"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    cases, dump = Path(o.work) / "cases.txt", Path(o.work) / "dump.txt"
    cases.write_text("\n".join(lines) + "\n")
    env = dict(os.environ, ZEB_DBTERMS_IN=str(cases), ZEB_DBTERMS_OUT=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=DbTermsOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump failed")
    return [l.split() for l in dump.read_text().splitlines()]


# ---- 1 and 2: grids and interpolation ----

SHAPES = ((11,), (5, 7), (4, 3, 5), (3, 4, 3, 5))


def rama_cases(rng):
    """Per shape: the values in reading order and the torsion angles of its restraint."""
    out = []
    for steps in SHAPES:
        # Twelve decimals: a number word of the command language has at most 20 characters.
        values = np.array([float("%.12f" % v) for v in rng.normal(2.0, 1.5, size=int(np.prod(steps)))])
        angles = []
        for _ in range(30):
            # A corrected angle inside a cell, at least 5 % of the spacing from its faces,
            # given as the dihedral in (-pi, pi] that corrects to it.
            corrected = [((rng.integers(n) + rng.uniform(0.05, 0.95)) * TWOPI / n) for n in steps]
            angles.append([c if c <= np.pi else c - TWOPI for c in corrected])
        out.append((steps, values, angles))
    return out


def check_rama(o, cases, rows):
    k = 0
    for steps, values, angles in cases:
        stored = np.array([float(v) for v in rows[k][1:]])
        k += 1
        want = values.reshape(steps, order="C").flatten(order="F")
        if stored.shape != want.shape or not np.array_equal(stored, want):
            o.failures.append("COMPressed %s: stored %s, numpy %s" % (steps, stored[:8], want[:8]))
        grid = values.reshape(steps)
        for axis in range(len(steps)):  # one periodic layer on the far side of every axis
            grid = np.concatenate([grid, np.take(grid, [0], axis=axis)], axis=axis)
        axes = [np.arange(n + 1) * (TWOPI / n) for n in steps]
        rgi = RegularGridInterpolator(axes, grid, method="linear")
        for _ in angles:
            row = [float(v) for v in rows[k][1:]]
            k += 1
            D = len(steps)
            s, e, corrected, g = row[0], row[1], np.array(row[2:2 + D]), np.array(row[2 + D:2 + 2 * D])
            scale = max(1.0, np.max(np.abs(values)) * s)
            ref = s * rgi(corrected)[0]
            if abs(e - ref) > 1e-12 * scale:
                o.failures.append("RAMA %s at %s: %.17g, scipy %.17g" % (steps, corrected, e, ref))
            for d in range(D):
                h = 0.04 * TWOPI / steps[d]
                up, down = corrected.copy(), corrected.copy()
                up[d] += h
                down[d] -= h
                num = s * (rgi(up)[0] - rgi(down)[0]) / (2 * h)
                if abs(g[d] - num) > 1e-12 * scale * max(steps):
                    o.failures.append("RAMA %s slope %d at %s: %.17g, scipy %.17g" % (steps, d, corrected, g[d], num))


# ---- 3: bond angles ----

def angle_cases(rng):
    out = []
    while len(out) < 300:
        p = rng.uniform(-6, 6, size=(3, 3))
        u, v = p[0] - p[1], p[2] - p[1]
        ref = np.arctan2(np.linalg.norm(np.cross(u, v)), u @ v)
        if 0.01 < ref < np.pi - 0.01:
            out.append((p, ref))
    # Built at chosen angles, bonds of usual lengths.
    for deg in (1.0, 30.0, 90.0, 109.47, 150.0, 179.0):
        t = np.radians(deg)
        p = np.array([[1.53, 0, 0], [0, 0, 0], [1.47 * np.cos(t), 1.47 * np.sin(t), 0]]) + rng.uniform(-9, 9, 3)
        u, v = p[0] - p[1], p[2] - p[1]
        out.append((p, np.arctan2(np.linalg.norm(np.cross(u, v)), u @ v)))
    return out


def check_angles(o, cases, rows):
    for (p, ref), row in zip(cases, rows):
        got = float(row[1])
        if abs(got - ref) > 1e-12:
            o.failures.append("ANGLe bond angle of %s: %.17g, numpy %.17g" % (p.tolist(), got, ref))


# ---- 4: radius of gyration ----

def rg_numpy(xyz):
    c = xyz.mean(axis=0)
    return float(np.sqrt(((xyz - c) ** 2).sum() / len(xyz)))


def check_rgyr(o):
    """Selections of the protease as they are, and CA sets of 8, 16 and 32 atoms
    moved to random multiples of 1.25 A within 20 A, where mdtraj's single
    precision is exact (its centre, deviations and their squares), so that it
    can be held to 1e-12 A as well."""
    rng = np.random.default_rng(43)
    names = [(a[0], int(a[1]), a[3]) for a in o.atoms]

    def ca(last):
        return [i for i, (seg, res, name) in enumerate(names) if name == "CA" and res <= last]

    moved = o.xyz.copy()
    dyadic = {}
    for last in (4, 8, 16):
        idx = ca(last)
        moved[idx] = 1.25 * rng.integers(-16, 17, size=(len(idx), 3))
        dyadic["(name CA and resid 1:%d)" % last] = idx
    moved = o.write_moved("moved.pdb", moved)
    sels = {"(name CA)": [i for i, n in enumerate(names) if n[2] == "CA"],
            "(segid A)": [i for i, n in enumerate(names) if n[0] == "A"],
            "(resid 1:10)": [i for i, n in enumerate(names) if 1 <= n[1] <= 10],
            "(all)": list(range(len(names)))}
    script = ["set message=off echo=off end", "structure @1hpv.mtf end", "flags exclude * include coll end"]
    cases = [("main.pdb", o.xyz, sel, idx) for sel, idx in sels.items()] + \
            [("moved.pdb", moved, sel, idx) for sel, idx in dyadic.items()]
    for k, (pdb, _, sel, _) in enumerate(cases):
        script += ["coor @%s" % pdb,
                   "collapse force 1.0 target 0.0 selection %s end" % sel, "energy end",
                   "display E%d $coll[E25.16]" % k, "coor sele=%s rgyr end" % sel, "display C%d $rg[E25.16]" % k,
                   "collapse force 2.5 target 7.0 end", "energy end", "display K%d $coll[E25.16]" % k]
    script += ["collapse force 1.0 target 1.0 selection (id 1:2) end",
               "do (x = 0) (id 1:2)", "do (y = 0) (id 1:2)", "do (z = 0) (id 1:2)", "do (x = 4) (id 2)",
               "energy end", "display TWO $coll[E25.16]", "stop"]
    log = o.run("\n".join(script) + "\n", "rgyr")
    for k, (pdb, xyz, sel, idx) in enumerate(cases):
        frames = types.SimpleNamespace(xyz=xyz[idx][None, :, :] / 10.0)  # nm
        md = 10.0 * float(mdtraj.compute_rg(frames)[0])
        ref = rg_numpy(xyz[idx])
        md_tol = 1e-12 if pdb == "moved.pdb" else 1e-5  # mdtraj works in single precision
        if abs(md - ref) > md_tol:
            o.failures.append("Rg of %s in %s: mdtraj %.17g, numpy %.17g" % (sel, pdb, md, ref))
        e, c, kk = o.values(log, "E%d" % k), o.values(log, "C%d" % k), o.values(log, "K%d" % k)
        if not (e and c and kk):
            continue
        for tag, got in (("COLLapse", np.sqrt(e[0])), ("COOR RGYR", c[0])):
            for oracle, want, tol in (("numpy", ref, 1e-12), ("mdtraj", md, md_tol)):
                if abs(got - want) > tol:
                    o.failures.append("Rg of %s in %s by %s: %.17g, %s %.17g" % (sel, pdb, tag, got, oracle, want))
        want_e = 2.5 * (ref - 7.0) ** 2
        if abs(kk[0] - want_e) > 1e-12 * max(1.0, want_e):
            o.failures.append("E of %s with k 2.5, t 7: %.17g, numpy %.17g" % (sel, kk[0], want_e))
    two = o.values(log, "TWO")
    if not two or two[0] != 1.0:
        o.failures.append("two atoms 4 A apart: E %s, not 1.0" % two)


def main():
    o = Oracle()
    rng = np.random.default_rng(41)
    rcases = rama_cases(rng)
    acases = angle_cases(rng)
    lines = []
    for steps, values, angles in rcases:
        lines.append("R %d %s %s" % (len(steps), " ".join(map(str, steps)), " ".join("%.12f" % v for v in values)))
        lines += ["T " + " ".join("%.17g" % t for t in a) for a in angles]
    lines += ["A " + " ".join("%.17g" % v for v in p.flatten()) for p, _ in acases]
    rows = run_dump(o, lines, o.zeb)
    nr = sum(1 + len(a) for _, _, a in rcases)
    if len(rows) != nr + len(acases):
        o.failures.append("the dump has %d rows, not %d" % (len(rows), nr + len(acases)))
    else:
        check_rama(o, rcases, rows[:nr])
        check_angles(o, acases, rows[nr:])
    check_rgyr(o)
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
