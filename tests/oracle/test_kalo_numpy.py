#!/usr/bin/python3
"""KALO ANALyse and CALIbrate against numpy and scipy, through the dump of the unit binary.

1. Fractions: a restraint with pairs at distances 2 and 4 A gives 64/65 and
   1/65 (1e-12), random ambiguous restraints the normalised r^-6 terms, and
   the fractions of a restraint sum to 1.
2. Accumulation: ACCU the running mean of the r^-6 terms, AVER the running
   mean of the distances (2 and 4 A give 3^-6), MINI the larger term, each
   for several counts.
3. Distance terms over groups of two atoms: the summed form over the four
   member pairs, the centre form between the group centres (1e-10 relative).
4. Calibration of two restraints at 2 and 3 A: volumes 1 and 1 give about
   2.21 A for both, volumes 1 and 2 about 2.37 and 2.11 A (1e-3), and the
   exact factor (2^-6 + 3^-6) / 2 or / 3 (1e-12).
5. MODE VOLU: intercept, slope and both standard errors equal
   scipy.stats.linregress on (V, S/V) (1e-10 relative), chi2 numpy's.
6. ERRS: targets 2 and 4 give errors in the ratio 1 to 4; targets equal to
   the calibration distances give 1e-5 D^2.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, np  # noqa: E402

from scipy.stats import linregress  # noqa: E402


def close(o, what, got, want, tol, rel=False):
    got, want = np.atleast_1d(np.asarray(got, float)), np.atleast_1d(np.asarray(want, float))
    scale = np.maximum(np.abs(want), 1e-300) if rel else 1.0
    err = np.max(np.abs(got - want) / scale) if got.size == want.size else np.inf
    if not err <= tol:
        o.failures.append("%s: got %s, expected %s" % (what, got, want))


def main():
    o = Oracle()
    rng = np.random.default_rng(53)
    cases, checks = [], []

    def case(line, check):
        cases.append(line)
        checks.append(check)

    # 1. fractions
    case("FRAC 2 4", lambda v: close(o, "fractions 2 and 4", v, [64 / 65, 1 / 65], 1e-12))
    for n in (3, 5):
        d = rng.uniform(2.0, 6.0, n)
        t = d ** -6.0
        case("FRAC " + " ".join("%.17g" % x for x in d),
             lambda v, t=t: (close(o, "fractions", v, t / t.sum(), 1e-12), close(o, "sum", [sum(v)], [1.0], 1e-12)))
    # 2. accumulation
    for mode in ("ACCU", "AVER", "MINI"):
        for C, od, d in ((2, 2.0, 4.0), (3, 3.1, 2.7), (1, 5.0, 2.5)):
            o6, v6 = od ** -6.0, d ** -6.0
            if C == 1:
                want = v6
            elif mode == "ACCU":
                want = (v6 + (C - 1) * o6) / C
            elif mode == "AVER":
                want = ((d + (C - 1) * od) / C) ** -6.0
            else:
                want = max(o6, v6)
            case("ACC %s %d %.17g %.17g" % (mode, C, od, d),
                 lambda v, want=want, mode=mode, C=C: close(o, "%s count %d" % (mode, C), v, [want], 1e-12, rel=True))
    case("ACC AVER 2 2 4", lambda v: close(o, "AVER of 2 and 4", v, [3.0 ** -6], 1e-12, rel=True))
    # 3. groups
    for form in ("S", "C"):
        x = rng.uniform(-3.0, 3.0, (4, 3))
        x[2:] += 4.0
        if form == "S":
            want = sum(np.linalg.norm(x[i] - x[j]) ** -6.0 for i in (0, 1) for j in (2, 3))
        else:
            want = np.linalg.norm(x[:2].mean(0) - x[2:].mean(0)) ** -6.0
        case("GRP %s %s" % (form, " ".join("%.17g" % c for c in x.ravel())),
             lambda v, want=want, form=form: close(o, "group term " + form, v, [want], 1e-10, rel=True))
    # 4. calibration
    f11 = (2.0 ** -6 + 3.0 ** -6) / 2.0
    case("CAL 2 1 3 1", lambda v: (close(o, "calibration 1 1", v, [2.21, 2.21], 1e-2),
                                   close(o, "calibration 1 1 exact", v, [f11 ** (-1 / 6)] * 2, 1e-12, rel=True)))
    f12 = (2.0 ** -6 + 3.0 ** -6) / 3.0
    case("CAL 2 1 3 2", lambda v: (close(o, "calibration 1 2", v, [2.37, 2.11], 5e-3),
                                   close(o, "calibration 1 2 exact", v, [f12 ** (-1 / 6), (2 * f12) ** (-1 / 6)], 1e-12,
                                         rel=True)))
    # 5. volume-linear fit
    n = 9
    V = rng.uniform(1e4, 1e5, n)
    S = (2e-9 + 3e-14 * V) * V * rng.uniform(0.8, 1.2, n)

    def volu(v):
        a, b, sa, sb, chi2 = v[:5]
        c = S / V
        lr = linregress(V, c)
        close(o, "VOLU slope, intercept", [b, a], [lr.slope, lr.intercept], 1e-10, rel=True)
        close(o, "VOLU errors", [sb, sa], [lr.stderr, lr.intercept_stderr], 1e-10, rel=True)
        close(o, "VOLU chi2", [chi2], [np.sum((c - lr.intercept - lr.slope * V) ** 2)], 1e-10, rel=True)
        close(o, "VOLU distances", v[5:], ((lr.intercept + lr.slope * V) * V) ** (-1 / 6), 1e-10, rel=True)

    case("VOLU %d %s" % (n, " ".join("%.17g %.17g" % p for p in zip(S, V))), volu)
    # 6. error estimates
    case("ERRS 2 2.5 4 3.5", lambda v: close(o, "ERRS ratio", [v[2] / v[0], v[3] / v[1], v[0] / v[1]], [4, 4, 1], 1e-12))
    case("ERRS 2.5 2.5 3.5 3.5", lambda v: close(o, "ERRS exact targets", v, [1e-5 * 2.5 ** 2] * 2 + [1e-5 * 3.5 ** 2] * 2,
                                                  1e-9, rel=True))

    rows = o.unit_dump("nmr", "KaloOracle.Dump", "ZEB_KALO_IN", "ZEB_KALO_OUT", cases)
    if len(rows) != len(cases):
        o.failures.append("%d rows for %d cases" % (len(rows), len(cases)))
    for row, line, check in zip(rows, cases, checks):
        if row[0] != line.split()[0]:
            o.failures.append("case %r answered by %r" % (line, row[0]))
            continue
        check([float(x) for x in row[1:]])
    sys.exit(o.finish())


if __name__ == "__main__":
    main()
