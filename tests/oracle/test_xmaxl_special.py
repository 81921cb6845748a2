#!/usr/bin/env python3
"""The special functions and likelihood functions of the amplitude and
intensity targets against mpmath and scipy, in one process of the xray unit
binary (XmaxlOracle.Dump):

  - the eight Chebyshev series against mpmath's 1F1(a; b; -z), 200 points
    each on [0, w), to 1e-13;
  - Kummer's U (uabx, chus) against mpmath.hyperu; the large-order
    parabolic-cylinder expansion (chu) against mpmath.pcfu; the asymptotic
    M (mfunc) against mpmath.hyp1f1; erfc against mpmath.erfc; I1/I0
    against scipy's i1e/i0e; gamma at quarters against math.gamma;
  - the four intensity integrals and their Q derivatives against mpmath's
    quadrature of the integrals themselves;
  - the expected amplitude (MLFF) against the mean of scipy.stats.rice
    (acentric) and of the folded normal (centric) across the switch points,
    and the variance (MLVF) against sigF^2 + s^2 + D^2 Fc^2 - E^2;
  - differences of the intensity target (MLI) between two model amplitudes
    against scipy.integrate.quad of the exact likelihood, on every branch
    that is not a Gaussian approximation, to 1e-7.
"""
import argparse
import math
import os
import subprocess
import sys
from pathlib import Path

import mpmath
import numpy as np
from scipy import integrate, special, stats

mpmath.mp.dps = 25

SERIES = [(-0.5, 1.0, 45.0), (0.5, 2.0, 45.0), (-0.5, 0.5, 30.0), (0.5, 1.5, 35.0),
          (0.25, 0.5, 35.0), (-0.25, 0.5, 35.0), (0.75, 1.5, 35.0), (0.25, 1.5, 35.0)]


def requests():
    r = []
    for k, (_, _, w) in enumerate(SERIES, 1):
        for i in range(200):
            r.append("cheb %d %.17g" % (k, w * i / 200.0 + (w / 400.0 if i % 2 else 0.0)))
    for x in (6.6, 8.0, 12.5, 20.0, 45.0, 200.0):
        for j in list(range(0, 60)) + [120, 249]:
            r.append("uabx %.17g 0.5 %.17g" % (j / 2.0 + 0.5, x))
            r.append("uabx %.17g 0.5 %.17g" % (j / 2.0 + 0.25, x))
    for x in (0.5, 8.0, 12.5):
        r.append("uabx 0.5 0.5 %.17g" % x)
    r.append("uabx 25.5 0.5 12.5")
    r.append("chus 3.5 0.5 9")
    for a in (249.0, 249.5, 250.0, 250.5):
        for x in (0.0, 0.01, 1.0, 2.5, 4.0):
            r.append("chu %.17g %.17g" % (a, x))
    for (a, b, _) in SERIES[4:]:
        for z in (35.0, 40.0, 60.0, 150.0, 1e4):
            r.append("mfunc %.17g %.17g %.17g" % (a, b, -z))
    for k in range(1, 405):
        r.append("mdgamm %.17g" % (k / 4.0))
    for x in list(np.linspace(-27, 27, 541)) + [0.46875, 0.46876, 4.0, 4.0000001, -0.46875, 1e-17, 26.5]:
        r.append("derfc %.17g" % x)
    for x in list(np.linspace(-60, 60, 481)) + [19.999999999, 20.0, 1e-8, 700.0]:
        r.append("similar %.17g" % x)
    for a, k, q in INTEGRAL_POINTS:
        if a > 0:
            r.append("aparg %.17g %.17g %.17g" % (a, k / math.sqrt(2), q))
            r.append("cparg %.17g %.17g %.17g" % (a, k / math.sqrt(2), q))
        else:
            r.append("anarg %.17g %.17g %.17g" % (a, k, q))
            r.append("cnarg %.17g %.17g %.17g" % (a, k, q))
    for case in AMPLITUDES:
        r.append("mlf " + " ".join("%.17g" % v for v in case))
    for pair in INTENSITY_PAIRS:
        for case in pair[1:]:
            r.append("mli " + " ".join("%.17g" % v for v in case))
    return r


