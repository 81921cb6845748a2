// Bessel functions and their ratios (with the evaluator's I0, I1, I1OVERI0 and I1OVERI0INV), logarithms of the likelihood functions, ln cosh, the choice of neighbours for bin interpolation, and the sigmaA estimators SIGA and SIGACV.
#include "xray/scaling/xsigmaa.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dynamics/powell.hpp"
#include "interpreter/define.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/scaling/xfalgebra.hpp"
#include "xray/database/xray.hpp"
#include "xray/scaling/xstats.hpp"

namespace zeb {
namespace {

// Polynomials in t^2 (t = |x| / 3.75) and in 3.75 / |x|, lowest power first.
constexpr double kI0Small[] = {1.0, 3.5156229, 3.0899424, 1.2067492, 0.2659732, 0.0360768, 0.0045813};
// The leading factor x is left out of this table, so both users multiply by x, which also gives
// the odd sign and a result of 0 at x = 0.
constexpr double kI1Small[] = {0.5, 0.87890594, 0.51498869, 0.15084934, 0.02658733, 0.00301532, 0.00032411};
// The two large-argument tables leave out the shared factor exp(a)/sqrt(a): bessel_i0 and
// bessel_i1 multiply it back, and xsim lets it cancel.
constexpr double kI0Large[] = {0.39894228,  0.01328592, 0.00225319, -0.00157565, 0.00916281,
                               -0.02057706, 0.02635537, -0.01647633, 0.00392377};
constexpr double kI1Large[] = {0.39894228, -0.03988024, -0.00362018, 0.00163801, -0.01031555,
                               0.02282967, -0.02895312, 0.01787654,  -0.00420059};

// Horner evaluation from the last coefficient down to c[0]; for example {1, 2, 3} at y = 2 gives
// 3, then 3*2 + 2 = 8, then 8*2 + 1 = 17. The unsigned index is tested before it is decremented,
// so the loop ends after k = 0 without wrapping into the body.
template <std::size_t N>
double horner_up(const double (&c)[N], double y) {
  double s = c[N - 1];
  for (std::size_t k = N - 1; k-- > 0;) s = s * y + c[k];
  return s;
}

// The exponentially scaled I0 of the rational Chebyshev approximations, highest power first.
constexpr double kP[] = {-5.2487866627945699800e-18, -1.5982226675653184646e-14, -2.6843448573468483278e-11,
                         -3.0517226450451067446e-08, -2.5172644670688975051e-05, -1.5453977791786851041e-02,
                         -7.0935347449210549190e+00, -2.4125195876041896775e+03, -5.9545626019847898221e+05,
                         -1.0313066708737980747e+08, -1.1912746104985237192e+10, -8.4925101247114157499e+11,
                         -3.2940087627407749166e+13, -5.5050369673018427753e+14, -2.2335582639474375249e+15};
constexpr double kQ[] = {-3.7277560179962773046e+03, 6.5158506418655165707e+06, -6.5626560740833869295e+09,
                         3.7604188704092954661e+12, -9.7087946179594019126e+14};
constexpr double kPP[] = {-3.9843750000000000000e-01, 2.9205384596336793945e+00, -2.4708469169133954315e+00,
                          4.7914889422856814203e-01, -3.7384991926068969150e-03, -2.6801520353328635310e-03,
                          9.9168777670983678974e-05, -2.1877128189032726730e-06};
constexpr double kQQ[] = {-3.1446690275135491500e+01, 8.5539563258012929600e+01, -6.0228002066743340583e+01,
                          1.3982595353892851542e+01, -1.1151759188741312645e+00, 3.2547697594819615062e-02,
                          -5.5194330231005480228e-04};

constexpr double kTiny = 5.55e-17;
// This is both the switch between the two approximations and their expansion point (s - 225 below
// it, 1/a - 1/15 above it). The coefficient tables belong to this value, so it cannot be moved on
// its own.
constexpr double kSplit = 15.0;

// The three branches; the middle one still wants the factor exp(-a).
double scaled_i0(double a, bool& times_exp) {
  times_exp = false;
  if (a < kTiny) return 1.0;
  if (a < kSplit) {
    const double s = a * a;
    double p = kP[0];
    for (std::size_t k = 1; k < std::size(kP); ++k) p = p * s + kP[k];
    // The numerator is a polynomial in s = a*a, but the denominator is one in s shifted by 225, so
    // the two Horner loops run on different variables.
    const double t = s - kSplit * kSplit;
    // The leading coefficient of the denominator is 1 and is not stored, so the sum starts as t +
    // kQ[0]; starting from kQ[0] alone would drop a degree. The large branch does the same with
    // kQQ.
    double q = t + kQ[0];
    for (std::size_t k = 1; k < std::size(kQ); ++k) q = q * t + kQ[k];
    times_exp = true;
    return p / q;
  }
  const double y = 1.0 / a - 1.0 / kSplit;
  double p = kPP[0];
  for (std::size_t k = 1; k < std::size(kPP); ++k) p = p * y + kPP[k];
  double q = y + kQQ[0];
  for (std::size_t k = 1; k < std::size(kQQ); ++k) q = q * y + kQQ[k];
  // This branch already carries exp(-a): the scaled function falls off as 1/sqrt(a), so times_exp
  // stays false and a caller must not apply the factor again.
  return (p / q - kPP[0]) / std::sqrt(a);
}

}  // namespace

// Ratio I1(x)/I0(x), odd in x and approaching 1 in size for large |x|. It is formed from the
// polynomials directly, not from bessel_i1 / bessel_i0, whose exp(a) would overflow for large
// arguments; the estimators pass in arguments that grow quickly as sigma nears 1.
void xsim(double x, double& r) {
  const double a = std::abs(x);
  const double t = a / 3.75;
  if (t <= 1.0) {
    const double t2 = t * t;
    r = x * horner_up(kI1Small, t2) / horner_up(kI0Small, t2);
    return;
  }
  const double y = 1.0 / t;
  r = (x < 0.0 ? -1.0 : 1.0) * horner_up(kI1Large, y) / horner_up(kI0Large, y);
}

double bessel_i0(double x) {
  const double a = std::abs(x);
  const double t = a / 3.75;
  if (t <= 1.0) return horner_up(kI0Small, t * t);
  // exp(a) leaves the range of a double a little above a = 709, so code that needs large arguments
  // goes through besei0 or logi0 instead.
  return std::exp(a) / std::sqrt(a) * horner_up(kI0Large, 1.0 / t);
}

double bessel_i1(double x) {
  const double a = std::abs(x);
  const double t = a / 3.75;
  if (t <= 1.0) return x * horner_up(kI1Small, t * t);
  return (x < 0.0 ? -1.0 : 1.0) * std::exp(a) / std::sqrt(a) * horner_up(kI1Large, 1.0 / t);
}

double besei0(double x) {
  const double a = std::abs(x);
  bool times_exp = false;
  const double v = scaled_i0(a, times_exp);
  return times_exp ? v * std::exp(-a) : v;
}

// besei0 is exp(-|x|) I0(x), so adding |x| back to its logarithm gives ln I0(x) without forming
// the huge value itself.
double logi0(double x) { return std::log(besei0(x)) + std::abs(x); }

double logch(double x) {
  const double a = std::abs(x);
  // ln cosh x equals |x| - ln 2 + ln(1 + exp(-2|x|)). From 10 on the last term is about 2e-9 or
  // less and is dropped, which also keeps cosh from overflowing.
  if (a < 10.0) return std::log(std::cosh(x));
  return a - 0.6931471805599453;
}

// Picks two usable points for a line through or towards point i (numbers from 1); i itself is not
// a candidate. With usable = 1, 0, 1, 1, point 2 gets j1 = 3 and j2 = 1, point 1 gets 3 and 4, and
// point 4 gets 3 and 1. A point that cannot be found is returned as 0, so a caller has to test
// both.
void naybrs(std::span<const std::int64_t> usable, std::int64_t i, std::int64_t& j1, std::int64_t& j2) {
  const auto n = static_cast<std::int64_t>(usable.size());
  // Only the lowest bit of a flag decides; has_neighbours and xdosigmacv2 test the same bit.
  auto ok = [&](std::int64_t k) { return (usable[static_cast<std::size_t>(k - 1)] & 1) != 0; };
  std::int64_t up1 = 0, up2 = 0, down1 = 0, down2 = 0;
  if (i < n)
    for (std::int64_t k = std::max<std::int64_t>(i + 1, 1); k <= n && up2 == 0; ++k)
      if (ok(k)) (up1 == 0 ? up1 : up2) = k;
  if (i >= 2)
    for (std::int64_t k = std::min(i - 1, n); k >= 1 && down2 == 0; --k)
      if (ok(k)) (down1 == 0 ? down1 : down2) = k;
  // One point on either side is preferred, which makes the later step an interpolation. Two points
  // on the same side, nearest first, are the fallback and mean extrapolation.
  if (up1 != 0) {
    j1 = up1;
    j2 = down1 != 0 ? down1 : up2;
  } else if (down1 != 0) {
    j1 = down1;
    j2 = down2;
  } else {
    j1 = j2 = 0;
  }
  // Reaching past this line means at least one of the two is 0. The error call may return, and
  // then the zeros go back to the caller.
  if (j1 != 0 && j2 != 0) return;
  wrout(" Problems interpolating or extrapolating data.");
  wrout(" Input data had the following distribution:");
  for (std::int64_t k = 1; k <= n; ++k)
    wrout("Data point " + ff::I(k, 5) + (ok(k) ? " could be used" : " could not be used"));
  wrndie(-5, "NAYBRS", "Less than two data points for interpolation/extrapolation");
}


// ---- SIGA and SIGACV ----

namespace {

using Cx = std::complex<double>;

std::size_t ix(std::int64_t i) { return static_cast<std::size_t>(i); }

bool talk(std::int64_t level) { return timer().MESSAGE_LEVEL >= level; }

// " XSIGMA: using ..." with the routine's own tag.
void resolution_line(const std::string& tag, const Bins& b) {
  std::string line = tag + ff::I(b.n, 8) + " bins between" + ff::F(1.0 / b.high, 10, 4);
  line += b.low <= 1e-10 ? std::string(" and infinity A resolution.") : " and " + ff::F(1.0 / b.low, 10, 4) + " A resolution.";
  wrout(line);
}

// The correlation coefficient of two squared amplitudes from their sums (0 when degenerate).
struct SquareSums {
  double n = 0, u = 0, uu = 0, v = 0, vv = 0, uv = 0;
  void add(double a, double b) { n += 1, u += a, uu += a * a, v += b, vv += b * b, uv += a * b; }
  // Pearson's coefficient, with p the product of both spreads. For the pairs (1,1), (2,2), (3,3)
  // the sums give p = (14 - 12)*(14 - 12) = 4 and (14 - 12)/2 = 1. If one set is constant, p is 0
  // or a rounding remnant, and the test avoids dividing by it or taking the root of a negative
  // number.
  double correlation() const {
    if (n <= 1e-10) return 0.0;
    const double p = (uu - u * u / n) * (vv - v * v / n);
    if (p <= 1e-10) return 0.0;
    return (uv - u * v / n) / std::sqrt(p);
  }
  // First estimate of sigmaA: the correlation of the squared amplitudes behaves as its square, so
  // 0.64 starts at 0.8. A zero or negative correlation gives 0.
  double start() const {
    const double r = correlation();
    return r < 1e-10 ? 0.0 : std::sqrt(r);
  }
};

// Shell boundaries hold s^2, so the d limit is 1/sqrt(boundary). The sign is tested first so that
// the root is not taken of a negative value.
bool infinite_edge(double boundary) { return boundary < 0.0 || std::sqrt(boundary) <= 1e-10; }

// naybrs without its report: whether point i has its two points.
bool has_neighbours(std::span<const std::int64_t> usable, std::int64_t i) {
  // The final condition has to accept exactly the cases in which naybrs finds two points; a change
  // to the choice there must be repeated here.
  const auto n = static_cast<std::int64_t>(usable.size());
  std::int64_t up = 0, down = 0;
  for (std::int64_t k = i + 1; k <= n; ++k) up += usable[ix(k - 1)] & 1;
  for (std::int64_t k = i - 1; k >= 1; --k) down += usable[ix(k - 1)] & 1;
  return (up >= 1 && down >= 1) || up >= 2 || down >= 2;
}

}  // namespace

// Replaces xv by the sigmaA of each reflection's bin, found by Newton steps on xv and yv, one
// independent value per bin. The steps take the mean squares of both sets in a bin as 1, so the
// arguments should be normalised amplitudes. work needs 7 * bins.n elements. If binning fails,
// stop is set and xv is left as it came.
void xdosigma2(std::span<Cx> xv, std::span<const Cx> yv, std::span<const std::int64_t> list, const ReflView& view,
               const Bins& bins, std::span<std::int64_t> bin, std::span<double> work, bool& stop) {
  const std::int64_t nb = bins.n;
  const std::size_t N = list.size();
  if (talk(10)) resolution_line(" XSIGMA: using ", bins);
  if (!xdobinpp(list, view, bins, bin)) {
    declar_string("STATUS", "INCOMPLETE");
    stop = true;
    return;
  }
  // Per-bin arrays, bins 1..nb at index b - 1.
  auto col = [&](int k) { return work.subspan(ix(k) * ix(nb), ix(nb)); };
  // sig is the value used in the next pass and in the result, while acc is the last accepted
  // Newton value. They differ after a reset to 0.999 and after the final interpolation, both of
  // which write sig alone.
  std::span<double> s2 = col(0), sig = col(1), acc = col(2), num = col(3), den = col(4), fom = col(5), wsum = col(6);
  std::fill(work.begin(), work.end(), 0.0);
  std::vector<SquareSums> sums(ix(nb));
  SquareSums all;
  std::vector<double> p(N), w(N);
  std::int64_t binned = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::int64_t b = bin[i];
    // A bin number below 1 marks a reflection outside the bins: it enters no sum and ends with the
    // result 0.
    if (b < 1) continue;
    const auto r = ix(list[i] - 1);
    s2[ix(b - 1)] += xrssq(view.h[r], view.k[r], view.l[r], view.frac);
    const double u = (xv[i] * xv[i]).real(), v = (yv[i] * yv[i]).real();
    sums[ix(b - 1)].add(u, v);
    all.add(u, v);
    p[i] = xv[i].real() * yv[i].real();
    // Weight 2 marks an acentric reflection and 1 a centric one. The iteration reads the kind back
    // from this weight, so the two values cannot be changed freely.
    w[i] = view.type[r] > 0 ? 2.0 : 1.0;
    ++binned;
  }
  for (std::int64_t b = 1; b <= nb; ++b) {
    const SquareSums& t = sums[ix(b - 1)];
    // An empty bin keeps 0 in sig and acc, and the later loops over bins pass over it by the same
    // test on n.
    if (t.n <= 1e-10) continue;
    // A perfect correlation would make 1 - sigma^2 vanish: held at the reset value.
    const double start = std::min(t.start(), 0.999);
    s2[ix(b - 1)] /= t.n;
    sig[ix(b - 1)] = acc[ix(b - 1)] = start;
  }
  if (talk(10)) wrout(" XSIGMA: overall correlation between squared arguments: " + ff::F(all.correlation(), 10, 5));
  // Bin b lies between boundaries b and b + 1. The second is the low-resolution one, the only edge
  // checked here for reaching infinity.
  const auto edge = [&](std::int64_t k) { return bins.shell[ix(k - 1)]; };  // boundary k, 1..nb + 1
  // delta is the largest shift in a pass; starting at 1 it lets the first pass run.
  double delta = 1.0, ftotal = 0.0;
  std::int64_t iter = 0;
  while (delta >= 1e-4) {
    ++iter;
    if (talk(10)) {
      wrout(" Iteration number" + ff::I(iter, 3) + " on sigmaa");
      wrout("                  OLD                 NEW       MEAN");
      wrout("    D LIMITS     SIGMAA     SHIFT    SIGMAA     FOM");
    }
    std::fill(num.begin(), num.end(), 0.0);
    std::fill(den.begin(), den.end(), 0.0);
    std::fill(fom.begin(), fom.end(), 0.0);
    std::fill(wsum.begin(), wsum.end(), 0.0);
    for (std::size_t i = 0; i < N; ++i) {
      const std::int64_t b = bin[i];
      if (b < 1) continue;
      const std::size_t k = ix(b - 1);
      const double s = sig[k];
      wsum[k] += w[i];
      // For s = 0.5 and p = 1.5, z = 1.5/0.75 = 2, and the figure of merit is I1(2)/I0(2) = 0.698
      // for an acentric or tanh(1) = 0.762 for a centric reflection. The divisor is why s must
      // stay below 1.
      const double z = 2.0 * s * p[i] / (1.0 - s * s);
      const bool centric = w[i] == 1.0;
      const double m = centric ? std::tanh(z / 2.0) : xsim(z);
      fom[k] += m;
      num[k] -= w[i] * p[i] * m;
      // den gathers the part of the derivative that comes from m changing with sigma; the shared
      // factor (1 + a^2)/(1 - a^2)^2 is applied once per bin below. In the acentric case m/z tends
      // to 1/2 as z goes to 0, and that limit replaces the 0/0.
      if (centric) den[k] += (m * m - 1.0) * p[i] * p[i];
      else den[k] += 4.0 * p[i] * p[i] * ((m * m - 1.0) + (z >= 1e-5 ? m / z : 0.5));
    }
    delta = 0.0;
    ftotal = 0.0;
    for (std::int64_t b = 1; b <= nb; ++b) {
      const std::size_t k = ix(b - 1);
      if (sums[k].n <= 1e-10) continue;
      const double a = acc[k];
      const double dd = wsum[k] + (a * a + 1.0) * den[k] / ((1.0 - a * a) * (1.0 - a * a));
      // g is zero where sigma equals the weighted mean of p*m over the bin, and dd is its
      // derivative, so -g/dd is the Newton step.
      const double g = wsum[k] * a + num[k];
      // A zero derivative leaves the bin unchanged for this pass. The message has two forms
      // because 1/sqrt of an infinite edge cannot be printed as a number.
      if (dd == 0.0) {
        if (!infinite_edge(edge(b + 1))) {
          wrout(" Shift denominator is zero for bin between " + ff::F(1.0 / std::sqrt(edge(b)), 10, 4) + " and " +
                ff::F(1.0 / std::sqrt(edge(b + 1)), 10, 4) + " A.");
          wrndie(-5, "XSIGMAA", "Shift denominator is zero.");
        } else {
          wrout(" Shift denominator is zero for bin between " + ff::F(1.0 / std::sqrt(edge(b)), 10, 4) +
                " and  infinity A.");
        }
        continue;
      }
      const double shift = -g / dd, snew = a + shift;
      // The shift is counted before the reset test, so a bin that keeps being pushed past 1 also
      // keeps the loop from counting as converged.
      delta = std::max(delta, std::abs(shift));
      if (snew > 0.9999999999) {
        if (talk(10)) wrout(" Sigmaa=" + ff::F(snew, 10, 5) + " is >= 1.0: Reset to 0.999.");
        sig[k] = 0.999;
        continue;
      }
      sig[k] = acc[k] = snew;
      ftotal += fom[k];
      if (talk(10)) {
        std::string line = ff::F(1.0 / std::sqrt(edge(b)), 7, 2);
        line += infinite_edge(edge(b + 1)) ? std::string("-- infinity") : "--" + ff::F(1.0 / std::sqrt(edge(b + 1)), 5, 2);
        wrout(line + ff::F(a, 10, 5) + ff::F(shift, 10, 5) + ff::F(snew, 10, 5) + ff::F(fom[k] / sums[k].n, 10, 5));
      }
    }
    // The cap ends a refinement that does not settle; the test on delta that follows still reports
    // success if the tenth pass was small enough.
    if (iter >= 10) break;
  }
  // No reflection in any bin: a mean of 0 rather than 0/0.
  const double mean = binned > 0 ? ftotal / static_cast<double>(binned) : 0.0;
  if (delta < 1e-4) {
    wrout(" XSIGMAA: Refinement of SIGMAA has converged ");
    wrout("          Overall mean FOM is" + ff::F(mean, 10, 5));
    declar_string("STATUS", "COMPLETE");
  } else {
    wrout("          Overall mean FOM is" + ff::F(mean, 10, 5));
    wrndie(1, "XSIGMAA", "Refinement of SIGMAA has not converged.");
    declar_string("STATUS", "INCOMPLETE");
  }
  const auto table = [&](const char* title) {
    if (!talk(10)) return;
    wrout(title);
    for (std::int64_t b = 1; b <= nb; ++b) {
      const std::size_t k = ix(b - 1);
      if (sums[k].n <= 1e-10) continue;
      wrout(sig[k] <= 1e-10 ? ff::F(s2[k], 10, 6) + " infinity" : ff::F(s2[k], 10, 6) + ff::F(std::log(sig[k]), 10, 6));
    }
  };
  table(" Ln(SIGMAA) vs. S^2");
  bool first = true;
  for (std::int64_t b = 1; b <= nb; ++b) {
    const std::size_t k = ix(b - 1);
    // The test uses acc, which interpolation leaves alone, so a replaced value does not become a
    // support point for another bin. Empty bins hold 0 there and are ruled out as support too.
    if (sums[k].n <= 1e-10 || acc[k] > 0.02) continue;
    if (talk(10)) {
      if (first) {
        wrout(" XSIGMAA: one or more values of SIGMAA are close to zero.");
        wrout("          This is probably due to numerical instabilities.");
        wrout("          Values interpolated from curve should be more valid.");
      }
      wrout(" XSIGMAA: attempting to interpolate SIGMAA curve to replace");
      wrout("          value of " + ff::F(acc[k], 7, 4) + " for bin" + ff::I(b, 3));
    }
    first = false;
    std::int64_t lo = 0, hi = 0;
    for (std::int64_t c = b - 1; c >= 1 && lo == 0; --c)
      if (acc[ix(c - 1)] > 0.02) lo = c;
    for (std::int64_t c = b + 1; c <= nb && hi == 0; ++c)
      if (acc[ix(c - 1)] > 0.02) hi = c;
    // A support is needed on both sides; a weak bin at either end of the range keeps its refined
    // value.
    if (lo == 0 || hi == 0) {
      if (talk(10)) wrout(" Not possible to interpolate.");
      continue;
    }
    const std::size_t l = ix(lo - 1), h = ix(hi - 1);
    // Linear in mean s^2. With supports 0.4 at 0.09 and 0.8 at 0.01, a bin at 0.05 gets 0.4 +
    // 0.4*(-0.04)/(-0.08) = 0.6.
    sig[k] = acc[l] + (acc[h] - acc[l]) * (s2[k] - s2[l]) / (s2[h] - s2[l]);
    if (talk(10))
      wrout(" XSIGMAA: Interpolate between bins" + ff::I(lo, 6) + " and" + ff::I(hi, 6) + " to get new SIGMAA value of " +
            ff::F(sig[k], 7, 4));
  }
  for (std::size_t i = 0; i < N; ++i) xv[i] = bin[i] > 0 ? Cx{sig[ix(bin[i] - 1)], 0.0} : Cx{};
  table(" Final Ln(SIGMAA) vs. S^2");
}

