// Maximum-likelihood targets of the reflection expression language: amplitudes (MLF, DMLF, MLFF, MLVF), intensities (MLI, DMLI), the phased likelihood MLHL/DMLHL, and the special functions they rest on.
#pragma once

// Usual usage: the evaluator runs MLHL and DMLHL through the routines this
// file registers; the element kernel is open for tests and benchmarks:
//   PhaseGrid grid(phistep_option);                 // xprobab.hpp
//   MlhlIn in{fobs, sigf, phic, fcalc, {hla, hlb, hlc, hld}, d, sdelta, type, mult};
//   double t = xdomlhl2(in, nsym, hermitian, grid);   // the target term
//   std::complex<double> g = xdodmlhl2(in, nsym, hermitian, grid);  // dT/dRe + i dT/dIm
//   double m = cheb_series(1, z);          // 1F1(-1/2; 1; -z) for 0 <= z < 45 (tables filled by cheini)
//   AmplitudeMl r = amplitude_ml(fobs, sigf, fcalc, d, sdelta, acentric, eps, true);
//   IntensityMl q = intensity_ml(iobs, sigi, fcalc, d, sdelta, acentric, eps, true);
// Sections of xmaxl.cpp: Chebyshev series; special functions; amplitude and
// intensity likelihood (MLF ... DMLI); phased likelihood (MLHL).

#include <array>
#include <complex>
#include <cstdint>
#include <span>

#include "xray/targets/xprobab.hpp"

namespace zeb {

// ---- Chebyshev series ----

// rche: the eight negative interval limits, then eight blocks of 50
// coefficients; iche: the terms used of each series.
struct ChebyshevTables {
  std::array<double, 408> rche{};
  std::array<std::int64_t, 8> iche{};
};
ChebyshevTables& cheb_tables();

// checof: n coefficients (c.size() >= n) of 1F1(a; b; -z) on 0 <= z <= -L.
void checof(double a, double b, double L, std::int64_t n, std::span<double> c);
// cheval: the first n terms of c summed at u = z / w ("CHEVAL" at level -5
// outside 0 <= u <= 1, the sum then returned anyway).
double cheval(std::int64_t n, double w, std::span<const double> c, double z);
// cheini: the eight series.
void cheini();
// Series k (1..8) at z with its term count (the callers keep z inside).
double cheb_series(int k, double z);

// ---- Special functions ----

// Gamma at positive multiples of 1/4 up to 101 ("MDGAMM", level -5, and 0 otherwise).
double mdgamm(double x);
// erfc by rational approximations; 0 from 26.543 on.
double derfc(double x);

// I1(x) / I0(x), odd in x: power series below |x| = 20, asymptotic above.
double similar(double x);

// M(a, b, z) for large negative z by its asymptotic series.
double mfunc(double a, double b, double z);
// 2^(a/2 + 1/4) exp(x^2/4) D(-a - 1/2, x) for large orders a.
double chu(double a, double x);
// Kummer's U(a, b, x) in u[0] for a > 0, n = 0, x > 6.5 (or a0 = b); a
// becomes its fractional part.
void uabx(double& a, double b, double x, std::int64_t& n, std::span<double> u);
// max(U(a, b, x), 0).
double chus(double a, double b, double x);

// ---- Amplitude and intensity likelihood ----

// The integrals of the intensity likelihood and their derivatives in Q;
// a first result <= 0 is a failure.
void aparg(double a, double k, double q, double& out, double& dout);
void anarg(double a, double g, double q, double& out, double& dout);
void cparg(double a, double k, double q, double& out, double& dout);
void cnarg(double a, double h, double q, double& out, double& dout);

// One reflection of the amplitude likelihood: target, expected amplitude,
// variance, and the derivative of the target in Fcalc.
struct AmplitudeMl {
  double t = 0, e = 0, v = 0;
  std::complex<double> dt;
};
AmplitudeMl amplitude_ml(double fobs, double sigf, std::complex<double> fcalc, double d, double sdelta,
                         bool acentric, double eps, bool derivative);

// One reflection of the intensity likelihood.
struct IntensityMl {
  double t = 0;
  std::complex<double> dt;
};
IntensityMl intensity_ml(double iobs, double sigi, std::complex<double> fcalc, double d, double sdelta,
                         bool acentric, double eps, bool derivative);

// The epsilon factor of the likelihood functions (integer quotient).
double ml_epsilon(std::int64_t type, std::int64_t mult, std::int64_t nsym, bool hermitian);

// ---- Phased likelihood (MLHL, DMLHL) ----

struct MlhlIn {
  double fobs = 0.0, sigf = 0.0, phic = 0.0;  // phic in degrees, as PHASE gives it
  std::complex<double> fcalc;
  HLCoef hl;
  double d = 0.0, sdelta = 0.0;
  std::int64_t type = 1, mult = 1;  // REFLTYPE and REFLMULT of the reflection
};
// The target term and its derivative with respect to Fcalc.
double xdomlhl2(const MlhlIn& in, std::int64_t nsym, bool hermitian, const PhaseGrid& grid);
std::complex<double> xdodmlhl2(const MlhlIn& in, std::int64_t nsym, bool hermitian, const PhaseGrid& grid);

}  // namespace zeb
