#!/usr/bin/env python3
"""What HELP inside XRAY WRITe REFLection says about its STAR table, against gemmi and cctbx:
the topic's example runs in zeb; the bare loop_ it writes is refused by both readers; the file
with the data_ line, cell and space group in front is read by both, with the cell, the space
group, the amplitudes and the phases in degrees that the example's reflections hold; and
tools/reflections_to_zeb.py turns it back into the same reflections.
"""
import os
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import iotbx.cif
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402

WANT = {(1, 2, 3): (10.5, 0.4, 30.0), (2, 0, 1): (4.25, 0.3, 90.0)}
check = Checks()


def example(topic):
    lines = topic.read_text().splitlines()
    return "\n".join(lines[lines.index("Example:") + 1:]) + "\nstop\n"


def main():
    zeb, root, work = oracle_args()
    for f in work.glob("example*"):
        f.unlink()
    r = subprocess.run([zeb], input=example(root / "help" / "zeb-xray-write-reflection"),
                       cwd=work, capture_output=True, text=True, timeout=120)
    bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
    check(r.returncode == 0 and not bad, "the example: %s" % bad[:3])

    for reader in ("gemmi", "cctbx"):
        try:
            if reader == "gemmi":
                gemmi.cif.read(str(work / "example_loop.cif"))
            else:
                iotbx.cif.reader(file_path=str(work / "example_loop.cif"))
            check(False, "%s reads the bare loop_" % reader)
        except Exception:
            pass

    rb = gemmi.as_refln_blocks(gemmi.cif.read(str(work / "example.cif")))[0]
    check((rb.cell.a, rb.cell.b, rb.cell.c) == (40, 50, 60), "gemmi: cell %s" % rb.cell)
    check(rb.spacegroup is not None and rb.spacegroup.hm == "P 1 21 1", "gemmi: space group %s" % rb.spacegroup)
    got = {tuple(int(x) for x in h): (f, s, p) for h, f, s, p in
           zip(rb.make_miller_array(), rb.make_float_array("F_meas_au"), rb.make_float_array("F_meas_sigma_au"),
               rb.make_float_array("phase_meas"))}
    check(set(got) == set(WANT) and all(abs(x - y) < 1e-4 for h in WANT for x, y in zip(got[h], WANT[h])),
          "gemmi reads %s" % got)

    arrays = iotbx.cif.reader(file_path=str(work / "example.cif")).as_miller_arrays()
    check(arrays and all(str(m.crystal_symmetry().space_group_info()) == "P 1 21 1" for m in arrays),
          "cctbx: no space group")
    amp = [m for m in arrays if "_refln.F_meas_au" in m.info().labels]
    check(len(amp) == 1 and sorted(amp[0].data()) == sorted(v[0] for v in WANT.values()), "cctbx: amplitudes")

    r = subprocess.run(["/usr/bin/python3", str(root / "tools" / "reflections_to_zeb.py"), str(work / "example.cif"),
                        str(work / "example_back.hkl"), "--phi", "phase_meas"], capture_output=True, text=True)
    check(r.returncode == 0, "reflections_to_zeb: " + r.stderr)
    back = {}
    if r.returncode == 0:
        for line in (work / "example_back.hkl").read_text().splitlines():
            w = line.replace("=", " ").split()
            if w and w[0] == "INDE":
                back[tuple(int(x) for x in w[1:4])] = (float(w[5]), float(w[8]), float(w[6]))
    check(back == {h: (f, s, p) for h, (f, s, p) in WANT.items()}, "reflections_to_zeb gives %s" % back)
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
