#!/usr/bin/env python3
"""The scattering-factor tables against cctbx and gemmi: data/scatter/ and
data/forcefield/amber99sb-ildn-scatter.inp are what tools/make_scatter.py writes; every
module's nine coefficients are cctbx's four-Gaussian International Tables values (single
precision) and, for the neutral elements, gemmi's.  One zeb run builds 3al1 with one ion of
every ion residue of the force field, includes the force-field file (every heavy atom gets the
class of its element or ion, and IB+ none) and then each module in turn on one atom: the
coefficients zeb holds per atom are the table's.
"""
import re
import subprocess
import sys
import os
from pathlib import Path

try:
    import gemmi
    from cctbx.eltbx import xray_scattering
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402
from zeb_mapfile import run_zeb  # noqa: E402

PROPS = ["scatter_a1", "scatter_b1", "scatter_a2", "scatter_b2", "scatter_a3", "scatter_b3",
         "scatter_a4", "scatter_b4", "scatter_c"]
IONS = {"LI": "Li1+", "NA": "Na1+", "MG": "Mg2+", "CL": "Cl1-", "K": "K1+", "CA": "Ca2+", "ZN": "Zn2+",
        "RB": "Rb1+", "CS": "Cs1+"}
check = Checks()


def cctbx_values(label):
    g = xray_scattering.it1992(label, True).fetch()
    return [x for pair in zip(g.array_of_a(), g.array_of_b()) for x in pair] + [g.c()]


def close(a, b, rel):
    return abs(a - b) <= rel * max(abs(b), 1.0)


def module_values(path):
    line = next(l for l in path.read_text().splitlines() if l.startswith("scatter &selection "))
    return [float(x) for x in line.split()[2:]]


def shown(log, marker):
    """The per-atom values of the SHOW ELEMent after the line 'marker': (segid, resname, resid, name) -> value."""
    out = {}
    part = log.split(marker + "\n", 1)[1]
    for line in part.splitlines()[1:]:
        m = re.match(r"^ \( (\S+) +(\S+) +(\S+) +(\S+) +\) +(\S+) *$", line)
        if not m:
            if out:
                break
            continue
        out[m.groups()[:4]] = float(m.group(5))
    return out


def main():
    _, root, _ = oracle_args()
    gen = subprocess.run(["/usr/bin/python3", str(root / "tools" / "make_scatter.py"), "--check"],
                         capture_output=True, text=True)
    check(gen.returncode == 0, "tools/make_scatter.py --check: " + gen.stdout + gen.stderr)

    labels = [e.label() for e in xray_scattering.it1992_iterator()]
    modules = {p.stem: p for p in (root / "data" / "scatter").glob("*.inp")}
    check(sorted(modules) == sorted(labels), "data/scatter/ holds %d modules for %d labels" % (len(modules), len(labels)))
    for label in labels:
        if label not in modules:
            continue
        mine = module_values(modules[label])
        check(all(close(a, b, 2e-6) for a, b in zip(mine, cctbx_values(label))) and len(mine) == 9,
              "%s: %s, cctbx %s" % (label, mine, cctbx_values(label)))
        if re.fullmatch(r"[A-Z][a-z]?", label) and gemmi.Element(label).atomic_number > 0:
            it = gemmi.Element(label).it92
            ref = [x for pair in zip(it.a, it.b) for x in pair] + [it.c]
            check(all(close(a, b, 2e-6) for a, b in zip(mine, ref)), "%s: %s, gemmi %s" % (label, mine, ref))

    ff = "ZEBROOT:data/forcefield/"
    script = ["set echo=off end",
              "topology @%samber99sb-ildn.top end" % ff,
              "parameter @%samber99sb-ildn.par end" % ff,
              "segment chain @%samber99sb-ildn-chain.inp coordinates @ZEBROOT:data/proteins/3al1.pdb end end" % ff,
              "segment name=ION chain @%samber99sb-ildn-chain.inp sequence %s IB+ end end end" % (ff, " ".join(IONS)),
              "xray @%samber99sb-ildn-scatter.inp end" % ff]
    for p in PROPS:
        script += ["display forcefield %s" % p, "show element ( %s ) ( not hydrogen )" % p]
    probe = "( segid ION and resid %d )" % (len(IONS) + 1)
    for label in labels:
        script.append("xray scatter reset @ZEBROOT:data/scatter/%s.inp ( selection=%s; ) end" % (label, probe))
        for p in PROPS:
            script += ["display module %s %s" % (label, p), "show element ( %s ) %s" % (p, probe)]
    script.append("stop")
    _, _, log = run_zeb("\n".join(script) + "\n", "run.out")

    atoms = None
    for k, p in enumerate(PROPS):
        values = shown(log, "forcefield %s" % p)
        if atoms is None:
            atoms = values
            heavy = sum(1 for l in (root / "data" / "proteins" / "3al1.pdb").read_text().splitlines()
                        if l.startswith("ATOM") and l[76:78].strip() != "H")
            check(len(atoms) == heavy + len(IONS) + 1, "%d heavy atoms listed, %d built" % (len(atoms), heavy + len(IONS) + 1))
        for key, v in values.items():
            segid, resname, resid, name = key
            if resname in IONS:
                label = IONS[resname]
            elif resname == "IB+":
                check(v == 0, "IB+ has a class")
                continue
            else:
                label = {"C": "C", "N": "N", "O": "O", "S": "S"}[name[0]]
            want = cctbx_values(label)[k]
            check(close(v, want, 6e-5), "%s %s: %s = %g, %s has %g" % (resid, name, p, v, label, want))
    for label in labels:
        for k, p in enumerate(PROPS):
            values = list(shown(log, "module %s %s" % (label, p)).values())
            want = cctbx_values(label)[k]
            check(len(values) == 1 and close(values[0], want, 6e-5),
                  "module %s: %s = %s, cctbx %g" % (label, p, values, want))
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
