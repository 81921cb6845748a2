// The real-space Patterson rotation function: angle grids, P1 vectors, the periodic P2 array, the scan, the output file and SEARch ROTAtion.
#include "search/rsearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "search/cluster.hpp"
#include "search/rsinterp.hpp"
#include "services/checked_int.hpp"
#include "services/constants.hpp"
#include "services/cpu_unit.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/sort.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "services/vfynum.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"

namespace zeb {
namespace {

// The counting rule: both ends sampled, the range cut into k equal parts.
struct Sampling {
  // The defaults stand for a single sample at the lower limit, which is what a range shorter than
  // one step, or a grid without steps, yields.
  std::int64_t n = 1;
  double d = 0.0;
};
Sampling sampling(double lo, double hi, double step) {
  const double r = hi - lo;
  // The 1e-10 lifts quotients that rounding left just below a whole number, so that
  // 11.99999999999999 counts as 12. A range of 100 with step 30 gives k = 3, hence four samples
  // 33.33 apart: the step is stretched until the last sample falls on the upper limit.
  const auto k = static_cast<std::int64_t>(std::trunc(r / step + 1e-10));
  // Asking for k of at least 1 keeps the division off zero. A range of 20 with step 30 has k = 0
  // and falls through to the single default sample.
  if (k + 1 > 1) return {k + 1, r / static_cast<double>(k)};
  return {};
}

// The internal-consistency stop of this subsystem: in every abort mode.
[[noreturn]] void coding_error(std::string_view routine, std::string_view message) {
  wrndie(-5, routine, message);
  // wrndie may come back, depending on the abort mode; die() is what makes the [[noreturn]]
  // promise hold.
  die();
}

// Values six to a line in E12.5, each row on a new line.
void write_e12_rows(std::span<const double> row) {
  std::string line;
  for (std::size_t k = 0; k < row.size(); ++k) {
    line += ff::E(row[k], 12, 5);
    // Six fields of 12 characters make 72, so a full line goes out here. The second condition
    // flushes a short last line, and an empty row writes nothing at all.
    if (line.size() >= 72 || k + 1 == row.size()) {
      wrout(line);
      line.clear();
    }
  }
}

// Nine elements in column order, three to a line (3F10.5).
void write_matrix(std::string_view title, const Mat3& m) {
  wrout(title);
  for (int j = 0; j < 3; ++j)
    wrout(ff::F(m[static_cast<std::size_t>(3 * j)], 10, 5) + ff::F(m[static_cast<std::size_t>(3 * j + 1)], 10, 5) +
          ff::F(m[static_cast<std::size_t>(3 * j + 2)], 10, 5));
}

// The Cartesian vector of grid point (i, j, k) and its squared length.
struct GridVector {
  double x, y, z, r2;
};
// Expects an intr that conind has already divided by the grid counts, so whole grid indices go
// straight in and no division by na, nb or nc is needed. The length stays squared because the
// callers compare it with squared cutoffs.
GridVector grid_vector(const Mat3& intr, std::int64_t i, std::int64_t j, std::int64_t k) {
  const double a = static_cast<double>(i), b = static_cast<double>(j), c = static_cast<double>(k);
  GridVector v{};
  v.x = m3(intr, 1, 1) * a + m3(intr, 1, 2) * b + m3(intr, 1, 3) * c;
  v.y = m3(intr, 2, 1) * a + m3(intr, 2, 2) * b + m3(intr, 2, 3) * c;
  v.z = m3(intr, 3, 1) * a + m3(intr, 3, 2) * b + m3(intr, 3, 3) * c;
  v.r2 = v.x * v.x + v.y * v.y + v.z * v.z;
  return v;
}

// i mod n in 0..n-1 for any i (n > 0).
inline std::int64_t cell_index(std::int64_t i, std::int64_t n) {
  // The % of C++ truncates toward zero, so a negative i leaves a remainder of zero or below: with
  // n = 10, -1 gives -1 and becomes 9, while -10 gives 0 and stays.
  const std::int64_t r = i % n;
  return r < 0 ? r + n : r;
}

}  // namespace

// Builds the angle grid in two calls with the same limits. Any pass other than "STOR" just counts
// into nr and nouter and touches none of the spans, so they may be empty; "STOR" fills lists
// allocated from those counts. The second angle varies slowest, the third next and the first
// fastest, an order rfwrit relies on when it nests the rows. Both passes restart nr at 0.
void makthe(std::string_view pass, std::int64_t& nr, std::int64_t maxnr, std::string_view mode, double& min1,
            double& max1, double& min2, double& max2, double& min3, double& max3, double delta,
            std::span<double> a1, std::span<double> a2, std::span<double> a3, std::span<std::int64_t> rowlen,
            std::int64_t& nouter, std::span<std::int64_t> rowcnt) {
  // The limits are references, so a reversed pair is put in order in the caller's settings too,
  // and later output shows the sorted values.
  if (min1 > max1) std::swap(min1, max1);
  if (min2 > max2) std::swap(min2, max2);
  if (min3 > max3) std::swap(min3, max3);
  const bool store = pass == "STOR";
  const bool latt = mode == "LATT";
  // Without a usable step each angle keeps one sample at its lower limit, and the grid is a single
  // rotation.
  const bool stepped = delta > 1e-10;
  const Sampling s2 = stepped ? sampling(min2, max2, delta) : Sampling{};
  nouter = s2.n;
  nr = 0;
  for (std::int64_t i = 0; i < s2.n; ++i) {
    const double theta2 = min2 + static_cast<double>(i) * s2.d;
    Sampling s1, s3;
    if (stepped && latt) {
      // PI / 360 turns theta2 in degrees into half of it in radians. At theta2 = 60 and delta = 10
      // the steps become 10 / 0.866 = 11.55 for the first angle and 10 / 0.5 = 20 for the third;
      // ranges of 360 and 720 then give 32 and 37 samples, 1184 rotations for this theta2.
      const double c = std::abs(std::cos(theta2 * PI / 360.0)), s = std::abs(std::sin(theta2 * PI / 360.0));
      // A factor near zero would make the step unbounded, so that angle keeps one sample. This
      // happens to the third angle at theta2 = 0 and to the first at theta2 = 180.
      if (c > 1e-10) s1 = sampling(min1, max1, delta / c);
      if (s > 1e-10) s3 = sampling(min3, max3, delta / s);
    } else if (stepped) {
      s1 = sampling(min1, max1, delta);
      s3 = sampling(min3, max3, delta);
    }
    if (!store) {
      nr += s1.n * s3.n;  // the counting pass needs no loop over the rotations
      continue;
    }
    // Under "LATT" the row shape changes with theta2, so it is stored per outer step; rfwrit needs
    // it to cut the flat list back into rows.
    rowlen[static_cast<std::size_t>(i)] = s1.n;
    rowcnt[static_cast<std::size_t>(i)] = s3.n;
    for (std::int64_t u = 0; u < s3.n; ++u)
      for (std::int64_t j = 0; j < s1.n; ++j) {
        // maxnr comes from the counting pass, so this stops the run when the two passes disagree,
        // before anything is written past the end of the lists.
        if (nr >= maxnr) coding_error("MAKTHE", "NR > MAXNR fatal coding error");
        const auto k = static_cast<std::size_t>(nr++);
        a1[k] = min1 + static_cast<double>(j) * s1.d;
        a2[k] = theta2;
        a3[k] = min3 + static_cast<double>(u) * s3.d;
      }
  }
}

// Changes the matrices in place so that tr takes Cartesian vectors to grid coordinates and intr
// takes them back. Scaling the rows of one and the columns of the other keeps the two inverse to
// each other. With na = 50, a fractional x of 0.5 becomes grid coordinate 25. A second call on the
// same pair would scale twice, and the counts must not be zero.
void conind(Mat3& tr, Mat3& intr, std::int64_t na, std::int64_t nb, std::int64_t nc) {
  const std::array<double, 3> n{static_cast<double>(na), static_cast<double>(nb), static_cast<double>(nc)};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      m3(tr, i, j) *= n[static_cast<std::size_t>(i - 1)];
      m3(intr, i, j) /= n[static_cast<std::size_t>(j - 1)];
    }
}

