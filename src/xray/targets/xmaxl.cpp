// Maximum-likelihood targets of the reflection expression language: amplitudes (MLF, DMLF, MLFF, MLVF), intensities (MLI, DMLI), the phased likelihood MLHL/DMLHL, and the special functions they rest on.
#include "xray/targets/xmaxl.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "interpreter/zeb.hpp"
#include "services/constants.hpp"
#include "services/report.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/scaling/xsigmaa.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

// Reflection numbers in the lists count from 1, arrays from 0, so reflection 1 gives index 0. A
// number of 0 would wrap round to a huge unsigned index, so r has to be at least 1.
std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }

}  // namespace

// ---- Chebyshev series ----

ChebyshevTables& cheb_tables() {
  // One set of tables for the whole process, built on first use. cheini writes it and cheb_series
  // reads it, so cheini must run first.
  static ChebyshevTables t;
  return t;
}

namespace {

// One confluent hypergeometric function M(a; b; z) to tabulate. limit is the negative end of its
// range and terms is how many coefficients cheval sums.
struct SeriesSpec {
  double a, b, limit;
  std::int64_t terms;
};
// Row k - 1 belongs to series k of cheb_series. The limits tie in with the switch points of the
// callers: amplitude_ml leaves series 1 and 2 at 45, series 3 at 30 and series 4 at 35, and cnarg
// leaves 5 to 8 at 35. Raising a switch point without the limit here would send cheval out of
// range.
constexpr SeriesSpec kSeries[8] = {
    {-0.5, 1.0, -45.0, 36},  {0.5, 2.0, -45.0, 37},  {-0.5, 0.5, -30.0, 33}, {0.5, 1.5, -35.0, 35},
    {0.25, 0.5, -35.0, 36},  {-0.25, 0.5, -35.0, 36}, {0.75, 1.5, -35.0, 36}, {0.25, 1.5, -35.0, 36},
};
// Storage stride as well as length: cheini and cheb_series both place series s at 8 + 50 * s, so
// those literals have to change together with this value.
constexpr std::int64_t kCoefficients = 50;

}  // namespace

// Backward recurrence for the Chebyshev coefficients of M(a; b; z) for z between 0 and L. It
// starts from an arbitrary tiny value at the top and works down, the stable direction; the unknown
// scale is removed at the end by normalising.
void checof(double a, double b, double L, std::int64_t n, std::span<double> c) {
  // C(n) and C(n + 1) are zero beyond the array.
  const auto at = [&](std::int64_t k) { return k < n ? c[static_cast<std::size_t>(k)] : 0.0; };
  const double q = 4.0 / L;
  for (std::int64_t k = 0; k < n; ++k) c[static_cast<std::size_t>(k)] = 0.0;
  c[static_cast<std::size_t>(n - 1)] = 1e-20;
  for (std::int64_t k = n - 2; k >= 0; --k) {
    const double kk = static_cast<double>(k);
    c[static_cast<std::size_t>(k)] =
        ((kk + 1.0) / (kk + a)) * (((kk + 3.0 - b) * q + (kk + a) / (kk + 1.0)) * at(k + 2) +
                                   ((kk + b) * q - (kk + 3.0 - a) / (kk + 2.0)) * at(k + 1) +
                                   ((kk + 3.0 - a) / (kk + 2.0)) * at(k + 3));
  }
  // The constant term of the series carries half weight. It is halved before the normalising sum
  // because cheval later adds c[0] in full.
  c[0] *= 0.5;
  double s = 0.0;
  // At z = 0 the k-th shifted Chebyshev polynomial is +1 or -1 in turn, so this alternating sum is
  // the unscaled value there. Dividing by it enforces M(a; b; 0) = 1 and cancels the 1e-20 start
  // value.
  for (std::int64_t k = 0; k < n; ++k) s += (k % 2 == 0 ? 1.0 : -1.0) * c[static_cast<std::size_t>(k)];
  for (std::int64_t k = 0; k < n; ++k) c[static_cast<std::size_t>(k)] /= s;
}

// Clenshaw summation of the first n coefficients for z between 0 and w. The range maps to y = -2
// .. 2, twice the usual Chebyshev argument: z = 0 gives y = -2, where the terms alternate in sign
// and the sum comes to about 1.
double cheval(std::int64_t n, double w, std::span<const double> c, double z) {
  const double u = z / w;
  if (u > 1.0 || u < 0.0) wrndie(-5, "CHEVAL", "argument out of range");
  const double y = 2.0 * (2.0 * u - 1.0);
  double b1 = 0.0, b2 = 0.0;
  for (std::int64_t k = n - 1; k >= 1; --k) {
    const double b0 = y * b1 - b2 + c[static_cast<std::size_t>(k)];
    b2 = b1;
    b1 = b0;
  }
  const double b0 = y * b1 - b2 + c[0];
  // The loop treats every term alike; taking off half of y * b1 corrects for the constant term,
  // giving c[0] + y * b1 / 2 - b2.
  return b0 - 0.5 * y * b1;
}

void cheini() {
  ChebyshevTables& t = cheb_tables();
  for (std::size_t s = 0; s < 8; ++s) {
    t.rche[s] = kSeries[s].limit;
    t.iche[s] = kSeries[s].terms;
    // All 50 coefficients are computed although at most 37 are summed later, so the start-up error
    // of the recurrence has died out in those that are used. Series 5, for example, fills
    // rche[208] to rche[257].
    checof(kSeries[s].a, kSeries[s].b, kSeries[s].limit, kCoefficients,
           std::span<double>(t.rche).subspan(8 + 50 * s, 50));
  }
}

