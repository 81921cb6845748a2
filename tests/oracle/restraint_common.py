"""Shared pieces of the restraint oracles: the protease fixture, running zeb, reading its numbers."""
import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
except ImportError:  # the Debian interpreter carries numpy
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise


class Oracle:
    """Work folder with 1hpv (two chains of the HIV-1 protease), a zeb runner and the failure list."""

    def __init__(self):
        ap = argparse.ArgumentParser()
        ap.add_argument("--zeb", required=True)
        ap.add_argument("--root", required=True)
        ap.add_argument("--work", required=True)
        a = ap.parse_args()
        self.zeb = os.path.abspath(a.zeb)
        self.work = a.work
        if os.path.exists(a.work):
            shutil.rmtree(a.work)
        os.makedirs(a.work)
        data = os.path.join(a.root, "tests", "data")
        shutil.copy(os.path.join(data, "pdb", "1hpv.pdb"), os.path.join(a.work, "main.pdb"))
        shutil.copy(os.path.join(data, "coor", "1hpv.mtf"), a.work)
        self.failures = []
        self.atoms = self._atoms(os.path.join(a.work, "1hpv.mtf"))
        self.xyz = self.read_pdb("main.pdb")
        assert len(self.atoms) == len(self.xyz)

    @staticmethod
    def _atoms(mtf):
        """(segid, resid, resname, name) of every atom, in structure order."""
        out = []
        in_atoms = False
        for line in open(mtf, encoding="latin-1"):
            if line.startswith("_zeb_mtf_atom."):
                in_atoms = True
                continue
            if in_atoms:
                if line.startswith("-1 "):
                    break
                f = line.split("'")
                out.append((f[1], f[3], f[5], f[7]))
        return out

    def read_pdb(self, name):
        rows = []
        for raw in open(os.path.join(self.work, name), encoding="latin-1"):
            if raw.startswith(("ATOM", "HETATM")):
                rows.append((float(raw[30:38]), float(raw[38:46]), float(raw[46:54])))
        return np.array(rows)

    def write_moved(self, name, coords):
        """main.pdb with new coordinates (3 decimals, as the reader sees them); returns them as read back."""
        with open(os.path.join(self.work, "main.pdb"), encoding="latin-1") as fh, \
                open(os.path.join(self.work, name), "w") as out:
            k = 0
            for raw in fh:
                if raw.startswith(("ATOM", "HETATM")):
                    x, y, z = coords[k]
                    raw = raw[:30] + "%8.3f%8.3f%8.3f" % (x, y, z) + raw[54:]
                    k += 1
                out.write(raw)
        return self.read_pdb(name)

    def find(self, segid, resid, name):
        """0-based index of an atom."""
        for k, a in enumerate(self.atoms):
            if a[0] == segid and a[1] == str(resid) and a[3] == name:
                return k
        raise KeyError((segid, resid, name))

    @staticmethod
    def selection(indices):
        """A selection of 0-based atom indices."""
        return "(" + " or ".join("id %d" % (k + 1) for k in indices) + ")"

    def run(self, script, tag="run"):
        path = os.path.join(self.work, tag + ".inp")
        with open(path, "w") as fh:
            fh.write(script)
        with open(path, "rb") as fin:
            p = subprocess.run([self.zeb], stdin=fin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               cwd=self.work, timeout=600)
        log = p.stdout.decode("latin-1")
        with open(os.path.join(self.work, tag + ".log"), "w", encoding="latin-1") as fh:
            fh.write(log)
        if p.returncode != 0:
            self.failures.append("zeb exit status %d (%s.log)" % (p.returncode, tag))
        if "-ERR" in log or "error encountered" in log:
            self.failures.append("errors in %s/%s.log" % (self.work, tag))
        return log

    def values(self, log, tag):
        for line in log.split("\n"):
            if line.startswith(tag + " "):
                return [float(v) for v in line.split()[1:]]
        self.failures.append("no line %r in the log" % tag)
        return []

    def close(self, tag, got, want, tol):
        got, want = np.asarray(got, float), np.asarray(want, float)
        err = np.max(np.abs(got - want)) if got.size else 0.0
        if not (got.shape == want.shape and err <= tol):
            self.failures.append("%s: max difference %.3g\n got  %s\n want %s" % (tag, err, got, want))

    def unit_dump(self, area, test, env_in, env_out, lines):
        """The rows (whitespace-split) that the dump test `test` of the unit binary of `area` writes for
        the case lines, given to it in the files named by the variables env_in and env_out."""
        unit = Path(self.zeb).resolve().parent.parent / "tests" / ("zeb_unit_" + area)
        if not unit.exists():
            sys.exit("unit test binary not found: %s" % unit)
        cases, dump = Path(self.work) / "cases.txt", Path(self.work) / "dump.txt"
        cases.write_text("\n".join(lines) + "\n")
        env = dict(os.environ, **{env_in: str(cases), env_out: str(dump)})
        run = subprocess.run([str(unit), "--gtest_filter=" + test], env=env, capture_output=True, text=True)
        if run.returncode != 0 or not dump.exists():
            print(run.stdout[-4000:], run.stderr[-4000:])
            sys.exit("the dump failed")
        return [l.split() for l in dump.read_text().splitlines()]

    def finish(self):
        for f in self.failures:
            print("FAIL:", f)
        return 1 if self.failures else 0


def gradient_lines(atoms, tag="G"):
    """Script lines that print DX, DY, DZ of each 0-based atom k as "GXk v", "GYk v", "GZk v"."""
    out = []
    for k in atoms:
        for axis in "XYZ":
            out.append("show sum (d%s) (id %d)" % (axis.lower(), k + 1))
            out.append("display %s%s%d $result[E25.16]" % (tag, axis, k))
    return "\n".join(out) + "\n"


def gradient_of(oracle, log, atoms, tag="G"):
    """The gradient rows printed by gradient_lines."""
    return np.array([[oracle.values(log, "%s%s%d" % (tag, axis, k))[0] for axis in "XYZ"] for k in atoms])
