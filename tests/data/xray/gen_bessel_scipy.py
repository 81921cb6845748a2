# Regenerate with Debian's python3 (it has scipy):
#   /usr/bin/python3 tests/data/xray/gen_bessel_scipy.py > tests/data/xray/bessel_scipy.txt
# One line per argument, for test_xdo.cpp:
#   X x i0e(x) i1e(x) ln_i0(x) ln_cosh(x)
# with scipy.special.i0e and i1e, ln I0 = ln(i0e(x)) + |x|, and ln cosh x as
# |x| + log1p(exp(-2|x|)) - ln 2 (no overflow, no cancellation).
import numpy as np
from scipy import special

xs = [0.0, 1e-20, 5e-17, 1e-8, 0.01, 0.5, 1.0, 2.0, 3.0, 3.74, 3.75, 3.76, 5.0, 7.5, 10.0, 14.99, 15.0,
      15.01, 20.0, 30.0, 50.0, 100.0, 300.0, 700.0, 1e4, 1e6]
rng = np.random.default_rng(20261227)
xs += list(rng.uniform(0.0, 40.0, 40))
xs += [-x for x in xs[1::3]]
for x in xs:
    a = abs(x)
    lncosh = a + np.log1p(np.exp(-2.0 * a)) - np.log(2.0)
    print("X %r %r %r %r %r" % (float(x), float(special.i0e(x)), float(special.i1e(x)),
                                float(np.log(special.i0e(x)) + a), float(lncosh)))