// k runs from 1 to 8. The stored limit is negative and is negated to a positive width, so a
// positive z returns the function at -z: cheb_series(1, x) is M(-1/2; 1; -x).
double cheb_series(int k, double z) {
  const ChebyshevTables& t = cheb_tables();
  const auto s = static_cast<std::size_t>(k - 1);
  return cheval(t.iche[s], -t.rche[s], std::span<const double>(t.rche).subspan(8 + 50 * s, 50), z);
}

namespace {
const RoutineRegistrar cheini_routine("cheini", [] { cheini(); });
}

// ---- Special functions ----

namespace {
constexpr double kGamma14 = 3.625609908221908, kGamma12 = 1.772453850905516, kGamma34 = 1.225416702465177;
}

// Gamma function for positive multiples of a quarter, by Gamma(x) = (x - 1) Gamma(x - 1) down to
// the range 0 to 1. For x = 2.5 the factors are 1.5 and 0.5, leaving 0.75 * Gamma(0.5) = 1.3293.
double mdgamm(double x) {
  double r = 1.0;
  int reductions = 0;
  while (x > 1.0) {
    if (reductions == 100) {
      wrndie(-5, "MDGAMM", "argument out of range");
      return 0.0;
    }
    r *= x - 1.0;
    x -= 1.0;
    ++reductions;
  }
  // Exact comparison works here because quarters have exact binary values and subtracting 1 from
  // them introduces no rounding. Other fractions end in the error below.
  if (x == 0.25) return r * kGamma14;
  if (x == 0.5) return r * kGamma12;
  if (x == 0.75) return r * kGamma34;
  if (x == 1.0) return r;
  wrndie(-5, "MDGAMM", "argument out of range");
  return 0.0;
}

namespace {
// In the A, C and P tables the last entry is the leading numerator coefficient: derfc starts its
// nested product with it and then walks the others from index 0. Reordering a table breaks that.
constexpr double kErfA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                             3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double kErfB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                             2.84423683343917062e03};
constexpr double kErfC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                             2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                             2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kErfD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                             1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                             3.43936767414372164e03, 1.23033935480374942e03};
constexpr double kErfP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                             1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kErfQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                             6.05183413124413191e-2, 2.33520497626869185e-3};

// exp(-y^2) with y split at a sixteenth, so the exponential keeps its accuracy.
double split_gauss(double y) {
  // ysq has few enough bits that its square is exact, and the rest follows from the difference of
  // squares. For y = 1.3, ysq = 1.25 and del = 0.05 * 2.55 = 0.1275, and 1.5625 + 0.1275 = 1.69.
  const double ysq = std::trunc(y * 16.0) / 16.0;
  const double del = (y - ysq) * (y + ysq);
  return std::exp(-ysq * ysq) * std::exp(-del);
}
}  // namespace

// Complementary error function by three rational approximations chosen on |x|. The two outer
// ranges compute the value for |x| and reflect at the end; from 26.543 on r stays 0, as the result
// is too small to represent normally.
double derfc(double x) {
  const double y = std::abs(x);
  if (y <= 0.46875) {
    // Squaring a tiny y could underflow; taking 0 instead loses nothing, since the result is then
    // 1 to within rounding.
    const double ysq = y > 1.11e-16 ? y * y : 0.0;
    double num = kErfA[4] * ysq, den = ysq;
    for (int i = 0; i < 3; ++i) {
      num = (num + kErfA[i]) * ysq;
      den = (den + kErfB[i]) * ysq;
    }
    // This range uses the signed x directly, so it returns before the reflection erfc(-x) = 2 -
    // erfc(x) in the last line, which must not be applied twice.
    return 1.0 - x * (num + kErfA[3]) / (den + kErfB[3]);
  }
  double r = 0.0;
  if (y <= 4.0) {
    double num = kErfC[8] * y, den = y;
    for (int i = 0; i < 7; ++i) {
      num = (num + kErfC[i]) * y;
      den = (den + kErfD[i]) * y;
    }
    r = split_gauss(y) * (num + kErfC[7]) / (den + kErfD[7]);
  } else if (y < 26.543) {
    const double rr = 1.0 / (y * y);
    double num = kErfP[5] * rr, den = rr;
    for (int i = 0; i < 4; ++i) {
      num = (num + kErfP[i]) * rr;
      den = (den + kErfQ[i]) * rr;
    }
    const double p = rr * (num + kErfP[4]) / (den + kErfQ[4]);
    r = split_gauss(y) * (0.5641895835477563 - p) / y;
  }
  return x < 0.0 ? 2.0 - r : r;
}


// Ratio of the modified Bessel functions I1(x) / I0(x), an odd function that tends to 1 for large
// x. It is worked out on |x| and the sign put back last.
double similar(double x) {
  const double ax = std::abs(x);
  double r = 0.0;
  if (ax < 20.0) {
    // Power series in x^2 / 4: s0 is I0 and s1 is 2 I1 / x. For x = 1 they reach 1.2661 and
    // 1.1303, giving 1.1303 / 2.5321 = 0.4464.
    const double t = 0.25 * ax * ax;
    double a0 = 1.0, a1 = 1.0, s0 = 1.0, s1 = 1.0;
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
      // Large-argument expansion, where the exponential factor common to I0 and I1 cancels in the
      // ratio and so cannot overflow. From 20 upwards the terms fall below 1e-15 before this
      // divergent series begins to grow again.
      d *= (2.0 * k - 1.0) * (2.0 * k - 1.0) / (8.0 * k * ax);
      s0 += d;
      s1 += (2.0 / (1.0 - 2.0 * k) - 1.0) * d;
      if (std::abs(d) < 1e-15) break;
    }
    r = s1 / s0;
  }
  return x < 0.0 ? -r : r;
}