// Narrows the search to a small index box, counts the points that pass, allocates scratch lists of
// that exact size and lets selpe2 do the selection. npeaks goes in as the capacity of the output
// lists and comes back as the number kept. cell[6..8] must be set before the call, since the box
// is derived from them.
VectorCounts selpek(double lower, double upper, double threshold, std::int64_t& npeaks,
                    const std::array<double, 9>& cell, const MapBrick& box, std::span<const double> brick,
                    const Mat3& tr, const Mat3& intr, const VectorLists& out, bool debug) {
  // Grid steps within the upper cutoff, cut where the box of the map ends
  // (a longer reach changes nothing and might not fit 8 bytes).
  double limit = 0.0;
  for (std::int64_t v : {box.amin, box.amax, box.bmin, box.bmax, box.cmin, box.cmax})
    limit = std::max(limit, std::abs(static_cast<double>(v)));
  const auto reach = [upper, limit](double star, std::int64_t n) {
    // A vector no longer than upper has a fractional coordinate of at most star * upper, so times
    // n this bounds its grid index. With star = 0.02, upper = 20 and n = 100 the reach is 40.
    // Taking the minimum in floating point comes before the cast, which would be undefined for a
    // value too big for the integer.
    return static_cast<std::int64_t>(std::trunc(std::min(star * upper * static_cast<double>(n) + 1e-10, limit)));
  };
  const std::int64_t nx = reach(cell[6], box.na), ny = reach(cell[7], box.nb), nz = reach(cell[8], box.nc);
  VectorBox vb;
  // One extra step on either side absorbs rounding, and the shell test throws out what does not
  // belong. Cutting with the map's own box keeps the later offsets inside the brick; if the two do
  // not overlap, the minimum exceeds the maximum and the loops do nothing.
  vb.xmin = std::max(box.amin, -(nx + 1));
  vb.xmax = std::min(box.amax, nx + 1);
  vb.ymin = std::max(box.bmin, -(ny + 1));
  vb.ymax = std::min(box.bmax, ny + 1);
  vb.zmin = std::max(box.cmin, -(nz + 1));
  vb.zmax = std::min(box.cmax, nz + 1);
  const double l2 = lower * lower, u2 = upper * upper;
  std::int64_t tpdim = 0;
  for (std::int64_t k = vb.zmin; k <= vb.zmax; ++k)
    for (std::int64_t j = vb.ymin; j <= vb.ymax; ++j)
      for (std::int64_t i = vb.xmin; i <= vb.xmax; ++i) {
        const GridVector v = grid_vector(intr, i, j, k);
        // This test has to accept exactly what selpe2 accepts, because tpdim sizes its scratch
        // lists. A NaN map value fails in both places.
        if (l2 <= v.r2 && v.r2 <= u2 && brick[static_cast<std::size_t>(box.offset(i, j, k))] > threshold) ++tpdim;
      }
  HeapArray<double> sp(tpdim), sx(tpdim), sy(tpdim), sz(tpdim);
  HeapArray<std::int64_t> perm(tpdim);
  return selpe2(lower, upper, threshold, npeaks, box, brick, tr, intr, vb, tpdim, sp.span(), sx.span(), sy.span(),
                sz.span(), out, perm.span(), debug);
}

VectorCounts selpe2(double lower, double upper, double threshold, std::int64_t& npeaks, const MapBrick& box,
                    std::span<const double> brick, const Mat3& tr, const Mat3& intr, const VectorBox& vb,
                    std::int64_t tpdim, std::span<double> sp, std::span<double> sx, std::span<double> sy,
                    std::span<double> sz, const VectorLists& out, std::span<std::int64_t> perm, bool debug) {
  const double l2 = lower * lower, u2 = upper * upper;
  VectorCounts n;
  for (std::int64_t k = vb.zmin; k <= vb.zmax; ++k)
    for (std::int64_t j = vb.ymin; j <= vb.ymax; ++j)
      for (std::int64_t i = vb.xmin; i <= vb.xmax; ++i) {
        const GridVector v = grid_vector(intr, i, j, k);
        if (!(l2 <= v.r2 && v.r2 <= u2)) continue;
        // Counted before the threshold test: shell holds the points in the distance range, above
        // those that also pass the threshold. Both are returned as they were before the cut to
        // npeaks.
        ++n.shell;
        const double value = brick[static_cast<std::size_t>(box.offset(i, j, k))];
        if (!(value > threshold)) continue;
        if (n.above >= tpdim) coding_error("SELPE2", "Fatal coding error: IPEAK > TPDIM");
        const auto e = static_cast<std::size_t>(n.above++);
        // Stored negated so that ascending order puts the highest peak first; the sign is turned
        // back when the kept peaks are copied out.
        sp[e] = -value;
        sx[e] = v.x;
        sy[e] = v.y;
        sz[e] = v.z;
      }
  sortp(n.above, perm, ordrrr{sp});
  // With room for 5000 and 1200 points above the threshold, 1200 are kept; with 9000 above, the
  // 5000 highest. The out lists must hold at least this many.
  const std::int64_t kept = std::min(npeaks, n.above);
  npeaks = kept;
  for (std::int64_t e = 0; e < kept; ++e) {
    // perm holds positions counted from 1, hence the subtraction.
    const auto s = static_cast<std::size_t>(perm[static_cast<std::size_t>(e)] - 1);
    const auto d = static_cast<std::size_t>(e);
    out.p[d] = -sp[s];
    out.x[d] = sx[s];
    out.y[d] = sy[s];
    out.z[d] = sz[s];
  }
  wrout(" XPATRT: " + ff::I(n.shell, 8) + " peaks of P1 have coordinates between" + ff::F(lower, 10, 5));
  wrout(" and " + ff::F(upper, 10, 5) + " A relative to the origin.");
  wrout(" XPATRT: of those " + ff::I(n.above, 8) + " peaks have values that are above" + ff::G(threshold, 14, 6));
  wrout(" XPATRT: of those the " + ff::I(kept, 8) + " highest peaks will be used");
  if (!debug) return n;
  write_matrix(" P1-TR", tr);
  write_matrix(" P1-INTR", intr);
  wrout(" P1 map in reduced box");
  wrout(ff::I(vb.xmax, 6) + ff::I(vb.xmin, 6) + ff::I(vb.ymax, 6) + ff::I(vb.ymin, 6) + ff::I(vb.zmax, 6) +
        ff::I(vb.zmin, 6));
  wrout(" Writing z=0 section of map P1");
  // Section 0 if the box reaches it, or the lowest section when the box starts above it. A box
  // that ends below 0 fails the next test and prints no section.
  const std::int64_t z0 = vb.zmin >= 1 ? vb.zmin : 0;
  if (z0 <= vb.zmax && vb.xmin <= vb.xmax) {
    std::vector<double> row;
    for (std::int64_t j = vb.ymin; j <= vb.ymax; ++j) {
      row.clear();
      for (std::int64_t i = vb.xmin; i <= vb.xmax; ++i) row.push_back(brick[static_cast<std::size_t>(box.offset(i, j, z0))]);
      write_e12_rows(row);
    }
  }
  wrout(" List of peaks: x,y,z, value");
  for (std::int64_t e = 0; e < kept; ++e) {
    const auto d = static_cast<std::size_t>(e);
    std::string line;
    for (int a = 1; a <= 3; ++a) {
      const double g = m3(tr, a, 1) * out.x[d] + m3(tr, a, 2) * out.y[d] + m3(tr, a, 3) * out.z[d];
      // Takes the Cartesian vector back to its grid indices. Adding the offset before truncating
      // rounds down for negative values as well: -2.3 gives 9997.7, then 9997, then -3. The small
      // excess over 10000 catches a coordinate that rounding left just below its whole number. It
      // holds for g above -10000.
      line += ff::I(static_cast<std::int64_t>(std::trunc(g + 10000.0000000001)) - 10000, 10);
    }
    wrout(line + ff::F(out.x[d], 12, 5) + ff::F(out.y[d], 12, 5) + ff::F(out.z[d], 12, 5) + ff::G(out.p[d], 14, 6));
  }
  return n;
}

