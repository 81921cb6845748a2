// Target evaluation over the working or test set (TARGet, DTARget, MONItor) and the residual and correlation targets (RESI, VECTOR, E2E2, E1E1, F2F2, F1F1 and their derivatives).
#include "xray/targets/xtarget.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "xray/scaling/xfalgebra.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xparse.hpp"
#include "xray/scaling/xstats.hpp"
#include "xray/targets/xtselset.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }

// Only the first count positions hold the expression, and the scan is also capped at the size of
// the array.
bool has_ft(const ExprSlot& e) {
  for (std::int64_t c = 1; c <= std::min(e.count, e.rpn.size()); ++c)
    if (e.rpn(c).RPNWORD[0] == "FT") return true;
  return false;
}

// The reflections of [first, last] whose set flag is `set`, into list; their count.
std::int64_t set_list(std::span<std::int64_t> list, std::int64_t first, std::int64_t last, std::int64_t set,
                      std::span<const std::int64_t> flags) {
  // The list keeps ascending reflection order and needs room for the whole range, since every
  // reflection in it may belong to the set.
  std::int64_t n = 0;
  for (std::int64_t r = first; r <= last; ++r)
    if (flags[at(r)] == set) list[static_cast<std::size_t>(n++)] = r;
  return n;
}

}  // namespace

// The target expression fills v and the sum, then dtarget expression j fills column j of deriv.
// The factor scales the sum and the derivatives, while v keeps the unscaled values.
bool xtarexpr(bool want_deriv, std::int64_t set, double& sum, std::span<Cx> deriv, std::span<Cx> v,
              const ExprSlot& expr, std::span<const ExprSlot* const> dtarget, double factor, const ReflView& view,
              std::span<const std::int64_t> flags) {
  sum = 0.0;
  const std::int64_t nref = static_cast<std::int64_t>(v.size());
  const std::int64_t nassoc = static_cast<std::int64_t>(dtarget.size());
  // The outputs are cleared before anything can fail, so an early return, an undefined dtarget or
  // a failed block leaves zeros and not old values.
  if (want_deriv && nassoc >= 1) std::fill(deriv.begin(), deriv.end(), Cx{});
  std::fill(v.begin(), v.end(), Cx{});
  bool whole = xdospcl(expr.rpn, expr.count);
  std::int64_t depth = expr.depth;
  bool ft = has_ft(expr);
  // One set of stacks serves all expressions, so it takes the greatest depth, and a single
  // expression flagged by xdospcl puts all of them on whole-set blocks.
  for (const ExprSlot* d : dtarget) {
    whole = whole || xdospcl(d->rpn, d->count);
    depth = std::max(depth, d->depth);
    ft = ft || has_ft(*d);
  }
  if (ft) {
    dsperr("XTAREXPR", "No FT operations allowed for target.");
    return false;
  }
  // An empty target counts as success with a sum of 0, and the dtarget expressions are then not
  // evaluated.
  if (expr.count == 0) return true;
  // A block of 500 over 1200 reflections, for instance, would give the ranges 1-500, 501-1000 and
  // 1001-1200. With no reflections the block is 0, but the range loop then never starts.
  const std::int64_t block = whole ? nref : std::min(XDO_BLOCK, nref);
  HeapArray<std::int64_t> list(block);
  XdoStacks stacks(block, std::max<std::int64_t>(depth, 1));
  bool ok = true;
  // One expression over every range; add(i, value) takes element i's value.
  const auto run = [&](const ExprSlot& e, const auto& add) {
    for (std::int64_t first = 1; first <= nref; first += block) {
      const std::int64_t n = set_list(list.span(), first, std::min(first + block - 1, nref), set, flags);
      XdoStack s = stacks.stack(n);
      const auto idx = list.span().first(static_cast<std::size_t>(n));
      if (!xdoeval(e.rpn, e.count, s, idx, view) || s.level < 1) {
        // A failed range adds nothing, but the remaining ranges still run; the caller sees both
        // the partial result and the false return.
        ok = false;
        continue;
      }
      const auto top = s.v(s.level);
      for (std::size_t i = 0; i < idx.size(); ++i) add(idx[i], top[i]);
    }
  };
  run(expr, [&](std::int64_t r, Cx x) { v[at(r)] += x; });
  // Real and imaginary parts both count, so a value of 2 + 3i contributes 5 times the factor.
  for (std::int64_t r = 1; r <= nref; ++r)
    if (flags[at(r)] == set) sum += (v[at(r)].real() + v[at(r)].imag()) * factor;
  if (!want_deriv) return ok;
  for (std::int64_t j = 1; j <= nassoc; ++j) {
    const ExprSlot& d = *dtarget[static_cast<std::size_t>(j - 1)];
    // An undefined dtarget is reported and its column stays zero, but it does not change the
    // return value.
    if (d.count == 0) {
      wrout(" Some dtarget expressions for associate objects undefined.");
      wrndie(-5, "XTAREXPR", "dtarget expression undefined");
      continue;
    }
    // The columns lie one after another, nref entries each, so deriv must hold nassoc * nref
    // values.
    const auto col = deriv.subspan(static_cast<std::size_t>((j - 1) * nref), static_cast<std::size_t>(nref));
    run(d, [&](std::int64_t r, Cx x) { col[at(r)] += factor * x; });
  }
  return ok;
}

