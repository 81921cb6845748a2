#!/usr/bin/env python3
"""tools/reflections_to_zeb.py against gemmi: reflection files that gemmi writes (MTZ) or that
are written here (mmCIF) are converted; zeb runs the XRAY lines the tool prints, reads the file
and writes it back; every reflection zeb holds carries the values of its symmetry mate in the
input (amplitudes or intensities, sigmas, the free set as TEST = 1, FOM, and in P1 the phases
and Hendrickson-Lattman coefficients).  Infinite observations, negative amplitudes and sigmas
that are no finite number >= 0 are left out and counted (negative intensities kept), so that
zeb reads every record written.  Files without observations, unknown columns, phases with
intensities, unmerged data (M/ISYM and BATCH, _diffrn_refln, a reflection repeated as a
symmetry or Friedel mate), an index that is no integer, a file without a cell or with one zeb
refuses, and space-group items that give none or disagree are refused with a message and exit
status 1; every item that names a space group is read.
"""
import math
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
except ImportError:  # the Debian interpreter carries gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402

COLUMNS = [("FP", "F"), ("SIGFP", "Q"), ("FreeR_flag", "I"), ("IMEAN", "J"), ("SIGIMEAN", "Q"),
           ("PHIB", "P"), ("FOM", "W"), ("HLA", "A"), ("HLB", "A"), ("HLC", "A"), ("HLD", "A"), ("FC", "F")]
check = Checks()


def make_data(sg, cell, dmin, seed, flags=20):
    rng = np.random.default_rng(seed)
    uc = gemmi.UnitCell(*cell)
    hkl = np.array(gemmi.make_miller_array(uc, gemmi.SpaceGroup(sg), dmin), dtype=float)
    n = len(hkl)
    cols = {"FP": rng.uniform(10, 1000, n), "SIGFP": rng.uniform(1, 10, n), "FreeR_flag": rng.integers(0, flags, n),
            "PHIB": rng.uniform(0, 360, n), "FOM": rng.uniform(0, 1, n), "FC": rng.uniform(10, 1000, n)}
    cols["IMEAN"] = cols["FP"] ** 2 / 1000.0
    cols["SIGIMEAN"] = 2 * cols["FP"] * cols["SIGFP"] / 1000.0
    for k in "ABCD":
        cols["HL" + k] = rng.normal(0, 2, n)
    cols["FP"][3] = np.nan   # a missing amplitude: left out
    return uc, hkl, cols


def write_mtz(path, sg, uc, hkl, cols, labels):
    m = gemmi.Mtz(with_base=True)
    m.spacegroup = gemmi.SpaceGroup(sg)
    m.set_cell_for_all(uc)
    m.add_dataset("data")
    kinds = dict(COLUMNS)
    for lab in labels:
        m.add_column(lab, kinds[lab])
    m.set_data(np.column_stack([hkl] + [cols[lab] for lab in labels]).astype(np.float32))
    m.write_to_file(str(path))


def write_cif(path, sg, uc, hkl, cols):
    lines = ["data_test", "_cell.length_a %g" % uc.a, "_cell.length_b %g" % uc.b, "_cell.length_c %g" % uc.c,
             "_cell.angle_alpha %g" % uc.alpha, "_cell.angle_beta %g" % uc.beta, "_cell.angle_gamma %g" % uc.gamma,
             "_symmetry.space_group_name_H-M '%s'" % sg, "loop_", "_refln.index_h", "_refln.index_k",
             "_refln.index_l", "_refln.status", "_refln.F_meas_au", "_refln.F_meas_sigma_au"]
    for k, (h, kk, l) in enumerate(hkl):
        f = "?" if math.isnan(cols["FP"][k]) else "%.3f" % cols["FP"][k]
        lines.append("%d %d %d %s %s %.3f" % (h, kk, l, "f" if cols["FreeR_flag"][k] == 0 else "o", f, cols["SIGFP"][k]))
    path.write_text("\n".join(lines) + "\n")


def convert(tool, src, out, *opts):
    return subprocess.run(["/usr/bin/python3", str(tool), str(src), str(out)] + list(opts), capture_output=True, text=True)


