// Density averaging over non-crystallographic copies: grid operators, mask
// extent and transformation, interpolation between copies, the AVERage statement.
#include "maps/xmaverage.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "geometry/rotate.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "interpreter/util.hpp"
#include "services/checked_int.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "geometry/xsymm.hpp"
#include "xray/fft/xasymm.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"

namespace zeb {

namespace {

using I3 = std::array<std::int64_t, 3>;

// The remainder brought into 0..n-1 for a negative a too: pmod(-1, 24) takes -1 % 24 = -1 and
// returns 23. n must be positive.
inline std::int64_t pmod(std::int64_t a, std::int64_t n) {
  const std::int64_t r = a % n;
  return r < 0 ? r + n : r;
}

// frac and orth are stored by columns, so row i, column j is element i + 3 * j. AvOperator::r and
// SymInt::s are stored by rows; mixing the two would silently transpose a matrix.
inline double frac_at(const MaskGrid& g, int i, int j) { return g.frac[static_cast<std::size_t>(i + 3 * j)]; }
inline double orth_at(const MaskGrid& g, int i, int j) { return g.orth[static_cast<std::size_t>(i + 3 * j)]; }

// The integer symmetry operators: rotation and inverse rows, grid translations.
struct SymInt {
  // sinv lets the mask routines undo a symmetry operator in exact integer arithmetic, so a point
  // carried into the unit comes back to the same grid point without rounding.
  std::array<std::int64_t, 9> s{}, sinv{};  // row-major
  I3 t{}, tg{};                              // numerators over 24, (N t) / 24 truncated
};

// Unpacks the database operators into row-major integer form. At least one entry is returned, even
// for nsym = 0, and matrix buffers elsewhere are sized with the same max(nsym, 1).
std::vector<SymInt> sym_ints(const MaskGrid& g) {
  std::vector<SymInt> out(static_cast<std::size_t>(std::max<std::int64_t>(g.nsym, 1)));
  for (std::int64_t k = 1; k <= static_cast<std::int64_t>(out.size()); ++k) {
    SymInt& o = out[static_cast<std::size_t>(k - 1)];
    for (std::int64_t i = 0; i < 3; ++i) {
      for (std::int64_t j = 0; j < 3; ++j)
        o.s[static_cast<std::size_t>(3 * i + j)] = g.symmop[static_cast<std::size_t>((k - 1) + XRMSYM * (i + 3 * j))];
      // In symmop the operator number runs fastest with stride XRMSYM; columns 0 to 8 hold the
      // rotation and columns 9 to 11 the translation.
      o.t[static_cast<std::size_t>(i)] = g.symmop[static_cast<std::size_t>((k - 1) + XRMSYM * (i + 9))];
      // The translation in grid steps: with 48 points along the axis and a numerator of 12, 48 *
      // 12 / 24 = 24 steps, half the cell.
      o.tg[static_cast<std::size_t>(i)] = g.n[static_cast<std::size_t>(i)] * o.t[static_cast<std::size_t>(i)] / SYMMDEN;
    }
    // Integer inverse through the adjugate; symmetry rotations have determinant +-1.
    const auto& s = o.s;
    const std::int64_t det = s[0] * (s[4] * s[8] - s[5] * s[7]) - s[1] * (s[3] * s[8] - s[5] * s[6]) +
                             s[2] * (s[3] * s[7] - s[4] * s[6]);
    const std::int64_t adj[9] = {s[4] * s[8] - s[5] * s[7], s[2] * s[7] - s[1] * s[8], s[1] * s[5] - s[2] * s[4],
                                 s[5] * s[6] - s[3] * s[8], s[0] * s[8] - s[2] * s[6], s[2] * s[3] - s[0] * s[5],
                                 s[3] * s[7] - s[4] * s[6], s[1] * s[6] - s[0] * s[7], s[0] * s[4] - s[1] * s[3]};
    // With a determinant of +-1 the integer division is exact. A singular matrix gives an all-zero
    // inverse instead of a division by zero.
    for (std::size_t i = 0; i < 9; ++i) o.sinv[i] = det == 0 ? 0 : adj[i] / det;
  }
  return out;
}

// Index arithmetic for the stored map box. The limits are the three lower ones followed by the
// three upper ones, both ends included, and a runs fastest as in the map and mask arrays.
struct Brick {
  std::array<std::int64_t, 6> b{};
  I3 ext{};
  explicit Brick(const MaskGrid& g) : b(g.brick) {
    for (std::size_t i = 0; i < 3; ++i) ext[i] = b[i + 3] - b[i] + 1;
  }
  bool inside(std::int64_t a, std::int64_t bb, std::int64_t c) const {
    return a >= b[0] && a <= b[3] && bb >= b[1] && bb <= b[4] && c >= b[2] && c <= b[5];
  }
  // Valid only for a point that inside() accepts; another point could give the index of some
  // unrelated element.
  std::int64_t index(std::int64_t a, std::int64_t bb, std::int64_t c) const {
    return (a - b[0]) + ext[0] * ((bb - b[1]) + ext[1] * (c - b[2]));
  }
  // The inverse of index(). With a from -2 to 5 (extent 8), b from 0 and c from 0, and at least
  // two rows, index 11 gives a = -2 + 3 = 1, b = 1, c = 0.
  I3 point(std::int64_t idx) const {
    return {b[0] + idx % ext[0], b[1] + (idx / ext[0]) % ext[1], b[2] + idx / (ext[0] * ext[1])};
  }
};

// The grid position G FRAC c of an orthogonal centre.
std::array<double, 3> grid_centre(const MaskGrid& g, const std::array<double, 3>& c) {
  // Operators act about this centre in grid units: callers subtract it before the matrix and add
  // it back afterwards.
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) {
    double f = 0.0;
    for (int j = 0; j < 3; ++j) f += frac_at(g, i, j) * c[static_cast<std::size_t>(j)];
    out[static_cast<std::size_t>(i)] = static_cast<double>(g.n[static_cast<std::size_t>(i)]) * f;
  }
  return out;
}

// Cell and fraction of a coordinate: truncate, step toward the sign, take the
// lower.  False for a coordinate beyond any grid (an operator that throws the
// point that far): such a point lies outside every mask.
inline bool bracket(double v, std::int64_t& lower, double& f) {
  const std::optional<std::int64_t> t = int_within(v, -GRID_AXIS_LIMIT, GRID_AXIS_LIMIT);
  if (!t) return false;
  const std::int64_t i = *t;
  const std::int64_t j = v < 0 ? i - 1 : i + 1;
  // Stepping away from zero before taking the minimum gives the floor for fractional values: 2.3
  // yields 2 and 0.3, -2.3 yields -3 and 0.7. A negative whole number such as -2.0 yields -3 with
  // f = 1.0, which puts the full weight on the upper corner and so gives the same interpolated
  // value.
  lower = std::min(i, j);
  f = v - static_cast<double>(lower);
  return true;
}

// Bit 0 of the corner number selects the upper a, bit 1 the upper b, bit 2 the upper c; corner 5
// is thus upper a, lower b, upper c. Callers must fill c[] in this order. The eight weights add up
// to 1.
inline double trilinear(const double c[8], const double f[3]) {
  double v = 0.0;
  for (int d = 0; d < 8; ++d) {
    const double wa = (d & 1) ? f[0] : 1.0 - f[0];
    const double wb = (d & 2) ? f[1] : 1.0 - f[1];
    const double wc = (d & 4) ? f[2] : 1.0 - f[2];
    v += wa * wb * wc * c[d];
  }
  return v;
}

// Splits a mask value into operator number k (from 1) and cell shift l. XRMSYM is the table size
// and not the number of operators in use, so callers also compare k with that number before they
// index sym or matw.
inline bool decode(float v, std::int64_t& k, I3& l) {
  k = 0;
  l = {0, 0, 0};
  mska2m(v, k, l[0], l[1], l[2], XRMSYM);
  return k >= 1 && k <= XRMSYM;
}

void box_rule(const char* a, const char* b) { wrout(std::string(a) + b); }

}  // namespace