// Large-|z| form of M(a; b; z) for negative z; only |z| enters, so a positive z would get the
// value for -z. Both b and b - a must be arguments mdgamm accepts, as they are for the four calls
// in cnarg.
double mfunc(double a, double b, double z) {
  const double az = std::abs(z);
  double s = 1.0, t = 1.0, smallest = 250000.0;
  for (int k = 1; k <= 100; ++k) {
    t *= (a - 1.0 + k) * (a - b + k) / (k * az);
    // The expansion is asymptotic: its terms shrink and then grow. The sum stops at the first term
    // larger than its predecessors and leaves that term out.
    if (std::abs(t) > smallest) break;
    smallest = std::abs(t);
    s += t;
    if (std::abs(t) < 1e-15) break;
  }
  return mdgamm(b) / mdgamm(b - a) * std::pow(az, -a) * s;
}

// Large-a expansion of the parabolic cylinder function, scaled so that it equals the confluent
// function U(a/2 + 1/4, 1/2, x^2/2). That scaling makes it interchangeable with chus: chu(250.5,
// x) is chus(125.5, 0.5, x^2/2). It is called here only with a from 249 to 250.5.
double chu(double a, double x) {
  const double c = x / 2.0, e = -c * c, f = 2.0 * c * e / 3.0, g = 2.0 * e * e;
  const double h = (g / 5.0 - 1.0) * c, l = (3.0 * g / 7.0 - 8.0) * f, m = (8.0 * g / 3.0 - 9.0) * e;
  const double c7 = c * (9.5 - (13.0 - 2.5 * g / 9.0) * g), r = (4.0 * g - 42.0) * g;
  const double o = ((21.0 * g / 22.0 - 90.0) * g + 287.5) * f;
  const double t = a / 2.0 + 0.75, v = 0.5 / std::sqrt(a);
  const double v2 = v * v, v3 = v2 * v, v4 = v3 * v, v5 = v4 * v, v6 = v5 * v, v7 = v6 * v, v8 = v7 * v, v9 = v8 * v;
  const double lt = std::log(t);
  // Everything is gathered in one exponent, because the gamma function of t alone would come close
  // to or pass the range of a double for such a. The loop below supplies its Stirling correction
  // in powers of 1/t.
  const double expo = (x / 4.0 - std::sqrt(a)) * x + f * v + e * v2 + h * v3 + g * v4 + l * v5 + m * v6 + c7 * v7 +
                      r * v8 + o * v9 + 0.5 * lt - (lt - 1.0) * t;
  constexpr double kStirling[8] = {0.08333333333333333,  0.003472222222222222, -0.002681327160493827,
                                   -0.000229472093621399, 0.000784039221720666, 6.9728137583659e-05,
                                   -0.000592166437353694, -5.1717909082606e-05};
  double st = 1.0, tp = 1.0;
  for (double ck : kStirling) {
    tp /= t;
    st += ck * tp;
  }
  return std::exp(expo) / (std::sqrt(2.0) * st);
}

namespace {

// One step of the forward recurrence of uabx.
struct UabxForward {
  double a0, u, x;
  double v, e, b = 0.0, d = 1.0, f = 1.0, g = 0.0, ratio = 0.0, t = 0.0;
  std::int64_t i = 0;
  bool weighted = false;
};

// Moves the index i on by one. b and d hold the previous and the current value of the three-term
// recurrence, so they are shifted only after g has used both; ratio feeds the stopping test in
// uabx.
void recursion(UabxForward& s, double c) {
  ++s.i;
  s.f = s.f * c / s.v;
  s.g = (s.e * s.d - s.b * c) / s.v;
  if (s.weighted) s.t *= s.u / static_cast<double>(s.i) + 1.0;
  s.ratio = s.f / s.g;
  s.e += 2.0;
  s.v += 1.0;
  s.b = s.d;
  s.d = s.g;
}

}  // namespace

// Confluent function U(a, 1/2, x), left in u[0]. A forward pass finds how far out to start, a
// backward pass computes values up to a common factor, and lf supplies that factor. The argument a
// is overwritten with its reduced value.
void uabx(double& a, double b, double x, std::int64_t& n, std::span<double> u) {
  assert(n == 0 && b == 0.5 && a > 0.0);
  double m = std::floor(a);
  // Keeps the reduced a0 above 0 and at most 1: a = 3.5 gives m = 3 and a0 = 0.5, while a = 3
  // gives m = 2 and a0 = 1.
  if (m == a) m -= 1.0;
  const double a0 = a - m;
  a = a0;
  const auto mi = static_cast<std::int64_t>(m);
  const double uu = a0 - b;
  const bool weighted = a0 != b;
  // aparg and cparg reach this routine only for a limit above 4, so x = a * a / 2 is above 8 and
  // the condition holds for them.
  assert(!weighted || x > 6.5);
  const double r1 = weighted ? 0.0 : 1.0, r2 = weighted ? 0.0 : b;
  UabxForward s{a0, uu, x, uu + 2.0, a0 + uu + 2.0 + x};
  s.t = weighted ? 1.0 : 0.0;
  s.weighted = weighted;
  // Takes the index past mi, so the backward pass below is sure to visit l = mi and record the
  // wanted value there.
  for (int step = 0; step < 501 && s.i <= n + mi; ++step) recursion(s, a0);
  const double d1 = s.d, b1 = s.b, f1 = s.f;
  for (int step = 0; step < 501; ++step) {
    const double ii = static_cast<double>(s.i);
    if (s.ratio * (d1 * b1 / f1 / s.b + (a0 / ii + 2.0) * s.t) < 1e-15) break;
    recursion(s, a0 + ii);
  }
  const std::int64_t big = s.i;
  const double nn = static_cast<double>(big);
  // The backward pass starts from h = 1, an arbitrary scale. h follows the function and kk its
  // derivative, both off by the same factor.
  double h = 1.0, kk = -2.0 * nn / (std::sqrt((4.0 * nn + x) * x) + x), sum = 0.0, t = s.t;
  const double j = x + uu + 1.0;
  double recorded = 0.0;
  for (std::int64_t l = big - 1; l >= 1; --l) {
    const double ll = static_cast<double>(l);
    if (weighted) {
      sum += h * t;
      // Undoes one factor 1 + uu / i that recursion multiplied in, so the weight t steps back in
      // line with l.
      t = t * (ll + 1.0) / (uu + 1.0 + ll);
    }
    const double mm = ((j + ll) * h - x * kk) / (ll + a0);
    kk -= h;
    if (l >= mi && l <= n + mi) recorded = mm;
    h = mm;
  }
  const double jp = j * h - x * kk;
  const double lf = weighted ? std::pow(x, -a0) / (((uu + 1.0) * h + sum) * a0 + jp)
                             : std::pow(x, -b) / (r1 * jp - r2 * (kk - h));
  if (mi == 0) {
    u[0] = jp * lf;
  } else {
    double div = 1.0;
    // The recorded value is the wanted one times (a0 + 1) ... (a0 + mi - 1). With a0 = 0.5 and mi
    // = 3 the divisor is 1.5 * 2.5 = 3.75.
    for (std::int64_t k = 1; k <= mi - 1; ++k) div *= a0 + static_cast<double>(k);
    u[0] = recorded * lf / div;
  }
}

