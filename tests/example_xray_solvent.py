#!/usr/bin/env python3
"""The X-ray road of examples/xray_deposited.sh on data made as deposited data are made
(tools/make_deposited_data.py): the true model is ubiquitin with its waters
(tests/data/pdb/1ubq.pdb, P2(1)2(1)2(1), 660 heavy atoms); its data are |F| with a flat bulk
solvent (k_sol 0.35, B_sol 46 A^2 on gemmi's solvent mask) to 2.5 A, 5 % noise, 5 % free;
the start is the true model 0.3 A off.  The road runs three times, each from a folder of its
own outside the checkout, which gains no file:
- from the start: k_sol and B_sol are printed and near the data's; free R ends at most 0.22;
  the mean refined B is within 25 % of the true mean, under 5 % of the atoms at a bound; the
  chain is not split (no gap); the refined model opens in gemmi and iotbx with the data's
  cell and space group (CRYST1), the chain in column 22 and every element known; the
  road's DTARget is the derivative of its TARGet, weights and solvent included (finite
  differences of an exact FFT); with data that carry no sigmas the road says so and weighs
  every reflection alike;
- from the true model: it moves by at most 0.05 A (C-alpha r.m.s.; 0.046 measured: the
  bond lengths and angles the road learned from other crystals are means over atom types,
  not the model's own, and 5 % noise at 2.5 A is partly fitted);
- from the start with the low-resolution cut-off of 8 A: every reflection of lower
  resolution is left out, and the road ends with free R at most 0.22.
"""
import math
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import iotbx.pdb
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent / "oracle"))
from oracle_common import Checks, checkout_files, checkout_unchanged, oracle_args  # noqa: E402

check = Checks()
R_LINE = re.compile(r"^R value from +([\d.]+) to +([\d.]+), free R value from +([\d.]+) to +([\d.]+)$", re.M)
SOLVENT_LINE = re.compile(r"^bulk solvent: k_sol= *([-\d.]+) B_sol= *([-\d.]+),", re.M)


def road(zeb, root, folder, model, data, *cutoff):
    """The road run from folder (made empty); its output and log."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    env = dict(os.environ, ZEB=zeb, ZEB_HELPLIB=str(root / "help"))
    before = checkout_files(root)
    r = subprocess.run(["sh", str(root / "examples" / "xray_deposited.sh"), str(model), str(data), *cutoff], cwd=folder,
                       env=env, capture_output=True, text=True, timeout=600)
    checkout_unchanged(check, root, before)
    log_path = folder / "xray_deposited.log"
    log = log_path.read_text() if log_path.exists() else ""
    check(r.returncode == 0, "%s: the road ended with status %d: %s" % (folder.name, r.returncode, r.stderr[-2000:]))
    bad = [l for l in log.splitlines() if "-ERR" in l or "error encountered" in l]
    check(not bad, "%s: errors in xray_deposited.log: %s" % (folder.name, bad[:3]))
    m = R_LINE.search(r.stdout)
    check(m is not None, "%s: no R value line in\n%s" % (folder.name, r.stdout))
    return r.stdout, log, [float(x) for x in m.groups()] if m else [1, 1, 1, 1]


def measure(root, true, refined):
    r = subprocess.run(["/usr/bin/python3", str(root / "tools" / "make_deposited_data.py"), "compare",
                        str(true), str(refined)], capture_output=True, text=True)
    check(r.returncode == 0, "compare: %s" % r.stderr)
    return {k: float(v) for k, v in re.findall(r"(\w+)=([-\d.]+)", r.stdout)}


def crystal_checks(refined, data):
    """The refined model in gemmi and iotbx: the data's crystal, chains, elements."""
    mtz = gemmi.read_mtz_file(str(data))
    st = gemmi.read_structure(str(refined))
    check(st.cell.approx(mtz.cell, 1e-3), "gemmi: the model's cell %s, the data's %s" % (st.cell, mtz.cell))
    check(st.find_spacegroup() == mtz.spacegroup, "gemmi: space group %r" % st.spacegroup_hm)
    lines = [l for l in refined.read_text().splitlines() if l.startswith("ATOM")]
    check(all(l[21] == l[72] and l[72] != " " for l in lines), "the chain column is not the segment")
    check(all(l[76:78].strip() for l in lines), "atoms without an element")
    check([ch.name for ch in st[0]] == ["A", "W"], "gemmi's chains %s" % [ch.name for ch in st[0]])
    inp = iotbx.pdb.input(file_name=str(refined))
    cs = inp.crystal_symmetry()
    check(cs is not None and cs.space_group().type().number() == 19
          and all(abs(x - y) < 1e-3 for x, y in zip(cs.unit_cell().parameters(), mtz.cell.parameters)),
          "iotbx: crystal %s" % cs)
    try:
        xrs = inp.xray_structure_simple()
        check(xrs.scatterers().size() == len(lines), "iotbx: %d scatterers" % xrs.scatterers().size())
    except Exception as e:  # iotbx refuses a file without element columns
        check(False, "iotbx: %s" % e)


def road_env(root):
    """The environment of the road's zeb script run alone in a road's folder: ZEBWORKS names
    the project, as the road sets it."""
    return dict(os.environ, ZEBWORKS=str(root), ZEB_HELPLIB=str(root / "help"))


