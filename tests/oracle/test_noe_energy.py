#!/usr/bin/python3
"""The NOE energy term against numpy, one zeb run over 40 atoms in two segments.

Every case sets up classes and restraints with the NOE statement, evaluates the
energy and prints $NOE and the gradient of every atom.  The reference below is
written from the restraint formulas alone: the effective distance of each
averaging (R-6, R-3, SUM with monomers, centres), the OR combination, the time
average held at its stored value, the ensemble weights and the class
potentials (BIHA, SQUA, SOFT, SYMM).  Its gradient is not derived by hand: the
same formulas run on forward-mode dual numbers that carry the derivative with
respect to all 120 coordinates.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import gradient_lines, np  # noqa: E402

NATOM = 40
KBOLTZ = 0.001987191
FLOOR = 1e-10


class Dual:
    """A value with its gradient over the coordinates (length 3 NATOM)."""
    __slots__ = ("v", "g")

    def __init__(self, v, g=None):
        self.v = float(v)
        self.g = np.zeros(3 * NATOM) if g is None else g

    @staticmethod
    def lift(x):
        return x if isinstance(x, Dual) else Dual(x)

    def __add__(self, o):
        o = Dual.lift(o)
        return Dual(self.v + o.v, self.g + o.g)
    __radd__ = __add__

    def __sub__(self, o):
        o = Dual.lift(o)
        return Dual(self.v - o.v, self.g - o.g)

    def __rsub__(self, o):
        return Dual.lift(o) - self

    def __neg__(self):
        return Dual(-self.v, -self.g)

    def __mul__(self, o):
        o = Dual.lift(o)
        return Dual(self.v * o.v, self.g * o.v + o.g * self.v)
    __rmul__ = __mul__

    def __truediv__(self, o):
        o = Dual.lift(o)
        return Dual(self.v / o.v, (self.g * o.v - o.g * self.v) / (o.v * o.v))

    def __rtruediv__(self, o):
        return Dual.lift(o) / self

    def __pow__(self, p):
        assert not isinstance(p, Dual)
        return Dual(self.v ** p, p * self.v ** (p - 1) * self.g)


def dsqrt(x):
    return x ** 0.5


def dabs(x):
    return -x if x.v < 0 else x


def dmax(x, c):
    return x if x.v > c else Dual(c)


def coords(xyz):
    """The coordinates as duals, atom k's x, y, z seeded with unit derivatives."""
    out = []
    for k in range(NATOM):
        row = []
        for c in range(3):
            g = np.zeros(3 * NATOM)
            g[3 * k + c] = 1.0
            row.append(Dual(xyz[k, c], g))
        out.append(row)
    return out


def vsub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def vnorm2(v):
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]


def centre(X, atoms):
    n = float(len(atoms))
    return [sum((X[a][c] for a in atoms[1:]), X[atoms[0]][c]) / n for c in range(3)]


class Settings(dict):
    """Class settings with the defaults of a new class."""
    DEFAULTS = dict(aver="R-6", pote="BIHA", mono=1, scal=1.0, sqco=1.0, rswi=10.0, mrsw=10.0, avex=6.0, orex=6.0,
                    sqex=2, soex=2, msoe=2, sqof=0.0, sqmo=0.0, asym=0.0, masy=0.0, tave=None)

    def __init__(self, **kw):
        super().__init__(Settings.DEFAULTS)
        self.update(kw)


def pair_distance(st, X, iset, jset, cls, ens):
    """(R_p, used) of one selection pair by the class averaging."""
    aver = cls["aver"]
    if aver == "CENT":
        d = vsub(centre(X, iset), centre(X, jset))
        return dmax(dsqrt(vnorm2(d)), FLOOR), True
    n = {"R-6": 6.0, "R-3": 3.0, "SUM": cls["avex"]}[aver]
    W, S = 0.0, Dual(0.0)
    for a in iset:
        for b in jset:
            w = ens(a, b)
            if w < 0:
                continue
            r2 = dmax(vnorm2(vsub(X[a], X[b])), FLOOR)
            W += w
            S = S + w * r2 ** (-n / 2.0)
    if S.v == 0.0:
        return None, False
    top = float(cls["mono"]) if aver == "SUM" else W
    return dmax((top / S) ** (1.0 / n), FLOOR), True


