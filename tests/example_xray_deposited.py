#!/usr/bin/env python3
"""The X-ray road of examples/xray_deposited.sh as a user takes it, on a deposited model and
its data: the model is 3al1 as deposited (tests/data/pdb/3al1.pdb: hydrogens, two ligands,
alternate sites, waters) without residue 106 of chain A, a gap that splits the chain; its
data are an MTZ that gemmi writes here, the amplitudes of the whole deposit's heavy atoms
(isotropic B) to 1.5 A with 3 % noise and CCP4 free flags.  Checked: it ends without errors
and its log without a map over the whole cell (P-1 has an asymmetric unit); it prints R and
free R before and after refinement, R lower after than before and both below 0.35; the
prepared model keeps the cell and the B factors of the deposit (CRYST1 and B columns); the
refined model has the deposit's CRYST1 (its Z, 4, not the operators' 2) and its chains, A on
both sides of the gap, though zeb refined the part after it as a segment of its own; the
2Fo-Fc map opens in gemmi as a CCP4 map of one cell on the cell of the data, normalised, with
the density at the refined heavy atoms above 1.5 sigma on average and near 0 at random points.
The road runs as a user runs it: the checkout's script from the user's own folder (a path with
a blank), the files given relative to it, the program under a path with a blank; every file it
writes is in that folder, none in the checkout.
It runs twice, its weights one at a time (ZEB_JOBS=1) and three at a time from a second folder:
each stage's line reaches the terminal as the stage ends (the automatic weight's line long
before the road's last), with its time, and each weight refined its line with its time; one at
a time it refines only the weights the series takes, in the series' order; side by side the
series, the weight kept, every figure printed and the refined model are those of the run in
turn, and so is each weight's model and figures.  On these data free R still falls at 1/32 of
the automatic weight: the road says so and goes one weight further, 1/64.
A weight whose zeb fails, three at a time, stops the road (status 1, the end of its log shown):
the weights beside it are stopped, none ends, and no process of the road runs on after it; so
does a weight whose zeb ends well without the weight's figures, which the series would
otherwise ask for again and again.
"""
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

try:
    import gemmi
    import numpy as np
except ImportError:  # the Debian interpreter carries gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent / "oracle"))
from oracle_common import Checks, checkout_files, checkout_unchanged, oracle_args, road_folder, zeb_with_blank  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from zeb_mtz import write_amplitudes  # noqa: E402

DMIN = 1.5
check = Checks()
# The lines of the road's summary, which the README names.
SUMMARY = re.compile(r"^(automatic X-ray weight|weight WA=|free R still falling|X-ray weight|bulk solvent|R value|geometry)")
SERIES = re.compile(r"^weight WA= *(\d+): R +([\d.]+), free R +([\d.]+), bonds +([\d.]+) A, angles +([\d.]+) degrees$")
PROGRESS = re.compile(r"^ +\d+\.\d s  (weight WA= *\d+: .*)$")
STAGES = [r"preparation: \d+\.\d s ", r"start: \d+\.\d s \(", r"weights: \d+\.\d s \(\d+ refined\)$",
          r"refined model: \d+\.\d s \(", r"road: \d+\.\d s in all$"]


def write_mtz(pdb, path):
    st = gemmi.read_structure(str(pdb))
    st.remove_hydrogens()
    for model in st:
        for chain in model:
            for res in chain:
                for atom in res:
                    atom.aniso = gemmi.SMat33f(0, 0, 0, 0, 0, 0)
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    sg = st.find_spacegroup()
    hkl = gemmi.make_miller_array(st.cell, sg, DMIN)
    f = np.array([abs(calc.calculate_sf_from_model(st[0], [int(x) for x in h])) for h in hkl])
    rng = np.random.default_rng(7)
    sig = 0.03 * f + 0.5
    fo = np.abs(f + rng.normal(0, 1, len(f)) * sig)
    write_amplitudes(path, st.cell, sg, hkl, fo, sig, rng.integers(0, 20, len(f)), "deposited")
    return st.cell


