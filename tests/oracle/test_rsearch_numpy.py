"""The rotation search against numpy and scipy, through one dump of the unit binary:
- the P1 vectors equal a numpy scan of the shell (values above THREshold, highest first, equal
  values in scan order z, y, x);
- every RF equals scipy.ndimage.map_coordinates (order 1, grid-wrap) of P2 at the rotated vectors,
  as a mean product or a Pearson correlation, to 1e-10 (relative for values above 1);
- the clustering of random peak tables equals a re-implementation (ranks, heads, operators,
  duplicates) in P1, P2(1) and P6(1), with and without self-symmetry, in all three modes;
- rotations O(n) R equivalent under the operators fall in one cluster, and each reduces to the same
  angles (within 0.001 degree) inside the search ranges."""
import argparse
import math
import os
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
    from scipy.ndimage import map_coordinates
except ImportError:
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

PI = 3.1415926535898
DEG = 0.017453292519943334

ap = argparse.ArgumentParser()
ap.add_argument("--zeb", required=True)
ap.add_argument("--root", required=True)
ap.add_argument("--work", required=True)
args = ap.parse_args()
work = Path(args.work)
work.mkdir(parents=True, exist_ok=True)
data = Path(args.root) / "tests" / "data" / "search"
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


# ---- Conventions ----

def euler(t1, t2, t3):
    s1, c1, s2, c2, s3, c3 = (f(t * DEG) for t in (t1, t2, t3) for f in (math.sin, math.cos))
    return np.array([[c1 * c3 - s1 * c2 * s3, s1 * c3 + c1 * c2 * s3, s2 * s3],
                     [-c1 * s3 - s1 * c2 * c3, c1 * c2 * c3 - s1 * s3, s2 * c3],
                     [s1 * s2, -c1 * s2, c2]])


def spherical(psi, phi, kappa):
    n = np.array([math.sin(psi * DEG) * math.cos(phi * DEG), math.cos(psi * DEG),
                  -math.sin(psi * DEG) * math.sin(phi * DEG)])
    c, s = math.cos(kappa * DEG), math.sin(kappa * DEG)
    e = np.array([[0, n[2], -n[1]], [-n[2], 0, n[0]], [n[1], -n[0], 0]])
    return c * np.eye(3) + (1 - c) * np.outer(n, n) + s * e


def matrix(mode, a, b, c):
    if mode == "LATT":
        return euler((a + c) / 2, b, (a - c) / 2)
    return spherical(a, b, c) if mode == "SPHE" else euler(a, b, c)


def euler_angles(r):
    """Eulerian angles of a rotation (general case)."""
    t2 = math.degrees(math.acos(max(-1.0, min(1.0, r[2, 2]))))
    t1 = math.degrees(math.atan2(r[2, 0], -r[2, 1])) % 360.0
    t3 = math.degrees(math.atan2(r[0, 2], r[1, 2])) % 360.0
    return t1, t2, t3


def cell_matrices(a, b, c, al, be, ga):
    """Orthogonal-to-fractional and back, x along a and z along c*, with the program's degree."""
    ca, cb, cg = (math.cos(x * DEG) for x in (al, be, ga))
    sa, sb, sg = (math.sin(x * DEG) for x in (al, be, ga))
    cas = (cb * cg - ca) / (sb * sg)
    sas = math.sqrt(1 - cas * cas)
    intr = np.array([[a, b * cg, c * cb], [0, b * sg, -c * sb * cas], [0, 0, c * sb * sas]])
    tr = np.array([[1 / a, -cg / (a * sg), -(cg * cas * sb + sg * cb) / (a * sg * sb * sas)],
                   [0, 1 / (b * sg), cas / (b * sg * sas)], [0, 0, 1 / (c * sb * sas)]])
    vol = a * b * c * math.sqrt((2 * cg * ca - cb) * cb + (1 - cg * cg - ca * ca))
    return tr, intr, (b * c * sa / vol, a * c * sb / vol, a * b * sg / vol)


