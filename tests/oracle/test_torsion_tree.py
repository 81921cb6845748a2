#!/usr/bin/env python3
"""The tree of rigid bodies of DYNAmics TORSion on real proteins, predicted from
the bond graph of the structure zeb writes as a PSF file, with scipy's graph
routines and the build rules written out again here.

For pept (its disulphide closes a loop through the backbone), 3al1 (two
molecules), 1hpv (PRO, PHE, TRP and LYS; its waters one molecule each) and a
peptide made by SEGMent from a sequence:

1. No dihedral or improper constant of the force field reaches KDIHmax=100, so
   every candidate bond (both atoms have another neighbour) rotates.  Rigid
   groups are the components of the bond graph without the rotatable bonds,
   distinct bodies the components of the group graph, closed loops its cycle
   rank.  The first " DTOREST2:" block must report those numbers.
2. The " Loop detected: bond " lines name joints of that graph, as many as there
   are loops, and leave a forest; the re-run line comes once.
3. With those bonds left out (an atom left with one bond joins its partner's
   group), the second block must give the groups, joints, bodies, chains and
   chain lengths of the forest, chains being the runs of groups with two joints.
4. The " TOPOLOGY:" lines and the tree listing of SET MESSAGE=ALL must follow
   from the group numbering (merge-as-you-go labels over the atoms in order)
   and the choice of each tree's base; every listed hinge is a joint.
5. Under SET TIMIng the CPU lines come in the order of the build, the first
   nine twice around the re-run line.
6. One step of the integrator counts 6 degrees of freedom per tree (5 for a
   base of two atoms) and one per hinge, as the forest gives them.

Usage: test_torsion_tree.py --zeb ZEB --root REPO --work DIR
"""
import argparse
import os
import re
import subprocess
import sys

try:
    import numpy as np
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
except ImportError:  # the Debian interpreter carries scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from protein_build import protein_build_script  # noqa: E402

KDIHMAX = 100.0
SEQUENCE = "ALA PHE PRO LYS TRP SER HIE TYR GLY CYS ASP"
STEPS = ["GETDIH", "GETCON", "FILLXCL", "XCLDIH", "CNTDIH", "CNTDIH", "GETPNTR", "DTORJNT", "DTOREST"]
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


# ---- zeb ----

def script(root, name):
    d = os.path.join(os.path.abspath(root), "data", "forcefield")
    if name == "sequence":
        s = ("set echo=off end\ntopology @{d}/amber99sb-ildn.top end\nparameter @{d}/amber99sb-ildn.par end\n"
             "segment name=P\n  chain\n    @{d}/amber99sb-ildn-chain.inp\n    sequence {q} end\n  end\nend\n"
             ).format(d=d, q=SEQUENCE)
    else:
        s = protein_build_script(root, name)
    if name == "pept":
        s += "patch DISU reference=1=( resid 2 ) reference=2=( resid 12 ) end\n"
    # One step on the proteins, for the degrees of freedom; the sequence has no coordinates.
    run = "dynamics torsion end" if name == "sequence" else "dynamics torsion nstep=1 nprint=0 end"
    return s + ("write psf output=tree.psf end\nset timing=on message=all end\n"
                "%s\nstop\n" % run)


def run_zeb(zeb, work, root, name):
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "tree.inp"), "w") as f:
        f.write(script(root, name))
    with open(os.path.join(work, "tree.inp")) as f:
        r = subprocess.run([zeb], stdin=f, capture_output=True, text=True, cwd=work, timeout=600)
    with open(os.path.join(work, "tree.log"), "w") as f:
        f.write(r.stdout)
    return r.stdout.split("\n")


def read_psf(path):
    lines = open(path, encoding="latin-1").read().split("\n")
    k = next(i for i, l in enumerate(lines) if "!NATOM" in l)
    n = int(lines[k].split()[0])
    labels = []
    for l in lines[k + 1:k + 1 + n]:
        labels.append("-".join(l[c:c + 4].ljust(4) for c in (9, 14, 19, 24)))
    k = next(i for i, l in enumerate(lines) if "!NBOND" in l)
    nb = int(lines[k].split()[0])
    nums = []
    i = k + 1
    while len(nums) < 2 * nb:
        nums += [int(x) for x in lines[i].split()]
        i += 1
    bonds = [(nums[2 * b] - 1, nums[2 * b + 1] - 1) for b in range(nb)]
    return labels, bonds


