// Maximum-likelihood targets of the reflection expression language: the phased likelihood MLHL/DMLHL and the special functions they rest on.
#pragma once

// Usual usage: the evaluator runs MLHL and DMLHL through the routines this
// file registers; the element kernel is open for tests and benchmarks:
//   PhaseGrid grid(phistep_option);                 // xprobab.hpp
//   MlhlIn in{fobs, sigf, phic, fcalc, {hla, hlb, hlc, hld}, d, sdelta, type, mult};
//   double t = xdomlhl2(in, nsym, hermitian, grid);   // the target term
//   std::complex<double> g = xdodmlhl2(in, nsym, hermitian, grid);  // dT/dRe + i dT/dIm
// Sections of xmaxl.cpp: special functions; phased likelihood (MLHL).

#include <complex>
#include <cstdint>

#include "xray/xprobab.hpp"

namespace zeb {

// ---- Special functions ----

// I1(x) / I0(x), odd in x: power series below |x| = 20, asymptotic above.
double similar(double x);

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
