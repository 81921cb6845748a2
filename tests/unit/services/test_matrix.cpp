// Symmetric eigen-solver against LAPACK dsyevr, its fallback, and the small matrix helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "services/heap.hpp"
#include "services/matrix.hpp"
#include "services/output.hpp"

#ifdef ZEB_HAVE_LAPACK
// Fortran interface: arguments go by pointer, and the three trailing sizes are the hidden lengths
// of the character arguments jobz, range and uplo.
extern "C" void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
                        const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
                        const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
                        double* work, const int* lwork, int* iwork, const int* liwork, int* info, std::size_t,
                        std::size_t, std::size_t);
#endif

namespace zeb {
namespace {

using I64 = std::int64_t;
using Matrix = std::vector<double>;  // column-major n x n

// Indices count from 0 and n doubles as the leading dimension, so for n = 3 element (0,2) is at
// index 6. Arrays with padded columns must be indexed by hand.
double& at(Matrix& a, I64 n, I64 i, I64 j) { return a[static_cast<std::size_t>(j * n + i)]; }
double at(const Matrix& a, I64 n, I64 i, I64 j) { return a[static_cast<std::size_t>(j * n + i)]; }

Matrix random_symmetric(I64 n, std::mt19937_64& g) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix a(static_cast<std::size_t>(n * n));
  // One draw fills both (i,j) and (j,i), which makes the symmetry exact.
  for (I64 j = 0; j < n; ++j)
    for (I64 i = j; i < n; ++i) at(a, n, i, j) = at(a, n, j, i) = u(g);
  return a;
}

// A random orthogonal matrix: product of Householder reflections.
Matrix random_orthogonal(I64 n, std::mt19937_64& g) {
  std::normal_distribution<double> nd;
  Matrix q(static_cast<std::size_t>(n * n), 0.0);
  for (I64 i = 0; i < n; ++i) at(q, n, i, i) = 1.0;
  std::vector<double> v(static_cast<std::size_t>(n));
  // Each pass multiplies q from the left by I - 2 v v^T / (v^T v), with a fresh random v. Every
  // factor is orthogonal, so the product is too, up to rounding.
  for (I64 r = 0; r < n; ++r) {
    double nn = 0.0;
    for (auto& x : v) {
      x = nd(g);
      nn += x * x;
    }
    for (I64 j = 0; j < n; ++j) {
      double s = 0.0;
      for (I64 i = 0; i < n; ++i) s += v[i] * at(q, n, i, j);
      // Dividing by the squared length here saves normalizing v.
      s *= 2.0 / nn;
      for (I64 i = 0; i < n; ++i) at(q, n, i, j) -= s * v[i];
    }
  }
  return q;
}

// Q diag(lambda) Q^T.
Matrix with_spectrum(const std::vector<double>& lambda, std::mt19937_64& g) {
  const I64 n = static_cast<I64>(lambda.size());
  const Matrix q = random_orthogonal(n, g);
  Matrix a(static_cast<std::size_t>(n * n), 0.0);
  for (I64 j = 0; j < n; ++j)
    for (I64 i = 0; i < n; ++i) {
      double s = 0.0;
      for (I64 k = 0; k < n; ++k) s += at(q, n, i, k) * lambda[k] * at(q, n, j, k);
      at(a, n, i, j) = s;
    }
  // The sums for (i,j) and (j,i) multiply in a different order and may round differently, so the
  // lower triangle is copied over the upper one.
  for (I64 j = 0; j < n; ++j)
    for (I64 i = j + 1; i < n; ++i) at(a, n, j, i) = at(a, n, i, j);
  return a;
}

// Roots are expected in ascending order, and column k of vect belongs to root[k].
struct Eigen {
  std::vector<double> root;
  Matrix vect;
  I64 ierr = 0;
};

// The leading dimension equals the order here, as the at() helpers require.
Eigen solve(const Matrix& a, I64 n) {
  Eigen e;
  e.root.assign(static_cast<std::size_t>(n), 0.0);
  e.vect.assign(static_cast<std::size_t>(n * n), 0.0);
  e.ierr = diagsq_checked(n, n, a, e.vect, e.root);
  return e;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Residuals and orthonormality of a decomposition.
void check_decomposition(const Matrix& a, I64 n, const Eigen& e, const std::string& what) {
  ASSERT_EQ(e.ierr, 0) << what;
  // Equal neighbours are allowed because repeated eigenvalues are among the cases.
  for (I64 k = 1; k < n; ++k) ASSERT_LE(e.root[k - 1], e.root[k]) << what;
  double anorm = 0.0;  // Frobenius norm
  for (double x : a) anorm += x * x;
  // The norm makes the residual limit relative to the size of the matrix. For a zero matrix the
  // limit is 0, so the residual must vanish exactly.
  anorm = std::sqrt(anorm);
  for (I64 k = 0; k < n; ++k) {
    double res = 0.0;
    for (I64 i = 0; i < n; ++i) {
      // s becomes component i of A v - root v, starting with the second term.
      double s = -e.root[k] * at(e.vect, n, i, k);
      for (I64 j = 0; j < n; ++j) s += at(a, n, i, j) * at(e.vect, n, j, k);
      res += s * s;
    }
    ASSERT_LE(std::sqrt(res), 1e-10 * anorm) << what << " vector " << k + 1;
  }
  // Small residuals alone do not suffice: within a cluster of close roots, vectors can each fit
  // well and still be far from perpendicular. The case l = k checks unit length.
  for (I64 k = 0; k < n; ++k)
    for (I64 l = k; l < n; ++l) {
      double s = 0.0;
      for (I64 i = 0; i < n; ++i) s += at(e.vect, n, i, k) * at(e.vect, n, i, l);
      ASSERT_NEAR(s, k == l ? 1.0 : 0.0, 1e-10) << what << " vectors " << k + 1 << "," << l + 1;
    }
}

#ifdef ZEB_HAVE_LAPACK
// The matrix is taken by value because dsyevr destroys its input. Range "A" asks for all
// eigenvalues, so vl, vu, il and iu are not used.
std::vector<double> lapack_values(Matrix a, I64 n64) {
  const int n = static_cast<int>(n64), lda = n, il = 0, iu = 0, ldz = n;
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  int m = 0, info = 0;
  std::vector<double> w(n), z(static_cast<std::size_t>(n) * n);
  std::vector<int> isuppz(2 * n);
  // Lengths of -1 make the first call a workspace query: it only stores the wanted sizes in wq and
  // iwq, and the second call does the work.
  int lwork = -1, liwork = -1, iwq = 0;
  double wq = 0.0;
  dsyevr_("V", "A", "L", &n, a.data(), &lda, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &ldz,
          isuppz.data(), &wq, &lwork, &iwq, &liwork, &info, 1, 1, 1);
  lwork = static_cast<int>(wq);
  liwork = iwq;
  std::vector<double> work(lwork);
  std::vector<int> iwork(liwork);
  dsyevr_("V", "A", "L", &n, a.data(), &lda, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &ldz,
          isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1, 1);
  EXPECT_EQ(info, 0);
  return w;
}

// Only eigenvalues are compared with LAPACK. Eigenvectors are fixed only up to sign, and for a
// repeated root only up to a rotation, so they are judged by their residuals and orthonormality.
// Both lists are ascending, so index k pairs them.
void check_against_lapack(const Matrix& a, I64 n, const std::string& what) {
  const Eigen e = solve(a, n);
  check_decomposition(a, n, e, what);
  const auto w = lapack_values(a, n);
  // The floor keeps the tolerance above zero when all eigenvalues are 0. With a largest value of
  // 7.5 and n = 10 it is 7.5e-11.
  const double tol = 1e-12 * std::max(max_abs(w), std::numeric_limits<double>::min()) * static_cast<double>(n);
  for (I64 k = 0; k < n; ++k) ASSERT_NEAR(e.root[k], w[k], tol) << what << " value " << k + 1;
}

TEST(Eigen, RandomSymmetricMatricesAgreeWithLapack) {
  std::mt19937_64 g(2024);
  std::vector<I64> orders;
  // Every order up to 40 is tried, then a few larger ones.
  for (I64 n = 1; n <= 40; ++n) orders.push_back(n);
  for (I64 n : {50, 64, 97, 128, 200, 333, 500}) orders.push_back(n);
  for (I64 n : orders) check_against_lapack(random_symmetric(n, g), n, "random n=" + std::to_string(n));
}

TEST(Eigen, RepeatedEigenvaluesAgreeWithLapack) {
  std::mt19937_64 g(7);
  const std::vector<std::vector<double>> spectra = {
      {2.0, 2.0, 5.0},
      {1.0, 1.0, 1.0},
      {-3.0, 1.0, 1.0, 1.0, 4.0, 4.0},
      {0.0, 0.0, 0.0, 7.5, 7.5, -1.0, 2.0, 2.0, 2.0, 2.0},
  };
  for (const auto& s : spectra) {
    const I64 n = static_cast<I64>(s.size());
    check_against_lapack(with_spectrum(s, g), n, "spectrum of order " + std::to_string(n));
  }
  for (I64 n : {30, 120}) {
    std::vector<double> s(n);
    // This rounds i down to a multiple of 3, giving 0, 0, 0, 3, 3, 3 and so on; i = 7 yields 6.
    for (I64 i = 0; i < n; ++i) s[i] = static_cast<double>(i % 3 == 0 ? i : i - i % 3);  // doubles and triples
    check_against_lapack(with_spectrum(s, g), n, "clustered n=" + std::to_string(n));
  }
  // Close but distinct values fall into one group of inverse iteration.
  for (double gap : {1e-13, 1e-10, 1e-6, 1e-4}) {
    // Two groups of eight around 1 and -2 plus a lone 5 make order 17. At gap 1e-13 a whole group
    // spans only 7e-13.
    std::vector<double> s;
    for (int i = 0; i < 8; ++i) s.push_back(1.0 + gap * i);
    for (int i = 0; i < 8; ++i) s.push_back(-2.0 + gap * i);
    s.push_back(5.0);
    check_against_lapack(with_spectrum(s, g), static_cast<I64>(s.size()), "gap " + std::to_string(gap));
  }
}

TEST(Eigen, GradedMatricesAgreeWithLapack) {
  std::mt19937_64 g(99);
  for (I64 n : {5, 20, 60}) {
    for (double grade : {0.5, 1e-1, 1e-3}) {
      // Scaling by grade^((i+j)/2) shrinks rows and columns alike, so the matrix stays symmetric
      // while its elements span many magnitudes. With n = 60 and grade 1e-3 the last diagonal
      // element is scaled by 1e-177.
      Matrix a = random_symmetric(n, g);
      for (I64 j = 0; j < n; ++j)
        for (I64 i = 0; i < n; ++i)
          at(a, n, i, j) *= std::pow(grade, static_cast<double>(i + j) / 2.0);
      check_against_lapack(a, n, "graded n=" + std::to_string(n) + " grade=" + std::to_string(grade));
    }
  }
}
#endif

TEST(Eigen, ZeroAndIdentityMatrices) {
  for (I64 n : {1, 2, 7, 100}) {
    Matrix zero(static_cast<std::size_t>(n * n), 0.0), id = zero;
    for (I64 i = 0; i < n; ++i) at(id, n, i, i) = 1.0;
    const Eigen z = solve(zero, n), e = solve(id, n);
    check_decomposition(zero, n, z, "zero");
    check_decomposition(id, n, e, "identity");
    for (I64 k = 0; k < n; ++k) {
      // These comparisons are exact: no rounding is accepted for matrices that are already
      // diagonal.
      EXPECT_EQ(z.root[k], 0.0);
      EXPECT_EQ(e.root[k], 1.0);
    }
  }
}

TEST(Eigen, SmallCasesWorkedByHand) {
  // 1 x 1: its element and the vector (1).
  Eigen e = solve(Matrix{-2.5}, 1);
  EXPECT_EQ(e.ierr, 0);
  EXPECT_EQ(e.root[0], -2.5);
  EXPECT_EQ(e.vect[0], 1.0);

  // diag(3, 1, 2): roots 1, 2, 3 on the matching axes.
  Matrix d = {3, 0, 0, 0, 1, 0, 0, 0, 2};
  e = solve(d, 3);
  EXPECT_EQ(e.root, (std::vector<double>{1.0, 2.0, 3.0}));
  // Entry k is the axis of the k-th smallest root: 1 sits on axis 1, 2 on axis 2 and 3 on axis 0.
  // Absolute values are compared because the sign of a vector is arbitrary.
  const int axis[3] = {1, 2, 0};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(std::fabs(at(e.vect, 3, i, k)), i == axis[k] ? 1.0 : 0.0);

  // A double eigenvalue: [[2,1,1],[1,2,1],[1,1,2]] has 1, 1, 4.
  Matrix t = {2, 1, 1, 1, 2, 1, 1, 1, 2};
  e = solve(t, 3);
  // The vector (1,1,1) has root 4, and the trace 6 leaves 1 + 1 for the other two.
  EXPECT_NEAR(e.root[0], 1.0, 1e-14);
  EXPECT_NEAR(e.root[1], 1.0, 1e-14);
  EXPECT_NEAR(e.root[2], 4.0, 1e-14);
  check_decomposition(t, 3, e, "double eigenvalue 3x3");
}

TEST(Eigen, OnlyTheLowerTriangleIsRead) {
  std::mt19937_64 g(3);
  const I64 n = 12;
  const Matrix a = random_symmetric(n, g);
  Matrix junk = a;
  // The loop stops before the diagonal, so both matrices hold the same lower triangle and the
  // results must match to the last bit.
  for (I64 j = 0; j < n; ++j)
    for (I64 i = 0; i < j; ++i) at(junk, n, i, j) = 1e6 * (i + 1);  // upper triangle garbage
  const Eigen e1 = solve(a, n), e2 = solve(junk, n);
  EXPECT_EQ(e1.root, e2.root);
  EXPECT_EQ(e1.vect, e2.vect);
}

TEST(Eigen, LeadingDimensionLargerThanOrder) {
  std::mt19937_64 g(4);
  const I64 n = 9, ld = 13;
  const Matrix a = random_symmetric(n, g);
  // Each column has 4 padding rows set to -77, so a solver that took n for the leading dimension
  // would read them and change the roots.
  Matrix big(static_cast<std::size_t>(ld * n), -77.0), vect(static_cast<std::size_t>(ld * n), 0.0);
  for (I64 j = 0; j < n; ++j)
    for (I64 i = 0; i < n; ++i) big[j * ld + i] = at(a, n, i, j);
  std::vector<double> root(n);
  ASSERT_EQ(diagsq_checked(ld, n, big, vect, root), 0);
  const Eigen ref = solve(a, n);
  EXPECT_EQ(root, ref.root);
  for (I64 j = 0; j < n; ++j)
    for (I64 i = 0; i < n; ++i) EXPECT_EQ(vect[j * ld + i], at(ref.vect, n, i, j));
}

TEST(Eigen, GiveisWithFewerVectors) {
  std::mt19937_64 g(5);
  const I64 n = 40;
  const Matrix a = random_symmetric(n, g);
  const Eigen full = solve(a, n);
  for (I64 nfrq : {I64{0}, I64{1}, I64{5}, n}) {
    // The packed triangle holds n(n+1)/2 elements, 820 for n = 40. It is rebuilt on each pass, so
    // every giveis call starts from the same input.
    std::vector<double> packed(n * (n + 1) / 2), scratch(8 * n), root(n);
    std::vector<I64> iscratch(n);
    csqltr(n, n, a, packed);
    // The value 123 marks columns that must not be written: those from nfrq on have to keep it.
    Matrix vect(n * n, 123.0);
    I64 ierr = -1;
    giveis(n, nfrq, n, packed, scratch, iscratch, root, vect, ierr);
    EXPECT_EQ(ierr, 0);
    // All n roots are expected whatever nfrq is, even when no vectors are asked for.
    EXPECT_EQ(root, full.root);
    for (I64 k = 0; k < n; ++k)
      for (I64 i = 0; i < n; ++i) {
        if (k < nfrq) {
          EXPECT_NEAR(at(vect, n, i, k), at(full.vect, n, i, k), 1e-12);
        } else {
          EXPECT_EQ(at(vect, n, i, k), 123.0);  // untouched
        }
      }
  }
}

// Glued Wilkinson matrices: k copies of W(2m+1) (diagonal |i|, off-diagonal 1)
// joined by a tiny off-diagonal element.  Their eigenvalues come in clusters
// so tight that inverse iteration loses some vectors, and the QL method with
// accumulated transformations has to take over.
Matrix glued_wilkinson(int m, int k, double glue) {
  // For m = 1 and k = 2, d is 1, 0, 1, 1, 0, 1 and e is 0, 1, 1, glue, 1, 1.
  std::vector<double> d, e;
  for (int b = 0; b < k; ++b)
    for (int i = -m; i <= m; ++i) {
      d.push_back(std::abs(i));
      // e[i] couples row i to row i - 1. The very first row has no predecessor, and the first row
      // of each later block gets the glue.
      e.push_back(d.size() == 1 ? 0.0 : (i == -m ? glue : 1.0));
    }
  const I64 n = static_cast<I64>(d.size());
  Matrix a(static_cast<std::size_t>(n * n), 0.0);
  for (I64 i = 0; i < n; ++i) {
    at(a, n, i, i) = d[i];
    if (i > 0) at(a, n, i, i - 1) = at(a, n, i - 1, i) = e[i];
  }
  return a;
}

TEST(Eigen, InverseIterationFailureFallsBackToQL) {
  struct Case {
    int m, k;
    double glue;
  };
  const Case cases[] = {{3, 5, 1e-13}, {4, 4, 1e-13}, {11, 4, 1e-14}, {13, 3, 1e-14}, {14, 3, 1e-12},
                        {19, 2, 1e-14}, {15, 4, 1e-13}, {18, 3, 1e-12}, {10, 6, 1e-12}, {17, 3, 1e-6}};
  // Not every case has to lose a vector on a given platform, so failures are counted and only the
  // total is checked at the end.
  int failures = 0;
  for (const Case& c : cases) {
    const Matrix a = glued_wilkinson(c.m, c.k, c.glue);
    // The matrix is square, so the root of its element count gives the order, for example 35 for m
    // = 3 and k = 5.
    const I64 n = static_cast<I64>(std::sqrt(static_cast<double>(a.size())));
    const std::string what = "glued W" + std::to_string(2 * c.m + 1) + " x" + std::to_string(c.k);
    // With fewer vectors than the order a lost vector is reported as -r and
    // left zero.
    std::vector<double> packed(n * (n + 1) / 2), scratch(8 * n), root(n);
    std::vector<I64> iscratch(n);
    Matrix vect(n * n, 0.0);
    csqltr(n, n, a, packed);
    I64 ierr = 0;
    // Asking for n - 1 vectors, one fewer than the order, keeps the fallback out, so a lost vector
    // shows up in ierr.
    giveis(n, n - 1, n, packed, scratch, iscratch, root, vect, ierr);
    if (ierr != 0) {
      ++failures;
      ASSERT_LT(ierr, 0) << what;
      ASSERT_GE(-ierr, 1);
      ASSERT_LE(-ierr, n - 1);
      // The reported number counts from 1, so ierr = -5 refers to column index 4.
      for (I64 i = 0; i < n; ++i) EXPECT_EQ(at(vect, n, i, -ierr - 1), 0.0) << what;
    }
    // With all vectors the fallback gives a correct decomposition.
#ifdef ZEB_HAVE_LAPACK
    check_against_lapack(a, n, what);
#else
    check_decomposition(a, n, solve(a, n), what);
#endif
  }
  EXPECT_GT(failures, 0) << "no case made inverse iteration fail: the fallback was not exercised";
}

// The allocation query is taken as text before and after a solve; equal texts mean the solver left
// the allocation state as it found it.
TEST(Eigen, DiagsqGivesItsWorkSpaceBack) {
  std::string before, after;
  qryalloc(2, before, 20);
  std::mt19937_64 g(8);
  const Eigen e = solve(random_symmetric(30, g), 30);
  qryalloc(2, after, 20);
  EXPECT_EQ(e.ierr, 0);
  EXPECT_EQ(before, after);
}

TEST(Eigen, FailedDiagonalizationIsReportedAndReturned) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Matrix a = {1.0, nan, nan, 2.0};
  std::vector<double> root(2);
  Matrix vect(4);
  // Flushing before the capture keeps pending output of earlier tests out of it; flushing again
  // before it ends brings both reports in.
  flush_stdout();
  ::testing::internal::CaptureStdout();
  // A failed diagonalization gives a positive code, unlike the negative numbers of lost vectors.
  // Both entry points must print the same line.
  const I64 ierr = diagsq_checked(2, 2, a, vect, root);
  diagsq(2, 2, a, vect, root);  // same report, no code
  flush_stdout();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ierr, 1);
  EXPECT_EQ(out,
            " %GIVEIS-ERR: diagonalization failed, IERR=   1\n"
            " %GIVEIS-ERR: diagonalization failed, IERR=   1\n");
}