def zeb_read(zeb, work, printed, name):
    """Runs the XRAY lines the tool printed and writes the reflections back."""
    xray = [l for l in printed.splitlines() if l.startswith("  ")]
    script = "set echo=off end\nxray\n%s\n  write reflection output=%s_back.hkl end\nend\nstop\n" % ("\n".join(xray), name)
    r = subprocess.run([zeb], input=script, cwd=work, capture_output=True, text=True, timeout=300)
    bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
    check(r.returncode == 0 and not bad, "%s: zeb did not read the file: %s" % (name, bad[:3] or r.stdout[-2000:]))
    return parse_back(work / ("%s_back.hkl" % name))


def parse_back(path):
    """hkl -> {object: value or (amplitude, phase)} from a reflection file zeb wrote."""
    out = {}
    if not path.exists():
        return out
    text = path.read_text()
    for rec in re.split(r"\bINDE\b", text)[1:]:
        w = rec.replace("=", " = ").split()
        hkl = tuple(int(x) for x in w[:3])
        vals, k = {}, 3
        while k < len(w):
            if k + 1 < len(w) and w[k + 1] == "=":
                name = w[k]
                nums = []
                k += 2
                while k < len(w) and not (k + 1 < len(w) and w[k + 1] == "="):
                    nums.append(float(w[k]))
                    k += 1
                vals[name] = nums
            else:
                k += 1
        out[hkl] = vals
    return out


def mate(hkl, table, ops):
    """The input index that hkl is a symmetry mate or Friedel mate of, the operator and the sign
    (-1 for a Friedel mate).  Phases are compared only in P1, where the operator is the identity."""
    for op in ops:
        for s in (1, -1):
            m = tuple(s * x for x in op.apply_to_hkl(list(hkl)))
            if m in table:
                return m, op, s
    return None, None, None


def compare(name, back, uc, sg, hkl, cols, want, phases=False):
    ops = list(gemmi.SpaceGroup(sg).operations().sym_ops)
    table = {tuple(int(x) for x in h): k for k, h in enumerate(hkl)}
    kept = [k for k in range(len(hkl)) if not math.isnan(cols[want[0][1]][k])]
    check(len(back) == len(kept), "%s: zeb holds %d reflections, the input %d with a value" % (name, len(back), len(kept)))
    for h, vals in back.items():
        src, op, sign = mate(h, table, ops)
        if src is None:
            check(False, "%s: %s is no mate of an input reflection" % (name, h))
            continue
        k = table[src]
        for obj, col in want:
            got = vals.get(obj, [0.0])[0]
            ref = float(np.float32(cols[col][k]))
            if obj == "TEST":
                ref = 1.0 if cols["FreeR_flag"][k] == 0 else 0.0
            if obj in ("PB", "PD") and sign < 0:   # a Friedel mate: the phase turns sign
                ref = -ref
            tol = 6e-6 * abs(ref) + 1.01e-3
            check(abs(got - ref) <= tol, "%s %s: %s = %g, the input %g" % (name, h, obj, got, ref))
        if phases:
            ph = vals["FOBS"][1]
            ref = sign * float(np.float32(cols["PHIB"][k]))
            d = (ph - ref + 180) % 360 - 180
            check(abs(d) < 2e-3, "%s %s: phase %g, the input %g" % (name, h, ph, ref))


