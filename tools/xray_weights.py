#!/usr/bin/python3
"""The X-ray road's series of weights (examples/xray_deposited.sh): which weights to refine
next, and which one to keep, from the figures the weights' stages wrote (xray_weight_K.inp,
examples/xray_weight.inp).  Run in the road's folder:

    /usr/bin/python3 tools/xray_weights.py next JOBS    the weights to run now, at most JOBS,
                                                         as K:FACTOR:LABEL words on one line
                                                         (none: the series is complete)
    /usr/bin/python3 tools/xray_weights.py choose        the series' weight lines in order,
                                                         what it says of them and the weight
                                                         kept; writes xray_choice.inp

The series refines the positions from one start at the automatic weight times 1, 1/2, 1/4, ...
1/32 and keeps the one of the lowest free R among those whose bonds and angles stay within
0.02 A and 2.5 degrees r.m.s. of the force field's (with none, the lowest weight).  Going
down, it stops at the first weight within the bounds whose free R is no lower than the best;
when it reaches 1/32 with free R still falling there, it goes one weight further (1/64); when
the automatic weight holds the geometry, it tries twice that weight too.  Each weight is a
refinement of its own from the same start, so the road runs several at once: those the series
may still need, the likeliest first, and it judges them in the series' order, as one process
going through them in turn would (the figures to the last bit, so ties and bounds fall alike).
A weight run ahead that the series did not need is left out of the judgement and the lines.
With WA= the series is that one weight (K 1, $user_wa).  Python standard library.
"""

import math
import os
import re
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zeb_files import write_text  # noqa: E402

BOND_BOUND = 0.02
ANGLE_BOUND = 2.5
# K, the factor of the automatic weight, its label: the order in which the series takes them.
DOWN = [(1, "1", "1"), (2, "0.5", "1/2"), (3, "0.25", "1/4"), (4, "0.125", "1/8"), (5, "0.0625", "1/16"),
        (6, "0.03125", "1/32")]
FURTHER = (7, "0.015625", "1/64")
ABOVE = (8, "2", "2")
WEIGHTS = {k: (factor, label) for k, factor, label in DOWN + [FURTHER, ABOVE]}
# The order in which weights not yet known take the cores: down the series, twice the automatic
# weight (needed only when that one holds the geometry) after the first five.
PRIORITY = [1, 2, 3, 4, 5, 8, 6, 7]
FIGURE = re.compile(r"\$(\w+)\s*=\s*(\S+)\s*\)")


def read_figures(path):
    """The $symbols of a weight's xray_weight_K.inp: w, r, free, bonds, angles (floats), and
    the text of w as written (what the last stage is given)."""
    text = Path(path).read_text()
    got = {name.lower(): value for name, value in FIGURE.findall(text)}
    missing = [n for n in ("w", "r", "free", "bonds", "angles") if n not in got]
    if missing:
        raise SystemExit("xray_weights: %s lacks %s" % (path, ", ".join("$" + n for n in missing)))
    figures = {n: float(got[n]) for n in ("w", "r", "free", "bonds", "angles")}
    figures["w_text"] = got["w"]
    return figures


def within(f):
    return f["bonds"] <= BOND_BOUND and f["angles"] <= ANGLE_BOUND


