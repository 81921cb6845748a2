#!/usr/bin/env python3
"""Torsion-angle dynamics against independent references.

The dynamics unit-test binary dumps, in-process (TorsionOracle.Dump):
  - the orientation routines on random and special quaternions: the matrices
    and the three products must equal scipy.spatial.transform.Rotation
    (scalar-last quaternions) to 1e-14, the first and second time derivatives
    of q the finite differences of q(t) along a rotation whose angular velocity
    and acceleration are given, to 1e-9, and the extracted quaternion
    Rotation.from_matrix up to its sign to 1e-13, with the sign rule of the
    extraction (the first component above the threshold is positive);
  - the bodies of small trees prepared from random atom velocities: mass,
    centre and inertia (numpy) to 1e-12, principal axes (numpy eigh) and the
    atoms' body-frame coordinates, the degrees of freedom (5 for a linear
    base), the atom velocities as the motion of the tree;
  - their accelerations for a random gradient with and without friction:
    THETADDOT, the base ALPHA and the acceleration of every body's centre
    must equal, to 1e-6 relative, those of a reference written here:
    positions as a function of the base pose and the torsion angles, the
    Jacobian by central differences, M = J^T m J, the velocity-dependent term
    from the second derivative along the motion, forces J^T f with
    f = -grad - gamma v;
  - a free rigid body after 100 steps, against scipy.integrate.solve_ivp of
    the free rotation (rtol 1e-12) to 1e-7 A.

Usage: test_torsion_md.py --zeb ZEB --root REPO --work DIR
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
    from scipy.spatial.transform import Rotation
    from scipy.integrate import solve_ivp
except ImportError:  # the Debian interpreter carries numpy and scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

failures = []


def check(tag, ok, detail=""):
    if not ok:
        failures.append("%s %s" % (tag, detail))


def mat(m):
    """A 3 x 3 matrix stored by columns."""
    return np.array(m, dtype=float).reshape(3, 3, order="F")


def rot_of(q):
    """scipy's rotation of a scalar-first quaternion."""
    return Rotation.from_quat([q[1], q[2], q[3], q[0]])


# ---- Orientation ----

def check_orientation(d):
    for k, c in enumerate(d["quat"]):
        R = rot_of(c["q"]).as_matrix()
        err = max(np.abs(mat(c["m"]) - R.T).max(), np.abs(mat(c["t"]) - R).max())
        check("q2rot/tq2rot %d" % k, err <= 1e-14, err)
        # q(t) along a rotation of angular velocity w and acceleration wd at t = 0.
        w, wd = np.array(c["w"]), np.array(c["wd"])
        q0 = np.array(c["q"])

        def q_at(t):
            r = Rotation.from_rotvec(w * t + 0.5 * wd * t * t) * rot_of(q0)
            x = r.as_quat()
            q = np.array([x[3], x[0], x[1], x[2]])
            return q if np.dot(q, q0) > 0 else -q

        h = 1e-3
        qs = [q_at(j * h) for j in (-2, -1, 0, 1, 2)]
        d1 = (qs[0] - 8 * qs[1] + 8 * qs[3] - qs[4]) / (12 * h)
        h = 1e-2
        qs = [q_at(j * h) for j in (-2, -1, 0, 1, 2)]
        d2 = (-qs[0] + 16 * qs[1] - 30 * qs[2] + 16 * qs[3] - qs[4]) / (12 * h * h)
        err = np.abs(np.array(c["qv"]) - d1).max()
        check("av2q %d" % k, err <= 1e-9, err)
        err = np.abs(np.array(c["qa"]) - d2).max()
        check("aa2q %d" % k, err <= 1e-9, err)
        err = np.abs(np.array(c["wback"]) - w).max()
        check("angular velocity from dq/dt %d" % k, err <= 1e-14, err)
    for k, c in enumerate(d["products"]):
        A, B = mat(c["a"]), mat(c["b"])
        err = max(np.abs(mat(c["c1"]) - A.T @ B).max(), np.abs(mat(c["c2"]) - A @ B).max(),
                  np.abs(mat(c["c3"]) - B @ A.T).max())
        check("rotmul %d" % k, err <= 1e-14, err)
    for k, c in enumerate(d["extract"]):
        M = mat(c["m"])
        x = Rotation.from_matrix(M.T).as_quat()
        want = np.array([x[3], x[0], x[1], x[2]])
        got = np.array(c["q"])
        check("extraction %d succeeds" % k, c["ok"])
        err = min(np.abs(got - want).max(), np.abs(got + want).max())
        check("extraction %d" % k, err <= 1e-13, (got, want))
        # The sign: the first of q0^2 .. q3^2 (from M) above 1e-4 gives a positive component.
        cand = [(1 + M[0, 0] + M[1, 1] + M[2, 2]) / 4, (1 + M[0, 0] - M[1, 1] - M[2, 2]) / 4,
                (1 - M[0, 0] + M[1, 1] - M[2, 2]) / 4, (1 - M[0, 0] - M[1, 1] + M[2, 2]) / 4]
        first = next(i for i, v in enumerate(cand) if abs(v) > 1e-4)
        check("extraction %d sign" % k, got[first] > 0, got)
    special = d["extract"][2]
    check("(-0.6, 0.8, 0, 0) gives (0.6, -0.8, 0, 0)", np.abs(np.array(special["q"]) - [0.6, -0.8, 0, 0]).max() < 1e-15,
          special["q"])
    check("q and -q give the same quaternion", np.abs(np.array(d["extract"][0]["q"]) -
                                                      np.array(d["extract"][1]["q"])).max() < 1e-15)