namespace {

// The Decision on non-finite targets: one report naming the count and the
// first reflection; the values stay as computed.
void report_nonfinite(double target, std::span<const Cx> v, std::span<const Cx> deriv, std::int64_t nassoc,
                      std::int64_t set, std::span<const std::int64_t> flags, const ReflView& view) {
  const auto finite = [](Cx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); };
  const std::int64_t nref = static_cast<std::int64_t>(v.size());
  std::int64_t count = 0, first = 0;
  for (std::int64_t r = 1; r <= nref; ++r) {
    if (flags[at(r)] != set) continue;
    // A reflection counts once however many of its values are bad: the derivative columns are
    // searched only until the first bad one.
    bool bad = !finite(v[at(r)]);
    for (std::int64_t j = 0; j < nassoc && !bad; ++j) bad = !finite(deriv[static_cast<std::size_t>(j * nref + r - 1)]);
    if (bad && count++ == 0) first = r;
  }
  // A sum can overflow although each term is finite; the report then goes out with a count of 0
  // and without indices.
  if (count == 0 && std::isfinite(target)) return;
  std::string msg = "target or derivatives not finite for " + std::to_string(count) + " reflections";
  if (count > 0)
    msg += ", the first (" + std::to_string(view.h[at(first)]) + " " + std::to_string(view.k[at(first)]) + " " +
           std::to_string(view.l[at(first)]) + ")";
  wrndie(-5, "XTARGETS", msg);
}

}  // namespace

double xtargets(bool want_deriv, bool want_monitor, std::int64_t set, std::span<Cx> deriv, std::int64_t nassoc,
                double wa) {
  XTarg& t = xtarg();
  const std::int64_t nref = ixcryst().NREFL;
  HeapArray<Cx> v(nref);
  const auto flags = t.TESTFLAGS.span().first(static_cast<std::size_t>(nref));
  const ReflView view = refl_view();
  std::vector<const ExprSlot*> dts;
  for (std::int64_t j = 1; j <= nassoc; ++j) dts.push_back(&t.EXPRSLOT(slot_dtarget(j)));
  double target = 0.0;
  // A failed evaluation ends the call only if the sum is 0. A non-zero partial sum, or a NaN,
  // which compares unequal to 0, goes on to the check below.
  if (!xtarexpr(want_deriv, set, target, deriv, v.span(), t.EXPRSLOT(SLOT_TARGET), dts, wa, view, flags) &&
      target == 0.0)
    return 0.0;
  // Without derivatives the count of columns is 0, so the empty span is never indexed.
  report_nonfinite(target, v.span(), want_deriv ? deriv : std::span<Cx>{}, want_deriv ? nassoc : 0, set, flags, view);
  const ExprSlot& mon = t.EXPRSLOT(SLOT_MONITOR);
  // The monitor reuses v and overwrites the target's values, so it has to come after the check for
  // non-finite values.
  if (want_monitor && mon.count >= 1) {
    double s = 0.0;
    // A monitor that fails to evaluate has reported it; the target stands without it.
    (void)xtarexpr(false, set, s, {}, v.span(), mon, {}, 1.0, view, flags);
    // The monitor is the mean over the reflections of the set: a sum of 12.5 over 50 reflections
    // gives 0.25. The test on n avoids dividing by zero for an empty set.
    const std::int64_t n = std::count(flags.begin(), flags.end(), set);
    if (n >= 1) {
      const double m = s / static_cast<double>(n);
      if (!t.HASTESTSET) {
        wrout(" XTAREXPR:                 monitor=" + ff::F(m, 7, 3));
        declar_real("MONITOR", m);
      } else if (set == 1) {
        wrout(" XTAREXPR: ->[WORKING SET] monitor=" + ff::F(m, 7, 3));
        declar_real("MONITOR", m);
      } else {
        wrout(" XTAREXPR: ->[TEST SET]    monitor=" + ff::F(m, 7, 3));
        // The test set has a symbol of its own, so evaluating it leaves the working-set value in
        // MONITOR.
        declar_real("TEST_MONITOR", m);
      }
    }
  }
  return target;
}

