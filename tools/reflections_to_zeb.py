#!/usr/bin/python3
"""Converts an MTZ or mmCIF reflection file into a reflection file that zeb reads.

    /usr/bin/python3 tools/reflections_to_zeb.py IN.mtz OUT.hkl [options]
    /usr/bin/python3 tools/reflections_to_zeb.py IN-sf.cif OUT.hkl [options]

The file written is a script of REFLection statements, as WRITe REFLection writes it:
amplitudes as FOBS (COMP, the phase of --phi or 0) with SIGMA, or intensities as IOBS with
SIGI (REAL); the free set as TEST (INTE: 1 for the test set, 0 for the working set);
optional FOM (REAL) and Hendrickson-Lattman coefficients PA PB PC PD (a GROUp of TYPE=HL).
Reflections without a value of the main observation are left out.  The cell and the space
group's operators are printed, ready to paste inside XRAY ... END, with the include file of
data/spacegroups/ when the setting is the reference one (named ZEBWORKS:data/spacegroups/...,
as the roads name the project's files: zeb reads ZEBWORKS, the project's folder, from the
environment).

Columns are found by their types (MTZ) or tags (mmCIF) unless named:
  --f LABEL --sigf LABEL    amplitudes and their sigmas (MTZ types F and Q; _refln.F_meas_au)
  --i LABEL --sigi LABEL    intensities (types J and Q; _refln.intensity_meas)
  --intensities             take the intensities when both are there (amplitudes otherwise)
  --free LABEL              the free-set flags (an MTZ column of type I named like FreeR_flag;
                            _refln.pdbx_r_free_flag or _refln.status, where "f" is free)
  --free-value N            the flag of the test set (default: 0 when the flags run 0..n
                            with n > 1, as CCP4 writes them; 1 when they are 0 and 1)
  --phi LABEL [--fom LABEL] phases (degrees) as the phase of FOBS, figures of merit as FOM
  --hl A,B,C,D              Hendrickson-Lattman coefficients (taken without asking when the
                            file has exactly one set: HLA HLB HLC HLD)
What zeb would take wrongly is refused, with a message and exit status 1: unmerged data (an
MTZ file with M/ISYM or BATCH columns, _diffrn_refln, or reflections that occur more than once
as symmetry or Friedel mates: zeb would keep one observation of each), an index that is no
integer or lies beyond what zeb reads (2^20 - 1), a file that gives no cell or a cell zeb
refuses, and no space group or items that name different ones (mmCIF:
_space_group.name_H-M_alt, _space_group.name_Hall, _space_group.IT_number and their _symmetry
forms are all read).  A reflection whose observation is infinite or a negative amplitude,
whose sigma is no finite number >= 0, or whose phase, FOM or coefficient is infinite is left
out, and the count is printed.
Run with Debian's python3 (python3-gemmi); zeb does not need it.
"""

import argparse
import math
import os
import re
import sys

import gemmi
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from zeb_cell import cell_fault  # noqa: E402
from zeb_files import write_text  # noqa: E402
NAMES_F = ("FOBS", "SIGMA")
NAMES_I = ("IOBS", "SIGI")
HL_NAMES = ("PA", "PB", "PC", "PD")


class Refusal(Exception):
    pass


