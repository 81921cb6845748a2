#!/usr/bin/env python3
"""Reflection files, the reduction, Friedel mates, GENErate, EXPAnd and the
STAR table, against python3-gemmi and python3-cctbx.

One script over thirteen space groups runs in one process of the xray unit
binary (ReflOracle.Dump), which writes the reflection set after each part.
For every group, under HERMitian TRUE and FALSE:
  - every index with |h|, |k|, |l| <= 8 is read, reduced, written and read
    back: the absences are gemmi's is_systematically_absent, REFLTYPE < 0
    exactly where gemmi's is_reflection_centric, REFLMULT is NCENT times
    cctbx's multiplicity, the reduced indices are the representatives and
    two indices share one exactly when gemmi's ReciprocalAsu maps them
    together (with the Friedel parity when anomalous);
  - GENErate between two limits on no shell gives cctbx's miller.build_set.
Under HERMitian TRUE, for a random 20-atom model:
  - F of gemmi's direct summation at each member of each orbit, read as FOBS
    there (one member per orbit and pass), reduces to gemmi's F at the
    representative; Hendrickson-Lattman coefficients reduce to P(phi - D)
    or P(-phi - D) with D the phase shift of gemmi's operator;
  - EXPAnd gives cctbx's expand_to_p1() of the reduced set, gemmi's F and
    the shifted HL coefficients at every index; UNEXpand restores the set
    exactly; ANOMalous=TRUE gives gemmi's F at every mate, and FALSe
    restores the values;
  - a STAR table of H, K, L, the amplitude, the phase and a translated
    integer column with a text holding a blank is read by gemmi.cif.
"""
import argparse
import cmath
import math
import os
import random
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
    from cctbx import crystal, miller
    from cctbx.array_family import flex
except ImportError:  # the Debian interpreter carries gemmi and cctbx
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

GROUPS = [
    ("P 1", (31.0, 37.0, 43.0, 77.0, 83.0, 95.0)),
    ("P -1", (31.0, 37.0, 43.0, 77.0, 83.0, 95.0)),
    ("P 1 21 1", (31.0, 37.0, 43.0, 90.0, 101.0, 90.0)),
    ("C 1 2 1", (41.0, 37.0, 43.0, 90.0, 99.0, 90.0)),
    ("P 21 21 21", (31.0, 37.0, 43.0, 90.0, 90.0, 90.0)),
    ("C 2 2 21", (41.0, 37.0, 43.0, 90.0, 90.0, 90.0)),
    ("P 43 21 2", (37.0, 37.0, 43.0, 90.0, 90.0, 90.0)),
    ("I 41", (37.0, 37.0, 43.0, 90.0, 90.0, 90.0)),
    ("P 31 2 1", (37.0, 37.0, 43.0, 90.0, 90.0, 120.0)),
    ("R 3:H", (37.0, 37.0, 43.0, 90.0, 90.0, 120.0)),
    ("P 61 2 2", (37.0, 37.0, 43.0, 90.0, 90.0, 120.0)),
    ("I 21 3", (41.0, 41.0, 41.0, 90.0, 90.0, 90.0)),
    ("F 4 3 2", (41.0, 41.0, 41.0, 90.0, 90.0, 90.0)),
]
N = 8                       # the index cube
LIMITS = (17.3, 2.63)       # GENErate, in Angstrom
DEG = 0.017453292519943334  # the program's degrees-to-radians factor


def fail(msg):
    sys.exit("FAIL: " + msg)


def ops_of(sg):
    """Every operator (centring ones included), the identity first."""
    ops = [op for op in sg.operations()]
    ident = [i for i, op in enumerate(ops) if op.triplet() == "x,y,z"]
    assert ident, sg.hm
    ops.insert(0, ops.pop(ident[0]))
    return ops


def cube():
    return [(h, k, l) for h in range(-N, N + 1) for k in range(-N, N + 1) for l in range(-N, N + 1)]


def class_key(asu, gops, hkl, hermitian):
    """gemmi's asymmetric-unit index; with anomalous data the Friedel parity
    too (a centric index is its own mate)."""
    a, isym = asu.to_asu(hkl, gops)
    if hermitian or gops.is_reflection_centric(hkl):
        return (tuple(a), -1)
    return (tuple(a), isym % 2)


