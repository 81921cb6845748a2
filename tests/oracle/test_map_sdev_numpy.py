#!/usr/bin/python3
"""SDEV against a numpy sphere sum over the periodic cell and scipy.ndimage.convolve.

The map of the asymmetric unit (dumped by the unit binary, MapOracle.Dump) is
spread over the whole cell by every operator; at every point of the unit the
sum of v^2 (or (v - MEAN)^2) over the grid offsets within the radius (the
same extent and distance test on the grid) gives sqrt(S / (n - 1)), against
zeb's SDEV to 1e-5 relative; scipy.ndimage.convolve with the same spherical
footprint (mode="wrap") gives the same sums and counts.  Maps: the model
densities of 3al1 (P-1) and 1hpv (P6(1)) from PREDict MODE=REAL, and a
random map of a triclinic P1 cell with a mean and another radius.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from map_common import MapOracle, np  # noqa: E402

from scipy import ndimage  # noqa: E402

SCATTER = """  scatter ( name C* ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156
  scatter ( name N* ) 12.2126 0.0057 3.1322 9.8933 2.0125 28.9975 1.1663 0.5826 -11.529
  scatter ( name O* ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508
  scatter ( name S* ) 6.9053 1.4679 5.2034 22.2151 1.4379 0.2536 1.5863 56.172 0.8669
"""

PROTEIN = """set echo=off message=off end
topology @FFDIR:amber99sb-ildn.top end
parameter @FFDIR:amber99sb-ildn.par end
segment
  chain
    @FFDIR:amber99sb-ildn-chain.inp
    coordinates @PROT:{pdb}.pdb
  end
end
coordinates @PROT:{pdb}.pdb
do (b = 20) (all)
xray
  {cell}
  {sym}
{scatter}  mapresolution={res}
  asymmetric=( {asu} )
  declare name=rho domain=real end
  declare name=sd domain=real end
  predict mode=real to=rho atom=( not hydrogen ) end
  do (sd = sdev{opt}(rho)) (all)
  peak dump end
end
"""

RANDOM = """set seed=777 end
xray
  a=23.3 b=19.7 c=17.9 alpha=83 beta=101 gamma=112
  symmetry=(x,y,z)
  mapresolution=2.4
  asymmetric=( 0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1 )
  declare name=rho domain=real end
  declare name=sd domain=real end
  do (rho = 4*random() - 1) (all)
  do (sd = sdev{opt}(rho)) (all)
  peak dump end
end
"""

CASES = [
    ("3al1", 3.0, 0.0, PROTEIN.format(pdb="3al1", cell="a=20.544 b=20.859 c=26.055 alpha=101.16 beta=97.03 gamma=118.06",
                                       sym="symmetry=(x,y,z) symmetry=(-x,-y,-z)", scatter=SCATTER, res=2.5,
                                       asu="0 <= x < 1 and 0 <= y < 1 and 0 <= z <= 1/2", opt="")),
    ("1hpv", 3.0, 0.0, PROTEIN.format(pdb="1hpv", cell="a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120",
                                       sym="symmetry=(x,y,z) symmetry=(x-y,x,z+1/6) symmetry=(-y,x-y,z+1/3) "
                                           "symmetry=(-x,-y,z+1/2) symmetry=(-x+y,-x,z+2/3) symmetry=(y,-x+y,z+5/6)",
                                       scatter=SCATTER, res=4, asu="0 <= x < 1 and 0 <= y < 1 and 0 <= z < 1/6",
                                       opt="")),
    ("random", 3.0, 0.0, RANDOM.format(opt="")),
    ("random_mean", 2.2, 0.7, RANDOM.format(opt="[radius=2.2, mean=-0.7]")),
]


def offsets(d, r):
    """The grid offsets within r: the corner extent of the cube of half-edge r and the distance test."""
    n = d.n
    ext = []
    for x in (-r, r):
        for y in (-r, r):
            for z in (-r, r):
                f = d.o2f @ np.array([x, y, z])
                t = np.trunc(f * n).astype(np.int64)
                ext.append(np.where(f >= 0, t + 1, t - 1))
    ext = np.array(ext)
    lo, hi = ext.min(axis=0), ext.max(axis=0)
    grid = np.stack(np.meshgrid(*[np.arange(lo[k], hi[k] + 1) for k in range(3)], indexing="ij"), -1).reshape(-1, 3)
    xyz = (grid / n) @ d.f2o.T
    return grid[(xyz ** 2).sum(axis=1) <= r * r]


def main():
    o = MapOracle()
    for tag, r, mean, script in CASES:
        d = o.dump(tag, script, ["rho", "sd"])
        full = d.full_cell(d.maps["rho"].real)
        o.check("%s: the operators fill the cell" % tag, not np.isnan(full).any())
        dev2 = (full - mean) ** 2
        off = offsets(d, r)
        # the sums by shifting the periodic cell, [c, b, a]
        s = np.zeros_like(dev2)
        for da, db, dc in off:
            s += np.roll(dev2, shift=(-dc, -db, -da), axis=(0, 1, 2))
        pts = np.mod(d.abc[d.asu], d.n)
        at = (pts[:, 2], pts[:, 1], pts[:, 0])
        want = np.sqrt(s[at] / (len(off) - 1))
        o.close("%s: SDEV against the numpy sphere sum (%d points in the sphere)" % (tag, len(off)),
                d.maps["sd"][d.asu].real, want, 1e-5, floor=1e-6 * max(want.max(), 1e-30))
        # the same footprint through scipy
        hi = np.abs(off).max(axis=0)
        k = np.zeros(tuple(2 * hi[::-1] + 1))
        k[off[:, 2] + hi[2], off[:, 1] + hi[1], off[:, 0] + hi[0]] = 1.0
        conv = ndimage.convolve(dev2, k, mode="wrap")
        count = ndimage.convolve(np.ones_like(dev2), k, mode="wrap")
        o.close("%s: sums against scipy.ndimage.convolve" % tag, conv[at], s[at], 1e-9, floor=1e-12)
        o.check("%s: counts against scipy.ndimage.convolve" % tag, np.all(count == len(off)))
        o.close("%s: SDEV against scipy" % tag, d.maps["sd"][d.asu].real, np.sqrt(conv[at] / (count[at] - 1)), 1e-5,
                floor=1e-6 * max(want.max(), 1e-30))
        o.check("%s: a map with structure" % tag, want.std() > 1e-3 * want.mean())
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
