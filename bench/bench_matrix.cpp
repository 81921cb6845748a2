// Eigen-decomposition of a 1000 x 1000 symmetric matrix (modes, distance geometry) beside LAPACK dsyevr.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "services/matrix.hpp"

#ifdef ZEB_HAVE_LAPACK
// Times the project's own eigensolvers on dense random symmetric matrices, with LAPACK as an
// optional yardstick built only when ZEB_HAVE_LAPACK is defined. One generator with a fixed seed
// feeds the benchmarks, so at equal n they all solve the same matrix. Inputs and work arrays are
// set up before the timed loops, and each pass writes its results over those of the last. The
// three trailing size_t parameters are the hidden lengths Fortran expects for the three character
// arguments.
extern "C" void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
                        const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
                        const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
                        double* work, const int* lwork, int* iwork, const int* liwork, int* info, std::size_t,
                        std::size_t, std::size_t);
#endif

namespace {

std::vector<double> random_symmetric(std::int64_t n) {
  std::mt19937_64 g(12345);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(n * n));
  // Each draw fills both triangles, so the matrix is exactly symmetric and reads the same by rows
  // or by columns.
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = j; i < n; ++i) a[j * n + i] = a[i * n + j] = u(g);
  return a;
}

void BM_diagsq(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto a = random_symmetric(n);
  std::vector<double> vect(static_cast<std::size_t>(n * n)), root(static_cast<std::size_t>(n));
  for (auto _ : state) {
    zeb::diagsq(n, n, a, vect, root);
    benchmark::DoNotOptimize(root.data());
  }
}
BENCHMARK(BM_diagsq)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Only the lowest tenth of the vectors (normal modes usually want few).
void BM_giveis_lowest_tenth(benchmark::State& state) {
  const std::int64_t n = state.range(0), nfrq = n / 10;
  const auto a = random_symmetric(n);
  // The packed triangle holds n(n+1)/2 values, 500,500 for n = 1000, and vect has room for only
  // nfrq = 100 vectors.
  std::vector<double> packed(static_cast<std::size_t>(n * (n + 1) / 2)), scratch(static_cast<std::size_t>(8 * n));
  std::vector<double> vect(static_cast<std::size_t>(n * nfrq)), root(static_cast<std::size_t>(n));
  std::vector<std::int64_t> iscratch(static_cast<std::size_t>(n));
  for (auto _ : state) {
    // The packing is repeated inside the timed loop, so its cost counts towards the result.
    zeb::csqltr(n, n, a, packed);
    std::int64_t ierr = 0;
    zeb::giveis(n, nfrq, n, packed, scratch, iscratch, root, vect, ierr);
    benchmark::DoNotOptimize(root.data());
  }
}
BENCHMARK(BM_giveis_lowest_tenth)->Arg(1000)->Unit(benchmark::kMillisecond);

#ifdef ZEB_HAVE_LAPACK
void BM_lapack_dsyevr(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), il = 0, iu = 0;
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const auto a0 = random_symmetric(n);
  std::vector<double> a, w(n), z(static_cast<std::size_t>(n) * n);
  std::vector<int> isuppz(2 * n);
  int m = 0, info = 0, lwork = -1, liwork = -1, iwq = 0;
  double wq = 0.0;
  a = a0;
  // With lwork and liwork at -1 this call computes no eigenvalues; it only returns the best
  // workspace sizes in wq and iwq.
  dsyevr_("V", "A", "L", &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &n, isuppz.data(),
          &wq, &lwork, &iwq, &liwork, &info, 1, 1, 1);
  lwork = static_cast<int>(wq);
  liwork = iwq;
  std::vector<double> work(lwork);
  std::vector<int> iwork(liwork);
  for (auto _ : state) {
    state.PauseTiming();
    // dsyevr destroys the triangle it reads, so every pass needs a fresh copy, made off the clock.
    a = a0;
    state.ResumeTiming();
    dsyevr_("V", "A", "L", &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &n,
            isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1, 1);
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_lapack_dsyevr)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
