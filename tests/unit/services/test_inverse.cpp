// Matrix inversion with determinant and the pseudo-inverse of a 3 x 3 tensor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "services/matrix.hpp"

namespace zeb {
namespace {

struct InverseCase {
  const char* name;
  std::int64_t n;
  std::vector<double> a;      // by columns
  std::vector<double> inv;    // expected, by columns (empty: not compared)
  double det;
  bool complete;
};

TEST(Minvv, SmallCasesGiveInverseAndDeterminant) {
  const InverseCase cases[] = {
      // The first largest element in column order is (2,1): the exchange of rows and columns.
      {"swap", 2, {0, 1, 1, 0}, {0, 1, 1, 0}, -1.0, true},
      {"scalar", 1, {4}, {0.25}, 4.0, true},
      {"diagonal", 3, {2, 0, 0, 0, -4, 0, 0, 0, 0.5}, {0.5, 0, 0, 0, -0.25, 0, 0, 0, 2}, -4.0, true},
      {"zero row", 3, {1, 0, 3, 2, 0, 1, 5, 0, 7}, {}, 0.0, false},
      {"empty", 0, {}, {}, 1.0, true},
  };
  for (const InverseCase& c : cases) {
    std::vector<double> a = c.a;
    std::vector<std::int64_t> l(static_cast<std::size_t>(c.n)), m(static_cast<std::size_t>(c.n));
    double d = 99.0;
    const bool ok = minvv(a, c.n, d, l, m);
    EXPECT_EQ(ok, c.complete) << c.name;
    EXPECT_DOUBLE_EQ(d, c.det) << c.name;
    for (std::size_t k = 0; k < c.inv.size(); ++k) EXPECT_NEAR(a[k], c.inv[k], 1e-15) << c.name << " element " << k;
  }
}

TEST(Minvv, RandomMatrixTimesInverseIsIdentityAndDeterminantMatchesElimination) {
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const std::int64_t n : {4, 9, 30}) {
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> a(N * N), work;
    for (double& v : a) v = u(g);
    work = a;
    std::vector<std::int64_t> l(N), m(N);
    double d = 0.0;
    ASSERT_TRUE(minvv(work, n, d, l, m));
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < N; ++j) {
        double s = 0.0;
        for (std::size_t k = 0; k < N; ++k) s += a[i + N * k] * work[k + N * j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-11) << "n=" << n << " (" << i << "," << j << ")";
      }
    }
    // Determinant by Gaussian elimination with partial pivoting, independently.
    std::vector<double> b = a;
    double det = 1.0;
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t p = k;
      for (std::size_t i = k + 1; i < N; ++i)
        if (std::abs(b[i + N * k]) > std::abs(b[p + N * k])) p = i;
      if (p != k) {
        for (std::size_t j = 0; j < N; ++j) std::swap(b[k + N * j], b[p + N * j]);
        det = -det;
      }
      det *= b[k + N * k];
      for (std::size_t i = k + 1; i < N; ++i) {
        const double f = b[i + N * k] / b[k + N * k];
        for (std::size_t j = k; j < N; ++j) b[i + N * j] -= f * b[k + N * j];
      }
    }
    EXPECT_NEAR(d / det, 1.0, 1e-10) << "n=" << n;
  }
}

TEST(PseudoSolve3, FullRankSolvesAndRankDeficientIgnoresTheNullDirection) {
  // Full rank: t w = l.
  const double t[9] = {4, 1, 0, 1, 3, 0.5, 0, 0.5, 2};
  const double l[3] = {1, -2, 3};
  double w[3];
  pseudo_solve3(t, l, w);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i] * w[0] + t[i + 3] * w[1] + t[i + 6] * w[2], l[i], 1e-12);
  // Atoms on the x axis: no inertia about x; the x part of l does not blow up.
  const double line[9] = {0, 0, 0, 0, 5, 0, 0, 0, 5};
  const double lz[3] = {1e-3, 0, 10};
  pseudo_solve3(line, lz, w);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_NEAR(w[1], 0.0, 1e-15);
  EXPECT_NEAR(w[2], 2.0, 1e-12);
  // A zero tensor (one atom): no rotation.
  const double zero[9] = {};
  pseudo_solve3(zero, lz, w);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[2], 0.0);
}

}  // namespace
}  // namespace zeb