// ---- Residual targets ----

namespace {

const char* residual_name(bool vector, bool deriv) {
  return vector ? (deriv ? "XDODVECT" : "XDOVECT") : (deriv ? "XDODRESI" : "XDORESI");
}

}  // namespace

// A first pass gathers the sums for the scale and the normalisation, and later passes form the
// residual or its gradient. The output may lie over fo, so element i of fo must not be needed
// after out[i] is written.
ResidualResult xdoresi2(bool vector, bool deriv, std::span<const Cx> fo, std::span<const Cx> fc,
                        std::span<const Cx> w, double k, std::span<Cx> out) {
  ResidualResult res;
  const std::size_t n = fc.size();
  // In vector mode the scale is still fitted to moduli; otherwise the real part of fo is used with
  // its sign.
  const auto a1 = [&](std::size_t i) { return vector ? std::abs(fo[i]) : fo[i].real(); };
  double s12 = 0.0, s22 = 0.0, s11 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w[i].real(), a2 = std::abs(fc[i]), f1 = a1(i);
    s12 += wi * f1 * a2;
    s22 += wi * a2 * a2;
    s11 += wi * f1 * f1;
  }
  const bool fixed = k >= 1e-10;
  bool computed = false;
  if (fixed) {
    res.k = k;
    // An empty list returns quietly only with a fixed scale; without one it ends in the
    // zero-denominator report below.
    if (n == 0) return res;
  } else if (s22 > 1e-10) {
    // This is the least-squares scale between the amplitudes: 10 and 20 against 5 and 10 with unit
    // weights give 250 / 125 = 2.
    res.k = s12 / s22;
    computed = true;
  } else {
    const std::string name = residual_name(vector, deriv);
    wrout(" %" + name + "-error: sum over denominator is zero");
    wrndie(-5, name, "could not calculate scale factor XRFFK");
    res.k = 1.0;
  }
  // The residual is divided by the weighted sum of squared observations; if that is practically
  // zero, it stays unnormalised.
  const double c = s11 > 1e-10 ? 1.0 / s11 : 1.0, kk = res.k;
  if (!deriv) {
    double r = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double wi = w[i].real();
      if (vector) r += wi * std::norm(fo[i] - kk * fc[i]);
      else r += wi * (fo[i].real() - kk * std::abs(fc[i])) * (fo[i].real() - kk * std::abs(fc[i]));
    }
    res.r = c * r;
    // Each element carries an equal share, so adding them over the list gives back the whole
    // residual.
    const Cx each{res.r / static_cast<double>(n), 0.0};
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), each);
    return res;
  }
  double e = 0.0;
  // A fitted scale depends on Fc, so the vector gradient needs dR/dk, which is -2 c e. The
  // amplitude residual needs no such term, because its fitted k minimises that same residual and
  // dR/dk is zero. The sum needs its own loop, as the next one may overwrite fo.
  if (vector && computed)
    for (std::size_t i = 0; i < n; ++i) {
      const Cx d = fo[i] - kk * fc[i];
      e += w[i].real() * (d.real() * fc[i].real() + d.imag() * fc[i].imag());
    }
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w[i].real(), a2 = std::abs(fc[i]);
    // The gradient runs along fc / |fc|, which has no direction at zero, so such elements get 0.
    if (a2 <= 1e-10) {
      out[i] = {};
      continue;
    }
    if (!vector) {
      out[i] = (-2.0 * kk * c * wi * (fo[i].real() - kk * a2) / a2) * fc[i];
      continue;
    }
    const double f1 = std::abs(fo[i]);
    Cx g = -2.0 * kk * c * wi * (fo[i] - kk * fc[i]);
    // This is dR/dk times the change of k = s12 / s22 with |fc[i]|, where the bracket with wi is
    // that change, and fc / a2 turns it into a complex gradient.
    if (computed) g -= (2.0 * wi * c * e * (f1 / s22 - 2.0 * s12 * a2 / (s22 * s22)) / a2) * fc[i];
    out[i] = g;
  }
  return res;
}