def main():
    zeb, root, work = oracle_args()
    for f in work.glob("*"):
        f.unlink()
    tool = root / "tools" / "reflections_to_zeb.py"

    # Amplitudes, CCP4 free flags 0..19 (0 is free), FOM, in P2(1)2(1)2(1); the printed lines
    # name the include file of the space group.
    sg, cell = "P 21 21 21", (30, 40, 50, 90, 90, 90)
    uc, hkl, cols = make_data(sg, cell, 3.0, 1)
    labels = [c for c, _ in COLUMNS]
    write_mtz(work / "amp.mtz", sg, uc, hkl, cols, labels)
    r = convert(tool, work / "amp.mtz", work / "amp.hkl", "--fom", "FOM")
    check(r.returncode == 0, "amp: " + r.stderr)
    check("@ZEBWORKS:data/spacegroups/19_P212121.inp ( )" in r.stdout, "amp: no include file printed:\n" + r.stdout)
    check("! free set: the reflections whose FreeR_flag is 0 become the test set, TEST=1 (" in r.stdout
          and "the others the working set, TEST=0;" in r.stdout, "amp: free flag 0 not taken as the test set:\n" + r.stdout)
    back = zeb_read(zeb, work, r.stdout, "amp")
    compare("amp", back, uc, sg, hkl, cols, [("FOBS", "FP"), ("SIGMA", "SIGFP"), ("TEST", "FreeR_flag"), ("FOM", "FOM")])

    # Intensities of the same file.
    r = convert(tool, work / "amp.mtz", work / "int.hkl", "--intensities")
    check(r.returncode == 0 and "intensities IMEAN" in r.stdout, "int: " + r.stderr + r.stdout)
    back = zeb_read(zeb, work, r.stdout, "int")
    cols_i = dict(cols)
    compare("int", back, uc, sg, hkl, cols_i, [("IOBS", "IMEAN"), ("SIGI", "SIGIMEAN"), ("TEST", "FreeR_flag")])

    # P1 with a monoclinic cell: phases and Hendrickson-Lattman coefficients unchanged.
    sg1, cell1 = "P 1", (25, 30, 35, 80, 95, 105)
    uc1, hkl1, cols1 = make_data(sg1, cell1, 4.0, 2, flags=2)
    write_mtz(work / "p1.mtz", sg1, uc1, hkl1, cols1, labels)
    r = convert(tool, work / "p1.mtz", work / "p1.hkl", "--phi", "PHIB", "--free-value", "0")
    check(r.returncode == 0 and "HLA HLB HLC HLD" in r.stdout, "p1: " + r.stderr + r.stdout)
    back = zeb_read(zeb, work, r.stdout, "p1")
    compare("p1", back, uc1, sg1, hkl1, cols1, [("FOBS", "FP"), ("TEST", "FreeR_flag"), ("PA", "HLA"), ("PB", "HLB"),
                                                 ("PC", "HLC"), ("PD", "HLD")], phases=True)

    # mmCIF with the free set in _refln.status.
    write_cif(work / "amp-sf.cif", sg, uc, hkl, cols)
    r = convert(tool, work / "amp-sf.cif", work / "cif.hkl")
    check(r.returncode == 0 and "F_meas_au" in r.stdout and
          "! free set: the reflections whose _refln.status is f become the test set, TEST=1 (" in r.stdout, "cif: " + r.stderr + r.stdout)
    back = zeb_read(zeb, work, r.stdout, "cif")
    compare("cif", back, uc, sg, hkl, cols, [("FOBS", "FP"), ("SIGMA", "SIGFP"), ("TEST", "FreeR_flag")])

    # Refusals: no observations, a column that is not there, phases with intensities, no file.
    write_mtz(work / "calc.mtz", sg, uc, hkl, cols, ["FC", "PHIB"])
    refusals = [
        (("calc.mtz",), "no amplitudes with sigmas"),
        (("amp.mtz", "--f", "FNOPE"), "has no column FNOPE"),
        (("amp.mtz", "--intensities", "--phi", "PHIB"), "--phi goes with amplitudes"),
        (("absent.mtz",), "no such file"),
        (("amp.mtz", "--hl", "HLA,HLB"), "--hl takes four labels"),
    ]
    for args, message in refusals:
        r = convert(tool, work / args[0], work / "refused.hkl", *args[1:])
        check(r.returncode == 1 and message in r.stderr and not (work / "refused.hkl").exists(),
              "%s: status %d, %r" % (" ".join(args), r.returncode, r.stderr))

    unusable_values(tool, zeb, work, sg, uc, hkl, cols)
    malformed_mtz(tool, work, sg, uc, hkl, cols)
    malformed_cif(tool, work)
    return check.report()


