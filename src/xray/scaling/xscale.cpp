// The least-squares scaling engine: scale factors and isotropic or anisotropic B of reflection data sets fitted against a target set.
#include "xray/scaling/xscale.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/rtfio.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "xray/database/xray.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

// Fits K and B of several data sets so that the scaled sum of the others, FC, matches the scaled
// target set, FT, in amplitude. xscalit lays the parameters out in blocks of np per set, K first,
// and xsclsq then refines them by damped least squares. Each trial goes through evaluate: xscffko
// computes the overall scale and the observed sums, and xsctarg divides by those sums, so that
// order is fixed. A step that lowers neither the target nor the R-factor is retried with more
// damping from the saved parameters. xscparu finally writes the free parameters back to the
// caller's tables.
std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Two reciprocal lengths or cosines of one cell that symmetry makes equal
// come out of the matrix path a rounding apart.
bool same(double a, double b) { return std::abs(a - b) <= 1e-10 * std::max(std::abs(a), std::abs(b)); }
// The limit on the cosine accepts angles within about 0.06 degrees of 90.
bool right_angle(double c) { return std::abs(c) < 0.001; }
// A range whose observed sum is zero has no R-factor.
double ratio(double a, double b) { return b != 0.0 ? a / b : 0.0; }

// The exponential factor of set j (its block p of PARAM) at a reflection.
double factor(const ScaleModel& m, const double* p, double s2, double x, double y, double z) {
  // B enters as exp(-B s² / 4): with s² = 0.04 and B = 20 the factor is exp(-0.2), about 0.82.
  if (!m.aniso) return std::exp(-0.25 * s2 * p[1]);
  return std::exp(-0.25 * (p[1] * x * x + p[2] * y * y + p[3] * z * z +
                           2.0 * (p[4] * x * y + p[5] * x * z + p[6] * y * z)));
}

// s² of a reflection and its indices multiplied by a*, b* and c*, the form in which the tensor B
// is applied.
struct Hkl {
  double s2, x, y, z;
};
Hkl hkl_of(const ScaleModel& m, std::int64_t r) {
  const std::int64_t h = m.h[at(r - 1)], k = m.k[at(r - 1)], l = m.l[at(r - 1)];
  return {xrssq(h, k, l, m.xrtr), static_cast<double>(h) * m.abcs[0], static_cast<double>(k) * m.abcs[1],
          static_cast<double>(l) * m.abcs[2]};
}

// FT and FC of the values in fset with PARAM.
void scaled(const ScaleModel& m, const Hkl& q, std::span<const Cx> fset, std::span<const double> param, Cx& ft, Cx& fc) {
  ft = {};
  fc = {};
  for (std::int64_t j = 0; j < m.nset; ++j) {
    // The block of set j starts at j * np, with K in p[0] and the B values after it.
    const double* p = param.data() + j * m.np;
    const Cx g = p[0] * factor(m, p, q.s2, q.x, q.y, q.z) * fset[at(j)];
    if (j + 1 == m.itarg) ft = g;
    else fc += g;
  }
}

// K opens each block, so with np = 7 it sits at 0, 7, 14 and so on.
bool is_k(std::int64_t i, std::int64_t np) { return i % np == 0; }

}  // namespace

// ---- Operand access ----

Cx xschpin(std::span<const std::int64_t> col, std::int64_t r) { return {static_cast<double>(col[at(r - 1)]), 0.0}; }
Cx xschpdp(std::span<const double> col, std::int64_t r) { return {col[at(r - 1)], 0.0}; }
Cx xschpdc(std::span<const Cx> col, std::int64_t r) { return col[at(r - 1)]; }

// Row numbers are 1-based. A column of unknown type gives zero, so its set adds nothing to FC.
void xscdraw(std::int64_t r, std::span<Cx> fset, std::span<const SetColumn> columns) {
  for (std::size_t k = 0; k < columns.size() && k < fset.size(); ++k) {
    const SetColumn& c = columns[k];
    fset[k] = c.type == 1 ? xschpdc(c.comp, r) : c.type == 2 ? xschpdp(c.real, r) : c.type == 3 ? xschpin(c.inte, r) : Cx{};
  }
}

// The operands are the top nset levels of a stack stored level by level with stkrow rows each.
// With stkrow = 100, stklev = 3, nset = 2 and row 5 they lie at 104 and 204.
void xscstack(std::int64_t r, std::span<Cx> fset, const ScaleSource& s) {
  const auto nset = static_cast<std::int64_t>(fset.size());
  const std::int64_t row = s.rowmap[at(r - 1)];
  for (std::int64_t k = 1; k <= nset; ++k)
    fset[at(k - 1)] = s.value_stack[at((row - 1) + s.stkrow * (s.stklev - nset + k - 1))];
}

void gather(const ScaleSource& s, std::int64_t r, std::span<Cx> fset) {
  if (s.stack) xscstack(r, fset, s);
  else xscdraw(r, fset, s.columns);
}

// ---- Scale model ----

