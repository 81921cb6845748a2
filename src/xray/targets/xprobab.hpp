// Phase probability from Hendrickson-Lattman coefficients: the phase grid, GET_FOM and GET_NORM, and the phase-integrated likelihoods (GET_ML, GET_AML and their derivatives).
#pragma once

// Usual usage (a function routine over one block):
//   PhaseGrid grid(option);   // PHIStep option value: step 1 degree unless >= 1e-10
//   for each element: ... grid.cos1[k], grid.sin1[k], grid.cos2[k], grid.sin2[k], k < grid.n
// The grid starts at 0 and is not forced to close the circle (a step of 7
// gives 51 phases, 0 to 350 degrees; above 720 it is empty).  MLHL/DMLHL
// (xmaxl) use the same grid.  The routines are registered with the
// evaluator from this file; the element kernels below are what they run.

#include <complex>
#include <cstdint>
#include <span>

#include "services/heap_array.hpp"

namespace zeb {

// The step in degrees of a PHIStep option value (0 when absent).
double phase_step(double option);
// NPHASE: 360 / step rounded to the nearest integer, halves away from zero.
std::int64_t phase_count(double step);

struct PhaseGrid {
  double step = 1.0;
  std::int64_t n = 0;
  HeapArray<double> sin1_, cos1_, sin2_, cos2_;  // in the order of allocation
  std::span<const double> sin1, cos1, sin2, cos2;
  explicit PhaseGrid(double option);
};

// The Hendrickson-Lattman coefficients of one reflection.
struct HLCoef {
  double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
};

// The restricted phase of a centric reflection (radians, not reduced):
// pi (h t1 + k t2 + l t3) / 24 with the translation of operator
// (|type| - 1) mod nsym (counted from 0).
double restricted_phase(std::int64_t h, std::int64_t k, std::int64_t l, std::int64_t type, std::int64_t nsym,
                        std::span<const std::int64_t> symmop);

// GET_FOM and GET_NORM of one reflection; `centric` with its restricted phase.
std::complex<double> get_fom(const HLCoef& c, bool centric, double phic, const PhaseGrid& g);
double get_norm(const HLCoef& c, bool centric, double phic, const PhaseGrid& g);

// GET_ML, GET_DML and GET_DSML of one reflection.
enum class MlKind { Value, DerivF, DerivFobs };
std::complex<double> get_ml(MlKind kind, double m, std::complex<double> f, double fobs, double w, double norm,
                            const HLCoef& c, bool centric, double phic, const PhaseGrid& g);

// GET_AML, GET_DAML, GET_DSAML over one block (a whole-set function): each
// acentric reflection against its Friedel mate, found through REFLTYPE;
// operands by block element, the data columns by reflection number.
// GET_DAML is the derivative of the block's summed GET_AML: an element's
// own term plus the terms of reflections whose mate it is.
struct AmlOperands {
  std::span<const double> m;
  std::span<const std::complex<double>> f;
  std::span<const double> fobs, w, norm, a, b, c, d;
};
struct AmlData {
  std::span<const std::int64_t> h, k, l, type;
  std::int64_t nsym = 1;
  std::span<const std::int64_t> symmop;  // XRMSYM x 3 x 4
};
// `position` has one entry per reflection of the capacity (work storage).
void xdogetaml2(MlKind kind, std::span<std::complex<double>> result, const AmlOperands& op,
                std::span<const std::int64_t> list, const AmlData& data, const PhaseGrid& g,
                std::span<std::int64_t> position);

}  // namespace zeb