// ---- Grid operators ----

void premat(const MaskGrid& g, const AvOperator& op, bool inverse, std::span<double> matw) {
  const std::vector<SymInt> sym = sym_ints(g);
  double p1[3][3], m[3][3], t1[3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      p1[i][j] = static_cast<double>(g.n[static_cast<std::size_t>(i)]) * frac_at(g, i, j);
      // The inverse uses the transpose in place of a real inversion, which holds because op.r is a
      // rotation; its elements are read with i and j exchanged.
      m[i][j] = inverse ? op.r[static_cast<std::size_t>(3 * j + i)] : op.r[static_cast<std::size_t>(3 * i + j)];
    }
  double p1m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      p1m[i][j] = 0.0;
      for (int l = 0; l < 3; ++l) p1m[i][j] += p1[i][l] * m[l][j];
    }
  // The shift in grid units: N F t forward, and -N F R^T t for the inverse, since x = R^T (y - t).
  for (int i = 0; i < 3; ++i) {
    t1[i] = 0.0;
    for (int j = 0; j < 3; ++j)
      t1[i] += inverse ? -p1m[i][j] * op.t[static_cast<std::size_t>(j)] : p1[i][j] * op.t[static_cast<std::size_t>(j)];
  }
  double p1mo[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      p1mo[i][j] = 0.0;
      for (int l = 0; l < 3; ++l) p1mo[i][j] += p1m[i][l] * orth_at(g, l, j);
    }
  const bool loud = timer().MESSAGE_LEVEL > 10;
  for (std::size_t k = 0; k < sym.size(); ++k) {
    const SymInt& s = sym[k];
    double p2[3][3], a[3][3], b[3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        p2[i][j] = 0.0;
        for (int l = 0; l < 3; ++l) p2[i][j] += p1mo[i][l] * static_cast<double>(s.sinv[static_cast<std::size_t>(3 * l + j)]);
      }
    for (int i = 0; i < 3; ++i) {
      double t2 = 0.0;
      for (int j = 0; j < 3; ++j) {
        // Undoing the symmetry operator takes S^-1 (x - t), so its translation enters with a minus
        // sign, as a fraction of the cell over 24. The exact fraction is used here, not the whole
        // grid steps of tg.
        t2 += p2[i][j] * (static_cast<double>(s.t[static_cast<std::size_t>(j)]) / (-24.0));
        // Dividing by the grid size turns the incoming grid coordinates into fractions; this is
        // done per column because each column belongs to one input axis.
        a[i][j] = p2[i][j] / static_cast<double>(g.n[static_cast<std::size_t>(j)]);
      }
      b[i] = t1[i] + t2;
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) matw[12 * k + 4 * static_cast<std::size_t>(i) + static_cast<std::size_t>(j)] = a[i][j];
      matw[12 * k + 4 * static_cast<std::size_t>(i) + 3] = b[i];
    }
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // Changing to orthogonal axes and back leaves the determinant unchanged, so a proper rotation
    // must still give 1. The negated comparison also catches a NaN, which would pass a plain ">
    // 0.001" test.
    if (!(std::abs(det - 1.0) <= 0.001)) {
      wrout(" %XMAVRT-ERR: invalid determinant =" + ff::F(det, 8, 5));
      wrndie(-5, "MAPAVER", "cannot precompute transformation matrix.");
    }
    if (loud) {
      box_rule(" |-----------------------", "--------------------------------|");
      const char* heads[3] = {" | Matrix = ( ", " |            ", " |            "};
      for (int i = 0; i < 3; ++i)
        wrout(heads[i] + ff::F(a[i][0], 10, 4) + ff::F(a[i][1], 10, 4) + ff::F(a[i][2], 10, 4) + " )           |");
      wrout(" | Vector = ( " + ff::F(b[0], 10, 4) + ff::F(b[1], 10, 4) + ff::F(b[2], 10, 4) + " )           |");
      box_rule(" |-----------------------", "--------------------------------|");
    }
  }
}

// ---- The asymmetric-unit representative ----