double xscfcal(const ScaleModel& m, std::int64_t r, std::span<Cx> fset, std::span<const double> param, Cx& ft, Cx& fc) {
  // fset is scratch space of at least nset entries that each call overwrites. The returned s² lets
  // the callers pick the resolution range.
  const Hkl q = hkl_of(m, r);
  gather(*m.source, r, fset.first(at(m.nset)));
  scaled(m, q, fset, param, ft, fc);
  return q.s2;
}

// sums must come from xscffko over the same selind, because its observed totals are the
// denominators here.
ScaleStats xsctarg(const ScaleModel& m, const OverallScale& o, const ScaleSums& sums, std::span<Cx> fset,
                   std::span<const double> param, std::span<const std::int64_t> selind) {
  double sr = 0, st = 0, lr = 0, lt = 0, hr = 0, ht = 0;
  const bool split = o.resk > 1e-10;
  for (std::int64_t r : selind) {
    Cx ft, fc;
    const double s2 = xscfcal(m, r, fset, param, ft, fc);
    const double d = std::abs(ft) - o.ffk * std::abs(fc);
    sr += std::abs(d);
    st += d * d;
    if (!split) continue;
    // A small s² means a large spacing, so this branch is the low-resolution range; a reflection
    // exactly on the boundary counts as high.
    if (s2 < o.resk) {
      const double e = std::abs(ft) - o.ffk1 * std::abs(fc);
      lr += std::abs(e);
      lt += e * e;
    } else {
      const double e = std::abs(ft) - o.ffk2 * std::abs(fc);
      hr += std::abs(e);
      ht += e * e;
    }
  }
  ScaleStats s;
  s.rfactor = ratio(sr, sums.sumo);
  s.target = ratio(st, sums.sumo2);
  if (split) {
    s.rlow = ratio(lr, sums.sumlow);
    // Both partial targets are divided by the total over the whole range, so tlow + thigh is the
    // target of the two-scale fit. The R-factors use the sum of their own range instead.
    s.tlow = ratio(lt, sums.sumo2);
    s.rhigh = ratio(hr, sums.sumhigh);
    s.thigh = ratio(ht, sums.sumo2);
  }
  return s;
}

// Serves both the parameters and their derivatives, so that a step keeps the symmetry of the
// tensor. The target set is left alone.
void xscrstrc(std::string_view restrc, std::int64_t nset, std::int64_t itarg, std::int64_t np, std::span<double> v,
              const std::array<double, 3>& abcs, const std::array<double, 3>& cabgs, bool qiso) {
  const bool all = restrc == "ALL ", offd = all || restrc == "OFFD";
  const bool ab = same(abcs[0], abcs[1]), bc = same(abcs[1], abcs[2]), ca = same(abcs[2], abcs[0]);
  for (std::int64_t j = 1; j <= nset; ++j) {
    if (j == itarg) continue;
    double* b = v.data() + (j - 1) * np + 1;  // B11 B22 B33 B12 B13 B23
    if (all) {
      // Equal reciprocal axes must carry equal diagonal terms, so these are averaged: with a* =
      // b*, values of 10 and 14 both become 12.
      if (ab && bc) b[0] = b[1] = b[2] = (b[0] + b[1] + b[2]) / 3.0;
      else if (ab) b[0] = b[1] = (b[0] + b[1]) / 2.0;
      else if (bc) b[1] = b[2] = (b[1] + b[2]) / 2.0;
      else if (ca) b[0] = b[2] = (b[0] + b[2]) / 2.0;
    }
    if (offd) {
      // A right reciprocal angle removes the cross term of its two axes; cabgs[0] belongs to the
      // pair b*, c* and so to B23.
      if (right_angle(cabgs[0])) b[5] = 0.0;
      if (right_angle(cabgs[1])) b[4] = 0.0;
      if (right_angle(cabgs[2])) b[3] = 0.0;
      if (ab && bc && same(cabgs[0], cabgs[1]) && same(cabgs[1], cabgs[2]) && !right_angle(cabgs[0]))
        b[3] = b[4] = b[5] = (b[3] + b[4] + b[5]) / 3.0;
    }
    // A hexagonal reciprocal cell (a* = b*, gamma* of 60 or 120 degrees):
    // the 3-fold keeps B12 = B11 cos gamma*; the projection onto that line
    // is symmetric, so derivatives restricted alike stay gradients.
    if (all && ab && !bc && right_angle(cabgs[0]) && right_angle(cabgs[1]) &&
        std::abs(std::abs(cabgs[2]) - 0.5) < 1e-6) {
      const double c = cabgs[2];
      // With c = 0.5, B11 = B22 = 10 and B12 = 2 this gives t = 21 / 2.25 = 9.33 and B12 = 4.67.
      // Applying it again changes nothing.
      const double t = (b[0] + b[1] + c * b[3]) / (2.0 + c * c);
      b[0] = b[1] = t;
      b[3] = c * t;
    }
    if (!qiso) {
      // Taking off the mean leaves only the directional part: 30, 20, 10 becomes 10, 0, -10.
      const double mean = (b[0] + b[1] + b[2]) / 3.0;
      for (int i = 0; i < 3; ++i) b[i] -= mean;
    }
  }
}

// ---- Overall scale ----

