// Points sorted into cubic cells: the points within a reach of a query point without a pass over all of them.
#pragma once

// Usual usage:
//   PointCells cells;
//   cells.build(x, y, z, reach);            // the points, 0-based
//   cells.near(qx, qy, qz, [&](std::int64_t k, double d2) { ... });
// near() offers every point k with d2 = (dx*dx + dy*dy) + dz*dz <= reach^2
// (d = query - point, no fused operations), and no other, in increasing
// order of cell and, within a cell, of k.  Points with a coordinate that is
// not finite are never within a finite reach and are left out.  Cells are
// at least `reach` wide, so the 27 cells around a query's hold all its
// points; a grid spread far apart (positions of 9999 beside a protein) gets
// wider cells rather than more.

#include <cstdint>
#include <span>
#include <vector>

namespace zeb {

class PointCells {
 public:
  void build(std::span<const double> x, std::span<const double> y, std::span<const double> z, double reach);
  std::int64_t size() const { return static_cast<std::int64_t>(index_.size()); }

  template <class F>
  void near(double x, double y, double z, F&& f) const {
    std::int64_t c[3];
    if (!cell_of(x, y, z, c)) return;
    for (std::int64_t dz = -1; dz <= 1; ++dz)
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        std::int64_t from = 0, to = 0;
        if (!row(c[0], c[1] + dy, c[2] + dz, from, to)) continue;
        for (std::int64_t u = from; u < to; ++u) {
          const auto s = static_cast<std::size_t>(u);
          const double ex = x - px_[s], ey = y - py_[s], ez = z - pz_[s];
          const double d2 = (ex * ex + ey * ey) + ez * ez;
          if (d2 <= reach2_) f(index_[s], d2);
        }
      }
  }

 private:
  static constexpr int kBits = 20;  // cell numbers along an axis below 2^20
  // The query's cell; false when no point can be within reach.
  bool cell_of(double x, double y, double z, std::int64_t* c) const;
  // The points of cells (cx-1 .. cx+1, cy, cz): positions [from, to) of the sorted order.
  bool row(std::int64_t cx, std::int64_t cy, std::int64_t cz, std::int64_t& from, std::int64_t& to) const;

  double lo_[3] = {0, 0, 0}, h_ = 1.0, reach2_ = 0.0;
  std::int64_t top_ = 0;                // largest cell number along an axis
  std::vector<std::uint64_t> key_;      // sorted cell keys, one per point
  std::vector<std::int64_t> index_;     // the points in that order
  std::vector<double> px_, py_, pz_;    // their coordinates
};

}  // namespace zeb