AsuFold::AsuFold(const MaskGrid& g) : g_(g) {
  const std::vector<SymInt> sym = sym_ints(g);
  const Brick br(g);
  const std::int64_t na = g.n[0], nb = g.n[1], nc = g.n[2];
  const std::size_t cell = static_cast<std::size_t>(na * nb * nc);
  // Operator 0 marks a point without an image; real operators count from 1, as in the mask keys.
  op_.assign(cell, 0);
  at_.assign(cell, -1);
  for (std::int64_t c = 0; c < nc; ++c)
    for (std::int64_t b = 0; b < nb; ++b)
      for (std::int64_t a = 0; a < na; ++a) {
        const std::size_t ci = static_cast<std::size_t>(a + na * (b + nb * c));
        const std::int64_t p[3] = {a, b, c};
        for (std::size_t k = 0; k < sym.size(); ++k) {
          std::int64_t q[3];
          for (std::size_t i = 0; i < 3; ++i) {
            const auto& s = sym[k].s;
            // Subtracting the lower brick limit before the modulo and adding it after selects the
            // cell translate that starts at that limit. With 24 points and a lower limit of -2,
            // coordinate 23 gives (23 + 240000 + 2) mod 24 = 1 and so q = -1. The multiple of the
            // grid size does not change the result.
            const std::int64_t v = s[3 * i] * p[0] + s[3 * i + 1] * p[1] + s[3 * i + 2] * p[2] + sym[k].tg[i] +
                                   10000 * g.n[i] - g.brick[i];
            q[i] = g.brick[i] + pmod(v, g.n[i]);
          }
          if (!br.inside(q[0], q[1], q[2])) continue;
          const std::int64_t idx = br.index(q[0], q[1], q[2]);
          // Lying in the brick is not enough: the brick may hold points outside the unit, which
          // have a mask value of 0 or less.
          if (g.rhomask[static_cast<std::size_t>(idx)] > 0) {
            op_[ci] = static_cast<std::int32_t>(k + 1);
            at_[ci] = idx;
            // The first operator that fits wins, so a point that several operators carry into the
            // unit gets one fixed representative and operator.
            break;
          }
        }
      }
}

// Gives the table operator along with the index, which msktrn needs to build a mask key. Unlike
// find() it has no shortcut for points already in the unit, so the operator and the representative
// belong together. The outputs are left alone when it returns false.
bool AsuFold::by_operator(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t& index, std::int64_t& op,
                          std::array<std::int64_t, 3>& rep) const {
  const std::size_t ci =
      static_cast<std::size_t>(pmod(a, g_.n[0]) + g_.n[0] * (pmod(b, g_.n[1]) + g_.n[1] * pmod(c, g_.n[2])));
  if (op_[ci] == 0) return false;
  index = at_[ci];
  op = op_[ci];
  rep = Brick(g_).point(index);
  return true;
}

std::optional<std::array<std::int64_t, 3>> AsuFold::first_without_image() const {
  const auto it = std::find(op_.begin(), op_.end(), 0);
  // The linear cell index is taken apart again, a fastest, in the order the constructor used to
  // build it.
  if (it == op_.end()) return std::nullopt;
  const auto ci = static_cast<std::int64_t>(it - op_.begin());
  return std::array<std::int64_t, 3>{ci % g_.n[0], ci / g_.n[0] % g_.n[1], ci / (g_.n[0] * g_.n[1])};
}

namespace {
// Every grid point has an image in the unit; otherwise the statement is
// refused once, naming the first point without one.
bool fold_fits(const AsuFold& fold) {
  const std::optional<std::array<std::int64_t, 3>> p = fold.first_without_image();
  if (p) refuse_asu_misfit("MAPAVER", *p);
  return !p;
}
}  // namespace

// Where only the value at a point matters, no operator is returned. A point already in the unit is
// its own answer; the rest, including brick points outside the unit, go through the table.
// Coordinates may lie in any cell.
bool AsuFold::find(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t& index) const {
  const std::array<std::int64_t, 6>& br = g_.brick;
  if (a >= br[0] && a <= br[3] && b >= br[1] && b <= br[4] && c >= br[2] && c <= br[5]) {
    const std::int64_t idx = (a - br[0]) + (br[3] - br[0] + 1) * ((b - br[1]) + (br[4] - br[1] + 1) * (c - br[2]));
    if (g_.rhomask[static_cast<std::size_t>(idx)] > 0) {
      index = idx;
      return true;
    }
  }
  const std::size_t ci =
      static_cast<std::size_t>(pmod(a, g_.n[0]) + g_.n[0] * (pmod(b, g_.n[1]) + g_.n[1] * pmod(c, g_.n[2])));
  if (op_[ci] == 0) return false;
  index = at_[ci];
  return true;
}

// ---- Mask extent ----