bool xscffko(const ScaleModel& m, OverallScale& o, ScaleSums& sums, std::span<Cx> fset, std::span<const double> param,
             std::span<const std::int64_t> selind) {
  // Returns true on failure. The sums are cleared first and then refilled for the current
  // parameters, ready for xsctarg.
  sums = {};
  double scc = 0, soc = 0, lcc = 0, loc = 0, hcc = 0, hoc = 0;
  const bool split = o.resk > 1e-10;
  for (std::int64_t r : selind) {
    Cx ft, fc;
    const double s2 = xscfcal(m, r, fset, param, ft, fc);
    const double aft = std::abs(ft), afc = std::abs(fc);
    sums.sumo += aft;
    sums.sumo2 += aft * aft;
    scc += afc * afc;
    soc += aft * afc;
    if (!split) continue;
    if (s2 < o.resk) {
      lcc += afc * afc;
      loc += aft * afc;
      sums.sumlow += aft;
    } else {
      hcc += afc * afc;
      hoc += aft * afc;
      sums.sumhigh += aft;
    }
  }
  bool mark = false;
  if (sums.sumo2 < 1e-10) {
    wrout(" %XSCALE-error: sum over \"observed\" data is zero");
    mark = true;
  } else if (scc < 1e-10) {
    wrout(" %XSCALE-error: sum over \"calculated\" data is zero");
    mark = true;
  } else if (o.qffk) {
    // This is the k that minimises the sum of (|FT| - k|FC|)². Amplitudes 10 and 20 against 5 and
    // 10 give 250 / 125 = 2. A scale fixed by the user skips it.
    o.ffk = soc / scc;
  }
  if (!split) return mark;
  bool err = mark;
  // An empty range has no scale of its own. Although the text is a warning, the caller receives a
  // failure and stops the cycle.
  if (lcc < 1e-10) {
    o.ffk1 = 0.0;
    wrout(" %XSCALE-warning: sum over the low resolution range is zero");
    err = true;
  } else if (o.qffk1) {
    o.ffk1 = loc / lcc;
  }
  if (hcc < 1e-10) {
    o.ffk2 = 0.0;
    wrout(" %XSCALE-warning: sum over the high resolution range is zero");
    err = true;
  } else if (o.qffk2) {
    o.ffk2 = hoc / hcc;
  }
  return err;
}

// Expects a*, b*, c* in cell[6] to cell[8]. Each cosine is the dot product of two reciprocal axes
// over their lengths, so cabgs[0] is the one between b* and c*.
void xrabcs(std::array<double, 3>& abcs, std::array<double, 3>& cabgs, const std::array<double, 9>& cell,
            const CellMatrix& xrtr, double cellvolume, double& volume) {
  // Row i of the fractionalisation matrix is the reciprocal axis i.
  const auto dot = [&](int i, int j) {
    double s = 0.0;
    for (int c = 0; c < 3; ++c) s += xrtr[at(i + 3 * c)] * xrtr[at(j + 3 * c)];
    return s;
  };
  for (int i = 0; i < 3; ++i) abcs[at(i)] = cell[at(6 + i)];
  cabgs[0] = dot(1, 2) / (abcs[1] * abcs[2]);
  cabgs[1] = dot(0, 2) / (abcs[0] * abcs[2]);
  cabgs[2] = dot(0, 1) / (abcs[0] * abcs[1]);
  volume = cellvolume;
}

// ---- Least-squares cycle ----

bool xscfixc(std::span<const std::int64_t> ifix, std::span<std::int64_t> ifree, std::int64_t& nfree) {
  const auto npt = static_cast<std::int64_t>(ifix.size());
  nfree = 0;
  std::fill(ifree.begin(), ifree.end(), 0);
  for (std::int64_t i = 1; i <= npt; ++i)
    if (ifix[at(i - 1)] == 0) ifree[at(nfree++)] = i;
  // The extra entry points at the residual that xscderi stores behind the derivatives, so form can
  // treat the right-hand side as one more column. ifix 1, 1, 0, 0 gives ifree 3, 4, 5 with nfree =
  // 2, hence ifree needs npt + 1 places.
  ifree[at(nfree)] = npt + 1;
  return nfree > 0;
}

namespace {

// The per-run state of the cycle beside the caller's arrays.
struct Cycle {
  const ScaleModel& m;
  ScaleCycle& c;
  OverallScale& o;
  std::span<const std::int64_t> sel;
  std::int64_t npt = 0, nfree = 0;
  ScaleSums sums;
  ScaleStats stats;

  // Chooses the pair of values that decides whether a step is accepted: the low range alone with
  // qtlow, the sum of both ranges with a boundary, otherwise the overall values.
  void monitored(double& t, double& r) const {
    if (o.resk > 1e-6 && c.qtlow) t = stats.tlow, r = stats.rlow;
    else if (o.resk > 1e-6) t = stats.tlow + stats.thigh, r = stats.rlow + stats.rhigh;
    else t = stats.target, r = stats.rfactor;
  }

  // The overall scale and the statistics of PARAM; false when the scale failed.
  bool evaluate() {
    if (xscffko(m, o, sums, c.fset, c.param, sel)) return false;
    // A fixed overall scale replaces both range scales, so the statistics and the derivatives use
    // the same number throughout.
    if (!o.qffk) o.ffk1 = o.ffk2 = o.ffk;
    stats = xsctarg(m, o, sums, c.fset, c.param, sel);
    return true;
  }

