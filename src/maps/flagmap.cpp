// The flag map of symmetry-independent grid points of a P1 map: its records, the exact grid arithmetic, the build, the FMAP statement and the value mapping.
#include "maps/flagmap.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/fft/xasymm.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

FlagMapState::FlagMapState() { fmreset(*this, true); }

// The function-local static is built on the first call, so a static initialiser elsewhere can
// reach it safely ordered. Statement parsing, the build and the validity checks in this file share
// this one state.
FlagMapState& fmstate() {
  static FlagMapState s;
  return s;
}

// Back to the start-up settings: no map, no shift vectors, no additional generators, switches off,
// and one symmetry operation.
void fmreset(FlagMapState& s, bool release) {
  // Without release the block is forgotten, not freed: at start-up the heap is new.
  if (release) s.FlagMap.reset();
  else (void)s.FlagMap.release();
  s.FMNPOINTS = 0;
  s.FMNSSV = 0;
  s.FMSSVEC = {};
  s.FMSSMOD = {};
  s.FMNA = s.FMNB = s.FMNC = s.FMNINDEP = 0;
  s.FMBRICK = {};
  s.FMUSESYM = s.FMUSESS = s.FMUSEADDL = s.FMVALID = false;
  s.FMNSYM = 0;
  std::fill(s.FMSYMOP.begin(), s.FMSYMOP.end(), 0);
  std::fill(s.FMSYMROTIT.begin(), s.FMSYMROTIT.end(), 0);
  // Operation 1 is the identity, in both the direct and the second matrix table. The tables were
  // zeroed just before, so only the diagonal is written and the translation stays zero.
  for (std::int64_t i = 1; i <= 3; ++i) {
    symmop_at(s.FMSYMOP, FMMAXSYM, 1, i, i) = 1;
    symmop_at(s.FMSYMROTIT, FMMAXSYM, 1, i, i) = 1;
  }
  s.FMNSYM = 1;
  std::fill(s.FMADDLOP.begin(), s.FMADDLOP.end(), 0);
  std::fill(s.FMADDLROTIT.begin(), s.FMADDLROTIT.end(), 0);
  s.FMNADDL = s.FMNADDLALL = 0;
}

// A map counts only for the grid it was built on. FMVALID alone is not enough, because the map
// grid may have been redefined since the last FMAP statement.
bool fmap_valid_for(std::int64_t na, std::int64_t nb, std::int64_t nc) {
  const FlagMapState& s = fmstate();
  return s.FMVALID && s.FlagMap.allocated() && s.FMNA == na && s.FMNB == nb && s.FMNC == nc;
}

// Gate for routines that index a map through FlagMap. The first two conditions depend on the input
// and return false after a warning; a grid that disagrees with the length of the map ends the run,
// because linear indices would then no longer match.
bool p1_flagmap_ready(std::string_view routine) {
  const XCrystI& x = ixcryst();
  if (x.NSYMOP != 1) {
    wrndie(0, routine, "This module can only be used in P1.");
    return false;
  }
  if (!fmap_valid_for(x.NA, x.NB, x.NC)) {
    wrndie(0, routine, "FlagMap undefined or out of date: call FMAP first.");
    return false;
  }
  if (x.NA * x.NB * x.NC != x.NRHO) {
    wrndie(-5, routine, "Fatal Coding Error.");
    die();
  }
  return true;
}

// ---- Exact grid arithmetic ----

