// Geometric kernels of atom selection: neighbours within a cutoff, directly and through cell images.
#include "selection/selgeo.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "store/coord.hpp"

namespace zeb {

// Finds the atoms or symmetry images that lie within a cutoff of a set of centres, and supplies
// the cell and operators that place the images. The crystal_ functions read hooks held in one
// shared SelectionCrystal and fall back to a unit cell with one identity operator. Images are made
// in two steps, ncsxyz in Cartesian space and then xpsymo into fractions, and image_around_kernel
// tests the result against the Cartesian centres. Both kernels use a plain pair loop for small
// problems and a grid of cells or bins for large ones.
SelectionCrystal& selection_crystal() {
  static SelectionCrystal c;
  return c;
}

namespace {
constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
}

// The hooks are optional, and each accessor tests its own one. Without a cell hook Cartesian and
// fractional coordinates are the same numbers, so the geometry still runs with no crystal set up.
void crystal_cell(Mat3& frac, Mat3& orth) {
  if (selection_crystal().cell) {
    selection_crystal().cell(frac, orth);
    return;
  }
  frac = kIdentity;  // the start-up cell 1, 1, 1, 90, 90, 90
  orth = kIdentity;
}
// The fallback count is 1, not 0: callers loop over operators 1..count, and with 0 they would test
// no image at all.
std::int64_t crystal_nsymop() { return selection_crystal().nsymop ? selection_crystal().nsymop() : 1; }
void crystal_symop(std::int64_t s, Mat3& rot, Vec3& trans24) {
  if (selection_crystal().symop) {
    selection_crystal().symop(s, rot, trans24);
    return;
  }
  rot = kIdentity;
  trans24 = {0, 0, 0};
}
std::int64_t crystal_nncsop() { return selection_crystal().nncsop ? selection_crystal().nncsop() : 1; }
void crystal_ncsop(std::int64_t k, Mat3& rot, Vec3& trans) {
  if (selection_crystal().ncsop) {
    selection_crystal().ncsop(k, rot, trans);
    return;
  }
  rot = kIdentity;
  trans = {0, 0, 0};
}

void ncsxyz(std::span<const double> x, std::span<const double> y, std::span<const double> z, const Mat3& R,
            const Vec3& t, std::span<double> xn, std::span<double> yn, std::span<double> zn) {
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The negated test also catches NaN, which fails each comparison. One unknown component makes
    // the whole atom unknown: (10, 9999, 3) becomes unknown in all three, since the rotation would
    // mix the bad value into the others.
    if (!(x[i] < 9998.9 && y[i] < 9998.9 && z[i] < 9998.9)) {
      xn[i] = yn[i] = zn[i] = UNKNOWN_COORD;
      continue;
    }
    const double a = x[i], b = y[i], c = z[i];
    xn[i] = R[0] * a + R[1] * b + R[2] * c + t[0];
    yn[i] = R[3] * a + R[4] * b + R[5] * c + t[1];
    zn[i] = R[6] * a + R[7] * b + R[8] * c + t[2];
  }
}

void xpsymo(std::span<const double> x, std::span<const double> y, std::span<const double> z, const Mat3& F,
            const Mat3& R, const Vec3& t24, std::span<double> xf, std::span<double> yf, std::span<double> zf) {
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double a = F[0] * x[i] + F[1] * y[i] + F[2] * z[i];
    const double b = F[3] * x[i] + F[4] * y[i] + F[5] * z[i];
    const double c = F[6] * x[i] + F[7] * y[i] + F[8] * z[i];
    // The rotation acts on fractions, so the translation is added unrotated; an entry of 12 in t24
    // moves the image by half a cell edge.
    xf[i] = R[0] * a + R[1] * b + R[2] * c + t24[0] / 24.0;
    yf[i] = R[3] * a + R[4] * b + R[5] * c + t24[1] / 24.0;
    zf[i] = R[6] * a + R[7] * b + R[8] * c + t24[2] / 24.0;
  }
}