def derivative_check(zeb, root, folder):
    """The road's TARGet and DTARget with its solvent: analytic and finite-difference gradients
    of XREF for a few atoms, with an exact FFT (default FFTs differ from their own finite
    differences)."""
    text = (root / "examples" / "xray_deposited.inp").read_text()
    head = text[:text.index("evaluate ( $r0 = $monitor )")]
    script = head + "\n".join([
        "xray wa=100000 lookup=false fft elimit=15 end end",
        "flags exclude * include xref end",
        "test first step=0.001 tolerance=0.0 selection=( resid 10:11 and not hydrogen ) end",
        "stop", ""])
    r = subprocess.run([zeb], input=script, cwd=folder, env=road_env(root), capture_output=True, text=True, timeout=300)
    rows = re.findall(r"^\s+\d+ [XYZ] \(.*\)\s+(\S+)\s+(\S+)\s+(\S+)$", r.stdout, re.M)
    check(len(rows) >= 30, "TEST FIRSt listed %d derivatives" % len(rows))
    worst = max((abs(float(a) - float(f)) / max(1.0, abs(float(a))) for a, f, _ in rows), default=1.0)
    check(worst < 1e-3, "DTARget differs from the finite differences of TARGet by %.2g (relative)" % worst)


def no_sigmas(zeb, root, folder, data):
    """The road's set-up on the same data with every sigma 0: unit weights, said, and the
    target evaluates."""
    mtz = gemmi.read_mtz_file(str(data))
    arr = mtz.array.copy()
    arr[:, mtz.column_labels().index("SIGFP")] = 0
    mtz.set_data(arr)
    zero = folder / "no_sigmas.mtz"
    mtz.write_to_file(str(zero))
    r = subprocess.run(["/usr/bin/python3", str(root / "tools" / "reflections_to_zeb.py"), str(zero), "no_sigmas.hkl"],
                       cwd=folder, capture_output=True, text=True)
    check(r.returncode == 0, "reflections_to_zeb: %s" % r.stderr)
    text = (root / "examples" / "xray_deposited.inp").read_text().replace("@xray_data.inp", "@no_sigmas.inp")
    (folder / "no_sigmas.inp").write_text(r.stdout)
    script = text[:text.index("evaluate ( $r0 = $monitor )")] + "stop\n"
    r = subprocess.run([zeb], input=script, cwd=folder, env=road_env(root), capture_output=True, text=True, timeout=300)
    bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
    check(r.returncode == 0 and not bad, "without sigmas: %s" % bad[:3])
    check("no sigmas: every reflection has the weight 1" in r.stdout, "without sigmas: no word of the unit weights")
    xref = [float(x) for x in re.findall(r"E\(XREF\)=\s*([-+.\dE]+)", r.stdout)]
    check(xref and xref[-1] > 0, "without sigmas: the X-ray energy %s" % xref)


def main():
    zeb, root, work = oracle_args()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    true, data, start = work / "1ubq_true.pdb", work / "1ubq.mtz", work / "1ubq_start.pdb"
    r = subprocess.run(["/usr/bin/python3", str(root / "tools" / "make_deposited_data.py"), "make",
                        str(root / "tests" / "data" / "pdb" / "1ubq.pdb"), str(true), str(data), str(start)],
                       capture_output=True, text=True)
    check(r.returncode == 0, "make_deposited_data: %s" % r.stderr)
    if r.returncode != 0:
        return check.report()

    out, log, (r0, r1, f0, f1) = road(zeb, root, work / "from_start", start, data)
    print(out)
    solvent = SOLVENT_LINE.findall(out)
    check(len(solvent) == 3, "%d bulk-solvent lines" % len(solvent))
    if solvent:
        ksol, bsol = (float(x) for x in solvent[-1])
        check(0.25 < ksol < 0.5 and 25 < bsol < 80, "k_sol %.3f and B_sol %.1f far from the data's 0.35, 46" % (ksol, bsol))
    check(r1 < r0 and f1 <= 0.22, "R %.3f to %.3f, free R %.3f to %.3f" % (r0, r1, f0, f1))
    folder = work / "from_start"
    refined = folder / "xray_refined.pdb"
    check(" split " not in (folder / "xray_prepare.txt").read_text(), "the whole chain was split")
    if refined.exists():
        got = measure(root, true, refined)
        print("from the start: %s" % got)
        check(abs(got.get("mean_b_ratio", 0) - 1) <= 0.25, "mean B %s, the true mean %s" % (got.get("refined_mean_b"), got.get("true_mean_b")))
        check(got.get("at_bound", 1) < 0.05, "%.1f %% of the B factors at a bound" % (100 * got.get("at_bound", 1)))
        crystal_checks(refined, data)
        derivative_check(zeb, root, folder)
        no_sigmas(zeb, root, folder, data)

    out, log, (r0, r1, f0, f1) = road(zeb, root, work / "from_truth", true, data)
    refined = work / "from_truth" / "xray_refined.pdb"
    if refined.exists():
        got = measure(root, true, refined)
        print("from the true model: %s" % got)
        check(got.get("ca_rms", 1) <= 0.05, "the true model moved %.3f A (C-alpha r.m.s.)" % got.get("ca_rms", 1))

    out, log, (r0, r1, f0, f1) = road(zeb, root, work / "cutoff", start, data, "8")
    mtz = gemmi.read_mtz_file(str(data))
    low = sum(1 for h in mtz.make_miller_array() if mtz.cell.calculate_d(list(h)) > 8)
    check(low > 0 and re.search(r"^ XREFDE2: +%d reflections have been deleted\.$" % low, log, re.M) is not None,
          "the cut-off did not leave out the %d reflections below 8 A" % low)
    check(f1 <= 0.22, "with the cut-off: free R %.3f" % f1)
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
