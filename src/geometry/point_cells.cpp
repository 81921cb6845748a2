// Points sorted into cubic cells: the points within a reach of a query point without a pass over all of them.
#include "geometry/point_cells.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zeb {

namespace {

std::uint64_t cell_key(std::int64_t cx, std::int64_t cy, std::int64_t cz, int bits) {
  return (static_cast<std::uint64_t>(cz) << (2 * bits)) | (static_cast<std::uint64_t>(cy) << bits) |
         static_cast<std::uint64_t>(cx);
}

}  // namespace

void PointCells::build(std::span<const double> x, std::span<const double> y, std::span<const double> z, double reach) {
  const std::size_t n = std::min({x.size(), y.size(), z.size()});
  reach2_ = reach * reach;
  double hi[3] = {0, 0, 0};
  bool any = false;
  std::vector<std::int64_t> kept;
  kept.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double p[3] = {x[k], y[k], z[k]};
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    for (int a = 0; a < 3; ++a) {
      lo_[a] = any ? std::min(lo_[a], p[a]) : p[a];
      hi[a] = any ? std::max(hi[a], p[a]) : p[a];
    }
    any = true;
    kept.push_back(static_cast<std::int64_t>(k));
  }
  // A little over the reach (a point's cell number then differs by at most
  // one from that of a query within reach, rounding included), and no more
  // than 2^kBits cells along the widest axis.
  const double extent = std::max({hi[0] - lo_[0], hi[1] - lo_[1], hi[2] - lo_[2]});
  h_ = std::max({reach * (1.0 + 1e-9), extent / static_cast<double>(1 << kBits) * (1.0 + 1e-9), 1e-300});
  if (!std::isfinite(h_)) h_ = std::max(extent, 1e-300);
  top_ = 0;
  std::vector<std::pair<std::uint64_t, std::int64_t>> order;
  order.reserve(kept.size());
  for (std::int64_t k : kept) {
    const auto s = static_cast<std::size_t>(k);
    const double p[3] = {x[s], y[s], z[s]};
    std::int64_t c[3];
    for (int a = 0; a < 3; ++a) {
      const double q = std::floor((p[a] - lo_[a]) / h_);
      c[a] = std::clamp<std::int64_t>(q > 0.0 ? static_cast<std::int64_t>(std::min(q, 4.0e6)) : 0, 0,
                                      (std::int64_t{1} << kBits) - 1);
      top_ = std::max(top_, c[a]);
    }
    order.emplace_back(cell_key(c[0], c[1], c[2], kBits + 1), k);
  }
  std::sort(order.begin(), order.end());
  key_.resize(order.size()), index_.resize(order.size());
  px_.resize(order.size()), py_.resize(order.size()), pz_.resize(order.size());
  for (std::size_t u = 0; u < order.size(); ++u) {
    key_[u] = order[u].first;
    index_[u] = order[u].second;
    const auto s = static_cast<std::size_t>(order[u].second);
    px_[u] = x[s], py_[u] = y[s], pz_[u] = z[s];
  }
}

bool PointCells::cell_of(double x, double y, double z, std::int64_t* c) const {
  if (key_.empty()) return false;
  const double p[3] = {x, y, z};
  for (int a = 0; a < 3; ++a) {
    const double q = std::floor((p[a] - lo_[a]) / h_);
    // No point lies more than one cell past the occupied range.
    if (!(q >= -1.0 && q <= static_cast<double>(top_ + 1))) return false;
    c[a] = static_cast<std::int64_t>(q);
  }
  return true;
}

bool PointCells::row(std::int64_t cx, std::int64_t cy, std::int64_t cz, std::int64_t& from, std::int64_t& to) const {
  if (cy < 0 || cy > top_ || cz < 0 || cz > top_) return false;
  const std::int64_t x0 = std::max<std::int64_t>(cx - 1, 0), x1 = std::min(cx + 1, top_);
  if (x0 > x1) return false;
  const auto b = std::lower_bound(key_.begin(), key_.end(), cell_key(x0, cy, cz, kBits + 1));
  const auto e = std::upper_bound(b, key_.end(), cell_key(x1, cy, cz, kBits + 1));
  from = b - key_.begin();
  to = e - key_.begin();
  return from < to;
}

}  // namespace zeb
