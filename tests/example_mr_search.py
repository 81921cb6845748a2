#!/usr/bin/env python3
"""The molecular-replacement road of examples/mr_search.sh as a user takes it, on the data of
whole crystals (amplitudes with 5 % noise, MTZ files that tools/make_mr_case.py writes with
gemmi) and one chain of each, turned and moved off its place, as the search model.  The
checkout's script runs from the user's folder, the files given relative to it, and leaves no
file in the checkout.

Each case of the table is held to what the road promises: it ends without errors; it prints one
line per rotation peak and a solution that is the rotation whose packing translation peak stands
highest over sigma, measured against the highest peaks of the other rotations whether they pack
or not; a "clear solution" (status 0) is right, that is the placed model lies on a
copy of the chain in the crystal (CA r.m.s. below 1 A, rotation error below 3 degrees, allowing
the space group's operators and origin shifts); otherwise the road says "no clear solution" and
ends with status 3; the placed model carries the crystal of the data (CRYST1).  The cases:
  - 1tii chain A, 26 % of the crystal (P3(1)21, 3 A): the right rotation is the third peak of the
    rotation function, so taking the first peak places the model far off; the road must find
    it and call it clear;
  - 1tii's chain A searched in the data of 1a0q (a Fab), where it is not: a wrong placement must
    not be called clear;
  - 1hpv chain A, one of the protease dimer's two chains (P6(1), 4 A, a polar axis): it finds
    one copy, and the other stands as high, so the verdict is "no clear solution";
  - chain A of 1hpv alone in a P-1 cell, as a racemic crystal holds it: the inversion relates it
    to its mirror image, so rotations compare through the group's proper rotations.
Before that, the script refuses a number of peaks that is none and data without amplitudes,
without running zeb.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "oracle"))
from oracle_common import Checks, checkout_files, checkout_unchanged, oracle_args, road_folder  # noqa: E402

TII = Path("/usr/share/pymol/test/dat/1tii.pdb")
FAB = Path("/usr/share/freesasa/test-data/1a0q.pdb")
PEAK = re.compile(r"^rotation peak +(\d+): \( *([-\d.]+) +([-\d.]+) +([-\d.]+) \) RF +[-\d.]+, "
                  r"(?:translation peak +([-\d.]+) sigma at \([^)]*\)(?: \(highest +([-\d.]+) sigma\))?"
                  r"|no translation peak packs \(highest +([-\d.]+) sigma\))$", re.M)
SOLUTION = re.compile(r"^solution: rotation peak +(\d+) of +(\d+), .* +([-\d.]+) sigma "
                      r"\((?:next best +([-\d.]+)|no other rotation)\)$", re.M)
CLEAR = re.compile(r"^clear solution: +([-\d.]+) sigma, .*; (\d+) of (\d+) C-alpha atoms clash$", re.M)
UNCLEAR = re.compile(r"^no clear solution \(.+\)", re.M)
ERRORS = re.compile(r"^CA r\.m\.s\. from the truth ([\d.]+) A, rotation error ([\d.]+) degrees", re.M)
check = Checks()

# name, entry, chain, make_mr_case.py options, the case whose search model is used (None: its
# own), the cell the placed model carries, how the verdict must come out (True: clear, False:
# not clear), whether the solution may be the first rotation peak
CASES = (
    ("tii_a", TII, "A", [], None, ("105.700", "105.700", "171.600", "P 31 2 1"), True, False),
    ("wrong", FAB, "L", [], "tii_a", ("36.780", "82.610", "132.340", "P 21 21 21"), False, True),
    ("hpv", None, "A", ["--dmin", "4"], None, ("63.400", "63.400", "83.800", "P 61"), False, True),
    ("racemic", "racemic", "A", [], None, ("58.000", "62.000", "66.000", "P -1"), True, True),
)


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


def write_racemic(root, source, path):
    """Chain A of SOURCE alone in a P-1 cell, its centre at (1/4, 1/4, 1/4), clear of its
    inverted mate and of the lattice."""
    import gemmi
    import numpy as np
    sys.path.insert(0, str(root / "tools"))
    from make_mr_case import read_entry
    st = read_entry(str(source))
    st.remove_ligands_and_waters()
    for name in [ch.name for ch in st[0] if ch.name != "A"]:
        st[0].remove_chain(name)
    xyz = np.array([a.pos.tolist() for r in st[0]["A"] for a in r])
    st.cell = gemmi.UnitCell(58, 62, 66, 84, 96, 102)
    st.spacegroup_hm = "P -1"
    shift = np.array(st.cell.orthogonalize(gemmi.Fractional(0.25, 0.25, 0.25)).tolist()) - xyz.mean(0)
    for r in st[0]["A"]:
        for a in r:
            a.pos = gemmi.Position(*(np.array(a.pos.tolist()) + shift))
    st.write_pdb(str(path))


def run_case(name, entry, chain, options, model, cell, verdict, first_ok, tool, road, user, env):
    made = subprocess.run(["/usr/bin/python3", tool, "make", str(entry), chain, str(user / name)] + options,
                          capture_output=True, text=True)
    check(made.returncode == 0, "%s: make_mr_case.py make: %s%s" % (name, made.stdout, made.stderr))
    for f in ("mr_search.log", "mr_placed.pdb"):
        (user / f).unlink(missing_ok=True)
    r = subprocess.run(road + ["%s_model.pdb" % (model or name), "%s.mtz" % name],
                       cwd=user, env=env, capture_output=True, text=True, timeout=900)
    out = r.stdout + r.stderr
    logfile = user / "mr_search.log"
    log = logfile.read_text() if logfile.exists() else ""
    bad = [l for l in log.splitlines() if "-ERR" in l or "error encountered" in l]
    check(not bad, "%s: errors in mr_search.log: %s" % (name, bad[:3]))

    # each rotation's placement (None when none packs) and its highest peak, packing or not
    peaks = [(int(m.group(1)), float(m.group(5)) if m.group(5) else None) for m in PEAK.finditer(out)]
    tops = {int(m.group(1)): float(m.group(6) or m.group(7) or m.group(5)) for m in PEAK.finditer(out)}
    check([k for k, _ in peaks] == [1, 2, 3, 4, 5], "%s: rotation peak lines %s" % (name, [k for k, _ in peaks]))
    sol = SOLUTION.search(out)
    check(sol is not None, "%s: no solution line" % name)
    packing = [(k, s) for k, s in peaks if s is not None]
    if sol and packing:
        best = max(packing, key=lambda p: p[1])
        others = [t for k, t in tops.items() if k != best[0]]
        check(int(sol.group(1)) == best[0] and int(sol.group(2)) == len(peaks),
              "%s: the solution is peak %s of %s, the highest that packs is %d of %d"
              % (name, sol.group(1), sol.group(2), best[0], len(peaks)))
        # the next is another rotation's highest peak, packing or not (one within 14 degrees of
        # the solution is left out)
        check(abs(float(sol.group(3)) - best[1]) < 0.01 and
              (sol.group(4) is None or any(abs(float(sol.group(4)) - o) < 0.01 for o in others)),
              "%s: the solution's heights %s and %s, the peaks' %s" % (name, sol.group(3), sol.group(4), peaks))
        check(first_ok or int(sol.group(1)) != 1,
              "%s: the right rotation is no longer away from the first peak: the case lost its point" % name)
    clear, unclear = CLEAR.search(out), UNCLEAR.search(out)
    said = (clear or unclear).group(0) if clear or unclear else "no verdict"
    check((clear is None) != (unclear is None), "%s: one verdict line, not %s and %s" % (name, clear, unclear))
    check(r.returncode == (0 if clear else 3), "%s: status %d with %s" % (name, r.returncode, said))
    check(verdict == bool(clear), "%s: %s" % (name, said))

    placed = user / "mr_placed.pdb"
    check(placed.exists(), "%s: no placed model" % name)
    if placed.exists():
        cryst1 = [l for l in placed.read_text().splitlines() if l.startswith("CRYST1")]
        check(len(cryst1) == 1 and tuple(cryst1[0].split()[1:4]) == cell[:3] and cell[3] in cryst1[0],
              "%s: the placed model's crystal: %s" % (name, cryst1))
        e = subprocess.run(["/usr/bin/python3", tool, "errors", str(placed), str(user / ("%s_truth.pdb" % name))],
                           capture_output=True, text=True)
        m = ERRORS.search(e.stdout)
        check(m is not None, "%s: make_mr_case.py errors: %s%s" % (name, e.stdout, e.stderr))
        if m:
            right = float(m.group(1)) < 1.0 and float(m.group(2)) < 3.0
            check(right or not clear, "%s: a clear solution that is wrong: %s" % (name, e.stdout.strip()))
            print("%s: %s; %s" % (name, said, e.stdout.strip()))
    if check.failures:
        print(out[-4000:])


def main():
    zeb, root, work = oracle_args()
    user = road_folder(work, "mr")
    tool = str(root / "tools" / "make_mr_case.py")
    env = dict(os.environ, ZEB=zeb, ZEB_HELPLIB=str(root / "help"))
    for path, package in ((TII, "pymol-data"), (FAB, "freesasa")):
        check(path.exists(), "%s is missing (Debian's %s)" % (path, package))

    # Refusals, each before zeb runs: a number of peaks that is none, data without amplitudes.
    made = subprocess.run(["/usr/bin/python3", tool, "make", str(root / "tests" / "data" / "pdb" / "1hpv.pdb"), "A",
                           str(user / "hpv"), "--dmin", "4"], capture_output=True, text=True)
    check(made.returncode == 0, "make_mr_case.py make: " + made.stdout + made.stderr)
    write_intensities(user / "iobs.mtz")
    road = ["sh", str(root / "examples" / "mr_search.sh")]
    before = checkout_files(root)
    for args, status, message in ((["hpv_model.pdb", "hpv.mtz", "0"], 2, "NPEAKS must be a whole number"),
                                  (["hpv_model.pdb", "iobs.mtz"], 1, "gives no amplitudes (FOBS)")):
        r = subprocess.run(road + args, cwd=user, env=env, capture_output=True, text=True, timeout=120)
        check(r.returncode == status and message in r.stderr and not (user / "mr_search.log").exists(),
              "mr_search.sh %s: status %d, %s" % (" ".join(args), r.returncode, r.stderr.strip()))

    write_racemic(root, root / "tests" / "data" / "pdb" / "1hpv.pdb", user / "racemic_entry.pdb")
    for name, entry, chain, options, model, cell, verdict, first_ok in CASES:
        if entry is None:
            entry = root / "tests" / "data" / "pdb" / "1hpv.pdb"
        elif entry == "racemic":
            entry = user / "racemic_entry.pdb"
        if entry.exists():
            run_case(name, entry, chain, options, model, cell, verdict, first_ok, tool, road, user, env)
    checkout_unchanged(check, root, before)
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
