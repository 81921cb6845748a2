// PEAKpik: the highest local maxima of a map, placed between grid points by
// a quadratic fit, optionally moved next to chosen atoms and appended as atoms.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "maps/xmalgebra.hpp"
#include "maps/xmpsele.hpp"
#include "selection/selrpn.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/hybrid_36_f.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/database/xutil.hpp"
#include "xray/fft/xasymm.hpp"

namespace zeb {

namespace {

using Mat3 = std::array<double, 9>;  // by columns, as the cell matrices

// The matrix is stored by columns, so row i is found at i, i + 3 and i + 6.
std::array<double, 3> mul(const CellMatrix& m, const std::array<double, 3>& v) {
  std::array<double, 3> r{};
  for (std::size_t i = 0; i < 3; ++i) r[i] = m[i] * v[0] + m[i + 3] * v[1] + m[i + 6] * v[2];
  return r;
}

// One peak of the table.
struct Peak {
  // Cartesian position and fitted height. xpeaksl may later move the position, but not the height.
  double height = 0, x = 0, y = 0, z = 0;  // interpolated
  // Map value and Cartesian position of the grid point itself, kept for comparison in the listing.
  double rho = 0, gx = 0, gy = 0, gz = 0;  // at the grid point
};

// The padded copy: the brick widened by one point on every side.
struct Padded {
  MapBrick br;
  // Extents with the border included: a brick of 10 points along a has px = 12. They must stay
  // declared before v, because members are initialised in that order and v is sized from them.
  std::int64_t px = 0, py = 0, pz = 0;
  HeapArray<float> v;
  explicit Padded(const MapBrick& b) : br(b), px(b.ea() + 2), py(b.eb() + 2), pz(b.ec() + 2), v(px * py * pz) {}
  // Takes grid coordinates from one below the lower limit to one above the upper; the added 1 puts
  // the lower border at index 0. No range check is made.
  std::size_t at(std::int64_t a, std::int64_t b, std::int64_t c) const {
    return static_cast<std::size_t>((a - br.la + 1) + px * ((b - br.lb + 1) + py * (c - br.lc + 1)));
  }
};

// Rotation element in row i, column k. Operators count from 0 here.
std::int64_t symop(const XCrystI& x, std::int64_t s, int i, int k) {
  return x.SYMMOP[static_cast<std::size_t>(s + XRMSYM * (i + 3 * k))];
}
// The translation is column 3 of the same table, hence the offset of 9; its unit is 1/24 of a cell
// edge.
std::int64_t symtr(const XCrystI& x, std::int64_t s, int i) {
  return x.SYMMOP[static_cast<std::size_t>(s + XRMSYM * (i + 9))];
}

// Remainder that is not negative for positive m: -3 with m = 60 gives 57. A modulus of zero or
// less returns a unchanged, which avoids a division by zero.
std::int64_t imodpos(std::int64_t a, std::int64_t m) { return m <= 0 ? a : ((a % m) + m) % m; }

// xpeakex: the density at every selected point of the unit and, around
// them, at the neighbours outside the unit whose mate is selected.  False
// after refuse_asu_misfit at the first neighbour without a mate in the unit.
[[nodiscard]] bool xpeakex(const XCrystI& x, std::span<const std::int64_t> mask, std::span<const std::int64_t> flags,
             std::span<const float> map, Padded& pad) {
  const MapBrick& br = pad.br;
  std::span<float> pv = pad.v.span();
  // Zero has two uses here: it marks border points not yet filled, and it is the density that
  // unselected points show to the search in xpeakfn.
  std::fill(pv.begin(), pv.end(), 0.0f);
  const std::array<std::int64_t, 3> n{x.NA, x.NB, x.NC}, lo{br.la, br.lb, br.lc};
  // The brick offsets of the 26 neighbours: a point away from the brick's
  // faces whose neighbours all lie in the unit needs no mate.
  std::array<std::int64_t, 27> near{};
  // k counts through the 3 x 3 x 3 cube with a fastest: 0 is the corner (-1,-1,-1), 13 the point
  // itself and 26 the corner (1,1,1).
  for (std::int64_t k = 0; k < 27; ++k)
    near[static_cast<std::size_t>(k)] = (k % 3 - 1) + br.ea() * ((k / 3 % 3 - 1) + br.eb() * (k / 9 - 1));
  for (std::int64_t c = br.lc; c <= br.uc; ++c)
    for (std::int64_t b = br.lb; b <= br.ub; ++b)
      for (std::int64_t a = br.la; a <= br.ua; ++a) {
        const std::size_t q = map_brick_index(br, a, b, c);
        if (mask[q] == 0 || flags[q] != 1) continue;
        pv[pad.at(a, b, c)] = map[q];
        // The offsets may be negative, so the sum is formed in signed arithmetic before it becomes
        // an index.
        const auto in_unit = [&](std::int64_t d) {
          return mask[static_cast<std::size_t>(static_cast<std::int64_t>(q) + d)] >= 1;
        };
        // The six face tests must stand before all_of: on a face of the brick an offset could wrap
        // into another row or leave the array.
        if (a > br.la && a < br.ua && b > br.lb && b < br.ub && c > br.lc && c < br.uc &&
            std::all_of(near.begin(), near.end(), in_unit))
          continue;
        for (std::int64_t dz = -1; dz <= 1; ++dz)
          for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
              const std::array<std::int64_t, 3> g{a + dx, b + dy, c + dz};
              const bool in = br.inside(g[0], g[1], g[2]);
              // A neighbour inside the unit is copied on its own turn if it is selected, and
              // otherwise stays 0; no mate is needed.
              if (in && mask[map_brick_index(br, g[0], g[1], g[2])] >= 1) continue;
              float& slot = pv[pad.at(g[0], g[1], g[2])];
              // Filled already from another point that shares this neighbour. A mate whose density
              // is exactly 0 is looked up again, with the same result.
              if (slot != 0.0f) continue;
              bool found = false;
              // Tries the operators in order and stops at the first that brings the neighbour into
              // the unit.
              for (std::int64_t s = 0; s < x.NSYMOP && !found; ++s) {
                std::array<std::int64_t, 3> im{};
                for (int i = 0; i < 3; ++i) {
                  const std::int64_t r = symop(x, s, i, 0) * g[0] + symop(x, s, i, 1) * g[1] +
                                         symop(x, s, i, 2) * g[2] + n[static_cast<std::size_t>(i)] * symtr(x, s, i) / 24;
                  // Moves the image by whole cells into the range that begins at the brick's lower
                  // limit, so that it can be compared with the brick directly.
                  im[static_cast<std::size_t>(i)] =
                      lo[static_cast<std::size_t>(i)] +
                      imodpos(r - lo[static_cast<std::size_t>(i)], n[static_cast<std::size_t>(i)]);
                }
                if (!br.inside(im[0], im[1], im[2])) continue;
                const std::size_t m = map_brick_index(br, im[0], im[1], im[2]);
                if (mask[m] <= 0) continue;
                // A mate in the unit counts as found even when it is not selected. The slot then
                // stays 0, and the refusal below is kept for neighbours that have no mate at all.
                found = true;
                if (flags[m] == 1) slot = map[m];
              }
              // With no mate, the operators do not carry the unit over its surroundings at this
              // point. The search would compare against a missing value, so the whole command is
              // given up.
              if (!found) {
                refuse_asu_misfit("XPEAKPIK", g);
                return false;
              }
            }
      }
  return true;
}

// solv3: b becomes the solution of A s = b and A its inverse; a determinant
// below 1e-10 in magnitude gives s = 0 and leaves A as it was.
void solv3(Mat3& a, std::array<double, 3>& b) {
  auto A = [&](int i, int j) { return a[static_cast<std::size_t>(i + 3 * j)]; };
  Mat3 cof{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      // Taking the other two rows and columns in cyclic order gives the sign of the cofactor along
      // with it. For i = 0, j = 1 it is A12*A20 - A10*A22, with no separate factor of -1.
      cof[static_cast<std::size_t>(i + 3 * j)] = A(i1, j1) * A(i2, j2) - A(i1, j2) * A(i2, j1);
    }
  // Expansion along the first row; cof is stored by columns, so that row sits at 0, 3 and 6.
  const double det = A(0, 0) * cof[0] + A(0, 1) * cof[3] + A(0, 2) * cof[6];
  // A nearly singular matrix has no usable solution. The zero shift makes xpeakfn keep the grid
  // point as the peak.
  if (std::abs(det) < 1e-10) {
    b = {0, 0, 0};
    return;
  }
  Mat3 inv{};
  // The inverse is the transposed cofactor matrix over the determinant, hence the exchanged
  // indices.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) inv[static_cast<std::size_t>(i + 3 * j)] = cof[static_cast<std::size_t>(j + 3 * i)] / det;
  std::array<double, 3> s{};
  for (std::size_t i = 0; i < 3; ++i) s[i] = inv[i] * b[0] + inv[i + 3] * b[1] + inv[i + 6] * b[2];
  // The matrix passed in is overwritten, so a caller that still needs its elements must hold them
  // separately, as xpeakfn does with hxx to hyz.
  a = inv;
  b = s;
}

// The peaks held, chained in ascending order of interpolated height.
struct PeakTable {
  // cap is the most peaks the table may hold and count the number held. Once count reaches cap, a
  // new peak has to replace the lowest.
  std::int64_t cap = 0, count = 0;
  std::vector<Peak> entry;            // [1..cap]
  std::vector<std::int64_t> succ;     // [0] is the head
  // One extra element, since entries count from 1. Index 0 is the head of the chain, and a
  // successor of 0 marks its end.
  explicit PeakTable(std::int64_t m)
      : cap(m), entry(static_cast<std::size_t>(m + 1)), succ(static_cast<std::size_t>(m + 1), 0) {}
  // Finds the place by walking up from the lowest peak, then takes a free entry or the one of the
  // lowest peak. With cap 2 and heights 5, 3, 4 the third call reuses the entry of 3 and leaves 4,
  // 5 in the chain. With cap 0 nothing is stored.
  void insert(const Peak& p) {
    std::int64_t prev = 0, cur = succ[0];
    // Equal heights are passed over, so the newer peak lands above the older one and, in a full
    // table, pushes out an equal lowest peak.
    while (cur != 0 && entry[static_cast<std::size_t>(cur)].height <= p.height) {
      prev = cur;
      cur = succ[static_cast<std::size_t>(cur)];
    }
    std::int64_t e = 0;
    if (count < cap) {
      e = ++count;
    } else {
      if (prev == 0) return;  // below every height held
      // The lowest peak leaves the chain and its entry is used again, so entry never grows.
      e = succ[0];
      succ[0] = succ[static_cast<std::size_t>(e)];
      // If the new peak belongs right after the one just removed, it becomes the new lowest.
      // Without this the entry would be linked to itself and a walk along the chain would not end.
      if (prev == e) prev = 0;
    }
    entry[static_cast<std::size_t>(e)] = p;
    succ[static_cast<std::size_t>(e)] = cur;
    succ[static_cast<std::size_t>(prev)] = e;
  }
  // The entries from the highest to the lowest.
  std::vector<std::int64_t> ranks() const {
    // The chain runs upwards, so it is collected and then reversed; ranks()[0] is the highest
    // peak.
    std::vector<std::int64_t> r;
    for (std::int64_t e = succ[0]; e != 0; e = succ[static_cast<std::size_t>(e)]) r.push_back(e);
    std::reverse(r.begin(), r.end());
    return r;
  }
};

// xpeakfn: every candidate tested against its three neighbour shells and fitted.
void xpeakfn(const XCrystI& x, const CellMatrix& f2o, std::span<const std::int64_t> mask,
             std::span<const std::int64_t> flags, const Padded& pad, PeakTable& table) {
  const MapBrick& br = pad.br;
  std::span<const float> pv = std::as_const(pad.v).span();
  // Steps in the padded array for one point along b and along c; the step along a is 1.
  const std::int64_t sy = pad.px, sz = pad.px * pad.py;
  // Sized for the 12 edge neighbours, the largest group. The 6 faces and 8 corners leave the rest
  // unused, which is why shell takes a count.
  std::array<std::int64_t, 12> faces{}, edges{}, corners{};
  std::size_t nf = 0, ne = 0, nk = 0;
  for (std::int64_t dz = -1; dz <= 1; ++dz)
    for (std::int64_t dy = -1; dy <= 1; ++dy)
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        // The number of nonzero components tells the group: 1 for a face, 2 for an edge, 3 for a
        // corner. The centre has 0 and goes nowhere.
        const int k = (dx != 0) + (dy != 0) + (dz != 0);
        const std::int64_t off = dx + sy * dy + sz * dz;
        if (k == 1) faces[nf++] = off;
        else if (k == 2) edges[ne++] = off;
        else if (k == 3) corners[nk++] = off;
      }
  for (std::int64_t c = br.lc; c <= br.uc; ++c)
    for (std::int64_t b = br.lb; b <= br.ub; ++b)
      for (std::int64_t a = br.la; a <= br.ua; ++a) {
        const std::size_t q = map_brick_index(br, a, b, c);
        if (mask[q] == 0 || flags[q] != 1) continue;
        // Position in the padded copy. The border makes all 26 neighbours readable even for a
        // point on the brick's surface.
        const std::int64_t p = static_cast<std::int64_t>(pad.at(a, b, c));
        auto f = [&](std::int64_t dx, std::int64_t dy, std::int64_t dz) {
          return pv[static_cast<std::size_t>(p + dx + sy * dy + sz * dz)];
        };
        const double S = f(0, 0, 0);
        // Shell by shell: most points already lose to a face neighbour.
        auto shell = [&](const std::array<std::int64_t, 12>& d, std::size_t m) {
          // Starting from minus infinity lets negative densities take part correctly.
          float v = -HUGE_VALF;
          for (std::size_t k = 0; k < m; ++k) v = std::max(v, pv[static_cast<std::size_t>(p + d[k])]);
          return v;
        };
        const float face = shell(faces, 6);
        // A value equal to a neighbour's is still allowed. Unselected neighbours read as 0, so
        // beside them a point of negative density is no candidate.
        if (S < face) continue;
        const float edge = shell(edges, 12);
        if (S < edge) continue;
        const float corner = shell(corners, 8);
        if (S < corner) continue;
        // At least one shell must lie strictly lower; this drops the inside of a region where the
        // density is constant.
        if (!(S > face || S > edge || S > corner)) continue;
        // Central differences, with one grid step as the unit of length along each axis.
        const std::array<double, 3> g{(f(1, 0, 0) - f(-1, 0, 0)) / 2.0, (f(0, 1, 0) - f(0, -1, 0)) / 2.0,
                                      (f(0, 0, 1) - f(0, 0, -1)) / 2.0};
        const double hxx = static_cast<double>(f(1, 0, 0) + f(-1, 0, 0)) - 2 * S;
        const double hyy = static_cast<double>(f(0, 1, 0) + f(0, -1, 0)) - 2 * S;
        const double hzz = static_cast<double>(f(0, 0, 1) + f(0, 0, -1)) - 2 * S;
        // Mixed second derivatives from the four diagonal neighbours in the plane of the two axes.
        const double hxy = (f(1, 1, 0) + f(-1, -1, 0) - f(1, -1, 0) - f(-1, 1, 0)) / 4.0;
        const double hxz = (f(1, 0, 1) + f(-1, 0, -1) - f(1, 0, -1) - f(-1, 0, 1)) / 4.0;
        const double hyz = (f(0, 1, 1) + f(0, -1, -1) - f(0, 1, -1) - f(0, -1, 1)) / 4.0;
        // The matrix is symmetric, so storing it by rows or by columns comes to the same.
        Mat3 h{hxx, hxy, hxz, hxy, hyy, hyz, hxz, hyz, hzz};
        // The fitted quadratic has zero slope where H s = -g. Along one axis, densities 3, 5, 4
        // give g = 0.5 and h = -3, so the shift is 0.167 grid steps and the height 5.042.
        std::array<double, 3> s{-g[0], -g[1], -g[2]};
        solv3(h, s);
        // A shift of a full step or more leaves the range the fit was made from, so it is dropped
        // as a whole and the height falls back to S.
        if (std::abs(s[0]) >= 1 || std::abs(s[1]) >= 1 || std::abs(s[2]) >= 1) s = {0, 0, 0};
        Peak pk;
        pk.height = S + g[0] * s[0] + g[1] * s[1] + g[2] * s[2] +
                    (hxx * s[0] * s[0] + hyy * s[1] * s[1] + hzz * s[2] * s[2]) / 2 + hxy * s[0] * s[1] +
                    hxz * s[0] * s[2] + hyz * s[1] * s[2];
        const double na = static_cast<double>(x.NA), nb = static_cast<double>(x.NB), nc = static_cast<double>(x.NC);
        // Grid position plus shift, divided by the points per edge, is fractional; f2o makes it
        // Cartesian.
        const auto ip = mul(f2o, {(a + s[0]) / na, (b + s[1]) / nb, (c + s[2]) / nc});
        const auto gp = mul(f2o, {a / na, b / nb, c / nc});
        pk.x = ip[0], pk.y = ip[1], pk.z = ip[2];
        pk.rho = S, pk.gx = gp[0], pk.gy = gp[1], pk.gz = gp[2];
        table.insert(pk);
      }
}