# (a, g or h, Q): both signs of a, the switch at a = 4, cnarg's switch at a^2/2 = 35.
INTEGRAL_POINTS = [(a, g, q) for a in (0.3, 1.0, 3.9, 4.0, 4.1, 7.0, 15.0)
                   for g, q in ((0.0, 3.0), (0.7, 0.0), (0.5, 2.0), (1.3, 9.0))] + \
                  [(a, g, q) for a in (0.0, -0.5, -2.0, -6.0, -8.3, -8.5, -12.0)
                   for g, q in ((0.0, 3.0), (0.7, 0.0), (0.5, 2.0), (1.3, 9.0))]


def amplitude_cases():
    out = []
    s, d = 2.0, 0.8
    # acentric x = (DF/s)^2 around 45, centric z = x/2 around 30; fobs, sigF, Fc (re, im), D, sdelta, acentric, eps
    for x in (0.0, 0.3, 5.0, 44.9, 44.999999, 45.0, 45.1, 80.0, 400.0):
        f = s * math.sqrt(x) / d
        out.append((10.0, 1.5, 0.6 * f, 0.8 * f, d, s, 1, 1))
    for z in (0.0, 0.3, 5.0, 29.9, 29.999999, 30.0, 30.1, 34.9, 35.0, 80.0):
        f = s * math.sqrt(2 * z) / d
        out.append((10.0, 1.5, f, 0.0, d, s, 0, 1))
    out.append((10.0, 1.5, 3.0, 4.0, d, s, 1, 3))
    return out


AMPLITUDES = amplitude_cases()


def intensity_pairs():
    # (branch, case 1, case 2): the same data, two model amplitudes, one branch.
    P = []

    def pair(name, iobs, t, d, sd, ac, f1, f2):
        P.append((name, (iobs, t, f1, 0.0, d, sd, ac, 1), (iobs, t, 0.0, f2, d, sd, ac, 1)))

    # acentric: a = t/S - I/t, S = sd^2
    pair("aparg a<=4", 2.0, 2.0, 0.9, 1.0, 1, 1.0, 1.5)       # a = 1
    pair("aparg a>4", 0.5, 6.0, 0.9, 1.0, 1, 1.0, 1.5)        # a = 5.9
    pair("anarg", 12.0, 2.0, 0.9, 1.0, 1, 2.0, 3.0)           # a = -4
    pair("anarg a=0", 4.0, 2.0, 0.9, 1.0, 1, 1.0, 2.5)        # a = 0
    pair("cnarg a=0", 2.0, 2.0, 0.9, 1.0, 0, 1.0, 1.5)        # centric a = t/(2S) - I/t = 0
    pair("cparg a<=4", 1.0, 4.0, 0.9, 1.0, 0, 1.0, 1.5)       # a = 2 - 0.25
    pair("cparg a>4", 0.5, 12.0, 0.9, 1.0, 0, 1.0, 1.5)       # a = 6 - 0.04
    pair("cnarg z<35", 12.0, 2.0, 0.9, 1.0, 0, 2.0, 3.0)      # a = 1 - 6
    pair("cnarg z>=35", 30.0, 2.0, 0.9, 1.0, 0, 1.0, 1.5)     # a = 1 - 15
    pair("acentric no measurement error", 3.0, 0.0, 0.9, 1.0, 1, 1.0, 2.5)
    pair("centric no measurement error", 3.0, 0.0, 0.9, 1.0, 0, 1.0, 2.5)
    return P


INTENSITY_PAIRS = intensity_pairs()


def acentric_integral(a, g, q):
    f = lambda u: mpmath.exp(-u * u / 2 - a * u) * mpmath.besseli(0, 2 * mpmath.sqrt(g * q * u))
    df = lambda u: (mpmath.exp(-u * u / 2 - a * u) * mpmath.besseli(1, 2 * mpmath.sqrt(g * q * u))
                    * mpmath.sqrt(g * u / q)) if q > 0 else mpmath.exp(-u * u / 2 - a * u) * g * u
    pts = [0, max(-a, 0) + 1, max(-a, 0) + 10, mpmath.inf]
    return mpmath.quad(f, pts), mpmath.quad(df, pts)


