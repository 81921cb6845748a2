#!/usr/bin/env python3
"""The X-ray road's series of weights (tools/xray_weights.py) on made-up figures: which weights
the series runs and which it keeps, in its order, for each case of the table; the same weights
and the same choice whatever number of them runs at once (speculative runs the series did not
need are left out), and with one at a time no weight refined that the series does not need;
then the files the road's stages exchange: `next` and `choose` in a folder of weights' figures,
the weight of xray_choice.inp copied as written, and a choice that cannot be written refused in
one line."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import xray_weights  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


OUT = (0.025, 3.0)    # bonds, angles beyond the bounds
IN = (0.010, 2.0)
FACTOR = {1: 1, 2: 0.5, 3: 0.25, 4: 0.125, 5: 0.0625, 6: 0.03125, 7: 0.015625, 8: 2}


def figures(spec):
    """{K: (free R, geometry)} -> the figures of every weight; a weight the case leaves out
    gets figures that would mislead a series that wrongly looked at them."""
    out = {}
    for k in FACTOR:
        free, geometry = spec.get(k, (0.01, IN))
        out[k] = {"w": 40000.0 * FACTOR[k], "r": 0.2, "free": free, "bonds": geometry[0],
                  "angles": geometry[1], "w_text": repr(40000.0 * FACTOR[k])}
    return out


# (what the case shows, the figures, the weights the series runs in its order, the one kept,
#  1/64 taken, free R still falling there)
CASES = [
    ("the first weight within the bounds that does no better stops the series",
     {1: (0.32, OUT), 2: (0.30, IN), 3: (0.29, IN), 4: (0.295, IN)}, [1, 2, 3, 4], 3, False, False),
    ("weights beyond the bounds do not stop it, whatever their free R",
     {1: (0.20, OUT), 2: (0.35, OUT), 3: (0.30, IN), 4: (0.31, IN)}, [1, 2, 3, 4], 3, False, False),
    ("an equal free R is no better: the higher weight is kept",
     {1: (0.32, OUT), 2: (0.30, IN), 3: (0.30, IN)}, [1, 2, 3], 2, False, False),
    ("the automatic weight within the bounds: twice it is tried after the series, and kept when lower",
     {1: (0.30, IN), 2: (0.31, IN), 8: (0.29, IN)}, [1, 2, 8], 8, False, False),
    ("twice the automatic weight beyond the bounds is not kept",
     {1: (0.30, IN), 2: (0.29, IN), 3: (0.295, IN), 8: (0.20, OUT)}, [1, 2, 3, 8], 2, False, False),
    ("free R still falling at 1/32: one weight further, which does worse",
     {1: (0.40, OUT), 2: (0.35, IN), 3: (0.34, IN), 4: (0.33, IN), 5: (0.32, IN), 6: (0.31, IN), 7: (0.315, IN)},
     [1, 2, 3, 4, 5, 6, 7], 6, True, False),
    ("free R still falling at 1/64 too",
     {1: (0.40, OUT), 2: (0.35, IN), 3: (0.34, IN), 4: (0.33, IN), 5: (0.32, IN), 6: (0.31, IN), 7: (0.30, IN)},
     [1, 2, 3, 4, 5, 6, 7], 7, True, True),
    ("the best within the bounds is not the lowest weight: no weight further",
     {1: (0.40, OUT), 2: (0.30, OUT), 3: (0.34, IN), 4: (0.33, IN), 5: (0.32, IN), 6: (0.33, OUT)},
     [1, 2, 3, 4, 5, 6], 5, False, False),
    ("a weight at the bounds themselves is within them",
     {1: (0.32, OUT), 2: (0.30, (0.02, 2.5)), 3: (0.31, IN)}, [1, 2, 3], 2, False, False),
    ("no weight within the bounds: none kept by the rule (the lowest of the series is taken)",
     {k: (0.30 - 0.01 * k, OUT) for k in range(1, 7)}, [1, 2, 3, 4, 5, 6], None, False, False),
]


def run_series(known_all, jobs, user=False):
    """The road's loop: batches of at most `jobs` weights until the series is complete."""
    known, batches = {}, []
    while True:
        walk = xray_weights.Walk(known, user)
        if walk.complete:
            return walk, batches
        batch = walk.plan(jobs)
        check(0 < len(batch) <= jobs, "a batch of %d weights for %d jobs" % (len(batch), jobs))
        check(not set(batch) & set(known), "a batch of weights already refined: %s" % batch)
        if not batch or set(batch) & set(known) or len(batches) > 8:
            return walk, batches
        batches.append(batch)
        known.update({k: known_all[k] for k in batch})


for what, spec, runs, kept, further, falling in CASES:
    known = figures(spec)
    full = xray_weights.Walk(known)
    got = (full.runs, full.kept, full.further, full.falling_at_end, full.complete)
    check(got == (runs, kept, further, falling, True), "%s: runs, kept, further, falling, complete %s" % (what, got))
    for jobs in (1, 2, 3, 6, 8):
        walk, batches = run_series(known, jobs)
        check((walk.runs, walk.kept) == (runs, kept),
              "%s, %d at a time: runs %s, kept %s" % (what, jobs, walk.runs, walk.kept))
        refined = [k for b in batches for k in b]
        if jobs == 1:
            check(refined == runs, "%s, one at a time: refined %s, the series runs %s" % (what, refined, runs))
        if jobs >= 8:
            check(len(batches) == 1, "%s, %d at a time: %d batches" % (what, jobs, len(batches)))

