#!/usr/bin/env python3
"""The reflection operands EPSILON, MULT, CENTRIC and ACENTRIC of DO against
python3-cctbx, for every reflection of GENErate in the thirteen space groups
of the reflection-file oracle, under HERMitian TRUE and FALSE.

One script runs in one process of the xray unit binary (ReflOracle.Dump):
per group and mode it generates the shell and assigns the operands into
integer objects, then the set is dumped.  Expected: EPSILON is cctbx's
space_group.epsilon, MULT its multiplicity (Friedel mates counted unless
anomalous; the stored multiplicity holds NCENT times that, and MULT divides
it out), CENTRIC exactly where is_centric and ACENTRIC everywhere else.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
try:
    import gemmi
    from cctbx import crystal, miller
    from cctbx.array_family import flex
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise
from test_refl_gemmi_cctbx import GROUPS, LIMITS, ops_of, read_dump  # noqa: E402


def fail(msg):
    sys.exit("FAIL: " + msg)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_xray"
    if not unit.exists():
        fail("unit test binary not found: %s" % unit)

    script = []
    for g, (name, cell) in enumerate(GROUPS):
        sg = gemmi.find_spacegroup_by_name(name)
        for herm in (True, False):
            script += ["xray reset end", "xray",
                       "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % cell, "  symmetry=reset"]
            script += ["  symmetry=(%s)" % op.triplet() for op in ops_of(sg)]
            script += ["  anomalous=%s" % ("false" if herm else "true"),
                       "  declare name=ei domain=reci type=inte end",
                       "  declare name=mi domain=reci type=inte end",
                       "  declare name=ci domain=reci type=inte end",
                       "  generate %g %g" % LIMITS,
                       "  do (ei = epsilon) (all)  do (mi = mult) (all)",
                       "  do (ci = 1) (centric)  do (ci = ci - 2) (acentric)",
                       "end", "!DUMP g%d%s" % (g, "h" if herm else "a")]
    script_path = work / "do_oracle.inp"
    script_path.write_text("set message=off echo=off end\n" + "\n".join(script) + "\n")
    dump = work / "do_oracle.dat"
    env = dict(os.environ, ZEB_REFL_SCRIPT=str(script_path), ZEB_REFL_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=ReflOracle.Dump"], env=env, capture_output=True, text=True,
                         cwd=str(work))
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-6000:], run.stderr[-3000:])
        fail("the dump failed")
    parts = read_dump(dump)

    checked = 0
    for g, (name, cell) in enumerate(GROUPS):
        sg = gemmi.find_spacegroup_by_name(name)
        cs = crystal.symmetry(unit_cell=cell, space_group_symbol=sg.xhm())
        for herm in (True, False):
            part = parts["g%d%s" % (g, "h" if herm else "a")]
            rows = part["rows"]
            if not rows:
                fail("%s: no reflections generated" % name)
            ms = miller.set(cs, flex.miller_index([r["hkl"] for r in rows]), anomalous_flag=not herm)
            eps = list(ms.epsilons().data())
            mult = list(ms.multiplicities().data())
            cen = list(ms.centric_flags().data())
            for r, e, m, c in zip(rows, eps, mult, cen):
                v = r["vals"]
                what = "%s %s %s" % (name, "HERMitian" if herm else "anomalous", r["hkl"])
                if v["EI"] != e:
                    fail("%s: EPSILON %d, cctbx %d" % (what, v["EI"], e))
                if v["MI"] != m:
                    fail("%s: MULT %d, cctbx %d" % (what, v["MI"], m))
                # CENTRIC writes 1, ACENTRIC then subtracts 2 from the rest
                if v["CI"] != (1 if c else -2):
                    fail("%s: CENTRIC/ACENTRIC gave %d, cctbx is_centric %s" % (what, v["CI"], c))
                checked += 1
    print("EPSILON, MULT, CENTRIC and ACENTRIC agree with cctbx for %d reflections" % checked)


if __name__ == "__main__":
    main()