// Folds a map box of any position into one cell of e, which has (na + 1)(nb + 1)(nc + 1) points
// with x fastest. The extra last plane along each axis repeats plane 0, so interpolation can read
// the neighbour of the last cell without wrapping. ia and ib need room for nx() and ny() entries.
void mapshf(const MapBrick& box, std::span<const double> brick, std::span<double> e, std::span<std::int64_t> ia,
            std::span<std::int64_t> ib, bool debug) {
  const std::int64_t na = box.na, nb = box.nb, nc = box.nc;
  const std::int64_t sx = na + 1, sxy = (na + 1) * (nb + 1);
  auto E = [&](std::int64_t i, std::int64_t j, std::int64_t k) -> double& {
    return e[static_cast<std::size_t>(i + sx * j + sxy * k)];
  };
  // Grid points that the box does not cover stay 0. Where the box holds several copies of a point,
  // the one read last stands.
  std::fill(e.begin(), e.end(), 0.0);
  // The wrapped x and y indices are the same for all sections, so they are worked out once here
  // instead of in the innermost loop.
  for (std::int64_t i = box.amin; i <= box.amax; ++i) ia[static_cast<std::size_t>(i - box.amin)] = cell_index(i, na);
  for (std::int64_t j = box.bmin; j <= box.bmax; ++j) ib[static_cast<std::size_t>(j - box.bmin)] = cell_index(j, nb);
  std::size_t from = 0;
  for (std::int64_t k = box.cmin; k <= box.cmax; ++k) {
    const std::int64_t kc = cell_index(k, nc);
    for (std::int64_t j = 0; j < box.ny(); ++j)
      for (std::int64_t i = 0; i < box.nx(); ++i)
        E(ia[static_cast<std::size_t>(i)], ib[static_cast<std::size_t>(j)], kc) = brick[from++];
  }
  // Faces first, then edges, then the corner. All of these copies read from indices 0..n-1, filled
  // above, so they do not depend on each other but must follow the filling loop. With na = 4,
  // index 4 repeats index 0.
  for (std::int64_t j = 0; j < nb; ++j)
    for (std::int64_t i = 0; i < na; ++i) E(i, j, nc) = E(i, j, 0);
  for (std::int64_t k = 0; k < nc; ++k)
    for (std::int64_t i = 0; i < na; ++i) E(i, nb, k) = E(i, 0, k);
  for (std::int64_t k = 0; k < nc; ++k)
    for (std::int64_t j = 0; j < nb; ++j) E(na, j, k) = E(0, j, k);
  for (std::int64_t i = 0; i < na; ++i) E(i, nb, nc) = E(i, 0, 0);
  for (std::int64_t j = 0; j < nb; ++j) E(na, j, nc) = E(0, j, 0);
  for (std::int64_t k = 0; k < nc; ++k) E(na, nb, k) = E(0, 0, k);
  E(na, nb, nc) = E(0, 0, 0);
  if (!debug) return;
  wrout(" P2 map after shuffling");
  wrout(ff::I(na, 6) + ff::I(nb, 6) + ff::I(nc, 6));
  wrout(" Writing z=0 section of map P2");
  for (std::int64_t j = 0; j <= nb; ++j) write_e12_rows(e.subspan(static_cast<std::size_t>(sx * j), static_cast<std::size_t>(sx)));
}

namespace {

// The cell offsets of every integer coordinate a scan's rotated vectors
// can reach (no division in the scan), where they fit 32 bits.
struct ScanTables {
  std::array<std::vector<std::int32_t>, 3> at;
  std::array<std::int64_t, 3> reach{};
  std::array<double, 3> span{};  // the largest |x|, |y|, |z| of the vectors
  // Set as the constructor's last act. An early return leaves it false, and cover() then sends the
  // scan to the slower path, however much of the tables was filled.
  bool usable = false;

