#!/usr/bin/python3
"""NCS restraint energy and gradient against numpy on the protease.

Groups: the two whole chains (set 1 chain A), the backbone of residues 1-20
of both chains with its own weight, and three glycine backbones of chain A
as a group of three sets.  numpy superimposes every set on set 1 (SVD with
a proper rotation, no weights), averages the superimposed copies and sums
w |f - A|^2; the gradient of atom (a, m) is 2 w U_m^T (f - A), the
superpositions and the average held fixed.  The listing's ROT_g_m_RMSD
symbols are the r.m.s. differences of those superpositions.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, gradient_lines, gradient_of, np  # noqa: E402


def superpose(target, moving):
    """U, the superimposed moving set and the r.m.s. difference."""
    ct, cm = target.mean(0), moving.mean(0)
    h = (moving - cm).T @ (target - ct)
    u, _, vt = np.linalg.svd(h)
    d = np.sign(np.linalg.det(vt.T @ u.T))
    rot = vt.T @ np.diag([1, 1, d]) @ u.T
    fitted = (rot @ (moving - cm).T).T + ct
    return rot, fitted, np.sqrt(((fitted - target) ** 2).sum(1).mean())


def ncs_group(xyz, sets, w, grad):
    ref = xyz[sets[0]]
    copies, rots, rms = [ref], [np.eye(3)], [0.0]
    for s in sets[1:]:
        rot, fitted, r = superpose(ref, xyz[s])
        copies.append(fitted)
        rots.append(rot)
        rms.append(r)
    avg = np.mean(copies, axis=0)
    e = 0.0
    for s, f, rot in zip(sets, copies, rots):
        d = f - avg
        e += w * (d ** 2).sum()
        grad[s] += 2 * w * (rot.T @ d.T).T
    return e, rms


def main():
    o = Oracle()
    xyz = o.xyz
    chain = {seg: [k for k, a in enumerate(o.atoms) if a[0] == seg] for seg in "AB"}
    backbone = {seg: [k for k in chain[seg] if int(o.atoms[k][1]) <= 20 and o.atoms[k][3] in ("N", "CA", "C", "O")]
                for seg in "AB"}
    gly = [[o.find("A", r, n) for n in ("N", "CA", "C", "O")] for r in (16, 27, 49)]
    groups = [
        ("(segid A)", "(segid B)", None, [chain["A"], chain["B"]], 300.0),
        ("(segid A and resid 1:20 and (name N or name CA or name C or name O))",
         "(segid B and resid 1:20 and (name N or name CA or name C or name O))", None,
         [backbone["A"], backbone["B"]], 45.0),
        tuple("(segid A and resid %d and (name N or name CA or name C or name O))" % r for r in (16, 27, 49))
        + ([gly[0], gly[1], gly[2]], 20.0),
    ]
    script = ["structure @1hpv.mtf end", "coor @main.pdb", "flags exclude * include ncs end",
              "set message=off end", "ncs restraints"]
    for g in groups:
        script.append("  group")
        for sel in g[:3]:
            if sel:
                script.append("    equivalence=%s" % sel)
        script.append("    weight=%.4f sigb=3.5\n  end" % g[4])
    script.append("  ?\nend")
    script.append("display RMS $rot_1_2_rmsd[E25.16] $rot_2_2_rmsd[E25.16] $rot_3_2_rmsd[E25.16] "
                  "$rot_3_3_rmsd[E25.16]")
    script.append("energy end\ndisplay TOTAL $ncs[E25.16]")
    probe = chain["A"][:4] + chain["B"][100:104] + backbone["B"][-3:] + gly[0][:2] + gly[2][2:]
    script.append(gradient_lines(probe))
    script.append("energy end\ndisplay AGAIN $ncs[E25.16]")
    script.append("stop\n")
    log = o.run("\n".join(script))

    grad = np.zeros_like(xyz)
    total = 0.0
    rms = []
    for g in groups:
        e, r = ncs_group(xyz, g[3], g[4], grad)
        total += e
        rms.append(r)
    o.close("energy", o.values(log, "TOTAL"), [total], 1e-9 * total)
    o.close("energy set, not accumulated", o.values(log, "AGAIN"), [total], 1e-9 * total)
    o.close("gradient", gradient_of(o, log, probe), grad[probe], 1e-7 * np.abs(grad[probe]).max())
    o.close("superposition r.m.s.", o.values(log, "RMS"), [rms[0][1], rms[1][1], rms[2][1], rms[2][2]], 1e-9)
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
