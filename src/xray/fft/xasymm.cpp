// The map grid and the map asymmetric unit: the ASYMmetric sub-statement, the brick and RHOMASK.
#include "xray/fft/xasymm.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "services/checked_int.hpp"
#include "services/fformat.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/expression.hpp"
#include "xray/fft/fftvfy.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

namespace {

// True when q has no prime factor above prime. Composite divisors do no harm on the way down: with
// prime = 5, 20 becomes 4 and then 1, while 14 ends at 7 and is refused.
bool smooth(std::int64_t q, std::int64_t prime) {
  for (std::int64_t d = std::min(prime, q); d >= 2; --d)
    while (q % d == 0) q /= d;
  return q == 1;
}

// The first n >= m divisible by f and by p (by 2p along a Hermitian c) with a smooth quotient.
std::int64_t search(std::int64_t m, std::int64_t f, std::int64_t p, bool herm_c, std::int64_t prime) {
  // Doubling p makes n / p even along a Hermitian c, as the plane-pair packing of fft3rc2 needs.
  // For m = 50, f = 4, p = 1 and prime = 5 the result is 60: 52 / 2 and 56 / 2 hold the primes 13
  // and 7.
  const std::int64_t q = herm_c ? 2 * p : p;
  // The loop has no upper end, so f may bring in no prime above prime unless p holds it too;
  // xfgrid2 passes its factors through vfyagf first for this reason.
  for (std::int64_t n = std::max<std::int64_t>(m, 1);; ++n)
    if (n % f == 0 && n % q == 0 && smooth(n / q, prime)) return n;
}

}  // namespace

// Raises n in place; factors below 1 count as 1, and the even count for a Hermitian c is not asked
// for here.
void xprime2(std::int64_t& n, std::int64_t f, std::int64_t p, std::int64_t prime) {
  n = search(n, std::max<std::int64_t>(f, 1), std::max<std::int64_t>(p, 1), false, prime);
}

bool xfgrid2(const MapGridInput& in, MapGrid& g) {
  if (!fft_grid_settings_usable(in.mapres)) return false;
  const IoXfft& io = ioxfft();
  std::array<std::int64_t, 3> f{1, 1, 1};
  for (std::int64_t s = 2; s <= in.nsym; ++s)
    for (std::size_t i = 0; i < 3; ++i) {
      // Reads the translation column, in units of 1 / den. With den = 24, a shift of 12 asks for a
      // multiple of 2 and one of 8 for a multiple of 3; the largest such factor is kept for the
      // axis.
      const std::int64_t t = in.symmop[static_cast<std::size_t>((s - 1) + XRMSYM * (static_cast<std::int64_t>(i) + 9))];
      if (t != 0) f[i] = std::max(f[i], in.den / t);
    }
  const std::array<std::int64_t, 3> user{io.XGRIDFACTOR, io.YGRIDFACTOR, io.ZGRIDFACTOR};
  for (std::size_t i = 0; i < 3; ++i)
    if (user[i] > 1) f[i] = ilcm(f[i], user[i]);
  const auto& e = in.edges;
  // Axes whose edges agree within 1e-4 must get the same counts, so their factors are merged
  // first. With three equal edges, factors 2, 3, 4 become 12 on each axis.
  const bool eq_bc = std::abs(e[1] - e[2]) < 1e-4, eq_ab = std::abs(e[0] - e[1]) < 1e-4,
             eq_ac = std::abs(e[0] - e[2]) < 1e-4;
  if (eq_bc) f[1] = f[2] = ilcm(f[1], f[2]);
  if (eq_ab) f[0] = f[1] = ilcm(f[0], f[1]);
  if (eq_ac) f[0] = f[2] = ilcm(f[0], f[2]);
  // Must come before the first search: a factor with a prime above PRIMe is set to 1 here and
  // would otherwise keep search from ending.
  vfyagf(f[0], f[1], f[2], f[0], f[1], f[2], io.PRIME);
  std::array<std::int64_t, 3> m{};
  if (!least_grid_counts(e, in.mapres, m)) return false;
  for (std::int64_t& v : m) v = std::max<std::int64_t>(v, 2);
  // Gives the sublattice count along axis i when the full grid is split into p parts: the full
  // count found by search, divided by p.
  auto axis = [&](std::size_t i, std::int64_t p) { return search(m[i], f[i], p, i == 2 && in.hermitian, io.PRIME) / p; };
  std::array<std::int64_t, 3> s{axis(0, 1), axis(1, 1), axis(2, 1)}, p{1, 1, 1};
  // Copies run from c to b and from b to a, so the count of c wins, the one count that search made
  // even for Hermitian data.
  auto equal_counts = [&] {
    if (eq_bc) s[1] = s[2];
    if (eq_ab) s[0] = s[1];
    if (eq_ac) s[0] = s[2];
  };
  equal_counts();
  // Splits the grid further until one sublattice fits into MEMORY.
  while (s[0] * s[1] * s[2] > io.MEMORY) {
    std::size_t i = 3;
    // c is split first, then b, then a, and an axis with 4 points or fewer is left alone. This
    // order also meets the source axis of an equal pair before its copy.
    for (std::size_t k : {2u, 1u, 0u})
      if (s[k] > 4) {
        i = k;
        break;
      }
    // No axis can be split further, so the grid is accepted although a sublattice is still larger
    // than MEMORY.
    if (i == 3) break;
    ++p[i];
    // The full count may rise with the factor. For a Hermitian c with m = 50, f = 1 and prime = 5,
    // p = 1 gives 50 points, but p = 2 gives a sublattice of 30 and a full count of 60.
    s[i] = axis(i, p[i]);
    equal_counts();
    // The split factors must follow the counts copied by equal_counts, or n = s * p would differ
    // between equal axes.
    if (eq_bc) p[1] = p[2];
    if (eq_ab) p[0] = p[1];
    if (eq_ac) p[0] = p[2];
  }
  g.sub = s;
  g.factor = p;
  for (std::size_t i = 0; i < 3; ++i) g.n[i] = s[i] * p[i];
  return true;
}

