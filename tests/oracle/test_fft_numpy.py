#!/usr/bin/env python3
"""The FFT layer against numpy.fft.

zeb's transforms run in one process of the xray unit-test binary
(FftOracle.Dump) on grids and lines written here:
  - fft3c equals N * numpy.fft.ifftn on the (N3, N2, N1) view of the block
    (positive exponent, no scaling) for random 5-smooth lengths up to 30 per
    axis, lengths of 1 included, stored with M1 = N1 + 1, M2 > N2 and a third
    extent that may exceed N3; every padding element stays bit for bit;
  - fft3rc2 of a real grid in plane-pair packing equals numpy's half spectrum
    l = 0 ... N3/2, and fft3cr2 of that half spectrum equals numpy's inverse
    (N times), for N3 in {2, 6, 8, 10, 30}: M = N3/2 odd and even; the
    halves of the planes 0 and M that fft3cr2 completes itself (rows
    k > N2 div 2, and h > N1 div 2 in rows that are their own mates) are
    given as garbage, as is the scratch plane M of fft3rc2's input;
  - sfft1c and sfft1cr in float32 for all 52 lengths of the start-up
    self-test against numpy.fft.ifft and irfft (N times) in float64, to 1e-5
    of the largest magnitude, the imaginary parts of F(0) and F(N/2), which
    sfft1cr does not use, given as garbage.
Double-precision results must agree to 1e-12 of the largest magnitude.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
except ImportError:  # the Debian interpreter carries numpy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise



def smooth(n):
    """No prime factor above 5."""
    for p in (2, 3, 5):
        while n % p == 0:
            n //= p
    return n == 1


SMOOTH = [n for n in range(1, 31) if smooth(n)]
SELF_TEST_LENGTHS = [n for n in range(2, 271) if smooth(n)]
TOL = 1e-12
TOL_SINGLE = 1e-5


def c128(a):
    return np.ascontiguousarray(a, dtype="<c16")


def grid_cases(rng):
    """(n1, n2, n3) of the complex cases: random ones and a few with lengths of 1."""
    fixed = [(1, 1, 1), (1, 30, 1), (30, 1, 27), (1, 1, 25), (16, 15, 1)]
    rand = [tuple(int(rng.choice(SMOOTH)) for _ in range(3)) for _ in range(14)]
    return fixed + rand


def half_cases(rng):
    out = []
    for n3 in (2, 6, 8, 10, 30):
        for n1, n2 in ((int(rng.choice(SMOOTH)), int(rng.choice(SMOOTH))), (5, 4), (4, 5), (1, 6)):
            out.append((n1, n2, n3))
    return out


class Cases:
    def __init__(self, work):
        self.work = work
        self.lines = []
        self.checks = []

    def add(self, kind, dims, data, check):
        k = len(self.lines)
        fin, fout = self.work / ("in%03d.bin" % k), self.work / ("out%03d.bin" % k)
        data.tofile(fin)
        self.lines.append("%s %d %d %d %d %d %s %s" % ((kind,) + tuple(dims) + (fin, fout)))
        self.checks.append((kind, dims, data, fout, check))


def run_dump(zeb, work, cases):
    unit = Path(zeb).resolve().parent.parent / "tests" / "zeb_unit_xray"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    lst = work / "cases.txt"
    lst.write_text("\n".join(cases.lines) + "\n")
    run = subprocess.run([str(unit), "--gtest_filter=FftOracle.Dump"], env=dict(os.environ, ZEB_FFT_CASES=str(lst)),
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout[-4000:], run.stderr[-4000:])
        sys.exit("the dump failed")


def padding_mask(m, n1, n2, planes):
    """True where an element of an (m3, m2, m1) grid lies outside the transformed block."""
    mask = np.ones((m[2], m[1], m[0]), dtype=bool)
    mask[:planes, :n2, :n1] = False
    return mask


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2510)
    cases = Cases(work)
    failures = []

    def compare(what, got, want, tol):
        scale = max(np.abs(want).max(), 1.0)
        err = np.abs(got - want).max() / scale
        if not err <= tol:
            failures.append("%s: largest difference %.3g of the largest magnitude" % (what, err))

    def same_padding(what, got, given, mask):
        if not np.array_equal(got.view("<u8")[mask.reshape(-1).repeat(2)], given.view("<u8")[mask.reshape(-1).repeat(2)]):
            failures.append("%s: padding changed" % what)

    # Complex grids.
    for n1, n2, n3 in grid_cases(rng):
        m = (n1 + 1, n2 + int(rng.integers(1, 4)), n3 + int(rng.integers(0, 2)))
        g = c128(rng.standard_normal((m[2], m[1], m[0])) + 1j * rng.standard_normal((m[2], m[1], m[0])))

        def check(got, given, n1=n1, n2=n2, n3=n3, m=m):
            what = "fft3c %dx%dx%d in %dx%dx%d" % (n1, n2, n3, m[0], m[1], m[2])
            got = got.reshape(m[2], m[1], m[0])
            block = given.reshape(m[2], m[1], m[0])[:n3, :n2, :n1]
            compare(what, got[:n3, :n2, :n1], np.fft.ifftn(block) * block.size, TOL)
            same_padding(what, got.reshape(-1), given.reshape(-1), padding_mask(m, n1, n2, n3))

        cases.add("fft3c", (m[0], m[1], n1, n2, n3), g.reshape(-1), check)

    # Real grids and half spectra.
    for n1, n2, n3 in half_cases(rng):
        mm = n3 // 2
        m = (n1 + 1, n2 + int(rng.integers(1, 3)), mm + 1)
        r = rng.standard_normal((n3, n2, n1))
        full = np.fft.ifftn(r) * r.size  # F(l, k, h) with the positive exponent

        packed = c128(rng.standard_normal((m[2], m[1], m[0])) + 1j * rng.standard_normal((m[2], m[1], m[0])))
        packed[:mm, :n2, :n1] = r[0::2] + 1j * r[1::2]

        def check_rc(got, given, n1=n1, n2=n2, n3=n3, m=m, full=full):
            what = "fft3rc2 %dx%dx%d in %dx%dx%d" % (n1, n2, n3, m[0], m[1], m[2])
            got = got.reshape(m[2], m[1], m[0])
            compare(what, got[:, :n2, :n1], full[: n3 // 2 + 1], TOL)
            same_padding(what, got.reshape(-1), given, padding_mask(m, n1, n2, m[2]))

        cases.add("fft3rc2", (m[0], m[1], n1, n2, n3), packed.reshape(-1), check_rc)

        half = c128(rng.standard_normal((m[2], m[1], m[0])) + 1j * rng.standard_normal((m[2], m[1], m[0])))
        half[:, :n2, :n1] = full[: mm + 1]
        for plane in (0, mm):  # fft3cr2 completes these from their authoritative half
            for k in range(n2):
                if k > n2 // 2:
                    half[plane, k, :n1] = 99.0 - 7.0j
                elif (n2 - k) % n2 == k:
                    half[plane, k, n1 // 2 + 1:n1] = -55.0 + 3.0j
        inverse = (np.fft.ifftn(full) * full.size).real  # N r(-x)

        def check_cr(got, given, n1=n1, n2=n2, n3=n3, m=m, inverse=inverse):
            what = "fft3cr2 %dx%dx%d in %dx%dx%d" % (n1, n2, n3, m[0], m[1], m[2])
            got = got.reshape(m[2], m[1], m[0])
            real = np.empty((n3, n2, n1))
            real[0::2] = got[: n3 // 2, :n2, :n1].real
            real[1::2] = got[: n3 // 2, :n2, :n1].imag
            compare(what, real, inverse, TOL)
            same_padding(what, got.reshape(-1), given, padding_mask(m, n1, n2, m[2]))

        cases.add("fft3cr2", (m[0], m[1], n1, n2, n3), half.reshape(-1), check_cr)

    # Single-precision lines of every self-test length.
    for n in SELF_TEST_LENGTHS:
        x = np.ascontiguousarray(rng.standard_normal(n) + 1j * rng.standard_normal(n), dtype="<c8")

        def check_c(got, given, n=n):
            compare("sfft1c %d" % n, got.astype(np.complex128), np.fft.ifft(given.astype(np.complex128)) * n,
                    TOL_SINGLE)

        cases.add("sfft1c", (n, 1, n, 1, 1), x, check_c)

        f = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
        reals = np.empty(n + 2, dtype="<f4")
        reals[: 2 * (n // 2 + 1)] = np.column_stack([f.real, f.imag]).reshape(-1)
        if n % 2:
            reals[-1] = 123.0  # beyond F(n div 2): not used
        fz = reals[: 2 * (n // 2 + 1)].astype(np.float64).view(np.complex128).copy()
        fz[0] = fz[0].real
        if n % 2 == 0:
            fz[-1] = fz[-1].real

        def check_cr1(got, given, n=n, fz=fz):
            compare("sfft1cr %d" % n, got[:n].astype(np.float64), np.fft.irfft(fz, n) * n, TOL_SINGLE)

        cases.add("sfft1cr", (n, 1, n, 1, 1), reals, check_cr1)

    run_dump(a.zeb, work, cases)
    for kind, dims, data, fout, check in cases.checks:
        got = np.fromfile(fout, dtype=data.dtype)
        if got.size != data.size:
            failures.append("%s %s: %d values back, %d sent" % (kind, dims, got.size, data.size))
            continue
        check(got, data)
    if failures:
        print("\n".join(failures))
        return 1
    print("%d cases agree with numpy.fft" % len(cases.checks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
