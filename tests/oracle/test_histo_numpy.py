#!/usr/bin/env python3
"""The expected density histograms of HISTogram against numpy (one run of
the unit binary's dump):
- the six model parameters at resolutions across both tables equal
  numpy.polyfit of degree N - 1 through the table's points, evaluated with
  numpy.polyval, to 1e-12 (table 1, a cubic, from 2.2 A up; table 2, a
  quartic, below);
- the percentages equal the model curve recomputed with numpy: the Gaussian,
  the cubic joint solved as a linear system from its conditions (value at
  R1 and R2, slope at R2, and the slope condition of each range), the tail,
  at the slot centres RHOMIN + (i - 0.5) SLOT, normalised to 100.
"""
import os
import sys

try:
    import numpy as np
except ImportError:
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle  # noqa: E402

T1 = np.array([[4.5, 0.119, 0.065, 0.396, 0.167, 0.845, 1.25],
               [3.5, 0.036, 0.071, 0.378, 0.098, 1.2, 1.52],
               [2.8, -0.028, 0.084, 0.322, 0.059, 1.243, 1.93],
               [2.2, -0.042, 0.114, 0.225, 0.122, 1.283, 2.73]])
T2 = np.array([[2.2, -0.035, 0.121, 0.23, 0.275, 1.382, 2.73],
               [1.8, -0.022, 0.134, 0.139, 0.395, 1.54, 3.64],
               [1.4, 0.01, 0.142, 0.074, 0.535, 1.843, 5.5],
               [1.1, 0.011, 0.211, 0.039, 0.375, 1.382, 8.09],
               [0.9, 0.029, 0.176, 0.02, 0.356, 1.463, 11.45]])


def params(hres):
    t = T1 if hres >= 2.2 else T2
    return [np.polyval(np.polyfit(t[:, 0], t[:, k], len(t) - 1), hres) for k in range(1, 7)]


def percentages(hres, mbins, slot, rhomin, p):
    rm, s2, ra, r1, r2, r0 = p
    g1 = np.exp(-(r1 - rm) ** 2 / s2)
    s = np.sqrt(np.log(r0 / r2))
    p2 = ra / r2 * s
    d2 = -(s + 0.5 / s) * ra / r2 ** 2
    # p(x) = a x^3 + b x^2 + c x + e: p(r1) = g1, p(r2) = p2, p'(r2) = d2, and the fourth condition
    # of the range (A fixed by its closed form, which the other three conditions leave free)
    d, q = r1 - r2, (g1 - p2) / (r1 - r2)
    if hres >= 2.2:
        a = (d2 - 0.5 * g1 * (r1 - rm) / s2 - 2 * q) / d ** 2
    else:
        a = (d2 + 2 * q - np.sqrt(3 * d2 * (4 * q - d2))) / (2 * d ** 2)
    m = np.array([[r1 ** 2, r1, 1], [r2 ** 2, r2, 1], [2 * r2, 1, 0]])
    b, c, e = np.linalg.solve(m, [g1 - a * r1 ** 3, p2 - a * r2 ** 3, d2 - 3 * a * r2 ** 2])
    x = (np.arange(1, mbins + 1) - 0.5) * slot + rhomin
    g = np.exp(-(x - rm) ** 2 / s2)
    with np.errstate(invalid="ignore", divide="ignore"):
        tail = ra / x * np.sqrt(np.log(r0 / x))
    h = np.where(x < r1, g, np.where(x < r2, (g + ((a * x + b) * x + c) * x + e) / 2,
                                     np.where(x < r0, (g + tail) / 2, 0.0)))
    return h * 100 / h.sum()


def main():
    o = Oracle()
    cases = [(4.5, 10, 0.2, -0.5), (4.0, 50, 0.05, -0.6), (3.0, 10, 0.2, -0.5), (2.5, 100, 0.03, -1.0),
             (2.2, 60, 0.05, -0.5), (2.1999, 60, 0.05, -0.5), (1.5, 10, 0.2, -0.5), (1.2, 200, 0.05, -0.8),
             (0.9, 300, 0.05, -0.5)]
    rows = o.unit_dump("maps", "HistoDump.*", "ZEB_HISTO_CASES", "ZEB_HISTO_DUMP",
                       ["%r %d %r %r" % c for c in cases])
    if len(rows) != len(cases):
        sys.exit("%d rows for %d cases" % (len(rows), len(cases)))
    for (hres, mbins, slot, rhomin), row in zip(cases, rows):
        got = np.array([float(v) for v in row])
        p = params(hres)
        dp = np.abs(got[:6] - p).max()
        if dp > 1e-12:
            o.failures.append("HRES %g: parameters differ from polyfit by %g" % (hres, dp))
        dh = np.abs(got[6:] - percentages(hres, mbins, slot, rhomin, p)).max()
        if len(got) != 6 + mbins or dh > 1e-9:
            o.failures.append("HRES %g: percentages differ by %g" % (hres, dh))
    print("%d resolutions against numpy" % len(cases))
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
