#!/usr/bin/env python3
"""PREDict MODE=RECIprocal with METHod=DIREct against gemmi's direct
summation (StructureFactorCalculatorX with the same four-Gaussian form
factors) for the heavy atoms of the 13-residue peptide, B and Q set per
element and residue, in P212121 and in P61 (a hexagonal cell, where the
mates' indices mix h and k).  One zeb run: gemmi's F is read as a
reflection column FG, zeb predicts FPART and prints 1e6 max|FPART - FG| /
max|FG| and 1e6 sum|FPART - FG| / sum|FG|; both must stay below 1 (1e-6
relative).  A selection that leaves reflections out (d >= 3) must set them
to 0.
"""
import math
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    from cctbx import crystal, miller
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

# a1 b1 ... a4 b4 c, as SCATter reads them.
COEF = {
    "C": (2.31, 20.8439, 1.02, 10.2075, 1.5886, 0.5687, 0.865, 51.6512, 0.2156),
    "N": (12.2126, 0.0057, 3.1322, 9.8933, 2.0125, 28.9975, 1.1663, 0.5826, -11.529),
    "O": (3.0485, 13.2771, 2.2868, 5.7011, 1.5463, 0.3239, 0.867, 32.9089, 0.2508),
    "S": (6.9053, 1.4679, 5.2034, 22.2151, 1.4379, 0.2536, 1.5863, 56.172, 0.8669),
}
B_OF = {"C": 12.0, "N": 18.5, "O": 25.0, "S": 31.0}
Q_RESID, Q_VALUE = 5, 0.75
GROUPS = [
    ("P 21 21 21", (30.0, 32.0, 34.0, 90.0, 90.0, 90.0),
     "symmetry=(x,y,z) symmetry=(-x+1/2,-y,z+1/2) symmetry=(-x,y+1/2,-z+1/2) symmetry=(x+1/2,-y+1/2,-z)"),
    ("P 61", (33.0, 33.0, 41.0, 90.0, 90.0, 120.0),
     "symmetry=(x,y,z) symmetry=(x-y,x,z+1/6) symmetry=(-y,x-y,z+1/3) symmetry=(-x,-y,z+1/2) "
     "symmetry=(-x+y,-x,z+2/3) symmetry=(y,-x+y,z+5/6)"),
]
D_MIN = 2.0


def fail(msg):
    sys.exit("FAIL: " + msg)


def gemmi_model(root):
    st = gemmi.read_structure(str(root / "data" / "proteins" / "pept.pdb"))
    st.remove_hydrogens()
    model = st[0]
    for ch in model:
        for res in ch:
            for at in res:
                el = at.name[0]
                if el not in COEF:
                    fail("unexpected atom %s" % at.name)
                at.element = gemmi.Element(el)
                at.b_iso = B_OF[el]
                at.occ = Q_VALUE if res.seqid.num == Q_RESID else 1.0
    return st


