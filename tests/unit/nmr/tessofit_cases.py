#!/usr/bin/python3
"""Writes the table of Hermitian 3 x 3 cases and numpy's eigenvalues that
test_tessofit.cpp holds (run it and paste its output there)."""
import numpy as np

rng = np.random.default_rng(11)
cases = []
def add(name, h):
    cases.append((name, h))
a = rng.normal(size=(3, 3)) * 100
add("random", (a + a.T) / 2)
add("near axial", np.diag([-1.0, -1.0 + 1e-9, 2.0]) + 1e-7 * (lambda m: m + m.T)(rng.normal(size=(3, 3))))
add("near degenerate", np.diag([5.0, 5.0 + 1e-12, 5.0 - 1e-12]))
add("diagonal", np.diag([3.5, -7.25, 0.0]))
b = rng.normal(size=(3, 3)) + 1j * rng.normal(size=(3, 3))
add("complex", (b + b.conj().T) / 2)
for name, h in cases:
    w = np.linalg.eigvalsh(h)
    re_ = ", ".join("%.17g" % v for v in h.real.T.ravel())
    im_ = ", ".join("%.17g" % v for v in h.imag.T.ravel())
    print('    {"%s", {%s},\n     {%s},\n     {%s}},' % (name, re_, im_, ", ".join("%.17g" % v for v in w)))