void mskdim(const MaskGrid& g, std::span<const float> mask, const AvOperator& op, const std::array<double, 3>& centre,
            double cushion, AvBox& box) {
  // Refused: an empty box, which every caller takes as reported.
  box = {0, -1, 0, -1, 0, -1};
  const std::string moved = "the moved mask (MATRix, TRANslation, CENTer): a grid point along ";
  std::int64_t cush[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    // A length becomes grid points through the diagonal of frac: for a cushion of 1.0, a diagonal
    // element of 0.02 and 100 points, 1.0 * 0.02 * 100 = 2 points on both sides of that axis.
    const std::optional<std::int64_t> c =
        checked_int(std::round(cushion * frac_at(g, static_cast<int>(i), static_cast<int>(i)) *
                               static_cast<double>(g.n[i])),
                    -GRID_AXIS_LIMIT, GRID_AXIS_LIMIT, "MSKDIM",
                    "CUSHion=" + number_text(cushion) + ": the grid points along " + "abc"[i]);
    if (!c) return;
    cush[i] = *c;
  }
  const std::int64_t ca = cush[0], cb = cush[1], cc = cush[2];
  std::int64_t lo[3] = {9999, 9999, 9999}, hi[3] = {-9999, -9999, -9999};
  const std::array<double, 3> gc = grid_centre(g, centre);
  std::vector<double> matw(static_cast<std::size_t>(12 * std::max<std::int64_t>(g.nsym, 1)));
  premat(g, op, false, matw);
  const std::vector<SymInt> sym = sym_ints(g);
  std::int64_t counted = 0;
  std::int64_t idx = 0;
  // idx has to follow the storage order of the mask, so c is the outer loop and a the inner one,
  // and idx advances even for points that are skipped.
  for (std::int64_t c = g.brick[2]; c <= g.brick[5]; ++c)
    for (std::int64_t b = g.brick[1]; b <= g.brick[4]; ++b)
      for (std::int64_t a = g.brick[0]; a <= g.brick[3]; ++a, ++idx) {
        const float v = mask[static_cast<std::size_t>(idx)];
        // A value of 0 or less means inside the mask. Written as a negation, the test also treats
        // NaN as outside.
        if (g.rhomask[static_cast<std::size_t>(idx)] <= 0 || !(v <= 0.0f)) continue;
        ++counted;
        std::int64_t k = 0;
        I3 l{};
        if (!decode(v, k, l) || k > static_cast<std::int64_t>(sym.size())) continue;
        const SymInt& s = sym[static_cast<std::size_t>(k - 1)];
        const std::int64_t p[3] = {a, b, c};
        std::int64_t w[3];
        // A key means p = S x + tg + l N, so the true mask point is x = S^-1 (p - l N - tg), all
        // in integers.
        for (std::size_t i = 0; i < 3; ++i) w[i] = p[i] - l[i] * g.n[i] - s.tg[i];
        double x[3];
        for (std::size_t i = 0; i < 3; ++i)
          x[i] = static_cast<double>(s.sinv[3 * i] * w[0] + s.sinv[3 * i + 1] * w[1] + s.sinv[3 * i + 2] * w[2]) - gc[i];
        for (std::size_t i = 0; i < 3; ++i) {
          // The symmetry is already undone, so the first block of matw is used for every point;
          // this relies on the first symmetry operator being the identity.
          const double y =
              matw[4 * i] * x[0] + matw[4 * i + 1] * x[1] + matw[4 * i + 2] * x[2] + matw[4 * i + 3] + gc[i];
          const std::optional<std::int64_t> n =
              checked_int(y, -GRID_AXIS_LIMIT, GRID_AXIS_LIMIT, "MSKDIM", moved + "abc"[i]);
          if (!n) return;
          // Both the whole number and its neighbour away from zero go into the limits, so the box
          // holds the grid points on both sides of y: for y = 2.3 and n = 2 the neighbour is 3,
          // for y = -2.3 and n = -2 it is -3.
          const std::int64_t m = y < 0 ? *n - 1 : *n + 1;
          lo[i] = std::min({lo[i], *n, m});
          hi[i] = std::max({hi[i], *n, m});
        }
      }
  if (counted == 0) {
    wrndie(-5, "MSKDIM", "no points in mask - check mask");
    return;
  }
  // AvBox lists lower and upper limit axis by axis, unlike the brick, which has all lower limits
  // first.
  const AvBox found{lo[0] - ca, hi[0] + ca, lo[1] - cb, hi[1] + cb, lo[2] - cc, hi[2] + cc};
  // If points were counted but no key could be decoded, the limits still have their inverted start
  // values (9999 and -9999, less a cushion of 2, become 9997 and -9997) and box stays empty.
  if (found.amax < found.amin || found.bmax < found.bmin || found.cmax < found.cmin) return;
  // One single-precision value per point of the box at least.
  const double points = (static_cast<double>(found.amax - found.amin) + 1.0) *
                        (static_cast<double>(found.bmax - found.bmin) + 1.0) *
                        (static_cast<double>(found.cmax - found.cmin) + 1.0);
  if (!fits_memory(points, sizeof(float), "MSKDIM", "the box of the mask (MATRix, TRANslation, CUSHion)")) return;
  box = found;
}

// ---- Mask transformation ----