# WA= set by the user: that weight alone.
walk, batches = run_series(figures({}), 6, user=True)
check((walk.runs, walk.kept, batches) == ([1], 1, [[1]]), "WA=: runs %s, kept %s, batches %s" % (walk.runs, walk.kept, batches))

# The likeliest weights first: six at a time leave 1/32 and 1/64 for later, eight run every one.
check(xray_weights.Walk({}).plan(6) == [1, 2, 3, 4, 5, 8], "six at a time: %s" % xray_weights.Walk({}).plan(6))
check(sorted(xray_weights.Walk({}).plan(8)) == list(range(1, 9)), "eight at a time: %s" % xray_weights.Walk({}).plan(8))
# Twice the automatic weight is not run ahead once the automatic one is known beyond the bounds.
check(8 not in xray_weights.Walk({1: figures({1: (0.3, OUT)})[1]}).plan(8), "twice the automatic weight run ahead")


# The files: a folder as the stages leave it, four weights refined and one more run ahead.
def write_weight(folder, k, w_text, free, geometry):
    (folder / ("xray_weight_%d.inp" % k)).write_text(
        "evaluate ( $w = %s )  evaluate ( $r =  2.0000000000000001E-01 )\n"
        "evaluate ( $free = %.16E )\nevaluate ( $bonds = %.16E )  evaluate ( $angles = %.16E )\n"
        % (w_text, free, geometry[0], geometry[1]))
    (folder / ("xray_weight_%d.log" % k)).write_text(" Zebworks>display weight\nweight WA=%10d: R  0.200, ...\n"
                                                    % int(float(w_text)))


def tool(folder, *args):
    return subprocess.run(["/usr/bin/python3", "-B", str(ROOT / "tools" / "xray_weights.py"), *args], cwd=folder,
                          capture_output=True, text=True)


with tempfile.TemporaryDirectory() as tmp:
    folder = Path(tmp)
    (folder / "xray_options.inp").write_text("evaluate ( $low_cutoff = 0 )\nevaluate ( $user_wa = 0 )\n")
    r = tool(folder, "next", "3")
    check(r.stdout.split() == ["1:1:1", "2:0.5:1/2", "3:0.25:1/4"], "next with no weight refined: %r" % r.stdout)
    # free R of 1/2 and 1/4 alike to the printed digits: the unrounded values decide
    write_weight(folder, 1, " 5.1497334196329117E+05", 0.0851, OUT)
    write_weight(folder, 2, " 2.5748667098164558E+05", 0.08110000000000002, IN)
    write_weight(folder, 3, " 1.2874333549082279E+05", 0.0811, IN)
    write_weight(folder, 4, " 6.4371667745411396E+04", 0.09, IN)
    write_weight(folder, 5, " 3.2185833872705698E+04", 0.01, IN)
    r = tool(folder, "next", "3")
    check(r.returncode == 0 and r.stdout.strip() == "", "next once the series is complete: %r %r" % (r.stdout, r.stderr))
    r = tool(folder, "choose")
    lines = r.stdout.splitlines()
    # the series' lines in its order, 1/16 (run ahead, not needed) left out
    check(r.returncode == 0 and [l.split(":")[0] for l in lines[:-1]] == ["weight WA=    514973", "weight WA=    257486",
                                                                           "weight WA=    128743", "weight WA=     64371"],
          "choose: the series' lines %s %s" % (lines, r.stderr))
    check(lines[-1:] == ["X-ray weight WA=    128743 (the lowest free R with bonds within 0.020 A and angles "
                         "within  2.5 degrees)"], "choose: %s" % lines[-1:])
    choice = (folder / "xray_choice.inp").read_text() if (folder / "xray_choice.inp").exists() else ""
    check(choice == 'evaluate ( $positions = "xray_weight_3.crd" )\nevaluate ( $wa = 1.2874333549082279E+05 )\n',
          "xray_choice.inp: %r" % choice)
    # a weight's figures without its free R are refused, not read as some other weight's
    (folder / "xray_weight_2.inp").write_text("evaluate ( $w = 1 )\n")
    r = tool(folder, "choose")
    check(r.returncode != 0 and "lacks" in r.stderr and "$free" in r.stderr, "figures without $free: %d %r" % (r.returncode, r.stderr))
    # a series not complete is no choice
    os.remove(folder / "xray_weight_2.inp")
    r = tool(folder, "choose")
    check(r.returncode != 0 and "not complete" in r.stderr, "choose before the series is complete: %r" % r.stderr)

    # no weight within the bounds: the lowest of the series is kept, its weight and its model
    for k in range(1, 7):
        write_weight(folder, k, " %.16E" % (5.1497334196329117E+05 * FACTOR[k]), 0.3 - 0.01 * k, OUT)
    r = tool(folder, "choose")
    check(r.stdout.splitlines()[-1:] == ["X-ray weight WA=     16092 (no weight kept bonds within 0.020 A and angles "
                                         "within  2.5 degrees: the lowest)"], "no weight within the bounds: %r" % r.stdout)
    choice = (folder / "xray_choice.inp").read_text()
    check(choice.startswith('evaluate ( $positions = "xray_weight_6.crd" )'), "no weight within: %r" % choice)

    # a choice that cannot be written: one line that says why, and nothing left beside it
    os.remove(folder / "xray_choice.inp")
    (folder / "xray_choice.inp").mkdir()
    r = tool(folder, "choose")
    check(r.returncode == 1 and r.stderr.splitlines() == ["xray_weights: xray_choice.inp is a folder: name a file to write"]
          and not list(folder.glob("*.tmp")), "xray_choice.inp not written: %d %r %s"
          % (r.returncode, r.stderr, sorted(p.name for p in folder.glob("*.tmp"))))

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