  ScanTables(std::int64_t na, std::int64_t nb, std::int64_t nc, const Mat3& p2tr, std::int64_t k,
             std::span<const double> x, std::span<const double> y, std::span<const double> z) {
    for (std::int64_t v = 0; v < k; ++v) {
      const auto u = static_cast<std::size_t>(v);
      if (!std::isfinite(x[u]) || !std::isfinite(y[u]) || !std::isfinite(z[u])) return;  // the plain reduction
      span = {std::max(span[0], std::abs(x[u])), std::max(span[1], std::abs(y[u])), std::max(span[2], std::abs(z[u]))};
    }
    // The length of the vector of largest components, which is at least the length of any single
    // vector in the list.
    const double longest = std::sqrt(span[0] * span[0] + span[1] * span[1] + span[2] * span[2]);
    const std::array<std::int64_t, 3> n{na, nb, nc}, stride{1, na + 1, (na + 1) * (nb + 1)};
    // The whole array must be addressable with 32-bit offsets. The product is formed in floating
    // point so that the test itself cannot overflow.
    if (static_cast<double>(stride[2]) * static_cast<double>(nc + 1) >= 2147483647.0) return;
    for (int a = 0; a < 3; ++a) {
      // Rotations keep the length of P2TR's rows: the table covers them with room.
      const double row = std::hypot(m3(p2tr, a + 1, 1), m3(p2tr, a + 1, 2), m3(p2tr, a + 1, 3));
      // A rotated coordinate is at most the row length times the vector length. With row = 2 and
      // longest = 20, b is about 43, so the table runs from -43 to 43 with 87 entries. The 3.0
      // still leaves the 2 that cover() asks for after the cast has dropped the fraction.
      const double b = row * longest * (1.0 + 1e-6) + 3.0;
      // Written as a negation so that a NaN bound is refused along with one that would need too
      // large a table.
      if (!(b < 4.0e6)) return;
      const auto ua = static_cast<std::size_t>(a);
      reach[ua] = static_cast<std::int64_t>(b);
      at[ua].resize(static_cast<std::size_t>(2 * reach[ua] + 1));
      for (std::int64_t i = -reach[ua]; i <= reach[ua]; ++i)
        at[ua][static_cast<std::size_t>(i + reach[ua])] = static_cast<std::int32_t>(stride[ua] * cell_index(i, n[ua]));
    }
    usable = true;
  }
  // Every r v of the scan within the reach (|ix| <= |r v| + 1).
  bool cover(const std::array<double, 9>& r) const {
    if (!usable) return false;
    for (std::size_t a = 0; a < 3; ++a) {
      // Bounds this coordinate over all vectors at once from the largest components, so one test
      // per rotation replaces a range check per vector in offset().
      const double b = std::abs(r[3 * a]) * span[0] + std::abs(r[3 * a + 1]) * span[1] + std::abs(r[3 * a + 2]) * span[2];
      if (!(b + 2.0 <= static_cast<double>(reach[a]))) return false;
    }
    return true;
  }
  std::int64_t offset(std::int64_t ix, std::int64_t iy, std::int64_t iz) const {
    // Unchecked, so it may be called only after cover() has accepted the rotation. With na = nb =
    // 10 the strides are 1, 11 and 121, and with nc above 3 the corner (-1, 12, 3) gives 9 + 22 +
    // 363 = 394.
    return static_cast<std::int64_t>(at[0][static_cast<std::size_t>(ix + reach[0])]) +
           at[1][static_cast<std::size_t>(iy + reach[1])] + at[2][static_cast<std::size_t>(iz + reach[2])];
  }
};

// The trilinear look-up of the vectors from `from` on, added to the sums;
// cell(ix, iy, iz) is the offset of the cell corner.
template <class Cell>
void scan_sums(const RsScan& s, const std::array<double, 9>& r, std::int64_t from, Cell&& cell, RsSums& out) {
  const double r11 = r[0], r12 = r[1], r13 = r[2], r21 = r[3], r22 = r[4], r23 = r[5], r31 = r[6], r32 = r[7],
               r33 = r[8];
  const double *vx = s.x, *vy = s.y, *vz = s.z, *px = s.p;
  const std::int64_t sx = s.sx, sxy = s.sxy;
  double sq = 0.0, sqq = 0.0, spq = 0.0;
  for (std::int64_t v = from; v < s.k; ++v) {
    // r already contains the step to grid units, so these are grid coordinates in P2, not yet
    // wrapped into the cell.
    const double gx = r11 * vx[v] + r12 * vy[v] + r13 * vz[v];
    const double gy = r21 * vx[v] + r22 * vy[v] + r23 * vz[v];
    const double gz = r31 * vx[v] + r32 * vy[v] + r33 * vz[v];
    // Rounds down, also for negative coordinates, so that ix is the lower corner of the grid cell
    // and the fractions below run from about 0 to 1. It needs coordinates above -10000.
    const std::int64_t ix = static_cast<std::int64_t>(gx + 10000.0000000001) - 10000;
    const std::int64_t iy = static_cast<std::int64_t>(gy + 10000.0000000001) - 10000;
    const std::int64_t iz = static_cast<std::int64_t>(gz + 10000.0000000001) - 10000;
    const double fx = gx - static_cast<double>(ix), fy = gy - static_cast<double>(iy),
                 fz = gz - static_cast<double>(iz);
    // The other seven corners lie at +1, +sx and +sxy and their sums. For a corner on the last
    // index, such as na - 1, these reach the repeated planes of e, which is why e must carry them.
    const double* c = s.e + cell(ix, iy, iz);
    // Interpolates along z on four edges, then along y, then along x. With fz = 0.25, corner
    // values of 8 and 12 give 9.
    const double a0b0 = c[0] * (1.0 - fz) + c[sxy] * fz;
    const double a0b1 = c[sx] * (1.0 - fz) + c[sx + sxy] * fz;
    const double a1b0 = c[1] * (1.0 - fz) + c[1 + sxy] * fz;
    const double a1b1 = c[1 + sx] * (1.0 - fz) + c[1 + sx + sxy] * fz;
    const double a0 = a0b0 * (1.0 - fy) + a0b1 * fy;
    const double a1v = a1b0 * (1.0 - fy) + a1b1 * fy;
    const double qv = a0 * (1.0 - fx) + a1v * fx;
    sq += qv;
    sqq += qv * qv;
    spq += px[v] * qv;
  }
  // Added, not assigned, because out may already hold the sums of the vectors before `from`.
  out.sq += sq;
  out.sqq += sqq;
  out.spq += spq;
}

}  // namespace

