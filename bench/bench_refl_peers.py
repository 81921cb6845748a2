#!/usr/bin/python3
"""The peer of bench_reflections.cpp's reduction: cctbx's map_to_asu() and
merge_equivalents() (python3-cctbx) on the same indices and values, with
zeb's read, reduce and write of the same files in the same run, in one table.

  /usr/bin/python3 bench/bench_refl_peers.py build/bench/zeb_bench [repeats]

The zeb benchmark writes its files (500,000 reflections in P4(3)2(1)2 and
50,000 in F432, each a random symmetry mate of an asymmetric-unit index,
one in twenty twice) into a temporary folder; cctbx reads them with numpy
and merges the amplitudes of FOBS (its map_to_asu() carries complex values
with their phase shifts, as zeb's reduction does).  Times are the best of
the repeats, one thread.
"""
import os
import sys
import tempfile
import time

import numpy as np

try:
    from cctbx import crystal, miller
    from cctbx.array_family import flex
except ImportError:  # apt-get install python3-cctbx
    crystal = None

from peer_common import best_ms, iteration_rows, zeb_benchmarks

GROUPS = [("P43212", (150, 150, 200, 90, 90, 90), "P 43 21 2"), ("F432", (200, 200, 200, 90, 90, 90), "F 4 3 2")]


def zeb_times(binary, folder, repeats):
    env = dict(os.environ, ZEB_BENCH_REFL_DIR=folder)
    out = {}
    for b, ms in iteration_rows(zeb_benchmarks(binary, "Reflection", "--benchmark_repetitions=%d" % repeats, env=env)):
        name = b["run_name"].split("/")
        key = (name[0].replace("BM_", ""), name[1])
        out[key] = min(out.get(key, ms), ms)
    return out


def cctbx_times(path, cell, symbol, repeats):
    if crystal is None:
        return None, None
    t0 = time.perf_counter()
    rows = [l.replace("=", " = ").split() for l in open(path) if l.startswith(" INDE")]
    hkl = flex.miller_index([(int(r[1]), int(r[2]), int(r[3])) for r in rows])
    f = flex.complex_double([complex(np.cos(np.radians(float(r[7]))) * float(r[6]),
                                     np.sin(np.radians(float(r[7]))) * float(r[6])) for r in rows])
    parse = 1e3 * (time.perf_counter() - t0)
    cs = crystal.symmetry(unit_cell=cell, space_group_symbol=symbol)
    arr = miller.array(miller.set(cs, hkl, anomalous_flag=False), data=f)

    def reduce():
        a = arr.map_to_asu()
        m = miller.array(a, data=flex.abs(a.data())).merge_equivalents()
        return m.array().size()
    return parse, best_ms(reduce, repeats)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].isdigit() else None
    repeats = int(sys.argv[-1]) if sys.argv[-1].isdigit() else 3
    if binary is None:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as folder:
        zeb = zeb_times(binary, folder, repeats)
        print("%-8s %12s %12s %12s %14s %14s   (ms)" % ("group", "zeb read", "zeb reduce", "zeb write",
                                                         "python parse", "cctbx merge"))
        for name, cell, symbol in GROUPS:
            parse, merge = cctbx_times(os.path.join(folder, name + ".hkl"), cell, symbol, repeats)
            fmt = lambda v: "%12.1f" % v if v is not None else "%12s" % "-"
            print("%-8s %s %s %s %s   %s" % (name, fmt(zeb.get(("ReadReflectionFile", name))),
                                              fmt(zeb.get(("ReduceReflections", name))),
                                              fmt(zeb.get(("WriteReflectionFile", name))), fmt(parse), fmt(merge)))


if __name__ == "__main__":
    main()
