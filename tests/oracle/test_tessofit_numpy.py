#!/usr/bin/python3
"""The tensor and constant fits against numpy's least squares.

1. The simplex search of the tensor fit (TOLL 0, unit weights) on 3al1:
   the committed shifts and couplings (tests/data/nmr/3al1_pcs.tbl,
   3al1_rdc.tbl, made from a known tensor with noise) and shifts made here
   from another tensor around a second metal position with seeded noise.
   The cost of the kept components lies within 1 + 1e-6 of the cost of
   numpy.linalg.lstsq on the five basis functions, and C1..C5 agree with
   its solution to 1e-3 relative.
2. The tensor analysis: A1 and A2 from numpy.linalg.eigvalsh of the
   matrix of C1..C5 under the 2/3 rule, on both of its branches, 1e-9.
3. The constant fit of cross-correlated rates (geometry of
   3al1_ccr.tbl, rates from a known K with noise): K = sum o g / sum g^2
   within what the stop rule on the cost spread (1e-9) allows.
"""
import os
import re
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, np  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
NMR = ROOT / "tests" / "data" / "nmr"


def labelled(path):
    out = {}
    for line in open(path):
        if line.startswith("ATOM"):
            out[(line[72:76].strip(), line[22:27].strip(), line[12:16].strip())] = np.array(
                [float(line[30:38]), float(line[38:46]), float(line[46:54])])
    return out


ATOMS = labelled(ROOT / "data" / "proteins" / "3al1.pdb")
ATOMS.update(labelled(NMR / "3al1_tensor.pdb"))
SEL = re.compile(r"\(segid (\S+) and (?:resid (\S+) and )?name (\S+)\)")


def table(name):
    """(selections, observed value) of each restraint of a table file."""
    rows = []
    for entry in open(NMR / name).read().split("assign")[1:]:
        keys = [(g, r or "1", n) for g, r, n in SEL.findall(entry)]
        rows.append((keys, float(entry.split(")")[-1].split()[0])))
    return rows


def basis(nucleus, centre):
    d = nucleus - centre
    r = np.linalg.norm(d)
    ux, uy, uz = d / r
    return 1.5 / r ** 3 * np.array([ux * ux + uy * uy - 2 * uz * uz, ux * ux - uy * uy,
                                    4 * ux * uy, 4 * ux * uz, 4 * uy * uz])


def fit_case(mdipo, pairs, obs):
    line = "FIT %d %d " % (mdipo, len(obs)) + " ".join(
        "%.17g %.17g %.17g %.17g %.17g %.17g %.17g" % (*n, *c, o) for (n, c), o in zip(pairs, obs))
    b = np.array([basis(n, c) for n, c in pairs])
    return line, (b, np.array(obs))


def diag(c):
    c1, c2, c3, c4, c5 = c
    w = np.linalg.eigvalsh(np.array([[0, c3, c4], [c3, -c2, c5], [c4, c5, -(3 * c1 + c2) / 2]]))
    if abs(w[1] - w[0]) > float(np.float32(2 / 3)) * abs(w[2] - (w[0] + w[1]) / 2):
        return abs(w[0] - (w[1] + w[2]) / 2), abs(w[2] - w[1]), 2
    return w[2] - (w[0] + w[1]) / 2, w[1] - w[0], 1


def main():
    o = Oracle()
    rng = np.random.default_rng(5)
    lines, fits = [], []
    pcs = table("3al1_pcs.tbl")
    pairs = [(ATOMS[k[4]], ATOMS[k[0]]) for k, _ in pcs]
    fits.append(("committed shifts",) + fit_case(1, pairs, [v for _, v in pcs]))
    rdc = table("3al1_rdc.tbl")
    fits.append(("committed couplings",) + fit_case(0, [(ATOMS[k[5]], ATOMS[k[4]]) for k, _ in rdc],
                                                   [v for _, v in rdc]))
    metal = ATOMS[pcs[0][0][0]] + np.array([4.0, -3.0, 2.5])
    nuclei = [p[0] for p in pairs]
    known = np.array([-900.0, 350.0, -120.0, 40.0, 610.0])
    made = [float(basis(n, metal) @ known) + rng.normal(0, 0.02) for n in nuclei]
    fits.append(("made shifts",) + fit_case(1, [(n, metal) for n in nuclei], made))
    lines += [f[1] for f in fits]
    diags = [(-647.5, 630.2, 132.6, 572.1, -282.6), (10.0, 1.0, 0.5, 0.2, 0.1), (0.0, 30.0, 0.0, 0.0, 0.0),
             (3.0, -2.0, 1.0, 4.0, -1.5), (1.0, 0.0, 0.0, 0.0, 0.0)]
    lines += ["DIAG %.17g %.17g %.17g %.17g %.17g" % c for c in diags]
    ccr = table("3al1_ccr.tbl")
    geo = []
    for keys, _ in ccr:
        m, j, k = (ATOMS[x] for x in keys)
        dji, djk = np.linalg.norm(j - m), np.linalg.norm(j - k)
        cos = np.dot(j - k, j - m) / (dji * djk)
        geo.append((dji, djk, 3 * cos * cos - 1))
    g = np.array([a / (r ** 3 * b ** 3) for r, b, a in geo])
    rates = 250.0 * g + rng.normal(0, 0.02, len(g))
    lines.append("CCR %d " % len(geo) + " ".join("%.17g %.17g %.17g %.17g" % (*x, r) for x, r in zip(geo, rates)))

    rows = o.unit_dump("nmr", "TessofitOracle.Dump", "ZEB_TESSO_IN", "ZEB_TESSO_OUT", lines)
    fit_rows = [r for r in rows if r[0] == "FIT"]
    for (name, _, (b, y)), row in zip(fits, fit_rows):
        got = np.array([float(v) for v in row[1:6]])
        best, *_ = np.linalg.lstsq(b, y, rcond=None)
        cost, lcost = float(np.sum((b @ got - y) ** 2)), float(np.sum((b @ best - y) ** 2))
        if not cost <= lcost * (1 + 1e-6):
            o.failures.append("%s: cost %r, lstsq %r" % (name, cost, lcost))
        o.close(name + " C1..C5 (relative)", (got - best) / np.abs(best), np.zeros(5), 1e-3)
        a1, a2, _ = diag(got)
        o.close(name + " A1 -A2", [float(row[6]), float(row[7])], [a1, -a2], 1e-9 * max(1.0, abs(a1)))
    branches = set()
    for c, row in zip(diags, [r for r in rows if r[0] == "DIAG"]):
        a1, a2, branch = diag(c)
        branches.add(branch)
        o.close("diag %r" % (c,), [float(row[1]), float(row[2])], [a1, a2], 1e-9 * max(1.0, abs(a1)))
    if branches != {1, 2}:
        o.failures.append("the diag cases do not reach both branches of the 2/3 rule")
    k = [float(r[1]) for r in rows if r[0] == "CCR"]
    kls = float(np.sum(rates * g) / np.sum(g * g))
    o.close("K", k, [kls], np.sqrt(3e-9 / np.sum(g * g)))
    if len(fit_rows) != len(fits) or not k:
        o.failures.append("dump rows missing: %r" % rows)
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