def largest_constant(par):
    """The largest force constant of the DIHEdral and IMPRoper entries."""
    big = 0.0
    for l in open(par, encoding="latin-1"):
        w = l.split("!")[0].split()
        if not w or w[0][:4].upper() not in ("DIHE", "IMPR"):
            continue
        rest = w[5:]
        if w[5][:4].upper() == "MULT":
            rest = w[7:]
        big = max([big] + [float(x) for x in rest[0::3]])
    return big


# ---- The rules ----

def components(n, edges):
    if not edges:
        return n, np.arange(n)
    e = np.array(edges)
    m = coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(n, n))
    return connected_components(m, directed=False)


class Tree:
    """Groups, joints and the forest statistics of one pass of the set-up."""

    def __init__(self, natom, bonds, excluded):
        self.natom = natom
        keep = [k for k in range(len(bonds)) if k not in excluded]
        nbr_all = [[] for _ in range(natom)]
        for i, j in bonds:
            nbr_all[i].append(j)
            nbr_all[j].append(i)
        conn = [[] for _ in range(natom)]
        for k in keep:
            i, j = bonds[k]
            conn[i].append(j)
            conn[j].append(i)
        cut_pairs = {frozenset(bonds[k]) for k in excluded}
        cand = set()
        for i, j in bonds:
            if any(n != j for n in nbr_all[i]) and any(n != i for n in nbr_all[j]):
                cand.add(frozenset((i, j)))
        rot = {p for p in cand if p not in cut_pairs and all(len(conn[a]) != 1 for a in p)}
        self.rot = rot
        rigid = [bonds[k] for k in keep if frozenset(bonds[k]) not in rot]
        _, comp = components(natom, rigid)
        # Group numbers as the set-up gives them: labels handed out over the atoms
        # in order, a merge taking the label of the partner's set.
        label = [0] * natom
        members = {}
        nxt = 0
        for i in range(natom):
            if label[i] == 0:
                nxt += 1
                label[i] = nxt
                members[nxt] = [i]
            for p in conn[i]:
                if p <= i or frozenset((i, p)) in rot:
                    continue
                if label[p] == 0:
                    label[p] = label[i]
                    members[label[i]].append(p)
                elif label[p] != label[i]:
                    old = label[i]
                    for a in members.pop(old):
                        label[a] = label[p]
                        members[label[p]].append(a)
        order = sorted(members)
        self.group = [0] * natom
        for g, lab in enumerate(order, start=1):
            for a in members[lab]:
                self.group[a] = g
        assert len(set(comp)) == len(order), "the labels and scipy disagree on the groups"
        self.ngroup = len(order)
        self.size = [0] * (self.ngroup + 1)
        for a in range(natom):
            self.size[self.group[a]] += 1
        self.joints = []  # (bond, group, group) in bond order
        for k in keep:
            i, j = bonds[k]
            if self.group[i] != self.group[j]:
                self.joints.append((k, self.group[i], self.group[j]))
        self.deg = [0] * (self.ngroup + 1)
        self.adj = [[] for _ in range(self.ngroup + 1)]
        for _, g, h in self.joints:
            self.deg[g] += 1
            self.deg[h] += 1
            self.adj[g].append(h)
            self.adj[h].append(g)
        nb, body = components(self.ngroup, [(g - 1, h - 1) for _, g, h in self.joints])
        self.nbody = nb
        self.body = [None] + [int(b) for b in body]
        self.loops = len(self.joints) - self.ngroup + nb

    def chains(self, breaks):
        """Lengths (in joints) of the runs of groups between break points, per body."""
        per_body = {}
        seen = set()
        for s in range(1, self.ngroup + 1):
            if s not in breaks:
                continue
            for t in self.adj[s]:
                if (s, t) in seen:
                    continue
                prev, cur, length = s, t, 1
                seen.add((s, t))
                while cur not in breaks:
                    nxt = [n for n in self.adj[cur] if n != prev][0]
                    prev, cur, length = cur, nxt, length + 1
                seen.add((cur, prev))
                per_body.setdefault(self.body[s], []).append(length)
        return per_body

    def dtorest_block(self):
        assert self.loops == 0
        runs = self.chains({g for g in range(1, self.ngroup + 1) if self.deg[g] != 2})
        total = sum(len(v) for v in runs.values())
        maxc = max([len(v) for v in runs.values()] + [0])
        maxl = max([max(v) for v in runs.values()] + [0])
        return [self.ngroup, len(self.joints), 0, self.nbody, total, maxc, maxl, maxc + 2, maxl + 2]

    def bases(self):
        """The base of each tree, in the order the trees are built."""
        placed = set()
        out = []
        nj = self.deg
        while len(placed) < self.ngroup:
            un = [g for g in range(1, self.ngroup + 1) if g not in placed]
            cand = None
            for g in un:
                if nj[g] == 0:
                    assert self.size[g] >= 2, "a lone atom"
                    cand = g
            three = [g for g in un if nj[g] >= 1 and self.size[g] >= 3]
            if three:
                cand = three[-1]
            if cand is None:
                cand = [g for g in un if nj[g] >= 1 and self.size[g] >= 2][-1]
            h, x = cand, nj[cand]
            for c in un:
                if nj[c] >= x and self.size[c] >= self.size[h]:
                    h, x = c, nj[c]
            out.append(h)
            placed |= {g for g in range(1, self.ngroup + 1) if self.body[g] == self.body[h]}
        return out

    def topology_lines(self, bases):
        maxc, maxl = 0, 0
        for h in bases:
            members = [g for g in range(1, self.ngroup + 1) if self.body[g] == self.body[h]]
            if self.deg[h] == 0:
                maxc, maxl = max(maxc, 1), max(maxl, 1)
                continue
            e = self.deg[h] + sum(self.deg[g] - 1 for g in members if g != h and self.deg[g] >= 3)
            maxc = max(maxc, e)
            breaks = {g for g in members if self.deg[g] != 2} | {h}
            runs = self.chains(breaks)
            maxl = max(maxl, max(runs[self.body[h]]) + 1)
        return [len(bases), maxc, maxl]


