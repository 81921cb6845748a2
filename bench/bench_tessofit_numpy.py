#!/usr/bin/python3
"""What a user would write with numpy instead of the tensor fit of
bench_tessofit.cpp: the least-squares fit of the five tensor components to
1,000 shifts (nuclei 5 to 25 A around a metal), once and 100 times with a
tenth of the data left out at random, and the eigenvalues of each tensor.

  /usr/bin/python3 bench/bench_tessofit_numpy.py [repeats]
"""
import sys
import time

import numpy as np


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rng = np.random.default_rng(7)
    u = rng.normal(size=(1000, 3))
    u /= np.linalg.norm(u, axis=1)[:, None]
    r = rng.uniform(5, 25, 1000)
    ux, uy, uz = u.T
    b = (1.5 / r ** 3)[:, None] * np.stack([ux * ux + uy * uy - 2 * uz * uz, ux * ux - uy * uy,
                                            4 * ux * uy, 4 * ux * uz, 4 * uy * uz], axis=1)
    y = b @ np.array([-900.0, 350.0, -120.0, 40.0, 610.0]) + 0.01 * rng.normal(size=1000)

    def fit(rows):
        c, *_ = np.linalg.lstsq(b[rows], y[rows], rcond=None)
        c1, c2, c3, c4, c5 = c
        return np.linalg.eigvalsh(np.array([[0, c3, c4], [c3, -c2, c5], [c4, c5, -(3 * c1 + c2) / 2]]))

    for name, run in (("lstsq 1000", lambda: fit(np.arange(1000))),
                      ("lstsq 100 x 900", lambda: [fit(rng.permutation(1000)[:900]) for _ in range(100)])):
        best = min(timeit(run) for _ in range(repeats))
        print("%-20s %10.3f ms" % (name, best * 1e3))


def timeit(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


if __name__ == "__main__":
    main()