bool msktrn(const MaskGrid& g, std::span<float> mask, std::span<float> map, const AvOperator& op,
            const std::array<double, 3>& centre, const AvBox& box, std::span<float> boxmask, std::span<float> boxmap) {
  const AsuFold fold(g);
  if (!fold_fits(fold)) return false;
  const bool with_map = !map.empty();
  std::fill(boxmask.begin(), boxmask.end(), 0.0f);
  if (with_map) std::fill(boxmap.begin(), boxmap.end(), 0.0f);
  std::vector<double> matw(static_cast<std::size_t>(12 * std::max<std::int64_t>(g.nsym, 1)));
  // The inverse is taken so that every target point looks up its source. Moving source points
  // forward could leave holes between the target grid points.
  premat(g, op, true, matw);
  const std::array<double, 3> gc = grid_centre(g, centre);
  const std::vector<SymInt> sym = sym_ints(g);
  const Brick br(g);
  std::size_t bi = 0;
  // bi counts the box points with a fastest, and the second pass must run through the same order
  // to read back the right element.
  for (std::int64_t z = box.cmin; z <= box.cmax; ++z)
    for (std::int64_t y = box.bmin; y <= box.bmax; ++y)
      for (std::int64_t x = box.amin; x <= box.amax; ++x, ++bi) {
        const double p[3] = {static_cast<double>(x) - gc[0], static_cast<double>(y) - gc[1],
                             static_cast<double>(z) - gc[2]};
        std::int64_t lower[3];
        double f[3];
        bool near = true;
        for (std::size_t i = 0; i < 3 && near; ++i) {
          const double s = matw[4 * i] * p[0] + matw[4 * i + 1] * p[1] + matw[4 * i + 2] * p[2] + matw[4 * i + 3] + gc[i];
          near = bracket(s, lower[i], f[i]);
        }
        if (!near) {
          boxmask[bi] = 1.0f;
          continue;
        }
        double lmask[8], lmap[8];
        for (int d = 0; d < 8; ++d) {
          // The corners are numbered by bits in the order trilinear() expects.
          const std::int64_t corner[3] = {lower[0] + (d & 1), lower[1] + ((d >> 1) & 1), lower[2] + ((d >> 2) & 1)};
          std::int64_t idx = 0;
          lmask[d] = 0.0;
          lmap[d] = 0.0;
          if (!fold.find(corner[0], corner[1], corner[2], idx)) continue;  // not met: the fold fits
          if (with_map) lmap[d] = map[static_cast<std::size_t>(idx)];
          const float mv = mask[static_cast<std::size_t>(idx)];
          if (!(mv <= 0.0f)) continue;
          std::int64_t k = 0;
          I3 l{};
          if (!decode(mv, k, l) || k > static_cast<std::int64_t>(sym.size())) continue;
          const SymInt& s = sym[static_cast<std::size_t>(k - 1)];
          // Symmetry mates share one stored unit point, so a mask value of 0 or less there does
          // not prove that this corner is in the mask. The key is undone from the representative,
          // and the corner counts only if that leads back to exactly this corner; otherwise
          // symmetry copies of the mask would be picked up as well.
          const I3 rep = br.point(idx);
          std::int64_t w[3];
          for (std::size_t i = 0; i < 3; ++i) w[i] = rep[i] - l[i] * g.n[i] - s.tg[i];
          bool same = true;
          for (std::size_t i = 0; i < 3; ++i)
            if (s.sinv[3 * i] * w[0] + s.sinv[3 * i + 1] * w[1] + s.sinv[3 * i + 2] * w[2] != corner[i]) same = false;
          lmask[d] = same ? 1.0 : 0.0;
        }
        // The limit is below one half, so the moved mask tends to extend slightly past its edge.
        // In the middle of a grid cell each corner weighs 0.125: two inside corners give 0.25 and
        // are not enough, three give 0.375 and are.
        if (trilinear(lmask, f) > 0.25) {
          boxmask[bi] = -1.0f;
          if (with_map) boxmap[bi] = static_cast<float>(trilinear(lmap, f));
        } else {
          boxmask[bi] = 1.0f;
        }
      }
  // From here on the old mask is gone. The map is not cleared: its values change only where the
  // moved mask lands, and the old density elsewhere is kept.
  std::fill(mask.begin(), mask.end(), 1.0f);
  std::int64_t counted = 0, overlaps = 0;
  bi = 0;
  for (std::int64_t z = box.cmin; z <= box.cmax; ++z)
    for (std::int64_t y = box.bmin; y <= box.bmax; ++y)
      for (std::int64_t x = box.amin; x <= box.amax; ++x, ++bi) {
        ++counted;
        std::int64_t idx = 0, k = 0;
        I3 rep{};
        if (!fold.by_operator(x, y, z, idx, k, rep)) continue;  // not met: the fold fits
        if (!(boxmask[bi] < 0.0f)) continue;
        const SymInt& s = sym[static_cast<std::size_t>(k - 1)];
        const std::int64_t p[3] = {x, y, z};
        I3 l{};
        for (std::size_t i = 0; i < 3; ++i)
          l[i] = (rep[i] - (s.s[3 * i] * p[0] + s.s[3 * i + 1] * p[1] + s.s[3 * i + 2] * p[2]) - s.tg[i]) / g.n[i];
        float key = 0.0f;
        // The same base XRMSYM must be used as in decode(), or the key would come apart into
        // another operator and shift.
        mskm2a(k, l[0], l[1], l[2], key, XRMSYM);
        float& at = mask[static_cast<std::size_t>(idx)];
        // A key of 0 or less shows that an earlier box point already took this unit point. The
        // first one keeps its key and density, and later ones are only counted.
        if (at <= 0.0f) {
          ++overlaps;
          continue;
        }
        at = key;
        if (with_map) map[static_cast<std::size_t>(idx)] = boxmap[bi];
      }
  if (overlaps > 0) {
    // The percentage refers to all points of the box, not to those in the mask: 5 overlaps in a
    // box of 1000 points give 0.50% and are printed, one gives exactly the 0.1% limit or less and
    // is not meant to be.
    const double pct = 100.0 * static_cast<double>(overlaps) / static_cast<double>(counted);
    if (pct > 0.1) wrout(" MSKTRN-WRN: the transformed mask overlaps itself by " + ff::F(pct, 6, 2) + "%");
  }
  return true;
}

// ---- Interpolation between copies ----

namespace {
// For every mask point in the unit, interpolates source at the place matw sends it to. FORW adds
// the value to dest, raises count and keeps it in work for the correlation; BACK overwrites dest.
// source and dest must be different arrays, since neighbouring points read source after dest has
// changed. Only FORW can set defined.
double mavint_impl(const MaskGrid& g, const AsuFold& fold, std::span<const float> source, std::span<const float> mask,
                   std::span<const double> matw, std::span<float> dest, std::span<std::int64_t> count,
                   std::span<float> work, std::string_view mode, bool& defined) {
  defined = false;
  std::fill(work.begin(), work.end(), 0.0f);
  const std::string_view m4 = mode.substr(0, std::min<std::size_t>(4, mode.size()));
  const bool forw = m4 == "FORW", back = m4 == "BACK";
  const std::size_t nsym = static_cast<std::size_t>(std::max<std::int64_t>(g.nsym, 1));
  double sv = 0.0, sr = 0.0;
  std::int64_t n = 0;
  std::int64_t idx = 0;
  for (std::int64_t c = g.brick[2]; c <= g.brick[5]; ++c)
    for (std::int64_t b = g.brick[1]; b <= g.brick[4]; ++b)
      for (std::int64_t a = g.brick[0]; a <= g.brick[3]; ++a, ++idx) {
        const auto i = static_cast<std::size_t>(idx);
        if (g.rhomask[i] <= 0 || !(mask[i] <= 0.0f)) continue;
        std::int64_t k = 0;
        I3 l{};
        if (!decode(mask[i], k, l) || static_cast<std::size_t>(k) > nsym) continue;
        // Only the cell shift is removed here. The rotation and translation of symmetry operator k
        // are undone by block k of matw, so the whole path is one matrix step per point.
        const double u[3] = {static_cast<double>(a - l[0] * g.n[0]), static_cast<double>(b - l[1] * g.n[1]),
                             static_cast<double>(c - l[2] * g.n[2])};
        const double* o = matw.data() + 12 * static_cast<std::size_t>(k - 1);
        std::int64_t lower[3];
        double f[3];
        bool near = true;
        for (std::size_t r = 0; r < 3 && near; ++r)
          near = bracket(o[4 * r] * u[0] + o[4 * r + 1] * u[1] + o[4 * r + 2] * u[2] + o[4 * r + 3], lower[r], f[r]);
        // A target beyond the grid limit adds nothing: dest and count stay as they were for this
        // point.
        if (!near) continue;
        double rho[8];
        for (int d = 0; d < 8; ++d) {
          std::int64_t at = 0;
          rho[d] = 0.0;
          // The driver has refused a fold without an image for every point.
          if (!fold.find(lower[0] + (d & 1), lower[1] + ((d >> 1) & 1), lower[2] + ((d >> 2) & 1), at)) continue;
          rho[d] = source[static_cast<std::size_t>(at)];
        }
        const double v = trilinear(rho, f);
        ++n;
        if (forw) {
          sv += v;
          // The correlation compares the interpolated copy with the density already at the mask
          // point itself, not with the running sum in dest.
          sr += source[i];
          dest[i] = static_cast<float>(static_cast<double>(dest[i]) + v);
          work[i] = static_cast<float>(v);
          ++count[i];
        } else if (back) {
          dest[i] = static_cast<float>(v);
        } else {
          wrndie(-5, "XMAVER", "Programming error: unknown MAVINT mode");
        }
      }
  // BACK, or a mask without usable points, ends here with defined still false.
  if (!forw || n == 0) return 0.0;
  const double vbar = sv / static_cast<double>(n), rbar = sr / static_cast<double>(n);
  // Subtracting the product of the means from each term gives the covariance and variances in one
  // pass. For copies 1, 3 against 2, 6 the means are 2 and 4, so sxy = 4, syy = 8, sxx = 2; the
  // divisor is sqrt(4 * 1) = 2 and the result (4 / 2) / 2 = 1.
  double sxy = 0.0, syy = 0.0, sxx = 0.0;
  std::int64_t mcount = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (g.rhomask[i] <= 0 || !(mask[i] <= 0.0f)) continue;
    const double w = work[i], s = source[i];
    sxy += w * s - vbar * rbar;
    syy += s * s - rbar * rbar;
    sxx += w * w - vbar * vbar;
    ++mcount;
  }
  const double m = static_cast<double>(mcount);
  const double den = std::sqrt((syy / m) * (sxx / m));
  // Constant density has no variance, and a slightly negative variance from rounding gives NaN;
  // both count as undefined with a returned 0.
  if (!(den > 0.0) || !std::isfinite(den)) return 0.0;
  defined = true;
  return (sxy / m) / den;
}
}  // namespace