// ---- Correlation targets ----

namespace {

// At most one message is written and nothing is returned; the callers' own test on the variances
// decides whether the result becomes zero.
void corr_message(const char* name, double sxx, double syy) {
  if (std::abs(sxx) < 1e-10) wrout(std::string(" %") + name + "-error: sum over first argument is zero");
  else if (std::abs(syy) < 1e-10) wrout(std::string(" %") + name + "-error: sum over second argument is zero");
}

}  // namespace

// The value is one minus the weighted linear correlation of x and y, and the gradient is taken in
// b. The output may lie over a, so each a[i] is read before out[i] is stored.
void xdof2f22(bool squared, bool deriv, std::span<const Cx> a, std::span<const Cx> b,
              std::span<const std::int64_t> list, std::span<const std::int64_t> multiplicity, bool mult,
              std::span<Cx> out) {
  const std::size_t n = b.size();
  const auto xy = [&](std::size_t i, double& x, double& y) {
    const double ar = a[i].real(), bb = std::norm(b[i]);
    x = squared ? ar * ar : ar;
    y = squared ? bb : std::sqrt(bb);
  };
  // The multiplicities are looked up by reflection number, whereas a and b are indexed by position
  // in the list.
  const auto wt = [&](std::size_t i) { return mult ? static_cast<double>(multiplicity[at(list[i])]) : 1.0; };
  double sw = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double x = 0, y = 0;
    xy(i, x, y);
    const double w = wt(i);
    sw += w;
    sx += w * x;
    sy += w * y;
    sxx += w * x * x;
    syy += w * y * y;
    sxy += w * x * y;
  }
  corr_message(squared ? (deriv ? "XDODF2F2" : "XDOF2F2") : (deriv ? "XDODF1F1" : "XDOF1F1"), sxx, syy);
  const double cxx = sxx - sx * sx / sw, cyy = syy - sy * sy / sw, cxy = sxy - sx * sy / sw;
  const double dd = cxx * cyy;
  // The negated test also catches the NaN that an empty list produces through 0 / 0, and constant
  // data, whose variance is zero. Both give zeros.
  if (!(dd > 1e-10)) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), Cx{});
    return;
  }
  const double t = std::sqrt(dd);
  if (!deriv) {
    // For x = 1, 2, 3 and y = 2, 4, 6 with unit weights, cxx = 2, cyy = 8 and cxy = 4, so t = 4
    // and the target is 0.
    const Cx each{(1.0 - cxy / t) / static_cast<double>(n), 0.0};
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), each);
    return;
  }
  const double c = cxx * cxy / (t * t * t), mx = sx / sw, my = sy / sw;
  for (std::size_t i = 0; i < n; ++i) {
    double x = 0, y = 0;
    xy(i, x, y);
    // This is the derivative in y[i]: the first part comes from the covariance, the second from
    // the variance of y under the root. The lines below apply the chain rule, 2 b for |b| squared
    // and b / |b| for the modulus.
    const double g = -wt(i) * ((x - mx) / t - (y - my) * c);
    if (squared) out[i] = 2.0 * g * b[i];
    else out[i] = std::abs(b[i]) > 1e-10 ? (g / std::abs(b[i])) * b[i] : Cx{};
  }
}