bool xmapgrd(const MapGridInput& in, MapGrid& g) {
  IoXfft& io = ioxfft();
  const bool loud = timer().MESSAGE_LEVEL >= 5;
  auto raised = [&] {
    if (loud) wrout(" %XMAPASU-AUTOmem: increasing memory allocation to " + ff::I(io.MEMORY, 10));
  };
  for (;;) {
    // The raised value is written to the shared settings, so it stays in force after this call.
    if (loxfft().AUTOMEMORY && io.MEMORY < 2000000) {
      io.MEMORY = 2000000;
      raised();
    }
    if (!xfgrid2(in, g)) return false;
    if (!loxfft().AUTOMEMORY || g.parts() <= 6) break;
    // Scales MEMORY so that about six parts would do, then builds the grid anew: 9 parts at
    // 2000000 give 3000000.
    io.MEMORY = static_cast<std::int64_t>(static_cast<double>(g.parts() * io.MEMORY) / 6.0);
    raised();
  }
  if (loud)
    wrout(" XMAPASU: using grid [" + ff::I(g.n[0], 4) + "," + ff::I(g.n[1], 4) + "," + ff::I(g.n[2], 4) +
          "] and sublattice [" + ff::I(g.sub[0], 4) + "," + ff::I(g.sub[1], 4) + "," + ff::I(g.sub[2], 4) + "]");
  declar_real("NA", static_cast<double>(g.n[0]));
  declar_real("NB", static_cast<double>(g.n[1]));
  declar_real("NC", static_cast<double>(g.n[2]));
  // With AUTOMEMORY the loop above ends at 6 parts or fewer, so this warning is for a MEMORY fixed
  // by the user.
  if (g.parts() > 12 && loud) {
    const std::string stars = " " + std::string(53, '*');
    wrout(stars);
    wrndie(1, "XFFT", "Warning: Extreme factorization of FFT.");
    wrout(" %XMAPASU: Factorization of FFT=" + ff::I(g.parts(), 6));
    wrout(" %XMAPASU: This may cause excessive CPU time usage.");
    // The size that would bring the split down to about 12 parts: 18 parts at 1000000 give
    // 1500000.
    wrout(" %XMAPASU: Recommendation: MEMOry=" +
          ff::I(static_cast<std::int64_t>(static_cast<double>(io.MEMORY * g.parts()) / 12.0), 12) + " or larger.");
    wrout(stars);
  }
  return true;
}

