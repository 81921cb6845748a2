"""Shared pieces of the map oracles: running a script in the unit binary's map dump and reading what it wrote."""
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


class MapDump:
    """What MapOracle.Dump wrote: grid, brick, operators, cell matrices, the log and the named maps per brick point."""

    def __init__(self, path, names):
        self.ops, self.log, rows = [], [], []
        for line in open(path, encoding="latin-1"):
            tag, _, rest = line.rstrip("\n").partition(" ")
            if tag == "P":
                rows.append(rest.split())
            elif tag == "L":
                self.log.append(rest)
            elif tag == "GRID":
                self.n = np.array([int(v) for v in rest.split()])
            elif tag == "BRICK":
                b = [int(v) for v in rest.split()]
                self.lower, self.upper = np.array(b[:3]), np.array(b[3:])
            elif tag == "HERM":
                self.hermitian = rest.strip() == "1"
            elif tag in ("O2F", "F2O"):
                m = np.array([float(v) for v in rest.split()]).reshape(3, 3).T  # stored by columns
                setattr(self, tag.lower(), m)
            elif tag == "OP":
                v = [int(x) for x in rest.split()]
                self.ops.append((np.array(v[:9]).reshape(3, 3), np.array(v[9:])))
        p = np.array(rows, dtype=float)
        self.abc = p[:, :3].astype(np.int64)
        self.mask = p[:, 3].astype(np.int64)
        self.flag = p[:, 4].astype(np.int64)
        # the maps hold single precision: the printed digits name a float
        p[:, 5:] = p[:, 5:].astype(np.float32).astype(np.float64)
        self.maps = {}
        for k, name in enumerate(names):
            self.maps[name] = p[:, 5 + 2 * k] + 1j * p[:, 6 + 2 * k]
        self.asu = self.mask > 0

    def symbol(self, name):
        """The value a DISPLAY NAME=$NAME line of the script printed."""
        for line in self.log:
            if line.startswith(name + "="):
                return float(line.split("=", 1)[1])
        raise KeyError(name)

    def image(self, s, abc):
        """Images of grid points (rows) under operator s by the folding rule of the maps."""
        r, t = self.ops[s]
        n, lo = self.n, self.lower
        v = abc @ r.T + np.trunc(t * n / 24.0).astype(np.int64)
        return np.mod(v - lo, n) + lo

    def full_cell(self, values):
        """A map of the asymmetric unit spread over the whole cell (indices modulo the grid) by every operator."""
        out = np.full(tuple(self.n[::-1]), np.nan)
        pts, vals = self.abc[self.asu], values[self.asu]
        for s in range(len(self.ops)):
            q = np.mod(self.image(s, pts), self.n)
            out[q[:, 2], q[:, 1], q[:, 0]] = vals
        return out  # indexed [c, b, a]


def oracle_paths():
    """--zeb, --root and --work of an oracle run; the work folder made empty."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work)
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    return os.path.abspath(a.zeb), Path(a.root).resolve(), work


class MapOracle:
    def __init__(self):
        self.zeb, self.root, self.work = oracle_paths()
        self.failures = []

    def dump(self, tag, script, names):
        unit = Path(self.zeb).resolve().parent.parent / "tests" / "zeb_unit_maps"
        if not unit.exists():
            sys.exit("unit test binary not found: %s" % unit)
        cases, out = self.work / (tag + ".inp"), self.work / (tag + ".dump")
        cases.write_text("MAPS " + " ".join(names) + "\n" + script)
        env = dict(os.environ, ZEB_MAPS_IN=str(cases), ZEB_MAPS_OUT=str(out),
                   FFDIR=str(self.root / "data" / "forcefield"), PROT=str(self.root / "data" / "proteins"))
        run = subprocess.run([str(unit), "--gtest_filter=MapOracle.Dump"], env=env, capture_output=True, text=True,
                             cwd=self.work, timeout=900)
        if run.returncode != 0 or not out.exists() or "[  PASSED  ] 1 test" not in run.stdout:
            print(run.stdout[-6000:], run.stderr[-3000:])
            sys.exit("the dump of %s failed" % tag)
        d = MapDump(out, names)
        bad = [l for l in d.log if "-ERR" in l or "error encountered" in l]
        if bad:
            self.failures.append("%s: errors in the run: %s" % (tag, bad[:3]))
        return d

    def close(self, tag, got, want, rel, floor=1.0):
        got, want = np.asarray(got), np.asarray(want)
        if got.shape != want.shape:
            self.failures.append("%s: shapes %s and %s" % (tag, got.shape, want.shape))
            return
        err = np.abs(got - want) / np.maximum(np.abs(want), floor)
        if not np.all(err <= rel):
            k = int(np.argmax(err))
            self.failures.append("%s: relative difference %.3g at %d: got %s want %s" % (tag, err.flat[k], k,
                                                                                         got.flat[k], want.flat[k]))

    def check(self, tag, ok):
        if not ok:
            self.failures.append(tag)

    def finish(self):
        for f in self.failures:
            print("FAIL:", f)
        return 1 if self.failures else 0