// Passes a copy of a because uabx changes its argument. With n = 0 only work[0] is needed, and a
// negative value is raised to 0.
double chus(double a, double b, double x) {
  std::array<double, 51> work{};
  work[0] = 1.0;
  std::int64_t n = 0;
  double aa = a;
  uabx(aa, b, x, n, work);
  return std::max(work[0], 0.0);
}

// ---- Intensity likelihood integrals ----

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
const double kTwoQuarter = std::pow(2.0, 0.25);

// The power series sum_j c(j) p^j / j! with its derivative dk sum_j c(j)
// p^(j-1) / (j-1)!, under the shared stopping rule.  `fail` is the value
// of a series that still grows at its last term.
template <class Coef>
void power_series(Coef&& coef, double p, double dk, std::int64_t last, double fail, double& out, double& dout) {
  // coef is called with j rising one at a time from 0. The coefficient functions of anarg and
  // cnarg keep just their last two values and depend on that order.
  const double c0 = coef(0);
  out = c0;
  dout = 0.0;
  // At p = 0 only the first term is left in the value, but the derivative still needs c(1), which
  // the loop would otherwise supply.
  if (p == 0.0) {
    dout = coef(1) * dk;
    return;
  }
  double pw = 1.0, prev = c0;
  bool growing = false;
  for (std::int64_t j = 1; j <= last; ++j) {
    const double cj = coef(j);
    const double dterm = dk * cj * pw;
    pw *= p / static_cast<double>(j);
    const double term = cj * pw;
    if (term > 1e295) {
      // A negative value is the failure signal: intensity_ml accepts only e > 0 and otherwise goes
      // over to its closed forms. The test comes before overflow, so no infinity gets into the
      // sums.
      out = -1.0;
      return;
    }
    out += term;
    dout += dterm;
    growing = term > prev;
    // Terms may start small, rise and then fall, so a small term ends the sum only after ten terms
    // and when it is no longer rising.
    if (j > 10 && term < 1e-25 && !growing) return;
    prev = term;
  }
  if (growing) out = fail;
}

}  // namespace

// Acentric integral for a > 0. The result carries an extra factor exp(a^2 / 2) compared with
// anarg, which keeps it from fading away as a grows; dout is the derivative with respect to q and
// carries the same factor.
void aparg(double a, double k, double q, double& out, double& dout) {
  const double p = k * q;
  if (a <= 4.0) {
    std::array<double, 251> dcyln{};
    dcyln[250] = chu(250.5, a) / kSqrt2;
    dcyln[249] = chu(249.5, a) / kSqrt2;
    // Downward recurrence from the two highest coefficients. For a > 0 it only adds positive
    // terms, so nothing cancels; running upwards would subtract nearly equal numbers.
    for (int j = 248; j >= 0; --j) dcyln[static_cast<std::size_t>(j)] =
        a * dcyln[static_cast<std::size_t>(j + 1)] / kSqrt2 + (j / 2.0 + 1.0) * dcyln[static_cast<std::size_t>(j + 2)];
    power_series([&](std::int64_t j) { return dcyln[static_cast<std::size_t>(j)]; }, k == 0.0 ? 0.0 : p, k, 250,
                 -1.0, out, dout);
  } else {
    const double x = a * a / 2.0;
    // Above 4 each coefficient is computed afresh by chus, costlier than the recurrence but the
    // same quantity, so value and derivative keep their scale across the switch.
    power_series([&](std::int64_t j) { return chus(j / 2.0 + 0.5, 0.5, x) / kSqrt2; }, k == 0.0 ? 0.0 : p, k, 250,
                 -1.0 / kSqrt2, out, dout);
  }
}

// Centric counterpart of aparg, with the same exp(a^2 / 2) scaling. Its coefficients sit a quarter
// lower in the first parameter, and the series runs in k * q / 2, hence the derivative factor k /
// 2.
void cparg(double a, double k, double q, double& out, double& dout) {
  const double p = k * q / 2.0;
  if (a <= 4.0) {
    std::array<double, 251> dcyln{};
    dcyln[250] = chu(250.0, a) / kTwoQuarter;
    dcyln[249] = chu(249.0, a) / kTwoQuarter;
    for (int j = 248; j >= 0; --j) dcyln[static_cast<std::size_t>(j)] =
        a * dcyln[static_cast<std::size_t>(j + 1)] / kSqrt2 + (j / 2.0 + 0.75) * dcyln[static_cast<std::size_t>(j + 2)];
    power_series([&](std::int64_t j) { return dcyln[static_cast<std::size_t>(j)]; }, k == 0.0 ? 0.0 : p, k / 2.0,
                 250, -1.0, out, dout);
  } else {
    const double x = a * a / 2.0;
    power_series([&](std::int64_t j) { return chus(j / 2.0 + 0.25, 0.5, x) / kTwoQuarter; }, k == 0.0 ? 0.0 : p,
                 k / 2.0, 250, -1.0 / kTwoQuarter, out, dout);
  }
}

