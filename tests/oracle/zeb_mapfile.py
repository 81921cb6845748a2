"""Reading what zeb writes for the map oracles: the own map format written
with FORMatted=FALSE (records of 8-byte integers and reals, full precision)
and the PEAKpik listing by its columns."""
import struct

import numpy as np


def records(path):
    data, out, k = open(path, "rb").read(), [], 0
    while k < len(data):
        (n,) = struct.unpack_from("<i", data, k)
        out.append(data[k + 4:k + 4 + n])
        k += n + 8
    return out


def read_map(path):
    """The box of an unformatted own-format map: (grid NA NB NC, lower corner, values [a, b, c])."""
    rec = records(path)
    z = next(i for i, r in enumerate(rec) if r == b"ZYX")
    g = struct.unpack("<9q", rec[z - 2])
    n, lo, hi = (g[0], g[3], g[6]), (g[1], g[4], g[7]), (g[2], g[5], g[8])
    ext = [h - l + 1 for l, h in zip(lo, hi)]
    secs = []
    for k in range(ext[2]):
        (idx,) = struct.unpack("<q", rec[z + 1 + 2 * k])
        assert idx == k, "section %d holds %d" % (k, idx)
        secs.append(np.frombuffer(rec[z + 2 + 2 * k], dtype="<f8").reshape(ext[1], ext[0]))
    return np.array(n), np.array(lo), np.transpose(np.array(secs), (2, 1, 0))


def read_cell(path, face=True):
    """A map written with EXTEnd=UNIT, without its upper faces: values [a, b, c] over the grid."""
    n, lo, v = read_map(path)
    assert tuple(lo) == (0, 0, 0) and tuple(v.shape) == tuple(n + 1), "not a unit-cell box"
    return v[:-1, :-1, :-1]


def read_peaks(path):
    """The rows of a PEAKpik listing: rank, interpolated x y z height, grid point x y z rho."""
    rows = []
    for line in open(path):
        if line.startswith(" peak no."):
            rows = []
            continue
        if len(line) < 84 or not line[1:7].strip().isdigit():
            continue
        cols = (line[1:7], line[7:16], line[16:25], line[25:34], line[34:45], line[46:55], line[55:64],
                line[64:73], line[73:84])
        rows.append([float(c) for c in cols])
    return np.array(rows).reshape(-1, 9)


def orth_matrix(cell):
    """Fractional to Cartesian, a along x and b in the x-y plane."""
    a, b, c = cell[:3]
    al, be, ga = np.radians(cell[3:])
    m = np.array([[a, b * np.cos(ga), c * np.cos(be)],
                  [0, b * np.sin(ga), c * (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)],
                  [0, 0, 0]])
    m[2, 2] = np.sqrt(c * c - m[0, 2] ** 2 - m[1, 2] ** 2)
    return m


def run_zeb(script, last_file):
    """The oracle's command line (--zeb, --root, --work), one run of script in a fresh work folder; exits
    unless zeb ran to its end without errors and wrote last_file.  Returns root, work and the log."""
    import argparse
    import os
    import subprocess
    import sys
    from pathlib import Path

    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    root, work = Path(a.root).resolve(), Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    for f in work.glob("*"):
        f.unlink()
    r = subprocess.run([str(Path(a.zeb).resolve())], input=script, cwd=work, env=dict(os.environ, ZEBROOT=str(root)),
                       capture_output=True, text=True, timeout=600)
    (work / "run.out").write_text(r.stdout)
    bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
    if r.returncode != 0 or bad or not (work / last_file).exists():
        print(r.stdout[-4000:], r.stderr[-2000:])
        sys.exit("the zeb run failed")
    return root, work, r.stdout
