#!/usr/bin/python3
"""The multidimensional NOE potentials HIGH and 3DPO against numpy, in one zeb run.

Every case is a store of its own (one or two HIGH groups, or one 3DPO pair) on
atoms of its own; zeb prints $NOE and the gradient of the case's atoms after
ENERgy.  The reference is written from the potentials' formulas: HIGH's box
and band terms with the scale L and the factor s of the nearer range, and
3DPO's geometric-mean distance between bounds from an intensity.  Its
gradient comes from forward-mode dual numbers over all coordinates.  Each
case names the branches it must reach, so that a change of the fixture cannot
quietly stop testing one.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_noe_energy as dual  # noqa: E402
from restraint_common import Oracle, gradient_lines, gradient_of, np  # noqa: E402
from test_noe_energy import Dual, centre, dmax, dsqrt, vnorm2, vsub  # noqa: E402

FLOOR = 1e-10
SQRT2 = 1.4142135623730951
BRANCHES = set()


def h(x):
    return x * x if x.v < 0.1 else 0.2 * (x - 0.1) + 0.01


def hf(x):
    """h of a plain number."""
    return x * x if x < 0.1 else 0.01 + 0.2 * (x - 0.1)


def hf_slope(x):
    return 2.0 * x if x < 0.1 else 0.2


def g(r, a, b):
    if r.v > b:
        return h(r - b)
    if r.v < a:
        return h(a - r)
    return Dual(0.0)


def scale_and_factor(P, Q, ncou, bhig):
    """L and s of one member pair: they depend on the bounds only."""
    aP, bP, cP = P["d"], P["dm"], P["dp"]
    aQ, bQ, cQ = Q["d"], Q["dm"], Q["dp"]
    z = abs(bQ - bP) + 0.1
    if bQ > bP:
        m, n = bQ + 0.1 - bP, (cP / SQRT2 if cP > 0 else 0.0)
    else:
        m, n = bP + 0.1 - bQ, (abs(cQ) / SQRT2 if cQ < 0 else 0.0)
    band = None
    if cP > 0 and cQ > 0 and cP * SQRT2 >= 0.2:
        band = (max(0.0, (aQ - bP) / 2), cP / SQRT2)
    elif cP < 0 and cQ < 0 and abs(cQ) * SQRT2 >= 0.2:
        band = (max(0.0, (aP - bQ) / 2), abs(cQ) / SQRT2)
    if band is None:
        BRANCHES.add("not banded")
        return np.sqrt(z / (0.2 * (0.4 * (m - 0.1) + 2 * n * n + 0.04))), 1.0
    BRANCHES.add("banded")
    beta, omega = band
    L = 2 * np.sqrt(bhig) / (ncou * (2 * hf(beta) + hf(omega)))
    u1, u2, u3, u4, u5 = L * hf(m), L * hf_slope(m), L * hf(n), 0.01 * L, 0.2 * L
    K = u5 * (u1 + u3) + u4 * u2
    s = (np.sqrt(K * K - 4 * u4 * u5 * (u2 * (u1 + u3) - z)) - K) / (2 * u4 * u5)
    if not s > 0:
        BRANCHES.add("s floored")
        s = 0.0001
    return L, s


def high_energy(X, case):
    members, cls = case["members"], case["cls"]
    ncou = cls["ncou"]
    r = [dmax(dsqrt(vnorm2(vsub(centre(X, m["i"]), centre(X, m["j"])))), FLOOR) for m in members]
    SA, SB = Dual(0.0), Dual(0.0)
    for k in range(ncou // 2):
        P, Q = members[2 * k], members[2 * k + 1]
        r1, r2 = r[2 * k], r[2 * k + 1]
        aP, bP, cP = P["d"], P["dm"], P["dp"]
        aQ, bQ, cQ = Q["d"], Q["dm"], Q["dp"]
        t = {"A1": g(r1, aP, bP), "A2": g(r2, aQ, bQ), "B1": g(r1, aQ, bQ), "B2": g(r2, aP, bP)}
        zero = Dual(0.0)
        if r1.v + cP > r2.v:
            t["DA"] = h((r1 + cP - r2) * (1 / SQRT2))
        elif r2.v > r1.v + cQ:
            t["DA"] = h((r2 - cQ - r1) * (1 / SQRT2))
        else:
            t["DA"] = zero
        if r1.v - cQ > r2.v:
            t["DB"] = h((r1 - cQ - r2) * (1 / SQRT2))
        elif r2.v > r1.v - cP:
            t["DB"] = h((r2 + cP - r1) * (1 / SQRT2))
        else:
            t["DB"] = zero
        L, s = scale_and_factor(P, Q, ncou, cls["bhig"])
        scaled = []
        if aP > r1.v and aQ > r1.v:
            scaled.append("B1" if aP >= aQ else "A1")
            BRANCHES.add("r1 below both, " + scaled[-1])
        elif r1.v > bP and r1.v > bQ:
            scaled.append("B1" if bQ >= bP else "A1")
            BRANCHES.add("r1 above both, " + scaled[-1])
        if aP > r2.v and aQ > r2.v:
            scaled.append("A2" if aP >= aQ else "B2")
            BRANCHES.add("r2 below both, " + scaled[-1])
        elif r2.v > bP and r2.v > bQ:
            scaled.append("A2" if bQ >= bP else "B2")
            BRANCHES.add("r2 above both, " + scaled[-1])
        if (r2.v > r1.v + abs(cQ) and r2.v > r1.v + abs(cP)) or (r1.v > r2.v + abs(cQ) and r1.v > r2.v + abs(cP)):
            scaled.append("DB" if t["DA"].v >= t["DB"].v else "DA")
            BRANCHES.add("band, " + scaled[-1])
        for name in scaled:
            t[name] = t[name] * s
        SA = SA + L * (t["A1"] + t["A2"] + 1.5 * t["DA"])
        SB = SB + L * (t["B1"] + t["B2"] + 1.5 * t["DB"])
        case.setdefault("L", []).append(L)
    return cls["scal"] * members[0]["w"] * SA * SB


def dpo_distance(X, m, aver):
    if aver == "CENT":
        return dmax(dsqrt(vnorm2(vsub(centre(X, m["i"]), centre(X, m["j"])))), FLOOR)
    S, N = Dual(0.0), 0
    for a in m["i"]:
        for b in m["j"]:
            S = S + vnorm2(vsub(X[a], X[b])) ** -3.0
            N += 1
    return (N / S) ** (1.0 / 6.0)


def dpo_energy(X, case):
    first, second = case["members"]
    cls = case["cls"]
    X_cal = cls["rswi"]
    d, dm, dp = first["d"], first["dm"], first["dp"]
    if dm >= d:
        BRANCHES.add("lower error lowered")
        dm = d / 10
    upper = ((d - dm) * X_cal) ** (-1.0 / 12)
    lower = (X_cal * (d + dp)) ** (-1.0 / 12)
    r1, r2 = dpo_distance(X, first, cls["aver"]), dpo_distance(X, second, cls["aver"])
    rho = dsqrt(r1 * r2)
    case["rho"], case["r"] = rho.v, (r1.v, r2.v)
    if rho.v > upper:
        BRANCHES.add("rho above")
        delta = rho - upper
    elif rho.v < lower:
        BRANCHES.add("rho below")
        delta = rho - lower
    else:
        BRANCHES.add("rho inside")
        delta = Dual(0.0)
    return cls["scal"] * first["w"] * delta * delta


class Fixture:
    """Atoms placed case by case; every set a small cluster around a point."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.xyz = []
        self.origin = 0.0

    def member(self, r, ni=1, nj=1, spread=0.25, direction=None):
        """An i-set of ni atoms and a j-set of nj atoms with centres about r apart."""
        base = np.array([self.origin, 0.0, 0.0])
        self.origin += 30.0
        u = direction if direction is not None else self.rng.normal(size=3)
        u = u / np.linalg.norm(u)
        out = []
        for n, centre_at in ((ni, base), (nj, base + r * u)):
            offs = self.rng.uniform(-spread, spread, size=(n, 3)) if n > 1 else np.zeros((1, 3))
            offs -= offs.mean(axis=0)
            idx = []
            for o in offs:
                idx.append(len(self.xyz))
                self.xyz.append(np.round(centre_at + o, 3))
            out.append(idx)
        return out


