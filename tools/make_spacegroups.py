#!/usr/bin/python3
"""Writes data/spacegroups/: one include file per space group (the 230 reference settings of
gemmi's table: origin choice 2 where there are two, hexagonal axes for the rhombohedral groups).

    /usr/bin/python3 tools/make_spacegroups.py           write the files
    /usr/bin/python3 tools/make_spacegroups.py --check   exit 1 when a committed file differs

Each file is a module: included with an empty argument list inside XRAY it gives the
operators as SYMMetry= words (the identity first, the centring translations included);
included inside FMAP with ( fmap=true; ) it gives the same operators and, as SSVM= words, the
origin shifts that leave the space group unchanged:

    xray  a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120  @../data/spacegroups/169_P61.inp ( )  end
    fmap  @../data/spacegroups/169_P61.inp ( fmap=true; )  use_ss=true action=build  end

An origin shift t leaves the group unchanged when (R - I) t is a lattice or centring
translation for every rotation R of the group.  The shifts form a group: whole lines along
the polar axes (SSVM with modulus 0) and a finite part, which is written as at most three
generators (k/m)(u v w), k = 0 ... m-1.  The centring translations are shifts too, so the
list is complete also for a flag map built without the symmetry operators (the translation
function).  Run with Debian's python3 (python3-gemmi).
"""

import argparse
import itertools
import os
import sys

import gemmi
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from zeb_files import write_text  # noqa: E402

ROOT = os.path.dirname(HERE)
OUT = os.path.join(ROOT, "data", "spacegroups")
DEN = 24   # gemmi's denominator of translations; every origin shift is a multiple of 1/24


def reference_settings():
    """The 230 reference settings in the order of their numbers."""
    sgs = [sg for sg in gemmi.spacegroup_table() if sg.is_reference_setting()]
    sgs.sort(key=lambda sg: sg.number)
    if [sg.number for sg in sgs] != list(range(1, 231)):
        raise SystemExit("gemmi's table does not hold one reference setting per space group")
    return sgs


def file_name(sg):
    """169_P61.inp, 14_P21_c.inp ('/' becomes '_'), 146_R3.inp (hexagonal axes)."""
    short = sg.short_name()
    if sg.hm.startswith("R") and short.startswith("H"):
        short = "R" + short[1:]
    return "%d_%s.inp" % (sg.number, short.replace("/", "_"))


