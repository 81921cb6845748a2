// The crystallographic FFT layer on FFTW3: 3-D complex, real and half-complex grids, 1-D single-precision lines with kept handles.
#pragma once

// Usual usage:
//   // a complex grid of N1 x N2 x N3 stored as M1 x M2 x (N3 or more), first axis fastest
//   if (fft3c<double>(m1, m2, n1, n2, n3, grid)) return;   // failure already reported
//   // a real density in plane-pair packing, M1 x M2 x (N3/2 + 1) complex values
//   if (fft3rc2(m1, m2, n1, n2, n3, grid, row)) return;    // grid now F(h, k, l), l <= N3/2
//   // lines of one length: one handle per length, released by n = 0
//   FftHandle h;
//   for (line : lines) sfft1c<float>(n, line, h);
//   sfft1c<float>(0, {}, h);
// Every transform has the positive exponent, exp(+2 pi i h x / N), and no
// scaling; a transform with the other sign is the conjugate of one of these.
// The layer keeps one FFTW plan per length and stride for the run (made with
// FFTW_ESTIMATE on scratch arrays, outside the word heap); nothing else lasts
// between calls.  Single-threaded: no routine may be entered again while it runs.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace zeb {

// The longest second- and third-axis lines fft3c accepts (the line buffer of
// the layer's first kernels); the first axis has no limit.
inline constexpr std::int64_t FFT_MAXSEQ = 4096;

// fftprp: base 1 (no multiple imposed), prime 5 (largest prime factor of a
// grid length), avoid 2 (a storage extent it divides grows by one); also
// records base in ioxfft().FFTBASE.
void fftprp(std::int64_t& base, std::int64_t& prime, std::int64_t& avoid);

// fft3c: data(h, k, l) <- sum over x < n1, y < n2, z < n3 of
// data(x, y, z) exp(+2 pi i (h x / n1 + k y / n2 + l z / n3)), in place, with
// element (x, y, z) at x + m1 (y + m2 z); padding (x >= n1 or y >= n2) is
// neither read nor written.  Every length is at least 1, n1 <= m1, n2 <= m2.
// Returns true on failure, with data unchanged: n2 or n3 above FFT_MAXSEQ
// ("MaxSeq too small --> recompile program" through wrndie at level -5).
// At a message level above 10 each call writes " FFT3C: Using " and the
// library's version.
template <class Real>
[[nodiscard]] bool fft3c(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
           std::span<std::complex<Real>> data);
extern template bool fft3c<double>(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                   std::span<std::complex<double>>);
extern template bool fft3c<float>(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                  std::span<std::complex<float>>);

// The real n1 x n2 x n3 grid (n3 even, M = n3 / 2) in plane-pair packing:
// r(x, y, z) is the real part of data(x, y, z div 2) for even z and its
// imaginary part for odd z; the grid holds M + 1 planes of m1 x m2 complex
// values, and `work` at least n1 (the structure-factor code gives m1 + 2).
//
// fft3rc2: the real grid (plane M is scratch) becomes F(h, k, l) =
// sum of r(x, y, z) exp(+2 pi i (h x / n1 + k y / n2 + l z / n3)) for
// l = 0 ... M, both halves of the planes 0 and M included.
// fft3cr2: a half spectrum F(h, k, l), l = 0 ... M, becomes the real grid
// r = sum over all h, k, l of F exp(+2 pi i ...), the coefficients with l > M
// being the conjugates of their mates.  The planes 0 and M are first made
// conjugate-symmetric from their rows k <= n2 div 2 (in rows that are their
// own mates, from h <= n1 div 2); a coefficient that is its own mate is taken
// as its own conjugate, so callers give those real.  Plane M holds nothing
// afterwards.  fft3cr2(fft3rc2(r)) = n1 n2 n3 r(-x, -y, -z).
// Both fail as fft3c does (n2 or M above FFT_MAXSEQ), the grid unchanged.
[[nodiscard]] bool fft3rc2(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
             std::span<std::complex<double>> data, std::span<std::complex<double>> work);
[[nodiscard]] bool fft3cr2(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
             std::span<std::complex<double>> data, std::span<std::complex<double>> work);

