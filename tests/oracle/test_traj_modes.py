#!/usr/bin/python3
"""MODEs frequencies, vectors, means and counts against numpy.

A run of the fixture protein writes 600 frames; MODEs analyses two groups
(four C-alpha atoms; the side chain of one residue) at 300 K with the
frequencies in ps^-1.  numpy reads the same frames with scipy.io.FortranFile,
forms each group's covariance C about the mean, the mass-weighted force
constants kT C^-1 / sqrt(m_k m_l) and their eigenvalues.  The frequencies
sqrt(lambda) / 0.04888821 of the lowest positive ones must be numpy's values
rounded to the eight digits that the (1X,E14.8) field keeps (closer than
1e-8 relative wherever the field can show it; a value within 1e-9 relative
of a rounding boundary may round either way); the vectors, divided by
sqrt(m) in the file, must be numpy's up to sign, the means within 1e-6 A.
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

AKMA = 0.04888821
KB = 0.001987191


def atoms_of(mtf):
    rows = []
    for line in open(mtf):
        parts = line.split()
        if len(parts) == 8 and parts[0].isdigit() and parts[1].startswith("'"):
            rows.append(dict(segid=parts[1].strip("'"), resid=parts[2].strip("'"), name=parts[4].strip("'"),
                             mass=float(parts[7])))
    return rows


def numbers(path):
    return [float(l) for l in open(path).read().split("\n") if l.strip()]


def main():
    zeb, work = setup()
    script = PROTEIN_HEAD + """set seed=31 end
do (vx = maxwell(300)) (all)
do (vy = maxwell(300)) (all)
do (vz = maxwell(300)) (all)
dynamics cartesian nstep=1200 nprint=0 timestep=0.0005 vscaling=true temperature=300
  trajectory=t.dat nsavc=2 end
modes input=t.dat
  group=(segid A and name CA and resid 103:106) nmodes=5
  group=(segid B and resid 210 and not (name N or name CA or name C or name O or name H or name HA)) nmodes=40
  temperature=300 fqunit=ps
  foutput=f.txt eoutput=e.txt coutput=c.txt moutput=m.txt
end
stop
"""
    run(zeb, work, script, no_warnings=True)

    atoms = atoms_of(os.path.join(work, "protein.mtf"))
    mass = np.array([r["mass"] for r in atoms])
    heavy = {"N", "CA", "C", "O", "H", "HA"}
    groups = [
        [k for k, r in enumerate(atoms) if r["segid"] == "A" and r["name"] == "CA" and 103 <= int(r["resid"]) <= 106],
        [k for k, r in enumerate(atoms) if r["segid"] == "B" and r["resid"] == "210" and r["name"] not in heavy],
    ]
    nmod = [5, 40]
    f = FortranFile(os.path.join(work, "t.dat"), "r")
    f.read_record(np.uint8)
    f.read_record(np.uint8)
    natom = int(f.read_ints(np.int64)[0])
    frames = []
    while True:
        try:
            frames.append(np.array([f.read_reals(np.float32) for _ in range(3)], dtype=np.float64).T)
        except Exception:
            break
    frames = np.array(frames)  # (frame, atom, xyz)
    check("frames", frames.shape == (600, natom, 3), frames.shape)

    freq, vec, means, counts = (numbers(os.path.join(work, n)) for n in ("f.txt", "e.txt", "c.txt", "m.txt"))
    fi = vi = ci = 0
    for g, idx in enumerate(groups):
        sub = frames[:, idx, :].reshape(len(frames), -1)
        mean = sub.mean(0)
        cov = (sub - mean).T @ (sub - mean) / len(frames)
        rm = np.sqrt(np.repeat(mass[idx], 3))
        force = KB * 300.0 * np.linalg.inv(cov) / np.outer(rm, rm)
        lam, v = np.linalg.eigh(force)
        pos = lam > 0
        first = int(np.argmax(pos)) if pos.any() else len(lam)
        take = min(nmod[g], len(lam) - first)
        want = np.sqrt(lam[first:first + take]) / AKMA
        got = np.array(freq[fi:fi + take])
        fi += take
        # Half a unit of the eighth digit of 0.dddddddd E+ee.
        half = 0.5 * 10.0 ** (np.floor(np.log10(want)) + 1 - 8)
        bad = [(x, y) for x, y in zip(got, want) if abs(x - y) > half[list(want).index(y)] + 1e-9 * y]
        check("group %d frequencies" % (g + 1), len(got) == take and not bad, bad[:3])
        n3 = len(lam)
        for k in range(take):
            e = np.array(vec[vi:vi + n3]) * rm  # back to the unit eigenvector
            vi += n3
            dot = abs(float(e @ v[:, first + k]))
            check("group %d vector %d" % (g + 1, k + 1), abs(dot - 1.0) <= 1e-6, dot)
        got_mean = np.array(means[ci:ci + n3])
        ci += n3
        check("group %d means" % (g + 1), np.max(np.abs(got_mean - mean)) <= 1e-6, np.max(np.abs(got_mean - mean)))
    check("all frequencies used", fi == len(freq), (fi, len(freq)))
    check("all vectors used", vi == len(vec), (vi, len(vec)))
    check("mode counts", counts == [5.0, 40.0], counts)
    finish("MODEs agrees with numpy")


if __name__ == "__main__":
    main()
