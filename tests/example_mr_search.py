#!/usr/bin/env python3
"""The molecular-replacement road of examples/mr_search.sh as a user takes it: the data of the
whole 1hpv crystal (P6(1), the protease dimer with its inhibitor and waters; amplitudes to 4 A
with 5 % noise, an MTZ that tools/make_mr_case.py writes with gemmi) and chain A, turned and
moved off its place, as the search model.  The checkout's script runs from the user's folder,
the files given relative to it, and leaves no file in the checkout.  Checked: it ends without errors; it prints one line per rotation peak, five of them,
and a solution that is the peak whose translation peak stands highest over sigma; the placed
model lies on one of the two chains of the crystal (CA r.m.s. below 1 A, rotation error below 3
degrees, allowing the space group's operators and origin shifts) and carries the crystal of the
data (CRYST1).  Before that, the script
refuses a number of peaks that is none and data without amplitudes, without running zeb.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "oracle"))
from oracle_common import Checks, checkout_files, checkout_unchanged, oracle_args, road_folder  # noqa: E402

PEAK = re.compile(r"^rotation peak +(\d+): \( *([-\d.]+) +([-\d.]+) +([-\d.]+) \) RF +[-\d.]+, "
                  r"translation peak +([-\d.]+) sigma at \(.*\)$", re.M)
SOLUTION = re.compile(r"^solution: rotation peak +(\d+) of +(\d+), .* +([-\d.]+) sigma \(next best +([-\d.]+)\)$", re.M)
ERRORS = re.compile(r"^CA r\.m\.s\. from the truth ([\d.]+) A, rotation error ([\d.]+) degrees", re.M)
check = Checks()


def write_intensities(path):
    """An MTZ of intensities alone (P1, a few reflections)."""
    import gemmi
    import numpy as np
    m = gemmi.Mtz(with_base=True)
    m.spacegroup = gemmi.SpaceGroup("P 1")
    m.set_cell_for_all(gemmi.UnitCell(30, 30, 30, 90, 90, 90))
    m.add_dataset("i")
    m.add_column("I", "J")
    m.add_column("SIGI", "Q")
    m.set_data(np.array([[1, 0, 0, 100, 5], [0, 1, 0, 80, 4], [0, 0, 1, 60, 3]], np.float32))
    m.write_to_file(str(path))


def main():
    zeb, root, work = oracle_args()
    user = road_folder(work, "mr")
    tool = str(root / "tools" / "make_mr_case.py")
    made = subprocess.run(["/usr/bin/python3", tool, "make", str(root / "tests" / "data" / "pdb" / "1hpv.pdb"), "A",
                           str(user / "1hpv"), "--dmin", "4"], capture_output=True, text=True)
    check(made.returncode == 0, "make_mr_case.py make: " + made.stdout + made.stderr)

    env = dict(os.environ, ZEB=zeb, ZEB_HELPLIB=str(root / "help"))
    # Refusals, each before zeb runs: a number of peaks that is none, data without amplitudes.
    write_intensities(user / "iobs.mtz")
    road = ["sh", str(root / "examples" / "mr_search.sh")]
    before = checkout_files(root)
    for args, status, message in ((["1hpv_model.pdb", "1hpv.mtz", "0"], 2, "NPEAKS must be a whole number"),
                                  (["1hpv_model.pdb", "iobs.mtz"], 1, "gives no amplitudes (FOBS)")):
        r = subprocess.run(road + args, cwd=user, env=env, capture_output=True, text=True, timeout=120)
        check(r.returncode == status and message in r.stderr and not (user / "mr_search.log").exists(),
              "mr_search.sh %s: status %d, %s" % (" ".join(args), r.returncode, r.stderr.strip()))

    r = subprocess.run(road + ["1hpv_model.pdb", "1hpv.mtz"], cwd=user, env=env, capture_output=True, text=True,
                       timeout=600)
    out = r.stdout + r.stderr
    check(r.returncode == 0, "the script ended with status %d" % r.returncode)
    checkout_unchanged(check, root, before)
    logfile = user / "mr_search.log"
    log = logfile.read_text() if logfile.exists() else ""
    bad = [l for l in log.splitlines() if "-ERR" in l or "error encountered" in l]
    check(not bad, "errors in mr_search.log: %s" % bad[:3])

    peaks = [(int(m.group(1)), float(m.group(5))) for m in PEAK.finditer(out)]
    check([k for k, _ in peaks] == [1, 2, 3, 4, 5], "rotation peak lines %s" % [k for k, _ in peaks])
    sol = SOLUTION.search(out)
    check(sol is not None, "no solution line")
    if sol and peaks:
        best = max(peaks, key=lambda p: p[1])
        others = [s for k, s in peaks if k != best[0]]
        check(int(sol.group(1)) == best[0] and int(sol.group(2)) == len(peaks),
              "the solution is peak %s of %s, the highest is %d of %d" % (sol.group(1), sol.group(2), best[0], len(peaks)))
        check(abs(float(sol.group(3)) - best[1]) < 0.01 and abs(float(sol.group(4)) - max(others)) < 0.01,
              "the solution's heights %s and %s, the peaks' %s" % (sol.group(3), sol.group(4), peaks))

    placed = user / "mr_placed.pdb"
    check(placed.exists(), "no placed model")
    if placed.exists():
        cryst1 = [l for l in placed.read_text().splitlines() if l.startswith("CRYST1")]
        check(len(cryst1) == 1 and cryst1[0].split()[1:4] == ["63.400", "63.400", "83.800"] and "P 61" in cryst1[0],
              "the placed model's crystal: %s" % cryst1)
        e = subprocess.run(["/usr/bin/python3", tool, "errors", str(placed), str(user / "1hpv_truth.pdb")],
                           capture_output=True, text=True)
        m = ERRORS.search(e.stdout)
        check(m is not None, "make_mr_case.py errors: " + e.stdout + e.stderr)
        if m:
            check(float(m.group(1)) < 1.0 and float(m.group(2)) < 3.0, e.stdout.strip())
            print(e.stdout.strip())
    if check.failures:
        print(out[-6000:])
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