// Two operands become one: the level drops first, so the first argument sits at the new level,
// where the result overwrites it, and the second one above it. The drop comes before the test for
// an empty list so that the stack depth is right in that case too.
void xdosigma(XdoEval& e) {
  --e.st.level;
  const auto n = static_cast<std::int64_t>(e.list.size());
  if (n < 1) return;
  const Bins b = current_bins();
  HeapArray<double> work(7 * b.n);
  HeapArray<std::int64_t> bin(n);
  xdosigma2(e.st.v(e.st.level), e.st.v(e.st.level + 1), e.list, e.view, b, bin.span(), work.span(), e.stop);
}

// ---- SIGACV ----

namespace {

// What the minimiser's function finds beside (n, x, f, g).
struct SigmaCvShared {
  // The spans refer to arrays owned by the running xdosigmacv2 call and are valid only while it
  // lasts. best receives the sigma vector with the lowest target seen, and best_eval the number of
  // that evaluation.
  std::int64_t n = 0, counter = 0, best_eval = 0;
  std::span<const double> x, y, abscissa, count;
  std::span<const std::int64_t> refl, bin, type, usable;
  std::span<double> best;
  double weight = 0.0, weight_sigma = 0.0, best_value = 1e10;
};

// A single shared instance, because the minimiser's callback has no argument through which to pass
// it. Two refinements therefore cannot run at the same time.
SigmaCvShared& xsig() {
  static SigmaCvShared s;
  return s;
}

// The bounds keep 1 - s^2 at 0.001999 or more, so the divisions and the logarithm in the target
// stay finite.
constexpr double kLower = 0.001, kUpper = 0.999;

// The minus log likelihood of the bins' sigmaA with the line restraint, and
// its gradient split into the likelihood and restraint parts; sigma is
// clamped and the empty bins filled in place.
void xsfunc2(SigmaCvShared& c, std::span<double> gl, std::span<double> gr, std::span<double> sigma, double& f,
             std::span<double> g) {
  const auto nb = static_cast<std::int64_t>(sigma.size());
  // The clamp acts on the minimiser's own vector, so what it holds after a call is the point that
  // was really evaluated.
  for (double& s : sigma) s = std::clamp(s, kLower, kUpper);
  std::fill(gl.begin(), gl.end(), 0.0);
  std::fill(gr.begin(), gr.end(), 0.0);
  double emll = 0.0, eline = 0.0, fomsum = 0.0;
  for (std::size_t i = 0; i < c.bin.size(); ++i) {
    const std::int64_t b = c.bin[i];
    if (b < 1) continue;
    const double s = sigma[ix(b - 1)], e = c.x[i], cc = c.y[i];
    const double j = 1.0 - s * s, z = 2.0 * s * e * cc / j;
    const bool acentric = c.type[ix(c.refl[i] - 1)] >= 1;
    const double w = acentric ? 2.0 : 1.0;
    // The normalising and quadratic terms of the likelihood, halved for centric reflections; the
    // ln I0 or ln cosh term is subtracted below through forms that do not overflow.
    emll += 0.5 * w * (std::log(j) + (e * e + s * s * cc * cc) / j);
    double m = 0.0;
    if (acentric) {
      emll -= logi0(z);
      m = xsim(z);
    } else {
      emll -= logch(z / 2.0);
      m = std::tanh(z / 2.0);
    }
    fomsum += m;
    // Derivative of this reflection's target term with respect to s. The factor w covers both
    // kinds, since dz/ds = 2*e*cc*(1 + s^2)/j^2 and the centric term uses z/2.
    gl[ix(b - 1)] += w * (s * (e * e - 1.0 + cc * cc + s * s) - e * cc * (1.0 + s * s) * m) / (j * j);
  }
  for (std::int64_t F = 1; F <= nb; ++F) {
    std::int64_t G = 0, H = 0;
    naybrs(c.usable, F, G, H);
    if (G == 0 || H == 0) continue;  // checked before the refinement: only under ABORT=OFF
    const auto a = [&](std::int64_t k) { return c.abscissa[ix(k - 1)]; };
    const auto sg = [&](std::int64_t k) -> double& { return sigma[ix(k - 1)]; };
    // t is the share of G in the line's value at F, 1 - t that of H. With abscissas G = 0.03, F =
    // 0.02 and H = 0.01, t = (-0.01)/(-0.02) = 0.5.
    double t = (a(H) - a(F)) / (a(H) - a(G));
    // For F before both supports the line is an extrapolation. When it would rise beyond the
    // nearer value it is held flat: with G = 0.5, H = 0.4 and equal spacing, t = 2 would predict
    // 0.6, and t = 1 gives 0.5.
    if (F < G && F < H && sg(G) > sg(H)) t = 1.0;
    const double pred = std::clamp(sg(G) * t + sg(H) * (1.0 - t), kLower, kUpper);
    double d = 0.0;
    // A bin without reflections has no likelihood term, so it simply takes the predicted value; d
    // stays 0 and it adds nothing to the restraint.
    if (c.count[ix(F - 1)] == 0.0) sg(F) = pred;
    else d = sg(F) - pred;
    // The product is positive when both supports lie on the same side of F, and such an
    // extrapolated prediction is restrained with a quarter of the weight.
    const double om = (G - F) * (H - F) > 0 ? c.weight / 4.0 : c.weight;
    eline += om * d * d;
    // d depends on three bins, as sigma(F) - t*sigma(G) - (1 - t)*sigma(H), so the derivative of
    // om*d^2 goes to all three. Leaving out the shares of G and H would make the gradient disagree
    // with the target.
    gr[ix(F - 1)] += 2.0 * om * d;
    gr[ix(G - 1)] -= 2.0 * t * om * d;
    gr[ix(H - 1)] -= 2.0 * (1.0 - t) * om * d;
  }
  f = emll + eline;
  double gg = 0.0;
  for (std::int64_t b = 0; b < nb; ++b) {
    double v = gl[ix(b)] + gr[ix(b)];
    // At a bound, the gradient component whose descent would lead further outside is set to 0; a
    // component pointing back inside is kept.
    if (sigma[ix(b)] >= kUpper) v = std::max(v, 0.0);
    else if (sigma[ix(b)] <= kLower) v = std::min(v, 0.0);
    g[ix(b)] = v;
    gg += v * v;
  }
  const std::int64_t k = ++c.counter;
  // The best point is recorded here at evaluation time, since the minimiser may end on a worse
  // one.
  if (f < c.best_value) {
    c.best_value = f;
    c.best_eval = k;
    std::copy(sigma.begin(), sigma.end(), c.best.begin());
  }
  if (talk(10) && k >= 1) {
    wrout(" Cycle=" + ff::I(k, 4) + " Target=" + ff::F(f, 12, 4) + " E(grad)=" +
          ff::F(std::sqrt(gg / static_cast<double>(nb)), 12, 4) + " <FOM>=" +
          ff::F(fomsum / static_cast<double>(c.n), 8, 5));
    wrout("            E(MLL)=" + ff::F(emll, 12, 4) + " E(Line)=" + ff::F(eline, 12, 4));
  }
}

void xsfunc(std::int64_t n, std::span<double> x, double& f, std::span<double> g) {
  HeapArray<double> gl(n), gr(n);
  xsfunc2(xsig(), gl.span(), gr.span(), x.first(ix(n)), f, g);
}

}  // namespace