def read_map(path):
    lines = path.read_text().split("\n")
    nt = int(lines[1][:8])
    i = 2 + max(nt, 1)
    g = [int(lines[i][k * 8:k * 8 + 8]) for k in range(9)]
    cell = [float(lines[i + 1][k * 12:k * 12 + 12]) for k in range(6)]
    i += 3
    na, amin, amax, nb, bmin, bmax, nc, cmin, cmax = g
    nx, ny, nz = amax - amin + 1, bmax - bmin + 1, cmax - cmin + 1
    vals = []
    for _ in range(nz):
        i += 1
        got = []
        while len(got) < nx * ny:
            got += [float(lines[i][k * 12:k * 12 + 12]) for k in range(6) if k * 12 < len(lines[i].rstrip())]
            i += 1
        vals += got[:nx * ny]
    return g, cell, np.array(vals).reshape(nz, ny, nx).transpose(2, 1, 0)


def run_dump(lines):
    unit = Path(args.zeb).resolve().parent.parent / "tests" / "zeb_unit_search"
    cases, dump = work / "cases.txt", work / "dump.txt"
    cases.write_text("\n".join(lines) + "\n")
    env = dict(os.environ, ZEB_RSEARCH_CASES=str(cases), ZEB_RSEARCH_DUMP=str(dump))
    r = subprocess.run([str(unit), "--gtest_filter=SearchOracle.Dump"], env=env, capture_output=True, text=True)
    if r.returncode != 0 or not dump.exists():
        print(r.stdout[-4000:], r.stderr[-4000:])
        sys.exit("the dump failed")
    blocks, cur = [], []
    for l in dump.read_text().splitlines():
        if l == "END":
            blocks.append(cur)
            cur = []
        else:
            cur.append(l.split())
    return blocks


# ---- Operators and the clustering, re-implemented ----

OPS = {
    "P1": ["(X,Y,Z)"],
    "P21": ["(X,Y,Z)", "(-X,Y+1/2,-Z)"],
    "P61": ["(X,Y,Z)", "(-Y,X-Y,Z+2/3)", "(-X+Y,-X,Z+1/3)", "(-X,-Y,Z+1/2)", "(Y,-X+Y,Z+1/6)", "(X-Y,X,Z+5/6)"],
}
CELLS = {"P1": (31, 37, 43, 81, 97, 107), "P21": (30, 40, 50, 90, 100, 90), "P61": (63.4, 63.4, 83.8, 90, 90, 120)}


def rotation_part(op):
    rows = op.strip("()").split(",")
    m = np.zeros((3, 3))
    for i, t in enumerate(rows):
        t = t.replace("-", "+-")
        for term in t.split("+"):
            term = term.strip()
            for j, ax in enumerate("XYZ"):
                if term in (ax, "-" + ax):
                    m[i, j] = -1 if term.startswith("-") else 1
    return m


def orth_ops(sg):
    tr, intr, _ = cell_matrices(*CELLS[sg])
    return [intr @ rotation_part(o) @ tr for o in OPS[sg]]


def cluster(mode, selfsym, eps, nlist, table, ops):
    """Ranks, heads, right and left operators (1-based) and duplicates of the greedy clustering."""
    score = [-t[3] for t in table]
    rank = sorted(range(len(table)), key=lambda i: score[i])  # values differ by more than 1e-6
    peaks = [matrix(mode, *table[rank[r]][:3]) for r in range(nlist)]
    head = list(range(nlist))
    opr, opl, dup = [1] * nlist, [1] * nlist, [False] * nlist
    right = list(range(len(ops))) if selfsym else [0]
    for h in range(nlist):
        if head[h] != h:
            continue
        for i in right:
            for j in range(len(ops)):
                near = []
                for r in range(h + 1, nlist):
                    d2 = ((ops[j] @ peaks[r] @ ops[i] - peaks[h]) ** 2).sum()
                    if d2 < 1e-4:
                        dup[r] = True
                    if d2 < eps * eps:
                        near.append(r)
                for r in near:
                    if head[r] == r:
                        head[r], opr[r], opl[r] = h, i + 1, j + 1
    return [(rank[r] + 1, head[r] + 1, opr[r], opl[r], int(dup[r])) for r in range(nlist)]