namespace {

// Euclid's algorithm leaves the greatest common divisor in x. Dividing by it before multiplying
// means that overflow is reported only when the least common multiple itself does not fit: 12 and
// 18 give x = 6 and 12 / 6 * 18 = 36. Zero or negative input is refused.
bool checked_lcm(std::int64_t a, std::int64_t b, std::int64_t& out) {
  if (a <= 0 || b <= 0) return false;
  std::int64_t x = a, y = b;
  while (y != 0) x = std::exchange(y, x % y);
  return !__builtin_mul_overflow(a / x, b, &out);
}

// The C++ remainder takes the sign of the dividend, so -1 % 12 is -1; adding m gives 11. The
// result lies in 0..m-1 for positive m, as a grid index requires.
std::int64_t floor_mod(std::int64_t a, std::int64_t m) {
  const std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Indices start at 1 and the operation number runs fastest, then the row, then the column; column
// 4 is the translation. With cap 4, operation 2, row 1, column 4 is element 1 + 4 * (0 + 3 * 3) =
// 37.
std::int64_t op_at(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t s, std::int64_t i, std::int64_t k) {
  return ops[static_cast<std::size_t>((s - 1) + cap * ((i - 1) + 3 * (k - 1)))];
}

}  // namespace

// True when an operation in use has a rotation part other than the identity. The scan starts at 2
// because operation 1 is the identity after a reset, and it ignores translations: pure centring
// operations give false.
bool fmap_links_rotations(const FlagMapState& s) {
  if (!s.FMUSESYM) return false;
  for (std::int64_t k = 2; k <= s.FMNSYM; ++k)
    for (std::int64_t i = 1; i <= 3; ++i)
      for (std::int64_t j = 1; j <= 3; ++j)
        if (op_at(s.FMSYMOP, FMMAXSYM, k, i, j) != (i == j ? 1 : 0)) return true;
  return false;
}

// Finds a common unit, 1/L of a cell edge, in which grid steps on the three axes and symmetry
// translations are whole numbers. Grid 10 x 12 x 15 with den 12 gives L = 60 and factors 6, 5, 4
// and 5. On failure L and colfac keep their old values.
bool setcolfac(std::int64_t na, std::int64_t nb, std::int64_t nc, std::int64_t den, std::int64_t& L,
               std::array<std::int64_t, 4>& colfac, std::array<bool, 3>& gridmis) {
  gridmis = {false, false, false};
  std::int64_t l = 0;
  if (!checked_lcm(den, na, l) || !checked_lcm(l, nb, l) || !checked_lcm(l, nc, l)) return false;
  // An image sums three rotation terms below 3 L and a translation below L.
  if (l > INT64_MAX / 16) return false;
  L = l;
  colfac = {l / na, l / nb, l / nc, l / den};
  return true;
}

// The image stays in units of 1/L, reduced to 0..L-1; it is on the grid where it divides by the
// factor of its axis. With L = 60 and a grid of 10 along x, -x + 1/2 takes x = 1 to -6 + 30 = 24,
// which is grid point 24 / 6 = 4.
void symequiv(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t k, std::int64_t L,
              const std::array<std::int64_t, 4>& colfac, const std::array<std::int64_t, 3>& p,
              std::array<std::int64_t, 3>& image) {
  for (std::int64_t i = 1; i <= 3; ++i) {
    const std::int64_t v = colfac[0] * op_at(ops, cap, k, i, 1) * p[0] + colfac[1] * op_at(ops, cap, k, i, 2) * p[1] +
                           colfac[2] * op_at(ops, cap, k, i, 3) * p[2] + colfac[3] * op_at(ops, cap, k, i, 4);
    image[static_cast<std::size_t>(i - 1)] = floor_mod(v, L);
  }
}

// Shifts a coordinate from 0..n-1 by at most one period towards the range lo..hi. With n = 10 and
// range -2..5, p = 8 becomes -2 and p = 3 stays. When the range spans a full period both ends are
// the same point, and lo is chosen. A point without a counterpart in a shorter range ends outside
// it: p = 7 gives -3.
std::int64_t coremapfm2rhomask(std::int64_t p, std::int64_t n, std::int64_t lo, std::int64_t hi) {
  if (p > hi) return p - n;
  if (p == hi) return hi == lo + n ? lo : p;
  if (p < lo) return p + n;
  return p;
}

// The brick holds a low and a high bound for x, then for y, then for z.
std::array<std::int64_t, 3> mapfm2rhomask(const std::array<std::int64_t, 3>& p, const std::array<std::int64_t, 3>& n,
                                          const std::array<std::int64_t, 6>& brick) {
  return {coremapfm2rhomask(p[0], n[0], brick[0], brick[1]), coremapfm2rhomask(p[1], n[1], brick[2], brick[3]),
          coremapfm2rhomask(p[2], n[2], brick[4], brick[5])};
}

// Prepares one operation so that the sweeps over the grid need little arithmetic per point.
// Coefficients are first formed in units of 1/L, as in symequiv, and then divided down to grid
// steps on the axes where that is exact.
GridImage::GridImage(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t k, std::int64_t L,
                     const std::array<std::int64_t, 4>& cf, const std::array<std::int64_t, 3>& n)
    : L_(L), cf_(cf), n_(n) {
  for (std::size_t i = 0; i < 3; ++i) {
    const auto r = static_cast<std::int64_t>(i + 1);
    direct_[i] = true;
    for (std::size_t j = 0; j < 3; ++j) {
      a_[i][j] = cf[j] * op_at(ops, cap, k, r, static_cast<std::int64_t>(j + 1));
      // One coefficient that does not divide by the axis factor means that some points may miss
      // the grid on this axis. With factors 6 and 5 for x and y, a y term in the x row gives 5,
      // which is not a multiple of 6.
      if (a_[i][j] % cf[i] != 0) direct_[i] = false;
    }
    b_[i] = cf[3] * op_at(ops, cap, k, r, 4);
    if (b_[i] % cf[i] != 0) direct_[i] = false;
    if (!direct_[i]) continue;
    // The divisions are exact here. With factor 6, -x + 1/2 has a = -6 and b = 30, so g = -1 and h
    // = 5, and x = 1 goes to 4. An axis that is not direct skips this step, since dividing would
    // lose the remainder.
    for (std::size_t j = 0; j < 3; ++j) g_[i][j] = a_[i][j] / cf[i];
    h_[i] = b_[i] / cf[i];
  }
}

std::vector<GridImage> grid_images(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t count,
                                   std::int64_t L, const std::array<std::int64_t, 4>& cf,
                                   const std::array<std::int64_t, 3>& n) {
  std::vector<GridImage> v;
  for (std::int64_t k = 1; k <= count; ++k) v.emplace_back(ops, cap, k, L, cf, n);
  return v;
}

// ---- The build ----

namespace {

constexpr char kAxis[3] = {'x', 'y', 'z'};

// Point q (linear, from 1) joins the class of root p.
inline void fmlink(std::span<std::int64_t> fm, std::int64_t q, std::int64_t p) {
  // An entry of 1 or more names another point of the same class, and an entry below 1 marks a
  // root. The whole class of q is joined by redirecting its root: if 7 names 5 and 5 is a root,
  // linking 7 to 3 sets entry 5 to 3. p must itself be a root. The test against p prevents an
  // entry naming itself, on which this walk would never end.
  std::int64_t r = q;
  while (fm[static_cast<std::size_t>(r - 1)] >= 1) r = fm[static_cast<std::size_t>(r - 1)];
  if (r != p) fm[static_cast<std::size_t>(r - 1)] = p;
}

std::int64_t count_roots(std::span<const std::int64_t> fm) {
  return std::count_if(fm.begin(), fm.end(), [](std::int64_t v) { return v < 1; });
}

void totals(const FlagMapInput& in, std::int64_t remaining) {
  if (timer().MESSAGE_LEVEL < 5) return;
  wrout(" FMAP:       Total number of grid points = " + ff::I(in.na * in.nb * in.nc, 9));
  wrout(" FMAP: Remaining independent grid points = " + ff::I(remaining, 9));
}

// Printed at any message level, unlike the totals: mates that miss the grid are not linked, so the
// grid does not fully carry the requested relation.
void off_grid(const std::array<bool, 3>& gridmis, std::string_view what) {
  for (std::size_t i = 0; i < 3; ++i)
    if (gridmis[i]) wrout(std::string(" FMAP-WRN: Some ") + std::string(what) + " mates not on grid " + kAxis[i] + ".");
}

// The warning routine may return, so die() follows to keep the promise that this function does
// not.
[[noreturn]] void stop(std::string_view message) {
  wrndie(-5, "FMAP", message);
  die();
}

// Takes the points of the asymmetric unit as roots and links their images to them. It needs an
// untouched flag map, since a nonzero entry at a unit point is read as a contradiction between the
// mask and the operations.
void symmetry_pass(FlagMapState& s, const FlagMapInput& in, std::int64_t L, const std::array<std::int64_t, 4>& cf) {
  if (timer().MESSAGE_LEVEL >= 5) wrout(" FMAP: Removing grid points related by symmetry operations");
  std::span<std::int64_t> fm = s.FlagMap.span();
  const std::array<std::int64_t, 3> n{in.na, in.nb, in.nc};
  const auto& b = in.brick;
  std::array<bool, 3> gridmis{};
  auto each_unit_point = [&](auto&& f) {
    // m counts mask elements in step with the brick, x fastest, and advances in the loop header so
    // that skipped points are counted too. Elements beyond the end of the mask count as outside
    // the unit.
    std::size_t m = 0;
    for (std::int64_t z = b[4]; z <= b[5]; ++z)
      for (std::int64_t y = b[2]; y <= b[3]; ++y)
        for (std::int64_t x = b[0]; x <= b[1]; ++x, ++m) {
          if (m >= in.rhomask.size() || in.rhomask[m] == 0) continue;
          // Brick coordinates may be negative or go past the cell edge, while the flag map covers
          // 0..n-1 only; x, y, z are kept for the check of the way back.
          const std::array<std::int64_t, 3> p{floor_mod(x, n[0]), floor_mod(y, n[1]), floor_mod(z, n[2])};
          f(std::array<std::int64_t, 3>{x, y, z}, p, f3dix(p[0], p[1], p[2], n[0], n[1]));
        }
  };
  const std::vector<GridImage> ops = grid_images(s.FMSYMOP, FMMAXSYM, s.FMNSYM, L, cf, n);
  each_unit_point([&](const std::array<std::int64_t, 3>&, const std::array<std::int64_t, 3>& p, std::int64_t P) {
    // A unit point that already names another was reached as the image of an earlier unit point,
    // so the mask holds two equivalent points.
    if (fm[static_cast<std::size_t>(P - 1)] != 0) stop("RHOMASK not consistent with local FMAP symmetry.");
    std::array<std::int64_t, 3> q{};
    for (const GridImage& op : ops)
      if (op(p, q, gridmis)) fmlink(fm, f3dix(q[0], q[1], q[2], n[0], n[1]), P);
  });
  // A second sweep is needed because a later unit point may have taken over an earlier one after
  // that one was tested. It also checks that wrapping into the cell and mapping back returns the
  // same brick point. With n = 10 and brick 0..10, a mask point at x = 10 would come back as 0 and
  // stop the run.
  each_unit_point([&](const std::array<std::int64_t, 3>& q, const std::array<std::int64_t, 3>& p, std::int64_t P) {
    if (mapfm2rhomask(p, n, b) != q) {
      wrout(" FATAL ERROR: MapFM2RhoMask fails.");
      stop("Fatal Coding Error.");
    }
    if (fm[static_cast<std::size_t>(P - 1)] != 0) stop("RHOMASK not consistent with local FMAP symmetry.");
  });
  const std::int64_t remaining = count_roots(fm);
  totals(in, remaining);
  off_grid(gridmis, "symmetry");
  // Grid points that no image reached are still zero and count as roots, so agreement with the
  // size of the unit shows that the unit covers the cell. A size of 0 skips the comparison.
  if (in.nasu != 0 && in.nasu != remaining) stop("Fatal Coding Error.");
}

// The on-grid steps of one seminvariant vector: shift t (t = 0, 1, ...)
// moves axis i by step[i] t modulo n[i]; count of distinct steps.
struct ShiftAxis {
  std::array<std::int64_t, 3> step{};
  std::int64_t count = 1;
};

// Signs are dropped, and a zero argument yields the other one. shift_axis relies on this: a
// remainder of 0 gives g = m, hence st = 1, and a step of 0 gives a period of 1.
std::int64_t gcd64(std::int64_t a, std::int64_t b) {
  a = std::abs(a);
  b = std::abs(b);
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

// Shifts k/m (u v w) for k = 0..m-1 land on grid points exactly where m
// divides n_i k c_i on every axis; those k are the multiples of S, and the
// points they reach repeat with a period no longer than the grid's.
ShiftAxis shift_axis(const std::array<std::int64_t, 3>& c, std::int64_t m, const std::array<std::int64_t, 3>& n,
                     std::array<bool, 3>& gridmis) {
  // Worked case: n = (10, 12, 8), vector (1, 1, 0), m = 4. Along x, 10 % 4 = 2 gives g = 2 and st
  // = 2; along y, g = 4 and st = 1. So S = 2, leaving 4 / 2 = 2 shifts, with steps x = 5 * 1 = 5
  // and y = 3 * 2 = 6: half a cell on both axes.
  ShiftAxis a;
  std::int64_t S = 1;
  std::array<std::int64_t, 3> g{}, st{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (c[i] == 0) continue;
    // The 128-bit type keeps the product of grid size and component from overflowing before it is
    // reduced.
    const __int128 nc = static_cast<__int128>(n[i]) * c[i];
    g[i] = gcd64(m, static_cast<std::int64_t>(nc % m));  // gcd(m, n c)
    st[i] = m / g[i];
    if (st[i] > 1) gridmis[i] = true;
    S = S / gcd64(S, st[i]) * st[i];  // divides m
  }
  const std::int64_t count_k = m / S;
  std::int64_t period = 1;
  for (std::size_t i = 0; i < 3; ++i) {
    if (c[i] == 0) continue;
    // n c S / m = (n c / g) (S / st), reduced modulo n factor by factor.
    const __int128 u = (static_cast<__int128>(n[i]) * c[i] / g[i]) % n[i];
    const __int128 v = (S / st[i]) % n[i];
    const __int128 w = (u * v) % n[i];
    // A negative component gives a negative remainder. The step is moved into 0..n-1, because the
    // odometer adds it and reduces with a plain %, which would otherwise yield negative
    // coordinates.
    a.step[i] = static_cast<std::int64_t>(w < 0 ? w + n[i] : w);
    const std::int64_t per = n[i] / gcd64(a.step[i], n[i]);
    period = period / gcd64(period, per) * per;
  }
  // Shifts may repeat before k runs out. For vector (2, 0, 0), m = 4 and n = 10, count_k is 4 but
  // the step is 5, with period 2, so only two shifts are distinct.
  a.count = std::min(count_k, period);
  return a;
}

// Joins the classes left by the symmetry pass, or single points if that pass was off, through
// combinations of the allowed origin shifts.
void origin_shift_pass(FlagMapState& s, const FlagMapInput& in) {
  const bool say = timer().MESSAGE_LEVEL >= 5;
  if (say) wrout(" FMAP: Removing grid points related by allowed origin shifts");
  const std::array<std::int64_t, 3> n{in.na, in.nb, in.nc};
  std::array<bool, 3> gridmis{};
  std::vector<ShiftAxis> axes;
  if (s.FMNSSV > 0) {
    if (say) wrout(" FMAP: s.s.Vector  Grid-Adjusted-Modulus");
    for (std::int64_t j = 0; j < s.FMNSSV; ++j) {
      const auto& c = s.FMSSVEC[static_cast<std::size_t>(j)];
      std::int64_t adjm = s.FMSSMOD[static_cast<std::size_t>(j)];
      // Modulus 0 stands for a shift that is free along the vector. On a grid it becomes a finite
      // one that tries each grid step: vector (0, 0, 1) with 20 points along z gets modulus 20,
      // step 1 and count 20.
      if (adjm == 0) {
        adjm = 1;
        for (std::size_t i = 0; i < 3; ++i)
          if (c[i] != 0) adjm = ilcm(adjm, n[i]);
      }
      if (say) wrout(" FMAP: " + ff::I(c[0], 3) + ff::I(c[1], 3) + ff::I(c[2], 3) + ff::I(adjm, 4));
      axes.push_back(shift_axis(c, adjm, n, gridmis));
    }
  }
  std::span<std::int64_t> fm = s.FlagMap.span();
  std::int64_t remaining = 0;
  // level[0] is the starting point and level[j] the point after the first j vectors, hence one
  // more element than there are vectors.
  std::vector<std::array<std::int64_t, 3>> level(axes.size() + 1);
  // The odometer: level j adds t_j steps of vector j to level j - 1.
  auto odometer = [&](auto&& self, std::size_t j, std::int64_t P) -> void {
    if (j == axes.size()) return;
    const ShiftAxis& a = axes[j];
    std::array<std::int64_t, 3> q = level[j];
    // t = 0 is included so that combinations leaving this vector out are visited too. The starting
    // point and repeated points then reach fmlink again, which leaves a class already rooted at P
    // unchanged.
    for (std::int64_t t = 0; t < a.count; ++t) {
      level[j + 1] = q;
      fmlink(fm, f3dix(q[0], q[1], q[2], n[0], n[1]), P);
      self(self, j + 1, P);
      for (std::size_t i = 0; i < 3; ++i) q[i] = (q[i] + a.step[i]) % n[i];
    }
  };
  std::int64_t P = 1;
  // P runs in storage order, x fastest, in step with the index from f3dix. Only points that are
  // still roots start an odometer, which also meets the condition fmlink sets for P. The printed
  // count is taken during this sweep; FMNINDEP comes from compress.
  for (std::int64_t z = 0; z < n[2]; ++z)
    for (std::int64_t y = 0; y < n[1]; ++y)
      for (std::int64_t x = 0; x < n[0]; ++x, ++P) {
        if (fm[static_cast<std::size_t>(P - 1)] != 0) continue;
        ++remaining;
        if (axes.empty()) continue;
        level[0] = {x, y, z};
        odometer(odometer, 0, P);
      }
  totals(in, remaining);
  off_grid(gridmis, "origin shift");
}

void generator_pass(FlagMapState& s, const FlagMapInput& in, std::int64_t L, const std::array<std::int64_t, 4>& cf) {
  if (timer().MESSAGE_LEVEL >= 5)
    wrout(std::string(" FMAP: Removing grid points related by") + " operations due to ADDLgenerators");
  const std::array<std::int64_t, 3> n{in.na, in.nb, in.nc};
  std::array<bool, 3> gridmis{};
  std::span<std::int64_t> fm = s.FlagMap.span();
  std::array<std::int64_t, 3> q{};
  // One full sweep per operation, inverses included, so that a later operation starts from the
  // roots the earlier ones left. Testing the entry just before linking keeps P a root, and an
  // image off the grid is only noted in gridmis.
  for (const GridImage& op : grid_images(s.FMADDLOP, FMMAXADDL, s.FMNADDLALL, L, cf, n)) {
    std::int64_t P = 1;
    for (std::int64_t z = 0; z < n[2]; ++z)
      for (std::int64_t y = 0; y < n[1]; ++y)
        for (std::int64_t x = 0; x < n[0]; ++x, ++P)
          if (fm[static_cast<std::size_t>(P - 1)] == 0 && op({x, y, z}, q, gridmis))
            fmlink(fm, f3dix(q[0], q[1], q[2], n[0], n[1]), P);
  }
  totals(in, count_roots(fm));
  off_grid(gridmis, "symmetry");
}

// Every dependent entry made to name its independent point; returns their count.
std::int64_t compress(std::span<std::int64_t> fm) {
  // Turns chains into single steps: 7 to 5 to 3 becomes 7 to 3. Overwriting in place is harmless,
  // because a shortened entry still ends at the same root. mapind follows one step only and
  // depends on this.
  std::int64_t indep = 0;
  for (std::size_t i = 0; i < fm.size(); ++i) {
    if (fm[i] < 1) {
      ++indep;
      continue;
    }
    std::int64_t r = fm[i];
    while (fm[static_cast<std::size_t>(r - 1)] >= 1) r = fm[static_cast<std::size_t>(r - 1)];
    fm[i] = r;
  }
  return indep;
}

}  // namespace

// Builds a new map from the switches and operations in s and the grid and mask in the input. The
// old map goes first, so a refused grid leaves no valid one behind. FMNA, FMNB, FMNC and FMBRICK
// are for the caller to set.
bool fmbuild(FlagMapState& s, const FlagMapInput& in) {
  s.FlagMap.reset();
  s.FMVALID = false;
  s.FMNPOINTS = 0;
  std::int64_t L = 0, npoints = 0;
  std::array<std::int64_t, 4> cf{};
  std::array<bool, 3> gridmis{};
  if (__builtin_mul_overflow(in.na, in.nb, &npoints) || __builtin_mul_overflow(npoints, in.nc, &npoints) ||
      !setcolfac(in.na, in.nb, in.nc, in.den, L, cf, gridmis)) {
    wrndie(-5, "FMAP",
           "Grid " + std::to_string(in.na) + " x " + std::to_string(in.nb) + " x " + std::to_string(in.nc) +
               " too large for the exact arithmetic of the flag map.");
    return false;
  }
  s.FMNPOINTS = npoints;
  s.FlagMap = HeapArray<std::int64_t>(npoints);
  // Zero makes every point its own root, the state from which the passes start. The symmetry pass
  // must come first, as it stops on unit points that are already linked; the other two accept
  // existing classes.
  std::fill(s.FlagMap.span().begin(), s.FlagMap.span().end(), 0);
  if (s.FMUSESYM) symmetry_pass(s, in, L, cf);
  if (s.FMUSESS) origin_shift_pass(s, in);
  if (s.FMUSEADDL) generator_pass(s, in, L, cf);
  // Without any pass there are no chains to shorten and all points are independent.
  s.FMNINDEP = (s.FMUSESYM || s.FMUSESS || s.FMUSEADDL) ? compress(s.FlagMap.span()) : npoints;
  s.FMVALID = true;
  return true;
}

// ---- Additional generators ----

void fmaddgen(FlagMapState& s) {
  // Slots 1..FMNADDL hold the given generators and the following ones, up to FMNADDLALL, their
  // inverses. Adding a generator overwrites the first inverse, so the inverses are worked out
  // afresh here.
  std::span<std::int64_t> g(s.FMADDLOP);
  auto at = [&](std::int64_t k, std::int64_t i, std::int64_t j) -> std::int64_t& { return symmop_at(g, FMMAXADDL, k, i, j); };
  auto same = [&](std::int64_t a, std::int64_t b) {
    for (std::int64_t i = 1; i <= 3; ++i)
      for (std::int64_t j = 1; j <= 4; ++j)
        if (at(a, i, j) != at(b, i, j)) return false;
    return true;
  };
  const std::int64_t last = s.FMNADDL;
  if (last < 1) {
    s.FMNADDLALL = 0;
    return;
  }
  // Translations are brought into 0..SYMDENOM-1 before comparing, so that operations differing by
  // whole cells count as the same. Only the newest generator needs it.
  for (std::int64_t i = 1; i <= 3; ++i) at(last, i, 4) = imodpositive(at(last, i, 4), SYMDENOM);
  for (std::int64_t k = 1; k < last; ++k)
    if (same(k, last)) {
      --s.FMNADDL;
      break;
    }
  std::int64_t slot = s.FMNADDL + 1;
  for (std::int64_t k = 1; k <= s.FMNADDL; ++k) {
    auto R = [&](std::int64_t i, std::int64_t j) { return at(k, i, j); };
    std::array<std::array<std::int64_t, 3>, 3> a{};  // adjugate
    for (std::int64_t i = 0; i < 3; ++i)
      for (std::int64_t j = 0; j < 3; ++j) {
        // Cyclic row and column numbers give the cofactors with their signs already right, and
        // swapping i and j transposes them into the adjugate.
        const std::int64_t r1 = (j + 1) % 3 + 1, r2 = (j + 2) % 3 + 1, c1 = (i + 1) % 3 + 1, c2 = (i + 2) % 3 + 1;
        a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = R(r1, c1) * R(r2, c2) - R(r1, c2) * R(r2, c1);
      }
    const std::int64_t det = R(1, 1) * a[0][0] + R(1, 2) * a[1][0] + R(1, 3) * a[2][0];
    const std::int64_t trace = R(1, 1) + R(2, 2) + R(3, 3);
    const char* error = nullptr;
    // A determinant of 1 or -1 makes the inverse whole-numbered. By trace, a twofold axis has
    // determinant 1 and trace -1, a mirror -1 and 1, an inversion -1 and -3. A threefold axis (1
    // and 0) and the identity (1 and 3) are refused.
    if (std::abs(det) != 1) error = "Illegal ADDLgenerators.";
    else if (trace != -det && trace != -3) error = "Program restriction: Rotation parts of ADDLgenerators can only be -1, 2, m.";
    if (error != nullptr) {
      wrndie(0, "FMAP", error);
      // The last generator is dropped and its slot becomes the first free one. Inverses stored so
      // far sit one place too high, so k = 0 restarts the loop at generator 1.
      --s.FMNADDL;
      slot = s.FMNADDL + 1;
      k = 0;
      continue;
    }
    for (std::int64_t i = 1; i <= 3; ++i)
      for (std::int64_t j = 1; j <= 3; ++j)
        at(slot, i, j) = det * a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
    // The inverse of x' = R x + t has translation -R^-1 t. It reads the rotation just stored in
    // the slot, so that loop must come first.
    for (std::int64_t i = 1; i <= 3; ++i)
      at(slot, i, 4) = imodpositive(-(at(slot, i, 1) * R(1, 4) + at(slot, i, 2) * R(2, 4) + at(slot, i, 3) * R(3, 4)),
                                    SYMDENOM);
    // A plain twofold axis is its own inverse and takes no extra slot. With a shift of a quarter
    // cell along the axis the inverse has three quarters instead and is kept.
    bool known = false;
    for (std::int64_t q = 1; q < slot && !known; ++q) known = same(q, slot);
    if (!known) ++slot;
  }
  s.FMNADDLALL = slot - 1;
}

// ---- Values through the flag map ----

void mapind(std::span<float> map, std::span<const std::int64_t> flagmap, bool check, bool maxim, bool bail,
            std::int64_t message_level, std::string_view routine) {
  // Expects a compressed flag map, where an entry names a root directly. Works in up to three
  // steps: compare dependent points with their roots, raise the roots, copy the roots back.
  const std::size_t n = std::min(map.size(), flagmap.size());
  std::int64_t count = 0;
  if (check) {
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0, sx = 0, sx2 = 0, sy = 0, sy2 = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t e = flagmap[i];
      if (e < 1) continue;
      // x is the value at a dependent point and y the one at its root. Independent points are left
      // out, since pairing them with themselves would improve the correlation without meaning.
      const double x = map[i], y = map[static_cast<std::size_t>(e - 1)];
      if (count == 0) {
        xmin = xmax = x;
        ymin = ymax = y;
      }
      ++count;
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
      ymin = std::min(ymin, y);
      ymax = std::max(ymax, y);
      sx += x;
      sx2 += x * x;
      sy += y;
      sy2 += y * y;
      sxy += x * y;
    }
    if (count >= 1) {
      const LineFit fit = sum2bmc(count, xmin, xmax, ymin, ymax, sx, sx2, sy, sy2, sxy);
      double cc = fit.c;
      // A constant map has no spread to correlate and comes back with slope and coefficient 0. If
      // the root values differ by less than a millionth of their size, it counts as perfect
      // agreement: values all 5.0 have spread 0, below 5e-6.
      if (fit.m == 0.0 && cc == 0.0 && std::max(std::abs(ymin), std::abs(ymax)) * 1e-6 > ymax - ymin) cc = 1.0;
      const std::string name(routine);
      if (cc <= static_cast<double>(0.99f) || message_level >= 10)
        wrout(" " + name + ": Correlation of dependent and" + " independent grid points = " + ff::F(cc, 8, 5));
      if (cc <= static_cast<double>(0.98f)) {
        wrout(" %" + name + "-ERR: Poor correlation of dependent and" + " independent grid points.");
        if (bail) wrndie(-5, routine, "Check FMAP parameters.");
      }
    }
  }
  // Roots take the largest value of their class before anything is copied back; in a merged loop,
  // early dependents would get a root value not yet final. A root of 1.0 with a dependent of 1.5
  // ends with both at 1.5, and without this step with both at 1.0.
  if (maxim && !(check && count == 0))
    for (std::size_t i = 0; i < n; ++i)
      if (const std::int64_t e = flagmap[i]; e >= 1) {
        float& root = map[static_cast<std::size_t>(e - 1)];
        root = std::max(root, map[i]);
      }
  for (std::size_t i = 0; i < n; ++i)
    if (const std::int64_t e = flagmap[i]; e >= 1) map[i] = map[static_cast<std::size_t>(e - 1)];
}

// ---- The FMAP statement ----

namespace {

// The asymmetric unit of the space group held before EXPAnd, on the map grid.
struct SavedUnit {
  // Stays false when no unit could be made; the statement is then still read, but nothing is
  // built.
  bool ok = false;
  std::array<std::int64_t, 6> brick{};  // FMBRICK order
  HeapArray<std::int64_t> mask;
  std::int64_t nasu = 0;
};

struct Statement {
  // Four blanks mean that no action was given: the statement then only changes settings.
  std::string action = "    ";
  std::int64_t object = 0;
  std::string exmap;
  bool chkindep = true, maxindep = true, bailout = true;
};

const std::string kRule79(79, '-');

void print_parameters(const FlagMapState& s, const Statement& st) {
  const XObjects& o = xobjects();
  wrout(" --------------FMAP-parameters" + std::string(50, '-'));
  if (st.action == "BUIL") wrout(" ActionType=BUILd");
  else if (st.action == "MAPI") wrout(" ActionType=MAPIndependent");
  else if (st.action == "COPY") wrout(" ActionType=COPY");
  else if (st.action == "RESE") wrout(" ActionType=RESEt");
  if (st.object > 0) echoobj(st.object, o.RHOOBJNAME.vec(), "RSOBject=");
  wrout(" Number of symmetry operations = " + ff::I(s.FMNSYM, 3));
  wrout(" Number of s.s.Vectors & Moduli = " + ff::I(s.FMNSSV, 3));
  if (s.FMNSSV > 0) {
    wrout("   s.s.Vector  Modulus");
    for (std::int64_t j = 0; j < s.FMNSSV; ++j) {
      const auto& v = s.FMSSVEC[static_cast<std::size_t>(j)];
      wrout("   " + ff::I(v[0], 3) + ff::I(v[1], 3) + ff::I(v[2], 3) + ff::I(s.FMSSMOD[static_cast<std::size_t>(j)], 4));
    }
  }
  wrout(" Number of ADDLgenerators = " + ff::I(s.FMNADDL, 3));
  wrout(std::string(" USESym=") + (s.FMUSESYM ? "TRUE" : "FALSE"));
  wrout(std::string(" USE_ss=") + (s.FMUSESS ? "TRUE" : "FALSE"));
  wrout(std::string(" USEAddl=") + (s.FMUSEADDL ? "TRUE" : "FALSE"));
  wrout(" " + kRule79);
}

// The word after a value name, a separate "=" skipped.
void value_word(std::string_view prompt) {
  nextwd(prompt);
  if (rdr().CURRENT_WORD == "=") nextwd(prompt);
}

// The value just read, with the words up to its closing parenthesis when
// the reader split it.
std::string parenthesised(std::string_view prompt) {
  // A word that is complete or has no opening parenthesis is returned as it is. Otherwise it goes
  // back to the reader, so that nextex sees the expression from its start.
  const std::string& w = rdr().CURRENT_WORD;
  if (w.empty() || w[0] != '(' || w.back() == ')') return w;
  savewd();
  std::string text;
  nextex(prompt, text, 160);
  return text;
}

void read_ssvm(FlagMapState& s, bool& first) {
  value_word("SSVM=");
  // The first SSVM of a statement replaces the vectors of earlier statements, and further ones add
  // to it. This happens before the value is checked, so a malformed first vector still clears the
  // old list and invalidates the map.
  if (first) {
    s.FMNSSV = 0;
    s.FMVALID = false;
    first = false;
  }
  std::array<std::int64_t, 5> v{};
  std::int64_t count = 0;
  ivecpa(parenthesised("SSVM="), v, count);
  if (count != 4) return wrndie(0, "FMAP", "Illegal format for SSVM.");
  if (v[0] == 0 && v[1] == 0 && v[2] == 0) return wrndie(0, "FMAP", "Illegal s.s.Vector.");
  // Modulus 0 is allowed and means a free shift; 1 would describe whole-cell shifts only, which
  // relate no two different grid points.
  if (v[3] < 0 || v[3] == 1) return wrndie(0, "FMAP", "Illegal s.s.Modulus.");
  if (s.FMNSSV >= 3) return wrndie(0, "FMAP", "Too many SSVM.");
  s.FMSSVEC[static_cast<std::size_t>(s.FMNSSV)] = {v[0], v[1], v[2]};
  s.FMSSMOD[static_cast<std::size_t>(s.FMNSSV)] = v[3];
  ++s.FMNSSV;
}

void read_addl(FlagMapState& s, bool& first) {
  value_word("ADDLgenerator=");
  const Reader& r = rdr();
  // One question mark lists the given generators, two also their inverses. Both return before the
  // list is cleared, so asking leaves the map valid.
  if (r.CURRENT_WORD == "?" || r.CURRENT_WORD == "??") {
    wrout(std::string(" --------------FMAP-ADDLgene") + "rators" + std::string(46, '-'));
    xsypri(FMMAXADDL, r.CURRENT_WORD == "?" ? s.FMNADDL : s.FMNADDLALL, s.FMADDLOP, SYMDENOM);
    wrout(" " + kRule79);
    return;
  }
  if (first) {
    s.FMNADDL = s.FMNADDLALL = 0;
    s.FMVALID = false;
    first = false;
  }
  std::string text = parenthesised("ADDLgenerator=");
  // Half of the table is reserved for the inverses, at most one per generator. The test comes
  // after the expression was read, so a refused one does not leave its words to be taken as
  // keywords.
  if (s.FMNADDL >= FMMAXADDL / 2) return wrndie(0, "FMAP", "Too many additional generators.");
  toupper(text);
  // The parser appends after the given generators; their inverses are rebuilt.
  // The parser writes into the slot after the given generators, where the
  // first inverse was: the inverses are rebuilt even when it kept nothing.
  xrsypa(text, FMMAXADDL, s.FMNADDL, s.FMADDLOP, s.FMADDLROTIT, SYMDENOM);
  fmaddgen(s);
}

void read_symmetry(FlagMapState& s, bool& first) {
  value_word("SYMMetry=");
  if (rdr().CURRENT_WORD == "?") {
    wrout(" --------------FMAP-symmetry" + std::string(52, '-'));
    xsypri(FMMAXSYM, s.FMNSYM, s.FMSYMOP, SYMDENOM);
    wrout(" " + kRule79);
    return;
  }
  // The word goes back to the reader because the operation is read as a whole expression. If that
  // is empty, the list stays as initsym left it.
  savewd();
  if (first) {
    initsym(s.FMSYMOP, s.FMSYMROTIT, FMMAXSYM, s.FMNSYM, SYMDENOM);
    s.FMVALID = false;
    first = false;
  }
  std::string text;
  nextex("SYMMetry=", text, 160);
  if (text.empty()) return;
  toupper(text);
  xrsypa(text, FMMAXSYM, s.FMNSYM, s.FMSYMOP, s.FMSYMROTIT, SYMDENOM);
}

void switch_value(std::string_view prompt, bool& flag, bool& valid) {
  // Only a real change of value makes the map out of date; repeating the current setting spares a
  // rebuild.
  const bool old = flag;
  nextlo(prompt, flag);
  if (flag != old) valid = false;
}

void fmappa(FlagMapState& s, Statement& st) {
  // These live for one statement, so that the first SYMMetry, SSVM or ADDLgenerator starts its
  // list anew while later ones in the same statement add to it.
  bool first_sym = true, first_ss = true, first_addl = true;
  const XObjects& o = xobjects();
  parse_block("FMAP>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-fmap");
    } else if (k == "ACTI") {
      // The word is read into a copy, so an unknown qualifier leaves the action chosen before in
      // place.
      std::string a = st.action;
      nexta4("ACTIon=", a);
      if (a == "BUIL" || a == "MAPI" || a == "COPY" || a == "RESE") st.action = a;
      else if (rdr().CURRENT_WORD != "?") dsperr("FMAP", "unknown qualifier");
    } else if (k == "RSOB") {
      getiobj(st.object, o.NRHOOBJ, o.RHOOBJNAME.vec(), "", "RSOBject=", "real", "FMAP");
    } else if (k == "EXMA") {
      nextfi("EXMAp=", st.exmap, 128);
    } else if (k == "SYMM") {
      read_symmetry(s, first_sym);
    } else if (k == "ASYM") {
      // The expression is consumed and dropped, which keeps its words from being read as keywords.
      std::string ignored;
      nextex("ASYMm=", ignored, 132);
    } else if (k == "SSVM") {
      read_ssvm(s, first_ss);
    } else if (k == "ADDL") {
      read_addl(s, first_addl);
    } else if (k == "USES") {
      switch_value("USESymmetry=", s.FMUSESYM, s.FMVALID);
    } else if (k == "USE_") {
      switch_value("USE_ss=", s.FMUSESS, s.FMVALID);
    } else if (k == "USEA") {
      switch_value("USEAddl=", s.FMUSEADDL, s.FMVALID);
    } else if (k == "CHKI") {
      nextlo("CHKIndep=", st.chkindep);
    } else if (k == "MAXI") {
      nextlo("MAXIndep=", st.maxindep);
    } else if (k == "BAIL") {
      nextlo("BAILout=", st.bailout);
    } else if (word_is("?")) {
      print_parameters(s, st);
    } else {
      return false;
    }
    return true;
  });
}