def restraint_distance(st, X, r, cls, ens):
    pairs = r["pairs"]
    if len(pairs) == 1 and len(pairs[0][0]) == 1 and len(pairs[0][1]) == 1:
        a, b = pairs[0][0][0], pairs[0][1][0]
        return dsqrt(dmax(vnorm2(vsub(X[a], X[b])), FLOOR))
    rp = [pair_distance(st, X, i, j, cls, ens) for i, j in pairs]
    rp = [p for p, used in rp if used]
    if not rp:
        return None
    if len(pairs) == 1:
        return rp[0]
    m = cls["orex"]
    return dmax(sum((p ** (-m) for p in rp[1:]), rp[0] ** (-m)) ** (-1.0 / m), FLOOR)


def ipow_abs(d, q):
    return dabs(d) ** q if q != 0 else Dual(1.0)


def well(st, cls, R, r):
    up = max(0.0, r["dp"] - cls["sqof"])
    lo = max(0.0, r["dm"] - cls["sqmo"])
    x = R - r["d"]
    delta = Dual(0.0)
    if x.v - up > 0:
        delta = x - up
    elif x.v + lo < 0:
        delta = x + lo
    k = min(r["w"] * cls["scal"] * cls["sqco"], st["ceil"])
    return delta, k


BRANCHES = set()  # (potential, side) met by the reference, so that each case shows what it covers


def potential(st, cls, R, r):
    pote = cls["pote"]
    if pote == "BIHA":
        BRANCHES.add((pote, "above" if R.v > r["d"] else "below"))
        err = r["dp"] if R.v > r["d"] else r["dm"]
        k = st["ceil"] if err == 0 else min(abs(KBOLTZ / 2 * st["temp"] * cls["scal"] * r["w"] / err ** 2), st["ceil"])
        return k * (R - r["d"]) ** 2
    delta, k = well(st, cls, R, r)
    q = cls["sqex"]
    side = "above" if delta.v > 0 else ("below" if delta.v < 0 else "inside")
    if pote == "SQUA":
        BRANCHES.add((pote, side))
        return k * ipow_abs(delta, q)
    if pote == "SOFT":
        sp, sm = cls["rswi"], cls["mrsw"]
        BRANCHES.add((pote, "upper wall" if delta.v > sp else ("lower wall" if delta.v < -sm else side)))
        if delta.v > sp:
            p, A = cls["soex"], cls["asym"]
            B = (A / p) * sp ** (1 + p) - (q / p) * sp ** (q + p)
            return k * (A * (delta - sp * (1 + 1.0 / p)) + sp ** q * (1 + q / p) + B * delta ** (-p))
        if delta.v < -sm:
            u = -delta
            p, A = cls["msoe"], cls["masy"]
            B = (q / p) * sm ** (q + p) + (A / p) * sm ** (1 + p)
            return k * (A * (sm * (1 + 1.0 / p) - u) + sm ** q * (1 + q / p) - B * u ** (-p))
        return k * ipow_abs(delta, q)
    raise ValueError(pote)


def symm_distance(X, r):
    """The distance of a SYMM restraint's first pair: atoms or set centres."""
    i, j = r["pairs"][0]
    if len(i) == 1 and len(j) == 1:
        v = vsub(X[i[0]], X[j[0]])
    else:
        v = vsub(centre(X, i), centre(X, j))
    return dmax(dsqrt(vnorm2(v)), FLOOR)


def symm_energy(st, X, r1, r2, cls):
    D = symm_distance(X, r1) - symm_distance(X, r2)
    delta, k = well(st, cls, D, r1)
    q, s = cls["sqex"], cls["rswi"]
    BRANCHES.add(("SYMM", "wall" if abs(delta.v) > s else "well"))
    if abs(delta.v) <= s:
        return k * ipow_abs(delta, q)
    u = dabs(delta)
    p, A = cls["soex"], cls["asym"]
    B = (A / p) * s ** (1 + p) - (q / p) * s ** (q + p)
    return k * (A * (u - s * (1 + 1.0 / p)) + s ** q * (1 + q / p) + B * u ** (-p))