  // Fills dvec for one reflection: the derivatives of k|FC| by each parameter, then the residual
  // |FT| - k|FC| at index npt.
  void xscderi(std::int64_t r) {
    std::span<double> d = c.dvec;
    std::fill(d.begin(), d.end(), 0.0);
    Cx ft, fc;
    const Hkl q = hkl_of(m, r);
    gather(*m.source, r, c.fset.first(at(m.nset)));
    scaled(m, q, c.fset, c.param, ft, fc);
    const double k = o.resk > 1e-10 ? (q.s2 < o.resk ? o.ffk1 : o.ffk2) : o.ffk;
    const double afc = std::abs(fc);
    d[at(npt)] = std::abs(ft) - k * afc;
    // |FC| has no defined derivative at zero, so such a reflection adds only zero derivatives.
    const double qk = afc < 1e-10 ? 0.0 : k / afc;
    for (std::int64_t j = 0; j < m.nset; ++j) {
      const double* p = c.param.data() + j * m.np;
      double* dj = d.data() + j * m.np;
      const Cx f = c.fset[at(j)];
      // Projects the set's contribution onto the direction of FC, since only that component
      // changes the amplitude to first order.
      const double g = (f.real() * fc.real() + f.imag() * fc.imag()) * qk * factor(m, p, q.s2, q.x, q.y, q.z);
      const double kg = p[0] * g;
      dj[0] = g;
      if (!m.aniso) {
        dj[1] = -0.25 * q.s2 * kg;
      } else {
        dj[1] = -0.25 * q.x * q.x * kg;
        dj[2] = -0.25 * q.y * q.y * kg;
        dj[3] = -0.25 * q.z * q.z * kg;
        // The cross terms appear twice in the exponent, hence -0.5 where the diagonal terms have
        // -0.25.
        dj[4] = -0.5 * q.x * q.y * kg;
        dj[5] = -0.5 * q.x * q.z * kg;
        dj[6] = -0.5 * q.y * q.z * kg;
      }
    }
    if (m.aniso) xscrstrc(c.restrc, m.nset, m.itarg, m.np, d, m.abcs, c.cabgs, c.qiso);
    // Clearing the fixed entries must come before the sharing below, otherwise they would be added
    // to the common derivative.
    for (std::int64_t i = 0; i < npt; ++i)
      if (c.ifix[at(i)] == 1) d[at(i)] = 0.0;
    // A parameter shared by several sets has the sum of their derivatives. Each free entry
    // receives that sum, and update later makes the values themselves equal.
    if (c.unif == 3 || c.unif == 4) {
      double sk = 0.0, sb = 0.0;
      for (std::int64_t i = 0; i < npt; ++i) (is_k(i, m.np) ? sk : sb) += d[at(i)];
      for (std::int64_t i = 0; i < npt; ++i) {
        if (c.ifix[at(i)] != 0) continue;
        if (c.unif == 3 && is_k(i, m.np)) d[at(i)] = sk;
        if (c.unif == 4 && !is_k(i, m.np)) d[at(i)] = sb;
      }
    }
  }

  // Stored by columns with npt rows each, although only the first nfree rows are in use.
  double& nm(std::int64_t i, std::int64_t col) { return c.normat[at(i + npt * col)]; }

  // The normal equations of the free parameters (0-based rows, rhs at nfree).
  bool form(double t0) {
    for (std::int64_t col = 0; col <= nfree; ++col)
      for (std::int64_t i = 0; i < nfree; ++i) nm(i, col) = 0.0;
    std::fill(c.dvec.begin(), c.dvec.end(), 0.0);
    // The fit is already exact, so the shifts stay zero and the caller skips the solver as well.
    if (t0 < 1e-12) return true;
    std::span<const std::int64_t> fr = c.ifree;
    for (std::int64_t r : sel) {
      xscderi(r);
      for (std::int64_t col = 0; col <= nfree; ++col) {
        const double dc = c.dvec[at(fr[at(col)] - 1)];
        if (dc == 0.0) continue;
        double* column = c.normat.data() + npt * col;
        for (std::int64_t i = 0; i < nfree; ++i) column[i] += c.dvec[at(fr[at(i)] - 1)] * dc;
      }
    }
    // The diagonal and 2x2 solvers work on the unscaled matrix, so the scaling below is for the
    // full solver alone.
    if (c.diag != 0) return true;
    for (std::int64_t i = 0; i < nfree; ++i) {
      // A free parameter that no reflection depends on would make the matrix singular.
      if (nm(i, i) <= 0.0) return false;
      c.dscale[at(i)] = 1.0 / std::sqrt(nm(i, i));
    }
    c.dscale[at(nfree)] = 1.0 / std::sqrt(t0);
    // Scales the upper triangle and the right-hand side so that the diagonal would be 1. The
    // diagonal itself is left, as xscsolve writes 1 + damp there.
    for (std::int64_t col = 1; col <= nfree; ++col)
      for (std::int64_t i = 0; i < col; ++i) nm(i, col) *= c.dscale[at(i)] * c.dscale[at(col)];
    return true;
  }

