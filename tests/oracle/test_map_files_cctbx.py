#!/usr/bin/env python3
"""WRITe MAP against python3-cctbx and numpy, read back outside zeb.

Structure factors are simulated by cctbx from 1hpv in its P6(1) cell, 3al1
in P-1 and a small P2 model with an atom on the twofold; zeb reads them as
a reflection file, makes the map with DO (RHO = FT(FCALC)) and writes the
cell (EXTEnd=UNIT) in e/A^3 as records and as text, normalised as records,
and normalised as EZD.  One zeb process.  Checked:
- the records, read with scipy.io.FortranFile as int64 and float64 records,
  equal cctbx's fft_map(...).real_map_unpadded() (volume scaling) at every
  cell point to 1e-5 of max |rho|, the faces at NA, NB, NC repeating 0;
- the text form, re-read with numpy by its 12-column fields, holds the same
  values to their five significant digits;
- AVERAGE and SIGMA of the normalised file's trailer equal numpy's mean and
  standard deviation over the NA x NB x NC cell points to 1e-6 (relative to
  SIGMA; the P2 case, with its density on the twofold, pins the weight 1/m
  of special positions), and value x SIGMA + AVERAGE gives rho back to 1e-5;
- the EZD file, re-read by its published layout (CELL, ORIGIN, EXTENT,
  GRID, SCALE, MAP, values in free format, END), holds (rho - AVERAGE) /
  SIGMA at every point to its five decimals, with SCALE = 1 / SIGMA.
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import numpy as np
    import iotbx.pdb
    from cctbx import crystal, maptbx, xray
    from scipy.io import FortranFile
except ImportError:  # the Debian interpreter carries cctbx and scipy
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

# name, cell, space group, asymmetric unit, MAPResolution, d_min
CASES = [
    ("1hpv", (63.4, 63.4, 83.8, 90, 90, 120), "P 61", "0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6", 3.0, 3.0),
    ("3al1", (20.544, 20.859, 26.055, 101.16, 97.03, 118.06), "P -1",
     "0 <= x < 1 and 0 <= y < 1 and 0 <= z <= 1/2", 2.0, 2.0),
    ("p2", (21.0, 23.0, 25.0, 90, 104, 90), "P 1 2 1", "0 <= x < 1 and 0 <= y < 1 and 0 <= z <= 1/2", 2.0, 2.0),
]


def fail(msg):
    sys.exit("FAIL: " + msg)


def model(name, cell, sg, root):
    cs = crystal.symmetry(unit_cell=cell, space_group_symbol=sg)
    if name == "p2":
        sites = [("Fe", (0.0, 0.31, 0.0)), ("O", (0.12, 0.2, 0.33)), ("N", (0.41, 0.77, 0.18)),
                 ("C", (0.27, 0.52, 0.71)), ("S", (0.5, 0.05, 0.5))]
        scat = flex_scatterers(sites)
        xs = xray.structure(crystal_symmetry=cs, scatterers=scat)
    else:
        pdb = iotbx.pdb.input(file_name=str(root / "data" / "proteins" / (name + ".pdb")))
        xs = pdb.xray_structure_simple(crystal_symmetry=cs)
    return xs


def flex_scatterers(sites):
    from cctbx.array_family import flex
    s = flex.xray_scatterer()
    for el, site in sites:
        s.append(xray.scatterer(label=el, site=site, u=0.15, scattering_type=el))
    return s


def read_records(path):
    """The own format as records: int64 integers, float64 reals."""
    f = FortranFile(str(path), "r")
    title = f.read_record(np.uint8)
    ntitle = int(title[:8].view(np.int64)[0])
    if len(title) != 8 + 80 * ntitle:
        fail("%s: title record of %d bytes for %d lines" % (path, len(title), ntitle))
    grid = f.read_ints(np.int64)
    cell = f.read_reals(np.float64)
    mode = f.read_record("S3")[0]
    if mode != b"ZYX" or len(grid) != 9 or len(cell) != 6:
        fail("%s: header %r %r %r" % (path, grid, cell, mode))
    nx, ny, nz = grid[2] - grid[1] + 1, grid[5] - grid[4] + 1, grid[8] - grid[7] + 1
    secs = []
    for k in range(nz):
        if f.read_ints(np.int64)[0] != k:
            fail("%s: section number" % path)
        secs.append(f.read_reals(np.float64))
    if f.read_ints(np.int64)[0] != -9999:
        fail("%s: no -9999 before the trailer" % path)
    ave, sig = f.read_reals(np.float64)
    return grid, cell, np.array(secs).reshape(nz, ny, nx), ave, sig


def read_text(path):
    """The own format as text, by its fields: 9I8, 6E12.5, sections of 6E12.5."""
    lines = open(path).read().split("\n")
    n = int(lines[1][:8])
    i = 2 + max(n, 1)
    grid = [int(lines[i][8 * k:8 * k + 8]) for k in range(9)]
    cell = [float(lines[i + 1][12 * k:12 * k + 12]) for k in range(6)]
    if lines[i + 2] != "ZYX":
        fail("%s: mode line %r" % (path, lines[i + 2]))
    i += 3
    nx, ny, nz = grid[2] - grid[1] + 1, grid[5] - grid[4] + 1, grid[8] - grid[7] + 1
    secs = []
    for k in range(nz):
        if int(lines[i][:8]) != k:
            fail("%s: section line %r" % (path, lines[i]))
        i += 1
        want = nx * ny
        nl = (want + 5) // 6
        block = lines[i:i + nl]
        i += nl
        if any(len(l) != 72 for l in block[:-1]) or len(block[-1]) != 12 * (want - 6 * (nl - 1)):
            fail("%s: section %d is not laid out six values a line" % (path, k))
        text = "".join(block)
        secs.append(np.array([float(text[12 * j:12 * j + 12]) for j in range(want)]))
    if int(lines[i][:8]) != -9999:
        fail("%s: trailer %r" % (path, lines[i]))
    ave, sig = float(lines[i + 1][:12]), float(lines[i + 1][13:25])
    return grid, cell, np.array(secs).reshape(nz, ny, nx), ave, sig


def read_ezd(path):
    lines = open(path).read().split("\n")
    if lines[0] != "EZD_MAP" or lines[6] != "MAP" or lines[-2] != "END":
        fail("%s: not an EZD file" % path)
    head = {l.split()[0]: l.split()[1:] for l in lines[1:6]}
    origin = [int(v) for v in head["ORIGIN"]]
    extent = [int(v) for v in head["EXTENT"]]
    grid = [int(v) for v in head["GRID"]]
    scale = float(head["SCALE"][0])
    body = lines[7:-2]
    vals = np.array([float(v) for l in body for v in l.split()])
    if any(len(l.split()) != 7 for l in body[:-1]):
        fail("%s: not seven values a line" % path)
    return origin, extent, grid, scale, vals.reshape(extent[2], extent[1], extent[0]), lines[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    root = Path(a.root).resolve()

    script = ["set echo=off end"]
    models = []
    for g, (name, cell, sg, asu, mapres, dmin) in enumerate(CASES):
        xs = model(name, cell, sg, root)
        fc = xs.structure_factors(d_min=dmin, algorithm="direct").f_calc()
        models.append(fc)
        lines = [" NREFlection=%d" % fc.size(), " ANOMalous=FALSe",
                 " DECLare NAME=FCALC DOMAin=RECIprocal TYPE=COMP END"]
        for (h, k, l), f in zip(fc.indices(), fc.data()):
            lines.append(" INDE %d %d %d FCALC= %.6f %.6f" % (h, k, l, abs(f), np.degrees(np.angle(f))))
        (work / ("%s.hkl" % name)).write_text("\n".join(lines) + "\n")
        script += ["xray reset end", "xray", "  a=%g b=%g c=%g alpha=%g beta=%g gamma=%g" % cell,
                   "  symmetry=reset"]
        ops = sorted(xs.space_group().all_ops(), key=lambda o: o.as_xyz() != "x,y,z")
        script += ["  symmetry=(%s)" % op.as_xyz() for op in ops]
        script += ["  mapresolution=%g" % mapres, "  asymmetric=( %s )" % asu,
                   "  reflection @%s.hkl end" % name, "  declare name=rho domain=real end",
                   "  do (rho = ft(fcalc)) (all)",
                   "  write map from=rho output=%s_abs.bin extend=unit automatic-scale=false formatted=false end"
                   % name,
                   "  write map from=rho output=%s_abs.map extend=unit automatic-scale=false end" % name,
                   "  write map from=rho output=%s_sc.bin extend=unit formatted=false end" % name,
                   "  write map from=rho output=%s.ezd extend=unit type=ezd end" % name,
                   "end"]
    script += ["stop"]
    (work / "maps.inp").write_text("\n".join(script) + "\n")
    run = subprocess.run([str(Path(a.zeb).resolve())], stdin=open(work / "maps.inp"), capture_output=True,
                         text=True, cwd=str(work))
    (work / "maps.log").write_text(run.stdout)
    if run.returncode != 0:
        print(run.stdout[-4000:], run.stderr[-2000:])
        fail("zeb failed")
    grids = [tuple(int(v) for v in m) for m in
             re.findall(r"XMAPASU: using grid \[\s*(\d+),\s*(\d+),\s*(\d+)\]", run.stdout)]
    if len(grids) != len(CASES):
        fail("one grid line per case expected, got %d" % len(grids))

    for g, (name, cell, sg, asu, mapres, dmin) in enumerate(CASES):
        n = grids[g]
        fc = models[g]
        gridding = maptbx.crystal_gridding(unit_cell=fc.unit_cell(), space_group_info=fc.space_group_info(),
                                           pre_determined_n_real=n)
        fm = fc.fft_map(crystal_gridding=gridding)
        fm.apply_volume_scaling()
        ref = fm.real_map_unpadded().as_numpy_array().transpose(2, 1, 0)  # c, b, a
        top = np.abs(ref).max()

        grid, rcell, rec, ave0, sig0 = read_records(work / ("%s_abs.bin" % name))
        if list(grid) != [n[0], 0, n[0], n[1], 0, n[1], n[2], 0, n[2]] or (ave0, sig0) != (0.0, 1.0):
            fail("%s: records header %r trailer %r %r" % (name, grid, ave0, sig0))
        if np.abs(rcell - np.array(cell)).max() > 1e-12:
            fail("%s: cell %r" % (name, rcell))
        cellpts = rec[:n[2], :n[1], :n[0]]
        err = np.abs(cellpts - ref).max()
        if err > 1e-5 * top:
            fail("%s: the cell differs from fft_map by %g (max |rho| %g)" % (name, err, top))
        faces = max(np.abs(rec[n[2]] - rec[0]).max(), np.abs(rec[:, n[1]] - rec[:, 0]).max(),
                    np.abs(rec[:, :, n[0]] - rec[:, :, 0]).max())
        if faces != 0.0:
            fail("%s: the faces at NA, NB, NC do not repeat 0 (%g)" % (name, faces))

        tgrid, tcell, txt, tave, tsig = read_text(work / ("%s_abs.map" % name))
        if tgrid != list(grid) or (tave, tsig) != (0.0, 1.0):
            fail("%s: text header %r" % (name, tgrid))
        # half a unit of the fifth digit of 0.ddddd E+ee
        mag = np.where(rec == 0, 0.0, 10.0 ** (np.floor(np.log10(np.abs(np.where(rec == 0, 1, rec)))) + 1))
        rel = np.abs(txt - rec) - 0.500001e-5 * mag
        if rel.max() > 0:
            fail("%s: text value off its record beyond five digits (%g)" % (name, rel.max()))

        ave, sig = cellpts.mean(), cellpts.std()
        _, _, sc, zave, zsig = read_records(work / ("%s_sc.bin" % name))
        if abs(zave - ave) > 1e-6 * sig or abs(zsig - sig) > 1e-6 * sig:
            fail("%s: AVERAGE %.10g SIGMA %.10g, numpy over the cell %.10g %.10g" % (name, zave, zsig, ave, sig))
        back = np.abs(sc * zsig + zave - rec).max()
        if back > 1e-5 * top:
            fail("%s: normalised values x SIGMA + AVERAGE off rho by %g" % (name, back))

        origin, extent, egrid, scale, ezd, cline = read_ezd(work / ("%s.ezd" % name))
        if origin != [0, 0, 0] or extent != [n[0] + 1, n[1] + 1, n[2] + 1] or tuple(egrid) != n:
            fail("%s: EZD header %r %r %r" % (name, origin, extent, egrid))
        if cline != "CELL " + "".join("%10.5f" % v for v in cell):
            fail("%s: EZD %r" % (name, cline))
        if abs(scale - 1 / zsig) > 5e-6:
            fail("%s: EZD SCALE %g, 1/SIGMA %g" % (name, scale, 1 / zsig))
        want = (rec - zave) / zsig  # held in single precision before its five decimals
        eerr = (np.abs(ezd - want) - 1.2e-7 * np.abs(want)).max()
        if eerr > 5.0e-6:
            fail("%s: EZD value off (rho - AVERAGE) / SIGMA by %g" % (name, eerr))
        print("%s: %d x %d x %d cell points agree (max |rho| %.4g, AVERAGE %.4g, SIGMA %.4g)"
              % (name, n[0], n[1], n[2], top, zave, zsig))


if __name__ == "__main__":
    main()
