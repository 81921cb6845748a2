#!/usr/bin/env python3
"""tools/reflections_to_zeb.py against gemmi: reflection files that gemmi writes (MTZ) or that
are written here (mmCIF) are converted; zeb runs the XRAY lines the tool prints, reads the file
and writes it back; every reflection zeb holds carries the values of its symmetry mate in the
input (amplitudes or intensities, sigmas, the free set as TEST = 1, FOM, and in P1 the phases
and Hendrickson-Lattman coefficients).  Files without observations, unknown columns and phases
with intensities are refused with a message and exit status 1.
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
    check("@../data/spacegroups/19_P212121.inp ( )" in r.stdout, "amp: no include file printed:\n" + r.stdout)
    check("free set: FreeR_flag = 0 is TEST=1" in r.stdout, "amp: free flag 0 not taken as the test set")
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
    check(r.returncode == 0 and "F_meas_au" in r.stdout and "free set: status" in r.stdout, "cif: " + r.stderr + r.stdout)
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
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