// Replaces xv by the sigmaA of each reflection's bin, minimising the likelihood of all bins
// together with a restraint that ties each one to the line through its neighbours. weight_sigma is
// the restraint's weight, 1/sigma^2, and 0 switches it off. On failure stop is set and xv is
// unchanged.
void xdosigmacv2(std::span<Cx> xv, std::span<const Cx> yv, std::span<const std::int64_t> list, const ReflView& view,
                 const Bins& bins, double weight_sigma, bool& stop) {
  const std::int64_t nb = bins.n;
  const std::size_t N = list.size();
  SigmaCvShared& c = xsig();
  // A fresh object clears the counters, the best value and the spans left by a previous run.
  c = SigmaCvShared{};
  c.n = static_cast<std::int64_t>(N);
  c.weight_sigma = weight_sigma;
  c.type = view.type;
  if (talk(10)) resolution_line(" XSIGMACV: using ", bins);
  HeapArray<std::int64_t> bin(c.n), refl(c.n), usable(nb);
  HeapArray<double> x(c.n), y(c.n), count(nb), abscissa(nb), start(nb), sigma(nb), best(nb), grad(nb),
      work(6 * nb), gl(nb), gr(nb);
  for (auto* a : {&x, &y, &count, &abscissa, &start, &sigma, &best, &grad, &gl, &gr}) {
    std::span<double> s = a->span();
    std::fill(s.begin(), s.end(), 0.0);
  }
  std::fill(refl.span().begin(), refl.span().end(), 0);
  std::fill(usable.span().begin(), usable.span().end(), 0);
  const auto fail = [&] {
    declar_string("STATUS", "INCOMPLETE");
    stop = true;
  };
  if (!xdobinpp(list, view, bins, bin.span())) return fail();
  std::vector<SquareSums> sums(ix(nb));
  std::vector<double> s2(ix(nb), 0.0);
  SquareSums all;
  for (std::size_t i = 0; i < N; ++i) {
    const std::int64_t b = bin.span()[i];
    if (b < 1) continue;
    const auto r = ix(list[i] - 1);
    x.span()[i] = xv[i].real();
    y.span()[i] = yv[i].real();
    refl.span()[i] = list[i];
    s2[ix(b - 1)] += xrssq(view.h[r], view.k[r], view.l[r], view.frac);
    const double x2 = x.span()[i] * x.span()[i], y2 = y.span()[i] * y.span()[i];
    sums[ix(b - 1)].add(x2, y2);
    all.add(x2, y2);
  }
  for (std::int64_t b = 1; b <= nb; ++b) {
    const std::size_t k = ix(b - 1);
    const SquareSums& t = sums[k];
    count.span()[k] = t.n;
    // With three reflections or fewer the correlation is not used: start stays 0, the bin is not
    // usable as a support, and its abscissa comes from the shell edges. Edges 0.04 and 0.08 give
    // 0.12*0.125 = 0.015, the middle of the shell over 4, on the same scale as the mean s^2/4 of
    // the other branch.
    if (t.n <= 3.0) {
      abscissa.span()[k] = (bins.shell[k] + bins.shell[k + 1]) * 0.125;
    } else {
      start.span()[k] = t.start();
      abscissa.span()[k] = s2[k] / (4.0 * t.n);
    }
    // A bin with enough reflections but no positive correlation is also left out as a support.
    if (start.span()[k] > 0.0) usable.span()[k] = LOGICAL_TRUE;
  }
  if (talk(10)) wrout(" XSIGMAACV: overall correlation between squared arguments: " + ff::F(all.correlation(), 10, 5));
  // Every bin must have its two neighbours, here and in every evaluation.
  for (std::int64_t b = 1; b <= nb; ++b)
    if (!has_neighbours(usable.span(), b)) {
      std::int64_t j1 = 0, j2 = 0;
      naybrs(usable.span(), b, j1, j2);  // its report and error
      return fail();
    }
  const std::span<double> v = start.span(), sg = sigma.span(), A = abscissa.span();
  for (std::int64_t b = 1; b <= nb; ++b) {
    const std::size_t k = ix(b - 1);
    if (usable.span()[k] & 1) {
      sg[k] = v[k];
      continue;
    }
    // Bins without a usable start take theirs from the line through two usable ones, by the same
    // rule as in xsfunc2, including the flat end. The values come from v, not sg, so the order of
    // the bins does not matter.
    std::int64_t j1 = 0, j2 = 0;
    naybrs(usable.span(), b, j1, j2);
    const std::size_t p = ix(j1 - 1), q = ix(j2 - 1);
    double t = (A[q] - A[k]) / (A[q] - A[p]);
    if (b < j1 && b < j2 && v[p] > v[q]) t = 1.0;
    sg[k] = std::clamp(v[p] * t + v[q] * (1.0 - t), 0.0, 0.999);
  }
  c.x = x.span(), c.y = y.span(), c.abscissa = A, c.count = count.span();
  c.refl = refl.span(), c.bin = bin.span(), c.usable = usable.span(), c.best = best.span();
  // The weight step.
  double f = 0.0;
  c.weight = 1.0;
  c.best_value = 1e10;
  // From -1 the next evaluation counts as 0 and prints no cycle line, and the minimiser's first
  // one becomes cycle 1. The call below also clamps sg and fills its empty bins.
  c.counter = -1;
  xsfunc2(c, gl.span(), gr.span(), sg, f, grad.span());
  c.weight = c.weight_sigma;
  wrout(" XSIGMAACV: Overall sigma for line restraint is " + ff::F(std::sqrt(1.0 / c.weight), 16, 8));
  if (talk(14)) {
    for (std::int64_t b = 1; b <= nb; ++b) {
      const std::size_t k = ix(b - 1);
      // Compares the analytic gradient with a central difference for one bin at a time: the value
      // goes up by 1e-5, down by 2e-5 and back up by 1e-5. The third evaluation, at the restored
      // point, is the one whose gradient is printed.
      double fp = 0.0, fm = 0.0, f0 = 0.0;
      c.counter = -1;
      sg[k] += 1e-5;
      xsfunc2(c, gl.span(), gr.span(), sg, fp, grad.span());
      c.counter = -1;
      sg[k] -= 2e-5;
      xsfunc2(c, gl.span(), gr.span(), sg, fm, grad.span());
      c.counter = -1;
      sg[k] += 1e-5;
      xsfunc2(c, gl.span(), gr.span(), sg, f0, grad.span());
      wrout(" XSDBG: Bin # " + ff::I(b, 6) + " analyt.=" + ff::F(grad.span()[k], 12, 5) + " finite=" +
            ff::F((fp - fm) / 2e-5, 12, 5));
    }
  }
  // The evaluations above used another weight or shifted values, and one of them could otherwise
  // stand as the best point of the refinement.
  c.best_value = 1e10;
  c.best_eval = 0;
  const std::string dashes = " " + std::string(62, '-');
  if (talk(10)) {
    wrout(dashes);
    wrout(" Starting cross-validated SIGMAA refinement");
    wrout(dashes);
  }
  const std::int64_t code = zxcgr(xsfunc, nb, 0.001, 50, 0.1, sg, grad.span(), f, work.span());
  // The result is the lowest point met, not the place where the minimiser stopped.
  std::copy(c.best.begin(), c.best.end(), sg.begin());
  if (talk(10)) {
    wrout(dashes);
    wrout(" XDOSIGMACV: using the parameters (at cycle " + ff::I(c.best_eval, 6) + ") which produce the minimum target. ");
  }
  const auto not_converged = [] { wrndie(1, "XSIGMAACV", "Refinement of SIGMAA has not converged."); };
  switch (code) {
    case cgcode::CONVERGED:
      wrout(" XSIGMAACV: gradient converged");
      wrout(" XSIGMAACV: Refinement of SIGMAA has converged ");
      break;
    case cgcode::LINE_SEARCH:
      wrout(" XSIGMAACV: Line search terminated");
      not_converged();
      break;
    case cgcode::UPHILL:
      wrout(" %XSIGMAACV-ERR: Search Direction Uphill");
      not_converged();
      break;
    // Running out of steps is reported without a warning, though STATUS is still INCOMPLETE, as
    // for the other ends except convergence.
    case cgcode::CALL_LIMIT:
      wrout(" XSIGMAACV: step limit reached");
      wrout(" XSIGMAACV: Refinement of SIGMAA has finished ");
      break;
    case cgcode::NO_REDUCTION:
      wrout(" %XSIGMAACV-ERR: Failure to reduce MLL");
      not_converged();
      break;
    default: not_converged();
  }
  declar_string("STATUS", code == cgcode::CONVERGED ? "COMPLETE" : "INCOMPLETE");
  double fomsum = 0.0;
  std::int64_t binned = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::int64_t b = bin.span()[i];
    if (b < 1) continue;
    const double s = sg[ix(b - 1)];
    const double z = 2.0 * s * x.span()[i] * y.span()[i] / (1.0 - s * s);
    fomsum += view.type[ix(list[i] - 1)] >= 1 ? xsim(z) : std::tanh(z / 2.0);
    ++binned;
  }
  wrout("            Overall mean FOM is" + ff::F(binned > 0 ? fomsum / static_cast<double>(binned) : 0.0, 10, 5));
  for (std::size_t i = 0; i < N; ++i) {
    const std::int64_t b = bin.span()[i];
    xv[i] = b > 0 ? Cx{sg[ix(b - 1)], 0.0} : Cx{};
  }
  if (talk(10)) {
    wrout(std::string(" Sigmaa refined:  ") + (c.weight > 0.0 ? "restrained minus log likelihood= " : "minus log likelihood= ") +
          ff::F(f, 12, 4));
    wrout(" ========================");
    wrout(" Final Ln(SIGMAA) vs. S^2");
    for (std::int64_t b = 1; b <= nb; ++b)
      if (count.span()[ix(b - 1)] > 1e-10) wrout(ff::F(A[ix(b - 1)], 10, 6) + ff::F(std::log(sg[ix(b - 1)]), 10, 6));
  }
}

