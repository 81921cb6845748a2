# Regenerate with Debian's python3 (it has numpy):
#   /usr/bin/python3 tests/data/xray/gen_expr_numpy.py > tests/data/xray/expr_numpy.txt
# Random reflection expressions over three objects and their values by numpy
# complex128, for test_xdo.cpp:
#   N n
#   FA re im ... / FB re im ... (complex objects) / FC v ... (a real object)
#   E expression      V re im ... (the expected value of every element)
# The arithmetic is the program's: angles in degrees with pi = 3.1415926535898,
# A^B = exp(B log A), LOG10 = log / ln 10, MOD the C remainder, INTEGER
# truncation (INT), MAX and MIN of real parts, COMBINE(amplitude, phase) and
# COMPLEX(re, im) of real parts.  Expressions whose value moves by more than
# 1e-9 (relative) when the inputs move by 1e-13 are ill-conditioned (a MOD or
# INTEGER at a step, a cancellation) and are left out.
import numpy as np

PI = 3.1415926535898
LN10 = 2.302585092994046
N = 40
rng = np.random.default_rng(20261228)


class Gen:
    def __init__(self):
        self.depth = 0

    def dp(self, d):
        """(text, function of the inputs) of a real expression."""
        if d <= 0 or rng.random() < 0.25:
            return self.dp_leaf()
        k = rng.integers(0, 14)
        x = self.dp(d - 1)
        if k == 0:
            z = self.dc(d - 1)
            return "REAL(%s)" % z[0], lambda e, f=z[1]: f(e).real + 0j
        if k == 1:
            z = self.dc(d - 1)
            return "IMAG(%s)" % z[0], lambda e, f=z[1]: f(e).imag + 0j
        if k == 2:
            y = self.dp(d - 1)
            return "MOD(%s, %s)" % (x[0], y[0]), lambda e, f=x[1], g=y[1]: np.fmod(f(e).real, g(e).real) + 0j
        if k == 3:
            return "INT(%s)" % x[0], lambda e, f=x[1]: np.trunc(f(e).real) + 0j
        if k in (4, 5):
            ys = [self.dp(d - 1) for _ in range(rng.integers(1, 3))]
            name, op = ("MAX", np.maximum) if k == 4 else ("MIN", np.minimum)
            def fn(e, f=x[1], gs=[y[1] for y in ys], op=op):
                m = f(e).real
                for g in gs:
                    m = op(m, g(e).real)
                return m + 0j
            return "%s(%s)" % (name, ", ".join([x[0]] + [y[0] for y in ys])), fn
        if k == 6:
            return "SIN(%s)" % x[0], lambda e, f=x[1]: np.sin(f(e).real * PI / 180.0) + 0j
        if k == 7:
            return "COS(%s)" % x[0], lambda e, f=x[1]: np.cos(f(e).real * PI / 180.0) + 0j
        if k == 8:
            return "TAN(%s)" % x[0], lambda e, f=x[1]: np.tan(f(e).real * PI / 180.0) + 0j
        if k == 9:
            return "ATAN(%s)" % x[0], lambda e, f=x[1]: np.arctan(f(e).real) * 180.0 / PI + 0j
        if k == 10:  # the argument folded into -1..1 by MOD
            return ("ASIN(MOD(%s, 1))" % x[0],
                    lambda e, f=x[1]: np.arcsin(np.fmod(f(e).real, 1.0)) * 180.0 / PI + 0j)
        if k == 11:
            return ("ACOS(MOD(%s, 1))" % x[0],
                    lambda e, f=x[1]: np.arccos(np.fmod(f(e).real, 1.0)) * 180.0 / PI + 0j)
        y = self.dp(d - 1)
        op = "+-*"[k - 12] if k < 15 else "+"
        return self.binary(x, y, op)

    def dp_leaf(self):
        r = rng.random()
        if r < 0.45:
            return "FC", lambda e: e["FC"] + 0j
        v = round(float(rng.uniform(0.5, 9.5)), 3)
        return repr(v), lambda e, v=v: np.full(N, v, dtype=complex)

    def dc(self, d):
        if d <= 0 or rng.random() < 0.25:
            name = "FA" if rng.random() < 0.5 else "FB"
            return name, lambda e, n=name: e[n]
        k = rng.integers(0, 12)
        x = self.dc(d - 1)
        if k == 0:
            return "SQRT(%s)" % x[0], lambda e, f=x[1]: np.sqrt(f(e))
        if k == 1:  # the argument scaled to a modulus below 1
            return ("EXP((%s) / (1 + AMPLITUDE(%s)))" % (x[0], x[0]),
                    lambda e, f=x[1]: np.exp(f(e) / (1.0 + np.sqrt(f(e).real ** 2 + f(e).imag ** 2))))
        if k == 2:
            return "LOG(%s)" % x[0], lambda e, f=x[1]: np.log(f(e))
        if k == 3:
            return "LOG10(%s)" % x[0], lambda e, f=x[1]: np.log(f(e)) / LN10
        if k == 4:
            return "CONJUGATE(%s)" % x[0], lambda e, f=x[1]: np.conj(f(e))
        if k == 5:
            a, p = self.dp(d - 1), self.dp(d - 1)
            return ("COMBINE(%s, %s)" % (a[0], p[0]),
                    lambda e, f=a[1], g=p[1]: f(e).real * (np.cos(g(e).real * PI / 180.0)
                                                           + 1j * np.sin(g(e).real * PI / 180.0)))
        if k == 6:
            a, b = self.dp(d - 1), self.dp(d - 1)
            return "COMPLEX(%s, %s)" % (a[0], b[0]), lambda e, f=a[1], g=b[1]: f(e).real + 1j * g(e).real
        if k == 7:  # a small real power
            p = round(float(rng.uniform(-2.0, 2.0)), 2)
            return ("(%s)^(%r)" % (x[0], p), lambda e, f=x[1], p=p: power(f(e), p + 0j))
        y = self.dc(d - 1) if rng.random() < 0.6 else self.dp(d - 1)
        return self.binary(x, y, "+-*/"[k - 8])

    def binary(self, x, y, op):
        fn = {"+": lambda a, b: a + b, "-": lambda a, b: a - b,
              "*": lambda a, b: (a.real * b.real - a.imag * b.imag) + 1j * (a.imag * b.real + a.real * b.imag),
              "/": lambda a, b: a / b}[op]
        return "(%s) %s (%s)" % (x[0], op, y[0]), lambda e, f=x[1], g=y[1]: fn(f(e), g(e))


