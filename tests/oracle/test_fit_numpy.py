#!/usr/bin/python3
"""COORdinate FIT, ORIEnt, RGYR and RMS against numpy.

The coordinates of a real protein (1hpv) are the main set; a rotated,
translated and perturbed copy is the comparison set.  FIT must give the
rotation, translation and r.m.s. difference of a weighted SVD superposition
(unweighted, mass-weighted and on a subset) to 1e-8; ORIEnt the
eigenvectors of the second-moment matrix under its sign rules; RGYR and RMS
the values numpy computes from the same coordinates.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

try:
    import numpy as np
except ImportError:  # the Debian interpreter carries numpy
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

FAILURES = []
TOL = 1e-8


def close(tag, got, want, tol=TOL):
    got, want = np.asarray(got, float), np.asarray(want, float)
    err = np.max(np.abs(got - want)) if got.size else 0.0
    if not (got.shape == want.shape and err <= tol):
        FAILURES.append("%s: max difference %.3g\n got  %s\n want %s" % (tag, err, got, want))


def read_pdb(path):
    rows = []
    for raw in open(path, encoding="latin-1"):
        if raw.startswith(("ATOM", "HETATM")):
            rows.append((float(raw[30:38]), float(raw[38:46]), float(raw[46:54])))
    return np.array(rows)


def masses(mtf):
    out = []
    for line in open(mtf):
        m = re.match(r"^(\d+) '.*' (\S+) (\S+)$", line.strip())
        if m and line[0].isdigit() and "'" in line:
            out.append(float(m.group(3)))
    return np.array(out)


def write_moved(src, dst, coords):
    with open(src, encoding="latin-1") as fh, open(dst, "w") as out:
        k = 0
        for raw in fh:
            if raw.startswith(("ATOM", "HETATM")):
                x, y, z = coords[k]
                raw = raw[:30] + "%8.3f%8.3f%8.3f" % (x, y, z) + raw[54:]
                k += 1
            out.write(raw)


def kabsch(target, moving, w):
    """Weighted superposition of moving onto target: R, T, rms."""
    W = w.sum()
    ca = (w[:, None] * target).sum(0) / W
    cb = (w[:, None] * moving).sum(0) / W
    h = ((moving - cb) * w[:, None]).T @ (target - ca)
    u, s, vt = np.linalg.svd(h)
    d = np.sign(np.linalg.det(vt.T @ u.T))
    r = vt.T @ np.diag([1, 1, d]) @ u.T
    moved = (r @ (moving - cb).T).T + ca
    rms = np.sqrt((w * ((moved - target) ** 2).sum(1)).sum() / W)
    return r, ca - r @ cb, rms


def orient(p, w):
    c = (w[:, None] * p).sum(0) / w.sum()
    q = p - c
    m = (w[:, None] * q).T @ q
    val, vec = np.linalg.eigh(m)
    e1, e2, e3 = vec[:, 2].copy(), vec[:, 1].copy(), vec[:, 0].copy()
    if e1[0] < 0:
        e1 = -e1
    if e2[1] < 0:
        e2 = -e2
    if e3[2] < 0:
        e3 = -e3
    if np.linalg.det(np.column_stack([e1, e2, e3])) < 0:
        e3 = -e3
    rot = np.vstack([e1, e2, e3])
    return rot, -rot @ c


def values(log, tag):
    for line in log.split("\n"):
        if line.startswith(tag + " "):
            return [float(v) for v in line.split()[1:]]
    FAILURES.append("no line %r in the log" % tag)
    return []


ROT = " ".join("$ROT_%d_%d[E25.16]" % (i, j) for i in (1, 2, 3) for j in (1, 2, 3))
TRANS = "$X[E25.16] $Y[E25.16] $Z[E25.16]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    zeb = os.path.abspath(a.zeb)
    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    os.makedirs(a.work)
    data = os.path.join(a.root, "tests", "data")
    shutil.copy(os.path.join(data, "pdb", "1hpv.pdb"), os.path.join(a.work, "main.pdb"))
    shutil.copy(os.path.join(data, "coor", "1hpv.mtf"), a.work)

    main_xyz = read_pdb(os.path.join(a.work, "main.pdb"))
    mass = masses(os.path.join(a.work, "1hpv.mtf"))
    assert len(mass) == len(main_xyz)
    rng = np.random.default_rng(11)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    comp = (q @ main_xyz.T).T + np.array([12.5, -30.25, 7.0]) + rng.normal(scale=0.3, size=main_xyz.shape)
    write_moved(os.path.join(a.work, "main.pdb"), os.path.join(a.work, "comp.pdb"), comp)
    comp = read_pdb(os.path.join(a.work, "comp.pdb"))
    ca = np.array([k for k, l in enumerate(l for l in open(os.path.join(a.work, "main.pdb"))
                                          if l.startswith(("ATOM", "HETATM"))) if l[12:16] == " CA "])

    script = """structure @1hpv.mtf end
