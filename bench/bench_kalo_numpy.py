#!/usr/bin/python3
"""The violation count a user would write with numpy instead of KALO
COUNtviolations THREshold in bench_kalo.cpp: the restraints of
tests/data/nmr/1hpv.tbl on data/proteins/1hpv.pdb, 20 structures with Gaussian
noise of 0.3 A, each restraint's R-6 distance (mean over the atom pairs of a
selection pair, (sum of R^-6)^(-1/6) over its OR pairs), the biharmonic
violation R - d and the count of |violation| > 0.5 per restraint.  The
selections are resolved once, before the clock starts, as the NOE store holds
its atom lists.

  /usr/bin/python3 bench/bench_kalo_numpy.py [repeats]
"""
import os
import re
import sys

import numpy as np

from peer_common import best_run

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    index, xyz = {}, []
    for raw in open(os.path.join(ROOT, "data", "proteins", "1hpv.pdb"), encoding="latin-1"):
        if raw.startswith(("ATOM", "HETATM")):
            index.setdefault((raw[72:76].strip(), raw[22:27].strip()), {})[raw[12:16].strip()] = len(xyz)
            xyz.append((float(raw[30:38]), float(raw[38:46]), float(raw[46:54])))
    xyz = np.array(xyz)

    def atoms(sel):
        segid = re.search(r"segid (\S+)", sel).group(1)
        resid = re.search(r"resid (\S+)", sel).group(1)
        names = index[(segid, resid)]
        out = []
        for n in re.findall(r"name ([^\s)]+)", sel):
            if n.endswith("+"):
                out += [k for m, k in names.items() if m[:-1] == n[:-1] and m[-1:].isdigit()]
            else:
                out.append(names[n])
        return out

    text = "\n".join(l.split("!")[0] for l in open(os.path.join(ROOT, "tests", "data", "nmr", "1hpv.tbl")))
    ai, aj, pair_of, restraint_of, targets = [], [], [], [], []
    for block in re.split(r"\bassign\b", text)[1:]:
        sels = re.findall(r"\(\s*segid[^()]*(?:\([^()]*\)[^()]*)*\)", block)
        tail = block[block.rindex(sels[1]) + len(sels[1]):].split()
        targets.append(float(tail[0]))
        for si, sj in zip(sels[0::2], sels[1::2]):
            p = len(restraint_of)
            restraint_of.append(len(targets) - 1)
            for a in atoms(si):
                for b in atoms(sj):
                    ai.append(a), aj.append(b), pair_of.append(p)
    ai, aj, pair_of = np.array(ai), np.array(aj), np.array(pair_of)
    restraint_of, targets = np.array(restraint_of), np.array(targets)
    per_pair = np.bincount(pair_of).astype(float)
    rng = np.random.default_rng(4711)
    structures = [xyz + rng.normal(0.0, 0.3, xyz.shape) for _ in range(20)]

    def run():
        count = np.zeros(len(targets), dtype=int)
        for s in structures:
            r2 = ((s[ai] - s[aj]) ** 2).sum(axis=1)
            mean6 = np.bincount(pair_of, weights=r2 ** -3.0) / per_pair
            R = np.bincount(restraint_of, weights=mean6) ** (-1.0 / 6.0)
            count += np.abs(R - targets) > 0.5
        return count

    ms, count = best_run(run, repeats)
    print("numpy, %d restraints (%d atom pairs), 20 structures: %.3f s, %d counted"
          % (len(targets), len(ai), ms / 1e3, int(count.sum())))


if __name__ == "__main__":
    main()