void xdosigmacv(XdoEval& e) {
  const double sigm = e.program(e.pos).RPNCONST[0].real();
  // The constant is the restraint's standard deviation: 0.05 gives a weight of 400, while a value
  // near 0 turns the restraint off instead of making it infinitely stiff.
  const double weight = std::abs(sigm) < 1e-10 ? 0.0 : 1.0 / (sigm * sigm);
  --e.st.level;
  if (e.list.empty()) return;
  xdosigmacv2(e.st.v(e.st.level), e.st.v(e.st.level + 1), e.list, e.view, current_bins(), weight, e.stop);
}

namespace {

// The argument whose xsim is y, by bisection on 0..1000.
double xsim_inverse(double y, double ymax) {
  // xsim rises towards 1 without reaching it, so values at or above xsim(1000) have no root in the
  // interval and are cut to 1000; zero and negative values give 0.
  if (y >= ymax) return 1000.0;
  if (y <= 0.0) return 0.0;
  double lo = 0.0, flo = 0.0, hi = 1000.0, fhi = ymax;
  // A NaN passes both tests above; the cap ends its bisection.
  for (int step = 0; step < 200; ++step) {
    // xsim increases with its argument, so lo and hi keep enclosing the root, with flo and fhi
    // their function values. The bracket is updated before the tolerance test, and the line
    // through its ends refines the last midpoint; y = 0.5 ends near 1.16.
    const double m = 0.5 * (lo + hi), fm = xsim(m);
    if (fm < y) {
      lo = m;
      flo = fm;
    } else {
      hi = m;
      fhi = fm;
    }
    if (std::abs(fm - y) <= 1e-6) break;
  }
  return lo + (hi - lo) * (y - flo) / (fhi - flo);
}

// An element-wise Bessel function of the evaluator: the top level's real
// parts in, real values out.
template <class F>
void bessel_elements(XdoEval& e, F f) {
  // Works in place on the top level, so the stack depth does not change; an imaginary part is
  // dropped.
  for (std::complex<double>& z : e.st.v(e.st.level)) z = {f(z.real()), 0.0};
}

// The flag exists so that its initialiser runs at program start and enters the routines by name;
// nothing else calls them directly. The registry must therefore be usable during static
// initialisation.
const bool registered = [] {
  register_xdo_routine("SIGA", xdosigma);
  register_xdo_routine("SIGACV", xdosigmacv);
  register_xdo_routine("I0", [](XdoEval& e) { bessel_elements(e, bessel_i0); });
  register_xdo_routine("I1", [](XdoEval& e) { bessel_elements(e, bessel_i1); });
  register_xdo_routine("I1OVERI0", [](XdoEval& e) { bessel_elements(e, [](double x) { return xsim(x); }); });
  register_xdo_routine("I1OVERI0INV", [](XdoEval& e) {
    // The upper limit is the same for all elements, so it is computed once before the loop.
    const double ymax = xsim(1000.0);
    bessel_elements(e, [ymax](double y) { return xsim_inverse(y, ymax); });
  });
  return true;
}();
}  // namespace

}  // namespace zeb