// EXMAp: one value per record, the first number of each, into the map.
void read_exmap(const std::string& name, std::span<float> map) {
  std::int64_t unit = 0;
  bool error = false;
  assfil(name, unit, "READ", "FORMATTED", error);
  if (error) die();
  std::string line;
  for (float& v : map) {
    std::string token;
    for (;;) {
      std::int64_t len = 0;
      bool eof = false, rerr = false;
      getlin(unit, line, 1024, len, eof, rerr);
      if (eof) stop("Unexpected end-of-file reading ExMap.");
      if (rerr) stop("Error reading ExMap.");
      const std::size_t b = line.find_first_not_of(" \t");
      if (b == std::string::npos) continue;  // a blank record: the value is on a later one
      // Without a separator find_first_of returns npos, and the very large length makes substr
      // take the rest of the line.
      token = line.substr(b, line.find_first_of(" \t,", b) - b);
      break;
    }
    // Fortran writes double precision exponents with D, which strtod does not know: 1.5D+03
    // becomes 1.5E+03 and reads as 1500.
    for (char& c : token)
      if (c == 'D' || c == 'd') c = 'E';
    char* end = nullptr;
    // The whole token must be used up, so trailing letters are an error. The negated comparison
    // below also refuses NaN, for which a plain test against the limit would not be true.
    const double x = std::strtod(token.c_str(), &end);
    // Single precision holds the map: a value beyond it is no number of the file either.
    if (token.empty() || end != token.c_str() + token.size() || !(std::abs(x) <= FLT_MAX)) stop("Error reading ExMap.");
    v = static_cast<float>(x);
  }
  bool cerr = false;
  vclose(unit, "KEEP", cerr);
  if (cerr) die();
}