def operators(sg):
    """The operators as text (x,y,z first) and as integer (R, t) pairs, t in 1/DEN."""
    ops = list(sg.operations())
    text = [op.triplet() for op in ops]
    ints = [(np.array(op.rot) // gemmi.Op.DEN, np.array(op.tran) % gemmi.Op.DEN) for op in ops]
    assert text[0] == "x,y,z"
    return text, ints


def origin_shifts(sg):
    """The group of allowed origin shifts: (axes along which every shift is allowed, the
    finite part as a set of integer vectors over the other axes in units of 1/DEN)."""
    _, ops = operators(sg)
    centring = {tuple(int(v) % DEN for v in c) for c in sg.operations().cen_ops}
    rots = {tuple(r.flatten()) for r, _ in ops}
    mats = [np.array(r).reshape(3, 3) - np.eye(3, dtype=int) for r in rots]
    stacked = np.vstack(mats)
    free = [i for i in range(3) if not stacked[:, i].any()]
    if np.linalg.matrix_rank(stacked) != 3 - len(free):
        raise SystemExit("%s: a polar direction off the axes" % sg.xhm())
    fixed = [i for i in range(3) if i not in free]
    if not fixed:
        return free, fixed, {()}
    # Every grid point t of (1/DEN)^3 on the fixed axes, tested against each rotation.
    grids = np.array(list(itertools.product(range(DEN), repeat=len(fixed))), dtype=int).reshape(-1, len(fixed))
    t = np.zeros((len(grids), 3), dtype=int)
    t[:, fixed] = grids
    ok = np.ones(len(t), dtype=bool)
    cen = np.array(sorted(centring), dtype=int)
    for m in mats:
        img = (t @ m.T) % DEN
        ok &= (img[:, None, :] == cen[None, :, :]).all(axis=2).any(axis=1)
    shifts = {tuple(int(x) for x in v[fixed]) for v in t[ok]}
    return free, fixed, shifts


def order(v):
    k, w = 1, tuple(v)
    while any(w):
        w = tuple((a + b) % DEN for a, b in zip(w, v))
        k += 1
    return k


def span(gens, dims):
    """Every sum of multiples of the generators, modulo DEN."""
    out = {tuple([0] * dims)}
    for g in gens:
        m = order(g)
        out = {tuple((a + k * b) % DEN for a, b in zip(p, g)) for p in out for k in range(m)}
    return out


def generators(shifts, dims):
    """At most three generators of the finite group of shifts, each raising the group the
    most (largest order first, then the fewest non-zero components)."""
    gens, have = [], span([], dims)
    while have != shifts:
        best = max(shifts - have, key=lambda g: (len(span(gens + [g], dims)), -sum(1 for x in g if x), [-x for x in g]))
        gens.append(best)
        have = span(gens, dims)
        if len(gens) > dims:
            raise SystemExit("no %d generators found" % dims)
    return gens


def ssvm(sg):
    """The SSVM= vectors (u, v, w, m): modulus 0 along the free axes, then the finite part."""
    free, fixed, shifts = origin_shifts(sg)
    out = []
    for i in free:
        v = [0, 0, 0]
        v[i] = 1
        out.append(tuple(v) + (0,))
    for g in generators(shifts, len(fixed)):
        m = order(g)
        v = [0, 0, 0]
        for i, x in zip(fixed, g):
            assert x * m % DEN == 0
            v[i] = x * m // DEN
        out.append(tuple(v) + (m,))
    if len(out) > 3:
        raise SystemExit("%s: more than three origin-shift vectors" % sg.xhm())
    return out


def content(sg):
    text, _ = operators(sg)
    lines = ["! %s (No. %d, Hall symbol %s): %d operators" % (sg.xhm(), sg.number, sg.hall.strip(), len(text)),
             "! written by tools/make_spacegroups.py from gemmi's tables; do not edit",
             "! inside XRAY:  @%s ( )" % ("../data/spacegroups/" + file_name(sg)),
             "! inside FMAP:  @%s ( fmap=true; )  use_ss=true" % ("../data/spacegroups/" + file_name(sg)),
             "module ( &fmap=false; )"]
    lines += ["symmetry=(%s)" % t for t in text]
    vectors = ssvm(sg)
    lines.append("! origin shifts (k/m)(u v w); m = 0: any shift along the vector")
    lines.append("if ( &fmap = true ) then")
    lines += ["  ssvm=(%d,%d,%d,%d)" % v for v in vectors]
    lines.append("end if")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true", help="compare with the committed files")
    ap.add_argument("--out", default=OUT)
    a = ap.parse_args()
    want = {file_name(sg): content(sg) for sg in reference_settings()}
    if a.check:
        have = set(f for f in os.listdir(a.out) if f.endswith(".inp")) if os.path.isdir(a.out) else set()
        bad = sorted(f for f in want if not os.path.exists(os.path.join(a.out, f))
                     or open(os.path.join(a.out, f)).read() != want[f])
        extra = sorted(have - set(want))
        for f in bad:
            print("data/spacegroups/%s differs from what the tables give" % f)
        for f in extra:
            print("data/spacegroups/%s is not written by this script" % f)
        return 1 if bad or extra else 0
    os.makedirs(a.out, exist_ok=True)
    for f, text in want.items():
        write_text(os.path.join(a.out, f), text)
    print("%d files in %s" % (len(want), a.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
