// SDEV: the local standard deviation of a map expression within a sphere, the sphere reaching past the brick through the symmetry.
#pragma once

// Usual usage: the map evaluator calls xmdosdev for the item SDEV[RADIus=r, MEAN=m];
// the steps are public for their tests:
//   SphereExtent e = sphfrac(r, dxcryst().ORTHTOFRAC, na, nb, nc);
//   SdevBox box = sdev_box(brick, e);
//   HeapArray<float> work(box.size());
//   xmsdevex(values, blk, brick, box, work.span(), rhomask, nsym, symmop);   // -9999: no value
//   xmdosdev2(r, mean, e, box, work.span(), blk, fractoorth, out, sparse);   // the sums

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/xmalgebra.hpp"

namespace zeb {

constexpr float SDEV_NO_VALUE = -9999.0F;

// The grid offsets a sphere of radius R reaches along a, b and c.
struct SphereExtent {
  std::int64_t mina = 0, maxa = 0, minb = 0, maxb = 0, minc = 0, maxc = 0;
};
// sphfrac: from the eight corners of the cube of half-edge R (Angstrom).
SphereExtent sphfrac(double r, const CellMatrix& orth_to_frac, std::int64_t na, std::int64_t nb, std::int64_t nc);

// The brick widened by the sphere's extent: the work map's box.
struct SdevBox {
  std::int64_t la = 0, lb = 0, lc = 0, ua = -1, ub = -1, uc = -1;
  std::int64_t ea() const { return ua - la + 1; }
  std::int64_t eb() const { return ub - lb + 1; }
  std::int64_t ec() const { return uc - lc + 1; }
  std::int64_t size() const { return ea() * eb() * ec(); }
  std::size_t index(std::int64_t a, std::int64_t b, std::int64_t c) const {
    return static_cast<std::size_t>((a - la) + ea() * ((b - lb) + eb() * (c - lc)));
  }
};
SdevBox sdev_box(const MapBrick& br, const SphereExtent& e);

// xmsdevex: the block's values (real parts) into the work map, every other
// point SDEV_NO_VALUE, then each box point outside the asymmetric unit from
// its first image in it (operators 1..nsym); a point without an image is
// reported ("XMDOSDEV2", -5) and stays without a value.
void xmsdevex(std::span<const std::complex<double>> values, const MapBlock& blk, const MapBrick& br,
              const SdevBox& box, std::span<float> work, std::span<const std::int64_t> rhomask, std::int64_t nsym,
              std::span<const std::int64_t> symmop);

// xmdosdev2: the row table of the sphere and, for every block point,
// sqrt(sum (v - mean)^2 / (n - 1)) over the values within R of it; a point
// with fewer than two values gets 0 and is counted in `sparse`.
void xmdosdev2(double r, double mean, const SphereExtent& e, const SdevBox& box, std::span<const float> work,
               const MapBlock& blk, const CellMatrix& frac_to_orth, const MapBrick& br,
               std::span<std::complex<double>> out, std::int64_t& sparse);

// xmdosdev: the item SDEV on the top level (radius |constant 1|, 3 when
// below 1e-10; mean |constant 2|).  False when the cell cannot be used.
[[nodiscard]] bool xmdosdev(XdoStack& st, const MapBlock& blk, const RpnCommand& item);

}  // namespace zeb