// xpeaksl: each peak moved to its symmetry image nearest to the chosen atoms.
void xpeaksl(PeakTable& table, std::span<const std::int64_t> atoms, const XCrystI& x, const XCrystD& d) {
  // Works in fractional coordinates, where operators and cell shifts are simple, and measures
  // distances in Cartesian ones. Heights are not touched, so the order of the chain stays valid.
  const Coord& co = coord();
  std::vector<std::array<double, 3>> sites;
  for (std::int64_t i : atoms)
    if (initia(i, co.X, co.Y, co.Z)) sites.push_back(mul(d.ORTHTOFRAC, {co.X(i), co.Y(i), co.Z(i)}));
  // Without a usable atom there is nothing to move towards, and the peaks stay where they were
  // found.
  if (sites.empty()) return;
  for (std::int64_t e = 1; e <= table.count; ++e) {
    Peak& p = table.entry[static_cast<std::size_t>(e)];
    const auto u0 = mul(d.ORTHTOFRAC, {p.x, p.y, p.z});
    // Larger than squared distances met in practice, so the first image tried is taken and later
    // ones must be nearer.
    double best = 1e10;
    std::array<double, 3> pos{p.x, p.y, p.z};
    for (std::int64_t s = 0; s < x.NSYMOP; ++s) {
      std::array<double, 3> u{};
      for (int i = 0; i < 3; ++i)
        u[static_cast<std::size_t>(i)] = static_cast<double>(symop(x, s, i, 0)) * u0[0] +
                                         static_cast<double>(symop(x, s, i, 1)) * u0[1] +
                                         static_cast<double>(symop(x, s, i, 2)) * u0[2] +
                                         static_cast<double>(symtr(x, s, i)) / 24.0;
      for (const auto& site : sites) {
        std::array<double, 3> dd{u[0] - site[0], u[1] - site[1], u[2] - site[2]}, t{0, 0, 0};
        // Takes out whole cells so that each component is at most half a cell. An image at 1.30
        // and an atom at 0.20 differ by 1.10; t becomes 1, the difference 0.10, and the image is
        // placed at 0.30.
        if (std::abs(dd[0]) >= 0.5 || std::abs(dd[1]) >= 0.5 || std::abs(dd[2]) >= 0.5)
          for (std::size_t i = 0; i < 3; ++i) t[i] = std::round(dd[i]), dd[i] -= t[i];
        const auto c = mul(d.FRACTOORTH, dd);
        const double r2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
        // The strict comparison keeps the first of several equally near images.
        if (r2 < best) {
          best = r2;
          pos = mul(d.FRACTOORTH, {u[0] - t[0], u[1] - t[1], u[2] - t[2]});
        }
      }
    }
    // gx, gy and gz keep the original grid point, so after a move the two positions in the listing
    // may be far apart.
    p.x = pos[0], p.y = pos[1], p.z = pos[2];
  }
}