def model(sg, cell):
    rnd = random.Random(20)
    ss = gemmi.SmallStructure()
    ss.spacegroup_hm = sg.xhm()
    ss.cell = gemmi.UnitCell(*cell)
    for i in range(20):
        s = gemmi.SmallStructure.Site()
        el = rnd.choice(["C", "N", "O", "S"])
        s.label = "%s%d" % (el, i)
        s.type_symbol = el
        s.element = gemmi.Element(el)
        s.fract = gemmi.Fractional(rnd.random(), rnd.random(), rnd.random())
        s.occ = 1.0
        s.u_iso = rnd.uniform(0.05, 0.3)
        ss.add_site(s)
    ss.setup_cell_images()
    calc = gemmi.StructureFactorCalculatorX(ss.cell)
    cache = {}

    def f(hkl):
        if hkl not in cache:
            cache[hkl] = complex(calc.calculate_sf_from_small_structure(ss, list(hkl)))
        return cache[hkl]
    return f


def hl_of(hkl):
    rnd = random.Random(hash(hkl) & 0xFFFFFFFF)
    return [rnd.uniform(-3, 3) for _ in range(4)]


def hl_exponent(c, x):
    return c[0] * np.cos(x) + c[1] * np.sin(x) + c[2] * np.cos(2 * x) + c[3] * np.sin(2 * x)


XS = np.linspace(0.0, 2 * math.pi, 37)


def hl_carried(ops, src, coef, dst, got):
    """True when got(x) = coef(x - D) (dst = src R) or coef(-x - D) (dst = -src R)."""
    for op in ops:
        img = tuple(op.apply_to_hkl(list(src)))
        d = op.phase_shift(list(src))
        for sign, want in ((1, dst), (-1, tuple(-v for v in dst))):
            if img != want:
                continue
            expect = hl_exponent(coef, XS - d) if sign == 1 else hl_exponent(coef, -XS - d)
            if np.allclose(hl_exponent(got, XS), expect, rtol=1e-6, atol=1e-6):
                return True
    return False


def same_f(a, b):
    """Amplitude to 1e-6 relative, phase to 1e-4 degrees (of a value not ~0)."""
    if abs(abs(a) - abs(b)) > 1e-6 * max(abs(b), 1e-3):
        return False
    if abs(b) < 1e-3:
        return True
    dphi = abs(cmath.phase(a / b)) / DEG
    return dphi < 1e-4


def refl_file(path, records, anomalous=False, hl=False, code=False):
    lines = [" NREFlection=%10d" % len(records),
             " ANOMalous=TRUE { equiv. to HERMitian=FALSe}" if anomalous else
             " ANOMalous=FALSe { equiv. to HERMitian=TRUE}"]
    names = [("FOBS", "COMP")] if not code else [("CODE", "INTE")]
    if hl:
        names += [("PA", "REAL"), ("PB", "REAL"), ("PC", "REAL"), ("PD", "REAL")]
    for n, t in names:
        lines.append(" DECLare NAME=%-20s   DOMAin=RECIprocal   TYPE=%s END" % (n, t))
    if hl:
        lines += [" GROUp  TYPE=HL", "     OBJEct=PA", "     OBJEct=PB", "     OBJEct=PC", "     OBJEct=PD", " END"]
    for rec in records:
        lines.append(" INDE %d %d %d " % rec[0] + rec[1])
    Path(path).write_text("\n".join(lines) + "\n")