// The form without the defined flag: a returned 0 may be a true zero correlation, an undefined one
// or simply BACK mode.
double mavint(const MaskGrid& g, const AsuFold& fold, std::span<const float> source, std::span<const float> mask,
              std::span<const double> matw, std::span<float> dest, std::span<std::int64_t> count,
              std::span<float> work, std::string_view mode) {
  bool defined = false;
  return mavint_impl(g, fold, source, mask, matw, dest, count, work, mode, defined);
}

// to must be at least as long as from; the lengths are not compared.
void mskcpy(std::span<const float> from, std::span<float> to) { std::copy(from.begin(), from.end(), to.begin()); }

// Turns the sums in avg into means. The driver starts count at 1 for the map's own density, so
// after two further copies a sum of three values is divided by 3. Points outside the mask keep
// their value.
void mavden(const MaskGrid& g, std::span<const float> mask, std::span<float> avg, std::span<const std::int64_t> count) {
  for (std::size_t i = 0; i < avg.size(); ++i)
    if (g.rhomask[i] > 0 && mask[i] <= 0.0f && count[i] > 0)
      avg[i] = static_cast<float>(static_cast<double>(avg[i]) / static_cast<double>(count[i]));
}

// ---- The driver ----

void xmaver2(const MaskGrid& g, std::span<float> map, std::span<const std::span<const float>> masks,
             std::span<const AvOperator> ops, std::span<float> avg, std::span<std::int64_t> count,
             std::span<double> matw) {
  const std::size_t ngroup = ops.size();
  const std::span<const float> ref = masks[0];
  const AsuFold fold(g);
  if (!fold_fits(fold)) return;
  // Copying the whole map also fills avg outside the reference mask, so interpolation near the
  // mask edge on the way back meets the original density and not zeros.
  std::copy(map.begin(), map.end(), avg.begin());
  std::fill(count.begin(), count.end(), 1);
  declar_real("AV_CORR_OP_1", 1.0);
  HeapArray<float> work(static_cast<std::int64_t>(map.size()));
  double sum = 0.0;
  // Starts at the second group because the map's own density is the first group's contribution.
  // All of these passes must finish before the loop that writes map, which is their source.
  for (std::size_t grp = 1; grp < ngroup; ++grp) {
    premat(g, ops[grp], false, matw);
    bool defined = false;
    const double r = mavint_impl(g, fold, map, ref, matw, avg, count, work.span(), "FORW", defined);
    if (!defined)
      wrout(" %MAPAVER-WRN: correlation of group " + ff::I(static_cast<std::int64_t>(grp + 1), 0) +
            " undefined (empty region or constant density), taken as 0.");
    // Group numbers in the declared symbols count from 1, so the first interpolated group sets
    // AV_CORR_OP_2.
    declar_real("AV_CORR_OP_" + std::to_string(grp + 1), r);
    sum += r;
  }
  // The mean leaves out the first group with its fixed 1.0; correlations taken as 0 do enter it. A
  // single group gives 1.0.
  declar_real("AV_CORR", ngroup > 1 ? sum / static_cast<double>(ngroup - 1) : 1.0);
  mavden(g, ref, avg, count);
  std::vector<std::int64_t> nocount;
  for (std::size_t grp = 0; grp < ngroup; ++grp) {
    // Here each point of a copy is carried back to the reference, so the inverse operator is used.
    // The first group is included, which puts the averaged density into the reference region too.
    premat(g, ops[grp], true, matw);
    if (!masks[grp].empty()) {
      mavint(g, fold, avg, masks[grp], matw, map, count, work.span(), "BACK");
      continue;
    }
    HeapArray<float> mc(static_cast<std::int64_t>(map.size()));
    // msktrn overwrites the mask it is given, so it works on a copy and the reference stays usable
    // for the next groups.
    mskcpy(ref, mc.span());
    AvBox box;
    // The box comes from the forward operator, while msktrn derives the inverse itself and has its
    // own matrices; matw from above therefore stays valid for the BACK pass.
    mskdim(g, mc.span(), ops[grp], {0, 0, 0}, 1.0, box);
    if (box.amax < box.amin || box.bmax < box.bmin || box.cmax < box.cmin) continue;  // empty mask, reported
    {
      // The inner scope releases the box array before the write-back begins.
      HeapArray<float> boxarr(box.size());
      (void)msktrn(g, mc.span(), {}, ops[grp], {0, 0, 0}, box, boxarr.span(), {});  // the fold fits
    }
    mavint(g, fold, avg, mc.span(), matw, map, count, work.span(), "BACK");
  }
}

