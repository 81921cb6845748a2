#!/usr/bin/python3
"""Scalar-coupling restraints against gemmi, mdtraj and numpy.

1. The dihedral each kernel sees (COUP's theta, ONEB's second angle and its
   first angle doubled, read back through the kernels with curves that give
   cos and sin of the angle) on random quadruples and on quadruples built at
   0, +-90 and 180 degrees and with near-collinear atoms, against
   gemmi.calculate_dihedral (1e-12 rad; 1e-7 rad within 1e-3 rad of 0 and
   180 degrees, where the arc cosine of the construction loses digits) and
   mdtraj.compute_dihedrals (which works in single precision: 2e-5 rad, more
   for near-collinear atoms).
2. The Karplus curve and the MULTiple potential against numpy on random
   arguments (1e-12 relative), and the MULTiple pieces continuous in value and
   slope at |Dc| = |Do| and |Do|/2.
3. COUP (HARMonic, SQUAre and MULTiple classes) and ONEB (both potentials) on
   backbone dihedrals of the protease: energies against numpy (1e-12
   relative) and gradients, printed by zeb, against numpy's analytic
   gradient (1e-10 relative to the largest component).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, gradient_lines, gradient_of, np  # noqa: E402

import gemmi  # noqa: E402
import mdtraj  # noqa: E402

PI_PROG = 3.1415926535898  # the program's pi of every degree conversion


def rad(deg):
    return deg * PI_PROG / 180.0


# ---- Reference dihedral and its gradient ----

def dihedral(p):
    """IUPAC dihedral of the rows of p (4 x 3), by atan2."""
    b1, b2, b3 = p[1] - p[0], p[2] - p[1], p[3] - p[2]
    n1, n2 = np.cross(b1, b2), np.cross(b2, b3)
    return np.arctan2(np.linalg.norm(b2) * np.dot(b1, n2), np.dot(n1, n2))


def dihedral_gradient(p):
    """d phi / d r of the four atoms (4 x 3), the analytic form of the normals."""
    F, G, H = p[0] - p[1], p[1] - p[2], p[3] - p[2]
    A, B = np.cross(F, G), np.cross(H, G)
    a2, b2, g = A @ A, B @ B, np.linalg.norm(G)
    gi = -g / a2 * A
    gl = g / b2 * B
    fg, hg = F @ G / (a2 * g), H @ G / (b2 * g)
    gj = -gi + fg * A - hg * B
    gk = -gl - fg * A + hg * B
    return np.array([gi, gj, gk, gl])


def check_reference_gradient(o):
    """The reference gradient itself against central differences."""
    rng = np.random.default_rng(3)
    for _ in range(5):
        p = rng.normal(size=(4, 3)) * 1.5
        num = np.zeros((4, 3))
        for a in range(4):
            for x in range(3):
                d = np.zeros((4, 3))
                d[a, x] = 1e-6
                num[a, x] = (dihedral(p + d) - dihedral(p - d)) / 2e-6
        o.close("reference dihedral gradient", dihedral_gradient(p), num, 1e-7)


# ---- 1. Dihedrals ----

def rotation(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def built(theta, rng, bend1=110.0, bend2=110.0):
    """Four points with the dihedral theta (degrees) and the given bond angles, turned at random."""
    l1, l2, l3 = rng.uniform(1.0, 1.8, size=3)
    b, c = np.zeros(3), np.array([0.0, 0.0, l2])
    t1, t2, th = np.radians(bend1), np.radians(bend2), np.radians(theta)
    a = b + l1 * np.array([np.sin(t1), 0.0, np.cos(t1)])
    d = c + l3 * np.array([np.sin(t2) * np.cos(th), np.sin(t2) * np.sin(th), -np.cos(t2)])
    pts = np.array([a, b, c, d])
    return pts @ rotation(rng).T + rng.uniform(-20, 20, size=3)


def quadruples():
    rng = np.random.default_rng(11)
    out = []  # (points, near-collinear)
    for _ in range(200):
        out.append((rng.uniform(-10, 10, size=(4, 3)), False))
    for theta in (0.0, 90.0, -90.0, 180.0, -179.999, 0.001, 60.0, -120.0):
        for _ in range(6):
            out.append((built(theta, rng), False))
    for theta in (30.0, -150.0, 179.0):
        for bends in ((179.0, 110.0), (110.0, 179.0), (1.0, 110.0), (179.0, 179.0)):
            out.append((built(theta, rng, *bends), True))
    # Exactly trans and cis along the axes: the construction is exact there.
    out.append((np.array([[1.0, 0, 0], [0, 0, 0], [0, 0, 1.5], [-1.0, 0, 1.5]]), False))
    out.append((np.array([[1.0, 0, 0], [0, 0, 0], [0, 0, 1.5], [2.0, 0, 1.5]]), False))
    out.append((np.array([[1.0, 0, 0], [0, 0, 0], [0, 0, 1.0], [0, 1.0, 1.0]]), False))
    out.append((np.array([[1.0, 0, 0], [0, 0, 0], [0, 0, 1.0], [0, -1.0, 1.0]]), False))
    # Single precision, so that every library sees the same points.
    return [(p.astype(np.float32).astype(np.float64), nc) for p, nc in out]


def wrapped(a):
    return (np.asarray(a) + np.pi) % (2 * np.pi) - np.pi


def run_dump(o, lines):
    return o.unit_dump("nmr", "CouplingsOracle.Dump", "ZEB_COUP_IN", "ZEB_COUP_OUT", lines)


def check_dihedrals(o, quads, rows):
    xyz = np.array([p for p, _ in quads], dtype=np.float32).reshape(1, -1, 3) / 10.0  # nm
    top = mdtraj.Topology()
    chain = top.add_chain()
    for _ in range(4 * len(quads)):
        top.add_atom("C", mdtraj.element.carbon, top.add_residue("X", chain))
    traj = mdtraj.Trajectory(xyz, top)
    md = mdtraj.compute_dihedrals(traj, np.arange(4 * len(quads)).reshape(-1, 4), periodic=False)[0]
    for k, ((p, near), row) in enumerate(zip(quads, rows)):
        theta, two_t1, t2 = (float(v) for v in row[1:4])
        ref = gemmi.calculate_dihedral(*(gemmi.Position(*v) for v in p))
        edge = min(abs(wrapped(ref)), np.pi - abs(wrapped(ref)))
        tol = 1e-12 if edge > 1e-3 else 1e-7
        for tag, got, want in (("COUP theta", theta, ref), ("ONEB t2", t2, ref), ("ONEB 2 t1", two_t1, 2 * ref)):
            if abs(wrapped(got - want)) > tol:
                o.failures.append("quadruple %d: %s %.17g, gemmi %.17g" % (k, tag, got, want))
        md_tol = 2e-4 if near else 2e-5
        if abs(wrapped(theta - md[k])) > md_tol:
            o.failures.append("quadruple %d: theta %.10g, mdtraj %.10g" % (k, theta, md[k]))
        if abs(wrapped(ref - dihedral(p))) > 1e-12 and edge > 1e-3:
            o.failures.append("quadruple %d: the numpy reference %.17g against gemmi %.17g" % (k, dihedral(p), ref))


# ---- 2. Karplus curve and MULTiple pieces ----

def karplus(a, b, c, x):
    cx = np.cos(x)
    return a * cx * cx + b * cx + c, -(2 * a * cx + b) * np.sin(x)


def multiple(k1, k2, j, j2, jo1, jo2):
    """E = k1 S^2 + T and its derivatives by J and J2, piece by piece."""
    S = j + j2 - jo1 - jo2
    dc, do = j - j2, jo1 - jo2
    u = abs(dc) - abs(do)
    if abs(dc) > abs(do):
        t, dt = k1 * u * u, 2 * k1 * u * np.sign(dc)
    elif abs(dc) >= abs(do) / 2:
        t, dt = k1 * k2 * u * u, 2 * k1 * k2 * u * np.sign(dc)
    else:
        t, dt = k1 * k2 * (do * do / 2 - dc * dc), -2 * k1 * k2 * dc
    return k1 * S * S + t, 2 * k1 * S + dt, 2 * k1 * S - dt


def curve_cases():
    rng = np.random.default_rng(17)
    kc = [tuple(rng.uniform(-8, 8, size=3)) + (rng.uniform(-7, 7),) for _ in range(100)]
    mc = []
    for _ in range(200):
        k1, k2 = rng.uniform(0.1, 5), rng.uniform(0.05, 2)
        jo1, jo2, j, j2 = rng.uniform(0, 12, size=4)
        mc.append((k1, k2, j, j2, jo1, jo2))
    # Both sides of the joins |Dc| = |Do| and |Do| / 2, in both signs.
    joins = []
    for _ in range(20):
        k1, k2 = rng.uniform(0.1, 5), rng.uniform(0.05, 2)
        jo1, jo2 = rng.uniform(0, 12, size=2)
        mid = rng.uniform(2, 10)
        do = abs(jo1 - jo2)
        for edge in (do, do / 2, -do / 2, -do):
            for eps in (-1e-7, 1e-7):
                dc = edge + eps
                joins.append((k1, k2, mid + dc / 2, mid - dc / 2, jo1, jo2))
    return kc, mc, joins


def check_curves(o, kc, mc, joins, rows):
    k = 0
    for a, b, c, x in kc:
        got = [float(v) for v in rows[k][1:]]
        want = karplus(a, b, c, x)
        for g, w in zip(got, want):
            if abs(g - w) > 1e-12 * max(1.0, abs(w)):
                o.failures.append("Karplus %s at %.6g: %r, numpy %r" % ((a, b, c), x, got, want))
        k += 1
    for case in mc + joins:
        got = [float(v) for v in rows[k][1:]]
        want = multiple(*case)
        for g, w in zip(got, want):
            if abs(g - w) > 1e-12 * max(1.0, abs(w)):
                o.failures.append("MULTiple %s: %r, numpy %r" % (case, got, want))
        k += 1
    base = len(kc) + len(mc)
    for p in range(0, len(joins), 2):
        lo = [float(v) for v in rows[base + p][1:]]
        hi = [float(v) for v in rows[base + p + 1][1:]]
        scale = max(1.0, abs(lo[1]), abs(lo[2]))
        if abs(lo[0] - hi[0]) > 1e-5 * scale or abs(lo[1] - hi[1]) > 1e-5 * scale or abs(lo[2] - hi[2]) > 1e-5 * scale:
            o.failures.append("MULTiple not continuous at %s: %r against %r" % (joins[p], lo, hi))


# ---- 3. Energies and gradients on the protease ----

def backbone(o):
    res = {}
    for k, a in enumerate(o.atoms):
        if a[3] in ("N", "CA", "C"):
            res.setdefault((a[0], int(a[1])), {})[a[3]] = k
    return res


def check_energies(o):
    rng = np.random.default_rng(29)
    bb = backbone(o)
    keys = sorted(bb)
    phis, psis = {}, {}
    for seg, r in keys:
        if (seg, r - 1) in bb and all(n in bb[(seg, r)] for n in ("N", "CA", "C")) and "C" in bb[(seg, r - 1)]:
            phis[(seg, r)] = [bb[(seg, r - 1)]["C"], bb[(seg, r)]["N"], bb[(seg, r)]["CA"], bb[(seg, r)]["C"]]
        if (seg, r + 1) in bb and "N" in bb[(seg, r + 1)] and all(n in bb[(seg, r)] for n in ("N", "CA", "C")):
            psis[(seg, r)] = [bb[(seg, r)]["N"], bb[(seg, r)]["CA"], bb[(seg, r)]["C"], bb[(seg, r + 1)]["N"]]
    xyz = o.xyz
    ang = lambda q: dihedral(xyz[q])  # noqa: E731
    sel = lambda q: " ".join(o.selection([a]) for a in q)  # noqa: E731
    phi_keys = [k for k in sorted(phis) if k in psis and (k[0], k[1] + 1) in phis]
    order = rng.permutation(len(phi_keys))
    picks = [phi_keys[i] for i in order]

    # COUP: (name, potential, k1, k2, (A, B, C, phase deg), restraints)
    coup = [("HARM", "harmonic", 1.5, 1.0, (6.51, -1.76, 1.60, -60.0), []),
            ("SQUA", "square", 4.0, 1.0, (6.98, -1.38, 1.72, -60.0), []),
            ("MULT", "multiple", 2.0, 0.4, (7.0, -1.4, 1.6, -65.0), [])]
    script = ["structure @1hpv.mtf end", "coor @main.pdb", "set message=off echo=off end", "coupling"]
    for name, pot, k1, k2, (a, b, c, ph), rs in coup:
        script += ["  class %s" % name, "  potential %s" % pot,
                   "  force %.4f %.4f" % (k1, k2) if pot == "multiple" else "  force %.4f" % k1,
                   "  coefficient %.4f %.4f %.4f %.4f" % (a, b, c, ph)]
    it = iter(picks)
    for name, pot, k1, k2, (a, b, c, ph), rs in coup:
        script.append("  class %s" % name)
        for n in range(25 if pot != "multiple" else 18):
            key = next(it)
            q1 = phis[key]
            j1 = karplus(a, b, c, ang(q1) + rad(ph))[0]
            if pot == "multiple":
                q2 = phis[(key[0], key[1] + 1)]
                j2 = karplus(a, b, c, ang(q2) + rad(ph))[0]
                jo1 = round(j1 + rng.normal(0, 1.2), 3)
                # Every third pair observed far apart: the inner piece.
                jo2 = round(j2 + rng.normal(0, 1.2) + (6.0 if n % 3 == 0 else 0.0), 3)
                rs.append((q1, q2, jo1, 0.5, jo2, 0.5))
                script.append("  assign %s\n    %s %.3f 0.5 %.3f 0.5" % (sel(q1), sel(q2), jo1, jo2))
            else:
                jo = round(j1 + rng.normal(0, 1.0), 3)
                err = round(rng.uniform(0.2, 1.2), 3)
                if abs(abs(j1 - jo) - err) < 1e-3:
                    err += 0.01
                rs.append((q1, None, jo, err, jo, err))
                script.append("  assign %s %.3f %.3f" % (sel(q1), jo, err))
    script.append("end")

    # ONEB: (name, k, (A, B, C, D, p1, p2, p3)), restraints with phi first and psi second.
    oneb = [("ALPH", 0.5, (140.3, 1.4, -4.1, 2.0, 138.0, 138.0, 30.0), []),
            ("BETA", 0.8, (141.0, 1.2, -3.8, 2.4, 130.0, 140.0, 25.0), [])]
    script.append("onebond")
    for name, k, cf, rs in oneb:
        script += ["  class %s" % name, "  force %.4f" % k, "  coefficient " + " ".join("%.4f" % v for v in cf)]
        for _ in range(20):
            key = next(it)
            q1, q2 = phis[key], psis[key]
            A, B, C, D, p1, p2, p3 = cf
            t1, t2 = ang(q1), ang(q2)
            j = A + B * np.sin(t2 + rad(p1)) + C * np.cos(2 * (t2 + rad(p2))) + D * np.cos(2 * (t1 + rad(p3)))
            jo = round(j + rng.normal(0, 1.5), 3)
            err = round(rng.uniform(0.3, 1.5), 3)
            if abs(abs(j - jo) - err) < 1e-3:
                err += 0.01
            rs.append((q1, q2, jo, err))
            script.append("  assign %s\n    %s %.3f %.3f" % (sel(q1), sel(q2), jo, err))
    script.append("end")

    def coup_ref():
        e, g = 0.0, np.zeros_like(xyz)
        for name, pot, k1, k2, (a, b, c, ph), rs in coup:
            for q1, q2, jo1, e1, jo2, _ in rs:
                x1 = ang(q1) + rad(ph)
                j1, s1 = karplus(a, b, c, x1)
                if pot == "harmonic":
                    d = j1 - jo1
                    e += k1 * d * d
                    g[q1] += 2 * k1 * d * s1 * dihedral_gradient(xyz[q1])
                elif pot == "square":
                    d = j1 - jo1
                    if d * d - e1 * e1 >= 0:
                        e += k1 * (d * d - e1 * e1)
                        g[q1] += 2 * k1 * d * s1 * dihedral_gradient(xyz[q1])
                else:
                    j2, s2 = karplus(a, b, c, ang(q2) + rad(ph))
                    em, dj, dj2 = multiple(k1, k2, j1, j2, jo1, jo2)
                    e += em
                    g[q1] += dj * s1 * dihedral_gradient(xyz[q1])
                    g[q2] += dj2 * s2 * dihedral_gradient(xyz[q2])
        return e, g

    def oneb_ref(square):
        e, g = 0.0, np.zeros_like(xyz)
        for name, k, (A, B, C, D, p1, p2, p3), rs in oneb:
            for q1, q2, jo, err in rs:
                t1, t2 = ang(q1), ang(q2)
                j = A + B * np.sin(t2 + rad(p1)) + C * np.cos(2 * (t2 + rad(p2))) + D * np.cos(2 * (t1 + rad(p3)))
                d = j - jo
                if square and err > abs(d):
                    continue
                e += k * d * d
                g[q1] += 2 * k * d * (-2 * D * np.sin(2 * (t1 + rad(p3)))) * dihedral_gradient(xyz[q1])
                g[q2] += 2 * k * d * (B * np.cos(t2 + rad(p1)) - 2 * C * np.sin(2 * (t2 + rad(p2)))) * \
                    dihedral_gradient(xyz[q2])
        return e, g

    probe_c = sorted({a for _, _, _, _, _, rs in coup for r in rs[:4] for q in r[:2] if q for a in q})
    probe_o = sorted({a for _, _, _, rs in oneb for r in rs[:5] for q in r[:2] for a in q})
    script += ["flags exclude * include coup end", "energy end", "display COUP $coup[E25.16]",
               gradient_lines(probe_c, "GC"),
               "flags exclude * include oneb end", "energy end", "display ONESQ $oneb[E25.16]",
               gradient_lines(probe_o, "GS"),
               "onebond potential harmonic end", "energy end", "display ONEHA $oneb[E25.16]",
               gradient_lines(probe_o, "GH"), "stop", ""]
    log = o.run("\n".join(script), "energies")

    for tag, (e, g), probe, gtag in (("COUP", coup_ref(), probe_c, "GC"), ("ONESQ", oneb_ref(True), probe_o, "GS"),
                                     ("ONEHA", oneb_ref(False), probe_o, "GH")):
        got = o.values(log, tag)
        o.close("%s energy" % tag, got, [e], 1e-12 * abs(e))
        want = g[probe]
        o.close("%s gradient" % tag, gradient_of(o, log, probe, gtag), want, 1e-10 * max(1.0, np.abs(want).max()))
    sq, ha = oneb_ref(True)[0], oneb_ref(False)[0]
    if not sq < ha:
        o.failures.append("no one-bond restraint inside its well (square %.6g, harmonic %.6g)" % (sq, ha))


def main():
    o = Oracle()
    check_reference_gradient(o)
    quads = quadruples()
    kc, mc, joins = curve_cases()
    lines = ["Q " + " ".join("%.17g" % v for v in p.ravel()) for p, _ in quads]
    lines += ["K %.17g %.17g %.17g %.17g" % c for c in kc]
    lines += ["M %.17g %.17g %.17g %.17g %.17g %.17g" % c for c in mc + joins]
    rows = run_dump(o, lines)
    if len(rows) != len(lines):
        sys.exit("%d dump rows for %d cases" % (len(rows), len(lines)))
    check_dihedrals(o, quads, rows[:len(quads)])
    check_curves(o, kc, mc, joins, rows[len(quads):])
    check_energies(o)
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
