// The direct summation's loops over the atoms of one reflection and one operator: phases, sums and coordinate derivatives.
#include "xray/database/sfsum.hpp"

#include "services/constants.hpp"
#include "services/cpu_unit.hpp"

namespace zeb {

// The phase in turns reduced to the nearest quarter turn, the rest (at most
// 1/8 turn) by its Taylor series to the 16th power (error below 1e-16),
// then turned by the quarter turns.  Written without calls or integer
// conversions, so that the loop runs on vector registers.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize")))
#endif
void sf_phases(double h, double k, double l, const double* __restrict x, const double* __restrict y,
               const double* __restrict z, std::size_t n, double* __restrict s, double* __restrict c) {
#if defined(ZEB_ISA_UNITS)
  // The wide build takes over the whole call here, including any remainder, so the loop below is
  // not entered afterwards.
  if (cpu_unit() == CpuUnit::Avx2) return sf_phases_avx2(h, k, l, x, y, z, n, s, c);
#endif
  // Round to nearest by the 1.5 * 2^52 shift (exact below 2^51).
  constexpr double kShift = 6755399441055744.0;
  for (std::size_t p = 0; p < n; ++p) {
    const double t = h * x[p] + k * y[p] + l * z[p];
    // Adding the shift pushes the fraction bits out of the double, and subtracting it leaves the
    // nearest integer; regrouping the two steps would cancel the rounding. The next step takes
    // floor(q / 4) the same way: the offset 0.375 keeps integers q clear of ties, so q = 3 gives 0
    // and q = -1 gives -1, hence quarter 3.
    const double q = (4.0 * t + kShift) - kShift;
    // q modulo 4, from 0 to 3.
    const double quarter = q - 4.0 * ((0.25 * q - 0.375 + kShift) - kShift);
    // The remaining angle lies within pi/4 of zero. For t = 0.6, q = 2 and a = 0.2 pi; quarter 2
    // then negates both series, giving about -0.588 and -0.809, the sine and cosine of 216
    // degrees.
    const double a = TWOPI * (t - 0.25 * q), a2 = a * a;
    const double ps = a * (1.0 + a2 * (-1.0 / 6 + a2 * (1.0 / 120 + a2 * (-1.0 / 5040 + a2 * (1.0 / 362880 +
                      a2 * (-1.0 / 39916800 + a2 * (1.0 / 6227020800 + a2 * (-1.0 / 1307674368000))))))));
    const double pc = 1.0 + a2 * (-0.5 + a2 * (1.0 / 24 + a2 * (-1.0 / 720 + a2 * (1.0 / 40320 + a2 * (-1.0 / 3628800 +
                      a2 * (1.0 / 479001600 + a2 * (-1.0 / 87178291200 + a2 * (1.0 / 20922789888000))))))));
    // An odd quarter turn swaps sine and cosine: sin(a + pi/2) = cos a and cos(a + pi/2) = -sin a.
    // The comparisons are exact because quarter is a whole number.
    const bool odd = quarter == 1.0 || quarter == 3.0;
    const double sv = odd ? pc : ps, cv = odd ? ps : pc;
    s[p] = quarter >= 2.0 ? -sv : sv;
    c[p] = (quarter == 1.0 || quarter == 2.0) ? -cv : cv;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
// Clang also defines __GNUC__, hence the second test; the attribute turns on GCC's vectorizer for
// this function alone.
__attribute__((optimize("tree-vectorize")))
#endif
void sf_partner_phases(double cpsi, double spsi, const double* __restrict s, const double* __restrict c, std::size_t n,
                       double* __restrict s2, double* __restrict c2) {
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) return sf_partner_phases_avx2(cpsi, spsi, s, c, n, s2, c2);
#endif
  // These are the cosine and sine of psi - phi, found from the stored phases without a new series;
  // psi = 0 gives the conjugate (c, -s). The outputs must not overlap the inputs, as __restrict
  // promises.
  for (std::size_t p = 0; p < n; ++p) {
    c2[p] = cpsi * c[p] + spsi * s[p];
    s2[p] = spsi * c[p] - cpsi * s[p];
  }
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize")))
#endif
void sf_operator_sum(const double* __restrict fr, const double* __restrict fi, const double* __restrict s,
                     const double* __restrict c, std::size_t n, double* out) {
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) return sf_operator_sum_avx2(fr, fi, s, c, n, out);
#endif
  // Separate partial sums let the loop use vector registers without reordering any additions.
  double sa[SF_LANES] = {}, sb[SF_LANES] = {};
  std::size_t p = 0;
  // A null fi means purely real factors; testing it once keeps the branch out of the loops.
  if (fi == nullptr) {
    for (; p + SF_LANES <= n; p += SF_LANES)
      for (std::size_t j = 0; j < SF_LANES; ++j) {
        sa[j] += fr[p + j] * c[p + j];
        sb[j] += fr[p + j] * s[p + j];
      }
    for (std::size_t j = 0; p < n; ++p, ++j) {
      sa[j] += fr[p] * c[p];
      sb[j] += fr[p] * s[p];
    }
  } else {
    for (; p + SF_LANES <= n; p += SF_LANES)
      for (std::size_t j = 0; j < SF_LANES; ++j) {
        // Real and imaginary parts of (fr + i fi)(c + i s).
        sa[j] += fr[p + j] * c[p + j] - fi[p + j] * s[p + j];
        sb[j] += fr[p + j] * s[p + j] + fi[p + j] * c[p + j];
      }
    for (std::size_t j = 0; p < n; ++p, ++j) {
      sa[j] += fr[p] * c[p] - fi[p] * s[p];
      sb[j] += fr[p] * s[p] + fi[p] * c[p];
    }
  }
  // Pairwise, in one order.
  for (std::size_t w = SF_LANES / 2; w > 0; w /= 2)
    for (std::size_t j = 0; j < w; ++j) sa[j] += sa[j + w], sb[j] += sb[j + w];
  // Each halving folds the upper lanes onto the lower ones until lane 0 holds the total, which
  // needs SF_LANES to be a power of two. The result overwrites out, and n = 0 gives zeros.
  out[0] = sa[0];
  out[1] = sb[0];
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize")))
#endif
void sf_coordinate_derivs(const double* __restrict fr, const double* __restrict fi, const double* __restrict s,
                          const double* __restrict c, std::size_t n, double da, double db, double gx, double gy,
                          double gz, double* __restrict ax, double* __restrict ay, double* __restrict az) {
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) return sf_coordinate_derivs_avx2(fr, fi, s, c, n, da, db, gx, gy, gz, ax, ay, az);
#endif
  if (fi == nullptr) {
    for (std::size_t p = 0; p < n; ++p) {
      // The chain rule over the phase: the real part fr c changes by -fr s and the imaginary part
      // fr s by fr c, weighted by da and db.
      const double g = fr[p] * (db * c[p] - da * s[p]);
      // Contributions are added to what the arrays hold, so the caller must set them before the
      // first call.
      ax[p] += gx * g;
      ay[p] += gy * g;
      az[p] += gz * g;
    }
    return;
  }
  for (std::size_t p = 0; p < n; ++p) {
    // A and B are the atom's own real and imaginary parts; their phase derivatives are -B and A,
    // which gives g below.
    const double A = fr[p] * c[p] - fi[p] * s[p], B = fr[p] * s[p] + fi[p] * c[p];
    const double g = db * A - da * B;
    ax[p] += gx * g;
    ay[p] += gy * g;
    az[p] += gz * g;
  }
}

}  // namespace zeb