class Walk:
    """The series gone through in its order on the figures known: the weights it runs (`runs`),
    and, once every one it needs is known (`complete`), the one kept and why."""

    def __init__(self, known, user_wa=False):
        self.known = known
        self.runs = []
        self.maybe = []           # weights not yet known that the series may still run
        self.complete = False
        self.kept = None          # K of the lowest free R within the bounds
        self.further = False      # free R still falling at 1/32: 1/64 taken
        self.falling_at_end = False
        if user_wa:
            self._user()
        else:
            self._series()

    def _user(self):
        self.runs = [1]
        if 1 in self.known:
            self.complete, self.kept = True, 1
        else:
            self.maybe = [1]

    def _take(self, k):
        """Runs weight k: False when its figures are not known yet."""
        self.runs.append(k)
        if k not in self.known:
            return False
        f = self.known[k]
        if within(f):
            if self.best is None or f["free"] < self.known[self.best]["free"]:
                self.best, self.worse = k, False
            else:
                self.worse = True
        return True

    def _series(self):
        self.best, self.worse = None, False
        above_needed = None if 1 not in self.known else within(self.known[1])
        down = [k for k, _, _ in DOWN]
        for i, k in enumerate(down):
            if self.worse:
                break
            if not self._take(k):
                self.maybe = down[i:] + [FURTHER[0]] + ([ABOVE[0]] if above_needed is not False else [])
                return
        else:
            if self.best == down[-1]:
                self.further = True
                if not self._take(FURTHER[0]):
                    self.maybe = [FURTHER[0]] + ([ABOVE[0]] if above_needed is not False else [])
                    return
                self.falling_at_end = self.best == FURTHER[0]
        if above_needed and not self._take(ABOVE[0]):
            self.maybe = [ABOVE[0]]
            return
        self.complete = True
        self.kept = self.best

    def plan(self, jobs):
        """The weights to run now: those the series may still need, the likeliest first."""
        wanted = [k for k in PRIORITY if k in self.maybe and k not in self.known]
        return wanted[:max(1, jobs)]


def known_figures(folder):
    known = {}
    for k in WEIGHTS:
        path = folder / ("xray_weight_%d.inp" % k)
        if path.exists():
            known[k] = read_figures(path)
    return known


def user_weight(folder):
    """Whether the road was given WA= (xray_options.inp's $user_wa above 0)."""
    m = re.search(r"\$user_wa\s*=\s*(\S+)\s*\)", (folder / "xray_options.inp").read_text(), re.I)
    return m is not None and float(m.group(1)) > 0


def weight_line(folder, k):
    for line in (folder / ("xray_weight_%d.log" % k)).read_text().splitlines():
        if line.startswith("weight WA="):
            return line
    raise SystemExit("xray_weights: no weight line in xray_weight_%d.log" % k)


def next_weights(folder, jobs):
    walk = Walk(known_figures(folder), user_weight(folder))
    if walk.complete:
        return ""
    return " ".join("%d:%s:%s" % (k, WEIGHTS[k][0], WEIGHTS[k][1]) for k in walk.plan(jobs))


def choose(folder):
    """The lines of the series and of the weight kept; xray_choice.inp for the last stage."""
    known = known_figures(folder)
    user = user_weight(folder)
    walk = Walk(known, user)
    if not walk.complete:
        raise SystemExit("xray_weights: the series is not complete (weights %s not refined)"
                         % ", ".join(WEIGHTS[k][1] for k in walk.maybe))
    lines = [weight_line(folder, k) for k in walk.runs]
    bounds = "bonds within %5.3f A and angles within %4.1f degrees" % (BOND_BOUND, ANGLE_BOUND)
    if walk.further:
        lines.append("free R still falling at the lowest weight of the series, WA=%d: one weight further, WA=%d"
                     % (math.trunc(known[6]["w"]), math.trunc(known[7]["w"])))
    if walk.falling_at_end:
        lines.append("free R still falling at WA=%d, the lowest weight tried: a lower one, set by WA=, may fit better"
                     % math.trunc(known[7]["w"]))
    kept = walk.kept
    if user:
        why = "set by WA="
    elif kept is None:
        kept = walk.runs[-1] if walk.runs[-1] != ABOVE[0] else walk.runs[-2]
        why = "no weight kept %s: the lowest" % bounds
    else:
        why = "the lowest free R with %s" % bounds
    lines.append("X-ray weight WA=%10d (%s)" % (math.trunc(known[kept]["w"]), why))
    text = ('evaluate ( $positions = "xray_weight_%d.crd" )\nevaluate ( $wa = %s )\n'
            % (kept, known[kept]["w_text"]))
    write_text(str(folder / "xray_choice.inp"), text)
    return "\n".join(lines)


def main(argv):
    folder = Path(".")
    try:
        if len(argv) == 3 and argv[1] == "next" and argv[2].isdigit():
            print(next_weights(folder, int(argv[2])))
        elif len(argv) == 2 and argv[1] == "choose":
            print(choose(folder))
        else:
            print(__doc__.split("\n\n")[1], file=sys.stderr)
            return 2
    except OSError as e:
        print("xray_weights: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