# ---- The cases ----

lines = []
# 1. Vectors and the scan of the 1hpv maps: product and correlation on a 30-degree Eulerian grid.
p1, p2 = data / "p1_1hpv.map", data / "p2_1hpv.map"
scans = [(3.0, 20.0, 100.0, 800, 0, 30.0), (4.0, 12.0, 20.0, 5000, 1, 30.0)]
for lo, up, thr, npk, corr, delta in scans:
    lines.append("SCAN %s %s %r %r %r %d %d %r" % (p1, p2, lo, up, thr, npk, corr, delta))
# 2. Random peak tables.
rng = np.random.default_rng(20261227)
clus_cases = []
for sg in ("P1", "P21", "P61"):
    for mode, selfsym in (("EULE", 0), ("LATT", 0), ("SPHE", 1), ("EULE", 1)):
        n = 40
        ranges = {"EULE": (360, 180, 360), "LATT": (720, 180, 720), "SPHE": (180, 180, 360)}[mode]
        # Clumps: a few centres with near neighbours, so that clusters have members.
        table = []
        centres = [rng.uniform(0, 1, 3) * ranges for _ in range(6)]
        for k in range(n):
            c = centres[k % 6]
            a = c + rng.normal(0, 3.0, 3)
            table.append((float(a[0]), float(a[1]), float(a[2]), float(rng.uniform(0, 1))))
        clus_cases.append((sg, mode, selfsym, 0.2, 30, table))
# 3. Equivalent rotations O(n) R (and R O(m) with self-symmetry): one cluster, one reduced triple.
equiv_cases = []
for sg in ("P21", "P61"):
    ops = orth_ops(sg)
    for selfsym in (0, 1):
        r = euler(*rng.uniform([0, 20, 0], [360, 160, 360]))
        mats = [o @ r for o in ops] + ([o @ r @ p for o in ops for p in ops] if selfsym else [])
        table = [euler_angles(m) + (1.0 - 0.01 * k,) for k, m in enumerate(mats)]
        equiv_cases.append((sg, selfsym, table))

current = None
for sg, mode, selfsym, eps, nlist, table in clus_cases:
    if sg != current:
        lines.append("CRYSTAL %s %d %s" % (" ".join(map(str, CELLS[sg])), len(OPS[sg]) - 1, " ".join(OPS[sg][1:])))
        current = sg
    lines.append("CLUS %s %d %r %d %d %s" % (mode, selfsym, eps, nlist, len(table),
                                            " ".join("%r %r %r %r" % t for t in table)))
lim = (0, 360, 0, 180, 0, 360)
for sg, selfsym, table in equiv_cases:
    lines.append("CRYSTAL %s %d %s" % (" ".join(map(str, CELLS[sg])), len(OPS[sg]) - 1, " ".join(OPS[sg][1:])))
    lines.append("CLUS EULE %d 0.1 %d %d %s" % (selfsym, len(table), len(table),
                                              " ".join("%r %r %r %r" % t for t in table)))
    for t in table:
        lines.append("ASY EULE %d %s %r %r %r" % (selfsym, " ".join(map(str, lim)), t[0], t[1], t[2]))

blocks = run_dump(lines)
b = iter([blk for line, blk in zip(lines, blocks) if not line.startswith("CRYSTAL")])

# ---- Checks ----