// ---- ASYMmetric ----

void xasymm() {
  constexpr std::string_view P = "ASYMmetric>";
  const Reader& r = rdr();
  XCrystI& x = ixcryst();
  // The parser writes straight into the stored definition, so a failed statement cannot fall back
  // on the previous one.
  RpnBuffer& buf = xobjects().ASUEXPR;
  nextdo(P);
  if (r.CURRENT_WORD == "=") nextdo(P);
  // The query returns before anything is parsed and leaves the definition as it was.
  if (r.CURRENT_WORD == "?") {
    wrout(" Definition of asymmetric unit (in RPN notation).");
    wrout(rpn_listing_heading());
    for (std::int64_t c = 1; c <= x.ASULEN; ++c) wrout(rpn_listing_line(buf(c)));
    return;
  }
  bool error = false;
  if (r.CURRENT_WORD == "(") {
    ExprResult res;
    exrpn(P, buf, RPNX, res, xray_callbacks(), lxcryst().HERMFLAG, error);
    x.ASULEN = res.count;
    x.ASUDEPTH = res.depth;
    nextdo(P);
    if (r.CURRENT_WORD != ")" && !error) {
      dsperr(P, "item cannot be interpreted or \")\" expected.");
      error = true;
    }
    if (!error && res.type != "LO") {
      wrndie(-5, P, "Data type mismatch.  Selection must be a logical expression.");
      error = true;
    }
  } else {
    dsperr(P, "\"(\" expected");
    error = true;
  }
  if (error) {
    // Length 0 is how define_unit recognises that no asymmetric unit is given, and maps then cover
    // the whole cell.
    x.ASULEN = 0;
    x.ASUDEPTH = 1;
  }
}

// ---- Definition ----

namespace {

// One stack entry of xasueva: the linear form f[0] + f[1] a + f[2] b + f[3] c in grid indices.
// Kind 0 marks the result of a comparison, which no arithmetic accepts.
struct Entry {
  std::array<double, 4> f{};  // constant, a, b, c
  int kind = 0;               // 1 constant, 2/3/4 X/Y/Z, 5 linear, 10 MIN, 20 MAX
};

// The variable's axis and coefficient of a single-variable form.
std::size_t var_axis(const Entry& e) { return static_cast<std::size_t>(e.kind - 2); }

// Grid limits of w t < q (or <=) along one axis: lower (w < 0) or upper (w > 0),
// as whole numbers of grid points still to be converted.
double limit_below(double x, bool strict) {  // largest index t with t < x (t <= x)
  // The tolerance absorbs rounding in limits meant to fall on a grid point: x = 6.00003 gives 5
  // for < and 6 for <=.
  return strict ? std::ceil(x - 1e-4) - 1.0 : std::floor(x + 1e-4);
}
double limit_above(double x, bool strict) {  // smallest index t with t > x (t >= x)
  // The mirror image of limit_below: x = 5.99997 gives 7 for < and 6 for <=.
  return strict ? std::floor(x + 1e-4) + 1.0 : std::ceil(x - 1e-4);
}

// A limit in grid points along axis t (n points): at most four cells off.
std::optional<std::int64_t> grid_limit(double v, std::size_t t, std::int64_t n) {
  return checked_int(v, -4 * n, 4 * n, "XASEVAL",
                     std::string("ASYMmetric: a limit along ") + "abc"[t] + " in grid points (N" +
                         static_cast<char>('A' + t) + "=" + std::to_string(n) + ")");
}

}  // namespace