def reference(st, xyz, occ, segid):
    """Energy and gradient of the working set."""
    X = coords(xyz)

    def ens(a, b):
        if not st["ensemble"]:
            return 1.0
        same = segid[a] == segid[b] or any({segid[a], segid[b]} == {s1, s2} for s1, s2 in st["dimer"])
        v = min(occ[a], occ[b]) if same else -1.0
        return v if st["occupancy"] or v < 0 else 1.0

    E = Dual(0.0)
    rs = st["restraints"]
    k = 0
    while k < len(rs):
        r = rs[k]
        cls = st["classes"][r["cls"]]
        test = r["cv"] == st["cv"]
        if cls["pote"] == "SYMM":
            if not test:
                E = E + symm_energy(st, X, r, rs[k + 1], cls)
            k += 2
            continue
        k += 1
        if test:
            continue
        R = restraint_distance(st, X, r, cls, ens)
        if R is None:
            continue
        if cls["tave"]:
            # Held (STAT) at the target distance that ASSIgn stores.
            tau, expo = cls["tave"]
            R = (np.exp(-1.0 / tau) * r["d"] ** (-expo) + R ** (-expo) / tau) ** (-1.0 / expo)
        E = E + potential(st, cls, R, r)
    return E.v, E.g.reshape(NATOM, 3)


def selection(atoms):
    return "(" + " or ".join("id %d" % (a + 1) for a in atoms) + ")"


KEYWORDS = dict(mono="monomers", scal="scale", sqco="sqconstant", rswi="rswitch", mrsw="mrswitch",
                avex="avexponent", orex="orexponent", sqex="sqexponent", soex="soexponent", msoe="msoe",
                sqof="sqoffset", sqmo="sqmo", asym="asymptote", masy="masy")


