#!/usr/bin/env python3
"""The X-ray road of examples/xray_deposited.sh on data made as deposited data are made
(tools/make_deposited_data.py): the true model is ubiquitin with its waters
(tests/data/pdb/1ubq.pdb, P2(1)2(1)2(1), 660 heavy atoms); its data are |F| with a flat bulk
solvent (k_sol 0.35, B_sol 46 A^2 on gemmi's solvent mask) to 2.5 A, 5 % noise, 5 % free;
the start is the true model 0.3 A off.  The road runs three times, each from a folder of its
own outside the checkout, which gains no file; its logs hold no error, no extreme
factorization of the FFT and no map over the whole cell (an asymmetric unit is set):
- from the start: k_sol and B_sol are printed and near the data's; free R ends at most 0.12
  (0.102 measured), C-alpha at most 0.15 A from the truth (0.123); the mean refined B is
  within 3 % of the true mean (0.8 % off measured), under 1 % of the atoms at a bound; the
  weights tried are printed with R, free R and the geometry, and the one kept has the lowest
  free R of those with bonds within 0.02 A and angles within 2.5 degrees, whose deviations
  the refined model shows; the chain is not split (no gap); the refined model opens in gemmi
  and iotbx with the data's cell and space group (CRYST1), the chain in column 22 and every
  element known; the road's DTARget is the derivative of its TARGet, weights and solvent
  included (central differences of direct summation, clear of any FFT's error); with data
  that carry no sigmas the road says so and weighs every reflection alike; in a cell of
  106 x 106 x 172 A (P3(1)21) its first transforms and masks need no warning;
- from the true model: it moves by at most 0.05 A (C-alpha r.m.s.; 0.046 measured: the
  bond lengths and angles the road learned from other crystals are means over atom types,
  not the model's own, and 5 % noise at 2.5 A is partly fitted);
- from the start with the low-resolution cut-off of 8 A and the weight set by WA=: every
  reflection of lower resolution is left out, the road refines at that weight alone and ends
  with free R at most 0.12.  A WA= that is no number is refused before anything runs, and so
  is a number of weights at once that is none (ZEB_JOBS, the -j of PARALLEL).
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
    import numpy as np
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent / "oracle"))
from oracle_common import Checks, checkout_files, checkout_unchanged, oracle_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from zeb_mtz import write_amplitudes  # noqa: E402

check = Checks()
R_LINE = re.compile(r"^R value from +([\d.]+) to +([\d.]+), free R value from +([\d.]+) to +([\d.]+)$", re.M)
SOLVENT_LINE = re.compile(r"^bulk solvent: k_sol= *([-\d.]+) B_sol= *([-\d.]+),", re.M)
WEIGHT_LINE = re.compile(r"^weight WA= *(\d+): R +([\d.]+), free R +([\d.]+), bonds +([\d.]+) A, angles +([\d.]+) degrees$",
                         re.M)
KEPT_LINE = re.compile(r"^X-ray weight WA= *(\d+) \((.*)\)$", re.M)
GEOMETRY_LINE = re.compile(r"^geometry: bonds +([\d.]+) A, angles +([\d.]+) degrees", re.M)
# An error, the FFT cut into more parts than it should be, a map kept over the whole cell.
LOG_FAULTS = ("-ERR", "error encountered", "Extreme factorization", "excessive memory")


def log_faults(text):
    return [l for l in text.splitlines() if any(f in l for f in LOG_FAULTS)]


def road(zeb, root, folder, model, data, *cutoff, weight=None):
    """The road run from folder (made empty), with WA=weight when given; its output and log."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    env = dict(os.environ, ZEB=zeb, ZEB_HELPLIB=str(root / "help"), ZEB_JOBS="3")
    env.pop("WA", None)
    if weight is not None:
        env["WA"] = weight
    before = checkout_files(root)
    r = subprocess.run(["sh", str(root / "examples" / "xray_deposited.sh"), str(model), str(data), *cutoff], cwd=folder,
                       env=env, capture_output=True, text=True, timeout=600)
    checkout_unchanged(check, root, before)
    log_path = folder / "xray_deposited.log"
    log = log_path.read_text() if log_path.exists() else ""
    check(r.returncode == 0, "%s: the road ended with status %d: %s" % (folder.name, r.returncode, r.stderr[-2000:]))
    bad = log_faults(log)
    check(not bad, "%s: faults in xray_deposited.log: %s" % (folder.name, bad[:3]))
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


