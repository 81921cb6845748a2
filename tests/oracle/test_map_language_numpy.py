#!/usr/bin/python3
"""Map expressions against numpy, on maps dumped by the unit binary (MapOracle.Dump).

1. Every element operation of the map evaluator on random complex maps of a
   triclinic P1 cell (ANOMalous, so maps keep an imaginary part) against
   numpy complex128 on the same single-precision inputs: 1e-6 relative
   (single-precision storage of the result); the comparisons and logic
   through selections, exactly.
2. GAVE against numpy.bincount sums over counts (labels 0 keep their value).
3. MULT against NSYMOP over a brute-force count of the operators that fix
   each grid point, in P4, P6 and P-1; summed over the unit it counts the cell.
4. The map selection: $SELECT and the flags against numpy's mask of the same
   logical expression; no point outside the asymmetric unit is flagged.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_common import MapOracle, np  # noqa: E402

RAD = np.pi / 180.0

# name, zeb expression, numpy of the inputs (r1, r2 complex; pm in 0.1..3.1; sm in -1..1)
OPS = [
    ("plus", "r1 + r2", lambda m: m["r1"] + m["r2"]),
    ("minus", "r1 - r2", lambda m: m["r1"] - m["r2"]),
    ("times", "r1 * r2", lambda m: m["r1"] * m["r2"]),
    ("divide", "r1 / r2", lambda m: m["r1"] / m["r2"]),
    ("power", "r1 ^ r2", lambda m: np.exp(m["r2"] * np.log(m["r1"]))),
    ("chs", "-r1", lambda m: -m["r1"]),
    ("exp", "exp(r1)", lambda m: np.exp(m["r1"])),
    ("log", "log(r1)", lambda m: np.log(m["r1"])),
    ("log10", "log10(r1)", lambda m: np.log10(m["r1"])),
    ("sin", "sin(50*real(r1))", lambda m: np.sin(50 * m["r1"].real * RAD) + 0j),
    ("cos", "cos(50*real(r1))", lambda m: np.cos(50 * m["r1"].real * RAD) + 0j),
    ("tan", "tan(20*real(r1))", lambda m: np.tan(20 * m["r1"].real * RAD) + 0j),
    ("asin", "asin(real(sm))", lambda m: np.arcsin(m["sm"].real) / RAD + 0j),
    ("acos", "acos(real(sm))", lambda m: np.arccos(m["sm"].real) / RAD + 0j),
    ("atan", "atan(real(r1))", lambda m: np.arctan(m["r1"].real) / RAD + 0j),
    ("sqrt", "sqrt(r1)", lambda m: np.sqrt(m["r1"])),
    ("sign", "sign(real(r1))", lambda m: np.where(m["r1"].real >= 0, 1.0, -1.0) + 0j),
    ("step", "step(real(r1))", lambda m: np.where(m["r1"].real > 0, 1.0, 0.0) + 0j),
    ("int", "int(3*real(r1))", lambda m: np.trunc(3 * m["r1"].real) + 0j),
    ("real", "real(r1)", lambda m: m["r1"].real + 0j),
    ("imag", "imag(r1)", lambda m: m["r1"].imag + 0j),
    ("abs", "abs(r1)", lambda m: np.abs(m["r1"]) + 0j),
    ("ampl", "amplitude(r2)", lambda m: np.abs(m["r2"]) + 0j),
    ("phase", "phase(r1)", lambda m: np.mod(np.angle(m["r1"]) / RAD, 360.0) + 0j),
    ("conj", "conjugate(r1)", lambda m: np.conj(m["r1"])),
    ("mod", "mod(3*real(pm), 0.7)", lambda m: np.fmod(3 * m["pm"].real, 0.7) + 0j),
    ("modneg", "mod(-3*real(pm), 0.7)", lambda m: np.fmod(-3 * m["pm"].real, 0.7) + 0j),
    ("complex", "complex(real(pm), real(sm))", lambda m: m["pm"].real + 1j * m["sm"].real),
    ("combine", "combine(real(pm), 170*real(sm))", lambda m: m["pm"].real * np.exp(1j * 170 * m["sm"].real * RAD)),
    ("max3", "max(real(r1), real(r2), real(sm))", lambda m: np.maximum(np.maximum(m["r1"].real, m["r2"].real), m["sm"].real) + 0j),
    ("min3", "min(real(r1), real(r2), real(sm))", lambda m: np.minimum(np.minimum(m["r1"].real, m["r2"].real), m["sm"].real) + 0j),
    ("mixed", "(r1 + 2*r2) * conjugate(r1) / (real(pm) + 1) - exp(real(sm)) ^ 0.5", lambda m: (m["r1"] + 2 * m["r2"]) *
     np.conj(m["r1"]) / (m["pm"] + 1) - np.exp(np.log(np.exp(m["sm"])) * 0.5)),
]
TOL = 1e-8
# name, selection, numpy of the real parts
LOGIC = [
    ("gt", "real(r1) > real(r2)", lambda m: m["r1"].real - m["r2"].real > TOL),
    ("lt", "real(r1) < real(r2)", lambda m: m["r2"].real - m["r1"].real > TOL),
    ("ge", "real(r1) >= 0.5", lambda m: m["r1"].real - 0.5 >= -TOL),
    ("le", "real(r1) <= 0.5", lambda m: 0.5 - m["r1"].real >= -TOL),
    ("eq", "int(3*real(pm)) = int(2 - 2*real(sm))", lambda m: np.trunc(3 * m["pm"].real) == np.trunc(2 - 2 * m["sm"].real)),
    ("ne", "int(3*real(pm)) # int(2 - 2*real(sm))", lambda m: np.trunc(3 * m["pm"].real) != np.trunc(2 - 2 * m["sm"].real)),
    ("andornot", "(real(r1) > 0 and not (imag(r2) > 0)) or real(pm) < 0.5",
     lambda m: ((m["r1"].real > TOL) & ~(m["r2"].imag > TOL)) | (0.5 - m["pm"].real > TOL)),
    ("chain", "-0.5 < real(r1) < 0.5", lambda m: (m["r1"].real + 0.5 > TOL) & (0.5 - m["r1"].real > TOL)),
]
INPUTS = ["r1", "r2", "pm", "sm", "lab", "g_c", "g_r"]
SELECTION = "( real(r1) > 0.5 and real(pm) < 2 or imag(r2) < -1.5 )"


def language(o):
    lines = ["set seed=8191 message=normal end", "xray",
             "  a=31 b=27 c=23 alpha=80 beta=95 gamma=105", "  symmetry=(x,y,z)", "  anomalous=true",
             "  mapresolution=4", "  asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1 )"]
    names = INPUTS + ["o_" + n for n, _, _ in OPS] + ["l_" + n for n, _, _ in LOGIC]
    lines += ["  declare name=%s domain=real end" % n for n in names]
    lines += ["  do (r1 = complex(4*random() - 2, 4*random() - 2)) (all)",
              "  do (r2 = complex(4*random() - 2, 4*random() - 2)) (all)",
              "  do (pm = 0.1 + 3*random()) (all)", "  do (sm = 2*random() - 1) (all)",
              "  do (lab = int(25*random())) (all)", "  do (g_c = gave(r1, lab)) (all)",
              "  do (g_r = gave(real(r2), lab)) (all)", "  display ENTRY=$ENTRY"]
    lines += ["  do (o_%s = %s) (all)" % (n, e) for n, e, _ in OPS]
    for n, sel, _ in LOGIC:
        lines += ["  do (l_%s = 0) (all)" % n, "  do (l_%s = 1) (%s)" % (n, sel)]
    lines += ["  peak selection=%s dump end" % SELECTION, "  display SELECT=$SELECT", "end"]
    d = o.dump("language", "\n".join(lines) + "\n", names)
    a = d.asu
    m = {k: v[a] for k, v in d.maps.items()}
    o.check("the unit is the cell", a.sum() == np.prod(d.n))
    for n, e, f in OPS:
        o.close(n + ": " + e, m["o_" + n], f(m), 1e-6)
    for n, sel, f in LOGIC:
        got = m["l_" + n].real == 1
        want = f(m)
        o.check("%s: %s: %d of %d points differ" % (n, sel, int((got != want).sum()), got.size),
                np.array_equal(got, want))
    # GAVE
    lab = np.trunc(m["lab"].real).astype(np.int64)
    for name, x in (("g_c", m["r1"]), ("g_r", m["r2"].real + 0j)):
        cnt = np.bincount(lab)
        with np.errstate(invalid="ignore", divide="ignore"):
            avg = (np.bincount(lab, weights=x.real) + 1j * np.bincount(lab, weights=x.imag)) / cnt
        want = np.where(lab >= 1, avg[lab], x)
        o.close("GAVE " + name, m[name], want, 1e-6)
    o.check("$ENTRY is the number of labels above 0", d.symbol("ENTRY") == len(set(lab[lab >= 1])))
    # the selection
    want = ((m["r1"].real - 0.5 > TOL) & (2 - m["pm"].real > TOL)) | (-1.5 - m["r2"].imag > TOL)
    o.check("$SELECT %s, numpy %d" % (d.symbol("SELECT"), want.sum()), d.symbol("SELECT") == want.sum())
    o.check("selection flags", np.array_equal(d.flag[a] == 1, want))
    o.check("XMPSELE line", any(l.startswith(" XMPSELE: total of ") for l in d.log))


CELLS = [
    ("P4", "a=40 b=40 c=40", ["(x,y,z)", "(-x,-y,z)", "(-y,x,z)", "(y,-x,z)"],
     "0 <= x <= 1/2 and 0 <= y <= 1/2 and 0 <= z < 1"),
    ("P6", "a=30 b=30 c=20 gamma=120",
     ["(x,y,z)", "(x-y,x,z)", "(-y,x-y,z)", "(-x,-y,z)", "(-x+y,-x,z)", "(y,-x+y,z)"],
     "0 <= x <= 2/3 and 0 <= y <= 1/2 and 0 <= z < 1"),
    ("P-1", "a=20.544 b=20.859 c=26.055 alpha=101.16 beta=97.03 gamma=118.06", ["(x,y,z)", "(-x,-y,-z)"],
     "0 <= x < 1 and 0 <= y < 1 and 0 <= z <= 1/2"),
]


def multiplicity(o):
    for tag, cell, ops, asu in CELLS:
        script = "\n".join(["xray", "  " + cell, "  " + " ".join("symmetry=" + s for s in ops),
                            "  mapresolution=4", "  asymmetric=( %s )" % asu, "  declare name=m domain=real end",
                            "  do (m = mult) (all)", "  peak selection=( true ) dump end", "  display SELECT=$SELECT",
                            "end"]) + "\n"
        d = o.dump("mult_" + tag, script, ["m"])
        pts = d.abc[d.asu]
        fixed = np.zeros(len(pts), dtype=np.int64)
        for s in range(len(d.ops)):
            fixed += np.all(np.mod(d.image(s, pts) - pts, d.n) == 0, axis=1)
        o.close("MULT in " + tag, d.maps["m"][d.asu].real, len(d.ops) / fixed, 1e-12)
        o.check("MULT in %s sums to the cell" % tag, abs(d.maps["m"][d.asu].real.sum() - np.prod(d.n)) < 1e-6)
        o.check("SELECTION=( true ) in %s: $SELECT is the unit" % tag, d.symbol("SELECT") == d.asu.sum())
        o.check("flags only in the unit in " + tag, np.array_equal(d.flag == 1, d.asu))
        o.check("MULT 1 somewhere in " + tag, (fixed > 1).any())


def main():
    o = MapOracle()
    language(o)
    multiplicity(o)
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
