#!/usr/bin/python3
"""Orientation restraints against numpy.

1. DANI: R2/R1 of the kernel against the textbook relaxation rates of a 15N
   nucleus bonded to a proton under fully anisotropic rotational diffusion
   (five correlation times and their weights from the squared direction
   cosines, J(w) = 2/5 sum A_k t_k / (1 + w^2 t_k^2), dipolar and shift-
   anisotropy terms), with the diffusion constants solved from the three
   defining relations of the coefficients, and the program's constants (the
   dipolar constant, the shift anisotropy and its 2/15, the units of time
   and frequency): 1e-9 relative; 1e-6 near isotropy, where the program's
   decimal thirds differ from exact ones; the isotropic case against the
   single correlation time of 1 / (6 D), 1e-6.
2. SANI: the value against numpy's arc cosine and arc tangent formula on
   random frames (orthogonal and not) away from theta = 0, 1e-12.
3. VEAN: the angle and the energy against numpy's piecewise rule: a scan of
   0 to 180 degrees over 40 +- 10 and 140 +- 10, touching and overlapping
   ranges, random vectors and ranges, 1e-12.
4. The three terms on the protease with its generated N-H tables and frame
   (tests/data/nmr/1hpv_*): the energies against numpy (1e-11 relative) and
   the gradient zeb prints for the pseudo-atoms and some amide atoms against
   numpy's central differences of its own energy (1e-6 relative to the
   largest component).
"""
import os
import re
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, np  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
NMR = ROOT / "tests" / "data" / "nmr"

# The program's constants (several single-precision values widened).
NS = float(np.float32(1e-9))
W = 2e6 * float(np.float32(np.pi))
CSA = float(np.float32(-160e-6))
TWO15 = float(np.float32(2.0 / 15.0))
KD = 259932067.19796523
PI_PROG = 3.1415926535898


def f32(v):
    return float(np.float32(v))


# ---- 1. Diffusion anisotropy, the textbook way ----

def diffusion_constants(c0, c1, c2):
    """Dx, Dy, Dz from tau = c0 ns (trace 1 / (2 tau)), c1 = 2 Dz / (Dx + Dy), c2 = 3 (Dy - Dx) / (2 Dz - Dx - Dy)."""
    tau = c0 * NS
    m = np.array([[1.0, 1.0, 1.0], [-c1, -c1, 2.0], [-3.0 + c2, 3.0 + c2, -2.0 * c2]])
    return np.linalg.solve(m, np.array([1.0 / (2.0 * tau), 0.0, 0.0]))


def ratio_textbook(coef, z, x, y, b):
    c0, c1, c2, c3, c4 = coef
    Dx, Dy, Dz = diffusion_constants(c0, c1, c2)
    l2, m2, n2 = ((a @ b) ** 2 / ((a @ a) * (b @ b)) for a in (x, y, z))
    D = (Dx + Dy + Dz) / 3.0
    L2 = (Dx * Dy + Dx * Dz + Dy * Dz) / 3.0
    s = np.sqrt(max(D * D - L2, 0.0))
    if s < 1e-9 * D:  # isotropic: one correlation time
        taus, weights = np.array([1.0 / (6.0 * D)]), np.array([1.0])
    else:
        dx, dy, dz = (Dx - D) / s, (Dy - D) / s, (Dz - D) / s
        d = (3.0 * (l2 * l2 + m2 * m2 + n2 * n2) - 1.0) / 4.0
        e = (dx * (3 * l2 * l2 + 6 * m2 * n2 - 1) + dy * (3 * m2 * m2 + 6 * l2 * n2 - 1) +
             dz * (3 * n2 * n2 + 6 * l2 * m2 - 1)) / 12.0
        weights = np.array([3 * m2 * n2, 3 * l2 * n2, 3 * l2 * m2, d - e, d + e])
        taus = 1.0 / np.array([4 * Dx + Dy + Dz, Dx + 4 * Dy + Dz, Dx + Dy + 4 * Dz, 6 * (D + s), 6 * (D - s)])

    def J(w):
        return 0.4 * np.sum(weights * taus / (1.0 + w * w * taus * taus))
    wH, wN = W * c3, -W * c4   # the 15N gyromagnetic ratio is negative
    d2 = 20.0 * KD             # (mu0 hbar gH gN / (4 pi r^3))^2 of the program's dipolar constant
    csa2 = 2.5 * TWO15 * (wN * CSA) ** 2   # (dsigma wN)^2 / 3, with the program's 2/15 for 2/5 x 1/3
    r1 = d2 / 4 * (J(wH - wN) + 3 * J(wN) + 6 * J(wH + wN)) + csa2 * J(wN)
    r2 = d2 / 8 * (4 * J(0) + J(wH - wN) + 3 * J(wN) + 6 * J(wH) + 6 * J(wH + wN)) + csa2 / 6 * (4 * J(0) + 3 * J(wN))
    return r2 / r1