// Walks the stored expression as a stack machine. A constant against a single variable tightens
// the brick in bounds; other linear comparisons become rows, form[0] <= min of the remaining
// forms, which xasummm applies point by point. Errors are mostly gathered so that the walk goes
// on, and the return value is false if one occurred.
bool xasueva(std::int64_t na, std::int64_t nb, std::int64_t nc, std::int64_t asulen, std::array<std::int64_t, 6>& bounds,
             std::array<AsuRow, 6>& rows, std::int64_t& nrows) {
  constexpr std::string_view R = "XASEVAL";
  const XCrystI& x = ixcryst();
  const RpnBuffer& buf = xobjects().ASUEXPR;
  const std::array<std::int64_t, 3> n{na, nb, nc};
  // An axis that no comparison limits keeps -n ... n, more than one cell; xasuchk later folds the
  // surplus back.
  bounds = {-na, -nb, -nc, na, nb, nc};
  nrows = 0;
  bool error = false;
  auto fail = [&](std::string_view m) {
    wrndie(-5, R, m);
    error = true;
  };
  // A command raises the top by one at most, so asulen entries are enough and the pushes need no
  // check.
  std::vector<Entry> st(static_cast<std::size_t>(std::max(x.ASUDEPTH, asulen) + 2));
  std::size_t top = 0;  // entries st[0 .. top-1]
  auto need = [&](std::size_t k) {
    if (top >= k) return true;
    error = true;
    return false;
  };
  auto negate = [](std::array<double, 4> f) {
    for (double& v : f) v = -v;
    return f;
  };
  auto linear = [](const Entry& e) { return e.kind >= 1 && e.kind <= 5; };
  // Limits only tighten, so several conditions on one axis combine as a logical and.
  auto lower = [&](std::size_t t, double v) {
    if (const std::optional<std::int64_t> g = grid_limit(v, t, n[t])) bounds[t] = std::max(bounds[t], *g);
    else error = true;
  };
  auto upper = [&](std::size_t t, double v) {
    if (const std::optional<std::int64_t> g = grid_limit(v, t, n[t])) bounds[3 + t] = std::min(bounds[3 + t], *g);
    else error = true;
  };
  for (std::int64_t c = 1; c <= asulen; ++c) {
    const RpnCommand& cmd = buf(c);
    const std::string& w = cmd.RPNWORD[0];
    if (w == "CONS") {
      st[top++] = Entry{{cmd.RPNCONST[0].real(), 0, 0, 0}, 1};
    } else if (w == "X" || w == "Y" || w == "Z") {
      const std::size_t i = static_cast<std::size_t>(w[0] - 'X');
      Entry e;
      // X is a fraction of the cell edge, so per grid index its coefficient is 1 / n; for n = 60,
      // index 15 stands for X = 1/4.
      e.f[1 + i] = 1.0 / static_cast<double>(n[i]);
      e.kind = static_cast<int>(2 + i);
      st[top++] = e;
    } else if (w == "CHS") {
      if (need(1) && linear(st[top - 1])) st[top - 1].f = negate(st[top - 1].f);
      else error = true;
    } else if (w == "+" || w == "-") {
      if (!need(2) || !linear(st[top - 1]) || !linear(st[top - 2])) {
        error = true;
        continue;
      }
      Entry& lo = st[top - 2];
      const Entry& hi = st[top - 1];
      for (std::size_t k = 0; k < 4; ++k) lo.f[k] += (w == "+" ? hi.f[k] : -hi.f[k]);
      // X + X stays a single variable, but X + 1/4 becomes kind 5. A comparison with it then makes
      // a row and does not shrink the brick.
      if (lo.kind != hi.kind) lo.kind = 5;
      --top;
    } else if (w == "*") {
      if (!need(2)) continue;
      Entry& lo = st[top - 2];
      const Entry hi = st[top - 1];
      // A product stays linear only if one factor is constant; the result takes the kind of the
      // other factor, even when the constant is 0.
      if (hi.kind == 1 && linear(lo)) {
        for (double& v : lo.f) v *= hi.f[0];
      } else if (lo.kind == 1 && linear(hi)) {
        const double q = lo.f[0];
        lo = hi;
        for (double& v : lo.f) v *= q;
      } else {
        error = true;
      }
      --top;
    } else if (w == "/") {
      if (!need(2)) continue;
      const Entry hi = st[top - 1];
      if (hi.kind != 1 || !linear(st[top - 2])) {
        error = true;
      } else if (std::abs(hi.f[0]) < 1e-10) {
        fail("Divide by zero in asymmetric unit expression.");
      } else {
        for (double& v : st[top - 2].f) v /= hi.f[0];
      }
      --top;
    } else if (w == "MIN" || w == "MAX") {
      const auto k = static_cast<std::size_t>(cmd.RPNNARG);
      if (nrows >= 6) {
        fail("MASYMM exceeded.  Too many expressions for asymmetric unit.");
      } else if (k > 4) {
        fail(w == "MIN" ? "MASYMM exceeded.  Too many arguments for MIN function."
                        : "MASYMM exceeded.  Too many arguments for MAX function.");
      } else if (k >= 1 && need(k)) {
        // The row is taken now with form[0] left open; the comparison that follows fills it in and
        // finds it as the last row, nrows - 1.
        AsuRow& row = rows[static_cast<std::size_t>(nrows++)];
        row.nforms = static_cast<std::int64_t>(k) + 1;
        for (std::size_t j = 0; j < k; ++j) {
          const Entry& e = st[top - k + j];
          // MAX is stored through its negative: max(x, y) <= 1/2 is the same as -1/2 <= min(-x,
          // -y), so xasummm needs to handle only minima.
          row.form[1 + j] = w == "MIN" ? e.f : negate(e.f);
          if (!linear(e)) error = true;
        }
        top -= k;
        st[top++] = Entry{{}, w == "MIN" ? 10 : 20};
        continue;
      } else {
        error = true;
      }
      // The arguments still make one entry, so the walk can go on.
      if (k >= 1 && top >= k) top -= k - 1;
      else if (top == 0) ++top;
    } else if (w == "<" || w == "<=") {
      if (!need(2)) continue;
      const bool strict = w == "<";
      const Entry& l = st[top - 2];
      const Entry& r = st[top - 1];
      auto lrow = [&](std::array<double, 4> lf, AsuRow& row) {
        // xasummm clears a point when form[0] exceeds the minimum. The small shift makes equality
        // fail for < and pass for <= in spite of rounding.
        lf[0] += strict ? 1e-10 : -1e-10;
        row.form[0] = lf;
      };
      if (l.kind == 1 && r.kind >= 2 && r.kind <= 4) {
        // q < w t: a lower limit for w > 0, an upper one for w < 0 (-X < 0 and the like)
        const std::size_t t = var_axis(r);
        // Brings the limit to grid points. With n = 60, 1/4 <= X gives wv = 1 and q = 15, hence a
        // lower bound of 15.
        const double wv = r.f[1 + t] * static_cast<double>(n[t]), q = (l.f[0] - r.f[0]) * static_cast<double>(n[t]);
        if (wv > 0) lower(t, limit_above(q / wv, strict));
        else if (wv < 0) upper(t, limit_below(q / wv, strict));
        else error = true;
      } else if (r.kind == 1 && l.kind >= 2 && l.kind <= 4) {
        // With n = 60, X < 1/2 gives the upper bound 29. A negative coefficient turns the
        // direction round: -X < 0 gives the lower bound 1.
        const std::size_t t = var_axis(l);
        const double wv = l.f[1 + t] * static_cast<double>(n[t]), q = (r.f[0] - l.f[0]) * static_cast<double>(n[t]);
        if (wv > 0) upper(t, limit_below(q / wv, strict));
        else if (wv < 0) lower(t, limit_above(q / wv, strict));
        else error = true;
      } else if (l.kind == 1 && r.kind == 1) {
        // Two constants say nothing about position. This test has to stand before the general
        // linear case, which would accept them as a row.
        error = true;
      } else if (linear(l) && linear(r)) {
        if (nrows >= 6) {
          fail("MASYMM exceeded.  Too many expressions for asymmetric unit.");
        } else {
          AsuRow& row = rows[static_cast<std::size_t>(nrows++)];
          row.nforms = 2;
          lrow(l.f, row);
          row.form[1] = r.f;
        }
      } else if (linear(l) && r.kind == 10) {
        if (nrows >= 6 || nrows == 0) fail("MASYMM exceeded.  Too many expressions for asymmetric unit.");
        else lrow(l.f, rows[static_cast<std::size_t>(nrows - 1)]);
      } else if (l.kind == 20 && linear(r)) {
        if (nrows >= 6 || nrows == 0) fail("MASYMM exceeded.  Too many expressions for asymmetric unit.");
        else lrow(negate(r.f), rows[static_cast<std::size_t>(nrows - 1)]);
      } else {
        error = true;
      }
      // The right side stays above the top for RECALL.
      st[top - 2] = Entry{{}, 0};
      --top;
    } else if (w == "AND") {
      // Nothing is combined here: bounds and rows already hold together, so only one of the two
      // results is dropped.
      if (need(2)) --top;
    } else if (w == "RECALL") {
      if (top < st.size()) ++top;
      else error = true;
    } else {
      error = true;
    }
  }
  // Equal bounds are refused too, so a unit that is one grid plane thick along an axis is not
  // accepted.
  for (std::size_t i = 0; i < 3; ++i)
    if (bounds[i] >= bounds[3 + i]) {
      fail("Expression defines a zero asymmetric unit.");
      break;
    }
  if (error) wrndie(-5, R, "Illegal expression for asymmetric unit.");
  return !error;
}

