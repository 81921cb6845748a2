#!/usr/bin/env python3
"""What the tools refuse: each case runs one tool in a folder of its own on input it cannot
take, or with a folder (or a folder that does not exist) as the file to write.  Each refuses
in one line on standard error, naming the fault, with exit status 1, and leaves the folder as
it was: no temporary file, no output, an input rewritten in place unchanged.  The faults: a
binary file where text is read, a model without atoms, a cell whose edge does not fit the
CRYST1 columns, and coordinates, occupancies or B factors that are no finite number or do not
fit their PDB columns (x of -1000, NaN, B of 1000); and a disk that fills up as the output is
written (a map converted, small or larger than a pipe holds, reflections converted, a model
given its CRYST1 in place, the NMR set-up's count of its tables).  A model the tools accept is written whole, with the permissions
of any other file (an MTZ and a map converted, a CRYST1 given).  The tools' file module
itself: a number that is no finite number is refused its columns, and a text that cannot be
written leaves the file as it was.
"""
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
from pathlib import Path

try:
    import gemmi
    import numpy as np
except ImportError:  # the Debian interpreter carries gemmi
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from zeb_files import ColumnError, atom_columns, write_text  # noqa: E402
from zeb_mtz import write_amplitudes  # noqa: E402

check = Checks()


def with_field(lines, columns, text):
    """The PDB lines with the field of the first ATOM record replaced (right-justified)."""
    out, done = [], False
    for l in lines:
        if not done and l.startswith("ATOM"):
            a, b = columns
            l = l[:a] + text.rjust(b - a) + l[b:]
            done = True
        out.append(l)
    return "".join(out)


def text_map(n=2):
    """A map of zeb's own text form: grid n x n x n, the whole cell."""
    lines = ["", "       1 !NTITLE", " REMARKS a map of %d points" % n ** 3, "".join("%8d" % v for v in (n, 0, n - 1) * 3),
             "".join("%12.5E" % v for v in (10, 10, 10, 90, 90, 90)), "ZYX"]
    for s in range(n):
        values = ["%12.5E" % (s + 0.25 * i) for i in range(n * n)]
        lines += ["%8d" % s] + ["".join(values[i:i + 6]) for i in range(0, len(values), 6)]
    return "\n".join(lines) + "\n"


def inputs(root, folder):
    """The files every case may use."""
    pdb = open(root / "tests" / "data" / "pdb" / "pept.pdb").readlines()
    model = [l for l in pdb if l.startswith("ATOM")][:5]
    files = {
        "binary.inp": b"symmetry=(x,y,z)\n\xd0\xcf\x11\xe0\x00\x01",
        "empty.pdb": "REMARK   1 no atoms here\nEND\n",
        "model.pdb": "".join(model) + "END\n",
        "pept.pdb": "".join(pdb),
        "far.pdb": with_field(pdb, (30, 38), "-1000.00"),
        "nan.pdb": with_field(pdb, (30, 38), "nan"),
        "big_b.pdb": with_field(pdb, (60, 66), "1000.0"),
        "zeb.map": text_map(),
        "noe.tbl": "assign (resid 1 and name HA) (resid 2 and name HA) 3.0 1.2 0.0\n",
        "cdih.tbl": "",
        # 256 KB as CCP4, more than a pipe holds: the writer is still writing when the copy fails
        "large.map": text_map(40),
    }
    for name, content in files.items():
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(folder / name, mode) as f:
            f.write(content)
    hkl = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], dtype=float)
    ones = np.ones(len(hkl))
    for name, cell in (("data.mtz", (30, 40, 50, 90, 90, 90)), ("huge_cell.mtz", (123456, 40, 50, 90, 90, 90))):
        write_amplitudes(folder / name, gemmi.UnitCell(*cell), gemmi.SpaceGroup("P 1"), hkl, 100 * ones, ones,
                         np.arange(len(hkl)) % 2, "made")
    (folder / "out").mkdir()


