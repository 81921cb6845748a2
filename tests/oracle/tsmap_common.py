"""Shared pieces of the translation-search oracles: P1 reflection sets in the stored half, symmetry
operators from their texts, reflection files in full precision, zeb runs and the maps they write."""
import math
import os
import re
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

try:
    import numpy as np
except ImportError:  # the Debian interpreter carries numpy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from map_common import oracle_paths  # noqa: E402
import zeb_mapfile  # noqa: E402  (the map files as the other map oracles read them)


def parse_op(text):
    """'(-x+1/2,y,z)' -> integer rotation R (rows act on x) and translation t as Fractions."""
    rows, t = [], []
    for part in text.strip("() ").split(","):
        part = part.replace(" ", "").lower()
        row, shift = [0, 0, 0], Fraction(0)
        for sign, term in re.findall(r"([+-]?)([^+-]+)", part):
            s = -1 if sign == "-" else 1
            if term in "xyz":
                row["xyz".index(term)] += s
            else:
                shift += s * Fraction(term)
        rows.append(row)
        t.append(shift)
    return np.array(rows, dtype=np.int64), t


def operators(texts):
    """The identity followed by the operators of the texts: (R, t as floats, t in 24ths)."""
    out = [(np.eye(3, dtype=np.int64), np.zeros(3), np.zeros(3, dtype=np.int64))]
    for x in texts:
        r, t = parse_op(x)
        out.append((r, np.array([float(v) for v in t]), np.array([int(v * 24) % 24 for v in t], dtype=np.int64)))
    return out


def rechem(h, k, l):
    """+1 in the stored half (l > 0; l = 0, k > 0; l = k = 0, h >= 0), -1 elsewhere."""
    if l != 0:
        return 1 if l > 0 else -1
    if k != 0:
        return 1 if k > 0 else -1
    return 1 if h >= 0 else -1


def reciprocal_metric(cell):
    a, b, c, al, be, ga = cell
    al, be, ga = (math.radians(v) for v in (al, be, ga))
    g = np.array([[a * a, a * b * math.cos(ga), a * c * math.cos(be)],
                  [a * b * math.cos(ga), b * b, b * c * math.cos(al)],
                  [a * c * math.cos(be), b * c * math.cos(al), c * c]])
    return np.linalg.inv(g)


def orthogonal(cell):
    """Fractional -> orthogonal Angstrom (a along x, b in the xy plane)."""
    return zeb_mapfile.orth_matrix(np.array(cell, dtype=float))


def absent(h, ops):
    for r, t, _ in ops:
        if tuple(np.array(h) @ r) == tuple(h) and abs(math.remainder(float(np.dot(h, t)), 1.0)) > 1e-9:
            return True
    return False


def p1_set(cell, dmin, ops, with_origin=False):
    """Every index of the stored half with d >= dmin that the group does not extinguish, (0, 0, 0)
    only when asked, ordered l, k, h."""
    gs = reciprocal_metric(cell)
    g = np.linalg.inv(gs)
    lim = [int(math.sqrt(g[i, i]) / dmin) + 1 for i in range(3)]  # |h| <= |a| / d
    out = []
    for l in range(0, lim[2] + 1):
        for k in range(-lim[1], lim[1] + 1):
            for h in range(-lim[0], lim[0] + 1):
                if rechem(h, k, l) != 1 or (h, k, l) == (0, 0, 0) and not with_origin:
                    continue
                v = np.array([h, k, l], dtype=float)
                if (h, k, l) != (0, 0, 0) and v @ gs @ v > 1.0 / dmin ** 2:
                    continue
                if absent((h, k, l), ops):
                    continue
                out.append((h, k, l))
    return np.array(out, dtype=np.int64)


def orbit_keys(hkl, ops):
    """A key per reflection shared by its orbit under the operators and Friedel's law."""
    keys = []
    for h in hkl:
        imgs = [tuple(h @ r) for r, _, _ in ops]
        imgs += [tuple(-v for v in x) for x in imgs]
        keys.append(max(imgs))
    return keys