// Only clears points, so the rows act together as a logical and. Brick limits are inclusive, and p
// counts through the mask with a fastest, the order that xasuchk indexes by.
void xasummm(const std::array<std::int64_t, 6>& brick, std::span<const AsuRow> rows, std::span<std::int64_t> mask) {
  const std::int64_t la = brick[0], lb = brick[1], lc = brick[2], ua = brick[3], ub = brick[4], uc = brick[5];
  for (const AsuRow& row : rows) {
    // The number of forms on the right side; form[1] is read in every case, so a row needs nforms
    // of at least 2.
    const auto nr = static_cast<std::size_t>(row.nforms - 1);
    std::size_t p = 0;
    for (std::int64_t c = lc; c <= uc; ++c)
      for (std::int64_t b = lb; b <= ub; ++b) {
        // The b and c parts of every form, outside the a loop.
        std::array<double, 5> base{};
        for (std::size_t k = 0; k <= nr; ++k)
          base[k] = row.form[k][0] + row.form[k][2] * static_cast<double>(b) + row.form[k][3] * static_cast<double>(c);
        for (std::int64_t a = la; a <= ua; ++a, ++p) {
          const double ad = static_cast<double>(a);
          const double l = base[0] + row.form[0][1] * ad;
          double m = base[1] + row.form[1][1] * ad;
          for (std::size_t k = 2; k <= nr; ++k) m = std::min(m, base[k] + row.form[k][1] * ad);
          if (l > m) mask[p] = 0;
        }
      }
  }
}

