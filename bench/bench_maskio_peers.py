#!/usr/bin/python3
"""The peer of bench_maskio.cpp: gemmi writing and reading, as a CCP4 mask,
the mask zeb writes over the cell (200 x 200 x 200 points, P2(1)2(1)2(1)),
with zeb's WRITe MASK and READ MASK (own layout, O mask over the molecule and
over the cell) from the same run, in one table.

  /usr/bin/python3 bench/bench_maskio_peers.py build/bench/zeb_bench [repeats]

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


def read_omask(name):
    """The inside points of an O mask, by the format's layout (a fastest)."""
    head, runs, body = {}, [], False
    for line in open(name):
        w = line.split()
        if not body:
            if w and w[0] in ("ORIGIN", "EXTENT", "GRID"):
                head[w[0]] = [int(x) for x in w[1:4]]
            body = bool(w) and w[0] == "COMPRESSED"
        elif w == ["END"]:
            break
        else:
            runs.append((int(w[0]), int(w[1])))
    ex = head["EXTENT"]
    flat = np.zeros(ex[0] * ex[1] * ex[2], np.int8)
    for f, g in runs:
        flat[f - 1:g] = 1
    return flat.reshape(ex[::-1])  # c, b, a


def main():
    zeb_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    with tempfile.TemporaryDirectory() as folder:
        rows = zeb_file_rows(zeb_bench, "Mask", folder)
        cell = read_omask(os.path.join(folder, "unit.omask"))[:-1, :-1, :-1]  # the last planes repeat the first
        if gemmi is not None:
            ccp4 = os.path.join(folder, "peer.msk")

            def write():
                m = gemmi.Ccp4Mask()
                m.grid = gemmi.Int8Grid(np.ascontiguousarray(cell.transpose(2, 1, 0)),
                                        gemmi.UnitCell(200, 200, 200, 90, 90, 90), gemmi.SpaceGroup("P 21 21 21"))
                m.update_ccp4_header()
                m.write_ccp4_map(ccp4)

            rows.append(("gemmi Ccp4Mask write_ccp4_map", best_run(write, repeats)[0]))
            rows.append(("gemmi read_ccp4_mask", best_run(lambda: gemmi.read_ccp4_mask(ccp4).grid, repeats)[0]))
    print("%d points, %d inside" % (cell.size, int(cell.sum())))
    for name, ms in rows:
        print("  %-40s %10.1f ms" % (name, ms))


if __name__ == "__main__":
    main()