std::string digits(std::int64_t n) {
  std::string s;
  encodi(n, s, 20);
  return s;
}

// xpeakpr: the listing on the unit and the $symbols.
void xpeakpr(std::int64_t unit, const PeakTable& table, const std::vector<std::int64_t>& rank, bool symbols,
             bool fractional, const CellMatrix& o2f) {
  put_line(unit, std::string(" peak no.  interpolated (x,y,z,height)") +
                   (fractional ? "     grid point (x,y,z,rho) (fractional coordinates)"
                               : "     grid point (x,y,z,rho) (cartesian coordinates)"));
  // Cartesian and fractional columns have the same width, 9, but two and four decimals; the layout
  // does not depend on the option.
  auto xyz = [&](double a, double b, double c) {
    if (!fractional) return ff::F(a, 9, 2) + ff::F(b, 9, 2) + ff::F(c, 9, 2);
    const auto f = mul(o2f, {a, b, c});
    return ff::F(f[0], 9, 4) + ff::F(f[1], 9, 4) + ff::F(f[2], 9, 4);
  };
  for (std::size_t n = 1; n <= rank.size(); ++n) {
    const Peak& p = table.entry[static_cast<std::size_t>(rank[n - 1])];
    put_line(unit, " " + ff::I(static_cast<std::int64_t>(n), 6) + xyz(p.x, p.y, p.z) + ff::F(p.height, 11, 4) + " " +
                     xyz(p.gx, p.gy, p.gz) + ff::F(p.rho, 11, 4));
    // The numbered symbols follow the rank, so PEAK_X_1 belongs to the highest peak. They hold
    // Cartesian values even when the listing is fractional.
    if (symbols) {
      const std::string k = digits(static_cast<std::int64_t>(n));
      declar_real("PEAK_HEIGHT_" + k, p.height);
      declar_real("PEAK_X_" + k, p.x);
      declar_real("PEAK_Y_" + k, p.y);
      declar_real("PEAK_Z_" + k, p.z);
    }
  }
  Peak top;  // zeros when nothing was found
  if (!rank.empty()) top = table.entry[static_cast<std::size_t>(rank[0])];
  // Declared whether or not SYMBols was set, and also for an empty table, so a script can test
  // NPEAKS.
  declar_real("PEAK_HEIGHT", top.height);
  declar_real("PEAK_X", top.x);
  declar_real("PEAK_Y", top.y);
  declar_real("PEAK_Z", top.z);
  declar_real("NPEAKS", static_cast<double>(rank.size()));
}