// Reduces the mask to one point for each set of symmetry mates and then checks that these points
// account for the whole cell. A surviving mask value is 1 plus the number of operators from the
// second on that leave the point in place.
std::int64_t xasuchk(std::int64_t na, std::int64_t nb, std::int64_t nc, const std::array<std::int64_t, 6>& brick,
                     std::span<std::int64_t> mask, std::int64_t nsym, std::span<const std::int64_t> symmop,
                     std::int64_t den) {
  const std::array<std::int64_t, 3> n{na, nb, nc}, lo{brick[0], brick[1], brick[2]}, hi{brick[3], brick[4], brick[5]};
  const std::int64_t ea = hi[0] - lo[0] + 1, eb = hi[1] - lo[1] + 1;
  auto at = [&](const std::array<std::int64_t, 3>& q) {
    return static_cast<std::size_t>((q[0] - lo[0]) + ea * ((q[1] - lo[1]) + eb * (q[2] - lo[2])));
  };
  // Moves v by whole cells into lo ... lo + n - 1. The remainder takes the sign of its operand,
  // hence the correction: with lo = 0 and n = 60, v = -1 gives 59.
  auto fold = [&](std::size_t i, std::int64_t v) {
    std::int64_t r = (v - lo[i]) % n[i];
    if (r < 0) r += n[i];
    return lo[i] + r;
  };
  auto each = [&](auto&& f) {
    std::array<std::int64_t, 3> q{};
    for (q[2] = lo[2]; q[2] <= hi[2]; ++q[2])
      for (q[1] = lo[1]; q[1] <= hi[1]; ++q[1])
        for (q[0] = lo[0]; q[0] <= hi[0]; ++q[0]) f(q);
  };
  // First, lattice translates are removed on axes longer than one cell. For a brick of -60 ... 60
  // with n = 60, a point at 5 moves to -55 and one at 60 to -60, so the operators below meet no
  // such copies.
  for (std::size_t i : {2u, 0u, 1u}) {
    if (hi[i] < lo[i] + n[i]) continue;
    each([&](const std::array<std::int64_t, 3>& q) {
      if (q[i] < lo[i] + n[i] || mask[at(q)] != 1) return;
      std::array<std::int64_t, 3> t = q;
      t[i] = fold(i, q[i]);
      mask[at(t)] = 1;
      mask[at(q)] = 0;
    });
  }
  std::int64_t deleted = 0;
  auto op = [&](std::int64_t s, std::int64_t i, std::int64_t k) {
    return symmop[static_cast<std::size_t>((s - 1) + XRMSYM * ((i - 1) + 3 * (k - 1)))];
  };
  for (std::int64_t s = 2; s <= nsym; ++s) {
    for (std::int64_t i = 1; i <= 3; ++i)
      if ((n[static_cast<std::size_t>(i - 1)] * op(s, i, 4)) % den != 0) {
        wrndie(-5, "XMDOAS3", "Map grid inconsistent with space group.");
        break;
      }
    each([&](const std::array<std::int64_t, 3>& q) {
      const std::size_t pq = at(q);
      if (mask[pq] == 0) return;
      std::array<std::int64_t, 3> t{};
      for (std::size_t i = 0; i < 3; ++i) {
        const auto r = static_cast<std::int64_t>(i + 1);
        t[i] = fold(i, op(s, r, 1) * q[0] + op(s, r, 2) * q[1] + op(s, r, 3) * q[2] + n[i] * op(s, r, 4) / den);
        // An image outside the brick has no mask entry and so cannot be a duplicate; fold already
        // guarantees the lower limit.
        if (t[i] > hi[i]) return;
      }
      if (t == q) {
        // The operator leaves the point in place, which makes it a special position with fewer
        // distinct images.
        ++mask[pq];
      } else if (mask[at(t)] != 0) {
        // The point met first is kept and its mate cleared at once, so the mate is skipped later
        // and cannot delete the first in turn.
        mask[at(t)] = 0;
        ++deleted;
      }
    });
  }
  std::int64_t nasu = 0, special = 0, covered = 0;
  for (std::int64_t v : mask)
    if (v != 0) {
      ++nasu;
      if (v > 1) ++special;
      // A point left in place by v operators has nsym / v distinct images: 2 for nsym = 4 and v =
      // 2. The sum must equal the points of the cell; a unit that is too small gives less.
      covered += nsym / v;
    }
  if (timer().MESSAGE_LEVEL >= 10) {
    wrout(" Number of deleted points in ASU=" + ff::I(deleted, 12));
    wrout(" Number of non-zero lattice points in ASU=" + ff::I(nasu, 12));
    wrout(" Number of special positions in ASU=" + ff::I(special, 12));
  }
  if (covered != na * nb * nc) {
    wrout(" XMDOAS3: expected number of points" + ff::I(na * nb * nc, 12));
    wrout(" XMDOAS3: actual number of points" + ff::I(covered, 12));
    wrndie(-5, "XMDOAS3", "Asymmetric map unit is incompatible with symmetry operators.");
  }
  // Where wrndie lets the run go on, the count is returned even after a mismatch.
  return nasu;
}

