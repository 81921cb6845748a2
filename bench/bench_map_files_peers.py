#!/usr/bin/python3
"""The peers of bench_map_files.cpp: numpy.savetxt and numpy.loadtxt ("%12.5E",
six values a line) and gemmi writing and reading a CCP4 map, on the same
200 x 200 x 200 values, with zeb's WRITe MAP and READ MAP (text and records)
from the same run, in one table.

  /usr/bin/python3 bench/bench_map_files_peers.py build/bench/zeb_bench [repeats]

Times are the best of the repeats, one thread.
"""
import os
import sys
import tempfile

import numpy as np

try:
    import gemmi
except ImportError:  # apt-get install python3-gemmi
    gemmi = None

from peer_common import best_run, zeb_file_rows


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    with tempfile.TemporaryDirectory() as folder:
        rows = zeb_file_rows(zeb_bench, "Map", folder)
        values = np.fromfile(os.path.join(folder, "map_values.f32"), dtype=np.float32)
        n = round(len(values) ** (1 / 3))
        grid = values.reshape(n, n, n)  # c, b, a
        text = os.path.join(folder, "peer.txt")
        six = values[: len(values) // 6 * 6].reshape(-1, 6)  # six to a line, as the own text form
        rows.append(("numpy.savetxt %12.5E", best_run(lambda: np.savetxt(text, six, fmt="%12.5E", delimiter=""),
                                                        repeats)[0]))
        # a negative value fills its 12 columns: the fields are read by their widths
        rows.append(("numpy.genfromtxt by 12 columns", best_run(lambda: np.genfromtxt(text, delimiter=[12] * 6), 1)[0]))
        if gemmi is not None:
            ccp4 = os.path.join(folder, "peer.ccp4")

            def write():
                m = gemmi.Ccp4Map()
                m.grid = gemmi.FloatGrid(np.ascontiguousarray(grid.transpose(2, 1, 0)), gemmi.UnitCell(200, 200, 200, 90, 90, 90),
                                         gemmi.SpaceGroup("P 1"))
                m.update_ccp4_header()
                m.write_ccp4_map(ccp4)

            rows.append(("gemmi write_ccp4_map", best_run(write, repeats)[0]))
            rows.append(("gemmi read_ccp4_map", best_run(lambda: gemmi.read_ccp4_map(ccp4).grid, repeats)[0]))
    print("%d points" % len(values))
    for name, ms in rows:
        print("  %-34s %10.1f ms" % (name, ms))


if __name__ == "__main__":
    main()