class Source:
    """The columns of an MTZ file or of the first reflection block of an mmCIF file, by a
    common interface: labels with their kinds, and float arrays by label."""

    def __init__(self, path):
        self.path = path
        if path.lower().endswith((".mtz", ".mtz.gz")):
            try:
                self.mtz = gemmi.read_mtz_file(path)
            except (RuntimeError, ValueError) as e:
                raise Refusal("%s: %s" % (path, e))
            self.cell, self.spacegroup = self.mtz.cell, self.mtz.spacegroup
            self.labels = [c.label for c in self.mtz.columns]
            self.kinds = {c.label: c.type for c in self.mtz.columns}
            per_observation = [lab for lab in ("M/ISYM", "BATCH") if lab in self.labels]
            if per_observation or len(self.mtz.batches):
                raise Refusal("%s: unmerged data (%s: one row per observation); merge the observations first"
                              % (path, " and ".join(per_observation) or "batch headers"))
            self.hkl = mtz_indices(path, self.mtz)
            if self.spacegroup is None:
                raise Refusal("%s: no space group" % path)
        else:
            try:
                doc = gemmi.cif.read(path)
            except (RuntimeError, ValueError) as e:
                raise Refusal("%s: not an MTZ or mmCIF file (%s)" % (path, e))
            blocks = [b for b in gemmi.as_refln_blocks(doc) if "index_h" in b.column_labels()]
            if not blocks:
                raise Refusal("%s: no _refln loop with index_h, index_k, index_l" % path)
            self.block = blocks[0]
            if self.block.is_unmerged():
                raise Refusal("%s: unmerged data (_diffrn_refln: one row per observation); merge the observations "
                              "first" % path)
            self.mtz = None
            self.cell = cif_cell(path, self.block.block)
            self.spacegroup = cif_spacegroup(path, self.block.block)
            self.labels = list(self.block.column_labels())
            self.kinds = {lab: CIF_KINDS.get(lab, "") for lab in self.labels}
            self.hkl = cif_indices(path, self.block.block)
        fault = cell_fault([self.cell.a, self.cell.b, self.cell.c, self.cell.alpha, self.cell.beta, self.cell.gamma])
        if fault:
            raise Refusal("%s: %s" % (path, fault))

    def floats(self, label):
        if self.mtz is not None:
            return [float(x) for x in self.mtz.column_with_label(label).array]
        if label == "status":
            return [1.0 if s.strip().lower() == "f" else 0.0 for s in self.block.block.find_values("_refln.status")]
        return [float(x) for x in self.block.make_float_array(label)]

    def of_kind(self, kind):
        return [lab for lab in self.labels if self.kinds.get(lab) == kind]


# zeb reads Miller indices from -(2^20 - 1) to 2^20 - 1.
INDEX_LIMIT = (1 << 20) - 1


def mtz_indices(path, mtz):
    """h, k, l of every row (an array of n x 3 integers); an index that is no integer, or one
    beyond what zeb reads, is refused."""
    x = np.array(mtz, copy=False)[:, :3] if mtz.nreflections else np.zeros((0, 3))
    bad = ~np.isfinite(x) | (x != np.round(x))
    if bad.any():
        row, col = (int(i) for i in np.argwhere(bad)[0])
        raise Refusal("%s: row %d: the Miller index %s = %g is not an integer"
                      % (path, row + 1, mtz.columns[col].label, x[row, col]))
    big = np.abs(x) > INDEX_LIMIT
    if big.any():
        row, col = (int(i) for i in np.argwhere(big)[0])
        raise Refusal("%s: row %d: the Miller index %s = %.0f is beyond what zeb reads (%d at most)"
                      % (path, row + 1, mtz.columns[col].label, x[row, col], INDEX_LIMIT))
    return x.astype(np.int64)


INTEGER = re.compile(r"[+-]?[0-9]+\Z")


def cif_indices(path, block):
    """h, k, l of every row of the _refln loop; an index that is no integer, or one beyond what
    zeb reads, is refused."""
    cols = [list(block.find_values("_refln." + tag)) for tag in ("index_h", "index_k", "index_l")]
    for row, values in enumerate(zip(*cols), 1):
        for tag, v in zip(("index_h", "index_k", "index_l"), values):
            if not INTEGER.match(v):
                raise Refusal("%s: row %d of the _refln loop: the Miller index _refln.%s = %s is not an integer"
                              % (path, row, tag, v))
            if abs(int(v)) > INDEX_LIMIT:
                raise Refusal("%s: row %d of the _refln loop: the Miller index _refln.%s = %s is beyond what zeb "
                              "reads (%d at most)" % (path, row, tag, v, INDEX_LIMIT))
    return np.array([[int(v) for v in values] for values in zip(*cols)], dtype=np.int64).reshape(-1, 3)


def cif_value(block, tags):
    """(tag, text) of the first of the tags the block gives a value (not ? or .), or None."""
    for tag in tags:
        v = block.find_value(tag)
        if v is not None and not gemmi.cif.is_null(v):
            return tag, gemmi.cif.as_string(v)
    return None


CELL_ITEMS = ("length_a", "length_b", "length_c", "angle_alpha", "angle_beta", "angle_gamma")