void refuse_asu_misfit(std::string_view routine, const std::array<std::int64_t, 3>& p) {
  wrndie(-5, routine,
         "grid point (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) +
             ") has no image in the map asymmetric unit: ASYMmetric does not fit the symmetry operators.");
}

namespace {

// Steps of the definition after the grid: the brick of the first asulen
// items of the stored definition, the mask filled, checked against the
// first nsym operators of the database list, and NASU.
bool define_unit(std::int64_t nsym, std::int64_t asulen, std::array<std::int64_t, 6>& brick,
                 HeapArray<std::int64_t>& mask, std::int64_t& nasu) {
  const XCrystI& x = ixcryst();
  std::array<AsuRow, 6> rows{};
  std::int64_t nrows = 0;
  // One full cell, used as it stands when no unit is given. There are no rows then, so the mask
  // starts as all ones and only xasuchk removes symmetry mates.
  brick = {0, 0, 0, x.NA - 1, x.NB - 1, x.NC - 1};
  auto brick_line = [&] {
    wrout("   A=" + ff::I(brick[0], 6) + ",...," + ff::I(brick[3], 6) + "  B=" + ff::I(brick[1], 6) + ",...," +
          ff::I(brick[4], 6) + "  C=" + ff::I(brick[2], 6) + ",...," + ff::I(brick[5], 6));
  };
  if (asulen == 0) {
    if (nsym > 1) {
      wrout(" %XASUDEF-warning: no asymmetric unit for maps specified.");
      wrout(" %XASUDEF-warning: excessive memory and CPU usage may occur.");
    }
    wrout(" Maps will be stored in P1:");
    brick_line();
  } else {
    const bool ok = xasueva(x.NA, x.NB, x.NC, asulen, brick, rows, nrows);
    // The brick is shown before the result is tested, so the limits of a refused expression can be
    // seen as well.
    wrout(" Minimum brick that covers asymmetric unit:");
    brick_line();
    // Leaves before mask is assigned, so an illegal expression does not disturb the caller's
    // previous mask.
    if (!ok) return false;
  }
  const double t0 = vcpu();
  const std::int64_t nrho = (brick[3] - brick[0] + 1) * (brick[4] - brick[1] + 1) * (brick[5] - brick[2] + 1);
  // The mask must start as all ones, since xasummm can only clear points and xasuchk's first stage
  // looks for the value 1.
  mask = HeapArray<std::int64_t>(nrho);
  std::fill(mask.span().begin(), mask.span().end(), 1);
  xasummm(brick, std::span<const AsuRow>(rows.data(), static_cast<std::size_t>(nrows)), mask.span());
  const double t1 = vcpu();
  if (timer().TIMING_LEVEL > 0) dspcpu(" XASUDEF: CPU-time:  fill RHOMASK=" + ff::F(t1 - t0, 10, 4));
  nasu = xasuchk(x.NA, x.NB, x.NC, brick, mask.span(), nsym, x.SYMMOP, SYMMDEN);
  if (timer().TIMING_LEVEL > 0) dspcpu(" XASUDEF: CPU-time:  boundary, special pos. check=" + ff::F(vcpu() - t1, 10, 4));
  return true;
}

}  // namespace

