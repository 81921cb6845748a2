#!/usr/bin/env python3
"""SURFace accessible areas of a real protein against Debian's freesasa (Lee-Richards).

HIV-1 protease with hydrogens and its 80 crystal waters, built with the
AMBER99SB-ILDN files of data/; zeb's radii are half of each atom type's sigma
in the parameter file, and freesasa is given the same radii (through the
occupancy column) and the same probe.  The total must agree within 0.5%,
every atom within 2 A^2 or 5%; the contact areas are the accessible ones
scaled by (r / (r + probe))^2.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from protein_build import protein_build_script  # noqa: E402

PROBE = 1.4


def build_script(root):
    return protein_build_script(root) + "set echo=on end\n"


def read_areas(path):
    return [float(l[60:66]) for l in open(path) if l.startswith("ATOM")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    script = build_script(a.root) + """
write psf output=protein.psf end
surface rh2o={p} accuracy=0.01 end
do (b = rmsd) (all)
write coordinates output=accessible.pdb end
surface rh2o={p} accuracy=0.01 mode=contact end
do (b = rmsd) (all)
write coordinates output=contact.pdb end
stop
""".format(p=PROBE)
    run = subprocess.run([a.zeb], input=script, capture_output=True, text=True, cwd=a.work)
    if run.returncode != 0 or "-ERR" in run.stdout:
        print(run.stdout[-4000:])
        sys.exit("zeb failed")

    # Radii: half sigma of each atom's type.
    sigma = {}
    for l in open(os.path.join(a.root, "data", "forcefield", "amber99sb-ildn.par")):
        w = l.split()
        if w and w[0].upper().startswith("NONB"):
            sigma[w[1]] = float(w[3])
    lines = open(os.path.join(a.work, "protein.psf")).read().splitlines()
    k = next(i for i, l in enumerate(lines) if "!NATOM" in l)
    n = int(lines[k].split()[0])
    types = [lines[k + 1 + i].split()[5] for i in range(n)]
    radius = [sigma[t] / 2 for t in types]

    xyz = [(l[30:38], l[38:46], l[46:54]) for l in open(os.path.join(a.work, "accessible.pdb")) if l.startswith("ATOM")]
    fs_in = os.path.join(a.work, "freesasa_in.pdb")
    with open(fs_in, "w") as f:
        for i, (x, y, z) in enumerate(xyz):
            # one residue per atom keeps freesasa from merging or skipping anything
            f.write("ATOM  %5d  C   ALA A%4d    %s%s%s%6.3f%6.2f           C\n"
                    % (i % 99999 + 1, i % 9999 + 1, x, y, z, radius[i], 0.0))
        f.write("END\n")
    fs = subprocess.run(["freesasa", "--lee-richards", "--resolution=200", "--probe-radius=%g" % PROBE,
                         "--radius-from-occupancy", "--hydrogen", "--hetatm", "--format=pdb", fs_in],
                        capture_output=True, text=True)
    if fs.returncode != 0:
        sys.exit("freesasa failed: " + fs.stderr[-2000:])
    want = [float(l[60:66]) for l in fs.stdout.splitlines() if l.startswith("ATOM")]
    got = read_areas(os.path.join(a.work, "accessible.pdb"))
    contact = read_areas(os.path.join(a.work, "contact.pdb"))
    if not (len(want) == len(got) == len(contact) == n):
        sys.exit("atom counts differ: zeb %d, freesasa %d, structure %d" % (len(got), len(want), n))

    failures = []
    tw, tg = sum(want), sum(got)
    print("total accessible area: zeb %.1f, freesasa %.1f A^2 (%+.3f%%), %d atoms"
          % (tg, tw, 100 * (tg - tw) / tw, n))
    if abs(tg - tw) > 0.005 * tw:
        failures.append("total %.2f against %.2f" % (tg, tw))
    bad = [(i, g, w) for i, (g, w) in enumerate(zip(got, want)) if abs(g - w) > max(2.0, 0.05 * w)]
    for i, g, w in bad[:10]:
        failures.append("atom %d (%s): %.2f against %.2f" % (i + 1, types[i], g, w))
    worst = max(abs(g - w) for g, w in zip(got, want))
    print("largest per-atom difference %.2f A^2; %d atoms outside 2 A^2 or 5%%" % (worst, len(bad)))
    scaled = sum(w * (r / (r + PROBE)) ** 2 for w, r in zip(want, radius))
    tc = sum(contact)
    print("total contact area: zeb %.1f, freesasa scaled %.1f A^2" % (tc, scaled))
    if abs(tc - scaled) > 0.005 * scaled:
        failures.append("contact total %.2f against %.2f" % (tc, scaled))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