# ---- Bodies ----

def points(tree, b, prepared):
    """The weighted points (mass, position) of a body; with the auxiliary point of a two-atom base."""
    atoms = tree["atoms"]
    if not b["base"] and len(b["list"]) == 1:
        sel = [(int(b["e"]), b["we"]), (int(b["f"]), b["wf"])]
    else:
        sel = [(a, b["we"] if (not b["base"] and a == b["e"]) else 1.0) for a in map(int, b["list"])]
    pts = [(atoms[a - 1]["m"] * w, np.array(atoms[a - 1]["r"])) for a, w in sel]
    if prepared and b["base"] and len(sel) == 2:
        r1, r2 = pts[0][1], pts[1][1]
        dd = r2 - r1
        s = max(np.hypot(dd[1], dd[2]), 1e-4)
        pts.append((0.01, r1 + np.array([0.0, dd[2], -dd[1]]) / s))
    return pts


def inertia(pts, c):
    I = np.zeros((3, 3))
    for m, r in pts:
        x = r - c
        I += m * (np.dot(x, x) * np.eye(3) - np.outer(x, x))
    return I


def check_bodies(tree):
    name = tree["name"]
    ndof = 0
    for b in tree["bodies"]:
        tag = "%s body %d" % (name, b["g"])
        pts = points(tree, b, True)
        mass = sum(m for m, _ in pts)
        c = sum(m * r for m, r in pts) / mass
        mb = np.array(b["mbody_prepared"]).reshape(6, 6, order="F")
        check(tag + " mass", abs(mb[0, 0] - mass) <= 1e-12 * mass and mb[1, 1] == mb[0, 0] == mb[2, 2],
              (mb[0, 0], mass))
        check(tag + " centre", np.abs(np.array(b["centre"]) - c).max() <= 1e-12, (b["centre"], c))
        I = inertia(pts, c)
        I[np.abs(I) < 1e-4] = 0.0
        scale = np.abs(I).max()
        err = np.abs(mb[3:, 3:] - I).max()
        check(tag + " inertia", err <= 1e-12 * scale, err)
        vals = np.linalg.eigh(I)[0]
        R = rot_of(b["quat"]).as_matrix().T  # lab to body
        D = R @ I @ R.T
        err = max(np.abs(np.diag(D) - vals).max(), np.abs(D - np.diag(np.diag(D))).max())
        check(tag + " principal axes", err <= 1e-12 * scale, err)
        check(tag + " right-handed", abs(np.linalg.det(R) - 1) < 1e-12)
        moved = [int(b["e"])] if (not b["base"] and len(b["list"]) == 1) else list(map(int, b["list"]))
        if b["carries"]:
            moved.append(int(b["f"]))
        for a in moved:
            at = tree["atoms"][a - 1]
            err = np.abs(np.array(at["rel"]) - R @ (np.array(at["r"]) - np.array(b["centre"]))).max()
            check(tag + " body-frame atom %d" % a, err <= 1e-12, err)
        if b["base"]:
            ndof += 5 if vals[0] < 0.01 else 6
        else:
            ndof += 1
    check(name + " degrees of freedom", ndof == tree["ndof"], (ndof, tree["ndof"]))
    if name.startswith("two-atom base"):
        check(name + ": the base is linear", tree["ndof"] == 6, tree["ndof"])