// For each rotation, turns the P1 vectors, looks up P2 at their ends by interpolation and reduces
// the pairs of values to one score. rf receives the score with its sign reversed. p2tr must be in
// grid units (conind), and e must have its repeated last planes.
void xpatr2(std::int64_t nr, std::span<const double> a1, std::span<const double> a2, std::span<const double> a3,
            std::span<double> rf, std::int64_t k, std::span<const double> p, std::span<const double> x,
            std::span<const double> y, std::span<const double> z, std::int64_t na, std::int64_t nb,
            std::int64_t nc, std::span<const double> e, const Mat3& p2tr, RfStats& stats, bool correlation,
            std::string_view mode) {
  stats.rave = 0.0;
  stats.rmax = -1.0;
  stats.rmin = 1.0;
  // With no vectors or no rotations, rf and rsigma are left as they were; run_search fills them in
  // for the case of no vectors.
  if (k <= 0 || nr <= 0) return;
  // The sums over the P1 values do not depend on the rotation, so they are taken once.
  double sp = 0.0, spp = 0.0;
  for (std::int64_t v = 0; v < k; ++v) {
    const double pv = p[static_cast<std::size_t>(v)];
    sp += pv;
    spp += pv * pv;
  }
  const double dk = static_cast<double>(k);
  const std::int64_t sx = na + 1, sxy = (na + 1) * (nb + 1);
  const ScanTables tables(na, nb, nc, p2tr, k, x, y, z);
  RsScan scan;
  scan.e = e.data();
  scan.p = p.data();
  scan.x = x.data();
  scan.y = y.data();
  scan.z = z.data();
  scan.k = k;
  scan.sx = sx;
  scan.sxy = sxy;
  // These pointers look into `tables`, which must live as long as the scan. They are used for
  // rotations that cover() accepts, so tables left unfinished are not read.
  for (std::size_t a = 0; a < 3; ++a) {
    scan.at[a] = tables.at[a].data();
    scan.reach[a] = tables.reach[a];
  }
#if defined(ZEB_ISA_UNITS)
  const bool wide = cpu_unit() == CpuUnit::Avx2;
#endif
  double s2 = 0.0;
  for (std::int64_t i = 0; i < nr; ++i) {
    const auto ii = static_cast<std::size_t>(i);
    Mat3 rot = mat3_identity();
    // Copies, so that whatever rotmat does to its arguments, the angle lists remain as the grid
    // was made.
    double t1 = a1[ii], t2 = a2[ii], t3 = a3[ii];
    Quat q{};
    Vec3 axis{};
    rotmat(rot, t1, t2, t3, q, axis, mode);
    // The rotation is applied first and the change to grid units second. Merging them costs one
    // matrix product per rotation and saves a transformation per vector.
    const Mat3 rnd = mat3_product(p2tr, rot);
    std::array<double, 9> r{};
    for (int a = 1; a <= 3; ++a)
      for (int c = 1; c <= 3; ++c) r[static_cast<std::size_t>(3 * (a - 1) + c - 1)] = m3(rnd, a, c);
    RsSums sums;
    if (tables.cover(r)) {
      // Number of leading vectors already summed. The wide routine returns how far it got, and
      // scan_sums takes up the remainder from there, or the full list when done is 0.
      std::int64_t done = 0;
#if defined(ZEB_ISA_UNITS)
      if (wide) done = rs_sums_avx2(scan, r, sums);
#endif
      scan_sums(scan, r, done, [&](std::int64_t ix, std::int64_t iy, std::int64_t iz) {
        return tables.offset(ix, iy, iz);
      }, sums);
    } else {
      // The fallback wraps each index by division. It gives the same offsets as the tables and has
      // no limit on reach, at the cost of three divisions per vector.
      scan_sums(scan, r, 0, [&](std::int64_t ix, std::int64_t iy, std::int64_t iz) {
        return cell_index(ix, na) + sx * cell_index(iy, nb) + sxy * cell_index(iz, nc);
      }, sums);
    }
    const double sq = sums.sq, sqq = sums.sqq, spq = sums.spq;
    double value = 0.0;
    // The linear correlation coefficient from the running sums. For p = 1, 3 and q = 2, 6: sp = 4,
    // spp = 10, sq = 8, sqq = 40, spq = 20, so d = 2 * 8 = 16 and the value is (20 - 16) / 4 = 1.
    // A flat set of values makes d vanish and scores 0. The other target would give the mean
    // product, 20 / 2 = 10.
    if (correlation) {
      const double d = (spp - sp * sp / dk) * (sqq - sq * sq / dk);
      // A negative product of the two variances is rounding: no correlation.
      if (d > 1e-10) value = (spq - sq * sp / dk) / std::sqrt(d);
    } else {
      value = spq / dk;
    }
    // Stored with the sign reversed, so the best rotation has the lowest entry; rfwrit reverses it
    // again, while the cluster table gets the list as it stands. The statistics use the true sign.
    rf[ii] = -value;
    stats.rmax = std::max(stats.rmax, value);
    stats.rmin = std::min(stats.rmin, value);
    stats.rave += value;
    s2 += value * value;
  }
  const double dn = static_cast<double>(nr);
  stats.rave /= dn;
  // When all values are nearly equal, rounding can push the difference slightly below zero, and
  // the square root would then be NaN.
  stats.rsigma = std::sqrt(std::max(0.0, s2 / dn - stats.rave * stats.rave));
}

// Writes the function as nested lists, then the summary. rowlen and rowcnt must come from the same
// "STOR" pass as rf, since they alone say where a row ends. A unit of 0 skips the file but not the
// summary.
void rfwrit(std::int64_t unit, std::int64_t nr, std::span<const double> rf, const RfStats& stats,
            std::string_view mode, const std::array<double, 6>& limits, std::span<const std::int64_t> rowlen,
            std::int64_t nouter, std::span<const std::int64_t> rowcnt) {
  if (unit > 0) {
    std::vector<std::string> lines;
    lines.emplace_back(" (* Rotation Function *)");
    lines.push_back("   rnumber=" + ff::I(nr, 7) + ";");
    lines.push_back("   rave=" + ff::F(stats.rave, 8, 4) + ";");
    lines.push_back("   rsigma=" + ff::F(stats.rsigma, 8, 4) + ";");
    lines.push_back("   rmax=" + ff::F(stats.rmax, 8, 4) + ";");
    lines.push_back("   rmin=" + ff::F(stats.rmin, 8, 4) + ";");
    if (mode == "LATT") lines.emplace_back(R"( var={ "theta2", "theta-", "theta+" };)");
    else if (mode == "SPHE") lines.emplace_back(R"( var={ "phi", "kappa", "psi" };)");
    else lines.emplace_back(R"( var={ "theta2", "theta3", "theta1" };)");
    // Lists the limits from the slowest angle to the fastest, in step with the names above and the
    // nesting below: slots 2, 4, 0 for the minima and, with lo = 1, slots 3, 5, 1 for the maxima.
    auto three = [&](int lo) {
      return ff::F(limits[static_cast<std::size_t>(2 + lo)], 10, 5) + " , " +
             ff::F(limits[static_cast<std::size_t>(4 + lo)], 10, 5) + " , " +
             ff::F(limits[static_cast<std::size_t>(lo)], 10, 5) + " };";
    };
    lines.push_back(" min={ " + three(0));
    lines.push_back(" max={ " + three(1));
    lines.emplace_back(" rf={");
    std::int64_t written = 0;
    for (std::int64_t i = 0; i < nouter; ++i) {
      const auto ii = static_cast<std::size_t>(i);
      lines.emplace_back(" {");
      for (std::int64_t j = 0; j < rowcnt[ii]; ++j) {
        lines.emplace_back(" {");
        std::string line;
        for (std::int64_t v = 0; v < rowlen[ii]; ++v) {
          // Counts that outrun the list are the coding error reported below.
          const double value = written < nr ? -rf[static_cast<std::size_t>(written)] : 0.0;
          // Goes on counting past nr, so that a mismatch in either direction shows up in the test
          // after the file is written.
          ++written;
          line += ff::F(value, 11, 4);
          // The comma follows every value but the last of its row, including one that ends a line,
          // so a row broken after six values still reads as one list.
          if (v + 1 < rowlen[ii]) line += ",";
          if ((v + 1) % 6 == 0 || v + 1 == rowlen[ii]) {
            lines.push_back(line);
            line.clear();
          }
        }
        lines.emplace_back(j + 1 < rowcnt[ii] ? " }," : " }");
      }
      lines.emplace_back(i + 1 < nouter ? " }," : " }");
    }
    lines.emplace_back(" };");
    for (const std::string& l : lines) put_line(unit, l);
    if (written != nr) wrndie(-5, "RFWRIT", "Fatal Coding Error");
  }
  wrout(" Summary of rotation search:");
  wrout("   number of grid points=" + ff::I(nr, 6));
  wrout("   mean of R-function=" + ff::F(stats.rave, 7, 3));
  wrout("   sigma of R-function=" + ff::F(stats.rsigma, 7, 3));
  wrout("   maximum of R-function=" + ff::F(stats.rmax, 7, 3));
  wrout("   minimum of R-function=" + ff::F(stats.rmin, 7, 3));
}