def rotation(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def frame(rng, orthogonal=True):
    """Axis vectors z, x, y of random lengths (columns of a rotation; bent when not orthogonal) and a bond."""
    rot = rotation(rng)
    lengths = rng.uniform(0.5, 3.0, size=3)
    z, x, y = (lengths[k] * rot[:, c] for k, c in enumerate((2, 0, 1)))
    if not orthogonal:
        x = x + rng.uniform(-0.6, 0.6) * z
        y = y + rng.uniform(-0.6, 0.6) * x
    b = rng.normal(size=3)
    b *= rng.uniform(0.9, 1.1) / np.linalg.norm(b)
    return z, x, y, b


def vec(*vs):
    return " ".join("%.17g" % c for v in vs for c in v)


def dani_cases(rng):
    """(coefficients, vectors, tolerance) of the DANI comparisons."""
    out = []
    for k in range(150):
        coef = [f32(rng.uniform(2, 20)), f32(rng.uniform(0.5, 2.5)), f32(rng.uniform(-1, 1)),
                f32(rng.choice([500.13, 600.13, 800.23, 900.0])), 0.0]
        coef[4] = f32(coef[3] * 0.101329)
        out.append((coef, frame(rng), 1e-9))
    for dev in (1e-2, -1e-2, 1e-3):  # near isotropy
        for _ in range(10):
            coef = [f32(rng.uniform(2, 20)), f32(1.0 + dev), f32(rng.uniform(-1, 1)), f32(600.13), f32(60.82)]
            out.append((coef, frame(rng), 1e-6))
    for _ in range(10):  # isotropic
        coef = [f32(rng.uniform(2, 20)), 1.0, f32(rng.uniform(-3, 3)), f32(600.13), f32(60.82)]
        out.append((coef, frame(rng), 1e-6))
    # The defaults: 1 ns, isotropic, 1 MHz.
    out.append(([1.0, 1.0, 1.0, 1.0, 1.0], frame(rng), 1e-6))
    return out


# ---- 2. Susceptibility anisotropy, the direct formula ----

def sani_direct(c0, c1, c2, z, x, y, r):
    u = (z @ r) / (np.linalg.norm(z) * np.linalg.norm(r))
    theta = np.arccos(u)
    t = np.linalg.norm(x) * (r @ y) / (np.linalg.norm(y) * (r @ x))
    phi = np.arctan(t)
    return c1 * (3 * np.cos(theta) ** 2 - 1) + c0 + 1.5 * c1 * c2 * np.sin(theta) ** 2 * np.cos(2 * phi)


def sani_cases(rng):
    out = []
    for k in range(300):
        z, x, y, b = frame(rng, orthogonal=k % 3 != 0)
        zn = z / np.linalg.norm(z)
        if abs(zn @ b) / np.linalg.norm(b) > 0.999:
            continue  # theta near 0 or pi
        out.append(((f32(rng.uniform(-1, 1)), f32(rng.uniform(-5, 5)), f32(rng.uniform(-1, 1))), (z, x, y, b)))
    return out


# ---- 3. Vector angles ----

def vean_energy(obs1, err1, obs2, err2, kb, kc, p, q):
    rad = lambda d: d * PI_PROG / 180.0  # noqa: E731
    A, B, C, D = rad(obs1 - err1), rad(obs1 + err1), rad(obs2 - err2), rad(obs2 + err2)
    if B > C:
        B = C = 1.5707963267949
    wp = 1 / np.sqrt(max(1e-4, p @ p))
    wq = 1 / np.sqrt(max(1e-4, q @ q))
    theta = np.arccos(np.clip((wp * p) @ (wq * q), -1, 1))
    if theta < A:
        e = kb * (theta - A) ** 2
    elif theta < B:
        e = 0.0
    elif theta < C and C > B:
        e = 0.5 * kc * (np.cos(6.2831853071796 * (theta - B) / (C - B) - PI_PROG) + 1)
    elif theta < D:
        e = 0.0
    else:
        e = kb * (theta - D) ** 2
    return theta, e


def vean_cases(rng):
    out = []
    q = np.array([0.0, 0.0, 1.7])
    for deg in np.linspace(0.0, 180.0, 181):
        t = np.radians(deg + 0.3)
        p = 1.2 * np.array([np.sin(t), 0.0, np.cos(t)])
        for ranges in ((40, 10, 140, 10), (40, 10, 70, 20), (80, 20, 100, 20), (20, 5, 22, 5)):
            out.append((ranges + (200.0, 50.0), p, q))
    for _ in range(200):
        ranges = tuple(rng.uniform(0, 180, size=4) * np.array([1, 0.2, 1, 0.2]))
        out.append((ranges + (rng.uniform(0, 300), rng.uniform(0, 80)), rng.normal(size=3), rng.normal(size=3)))
    return out


def run_dump(o, lines):
    rows = o.unit_dump("nmr", "AnisotropyOracle.Dump", "ZEB_ANIS_IN", "ZEB_ANIS_OUT", lines)
    if len(rows) != len(lines):
        sys.exit("%d dump rows for %d cases" % (len(rows), len(lines)))
    return [[float(v) for v in r[1:]] for r in rows]


def check_kernels(o):
    rng = np.random.default_rng(46)
    dani, sani, vean = dani_cases(rng), sani_cases(rng), vean_cases(rng)
    lines = ["D " + " ".join("%.17g" % c for c in coef) + " " + vec(*v) for coef, v, _ in dani]
    lines += ["S %.17g %.17g %.17g " % c + vec(*v) for c, v in sani]
    lines += ["V " + " ".join("%.17g" % c for c in r) + " " + vec(p, q) for r, p, q in vean]
    rows = run_dump(o, lines)
    k = 0
    for coef, v, tol in dani:
        got, want = rows[k][0], ratio_textbook(coef, *v)
        if not abs(got - want) <= tol * abs(want):
            o.failures.append("DANI %s: %.17g, textbook %.17g (rel %.3g)" % (coef, got, want, (got - want) / want))
        k += 1
    for c, v in sani:
        got, want = rows[k][0], sani_direct(*c, *v)
        if not abs(got - want) <= 1e-12 * max(1.0, abs(want)):
            o.failures.append("SANI %s: %.17g, numpy %.17g" % (c, got, want))
        k += 1
    for r, p, q in vean:
        theta, e = vean_energy(*r, p, q)
        if not (abs(rows[k][0] - theta) <= 1e-12 and abs(rows[k][1] - e) <= 1e-12 * max(1.0, e)):
            o.failures.append("VEAN %s: theta %.17g energy %.17g, numpy %.17g %.17g" % (r, rows[k][0], rows[k][1],
                                                                                      theta, e))
        k += 1
    return len(dani), len(sani), len(vean)


# ---- 4. The protease ----

def read_atoms(path):
    atoms = {}
    for raw in open(path, encoding="latin-1"):
        if raw.startswith(("ATOM", "HETATM")):
            key = (raw[72:76].strip() or raw[21], raw[22:27].strip(), raw[12:16].strip())
            atoms[key] = np.array([float(raw[30:38]), float(raw[38:46]), float(raw[46:54])])
    return atoms


def read_frame(path):
    pts = {}
    for line in open(path):
        m = re.match(r"do \((\w) = (\S+)\) \(segid ANI and name (\w+)\)", line)
        if m:
            pts.setdefault(m.group(3), np.zeros(3))["xyz".index(m.group(1))] = float(m.group(2))
    return pts


def read_table(path):
    """The coefficients and the restraints (segid, resid of the bond, obs, err) of a generated table."""
    text = open(path).read()
    coef = [f32(float(v)) for v in re.search(r"^coefficient (.*)$", text, re.M).group(1).split()]
    rows = re.findall(r"\(segid (\S+) and resid (\S+) and name N\) \(segid \S+ and resid \S+ and name H\)\s+(\S+) (\S+)",
                      text)
    return coef, [(s, r, float(ob), float(er)) for s, r, ob, er in rows]


def check_protease(o):
    prot = ROOT / "data" / "proteins" / "1hpv.pdb"
    atoms = read_atoms(prot)
    fr = read_frame(NMR / "1hpv_frame.inp")
    dcoef, dani = read_table(NMR / "1hpv_dani.tbl")
    scoef, sani = read_table(NMR / "1hpv_sani.tbl")
    rng = np.random.default_rng(7)
    amides = sorted({(s, r) for s, r, _, _ in dani}, key=lambda k: (k[0], int(k[1])))
    # VEAN between N-H bonds: random pairs and ranges, two classes.
    pairs = [tuple(amides[i] for i in rng.choice(len(amides), size=2, replace=False)) for _ in range(60)]
    vean = [(a, b, tuple(np.round(rng.uniform([10, 3, 100, 3], [80, 15, 170, 15]), 2))) for a, b in pairs]
    kd, ks, kv = f32(0.7), 3.0, (120.0, 35.0)  # the DANI and SANI constants are single precision
    sel = lambda s, r, n: "(segid %s and resid %s and name %s)" % (s, r, n)  # noqa: E731
    probe = [("ANI", "1", n) for n in ("OO", "Z", "X", "Y")] + \
        [(s, r, n) for s, r in amides[:3] for n in ("N", "H")]
    script = ["set echo=off message=off end",
              "topology @%s/data/forcefield/amber99sb-ildn.top end" % ROOT,
              "parameter @%s/data/forcefield/amber99sb-ildn.par end" % ROOT,
              "segment chain @%s/data/forcefield/amber99sb-ildn-chain.inp coordinates @%s end end" % (ROOT, prot),
              "coordinates @%s" % prot, "@%s" % (NMR / "1hpv_frame.inp"),
              "dani class nh potential harmonic force 0.7 @%s end" % (NMR / "1hpv_dani.tbl"),
              "sani class nh force %g @%s end" % (ks, NMR / "1hpv_sani.tbl"),
              "vean class nhnh force %g %g" % kv]
    for (s1, r1), (s2, r2), (o1, e1, o2, e2) in vean:
        script.append("  assign %s %s %s %s %g %g %g %g" % (sel(s1, r1, "H"), sel(s1, r1, "N"), sel(s2, r2, "H"),
                                                          sel(s2, r2, "N"), o1, e1, o2, e2))
    script.append("end")
    for term in ("dani", "sani", "vean"):
        script += ["flags exclude * include %s end" % term, "energy end",
                   "display E%s $%s[E25.16]" % (term, term)]
        for k, (s, r, n) in enumerate(probe):
            for axis in "xyz":
                script += ["show sum (d%s) %s" % (axis, sel(s, r, n)),
                           "display G%s%s%d $result[E25.16]" % (term, axis, k)]
    script.append("stop")
    log = o.run("\n".join(script) + "\n", "protease")

    pos = {k: v.copy() for k, v in atoms.items()}
    for n, p in fr.items():
        pos[("ANI", "1", n)] = p.copy()

    def frame_vectors(p):
        o_ = p[("ANI", "1", "OO")]
        return p[("ANI", "1", "Z")] - o_, p[("ANI", "1", "X")] - o_, p[("ANI", "1", "Y")] - o_

    def e_dani(p):
        z, x, y = frame_vectors(p)
        return sum(kd * (ratio_textbook(dcoef, z, x, y, p[(s, r, "H")] - p[(s, r, "N")]) - ob) ** 2
                   for s, r, ob, er in dani)

    def e_sani(p):
        z, x, y = frame_vectors(p)
        e = 0.0
        for s, r, ob, er in sani:
            d = sani_direct(*scoef, z, x, y, p[(s, r, "H")] - p[(s, r, "N")]) - ob
            if not er > abs(d):
                e += ks * d * d
        return e

    def e_vean(p):
        return sum(vean_energy(o1, e1, o2, e2, kv[0], kv[1], p[(s1, r1, "H")] - p[(s1, r1, "N")],
                               p[(s2, r2, "H")] - p[(s2, r2, "N")])[1]
                   for (s1, r1), (s2, r2), (o1, e1, o2, e2) in vean)

    z, x, y = frame_vectors(pos)
    inside = sum(1 for s, r, ob, er in sani
                 if er > abs(sani_direct(*scoef, z, x, y, pos[(s, r, "H")] - pos[(s, r, "N")]) - ob))
    if not 0 < inside < len(sani):
        o.failures.append("%d of the %d SANI restraints inside their wells: both kinds are needed" % (inside, len(sani)))
    for term, fn, tol in (("dani", e_dani, 1e-11), ("sani", e_sani, 1e-12), ("vean", e_vean, 1e-12)):
        want = fn(pos)
        got = o.values(log, "E" + term)
        o.close("%s energy" % term, got, [want], tol * abs(want))
        grad = []
        for key in probe:
            row = []
            for a in range(3):
                h = 1e-5
                p1 = dict(pos)
                p1[key] = pos[key].copy()
                p1[key][a] += h
                p2 = dict(pos)
                p2[key] = pos[key].copy()
                p2[key][a] -= h
                row.append((fn(p1) - fn(p2)) / (2 * h))
            grad.append(row)
        grad = np.array(grad)
        printed = np.array([[o.values(log, "G%s%s%d" % (term, axis, k))[0] for axis in "xyz"]
                            for k in range(len(probe))])
        o.close("%s gradient" % term, printed, grad, 1e-6 * max(1.0, np.abs(grad).max()))
        if np.abs(grad).max() == 0.0:
            o.failures.append("%s: no gradient on the probe atoms" % term)


def main():
    o = Oracle()
    nd, ns, nv = check_kernels(o)
    check_protease(o)
    if not o.failures:
        print("DANI %d, SANI %d, VEAN %d kernel cases; the protease's three terms" % (nd, ns, nv))
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
