#!/usr/bin/env python3
"""tools/map_to_ccp4.py against gemmi: zeb makes the density of 3al1 in its P-1 cell (PREDict
MODE=REAL) and writes it as one cell with both faces (text and records), as the box around
one chain (records and text) and as a fractional box that starts below the origin (text);
the tool turns each into a CCP4 map, which gemmi reads.  Checked: the header's cell, grid
(NX NY NZ), start and extent are the box zeb wrote (one cell without the upper faces for
EXTEnd=UNIT); every value gemmi reads equals zeb's (the records, read by the oracles' own
reader, to single precision; the text forms to their five significant digits); the cell map,
expanded by gemmi over the unit cell, holds zeb's value at every point.  A file that is no
map is refused with exit status 1, and so is, in either form, a copy of zeb's file with what
READ MAP refuses: a cell edge 0 or NaN, an angle of 200 degrees, a cell without volume, a grid
of no points, a box without points, a value that is NaN or infinite or beyond single precision.
"""
import os
import struct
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
from oracle_common import Checks  # noqa: E402
from zeb_mapfile import read_map, records, run_zeb  # noqa: E402

CELL = (20.544, 20.859, 26.055, 101.16, 97.03, 118.06)
SCRIPT = """set echo=off end
topology @ZEBROOT:data/forcefield/amber99sb-ildn.top end
parameter @ZEBROOT:data/forcefield/amber99sb-ildn.par end
segment chain @ZEBROOT:data/forcefield/amber99sb-ildn-chain.inp coordinates @ZEBROOT:data/proteins/3al1.pdb end end
coordinates @ZEBROOT:data/proteins/3al1.pdb
do ( b = 15 ) ( all )
xray
  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g
  symmetry=(x,y,z) symmetry=(-x,-y,-z)
  asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z <= 1/2 )
  mapresolution=2
  @ZEBROOT:data/forcefield/amber99sb-ildn-scatter.inp
  declare name=rho domain=real end
  predict mode=real to=rho atom=( not hydrogen ) end
  write map from=rho output=unit.map extend=unit automatic-scale=false end
  write map from=rho output=unit.rec extend=unit automatic-scale=false formatted=false end
  write map from=rho output=mol.rec extend=molecule selection=( segid A ) formatted=false end
  write map from=rho output=mol.map extend=molecule selection=( segid A ) end
  write map from=rho output=frac.map extend=fractional xmin=-0.3 xmax=0.2 ymin=-0.1 ymax=0.6 zmin=0.4 zmax=1.3
    automatic-scale=false end
end
stop
""" % CELL

check = Checks()


def convert(tool, work, name):
    r = subprocess.run(["/usr/bin/python3", str(tool), str(work / name), str(work / (name + ".ccp4"))],
                       capture_output=True, text=True)
    check(r.returncode == 0, "%s: %s" % (name, r.stderr))
    return gemmi.read_ccp4_map(str(work / (name + ".ccp4")))


def box_of(m):
    """(start, extent, grid) from the CCP4 header, and the values [a, b, c] as gemmi reads them."""
    start = tuple(m.header_i32(w) for w in (5, 6, 7))
    ext = tuple(m.header_i32(w) for w in (1, 2, 3))
    grid = tuple(m.header_i32(w) for w in (8, 9, 10))
    return start, ext, grid, np.array(m.grid, copy=False)


def text_values(path):
    """The values of a text map [a, b, c], read by its 12-column fields."""
    lines = path.read_text().splitlines()
    k = 2 + int(lines[1].split()[0])
    g = [int(x) for x in lines[k].split()]
    ext = [g[2] - g[1] + 1, g[5] - g[4] + 1, g[8] - g[7] + 1]
    k += 3
    secs = []
    for _ in range(ext[2]):
        k += 1
        vals = []
        while len(vals) < ext[0] * ext[1]:
            line = lines[k]
            vals += [float(line[i:i + 12]) for i in range(0, len(line.rstrip()), 12)]
            k += 1
        secs.append(np.array(vals).reshape(ext[1], ext[0]))
    return (g[0], g[3], g[6]), (g[1], g[4], g[7]), np.transpose(np.array(secs), (2, 1, 0))