def crystal_sf(hkl, ops, frac, fvalue):
    """F(h) = sum over operators and atoms of f * e(h (R x + t)), atoms at fractional frac with the
    scattering values fvalue (one per reflection and atom)."""
    f = np.zeros(len(hkl), dtype=complex)
    for r, t, _ in ops:
        y = frac @ r.T + t
        f += np.sum(fvalue * np.exp(2j * np.pi * (hkl @ y.T)), axis=1)
    return f


def gaussian_f(hkl, cell, z, b):
    s2 = np.einsum("ij,jk,ik->i", hkl.astype(float), reciprocal_metric(cell), hkl.astype(float))
    return np.outer(np.exp(-b * s2 / 4.0), z)


def write_reflections(path, hkl, objects):
    """objects: name -> complex array (amplitude and phase written to 12 decimals)."""
    with open(path, "w") as o:
        o.write(" NREFlection= %d\n ANOMalous=FALSe\n" % len(hkl))
        for name in objects:
            o.write(" DECLare NAME=%s DOMAin=RECIprocal TYPE=COMPlex END\n" % name)
        for i, h in enumerate(hkl):
            o.write(" INDE %d %d %d" % tuple(h))
            for name, v in objects.items():
                o.write(" %s= %.12f %.12f" % (name, abs(v[i]), math.degrees(math.atan2(v[i].imag, v[i].real))))
            o.write("\n")


def read_map(path):
    """A map written with EXTEnd=UNIT FORMatted=FALSE AUTOmatic-scale=FALSE, indexed [c, b, a], and its grid."""
    n = zeb_mapfile.read_map(path)[0]
    return np.transpose(zeb_mapfile.read_cell(path), (2, 1, 0)).copy(), tuple(int(v) for v in n)