bool rotation_search_keyword(RotationSearchSettings& s) {
  // Three key lengths, because PSIMIn and PSIMAx, like PHIMIn and PHIMAx, differ only at the fifth
  // letter and KAPPAMIn and KAPPAMAx at the seventh.
  const std::string w4 = word_key(4), w5 = word_key(5), w7 = word_key(7);
  // The three sampling modes share the six slots of lim, and naming an angle also chooses its
  // mode. A change of mode leaves the other slots alone, so limits given earlier under another
  // name stay in force.
  auto angle = [&](const char* prompt, int k, const char* mode) {
    nextf(prompt, s.lim[static_cast<std::size_t>(k)]);
    if (mode != nullptr) s.mode = mode;
  };
  if (w4 == "OUTP") {
    nextfi("OUTPut=", s.output, 132);
  } else if (w4 == "T1MI") {
    angle("T1MIn=", 0, "EULE");
  } else if (w4 == "T1MA") {
    angle("T1MAx=", 1, "EULE");
  } else if (w4 == "T2MI") {
    // T2MIn and T2MAx belong to both Eulerian modes: they leave "LATT" as it is and turn any other
    // mode into "EULE".
    angle("T2MIn=", 2, s.mode == "LATT" ? nullptr : "EULE");
  } else if (w4 == "T2MA") {
    angle("T2MAx=", 3, s.mode == "LATT" ? nullptr : "EULE");
  } else if (w4 == "T3MI") {
    angle("T3MIn=", 4, "EULE");
  } else if (w4 == "T3MA") {
    angle("T3MAx=", 5, "EULE");
  } else if (w4 == "TMMI") {
    angle("TMMIn=", 4, "LATT");
  } else if (w4 == "TMMA") {
    angle("TMMAx=", 5, "LATT");
  } else if (w4 == "TPMI") {
    angle("TPMIn=", 0, "LATT");
  } else if (w4 == "TPMA") {
    angle("TPMAx=", 1, "LATT");
  } else if (w5 == "PSIMI") {
    angle("PSIMIn=", 0, "SPHE");
  } else if (w5 == "PSIMA") {
    angle("PSIMAx=", 1, "SPHE");
  } else if (w5 == "PHIMI") {
    angle("PHIMIn=", 2, "SPHE");
  } else if (w5 == "PHIMA") {
    angle("PHIMAx=", 3, "SPHE");
  } else if (w7 == "KAPPAMI") {
    angle("KAPPAMIn=", 4, "SPHE");
  } else if (w7 == "KAPPAMA") {
    angle("KAPPAMAx=", 5, "SPHE");
  } else if (w4 == "DELT") {
    nextf("DELTa=", s.delta);
  } else {
    // Words that are not about angles are offered to the list settings, whose answer decides
    // whether the word is known.
    return cluster_list_keyword(s);
  }
  return true;
}

void echo_angle_grid(const RotationSearchSettings& s) {
  wrout(" -----------rotation search-parameters---------------------------------------");
  auto pair = [&](std::string_view lo, std::string_view hi, int slot) {
    wrout(std::string(lo) + ff::F(s.lim[static_cast<std::size_t>(2 * slot)], 12, 5) + std::string(hi) +
          ff::F(s.lim[static_cast<std::size_t>(2 * slot + 1)], 12, 5));
  };
  if (s.mode == "LATT") {
    wrout(" | The quasi-orthogonal Eulerian angle sampling method is used");
    pair(" | TPMIn=", " TPMAx=", 0);
    pair(" | TMMIn=", " TMMAx=", 2);
    pair(" | T2MIn=", " T2MAx=", 1);
  } else if (s.mode == "SPHE") {
    wrout(" | The spherical polar angle sampling method is used");
    pair(" | PSIMIn=", " PSIMAx=", 0);
    pair(" | PHIMIn=", " PHIMAx=", 1);
    pair(" | KAPPAMIn=", " KAPPAMAx=", 2);
  } else {
    wrout(" | The equidistant Eulerian angle sampling method is used");
    pair(" | T1MIn=", " T1MAx=", 0);
    pair(" | T2MIn=", " T2MAx=", 1);
    pair(" | T3MIn=", " T3MAx=", 2);
  }
}

// Estimates the grid size from above, in floating point, before makthe multiplies the counts as
// integers and could overflow.
bool angle_grid_too_large(const RotationSearchSettings& s, double cap) {
  if (!(s.delta > 1e-10)) return false;
  double n = 1.0;
  for (int k = 0; k < 3; ++k) {
    // The limits may still be in reversed order here, since makthe has not yet sorted them.
    const double range = std::abs(s.lim[static_cast<std::size_t>(2 * k + 1)] - s.lim[static_cast<std::size_t>(2 * k)]);
    // Two more than the quotient covers the extra end sample and the rounding: a range of 360 at
    // step 10 counts as 38 where makthe makes 37.
    n *= range / s.delta + 2.0;  // the quasi-orthogonal steps are never shorter than DELTa
  }
  // Negated so that an estimate that is NaN or infinite also counts as too large.
  return !(n < cap);
}

// No name is a success with unit 0, which the writers take as "no file". A false result means that
// a named file could not be opened.
bool open_search_output(const std::string& name, std::int64_t& unit) {
  unit = 0;
  if (name.empty()) return true;
  bool error = false;
  assfil(name, unit, "WRITE", "FORMATTED", error);
  if (error) unit = 0;
  return !error;
}

// start_ reads on_, so on_ must be declared before it in the class. The clock is left unread when
// timing is off.
SearchCpuStep::SearchCpuStep(std::string_view routine)
    : routine_(routine), on_(timer().TIMING_LEVEL > 0), start_(on_ ? vcpu() : 0.0) {}

void SearchCpuStep::report(std::string_view what) const {
  if (on_)
    wrout(" " + std::string(routine_) + ": CPU-Time:  " + std::string(what) + "=" + ff::F(vcpu() - start_, 10, 4));
}

// Counts, allocates, then fills. The settings are taken by reference because makthe puts reversed
// limits in order in s.
AngleGrid::AngleGrid(RotationSearchSettings& s, std::string_view routine) {
  const SearchCpuStep t(routine);
  makthe("SCAN", nr, 0, s.mode, s.lim[0], s.lim[1], s.lim[2], s.lim[3], s.lim[4], s.lim[5], s.delta, {}, {}, {}, {},
         nouter, {});
  a1 = HeapArray<double>(nr);
  a2 = HeapArray<double>(nr);
  a3 = HeapArray<double>(nr);
  rf = HeapArray<double>(nr);
  rowlen = HeapArray<std::int64_t>(nouter);
  rowcnt = HeapArray<std::int64_t>(nouter);
  // nr is passed twice: by reference as the running index, which makthe resets to 0, and by value
  // as the capacity, which keeps the count of the first pass. rf is left for the scan to fill.
  makthe("STOR", nr, nr, s.mode, s.lim[0], s.lim[1], s.lim[2], s.lim[3], s.lim[4], s.lim[5], s.delta, a1.span(),
         a2.span(), a3.span(), rowlen.span(), nouter, rowcnt.span());
  t.report("generation of angle grid");
}