// ---- The AVERage statement ----

namespace {

// Cuts or pads with blanks to exactly w characters, which keeps the right border of the printed
// frame in line.
std::string name_field(const std::string& s, std::size_t w) {
  std::string out = s.substr(0, std::min(s.size(), w));
  out.resize(w, ' ');
  return out;
}

std::string object_name(std::int64_t slot) {
  const XObjects& o = xobjects();
  return slot >= 1 && slot <= o.NRHOOBJ ? o.RHOOBJNAME(slot) : std::string();
}

// The length must equal the current number of map points, because the averaging code indexes all
// objects with the same brick index and does not check each access.
bool holds_values(std::int64_t slot) {
  const XObjects& o = xobjects();
  return slot >= 1 && slot <= o.NRHOOBJ && o.RHOOBJPTR(slot).re.allocated() &&
         o.RHOOBJPTR(slot).re.size() == ixcryst().NRHO;
}

// An object name after FROM=, MASK= or MAP=: its slot, 0 when undeclared
// (reported; the error flag set).  "?" gives -1.
std::int64_t read_name(std::string_view prompt, bool& error, bool query) {
  const Reader& r = rdr();
  nextwd(prompt);
  if (word_is("=")) nextwd(prompt);
  if (query && word_is("?")) return -1;
  std::int64_t found = 0;
  const XObjects& o = xobjects();
  for (std::int64_t m = 1; m <= o.NRHOOBJ; ++m)
    if (o.RHOOBJNAME(m) == r.CURRENT_WORD) found = m;
  if (found == 0) {
    wrout(" %MAPAVER-ERR: real space object " + r.CURRENT_WORD + " not declared.");
    wrndie(-5, "MAPAVER", "object undeclared.");
    error = true;
  }
  return found;
}

// A declared slot that holds values, else 0 after the report.
std::int64_t with_values(std::int64_t slot) {
  if (slot <= 0) return 0;
  if (holds_values(slot)) return slot;
  wrout(" %MAPAVER-ERR: real space object " + name_field(object_name(slot), XOBJNAME) + " undefined.");
  wrndie(-5, "MAPAVER", "object undefined.");
  return 0;
}

bool is_rotation_word() {
  return word_key_is("MATR") || word_key_is("EULE") || word_key_is("LATT") || word_key_is("SPHE") ||
         word_key_is("AXIS");
}

void read_rotation(AvOperator& op) {
  Mat3 rot{};
  matpar(word_key(4), rot);
  double m[3][3];
  // matpar returns the matrix by columns and op.r is kept by rows, so it is copied element by
  // element.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = rot[static_cast<std::size_t>(i + 3 * j)];
  const double det = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * m[2][2] + (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * m[0][2] +
                     (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * m[1][2];
  if (!(std::abs(det - 1.0) <= 0.001)) {
    wrout(" %XMAVRT-ERR: invalid determinant =" + ff::F(det, 8, 5));
    wrndie(-5, "MAPAVER", "unsuitable rotation matrix given.");
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) op.r[static_cast<std::size_t>(3 * i + j)] = m[i][j];
}

// A mask of 0 is allowed after the first group, whose mask serves as the reference region; xmaver2
// then moves the reference mask to the copy.
struct Group {
  std::int64_t mask = 0;  // object slot, 0 for none
  AvOperator op;
};

void echo(std::int64_t from, const std::vector<Group>& groups) {
  const std::string blanks37(37, ' ');
  box_rule(" |-----------------------", " Mapaver -----------------------|");
  wrout(" | From = " + name_field(object_name(from), 10) + blanks37 + "|");
  for (std::size_t g = 0; g < groups.size(); ++g) {
    box_rule(" |-----------------------", "--------------------------------|");
    wrout(" | Group " + ff::I(static_cast<std::int64_t>(g + 1), 4) + std::string(44, ' ') + "|");
    if (groups[g].mask != 0) wrout(" | Mask = " + name_field(object_name(groups[g].mask), 10) + blanks37 + "|");
    const AvOperator& o = groups[g].op;
    const char* heads[3] = {" | Matrix = ( ", " |            ", " |            "};
    for (std::size_t i = 0; i < 3; ++i)
      wrout(heads[i] + ff::F(o.r[3 * i], 10, 4) + ff::F(o.r[3 * i + 1], 10, 4) + ff::F(o.r[3 * i + 2], 10, 4) +
            " )           |");
    wrout(" | Vector = ( " + ff::F(o.t[0], 10, 4) + ff::F(o.t[1], 10, 4) + ff::F(o.t[2], 10, 4) + " )           |");
  }
  box_rule(" |-----------------------", "--------------------------------|");
}

// Collects one group and appends it only when both a rotation and a translation were given, so
// even the identity has to be written out. With both missing, only the translation is reported.
// The mask is optional here and checked for the first group in xmaver.
void group_block(std::vector<Group>& groups, bool& error) {
  Group grp;
  bool rotation = false, translation = false;
  parse_block("MAPaver-group>", [&] {
    if (word_key_is("HELP")) {
      zebhelp("zeb-xray-average-group");
    } else if (word_key_is("MASK")) {
      const std::int64_t slot = with_values(read_name("MASK=", error, false));
      if (slot != 0) grp.mask = slot;
    } else if (word_key_is("TRAN")) {
      double v[3] = {0, 0, 0};
      nextvf("TRANslation= ", v);
      grp.op.t = {v[0], v[1], v[2]};
      translation = true;
    } else if (is_rotation_word()) {
      read_rotation(grp.op);
      rotation = true;
    } else {
      return false;
    }
    return true;
  });
  if (rotation && translation) {
    groups.push_back(grp);
  } else if (!translation) {
    wrndie(-1, "MAPAVER", "group translation undefined.");
  } else {
    wrndie(-1, "MAPAVER", "group matrix undefined.");
  }
}

// Moves a mask, and a map with it if one is named, as soon as the block ends. Averaging waits for
// the end of the whole statement, so it uses the moved values even if its groups were read before
// this block.
void manipulate_block(bool& error) {
  AvOperator op;
  std::array<double, 3> centre{};
  std::int64_t mask = 0, map = 0;
  parse_block("MAPaver-manipulate>", [&] {
    if (word_key_is("HELP")) {
      zebhelp("zeb-xray-average-manipulate");
    } else if (word_key_is("MASK")) {
      const std::int64_t slot = with_values(read_name("MASK=", error, false));
      if (slot != 0) mask = slot;
    } else if (word_is("MAP")) {
      const std::int64_t slot = with_values(read_name("MAP=", error, false));
      if (slot != 0) map = slot;
    } else if (word_key_is("TRAN")) {
      double v[3] = {0, 0, 0};
      nextvf("TRANslation= ", v);
      op.t = {v[0], v[1], v[2]};
    } else if (word_key_is("CENT")) {
      double v[3] = {0, 0, 0};
      nextvf("CENTer= ", v);
      centre = {v[0], v[1], v[2]};
    } else if (is_rotation_word()) {
      read_rotation(op);
    } else {
      return false;
    }
    return true;
  });
  if (mask == 0) {
    wrndie(-1, "MAPAVER", "mask selection undefined.");
    return;
  }
  if (!cell_usable("MAPAVER")) return;
  // The objects may have been released or the brick redefined since they were named.
  if (!holds_values(mask) || (map != 0 && !holds_values(map))) return;
  const MaskGrid g = mask_grid_of_database();
  XObjects& o = xobjects();
  AvBox box;
  // mskdim must come first, since its box fixes the size of both buffers and is the range msktrn
  // runs over. Mask and map are rewritten in place.
  mskdim(g, o.RHOOBJPTR(mask).re.span(), op, centre, 1.0, box);
  if (box.amax < box.amin || box.bmax < box.bmin || box.cmax < box.cmin) return;  // empty mask, reported
  HeapArray<float> boxmask(box.size());
  // Without a map the buffer has length 0, and msktrn skips all density work because the map span
  // is empty.
  HeapArray<float> boxmap(map != 0 ? box.size() : 0);
  // A refusal has reported itself; the mask and the map stay as they were.
  (void)msktrn(g, o.RHOOBJPTR(mask).re.span(), map != 0 ? o.RHOOBJPTR(map).re.span() : std::span<float>{}, op, centre,
               box, boxmask.span(), boxmap.span());
  boxmap = {};
  boxmask = {};
}

}  // namespace

// Reads the statement and runs the averaging once at its end. Objects are remembered by slot while
// reading and looked up again afterwards, so every check on their contents is repeated after the
// block.
void xmaver() {
  std::vector<Group> groups;
  // Without FROM the first object slot is averaged.
  std::int64_t from = 1;
  bool error = false;
  if (!ixcryst().RHOMASK.allocated()) wrndie(-5, "MAPAVER", "No maps are defined.");
  parse_block("MAPaver>", [&] {
    if (word_key_is("HELP")) {
      zebhelp("zeb-xray-average");
    } else if (word_key_is("FROM")) {
      const std::int64_t slot = read_name("FROM=", error, true);
      if (slot == -1) wrout(" FROM=" + name_field(object_name(from), XOBJNAME));
      else if (slot != 0) from = slot;
    } else if (word_key_is("GROU")) {
      if (static_cast<std::int64_t>(groups.size()) >= MXMAVG) {
        wrout(" %MAPAVER-ERR: maximum number of groups exceeded - increase MXMAVG.");
        wrndie(-5, "MAPAVER", "too many groups.");
        // The rest of the surplus group is skipped so that its words are not read as words of the
        // outer statement; the list names the words that open inner blocks here.
        static constexpr std::string_view nested[] = {"GROU", "MANI"};
        skip_to_end(nested);
      } else {
        group_block(groups, error);
      }
    } else if (word_key_is("MANI")) {
      manipulate_block(error);
    } else if (word_is("?")) {
      echo(from, groups);
    } else {
      return false;
    }
    return true;
  });
  // A statement with only MANIpulate blocks ends here; their work is already done.
  if (groups.empty() || error) return;
  if (!holds_values(from)) {
    wrout(" %MAPAVER-ERR: real space object " + name_field(object_name(from), XOBJNAME) + " undefined.");
    wrndie(-5, "MAPAVER", "object undefined.");
    return;
  }
  if (!ixcryst().RHOMASK.allocated()) {
    wrout(" %MAPAVER-ERR: real space object " + name_field(object_name(from), XOBJNAME) + " empty.");
    wrndie(-5, "MAPAVER", "object empty.");
    return;
  }
  // The first group needs a mask with values, as every other copy is compared with it and missing
  // masks are derived from it.
  if (groups[0].mask == 0 || !holds_values(groups[0].mask)) {
    wrndie(-5, "MAPAVER", "mask selection undefined.");
    return;
  }
  if (!cell_usable("MAPAVER")) return;
  XObjects& o = xobjects();
  std::vector<std::span<const float>> masks;
  std::vector<AvOperator> ops;
  for (const Group& grp : groups) {
    // An empty span tells xmaver2 to derive this mask. The spans point into the stored objects,
    // which must stay allocated until xmaver2 returns.
    masks.push_back(grp.mask != 0 && holds_values(grp.mask) ? std::span<const float>(o.RHOOBJPTR(grp.mask).re.span())
                                                             : std::span<const float>{});
    ops.push_back(grp.op);
  }
  const MaskGrid g = mask_grid_of_database();
  const std::int64_t nrho = ixcryst().NRHO;
  // avg and count are parallel to the map, one element per stored point; matw holds 12 numbers per
  // symmetry operator.
  HeapArray<float> avg(nrho);
  HeapArray<std::int64_t> count(nrho);
  HeapArray<double> matw(12 * std::max<std::int64_t>(g.nsym, 1));
  xmaver2(g, o.RHOOBJPTR(from).re.span(), masks, ops, avg.span(), count.span(), matw.span());
  matw = {};
  count = {};
  avg = {};
}

namespace {
// Constructing this namespace-scope object registers the handler under AVER during static
// initialisation, so no other code in this file needs to call xmaver.
const XrayRowRegistrar average_row("AVER", [] { xmaver(); });
}  // namespace

}  // namespace zeb
