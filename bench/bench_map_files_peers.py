#!/usr/bin/python3
"""The peers of bench_map_files.cpp: numpy.savetxt and numpy.loadtxt ("%12.5E",
six values a line) and gemmi writing and reading a CCP4 map, on the same
200 x 200 x 200 values, with zeb's WRITe MAP and READ MAP (text and records)
from the same run, in one table.

  /usr/bin/python3 bench/bench_map_files_peers.py build/bench/zeb_bench [repeats]

Times are the best of the repeats, one thread.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

try:
    import gemmi
except ImportError:  # apt-get install python3-gemmi
    gemmi = None


def best(fn, repeats):
    t, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return 1e3 * t, out


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, ZEB_BENCH_MAP_DIR=folder)
        run = subprocess.run([zeb_bench, "--benchmark_filter=BM_(Write|Read)Map", "--benchmark_format=json"],
                             env=env, capture_output=True, text=True, check=True)
        for b in json.loads(run.stdout)["benchmarks"]:
            rows.append(("zeb " + ("WRITe MAP" if "Write" in b["name"] else "READ MAP") + " " + b["label"],
                         b["real_time"]))
        values = np.fromfile(os.path.join(folder, "map_values.f32"), dtype=np.float32)
        n = round(len(values) ** (1 / 3))
        grid = values.reshape(n, n, n)  # c, b, a
        text = os.path.join(folder, "peer.txt")
        six = values[: len(values) // 6 * 6].reshape(-1, 6)  # six to a line, as the own text form
        rows.append(("numpy.savetxt %12.5E", best(lambda: np.savetxt(text, six, fmt="%12.5E", delimiter=""),
                                                    repeats)[0]))
        # a negative value fills its 12 columns: the fields are read by their widths
        rows.append(("numpy.genfromtxt by 12 columns", best(lambda: np.genfromtxt(text, delimiter=[12] * 6), 1)[0]))
        if gemmi is not None:
            ccp4 = os.path.join(folder, "peer.ccp4")

            def write():
                m = gemmi.Ccp4Map()
                m.grid = gemmi.FloatGrid(np.ascontiguousarray(grid.transpose(2, 1, 0)), gemmi.UnitCell(200, 200, 200, 90, 90, 90),
                                         gemmi.SpaceGroup("P 1"))
                m.update_ccp4_header()
                m.write_ccp4_map(ccp4)

            rows.append(("gemmi write_ccp4_map", best(write, repeats)[0]))
            rows.append(("gemmi read_ccp4_map", best(lambda: gemmi.read_ccp4_map(ccp4).grid, repeats)[0]))
    print("%d points" % len(values))
    for name, ms in rows:
        print("  %-34s %10.1f ms" % (name, ms))


if __name__ == "__main__":
    main()
