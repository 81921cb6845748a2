#!/usr/bin/python3
"""The peers of bench_fft.cpp on the same grids, one thread: numpy.fft and
cctbx's scitbx.fftpack (python3-cctbx), and, given the zeb_bench binary, zeb's
fft3c, fft3rc2 and fft3cr2 in the same run, in one table.

  /usr/bin/python3 bench/bench_fft_peers.py [build/bench/zeb_bench] [repeats]

complex: the unscaled 3-D transform of an n1 x n2 x n3 complex grid (numpy
ifftn with norm="forward", scitbx complex_to_complex_3d.backward, in place).
real to half: a real grid to its half spectrum (numpy rfftn,
scitbx real_to_complex_3d.forward, in place); half to real the way back
(numpy irfftn, scitbx real_to_complex_3d.backward).  numpy allocates its
result, scitbx and zeb work in place; zeb's grids carry the padding the
structure-factor code gives them (AVOId 2).  Times are the best of the repeats
(for zeb the best repetition, each the mean of its iterations).
"""
import sys

import numpy as np

try:
    from scitbx import fftpack
    from scitbx.array_family import flex
except ImportError:  # apt-get install python3-cctbx
    fftpack = None

from peer_common import best_ms, iteration_rows, zeb_benchmarks

GRIDS = [(96, 96, 96), (150, 150, 150), (144, 144, 200)]
KINDS = ["complex", "real to half", "half to real"]


def numpy_times(n, repeats):
    rng = np.random.default_rng(96)
    shape = (n[2], n[1], n[0])
    c = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    r = rng.standard_normal(shape)
    h = np.fft.rfftn(r)
    return [best_ms(lambda: np.fft.ifftn(c, norm="forward"), repeats),
            best_ms(lambda: np.fft.rfftn(r), repeats),
            best_ms(lambda: np.fft.irfftn(h, s=shape), repeats)]


def scitbx_times(n, repeats):
    if fftpack is None:
        return [None] * 3
    shape = (n[2], n[1], n[0])
    cfft = fftpack.complex_to_complex_3d(shape)
    rfft = fftpack.real_to_complex_3d(shape)
    rng = np.random.default_rng(96)
    cvals = flex.complex_double(list(rng.standard_normal(int(np.prod(shape))) + 0j))
    rvals = flex.double(rng.standard_normal(int(np.prod(rfft.m_real()))))

    def cgrid():
        g = cvals.deep_copy()
        g.reshape(flex.grid(cfft.n()))
        return g

    def rgrid():
        g = rvals.deep_copy()
        g.reshape(flex.grid(rfft.m_real()))
        return g

    half = rfft.forward(rgrid())
    return [best_ms(lambda g: cfft.backward(g), repeats, cgrid),
            best_ms(lambda g: rfft.forward(g), repeats, rgrid),
            best_ms(lambda g: rfft.backward(g), repeats, lambda: half.deep_copy())]


def zeb_times(binary, repeats):
    """The best repetition of each case (each one the mean of its iterations)."""
    rows = zeb_benchmarks(binary, "BM_Fft3", "--benchmark_repetitions=%d" % repeats, "--benchmark_min_time=0.2")
    out = {}
    for b, ms in iteration_rows(rows):
        arg = dict(p.split(":") for p in b["run_name"].split("/")[1:] if ":" in p)
        key = (int(arg["kind"]), (int(arg["n1"]), int(arg["n2"]), int(arg["n3"])))
        out[key] = min(out.get(key, ms), ms)
    return out


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].isdigit() else None
    repeats = int(sys.argv[-1]) if sys.argv[-1].isdigit() else 5
    zeb = zeb_times(binary, repeats) if binary else {}
    if fftpack is None:
        print("scitbx.fftpack not found (apt-get install python3-cctbx)")
    print("%-16s %-14s %10s %10s %10s   (ms, one thread)" % ("grid", "transform", "zeb", "numpy", "scitbx"))
    fmt = lambda v: "%10.1f" % v if v is not None else "%10s" % "-"
    for n in GRIDS:
        npt, sct = numpy_times(n, repeats), scitbx_times(n, repeats)
        for k, kind in enumerate(KINDS):
            print("%-16s %-14s %s %s %s" % ("x".join(map(str, n)), kind, fmt(zeb.get((k, n))), fmt(npt[k]),
                                            fmt(sct[k])))


if __name__ == "__main__":
    main()