def unusable_values(tool, zeb, work, sg, uc, hkl, cols):
    """An infinite amplitude, a negative one, a NaN and a negative sigma: those reflections are
    left out and counted, zeb reads every other one; a negative intensity is kept, and an
    infinite free flag is the working set."""
    bad = dict((k, v.copy()) for k, v in cols.items())
    bad["FreeR_flag"] = bad["FreeR_flag"].astype(float)
    bad["FP"][10], bad["FP"][11], bad["SIGFP"][12], bad["SIGFP"][13] = np.inf, -5.0, np.nan, -1.0
    bad["IMEAN"][14], bad["FreeR_flag"][15] = -2.5, np.inf
    write_mtz(work / "bad.mtz", sg, uc, hkl, bad, ["FP", "SIGFP", "FreeR_flag", "IMEAN", "SIGIMEAN"])
    r = convert(tool, work / "bad.mtz", work / "bad.hkl")
    check(r.returncode == 0 and "! 4 reflections left out: FP infinite or negative (2), SIGFP not a finite number "
          ">= 0 (2)" in r.stdout, "unusable values: %d %s %s" % (r.returncode, r.stderr, r.stdout))
    back = zeb_read(zeb, work, r.stdout, "bad")
    ref = dict((k, v.copy()) for k, v in bad.items())
    ref["FP"][10:14] = np.nan   # the rows left out
    compare("unusable values", back, uc, sg, hkl, ref, [("FOBS", "FP"), ("SIGMA", "SIGFP"), ("TEST", "FreeR_flag")])
    r = convert(tool, work / "bad.mtz", work / "badi.hkl", "--intensities")
    check(r.returncode == 0 and "left out" not in r.stdout, "negative intensity: %s %s" % (r.stderr, r.stdout))
    back = zeb_read(zeb, work, r.stdout, "badi")
    compare("negative intensity", back, uc, sg, hkl, bad, [("IOBS", "IMEAN"), ("SIGI", "SIGIMEAN")])


def malformed_mtz(tool, work, sg, uc, hkl, cols):
    """Unmerged MTZ files (per-observation columns; a symmetry mate and a Friedel mate repeated)
    and a non-integer index are refused, naming the row."""
    m = gemmi.Mtz(with_base=True)
    m.spacegroup = gemmi.SpaceGroup(sg)
    m.set_cell_for_all(uc)
    m.add_dataset("data")
    for lab, kind in (("M/ISYM", "Y"), ("BATCH", "B"), ("I", "J"), ("SIGI", "Q")):
        m.add_column(lab, kind)
    m.set_data(np.array([[1, 2, 3, 1, 1, 10.0, 1.0], [1, 2, 3, 2, 2, 11.0, 1.0]], dtype=np.float32))
    m.write_to_file(str(work / "unmerged.mtz"))
    labels = ["FP", "SIGFP"]
    h0 = hkl[0]
    cases = [("unmerged.mtz", None, "unmerged data (M/ISYM and BATCH"),
             ("mate.mtz", [-h0[0], -h0[1], h0[2]], "unmerged data: 1 rows repeat a reflection"),
             ("friedel.mtz", [-h0[0], -h0[1], -h0[2]], "(rows 1 and %d: " % (len(hkl) + 1)),
             ("fraction.mtz", "fraction", "row 6: the Miller index K = 1.5 is not an integer"),
             ("huge.mtz", "huge", "row 6: the Miller index K = 2000000 is beyond what zeb reads (1048575 at most)")]
    for name, extra, message in cases:
        if extra is not None:
            more = dict((k, v.copy()) for k, v in cols.items())
            rows = hkl.copy()
            if extra in ("fraction", "huge"):
                rows = rows.astype(np.float64)
                rows[5, 1] = 1.5 if extra == "fraction" else 2e6
            else:
                rows = np.vstack([rows, extra])
                more = dict((k, np.append(v, v[0])) for k, v in more.items())
            write_mtz(work / name, sg, uc, rows, more, labels)
        r = convert(tool, work / name, work / "refused.hkl")
        check(r.returncode == 1 and message in r.stderr and len(r.stderr.strip().splitlines()) == 1 and
              not (work / "refused.hkl").exists(), "%s: status %d, %r" % (name, r.returncode, r.stderr))


CELL = ["_cell.length_a 30", "_cell.length_b 40", "_cell.length_c 50", "_cell.angle_alpha 90",
        "_cell.angle_beta 90", "_cell.angle_gamma 90"]
HM = "_space_group.name_H-M_alt 'P 21 21 21'"
SG = "_symmetry.space_group_name_H-M 'P 21 21 21'"
ROWS = ["1 0 0 10.0 1.0", "0 2 0 11.0 1.0", "1 1 1 12.0 1.0", "2 1 0 13.0 1.0"]


def cif_text(head, rows=ROWS, loop="_refln", value="F_meas_au"):
    tags = ["index_h", "index_k", "index_l", value, value.replace("meas_au", "meas_sigma_au").replace("net", "sigma")]
    return "\n".join(["data_t"] + head + ["loop_"] + ["%s.%s" % (loop, t) for t in tags] + rows) + "\n"