  // Steps start from psave, the last accepted point, so a retry after a rejected step does not
  // build on it. The symmetry restraints come first, then the limits, then the shared values.
  void update() {
    std::span<double> p = c.param;
    for (std::int64_t i = 0; i < npt; ++i)
      if (c.ifix[at(i)] == 0) p[at(i)] = c.psave[at(i)] + c.dvec[at(i)];
    if (m.aniso) xscrstrc(c.restrc, m.nset, m.itarg, m.np, p, m.abcs, c.cabgs, c.qiso);
    for (std::int64_t i = 0; i < npt; ++i) {
      if (c.ifix[at(i)] != 0) continue;
      if (is_k(i, m.np)) p[at(i)] = std::max(c.ksmin, p[at(i)]);
      else p[at(i)] = std::min(c.bmax, std::max(c.bmin, p[at(i)]));
    }
    if (c.unif != 3 && c.unif != 4) return;
    const bool want_k = c.unif == 3;
    std::int64_t first = -1;
    for (std::int64_t i = 0; i < npt; ++i) {
      if (c.ifix[at(i)] != 0 || is_k(i, m.np) != want_k) continue;
      // The first free parameter of the chosen kind supplies the value for the others.
      if (first < 0) first = i;
      else p[at(i)] = p[at(first)];
    }
  }

  void print(std::int64_t cycle, double damp) const {
    wrout(" XSCLSQ: ---------------------- Cycle " + ff::I(cycle, 3) + "  " + ff::F(damp, 8, 4) +
          " ----------------------");
    wrout(" XSCLSQ: Target=" + ff::F(stats.target, 8, 4) + "  Scale= " + ff::F(o.ffk, 8, 3) + "  R-factor= " +
          ff::F(stats.rfactor, 8, 4));
    if (o.resk > 1e-6) {
      wrout(" XSCLSQ: T-low =" + ff::F(stats.tlow, 8, 4) + "  Scale= " + ff::F(o.ffk1, 8, 3) + "  R-factor= " +
            ff::F(stats.rlow, 8, 4));
      wrout(" XSCLSQ: T-high=" + ff::F(stats.thigh, 8, 4) + "  Scale= " + ff::F(o.ffk2, 8, 3) + "  R-factor= " +
            ff::F(stats.rhigh, 8, 4));
    }
    for (std::int64_t j = 0; j < m.nset; ++j) {
      const std::int64_t n = c.nnset[at(j)];
      // A set number outside the label table prints a blank label instead of reading past its end.
      const std::string label = n >= 1 && n <= static_cast<std::int64_t>(c.labels.size()) ? c.labels[at(n - 1)] : "";
      const double* p = c.param.data() + j * m.np;
      const double* d = c.dvec.data() + j * m.np;
      const std::string head = " XSCLSQ: set" + ff::I(n, 2) + " " + padw(label, 6) + "  kscal=" + ff::F(p[0], 8, 3);
      if (!m.aniso) {
        wrout(head + "  bscal=" + ff::F(p[1], 8, 2) + "     " + ff::F(d[0], 8, 3) + ff::F(d[1], 8, 2));
      } else {
        wrout(head + "  bscal_tensor=");
        wrout(" XSCLSQ: B11=" + ff::F(p[1], 6, 2) + " B22=" + ff::F(p[2], 6, 2) + " B33=" + ff::F(p[3], 6, 2) +
              " B12=" + ff::F(p[4], 6, 2) + " B13=" + ff::F(p[5], 6, 2) + " B23=" + ff::F(p[6], 6, 2));
      }
    }
  }
};

}  // namespace

