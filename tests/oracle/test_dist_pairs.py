#!/usr/bin/env python3
"""DISTance pair sets of a real protein against scipy's cKDTree minus the exclusions.

HIV-1 protease with hydrogens and 80 waters (data/).  With the exclusion mode 5
of the parameter file, the pairs DISTance reports are those of the intra and
1-4 lists: every pair within the distance limits whose bond-graph path is
longer than two bonds.  Checked: the whole set at CUTOff=4 (each pair once,
each distance to the printed precision), FROM/TO sets written as DEN
restraints and parsed back, RESDelta, the random choice of NDIStance, the
per-atom minimum of DISPosition=RMSD and a matrix of overlapping sets.
"""
import argparse
import os
import re
import subprocess
import sys

try:
    import numpy as np
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import dijkstra
    from scipy.spatial import cKDTree
except ImportError:  # the Debian interpreter carries numpy and scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from protein_build import protein_build_script  # noqa: E402

CUTNB = 8.5


def build_script(root):
    return protein_build_script(root) + """set echo=on end
parameter nbonds cutnb={c} nbxmod=5 end end
flags exclude * include vdw elec end
write psf output=protein.psf end
write coordinates output=protein.pdb end
""".format(c=CUTNB)


class Structure:
    def __init__(self, work):
        lines = open(os.path.join(work, "protein.psf")).read().splitlines()
        k = next(i for i, l in enumerate(lines) if "!NATOM" in l)
        self.n = int(lines[k].split()[0])
        self.key = {}
        self.seg, self.resid = [], []
        for i in range(self.n):
            w = lines[k + 1 + i].split()
            self.key[(w[1], w[2], w[4])] = i
            self.seg.append(w[1])
            self.resid.append(int(re.match(r"-?\d+", w[2]).group(0)))

        def ints(tag, count):
            i = next(i for i, l in enumerate(lines) if tag in l)
            vals, j = [], i + 1
            while len(vals) < count:
                vals += [int(x) for x in lines[j].split()]
                j += 1
            return vals

        nb = int(next(l for l in lines if "!NBOND" in l).split()[0])
        b = np.array(ints("!NBOND", 2 * nb)).reshape(-1, 2) - 1
        nnb = int(next(l for l in lines if "!NNB" in l).split()[0])
        if nnb:
            sys.exit("the structure has explicit exclusions; this test does not model them")
        g = coo_matrix((np.ones(len(b)), (b[:, 0], b[:, 1])), shape=(self.n, self.n)).tocsr()
        self.path = dijkstra(g, directed=False, unweighted=True, limit=2)
        self.xyz = np.array([(float(l[30:38]), float(l[38:46]), float(l[46:54]))
                             for l in open(os.path.join(work, "protein.pdb")) if l.startswith("ATOM")])
        self.tree = cKDTree(self.xyz)

    def pairs(self, cutoff, keep=lambda i, j: True):
        out = set()
        for i, j in self.tree.query_pairs(cutoff):
            if self.path[i, j] > 2 and keep(i, j):
                out.add((min(i, j), max(i, j)))
        return out

    def d(self, i, j):
        return float(np.sqrt(((self.xyz[i] - self.xyz[j]) ** 2).sum()))


PRIN = re.compile(r'^ atoms "(.{4})-(.{4})-(.{4})-(.{4})" and "(.{4})-(.{4})-(.{4})-(.{4})"(.{11})\s*(\S+) A apart$')
DEN = re.compile(r'^ ASSIgn \( KNOWn and ATOM "(.{4})" "(.{4})" "(.{4})" \) '
                 r'\( KNOWn and ATOM "(.{4})" "(.{4})" "(.{4})" \) +(\S+) 0\. 0\.$')


