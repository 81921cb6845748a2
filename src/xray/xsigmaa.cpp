/*
 * Approximates the modified Bessel functions I0 and I1, their ratio and related logarithms, and
 * finds neighbouring usable data points. One set of functions evaluates short polynomials that
 * switch at |x| = 3.75. The exponentially scaled I0 rests on longer rational fits that switch at
 * 15, and the logarithm of I0 is built on it. The functions keep no state; the neighbour search
 * reports through the output and warning services when it finds too few points.
 */
#include "xray/xsigmaa.hpp"

#include <cmath>
#include <string>

#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"

namespace zeb {
namespace {

// Polynomials in t^2 (t = |x| / 3.75) and in 3.75 / |x|, lowest power first.
constexpr double kI0Small[] = {1.0, 3.5156229, 3.0899424, 1.2067492, 0.2659732, 0.0360768, 0.0045813};
constexpr double kI1Small[] = {0.5, 0.87890594, 0.51498869, 0.15084934, 0.02658733, 0.00301532, 0.00032411};
constexpr double kI0Large[] = {0.39894228,  0.01328592, 0.00225319, -0.00157565, 0.00916281,
                               -0.02057706, 0.02635537, -0.01647633, 0.00392377};
constexpr double kI1Large[] = {0.39894228, -0.03988024, -0.00362018, 0.00163801, -0.01031555,
                               0.02282967, -0.02895312, 0.01787654,  -0.00420059};

// Starts from the highest coefficient, which is stored last: {1, 2, 3} at y = 2 gives 3, then 8,
// then 17.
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
// The leading coefficient 1 of the denominator is not stored, so its evaluation starts from t +
// kQ[0]; kQQ works the same way.
constexpr double kQ[] = {-3.7277560179962773046e+03, 6.5158506418655165707e+06, -6.5626560740833869295e+09,
                         3.7604188704092954661e+12, -9.7087946179594019126e+14};
constexpr double kPP[] = {-3.9843750000000000000e-01, 2.9205384596336793945e+00, -2.4708469169133954315e+00,
                          4.7914889422856814203e-01, -3.7384991926068969150e-03, -2.6801520353328635310e-03,
                          9.9168777670983678974e-05, -2.1877128189032726730e-06};
constexpr double kQQ[] = {-3.1446690275135491500e+01, 8.5539563258012929600e+01, -6.0228002066743340583e+01,
                          1.3982595353892851542e+01, -1.1151759188741312645e+00, 3.2547697594819615062e-02,
                          -5.5194330231005480228e-04};

// Below this I0 differs from 1 by about a^2 / 4, far under double precision.
constexpr double kTiny = 5.55e-17;
constexpr double kSplit = 15.0;

// The three branches; the middle one still wants the factor exp(-a).
double scaled_i0(double a, bool& times_exp) {
  times_exp = false;
  if (a < kTiny) return 1.0;
  if (a < kSplit) {
    const double s = a * a;
    double p = kP[0];
    for (std::size_t k = 1; k < std::size(kP); ++k) p = p * s + kP[k];
    // The denominator is a polynomial in a^2 - 225, not in a^2 like the numerator.
    const double t = s - kSplit * kSplit;
    double q = t + kQ[0];
    for (std::size_t k = 1; k < std::size(kQ); ++k) q = q * t + kQ[k];
    times_exp = true;
    return p / q;
  }
  // At a = 15 exactly y is 0, so just the last coefficients count: (0.003964 + 0.398438) /
  // sqrt(15), about 0.1039, already scaled by exp(-15).
  const double y = 1.0 / a - 1.0 / kSplit;
  double p = kPP[0];
  for (std::size_t k = 1; k < std::size(kPP); ++k) p = p * y + kPP[k];
  double q = y + kQQ[0];
  for (std::size_t k = 1; k < std::size(kQQ); ++k) q = q * y + kQQ[k];
  return (p / q - kPP[0]) / std::sqrt(a);
}

}  // namespace

// Gives I1(x) / I0(x) without any exponential: the factor exp(a) / sqrt(a) is common to both and
// cancels, so a large x tends to 1 or -1 and cannot overflow.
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

// The result grows like exp(|x|) and overflows to infinity a little above |x| = 700; logi0 stays
// finite there.
double bessel_i0(double x) {
  const double a = std::abs(x);
  const double t = a / 3.75;
  if (t <= 1.0) return horner_up(kI0Small, t * t);
  return std::exp(a) / std::sqrt(a) * horner_up(kI0Large, 1.0 / t);
}

double bessel_i1(double x) {
  const double a = std::abs(x);
  const double t = a / 3.75;
  if (t <= 1.0) return x * horner_up(kI1Small, t * t);
  return (x < 0.0 ? -1.0 : 1.0) * std::exp(a) / std::sqrt(a) * horner_up(kI1Large, 1.0 / t);
}

// Returns exp(-|x|) I0(x), applying the factor only where scaled_i0 left it out.
double besei0(double x) {
  const double a = std::abs(x);
  bool times_exp = false;
  const double v = scaled_i0(a, times_exp);
  return times_exp ? v * std::exp(-a) : v;
}

// Adding |x| undoes the scaling after the logarithm: x = 1000 gives about -4.373 + 1000 = 995.627,
// although I0 itself would overflow.
double logi0(double x) { return std::log(besei0(x)) + std::abs(x); }

double logch(double x) {
  const double a = std::abs(x);
  if (a < 10.0) return std::log(std::cosh(x));
  // Leaves out log(1 + exp(-2a)), at most about 2e-9 from a = 10 on, and avoids overflow in cosh.
  return a - 0.6931471805599453;
}

// Prefers one point on each side of i, then two on the same side; point i itself is not
// considered. With points 1, 3 and 4 usable, i = 2 gives 3 and 1, while i = 1 gives 3 and 4.
void naybrs(std::span<const std::int64_t> usable, std::int64_t i, std::int64_t& j1, std::int64_t& j2) {
  const auto n = static_cast<std::int64_t>(usable.size());
  // Only the lowest bit marks a point as usable, and points count from 1.
  auto ok = [&](std::int64_t k) { return (usable[static_cast<std::size_t>(k - 1)] & 1) != 0; };
  std::int64_t up1 = 0, up2 = 0, down1 = 0, down2 = 0;
  if (i < n)
    for (std::int64_t k = std::max<std::int64_t>(i + 1, 1); k <= n && up2 == 0; ++k)
      if (ok(k)) (up1 == 0 ? up1 : up2) = k;
  if (i >= 2)
    for (std::int64_t k = std::min(i - 1, n); k >= 1 && down2 == 0; --k)
      if (ok(k)) (down1 == 0 ? down1 : down2) = k;
  if (up1 != 0) {
    j1 = up1;
    j2 = down1 != 0 ? down1 : up2;
  } else if (down1 != 0) {
    j1 = down1;
    j2 = down2;
  } else {
    j1 = j2 = 0;
  }
  // With a single usable point j1 is set and j2 is 0, so the caller may see a half-filled pair
  // after the warning.
  if (j1 != 0 && j2 != 0) return;
  wrout(" Problems interpolating or extrapolating data.");
  wrout(" Input data had the following distribution:");
  for (std::int64_t k = 1; k <= n; ++k)
    wrout("Data point " + ff::I(k, 5) + (ok(k) ? " could be used" : " could not be used"));
  wrndie(-5, "NAYBRS", "Less than two data points for interpolation/extrapolation");
}

}  // namespace zeb