void fmap_statement(const SavedUnit& unit) {
  FlagMapState& s = fmstate();
  XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  const bool say = timer().MESSAGE_LEVEL >= 5, timing = timer().TIMING_LEVEL > 0;
  Statement st;
  fmappa(s, st);
  const double t0 = vcpu();
  // A changed option has cleared the flag during parsing; the old map is freed even if no action
  // follows.
  if (!s.FMVALID) {
    s.FlagMap.reset();
    s.FMNPOINTS = 0;
  }
  if (st.action == "    ") return;
  if (st.action == "RESE") return fmreset(s, true);
  const bool mapi = st.action == "MAPI", copy = st.action == "COPY";
  if ((mapi || copy) && st.object < 1) return wrndie(0, "FMAP", "Real space object not specified.");
  // The map grid failed to be defined (reported already): no action.
  if (!unit.ok) return;
  if (st.object > 0) {
    RhoParts& obj = o.RHOOBJPTR(st.object);
    // MAPI needs values to work on, so an undefined object is refused, even with EXMAp given, as
    // the file is read later. For the other actions the object is allocated here.
    if (!obj.re.allocated()) {
      if (mapi) {
        wrout(" %FMAP-ERR: Real space object \"" + o.RHOOBJNAME(st.object) + "\" not defined.");
        return wrndie(0, "FMAP", "object undefined.");
      }
      xmapal(obj, lxcryst().HERMFLAG, x.NRHO, x.NRHOIM);
    }
    if (!st.exmap.empty()) read_exmap(st.exmap, obj.re.span());
  }
  if (x.NSYMOP != 1) return wrndie(0, "FMAP", "This module can only be used in P1.");
  // The comparison must come before the new grid and brick are stored below, or a change would go
  // unnoticed.
  if (s.FMVALID && (x.NA != s.FMNA || x.NB != s.FMNB || x.NC != s.FMNC || unit.brick != s.FMBRICK)) s.FMVALID = false;
  s.FMNA = x.NA;
  s.FMNB = x.NB;
  s.FMNC = x.NC;
  s.FMBRICK = unit.brick;
  // The object's map and the flag map share one linear index, so the grid product must equal the
  // stored length.
  if (x.NA * x.NB * x.NC != x.NRHO) stop("Fatal Coding Error.");
  if (!s.FMVALID) {
    if (say) {
      if (mapi || copy) wrout(" FMAP: FlagMap undefined or out of date.");
      wrout(" FMAP: Building FlagMap");
    }
    const double tb = vcpu();
    // The input holds a view of the mask owned by the caller's unit, which outlives the build.
    FlagMapInput in{x.NA, x.NB, x.NC, unit.brick, unit.mask.span(), unit.nasu, SYMDENOM};
    if (!fmbuild(s, in)) return;
    if (timing) wrout(" FMAP: CPU-time: " + ff::F(vcpu() - tb, 10, 4) + " seconds Building FlagMap");
    if (say) wrout(" FMAP: Independent grid points = " + ff::I(s.FMNINDEP, 9));
  } else if (say) {
    if (st.action == "BUIL") wrout(" FMAP: FlagMap still valid.");
    wrout(" FMAP: Independent grid points = " + ff::I(s.FMNINDEP, 9));
  }
  // The count is handed to the script as RESULT, whether the map was just built or still valid.
  declar_real("RESULT", static_cast<double>(s.FMNINDEP));
  if (mapi) {
    mapind(o.RHOOBJPTR(st.object).re.span(), s.FlagMap.span(), st.chkindep, st.maxindep, st.bailout,
           timer().MESSAGE_LEVEL, "FMAP");
  } else if (copy) {
    RhoParts& obj = o.RHOOBJPTR(st.object);
    std::span<float> re = obj.re.span();
    std::span<const std::int64_t> fm = s.FlagMap.span();
    // Writes a mask: 0 at independent points, 1 at dependent ones. Without hermitian symmetry the
    // object also has an imaginary part, which is cleared.
    for (std::size_t i = 0; i < re.size() && i < fm.size(); ++i) re[i] = fm[i] < 1 ? 0.0f : 1.0f;
    if (!lxcryst().HERMFLAG) std::fill(obj.im.span().begin(), obj.im.span().end(), 0.0f);
  }
  if (timing) wrout(" FMAP: CPU-time: " + ff::F(vcpu() - t0, 10, 4) + " seconds total");
}

