#!/usr/bin/env python3
"""STATistics COMPlete against python3-cctbx.

For four space groups (one of them anomalous) zeb generates the unique set
between 30 and 2.2 A, deletes about a tenth of it at random, and reports
COMPlete over eight bins between 24.3 and 2.37 A (limits on no shell).  The
written reflections are assigned to the same equal-volume bins; in every
bin the completeness must be observed / complete, the complete count being
that of cctbx's complete_set between the same limits in that bin.  The bins'
counts are compared exactly, the fractions to the six digits of $symbols.
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
    from cctbx import crystal, miller, sgtbx
except ImportError:  # the Debian interpreter carries cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

GROUPS = [
    ("P 21 21 21", (31.0, 37.0, 43.0, 90.0, 90.0, 90.0), False),
    ("P 43 21 2", (37.0, 37.0, 43.0, 90.0, 90.0, 90.0), False),
    ("P 31 2 1", (37.0, 37.0, 43.0, 90.0, 90.0, 120.0), False),
    ("P 1 21 1", (31.0, 37.0, 43.0, 90.0, 101.0, 90.0), True),
]
LOW, HIGH, NBINS = 24.3, 2.37, 8


def script(group, cell, anomalous):
    ops = " ".join("symmetry=(%s)" % op.as_xyz() for op in sgtbx.space_group_info(group).group())
    a, b, c, al, be, ga = cell
    return f"""set message=normal echo=off seed=2718 end
xray
  a={a} b={b} c={c} alpha={al} beta={be} gamma={ga}
  {ops}
  anomalous={"true" if anomalous else "false"}
  declare name=fr domain=reciprocal type=real end
  generate 30.0 2.2
  do (fr = random) (all)
  delete selection=( fr < 0.1 ) end
  write reflection fr output=kept.hkl end
  bins={NBINS} binresolution={LOW} {HIGH}
  statistics complete end
{"".join(f"  display bin {k} $statistics.{k}.nref $statistics.{k}.value{chr(10)}" for k in range(1, NBINS + 1))}end
stop
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    lo, hi = 1 / LOW - 1e-10, 1 / HIGH + 1e-10
    shell = np.cbrt(hi**3 + np.arange(NBINS + 1) * (lo**3 - hi**3) / NBINS) ** 2
    shell[0] += 1e-10
    shell[NBINS] -= 1e-10
    failures = []
    for group, cell, anomalous in GROUPS:
        for f in work.glob("kept.hkl*"):
            f.unlink()
        run = subprocess.run([a.zeb], input=script(group, cell, anomalous), capture_output=True, text=True,
                             cwd=work, timeout=120)
        said = {int(m.group(1)): (int(m.group(2)), float(m.group(3)))
                for m in re.finditer(r"^bin (\d+) (\d+) (\S+)$", run.stdout, re.M)}
        if run.returncode != 0 or len(said) != NBINS:
            failures.append("%s: zeb failed\n%s" % (group, run.stdout[-2000:]))
            continue
        sym = crystal.symmetry(unit_cell=cell, space_group_symbol=group)
        uc = sym.unit_cell()
        kept = [tuple(int(x) for x in l.split()[1:4]) for l in open(work / "kept.hkl") if l.startswith(" INDE")]
        complete = miller.build_set(sym, anomalous_flag=anomalous, d_min=HIGH, d_max=LOW)

        def bins(indices):
            s2 = np.array([uc.d_star_sq(i) for i in indices])
            b = np.zeros(len(s2), int)
            for k in range(NBINS, 0, -1):
                b[(s2 <= shell[k - 1]) & (s2 >= shell[k])] = k
            return np.bincount(b, minlength=NBINS + 1)

        observed, possible = bins(kept), bins(list(complete.indices()))
        for k in range(1, NBINS + 1):
            nref, value = said[k]
            want = observed[k] / possible[k] if possible[k] else 0.0
            if nref != observed[k] or abs(value - want) > 5e-6 * max(want, 1e-3):
                failures.append("%s bin %d: %d reflections, COMPlete %r; cctbx %d of %d = %r"
                                % (group, k, nref, value, observed[k], possible[k], want))
        if observed[1:].sum() == possible[1:].sum():
            failures.append("%s: nothing is missing" % group)
    if failures:
        sys.exit("\n".join(failures))
    print("COMPlete agrees with cctbx's complete set in %d space groups" % len(GROUPS))


if __name__ == "__main__":
    main()