# ---- Accelerations ----

def rodrigues(axis, angle):
    return Rotation.from_rotvec(axis * angle).as_matrix()


class Reference:
    """Positions of the atoms and body centres as a function of the base pose and the torsions."""

    def __init__(self, tree):
        self.tree = tree
        bodies = tree["bodies"]
        self.bodies = bodies
        index = {int(b["g"]): k for k, b in enumerate(bodies)}
        atoms = tree["atoms"]
        n = len(atoms)
        owner = [None] * n
        for k, b in enumerate(bodies):
            for a in map(int, b["list"]):
                owner[a - 1] = k
            if b["carries"]:
                owner[int(b["f"]) - 1] = k
        assert all(o is not None for o in owner), "an atom moves with no body"
        # Points: the atoms, then the body centres (massless).
        self.r0 = np.array([a["r"] for a in atoms] + [b["centre"] for b in bodies])
        self.mass = np.array([a["m"] for a in atoms] + [0.0] * len(bodies))
        point_owner = owner + list(range(len(bodies)))
        parent = [index[int(b["p"])] if not b["base"] else None for b in bodies]
        self.hinges = [k for k, b in enumerate(bodies) if not b["base"]]
        sub = {}
        for k in self.hinges:
            members = set()
            for p, o in enumerate(point_owner):
                j = o
                while j is not None and j != k:
                    j = parent[j]
                if j == k:
                    members.add(p)
            sub[k] = np.array(sorted(members))
        self.sub = sub
        self.base = next(k for k, b in enumerate(bodies) if b["base"])
        self.c0 = self.r0[n + self.base]
        self.natom = n

    def positions(self, s):
        x = self.r0.copy()
        for j, k in reversed(list(enumerate(self.hinges))):
            b = self.bodies[k]
            e = self.r0[int(b["e"]) - 1]
            axis = e - self.r0[int(b["o"]) - 1]
            axis /= np.linalg.norm(axis)
            idx = self.sub[k]
            x[idx] = (x[idx] - e) @ rodrigues(axis, s[6 + j]).T + e
        x = (x - self.c0) @ Rotation.from_rotvec(s[3:6]).as_matrix().T + self.c0 + s[0:3]
        return x.flatten()

    def velocities(self):
        b = self.bodies[self.base]
        u = list(b["vbody"]) + [self.bodies[k]["thetadot"] for k in self.hinges]
        return np.array(u)

    def accelerations(self):
        ns = 6 + len(self.hinges)
        h = 1e-3
        J = np.zeros((3 * len(self.r0), ns))
        for i in range(ns):
            e = np.zeros(ns)
            e[i] = h
            J[:, i] = (self.positions(-2 * e) - 8 * self.positions(-e) + 8 * self.positions(e) -
                       self.positions(2 * e)) / (12 * h)
        u = self.velocities()
        t = 1e-2
        xs = [self.positions(j * t * u) for j in (-2, -1, 0, 1, 2)]
        bias = (-xs[0] + 16 * xs[1] - 30 * xs[2] + 16 * xs[3] - xs[4]) / (12 * t * t)
        m3 = np.repeat(self.mass, 3)
        atoms = self.tree["atoms"]
        v = np.array([a["v"] for a in atoms]).flatten()
        grad = np.array([a["grad"] for a in atoms]).flatten()
        gamma = np.repeat([a["gamma"] for a in atoms], 3)
        f = np.concatenate([-grad - gamma * v, np.zeros(3 * len(self.bodies))])
        Ja = J[:3 * self.natom]
        vel_err = np.abs(Ja @ u - v).max()
        M = J.T @ (m3[:, None] * J)
        udot = np.linalg.solve(M, J.T @ (f - m3 * bias))
        centre_acc = (J @ udot + bias)[3 * self.natom:].reshape(-1, 3)
        return udot, centre_acc, vel_err


