#!/usr/bin/python3
"""Energy evaluations that L-BFGS needs to bring a protein's r.m.s. gradient
to 0.1 kcal/mol/A: zxlbfgs (as MINImize LBFGs runs it: 6 pairs, at most 10
evaluations per line search) beside scipy's L-BFGS-B on the same energy and
gradient, served by the dynamics unit-test binary.

  tools/count_lbfgs_evaluations.py BUILD_DIR [PROTEIN] [RMS]

PROTEIN is one of data/proteins built with AMBER99SB-ILDN (default 1hpv:
the HIV-1 protease dimer with hydrogens and its crystal waters, 3368 atoms,
every atom free; non-bonded cut-off 12 A, shifted electrostatics, switched
van der Waals).  Both runs start from the
fixture's coordinates and count evaluations up to the first whose r.m.s.
gradient over the free coordinates is at most RMS (default 0.1).
"""
import os
import sys
import time

import numpy as np
from scipy.optimize import minimize

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
from minserver import EnergyServer  # noqa: E402


class Reached(Exception):
    pass


def scipy_count(srv, m, target):
    count = [0]

    def fun(x):
        f, g = srv.energy(x)
        count[0] += 1
        if np.sqrt(np.mean(g * g)) <= target:
            raise Reached()
        return f, g

    t = time.time()
    try:
        minimize(fun, srv.x0, jac=True, method="L-BFGS-B",
                 options={"maxcor": m, "gtol": 0.0, "ftol": 0.0, "maxiter": 1000000, "maxfun": 1000000})
        return -count[0], time.time() - t  # stopped without reaching the target
    except Reached:
        return count[0], time.time() - t


def main():
    build = sys.argv[1]
    stem = sys.argv[2] if len(sys.argv) > 2 else "1hpv"
    target = float(sys.argv[3]) if len(sys.argv) > 3 else 0.1
    unit = os.path.join(build, "tests", "zeb_unit_dynamics")
    srv = EnergyServer(unit, stem, "all", "", os.devnull)
    f0, g0 = srv.energy(srv.x0)
    print("%s: %d free coordinates, start E=%.3f kcal/mol, r.m.s. gradient %.3f; target %.3f" %
          (stem, srv.n, f0, np.sqrt(np.mean(g0 * g0)), target))
    rows = []
    for m, max_eval in ((6, 10), (10, 20)):
        t = time.time()
        r = srv.lbfgs(m, 0.0, 1000000, max_eval, target)
        rows.append(("zxlbfgs m=%d MAXFev=%d" % (m, max_eval), r["evaluations_to_rms"], time.time() - t))
    for m in (6, 10):
        n, dt = scipy_count(srv, m, target)
        rows.append(("scipy L-BFGS-B maxcor=%d" % m, n, dt))
    srv.close()
    for name, n, dt in rows:
        print("  %-28s %7s evaluations  (%.1f s)" % (name, n if n > 0 else "not reached", dt))


if __name__ == "__main__":
    main()