def power(a, b):
    out = np.exp(b * np.log(np.where(a == 0, 1.0, a)))
    return np.where(a == 0, 0j, out)


def inputs(scale=1.0):
    return {k: v * scale for k, v in BASE.items()}


def main():
    global BASE
    BASE = {"FA": rng.uniform(-9, 9, N) + 1j * rng.uniform(-9, 9, N),
            "FB": rng.uniform(-9, 9, N) + 1j * rng.uniform(-9, 9, N),
            "FC": rng.uniform(0.5, 9.5, N) + 0j}
    print("N %d" % N)
    for name in ("FA", "FB"):
        print(name + " " + " ".join("%r %r" % (float(z.real), float(z.imag)) for z in BASE[name]))
    print("FC " + " ".join("%r" % float(z.real) for z in BASE["FC"]))
    for text, v in expressions(300):
        print("E " + text)
        print("V " + " ".join("%r %r" % (float(z.real), float(z.imag)) for z in v))


def expressions(count):
    """count well-conditioned (text, values over BASE) pairs."""
    g = Gen()
    out = []
    with np.errstate(all="ignore"):
        while len(out) < count:
            text, f = (g.dc(3) if rng.random() < 0.6 else g.dp(3))
            v = f(inputs())
            moved = f(inputs(1.0 + 1e-13))
            scale = np.maximum(np.abs(v), 1e-3)
            if not np.all(np.isfinite(v)) or np.any(np.abs(moved - v) > 1e-9 * scale) or np.max(np.abs(v)) > 1e12:
                continue
            out.append((text, v))
    return out


BASE = {}
if __name__ == "__main__":
    main()
