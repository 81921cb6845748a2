#!/usr/bin/env python3
"""FRIEDEL and CENTRIC_PHASE against python3-cctbx.

For five space groups a random structure with three anomalous scatterers
(f' -1, f'' 4) gives its anomalous structure factors by direct summation;
zeb reads them with ANOMalous=TRUE (the reduction records every Friedel
mate) and writes FRIEDEL(FOBS) and CENTRIC_PHASE as a STAR table.  At every
reflection h FRIEDEL must be cctbx's F(-h) (the mate's value brought by its
operator's phase), to the six digits of the table, and CENTRIC_PHASE of a
centric reflection must be phase_restriction(h).ht_angle(deg=True) modulo 180.
"""
import argparse
import cmath
import math
import os
import random
import subprocess
import sys
from pathlib import Path

try:
    from cctbx import crystal, miller, sgtbx, xray
    from cctbx.array_family import flex
    from cctbx.development import random_structure
except ImportError:  # the Debian interpreter carries cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

GROUPS = ["P 21 21 21", "P 43 21 2", "P 31 2 1", "C 2 2 21", "P 1 21 1"]
D_MIN = 3.0


def zeb_script(uc, sgi):
    p = uc.parameters()
    ops = " ".join("symmetry=(%s)" % op.as_xyz() for op in sgi.group())
    return f"""set echo=off end
xray
  a={p[0]} b={p[1]} c={p[2]} alpha={p[3]} beta={p[4]} gamma={p[5]}
  {ops}
  anomalous=true
  reflection @fc.hkl end
  declare name=g domain=reciprocal type=complex end
  declare name=cp domain=reciprocal type=real end
  do (g = friedel(fobs)) (all)
  do (cp = centric_phase) (all)
  write reflection output=out.star
    star label="h" object=h end  star label="k" object=k end  star label="l" object=l end
    star label="a" object=g value=amplitude end  star label="p" object=g value=phase end
    star label="c" object=cp end
  end
end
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
    random.seed(31)
    flex.set_random_seed(31)
    failures = []
    for group in GROUPS:
        sgi = sgtbx.space_group_info(group)
        xs = random_structure.xray_structure(sgi, elements=["Se"] * 3 + ["C"] * 10, volume_per_atom=200)
        for sc in xs.scatterers():
            if sc.scattering_type == "Se":
                sc.fp, sc.fdp = -1.0, 4.0
        fc = xs.structure_factors(d_min=D_MIN, anomalous_flag=True, algorithm="direct").f_calc()
        lines = ["NREFlection=%d" % fc.size(), "ANOMalous=TRUE", "DECLare NAME=FOBS DOMAin=RECIprocal TYPE=COMP END"]
        for h, f in zip(fc.indices(), fc.data()):
            lines.append("INDE %d %d %d FOBS= %.10f %.10f" % (h + (abs(f), math.degrees(cmath.phase(f)))))
        (work / "fc.hkl").write_text("\n".join(lines) + "\n")
        for f in work.glob("out.star*"):
            f.unlink()
        run = subprocess.run([a.zeb], input=zeb_script(xs.unit_cell(), sgi), capture_output=True, text=True,
                             cwd=work, timeout=120)
        if run.returncode != 0 or not (work / "out.star").exists():
            failures.append("%s: zeb failed\n%s" % (group, run.stdout[-2000:]))
            continue
        t = (work / "out.star").read_text().split()
        t = t[t.index("loop_") + 7:]
        rows = [(tuple(int(x) for x in t[i:i + 3]), float(t[i + 3]), float(t[i + 4]), float(t[i + 5]))
                for i in range(0, len(t), 6)]
        if len(rows) != fc.size():
            failures.append("%s: %d reflections written, %d read" % (group, len(rows), fc.size()))
        neg = miller.set(crystal.symmetry(xs.unit_cell(), space_group_info=sgi),
                         flex.miller_index([tuple(-x for x in h) for h, _, _, _ in rows]), anomalous_flag=True)
        mates = xray.structure_factors.from_scatterers_direct(xray_structure=xs, miller_set=neg).f_calc().data()
        sg = sgi.group()
        centric = 0
        for (h, amp, phase, cphase), want in zip(rows, mates):
            got = amp * cmath.exp(1j * phase)
            if abs(got - want) > 2e-5 * max(1.0, abs(want)):
                failures.append("%s %s: FRIEDEL %r, cctbx F(-h) %r" % (group, h, got, want))
            if sg.is_centric(h):
                centric += 1
                r = sg.phase_restriction(h).ht_angle(deg=True)
                if abs(((cphase - r) % 180 + 90) % 180 - 90) > 1e-9:
                    failures.append("%s %s: CENTRIC_PHASE %r, cctbx %r" % (group, h, cphase, r))
            elif cphase != 0.0:
                failures.append("%s %s: CENTRIC_PHASE %r of an acentric reflection" % (group, h, cphase))
        if centric == 0:
            failures.append("%s: no centric reflection" % group)
    if failures:
        sys.exit("\n".join(failures[:40]))
    print("FRIEDEL and CENTRIC_PHASE agree with cctbx in %d space groups" % len(GROUPS))


if __name__ == "__main__":
    main()