def cif_cell(path, block):
    """The cell of the six _cell items (or their _cell_ forms); a file without one is refused."""
    found = [cif_value(block, ("_cell." + item, "_cell_" + item)) for item in CELL_ITEMS]
    missing = ["_cell." + item for item, f in zip(CELL_ITEMS, found) if f is None]
    if missing:
        raise Refusal("%s gives no unit cell (no %s)" % (path, ", ".join(missing)))
    return gemmi.UnitCell(*[gemmi.cif.as_number(text) for _, text in found])


# The items that name the space group, in the mmCIF and the older CIF forms: the symbol, the
# Hall symbol and the number.
SPACEGROUP_ITEMS = [
    ("_space_group.name_H-M_alt", "symbol"), ("_symmetry.space_group_name_H-M", "symbol"),
    ("_space_group_name_H-M_alt", "symbol"), ("_symmetry_space_group_name_H-M", "symbol"),
    ("_space_group.name_Hall", "hall"), ("_symmetry.space_group_name_Hall", "hall"),
    ("_space_group_name_Hall", "hall"), ("_symmetry_space_group_name_Hall", "hall"),
    ("_space_group.IT_number", "number"), ("_symmetry.Int_Tables_number", "number"),
    ("_space_group_IT_number", "number"), ("_symmetry_Int_Tables_number", "number"),
]


def cif_spacegroup(path, block):
    """The space group every item of the file names; refused when there is none, when an item
    names none, and when they disagree (symbols and Hall symbols by their operators, numbers by
    the number)."""
    named, numbers = [], []
    for tag, kind in SPACEGROUP_ITEMS:
        found = cif_value(block, (tag,))
        if found is None:
            continue
        text = found[1].strip()
        if kind == "number":
            n = int(text) if INTEGER.match(text) else 0
            if not 1 <= n <= 230:
                raise Refusal("%s: %s %s is no space-group number" % (path, tag, text))
            numbers.append((tag, text, n))
            continue
        sg = None
        if kind == "symbol":
            sg = gemmi.find_spacegroup_by_name(text)
        else:
            try:
                sg = gemmi.find_spacegroup_by_ops(gemmi.symops_from_hall(text))
            except (RuntimeError, ValueError):
                pass
        if sg is None:
            raise Refusal("%s: %s '%s' names no space group of the tables" % (path, tag, text))
        named.append((tag, text, sg))
    if not named and not numbers:
        raise Refusal("%s: no space group (none of %s)" % (path, ", ".join(t for t, _ in SPACEGROUP_ITEMS if "." in t)))
    ops = {frozenset(op.triplet() for op in sg.operations()) for _, _, sg in named}
    number_of = {n for _, _, n in numbers} | {sg.number for _, _, sg in named}
    if len(ops) > 1 or len(number_of) > 1:
        said = ["%s '%s' (%s)" % (tag, text, sg.xhm()) for tag, text, sg in named] + \
               ["%s %s" % (tag, text) for tag, text, _ in numbers]
        raise Refusal("%s: the space-group items disagree: %s; correct the file" % (path, ", ".join(said)))
    return named[0][2] if named else gemmi.find_spacegroup_by_number(numbers[0][2])


