// The direct summation's loops over the atoms of one reflection and one operator: phases, sums and coordinate derivatives.
#pragma once

// Usual usage (per reflection h, per operator o with images x, y, z):
//   sf_phases(h, k, l, x, y, z, n, s, c);                // sin, cos of 2 pi h.x
//   sf_partner_phases(cpsi, spsi, s, c, n, s2, c2);       // the operator whose image is -x + t
//   sf_operator_sum(fr, fi, s, c, n, out);                // sum (fr + i fi) exp(i phi)
//   sf_coordinate_derivs(fr, fi, s, c, n, da, db, gx, gy, gz, ax, ay, az);
// The loops take raw arrays of n atoms side by side; sums are kept in
// SF_LANES partial sums, added in one fixed order, so every build of the
// loops sums in the same order (the wide build fuses its multiply-adds, so
// its results differ from the plain ones by rounding only).

#include <cstddef>

namespace zeb {

inline constexpr std::size_t SF_LANES = 8;

// s, c: sin and cos of 2 pi (h x + k y + l z) for n atoms (fractional x, y, z).
void sf_phases(double h, double k, double l, const double* x, const double* y, const double* z, std::size_t n,
               double* s, double* c);
// The phases exp(i psi) conj(exp(i phi)) of an operator whose images are
// -x + t where the phases exp(i phi) = c + i s belong to the images x + t'
// (psi = 2 pi h.(t + t')): s2, c2.
void sf_partner_phases(double cpsi, double spsi, const double* s, const double* c, std::size_t n, double* s2, double* c2);
// out = sum (fr + i fi) (c + i s); fi null where every f'' term is 0.
void sf_operator_sum(const double* fr, const double* fi, const double* s, const double* c, std::size_t n, double* out);
// The coordinate derivatives of Re(conj(D) F) through one operator:
// g = Im(conj(D) (fr + i fi)(c + i s)) times the operator's phase gradient
// (gx, gy, gz) added to ax, ay, az; D = (da, db), fi as above.
void sf_coordinate_derivs(const double* fr, const double* fi, const double* s, const double* c, std::size_t n,
                          double da, double db, double gx, double gy, double gz, double* ax, double* ay, double* az);

// The builds for AVX2 with FMA (sfsum_avx2.cpp), which the functions above
// run where cpu_unit() names that unit; same arguments.
void sf_phases_avx2(double h, double k, double l, const double* x, const double* y, const double* z, std::size_t n,
                    double* s, double* c);
void sf_partner_phases_avx2(double cpsi, double spsi, const double* s, const double* c, std::size_t n, double* s2,
                            double* c2);
void sf_operator_sum_avx2(const double* fr, const double* fi, const double* s, const double* c, std::size_t n,
                          double* out);
void sf_coordinate_derivs_avx2(const double* fr, const double* fi, const double* s, const double* c, std::size_t n,
                               double da, double db, double gx, double gy, double gz, double* ax, double* ay,
                               double* az);

}  // namespace zeb