# ---- Reading the log ----

def numbers(lines, prefix):
    return [int(l[len(prefix):].split()[-1]) for l in lines if l.startswith(prefix)]


def dtorest_blocks(lines):
    blocks, cur = [], []
    for l in lines:
        if l.startswith(" DTOREST2: "):
            cur.append(int(l.split()[-1]))
        elif cur:
            blocks.append(cur)
            cur = []
    return blocks


def listing(lines):
    """Trees of the MESSAGE=ALL listing: [(base, [[(group, inatm, outatm), ...], ...]), ...]."""
    trees = []
    for l in lines:
        m = re.match(r"Tree +\d+ has +\d+ chains", l)
        if m:
            trees.append([None, []])
        elif l.startswith("The base is group"):
            trees[-1][0] = int(l.split()[-1])
        elif l.startswith("Chain Number"):
            trees[-1][1].append([])
        else:
            m = re.match(r"Link +\d+ is group +(\d+) INATM = +(\d+) OUTATM = +(\d+)", l)
            if m:
                trees[-1][1][-1].append(tuple(int(x) for x in m.groups()))
    return trees


def check(name, lines, labels, bonds):
    n = len(labels)
    index = {lab: a for a, lab in enumerate(labels)}
    first = Tree(n, bonds, set())
    blocks = dtorest_blocks(lines)
    loop_lines = [l for l in lines if l.startswith(" Loop detected: bond ")]
    reruns = sum(1 for l in lines if l == " TORMD2: re-running topology setup due to closed loops.")
    got = blocks[0][:4] if blocks else None
    want = [first.ngroup, len(first.joints), first.loops, first.nbody]
    if got != want:
        fail("%s: first DTOREST2 block %s, the bond graph gives %s" % (name, got, want))
        return
    if len(loop_lines) != first.loops or reruns != (1 if first.loops else 0) or len(blocks) != (2 if first.loops else 1):
        fail("%s: %d loop lines, %d re-runs and %d blocks for %d loops" % (name, len(loop_lines), reruns, len(blocks),
                                                                           first.loops))
        return
    cut = set()
    joint_bonds = {k for k, _, _ in first.joints}
    for l in loop_lines:
        a, b = re.match(r' Loop detected: bond "(.{19})" and "(.{19})" unfixed\.$', l).groups()
        ia, ib = index[a], index[b]
        ks = [k for k in joint_bonds if {ia, ib} == set(bonds[k]) and k not in cut]
        if not ks:
            fail("%s: the loop bond %s - %s is no joint" % (name, a, b))
            return
        cut.add(min(ks))
    opened = [(first.joints[i][1] - 1, first.joints[i][2] - 1) for i in range(len(first.joints))
              if first.joints[i][0] not in cut]
    nb, _ = components(first.ngroup, opened)
    if len(opened) - first.ngroup + nb != 0 or nb != first.nbody:
        fail("%s: the opened bonds do not leave a forest of the same bodies" % name)
    final = Tree(n, bonds, cut)
    if final.loops != 0:
        fail("%s: loops remain after the re-run" % name)
        return
    if blocks[-1] != final.dtorest_block():
        fail("%s: last DTOREST2 block %s, the forest gives %s" % (name, blocks[-1], final.dtorest_block()))
    bases = final.bases()
    topo = [numbers(lines, " TOPOLOGY: " + t) for t in
            ("number of distinct bodies", "maximum number of chains (per distinct body)",
             "maximum unbranched chain length")]
    if [t[0] if t else None for t in topo] != final.topology_lines(bases):
        fail("%s: TOPOLOGY lines %s, expected %s" % (name, topo, final.topology_lines(bases)))
    trees = listing(lines)
    if [t[0] for t in trees] != bases:
        fail("%s: listed bases %s, expected %s" % (name, [t[0] for t in trees][:8], bases[:8]))
    joint_pairs = {frozenset(bonds[k]) for k, _, _ in final.joints}
    placed = []
    for base, chains in trees:
        placed.append(base)
        for c in chains:
            for (g, _, o), (h, i, _) in zip(c, c[1:]):
                placed.append(h)
                if final.group[i - 1] != h or final.group[o - 1] != g or frozenset((i - 1, o - 1)) not in joint_pairs:
                    fail("%s: link to group %d hinges on %d-%d, no joint of group %d" % (name, h, o, i, g))
                    return
    if sorted(placed) != list(range(1, final.ngroup + 1)):
        fail("%s: the listing does not place every group once" % name)
    if name != "sequence":
        # 6 per tree (5 for a base of two atoms, which is linear) and 1 per hinge.
        want = sum(5 if final.size[h] == 2 else 6 for h in bases) + len(final.joints)
        got = numbers(lines, " TORMD3: number of degrees of freedom=")
        if got != [want]:
            fail("%s: degrees of freedom %s, the forest gives %d" % (name, got, want))
    cpu = [l.split("call to ")[1].split()[0] for l in lines if l.startswith(" CPU time: ")]
    want = STEPS + (STEPS if first.loops else []) + ["TOPOLOGY", "TOPOLOGY"]
    if cpu != want:
        fail("%s: CPU lines %s" % (name, cpu))
    k = [i for i, l in enumerate(lines) if l.startswith(" CPU time: ") or l.startswith(" TORMD2: re-running")]
    if first.loops and (len(k) < 10 or not lines[k[9]].startswith(" TORMD2: re-running")):
        fail("%s: the re-run line is not between the two passes" % name)
    print("%s: %d atoms, %d groups, %d loops opened, %d bodies" % (name, n, final.ngroup, first.loops, final.nbody))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    big = largest_constant(os.path.join(a.root, "data", "forcefield", "amber99sb-ildn.par"))
    if big >= KDIHMAX:
        fail("a force constant of %g reaches KDIHmax: the prediction would need the rule" % big)
    for name in ("pept", "3al1", "1hpv", "sequence"):
        work = os.path.join(a.work, name)
        lines = run_zeb(a.zeb, work, a.root, name)
        labels, bonds = read_psf(os.path.join(work, "tree.psf"))
        check(name, lines, labels, bonds)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
