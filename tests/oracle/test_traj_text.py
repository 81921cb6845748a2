#!/usr/bin/python3
"""Text trajectories decoded with Python's int(field, 16).

Two identical dynamics runs of the fixture protein write the same frames
once as unformatted records and once as text (default layout 12Z6, SCALe
10000, OFFSet 800), and WRITe TRAJectory writes the PDB coordinates in a
layout of its own (4(3Z7,1X) with SCALe 1000 and OFFSet 500).  Every field
must be the integer part of SCALe (x + OFFSet) in hexadecimal, right-justified
in its columns, each frame starting on a new line and every later frame after
a line holding CORD.
"""
import os
import sys

try:
    import numpy as np
    from scipy.io import FortranFile
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from traj_common import PROTEIN_HEAD, check, finish, run, setup  # noqa: E402


def read_text(path, widths):
    """Header values and the frames (lists of integers) of a text trajectory;
    widths: the columns of each field of one line of the layout (None: skipped)."""
    lines = open(path).read().split("\n")
    check("final newline", lines[-1] == "")
    lines = lines[:-1]
    k = next(i for i, l in enumerate(lines) if l.endswith(" !NTITLE"))
    h = k + 1 + int(lines[k][:8])
    head = lines[h]
    hdr, istart, nsavc, natom = head[1:5], int(head[6:13]), int(head[13:20]), int(head[27:34])
    delta = float(head[34:48])
    scale, offset, form = float(lines[h + 1][:14]), float(lines[h + 1][14:28]), lines[h + 1][28:38]
    free, i = [], h + 2
    while not free or len(free) < free[0] + 1:
        free += [int(lines[i][j:j + 7]) for j in range(0, len(lines[i]), 7)]
        i += 1
    check("header-word line", lines[i] == hdr, lines[i])
    i += 1
    frames, first = [], True
    while i < len(lines):
        if not first:
            check("frame header word", lines[i] == hdr, lines[i])
            i += 1
        count = 3 * (natom if first else free[0])
        vals = []
        while len(vals) < count:
            line, col = lines[i], 0
            for w in widths:
                if len(vals) == count or col >= len(line):
                    break
                field = line[col:col + abs(w)]
                col += abs(w)
                if w < 0:
                    check("blank columns", field.strip() == "", field)
                    continue
                check("field width", len(field) == w and field == field.rjust(w), repr(field))
                vals.append(int(field, 16))
            check("no trailing text", col >= len(line), repr(line[col:]))
            i += 1
        frames.append(vals)
        first = False
    return dict(hdr=hdr, istart=istart, nsavc=nsavc, natom=natom, delta=delta, scale=scale, offset=offset,
                form=form, free=free[1:]), frames


def main():
    zeb, work = setup()
    start = PROTEIN_HEAD + """set seed=77 end
do (vx = maxwell(300)) (all)
do (vy = maxwell(300)) (all)
do (vz = maxwell(300)) (all)
"""
    run(zeb, work, start + """dynamics cartesian nstep=24 nprint=0 timestep=0.001 nsavc=8 trajectory=d.dat
  csel=(resid 103) end
stop
""")
    run(zeb, work, start + """dynamics cartesian nstep=24 nprint=0 timestep=0.001 nsavc=8 trajectory=d.txt
  ascii=true csel=(resid 103) end
coor @protein.pdb
write trajectory output=w.txt ascii=true format="4(3Z7,1X)" scale=1000 offset=500 selection=(resid 101) end
stop
""")
    # The binary frames of the first run.
    f = FortranFile(os.path.join(work, "d.dat"), "r")
    f.read_record(np.uint8)
    f.read_record(np.uint8)
    natom = int(f.read_ints(np.int64)[0])
    free = f.read_ints(np.int64)
    binary = []
    for _ in range(3):
        binary.append(np.array([f.read_reals(np.float32) for _ in range(3)], dtype=np.float64))

    head, frames = read_text(os.path.join(work, "d.txt"), [6] * 12)
    check("header", (head["hdr"], head["istart"], head["nsavc"], head["natom"]) == ("CORD", 8, 8, natom), head)
    check("scaling", (head["scale"], head["offset"], head["form"]) == (10000.0, 800.0, "12Z6      "), head)
    check("free atoms", head["free"] == list(free), head["free"][:5])
    check("frames", [len(v) for v in frames] == [3 * natom] + [3 * len(free)] * 2, [len(v) for v in frames])
    for k, (vals, bx) in enumerate(zip(frames, binary)):
        x = np.array(vals, dtype=np.float64).reshape(-1, 3).T / head["scale"] - head["offset"]
        # Text keeps 1e-4 A, single precision about 1e-6 relative.
        err = np.max(np.abs(x - bx))
        check("frame %d against the binary run" % k, err <= 1.0e-4 + 2e-6 * np.max(np.abs(bx)), err)

    head, frames = read_text(os.path.join(work, "w.txt"), [7, 7, 7, -1] * 4)
    check("own layout", (head["scale"], head["offset"], head["form"].strip()) == (1000.0, 500.0, "4(3Z7,1X)"), head)
    check("own layout time step", head["delta"] == 20.4548, head["delta"])
    pdb = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])]
                    for l in open(os.path.join(work, "protein.pdb")) if l.startswith("ATOM")])
    want = np.trunc(1000.0 * (pdb + 500.0)).astype(np.int64).ravel()
    check("own layout values", frames and frames[0] == list(want),
          next(((i, v, w) for i, (v, w) in enumerate(zip(frames[0], want)) if v != w), None))
    finish("text trajectories decode with int(field, 16)")


if __name__ == "__main__":
    main()