def run_road(root, folder, env):
    """The road from folder, its output line by line as it comes: the output, the second at
    which each line came, the status."""
    p = subprocess.Popen(["sh", str(root / "examples" / "xray_deposited.sh"), "3al1.pdb", "3al1.mtz"], cwd=folder,
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    start, lines, arrival = time.monotonic(), [], []
    for line in p.stdout:
        lines.append(line)
        arrival.append(time.monotonic() - start)
    return "".join(lines), arrival, p.wait(timeout=600)


def progress_checks(out, arrival, how):
    """Each stage's line in its order, with its time, and every weight refined with its time;
    with arrival, the stages' lines came as the stages ended, not all at the end."""
    lines = out.splitlines()
    at = []
    for pattern in STAGES:
        found = [i for i, l in enumerate(lines) if re.match(pattern, l)]
        check(len(found) == 1, "%s: %d lines %r" % (how, len(found), pattern))
        at.append(found[0] if found else -1)
    check(at == sorted(at), "%s: the stages' lines out of order" % how)
    refined = re.search(r"^weights: \d+\.\d s \((\d+) refined\)$", out, re.M)
    check(refined is not None and int(refined.group(1)) == sum(1 for l in lines if PROGRESS.match(l)),
          "%s: %s, and %d weights' lines with their time" % (how, refined and refined.group(0),
                                                           sum(1 for l in lines if PROGRESS.match(l))))
    if arrival:
        came = {name: arrival[i] for i, l in enumerate(lines)
                for name in ("automatic X-ray weight", "road:") if l.startswith(name)}
        weights = [float(x) for x in re.findall(r"^ +(\d+\.\d) s  weight WA=", out, re.M)]
        check(len(came) == 2 and came["road:"] - came["automatic X-ray weight"] > 0.5 * sum(weights),
              "%s: the automatic weight's line came at %s, the road's last at %s, the weights took %s s"
              % (how, came.get("automatic X-ray weight"), came.get("road:"), weights))


# A zeb that does as the real one does, except for the first weight of the series (the first
# the road waits for): it fails at once, or it ends well and writes nothing.
FAULTY_ZEB = """#!/bin/sh
script=$(mktemp) && cat > "$script"
if head -n 1 "$script" | grep -q '^evaluate ( $k = 1 )'; then
  rm -f "$script"
  echo " %%ERR weight 1 made to %s"
  exit %d
fi
exec "%s" < "$script"
"""


def session_left(sid):
    """The processes of a session still running (zombies left out)."""
    left = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            left.append(int(stat.parent.name))
    return left


def faulty_weights(zeb, root, work, inputs):
    """The road, three weights at a time, with weight 1 failing or ending without its figures."""
    for fault, status, said in (("fail", 1, "zeb stopped; the end of xray_weight_1.log:"),
                                ("write nothing", 0, "zeb ended without the weight's figures, xray_weight_1.inp")):
        folder = work / ("weight 1 made to " + fault)
        folder.mkdir()
        for name in ("3al1.pdb", "3al1.mtz"):
            (folder / name).write_bytes((inputs / name).read_bytes())
        program = folder / "faulty_zeb.sh"
        program.write_text(FAULTY_ZEB % (fault, status, zeb))
        program.chmod(0o755)
        env = dict(os.environ, ZEB=str(program), ZEB_HELPLIB=str(root / "help"), ZEB_JOBS="3")
        p = subprocess.Popen(["sh", str(root / "examples" / "xray_deposited.sh"), "3al1.pdb", "3al1.mtz"], cwd=folder,
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        try:
            out, _ = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            check(False, "weight 1 made to %s: the road had not ended after 60 s (%d batches of weights)"
                  % (fault, out.count("\nweights x ")))
            continue
        time.sleep(0.5)
        left = session_left(p.pid)
        ended = [l for l in out.splitlines() if PROGRESS.match(l)]
        check(p.returncode == 1 and said in out and "weight 1 made to " + fault in out and "\nweights: " not in out
              and not ended, "weight 1 made to %s: status %d, %s" % (fault, p.returncode, out[-1500:]))
        check(not left, "weight 1 made to %s: processes of the road still running: %s" % (fault, left))
        if left:
            os.killpg(p.pid, signal.SIGKILL)


def main():
    zeb, root, work = oracle_args()
    user = road_folder(work)
    deposited = root / "tests" / "data" / "pdb" / "3al1.pdb"
    (user / "3al1.pdb").write_text("".join(l for l in open(deposited)
                                           if not (l.startswith(("ATOM", "HETATM")) and l[21:26] == "A 106")))
    cell = write_mtz(deposited, user / "3al1.mtz")

    env = dict(os.environ, ZEB=zeb_with_blank(zeb, work), ZEB_HELPLIB=str(root / "help"))
    before = checkout_files(root)
    out, arrival, status = run_road(root, user, dict(env, ZEB_JOBS="1"))
    side = user.parent / "side by side"
    side.mkdir()
    for name in ("3al1.pdb", "3al1.mtz"):
        (side / name).write_bytes((user / name).read_bytes())
    side_out, _, side_status = run_road(root, side, dict(env, ZEB_JOBS="3"))
    check(side_status == 0, "side by side the road ended with status %d" % side_status)
    progress_checks(out, arrival, "one at a time")
    progress_checks(side_out, None, "side by side")
    in_turn = [l for l in out.splitlines() if l.startswith("weight x ")]
    series = [l for l in out.splitlines() if SERIES.match(l)]
    check(len(in_turn) == len(series) and all(re.search(r" of the automatic one \(one at a time;", l) for l in in_turn),
          "one at a time: %d weights run for a series of %d: %s" % (len(in_turn), len(series), in_turn))
    check([PROGRESS.match(l).group(1) for l in out.splitlines() if PROGRESS.match(l)] == series,
          "one at a time the weights did not end in the series' order")
    summary = [l for l in out.splitlines() if SUMMARY.match(l)]
    check(summary == [l for l in side_out.splitlines() if SUMMARY.match(l)],
          "side by side the summary differs from the run in turn:\n%s\n%s" % ("\n".join(summary), side_out))
    for name in ["xray_refined.pdb"] + ["xray_weight_%d.%s" % (k, e) for k in range(1, 9) for e in ("inp", "pdb")]:
        a, b = user / name, side / name
        if a.exists():
            check(b.exists() and [l for l in a.read_text().splitlines() if not l.startswith("REMARK")]
                  == [l for l in b.read_text().splitlines() if not l.startswith("REMARK")],
                  "side by side %s differs from the run in turn" % name)
    check(len(series) == 7 and int(SERIES.match(series[6]).group(1)) == int(SERIES.match(series[5]).group(1)) // 2
          and any(l.startswith("free R still falling at the lowest weight of the series, WA=") for l in summary),
          "free R still falling at 1/32: the series %s" % series)
    check(status == 0, "the script ended with status %d" % status)
    faulty_weights(zeb, root, user.parent, user)
    checkout_unchanged(check, root, before)
    log = (user / "xray_deposited.log").read_text() if (user / "xray_deposited.log").exists() else ""
    bad = [l for l in log.splitlines() if "-ERR" in l or "error encountered" in l or "excessive memory" in l]
    check(not bad, "faults in xray_deposited.log: %s" % bad[:3])
    m = re.search(r"^R value from +([\d.]+) to +([\d.]+), free R value from +([\d.]+) to +([\d.]+)$", out, re.M)
    check(m is not None, "no R value line")
    if m:
        r0, r1, f0, f1 = (float(x) for x in m.groups())
        check(r1 < r0, "R rose from %.3f to %.3f" % (r0, r1))
        check(max(r0, r1, f0, f1) < 0.35, "R or free R above 0.35: %s" % m.group(0))
        print(m.group(0))

    refined = user / "xray_refined.pdb"
    prepared = user / "xray_model.pdb"
    if prepared.exists():
        text = prepared.read_text().splitlines()
        check([l for l in text if l.startswith("CRYST1")] == [l.rstrip("\n") for l in open(deposited) if l.startswith("CRYST1")],
              "the prepared model lost the cell")
        bs = {float(l[60:66]) for l in text if l.startswith("ATOM")}
        check(len(bs) > 50, "the prepared model has %d distinct B factors" % len(bs))

    if refined.exists():
        text = refined.read_text().splitlines()
        check([l.rstrip() for l in text if l.startswith("CRYST1")] == [l.rstrip() for l in open(deposited) if l.startswith("CRYST1")],
              "the refined model's CRYST1 is not the deposit's")
        chains = {}
        for l in text:
            if l.startswith("ATOM") and l[17:20] != "HOH":
                chains.setdefault((l[72:76].strip(), l[21]), set()).add(int(l[22:26]))
        # the segments zeb refined: A up to the gap, B, the first free letter (C) after it
        pieces = {k: (min(v), max(v)) for k, v in chains.items()}
        check(pieces == {("A", "A"): (100, 105), ("C", "A"): (107, 112), ("B", "B"): (200, 212)},
              "the refined model's (segment, chain): residues %s" % pieces)
        st = gemmi.read_structure(str(refined))
        check([ch.name for ch in st[0]][:2] == ["A", "B"], "gemmi's chains %s" % [ch.name for ch in st[0]])

    ccp4 = user / "xray_2fofc.ccp4"
    check(ccp4.exists(), "no CCP4 map")
    if ccp4.exists() and refined.exists():
        cm = gemmi.read_ccp4_map(str(ccp4))
        uc = cm.grid.unit_cell
        check(np.allclose([uc.a, uc.b, uc.c, uc.alpha, uc.beta, uc.gamma],
                          [cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma], atol=1e-3), "the map's cell %s" % uc)
        ext = [cm.header_i32(w) for w in (1, 2, 3)]
        check(ext == [cm.header_i32(w) for w in (8, 9, 10)], "the map is not one cell: %s" % ext)
        cm.setup(float("nan"))
        grid = cm.grid
        values = np.array(grid, copy=False)
        check(abs(values.mean()) < 0.05 and abs(values.std() - 1) < 0.05, "the map is not normalised: mean %.3f sd %.3f"
              % (values.mean(), values.std()))
        st = gemmi.read_structure(str(refined))
        at = [grid.interpolate_value(atom.pos) for ch in st[0] for res in ch for atom in res if atom.element.name != "H"]
        rng = np.random.default_rng(3)
        rnd = [grid.interpolate_value(gemmi.Fractional(*rng.random(3))) for _ in range(2000)]
        check(np.mean(at) > 1.5, "density at the heavy atoms %.2f sigma" % np.mean(at))
        check(abs(np.mean(rnd)) < 0.3, "density at random points %.2f sigma" % np.mean(rnd))
        print("2Fo-Fc: %.2f sigma at the heavy atoms, %.2f at random points" % (np.mean(at), np.mean(rnd)))
    if check.failures:
        print(out[-6000:])
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
