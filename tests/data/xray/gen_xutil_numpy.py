# Regenerate with Debian's python3 (it has numpy):
#   /usr/bin/python3 tests/data/xray/gen_xutil_numpy.py > tests/data/xray/xutil_numpy.txt
# Map statistics and least-squares lines computed by numpy, for test_xutil.cpp:
#   MAPSTAT n v1 .. vn  min max ave sigma
#     float32 values; their average and population standard deviation in
#     float64 (numpy's two passes)
#   LINE n x1 .. xn y1 .. yn  b m c
#     numpy.polyfit(x, y, 1) = (m, b) and numpy.corrcoef(x, y)[0, 1]
import numpy as np

rng = np.random.default_rng(20261227)


def mapstat(v):
    v = np.asarray(v, dtype=np.float32)
    ave = v.astype(np.float64).mean()
    sigma = v.astype(np.float64).std()
    vals = " ".join(repr(float(x)) for x in v)
    print("MAPSTAT %d %s  %r %r %r %r" % (v.size, vals, float(v.min()), float(v.max()), float(ave), float(sigma)))


def line(x, y):
    x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
    m, b = np.polyfit(x, y, 1)
    c = np.corrcoef(x, y)[0, 1]
    print("LINE %d %s %s  %r %r %r" % (x.size, " ".join(repr(float(t)) for t in x),
                                       " ".join(repr(float(t)) for t in y), float(b), float(m), float(c)))


print("# numpy", np.__version__)
mapstat([1, 2, 3, 4])
mapstat(rng.normal(0.0, 1.0, 50))
mapstat(rng.normal(3.5, 0.2, 200))
mapstat(rng.uniform(-1e3, 1e3, 100))
mapstat(rng.exponential(1e-3, 64))
mapstat([-2.5])
# nearly constant, and constant
mapstat([np.float32(0.3)] * 999 + [np.nextafter(np.float32(0.3), np.float32(1))])
mapstat([np.float32(0.3)] * 1000)
line([1, 2, 3], [2, 4, 6])
line([1, 2, 3, 4, 5], [2.1, 3.9, 6.2, 7.8, 10.1])
line(rng.uniform(0, 10, 30), rng.normal(0, 1, 30))
x = rng.uniform(-5, 5, 40)
line(x, -0.7 * x + 3 + rng.normal(0, 0.5, 40))
line([0.1, 0.2, 0.15, 0.3], [30, 20, 25, 10])