# tool, its arguments, what the line on standard error says
CASES = [
    ("asymmetric_box.py", ["binary.inp"], "binary.inp is not a text file"),
    ("add_cryst1.py", ["data.mtz", "empty.pdb"], "empty.pdb holds no ATOM or HETATM records"),
    ("add_cryst1.py", ["data.mtz", "binary.inp"], "binary.inp is not a text file"),
    ("add_cryst1.py", ["huge_cell.mtz", "model.pdb"], "the cell edge a = 123456.000 does not fit 9 columns"),
    ("extended_chain.py", ["GAG", "out"], "out is a folder"),
    ("extended_chain.py", ["GAG", "no folder/chain.pdb"], "cannot write no folder/chain.pdb"),
    ("reflections_to_zeb.py", ["data.mtz", "out"], "out is a folder"),
    ("map_to_ccp4.py", ["zeb.map", "out"], "out is a folder"),
    ("prepare_examples.py", ["pept.pdb", "out"], "out is a folder"),
    ("prepare_examples.py", ["binary.inp", "prepared.pdb"], "binary.inp is not a text file"),
    ("prepare_examples.py", ["far.pdb", "prepared.pdb"], "x = -1000.000 does not fit 8 columns (-999.999 to 9999.999)"),
    ("prepare_examples.py", ["nan.pdb", "prepared.pdb"], "the coordinate x = nan is no finite number"),
    ("prepare_examples.py", ["big_b.pdb", "prepared.pdb"], "B = 1000.00 does not fit 6 columns (-99.99 to 999.99)"),
]
# The same on a disk that fills up after FULL bytes of a file (gemmi's writers do not report it).
FULL = 100
FULL_DISK = [
    ("map_to_ccp4.py", ["zeb.map", "zeb.ccp4"], "cannot write zeb.ccp4: File too large"),
    ("map_to_ccp4.py", ["large.map", "large.ccp4"], "cannot write large.ccp4: File too large"),
    ("reflections_to_zeb.py", ["data.mtz", "data.hkl"], "cannot write data.hkl: File too large"),
    ("add_cryst1.py", ["data.mtz", "pept.pdb"], "cannot write pept.pdb: File too large"),
    # the counts are written before zeb is run: it is never reached
    ("nmr_setup.py", ["--zeb", "zeb", "pept.pdb", "noe.tbl", "cdih.tbl", "--counts", "counts.inp"],
     "cannot write counts.inp: File too large"),
]


def snapshot(folder):
    """Every file below the folder with its content."""
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None for p in sorted(folder.rglob("*"))}


def file_size_limit(nbytes):
    """A preexec function under which a file grows no further than nbytes, as on a full disk
    (the write fails, the process goes on)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
    return apply


def run(root, folder, tool, args, fsize=None):
    return subprocess.run(["/usr/bin/python3", "-B", str(root / "tools" / tool)] + args, cwd=folder,
                          capture_output=True, text=True, timeout=300,
                          preexec_fn=file_size_limit(fsize) if fsize else None)


def module_refusals(folder):
    """zeb_files: columns refused to what is no finite number, and a text that cannot be encoded
    leaves the file it was to replace as it was, with no temporary beside it."""
    for xyz in ((float("nan"), 0, 0), (0, float("inf"), 0), (0, 0, -float("inf"))):
        try:
            atom_columns(xyz, 1.0, 0.0)
            check(False, "atom_columns(%s) is not refused" % (xyz,))
        except ColumnError as e:
            check("is no finite number" in str(e), "atom_columns(%s): %s" % (xyz, e))
    path = folder / "kept.txt"
    path.write_text("as it was\n")
    try:
        write_text(str(path), "a lone surrogate \udc80 cannot be written\n")
        check(False, "a text that cannot be encoded is written")
    except UnicodeEncodeError:
        pass
    check(sorted(p.name for p in folder.iterdir()) == ["kept.txt"] and path.read_text() == "as it was\n",
          "a text not written: the folder holds %s" % sorted(p.name for p in folder.iterdir()))


def large_map(root, folder):
    """A map far larger than a pipe holds goes through write_with whole: gemmi's writer keeps
    the interpreter's lock while it writes, so a copier that needs the lock waits for ever."""
    script = (
        "import sys, numpy as np, gemmi\n"
        "sys.path.insert(0, %r)\n"
        "from zeb_files import write_with\n"
        "m = gemmi.Ccp4Map()\n"
        "m.grid = gemmi.FloatGrid(np.arange(64 * 64 * 64, dtype=np.float32).reshape(64, 64, 64))\n"
        "m.grid.unit_cell.set(40, 40, 40, 90, 90, 90)\n"
        "m.update_ccp4_header()\n"
        "write_with('large.ccp4', m.write_ccp4_map)\n" % str(root / "tools"))
    try:
        r = subprocess.run(["/usr/bin/python3", "-B", "-c", script], cwd=folder, capture_output=True,
                           text=True, timeout=120)
    except subprocess.TimeoutExpired:
        check(False, "a 1 MB map through write_with: no end after 120 s")
        return
    check(r.returncode == 0, "a 1 MB map through write_with: %s" % r.stderr)
    if r.returncode == 0:
        grid = np.array(gemmi.read_ccp4_map(str(folder / "large.ccp4")).grid, copy=False)
        check(grid.shape == (64, 64, 64) and grid[63, 63, 63] == 64 ** 3 - 1 and grid[1, 2, 3] == 4096 + 128 + 3,
              "large.ccp4: shape %s" % (grid.shape,))


