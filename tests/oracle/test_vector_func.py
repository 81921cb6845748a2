#!/usr/bin/python3
"""The functions and operators of EVALuate checked against Python's math and cmath.

One zeb run evaluates every case of a table; each real or complex result is
read back with 17 significant digits and compared with the value Python
computes the same way (angles in degrees with pi = 3.1415926535898, as the
expression language defines it).  Strings and logicals are compared exactly,
and every error case must print its routine's message and leave the symbol
unchanged.

    test_vector_func.py --zeb ZEB --root REPO --work DIR
"""
import argparse
import cmath
import math
import os
import re
import subprocess
import sys

PI = 3.1415926535898


def deg(x):
    return PI * x / 180.0


def todeg(r):
    return r * 180.0 / PI


def nint(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def num(x):
    """A real as script text: a unary minus in front of a positive literal."""
    t = repr(float(x))
    if t.startswith("-"):
        return "( - " + t[1:] + " )"
    return t


def cnum(z):
    return "( " + num(z.real) + " , " + num(z.imag) + " )"


def power(x, y):
    if x < 0:
        n = int(y)
        p = 1.0
        for _ in range(abs(n)):
            p *= x
        return 1.0 / p if n < 0 else p
    if x == 0 and y == 0:
        return 1.0
    return x ** y


def cdiv(a, b):
    a, b = complex(a), complex(b)
    den = b.real * b.real + b.imag * b.imag
    return complex((a.real * b.real + a.imag * b.imag) / den, (a.imag * b.real - a.real * b.imag) / den)


def wildcard(s, p):
    """The pattern language of MATCH: * any run, % one character, # digits, + one digit."""
    rx = ""
    i = 0
    while i < len(p):
        c = p[i]
        if c == "\\" and i + 1 < len(p):
            rx += re.escape(p[i + 1])
            i += 2
            continue
        rx += {"*": ".*", "%": ".", "#": "[0-9]*", "+": "[0-9]"}.get(c, re.escape(c))
        i += 1
    return re.fullmatch(rx, s.rstrip(" "), re.S) is not None


def build_cases():
    """(expression, kind, expected): kind "DP", "DC", "ST", "LO" or "ERR" (expected = message line)."""
    cases = []

    def real(expr, v):
        cases.append((expr, "DP", float(v)))

    def cplx(expr, v):
        cases.append((expr, "DC", complex(v)))

    def text(expr, v):
        cases.append((expr, "ST", v))

    def logical(expr, v):
        cases.append((expr, "LO", "TRUE" if v else "FALSE"))

    def err(expr, line):
        cases.append((expr, "ERR", line))

    angles = [-720, -405, -270, -180, -135, -90, -60, -45, -30, -15, 0, 10, 15, 30, 45, 60, 75, 90, 120, 135,
              150, 180, 210, 270, 300, 330, 360, 400.5, 1000.25, 0.001]
    for a in angles:
        real("SINE ( %s )" % num(a), math.sin(deg(a)))
        real("COSINE ( %s )" % num(a), math.cos(deg(a)))
        if abs(math.cos(deg(a))) > 1e-6:
            real("TANGENT ( %s )" % num(a), math.tan(deg(a)))
    for x in [-1, -0.999, -0.75, -0.5, -0.25, -0.1, 0, 0.1, 0.3, 0.5, 0.6, 0.8660254, 0.95, 1]:
        real("ASINE ( %s )" % num(x), todeg(math.asin(x)))
        real("ACOSINE ( %s )" % num(x), todeg(math.acos(x)))
    positives = [1e-10, 1e-5, 0.001, 0.1, 0.5, 1, 1.5, 2, 2.718281828, 3, 10, 12.5, 100, 1234.5, 1e6, 3.3e20]
    for x in positives:
        real("LOG ( %s )" % num(x), math.log(x))
        real("LOG10 ( %s )" % num(x), math.log10(x))
        real("SQRT ( %s )" % num(x), math.sqrt(x))
    for x in [-30, -5.5, -1, -0.1, 0, 0.1, 0.5, 1, 2, 5.5, 10, 50, 300]:
        real("EXP ( %s )" % num(x), math.exp(x))
        real("ABS ( %s )" % num(x), abs(x))
        real("SIGN ( %s )" % num(x), 1.0 if x >= 0 else -1.0)
        real("HEAVY ( %s )" % num(x), 1.0 if x > 0 else 0.0)
        real("STEP ( %s )" % num(x), 1.0 if x > 0 else 0.0)
    for x in [-3.7, -2.5, -2.49, -1.5, -0.5, -0.2, 0, 0.2, 0.5, 1.5, 2.5, 2.51, 3.7, 1e10 + 0.5]:
        real("INTEGER ( %s )" % num(x), math.trunc(x))
        real("NINT ( %s )" % num(x), nint(x))
    pairs = [(7, 2), (-7, 2), (7, -2), (-7, -2), (7.5, 2), (-7.5, 2), (10, 3.3), (1e6, 7), (5.5, 0.25), (0.3, 0.1)]
    for a, b in pairs:
        real("MOD ( %s , %s )" % (num(a), num(b)), math.fmod(a, b))
    for a, b in pairs + [(7.4, 2.6), (-7.4, 2.6), (12.5, 4.4)]:
        if nint(b) != 0:
            real("IMOD ( %s , %s )" % (num(a), num(b)), math.fmod(nint(a), nint(b)))
    for args in [(1, 2), (5, 3, 9, -1), (-4, -8), (0.5, 0.25, 0.75), (3, 3)]:
        lst = " , ".join(num(a) for a in args)
        real("MAXIMUM ( %s )" % lst, max(args))
        real("MINIMUM ( %s )" % lst, min(args))
    for x, y in [(2, 10), (2, 0.5), (10, -2), (0, 0), (0, 3), (1.5, 2.5), (-2, 3), (-2, -3), (-8, 3), (-1.5, 4),
                 (-3, 0), (9, 0.5), (2, -0.5), (7, 1.0 / 3.0), (-2, 31), (1.0001, 1000)]:
        real("%s ^ %s" % (num(x), num(y)), power(x, y))
    for a, b in [(3, 4), (-1.5, 2.25), (1e10, 3e-5), (0.1, 0.2), (-7, -9)]:
        real("%s + %s" % (num(a), num(b)), a + b)
        real("%s - %s" % (num(a), num(b)), a - b)
        real("%s * %s" % (num(a), num(b)), a * b)
        real("%s / %s" % (num(a), num(b)), a / b)
    real("2 + 3 * 4 ^ 2 / 8 - 1", 2 + 3 * 16 / 8 - 1)
    real("2 ^ 3 ^ 2", 64)
    real("8 / 4 / 2", 1)
    real("- 2 ^ 2", 4)
    real("2 ^ ~ 2", 0.25)
    real("( 1 + 2 ) * ( 3 - 5 ) ^ 2", 12)
    real("$PI * 2", PI * 2)
    real("MAXIMUM ( SINE ( 30 ) , COSINE ( 30 ) ) * 2", 2 * math.cos(deg(30)))

    zs = [complex(1, 2), complex(-1.5, 0.5), complex(0, 1), complex(3, -4), complex(0.25, 0), complex(-2, -2)]
    for z in zs:
        cplx("EXP ( %s )" % cnum(z), cmath.exp(z))
        cplx("LOG ( %s )" % cnum(z), cmath.log(z))
        cplx("SQRT ( %s )" % cnum(z), cmath.sqrt(z))
        cplx("SINE ( %s )" % cnum(z), cmath.sin(z))
        cplx("COSINE ( %s )" % cnum(z), cmath.cos(z))
        cplx("ABS ( %s )" % cnum(z), complex(math.sqrt(z.real ** 2 + z.imag ** 2), 0))
        cplx("%s * %s" % (cnum(z), cnum(complex(0.5, -1))), z * complex(0.5, -1))
        cplx("%s / %s" % (cnum(z), cnum(complex(0.5, -1))), cdiv(z, complex(0.5, -1)))
        cplx("2 / %s" % cnum(z), cdiv(2, z))
        cplx("%s / 4" % cnum(z), z / 4)
        cplx("%s + 1" % cnum(z), z + 1)
        cplx("1 - %s" % cnum(z), 1 - z)
        cplx("%s ^ 2" % cnum(z), z ** 2.0)
        cplx("%s ^ %s" % (cnum(z), cnum(complex(0.5, 0.5))), z ** complex(0.5, 0.5))
        real("INTEGER ( %s )" % cnum(z), math.trunc(z.real))
        real("NINT ( %s )" % cnum(z), nint(z.real))
    cplx("2 ^ ( 0 , 1 )", 2 ** 1j)
    cplx("- ( 1 , 2 )", complex(-1, -2))

    words = ["ABCDE", "ABCABC", "Hello World", "x", "", "  lead", "trail  ", "CA12", "a1b2c3"]
    for s in words:
        q = '"%s"' % s
        real("LEN ( %s )" % q, len(s))
        text("CAPITALIZE ( %s )" % q, s.upper())
        text("TRIM ( %s )" % q, s.rstrip(" "))
        lead = len(s) - len(s.lstrip(" "))
        text("ADJUSTL ( %s )" % q, s.lstrip(" ") + " " * lead)
        text("%s * 3" % q, (s * 3)[:160])
        text("%s + %s" % (q, '"_z"'), s + "_z")
        for i, j in [(1, 3), (2, 2), (-2, -1), (0, 99), (4, 2), (-99, 2), (3, -1)]:
            L = len(s)
            a, b = i + (L + 1 if i < 0 else 0), j + (L + 1 if j < 0 else 0)
            a = min(max(a, 1), L + 1)
            b = min(max(b, a - 1), L)
            text("SUBSTR ( %s , %s , %s )" % (q, num(i), num(j)), s[a - 1:b])
        for t in ["B", "BC", "C", "l", "Z", ""]:
            qt = '"%s"' % t
            real("INDEX ( %s , %s )" % (q, qt), 1 if t == "" else s.find(t) + 1 if len(t) <= len(s) else 0)
            if t:
                real("RINDEX ( %s , %s )" % (q, qt), s.rfind(t) + 1)
            p = s.find(t) if t else -1
            text("%s - %s" % (q, qt), s if p < 0 or len(s) < len(t) else s[:p] + s[p + len(t):])
    text('"AB" * 100', ("AB" * 100)[:160])
    text('"AB" * 0', "")
    text('"AB" * ( - 2 )', "")
    for s, p in [("CA12", "CA#"), ("CB", "C%"), ("C", "C%"), ("CA", "C*"), ("HG11", "HG+#"), ("HG1", "HG++"),
                 ("ca", "CA"), ("OT1", "O*1"), ("N", "*"), ("A*", "A\\*"), ("AB", "A\\*"), ("12", "#"), ("1x", "#")]:
        logical('MATCH ( "%s" , "%s" )' % (s, p), wildcard(s, p))
    for s, v in [("A000", 10000), ("A001", 10001), ("ZZZZ", 1223055), ("a000", 1223056), ("12.5", 12.5),
                 ("1234", 1234), ("-7", -7), ("1E3", 1000)]:
        real('DECODE ( "%s" )' % s, v)
    for x, t in [(1.5, "1.5"), (100, "100"), (-2.25, "-2.25"), (123456, "123456"), (1e-5, "1E-05"), (2.5e7, "2.5E+07")]:
        text("ENCODE ( %s )" % num(x), t)
    for f, x, t in [("F8.3", 3.14159, "   3.142"), ("I5", 42, "   42"), ("E10.3", 1234.5, " 0.123E+04"),
                    ("I4", 12345, "A1T5"), ("F5.1", -2.25, " -2.2"), ("*", 2.5, "2.5")]:
        text('FORMAT ( "%s" , %s )' % (f, num(x)), t)

    # Every error of the function library and the operators.
    errors = [
        ("1 / 0", " %XRDIV-ERR: Divide by zero attempted:"),
        ("( 1 , 2 ) / ( 0 , 0 )", " %XRDIV-ERR: Divide by zero attempted:"),
        ('"A" / 2', " %XRDIV-ERR: Illegal combination of data types:"),
        ('"A" + 1', " %XRADD-ERR: Mismatched data types.:"),
        ('TRUE + 1', " %XRADD-ERR: Mismatched data types.:"),
        ('"A" - 1', " %XRSUB-ERR: Illegal combination of data types:"),
        ('2 * "A"', " %XRMULT-ERR: Illegal data types:"),
        ('"A" ^ 2', " %XRPOWR-ERR: Illegal combination of data types:"),
        ("( - 8 ) ^ 0.5", " %XRPOWR-ERR: Attempt to raise a negative number to a real power.:"),
        ('( "A" , 1 )', " %XRCMPX-ERR: Illegal use of comma:"),
        ('- "A"', " %XRUNM-ERR: Error applying unary minus:"),
        ("ABS ( 3 , 4 )", " %XRABS-ERR: Illegal argument(s):"),
        ('COSINE ( "A" )', " %XRCOS-ERR: Illegal argument(s):"),
        ('SINE ( "A" )', " %XRSINE-ERR: Illegal argument(s):"),
        ('EXP ( "A" )', " %XREXP-ERR: Illegal argument(s):"),
        ("LOG ( 0 )", " %XRLOG-ERR: Illegal argument.:"),
        ("LOG ( ( 0 , 0 ) )", " %XRLOG-ERR: Illegal argument. LOG((0.,0.)):"),
        ('LOG ( "A" )', " %XRLOG-ERR: Illegal argument(s):"),
        ("LOG10 ( 1E-11 )", " %XRCLOG-ERR: Negative argument to common log:"),
        ("LOG10 ( - 5 )", " %XRCLOG-ERR: Negative argument to common log:"),
        ('LOG10 ( "A" )', " %XRCLOG-ERR: Illegal argument(s):"),
        ("SQRT ( - 1 )", " %XRSQRT-ERR: Illegal negative argument:"),
        ('SQRT ( "A" )', " %XRSQRT-ERR: Illegal argument(s):"),
        ('HEAVY ( "A" )', " %XRHEAV-ERR: Illegal argument(s):"),
        ('INTEGER ( "A" )', " %XRINT-ERR: Illegal argument(s):"),
        ('NINT ( "A" )', " %XRNINT-ERR: Illegal argument(s):"),
        ("MAXIMUM ( 1 )", " %XRMAX-ERR: Illegal argument(s):"),
        ('MINIMUM ( 1 , "A" )', " %XRMIN-ERR: Illegal argument(s):"),
        ('GAUSSIAN ( "A" )', " %XRGAUS-ERR: Illegal argument(s):"),
        ("RANDOM ( 1 , 2 )", " %XRRAND-ERR: Illegal argument(s):"),
        ("LEN ( 1 )", " %XRLEN-ERR: Illegal argument(s):"),
        ('SUBSTR ( "A" , 1 )', " %XRSUBSTR-ERR: Illegal argument(s):"),
        ('INDEX ( "A" , 1 )', " %XRINDEX-ERR: Illegal argument(s):"),
        ('RINDEX ( 1 , "A" )', " %XRRINDEX-ERR: Illegal argument(s):"),
        ('MATCH ( "A" )', " %XRMATCH-ERR: Illegal argument(s):"),
        ("ACOSINE ( 1.5 )", " %XRACOS-ERR: Illegal argument(s).:"),
        ("ASINE ( - 2 )", " %XRASIN-ERR: Illegal argument(s).:"),
        ("TANGENT ( ( 1 , 1 ) )", " %XRTAN-ERR: Illegal argument(s).:"),
        ('SIGN ( "A" )', " %XRSIGN-ERR: Illegal argument(s).:"),
        ('ENCODE ( "A" )', " %XRENCODE-ERR: Illegal argument(s).:"),
        ("DECODE ( 1 )", " %XRDECODE-ERR: Illegal argument(s).:"),
        ('DECODE ( "A!!!" )', " %XRDECODE-ERR: Invalid Hybrid-36 string:"),
        ('DECODE ( "1x2" )', " %XRDECODE-ERR: Illegal argument(s).:"),
        ("CAPITALIZE ( 1 )", " %XRCAPIT-ERR: Illegal argument(s).:"),
        ("FORMAT ( 1 , 2 )", " %XRFORMAT-ERR: Illegal argument:"),
        ('FORMAT ( "Q7" , 2 )', " %STRFMT-ERR: Incorrect FORMAT statement:"),
        ("ADJUSTL ( 1 )", " %XRADJUSTL-ERR: Illegal argument:"),
        ("TRIM ( 1 )", " %XRTRIM-ERR: Illegal argument:"),
        ("MOD ( 1 , 2 , 3 )", " %XRMOD-ERR: Illegal argument type or count.:"),
        ("MOD ( 5 , 0 )", " %XRMOD-ERR: Illegal argument type or count.:"),
        ("IMOD ( 5 , 0.3 )", " %XRMOD-ERR: Illegal argument type or count.:"),
        ('IMOD ( "A" , 2 )', " %XRMOD-ERR: Illegal argument type or count.:"),
    ]
    for e, line in errors:
        err(e, line)
    # The assignment's own errors need another target than a $symbol.
    cases.append(("evaluate ( X = 1 )", "ERRSTMT",
                  " %XREQU-ERR: Variable type mismatch between both sides of equation.:"))
    cases.append(('evaluate ( "$R" = "A" )', "ERRSTMT",
                  " %XREQU-ERR: Variable type mismatch between both sides of equation.:"))
    return cases


G17 = re.compile(r"ZZVAL\s+(\S+)(?:\s+(\S+))?\s*$")


def fortran_float(t):
    """A number as Fortran's E editing writes it; three-digit exponents lose their letter."""
    m = re.fullmatch(r"([-+]?\d*\.\d*)([-+]\d+)", t)
    if m:
        return float(m.group(1) + "E" + m.group(2))
    return float(t)


def close(a, b):
    # Tight enough near zero that SINE ( 180 ) tells pi = 3.1415926535898 from math.pi.
    return abs(a - b) <= 1e-12 * abs(b) + 1e-17


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    zeb = os.path.abspath(args.zeb)

    cases = build_cases()
    # Every error case is a parse error; the run must outlive the hundredth.
    lines = ["set abort=off end"]
    for k, (expr, kind, _) in enumerate(cases):
        lines.append("evaluate ( $r = 7777 )")
        lines.append("display ZZCASE %d" % k)
        lines.append(expr if kind == "ERRSTMT" else "evaluate ( $r = %s )" % expr)
        if kind in ("DP", "DC", "ERR", "ERRSTMT"):
            lines.append("display ZZVAL $r[E25.17]")
    lines.append("stop")
    script = "\n".join(lines) + "\n"
    with open(os.path.join(args.work, "functions.inp"), "w") as f:
        f.write(script)
    run = subprocess.run([zeb], input=script, capture_output=True, text=True, cwd=args.work, timeout=300)
    with open(os.path.join(args.work, "functions.log"), "w") as f:
        f.write(run.stdout)

    blocks = {}
    current = None
    for line in run.stdout.splitlines():
        m = re.match(r"ZZCASE (\d+)$", line)
        if m:
            current = int(m.group(1))
            blocks[current] = []
            continue
        if current is not None:
            blocks[current].append(line)

    failures = []
    for k, (expr, kind, want) in enumerate(cases):
        out = blocks.get(k)
        if out is None:
            failures.append("%s: no output" % expr)
            continue
        if kind in ("ERR", "ERRSTMT"):
            if want not in out:
                failures.append("%s: missing %r" % (expr, want))
            if " %EVALUATE-ERR: EVALUATE assignment aborted.:" not in out:
                failures.append("%s: no abort line" % expr)
            vals = [G17.match(l) for l in out if G17.match(l)]
            if not vals or fortran_float(vals[0].group(1)) != 7777.0:
                failures.append("%s: the symbol changed" % expr)
            continue
        if any("-ERR:" in l for l in out):
            failures.append("%s: unexpected error %s" % (expr, [l for l in out if "-ERR:" in l]))
            continue
        if kind in ("ST", "LO"):
            rx = re.compile(r' EVALUATE: symbol \$R set to "(.*)" \(string\)$' if kind == "ST" else
                            r" EVALUATE: symbol \$R set to (\S+) \(logical\)$")
            got = [rx.match(l).group(1) for l in out if rx.match(l)]
            shown = want if want else " "  # an empty string is shown as one blank
            if got != [shown]:
                failures.append("%s: got %r, want %r" % (expr, got, shown))
            continue
        vals = [G17.match(l) for l in out if G17.match(l)]
        if not vals:
            failures.append("%s: no value" % expr)
            continue
        m = vals[0]
        if kind == "DP":
            got = fortran_float(m.group(1))
            if m.group(2) is not None or not close(got, want):
                failures.append("%s: got %r, want %r" % (expr, got, want))
        else:
            if m.group(2) is None:
                failures.append("%s: not complex: %s" % (expr, m.group(0)))
                continue
            got = complex(fortran_float(m.group(1)), fortran_float(m.group(2)))
            # Complex powers go through the polar form: compare as complex numbers.
            if abs(got - want) > 1e-12 * abs(want) + 1e-17:
                failures.append("%s: got %r, want %r" % (expr, got, want))

    print("%d cases, %d failures" % (len(cases), len(failures)))
    for f in failures:
        print("  " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