class Oracle:
    def __init__(self):
        self.zeb, self.root, self.work = oracle_paths()
        self.failures = []

    def check(self, ok, msg):
        if not ok:
            self.failures.append(msg)
            print("FAIL:", msg)

    def run(self, tag, lines, status=0):
        """One zeb run of the lines (inside nothing: give XRAY yourself); its standard output."""
        script = "\n".join(["set echo=off end"] + peptide_lines() + lines + ["stop"]) + "\n"
        (self.work / (tag + ".inp")).write_text(script)
        env = dict(os.environ, ZEBROOT=str(self.root) + "/")
        run = subprocess.run([self.zeb], input=script, capture_output=True, text=True, cwd=self.work, env=env,
                             timeout=600)
        (self.work / (tag + ".out")).write_text(run.stdout)
        bad = [l for l in run.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
        if run.returncode != status or bad:
            print(run.stdout[-5000:], run.stderr[-2000:])
            sys.exit("FAIL: the zeb run %s stopped (status %d): %s" % (tag, run.returncode, bad[:3]))
        return run.stdout

    def finish(self, what):
        if self.failures:
            sys.exit("FAIL: %d check(s) failed" % len(self.failures))
        print(what)


def crystal_lines(cell, op_texts, mapres, objects, data, ssvm=(), p1="fp1", model="all"):
    """XRAY lines: the crystal in its space group, the data read (symmetric objects only: they are
    expanded), EXPAnd, the P1 structure factors of the model atoms by PREDict, the flag map of the
    group's operators.  The translation function has the symmetry of the origin shifts (ssvm, the
    structure-seminvariant vectors and moduli), not that of the operators: a model moved by R t + t_s
    is not the crystal of the model moved by t."""
    lines = ["xray",
             "  a=%.10g b=%.10g c=%.10g alpha=%.10g beta=%.10g gamma=%.10g" % tuple(cell),
             "  symmetry=(x,y,z) " + " ".join("symmetry=%s" % t for t in op_texts),
             "  mapresolution=%g" % mapres] + scatter_lines()
    lines += ["  declare name=%s domain=%s end" % (n, d) for n, d in objects]
    lines += ["  reflection @%s end" % data, "  expand",
              "  predict mode=reciprocal to=%s atom=( not hydrogen and (%s) ) end" % (p1, model),
              "  fmap " + " ".join("symmetry=%s" % t for t in op_texts) + " " +
              " ".join("ssvm=(%d,%d,%d,%d)" % v for v in ssvm) +
              " usesymmetry=false use_ss=%s action=build end" % ("true" if ssvm else "false")]
    return lines


def map_points(n):
    """Fractional coordinates of the grid points in the [c, b, a] order of the maps, as rows."""
    c, b, a = np.meshgrid(np.arange(n[2]), np.arange(n[1]), np.arange(n[0]), indexing="ij")
    return np.stack([a.ravel() / n[0], b.ravel() / n[1], c.ravel() / n[2]], axis=1)


# The peptide of data/proteins as the search model: its heavy atoms with four-Gaussian form factors
# (a1 b1 ... a4 b4 c, as SCATter reads them) and a B per element, the same on both sides.
COEF = {
    "C": (2.31, 20.8439, 1.02, 10.2075, 1.5886, 0.5687, 0.865, 51.6512, 0.2156),
    "N": (12.2126, 0.0057, 3.1322, 9.8933, 2.0125, 28.9975, 1.1663, 0.5826, -11.529),
    "O": (3.0485, 13.2771, 2.2868, 5.7011, 1.5463, 0.3239, 0.867, 32.9089, 0.2508),
    "S": (6.9053, 1.4679, 5.2034, 22.2151, 1.4379, 0.2536, 1.5863, 56.172, 0.8669),
}
B_OF = {"C": 12.0, "N": 18.5, "O": 25.0, "S": 31.0}


def peptide(root):
    """Heavy atoms of pept.pdb: orthogonal coordinates (as written) and elements."""
    xyz, el = [], []
    for line in open(root / "data" / "proteins" / "pept.pdb"):
        if line.startswith("ATOM") and line[12:16].strip()[0] in COEF:
            xyz.append([float(line[30:38]), float(line[38:46]), float(line[46:54])])
            el.append(line[12:16].strip()[0])
    return np.array(xyz), el


def peptide_f(hkl, cell, elements):
    """Form factor times Debye-Waller factor of each atom at each index: (reflections, atoms)."""
    s2 = np.einsum("ij,jk,ik->i", hkl.astype(float), reciprocal_metric(cell), hkl.astype(float)) / 4.0
    out = np.empty((len(hkl), len(elements)))
    for j, e in enumerate(elements):
        c = COEF[e]
        f = c[8] + sum(c[2 * i] * np.exp(-c[2 * i + 1] * s2) for i in range(4))
        out[:, j] = f * np.exp(-B_OF[e] * s2)
    return out


def peptide_lines():
    """The structure of the peptide, its B per element and Q = 1 (before XRAY)."""
    lines = ["topology @ZEBROOT:data/forcefield/amber99sb-ildn.top end",
             "parameter @ZEBROOT:data/forcefield/amber99sb-ildn.par end",
             "segment chain @ZEBROOT:data/forcefield/amber99sb-ildn-chain.inp",
             "  coordinates @ZEBROOT:data/proteins/pept.pdb end end",
             "coordinates @ZEBROOT:data/proteins/pept.pdb"]
    lines += ["do (b = %g) (not hydrogen and name %s*)" % (b, e) for e, b in B_OF.items()]
    lines.append("do (q = 1) (all)")
    return lines


def scatter_lines():
    """XRAY lines: the form factors and the exact direct summation."""
    lines = ["  scatter ( name %s* and not hydrogen ) %s" % (e, " ".join("%.10g" % v for v in c))
             for e, c in COEF.items()]
    return lines + ["  method=direct lookup=false"]
