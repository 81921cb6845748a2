# Regenerate with Debian's python3 (it has numpy):
#   /usr/bin/python3 tests/data/xray/gen_targets_numpy.py > tests/data/xray/targets_numpy.txt
# Blocks of random reflections for test_xtarget.cpp, one block per "B" line:
#   B n nbins
#   R a b_re b_im mult bin eps w        (n lines; bin 0 lies outside every bin)
#   T f2f2 f1f1 f2f2_mult f1f1_mult e2e2 e1e1 resi_k resi_r resi_r_k2 vector_k vector_r
# with 1 - r from numpy.cov (weights aweights) over the block, E2E2 and E1E1
# over the binned elements after the per-bin normalisation, and the scale
# and residual of RESI (operand 1 = a, weights w) and VECTOR (F1 = a + 0.3i a).
import numpy as np

rng = np.random.default_rng(20261227)


def corr(x, y, w=None):
    c = np.cov(x, y, aweights=w)
    return 1.0 - c[0, 1] / np.sqrt(c[0, 0] * c[1, 1])


for n, nbins in [(7, 2), (40, 3), (200, 5)]:
    a = rng.uniform(0.5, 50.0, n)
    b = (a * rng.uniform(0.6, 1.4, n)) * np.exp(1j * rng.uniform(0, 2 * np.pi, n))
    mult = rng.integers(1, 5, n)
    binn = rng.integers(1, nbins + 1, n)
    binn[0] = 0
    eps = rng.integers(1, 4, n).astype(float)
    w = np.where(rng.uniform(size=n) < 0.7, 2.0, 1.0)
    print("B %d %d" % (n, nbins))
    for i in range(n):
        print("R %r %r %r %d %d %r %r" % (a[i], b[i].real, b[i].imag, mult[i], binn[i], eps[i], w[i]))
    ab = np.abs(b)
    out = [corr(a * a, ab * ab), corr(a, ab), corr(a * a, ab * ab, mult), corr(a, ab, mult)]
    inb = binn > 0
    u2 = np.zeros(n)
    v2 = np.zeros(n)
    for k in range(1, nbins + 1):
        s = binn == k
        al = (w[s] / eps[s] * a[s] ** 2).sum() / w[s].sum()
        be = (w[s] / eps[s] * ab[s] ** 2).sum() / w[s].sum()
        u2[s] = a[s] ** 2 / (eps[s] * al)
        v2[s] = ab[s] ** 2 / (eps[s] * be)
    out += [corr(u2[inb], v2[inb]), corr(np.sqrt(u2[inb]), np.sqrt(v2[inb]))]
    wr = w
    kk = (wr * ab * a).sum() / (wr * ab * ab).sum()
    out += [kk, (wr * (a - kk * ab) ** 2).sum() / (wr * a * a).sum(), (wr * (a - 2 * ab) ** 2).sum() / (wr * a * a).sum()]
    f1 = a + 0.3j * a
    kv = (wr * np.abs(f1) * ab).sum() / (wr * ab * ab).sum()
    out += [kv, (wr * np.abs(f1 - kv * b) ** 2).sum() / (wr * np.abs(f1) ** 2).sum()]
    print("T " + " ".join("%r" % float(x) for x in out))
