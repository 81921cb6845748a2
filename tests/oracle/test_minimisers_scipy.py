#!/usr/bin/env python3
"""zxcgr and zxlbfgs reach the minimum that scipy.optimize reaches (CG and
L-BFGS-B) on a small molecule's energy: the 13-residue peptide of
data/proteins/pept.pdb (200 atoms with hydrogens) built with AMBER99SB-ILDN,
with harmonic positional restraints of 20 kcal/mol/A^2 to its starting
positions, which remove the rigid-body freedom and the flat valleys that
would leave any minimum undetermined at 1e-6 (every minimiser stops where
the stiff bond terms no longer resolve the steps, near a gradient of
1e-5), evaluated by the system's own energy driver through the energy
server of the dynamics unit tests.  All four runs start
from the same point; the minimum points agree to 1e-6 A and the energies
to 1e-9 kcal/mol; the iterates are not compared.  Near the rounding level
of the energy the line searches stop with their own codes (zxcgr 129,
zxlbfgs "interval of uncertainty"), which is accepted.
"""
import argparse
import os
import sys

try:
    import numpy as np
    from scipy.optimize import minimize
except ImportError:  # the Debian interpreter carries numpy and scipy
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from minserver import EnergyServer, unit_binary  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    unit = unit_binary(a.zeb)
    if not os.path.exists(unit):
        sys.exit("unit test binary not found: %s" % unit)

    restraints = "\n".join(["do (refx = x) (all)", "do (refy = y) (all)", "do (refz = z) (all)",
                            "do (harmonic = 20.0) (all)", "flags include harm end"])
    srv = EnergyServer(unit, "pept", "all", restraints, os.path.join(a.work, "server.log"))
    failures = []
    try:
        fun = srv.energy
        x0 = srv.x0
        f0, _ = srv.energy(x0)
        cg = minimize(fun, x0, jac=True, method="CG", options={"gtol": 1e-9, "maxiter": 200000})
        lb = minimize(fun, x0, jac=True, method="L-BFGS-B",
                      options={"gtol": 1e-9, "ftol": 1e-300, "maxiter": 200000, "maxfun": 400000, "maxls": 50})
        print("scipy CG: f=%.12f |g|max=%.2e evaluations=%d" % (cg.fun, np.abs(cg.jac).max(), cg.nfev))
        print("scipy L-BFGS-B: f=%.12f |g|max=%.2e evaluations=%d" % (lb.fun, np.abs(lb.jac).max(), lb.nfev))

        code, calls, f_cg, x_cg = srv.cg(srv.n * 1e-20, 200000, 0.1)
        res = srv.lbfgs(6, 1e-13, 200000, 20)
        print("zxcgr: code=%d f=%.12f calls=%d" % (code, f_cg, calls))
        print("zxlbfgs: reason=%d f=%.12f evaluations=%d" % (res["reason"], res["f"], res["evaluations"]))
        f_lb, _ = srv.energy(res["xbest"])

        if code not in (0, 129):
            failures.append("zxcgr ended with code %d" % code)
        if f_lb > f0 or f_cg > f0:
            failures.append("a minimiser ended above the start")
        for label, x, f, ref in (("zxcgr/CG", x_cg, f_cg, cg), ("zxlbfgs/L-BFGS-B", res["xbest"], f_lb, lb)):
            d = np.abs(x - ref.x).max()
            print("%s: largest coordinate difference %.2e, energy difference %.2e" % (label, d, f - ref.fun))
            if d > 1e-6:
                failures.append("%s: minima differ by %.3e" % (label, d))
            if abs(f - ref.fun) > 1e-9:
                failures.append("%s: energies differ by %.3e" % (label, f - ref.fun))
        if np.abs(cg.x - lb.x).max() > 1e-6:
            failures.append("scipy's own minima differ: the problem has no unique minimum")
    finally:
        srv.close()
    for f in failures:
        print("FAILED:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
