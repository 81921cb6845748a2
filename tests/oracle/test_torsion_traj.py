#!/usr/bin/python3
"""The trajectory of torsion-angle dynamics read record by record with
scipy.io.FortranFile (the reader of test_traj_binary.py).

The fixture protein runs 15 steps of DYNAmics TORSion with a frame every 5
steps of the atoms outside residue 102.  The same start is then run again in
three statements of 5 steps, each continuing from the stored state, and
WRITe TRAJectory records the coordinates after each of them.  The torsion
trajectory must carry the header of its run (the time step in the internal
unit, the first step and the interval NSAVC, the selected atoms) and frames
equal to those coordinates to 4-byte precision; its last frame must be the
coordinates zeb writes at the end.
"""
import os
import sys

try:
    import numpy as np
    from scipy.io import FortranFile  # noqa: F401
except ImportError:  # the Debian interpreter carries numpy and scipy
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_traj_binary import read_pdb, read_trajectory  # noqa: E402
from traj_common import PROTEIN_HEAD, check, finish, run, setup  # noqa: E402

AKMA = 0.04888821
START = """set seed=8642 end
do (vx = maxwell(300)) (all)
do (vy = maxwell(300)) (all)
do (vz = maxwell(300)) (all)
"""


def main():
    zeb, work = setup()
    script = PROTEIN_HEAD + "coordinates copy end\n" + START + """
dynamics torsion nstep=15 nprint=0 timestep=0.002 vscaling=true temperature=300
  trajectory=torsion.dat nsavc=5 cselection=(not resid 102) end
write coordinates output=final.pdb end
coordinates swap end
""" + START + """
dynamics torsion nstep=5 nprint=0 timestep=0.002 vscaling=true temperature=300 reassign=true end
write trajectory output=chunks.dat selection=(not resid 102) end
dynamics torsion nstep=5 nprint=0 timestep=0.002 vscaling=true temperature=300 cmremove=false end
write trajectory next end
dynamics torsion nstep=5 nprint=0 timestep=0.002 vscaling=true temperature=300 cmremove=false end
write trajectory next end
stop
"""
    run(zeb, work, script)
    xyz, resid = read_pdb(os.path.join(work, "protein.pdb"))
    n = len(xyz)
    csel = np.array([k + 1 for k, r in enumerate(resid) if r != "102"])

    head, title, natom, free, frames = read_trajectory(os.path.join(work, "torsion.dat"))
    check("header word", head["hdr"] == b"CORD", head["hdr"])
    w = list(head["w"])
    check("first step and interval", w[1] == 5 and w[2] == 5, w[:3])
    check("atoms left out", w[8] == n - len(csel), w[8])
    check("time step", abs(head["delta"] - 0.002 / AKMA) < 1e-15, head["delta"])
    check("atom count", natom == n, natom)
    check("selected atoms", free is not None and np.array_equal(free, csel), free)
    check("frame shapes", [f.shape for f in frames] == [(3, n), (3, len(csel)), (3, len(csel))],
          [f.shape for f in frames])

    _, _, _, _, want = read_trajectory(os.path.join(work, "chunks.dat"))
    if len(frames) == 3 and len(want) == 3:
        for k in range(3):
            ok = frames[k].shape == want[k].shape
            check("frame %d shape" % k, ok, (frames[k].shape, want[k].shape))
            if ok:
                err = np.max(np.abs(frames[k] - want[k]))
                check("frame %d = coordinates at step %d" % (k, 5 * (k + 1)), err <= 1e-5, err)
        final, _ = read_pdb(os.path.join(work, "final.pdb"))
        err = np.max(np.abs(frames[2] - final[csel - 1].T))
        check("last frame = final coordinates", err <= 6e-4, err)
        moved = np.max(np.abs(frames[2] - xyz[csel - 1].T))
        check("the atoms moved", moved > 0.01, moved)
    finish("torsion trajectory: header and frames as the coordinates at their steps")


if __name__ == "__main__":
    main()