def main():
    root, work, _ = run_zeb(SCRIPT, "frac.map")
    tool = root / "tools" / "map_to_ccp4.py"
    maps = {name: convert(tool, work, name) for name in ("unit.map", "unit.rec", "mol.rec", "mol.map", "frac.map")}

    for name, m in maps.items():
        cell = m.grid.unit_cell
        check(np.allclose([cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma], CELL, atol=1e-3),
              "%s: cell %s" % (name, cell))
        check(m.grid.spacegroup.hm == "P 1", "%s: space group %s" % (name, m.grid.spacegroup.hm))
        if name.endswith(".rec"):
            n, lo, ref = read_map(str(work / name))
            tol = 1e-6
        else:
            n, lo, ref = text_values(work / name)
            tol = 1e-4
        ref = ref[:n[0], :n[1], :n[2]]   # one cell along an axis at most
        start, ext, grid, got = box_of(m)
        check(grid == tuple(n), "%s: grid %s, zeb %s" % (name, grid, tuple(n)))
        check(start == tuple(lo), "%s: start %s, zeb %s" % (name, start, tuple(lo)))
        check(ext == ref.shape, "%s: extent %s, zeb %s" % (name, ext, ref.shape))
        if got.shape == ref.shape:
            scale = np.abs(ref).max()
            check(np.abs(got - ref).max() <= tol * scale, "%s: values differ by %g of the largest"
                  % (name, np.abs(got - ref).max() / scale))
    # The cell map: one cell without its faces, the same values after gemmi's expansion.
    n, lo, cellvals = read_map(str(work / "unit.rec"))
    m = maps["unit.rec"]
    check(box_of(m)[1] == tuple(n), "unit.rec: extent %s, not one cell %s" % (box_of(m)[1], tuple(n)))
    m.setup(float("nan"))
    full = np.array(m.grid, copy=False)
    check(full.shape == tuple(n) and np.allclose(full, cellvals[:n[0], :n[1], :n[2]], rtol=0, atol=1e-6 * np.abs(cellvals).max()),
          "unit.rec: the expanded cell differs")
    (work / "not_a_map.txt").write_text("hello\n")
    r = subprocess.run(["/usr/bin/python3", str(tool), str(work / "not_a_map.txt"), str(work / "x.ccp4")],
                       capture_output=True, text=True)
    check(r.returncode == 1 and "map_to_ccp4:" in r.stderr and not (work / "x.ccp4").exists(),
          "a text file that is no map: status %d, %r" % (r.returncode, r.stderr))
    refusals(tool, work)
    return check.report()


def changed_records(src, dst, grid=None, cell=None, value=None):
    """A copy of a map in records with the grid record, the cell record or the first value changed."""
    rec = records(src)
    z = rec.index(b"ZYX")
    if grid is not None:
        rec[z - 2] = struct.pack("<9q", *grid)
    if cell is not None:
        rec[z - 1] = struct.pack("<6d", *cell)
    if value is not None:
        rec[z + 2] = struct.pack("<d", value) + rec[z + 2][8:]
    dst.write_bytes(b"".join(struct.pack("<i", len(r)) + r + struct.pack("<i", len(r)) for r in rec))


def changed_text(src, dst, grid=None, cell=None, value=None):
    """The same for a text map: the grid line, the cell line or the first value field."""
    lines = src.read_text().splitlines()
    k = 2 + int(lines[1].split()[0])
    if grid is not None:
        lines[k] = "".join("%8d" % v for v in grid)
    if cell is not None:
        lines[k + 1] = "".join("%12.5E" % v for v in cell)
    if value is not None:
        lines[k + 4] = "%12.5E" % value + lines[k + 4][12:]
    dst.write_text("\n".join(lines) + "\n")


def refusals(tool, work):
    g = struct.unpack("<9q", records(work / "unit.rec")[records(work / "unit.rec").index(b"ZYX") - 2])
    nan, inf = float("nan"), float("inf")
    cases = [
        ({"cell": (0,) + CELL[1:]}, "the unit cell edge A=0 is not a positive finite length"),
        ({"cell": (nan,) + CELL[1:]}, "the unit cell edge A=nan is not a positive finite length"),
        ({"cell": CELL[:4] + (200.0, CELL[5])}, "the unit cell angle BETA=200 is not between 0 and 180 degrees"),
        ({"cell": CELL[:3] + (10.0, 10.0, 170.0)}, "the unit cell has no volume"),
        ({"grid": (0,) + g[1:]}, "is no grid"),
        ({"grid": g[:2] + (g[1] - 1,) + g[3:]}, "holds no points"),
        ({"grid": g[:8] + (g[7] - 1,)}, "holds no points"),
        ({"value": nan}, "the value nan at grid point (0,0,0) is no finite number"),
        ({"value": -inf}, "the value -inf at grid point (0,0,0) is no finite number"),
        ({"value": 1e39}, "the value 1e+39 at grid point (0,0,0) is beyond single precision"),
    ]
    for change, message in cases:
        for form, write in (("rec", changed_records), ("map", changed_text)):
            src = work / ("unit." + form)
            bad = work / ("bad." + form)
            write(src, bad, **change)
            out = work / "bad.ccp4"
            if out.exists():
                out.unlink()
            r = subprocess.run(["/usr/bin/python3", str(tool), str(bad), str(out)], capture_output=True, text=True)
            check(r.returncode == 1 and message in r.stderr and not out.exists(),
                  "%s %s: status %d, %r" % (form, change, r.returncode, r.stderr))


if __name__ == "__main__":
    sys.exit(main())
