#!/usr/bin/env python3
"""PICK on a real protein: the geometry of bonds, angles, dihedrals and impropers
against gemmi (double precision, 1e-7 degrees), also between centres of mass,
and the energies of the found terms, which must add up to ENERgy's terms.

HIV-1 protease with hydrogens and its waters, built with the AMBER99SB-ILDN
files of data/.  Terms are sampled from the structure's own lists (bonds,
angles, dihedrals and impropers as written to a PSF) and from random atom
tuples that are no term; PICK ... ENER is then run on every term of every
list, each dihedral or improper once per run of consecutive entries.
"""
import argparse
import math
import os
import random
import subprocess
import sys

try:
    import gemmi
except ImportError:  # the Debian interpreter carries gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from protein_build import protein_build_script  # noqa: E402


def build_script(root):
    return protein_build_script(root)


def run(zeb, work, text, tag):
    r = subprocess.run([zeb], input=text, capture_output=True, text=True, cwd=work)
    open(os.path.join(work, tag + ".log"), "w").write(r.stdout)
    if r.returncode != 0:
        print(r.stdout[-3000:])
        sys.exit("zeb failed (%s)" % tag)
    return r.stdout


def results(log):
    """The values of the "display PICKRESULT $result" lines, in order."""
    return [float(l.split()[1]) for l in log.splitlines() if l.startswith("PICKRESULT ")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    run(a.zeb, a.work, build_script(a.root) + "write psf output=p.psf end\nwrite coordinates output=p.pdb end\n"
        "set precision=16 end\nenergy end\ndisplay TERMS $bond $angl $dihe $impr\nstop\n", "prepare")
    elog = open(os.path.join(a.work, "prepare.log")).read()
    totals = [float(x) for x in next(l for l in elog.splitlines() if l.startswith("TERMS ")).split()[1:]]

    lines = open(os.path.join(a.work, "p.psf")).read().splitlines()

    def block(tag, width):
        i = next(i for i, l in enumerate(lines) if tag in l)
        count = int(lines[i].split()[0])
        vals, j = [], i + 1
        while len(vals) < width * count:
            vals += [int(x) for x in lines[j].split()]
            j += 1
        return [tuple(vals[k * width:(k + 1) * width]) for k in range(count)]

    k = next(i for i, l in enumerate(lines) if "!NATOM" in l)
    n = int(lines[k].split()[0])
    mass = [float(lines[k + 1 + i].split()[7]) for i in range(n)]
    pos = [gemmi.Position(float(l[30:38]), float(l[38:46]), float(l[46:54]))
           for l in open(os.path.join(a.work, "p.pdb")) if l.startswith("ATOM")]
    terms = {"bond": block("!NBOND", 2), "angle": block("!NTHETA", 3), "dihedral": block("!NPHI", 4),
             "improper": block("!NIMPHI", 4)}

    def geometry(kind, pts):
        if kind == "bond":
            return pts[0].dist(pts[1])
        if kind == "angle":
            return math.degrees(gemmi.calculate_angle(*pts))
        return math.degrees(gemmi.calculate_dihedral(*pts))

    def centre(atoms):
        m = sum(mass[i - 1] for i in atoms)
        return gemmi.Position(sum(mass[i - 1] * pos[i - 1].x for i in atoms) / m,
                              sum(mass[i - 1] * pos[i - 1].y for i in atoms) / m,
                              sum(mass[i - 1] * pos[i - 1].z for i in atoms) / m)

    # ---- geometry: sampled terms, random tuples, centres of mass ----
    rng = random.Random(20261221)
    cases = []  # (kind, list of atom lists)
    for kind, lst in terms.items():
        for t in rng.sample(lst, min(300, len(lst))):
            cases.append((kind, [[i] for i in t]))
        size = len(lst[0])
        for _ in range(100):
            cases.append((kind, [[i] for i in rng.sample(range(1, n + 1), size)]))
        for _ in range(25):
            groups = []
            for _ in range(size):
                s = rng.randint(1, n - 6)
                groups.append(list(range(s, s + rng.randint(1, 6))))
            cases.append((kind, groups))
    text = [build_script(a.root), "set precision=16 end"]
    word = {"bond": "bond", "angle": "angle", "dihedral": "dihedral", "improper": "improper"}
    for kind, groups in cases:
        sel = " ".join("(id %d:%d)" % (g[0], g[-1]) for g in groups)
        text.append("pick %s %s geom" % (word[kind], sel))
        text.append("display PICKRESULT $result")
    text.append("stop")
    got = results(run(a.zeb, a.work, "\n".join(text) + "\n", "geometry"))
    if len(got) != len(cases):
        sys.exit("%d results for %d PICK statements" % (len(got), len(cases)))
    failures, worst = [], {}
    for (kind, groups), value in zip(cases, got):
        pts = [pos[g[0] - 1] if len(g) == 1 else centre(g) for g in groups]
        want = geometry(kind, pts)
        diff = abs(value - want)
        if kind in ("dihedral", "improper"):
            diff = min(diff, abs(diff - 360.0))
        worst[kind] = max(worst.get(kind, 0.0), diff)
        if diff > 1e-7:
            failures.append("%s %s: %.10f against gemmi %.10f" % (kind, groups, value, want))
    for kind, w in worst.items():
        print("GEOM %-9s largest difference from gemmi %.2e (%s)" % (kind, w, "A" if kind == "bond" else "deg"))

    # ---- energies: every term once, summed per kind ----
    text = [build_script(a.root), "set precision=16 end"]
    runs = {}
    for kind, lst in terms.items():
        firsts = []
        for k, t in enumerate(lst):
            if kind in ("dihedral", "improper") and k > 0 and (t == lst[k - 1] or t == lst[k - 1][::-1]):
                continue  # part of the run PICK sums from its first entry
            firsts.append(t)
        runs[kind] = firsts
        for t in firsts:
            text.append("pick %s %s ener" % (word[kind], " ".join("(id %d)" % i for i in t)))
            text.append("display PICKRESULT $result")
    text.append("stop")
    log = run(a.zeb, a.work, "\n".join(text) + "\n", "energy")
    if "PICK-ERR" in log:
        failures.append("a term of the structure was not found by PICK")
    got = results(log)
    pos_ = 0
    for kind, total in zip(("bond", "angle", "dihedral", "improper"), totals):
        m = len(runs[kind])
        s = sum(got[pos_:pos_ + m])
        pos_ += m
        print("ENER %-9s %6d terms: sum %.6f, ENERgy %.6f" % (kind, m, s, total))
        if abs(s - total) > 1e-6 * max(1.0, abs(total)):
            failures.append("%s energies add up to %.8f, ENERgy gives %.8f" % (kind, s, total))
    if failures:
        sys.exit("\n".join(failures[:20]))


if __name__ == "__main__":
    main()