def main():
    _, root, work = oracle_args()
    shutil.rmtree(work, ignore_errors=True)
    template = work / "inputs"
    template.mkdir(parents=True)
    inputs(root, template)
    cases = [(tool, args, message, None) for tool, args, message in CASES]
    cases += [(tool, args, message, FULL) for tool, args, message in FULL_DISK]
    for k, (tool, args, message, fsize) in enumerate(cases):
        folder = work / ("case%02d" % k)
        shutil.copytree(template, folder)
        before = snapshot(folder)
        r = run(root, folder, tool, args, fsize)
        what = "%s %s%s" % (tool, " ".join(args), " on a full disk" if fsize else "")
        said = r.stderr.strip().splitlines()
        check(r.returncode == 1 and len(said) == 1 and message in said[0] and said[0].startswith(tool[:-3] + ": "),
              "%s: status %d, %r" % (what, r.returncode, r.stderr))
        after = snapshot(folder)
        check(after == before, "%s: the folder changed: %s" % (
            what, sorted(n for n in set(before) | set(after) if before.get(n, 0) != after.get(n, 0))))

    # What they accept is written whole under its name, readable as any other file.
    folder = work / "accepted"
    shutil.copytree(template, folder)
    mask = os.umask(0)
    os.umask(mask)
    for tool, args, made in (("map_to_ccp4.py", ["zeb.map", "zeb.ccp4"], "zeb.ccp4"),
                             ("reflections_to_zeb.py", ["data.mtz", "data.hkl"], "data.hkl"),
                             ("add_cryst1.py", ["data.mtz", "model.pdb"], "model.pdb")):
        r = run(root, folder, tool, args)
        check(r.returncode == 0, "%s: %s" % (tool, r.stderr))
        path = folder / made
        check(path.exists() and stat.S_IMODE(path.stat().st_mode) == 0o666 & ~mask,
              "%s: %s is not there with the permissions of a new file" % (tool, made))
    check(not [p for p in folder.iterdir() if p.name.endswith(".tmp")], "a temporary file is left")
    m = gemmi.read_ccp4_map(str(folder / "zeb.ccp4"))
    check(np.allclose(np.array(m.grid, copy=False)[:, :, 1], [[1, 1.5], [1.25, 1.75]]), "zeb.ccp4: values")
    model = (folder / "model.pdb").read_text().splitlines()
    check(model[0] == "CRYST1   30.000   40.000   50.000  90.00  90.00  90.00 P 1           1"
          and sum(l.startswith("ATOM") for l in model) == 5, "model.pdb: %s" % model[:2])

    folder = work / "module"
    folder.mkdir()
    module_refusals(folder)
    large_map(root, folder)
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