def centric_integral(a, h, q):
    # u = v^2 removes the singularity at 0.
    f = lambda v: 2 * mpmath.exp(-v ** 4 / 2 - a * v * v) * mpmath.cosh(v * mpmath.sqrt(2 * h * q)) / mpmath.sqrt(mpmath.pi)
    df = lambda v: (2 * mpmath.exp(-v ** 4 / 2 - a * v * v) * mpmath.sinh(v * mpmath.sqrt(2 * h * q))
                    * v * mpmath.sqrt(2 * h) / (2 * mpmath.sqrt(q)) / mpmath.sqrt(mpmath.pi)) if q > 0 else \
        2 * mpmath.exp(-v ** 4 / 2 - a * v * v) * h * v * v / mpmath.sqrt(mpmath.pi)
    top = mpmath.sqrt(max(-a, 0)) + 1
    pts = [0, top, top + 3, mpmath.inf]
    return mpmath.quad(f, pts), mpmath.quad(df, pts)


def exact_minus_log(iobs, t, q, d, s2, acentric):
    """-ln of the likelihood of the observed intensity: the intensity
    distribution of the model convolved with the Gaussian measurement error."""
    m = d * d * q
    if t == 0:  # no measurement error: the intensity distribution itself
        if acentric:
            x = 2 * d * math.sqrt(iobs * q) / s2
            return (iobs + m) / s2 - x - math.log(special.i0e(x) / s2)
        y = d * math.sqrt(iobs * q) / s2
        return (iobs + m) / (2 * s2) - y - math.log(0.5 * (1 + math.exp(-2 * y)) / math.sqrt(2 * math.pi * s2 * iobs))
    if acentric:
        def p(i):
            x = 2 * d * math.sqrt(i * q) / s2
            return math.exp(-(i + m) / s2 + x - (iobs - i) ** 2 / (2 * t * t)) * special.i0e(x) / s2
        hi = max(iobs, m) + 40 * (s2 + t) + 10
        v, _ = integrate.quad(p, 0, hi, points=[iobs, m], limit=400, epsabs=0, epsrel=1e-12)
    else:
        def p(w):
            i = w * w
            y = d * math.sqrt(i * q) / s2
            c = 0.5 * (1 + math.exp(-2 * y))
            return 2 * math.exp(-(i + m) / (2 * s2) + y - (iobs - i) ** 2 / (2 * t * t)) * c / math.sqrt(2 * math.pi * s2)
        hi = math.sqrt(max(iobs, m) + 40 * (s2 + t) + 10)
        v, _ = integrate.quad(p, 0, hi, points=[math.sqrt(iobs), math.sqrt(m)], limit=400, epsabs=0, epsrel=1e-12)
    return -math.log(v)


