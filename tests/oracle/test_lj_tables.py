#!/usr/bin/env python3
"""Lennard-Jones pair tables against numpy.

Twenty random type-based types and three atom-based slots (made between and
after them) are read by the PARAmeter statement; every pair's A, B, 1-4 A and
B and minimum-energy distances must equal the combination rule computed here
from eps and sigma (geometric mean of eps, arithmetic mean of sigma) to 1e-13
relative.  The tables are dumped by a case of the model unit tests, built
beside zeb.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
except ImportError:  # the Debian interpreter carries numpy
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_model"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)

    rng = np.random.default_rng(20240611)
    n_types, n_slots = 20, 3
    eps = rng.uniform(0.01, 0.5, n_types + n_slots)
    sig = rng.uniform(1.5, 4.5, n_types + n_slots)
    eps14 = rng.uniform(0.01, 0.5, n_types + n_slots)
    sig14 = rng.uniform(1.5, 4.5, n_types + n_slots)

    def values(k):
        return "%.17g %.17g %.17g %.17g" % (eps[k], sig[k], eps14[k], sig14[k])

    lines = ["parameter"]
    number = {}  # parameter index -> type number in the tables
    slot = 1000
    for k in range(n_types):
        lines.append(" nonbonded T%d %s" % (k, values(k)))
        number[k] = k + 1
        if k == 9:  # a slot made between the types
            s = n_types
            lines.append(" nonbonded (name S1) %s" % values(s))
            number[s] = slot
            slot -= 1
    for s in range(n_types + 1, n_types + n_slots):
        lines.append(" nonbonded (name S%d) %s" % (s - n_types + 1, values(s)))
        number[s] = slot
        slot -= 1
    lines.append("end")
    script = work / "lj.inp"
    script.write_text("\n".join(lines) + "\n")
    dump = work / "lj.dat"
    env = dict(os.environ, ZEB_LJ_INPUT=str(script), ZEB_LJ_OUTPUT=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=ParmLjOracle.DumpTables"], env=env,
                         capture_output=True, text=True)
    if run.returncode != 0 or not dump.exists():
        print(run.stdout, run.stderr)
        sys.exit("the table dump failed")

    index = {v: k for k, v in number.items()}
    f56 = 2.0 ** (-5.0 / 6.0)
    worst = 0.0
    rows = np.loadtxt(dump)
    if len(rows) != (n_types + n_slots) ** 2:
        sys.exit("expected %d pairs, got %d" % ((n_types + n_slots) ** 2, len(rows)))
    for row in rows:
        i, j = index[int(row[0])], index[int(row[1])]
        want = []
        for e, s in ((eps, sig), (eps14, sig14)):
            e_ij = np.sqrt(e[i] * e[j])
            s_ij = 0.5 * (s[i] + s[j])
            want += [4 * e_ij * s_ij ** 12, 4 * e_ij * s_ij ** 6]
        want += [(sig[i] + sig[j]) * f56, (sig14[i] + sig14[j]) * f56]
        got = [row[2], row[3], row[4], row[5], row[6], row[7]]
        for g, w in zip(got, want):
            rel = abs(g - w) / abs(w)
            worst = max(worst, rel)
            if rel > 1e-13:
                sys.exit("pair %d %d: %r against %r (relative %.3g)" % (row[0], row[1], g, w, rel))
    print("Lennard-Jones pair tables: %d pairs, largest relative difference %.3g" % (len(rows), worst))


if __name__ == "__main__":
    main()
