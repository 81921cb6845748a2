#!/usr/bin/env python3
"""Averaging kernels against numpy and scipy (one run of the unit binary's
dump of hand-made grids):
- the grid operators A_k u + b_k equal G FRAC Op(ORTH S_k^-1 (u/N - t_k/24))
  at random grid points u for every symmetry operator, and the inverse
  operators G FRAC Op^-1(ORTH S_k^-1 (u/N - t_k/24)), to 1e-9 (P1 triclinic,
  P2(1) monoclinic, P2(1)2(1)2(1), P6(1));
- the inverse operator after the forward one is the identity to 1e-12;
- the forward interpolation equals scipy.ndimage.map_coordinates(order=1,
  mode="grid-wrap") of the P1 map at the operator images of the mask's
  inside points to 1e-6 relative, counts each of them once and leaves the
  outside alone; the returned correlation is numpy.corrcoef of the
  interpolated and the source values there to 1e-9;
- 1hpv as two exact copies (tests/scripts/maps/average_1hpv_copies.inp, its
  maps written with EXTEnd=UNIT): the map changes by no more than the
  operator's interpolation error, the largest |trilinear rho(R u + t) -
  rho(u)| over the first region, and the bound that script pins is that
  error.
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
try:
    import numpy as np
    from scipy import ndimage
except ImportError:  # the Debian interpreter carries numpy and scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

failures = []


def fail(msg):
    failures.append(msg)


def read_dump(path):
    cases, cur = [], None
    for line in Path(path).read_text().splitlines():
        w = line.split()
        if w[0] == "CASE":
            cur = {"name": w[1], "kind": w[2], "sym": [], "fwd": [], "inv": [], "v": []}
            cases.append(cur)
        elif w[0] == "GRID":
            cur["n"] = np.array([int(x) for x in w[1:]], dtype=float)
        elif w[0] in ("FRAC", "ORTH"):  # by columns
            cur[w[0].lower()] = np.array([float(x) for x in w[1:]]).reshape(3, 3).T
        elif w[0] == "SYM":
            m = np.array([int(x) for x in w[1:]]).reshape(3, 4)
            cur["sym"].append((m[:, :3].astype(float), m[:, 3] / 24.0))
        elif w[0] == "OP":
            x = [float(v) for v in w[1:]]
            cur["r"], cur["t"] = np.array(x[:9]).reshape(3, 3), np.array(x[9:])
        elif w[0] in ("FWD", "INV"):
            m = np.array([float(x) for x in w[1:]]).reshape(3, 4)
            cur[w[0].lower()].append((m[:, :3], m[:, 3]))
        elif w[0] == "V":
            cur["v"].append([float(x) for x in w[1:]])
        elif w[0] == "CORR":
            cur["corr"] = float(w[1])
    return cases


def molecule_points(c, k, u):
    """ORTH S_k^-1 (u/N - t_k/24) for rows u."""
    s, t = c["sym"][k]
    f = (u / c["n"] - t) @ np.linalg.inv(s).T
    return f @ c["orth"].T


def to_grid(c, x):
    return (x @ c["frac"].T) * c["n"]


def check_premat(c, rng):
    name = c["name"]
    if len(c["fwd"]) != len(c["sym"]) or len(c["inv"]) != len(c["sym"]):
        return fail("%s: %d symmetry operators, %d forward and %d inverse grid operators"
                    % (name, len(c["sym"]), len(c["fwd"]), len(c["inv"])))
    r, t = c["r"], c["t"]
    rinv = np.linalg.inv(r)
    u = rng.integers(-60, 160, size=(200, 3)).astype(float)
    for k in range(len(c["sym"])):
        x = molecule_points(c, k, u)
        for tag, want in (("forward", to_grid(c, x @ r.T + t)), ("inverse", to_grid(c, (x - t) @ rinv.T))):
            a, b = c["fwd" if tag == "forward" else "inv"][k]
            got = u @ a.T + b
            err = np.abs(got - want).max()
            if err > 1e-9:
                fail("%s: %s grid operator %d is off by %.3g grid steps" % (name, tag, k + 1, err))
    # The inverse of operator 1 after its forward operator.
    a1, b1 = c["fwd"][0]
    a2, b2 = c["inv"][0]
    err = max(np.abs(a2 @ a1 - np.eye(3)).max(), np.abs(a2 @ b1 + b2).max())
    if err > 1e-12:
        fail("%s: the inverse after the forward operator differs from the identity by %.3g" % (name, err))


def check_mavint(c):
    name = c["name"]
    n = c["n"].astype(int)
    v = np.array(c["v"])
    abc, mask, src, dest, count, work = v[:, :3], v[:, 3], v[:, 4], v[:, 5], v[:, 6], v[:, 7]
    grid = src.reshape(n[2], n[1], n[0]).transpose(2, 1, 0)  # index [a, b, c]
    inside = mask == 0.0
    if not inside.any() or inside.all():
        return fail("%s: the fixture needs points inside and outside" % name)
    a, b = c["fwd"][0]
    img = abc[inside] @ a.T + b
    # The fixture's operator, reached independently of the grid operator.
    want_img = to_grid(c, (abc[inside] / c["n"]) @ c["orth"].T @ c["r"].T + c["t"])
    if np.abs(img - want_img).max() > 1e-9:
        fail("%s: the images of the inside points are off by %.3g" % (name, np.abs(img - want_img).max()))
    want = ndimage.map_coordinates(grid, want_img.T, order=1, mode="grid-wrap")
    err = np.abs(dest[inside] - want) / np.maximum(np.abs(want), 1.0)
    if err.max() > 1e-6:
        i = int(np.argmax(err))
        fail("%s: interpolated %.9g at %s, scipy %.9g" % (name, dest[inside][i], abc[inside][i], want[i]))
    if not np.all(count[inside] == 1) or np.any(count[~inside] != 0) or np.any(dest[~inside] != 0):
        fail("%s: counts or values outside the mask are wrong" % name)
    if np.abs(work[inside] - dest[inside]).max() > 1e-6:
        fail("%s: the work values are not the interpolated ones" % name)
    r = np.corrcoef(work[inside], src[inside])[0, 1]
    if abs(c["corr"] - r) > 1e-9:
        fail("%s: correlation %.12f, numpy %.12f" % (name, c["corr"], r))


def read_ezd(path):
    text = Path(path).read_text()
    ext = [int(x) for x in next(l for l in text.splitlines() if l.startswith("EXTENT")).split()[1:]]
    body = text.split("\nMAP\n", 1)[1].rsplit("END", 1)[0]
    v = np.array([float(x) for x in re.findall(r"-?\d+\.\d+(?:[eE][-+]?\d+)?", body)])
    return v.reshape(ext[2], ext[1], ext[0]).transpose(2, 1, 0)[:-1, :-1, :-1]  # [a, b, c], one face


def check_copies(zeb, root, work):
    script = (root / "tests/scripts/maps/average_1hpv_copies.inp").read_text()
    bound = float(re.search(r"\$margin = ([0-9.]+) - \$result", script).group(1))
    m = re.search(r"group matrix=(.*?) translation=\(([^)]*)\) end", script, re.S)
    rot = np.array([float(x) for x in re.findall(r"-?[0-9.]+", m.group(1))]).reshape(3, 3)
    tr = np.array([float(x) for x in m.group(2).split()])
    cell = [float(re.search(r"\b%s=([0-9.]+)" % k, script).group(1)) for k in ("a", "b", "c", "alpha", "beta", "gamma")]
    dump = "\n".join(["  declare name=w domain=real end", "  do (w = 0) (all)", "  do (w = 1) (ma <= 0)"] + [
        "  write map from=%s output=%s.ezd type=ezd extend=unit automatic-scale=false end" % (o, o)
        for o in ("ref", "rho", "w")])
    script = script.replace("  display COPIES", dump + "\n  display COPIES")
    env = dict(os.environ, ZEBROOT=str(root), FF=str(root / "data/forcefield"), PROT=str(root / "data/proteins"))
    r = subprocess.run([zeb], input=script, cwd=work, env=env, capture_output=True, text=True)
    if r.returncode != 0 or not (work / "w.ezd").exists():
        print(r.stdout[-3000:])
        return fail("1hpv copies: the run failed")
    ref, avg, w = (read_ezd(work / ("%s.ezd" % o)) for o in ("ref", "rho", "w"))
    n = np.array(ref.shape, dtype=float)
    al, be, ga = np.radians(cell[3:])
    ca, cb, cg, sg = np.cos(al), np.cos(be), np.cos(ga), np.sin(ga)
    orth = np.array([[cell[0], cell[1] * cg, cell[2] * cb],
                     [0, cell[1] * sg, cell[2] * (ca - cb * cg) / sg],
                     [0, 0, 0]])
    orth[2, 2] = np.sqrt(cell[2] ** 2 - orth[0, 2] ** 2 - orth[1, 2] ** 2)
    u = np.argwhere(w > 0.5).astype(float)
    img = ((u / n) @ orth.T @ rot.T + tr) @ np.linalg.inv(orth).T * n
    err = np.abs(ndimage.map_coordinates(ref, img.T, order=1, mode="grid-wrap") - ref[tuple(u.astype(int).T)]).max()
    if abs(err - bound) > 2e-3:
        fail("1hpv copies: the interpolation error is %.4f, the script's bound %.4f" % (err, bound))
    change = np.abs(avg - ref).max()
    if change > err:
        fail("1hpv copies: the map changes by %.4f, beyond the interpolation error %.4f" % (change, err))
    print("1hpv copies: change %.4f within the interpolation error %.4f" % (change, err))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_maps"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    out = work / "dump.txt"
    if out.exists():
        out.unlink()
    env = dict(os.environ, AVERAGE_ORACLE_DUMP=str(out))
    r = subprocess.run([str(unit), "--gtest_filter=AverageOracle.Dump"], env=env, capture_output=True, text=True)
    if r.returncode != 0 or not out.exists():
        print(r.stdout[-3000:], r.stderr[-3000:])
        sys.exit("the dump failed")
    cases = read_dump(out)
    rng = np.random.default_rng(3)
    kinds = [c["kind"] for c in cases]
    if kinds.count("PREMAT") != 4 or kinds.count("MAVINT") != 2:
        fail("the dump holds %s" % kinds)
    for c in cases:
        check_premat(c, rng) if c["kind"] == "PREMAT" else check_mavint(c)
    copies = work / "copies"
    copies.mkdir(exist_ok=True)
    check_copies(str(Path(a.zeb).resolve()), Path(a.root).resolve(), copies)
    for f in failures:
        print("FAIL", f)
    if failures:
        sys.exit(1)
    print("averaging kernels agree with numpy and scipy in %d cases" % len(cases))


if __name__ == "__main__":
    main()
