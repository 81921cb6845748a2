"""Shared pieces of the non-bonded oracle tests: the protein fixture, the
in-process dump of zeb's state, the bond-graph exclusions and a numpy
all-pairs evaluation of every kernel's formulas.

The fixture (tests/data/nonbonded/protein.*) is read here directly from its
files; nothing of zeb's own parsing is used.
"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra
from scipy.spatial import cKDTree

from protein_build import protein_build_script

COULOMB = 332.0636
F56 = 2.0 ** (-5.0 / 6.0)  # minimum-energy distance = (sigma_i + sigma_j) F56


class Protein:
    """A structure from a PSF, Lennard-Jones types from a parameter file and
    coordinates from a PDB file in the PSF's atom order (by default the
    protein fixture of tests/data/nonbonded)."""

    def __init__(self, root, psf=None, par=None, pdb=None):
        d = Path(root) / "tests" / "data" / "nonbonded"
        self.psf = Path(psf) if psf else d / "protein.psf"
        self.par = Path(par) if par else d / "protein.par"
        self.pdb = Path(pdb) if pdb else d / "protein.pdb"
        lines = self.psf.read_text().splitlines()
        k = next(i for i, l in enumerate(lines) if "!NATOM" in l)
        n = int(lines[k].split()[0])
        self.types, self.charge = [], np.zeros(n)
        for a in range(n):
            l = lines[k + 1 + a]
            self.types.append(l[29:33].strip())
            self.charge[a] = float(l[34:48])
        self.n = n

        def ints_after(tag, count):
            i = next(i for i, l in enumerate(lines) if tag in l)
            vals = []
            j = i + 1
            while len(vals) < count:
                vals += [int(x) for x in lines[j].split()]
                j += 1
            return vals, j

        nb = int(next(l for l in lines if "!NBOND" in l).split()[0])
        b, _ = ints_after("!NBOND", 2 * nb)
        self.bonds = np.array(b, dtype=np.int64).reshape(-1, 2) - 1
        nnb = int(next(l for l in lines if "!NNB" in l).split()[0])
        vals, _ = ints_after("!NNB", nnb + n)
        inb, iblo = vals[:nnb], vals[nnb:nnb + n]
        self.explicit = set()
        lo = 0
        for a in range(n):
            for e in range(lo, iblo[a]):
                j = inb[e] - 1
                if j != a:
                    self.explicit.add((min(a, j), max(a, j)))
            lo = max(lo, iblo[a])
        eps, sig, eps14, sig14 = {}, {}, {}, {}
        for l in self.par.read_text().splitlines():
            w = l.split("!")[0].split()
            if len(w) >= 6 and w[0].lower().startswith("nonb"):
                eps[w[1]], sig[w[1]], eps14[w[1]], sig14[w[1]] = map(float, w[2:6])
        self.eps = np.array([eps[t] for t in self.types])
        self.sig = np.array([sig[t] for t in self.types])
        self.eps14 = np.array([eps14[t] for t in self.types])
        self.sig14 = np.array([sig14[t] for t in self.types])
        xyz = []
        for l in self.pdb.read_text().splitlines():
            if l.startswith("ATOM"):
                xyz.append((float(l[30:38]), float(l[38:46]), float(l[46:54])))
        self.xyz = np.array(xyz)
        assert len(self.xyz) == n

    def load_script(self):
        return ("set echo=off end\nstructure @%s end\nparameter @%s end\ncoor @%s\nset echo=on end\n"
                "flags exclude * include vdw elec end\n" % (self.psf, self.par, self.pdb))

    def path_lengths(self, limit=3):
        """Bond-graph distances (inf beyond limit) as a dense matrix."""
        n = self.n
        g = sp.coo_matrix((np.ones(len(self.bonds)), (self.bonds[:, 0], self.bonds[:, 1])), shape=(n, n)).tocsr()
        return dijkstra(g, directed=False, unweighted=True, limit=limit)

    def exclusion_sets(self, nbxmod):
        """(exclusions, 1-4 pairs) as sets of 0-based (i, j), i < j, for an exclusion mode."""
        m = abs(nbxmod)
        dist = self.path_lengths()
        ex, one4 = set(), set()
        if nbxmod > 0:
            ex |= self.explicit
        for depth in (1, 2, 3):
            if m < depth + 1:
                break
            ii, jj = np.nonzero(np.triu(dist == depth, 1))
            pairs = set(zip(ii.tolist(), jj.tolist()))
            ex |= pairs
            if depth == 3 and m == 5:
                one4 = pairs - (self.explicit if nbxmod > 0 else set())
        return ex, one4

    def tables(self, i, j, fourteen=False):
        e, s = (self.eps14, self.sig14) if fourteen else (self.eps, self.sig)
        eij = np.sqrt(e[i] * e[j])
        sij = 0.5 * (s[i] + s[j])
        return 4 * eij * sij ** 12, 4 * eij * sij ** 6, (s[i] + s[j]) * F56


def run_dump(zeb, work, script_text, tag):
    """Runs the script in-process through the unit-test binary built beside
    zeb and returns (vdw, elec, gradient n x 3, {kind: set of 0-based pairs})."""
    unit = Path(zeb).resolve().parent.parent / "tests" / "zeb_unit_energy"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    work = Path(work)
    script = work / ("%s.inp" % tag)
    dump = work / ("%s.dat" % tag)
    script.write_text(script_text)
    env = dict(os.environ, ZEB_NB_SCRIPT=str(script), ZEB_NB_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=NonbondedOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump of %s failed" % tag)
    vdw = elec = None
    grad = []
    lists = {"INTRA": set(), "EXCL": set(), "ONE4": set()}
    for l in dump.read_text().splitlines():
        w = l.split()
        if w[0] == "ENERGY":
            vdw, elec = float(w[1]), float(w[2])
        elif w[0] == "GRAD":
            grad.append([float(x) for x in w[2:5]])
        else:
            lists[w[0]].add((int(w[1]) - 1, int(w[2]) - 1))
    return vdw, elec, np.array(grad), lists


def intra_pairs(p, cutnb, exclusions):
    tree = cKDTree(p.xyz)
    pairs = tree.query_pairs(cutnb, output_type="ndarray")
    keep = [(int(a), int(b)) for a, b in pairs if (int(a), int(b)) not in exclusions]
    return set(keep)


def kernel_terms(kind, o, A, B, rmin, qq, r2):
    """Unweighted pair energies (vdw, elec) and force factors F (2 dE/ds, or
    (1/r) dE/dr for the simplified kernels) of every pair, by the formulas
    of each kernel.  qq is 332.0636 q_i q_j / EPS."""
    s = np.maximum(r2, (o["inhibit"] * rmin) ** 2)
    rho = np.sqrt(s)
    on, off = o["ctonnb"] ** 2, o["ctofnb"] ** 2
    sc = np.clip(s, on, off)
    S = (off - sc) ** 2 * (off + 2 * sc - 3 * on) / (off - on) ** 3
    Sp = 6 * (off - sc) * (on - sc) / (off - on) ** 3
    elj = A / s ** 6 - B / s ** 3
    fsw = 2 * Sp * elj - (6 / s) * S * (2 * A / s ** 6 - B / s ** 3)
    if kind == "trunc":
        return elj, qq / rho, (6 / s) * (B / s ** 3 - 2 * A / s ** 6), -qq / (s * rho)
    if kind == "shift":
        g = np.maximum(0, 1 - s / off)
        return S * elj, qq / rho * g ** 2, fsw, -4 * qq * g / (off * rho) - qq * g ** 2 / (s * rho)
    if kind == "rdie":
        return S * elj, S * qq / s, fsw, 2 * Sp * qq / s - 2 * S * qq / s ** 2
    if kind == "fshift":
        b, R = o["bshfo"], o["ctofnb"]
        th = (rho <= R).astype(float)
        e = th * qq * (1 / rho - (1 + b) / (b * R) + rho ** b / (b * R ** (1 + b)))
        f = th * qq * (rho ** (b - 2) / R ** (1 + b) - 1 / rho ** 3)
        return S * elj, e, fsw, f
    if kind == "repel":
        k, pw, K = o["irexp"], o["rexp"], o["rcon"]
        c, fl = o["repel"] * rmin, o["inhibit"] * rmin
        r = np.maximum(np.sqrt(r2), fl)
        t = np.maximum(0, c ** k - r ** k)
        e = K * t ** pw
        if k == 2:
            f = -2 * pw * K * t ** (pw - 1)
        else:
            f = -pw * K * t ** (pw - 1) / r
        return e, 0 * e, f, 0 * e
    if kind == "attract":
        K, D = o["rcon"], o["depth"]
        ok = (A > 0) & (B > 0)
        Ab, Bb = np.where(ok, A, 1.0), np.where(ok, B, 1.0)
        well = Bb ** 2 / (4 * Ab)
        rm = 2 ** (1 / 6) * (Ab / Bb) ** (1 / 6)
        rr, ra = o["repel"] * rm, o["repel"] * o["ratt"] * rm
        r = np.sqrt(r2)
        core = r < rr
        inwell = ~core & (r < ra)
        w = np.where(r < rm, rm - rr, ra - rm)
        w4 = np.where(inwell, w ** 4, 1.0)
        u = r - rm
        v = w ** 2 - u ** 2
        e = np.where(core, K * (rr ** 2 - r2) ** 2, np.where(inwell, -D * well * v ** 2 / w4, 0.0))
        f = np.where(core, -4 * K * (rr ** 2 - r2), np.where(inwell, 4 * D * well * u * v / (w4 * r), 0.0))
        e, f = np.where(ok, e, 0.0), np.where(ok, f, 0.0)
        return e, 0 * e, f, 0 * e
    raise ValueError(kind)


def reference(p, kind, o, intra, one4):
    """Energies and gradient of the intra and 1-4 pairs (numpy)."""
    vdw = elec = 0.0
    grad = np.zeros((p.n, 3))
    for pairs, fourteen, e14 in ((intra, False, 1.0), (one4, True, o["e14fac"])):
        if not pairs:
            continue
        ij = np.array(sorted(pairs))
        i, j = ij[:, 0], ij[:, 1]
        A, B, rmin = p.tables(i, j, fourteen)
        qq = COULOMB * p.charge[i] * p.charge[j] / o["eps"]
        d = p.xyz[i] - p.xyz[j]
        r2 = (d * d).sum(1)
        ev, ee, fv, fe = kernel_terms(kind, o, A, B, rmin, qq, r2)
        vdw += ev.sum()
        elec += e14 * ee.sum()
        f = (fv + e14 * fe)[:, None] * d
        np.add.at(grad, i, f)
        np.add.at(grad, j, -f)
    return vdw, elec, grad


DEFAULTS = dict(eps=1.0, e14fac=1.0, ctonnb=6.5, ctofnb=7.5, cutnb=8.5, inhibit=0.25, bshfo=1.0,
                repel=0.0, rcon=100.0, irexp=2, rexp=2, ratt=0.0, depth=0.0, nbxmod=5, tole=0.5)


def options(**kw):
    o = dict(DEFAULTS)
    o.update(kw)
    return o


def forcefield_protein(zeb, root, work):
    """1hpv built by zeb from data/forcefield (SEGMent from the prepared PDB
    file, crystal waters included) and written as PSF and PDB into work:
    the Protein, or None when the force field files are not there."""
    root, work = Path(root), Path(work)
    ff = root / "data" / "forcefield"
    if not (ff / "amber99sb-ildn.par").exists():
        return None
    build = protein_build_script(root) + "write psf output=%s end\nwrite coordinates output=%s end\nstop\n" % (
        work / "ff.psf", work / "ff.pdb")
    run = subprocess.run([str(Path(zeb).resolve())], input=build, capture_output=True, text=True, cwd=work)
    if run.returncode != 0 or not (work / "ff.psf").exists():
        print(run.stdout[-3000:])
        sys.exit("building the protein from data/forcefield failed")
    return Protein(root, work / "ff.psf", ff / "amber99sb-ildn.par", work / "ff.pdb")