def check_accelerations(tree):
    name = tree["name"]
    bodies = tree["bodies"]
    base = next(b for b in bodies if b["base"])
    if len(base["list"]) == 2:
        return  # a two-atom base carries an auxiliary mass only in its mass block
    ref = Reference(tree)
    udot, centre_acc, vel_err = ref.accelerations()
    check(name + ": atom velocities are the motion of the tree", vel_err <= 1e-9, vel_err)
    got = np.array(base["alpha"] + [bodies[k]["thetaddot"] for k in ref.hinges])
    err = np.abs(got - udot).max() / np.abs(udot).max()
    check(name + ": base ALPHA and THETADDOT", err <= 1e-6, (err, got, udot))
    got = np.array([b["alpha"][:3] for b in bodies])
    err = np.abs(got - centre_acc).max() / np.abs(centre_acc).max()
    check(name + ": acceleration of every centre", err <= 1e-6, err)


# ---- A free rigid body ----

def check_rigid(d):
    start, end, T = d["rigid"]["start"], d["rigid"]["end"], d["rigid"]["time"]
    m = np.array([a["m"] for a in start["atoms"]])
    r = np.array([a["r"] for a in start["atoms"]])
    v = np.array([a["v"] for a in start["atoms"]])
    M = m.sum()
    c = (m[:, None] * r).sum(0) / M
    P = (m[:, None] * v).sum(0)
    x = r - c
    L = (m[:, None] * np.cross(x, v - P / M)).sum(0)
    I0 = sum(mi * (np.dot(xi, xi) * np.eye(3) - np.outer(xi, xi)) for mi, xi in zip(m, x))
    I0inv = np.linalg.inv(I0)

    def rhs(t, y):
        R = y.reshape(3, 3)
        w = R @ I0inv @ R.T @ L
        W = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])
        return (W @ R).flatten()

    sol = solve_ivp(rhs, (0.0, T), np.eye(3).flatten(), method="DOP853", rtol=1e-12, atol=1e-14)
    R = sol.y[:, -1].reshape(3, 3)
    want = c + P / M * T + x @ R.T
    got = np.array([a["r"] for a in end["atoms"]])
    err = np.abs(got - want).max()
    check("free rigid body after 100 steps", err <= 1e-7, err)
    moved = np.abs(want - r).max()
    check("the rigid body moved", moved > 0.1, moved)
    q = end["bodies"][0]["quat"]
    check("its quaternion stays of unit length", abs(np.dot(q, q) - 1) < 1e-14, np.dot(q, q))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    unit = Path(a.zeb).resolve().parent.parent / "tests" / "zeb_unit_dynamics"
    if not unit.exists():
        sys.exit("unit test binary not found: %s" % unit)
    os.makedirs(a.work, exist_ok=True)
    dump = Path(a.work) / "torsion.json"
    env = dict(os.environ, ZEB_TMD_DUMP=str(dump))
    run = subprocess.run([str(unit), "--gtest_filter=TorsionOracle.Dump"], env=env, capture_output=True, text=True)
    if run.returncode != 0 or not dump.exists():
        sys.exit("the dump failed:\n" + run.stdout[-3000:] + run.stderr[-3000:])
    d = json.loads(dump.read_text())
    check_orientation(d)
    for tree in d["trees"]:
        check_bodies(tree)
        check_accelerations(tree)
    check_rigid(d)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok: %d quaternions, %d trees, a free rigid body" % (len(d["quat"]), len(d["trees"])))


if __name__ == "__main__":
    main()