void AngleGrid::write(std::int64_t unit, const RfStats& stats, const RotationSearchSettings& s) const {
  rfwrit(unit, nr, rf.span(), stats, s.mode, s.lim, rowlen.span(), nouter, rowcnt.span());
}

// The table holds views of this grid's lists, so the grid must outlive it. Self-symmetry is off
// here; a caller that wants it, or a prefix, sets it afterwards.
ClusterTable AngleGrid::cluster_table(const RotationSearchSettings& s, std::int64_t lunit) const {
  ClusterTable ct;
  ct.lunit = lunit;
  ct.eps = s.eps;
  ct.nrot = nr;
  ct.ang1 = a1.span();
  ct.ang2 = a2.span();
  ct.ang3 = a3.span();
  ct.score = rf.span();
  // A list cannot be longer than the grid: asking for 3000 from 1000 rotations gives 1000. The
  // work arrays of the clustering are sized from this number.
  ct.nlist = std::min(s.nlist, nr);
  ct.mode = s.mode;
  ct.selfsym = false;
  ct.limits = s.lim;
  return ct;
}

namespace {

// The parameters of one SEARch ROTAtion, at their defaults.
struct RsearchParams : RotationSearchSettings {
  std::string p1, p2;
  bool selfsym = false;
  std::string prefix;  // blank: none
  double lower = 3.0, upper = 20.0, threshold = 500.0;
  std::int64_t npeaks = 5000;
  // Either "PROD" or "CORR"; the parser lets no other value in, and the scan treats whatever is
  // not "CORR" as the product.
  std::string target = "PROD";
};

void echo(const RsearchParams& s) {
  echo_angle_grid(s);
  wrout(" | DELTa=" + ff::F(s.delta, 12, 5) + " SELF_symmetry=" + ff::L(s.selfsym, 1) + " FORMatted=" +
        ff::L(s.formatted, 1));
  wrout(" | vector-RANGe-of-P1= " + ff::F(s.lower, 10, 5) + " to " + ff::F(s.upper, 10, 5));
  wrout(" | THREshold-of-peaks-of-P1=" + ff::F(s.threshold, 12, 6));
  wrout(s.target == "CORR" ? " | TARGet=CORRelation" : " | TARGet=PRODuct");
  wrout(" | NPEAks-of-P1=" + ff::I(s.npeaks, 8));
  wrout(" | NLISt=" + ff::I(s.nlist, 8));
  wrout(" | EPSIlon=" + ff::F(s.eps, 5, 2));
  wrout(" " + std::string(79, '-'));
}

// One keyword of the statement; false when it is none.
bool keyword(RsearchParams& s) {
  Reader& r = rdr();
  const std::string w4 = word_key(4);
  if (w4 == "HELP") {
    zebhelp("zeb-xray-search-rotation");
  } else if (w4 == "SYMB") {
    std::string word = s.prefix;
    nextst("SYMBol=", word);
    s.prefix = word;
    // The cast matters: toupper is undefined for a negative char other than EOF, which plain char
    // can hold for letters outside ASCII.
    for (char& c : s.prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else if (w4 == "P1IN") {
    nextfi("P1INput=", s.p1, 132);
  } else if (w4 == "P2IN") {
    nextfi("P2INput=", s.p2, 132);
  } else if (w4 == "RANG") {
    nextf("lower-cutoff=", s.lower);
    nextf("upper-cutoff=", s.upper);
    // Keeps lower <= upper, without which the shell test would reject all vectors.
    if (s.lower > s.upper) std::swap(s.lower, s.upper);
  } else if (w4 == "THRE") {
    nextf("THREshold=", s.threshold);
  } else if (w4 == "NPEA") {
    // Read into a copy, so that a failed or out-of-range entry leaves the former value in place.
    std::int64_t n = s.npeaks;
    if (nexti("NPEAks=", n) && checked_int(n, 0, std::numeric_limits<std::int64_t>::max(), "RSEARC", "NPEAks"))
      s.npeaks = n;
  } else if (w4 == "SELF") {
    nextlo("SELF_symmetry=", s.selfsym);
  } else if (w4 == "TARG") {
    std::string t = s.target;
    nexta4("TARGet=", t);
    // Anything else leaves the target unchanged; a word starting with '?' does so without a
    // message.
    if (t == "CORR" || t == "PROD") s.target = t;
    else if (!(!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?')) dsperr("RSEARCH>", "only CORRelation or PRODuct allowed");
  } else if (w4 == "SYMM") {
    xray_symmetry();
  } else {
    return rotation_search_keyword(s);
  }
  return true;
}

// The header of a map file (the cell into cell[0..5]); the unit stays open on success.
bool read_header(const std::string& file, bool formatted, bool debug, std::int64_t& unit, MapBrick& box,
                 std::array<double, 9>& cell) {
  Reader& r = rdr();
  std::array<double, 6> c{};
  // Failures are recorded in the reader's own flags, so they remain visible after the caller has
  // simply returned.
  rmap1(file, unit, r.ERROR_FLAG, r.INPUT_EOF, box, c, debug, formatted);
  if (r.ERROR_FLAG || r.INPUT_EOF) return false;
  // Fills the first six elements; cell[6..8] keep what the caller put there until xrfrac has run.
  std::copy(c.begin(), c.end(), cell.begin());
  return true;
}

// The sections of the map into values (box.points()); the file is closed.
bool read_brick(std::int64_t unit, const MapBrick& box, std::span<double> values, bool formatted) {
  Reader& r = rdr();
  rmap2(unit, r.ERROR_FLAG, r.INPUT_EOF, box, values, formatted);
  return !(r.ERROR_FLAG || r.INPUT_EOF);
}

void run_search(RsearchParams& s) {
  std::int64_t ounit = 0, lunit = 0;
  // Outputs are opened and settings checked first, so that a bad name or an impossible size ends
  // the run before maps are read and rotations scanned.
  if (!open_search_output(s.output, ounit)) return;
  if (!open_search_output(s.list, lunit)) return;
  if (s.p1.empty() || s.p2.empty()) return;
  // The clustering's operators must fit the crystal's cell before the long scan.
  XCrystI& x = ixcryst();
  if (!xsymcel(dxcryst().FRACTOORTH, x.NSYMOP, XRMSYM, x.SYMMOP)) return;
  // More rotations than any list could hold.
  if (angle_grid_too_large(s, 1e15)) {
    wrndie(0, "RSEARC", "DELTa too small for the angle ranges: the grid has too many rotations");
    return;
  }
  // Four lists of NPEAks vectors.
  if (!fits_memory(static_cast<double>(s.npeaks), 4.0 * sizeof(double), "RSEARC", "NPEAks")) return;
  HeapArray<double> vp(s.npeaks), vx(s.npeaks), vy(s.npeaks), vz(s.npeaks);

  // P1: header, brick, cell matrices in grid units, the vectors.
  MapBrick b1;
  std::array<double, 9> cell1{};
  std::int64_t unit = 0;
  if (!read_header(s.p1, s.formatted, s.debug, unit, b1, cell1)) return;
  // Capacity on the way into selpek, number of vectors found on the way out; it may be smaller
  // than the lists, or 0.
  std::int64_t k = s.npeaks;
  VectorCounts counts;
  {
    // Lives in this block alone, so the P1 map is released before P2 is read; the selected vectors
    // are all that is kept of it.
    HeapArray<double> brick(b1.points());
    if (!read_brick(unit, b1, brick.span(), s.formatted)) return;
    // Static, so values from an earlier statement survive until xrfrac sets them. conind scales in
    // place and must follow a fresh xrfrac, and selpek needs the results of both.
    static Mat3 tr1{}, intr1{};
    double vol1 = 0.0;
    xrfrac(cell1, tr1, intr1, vol1);
    conind(tr1, intr1, b1.na, b1.nb, b1.nc);
    const SearchCpuStep t("RSEARC");
    counts = selpek(s.lower, s.upper, s.threshold, k, cell1, b1, brick.span(), tr1, intr1,
                    {vp.span(), vx.span(), vy.span(), vz.span()}, s.debug);
    t.report("P1 peak selection");
  }

  AngleGrid g(s, "RSEARC");
  const std::int64_t nr = g.nr;

  // P2 as the periodic array over one cell.
  MapBrick b2;
  std::array<double, 9> cell2{};
  if (!read_header(s.p2, s.formatted, s.debug, unit, b2, cell2)) return;
  HeapArray<double> e((b2.na + 1) * (b2.nb + 1) * (b2.nc + 1));
  // A box that runs from 0 to n inclusive on all axes already has the layout of e, repeated planes
  // included, and is read straight into it. With na = 50, a box of 0..49 does not qualify and goes
  // through mapshf, which makes plane 50.
  if (b2.amin == 0 && b2.amax == b2.na && b2.bmin == 0 && b2.bmax == b2.nb && b2.cmin == 0 && b2.cmax == b2.nc) {
    if (!read_brick(unit, b2, e.span(), s.formatted)) return;
  } else {
    wrout(" RSEARC: shuffling map 2");
    HeapArray<double> brick(b2.points());
    HeapArray<std::int64_t> ia(b2.nx()), ib(b2.ny());
    if (!read_brick(unit, b2, brick.span(), s.formatted)) return;
    mapshf(b2, brick.span(), e.span(), ia.span(), ib.span(), s.debug);
  }
  static Mat3 tr2{}, intr2{};
  double vol2 = 0.0;
  xrfrac(cell2, tr2, intr2, vol2);
  conind(tr2, intr2, b2.na, b2.nb, b2.nc);

  // The scan.
  RfStats stats;
  {
    const SearchCpuStep t("RSEARC");
    xpatr2(nr, g.a1.span(), g.a2.span(), g.a3.span(), g.rf.span(), k, vp.span(), vx.span(), vy.span(), vz.span(),
           b2.na, b2.nb, b2.nc, e.span(), tr2, stats, s.target == "CORR", s.mode);
    t.report("rotation search");
  }
  // xpatr2 returned without writing rf in this case. The fill value is negative zero because
  // rfwrit reverses the sign, so the file shows 0 and not -0.
  if (k <= 0) {
    // No vector: the function is 0 everywhere, and the file and clustering show it.
    std::fill(g.rf.span().begin(), g.rf.span().end(), -0.0);
    stats.rsigma = 0.0;
    std::string shell, above, thr = ff::G(s.threshold, 14, 6);
    triml(thr);
    thr.erase(thr.find_last_not_of(' ') + 1);
    encodi(counts.shell, shell, 20);
    encodi(counts.above, above, 20);
    wrout(" %RSEARC-WRN: no vector of P1 passes THREshold=" + thr + " (" + shell +
          " in the RANGe shell, " + above + " above THREshold): the rotation function is 0 everywhere");
  }
  // The scan was the last reader of these arrays. Dropping them here frees the memory before the
  // clustering allocates its own.
  e = HeapArray<double>();
  vz = HeapArray<double>();
  vy = HeapArray<double>();
  vx = HeapArray<double>();
  vp = HeapArray<double>();

  // The angle lists and scores live in g, so writing and clustering still work after the arrays
  // above are gone.
  g.write(ounit, stats, s);

  {
    const SearchCpuStep t("RSEARC");
    ClusterTable ct = g.cluster_table(s, lunit);
    ct.selfsym = s.selfsym;
    ct.prefix = s.prefix.empty() ? " " : s.prefix;
    const std::int64_t nlist = ct.nlist;
    HeapArray<std::int64_t> rank(nr);
    // Nine numbers per list entry. nlist has been cut to the grid size, so a large NLISt does not
    // inflate these.
    HeapArray<double> peakrot(9 * nlist), pairrot(9 * nlist);
    HeapArray<std::int64_t> head(nlist), listorder(nlist);
    HeapArray<bool> near(nlist), duplicate(nlist);
    HeapArray<std::int64_t> opright(nlist), opleft(nlist);
    rfclu2(ct, {rank.span(), peakrot.span(), pairrot.span(), head.span(), listorder.span(), near.span(),
                duplicate.span(), opright.span(), opleft.span()});
    t.report("cluster analysis");
  }
  if (ounit > 0) flush_kept(ounit);
  if (lunit > 0) flush_kept(lunit);
}

}  // namespace

void rsearc() {
  RsearchParams s;
  Reader& r = rdr();
  // The statement is read to its end before anything runs, so the order of its keywords matters
  // only where they share a setting. A word that is neither a keyword nor a '?' is handed back as
  // unknown.
  parse_block("RSEARCH>", [&] {
    if (keyword(s)) return true;
    if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
      echo(s);
      return true;
    }
    return false;
  });
  run_search(s);
}

namespace {

// The initializer runs for its side effects, before main in the usual case: it puts the word into
// the command table and installs the hook. The variable's value itself means nothing.
const bool registered = [] {
  register_xray_word(XrayWords::Search, "ROTA", rsearc);
  set_makthe_count_hook([] {
    // Variables, not constants, because makthe takes the limits by reference.
    double t1 = 0, t1x = 360, t2 = 0, t2x = 90, t3 = 0, t3x = 720;
    std::int64_t nr = 0, nouter = 0;
    // A count without storage. At a step of 30, theta2 takes 0, 30, 60 and 90, with 13 * 1, 12 *
    // 7, 11 * 13 and 9 * 17 rotations, 393 in all. A change to the sampling rule shows up in this
    // number.
    makthe("SCAN", nr, 0, "LATT", t1, t1x, t2, t2x, t3, t3x, 30.0, {}, {}, {}, {}, nouter, {});
    return nr;
  });
  return true;
}();

}  // namespace
}  // namespace zeb
