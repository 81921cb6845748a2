#!/usr/bin/python3
"""The reference of bench_tsmap.cpp: numpy computing the same translation function of chain A of
1hpv on its P6(1) data expanded to P1, with zeb's three searches timed in the same run, and the ratios.

  /usr/bin/python3 bench/bench_tsmap_ref.py build/bench/zeb_bench [repeats]

zeb writes its reflections (indices, FOBS, P1FC: six significant digits) and its double-precision
map into a temporary folder.  numpy then weights every orbit of the P6(1) operators with Friedel's
law by its size on one representative, expands the model's structure factors over the operators,
accumulates the Fourier coefficients of the three terms (the pair products of terms 1 and 2, the
quadruple products of term 3) with numpy.add.at on the map grid itself (an index folded modulo the
grid gives the same values at the grid points), synthesises them with numpy.fft.ifftn and combines
them into the correlation at every point.  Its map is compared with zeb's.  Times are the best of
the repeats, one thread."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.io import FortranFile

# P6(1): rotations acting on column vectors, translations in fractions.
OPS = [((1, 0, 0), (0, 1, 0), (0, 0, 1), (0, 0, 0)),
       ((1, -1, 0), (1, 0, 0), (0, 0, 1), (0, 0, 1 / 6)),
       ((0, -1, 0), (1, -1, 0), (0, 0, 1), (0, 0, 1 / 3)),
       ((-1, 0, 0), (0, -1, 0), (0, 0, 1), (0, 0, 1 / 2)),
       ((-1, 1, 0), (-1, 0, 0), (0, 0, 1), (0, 0, 2 / 3)),
       ((0, 1, 0), (-1, 1, 0), (0, 0, 1), (0, 0, 5 / 6))]


def read_map(path):
    f = FortranFile(path, "r")
    f.read_record(np.uint8)
    grid = f.read_ints(np.int64)
    f.read_reals(np.float64)
    f.read_record("S3")
    n = (int(grid[0]), int(grid[3]), int(grid[6]))
    nx, ny, nz = grid[2] - grid[1] + 1, grid[5] - grid[4] + 1, grid[8] - grid[7] + 1
    secs = []
    for _ in range(nz):
        f.read_ints(np.int64)
        secs.append(f.read_reals(np.float64))
    return np.array(secs).reshape(nz, ny, nx)[:n[2], :n[1], :n[0]], n


def translation_function(hkl, fobs, p1, n):
    """T(t) at every point of the grid n, indexed [c, b, a]."""
    rot = np.array([o[:3] for o in OPS], dtype=np.int64)
    trn = np.array([o[3] for o in OPS])
    s = len(OPS)
    g = np.einsum("rj,sji->rsi", hkl, rot)                      # h R_s, (reflections, operators, 3)
    # orbit with Friedel's law: its size is the weight, its largest member in the stored half (as a
    # code) the representative
    lim = np.abs(g).max() + 1
    code = lambda v: ((v[..., 0] + lim) * (2 * lim + 1) + v[..., 1] + lim) * (2 * lim + 1) + v[..., 2] + lim
    members = np.sort(np.concatenate([code(g), code(-g)], axis=1), axis=1)
    size = 1 + (np.diff(members, axis=1) != 0).sum(axis=1)
    below = (g[..., 2] < 0) | ((g[..., 2] == 0) & ((g[..., 1] < 0) | ((g[..., 1] == 0) & (g[..., 0] < 0))))
    stored = np.where(below[..., None], -g, g)
    rep = code(hkl) == code(stored).max(axis=1)
    m = size[rep].astype(float)
    h, g = hkl[rep], g[rep]
    fo2 = fobs[rep] ** 2
    smh = m.sum()
    di = fo2 - (m * fo2).sum() / smh
    smhdi2 = (m * di * di).sum()
    # P1 at every h R_s, from the stored half (the other half by Friedel's law)
    box = {}
    for (a, b, c), v in zip(map(tuple, hkl), p1):
        box[(a, b, c)] = v
        box[(-a, -b, -c)] = np.conj(v)
    f = np.array([[box.get(tuple(x), 0.0) for x in row] for row in g]) * np.exp(2j * np.pi * (h @ trn.T))
    nn = np.array(n)
    fold = lambda v: np.ravel_multi_index(tuple(np.mod(v[..., i], nn[i]) for i in (2, 1, 0)), (n[2], n[1], n[0]))
    # terms 1 and 2: F_j conj(F_i) at g_j - g_i
    pair = f[:, None, :] * np.conj(f)[:, :, None]                # [r, i, j]
    dpair = fold(g[:, None, :, :] - g[:, :, None, :])
    w1 = np.zeros(n[2] * n[1] * n[0], dtype=complex)
    w2 = np.zeros_like(w1)
    np.add.at(w1, dpair.ravel(), (m[:, None, None] * pair).ravel())
    np.add.at(w2, dpair.ravel(), ((m * di)[:, None, None] * pair).ravel())
    # term 3: conj(F_i) F_j conj(F_k) F_l at g_j + g_l - g_i - g_k, the pair products squared
    quad = (pair.reshape(len(m), s * s, 1) * pair.reshape(len(m), 1, s * s)) * m[:, None, None]
    dg = (g[:, None, :, :] - g[:, :, None, :]).reshape(len(m), s * s, 3)
    dquad = fold(dg[:, :, None, :] + dg[:, None, :, :])
    w3 = np.zeros_like(w1)
    np.add.at(w3, dquad.ravel(), quad.ravel())
    total = n[0] * n[1] * n[2]
    u1, u2, v = (np.fft.ifftn(w.reshape(n[2], n[1], n[0])).real * total for w in (w1, w2, w3))
    d = v - u1 * u1 / smh
    den = np.sqrt(smhdi2) * np.sqrt(np.maximum(d, 0.0))
    return np.where((d > 0) & (den > np.abs(u2) / 1e6), u2 / np.where(den > 0, den, 1.0), 0.0)


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_TSMAP_DIR=folder)
        run = subprocess.run([zeb_bench, "--benchmark_filter=BM_TranslationFunction", "--benchmark_format=json"],
                             env=env, capture_output=True, text=True, check=True)
        zeb = {b["name"]: b for b in json.loads(run.stdout)["benchmarks"]}
        text = open(os.path.join(folder, "data.star")).read().split()
        zmap, n = read_map(os.path.join(folder, "tmap.bin"))
    at = text.index("loop_") + 1
    while not re.match(r"^-?\d", text[at]):
        at += 1
    data = np.array(text[at:], float).reshape(-1, 6)
    hkl, fobs, p1 = data[:, :3].astype(np.int64), data[:, 3], data[:, 4] + 1j * data[:, 5]

    best, ref = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        ref = translation_function(hkl, fobs, p1, n)
        best = min(best, time.perf_counter() - t0)
    ref_ms = 1e3 * best
    print("%d P1 reflections, grid %s; numpy max %.4f, zeb max %.4f, largest difference %.1e" % (
        len(hkl), n, ref.max(), zmap.max(), np.abs(ref - zmap).max()))
    print("%-40s %10s %8s" % ("", "ms", "ratio"))
    goals = {"LessMemory": 2.0}
    for name, b in zeb.items():
        label = name.replace("BM_TranslationFunction", "zeb ").replace("1hpv", "")
        if b.get("error_occurred"):
            print("%-40s %10s %8s  (%s)" % (label, "-", "-", b.get("error_message", "")))
            continue
        goal = next((g for k, g in goals.items() if k in name), 1.0)
        print("%-40s %10.1f %8.2f  (goal: at most %.1f)" % (label, b["real_time"], b["real_time"] / ref_ms, goal))
    print("%-40s %10.1f" % ("numpy add.at + fft", ref_ms))


if __name__ == "__main__":
    main()