def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    root, work = Path(a.root), Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    st = gemmi_model(root)
    for el, c in COEF.items():
        gemmi.Element(el).it92.set_coefs([c[0], c[2], c[4], c[6], c[1], c[3], c[5], c[7], c[8]])
    script = ["set echo=off end",
              "topology @ZEBROOT:data/forcefield/amber99sb-ildn.top end",
              "parameter @ZEBROOT:data/forcefield/amber99sb-ildn.par end",
              "segment chain @ZEBROOT:data/forcefield/amber99sb-ildn-chain.inp",
              "  coordinates @ZEBROOT:data/proteins/pept.pdb end end",
              "coordinates @ZEBROOT:data/proteins/pept.pdb"]
    script += ["do (b = %g) (not hydrogen and name %s*)" % (b, el) for el, b in B_OF.items()]
    script += ["do (q = 1) (all)", "do (q = %g) (resid %d)" % (Q_VALUE, Q_RESID)]
    counts = []
    for g, (symbol, cell, ops) in enumerate(GROUPS):
        st.cell = gemmi.UnitCell(*cell)
        st.spacegroup_hm = symbol
        st.setup_cell_images()
        calc = gemmi.StructureFactorCalculatorX(st.cell)
        cs = crystal.symmetry(unit_cell=cell, space_group_symbol=symbol)
        hkl = list(miller.build_set(crystal_symmetry=cs, anomalous_flag=False, d_min=D_MIN).indices())
        counts.append(len(hkl))
        path = work / ("fg%d.hkl" % g)
        with open(path, "w") as o:
            o.write(" NREFlection= %d\n ANOMalous=FALSe\n" % len(hkl))
            o.write(" DECLare NAME=FG DOMAin=RECIprocal TYPE=COMPlex END\n")
            for h in hkl:
                f = calc.calculate_sf_from_model(st[0], list(h))
                o.write(" INDE %d %d %d FG= %.12f %.12f\n" % (h + (abs(f), math.degrees(math.atan2(f.imag, f.real)))))
        script += ["xray reset end", "xray",
                   "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % cell, "  " + ops]
        for el, c in COEF.items():
            script.append("  scatter ( name %s* and not hydrogen ) %s" % (el, " ".join("%.10g" % v for v in c)))
        script += ["  method=direct lookup=false mapresolution=2",
                   "  declare name=fpart domain=reciprocal type=complex end",
                   "  declare name=chk domain=reciprocal type=complex end",
                   "  reflection @%s end" % path,
                   "  predict mode=reciprocal to=fpart atom=( not hydrogen ) end",
                   "  do (chk = 1e6 * (fpart - fg)) (all)",
                   "  set echo=on end",
                   "  show max ( abs(chk) ) ( all )",
                   "  show max ( abs(fg) ) ( all )",
                   "  show sum ( abs(chk) ) ( all )",
                   "  show sum ( abs(fg) ) ( all )",
                   "  predict mode=reciprocal to=fpart atom=( not hydrogen ) selection=( d >= 3 ) end",
                   "  show max ( abs(fpart) ) ( d < 3 )",
                   "  do (chk = 1e6 * (fpart - fg)) ( d >= 3 )",
                   "  show max ( abs(chk) ) ( d >= 3 )",
                   "  set echo=off end",
                   "end"]
    script.append("stop")
    env = dict(os.environ, ZEBROOT=str(root) + "/")
    run = subprocess.run([a.zeb], input="\n".join(script) + "\n", capture_output=True, text=True, cwd=work,
                         env=env, timeout=300)
    values = [float(v) for v in re.findall(r"(?:Maximum|Sum) of +\d+ elements = +(\S+)", run.stdout)]
    if run.returncode != 0 or len(values) != 6 * len(GROUPS) or "ERR" in run.stdout:
        print(run.stdout[-4000:], run.stderr[-2000:])
        fail("zeb did not print the expected values")
    failures = []
    for g, (symbol, cell, ops) in enumerate(GROUPS):
        dmax, fmax, dsum, fsum, left, dmax3 = values[6 * g:6 * g + 6]
        rel_max, rel_sum, rel3 = dmax / fmax, dsum / fsum, dmax3 / fmax
        print("%-11s %5d reflections: max|dF|/max|F| %.2e  sum|dF|/sum|F| %.2e  (d >= 3: %.2e, left out max %g)" %
              (symbol, counts[g], 1e-6 * rel_max, 1e-6 * rel_sum, 1e-6 * rel3, left))
        if not (rel_max < 1.0 and rel_sum < 1.0 and rel3 < 1.0):
            failures.append("%s: zeb's PREDict differs from gemmi's direct summation beyond 1e-6" % symbol)
        if left != 0.0:
            failures.append("%s: reflections outside the selection not set to 0" % symbol)
    if failures:
        fail("; ".join(failures))
    print("pass")


if __name__ == "__main__":
    main()
