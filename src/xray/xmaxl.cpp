/*
 * Evaluates a phased maximum-likelihood term for one reflection at a time, or its gradient with
 * respect to the complex calculated structure factor. One kernel picks a closed form or a sum over
 * a phase grid and fills either the term or two polar derivatives, by a flag. Thin wrappers hand
 * out the term or turn the polar derivatives into real and imaginary parts. A stack routine feeds
 * them ten operands per reflection, and static initialisation registers it under two names.
 */
#include "xray/xmaxl.hpp"

#include <algorithm>
#include <cmath>

#include "services/constants.hpp"
#include "xray/xdo.hpp"
#include "xray/xsigmaa.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }

}  // namespace

// ---- Special functions ----

double similar(double x) {
  const double ax = std::abs(x);
  double r = 0.0;
  if (ax < 20.0) {
    const double t = 0.25 * ax * ax;
    double a0 = 1.0, a1 = 1.0, s0 = 1.0, s1 = 1.0;
    // With t = x^2 / 4 the k-th terms of I0 and of 2 I1 / x are t^k / (k!)^2 and t^k / (k!
    // (k+1)!), each built from the one before. An a1 term never exceeds its a0 term, so testing a0
    // covers both sums.
    for (int k = 1; k <= 150 && a0 >= 1e-15; ++k) {
      a0 *= t / (static_cast<double>(k) * k);
      a1 *= t / (static_cast<double>(k) * (k + 1));
      s0 += a0;
      s1 += a1;
    }
    r = ax * s1 / (2.0 * s0);
  } else {
    double d = 1.0, s0 = 1.0, s1 = 1.0;
    for (int k = 1; k <= 150; ++k) {
      // Both expansions share the factor exp(ax) / sqrt(2 pi ax), which cancels in the ratio, so
      // nothing overflows. The first step gives 1 + 1/(8 ax) and 1 - 3/(8 ax). Terms shrink only
      // until k is near 2 ax; from ax = 20 on the break comes before that.
      d *= (2.0 * k - 1.0) * (2.0 * k - 1.0) / (8.0 * k * ax);
      s0 += d;
      s1 += (2.0 / (1.0 - 2.0 * k) - 1.0) * d;
      if (std::abs(d) < 1e-15) break;
    }
    r = s1 / s0;
  }
  return x < 0.0 ? -r : r;
}

// ---- Phased likelihood (MLHL, DMLHL) ----

namespace {

constexpr double kHalfPi = 1.5707963267949;

// The term (value) or its derivatives with respect to |Fcalc| (gf) and the phase (ga).
struct MlhlOut {
  double t = 0.0, gf = 0.0, ga = 0.0;
  bool zero = false;  // sigma_delta negligible: no term
};

MlhlOut mlhl(const MlhlIn& in, std::int64_t nsym, bool hermitian, const PhaseGrid& g, bool deriv) {
  MlhlOut o;
  if (in.sdelta < 1e-10) {
    o.zero = true;
    return o;
  }
  const double alpha = in.phic * PI / 180.0;
  // A multiplicity of 0 counts as 1 (a reduced set has none).
  const std::int64_t mult = std::max<std::int64_t>(in.mult, 1);
  // With nsym = 4, a mult of 8 gives eps = 1 in the first case, and a mult of 2 gives eps = 2 in
  // the second, where the division is done on integers.
  const double eps = in.type >= 1 && hermitian ? 2.0 * static_cast<double>(nsym) / static_cast<double>(mult)
                                               : static_cast<double>(nsym / mult);
  const double s = in.sdelta * std::sqrt(eps);
  const double v = in.sigf * in.sigf + s * s;
  const double f = std::abs(in.fcalc);
  const double d = in.d, fo = in.fobs;
  const HLCoef& hl = in.hl;
  bool centric = false;
  if (in.type < 1) {
    const double n = std::trunc(alpha / kHalfPi);
    centric = alpha - n * kHalfPi < 1e-8;
  }
  const double q = (fo * fo + d * d * f * f) / v;
  const double ca = std::cos(alpha), sa = std::sin(alpha);
  if (centric) {
    const double x = hl.a * ca + hl.b * sa + fo * f * d / v;
    if (!deriv) {
      // Equals q/2 - log(cosh(x)); taking |x| out of the logarithm keeps a large x from
      // overflowing cosh.
      o.t = q / 2.0 - std::abs(x) - std::log((1.0 + std::exp(-2.0 * std::abs(x))) * 0.5);
    } else {
      const double t = std::tanh(x);
      o.gf = f * d * d / v - fo * d * t / v;
      o.ga = t * (hl.a * sa - hl.b * ca);
    }
    return o;
  }
  const double x0 = 2.0 * fo * d / v, x = x0 * f;
  const double a = hl.a + x * ca, b = hl.b + x * sa;
  const bool no_c = std::abs(hl.c) < 1e-10 && std::abs(hl.d) < 1e-10;
  const bool no_ab = std::abs(hl.a) < 1e-10 && std::abs(hl.b) < 1e-10;
  if (no_c && no_ab) {
    if (!deriv) {
      o.t = (fo - d * f) * (fo - d * f) / v - std::log(besei0(x));
    } else {
      o.gf = 2.0 * d * (d * f - fo * similar(x)) / v;
    }
  } else if (no_c) {
    const double r = std::sqrt(a * a + b * b);
    if (!deriv) {
      o.t = q - logi0(r);
    } else if (r >= 1e-10) {
      // similar(r) is the derivative of log I0(r); the rest of each line is the chain rule through
      // r.
      const double m = similar(r);
      o.gf = 2.0 * d * d * f / v - x0 * m * (hl.a * ca + hl.b * sa + x) / r;
      o.ga = m * x * (hl.a * sa - hl.b * ca) / r;
    }
  } else {
    const auto e = [&](std::int64_t k) {
      const std::size_t i = static_cast<std::size_t>(k);
      return a * g.cos1[i] + b * g.sin1[i] + hl.c * g.cos2[i] + hl.d * g.sin2[i];
    };
    // Subtracting the largest exponent keeps each exponential at or below 1; the value adds mx
    // back outside the logarithm, and the means do not depend on it.
    double mx = 0.0;
    for (std::int64_t k = 0; k < g.n; ++k) mx = std::max(mx, e(k));
    // The mean cosine and sine ride along the sum: p_k = exp(e_k - M) / S
    // over the step, one exponential per phase.
    double sum = 0.0, cs = 0.0, ss = 0.0;
    for (std::int64_t k = 0; k < g.n; ++k) {
      const double x = std::exp(e(k) - mx);
      sum += x;
      if (deriv) {
        cs += x * g.cos1[static_cast<std::size_t>(k)];
        ss += x * g.sin1[static_cast<std::size_t>(k)];
      }
    }
    const double l = std::log(sum * g.step);
    if (!deriv) {
      o.t = q - mx - l;
    } else {
      const double cbar = sum > 0.0 ? cs / sum : 0.0, sbar = sum > 0.0 ? ss / sum : 0.0;  // empty grid: 0
      o.gf = 2.0 * d * d * f / v - x0 * (ca * cbar + sa * sbar);
      o.ga = x * (sa * cbar - ca * sbar);
    }
  }
  return o;
}

}  // namespace