// Both arguments are normalised to a weighted mean square of 1 in each bin and then correlated.
// The gradient therefore has a direct part and a part through the bin mean of b.
void xdoe2e22(bool squared, bool deriv, std::span<const Cx> a, std::span<const Cx> b,
              std::span<const std::int64_t> bin, std::int64_t nbins, std::span<const double> eps,
              std::span<const double> w, std::span<Cx> out) {
  const std::size_t n = b.size(), nb = static_cast<std::size_t>(nbins) + 1;
  // Bin 0 marks elements left out of the calculation, so the arrays have one extra entry and the
  // bins proper start at 1. The normalisers start at 1 so that a bin without usable sums does not
  // divide by zero.
  std::vector<double> sa(nb, 0.0), sb(nb, 0.0), sw(nb, 0.0), alpha(nb, 1.0), beta(nb, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(bin[i]);
    if (k == 0) continue;
    sa[k] += w[i] / eps[i] * a[i].real() * a[i].real();
    sb[k] += w[i] / eps[i] * std::norm(b[i]);
    sw[k] += w[i];
  }
  for (std::size_t k = 1; k < nb; ++k)
    if (sw[k] > 1e-10 && std::abs(sa[k]) > 1e-10 && std::abs(sb[k]) > 1e-10) {
      alpha[k] = sa[k] / sw[k];
      beta[k] = sb[k] / sw[k];
    }
  const auto uv = [&](std::size_t i, double& u, double& v) {
    const std::size_t k = static_cast<std::size_t>(bin[i]);
    // Amplitudes 3 and 4 alone in a bin, with unit w and eps, give alpha = 12.5 and squared values
    // 0.72 and 1.28, whose mean is 1.
    u = a[i].real() * a[i].real() / (eps[i] * alpha[k]);
    v = std::norm(b[i]) / (eps[i] * beta[k]);
    if (!squared) {
      u = std::sqrt(u);
      v = std::sqrt(v);
    }
  };
  double su = 0, sv = 0, suu = 0, svv = 0, suv = 0, count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (bin[i] == 0) continue;
    double u = 0, v = 0;
    uv(i, u, v);
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    // The weights w enter only the bin means; in the correlation each binned element counts once.
    count += 1.0;
  }
  const char* name = squared ? (deriv ? "XDODE2E2" : "XDOE2E2") : (deriv ? "XDODE1E1" : "XDOE1E1");
  if (std::abs(su) < 1e-10) wrout(std::string(" %") + name + "-error: sum over first argument is zero");
  else if (std::abs(sv) < 1e-10) wrout(std::string(" %") + name + "-error: sum over second argument is zero");
  const double cuu = suu - su * su / count, cvv = svv - sv * sv / count, cuv = suv - su * sv / count;
  const double p = cuu * cvv;
  // `out` may be operand a itself: written only once a is read for the last time.
  if (!(p > 1e-10)) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), Cx{});
    return;
  }
  const double t = std::sqrt(p);
  if (!deriv) {
    const Cx each{(1.0 - cuv / t) / count, 0.0};
    // The share is divided by the number of binned elements, so the sum over the list is still the
    // full target.
    for (std::size_t i = 0; i < n; ++i) out[i] = bin[i] != 0 ? each : Cx{};
    return;
  }
  const double mu = su / count, mv = sv / count, c = cuu * (cuv / t) / (t * t);
  std::vector<double> h(n, 0.0), g(nb, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (bin[i] == 0) continue;
    double u = 0, v = 0;
    uv(i, u, v);
    const double gi = (u - mu) / t - c * (v - mv);
    // h is the derivative in the squared normalised amplitude; for plain amplitudes the factor 1 /
    // (2 v) comes from the square root and is dropped at v = 0.
    h[i] = squared ? -gi : (std::abs(v) <= 1e-10 ? 0.0 : -gi / (2.0 * v));
    g[static_cast<std::size_t>(bin[i])] += h[i] * std::norm(b[i]) / eps[i];
  }
  for (std::size_t k = 1; k < nb; ++k)
    if (beta[k] * sw[k] > 1e-10) g[k] /= beta[k] * beta[k] * sw[k];
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(bin[i]);
    // Raising |b[i]| raises its own normalised value but also beta, which lowers every value in
    // the bin; the second term subtracts that effect. Elements of bin 0 get no gradient.
    const double q = k == 0 ? 0.0 : h[i] / (eps[i] * beta[k]) - w[i] * g[k] / eps[i];
    out[i] = 2.0 * q * b[i];
  }
}

