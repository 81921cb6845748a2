#!/usr/bin/python3
"""Binary trajectories read record by record with scipy.io.FortranFile.

WRITe TRAJectory writes the fixture protein's coordinates (from its PDB
file) and two moved copies with a selection of 33 atoms; Cartesian dynamics
writes a trajectory of the atoms outside residue 102.  Every record must be
where the format puts it: the header word "CORD" with its 19 control words,
the title, the atom count, the free-atom list, and single-precision frames
(all atoms first, the free atoms afterwards).  The frames must equal the
coordinates numpy computes, and the last dynamics frame the coordinates zeb
writes at the end of the run.
"""
import os
import sys

try:
    import numpy as np
    from scipy.io import FortranFile
except ImportError:  # the Debian interpreter carries numpy and scipy
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from traj_common import PROTEIN_HEAD, check, finish, run, setup  # noqa: E402

AKMA = 0.04888821
HEADER = np.dtype([("hdr", "S4"), ("w", "<i8", (9,)), ("delta", "<f8"), ("w2", "<i8", (9,))])


def read_pdb(path):
    rows = []
    for raw in open(path):
        if raw.startswith(("ATOM", "HETATM")):
            rows.append((float(raw[30:38]), float(raw[38:46]), float(raw[46:54]), raw[22:26].strip()))
    return np.array([r[:3] for r in rows]), [r[3] for r in rows]


def read_trajectory(path):
    """(header, title lines, natom, free list or None, frames); frames are (3, n) float32 arrays."""
    f = FortranFile(path, "r")
    head = f.read_record(HEADER)[0]
    raw = f.read_record(np.uint8).tobytes()
    ntitle = int(np.frombuffer(raw[:8], "<i8")[0])
    check("title record length", len(raw) == 8 + 80 * ntitle, len(raw))
    title = [raw[8 + 80 * k:8 + 80 * (k + 1)].decode().rstrip() for k in range(ntitle)]
    natom = int(f.read_ints(np.int64)[0])
    nfixed = int(head["w"][8])
    free = f.read_ints(np.int64) if nfixed else None
    frames = []
    while True:
        try:
            xyz = [f.read_reals(np.float32) for _ in range(3)]
        except Exception:
            break
        frames.append(np.array(xyz))
    return head, title, natom, free, frames


def main():
    zeb, work = setup()
    script = PROTEIN_HEAD + """write trajectory output=w.dat selection=(resid 101 or resid 203) end
do (x = x + 0.5) (all)
write trajectory next end
do (y = y * 1.01) (all)
do (z = -z) (all)
write trajectory next end
coor @protein.pdb
set seed=1234 end
do (vx = maxwell(300)) (all)
do (vy = maxwell(300)) (all)
do (vz = maxwell(300)) (all)
fix selection=(resid 102) end
dynamics cartesian nstep=30 nprint=0 timestep=0.001 trajectory=d.dat nsavc=10
  csel=(not resid 102) end
write coordinates output=final.pdb end
stop
"""
    run(zeb, work, script)

    xyz, resid = read_pdb(os.path.join(work, "protein.pdb"))
    n = len(xyz)
    sel = np.array([k + 1 for k, r in enumerate(resid) if r in ("101", "203")])

    head, title, natom, free, frames = read_trajectory(os.path.join(work, "w.dat"))
    check("header word", head["hdr"] == b"CORD", head["hdr"])
    w = list(head["w"])
    check("control words", w[0] == 0 and w[1] == 1 and w[2] == 1 and w[3:8] == [0] * 5 and w[8] == n - len(sel), w)
    check("last words", list(head["w2"]) == [0] * 9, head["w2"])
    check("time step", head["delta"] == 20.45482949774598, head["delta"])
    check("title", any('FILENAME="w.dat"' in t for t in title), title)
    check("atom count", natom == n, natom)
    check("free atoms", np.array_equal(free, sel), free)
    check("frame count", len(frames) == 3, len(frames))
    if len(frames) == 3:
        want = [xyz.T.astype(np.float32)]
        moved = xyz[sel - 1].copy()
        moved[:, 0] += 0.5
        want.append(moved.T.astype(np.float32))
        moved = moved.copy()
        moved[:, 1] *= 1.01
        moved[:, 2] = -moved[:, 2]
        want.append(moved.T.astype(np.float32))
        for k in range(3):
            check("frame %d shape" % k, frames[k].shape == want[k].shape, frames[k].shape)
            if frames[k].shape == want[k].shape:
                err = np.max(np.abs(frames[k] - want[k]))
                check("frame %d values" % k, err <= 1e-5, err)

    head, title, natom, free, frames = read_trajectory(os.path.join(work, "d.dat"))
    csel = np.array([k + 1 for k, r in enumerate(resid) if r != "102"])
    w = list(head["w"])
    check("dynamics control words", w[1] == 10 and w[2] == 10 and w[8] == n - len(csel), w)
    check("dynamics time step", abs(head["delta"] - 0.001 / AKMA) < 1e-15, head["delta"])
    check("dynamics free atoms", np.array_equal(free, csel), free)
    check("dynamics frames", [f.shape for f in frames] == [(3, n), (3, len(csel)), (3, len(csel))],
          [f.shape for f in frames])
    final, _ = read_pdb(os.path.join(work, "final.pdb"))
    if len(frames) == 3:
        err = np.max(np.abs(frames[2] - final[csel - 1].T))
        check("last frame = final coordinates", err <= 6e-4, err)
        fixed = np.array([k for k, r in enumerate(resid) if r == "102"])
        err = np.max(np.abs(frames[0][:, fixed] - xyz[fixed].T))
        check("fixed atoms in the first frame", err <= 1e-5, err)
        moved = np.max(np.abs(frames[2] - frames[0][:, csel - 1]))
        check("free atoms moved", moved > 0.01, moved)

    finish("binary trajectories: all records as specified")


if __name__ == "__main__":
    main()