// xpeakat: one atom per peak, each in a group of its own.
void xpeakat(const PeakTable& table, const std::vector<std::int64_t>& rank) {
  Mtf& m = mtf();
  Coord& co = coord();
  // In an empty structure the first group needs its base, 0, before further groups can be added
  // behind it.
  if (m.NGRP == 0) {
    m.reserve_groups(0);
    m.GROUP_BASE(1) = 0;
  }
  std::int64_t added = 0;
  for (std::size_t n = 1; n <= rank.size(); ++n) {
    // Tested before the atom is added. Peaks come from the highest down, so when room runs out the
    // weakest are the ones left off.
    if (m.NATOM >= MAXA) {
      // No atom is written beyond MAXA, whatever the run does next.
      wrndie(-5, "PEAKPIK", "exceeded MAXA parameter --> recompile program");
      break;
    }
    const Peak& p = table.entry[static_cast<std::size_t>(rank[n - 1])];
    const std::int64_t i = m.NATOM + 1;
    // Room is made before NATOM grows and before the fields of atom i are set.
    m.reserve_atoms(i);
    m.NATOM = i;
    m.MASS(i) = 10.0;
    m.IBLO(i) = m.NNB;
    m.NAME(i) = m.SEGID(i) = m.RESNAME(i) = m.CHEMICAL(i) = "PEAK";
    // The residue number is the rank of the peak. Up to 9999 it is plain decimal; 10000 has five
    // digits and becomes A000 in hybrid-36.
    std::string resid = digits(static_cast<std::int64_t>(n)), msg;
    if (resid.size() > 4) (void)hy36encode(4, static_cast<std::int64_t>(n), resid, msg);  // n <= MAXA, inside four characters
    m.RESID(i) = resid;
    m.ALTID(i).clear();
    m.CHARGE(i) = 0;
    m.NONB_TYPE(i) = 0;
    m.FIXED(i) = 0;
    m.NONB_TYPE_T(i) = true;
    // Comes before the coordinates, so that initial values set for the atom do not replace those
    // of the peak.
    atmini(i, i);
    // The B column carries the fitted peak height, so it can be used to sort or select the new
    // atoms.
    co.X(i) = p.x, co.Y(i) = p.y, co.Z(i) = p.z, co.B(i) = p.height;
    ++m.NGRP;
    m.reserve_groups(m.NGRP);
    // A group's atoms run from its base + 1 to the next group's base. With 5 atoms present, the
    // first peak is atom 6 and its group lies between bases 5 and 6.
    m.GROUP_BASE(m.NGRP + 1) = i;
    ++added;
  }
  wrout(" PEAKpik: " + ff::I(static_cast<std::int64_t>(rank.size()), 6) +
        " atoms were appended to molecular structure.");
  // The atom-numbered databases are erased only when atoms were appended.
  if (added == 0) return;
  scratc();
  XTarg& t = xtarg();
  if (t.ATOMSCHANGED) {
    // The flag is taken back before the X-ray atom lists are built anew for the larger structure.
    t.ATOMSCHANGED = false;
    xraatm(m.NATOM);
    t.NASSOC = 1;
    // XRAYNATOM is read after xraatm has run, and the new array is cleared before xrinat receives
    // it.
    t.ASSOCFLAGS(1) = HeapArray<std::int64_t>(t.XRAYNATOM);
    std::span<std::int64_t> fl = t.ASSOCFLAGS(1).span();
    std::fill(fl.begin(), fl.end(), 0);
    t.ASSOCNAME(1) = "FCALC";
    xrinat(t.ASSOCFLAGS(1).span(), t.ASELFLAGS.span(), m.NATOM);
  }
}

