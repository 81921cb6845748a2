// Symmetric eigenproblems (Householder, implicit QL, inverse iteration) and small matrix helpers (inversion too).
#pragma once

// Usual usage:
//   diagsq(n, n, a, vect, root);              // full symmetric a, column-major
//   if (diagsq_checked(n, n, a, vect, root) != 0) refuse the result;
//   giveis(...)                                // packed input, only the lowest vectors
//   double d; minvv(a, n, d, l, m);            // a (n x n, by columns) inverted in place
// Eigenvalues come out ascending; column k of vect (leading dimension ldv) is
// the unit eigenvector of root[k-1].  All matrices are column-major.  IERR:
// 0 success, l > 0 eigenvalue l did not converge, -r eigenvector r did not
// converge (only when fewer vectors than the order were asked for; otherwise
// the QL method with accumulated transformations takes over).

#include <cstdint>
#include <span>

namespace zeb {

// Relative machine precision the convergence tests compare with (machdp).
double eigen_precision();

// giveis: all n eigenvalues of the packed symmetric matrix `ap` (lower
// triangle by rows, n(n+1)/2 values, destroyed) and the vectors of the nfrq
// lowest.  scratch: 8n doubles, iscratch: n integers.  vect: ldv x nfrq.
void giveis(std::int64_t n, std::int64_t nfrq, std::int64_t ldv, std::span<double> ap, std::span<double> scratch,
            std::span<std::int64_t> iscratch, std::span<double> root, std::span<double> vect, std::int64_t& ierr);

// diagsq: all eigenvalues and vectors of the full symmetric n x n matrix a
// (leading dimension ldv; only the lower triangle is read).  A failure is
// reported on standard output and the run goes on with what the solver left.
void diagsq(std::int64_t ldv, std::int64_t n, std::span<const double> a, std::span<double> vect,
            std::span<double> root);
// The same, returning the solver's IERR so that callers can refuse a failure.
std::int64_t diagsq_checked(std::int64_t ldv, std::int64_t n, std::span<const double> a, std::span<double> vect,
                            std::span<double> root);

// ---- The steps one by one (argument lists of the classical routines) ----

// Householder reduction of the packed matrix a (nv = n(n+1)/2 values) to the
// tridiagonal d, e (e[0] = 0) with e2 = e*e; the transformations stay in a.
void tred3b(std::int64_t n, std::int64_t nv, std::span<double> a, std::span<double> d, std::span<double> e,
            std::span<double> e2);
// Eigenvalues w (ascending) by the implicit QL method; ind gets the
// submatrix tag of each; e2 gets zeros where the matrix splits.
void imtqlv(std::int64_t n, std::span<const double> d, std::span<const double> e, std::span<double> e2,
            std::span<double> w, std::span<std::int64_t> ind, std::int64_t& ierr, std::span<double> rv1);
// Eigenvectors of the tridiagonal matrix for the m values w by inverse
// iteration into z (leading dimension nm).
void tinvtb(std::int64_t nm, std::int64_t n, std::span<const double> d, std::span<const double> e,
            std::span<const double> e2, std::int64_t m, std::span<const double> w, std::span<const std::int64_t> ind,
            std::span<double> z, std::int64_t& ierr, std::span<double> rv1, std::span<double> rv2,
            std::span<double> rv3, std::span<double> rv4, std::span<double> rv6);
// All eigenvalues and vectors by the QL method, accumulating into z (which
// holds the identity, or a transformation to be composed, on entry).
// d and e are destroyed; values come out ascending with their vectors.
void tql2(std::int64_t nm, std::int64_t n, std::span<double> d, std::span<double> e, std::span<double> z,
          std::int64_t& ierr);
// Back-transformation of m vectors in z with the reflections kept in a.
void trbk3b(std::int64_t nm, std::int64_t n, std::int64_t nv, std::span<const double> a, std::int64_t m,
            std::span<double> z);

// ---- Helpers ----

// c(1..m,1..n) := op(A) op(B) in tiles.  b_as_stored decides how B is used
// (true: k x n as stored, false: transposed), a_as_stored how A is used.
void matmul(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t lda, std::span<const double> a,
            bool b_as_stored, std::int64_t ldb, std::span<const double> b, bool a_as_stored, std::int64_t ldc,
            std::span<double> c);
// Lower triangle of the full matrix a by rows into packed.
void csqltr(std::int64_t n, std::int64_t ldv, std::span<const double> a, std::span<double> packed);
// Fractional parts in [0, 1).
void normfrac(std::int64_t n, std::span<double> x);
// Fractional parts in (-0.5, 0.5].
void shortfrac(std::int64_t n, std::span<double> x);

// minvv(a, n, d, l, m): Gauss-Jordan inversion of the n x n matrix a
// (element (i, j) at a[(i-1) + n (j-1)]) with full pivoting, in place; d
// receives the determinant.  l and m (n entries each) record the pivot rows
// and columns.  An exactly zero pivot stops the elimination with d = 0 and a
// partly transformed; n < 1 gives d = 1 and leaves a alone.  Returns false
// exactly when a zero pivot stopped it (d also underflows to 0 for large
// well-conditioned matrices, so d alone does not tell).
[[nodiscard]] bool minvv(std::span<double> a, std::int64_t n, double& d, std::span<std::int64_t> l, std::span<std::int64_t> m);

// w = pinv(t) l for a symmetric 3 x 3 tensor t (by columns); directions whose
// eigenvalue is at most 1e-10 of the largest do not take part.
void pseudo_solve3(const double t[9], const double l[3], double w[3]);

}  // namespace zeb