double xdomlhl2(const MlhlIn& in, std::int64_t nsym, bool hermitian, const PhaseGrid& grid) {
  return mlhl(in, nsym, hermitian, grid, false).t;
}

Cx xdodmlhl2(const MlhlIn& in, std::int64_t nsym, bool hermitian, const PhaseGrid& grid) {
  const MlhlOut o = mlhl(in, nsym, hermitian, grid, true);
  const double f = std::abs(in.fcalc);
  if (o.zero || f < 1e-10) return {};
  const double re = in.fcalc.real(), im = in.fcalc.imag();
  // Chain rule from modulus and phase: fcalc = 3 + 4i gives 0.6 gf - 0.16 ga and 0.8 gf + 0.12 ga.
  // It holds only if phic is the phase of fcalc, because mlhl differentiates at phic.
  return {(re * o.gf - im * o.ga / f) / f, (im * o.gf + re * o.ga / f) / f};
}

namespace {

// MLHL/DMLHL over one block: ten operands, the result over the first.
void xdomlhl(XdoEval& e, bool deriv) {
  XdoStack& s = e.st;
  // The operands fill levels base to base + 9. The result shares level base with fobs, so each
  // element is read into `in` before it is overwritten.
  const std::int64_t base = s.level - 9;
  const PhaseGrid grid(e.program(e.pos).RPNCONST[0].real());
  const auto lv = [&](std::int64_t k) { return s.v(base + k); };
  const auto out = lv(0);
  for (std::size_t i = 0; i < e.list.size(); ++i) {
    // Stack columns run by position in the list, while type and mult are looked up by the 1-based
    // reflection number.
    const std::int64_t r = e.list[i];
    MlhlIn in{lv(0)[i].real(), lv(1)[i].real(), lv(2)[i].real(), lv(3)[i],
              {lv(4)[i].real(), lv(5)[i].real(), lv(6)[i].real(), lv(7)[i].real()},
              lv(8)[i].real(), lv(9)[i].real(), e.view.type[at(r)], e.view.mult[at(r)]};
    out[i] = deriv ? xdodmlhl2(in, e.view.nsym, e.view.hermitian, grid)
                   : Cx{xdomlhl2(in, e.view.nsym, e.view.hermitian, grid), 0.0};
  }
  s.level = base;
}

const bool registered = [] {
  register_xdo_routine("MLHL", [](XdoEval& e) { xdomlhl(e, false); });
  register_xdo_routine("DMLHL", [](XdoEval& e) { xdomlhl(e, true); });
  return true;
}();

}  // namespace

}  // namespace zeb
