#!/usr/bin/python3
"""Strict NCS operators from XNCS, NCSRelation and SKEW against hand-built matrices.

A relation R, t given in the NCS frame, with the skew S, s of the
statement, must be stored as M = S R S^-1 and T = S t + s - M s, in the
order given, with NCS_NXOP counting only the XNCS relations; without a
skew R and t are stored as they are.  R for AXIS n kappa is the rotation
E(n, kappa) that turns a point clockwise seen from the tip of n (the
transpose of the usual counter-clockwise matrix).  The operators reach
the script as $NCSOP_k_i_j.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, np  # noqa: E402


def axis_rotation(n, kappa):
    n = np.asarray(n, float) / np.linalg.norm(n)
    a = np.radians(kappa)
    k = np.array([[0, -n[2], n[1]], [n[2], 0, -n[0]], [-n[1], n[0], 0]])
    ccw = np.cos(a) * np.eye(3) + np.sin(a) * k + (1 - np.cos(a)) * np.outer(n, n)
    return ccw.T


def operator_lines(k):
    """One display per row (a display line holds a limited number of characters)."""
    return "\n".join("display OP%d_%d %s" % (k, i, " ".join("$ncsop_%d_%d_%d[E25.16]" % (k, i, j) for j in (1, 2, 3, 4)))
                     for i in (1, 2, 3))


def main():
    o = Oracle()
    # A general skew: a rotation with unequal scales along the axes.
    skew = axis_rotation([1, 1, 0], 35.0) @ np.diag([1.2, 0.9, 1.05])
    s = np.array([12.5, -3.0, 40.25])
    rows = "\n".join("      (%.15f %.15f %.15f)" % tuple(r) for r in skew)
    relations = [
        # (keyword, axis, kappa, translation, under the skew)
        ("xncs", [0, 0, 1], 120.0, [0.0, 0.0, 0.0], False),
        ("xncs", [1, -2, 0.5], 72.0, [3.0, -1.5, 2.0], False),
        ("ncsrelation", [0, 1, 0], 180.0, [1.0, 2.0, 3.0], True),
        ("xncs", [1, 1, 1], 90.0, [-4.0, 0.5, 7.0], True),
    ]
    script = ["ncs strict init"]
    for kw, n, kappa, t, skewed in relations[:2]:
        script.append("  %s axis (%g %g %g) %.6f translation=(%g %g %g) end" % ((kw,) + tuple(n) + (kappa,) + tuple(t)))
    script.append("end")
    script.append("display NXOP1 $ncs")
    script.append("ncs strict")
    script.append("  skew\n    matrix\n%s\n    translation=(%.6f %.6f %.6f)\n  end" % ((rows,) + tuple(s)))
    for kw, n, kappa, t, skewed in relations[2:]:
        script.append("  %s axis (%g %g %g) %.6f translation=(%g %g %g) end" % ((kw,) + tuple(n) + (kappa,) + tuple(t)))
    script.append("end")
    script.append("display NXOP2 $ncs")
    for k in range(1, 6):
        script.append(operator_lines(k))
    script.append("stop\n")
    log = o.run("\n".join(script))

    want = [(np.eye(3), np.zeros(3))]
    for kw, n, kappa, t, skewed in relations:
        r = axis_rotation(n, kappa)
        if skewed:
            m = skew @ r @ np.linalg.inv(skew)
            want.append((m, skew @ np.asarray(t) + s - m @ s))
        else:
            want.append((r, np.asarray(t, float)))
    for k, (m, t) in enumerate(want, start=1):
        v = sum((o.values(log, "OP%d_%d" % (k, i)) for i in (1, 2, 3)), [])
        if len(v) != 12:
            continue
        got = np.array(v).reshape(3, 4)
        o.close("operator %d rotation" % k, got[:, :3], m, 1e-9)
        o.close("operator %d translation" % k, got[:, 3], t, 1e-8)
    o.close("$NCS after the first statement", o.values(log, "NXOP1"), [3], 0)
    o.close("$NCS counts XNCS relations only", o.values(log, "NXOP2"), [4], 0)
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
