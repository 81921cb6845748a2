#!/usr/bin/env python3
"""DO through the real zeb against numpy complex128: random reflection
expressions over three objects (+ - * / ^, SQRT, EXP, LOG, LOG10, REAL,
IMAG, CONJUGATE, COMBINE, COMPLEX, MOD, INT, MAX, MIN and trigonometry in
degrees) are assigned by DO and written as a STAR table, whose six
significant digits must hold numpy's value of every element.

The expressions come from the generator of the in-process fixture
(tests/data/xray/gen_expr_numpy.py, the program's arithmetic: 0^B = 0,
degrees with its pi, the C remainder), here on other inputs and with another
seed; the inputs travel as real objects in a reflection file at full
precision and become the complex objects by DO ( FA = COMPLEX(...) ).
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
except ImportError:  # the Debian interpreter carries gemmi and numpy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

COUNT = 60  # expressions


def fail(msg):
    sys.exit("FAIL: " + msg)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(Path(a.root) / "tests" / "data" / "xray"))
    import gen_expr_numpy as gen

    gen.rng = np.random.default_rng(4711)
    # Distinct indices, no two of them Friedel mates (h > 0).
    cube = [(h, k, l) for h in range(1, 5) for k in range(-3, 4) for l in range(-3, 4)]
    picked = [cube[i] for i in sorted(gen.rng.choice(len(cube), 50, replace=False))]
    gen.N = len(picked)
    u = lambda lo, hi: gen.rng.uniform(lo, hi, gen.N)
    gen.BASE = {"FA": u(-9, 9) + 1j * u(-9, 9), "FB": u(-9, 9) + 1j * u(-9, 9), "FC": u(0.5, 9.5) + 0j}
    cases = gen.expressions(COUNT)

    names = ("XA", "YA", "XB", "YB", "FC")
    parts = [gen.BASE["FA"].real, gen.BASE["FA"].imag, gen.BASE["FB"].real, gen.BASE["FB"].imag,
             gen.BASE["FC"].real]
    lines = [" NREFlection=%10d" % gen.N, " ANOMalous=FALSe { equiv. to HERMitian=TRUE}"]
    lines += [" DECLare NAME=%s DOMAin=RECIprocal TYPE=REAL END" % n for n in names]
    for i, hkl in enumerate(picked):
        lines.append(" INDE %d %d %d " % hkl + " ".join("%s=%r" % (n, float(p[i])) for n, p in zip(names, parts)))
    (work / "inputs.hkl").write_text("\n".join(lines) + "\n")

    script = ["set message=off echo=off end", "xray a=40 b=50 c=60",
              "  declare name=fa domain=reci type=comp end", "  declare name=fb domain=reci type=comp end",
              "  declare name=r domain=reci type=comp end",
              "  reflection @inputs.hkl end",
              "  do (fa = complex(xa, ya)) (all)", "  do (fb = complex(xb, yb)) (all)"]
    for k, (text, _) in enumerate(cases):
        script += ["  do (r = %s) (all)" % text,
                   "  write reflection output=r%d.cif" % k,
                   "    star label=_r.h object=h end star label=_r.k object=k end star label=_r.l object=l end",
                   "    star label=_r.re object=r value=real end star label=_r.im object=r value=imag end",
                   "  end"]
    script += ["end", "stop"]
    run = subprocess.run([os.path.abspath(a.zeb)], input="\n".join(script) + "\n", capture_output=True, text=True, cwd=str(work))
    if run.returncode != 0 or "error" in run.stdout:
        print(run.stdout[-6000:])
        fail("zeb failed")

    # The reduction may hold an index as its Friedel mate; real objects carry their values unchanged.
    row_of = {hkl: i for i, hkl in enumerate(picked)}
    row_of.update({(-h, -k, -l): i for (h, k, l), i in list(row_of.items())})
    for k, (text, want) in enumerate(cases):
        block = gemmi.cif.read_string("data_r\n" + (work / ("r%d.cif" % k)).read_text()).sole_block()
        tab = block.find("_r.", ["h", "k", "l", "re", "im"])
        if len(tab) != gen.N:
            fail("%s: %d rows" % (text, len(tab)))
        for t in tab:
            hkl = tuple(int(t[i]) for i in range(3))
            if hkl not in row_of:
                fail("%s: index %s was not read" % (text, hkl))
            w = want[row_of[hkl]]
            scale = max(abs(w), 1e-12)
            for got, part in ((float(t[3]), w.real), (float(t[4]), w.imag)):
                if abs(got - part) > 5.0001e-6 * abs(part) + 1e-12 * scale:
                    fail("%s at %s: zeb %r %r, numpy %r" % (text, hkl, t[3], t[4], w))
    print("%d expressions over %d reflections agree with numpy to the six digits of the STAR table" %
          (COUNT, gen.N))


if __name__ == "__main__":
    main()