// Acentric integral for a <= 0, without the exponential factor of aparg. J(k) is the integral from
// a to infinity of (t - a)^k / k! times exp(-t^2 / 2); with a <= 0 its forward recurrence adds
// positive terms only.
void anarg(double a, double g, double q, double& out, double& dout) {
  // J(k) by the forward recurrence, one ahead of the series.
  double jm = 1.2533141373155017 * derfc(a / kSqrt2);
  double jc = std::exp(-a * a / 2.0) - a * jm;
  std::int64_t have = 1;  // jc holds J(have), jm J(have - 1)
  const double j0 = jm, j1 = jc;
  // Copies of the first two values, as jm and jc are overwritten once the recurrence moves on.
  auto coef = [&](std::int64_t k) {
    if (k == 0) return j0;
    if (k == 1 && have == 1) return j1;
    while (have < k) {
      const double next = (jm - a * jc) / static_cast<double>(have + 1);
      jm = jc;
      jc = next;
      ++have;
    }
    return jc;
  };
  power_series(coef, g == 0.0 ? 0.0 : g * q, g, 624, -1.0, out, dout);
}

// Centric integral for a <= 0, the counterpart of anarg with half-integer powers. The two starting
// values combine four confluent functions, and forward recurrence gives the rest. At a = 0 these
// functions are 1 and tm = 1.7725 / (1.1892 * 1.2254) = 1.216.
void cnarg(double a, double h, double q, double& out, double& dout) {
  const double z = a * a / 2.0;
  double m5, m6, m7, m8;
  if (z < 35.0) {
    m5 = cheb_series(5, z), m6 = cheb_series(6, z), m7 = cheb_series(7, z), m8 = cheb_series(8, z);
  } else {
    m5 = mfunc(0.25, 0.5, -z), m6 = mfunc(-0.25, 0.5, -z), m7 = mfunc(0.75, 1.5, -z), m8 = mfunc(0.25, 1.5, -z);
  }
  constexpr double kG14 = 3.625609908221908, kG34 = 1.225416702465177, kG54 = 0.906402477055477;
  const double sp = 1.772453850905518;
  double tm = sp / std::pow(2.0, 0.25) * (m5 / kG34 - a * kSqrt2 * m7 / kG14);
  double tc = sp / std::pow(2.0, 0.75) * (m6 / kG54 - a * kSqrt2 * m8 / kG34);
  std::int64_t have = 1;
  const double t0 = tm, t1 = tc;
  auto coef = [&](std::int64_t k) {
    if (k == 0) return t0;
    if (k == 1 && have == 1) return t1;
    while (have < k) {
      const double next = (tm - a * tc) / (static_cast<double>(have) + 0.5);
      tm = tc;
      tc = next;
      ++have;
    }
    return tc;
  };
  power_series(coef, h == 0.0 ? 0.0 : h * q / 2.0, h / 2.0, 520, -1.0, out, dout);
}

// ---- Amplitude and intensity likelihood (MLF, DMLF, MLFF, MLVF, MLI, DMLI) ----

double ml_epsilon(std::int64_t type, std::int64_t mult, std::int64_t nsym, bool hermitian) {
  // A multiplicity below 1 cannot come from the reduction; it is held at 1
  // rather than dividing by zero.
  const std::int64_t m = std::max<std::int64_t>(mult, 1);
  // Both quotients are integer divisions. With nsym = 4 and mult = 2 an acentric reflection of a
  // hermitian set gets 8 / 2 = 4 and a centric one 4 / 2 = 2.
  return static_cast<double>(type >= 1 && hermitian ? (2 * nsym) / m : nsym / m);
}

