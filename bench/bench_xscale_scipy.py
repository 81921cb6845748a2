#!/usr/bin/python3
"""What a user would run instead of MULTiscale in bench_xscale.cpp: the same
200,000 reflections of the 80 x 100 x 120 A, beta = 105 cell, the target
F1 = 3 exp(-q1/4) |F2 + 0.6 exp(-q2/4) F3| with 2 % noise, and the same model
(two anisotropic sets, B12 and B23 held at 0 by the monoclinic cell, the overall
scale folded into their K) fitted by scipy.optimize.least_squares with its
analytic Jacobian.

  /usr/bin/python3 bench/bench_xscale_scipy.py [repeats]
"""
import sys

import numpy as np
from scipy.optimize import least_squares

from peer_common import best_run

N = 200000


def data():
    a, b, c, be = 80.0, 100.0, 120.0, np.radians(105.0)
    G = np.array([[a * a, 0, a * c * np.cos(be)], [0, b * b, 0], [a * c * np.cos(be), 0, c * c]])
    Gs = np.linalg.inv(G)
    h, k, l = np.meshgrid(np.arange(-40, 41), np.arange(0, 51), np.arange(-60, 61), indexing="ij")
    H = np.stack([h.ravel(), k.ravel(), l.ravel()], axis=1).astype(float)
    s2 = np.einsum("ij,jk,ik->i", H, Gs, H)
    H, s2 = H[(s2 > 1 / 400) & (s2 < 0.25)][:N], s2[(s2 > 1 / 400) & (s2 < 0.25)][:N]
    star = np.sqrt(np.diag(Gs))
    x, y, z = H[:, 0] * star[0], H[:, 1] * star[1], H[:, 2] * star[2]
    rad = np.pi / 180
    f2 = 100 * np.exp(-5 * s2) * (1 + 0.3 * np.cos(37 * H[:, 0] * rad)) * np.exp(1j * (11 * H[:, 1] + 30 * H[:, 2]) * rad)
    f3 = 60 * np.exp(-3 * s2) * (1 + 0.5 * np.sin(23 * H[:, 1] * rad)) * np.exp(1j * (7 * H[:, 0] - 13 * H[:, 2]) * rad)
    quad = lambda t: t[0] * x * x + t[1] * y * y + t[2] * z * z + 2 * t[3] * x * z
    f1 = 3 * np.exp(-quad((12, 8, 5, 3)) / 4) * np.abs(f2 + 0.6 * np.exp(-quad((4, 6, 2, 1)) / 4) * f3)
    f1 *= 1 + 0.02 * np.sin(1000 * np.arange(len(f1)))
    return f1, f2, f3, (x * x, y * y, z * z, 2 * x * z)


def fit(f1, f2, f3, terms):
    T = np.array(terms)  # 4 x N: the free tensor elements B11 B22 B33 B13

    def model(p):
        e2 = p[0] * np.exp(-0.25 * (p[1:5] @ T))
        e3 = p[5] * np.exp(-0.25 * (p[6:10] @ T))
        return e2, e3, e2 * f2 + e3 * f3

    def residual(p):
        return f1 - np.abs(model(p)[2])

    def jacobian(p):
        e2, e3, fc = model(p)
        afc = np.maximum(np.abs(fc), 1e-30)
        g2 = (f2.real * fc.real + f2.imag * fc.imag) / afc
        g3 = (f3.real * fc.real + f3.imag * fc.imag) / afc
        cols = [g2 * e2 / p[0]] + [-0.25 * t * e2 * g2 for t in T] + [g3 * e3 / p[5]] + [-0.25 * t * e3 * g3 for t in T]
        return -np.array(cols).T

    p0 = np.array([1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0])
    return least_squares(residual, p0, jac=jacobian, method="lm")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    f1, f2, f3, terms = data()
    ms, res = best_run(lambda: fit(f1, f2, f3, terms), repeats)
    r = res.fun
    print("scipy least_squares (lm), %d reflections, 10 parameters, %d evaluations, T=%.6g: %.1f ms"
          % (len(f1), res.nfev, np.sum(r * r) / np.sum(f1 * f1), ms))


if __name__ == "__main__":
    main()