TEST(MatrixHelpers, MatmulAllFlagCombinations) {
  // 1 x 1: the product of the scalars whatever the flags.
  for (bool fa : {true, false})
    for (bool fb : {true, false}) {
      // The flag following a describes b, and the one following b describes a. The 99 in c must be
      // replaced, not added to.
      std::vector<double> a = {3.0}, b = {-2.0}, c = {99.0};
      matmul(1, 1, 1, 1, a, fb, 1, b, fa, 1, c);
      EXPECT_EQ(c[0], -6.0);
    }
  // Larger shapes against a plain triple loop; C has a larger leading dimension.
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> u(-1, 1);
  const I64 m = 70, n = 45, k = 130, ldc = 75;
  for (bool a_stored : {true, false})
    for (bool b_stored : {true, false}) {
      // A true flag means the factor is stored as it is, false that its transpose is stored. So a
      // is 70 x 130 with lda 73, or 130 x 70 with lda 132.
      const I64 lda = a_stored ? m + 3 : k + 2, ldb = b_stored ? k + 1 : n + 4;
      std::vector<double> a(lda * (a_stored ? k : m)), b(ldb * (b_stored ? n : k)), c(ldc * n, 5.0);
      for (auto& x : a) x = u(g);
      for (auto& x : b) x = u(g);
      matmul(m, n, k, lda, a, b_stored, ldb, b, a_stored, ldc, c);
      for (I64 j = 0; j < n; ++j)
        for (I64 i = 0; i < m; ++i) {
          double s = 0.0;
          for (I64 p = 0; p < k; ++p) {
            const double aip = a_stored ? a[p * lda + i] : a[i * lda + p];
            const double bpj = b_stored ? b[j * ldb + p] : b[p * ldb + j];
            s += aip * bpj;
          }
          ASSERT_NEAR(c[j * ldc + i], s, 1e-12) << a_stored << b_stored;
        }
      // Rows 70 to 74 of each column of c are padding and must keep their 5.
      for (I64 j = 0; j < n; ++j)
        for (I64 i = m; i < ldc; ++i) ASSERT_EQ(c[j * ldc + i], 5.0);  // outside C untouched
    }
}