def script_of(st):
    out = ["noe reset end", "noe", "  temperature %.6f ceiling %.6f" % (st["temp"], st["ceil"])]
    if st["ensemble"]:
        out.append("  ensemble on occupancy=%s %s end" % (
            "true" if st["occupancy"] else "false", " ".join("dimer %s %s" % d for d in st["dimer"])))
    for name, cls in st["classes"].items():
        out.append("  class %s" % name)
        out.append("  averaging %s %s potential %s %s" % (name, cls["aver"], name, cls["pote"]))
        for key, word in KEYWORDS.items():
            out.append("  %s %s %r" % (word, name, cls[key]))
        if cls["tave"]:
            tau, expo = cls["tave"]
            out.append("  taverage %s tau %d exponent %d force constant reset constant stat end" % (name, tau, expo))
        for r in st["restraints"]:
            if r["cls"] != name:
                continue
            (i, j), rest = r["pairs"][0], r["pairs"][1:]
            line = "  assign %s %s %.6f %.6f %.6f weight %.6f" % (selection(i), selection(j), r["d"], r["dm"],
                                                                   r["dp"], r["w"])
            if r["cv"] != -1:
                line += " cv %d" % r["cv"]
            for i2, j2 in rest:
                line += "\n    or %s %s" % (selection(i2), selection(j2))
            out.append(line)
    out.append("end")
    # Apart: after an ASSIgn the word CV would be that restraint's partition.
    out.append("noe cv %d end" % st["cv"])
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    os.makedirs(a.work)

    rng = np.random.default_rng(1301)
    xyz = np.round(rng.uniform(0.0, 9.0, size=(NATOM, 3)), 3)
    occ = np.round(rng.uniform(0.2, 1.0, size=NATOM), 2)
    segid = ["A"] * 20 + ["B"] * 20
    with open(os.path.join(a.work, "atoms.pdb"), "w") as fh:
        for k in range(NATOM):
            fh.write("ATOM  %5d  H%-2d NOE  %4d    %8.3f%8.3f%8.3f%6.2f  0.00      %-4s H\n" % (
                k + 1, k % 4 + 1, k // 4 + 1, xyz[k, 0], xyz[k, 1], xyz[k, 2], occ[k], segid[k]))
        fh.write("END\n")
    subprocess.run([sys.executable, os.path.join(a.root, "tests", "data", "coor", "make_mtf.py"),
                    os.path.join(a.work, "atoms.pdb"), os.path.join(a.work, "atoms.mtf")], check=True)

    # Restraints over both segments: single atoms, groups, OR pairs, sets across
    # the segments (the ensemble test) and an even count for SYMM.
    shapes = [
        [([0], [7])],
        [([1, 2, 3], [10, 11])],
        [([4, 5], [12]), ([4], [13, 14, 15])],
        [([6, 8, 9], [25, 26])],
        [([16, 17, 30], [18, 19])],
        [([20], [33]), ([21, 22], [34])],
        [([23, 24, 27], [28, 29, 31, 32])],
        [([35], [38, 39]), ([36, 37], [38]), ([35], [36])],
    ]

    def distances(st):
        """Each restraint's R at the start coordinates, from the reference itself."""
        X = coords(xyz)
        out = []
        for r in st["restraints"]:
            cls = st["classes"][r["cls"]]
            ens = lambda p, q: 1.0  # noqa: E731
            R = symm_distance(X, r) if cls["pote"] == "SYMM" else restraint_distance(st, X, r, cls, ens)
            out.append(R.v if R else 3.0)
        return out

    def case(classes, offsets, errors=(0.4, 0.6), weights=None, cv=-999, cvs=None, assign=None, **store):
        st = dict(temp=300.0, ceil=30.0, ensemble=False, occupancy=False, dimer=[], cv=cv, classes=classes)
        st.update(store)
        names = list(classes)
        rs = []
        for k, pairs in enumerate(shapes):
            cls = names[k % len(names)] if assign is None else assign[k]
            rs.append(dict(cls=cls, pairs=pairs, d=0.0, dm=errors[0], dp=errors[1],
                           w=1.0 if weights is None else weights[k], cv=-1 if cvs is None else cvs[k]))
        st["restraints"] = rs
        R = distances(st)
        for k, (r, f) in enumerate(zip(rs, offsets)):
            r["d"] = round(R[k] + f, 6)
            if classes[r["cls"]]["pote"] == "SYMM" and k % 2 == 0:
                # The pair's difference of distances is the restrained value.
                r["d"] = round(R[k] - R[k + 1] + f / 2, 6)
        return st

    up_down = [0.8, -0.9, 1.1, -0.7, 0.5, -1.2, 0.9, -0.6]
    cases = {
        "R-6 BIHA both sides": case({"A": Settings(aver="R-6")}, up_down),
        "R-3, temperature, scale": case({"A": Settings(aver="R-3", scal=2.5)}, up_down, temp=250.0),
        "SUM over 2 monomers": case({"A": Settings(aver="SUM", mono=2, avex=6.0)}, up_down),
        "SUM, own exponent, OR the same": case({"A": Settings(aver="SUM", mono=3, avex=4.0, orex=4.0)}, up_down),
        "centres": case({"A": Settings(aver="CENT")}, up_down),
        "OR exponent 3, ceiling": case({"A": Settings(aver="R-6", orex=3.0)}, up_down, errors=(0.05, 0.08),
                                       ceil=4.0),
        "SQUA q=1": case({"A": Settings(pote="SQUA", sqco=3.0, sqex=1, sqof=0.1, sqmo=0.2)}, up_down),
        "SQUA q=2": case({"A": Settings(pote="SQUA", sqco=3.0, sqex=2, sqof=0.1, sqmo=0.2)}, up_down),
        "SQUA q=3": case({"A": Settings(pote="SQUA", sqco=3.0, sqex=3, sqof=0.5, sqmo=0.1)}, up_down),
        "SOFT both walls": case({"A": Settings(pote="SOFT", sqco=2.0, rswi=0.3, mrsw=0.25, soex=1, msoe=2,
                                               asym=0.4, masy=-0.6)}, up_down),
        "SOFT cubic": case({"A": Settings(pote="SOFT", sqco=2.0, sqex=3, rswi=0.2, mrsw=0.35, soex=2, msoe=3,
                                          asym=1.5, masy=0.5)}, up_down),
        "SYMM": case({"A": Settings(pote="SYMM", sqco=5.0, rswi=0.4, soex=2, asym=0.3)}, up_down, errors=(0.05, 0.08)),
        "ensemble, DIMEr, occupancy": case({"A": Settings(aver="R-6"), "B": Settings(aver="SUM", mono=2)}, up_down,
                                            ensemble=True, occupancy=True, dimer=[("A", "B")]),
        "ensemble without DIMEr": case({"A": Settings(aver="R-3")}, up_down, ensemble=True),
        "weights, two classes, test set": case(
            {"A": Settings(pote="SQUA", sqco=4.0), "B": Settings()}, up_down,
            weights=[1.0, 2.0, 0.5, 3.0, 1.5, 0.25, 1.0, 4.0], cvs=[1, 2, 1, 3, 2, 1, 2, 3], cv=2),
        "time average held": case({"A": Settings(aver="R-6", tave=(3, 3)),
                                   "B": Settings(aver="R-3", scal=1.5, tave=(2, 6))}, up_down),
    }
    script = ["structure @atoms.mtf end", "coor @atoms.pdb", "flags exclude * include noe end",
              "set message=off echo=off end"]
    for k, st in enumerate(cases.values()):
        script.append(script_of(st))
        script.append("energy end")
        script.append("display E%d $noe[E25.16]" % k)
        script.append(gradient_lines(range(NATOM), tag="G%d_" % k))
    script.append("stop\n")
    path = os.path.join(a.work, "run.inp")
    with open(path, "w") as fh:
        fh.write("\n".join(script))
    with open(path, "rb") as fin:
        p = subprocess.run([os.path.abspath(a.zeb)], stdin=fin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           cwd=a.work, timeout=600)
    log = p.stdout.decode("latin-1")
    with open(os.path.join(a.work, "run.log"), "w") as fh:
        fh.write(log)
    failures = []
    if p.returncode != 0 or "-ERR" in log or "error encountered" in log:
        failures.append("zeb reported errors (status %d): %s/run.log" % (p.returncode, a.work))
    values = {}
    for line in log.split("\n"):
        f = line.split()
        if len(f) == 2 and f[0][0] in "EG":
            try:
                values[f[0]] = float(f[1])
            except ValueError:
                pass
    for k, (name, st) in enumerate(cases.items()):
        e, g = reference(st, xyz, occ, segid)
        if name == "SOFT both walls":
            need = {("SOFT", "upper wall"), ("SOFT", "lower wall")}
        elif name.startswith("SQUA"):
            need = {("SQUA", "above"), ("SQUA", "below")}
        elif name == "SYMM":
            need = {("SYMM", "wall"), ("SYMM", "well")}
        elif name.startswith("R-6 BIHA"):
            need = {("BIHA", "above"), ("BIHA", "below")}
        else:
            need = set()
        if not need <= BRANCHES:
            failures.append("%s: the restraints miss %s" % (name, sorted(need - BRANCHES)))
        BRANCHES.clear()
        got = values.get("E%d" % k)
        if got is None or abs(got - e) > 1e-12 * max(abs(e), 1e-300):
            failures.append("%s: energy %r, want %r" % (name, got, e))
        if e == 0.0:
            failures.append("%s: no energy, the case tests nothing" % name)
        gz = np.array([[values.get("G%d_%s%d" % (k, c, j), np.nan) for c in "XYZ"] for j in range(NATOM)])
        err = np.nanmax(np.abs(gz - g)) if not np.isnan(gz).any() else np.inf
        if err > 1e-10 * max(1.0, np.abs(g).max()):
            failures.append("%s: gradient off by %.3g" % (name, err))
    for f in failures:
        print("FAIL:", f)
    print("%d cases compared" % len(cases))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