// Storage the layer aligns as its plans were made (fftw_malloc): the
// out-of-place real transforms below run at full speed on it.
void* fft_alloc(std::size_t bytes);
void fft_free(void* p) noexcept;
template <class T>
struct FftAllocator {
  using value_type = T;
  FftAllocator() = default;
  template <class U>
  FftAllocator(const FftAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* p = fft_alloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { fft_free(p); }
  template <class U>
  bool operator==(const FftAllocator<U>&) const noexcept {
    return true;
  }
};
template <class T>
using FftVector = std::vector<T, FftAllocator<T>>;

// The real n1 x n2 x n3 grid r(x, y, z) at x + n1 (y + n2 z) and its half
// spectrum over the first axis, F(h, k, l) for h = 0 ... n1 div 2 at
// h + (n1 div 2 + 1) (k + n2 l); out of place, any lengths >= 1.
// fft3hr: r = sum over all h, k, l of F exp(+2 pi i (h x / n1 + k y / n2 + l z / n3)),
// the coefficients with h > n1 div 2 being the conjugates of their mates;
// of the planes that are their own mates (h = 0, and h = n1 / 2 for even
// n1) only the Hermitian part counts.  `half` is overwritten.
// fft3rh: F = sum over the cell of r exp(-2 pi i (...)), the negative
// exponent (the conjugate of the positive one); `real` is overwritten.
// Both return true on failure ("FFT3HR" or "FFT3RH" through wrndie at level
// -5 when no plan could be made), the target then undefined; the kernel hook
// sees their results as it sees fft3c's.  Above message level 10 each call
// writes fft3c's line, " FFT3C: Using " and the library's version, once.
// With a band (h <= H on the first axis, |k| <= K on the second), only the
// lines that cross it are transformed: fft3hr takes the half spectrum as zero
// outside it, fft3rh leaves the half spectrum undefined outside it (the
// reflections of a map fill a small part of its fine grid's spectrum).
struct HalfBand {
  std::int64_t h = INT64_MAX / 4, k = INT64_MAX / 4;
};
bool fft3hr(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::span<std::complex<float>> half,
            std::span<float> real, const HalfBand& band = {});
bool fft3rh(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::span<float> real,
            std::span<std::complex<float>> half, const HalfBand& band = {});

// A caller's work handle for one-dimensional lines of one length: empty
// (0, 0), then set by the first call of that length, emptied by a call with
// n <= 0.  It names a plan the layer keeps; the word heap holds nothing for it.
struct FftHandle {
  std::int64_t LWORK = 0;  // the length it serves, 0 when empty
  std::int64_t PWORK = 0;  // the layer's number of the plan, 0 when empty
};

// sfft1c: c(j) <- sum over k < n of c(k) exp(+2 pi i j k / n), in place (n >= 1);
// n <= 0 empties the handle (data unused).
// sfft1cr: data holds F(0) ... F(n div 2) as (real, imaginary) pairs in n + 2
// reals; the imaginary parts of F(0) and, for even n, of F(n / 2) are not
// used.  Reals 0 ... n - 1 become r(j) = sum over k < n of F(k) exp(+2 pi i j k / n)
// with F(n - k) = conj F(k); the last two hold nothing.  n <= 0 empties the handle.
// Neither refuses anything: the result is always false (callers test it all
// the same).  At a message level above 10 each call, releases included,
// writes " SFFT1C: Using " or " SFFT1CR: Using " and the library's version.
template <class Real>
bool sfft1c(std::int64_t n, std::span<std::complex<Real>> data, FftHandle& handle);
template <class Real>
bool sfft1cr(std::int64_t n, std::span<Real> data, FftHandle& handle);
extern template bool sfft1c<float>(std::int64_t, std::span<std::complex<float>>, FftHandle&);
extern template bool sfft1c<double>(std::int64_t, std::span<std::complex<double>>, FftHandle&);
extern template bool sfft1cr<float>(std::int64_t, std::span<float>, FftHandle&);
extern template bool sfft1cr<double>(std::int64_t, std::span<double>, FftHandle&);

// Test seams, in the manner of a faulty kernel or faulty constants.  When set,
// the kernel hook sees the result of every transform of fft3c, sfft1c and
// sfft1cr and may change it; a true return raises that routine's failure flag.
// The constants hook may change what fftprp returns (after FFTBASE is set).
struct FftKernelCall {
  std::string_view routine;             // "FFT3C", "FFT3HR", "FFT3RH", "SFFT1C" or "SFFT1CR"
  std::int64_t n1 = 1, n2 = 1, n3 = 1;  // the lengths (one dimension: n1)
  std::span<double> d;                  // the data as reals, double precision
  std::span<float> f;                   // or single precision
};
void set_fft_kernel_hook(std::function<bool(const FftKernelCall&)> hook);
void set_fftprp_hook(std::function<void(std::int64_t& base, std::int64_t& prime, std::int64_t& avoid)> hook);

}  // namespace zeb
