#!/usr/bin/python3
"""Minima that scipy.optimize reaches (CG and L-BFGS-B) on the test problems
of the generic minimisers, written to scipy_minima.txt:

  problem NAME N KIND      KIND rosen or quad
  x0 N values              the start
  A N*N values             quad only: f = 1/2 x'Ax - b'x (row by row)
  b N values               quad only
  cg N values              scipy's CG minimum
  lbfgsb N values          scipy's L-BFGS-B minimum
  fmin value               the function value at the minimum (CG)
  end

  /usr/bin/python3 scipy_minima.py > scipy_minima.txt
"""
import numpy as np
from scipy.optimize import minimize, rosen, rosen_der


def quad(n, cond, seed):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    ev = np.geomspace(1.0, cond, n)
    a = (q * ev) @ q.T
    a = (a + a.T) / 2
    b = rng.standard_normal(n)
    x0 = rng.standard_normal(n) * 3
    return a, b, x0


def solve(fun, jac, x0):
    cg = minimize(fun, x0, jac=jac, method="CG", options={"gtol": 1e-12, "maxiter": 100000})
    lb = minimize(fun, x0, jac=jac, method="L-BFGS-B",
                  options={"gtol": 1e-12, "ftol": 1e-300, "maxiter": 100000, "maxfun": 100000})
    return cg, lb


def row(tag, v):
    return tag + " " + " ".join("%.17g" % t for t in np.atleast_1d(v))


def main():
    out = []
    problems = [("rosen2", np.array([-1.2, 1.0])),
                ("rosen5", np.array([1.3, 0.7, 0.8, 1.9, 1.2])),
                ("rosen10", np.array([1.3, 0.7, 0.8, 1.9, 1.2, 0.9, 1.1, 0.6, 1.4, 1.0]))]
    for name, x0 in problems:
        cg, lb = solve(rosen, rosen_der, x0)
        out += ["problem %s %d rosen" % (name, len(x0)), row("x0", x0), row("cg", cg.x), row("lbfgsb", lb.x),
                row("fmin", cg.fun), "end"]
    for name, n, cond, seed in (("quad4", 4, 10.0, 1), ("quad12", 12, 100.0, 2), ("quad30", 30, 1000.0, 3)):
        a, b, x0 = quad(n, cond, seed)
        cg, lb = solve(lambda x: 0.5 * x @ a @ x - b @ x, lambda x: a @ x - b, x0)
        out += ["problem %s %d quad" % (name, n), row("x0", x0), row("A", a.ravel()), row("b", b), row("cg", cg.x),
                row("lbfgsb", lb.x), row("fmin", cg.fun), "end"]
    print("\n".join(out))


if __name__ == "__main__":
    main()