TEST(MatrixHelpers, FractionalParts) {
  struct Case {
    double x, norm, shrt;
  };
  // The first result lies in [0, 1), so -2.625 gives 0.375. The second is the offset from the
  // nearest integer: 0.75 becomes -0.25, while the tie 0.5 stays positive.
  const Case cases[] = {
      {-0.25, 0.75, -0.25}, {1.5, 0.5, 0.5}, {0.75, 0.75, -0.25}, {0.5, 0.5, 0.5},
      {0.0, 0.0, 0.0},      {-1.0, 0.0, 0.0}, {3.0, 0.0, 0.0},     {-2.625, 0.375, 0.375},
  };
  for (const Case& c : cases) {
    // Both helpers work in place, so each gets its own copy.
    std::vector<double> v = {c.x}, w = {c.x};
    normfrac(1, v);
    shortfrac(1, w);
    EXPECT_DOUBLE_EQ(v[0], c.norm) << c.x;
    EXPECT_DOUBLE_EQ(w[0], c.shrt) << c.x;
  }
}

TEST(MatrixHelpers, CsqltrPacksTheLowerTriangleByRows) {
  // Packed element (i,j) is at i(i+1)/2 + j, so (2,1), the value 5, lands at index 4. The zeros
  // above the diagonal would show up if the wrong triangle were read.
  const Matrix a = {1, 2, 4, 0, 3, 5, 0, 0, 6};  // lower triangle rows: 1 | 2 3 | 4 5 6
  std::vector<double> p(6);
  csqltr(3, 3, a, p);
  EXPECT_EQ(p, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace zeb