// Treats fobs as Gaussian about the expected amplitude e with variance v, both derived from the
// model amplitude and its error. t is the negative log-likelihood without its constant; dt is
// filled only when derivative is set.
AmplitudeMl amplitude_ml(double fobs, double sigf, std::complex<double> fcalc, double d, double sdelta,
                         bool acentric, double eps, bool derivative) {
  constexpr double kRootPiHalf = 0.886226925452759, kRootTwoOverPi = 0.7978845608028645;
  AmplitudeMl r;
  const double s = sdelta * std::sqrt(eps);
  const double fc = std::abs(fcalc);
  const double df = d * fc;
  // With no model error e stays d * |Fcalc| and the variance below reduces to sigf * sigf.
  double e = df, x = 0.0;
  if (s > 0.0) {
    x = acentric ? (df / s) * (df / s) : (df / s) * (df / s) / 2.0;
    if (acentric) {
      if (x < 45.0) {
        // Mean of a Rice distribution. The series is 1 at x = 0, so a zero Fcalc still gives a
        // positive expected amplitude, 0.886 * s.
        e = s * kRootPiHalf * cheb_series(1, x);
      } else {
        const double c = 1.0 / x;
        // Large-x expansion about df, used where the table ends. With df = 10 and s = 1, x = 100
        // and e is about 10 + 10 / 400 = 10.025.
        e = df + df * (c / 4.0) *
                     (1.0 + (c / 8.0) *
                                (1.0 + (3.0 * c / 4.0) *
                                           (1.0 + (25.0 * c / 16.0) *
                                                      (1.0 + (49.0 * c / 20.0) * (1.0 + 27.0 * c / 8.0)))));
      }
    } else if (x < 30.0) {
      e = s * kRootTwoOverPi * cheb_series(3, x);
    }
  }
  // Equal to sigf^2 + s^2 + df^2 - e^2. The factored difference keeps its accuracy when e and df
  // nearly agree.
  const double v = sigf * sigf + s * s - (df + e) * (e - df);
  r.e = e;
  r.v = v;
  r.t = 0.5 * (std::log(v) + (e - fobs) * (e - fobs) / v);
  if (!derivative) return r;
  double w = 0.0, cv = 0.0;
  if (s <= 0.0) {
    w = fc > 0.0 ? d / fc : 0.0;
  } else if (acentric) {
    if (x < 45.0) {
      // w and cv are the derivatives of e and v with respect to |Fcalc|, each already divided by
      // |Fcalc|. In this form the tabulated series needs no division by fc, so fc = 0 is no
      // special case.
      w = kRootPiHalf * d * d / s * cheb_series(2, x);
      cv = 2.0 * (d * d - e * w);
    } else {
      const double w0 = d / fc, c = 1.0 / x;
      const double in =
          -w0 * (c / 4.0) *
          (1.0 + (3.0 * c / 8.0) *
                     (1.0 + (5.0 * c / 4.0) *
                                (1.0 + (35.0 * c / 16.0) * (1.0 + (63.0 * c / 20.0) * (1.0 + 33.0 * c / 8.0)))));
      w = w0 + in;
      // Algebraically the same as 2 * (d * d - e * w), rewritten in the small quantities in and e
      // - df because the two large terms nearly cancel here.
      cv = -in * (df + e) - (w0 + w) * (e - df);
    }
  } else if (x < 35.0) {
    w = kRootTwoOverPi * d * d / s * cheb_series(4, x);
    cv = 2.0 * (d * d - e * w);
  } else {
    w = d / fc;
  }
  const double aa = 1.0 - (e - fobs) * (e - fobs) / v;
  // Chain rule through e and v. As w and cv are already divided by |Fcalc|, multiplying by the
  // complex fcalc gives a gradient of the right length along Fcalc.
  const double g = (w * (e - fobs) + 0.5 * cv * aa) / v;
  r.dt = g * fcalc;
  return r;
}

// Negative log-likelihood of a measured intensity with standard deviation t, integrated over the
// true intensity. B is the derivative with respect to q = |Fcalc|^2, which is why the complex
// derivative at the end is 2 * B * fcalc.
IntensityMl intensity_ml(double iobs, double t, std::complex<double> fcalc, double d, double sdelta, bool acentric,
                         double eps, bool derivative) {
  IntensityMl res;
  const double s = sdelta * std::sqrt(eps);
  const double S = s * s;
  const double q = std::norm(fcalc);
  const double d2 = d * d;
  double T = 0.0, B = 0.0;
  if (acentric) {
    double a = 0.0, g = 1.0;
    if (S > 0.0 && t > 0.0) {
      // a is the scaled lower limit of the integral, where the true intensity is 0. With t = 10, S
      // = 100 and iobs = 500 it is 0.1 - 50 = -49.9, a strong reflection whose limit lies far
      // below the peak.
      a = t / S - iobs / t;
      g = t * d2 / (S * S);
    }
    // Gives up the series where its argument is too large, and where s or t is 0 so that a and g
    // still hold their placeholders. Here gauss covers both closed forms further down.
    bool gauss = (std::abs(a) > 250.0 && q * g > 10.0) || q * g > 250.0 || s == 0.0 || t == 0.0;
    if (!gauss) {
      double e = 0.0, de = 0.0;
      if (a > 0.0) aparg(a, g / kSqrt2, q, e, de);
      else anarg(a, g, q, e, de);
      if (e > 0.0) {
        T = iobs * iobs / (2.0 * t * t) + q * d2 / S - std::log(e / S);
        // anarg lacks the factor exp(a^2 / 2) that aparg includes, so its logarithm is added here.
        // B needs no such step, since the factor cancels in de / e.
        if (a <= 0.0) T -= a * a / 2.0;
        B = d2 / S - de / e;
      } else {
        gauss = true;
      }
    }
    if (gauss) {
      if ((a < 0.0 && s > 0.0) || t == 0.0) {
        // Here the measuring error is neglected and iobs is put straight into the intensity
        // distribution of the model, whose Bessel factor enters as logi0.
        const double X = 2.0 * d * std::sqrt(q * iobs) / S;
        T = (iobs + q * d2) / S + std::log(S / 2.5066282746310034) - logi0(X);
        B = q != 0.0 ? (d / S) * (d - std::sqrt(iobs / q) * similar(X)) : d2 / S;
      } else {
        // Gaussian with the mean S + d2 * q and the variance of the model intensity, the measuring
        // variance t * t added.
        const double r = iobs - S - d2 * q, V = t * t + (2.0 * d2 * q + S) * S;
        T = 0.5 * (std::log(V) + r * r / V);
        B = d2 * (S - r * (S * r / V + 1.0)) / V;
      }
    }
  } else {
    double a = 0.0, h = 1.0;
    if (s > 0.0 && t > 0.0) {
      // The centric exponent is half the acentric one, so 2 * S stands here where the acentric
      // branch has S. The choice of series and the failure signal work the same way.
      a = t / (2.0 * S) - iobs / t;
      h = t * d2 / (2.0 * S * S);
    }
    bool gauss = (std::abs(a) > 250.0 && q * h > 10.0) || q * h > 250.0 || s == 0.0 || t == 0.0;
    if (!gauss) {
      double e = 0.0, de = 0.0;
      if (a > 0.0) cparg(a, h / kSqrt2, q, e, de);
      else cnarg(a, h, q, e, de);
      if (e > 0.0) {
        T = iobs * iobs / (2.0 * t * t) - std::log(e / std::sqrt(2.0 * S * t)) + q * d2 / (2.0 * S);
        if (a <= 0.0) T -= a * a / 2.0;
        B = d2 / (2.0 * S) - de / e;
      } else {
        gauss = true;
      }
    }
    if (gauss) {
      if ((a < 0.0 && s > 0.0) || t == 0.0) {
        const double y = d * std::sqrt(iobs * q) / S;
        // The logarithm of cosh(y) is written as y + log((1 + exp(-2y)) / 2), so a large y cannot
        // overflow.
        T = 0.5 * std::log(iobs * S) - std::log((1.0 + std::exp(-2.0 * y)) / 2.0) + (iobs + d2 * q) / (2.0 * S) - y;
        B = q != 0.0 ? (d / (2.0 * S)) * (d - std::sqrt(iobs / q) * std::tanh(y)) : d2 / (2.0 * S);
      } else {
        const double r = iobs - 2.0 * S - d2 * q, V = t * t + 2.0 * S * (2.0 * d2 * q + 2.0 * S);
        T = 0.5 * (std::log(V) + r * r / V);
        B = d2 * (2.0 * S - r * (2.0 * S * r / V + 1.0)) / V;
      }
    }
  }
  res.t = T;
  if (derivative) res.dt = 2.0 * B * fcalc;
  return res;
}