std::string pad20(std::string s) {
  s.resize(20, ' ');
  return s;
}

// Reads the options, then works in a fixed order: check the map, fill the padded copy, search,
// move, rank, list, append. Errors in the block are collected in error and end the command after
// the block has been read in full.
void xpeakpik() {
  const XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  XObjects& o = xobjects();
  std::int64_t from = 1, mpeaks = 100, unit = 6, count = 0;
  bool atom = false, symbols = false, fractional = false, error = false;
  std::string output = "OUTPUT";
  const bool have_maps = x.RHOMASK.allocated();
  HeapArray<std::int64_t> flags;
  if (!have_maps) {
    wrndie(-5, "XPEAKPIK", "No maps are defined.");
  } else {
    // Starts from a selection built from the mask, so PEAKpik without a selection has a set of
    // points to work on.
    flags = HeapArray<std::int64_t>(x.NRHO);
    xmppck0(flags.span(), count, x.RHOMASK.span());
  }
  const std::int64_t natom = mtf().NATOM;
  std::vector<std::int64_t> prox;
  auto name_of = [&](std::int64_t i) { return i >= 1 && i <= o.NRHOOBJ ? o.RHOOBJNAME(i) : std::string(); };
  parse_block("PEAKpik>", [&] {
    const std::string k = word_key(4);
    Reader& r = rdr();
    if (k == "FROM") {
      nextwd("FROM=");
      if (r.CURRENT_WORD == "=") nextwd("FROM=");
      if (r.CURRENT_WORD == "?") {
        wrout(" FROM=" + pad20(name_of(from)));
      } else {
        // from changes only when the name is found; otherwise the earlier object stays and the
        // command is marked as failed.
        const std::int64_t j = fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), r.CURRENT_WORD);
        if (j > 0) {
          from = j;
        } else {
          wrout(" %XPEAKPIK-ERR: real space object " + r.CURRENT_WORD + " not declared.");
          wrndie(-5, "XPEAKPIK", "object undeclared.");
          error = true;
        }
      }
    } else if (k == "MPEA") {
      // Read into a copy, so a negative number is refused without losing the old limit. Zero is
      // accepted and gives an empty table.
      std::int64_t v = mpeaks;
      nexti("MPEAks=", v);
      if (v < 0) dsperr("PEAKpik", "MPEAks must not be negative.");
      else mpeaks = v;
    } else if (k == "ATOM") {
      nextlo("ATOM=", atom);
    } else if (k == "SYMB") {
      nextlo("SYMBols=", symbols);
    } else if (k == "FRAC") {
      nextlo("FRACtional=", fractional);
    } else if (k == "OUTP") {
      nextfi("OUTPut=", output);
      bool err = false;
      assfil(output, unit, "WRITE", "FORMATTED", err);
      if (err) error = true;
    } else if (k == "SELE" || (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '(')) {
      // Both an explicit SELEction word and a bare opening parenthesis lead here.
      if (have_maps) {
        if (!xmpsele(flags.span(), count)) {
          selection_refused("PEAKpik", "no peak picked");
          error = true;
        }
      } else {
        // Nothing to select from: the expression is read and dropped.
        if (k == "SELE") nextwd("SELEction=");
        if (r.CURRENT_WORD == "=") nextwd("SELEction=");
        if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '(') skip_group(true);
      }
    } else if (k == "PROX") {
      const Coord& c = coord();
      std::vector<std::int64_t> sel(static_cast<std::size_t>(natom), 0);
      std::int64_t n = 0;
      if (selcta(sel, n, c.X.span(natom), c.Y.span(natom), c.Z.span(natom), true)) {
        // makind turns the flags into a list of atom numbers at the front of sel; the first n are
        // kept, and a second PROXimity selection replaces the first.
        n = makind(sel);
        prox.assign(sel.begin(), sel.begin() + n);
      } else {
        selection_refused("PEAKpick", "no peak picked");
        error = true;
      }
    } else if (word_is("?")) {
      wrout(" |-----------------------" + std::string(" peakpik ------------------------------------"));
      wrout(" | FROM = " + pad20(name_of(from)) + " MPEAk=" + ff::I(mpeaks, 6));
      wrout(" | OUTPut=" + output);
      wrout(std::string(" | ATOM=") + (atom ? "T" : "F") + " selected proximity atoms =" +
            ff::I(static_cast<std::int64_t>(prox.size()), 6));
      wrout(" |-----------------------" + std::string(45, '-'));
    } else if (k == "HELP") {
      zebhelp("zeb-xray-peakpick");
    } else {
      return false;
    }
    return true;
  });
  if (!have_maps || error) return;
  if (from < 1 || from > o.NRHOOBJ || !o.RHOOBJPTR(from).re.allocated()) {
    wrout(" %XPEAKPIK-ERR: real space object " + pad20(name_of(from)) + " undefined.");
    return wrndie(-5, "XPEAKPIK", "object undefined.");
  }
  // With no selected point the command ends here, without a listing and without declaring the peak
  // symbols.
  if (count < 1) return;
  // The peak order and the interpolation need finite values at the points of the unit.
  {
    const std::span<const float> rho = std::as_const(o.RHOOBJPTR(from).re).span();
    const std::span<const std::int64_t> in_unit = x.RHOMASK.span();
    std::int64_t bad = 0;
    // Points outside the unit are not counted, as xpeakex does not read them. Comparisons with NaN
    // are false, so a NaN height would upset the order of the chain in PeakTable.
    for (std::size_t i = 0; i < rho.size() && i < in_unit.size(); ++i)
      if (in_unit[i] != 0 && !std::isfinite(rho[i])) ++bad;
    if (bad > 0) {
      wrout(" %XPEAKPIK-ERR: real space object " + pad20(name_of(from)) + " holds " + std::to_string(bad) +
            " value(s) that are not finite (Infinity or NaN).");
      return wrndie(-5, "XPEAKPIK", "map values not finite.");
    }
  }
  const MapBrick br = map_brick();
  // The search needs neighbours beyond the brick, so it reads this copy and leaves the map itself
  // unchanged.
  Padded pad(br);
  if (!xpeakex(x, x.RHOMASK.span(), std::as_const(flags).span(), std::as_const(o.RHOOBJPTR(from).re).span(), pad))
    return;  // refused: no listing, no symbols, no atoms
  // No more peaks than selected points: a huge MPEAks allocates no more.
  PeakTable table(std::min(mpeaks, count));
  xpeakfn(x, d.FRACTOORTH, x.RHOMASK.span(), std::as_const(flags).span(), pad, table);
  // Done before the listing, the symbols and the new atoms, so that all three carry the moved
  // positions.
  if (!prox.empty()) xpeaksl(table, prox, x, d);
  const std::vector<std::int64_t> rank = table.ranks();
  xpeakpr(unit, table, rank, symbols, fractional, d.ORTHTOFRAC);
  // Pushes the listing out to its file; unit 6 is the ordinary output and is left alone.
  if (unit != 6) flush_kept(unit);
  // Appending atoms comes last, after the proximity step has used the coordinates of the structure
  // as it was.
  if (atom) xpeakat(table, rank);
}

// Constructed at program start, which makes the word PEAK call xpeakpik.
const XrayRowRegistrar peakpik_row("PEAK", xpeakpik);

}  // namespace

}  // namespace zeb