// Works on a copy of normat, so a rejected step can be solved again with another damping without
// passing over the reflections. The shifts go into dvec at the free positions. False means a pivot
// or determinant was too small.
bool xscsolve(std::int64_t diag, std::int64_t npt, std::int64_t nfree, double damp, std::span<const std::int64_t> ifree,
              std::span<const double> normat, std::span<double> workmat, std::span<double> dscale,
              std::span<double> dvec) {
  const auto W = [&](std::int64_t i, std::int64_t j) -> double& { return workmat[at(i + npt * j)]; };
  for (std::int64_t j = 0; j <= nfree; ++j)
    for (std::int64_t i = 0; i < nfree; ++i) W(i, j) = normat[at(i + npt * j)];
  const auto shift = [&](std::int64_t i) -> double& { return dvec[at(ifree[at(i)] - 1)]; };
  if (diag == 1) {
    for (std::int64_t i = 0; i < nfree; ++i) {
      // The matrix is unscaled here, so damp is an absolute addition: a diagonal of 4 with
      // right-hand side 2 and damp 0.01 gives 2 / 4.01.
      const double d = damp + W(i, i);
      dscale[at(i)] = d;
      if (d <= 1e-12) return false;
      shift(i) = W(i, nfree) / d;
    }
    return true;
  }
  if (diag == 2) {
    // Free parameters are taken in consecutive pairs and solved by Cramer's rule. Isotropic sets
    // with both values free thus pair K with their own B, and an odd last parameter is solved
    // alone.
    std::int64_t p = 0;
    for (; p + 1 < nfree; p += 2) {
      const double det = W(p, p) * W(p + 1, p + 1) - W(p, p + 1) * W(p + 1, p) + damp;
      dscale[at(p)] = det;
      if (det <= 1e-12) return false;
      const double b0 = W(p, nfree), b1 = W(p + 1, nfree);
      shift(p) = (W(p + 1, p + 1) * b0 - W(p, p + 1) * b1) / det;
      shift(p + 1) = (W(p, p) * b1 - W(p + 1, p) * b0) / det;
    }
    if (p < nfree) shift(p) = W(p, nfree) / (damp + W(p, p));
    return true;
  }
  // On the scaled matrix the diagonal is 1, so damp acts as a relative weight: larger values
  // shorten the step and turn it towards the gradient.
  for (std::int64_t i = 0; i < nfree; ++i) W(i, i) = 1.0 + damp;
  for (std::int64_t k = 0; k < nfree; ++k) {
    const double pivot = W(k, k);
    if (pivot <= 1e-12) return false;
    // Keeps the undivided row as the elimination multipliers before the next loop divides it by
    // the pivot. It also replaces the lower triangle, which form leaves unscaled.
    for (std::int64_t j = k + 1; j < nfree; ++j) W(j, k) = W(k, j);
    for (std::int64_t j = k + 1; j <= nfree; ++j) W(k, j) /= pivot;
    for (std::int64_t i = k + 1; i < nfree; ++i)
      for (std::int64_t j = i; j <= nfree; ++j) W(i, j) -= W(i, k) * W(k, j);
  }
  // Back substitution in the right-hand side column.
  for (std::int64_t k = nfree - 1; k >= 0; --k) {
    double x = W(k, nfree);
    for (std::int64_t j = k + 1; j < nfree; ++j) x -= W(k, j) * W(j, nfree);
    W(k, nfree) = x;
  }
  // Undoes the scaling of form: the factor of the parameter is multiplied in and that of the
  // right-hand side divided out.
  for (std::int64_t k = 0; k < nfree; ++k) shift(k) = W(k, nfree) * dscale[at(k)] / dscale[at(nfree)];
  return true;
}

void xsclsq(const ScaleModel& m, ScaleCycle& c, OverallScale& o, std::span<const std::int64_t> selind, bool& err,
            std::int64_t& ierrc) {
  Cycle cy{m, c, o, selind, 0, 0, {}, {}};
  cy.npt = m.np * m.nset;
  const std::int64_t npt = cy.npt;
  std::copy(c.param.begin(), c.param.end(), c.psave.begin());
  std::fill(c.dvec.begin(), c.dvec.end(), 0.0);
  err = false;
  ierrc = 0;
  const bool print = timer().MESSAGE_LEVEL >= c.prlev;
  // Codes: 10 for a failed overall scale, 20 for no free parameter, 30 for divergence, 40 for a
  // singular matrix. xscalit picks its message and the values to write back from them.
  const auto fail = [&](std::int64_t code) {
    err = true;
    ierrc = code;
  };
  if (!cy.evaluate()) return fail(10);
  double damp = 0.01;
  if (print) cy.print(0, damp);
  // With no cycles allowed, the given parameters stand and only the overall scale has been
  // computed.
  if (c.ncyc < 1) return;
  bool rejected = false;
  double t0 = 0, r0 = 0;
  OverallScale base = o;  // the overall scales of the accepted point
  for (std::int64_t cycle = 1; cycle <= c.ncyc; ++cycle) {
    // After an accepted step the current point becomes the base. After a rejected one the base and
    // the normal equations are kept, and only the damping differs.
    if (!rejected) {
      cy.monitored(t0, r0);
      base = o;
      for (std::int64_t i = 0; i < npt; ++i)
        if (c.ifix[at(i)] == 0) c.psave[at(i)] = c.param[at(i)];
    }
    if (!xscfixc(c.ifix, c.ifree, cy.nfree)) return fail(20);
    if (!rejected && !cy.form(t0)) return fail(40);
    if (t0 >= 1e-12 &&
        !xscsolve(c.diag, npt, cy.nfree, damp, c.ifree, c.normat, c.workmat, c.dscale, c.dvec))
      return fail(40);
    cy.update();
    if (!cy.evaluate()) return fail(10);
    double t1 = 0, r1 = 0;
    cy.monitored(t1, r1);
    if (print) cy.print(cycle, damp);
    bool converged = true;
    for (std::int64_t i = 0; i < npt; ++i)
      if (c.ifix[at(i)] == 0 && !(std::abs(c.dvec[at(i)]) / (std::abs(c.param[at(i)]) + 1e-6) < c.eps))
        converged = false;
    converged = converged || (cycle > 1 && std::abs(t1 - t0) / t0 < c.eps) ||
                (cycle > 1 && std::abs(r1 - r0) / r0 < c.eps) || r1 < c.eps || t1 < 1e-6;
    // A drop in either value is enough to accept the step.
    const bool improved = t1 < t0 || r1 < r0;
    if (converged) {
      // A last step that made things worse is not kept.
      if (!improved) {
        for (std::int64_t i = 0; i < npt; ++i)
          if (c.ifix[at(i)] == 0) c.param[at(i)] = c.psave[at(i)];
        // The trial step has overwritten the overall scales too, so they must return with the
        // parameters they belong to.
        o = base;
      }
      return;
    }
    if (improved) {
      rejected = false;
      if (damp > 1e-6) damp /= 10.0;
      continue;
    }
    rejected = true;
    // Starting from 0.01, the fifth rejection in a row takes damp past 100, and the search along
    // the last step begins.
    damp *= 10.0;
    if (damp <= 100.0) continue;
    damp = 100.0;
    bool found = false;
    // Tries 1/4, 1/16 and so on of the last step while the fraction exceeds eps; with eps 0.001
    // that is four trials, down to 1/256.
    for (double f = 0.25; f > c.eps; f *= 0.25) {
      for (std::int64_t i = 0; i < npt; ++i)
        if (c.ifix[at(i)] == 0) c.param[at(i)] = c.psave[at(i)] + f * c.dvec[at(i)];
      if (!cy.evaluate()) return fail(10);
      double t = 0, r = 0;
      cy.monitored(t, r);
      if (t < t0 || r < r0) {
        found = true;
        break;
      }
    }
    if (!found) return fail(30);
    // The improving fraction of the step is the new base.
    rejected = false;
    damp /= 10.0;
  }
  // The cycles ran out. err stays false, so xscalit still reports and stores the parameters.
  ierrc = 1;
}