def repeated_reflections(hkl, sg):
    """Rows that are the same reflection as an earlier one (a symmetry or Friedel mate, as zeb
    reduces data without anomalous signal): their count and the first such pair of rows."""
    if len(hkl) < 2:
        return 0, None
    images = [sign * (hkl @ (np.array(op.rot, dtype=np.int64) // op.DEN))
              for op in sg.operations().sym_ops for sign in (1, -1)]
    # The digits of the key span every image (a hexagonal operator reaches h + k).
    m = max(int(np.abs(h).max()) for h in images)
    base = 2 * m + 1
    key = None
    for image in images:
        h = image + m
        k = (h[:, 0] * base + h[:, 1]) * base + h[:, 2]
        key = k if key is None else np.maximum(key, k)
    order = np.argsort(key, kind="stable")
    same = np.nonzero(key[order][1:] == key[order][:-1])[0] + 1
    if not len(same):
        return 0, None
    j = same[np.argmin(order[same])]
    return len(same), (int(order[j - 1]), int(order[j]))


# mmCIF tags (without "_refln.") and the MTZ column types they correspond to.
CIF_KINDS = {
    "F_meas_au": "F", "F_meas": "F", "F_meas_sigma_au": "Q", "F_meas_sigma": "Q",
    "intensity_meas": "J", "intensity_sigma": "Q", "pdbx_r_free_flag": "I", "status": "I",
    "phase_meas": "P", "phase_calc": "P", "fom": "W", "pdbx_FWT": "F", "pdbx_PHWT": "P",
    "pdbx_HL_A_iso": "A", "pdbx_HL_B_iso": "A", "pdbx_HL_C_iso": "A", "pdbx_HL_D_iso": "A",
}
CIF_SIGMA = {"F_meas_au": "F_meas_sigma_au", "F_meas": "F_meas_sigma", "intensity_meas": "intensity_sigma"}
CIF_PREFERRED = {"F": ["F_meas_au", "F_meas"], "J": ["intensity_meas"]}
MTZ_PREFERRED = {"F": ["FP", "F", "FOBS", "F-obs", "FMEAN", "F_meas"], "J": ["IMEAN", "I", "IOBS", "I-obs"]}
CALCULATED = ("FC", "FCALC", "FWT", "DELFWT", "FC_ALL", "F-model", "FMODEL", "FOM", "FCALC_ALL", "2FOFCWT", "FOFCWT")


def sigma_of(src, label):
    """The sigma column of an observation: the tag of mmCIF, or the Q column right after it."""
    if src.mtz is None:
        s = CIF_SIGMA.get(label)
        return s if s in src.labels else None
    k = src.labels.index(label)
    nxt = src.labels[k + 1] if k + 1 < len(src.labels) else None
    return nxt if nxt is not None and src.kinds[nxt] == "Q" else None


def choose_observation(src, a):
    """(kind 'F' or 'J', value label, sigma label)."""
    def named(label, sig, kind):
        if label not in src.labels:
            raise Refusal("%s has no column %s (its columns: %s)" % (src.path, label, " ".join(src.labels)))
        sig = sig or sigma_of(src, label)
        if sig is None or sig not in src.labels:
            raise Refusal("%s: no sigma column for %s; name it with --sig%s" % (src.path, label, "f" if kind == "F" else "i"))
        return kind, label, sig
    if a.f:
        return named(a.f, a.sigf, "F")
    if a.i:
        return named(a.i, a.sigi, "J")
    found = {}
    for kind in ("F", "J"):
        pref = (CIF_PREFERRED if src.mtz is None else MTZ_PREFERRED)[kind]
        cands = [lab for lab in src.of_kind(kind) if lab not in CALCULATED and not lab.upper().startswith(("FC", "FWT", "DELFWT"))]
        cands.sort(key=lambda lab: pref.index(lab) if lab in pref else len(pref))
        cands = [lab for lab in cands if sigma_of(src, lab)]
        if cands:
            found[kind] = (kind, cands[0], sigma_of(src, cands[0]))
    order = ("J", "F") if a.intensities else ("F", "J")
    for kind in order:
        if kind in found:
            return found[kind]
    raise Refusal("%s: no amplitudes with sigmas (MTZ types F and Q, _refln.F_meas_au) and no intensities "
                  "with sigmas (J and Q, _refln.intensity_meas); its columns: %s.  Name them with --f/--sigf "
                  "or --i/--sigi" % (src.path, " ".join("%s(%s)" % (lab, src.kinds.get(lab) or "?") for lab in src.labels)))


def choose_free(src, a):
    if a.free:
        if a.free not in src.labels:
            raise Refusal("%s has no column %s (its columns: %s)" % (src.path, a.free, " ".join(src.labels)))
        return a.free
    cands = [lab for lab in src.labels if "free" in lab.lower()]
    if src.mtz is None and not cands and "status" in src.labels:
        cands = ["status"]
    return cands[0] if cands else None


def test_value(flags, a):
    """The flag of the test set: given, or 0 when the flags run over more than two values."""
    if a.free_value is not None:
        return a.free_value
    values = sorted({int(v) for v in flags if math.isfinite(v)})
    if len(values) > 2 or (values and values[0] == 0 and values[-1] > 1):
        return 0
    return 1


def choose_hl(src, a):
    if a.hl:
        hl = a.hl.split(",")
        if len(hl) != 4:
            raise Refusal("--hl takes four labels: A,B,C,D")
        for lab in hl:
            if lab not in src.labels:
                raise Refusal("%s has no column %s (its columns: %s)" % (src.path, lab, " ".join(src.labels)))
        return hl
    quad = src.of_kind("A")
    return quad if len(quad) == 4 else None


def fmt(v):
    """A value in F10.3 as zeb writes it, or with six significant digits where F10.3 would
    keep fewer than four."""
    return "%10.3f" % v if v == 0 or 1 <= abs(v) < 1e5 else " %.6g" % v


def convert(src, out_path, a):
    kind, obs, sig = choose_observation(src, a)
    free = choose_free(src, a)
    hl = choose_hl(src, a)
    if a.phi and kind != "F":
        raise Refusal("--phi goes with amplitudes: the phases become those of FOBS")
    for lab in (a.phi, a.fom):
        if lab and lab not in src.labels:
            raise Refusal("%s has no column %s (its columns: %s)" % (src.path, lab, " ".join(src.labels)))
    names = NAMES_F if kind == "F" else NAMES_I
    values, sigmas = src.floats(obs), src.floats(sig)
    flags = src.floats(free) if free else None
    tv = test_value(flags, a) if free else None
    phases = src.floats(a.phi) if a.phi else None
    foms = src.floats(a.fom) if a.fom else None
    hls = [src.floats(lab) for lab in hl] if hl else None

    # Values zeb cannot take leave the reflection out: an infinite observation or a negative
    # amplitude, a sigma that is no finite number >= 0, an infinite phase, FOM or coefficient
    # (a missing one, NaN, is 0 as before).
    checks = [(obs, values, (lambda x: math.isfinite(x) and x >= 0) if kind == "F" else math.isfinite,
               "infinite or negative" if kind == "F" else "infinite"),
              (sig, sigmas, lambda x: math.isfinite(x) and x >= 0, "not a finite number >= 0")]
    checks += [(lab, col, lambda x: not math.isinf(x), "infinite")
               for lab, col in zip([a.phi, a.fom] + (hl or []), [phases, foms] + (hls or [])) if col is not None]
    rows, kept, ntest, skipped = [], [], 0, 0
    unusable = {}
    for k, (h, kk, l) in enumerate(src.hkl):
        v, s = values[k], sigmas[k]
        if math.isnan(v):
            skipped += 1
            continue
        fault = next((c for c in checks if not c[2](c[1][k])), None)
        if fault is not None:
            unusable[(fault[0], fault[3])] = unusable.get((fault[0], fault[3]), 0) + 1
            continue
        kept.append(k)
        words = ["INDE %d %d %d" % (h, kk, l)]
        if kind == "F":
            ph = phases[k] if phases and not math.isnan(phases[k]) else 0.0
            words.append("%s=%s%s" % (names[0], fmt(v), fmt(ph)))
        else:
            words.append("%s=%s" % (names[0], fmt(v)))
        words.append("%s=%s" % (names[1], fmt(s)))
        if flags is not None:
            t = int(math.isfinite(flags[k]) and int(flags[k]) == tv)
            ntest += t
            words.append("TEST=%d" % t)
        if foms is not None:
            words.append("FOM=%s" % fmt(0.0 if math.isnan(foms[k]) else foms[k]))
        line = " " + " ".join(words)
        if hls is not None:
            line += "\n      " + " ".join("%s=%s" % (n, fmt(0.0 if math.isnan(c[k]) else c[k])) for n, c in zip(HL_NAMES, hls))
        rows.append(line)
    if not rows:
        raise Refusal("%s: no reflection has a value of %s" % (src.path, obs))
    count, pair = repeated_reflections(src.hkl[kept], src.spacegroup)
    if count:
        i, j = (kept[x] for x in pair)
        raise Refusal("%s: unmerged data: %d rows repeat a reflection of an earlier row as a symmetry or Friedel mate "
                      "(rows %d and %d: %s and %s); zeb would keep one observation of each, merge them first"
                      % (src.path, count, i + 1, j + 1, " ".join(map(str, src.hkl[i])), " ".join(map(str, src.hkl[j]))))

    head = [" NREFlection=%10d" % len(rows), " ANOMalous=FALSe { equiv. to HERMitian=TRUE}"]
    declared = [(names[0], "COMP" if kind == "F" else "REAL"), (names[1], "REAL")]
    if flags is not None:
        declared.append(("TEST", "INTE"))
    if foms is not None:
        declared.append(("FOM", "REAL"))
    if hls is not None:
        declared += [(n, "REAL") for n in HL_NAMES]
    head += [" DECLare NAME=%-20s DOMAin=RECIprocal   TYPE=%s END" % (n, t) for n, t in declared]
    if hls is not None:
        head += [" GROUp  TYPE=HL"] + ["     OBJEct=%s" % n for n in HL_NAMES] + [" END"]
    write_text(out_path, "\n".join(head + rows) + "\n")
    return {"kind": kind, "obs": obs, "sig": sig, "free": free, "test_value": tv, "ntest": ntest,
            "n": len(rows), "skipped": skipped, "unusable": unusable, "names": names, "hl": hl, "phi": a.phi,
            "fom": a.fom}


def spacegroup_lines(src):
    sg = src.spacegroup
    c = src.cell
    lines = ["a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % (c.a, c.b, c.c, c.alpha, c.beta, c.gamma)]
    ops = [op.triplet() for op in sg.operations()]
    lines += ["symmetry=(%s)" % t for t in ops]
    ref = next((s for s in gemmi.spacegroup_table() if s.number == sg.number and s.is_reference_setting()), None)
    include = None
    if ref is not None and {o.triplet() for o in ref.operations()} == set(ops):
        sys.path.insert(0, HERE)
        from make_spacegroups import file_name
        include = "@ZEBWORKS:data/spacegroups/%s ( )" % file_name(ref)
    return lines, include


def report(src, out_path, r):
    lines, include = spacegroup_lines(src)
    d = [src.cell.calculate_d(list(h)) for h in src.hkl]
    what = "amplitudes %s with sigmas %s as %s and %s" % (r["obs"], r["sig"], r["names"][0], r["names"][1]) \
        if r["kind"] == "F" else "intensities %s with sigmas %s as %s and %s" % (r["obs"], r["sig"], r["names"][0], r["names"][1])
    print("! %s: %d reflections from %s, %.2f to %.2f A" % (out_path, r["n"], src.path, max(d), min(d)))
    print("! %s" % what)
    if r["skipped"]:
        print("! %d reflections without a value of %s left out" % (r["skipped"], r["obs"]))
    if r["unusable"]:
        print("! %d reflections left out: %s" % (sum(r["unusable"].values()), ", ".join(
            "%s %s (%d)" % (lab, why, n) for (lab, why), n in r["unusable"].items())))
    if r["free"]:
        # An mmCIF status column holds letters: its free reflections are those marked f.
        flag = "_refln.status is f" if r["free"] == "status" and src.mtz is None else \
            "%s is %d" % (r["free"], r["test_value"])
        print("! free set: the reflections whose %s become the test set, TEST=1 (%d reflections, %.1f %%), the "
              "others the working set, TEST=0; select the test set with cvselection=( test = 1 )"
              % (flag, r["ntest"], 100.0 * r["ntest"] / r["n"]))
    else:
        print("! no free-set column: no TEST object")
    if r["phi"]:
        print("! phases %s (degrees) as the phase of FOBS" % r["phi"])
    if r["fom"]:
        print("! figures of merit %s as FOM" % r["fom"])
    if r["hl"]:
        print("! Hendrickson-Lattman coefficients %s as the group PA PB PC PD" % " ".join(r["hl"]))
    print("! %s (No. %d); inside XRAY ... END:" % (src.spacegroup.xhm(), src.spacegroup.number))
    for line in lines:
        print("  " + line)
    if include:
        print("! or, for the operators:  %s" % include)
    print("  reflection @%s end" % os.path.basename(out_path))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--f")
    ap.add_argument("--sigf")
    ap.add_argument("--i")
    ap.add_argument("--sigi")
    ap.add_argument("--intensities", action="store_true")
    ap.add_argument("--free")
    ap.add_argument("--free-value", type=int)
    ap.add_argument("--phi")
    ap.add_argument("--fom")
    ap.add_argument("--hl")
    a = ap.parse_args()
    try:
        if not os.path.exists(a.input):
            raise Refusal("%s: no such file" % a.input)
        src = Source(a.input)
        r = convert(src, a.output, a)
        report(src, a.output, r)
    except (Refusal, RuntimeError, OSError) as e:
        print("reflections_to_zeb: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