def blocks(log):
    """The log split at each DISTance statement (label = the echoed line)."""
    out, cur = {}, None
    for l in log.splitlines():
        if l.startswith(" Zebworks>distance") or l.startswith(" Zebworks>show"):
            cur = l.split("!")[-1].strip()
            out[cur] = []
        elif cur:
            out[cur].append(l)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    tests = """
distance cutoff=4.0 end ! all
distance from=(segid A) to=(segid B or segid W) cutoff=6.0 disposition=den output=ab.tbl end
distance from=(segid A) to=(segid A) cutoff=5.0 resdelta=1 end ! resdelta
set seed=4711 end
distance cutoff=4.0 ndistance=50 end ! ndistance
distance from=(segid W) to=(segid A) disposition=rmsd end
show element (rmsd) (segid W) ! rmsd
distance from=(segid A and resid 1:3) to=(segid B and resid 1:3 or segid A and resid 3:5)
   disposition=matrix output=m.mat end
stop
"""
    run = subprocess.run([a.zeb], input=build_script(a.root) + tests, capture_output=True, text=True, cwd=a.work)
    log = run.stdout
    open(os.path.join(a.work, "dist.log"), "w").write(log)
    if run.returncode != 0 or "-ERR" in log or "error encountered" in log:
        print(log[-4000:])
        sys.exit("zeb failed")
    s = Structure(a.work)
    b = blocks(log)
    failures = []

    def prin_pairs(label):
        got = []
        for l in b[label]:
            m = PRIN.match(l)
            if not m:
                continue
            g = [x.strip() for x in m.groups()]
            i, j = s.key[(g[0], g[1], g[3])], s.key[(g[4], g[5], g[7])]
            if g[8] != "":
                failures.append("%s: image label %r" % (label, g[8]))
            if abs(float(g[9]) - s.d(i, j)) > 5.1e-5:
                failures.append("%s: atoms %d, %d at %s against %.5f" % (label, i + 1, j + 1, g[9], s.d(i, j)))
            got.append((min(i, j), max(i, j)))
        return got

    def compare(label, got, want):
        if len(got) != len(set(got)):
            failures.append("%s: %d pairs reported more than once" % (label, len(got) - len(set(got))))
        if set(got) != want:
            extra, missing = sorted(set(got) - want), sorted(want - set(got))
            failures.append("%s: %d extra pairs (%s), %d missing (%s)"
                            % (label, len(extra), extra[:3], len(missing), missing[:3]))
        print("%-10s %7d pairs" % (label, len(got)))

    compare("all", prin_pairs("all"), s.pairs(4.0))

    seg = s.seg
    ab = []
    for l in open(os.path.join(a.work, "ab.tbl")):
        m = DEN.match(l.rstrip("\n"))
        if not m:
            failures.append("not a restraint: %r" % l)
            continue
        g = [x.strip() for x in m.groups()]
        i = s.key[(g[0], g[1], g[2])]
        j = s.key[(g[3], g[4], g[5])]
        if abs(float(g[6]) - s.d(i, j)) > 5.1e-5:
            failures.append("DEN: atoms %d, %d at %s against %.5f" % (i + 1, j + 1, g[6], s.d(i, j)))
        ab.append((min(i, j), max(i, j)))
    compare("DEN", ab, s.pairs(6.0, lambda i, j: {seg[i], seg[j]} in ({"A", "B"}, {"A", "W"})))

    compare("resdelta", prin_pairs("resdelta"),
            s.pairs(5.0, lambda i, j: seg[i] == seg[j] == "A" and abs(s.resid[i] - s.resid[j]) <= 1))

    chosen = prin_pairs("ndistance")
    full = s.pairs(4.0)
    if len(chosen) != 100 or not set(chosen) <= full or len(set(chosen)) != 100:
        failures.append("ndistance: %d pairs, %d of them not in the full set"
                        % (len(chosen), len(set(chosen) - full)))
    print("ndistance  %7d pairs of %d" % (len(chosen), len(full)))

    # RMSD: each water atom's shortest distance to chain A within the list cut-off.
    water = [i for i in range(s.n) if seg[i] == "W"]
    prot = np.array([i for i in range(s.n) if seg[i] == "A"])
    t = cKDTree(s.xyz[prot])
    shown = [float(l.split(")")[-1]) for l in b["rmsd"] if l.startswith(" (")]
    if len(shown) != len(water):
        failures.append("rmsd: %d values for %d water atoms" % (len(shown), len(water)))
    else:
        dd, _ = t.query(s.xyz[water], distance_upper_bound=CUTNB)
        want = np.where(np.isfinite(dd), dd, 0.0)
        bad = np.abs(np.array(shown) - want) > 5.1e-5
        if bad.any():
            k = int(np.nonzero(bad)[0][0])
            failures.append("rmsd: water atom %d: %g against %g" % (water[k] + 1, shown[k], want[k]))
        print("rmsd       %7d water atoms, %d within %.1f A of chain A" % (len(water), int(np.isfinite(dd).sum()), CUTNB))

    # Matrix: FROM = A 1-3, TO = B 1-3 and A 3-5 (A 3 in both).
    m = open(os.path.join(a.work, "m.mat")).read().splitlines()
    k = m.index(" DISTANCE MATRIX")
    n1 = int(m[k + 1].split("=")[1])
    frm = [int(l.split("=")[0]) - 1 for l in m[k + 2:k + 2 + n1]]
    n2 = int(m[k + 3 + n1].split("=")[1])
    to = [int(l.split("=")[0]) - 1 for l in m[k + 4 + n1:k + 4 + n1 + n2]]
    vals = [float(x) for x in m[k + 5 + n1 + n2:] if x.strip()]
    if len(vals) != n1 * n2:
        failures.append("matrix: %d values for %d x %d" % (len(vals), n1, n2))
    else:
        tset = set(to)
        for p, fi in enumerate(frm):
            for q, tj in enumerate(to):
                listed = fi != tj and s.path[fi, tj] > 2 and s.d(fi, tj) <= CUTNB
                # a pair of two atoms that are both in both sets fills one element only: the
                # one with the list's partner (the higher atom number) as the FROM atom
                if listed and fi in tset and tj in set(frm) and fi < tj:
                    listed = False
                want = s.d(fi, tj) if listed else 0.0
                if abs(vals[p * n2 + q] - want) > 1e-6:
                    failures.append("matrix (%d, %d): %g against %g" % (fi + 1, tj + 1, vals[p * n2 + q], want))
                    break
        print("matrix     %7d x %d" % (n1, n2))

    if failures:
        sys.exit("\n".join(failures[:20]))


if __name__ == "__main__":
    main()