def centre_distance(xyz, m):
    return float(np.linalg.norm(xyz[m["i"]].mean(axis=0) - xyz[m["j"]].mean(axis=0)))


def main():
    o = Oracle()
    fx = Fixture(4242)
    cases = []

    def high(name, layout, ncou=2, bhig=0.7, scal=1.3, need=()):
        """layout: per member (r, ni, nj, bounds(r1, r2) -> (a, b, c)) built after the atoms are placed."""
        members = []
        for r, ni, nj, _ in layout:
            i, j = fx.member(r, ni, nj)
            members.append(dict(i=i, j=j))
        cases.append(dict(name=name, pote="HIGH", members=members, layout=layout, need=set(need),
                          cls=dict(ncou=ncou, bhig=bhig, scal=scal, aver="CENT")))

    def dpo(name, r1, r2, sizes, aver, bounds, rswi=1e-6, scal=2.0, need=(), direction=None):
        members = []
        for r, (ni, nj) in zip((r1, r2), sizes):
            i, j = fx.member(r, ni, nj, direction=direction)
            members.append(dict(i=i, j=j))
        cases.append(dict(name=name, pote="3DPO", members=members, bounds=bounds, need=set(need),
                          cls=dict(rswi=rswi, scal=scal, aver=aver)))

    # Bounds are set from the distances the rounded coordinates give: a member
    # is (r, ni, nj, f) with f(r1, r2) -> (lower, upper, band) of its range.
    B = lambda lo, up, c: (lambda r1, r2: (lo(r1, r2), up(r1, r2), c))  # noqa: E731
    band = (0.3, 0.9)
    high("arrangement A satisfied", [
        (4.0, 1, 1, B(lambda r1, r2: r1 - 0.5, lambda r1, r2: r1 + 0.5, band[0])),
        (4.6, 2, 1, B(lambda r1, r2: r2 - 0.5, lambda r1, r2: r2 + 0.5, band[1]))], need=["zero"])
    high("arrangement B satisfied (swapped)", [
        (4.6, 1, 2, B(lambda r1, r2: r2 - 0.3, lambda r1, r2: r2 + 0.3, band[0])),
        (4.0, 1, 1, B(lambda r1, r2: r1 - 0.3, lambda r1, r2: r1 + 0.3, band[1]))], need=["zero"])
    # Not banded, equal upper bounds, no negative band: L = sqrt(12.5).
    high("not banded, L = sqrt 12.5", [
        (3.0, 1, 1, B(lambda r1, r2: 4.0, lambda r1, r2: 5.0, 0.05)),
        (6.5, 1, 1, B(lambda r1, r2: 4.5, lambda r1, r2: 5.0, 0.6))], need=["not banded", "L sqrt 12.5"])
    high("not banded, upper bounds apart", [
        (3.0, 2, 2, B(lambda r1, r2: 3.5, lambda r1, r2: 4.2, -0.4)),
        (5.5, 1, 3, B(lambda r1, r2: 4.0, lambda r1, r2: 4.8, 0.1))], need=["not banded"])
    # Banded: r1 below both lower bounds, the nearer range first P then Q.
    high("r1 below both, aP >= aQ", [
        (3.0, 1, 1, B(lambda r1, r2: r1 + 0.8, lambda r1, r2: r1 + 1.6, 0.3)),
        (4.1, 1, 1, B(lambda r1, r2: r1 + 0.4, lambda r1, r2: r1 + 1.9, 0.9))],
         need=["banded", "r1 below both, B1"])
    high("r1 below both, aP < aQ", [
        (3.0, 2, 1, B(lambda r1, r2: r1 + 0.4, lambda r1, r2: r1 + 1.6, 0.3)),
        (4.1, 1, 1, B(lambda r1, r2: r1 + 0.8, lambda r1, r2: r1 + 1.9, 0.9))],
         need=["banded", "r1 below both, A1"])
    high("r1 above both, bQ >= bP", [
        (6.0, 1, 1, B(lambda r1, r2: r1 - 2.0, lambda r1, r2: r1 - 1.2, 0.25)),
        (5.5, 1, 2, B(lambda r1, r2: r1 - 1.8, lambda r1, r2: r1 - 0.5, 0.7))],
         need=["banded", "r1 above both, B1"])
    high("r1 above both, bQ < bP", [
        (6.0, 1, 1, B(lambda r1, r2: r1 - 2.0, lambda r1, r2: r1 - 0.5, 0.25)),
        (5.5, 1, 1, B(lambda r1, r2: r1 - 1.8, lambda r1, r2: r1 - 1.2, 0.7))],
         need=["banded", "r1 above both, A1"])
    high("r2 below both, aP >= aQ", [
        (4.5, 1, 1, B(lambda r1, r2: r2 + 0.9, lambda r1, r2: r2 + 1.7, 0.3)),
        (2.5, 3, 1, B(lambda r1, r2: r2 + 0.5, lambda r1, r2: r2 + 2.1, 1.2))],
         need=["banded", "r2 below both, A2"])
    high("r2 below both, aP < aQ", [
        (4.5, 1, 1, B(lambda r1, r2: r2 + 0.5, lambda r1, r2: r2 + 1.7, 0.3)),
        (2.5, 1, 1, B(lambda r1, r2: r2 + 0.9, lambda r1, r2: r2 + 2.1, 1.2))],
         need=["banded", "r2 below both, B2"])
    high("r2 above both, bQ >= bP", [
        (3.5, 1, 1, B(lambda r1, r2: r2 - 2.5, lambda r1, r2: r2 - 1.5, 0.2)),
        (6.5, 2, 2, B(lambda r1, r2: r2 - 2.2, lambda r1, r2: r2 - 0.6, 0.8))],
         need=["banded", "r2 above both, A2"])
    high("r2 above both, bQ < bP", [
        (3.5, 1, 1, B(lambda r1, r2: r2 - 2.5, lambda r1, r2: r2 - 0.6, 0.2)),
        (6.5, 1, 1, B(lambda r1, r2: r2 - 2.2, lambda r1, r2: r2 - 1.5, 0.8))],
         need=["banded", "r2 above both, B2"])
    high("band, r2 far beyond r1", [
        (3.0, 1, 1, B(lambda r1, r2: r1 - 0.2, lambda r1, r2: r1 + 0.4, 0.3)),
        (6.0, 1, 1, B(lambda r1, r2: r2 - 0.3, lambda r1, r2: r2 + 0.2, 0.6))],
         need=["banded", "band, DA"])
    high("band, r1 far beyond r2", [
        (6.0, 1, 2, B(lambda r1, r2: r1 - 0.2, lambda r1, r2: r1 + 0.4, 0.3)),
        (3.0, 1, 1, B(lambda r1, r2: r2 - 0.3, lambda r1, r2: r2 + 0.2, 0.6))],
         need=["banded", "band, DB"])
    high("negative band", [
        (5.0, 1, 1, B(lambda r1, r2: r1 - 1.0, lambda r1, r2: r1 - 0.4, -0.9)),
        (3.2, 1, 1, B(lambda r1, r2: r2 + 0.3, lambda r1, r2: r2 + 1.0, -0.3))], need=["banded"])
    high("four members, two pairs, first weight only", [
        (3.0, 1, 1, B(lambda r1, r2: r1 + 0.6, lambda r1, r2: r1 + 1.4, 0.35)),
        (4.4, 2, 1, B(lambda r1, r2: r1 + 0.2, lambda r1, r2: r1 + 2.0, 1.0)),
        (5.8, 1, 1, B(lambda r1, r2: r1 - 2.0, lambda r1, r2: r1 - 1.0, 0.1)),
        (3.9, 1, 2, B(lambda r1, r2: r2 - 0.2, lambda r1, r2: r2 + 0.9, 0.5))], ncou=4, bhig=0.35, scal=0.8)

    # 3DPO with X = RSWItch 1e-6: distances of about 3 A sit near the bounds
    # (d - d-)^(-1/12) and (d + d+)^(-1/12) of values near 1.9.
    dpo("R-6, too far", 3.4, 3.9, [(2, 2), (1, 3)], "R-6", lambda rho: (2.5, 0.6, 0.4), need=["rho above"])
    dpo("R-6, too close", 2.3, 2.6, [(3, 1), (2, 2)], "R-6", lambda rho: (1.9, 0.4, 0.3), need=["rho below"])
    dpo("centres, too far", 3.6, 3.3, [(2, 1), (1, 2)], "CENT", lambda rho: (2.2, 0.3, 0.2), need=["rho above"])
    dpo("centres, inside", 3.0, 3.1, [(1, 2), (2, 1)], "CENT",
        lambda rho: (rho ** -12 * 1e6 + 0.1, 0.5, 0.5), need=["rho inside", "zero"])
    dpo("equal single-atom distances: rho = r", 2.8, 2.8, [(1, 1), (1, 1)], "R-6", lambda rho: (1.2, 0.3, 0.2),
        need=["rho below", "rho is r"], direction=np.array([1.0, 0.0, 0.0]))
    dpo("lower error at least d", 3.1, 2.9, [(1, 1), (2, 1)], "R-6", lambda rho: (2.5, 3.0, 0.3),
        need=["lower error lowered", "rho above"])

    # Bounds from the placed atoms, then the reference.
    xyz = np.array(fx.xyz)
    for c in cases:
        ms = c["members"]
        if c["pote"] == "HIGH":
            for k in range(0, len(ms), 2):
                r1, r2 = centre_distance(xyz, ms[k]), centre_distance(xyz, ms[k + 1])
                for m, (_, _, _, f) in zip(ms[k:k + 2], c["layout"][k:k + 2]):
                    m["d"], m["dm"], m["dp"] = (round(v, 6) for v in f(r1, r2))
            for k, m in enumerate(ms):
                m["w"] = [1.7, 0.4, 2.5, 0.9][k]
        else:
            # rho from the rounded coordinates, with the R-6 or centre distances
            dual.NATOM = len(xyz)
            X = [[Dual(v) for v in row] for row in xyz]
            r = [dpo_distance(X, m, c["cls"]["aver"]).v for m in ms]
            d, dm, dp = c["bounds"](np.sqrt(r[0] * r[1]))
            ms[0].update(d=round(d, 6), dm=round(dm, 6), dp=round(dp, 6), w=1.4)
            ms[1].update(d=3.0, dm=0.5, dp=0.5, w=7.0)
    with open(os.path.join(o.work, "atoms.pdb"), "w") as fh:
        for k, p in enumerate(xyz):
            fh.write("ATOM  %5d  H%-2d MUL  %4d    %8.3f%8.3f%8.3f  1.00  0.00      M    H\n" % (
                k % 99999 + 1, k % 4 + 1, k // 4 + 1, p[0], p[1], p[2]))
        fh.write("END\n")
    subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "coor",
                                                 "make_mtf.py"),
                    os.path.join(o.work, "atoms.pdb"), os.path.join(o.work, "atoms.mtf")], check=True)

    def sel(atoms):
        return "(" + " or ".join("id %d" % (a + 1) for a in atoms) + ")"

    script = ["structure @atoms.mtf end", "coor @atoms.pdb", "flags exclude * include noe end",
              "set message=off echo=off end"]
    for k, c in enumerate(cases):
        cls = c["cls"]
        lines = ["noe reset end", "noe", "  class mult", "  potential mult %s" % c["pote"].lower(),
                 "  scale mult %r" % cls["scal"]]
        if c["pote"] == "HIGH":
            lines += ["  averaging mult centre", "  ncount mult %d" % cls["ncou"], "  bhight mult %r" % cls["bhig"]]
        else:
            lines += ["  averaging mult %s" % ("centre" if cls["aver"] == "CENT" else "r-6"),
                      "  rswitch mult %r" % cls["rswi"]]
        for m in c["members"]:
            lines.append("  assign %s %s %.6f %.6f %.6f weight %r" % (sel(m["i"]), sel(m["j"]), m["d"], m["dm"],
                                                                      m["dp"], m["w"]))
        lines.append("end")
        script += lines
        # Twice for 3DPO: the first evaluation lowers the stored error.
        script += ["energy end"] * (2 if c["pote"] == "3DPO" else 1)
        script.append("display E%d $noe[E25.16]" % k)
        atoms = sorted({a for m in c["members"] for a in m["i"] + m["j"]})
        c["atoms"] = atoms
        script.append(gradient_lines(atoms, tag="G%d_" % k))
    script.append("stop\n")
    log = o.run("\n".join(script))

    dual.NATOM = len(xyz)
    for k, c in enumerate(cases):
        X = dual.coords(xyz)
        BRANCHES.clear()
        E = high_energy(X, c) if c["pote"] == "HIGH" else dpo_energy(X, c)
        if E.v == 0.0:
            BRANCHES.add("zero")
        if any(abs(L - np.sqrt(12.5)) < 1e-12 for L in c.get("L", [])):
            BRANCHES.add("L sqrt 12.5")
        if "rho" in c and abs(c["r"][0] - c["r"][1]) < 1e-12 and abs(c["rho"] - c["r"][0]) < 1e-12:
            BRANCHES.add("rho is r")
        if not c["need"] <= BRANCHES:
            o.failures.append("%s: the case misses %s" % (c["name"], sorted(c["need"] - BRANCHES)))
        if E.v == 0.0 and "zero" not in c["need"]:
            o.failures.append("%s: no energy, the case tests nothing" % c["name"])
        got = o.values(log, "E%d" % k)
        if not got or abs(got[0] - E.v) > 1e-12 * max(abs(E.v), 1.0):
            o.failures.append("%s: energy %r, want %r" % (c["name"], got, E.v))
        want = E.g.reshape(-1, 3)[c["atoms"]]
        grad = gradient_of(o, log, c["atoms"], tag="G%d_" % k)
        err = np.max(np.abs(grad - want))
        if err > 1e-10 * max(1.0, np.abs(want).max()):
            o.failures.append("%s: gradient off by %.3g\n got  %s\n want %s" % (c["name"], err, grad, want))
    print("%d cases compared" % len(cases))
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