namespace {

enum class MlKind { Target, Derivative, Expected, Variance, Intensity, IntensityDerivative };

// xdomlf2 and its twins: the five operands on plain arrays, the result over operand 1.
void xdoml2(MlKind kind, std::span<std::complex<double>> v1, std::span<const std::complex<double>> v2,
            std::span<const std::complex<double>> v3, std::span<const std::complex<double>> v4,
            std::span<const std::complex<double>> v5, std::span<const std::int64_t> list,
            std::span<const std::int64_t> type, std::span<const std::int64_t> mult, std::int64_t nsym,
            bool hermitian) {
  // Operands are packed by position i in the list, while type and mult are indexed by the
  // reflection number stored there. Mixing the two indices would pair data with the wrong
  // reflection.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto r = static_cast<std::size_t>(list[i] - 1);
    const std::int64_t ty = type[r];
    const double eps = ml_epsilon(ty, mult[r], nsym, hermitian);
    const bool acentric = ty >= 1;
    // Operand 1 is also the output, so its value is read before the switch overwrites it.
    const double o = v1[i].real(), so = v2[i].real(), d = v4[i].real(), sd = v5[i].real();
    const std::complex<double> fc = v3[i];
    switch (kind) {
      case MlKind::Target: v1[i] = {amplitude_ml(o, so, fc, d, sd, acentric, eps, false).t, 0.0}; break;
      case MlKind::Derivative: v1[i] = amplitude_ml(o, so, fc, d, sd, acentric, eps, true).dt; break;
      case MlKind::Expected: v1[i] = {amplitude_ml(o, so, fc, d, sd, acentric, eps, false).e, 0.0}; break;
      case MlKind::Variance: v1[i] = {amplitude_ml(o, so, fc, d, sd, acentric, eps, false).v, 0.0}; break;
      case MlKind::Intensity: v1[i] = {intensity_ml(o, so, fc, d, sd, acentric, eps, false).t, 0.0}; break;
      case MlKind::IntensityDerivative: v1[i] = intensity_ml(o, so, fc, d, sd, acentric, eps, true).dt; break;
    }
  }
}

XdoRoutine ml_routine(MlKind kind) {
  return [kind](XdoEval& e) {
    XdoStack& st = e.st;
    // The five operands are the top five stack levels and the result takes the lowest: with level
    // = 7 they are levels 3 to 7, and level becomes 3.
    const std::int64_t l = st.level - 4;
    xdoml2(kind, st.v(l), st.v(l + 1), st.v(l + 2), st.v(l + 3), st.v(l + 4), e.list, e.view.type, e.view.mult,
           e.view.nsym, e.view.hermitian);
    st.level = l;
  };
}

// The initialiser runs during static initialisation, which registers the six names without an
// explicit call; the bool merely gives the lambda something to initialise.
const bool amplitude_intensity_registered = [] {
  register_xdo_routine("MLF", ml_routine(MlKind::Target));
  register_xdo_routine("DMLF", ml_routine(MlKind::Derivative));
  register_xdo_routine("MLFF", ml_routine(MlKind::Expected));
  register_xdo_routine("MLVF", ml_routine(MlKind::Variance));
  register_xdo_routine("MLI", ml_routine(MlKind::Intensity));
  register_xdo_routine("DMLI", ml_routine(MlKind::IntensityDerivative));
  return true;
}();

}  // namespace

// ---- Phased likelihood (MLHL, DMLHL) ----