namespace {

// RESI, DRESI, VECTOR, DVECTOR: three operands, the result over the first.
void residual_routine(XdoEval& e, bool vector, bool deriv) {
  XdoStack& s = e.st;
  const std::int64_t base = s.level - 2;
  const double k = e.program(e.pos).RPNCONST[0].real();
  // The result goes over the first operand. Passing 0 for a constant below the threshold makes the
  // kernel fit the scale itself.
  xdoresi2(vector, deriv, s.v(base), s.v(base + 1), s.v(base + 2), k >= 1e-10 ? k : 0.0, s.v(base));
  s.level = base;
}

void f2f2_routine(XdoEval& e, bool squared, bool deriv) {
  XdoStack& s = e.st;
  const std::int64_t base = s.level - 1;
  const bool mult = e.program(e.pos).RPNCONST[0].real() >= 1e-10;
  xdof2f22(squared, deriv, s.v(base), s.v(base + 1), e.list, e.view.mult, mult, s.v(base));
  s.level = base;
}

void e2e2_routine(XdoEval& e, bool squared, bool deriv) {
  XdoStack& s = e.st;
  const std::int64_t base = s.level - 1;
  const std::size_t n = e.list.size();
  HeapArray<std::int64_t> bin(static_cast<std::int64_t>(n));
  HeapArray<double> eps(static_cast<std::int64_t>(n)), w(static_cast<std::int64_t>(n));
  const Bins bins = current_bins();
  // If the binning fails, all elements fall into bin 0 and the result is zero throughout.
  if (!xdobinpp(e.list, e.view, bins, bin.span())) std::fill(bin.span().begin(), bin.span().end(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t r = e.list[i];
    const bool acentric = e.view.type[at(r)] >= 1 && e.view.hermitian;
    // A multiplicity of 0 (or above the operator count) would divide by 0.
    const std::int64_t m = std::max<std::int64_t>(e.view.mult[at(r)], 1);
    // With four operators an acentric reflection starts from 8: multiplicity 8 gives 1 and
    // multiplicity 4 gives 2. The quotient is an integer and may reach 0, which the floor on the
    // next line raises to 1.
    const std::int64_t q = (acentric ? 2 * e.view.nsym : e.view.nsym) / m;
    eps.span()[i] = static_cast<double>(std::max<std::int64_t>(q, 1));
    w.span()[i] = acentric ? 2.0 : 1.0;
  }
  xdoe2e22(squared, deriv, s.v(base), s.v(base + 1), bin.span(), bins.n, eps.span(), w.span(), s.v(base));
  s.level = base;
}

const bool registered = [] {
  register_xdo_routine("RESI", [](XdoEval& e) { residual_routine(e, false, false); });
  register_xdo_routine("DRESI", [](XdoEval& e) { residual_routine(e, false, true); });
  register_xdo_routine("VECTOR", [](XdoEval& e) { residual_routine(e, true, false); });
  register_xdo_routine("DVECTOR", [](XdoEval& e) { residual_routine(e, true, true); });
  register_xdo_routine("F2F2", [](XdoEval& e) { f2f2_routine(e, true, false); });
  register_xdo_routine("DF2F2", [](XdoEval& e) { f2f2_routine(e, true, true); });
  register_xdo_routine("F1F1", [](XdoEval& e) { f2f2_routine(e, false, false); });
  register_xdo_routine("DF1F1", [](XdoEval& e) { f2f2_routine(e, false, true); });
  register_xdo_routine("E2E2", [](XdoEval& e) { e2e2_routine(e, true, false); });
  register_xdo_routine("DE2E2", [](XdoEval& e) { e2e2_routine(e, true, true); });
  register_xdo_routine("E1E1", [](XdoEval& e) { e2e2_routine(e, false, false); });
  register_xdo_routine("DE1E1", [](XdoEval& e) { e2e2_routine(e, false, true); });
  // The same initialiser also installs the two hooks, through which xtselset and xtargets can be
  // called.
  XrayHooks& h = xray_hooks();
  h.xtselset = xtselset;
  h.xtargets = xtargets;
  return true;
}();

}  // namespace

}  // namespace zeb