def rel(got, want):
    return abs(got - want) / max(abs(want), 1e-300)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    unit = Path(args.zeb).resolve().parent.parent / "tests" / "zeb_unit_xray"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    inp, dump = work / "xmaxl.inp", work / "xmaxl.dat"
    inp.write_text("\n".join(requests()) + "\n")
    env = dict(os.environ, ZEB_XMAXL_INPUT=str(inp), ZEB_XMAXL_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=XmaxlOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump failed")

    bad = []
    worst = {}

    def check(name, err, tol, what):
        worst[name] = max(worst.get(name, 0.0), err)
        if not err <= tol:
            bad.append("%s: %s error %.3g > %.3g" % (name, what, err, tol))

    mli = []
    for line in dump.read_text().splitlines():
        w = line.split()
        name, v = w[0], [float(x) for x in w[1:]]
        if name == "cheb":
            k, z, got = int(v[0]), v[1], v[2]
            a, b, _ = SERIES[k - 1]
            want = float(mpmath.hyp1f1(a, b, -z))
            check("cheb%d" % k, abs(got - want) / max(1.0, abs(want)), 1e-13, "z=%g" % z)
        elif name in ("uabx", "chus"):
            a, b, x, got = v
            want = float(mpmath.hyperu(a, b, x))
            check(name, rel(got, want), 1e-11, "a=%g b=%g x=%g" % (a, b, x))
        elif name == "chu":
            a, x, got = v
            want = float(mpmath.power(2, a / 2 + 0.25) * mpmath.exp(mpmath.mpf(x) ** 2 / 4) * mpmath.pcfu(a, x))
            # the expansion's truncation grows with x: 1e-12 up to 1, 2e-11 at 4
            check(name, rel(got, want), 1e-12 if x <= 1 else 5e-11, "a=%g x=%g" % (a, x))
        elif name == "mfunc":
            a, b, z, got = v
            want = float(mpmath.hyp1f1(a, b, z))
            check(name, rel(got, want), 1e-13, "a=%g b=%g z=%g" % (a, b, z))
        elif name == "mdgamm":
            x, got = v
            check(name, rel(got, math.gamma(x)), 1e-13, "x=%g" % x)
        elif name == "derfc":
            x, got = v
            want = float(mpmath.erfc(x))
            if abs(x) >= 26.543:
                want = 0.0 if x > 0 else 2.0
                check(name, abs(got - want), 0.0, "x=%g" % x)
            else:
                check(name, rel(got, want), 1e-14, "x=%g" % x)
        elif name == "similar":
            x, got = v
            want = float(special.i1e(x) / special.i0e(x))
            check(name, abs(got - want), 2e-15, "x=%g" % x)
        elif name in ("aparg", "anarg", "cparg", "cnarg"):
            a, k, q, e, de = v
            if name[0] == "a":
                A, dA = acentric_integral(a, k * math.sqrt(2) if name == "aparg" else k, q)
            else:
                A, dA = centric_integral(a, k * math.sqrt(2) if name == "cparg" else k, q)
            if name[1] == "n":
                A, dA = A * mpmath.exp(-a * a / 2), dA * mpmath.exp(-a * a / 2)
            check(name, rel(e, float(A)), 1e-10, "a=%g k=%g q=%g" % (a, k, q))
            check(name + "'", abs(de - float(dA)) / max(abs(float(A)), 1e-300), 1e-10, "a=%g k=%g q=%g" % (a, k, q))
        elif name == "mlf":
            fobs, sigf, fr, fi, d, sd, ac, eps, t, e, var, _, _ = v
            s = sd * math.sqrt(eps)
            nu = d * math.hypot(fr, fi)
            if ac:
                want = stats.rice(nu / (s / math.sqrt(2)), scale=s / math.sqrt(2)).mean()
            else:
                want = stats.foldnorm(nu / s, scale=s).mean()
            check("MLFF", rel(e, want), 1e-10, "x=%g acentric=%d" % ((nu / s) ** 2, ac))
            check("MLVF", abs(var - (sigf ** 2 + s * s + nu * nu - e * e)) / max(1.0, var), 1e-12,
                  "x=%g" % ((nu / s) ** 2))
        elif name == "mli":
            mli.append(v)
    for k, (branch, c1, c2) in enumerate(INTENSITY_PAIRS):
        t1, t2 = mli[2 * k][8], mli[2 * k + 1][8]
        ex = []
        for c in (c1, c2):
            iobs, t, fr, fi, d, sd, ac, eps = c
            ex.append(exact_minus_log(iobs, t, fr * fr + fi * fi, d, sd * sd * eps, ac > 0))
        check("MLI", abs((t1 - t2) - (ex[0] - ex[1])), 1e-7, branch)

    for name in sorted(worst):
        print("%-8s worst %.3g" % (name, worst[name]))
    if bad:
        print("\n".join(bad[:60]))
        sys.exit("%d mismatches" % len(bad))
    print("ok")


if __name__ == "__main__":
    main()