def read_dump(path):
    parts, cur = {}, None
    for line in Path(path).read_text().splitlines():
        w = line.split()
        if w[0] == "DUMP":
            cur = dict(kind="set", n=int(w[2]), nsym=int(w[3]), herm=w[4] == "1", objs=[], rows=[])
            parts[w[1]] = cur
        elif w[0] == "REPS":
            cur = dict(kind="reps", herm=w[3] == "1", rows=[])
            parts[w[1]] = cur
        elif w[0] == "OBJ":
            cur["objs"].append((w[1], w[2]))
        elif w[0] == "R":
            hkl = tuple(int(v) for v in w[1:4])
            rest = w[7:]
            vals, p = {}, 0
            for name, typ in cur["objs"]:
                if typ == "COMP":
                    vals[name] = complex(float(rest[p]), float(rest[p + 1]))
                    p += 2
                elif typ == "REAL":
                    vals[name] = float(rest[p])
                    p += 1
                else:
                    vals[name] = int(rest[p])
                    p += 1
            cur["rows"].append(dict(hkl=hkl, mult=int(w[4]), type=int(w[5]), test=int(w[6]), vals=vals, text=w[7:]))
        elif w[0] == "P":
            v = [int(x) for x in w[1:]]
            cur["rows"].append(dict(hkl=tuple(v[0:3]), rep=tuple(v[3:6]), isym=v[6], friedel=v[7], absent=v[8] == 1))
    return parts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_xray"
    if not unit.exists():
        fail("unit test binary not found: %s" % unit)

    script = []
    plan = []  # what each group's parts hold, for the checks
    for g, (name, cell) in enumerate(GROUPS):
        sg = gemmi.find_spacegroup_by_name(name)
        ops = ops_of(sg)
        gops = sg.operations()
        asu = gemmi.ReciprocalAsu(sg)
        f = model(sg, cell)
        setup = ["xray reset end", "xray",
                 "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % cell,
                 "  symmetry=reset"]
        setup += ["  symmetry=(%s)" % op.triplet() for op in ops]
        setup += ["end"]
        entry = dict(name=name, cell=cell, sg=sg, ops=ops, gops=gops, asu=asu, f=f, passes=0)
        # Every index of the cube, one code each, in both modes.
        codes = {hkl: i + 1 for i, hkl in enumerate(cube())}
        for herm in (True, False):
            tag = "g%d%s" % (g, "h" if herm else "a")
            path = work / ("cube_%s.hkl" % tag)
            refl_file(path, [(hkl, "CODE=%d" % codes[hkl]) for hkl in cube()], anomalous=not herm, code=True)
            written = work / ("cube_%s_out.hkl" % tag)
            script += setup + ["xray anomalous=%s end" % ("false" if herm else "true"),
                               "xray reflection @%s end write reflection output=%s end" % (path, written),
                               "  reflection @%s end ? end" % written,
                               "!DUMP class_%s" % tag, "!REPS reps_%s %d" % (tag, N)]
            script += setup + ["xray anomalous=%s generate %g %g ? end" % ("false" if herm else "true", *LIMITS),
                               "!DUMP gen_%s" % tag]
        entry["codes"] = codes
        # F and HL at one member of each orbit per pass (HERMitian TRUE).
        classes = {}
        for hkl in cube():
            if gops.is_systematically_absent(hkl) or hkl == (0, 0, 0):
                continue
            classes.setdefault(class_key(asu, gops, hkl, True), []).append(hkl)
        passes = max(len(m) for m in classes.values())
        entry["passes"] = passes
        script += setup
        for p in range(passes):
            recs = []
            for key in sorted(classes):
                mem = sorted(classes[key])
                if p < len(mem):
                    h = mem[p]
                    F = f(h)
                    A, B, C, D = hl_of(h)
                    recs.append((h, "FOBS=%.10f %.10f PA=%.10f PB=%.10f PC=%.10f PD=%.10f"
                                 % (abs(F), math.degrees(cmath.phase(F)), A, B, C, D)))
            path = work / ("phase_g%d_%d.hkl" % (g, p))
            refl_file(path, recs, hl=True)
            script += ["xray reflection reset end reflection @%s end ? end" % path, "!DUMP phase_g%d_%d" % (g, p)]
        # The last pass: EXPAnd and back, ANOMalous and back, the STAR table.
        star = work / ("star_g%d.cif" % g)
        first = sorted(classes[sorted(classes)[0]])[0]
        script += ["xray expand ? end", "!DUMP expand_g%d" % g,
                   "xray unexpand ? end", "!DUMP unexpand_g%d" % g,
                   "xray anomalous=true ? end", "!DUMP anom_g%d" % g,
                   "xray anomalous=false ? end", "!DUMP back_g%d" % g,
                   "xray declare name=stat domain=reci type=inte end",
                   "  reflection index %d %d %d stat=1 end" % first,
                   "  write reflection output=%s" % star,
                   "  star label=_refln.index_h object=h end star label=_refln.index_k object=k end",
                   "  star label=_refln.index_l object=l end",
                   "  star label=\"_refln.F_meas_au\" object=fobs value=ampl end",
                   "  star label=\"_refln.phase_rad\" object=fobs value=phas end",
                   "  star label=\"_refln.status\" object=stat translate 1 string=\"work set\" 0 string=free end end",
                   "end end", "!DUMP star_g%d" % g]
        plan.append(entry)

    script_path = work / "refl_oracle.inp"
    script_path.write_text("set message=off echo=off end\n" + "\n".join(script) + "\n")
    dump = work / "refl_oracle.dat"
    env = dict(os.environ, ZEB_REFL_SCRIPT=str(script_path), ZEB_REFL_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=ReflOracle.Dump"], env=env, capture_output=True, text=True,
                         cwd=str(work))
    if run.returncode != 0 or not dump.exists():
        print(run.stdout[-6000:], run.stderr[-3000:])
        fail("the dump failed")
    parts = read_dump(dump)

    counts = dict(indices=0, reflections=0, generated=0, phases=0, hl=0, expanded=0)
    for g, e in enumerate(plan):
        name, gops, asu, ops, f = e["name"], e["gops"], e["asu"], e["ops"], e["f"]
        ncent = sum(1 for op in ops if op.rot == ops[0].rot)
        cs = crystal.symmetry(unit_cell=e["cell"], space_group_symbol=e["sg"].xhm())
        for herm in (True, False):
            tag = "g%d%s" % (g, "h" if herm else "a")
            reps = parts["reps_" + tag]["rows"]
            # Absences, and the classes of the representatives against gemmi's.
            zeb_blocks, gemmi_blocks = {}, {}
            for r in reps:
                hkl = r["hkl"]
                if r["absent"] != gops.is_systematically_absent(list(hkl)):
                    fail("%s %s: absence of %s is %s" % (name, tag, hkl, r["absent"]))
                if class_key(asu, gops, r["rep"], herm) != class_key(asu, gops, hkl, herm):
                    fail("%s %s: %s has the representative %s outside its orbit" % (name, tag, hkl, r["rep"]))
                zeb_blocks.setdefault(r["rep"], set()).add(hkl)
                gemmi_blocks.setdefault(class_key(asu, gops, hkl, herm), set()).add(hkl)
            if sorted(map(sorted, zeb_blocks.values())) != sorted(map(sorted, gemmi_blocks.values())):
                fail("%s %s: the equivalence classes differ from gemmi's ReciprocalAsu" % (name, tag))
            counts["indices"] += len(reps)
            # The reduced set: one reflection per present class, its own code among them.
            rep_of = {r["hkl"]: r["rep"] for r in reps}
            want = {r["rep"] for r in reps if not r["absent"]}
            rows = parts["class_" + tag]["rows"]
            got = [r["hkl"] for r in rows]
            if len(got) != len(set(got)) or set(got) != want:
                fail("%s %s: the reduced indices are not the representatives (%d, want %d)"
                     % (name, tag, len(got), len(want)))
            inv_codes = {c: h for h, c in e["codes"].items()}
            ms = miller.set(cs, flex.miller_index(got), anomalous_flag=not herm)
            mult = list(ms.multiplicities().data())
            for r, m in zip(rows, mult):
                h = r["hkl"]
                if (r["type"] < 0) != gops.is_reflection_centric(list(h)):
                    fail("%s %s: REFLTYPE %d at %s against gemmi's centric flag" % (name, tag, r["type"], h))
                if r["mult"] != ncent * m:
                    fail("%s %s: REFLMULT %d at %s, NCENT %d x cctbx %d" % (name, tag, r["mult"], h, ncent, m))
                if rep_of[inv_codes[r["vals"]["CODE"]]] != h:
                    fail("%s %s: the code at %s belongs to another class" % (name, tag, h))
                if herm and r["type"] > 0 and r["type"] != 1:
                    fail("%s %s: an acentric reflection is linked with HERMitian" % (name, tag))
            # The Bijvoet links of anomalous data: the partner holds a member of -h's orbit.
            if not herm:
                nsym = parts["class_" + tag]["nsym"]
                held = {class_key(asu, gops, x, False) for x in got}
                for r in rows:
                    v = abs(r["type"])
                    mate_key = class_key(asu, gops, tuple(-x for x in r["hkl"]), False)
                    present = mate_key in held
                    if v == 1:
                        if present:
                            fail("%s %s: %s has no link though its mate is held" % (name, tag, r["hkl"]))
                        continue
                    partner = rows[(v - 1) // nsym - 1]["hkl"]
                    if class_key(asu, gops, partner, False) != mate_key:
                        fail("%s %s: %s is linked to %s" % (name, tag, r["hkl"], partner))
            counts["reflections"] += len(rows)
            # GENErate: cctbx's complete set between the limits.
            gen = [r["hkl"] for r in parts["gen_" + tag]["rows"]]
            built = miller.build_set(crystal_symmetry=cs, anomalous_flag=not herm, d_min=LIMITS[1], d_max=LIMITS[0])
            for hkl in built.indices():
                d = cs.unit_cell().d(hkl)
                if min(abs(d - LIMITS[0]), abs(d - LIMITS[1])) < 1e-6:
                    fail("%s: a reflection lies on a limit" % name)
            mine = sorted(class_key(asu, gops, h, herm) for h in gen)
            theirs = sorted(class_key(asu, gops, tuple(h), herm) for h in built.indices())
            if len(gen) != built.size() or mine != theirs:
                fail("%s %s: GENErate gave %d reflections, cctbx's build_set %d" % (name, tag, len(gen), built.size()))
            counts["generated"] += len(gen)

        # Phase shifts of the reduction.
        for p in range(e["passes"]):
            for r in parts["phase_g%d_%d" % (g, p)]["rows"]:
                h = r["hkl"]
                if not same_f(r["vals"]["FOBS"], f(h)):
                    fail("%s: F at %s is %s, gemmi's %s" % (name, h, r["vals"]["FOBS"], f(h)))
                counts["phases"] += 1
        # HL: every reduced set's coefficients from the member that was read.
        classes = {}
        for hkl in cube():
            if not gops.is_systematically_absent(hkl) and hkl != (0, 0, 0):
                classes.setdefault(class_key(asu, gops, hkl, True), []).append(hkl)
        for p in range(e["passes"]):
            member = {}
            for key in classes:
                mem = sorted(classes[key])
                if p < len(mem):
                    member[key] = mem[p]
            for r in parts["phase_g%d_%d" % (g, p)]["rows"]:
                src = member[class_key(asu, gops, r["hkl"], True)]
                got = [r["vals"][k] for k in ("PA", "PB", "PC", "PD")]
                if not hl_carried(ops, src, hl_of(src), r["hkl"], got):
                    fail("%s: HL at %s from %s: %s" % (name, r["hkl"], src, got))
                counts["hl"] += 1
        last = parts["phase_g%d_%d" % (g, e["passes"] - 1)]
        # EXPAnd against cctbx, gemmi's F and the HL coefficients carried.
        exp = parts["expand_g%d" % g]
        if exp["nsym"] != 1:
            fail("%s: EXPAnd left %d operators" % (name, exp["nsym"]))
        src_idx = flex.miller_index([r["hkl"] for r in last["rows"]])
        src_f = flex.complex_double([r["vals"]["FOBS"] for r in last["rows"]])
        p1 = miller.array(miller.set(cs, src_idx, anomalous_flag=False), data=src_f).expand_to_p1()
        cmap = {}
        for hkl, v in zip(p1.indices(), p1.data()):
            cmap[tuple(hkl)] = v
            cmap[tuple(-x for x in hkl)] = v.conjugate()
        if exp["n"] != p1.size():
            fail("%s: EXPAnd gave %d reflections, cctbx %d" % (name, exp["n"], p1.size()))
        by_class = {class_key(asu, gops, r["hkl"], True): r for r in last["rows"]}
        for r in exp["rows"]:
            h = r["hkl"]
            if h not in cmap or not same_f(r["vals"]["FOBS"], cmap[h]) or not same_f(r["vals"]["FOBS"], f(h)):
                fail("%s: EXPAnd at %s gave %s, cctbx %s" % (name, h, r["vals"]["FOBS"], cmap.get(h)))
            s = by_class[class_key(asu, gops, h, True)]
            got = [r["vals"][k] for k in ("PA", "PB", "PC", "PD")]
            if not hl_carried(ops, s["hkl"], [s["vals"][k] for k in ("PA", "PB", "PC", "PD")], h, got):
                fail("%s: HL after EXPAnd at %s" % (name, h))
            counts["expanded"] += 1
        une = parts["unexpand_g%d" % g]
        if une["nsym"] != len(ops) or [x["text"] for x in une["rows"]] != [x["text"] for x in last["rows"]] or \
                [x["hkl"] for x in une["rows"]] != [x["hkl"] for x in last["rows"]]:
            fail("%s: UNEXpand did not restore the set" % name)
        # ANOMalous=TRUE: gemmi's F at every mate; FALSe: the values again.
        for r in parts["anom_g%d" % g]["rows"]:
            if not same_f(r["vals"]["FOBS"], f(r["hkl"])):
                fail("%s: anomalous F at %s" % (name, r["hkl"]))
        back = {r["hkl"]: r for r in parts["back_g%d" % g]["rows"]}
        if len(back) != len(last["rows"]):
            fail("%s: ANOMalous=FALSe left %d reflections, %d before" % (name, len(back), len(last["rows"])))
        for r in last["rows"]:
            b = back.get(r["hkl"])
            if b is None or abs(b["vals"]["FOBS"] - r["vals"]["FOBS"]) > 1e-9 * max(1.0, abs(r["vals"]["FOBS"])):
                fail("%s: ANOMalous=TRUE then FALSe changed %s" % (name, r["hkl"]))
            was = [r["vals"][k] for k in ("PA", "PB", "PC", "PD")]
            now = [b["vals"][k] for k in ("PA", "PB", "PC", "PD")]
            # A centric phase takes two values; there the coefficients count
            # (the mates may come back through another operator).
            xs = XS if r["type"] > 0 else np.array([cmath.phase(f(r["hkl"])), cmath.phase(f(r["hkl"])) + math.pi])
            if not np.allclose(hl_exponent(now, xs), hl_exponent(was, xs), rtol=1e-9, atol=1e-9):
                fail("%s: ANOMalous=TRUE then FALSe changed the HL coefficients of %s" % (name, r["hkl"]))
        # The STAR table read by gemmi.cif.
        text = Path(work / ("star_g%d.cif" % g)).read_text()
        block = gemmi.cif.read_string("data_zeb\n" + text).sole_block()
        tab = block.find("_refln.", ["index_h", "index_k", "index_l", "F_meas_au", "phase_rad", "status"])
        rows = parts["star_g%d" % g]["rows"]
        if len(tab) != len(rows):
            fail("%s: the STAR table has %d rows, the set %d" % (name, len(tab), len(rows)))
        for t, r in zip(tab, rows):
            if tuple(int(t[i]) for i in range(3)) != r["hkl"]:
                fail("%s: STAR indices %s" % (name, list(t)))
            amp, phase = abs(r["vals"]["FOBS"]), cmath.phase(r["vals"]["FOBS"]) % (2 * math.pi)
            if abs(float(t[3]) - amp) > 5e-6 * max(amp, 1e-5) or \
                    (amp > 1e-3 and abs((float(t[4]) - phase + math.pi) % (2 * math.pi) - math.pi) > 5e-6 * 7):
                fail("%s: STAR values %s against %s %s" % (name, list(t), amp, phase))
            want = "work set" if r["vals"]["STAT"] == 1 else "FREE" if r["vals"]["STAT"] == 0 else str(r["vals"]["STAT"])
            if gemmi.cif.as_string(t[5]) != want:
                fail("%s: STAR text %r" % (name, t[5]))
    print("%d groups: %d indices classified, %d reduced reflections, %d generated, %d phases, %d HL sets, "
          "%d expanded reflections agree with gemmi %s and cctbx" % (len(plan), counts["indices"],
                                                                    counts["reflections"], counts["generated"],
                                                                    counts["phases"], counts["hl"],
                                                                    counts["expanded"], gemmi.__version__))


if __name__ == "__main__":
    main()
