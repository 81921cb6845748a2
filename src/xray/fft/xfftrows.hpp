// The structure-factor FFT's row kernels for one atom (its density spread along the rows of its box, its coordinate gradient gathered): the plain structs of their wide build.
#pragma once

// Usual usage (xfft.cpp, where cpu_unit() names AVX2):
//   RowTerms t{...};  RowBox b{...};  RowPoints p = points.raw();
//   if (!spread_rows_avx2(t, b, metric, p)) ...point by point...
// The rows, their ends and the Gaussians' stepping are visit_atom_rows's
// (xfft.hpp), operation for operation: the five terms of a point sit in the
// lanes of one register and one scalar, and their sum keeps the plain
// build's order, so both builds give the same bits.

#include <cstdint>

namespace zeb {

// One atom's terms: the weights of its five Gaussians at a point (A_k for
// the density, 2 alpha_k A_k for the gradient), their exponents, the
// cut-off r_c^2.
struct RowTerms {
  double amp[5];
  double alpha[5];
  double rc2;
};

// The atom's box: its nearest grid point less the atom (e, in steps) and
// the ranges of offsets.
struct RowBox {
  double e[3];
  std::int64_t lo[3], hi[3];
};

// The part grid's point at offsets (oa, ob, oc) from the atom's grid point:
// rho[2 (a[oa] + sa (b[ob] + sb (c[oc] >> 1))) + (c[oc] & 1)], a, b, c the
// wrapped indices (each indexable over its box range).
struct RowPoints {
  double* rho;
  const std::int64_t *a, *b, *c;
  std::int64_t sa, sb;
};

// The grid's metric M[i][j] = (step i) . (step j) and the steps H (by
// columns, in A per step).
struct RowGeometry {
  double m[3][3];
  double h[9];
};

// The density added along the rows (false, nothing added, where the
// Gaussians cannot be stepped: the caller goes point by point).
[[nodiscard]] bool spread_rows_avx2(const RowTerms& t, const RowBox& box, const RowGeometry& geo, const RowPoints& p);
// The gradient of sum(map x density) by the atom's position into s (false,
// s untouched, where the Gaussians cannot be stepped).
[[nodiscard]] bool gather_rows_avx2(const RowTerms& t, const RowBox& box, const RowGeometry& geo, const RowPoints& p,
                                    double s[3]);

}  // namespace zeb