namespace {

// Below this many centre-atom pairs the plain double loop is as fast as any list.
constexpr double kBrutePairs = 65536.0;

struct Cell {
  std::int64_t a, b, c;
  bool operator==(const Cell& o) const { return a == o.a && b == o.b && c == o.c; }
};
struct CellHash {
  std::size_t operator()(const Cell& k) const {
    // Adjacent cells differ by one in an index, so the odd multipliers and shifts spread such keys
    // over the table. A collision costs time only, as Cell's operator== decides the match.
    std::uint64_t h = static_cast<std::uint64_t>(k.a) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k.b) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(k.c) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

void around_brute(const std::vector<std::size_t>& centres, std::span<unsigned char> out, std::span<const double> x,
                  std::span<const double> y, std::span<const double> z, double r2) {
  const std::size_t n = x.size();
  for (std::size_t i : centres) {
    const double xi = x[i], yi = y[i], zi = z[i];
    for (std::size_t j = 0; j < n; ++j) {
      // Atoms already set are skipped, which saves work and preserves flags set before the call. A
      // NaN distance fails the test below and leaves the flag alone.
      if (out[j]) continue;
      const double dx = x[j] - xi, dy = y[j] - yi, dz = z[j] - zi;
      if (dx * dx + dy * dy + dz * dz <= r2) out[j] = 1;
    }
  }
}

}  // namespace

void around_kernel(std::span<const unsigned char> centre, std::span<unsigned char> out, std::span<const double> x,
                   std::span<const double> y, std::span<const double> z, double r) {
  const std::size_t n = x.size();
  // Squaring drops the sign, so a cutoff of -5 acts like 5; the cell width further down takes the
  // absolute value to agree with this.
  const double r2 = r * r;
  std::vector<std::size_t> centres;
  for (std::size_t i = 0; i < n; ++i)
    if (centre[i]) centres.push_back(i);
  if (centres.empty()) return;
  // 64 centres among 1000 atoms make 64000 pairs and go to the plain loop; 66 centres go to the
  // cells. The product is formed in double so that it cannot wrap, and a cutoff that is not finite
  // has no usable cell width.
  if (!std::isfinite(r2) || static_cast<double>(centres.size()) * static_cast<double>(n) <= kBrutePairs) {
    around_brute(centres, out, x, y, z, r2);
    return;
  }
  // Cells a little wider than r, so that two atoms within r lie in
  // neighbouring cells whatever the rounding of the divisions.
  const double h = std::fabs(r) * (1.0 + 1e-6) + 1e-6;
  // Up to 1e15 a double still holds each whole number exactly, and the floor fits a 64-bit integer
  // with room for the neighbour offsets of one.
  const double limit = 1e15;
  struct Entry {
    Cell cell;
    std::size_t atom;
  };
  std::vector<Entry> entries;
  entries.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double a = x[j] / h, b = y[j] / h, c = z[j] / h;
    if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c))) continue;  // never within a finite r
    // No flag has been changed yet at this point, so handing the whole job to the plain loop gives
    // the full answer.
    if (std::fabs(a) > limit || std::fabs(b) > limit || std::fabs(c) > limit) {
      around_brute(centres, out, x, y, z, r2);  // positions no cell index holds
      return;
    }
    entries.push_back({{static_cast<std::int64_t>(std::floor(a)), static_cast<std::int64_t>(std::floor(b)),
                        static_cast<std::int64_t>(std::floor(c))},
                       j});
  }
  // Sorting brings the atoms of one cell together, so the map below needs just a half-open range
  // [k, e) into entries for each occupied cell.
  std::sort(entries.begin(), entries.end(), [](const Entry& p, const Entry& q) {
    if (p.cell.a != q.cell.a) return p.cell.a < q.cell.a;
    if (p.cell.b != q.cell.b) return p.cell.b < q.cell.b;
    if (p.cell.c != q.cell.c) return p.cell.c < q.cell.c;
    return p.atom < q.atom;
  });
  std::unordered_map<Cell, std::pair<std::size_t, std::size_t>, CellHash> cells;
  cells.reserve(entries.size() / 2 + 1);
  for (std::size_t k = 0; k < entries.size();) {
    std::size_t e = k + 1;
    while (e < entries.size() && entries[e].cell == entries[k].cell) ++e;
    cells.emplace(entries[k].cell, std::make_pair(k, e));
    k = e;
  }
  for (std::size_t i : centres) {
    const double xi = x[i], yi = y[i], zi = z[i];
    const double a = xi / h, b = yi / h, c = zi / h;
    if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c))) continue;
    const Cell ci{static_cast<std::int64_t>(std::floor(a)), static_cast<std::int64_t>(std::floor(b)),
                  static_cast<std::int64_t>(std::floor(c))};
    // The 27 cells around the centre are enough because a cell is wider than r. With r = 5 the
    // width is 5.000006: a centre at 4.9 lies in cell 0 and an atom at 9.8 in cell 1, and any atom
    // in cell 2 is more than 5 away along that axis.
    for (std::int64_t da = -1; da <= 1; ++da)
      for (std::int64_t db = -1; db <= 1; ++db)
        for (std::int64_t dc = -1; dc <= 1; ++dc) {
          auto it = cells.find(Cell{ci.a + da, ci.b + db, ci.c + dc});
          if (it == cells.end()) continue;
          for (std::size_t k = it->second.first; k < it->second.second; ++k) {
            const std::size_t j = entries[k].atom;
            if (out[j]) continue;
            const double dx = x[j] - xi, dy = y[j] - yi, dz = z[j] - zi;
            if (dx * dx + dy * dy + dz * dz <= r2) out[j] = 1;
          }
        }
  }
}