// ---- Driver ----

void xscparm(ScaleRun& run, std::int64_t np, std::span<double> param, std::span<std::int64_t> ifix,
             const std::array<double, 3>& cabgs) {
  const bool restrict = run.qaniso && (run.restrc == "ALL " || run.restrc == "OFFD");
  for (std::int64_t k = 0; k < run.nset; ++k) {
    const std::int64_t n = run.nnset[at(k)];
    const std::int64_t base = k * np;
    // An entry equal to free_mark is fitted from the start value; a different one is held. K1 = -1
    // therefore stays at -1, while an untouched K2 starts at kini.
    const auto take = [&](std::int64_t pos, double v, double start) {
      const bool free = v == run.free_mark;
      param[at(pos)] = free ? start : v;
      ifix[at(pos)] = free ? 0 : 1;
    };
    take(base, run.kscal[at(n - 1)], run.kini);
    // The caller's table is ordered by set number: in an anisotropic run B12 of set 3 has j = 4
    // and lies at 2 * 6 + 3 = 15.
    for (std::int64_t j = 1; j < np; ++j) take(base + j, run.bscal[at((n - 1) * (np - 1) + j - 1)], run.bini);
    if (!restrict) continue;
    const std::array<std::pair<int, double>, 3> zeros = {{{6, cabgs[0]}, {5, cabgs[1]}, {4, cabgs[2]}}};
    for (const auto& [comp, cosine] : zeros) {
      if (!right_angle(cosine)) continue;
      ifix[at(base + comp)] = 1;
      param[at(base + comp)] = 0.0;
      // The zero goes into the caller's table as well, because xscparu skips fixed parameters and
      // the free mark would remain there.
      run.bscal[at((n - 1) * 6 + comp - 1)] = 0.0;
    }
  }
}

// Only free parameters are written back. With err set they become K = 1 and B = 0 instead of the
// values in src.
void xscparu(ScaleRun& run, std::int64_t np, std::span<const double> src, std::span<const std::int64_t> ifix, bool err,
             std::int64_t prlev) {
  for (std::int64_t k = 0; k < run.nset; ++k) {
    const std::int64_t n = run.nnset[at(k)];
    for (std::int64_t j = 0; j < np; ++j) {
      const std::int64_t pos = k * np + j;
      if (ifix[at(pos)] != 0) continue;
      double& dest = j == 0 ? run.kscal[at(n - 1)] : run.bscal[at((n - 1) * (np - 1) + j - 1)];
      dest = err ? (j == 0 ? 1.0 : 0.0) : src[at(pos)];
    }
  }
  // Folding the overall scale into K applies to fixed sets too, but not to the target: K2 = 1.2
  // with ffk = 0.5 is stored as 0.6.
  if (!run.update) return;
  if (timer().MESSAGE_LEVEL >= prlev)
    wrout(" XSCALE: K<i> has been multiplied by the overall scale ($XSCFFK)" + ff::F(run.ffk, 8, 3));
  for (std::int64_t k = 1; k <= run.nset; ++k)
    if (k != run.itarg) run.kscal[at(run.nnset[at(k - 1)] - 1)] *= run.ffk;
}

namespace {
// a*, b*, c* and the reciprocal cosines of the last anisotropic run.
struct ReciprocalCell {
  std::array<double, 3> abcs{1, 1, 1}, cabgs{0, 0, 0};
};
// The values persist between runs and are refreshed only by an anisotropic one. An isotropic run
// may carry old lengths, but its factor uses s² alone.
ReciprocalCell& reciprocal_cell() {
  static ReciprocalCell c;
  return c;
}
}  // namespace