def setup_script(root):
    """The road's set-up through its first bulk-solvent fit (examples/xray_setup.inp), which
    every stage of the road runs first."""
    return (root / "examples" / "xray_setup.inp").read_text()


def road_env(root):
    """The environment of the road's zeb script run alone in a road's folder: ZEBWORKS names
    the project, as the road sets it."""
    return dict(os.environ, ZEBWORKS=str(root), ZEB_HELPLIB=str(root / "help"))


def derivative_check(zeb, root, folder):
    """The road's TARGet and DTARget with its solvent: analytic and finite-difference gradients
    of XREF for a few atoms, the structure factors by direct summation in double precision.
    (An FFT's single-precision grids put noise of about 1e-3 into differences at any step;
    direct summation leaves the central differences' own error, 2e-7 at this step.)"""
    script = setup_script(root) + "\n".join([
        "xray wa=100000 method=direct end",
        "flags exclude * include xref end",
        "test first step=0.0001 tolerance=0.0 selection=( resid 10:11 and not hydrogen ) end",
        "stop", ""])
    r = subprocess.run([zeb], input=script, cwd=folder, env=road_env(root), capture_output=True, text=True, timeout=300)
    rows = re.findall(r"^\s+\d+ [XYZ] \(.*\)\s+(\S+)\s+(\S+)\s+(\S+)$", r.stdout, re.M)
    check(len(rows) >= 30, "TEST FIRSt listed %d derivatives" % len(rows))
    worst = max((abs(float(a) - float(f)) / max(1.0, abs(float(a))) for a, f, _ in rows), default=1.0)
    check(worst < 1e-5, "DTARget differs from the finite differences of TARGet by %.2g (relative)" % worst)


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
    text = setup_script(root).replace("@xray_data.inp", "@no_sigmas.inp")
    (folder / "no_sigmas.inp").write_text(r.stdout)
    script = text + "stop\n"
    r = subprocess.run([zeb], input=script, cwd=folder, env=road_env(root), capture_output=True, text=True, timeout=300)
    bad = log_faults(r.stdout)
    check(r.returncode == 0 and not bad, "without sigmas: %s" % bad[:3])
    check("no sigmas: every reflection has the weight 1" in r.stdout, "without sigmas: no word of the unit weights")
    xref = [float(x) for x in re.findall(r"E\(XREF\)=\s*([-+.\dE]+)", r.stdout)]
    check(xref and xref[-1] > 0, "without sigmas: the X-ray energy %s" % xref)


def weight_checks(out):
    """The weights tried, the one kept by its rule, and the refined model's geometry."""
    tried = [(int(w), float(fr), float(b), float(a)) for w, _, fr, b, a in WEIGHT_LINE.findall(out)]
    kept = KEPT_LINE.search(out)
    geometry = GEOMETRY_LINE.search(out)
    check(len(tried) >= 3, "%d weights tried" % len(tried))
    check(kept is not None and geometry is not None, "no kept weight or no geometry line")
    if not (tried and kept and geometry):
        return
    within = [t for t in tried if t[2] <= 0.02 and t[3] <= 2.5]
    chosen = [t for t in within if t[0] == int(kept.group(1))]
    # free R as printed: the road compares the unrounded values
    check(chosen and chosen[0][1] == min(t[1] for t in within),
          "kept WA=%s, the weights within bounds %s" % (kept.group(1), within))
    if chosen:
        b, a = (float(x) for x in geometry.groups())
        check(abs(b - chosen[0][2]) < 0.0015 and abs(a - chosen[0][3]) < 0.015,
              "the refined model's geometry %.3f A, %.2f degrees, its weight's %s" % (b, a, chosen[0]))
    auto = re.search(r"^automatic X-ray weight WA= *(\d+) ", out, re.M)
    check(auto is not None and int(auto.group(1)) == tried[0][0], "the series does not start at the automatic weight")