g1, c1, m1 = read_map(p1)
g2, c2, m2 = read_map(p2)
tr1, intr1, star1 = cell_matrices(*c1)
tr2, intr2, _ = cell_matrices(*c2)
n1 = np.array([g1[0], g1[3], g1[6]], dtype=float)
n2 = np.array([g2[0], g2[3], g2[6]], dtype=float)
intr1g = intr1 / n1[None, :]
tr2g = tr2 * n2[:, None]
e2 = m2[:g2[0], :g2[3], :g2[6]]  # one cell; the stored upper faces are the wrap layer
for lo, up, thr, npk, corr, delta in scans:
    blk = next(b)
    vec = np.array([[float(x) for x in row[1:]] for row in blk if row[0] == "V"])
    rot = np.array([[float(x) for x in row[1:]] for row in blk if row[0] == "R"])
    # The numpy scan of the shell, in the box clipped to the brick, z outside, x inside.
    reach = [int(s * up * n + 1e-10) for s, n in zip(star1, n1)]
    lims = [(max(g1[1 + 3 * a], -(reach[a] + 1)), min(g1[2 + 3 * a], reach[a] + 1)) for a in range(3)]
    pts = []
    for k in range(lims[2][0], lims[2][1] + 1):
        for j in range(lims[1][0], lims[1][1] + 1):
            for i in range(lims[0][0], lims[0][1] + 1):
                v = intr1g @ np.array([i, j, k], dtype=float)
                r2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2]
                val = m1[i - g1[1], j - g1[4], k - g1[7]]
                if lo * lo <= r2 <= up * up and val > thr:
                    pts.append((val, v))
    order = sorted(range(len(pts)), key=lambda q: -pts[q][0])  # stable: equal values keep scan order
    want = np.array([[pts[q][0], *pts[q][1]] for q in order[:npk]])
    if want.shape != vec.shape or np.abs(want - vec).max() > 1e-12:
        fail("vector selection RANGe %g %g THREshold %g" % (lo, up, thr))
    p, v = vec[:, 0], vec[:, 1:]
    worst = 0.0
    for a1, a2, a3, rf in rot:
        g = tr2g @ euler(a1, a2, a3) @ v.T
        q = map_coordinates(e2, g, order=1, mode="grid-wrap")
        want_rf = np.corrcoef(p, q)[0, 1] if corr else (p * q).mean()
        # Mean products are in the map's units (thousands): 1e-10 of the value, or absolute below 1.
        worst = max(worst, abs(want_rf - rf) / max(1.0, abs(want_rf)))
    print("scan RANGe %g %g: %d vectors, %d rotations, largest RF difference %.2e (relative above 1)" %
          (lo, up, len(p), len(rot), worst))
    if worst > 1e-10:
        fail("RF differs from scipy by %.3g" % worst)

for sg, mode, selfsym, eps, nlist, table in clus_cases:
    blk = next(b)
    got = [tuple(int(x) for x in row[1:]) for row in blk if row[0] == "H"]
    want = cluster(mode, selfsym, eps, nlist, table, orth_ops(sg))
    heads = len({w[1] for w in want})
    print("clusters %s %s self=%d: %d peaks in %d clusters" % (sg, mode, selfsym, nlist, heads))
    if got != want:
        fail("clustering %s %s self=%d" % (sg, mode, selfsym))
        for g_, w_ in zip(got, want):
            if g_ != w_:
                print("   zeb", g_, "numpy", w_)

for sg, selfsym, table in equiv_cases:
    blk = next(b)
    heads = {int(row[2]) for row in blk if row[0] == "H"}
    if heads != {1}:
        fail("%s self=%d: equivalent rotations in %d clusters" % (sg, selfsym, len(heads)))
    red = [tuple(float(x) for x in next(b)[0][1:]) for _ in table]
    spread = max(max(abs(r[k] - red[0][k]) for r in red) for k in range(3))
    inside = all(lim[0] - 0.36 <= r[0] <= lim[1] + 0.001 and lim[2] - 0.36 <= r[1] <= lim[3] + 0.001 and
                 lim[4] - 0.36 <= r[2] <= lim[5] + 0.001 for r in red)
    print("equivalents %s self=%d: %d descriptions, reduced angles within %.1e" % (sg, selfsym, len(red), spread))
    if spread > 1e-3 or not inside:
        fail("%s self=%d: reduced angles differ by %.3g (inside %s)" % (sg, selfsym, spread, inside))

sys.exit(1 if failures else 0)