coor disp=comp @comp.pdb
coor @main.pdb
coor fit end
display FIT1R %(R)s
display FIT1T %(T)s $RMSD[E25.16]
coor @main.pdb
coor fit mass=true end
display FIT2R %(R)s
display FIT2T %(T)s $RMSD[E25.16]
coor @main.pdb
coor sele=(name CA) fit end
display FIT3R %(R)s
display FIT3T %(T)s $RMSD[E25.16]
coor @main.pdb
coor rms end
display RMS1 $RMS[E25.16]
coor rms mass=true end
display RMS2 $RMS[E25.16]
coor orient end
display ORI1R %(R)s
display ORI1T %(T)s
coor @main.pdb
coor orient mass=true end
display ORI2R %(R)s
display ORI2T %(T)s
coor @main.pdb
coor rgyr end
display RG1 $RG[E25.16] $XCM[E25.16] $YCM[E25.16] $ZCM[E25.16]
coor rgyr mass=true factor=1.5 end
display RG2 $RG[E25.16] $XCM[E25.16] $YCM[E25.16] $ZCM[E25.16]
stop
""" % {"R": ROT, "T": TRANS}
    with open(os.path.join(a.work, "run.inp"), "w") as fh:
        fh.write(script)
    with open(os.path.join(a.work, "run.inp"), "rb") as fin:
        p = subprocess.run([zeb], stdin=fin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=a.work,
                           timeout=600)
    log = p.stdout.decode("latin-1")
    with open(os.path.join(a.work, "run.log"), "w", encoding="latin-1") as fh:
        fh.write(log)
    if p.returncode != 0:
        FAILURES.append("zeb exit status %d" % p.returncode)
    if "-ERR" in log or "error encountered" in log:
        FAILURES.append("errors in %s/run.log" % a.work)

    ones = np.ones(len(main_xyz))
    for tag, sel, w in (("FIT1", slice(None), ones), ("FIT2", slice(None), mass), ("FIT3", ca, ones[ca])):
        r, t, rms = kabsch(comp[sel], main_xyz[sel], w)
        v = values(log, tag + "R") + values(log, tag + "T")
        close(tag + " rotation", np.array(v[:9]).reshape(-1, 3), r)
        close(tag + " translation", v[9:12], t)
        close(tag + " rms", v[12:], [rms])
    d2 = ((main_xyz - comp) ** 2).sum(1)
    close("RMS1", values(log, "RMS1"), [np.sqrt(d2.mean())])
    close("RMS2", values(log, "RMS2"), [np.sqrt((mass * d2).sum() / mass.sum())])
    for tag, w in (("ORI1", ones), ("ORI2", mass)):
        rot, t = orient(main_xyz, w)
        v = values(log, tag + "R") + values(log, tag + "T")
        close(tag + " rotation", np.array(v[:9]).reshape(-1, 3), rot)
        close(tag + " translation", v[9:], t)
    for tag, w in (("RG1", ones), ("RG2", mass - 1.5)):
        c = (w[:, None] * main_xyz).sum(0) / w.sum()
        s = (w * ((main_xyz - c) ** 2).sum(1)).sum() / w.sum()
        close(tag, values(log, tag), [np.sign(s) * np.sqrt(abs(s)), c[0], c[1], c[2]])

    for f in FAILURES:
        print("FAIL:", f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
