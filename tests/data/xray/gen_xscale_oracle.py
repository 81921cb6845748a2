# Regenerate with Debian's python3 (it has scipy and gemmi):
#   /usr/bin/python3 tests/data/xray/gen_xscale_oracle.py > tests/data/xray/xscale_oracle.txt
# The comparison data of the scaling engine, for test_xscale.cpp:
#   CELL a b c alpha beta gamma            the cell of the REFL lines after it
#   REFL h k l |F1| Re F2 Im F2 Re F3 Im F3 |F4|
#     F1 = 3 exp(-10 s^2/4) |F2 + 0.6 exp(-4 s^2/4) F3| with 2 % noise;
#     F4 = 2 exp(-q/4) |F2| with 2 % noise, q the monoclinic tensor form
#   FIT ISO K2 B2 K3 B3 T                  scipy.optimize.least_squares of
#     |F1| against |K2 e2 F2 + K3 e3 F3| (the overall scale folded into the K,
#     as the engine's update does), T = sum r^2 / sum |F1|^2
#   FIT ANISO K B11 B22 B33 B12 B13 B23 T  the same for |F4| against K e F2
#   SHIFT ISO|ANISO diag d...              the shifts of one cycle at the start
#     point (K 1, B 0, DAMP 0.01, the overall scale k = sum|FT||FC| / sum|FC|^2):
#     with J the derivatives of k|FC| and r = |FT| - k|FC|, A = J'J, b = J'r,
#     diag 0 numpy.linalg.solve(A + DAMP diag(A), b), diag 1 b / (diag(A) + DAMP),
#     diag 2 the damped 2 x 2 blocks of consecutive free parameters
#   GROUP name a b c alpha beta gamma      a lattice and its point group, the
#   ROT r11 r12 r13 r21 ... r33              rotations of gemmi.SpaceGroup(name)
import gemmi
import numpy as np
from scipy.optimize import least_squares

rng = np.random.default_rng(20261227)
cell = (40.0, 50.0, 60.0, 90.0, 105.0, 90.0)


def reciprocal_metric(a, b, c, al, be, ga):
    ca, cb, cg = np.cos(np.radians([al, be, ga]))
    G = np.array([[a * a, a * b * cg, a * c * cb], [a * b * cg, b * b, b * c * ca], [a * c * cb, b * c * ca, c * c]])
    return np.linalg.inv(G)


Gs = reciprocal_metric(*cell)
astar = np.sqrt(np.diag(Gs))
hkl = []
for h in range(-8, 9):
    for k in range(0, 10):
        for l in range(0, 12):
            if (h, k, l) == (0, 0, 0):
                continue
            v = np.array([h, k, l], float)
            s2 = v @ Gs @ v
            if 1 / 20.0**2 < s2 < 1 / 3.0**2 and rng.random() < 0.35:
                hkl.append((h, k, l))
hkl = np.array(hkl)
H = hkl.astype(float)
s2 = np.einsum("ij,jk,ik->i", H, Gs, H)
x, y, z = H[:, 0] * astar[0], H[:, 1] * astar[1], H[:, 2] * astar[2]
n = len(hkl)
F2 = 100 * np.exp(-5 * s2) * (1 + 0.3 * np.cos(np.radians(37 * H[:, 0]))) * np.exp(1j * rng.uniform(0, 2 * np.pi, n))
F3 = 60 * np.exp(-3 * s2) * (1 + 0.5 * np.sin(np.radians(23 * H[:, 1]))) * np.exp(1j * rng.uniform(0, 2 * np.pi, n))
F1 = 3 * np.exp(-10 * s2 / 4) * np.abs(F2 + 0.6 * np.exp(-4 * s2 / 4) * F3) * (1 + 0.02 * rng.standard_normal(n))
TRUE_T = (12.0, 8.0, 5.0, 0.0, 3.0, 0.0)


def quad(b):
    return b[0] * x * x + b[1] * y * y + b[2] * z * z + 2 * (b[3] * x * y + b[4] * x * z + b[5] * y * z)


F4 = 2 * np.exp(-quad(TRUE_T) / 4) * np.abs(F2) * (1 + 0.02 * rng.standard_normal(n))


def e_iso(B):
    return np.exp(-0.25 * s2 * B)


def e_aniso(b):
    return np.exp(-0.25 * quad(b))


def fc_iso(p):
    return p[0] * e_iso(p[1]) * F2 + p[2] * e_iso(p[3]) * F3