// The XRAY row: only after EXPAnd; the unit of the group before it is made
// on the map grid for the statement and released after it.
void fmap_row() {
  if (!lxcryst().UNEXPOK) {
    dsperr("fmap", "no previous expand");
    // The statement's words are FMAP's, not XRAY keywords: dropped up to its END.
    return skip_to_end();
  }
  // Must run before the unit is made, since brick and mask are laid out on the map grid.
  xray_map_prepare();
  SavedUnit unit;
  const XCrystI& x = ixcryst();
  // With a stale asymmetric unit, ok stays false: the words of the statement are read and settings
  // or a reset still take effect, but no map is built.
  if (!lxcryst().ASUSTALE) {
    std::array<std::int64_t, 6> b{};
    unit.ok = xasudef_private(x.SAVEDNSYMOP, x.SAVEDASULEN, b, unit.mask, unit.nasu);
    // The routine delivers three low bounds followed by three high ones; the brick wants them
    // paired by axis, so 0..5 is reordered as 0, 3, 1, 4, 2, 5.
    unit.brick = {b[0], b[3], b[1], b[4], b[2], b[5]};
  }
  fmap_statement(unit);
}

const XrayRowRegistrar fmap_reg("FMAP", [] { fmap_row(); });
// Runs at static initialisation and hooks the flag map into the common reset of the XRAY stores;
// the release flag becomes code -1 or 0 of fmap.
const bool fmap_store = [] {
  xray_stores().fmap = [](bool release) { fmap(release ? -1 : 0); };
  return true;
}();

}  // namespace

// Positive codes run the statement, 0 resets while forgetting the block, and negative codes reset
// and free it.
void fmap(std::int64_t code) {
  if (code > 0) return fmap_row();
  fmreset(fmstate(), code < 0);
}

}  // namespace zeb