def large_cell(zeb, root, folder):
    """The road's set-up (through its first bulk-solvent fit) in a cell of 106 x 106 x 172 A,
    P3(1)21, to 2.5 A, with the prepared ubiquitin and random amplitudes: the first transforms
    and the masks need no warning."""
    cell = gemmi.UnitCell(106, 106, 172, 90, 90, 120)
    sg = gemmi.find_spacegroup_by_name("P 31 2 1")
    hkl = np.array(gemmi.make_miller_array(cell, sg, 2.5))
    rng = np.random.default_rng(2)
    fo = rng.gamma(2.0, 50.0, len(hkl))
    write_amplitudes(folder / "large.mtz", cell, sg, hkl, fo, 0.05 * fo, rng.integers(0, 20, len(hkl)), "large")
    made = {}
    for tool, args, name in (("reflections_to_zeb.py", ["large.mtz", "large.hkl"], "large.inp"),
                             ("asymmetric_box.py", ["large.inp"], "large_box.inp")):
        r = subprocess.run(["/usr/bin/python3", "-B", str(root / "tools" / tool), *args], cwd=folder,
                           capture_output=True, text=True)
        check(r.returncode == 0, "%s: %s" % (tool, r.stderr))
        (folder / name).write_text(r.stdout)
        made[name] = r.stdout
    check("0 <= z <= 1/6" in made["large_box.inp"], "the box of P3(1)21: %s" % made["large_box.inp"])
    text = setup_script(root).replace("@xray_data.inp", "@large.inp").replace("@xray_asymmetric.inp", "@large_box.inp")
    script = text + "stop\n"
    r = subprocess.run([zeb], input=script, cwd=folder, env=road_env(root), capture_output=True, text=True, timeout=300)
    bad = log_faults(r.stdout)
    check(r.returncode == 0 and not bad, "in the large cell: %s" % bad[:3])
    check(SOLVENT_LINE.search(r.stdout) is not None, "in the large cell: no bulk solvent fitted")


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
    check(r1 < r0 and f1 <= 0.12, "R %.3f to %.3f, free R %.3f to %.3f" % (r0, r1, f0, f1))
    weight_checks(out)
    folder = work / "from_start"
    refined = folder / "xray_refined.pdb"
    check(" split " not in (folder / "xray_prepare.txt").read_text(), "the whole chain was split")
    if refined.exists():
        got = measure(root, true, refined)
        print("from the start: %s" % got)
        check(got.get("ca_rms", 1) <= 0.15, "C-alpha %.3f A from the truth" % got.get("ca_rms", 1))
        check(abs(got.get("mean_b_ratio", 0) - 1) <= 0.03, "mean B %s, the true mean %s" % (got.get("refined_mean_b"), got.get("true_mean_b")))
        check(got.get("at_bound", 1) < 0.01, "%.1f %% of the B factors at a bound" % (100 * got.get("at_bound", 1)))
        crystal_checks(refined, data)
        derivative_check(zeb, root, folder)
        no_sigmas(zeb, root, folder, data)
        large_cell(zeb, root, folder)

    out, log, (r0, r1, f0, f1) = road(zeb, root, work / "from_truth", true, data)
    refined = work / "from_truth" / "xray_refined.pdb"
    if refined.exists():
        got = measure(root, true, refined)
        print("from the true model: %s" % got)
        check(got.get("ca_rms", 1) <= 0.05, "the true model moved %.3f A (C-alpha r.m.s.)" % got.get("ca_rms", 1))

    out, log, (r0, r1, f0, f1) = road(zeb, root, work / "cutoff", start, data, "8", weight="20000")
    mtz = gemmi.read_mtz_file(str(data))
    low = sum(1 for h in mtz.make_miller_array() if mtz.cell.calculate_d(list(h)) > 8)
    check(low > 0 and re.search(r"^ XREFDE2: +%d reflections have been deleted\.$" % low, log, re.M) is not None,
          "the cut-off did not leave out the %d reflections below 8 A" % low)
    check(f1 <= 0.12, "with the cut-off: free R %.3f" % f1)
    tried = WEIGHT_LINE.findall(out)
    kept = KEPT_LINE.search(out)
    check([t[0] for t in tried] == ["20000"] and kept is not None and kept.groups() == ("20000", "set by WA="),
          "with WA=20000: weights %s, kept %s" % ([t[0] for t in tried], kept and kept.group(0)))

    for name, bad, said in (("WA", "abc", "WA is the X-ray weight"), ("WA", "1e5", "WA is the X-ray weight"),
                            ("WA", "-3", "WA is the X-ray weight"), ("ZEB_JOBS", "0", "ZEB_JOBS is a number of jobs"),
                            ("ZEB_JOBS", "two", "ZEB_JOBS gives no number of jobs"),
                            ("PARALLEL", "-j many", "PARALLEL gives no number of jobs")):
        env = dict(os.environ, ZEB=zeb)
        env.pop("ZEB_JOBS", None)
        env[name] = bad
        r = subprocess.run(["sh", str(root / "examples" / "xray_deposited.sh"), str(start), str(data)],
                           cwd=work / "cutoff", env=env, capture_output=True, text=True, timeout=60)
        check(r.returncode == 2 and said in r.stderr, "%s=%s: status %d, %s" % (name, bad, r.returncode, r.stderr))
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