def fc_aniso(p):
    return p[0] * e_aniso(p[1:7]) * F2


def fit(ft, fc, p0):
    res = least_squares(lambda p: ft - np.abs(fc(p)), p0, xtol=1e-15, ftol=1e-15, gtol=1e-15, method="lm")
    r = ft - np.abs(fc(res.x))
    return res.x, np.sum(r * r) / np.sum(ft * ft)


def jacobian_iso(p, k):
    fc = fc_iso(p)
    afc = np.abs(fc)
    q = np.where(afc < 1e-10, 0.0, k / afc)
    cols = []
    for K, e, F in ((p[0], e_iso(p[1]), F2), (p[2], e_iso(p[3]), F3)):
        G = (F.real * fc.real + F.imag * fc.imag) * q * e
        cols += [G, -0.25 * s2 * K * G]
    return np.array(cols).T, fc


def jacobian_aniso(p, k):
    fc = fc_aniso(p)
    afc = np.abs(fc)
    q = np.where(afc < 1e-10, 0.0, k / afc)
    G = (F2.real * fc.real + F2.imag * fc.imag) * q * e_aniso(p[1:7])
    K = p[0]
    cols = [G, -0.25 * x * x * K * G, -0.25 * y * y * K * G, -0.25 * z * z * K * G,
            -0.5 * x * y * K * G, -0.5 * x * z * K * G, -0.5 * y * z * K * G]
    return np.array(cols).T, fc


def shifts(ft, jac, p0, damp=0.01):
    fc0 = jac(p0, 1.0)[1]
    k = np.sum(ft * np.abs(fc0)) / np.sum(np.abs(fc0) ** 2)
    J, fc = jac(p0, k)
    r = ft - k * np.abs(fc)
    A, b = J.T @ J, J.T @ r
    out = {0: np.linalg.solve(A + damp * np.diag(np.diag(A)), b), 1: b / (np.diag(A) + damp)}
    d2 = np.zeros(len(b))
    for i in range(0, len(b) - 1, 2):
        det = A[i, i] * A[i + 1, i + 1] - A[i, i + 1] * A[i + 1, i] + damp
        d2[i] = (A[i + 1, i + 1] * b[i] - A[i, i + 1] * b[i + 1]) / det
        d2[i + 1] = (A[i, i] * b[i + 1] - A[i + 1, i] * b[i]) / det
    if len(b) % 2:
        d2[-1] = b[-1] / (damp + A[-1, -1])
    out[2] = d2
    return out


print("CELL %r %r %r %r %r %r" % cell)
for i in range(n):
    print("REFL %d %d %d %r %r %r %r %r %r" % (hkl[i, 0], hkl[i, 1], hkl[i, 2], float(F1[i]), float(F2[i].real),
                                            float(F2[i].imag), float(F3[i].real), float(F3[i].imag), float(F4[i])))
p, t = fit(F1, fc_iso, [1.0, 0.0, 1.0, 0.0])
print("FIT ISO " + " ".join(repr(float(v)) for v in p) + " %r" % float(t))
p, t = fit(F4, fc_aniso, [1.0, 0, 0, 0, 0, 0, 0])
print("FIT ANISO " + " ".join(repr(float(v)) for v in p) + " %r" % float(t))
for name, ft, jac, p0 in (("ISO", F1, jacobian_iso, np.array([1.0, 0.0, 1.0, 0.0])),
                          ("ANISO", F4, jacobian_aniso, np.array([1.0, 0, 0, 0, 0, 0, 0]))):
    for diag, d in shifts(ft, jac, p0).items():
        print("SHIFT %s %d " % (name, diag) + " ".join(repr(float(v)) for v in d))

groups = [("P 1", (31.0, 47.0, 52.0, 77.0, 102.0, 95.0)), ("P 1 2/m 1", (40.0, 50.0, 60.0, 90.0, 105.0, 90.0)),
          ("P 6/m m m", (50.0, 50.0, 80.0, 90.0, 90.0, 120.0)), ("R -3 m:R", (60.0, 60.0, 60.0, 80.0, 80.0, 80.0))]
for name, c in groups:
    print("GROUP %s %r %r %r %r %r %r" % ((name.replace(" ", "_"),) + c))
    for op in gemmi.SpaceGroup(name).operations():
        R = np.array(op.rot) // gemmi.Op.DEN
        print("ROT " + " ".join(str(int(v)) for v in R.ravel()))