namespace {

constexpr double kHalfPi = 1.5707963267949;

// The term (value) or its derivatives with respect to |Fcalc| (gf) and the phase (ga).
struct MlhlOut {
  double t = 0.0, gf = 0.0, ga = 0.0;
  bool zero = false;  // sigma_delta negligible: no term
};

// Phased likelihood with Hendrickson-Lattman coefficients. It picks a closed form for centric
// phases, for no phase information and for A and B alone, and sums over the phase grid once C or D
// matter. With deriv set only gf and ga are computed, otherwise only t.
MlhlOut mlhl(const MlhlIn& in, std::int64_t nsym, bool hermitian, const PhaseGrid& g, bool deriv) {
  MlhlOut o;
  if (in.sdelta < 1e-10) {
    o.zero = true;
    return o;
  }
  const double alpha = in.phic * PI / 180.0;
  // A multiplicity of 0 counts as 1 (a reduced set has none).
  const std::int64_t mult = std::max<std::int64_t>(in.mult, 1);
  // Same rule as ml_epsilon, with the acentric quotient taken in floating point; the two agree
  // whenever mult divides evenly.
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
    // The centric form also requires a phase on a multiple of 90 degrees. A phase of 45 leaves
    // 0.785 and goes on to the acentric formulas even though the type is below 1.
    centric = alpha - n * kHalfPi < 1e-8;
  }
  const double q = (fo * fo + d * d * f * f) / v;
  const double ca = std::cos(alpha), sa = std::sin(alpha);
  if (centric) {
    const double x = hl.a * ca + hl.b * sa + fo * f * d / v;
    if (!deriv) {
      // Again log cosh in a form that cannot overflow; its derivative is the tanh used below.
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
      // The exponentially scaled Bessel function lets the -x be absorbed into the square, so a
      // large x causes no overflow. The result equals q - log(I0(x)).
      o.t = (fo - d * f) * (fo - d * f) / v - std::log(besei0(x));
    } else {
      o.gf = 2.0 * d * (d * f - fo * similar(x)) / v;
    }
  } else if (no_c) {
    // A and B add to the amplitude term as vectors, so the phase integral is again a Bessel
    // function, now of the length r of their sum.
    const double r = std::sqrt(a * a + b * b);
    if (!deriv) {
      o.t = q - logi0(r);
    } else if (r >= 1e-10) {
      const double m = similar(r);
      o.gf = 2.0 * d * d * f / v - x0 * m * (hl.a * ca + hl.b * sa + x) / r;
      o.ga = m * x * (hl.a * sa - hl.b * ca) / r;
    }
  } else {
    const auto e = [&](std::int64_t k) {
      const std::size_t i = static_cast<std::size_t>(k);
      return a * g.cos1[i] + b * g.sin1[i] + hl.c * g.cos2[i] + hl.d * g.sin2[i];
    };
    // The largest exponent is taken out before exponentiating, so each exp is at most 1, and it
    // returns as -mx in the target. It starts at 0 and therefore never goes negative.
    double mx = 0.0;
    for (std::int64_t k = 0; k < g.n; ++k) mx = std::max(mx, e(k));
    // The mean cosine and sine ride along the sum: p_k = exp(e_k - M) / S
    // over the step, one exponential per phase.
    double sum = 0.0, cs = 0.0, ss = 0.0;
    for (std::int64_t k = 0; k < g.n; ++k) {
      const double p = std::exp(e(k) - mx);
      sum += p;
      if (deriv) {
        cs += p * g.cos1[static_cast<std::size_t>(k)];
        ss += p * g.sin1[static_cast<std::size_t>(k)];
      }
    }
    const double l = std::log(sum * g.step);
    if (!deriv) {
      o.t = q - mx - l;
    } else {
      const double cbar = sum > 0.0 ? cs / sum : 0.0, sbar = sum > 0.0 ? ss / sum : 0.0;  // empty grid: 0
      // Needs the mean cosine of the phase minus alpha, and ga the matching sine; both come from
      // cbar and sbar by the addition formulas.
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

// Turns the derivatives along |Fcalc| and along the phase into a complex gradient: gf acts along
// Fcalc, ga / f at right angles to it. For fcalc = 2i the result is (-ga / 2, gf).
Cx xdodmlhl2(const MlhlIn& in, std::int64_t nsym, bool hermitian, const PhaseGrid& grid) {
  const MlhlOut o = mlhl(in, nsym, hermitian, grid, true);
  const double f = std::abs(in.fcalc);
  // A vanishing Fcalc has no direction to project on, and the division by f would fail.
  if (o.zero || f < 1e-10) return {};
  const double re = in.fcalc.real(), im = in.fcalc.imag();
  return {(re * o.gf - im * o.ga / f) / f, (im * o.gf + re * o.ga / f) / f};
}

namespace {

// MLHL/DMLHL over one block: ten operands, the result over the first.
void xdomlhl(XdoEval& e, bool deriv) {
  XdoStack& s = e.st;
  const std::int64_t base = s.level - 9;
  // The grid is built once per block from the first constant of the current program step and
  // shared by all reflections in the loop.
  const PhaseGrid grid(e.program(e.pos).RPNCONST[0].real());
  const auto lv = [&](std::int64_t k) { return s.v(base + k); };
  const auto out = lv(0);
  for (std::size_t i = 0; i < e.list.size(); ++i) {
    const std::int64_t r = e.list[i];
    // out is the same storage as operand 0, so the whole input record is assembled before out[i]
    // is written. Operand 3 alone keeps its imaginary part.
    MlhlIn in{lv(0)[i].real(), lv(1)[i].real(), lv(2)[i].real(), lv(3)[i],
              {lv(4)[i].real(), lv(5)[i].real(), lv(6)[i].real(), lv(7)[i].real()},
              lv(8)[i].real(), lv(9)[i].real(), e.view.type[at(r)], e.view.mult[at(r)]};
    out[i] = deriv ? xdodmlhl2(in, e.view.nsym, e.view.hermitian, grid)
                   : Cx{xdomlhl2(in, e.view.nsym, e.view.hermitian, grid), 0.0};
  }
  // Ten operands shrink to one result, so the stack drops by nine levels.
  s.level = base;
}

const bool registered = [] {
  register_xdo_routine("MLHL", [](XdoEval& e) { xdomlhl(e, false); });
  register_xdo_routine("DMLHL", [](XdoEval& e) { xdomlhl(e, true); });
  return true;
}();

}  // namespace

}  // namespace zeb
