#!/usr/bin/python3
"""Planarity restraints against numpy on the protease.

The aromatic rings and a run of peptide planes of both chains (slightly
perturbed), a group that is far from planar, and an exactly planar group:
each group alone must give the weight times the smallest eigenvalue of its
moment matrix (numpy.linalg.eigh) and that eigenvector as its normal (up to
its sign); all groups together the sum, and the gradient 2 w (N.(r - c)) N
summed over the groups of each atom.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, gradient_lines, gradient_of, np  # noqa: E402

RING = ("CG", "CD1", "CD2", "CE1", "CE2", "CZ", "NE1", "CE3", "CZ2", "CZ3", "CH2", "OH")


def main():
    o = Oracle()
    rng = np.random.default_rng(5)
    xyz = o.write_moved("moved.pdb", o.xyz + rng.normal(scale=0.05, size=o.xyz.shape))

    groups = []  # (atom indices, weight)
    for seg in ("A", "B"):
        for res in (6, 42, 53, 59, 99):
            idx = [k for k, a in enumerate(o.atoms) if a[0] == seg and a[1] == str(res) and a[3] in RING]
            groups.append((idx, 100.0 + 10 * len(groups)))
        for res in range(30, 36):
            idx = [o.find(seg, res, "CA"), o.find(seg, res, "C"), o.find(seg, res, "O"),
                   o.find(seg, res + 1, "N"), o.find(seg, res + 1, "CA")]
            groups.append((idx, 300.0))
    groups.append(([o.find("A", r, "CA") for r in (10, 25, 40, 55, 70)], 2.5))
    groups.append(([o.find("B", r, "CA") for r in (10, 25, 40, 55)], 1.0))

    def plane(idx, w):
        p = xyz[idx]
        d = p - p.mean(0)
        val, vec = np.linalg.eigh(d.T @ d)
        return w * val[0], vec[:, 0], p.mean(0)

    script = ["structure @1hpv.mtf end", "coor @moved.pdb", "flags exclude * include plan end",
              "set message=off end"]
    for g, (idx, w) in enumerate(groups):
        script.append("rest plane init group sele=%s weight=%.4f end end" % (o.selection(idx), w))
        script.append("energy end")
        script.append("display P%d $plan[E25.16] $planx[E25.16] $plany[E25.16] $planz[E25.16]" % g)
    script.append("rest plane init")
    for idx, w in groups:
        script.append("  group sele=%s weight=%.4f end" % (o.selection(idx), w))
    script.append("end")
    script.append("energy end")
    script.append("display TOTAL $plan[E25.16] $number[E25.16]")
    probe = sorted({k for idx, _ in groups[:3] + groups[10:13] + groups[-2:] for k in idx})
    script.append(gradient_lines(probe))
    script.append("stop\n")
    log = o.run("\n".join(script))

    total = 0.0
    grad = np.zeros_like(xyz)
    for g, (idx, w) in enumerate(groups):
        e, n, c = plane(idx, w)
        total += e
        v = o.values(log, "P%d" % g)
        if len(v) != 4:
            continue
        o.close("group %d energy" % g, v[:1], [e], 1e-9 * max(1.0, e))
        got = np.array(v[1:])
        o.close("group %d normal" % g, got * np.sign(got @ n), n, 1e-7)
        dist = (xyz[idx] - c) @ n
        grad[idx] += 2 * w * dist[:, None] * n[None, :]
    v = o.values(log, "TOTAL")
    o.close("total energy", v[:1], [total], 1e-9 * total)
    o.close("$NUMBER", v[1:], [len(groups)], 0)
    o.close("gradient", gradient_of(o, log, probe), grad[probe], 1e-7)

    # An exactly planar group: zero, whatever its orientation.
    flat = o.xyz.copy()
    idx = groups[0][0]
    u, v1 = np.array([1.0, 2.0, -0.5]), np.array([0.3, -1.0, 0.8])
    flat[idx] = [10 + a * u + b * v1 for a, b in rng.normal(size=(len(idx), 2))]
    o.write_moved("flat.pdb", flat)
    log = o.run("\n".join(["structure @1hpv.mtf end", "coor @flat.pdb", "flags exclude * include plan end",
                           "set message=off end",
                           "rest plane group sele=%s end end" % o.selection(idx), "energy end",
                           "display FLAT $plan[E25.16]", "stop", ""]), "flat")
    o.close("planar group", o.values(log, "FLAT"), [0.0], 1e-3)
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
