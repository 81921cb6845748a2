// Bessel-function ratios and logarithms of the likelihood functions, ln cosh, the choice of neighbours for bin interpolation, and the sigmaA estimators SIGA and SIGACV.
#pragma once

// Usual usage:
//   double m = 0.0;
//   xsim(x, m);                 // m = I1(x) / I0(x), polynomial approximations
//   double l = logi0(x);        // ln I0(x) without overflow
//   std::int64_t j1 = 0, j2 = 0;
//   naybrs(usable, i, j1, j2);  // the two usable bins to fill bin i from (0 on failure)
// SIGA and SIGACV are evaluator routines (xdosigma, xdosigmacv), and so are
// the element-wise I0, I1, I1OVERI0 and I1OVERI0INV.

#include <complex>
#include <cstdint>
#include <span>

#include "xray/expressions/xdo.hpp"
#include "xray/scaling/xstats.hpp"

namespace zeb {

// I1(x) / I0(x), odd in x.
void xsim(double x, double& r);
inline double xsim(double x) {
  double r = 0.0;
  xsim(x, r);
  return r;
}
// exp(-|x|) I0(x), even in x, 1 at 0.
double besei0(double x);
// ln I0(x) = ln besei0(x) + |x|.
double logi0(double x);
// ln cosh x; |x| - ln 2 from |x| = 10 on.
double logch(double x);

// The modified Bessel functions of orders 0 and 1 by the same polynomials
// as xsim (the evaluator's I0 and I1).
double bessel_i0(double x);
double bessel_i1(double x);

// naybrs: the two usable points (numbers from 1) to interpolate or
// extrapolate point i (1..n, n = usable.size()) from: the first usable above
// with the first below, else the two nearest on one side.  When fewer than
// two are found the distribution is printed and "NAYBRS" reports at level
// -5; j1 and j2 then hold 0 where nothing was found.  A flag is usable when
// its lowest bit is set.
void naybrs(std::span<const std::int64_t> usable, std::int64_t i, std::int64_t& j1, std::int64_t& j2);

// SIGA(X, Y): sigmaA per bin by Newton iterations on its fixed-point
// condition; X (overwritten with the estimates) and Y over the listed
// reflections; bin and work (7 per bin) are work arrays.  Without bin
// numbers it sets $STATUS INCOMPLETE and `stop`.
void xdosigma2(std::span<std::complex<double>> x, std::span<const std::complex<double>> y,
               std::span<const std::int64_t> list, const ReflView& view, const Bins& bins, std::span<std::int64_t> bin,
               std::span<double> work, bool& stop);
void xdosigma(XdoEval& e);

// SIGACV(X, Y): sigmaA per bin by minimising the minus log likelihood of X
// given Y (with the line restraint of weight `weight`, 1/SIGMa^2) with
// zxcgr; X is overwritten.  Without bins, or with bins that lack their two
// usable neighbours, $STATUS INCOMPLETE and `stop`.
void xdosigmacv2(std::span<std::complex<double>> x, std::span<const std::complex<double>> y,
                 std::span<const std::int64_t> list, const ReflView& view, const Bins& bins, double weight, bool& stop);
void xdosigmacv(XdoEval& e);

}  // namespace zeb
