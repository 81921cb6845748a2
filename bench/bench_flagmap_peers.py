#!/usr/bin/python3
"""The peer of BM_FmapMapIndependentP6122 (bench_flagmap.cpp): gemmi's
FloatGrid.symmetrize_max in P 61 2 2 on the same 192 x 192 x 240 grid of
random values, one thread.  Times are CPU times (as the CPU column of
Google Benchmark), the best of three, in ms; gemmi builds
no flag map, so BM_FmapBuildP6122 has no peer of its own (symmetrize_max
walks the orbits anew on every call).

  /usr/bin/python3 bench/bench_flagmap_peers.py
"""
import gemmi
import numpy as np

from peer_common import best_cpu_ms

N = (192, 192, 240)


def main():
    rng = np.random.default_rng(192)
    values = rng.uniform(-1, 1, size=N).astype(np.float32)
    grid = gemmi.FloatGrid()
    grid.set_unit_cell(gemmi.UnitCell(80, 80, 100, 90, 90, 120))
    grid.spacegroup = gemmi.SpaceGroup("P 61 2 2")
    grid.set_size(*N)
    arr = np.array(grid, copy=False)

    def run():
        arr[:, :, :] = values
        grid.symmetrize_max()

    fill = best_cpu_ms(lambda: arr.__setitem__((slice(None),) * 3, values))
    print("gemmi symmetrize_max P6122 %dx%dx%d: %.1f ms (of which refilling the grid %.1f ms)"
          % (N[0], N[1], N[2], best_cpu_ms(run), fill))


if __name__ == "__main__":
    main()
