#!/usr/bin/env python3
"""Exclusion, 1-4 and intra pair lists of a real protein against the bond graph and a k-d tree.

For every exclusion mode NBXMode -5..5 the exclusion and 1-4 lists zeb
builds for the protein fixture must equal the pairs at bond-graph path
lengths 1, 2 and 3 (scipy csgraph), with the structure's explicit
exclusions for positive modes, and the intra list must equal scipy's
cKDTree pairs within CUTNB minus the exclusions.  Two more cases: GROUp
mode (every pair of two residue groups whose centres are closer than CUTNB)
and an interaction-group pair of the two chains (only pairs across them).
"""
import argparse
import os
import sys

try:
    import numpy as np
    import scipy  # noqa: F401
except ImportError:  # the Debian interpreter carries numpy and scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nonbonded_ref as ref  # noqa: E402


def diff(label, got, want):
    if got != want:
        extra, missing = sorted(got - want), sorted(want - got)
        sys.exit("%s: %d extra pairs (first %s), %d missing (first %s)"
                 % (label, len(extra), [(a + 1, b + 1) for a, b in extra[:3]], len(missing),
                    [(a + 1, b + 1) for a, b in missing[:3]]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    p = ref.Protein(a.root)
    cutnb = 8.5

    for mode in (5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5):
        script = p.load_script() + "parameter nbonds nbxmode=%d end end\nenergy end\n" % mode
        _, _, _, lists = ref.run_dump(a.zeb, a.work, script, "mode%d" % mode)
        ex, one4 = p.exclusion_sets(mode)
        diff("NBXMode %d exclusions" % mode, lists["EXCL"], ex)
        diff("NBXMode %d 1-4 pairs" % mode, lists["ONE4"], one4)
        diff("NBXMode %d intra list" % mode, lists["INTRA"], ref.intra_pairs(p, cutnb, ex))
        print("NBXMode %2d: %6d exclusions, %5d 1-4 pairs, %7d intra pairs"
              % (mode, len(ex), len(one4), len(lists["INTRA"])))

    ex, _ = p.exclusion_sets(5)
    # GROUp: all member pairs of groups whose centres are within CUTNB.
    script = p.load_script() + "parameter nbonds group end end\nenergy end\n"
    _, _, _, lists = ref.run_dump(a.zeb, a.work, script, "group")
    lines = p.psf.read_text().splitlines()
    k = next(i for i, l in enumerate(lines) if "!NGRP" in l)
    ngrp = int(lines[k].split()[0])
    vals = []
    j = k + 1
    while len(vals) < 3 * ngrp:
        vals += [int(x) for x in lines[j].split()]
        j += 1
    bases = vals[0::3] + [p.n]
    centres = np.array([p.xyz[bases[g]:bases[g + 1]].mean(0) for g in range(ngrp)])
    want = set()
    for g in range(ngrp):
        d2 = ((centres[g:] - centres[g]) ** 2).sum(1)
        for h in np.nonzero(d2 < cutnb ** 2)[0] + g:
            for i in range(bases[g], bases[g + 1]):
                lo = i + 1 if h == g else bases[h]
                for jj in range(lo, bases[h + 1]):
                    if (i, jj) not in ex:
                        want.add((i, jj))
    diff("GROUp intra list", lists["INTRA"], want)
    print("GROUp:      %7d intra pairs" % len(lists["INTRA"]))

    # An interaction-group pair of the two chains: only pairs across them.
    script = p.load_script() + "igroup interaction ( segid A ) ( segid B ) end\nenergy end\n"
    _, _, _, lists = ref.run_dump(a.zeb, a.work, script, "chains")
    chain = np.array([l[9:13].strip() for l in lines[next(i for i, l in enumerate(lines) if "!NATOM" in l) + 1:][:p.n]])
    across = {(i, j) for i, j in ref.intra_pairs(p, cutnb, ex) if chain[i] != chain[j]}
    diff("chain A x chain B intra list", lists["INTRA"], across)
    print("A x B:      %7d intra pairs" % len(lists["INTRA"]))
    print("exclusion, 1-4 and intra lists agree")


if __name__ == "__main__":
    main()