bool xasudef() {
  XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  // Set before the first test, so that each early return below leaves the unit marked as out of
  // date.
  lxcryst().ASUSTALE = true;  // until the definition succeeds
  if (!cell_usable("XASUDEF")) return false;
  if (d.MAPRES == 0.0) {
    wrndie(-5, "XASUDEF", "MAPResolution not specified.");
    return false;
  }
  MapGridInput in;
  in.mapres = d.MAPRES;
  in.edges = {d.CELL[0], d.CELL[1], d.CELL[2]};
  in.symmop = x.SYMMOP;
  in.nsym = x.NSYMOP;
  in.den = SYMMDEN;
  in.hermitian = lxcryst().HERMFLAG;
  MapGrid g;
  if (!xmapgrd(in, g)) return false;
  // The grid has to be stored before define_unit runs, which reads NA, NB and NC from here and not
  // from its arguments.
  x.NA = g.n[0];
  x.NB = g.n[1];
  x.NC = g.n[2];
  x.SUBLATTICE = g.sub;
  x.SUBFACTOR = g.factor;
  bool error = false;
  xsymchk(x.NSYMOP, XRMSYM, SYMMDEN, x.SYMMOP, error, x.SYMMPROD, x.SYMMINVOP);
  if (error) return false;
  std::array<std::int64_t, 6> brick{};
  if (!define_unit(x.NSYMOP, x.ASULEN, brick, x.RHOMASK, x.NASU)) return false;
  // The brick is built in a local array and copied only now, so a failed definition keeps the old
  // ASUBRICK.
  x.ASUBRICK = brick;
  x.NRHO = x.RHOMASK.size();
  lxcryst().ASUSTALE = false;
  return true;
}

// Builds a unit in the caller's own storage on the present grid, without touching the stored mask,
// brick or ASUSTALE. NA below 1 means there is no grid to build on.
bool xasudef_private(std::int64_t nsym, std::int64_t asulen, std::array<std::int64_t, 6>& brick,
                     HeapArray<std::int64_t>& mask, std::int64_t& nasu) {
  if (ixcryst().NA < 1) return false;
  return define_unit(nsym, asulen, brick, mask, nasu);
}

namespace {
const XrayRowRegistrar asym_row("ASYM", [] { xasymm(); });
// A failure leaves ASUSTALE set, which the callers of the hook test.
const bool asudef_hook = [] {
  xray_hooks().xasudef = [] { (void)xasudef(); };
  return true;
}();
}  // namespace

}  // namespace zeb