def malformed_cif(tool, work):
    """mmCIF files by hand: each item that names a space group alone, all of them together, and
    the refusals (no group or one that disagrees, no cell or one zeb refuses, an index that is no
    integer, unmerged data)."""
    cases = [
        ("H-M alt", CELL + [HM], None),
        ("number alone", CELL + ["_symmetry.Int_Tables_number 19"], None),
        ("Hall alone", CELL + ["_space_group.name_Hall ' P 2ac 2ab'"], None),
        ("CIF1 forms", CELL + ["_symmetry_space_group_name_H-M 'P 21 21 21'", "_space_group_IT_number 19"], None),
        ("every item", CELL + [HM, "_symmetry.space_group_name_H-M P212121", "_space_group.name_Hall ' P 2ac 2ab'",
                               "_symmetry.space_group_name_Hall ' P 2ac 2ab'", "_space_group.IT_number 19",
                               "_symmetry.Int_Tables_number 19"], None),
        ("symbol and number", CELL + [HM, "_space_group.IT_number 18"], "the space-group items disagree"),
        ("two settings", CELL + ["_space_group.name_H-M_alt 'P 1 21 1'", "_symmetry.space_group_name_H-M 'P 1 1 21'"],
         "the space-group items disagree: _space_group.name_H-M_alt 'P 1 21 1' (P 1 21 1)"),
        ("symbol and Hall", CELL + [HM, "_space_group.name_Hall ' P 2 2ab'"], "the space-group items disagree"),
        ("no group", CELL, "no space group (none of _space_group.name_H-M_alt"),
        ("unknown symbol", CELL + ["_space_group.name_H-M_alt 'Q 9'"], "'Q 9' names no space group"),
        ("number 231", CELL + ["_space_group.IT_number 231"], "231 is no space-group number"),
        ("no cell", [SG], "gives no unit cell (no _cell.length_a, _cell.length_b"),
        ("no gamma", CELL[:5] + [SG], "gives no unit cell (no _cell.angle_gamma)"),
        ("a = 0", ["_cell.length_a 0"] + CELL[1:] + [SG], "the unit cell edge A=0 is not a positive finite length"),
        ("beta = 200", CELL[:4] + ["_cell.angle_beta 200"] + CELL[5:] + [SG],
         "the unit cell angle BETA=200 is not between 0 and 180 degrees"),
        ("fraction", CELL + [SG], "row 2 of the _refln loop: the Miller index _refln.index_k = 1.5 is not an integer",
         ["1 0 0 10.0 1.0", "0 1.5 0 11.0 1.0"]),
        ("unknown index", CELL + [SG], "the Miller index _refln.index_h = ? is not an integer", ["? 0 0 10.0 1.0"]),
        ("huge index", CELL + [SG], "row 2 of the _refln loop: the Miller index _refln.index_l = "
         "99999999999999999999 is beyond what zeb reads (1048575 at most)", ["1 0 0 10.0 1.0", "0 0 99999999999999999999 11.0 1.0"]),
        ("index past the limit", CELL + [SG], "the Miller index _refln.index_h = -1048576 is beyond what zeb reads",
         ["-1048576 0 0 10.0 1.0"]),
        ("Friedel rows", CELL + [SG], "unmerged data: 1 rows repeat a reflection of an earlier row as a symmetry or "
         "Friedel mate (rows 1 and 3: 1 0 0 and -1 0 0)", ["1 0 0 10.0 1.0", "0 2 0 11.0 1.0", "-1 0 0 12.0 1.0"]),
        ("diffrn_refln", CELL + [SG], "unmerged data (_diffrn_refln", ROWS, "_diffrn_refln", "intensity_net"),
    ]
    for name, head, message, *loop in cases:
        path = work / "hand.cif"
        path.write_text(cif_text(head, *loop))
        r = convert(tool, path, work / "hand.hkl")
        if message is None:
            check(r.returncode == 0 and "! P 21 21 21 (No. 19)" in r.stdout and "NREFlection=         4" in
                  (work / "hand.hkl").read_text(), "%s: status %d, %r" % (name, r.returncode, r.stderr))
        else:
            check(r.returncode == 1 and message in r.stderr and len(r.stderr.strip().splitlines()) == 1 and
                  not (work / "hand.hkl").exists(), "%s: status %d, %r" % (name, r.returncode, r.stderr))
        if (work / "hand.hkl").exists():
            (work / "hand.hkl").unlink()


if __name__ == "__main__":
    sys.exit(main())