void image_around_kernel(std::span<const unsigned char> centre, std::span<unsigned char> out,
                         std::span<const double> x, std::span<const double> y, std::span<const double> z,
                         std::span<const double> fx, std::span<const double> fy, std::span<const double> fz,
                         const Mat3& F, const Mat3& O, double r) {
  const std::size_t n = x.size();
  const double r2 = r * r;
  std::vector<std::size_t> centres;
  for (std::size_t i = 0; i < n; ++i)
    if (centre[i]) centres.push_back(i);
  if (centres.empty()) return;
  // The direct test over a chosen list of images; it serves small problems with the full list and,
  // further down, the images that are kept out of the bins.
  auto brute = [&](std::span<const std::size_t> targets) {
    for (std::size_t i : centres)
      for (std::size_t j : targets) {
        if (out[j]) continue;
        if (min_image_d2(F, O, x[i], y[i], z[i], fx[j], fy[j], fz[j]) <= r2) out[j] = 1;
      }
  };
  std::vector<std::size_t> all;
  if (!std::isfinite(r2) || static_cast<double>(centres.size()) * static_cast<double>(n) <= kBrutePairs) {
    all.resize(n);
    for (std::size_t j = 0; j < n; ++j) all[j] = j;
    brute(all);
    return;
  }
  // A reduced difference has every component within 0.5, so no displacement
  // is longer than half the sum of the cell edges: a cutoff clearly beyond
  // that reaches every finite image from every centre.
  double half = 0.0;
  // The columns of O are the cell edges. Edges of 10, 20 and 30 give 5 + 10 + 15 = 30, so a cutoff
  // of 31 takes the short way out below.
  for (int col = 0; col < 3; ++col)
    half += 0.5 * std::sqrt(O[col] * O[col] + O[3 + col] * O[3 + col] + O[6 + col] * O[6 + col]);
  if (std::isfinite(half) && half * (1.0 + 1e-9) + 1e-12 < std::fabs(r)) {
    for (std::size_t j = 0; j < n; ++j)
      if (std::isfinite(fx[j]) && std::isfinite(fy[j]) && std::isfinite(fz[j])) out[j] = 1;
    return;
  }
  // Bins over the wrapped fractional coordinates: a hit is at most
  // |F row| * r away along each axis, around the cell.
  int nb[3];
  double total = 1.0;
  for (int a = 0; a < 3; ++a) {
    const double rowlen = std::sqrt(F[3 * a] * F[3 * a] + F[3 * a + 1] * F[3 * a + 1] + F[3 * a + 2] * F[3 * a + 2]);
    const double bound = std::fabs(r) * rowlen * (1.0 + 1e-6) + 1e-9;
    // Rounding down keeps each bin at least as wide as the bound. For a cubic cell of edge 50 and
    // r = 4 the bound is just over 0.08, which gives 12 bins of width 0.083, so a hit lies in the
    // centre's bin or one beside it.
    double bins = bound >= 0.5 || !std::isfinite(bound) ? 1.0 : std::floor(1.0 / bound);
    bins = std::clamp(bins, 1.0, 1024.0);
    nb[a] = static_cast<int>(bins);
    total *= bins;
  }
  // Keep the bin table no larger than a few entries per atom.
  while (total > 4.0 * static_cast<double>(n) + 64.0) {
    // Halving the finest axis widens its bins, which stays correct and only adds candidates. With
    // 1000 atoms the limit is 4064: 20 x 20 x 20 = 8000 becomes 10 x 20 x 20 = 4000 and the loop
    // stops.
    int a = static_cast<int>(std::max_element(nb, nb + 3) - nb);
    total /= nb[a];
    nb[a] = std::max(1, nb[a] / 2);
    total *= nb[a];
  }
  auto wrap_bin = [](double f, int bins) {
    // The floor carries negative fractions into the cell: -0.25 becomes 0.75, bin 9 of 12. A tiny
    // negative f can round to exactly 1, which would index one past the end, hence the clamp.
    const double w = f - std::floor(f);
    int b = static_cast<int>(w * bins);
    return std::clamp(b, 0, bins - 1);
  };
  const std::size_t nbin = static_cast<std::size_t>(nb[0]) * nb[1] * nb[2];
  std::vector<std::uint32_t> start(nbin + 1, 0);
  std::vector<std::uint32_t> bin_of(n, 0);
  std::vector<std::size_t> far;
  std::vector<unsigned char> binned(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (!(std::isfinite(fx[j]) && std::isfinite(fy[j]) && std::isfinite(fz[j]))) continue;  // never within
    // So far from the cell the fraction left after wrapping has lost digits, and the bin could be
    // the wrong one. These images are tested directly against the centres instead.
    if (std::fabs(fx[j]) > 1e6 || std::fabs(fy[j]) > 1e6 || std::fabs(fz[j]) > 1e6) {
      far.push_back(j);
      continue;
    }
    const std::size_t b = (static_cast<std::size_t>(wrap_bin(fx[j], nb[0])) * nb[1] + wrap_bin(fy[j], nb[1])) * nb[2] +
                          wrap_bin(fz[j], nb[2]);
    bin_of[j] = static_cast<std::uint32_t>(b);
    binned[j] = 1;
    ++start[b + 1];
  }
  // The counts were stored one place up, so this running sum turns start[b] and start[b + 1] into
  // the range of bin b in members.
  for (std::size_t b = 0; b < nbin; ++b) start[b + 1] += start[b];
  std::vector<std::uint32_t> members(start[nbin]);
  {
    // A copy serves as the write positions, because start must keep the bin limits for the search.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t j = 0; j < n; ++j)
      if (binned[j]) members[fill[bin_of[j]]++] = static_cast<std::uint32_t>(j);
  }
  if (!far.empty()) brute(far);
  for (std::size_t i : centres) {
    const double px = x[i], py = y[i], pz = z[i];
    const double q[3] = {F[0] * px + F[1] * py + F[2] * pz, F[3] * px + F[4] * py + F[5] * pz,
                         F[6] * px + F[7] * py + F[8] * pz};
    if (!(std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]))) continue;
    int lo[3], cnt[3];
    for (int a = 0; a < 3; ++a) {
      // With three bins or fewer the whole axis is walked once. A window of three around the
      // centre would wrap and, with two bins, visit one of them twice.
      if (nb[a] <= 3) {
        lo[a] = 0;
        cnt[a] = nb[a];
      } else {
        lo[a] = wrap_bin(q[a], nb[a]) - 1;
        cnt[a] = 3;
      }
    }
    for (int s0 = 0; s0 < cnt[0]; ++s0) {
      // The bins are periodic, and % keeps the sign in C++: for 12 bins, -1 % 12 is -1, and adding
      // 12 gives bin 11, the neighbour across the cell face.
      const int b0 = ((lo[0] + s0) % nb[0] + nb[0]) % nb[0];
      for (int s1 = 0; s1 < cnt[1]; ++s1) {
        const int b1 = ((lo[1] + s1) % nb[1] + nb[1]) % nb[1];
        for (int s2 = 0; s2 < cnt[2]; ++s2) {
          const int b2 = ((lo[2] + s2) % nb[2] + nb[2]) % nb[2];
          const std::size_t b = (static_cast<std::size_t>(b0) * nb[1] + b1) * nb[2] + b2;
          for (std::uint32_t k = start[b]; k < start[b + 1]; ++k) {
            const std::size_t j = members[k];
            if (out[j]) continue;
            // The bins just propose candidates; this distance decides, with the same function as
            // the direct test, so both routes agree.
            if (min_image_d2(F, O, px, py, pz, fx[j], fy[j], fz[j]) <= r2) out[j] = 1;
          }
        }
      }
    }
  }
}

}  // namespace zeb
