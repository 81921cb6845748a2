#!/usr/bin/env python3
"""Distance-geometry bounds against numpy.

zeb's stages run in one process of the nmr unit-test binary (MmdgOracle.Dump):
  - bound smoothing of random consistent bounds (a random point set, its
    distances widened at random, some pairs with one bound or none): FULL
    equals the triangle smoothing below, iterated to its fixed point in
    float32 rounding; SPARse has the same upper bounds and no higher lower
    ones; after FULL every triple obeys both triangle inequalities;
  - the covalent stage in coordinate mode on the peptide and the coiled coil:
    every bonded pair holds [d - BACC, d + BACC] with d from numpy on the
    reference coordinates (read here from the PDB files);
  - the NOE stage on the peptide and the protease with their restraint sets:
    raw bounds d - d-, d + d+ - SQOFfset, OR and test-set restraints left out,
    and the pseudo-atom correction of multi-atom sets from numpy centroid
    distances; untouched pairs keep 0 and 1e10;
  - the bounds file of WRITEBounds, read record by record with
    scipy.io.FortranFile, equals the matrix STOREBounds keeps;
  - the embedding of the float32 distances of random 3-D point sets gives
    back those distances and numpy's classical scaling (B = -1/2 J D^2 J,
    eigh, the three largest) with the first atom's coordinates made
    non-negative; RMSD holds every eigenvalue of B in increasing order; a
    distance set whose metric matrix has a negative eigenvalue among its three
    largest leaves the coordinates as they were.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
    from scipy.io import FortranFile
except ImportError:  # the Debian interpreter carries numpy and scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

NO_UPPER = np.float32(1e10)
BACC = 0.01
REL = 1e-6
failures = []


def fail(what):
    failures.append(what)


# ---- matrices: element (i, j) of zeb's column-major layout is m[i, j] here ----

def to_file(path, m):
    np.ascontiguousarray(m.T, dtype="<f4").tofile(path)


def from_file(path, n):
    return np.fromfile(path, dtype="<f4").reshape(n, n).T.copy()


def split(m):
    """Symmetric upper and lower bounds (float64) of a bounds matrix."""
    u = np.triu(m.astype(np.float64), 1)
    lo = np.tril(m.astype(np.float64), -1)
    return u + u.T, lo + lo.T


def join(u, lo):
    return (np.triu(u, 1) + np.tril(lo, -1)).astype(np.float32)


def ulps(a, k=4):
    """k float32 steps of the value, or of 20 A for smaller values: a lower
    bound is a difference of distances of that size."""
    return k * np.spacing(np.maximum(np.abs(a), 20.0).astype(np.float32)).astype(np.float64)


# ---- smoothing ----

def triangle_smooth(m):
    """Bounds tightened by U_ij <= U_ik + U_kj and L_ij >= L_ik - U_kj until nothing changes (float32)."""
    u, lo = split(m)
    n = len(m)
    for _ in range(100):
        before = (u.copy(), lo.copy())
        for k in range(n):
            u = np.minimum(u, (u[:, k:k + 1] + u[k:k + 1, :]).astype(np.float32).astype(np.float64))
            cand = np.maximum(lo[:, k:k + 1] - u[k:k + 1, :], lo[k:k + 1, :] - u[:, k:k + 1])
            lo = np.maximum(lo, cand.astype(np.float32).astype(np.float64))
            np.fill_diagonal(u, 0.0)
            np.fill_diagonal(lo, 0.0)
        if np.array_equal(before[0], u) and np.array_equal(before[1], lo):
            return join(u, lo)
    fail("triangle smoothing did not reach a fixed point")
    return join(u, lo)


def random_bounds(rng, n, density):
    p = rng.uniform(0.0, 12.0, (n, 3))
    d = np.linalg.norm(p[:, None] - p[None], axis=2)
    m = np.zeros((n, n), dtype=np.float32)
    for i in range(n):
        for j in range(i + 1, n):
            m[i, j] = NO_UPPER
            if rng.uniform() >= density:
                continue
            kind = rng.integers(0, 4)  # both bounds, upper only, lower only, exact
            up = d[i, j] + rng.uniform(0.0, 2.0)
            low = max(0.0, d[i, j] - rng.uniform(0.0, 2.5))
            if kind == 3:
                up = low = d[i, j]
            if kind != 2:
                m[i, j] = up
            if kind != 1:
                m[j, i] = low
    return m


def check_triangles(what, m):
    u, lo = split(m)
    n = len(m)
    for k in range(n):
        via = u[:, k:k + 1] + u[k:k + 1, :]
        if np.any(u > via + ulps(via)):
            fail("%s: an upper bound above a chain through atom %d" % (what, k + 1))
            return
        low = lo[:, k:k + 1] - u[k:k + 1, :]
        if np.any(lo < low - ulps(low)):
            fail("%s: a lower bound below the inverse triangle through atom %d" % (what, k + 1))
            return


def compare(what, got, want):
    bad = np.abs(got.astype(np.float64) - want.astype(np.float64)) > ulps(want)
    if np.any(bad):
        i, j = np.argwhere(bad)[0]
        fail("%s: %d elements differ, first (%d, %d): %r, expected %r" %
             (what, bad.sum(), i + 1, j + 1, float(got[i, j]), float(want[i, j])))


# ---- structures ----

def pdb_positions(path):
    """(segid, resid, name) -> coordinates."""
    pos = {}
    for line in open(path, encoding="latin-1"):
        if line.startswith(("ATOM", "HETATM")):
            key = (line[72:76].strip(), line[22:27].strip(), line[12:16].strip())
            pos[key] = np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])])
    return pos


def read_listing(path):
    atoms, bonds, noes = [], [], []
    for line in open(path):
        w = line.split()
        if w[0] == "ATOM":
            atoms.append((w[2], w[3], w[4]))
        elif w[0] == "BOND":
            bonds.append((int(w[1]), int(w[2])))
        elif w[0] == "NOE":
            noes.append({"d": float(w[2]), "dm": float(w[3]), "dp": float(w[4]), "sqof": float(w[5]),
                         "test": w[6] == "1", "pairs": int(w[7])})
        elif w[0] in ("I", "J"):
            noes[-1][w[0]] = [int(a) for a in w[1:]]
    return atoms, bonds, noes


def reference(atoms, pdb):
    pos = pdb_positions(pdb)
    missing = [a for a in atoms if a not in pos]
    if missing:
        fail("%s: atoms not in the PDB file, first %r" % (pdb, missing[0]))
        return None
    return np.array([pos[a] for a in atoms])


def build_script(root, protein, extra=""):
    ff = Path(root) / "data" / "forcefield"
    return ("set echo=off message=off end\n"
            "topology @%s/amber99sb-ildn.top end\n"
            "parameter @%s/amber99sb-ildn.par end\n"
            "segment chain @%s/amber99sb-ildn-chain.inp coordinates @%s end end\n"
            "coordinates @%s\n"
            "do (refx = x) (all) do (refy = y) (all) do (refz = z) (all)\n%s" % (ff, ff, ff, protein, protein, extra))


def check_covalent(what, out, pdb):
    atoms, bonds, _ = read_listing(str(out) + ".txt")
    ref = reference(atoms, pdb)
    if ref is None:
        return
    m = from_file(out, len(atoms)).astype(np.float64)
    i = np.array([b[0] for b in bonds]) - 1
    j = np.array([b[1] for b in bonds]) - 1
    d = np.linalg.norm(ref[i] - ref[j], axis=1)
    p, q = np.minimum(i, j), np.maximum(i, j)
    for name, got, want in (("upper", m[p, q], d + BACC), ("lower", m[q, p], d - BACC)):
        err = np.abs(got - want) / want
        if not np.all(err <= REL):
            k = int(np.argmax(err))
            fail("%s: bond %d-%d %s bound %r, numpy %r" % (what, i[k] + 1, j[k] + 1, name, got[k], want[k]))
    if len(bonds) < len(atoms) // 2:
        fail("%s: only %d bonds" % (what, len(bonds)))


def check_noe(what, out, pdb):
    atoms, _, noes = read_listing(str(out) + ".txt")
    ref = reference(atoms, pdb)
    if ref is None:
        return
    n = len(atoms)
    want_u = np.full((n, n), NO_UPPER, dtype=np.float32)
    want_l = np.zeros((n, n), dtype=np.float32)
    used = corrected = 0
    for r in noes:
        if r["test"] or r["pairs"] != 1:
            continue
        used += 1
        lower = r["d"] - r["dm"]
        upper = r["d"] + r["dp"] - r["sqof"]
        ia, ja = np.array(r["I"]) - 1, np.array(r["J"]) - 1
        multi = len(ia) > 1 or len(ja) > 1
        corrected += multi
        g = np.linalg.norm(ref[ia] - ref[ia].mean(axis=0), axis=1) if multi else np.zeros(len(ia))
        h = np.linalg.norm(ref[ja] - ref[ja].mean(axis=0), axis=1) if multi else np.zeros(len(ja))
        for a, ga in zip(ia, g):
            for b, hb in zip(ja, h):
                lo = max(0.0, lower - ga - hb) if multi else lower
                hi = upper + ga + hb
                p, q = min(a, b), max(a, b)
                want_u[p, q] = min(want_u[p, q], np.float32(hi))
                want_l[q, p] = max(want_l[q, p], np.float32(max(lo, 0.0)))
    got = from_file(out, n)
    want = np.triu(want_u, 1) + np.tril(want_l, -1)
    compare(what, got, want)
    if used == 0 or corrected == 0 or used == len(noes):
        fail("%s: %d restraints used, %d corrected of %d: the set does not test the cases" %
             (what, used, corrected, len(noes)))


def check_file(what, path, stored):
    n = len(stored)
    try:
        f = FortranFile(str(path), "r")
        size = f.read_ints(np.int64)
        rows = np.array([f.read_reals(np.float32) for _ in range(n)])
        state = f.read_ints(np.int64)
        try:
            f.read_record(np.uint8)
            fail("%s: a record after the state" % what)
        except Exception:
            pass
    except Exception as e:  # a record of another length, or too few
        fail("%s: %s" % (what, e))
        return
    if size.tolist() != [n * n]:
        fail("%s: first record %r" % (what, size.tolist()))
    if not np.array_equal(rows.view(np.uint32), stored.view(np.uint32)):
        fail("%s: the rows differ from the stored matrix" % what)
    if state.tolist() != [-1]:
        fail("%s: van der Waals state %r, expected -1 (VDW on)" % (what, state.tolist()))


# ---- embedding ----

def classical_scaling(d):
    n = len(d)
    j = np.eye(n) - 1.0 / n
    b = -0.5 * j @ (d * d) @ j
    w, v = np.linalg.eigh(b)
    top = v[:, ::-1][:, :3] * np.sign(v[:, ::-1][:1, :3] + 0.0)
    return w, top * np.sqrt(np.maximum(w[::-1][:3], 0.0))


def check_embedding(what, out, d, fails):
    n = len(d)
    r = np.fromfile(out, dtype="<f8")
    ok, xyz, rmsd, values = r[0], r[1:1 + 3 * n].reshape(3, n).T, r[1 + 3 * n:1 + 4 * n], r[1 + 4 * n:]
    w, want = classical_scaling(d.astype(np.float64))
    scale = np.abs(w).max()
    if fails:
        if w[-3] >= 0:
            fail("%s: numpy's third largest eigenvalue %r is not negative" % (what, w[-3]))
        if ok != 0.0 or not np.array_equal(xyz, np.tile([1.0, 2.0, 3.0], (n, 1))):
            fail("%s: a failed embedding wrote coordinates" % what)
        return
    if ok != 1.0:
        fail("%s: the embedding failed" % what)
        return
    got = np.linalg.norm(xyz[:, None] - xyz[None], axis=2)
    off = ~np.eye(n, dtype=bool)
    rel = np.abs(got - d)[off] / d[off]
    if rel.max() > 1e-5:
        fail("%s: distances back within %.2g relative, not 1e-5" % (what, rel.max()))
    if np.any(xyz[0] < 0):
        fail("%s: the first atom at %r" % (what, xyz[0]))
    top = np.sort(w)[::-1][:4]
    unique = np.all(np.abs(np.diff(top)) > 1e-6 * scale)  # otherwise the vectors are not
    err = np.abs(xyz - want).max() / np.sqrt(scale) if unique else 0.0
    if err > 1e-6:
        fail("%s: coordinates %.2g (relative) from numpy's classical scaling" % (what, err))
    for name, v in (("eigenvalues", values), ("RMSD", rmsd)):
        e = np.abs(v - w).max() / scale
        if e > 1e-9:
            fail("%s: %s %.2g (relative) from numpy's eigvalsh" % (what, name, e))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    root = Path(a.root).resolve()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    proteins = root / "data" / "proteins"
    tables = root / "tests" / "data" / "nmr"
    rng = np.random.default_rng(4916)
    lines, checks = [], []

    # Smoothing.
    for n, density in ((2, 1.0), (3, 1.0), (7, 0.6), (25, 0.15), (25, 1.0), (60, 0.08), (60, 0.5)):
        m = random_bounds(rng, n, density)
        want = triangle_smooth(m)
        fin = work / ("bounds_%d_%s.bin" % (n, density))
        to_file(fin, m)
        outs = {}
        for mode in ("FULL", "SPAR"):
            outs[mode] = work / ("smooth_%d_%s_%s.bin" % (n, density, mode))
            lines.append("smooth %d %s %s %s" % (n, mode, fin, outs[mode]))

        def check(n=n, density=density, want=want, outs=outs):
            what = "%d atoms, density %s" % (n, density)
            full, sparse = from_file(outs["FULL"], n), from_file(outs["SPAR"], n)
            compare("FULL " + what, full, want)
            check_triangles("FULL " + what, full)
            compare("SPARse upper bounds, " + what, np.triu(sparse, 1), np.triu(full, 1))
            low_s, low_f = np.tril(sparse, -1).astype(np.float64), np.tril(full, -1).astype(np.float64)
            if np.any(low_s > low_f + ulps(low_f)):
                fail("SPARse " + what + ": a lower bound above FULL's")

        checks.append(check)

    # Covalent and NOE stages.
    for protein in ("pept", "3al1"):
        script = work / ("covalent_%s.inp" % protein)
        script.write_text(build_script(root, proteins / (protein + ".pdb")))
        out = work / ("covalent_%s.bin" % protein)
        lines.append("covalent %s %s" % (script, out))
        checks.append(lambda p=protein, out=out: check_covalent("covalent " + p, out, proteins / (p + ".pdb")))
    noe_setup = {
        "pept": "noe class near @%s/pept.tbl sqoffset near 0.3 partition 4 cv 2 end\n",
        "1hpv": "noe nrestraints 20000 class far @%s/1hpv.tbl end\n",
    }
    for protein, extra in noe_setup.items():
        script = work / ("noe_%s.inp" % protein)
        script.write_text(build_script(root, proteins / (protein + ".pdb"), extra % tables))
        out = work / ("noe_%s.bin" % protein)
        lines.append("noe %s %s" % (script, out))
        checks.append(lambda p=protein, out=out: check_noe("NOE " + p, out, proteins / (p + ".pdb")))

    # The bounds file against the stored matrix.
    script = work / "stored.inp"
    script.write_text(build_script(root, proteins / "pept.pdb",
                                   "mmdg refe=coor writebounds=bounds.dat end\nmmdg refe=coor storebounds end\n"))
    out = work / "stored.bin"
    lines.append("stored %s %s" % (script, out))

    def check_stored():
        atoms, _, _ = read_listing(str(work / "covalent_pept.bin.txt"))
        check_file("bounds file", work / "bounds.dat", from_file(out, len(atoms)))

    checks.append(check_stored)

    # Embedding.
    for label in ("4", "10", "57", "300", "3", "tetrahedron"):
        fails = label == "3"
        if fails:  # 10, 1, 1: no triangle
            d = np.array([[0, 10, 1], [10, 0, 1], [1, 1, 0]], dtype=np.float32)
        elif label == "tetrahedron":  # edge 1: eigenvalues 0, 1/2, 1/2, 1/2
            d = (1.0 - np.eye(4)).astype(np.float32)
        else:
            p = rng.uniform(-15.0, 15.0, (int(label), 3))
            d = np.linalg.norm(p[:, None] - p[None], axis=2).astype(np.float32)
        fin = work / ("distances_%s.bin" % label)
        to_file(fin, d)
        emb = work / ("embedded_%s.bin" % label)
        lines.append("embed %d %s %s" % (len(d), fin, emb))
        checks.append(lambda label=label, emb=emb, d=d, fails=fails: check_embedding("embedding " + label, emb, d, fails))

    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_nmr"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    lst = work / "cases.txt"
    lst.write_text("\n".join(lines) + "\n")
    run = subprocess.run([str(unit), "--gtest_filter=MmdgOracle.Dump"], env=dict(os.environ, ZEB_MMDG_CASES=str(lst)),
                         capture_output=True, text=True, cwd=str(work))
    if run.returncode != 0:
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump failed")
    for check in checks:
        check()
    for f in failures:
        print("FAIL", f)
    print("%d cases, %d failures" % (len(checks), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