void xscalit(ScaleRun& run) {
  ReciprocalCell& rc = reciprocal_cell();
  std::int64_t np = 2;
  if (run.qaniso) {
    xrabcs(rc.abcs, rc.cabgs, run.cell, run.xrtr, run.cellvolume, run.volume);
    np = 7;
  }
  const std::int64_t nset = run.nset, npt = np * nset;
  HeapArray<Cx> fset(nset);
  // dvec has one extra place for the residual, and the matrices below have one extra column for
  // the right-hand side.
  HeapArray<double> param(npt), dvec(npt + 1), psave(npt);
  HeapArray<std::int64_t> ifix(npt), ifree(npt + 1);
  HeapArray<double> workmat(npt * (npt + 1)), normat(npt * (npt + 1)), dscale(npt + 1);

  xscparm(run, np, param.span(), ifix.span(), rc.cabgs);

  ScaleModel m;
  m.nset = nset;
  m.itarg = run.itarg;
  m.np = np;
  m.aniso = run.qaniso;
  m.abcs = rc.abcs;
  m.xrtr = run.xrtr;
  m.h = run.h, m.k = run.k, m.l = run.l;
  m.source = run.source;

  OverallScale o{run.ffk, run.ffk1, run.ffk2, run.qffk, run.qffk1, run.qffk2, run.resk};
  bool err = false;
  std::int64_t ierrc = 0;
  if (run.mode != "TARG" && run.mode != "TLOW") {
    // ierrc stays 0 here, so none of the branches below writes to the K and B tables.
    wrout(" %XSCALE-err: no such target: " + ff::A(run.mode, 4));
    err = true;
  } else {
    ScaleCycle c;
    c.ncyc = run.ncyc, c.diag = run.diag, c.unif = run.unif, c.prlev = run.prlev;
    c.eps = run.eps, c.ksmin = run.ksmin, c.bmin = run.bmin, c.bmax = run.bmax;
    c.qtlow = run.qtlow, c.qiso = run.qiso, c.restrc = run.restrc, c.cabgs = rc.cabgs;
    c.nnset = run.nnset;
    c.labels = run.labels;
    c.fset = fset.span();
    c.param = param.span(), c.dvec = dvec.span(), c.psave = psave.span();
    c.workmat = workmat.span(), c.normat = normat.span(), c.dscale = dscale.span();
    c.ifix = ifix.span(), c.ifree = ifree.span();
    xsclsq(m, c, o, run.selind, err, ierrc);
  }
  run.ffk = o.ffk, run.ffk1 = o.ffk1, run.ffk2 = o.ffk2;

  if (err) {
    wrout(" %XSCALE: aborting termination - errors.");
    // The codes are tested from the highest down, since each test accepts the larger ones too.
    if (ierrc >= 40) {
      wrout(" %%%%XSCALE-err: ill matrix - no solution.");
      xscparu(run, np, param.span(), ifix.span(), true, 0);
    } else if (ierrc >= 30) {
      wrout(" %%%XSCALE-err: diverging from solution.");
      // psave holds the last accepted point, which is worth keeping although the search beyond it
      // failed.
      xscparu(run, np, psave.span(), ifix.span(), false, 0);
    } else if (ierrc >= 20) {
      wrout(" %%XSCALE-err: all parameters are fixed.");
    } else if (ierrc >= 10) {
      wrout(" %XSCALE-err: no data selected.");
      xscparu(run, np, param.span(), ifix.span(), true, 0);
    }
    return;
  }

  // The overall scale once more, over the whole resolution range.
  OverallScale whole = o;
  // Without a boundary xscffko computes a single scale over both ranges. Working on a copy leaves
  // the two range scales already stored in run untouched.
  whole.resk = 0.0;
  ScaleSums sums;
  const bool bad = xscffko(m, whole, sums, fset.span(), param.span(), run.selind);
  run.ffk = whole.ffk;
  double sd = 0.0, sd2 = 0.0;
  for (std::int64_t r : run.selind) {
    Cx ft, fc;
    xscfcal(m, r, fset.span(), param.span(), ft, fc);
    const double d = std::abs(std::abs(ft) - run.ffk * std::abs(fc));
    sd += d;
    sd2 += d * d;
  }
  // A zero observed sum has been reported by the overall scale.
  run.rfactor = sums.sumo2 < 1e-10 ? 0.0 : sd / sums.sumo;
  run.target_value = sums.sumo2 < 1e-10 ? 0.0 : sd2 / sums.sumo2;
  if (timer().MESSAGE_LEVEL >= run.prlev) {
    wrout(std::string(" XSCALE:") + " ---------------------- Final " + "-------------" + "-----------------------");
    wrout(" XSCALE: Target=" + ff::F(run.target_value, 8, 4) + "  Scale= " + ff::F(run.ffk, 8, 3) +
          "  R-factor= " + ff::F(run.rfactor, 8, 4));
    wrout(ierrc == 1 ? " XSCALE: stop by the limited number of cycles." : " XSCALE: normal termination - convergence.");
  }
  // If the final scale failed, bad makes the free parameters fall back to K = 1 and B = 0.
  xscparu(run, np, param.span(), ifix.span(), bad, run.prlev);
}

}  // namespace zeb
