// The FFT layer's start-up self-test, its named steps, and the grid-factor check against PRIMe.
#pragma once

// Usual usage: the main routine calls vfyfft once after the banner (it
// returns only when every test passed); the map grid calls
//   vfyagf(x, y, z, x, y, z, ioxfft().PRIME);   // a factor with a prime above PRIMe becomes 1

#include <complex>
#include <cstdint>
#include <span>

namespace zeb {

// vfyfft: the constants of fftprp, a 12 x 15 x 10 transform pair through
// fft3c, and sfft1c with sfft1cr for every length from 2 to 270 without a
// prime factor above PRIMe.  At the start-up message level its only output is
// fft3c's banner line; a failure stops the run through die.
void vfyfft();

// vfygrf: true when n <= 1, or when prime >= 2 and n has no prime factor above it.
[[nodiscard]] bool vfygrf(std::int64_t n, std::int64_t prime);
// vfyagf: the three factors copied to the outputs, each refused with
// "XGRIdfactor not consistent with PRIMe" (Y, Z) through wrndie at level -5
// when it fails vfygrf, and set to 1 when the run goes on.
void vfyagf(std::int64_t xin, std::int64_t yin, std::int64_t zin, std::int64_t& xout, std::int64_t& yout,
            std::int64_t& zout, std::int64_t prime);

// The self-test's steps on a grid as fft3c stores it (element (i, j, k) from 1
// at (i-1) + m1 ((j-1) + m2 (k-1))); padding is never touched.
// icmap: element (i, j, k) = (mod(i+j+k, 11), mod(i+j+k, 13)).
void icmap(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
           std::span<std::complex<double>> data);
// cjgmap: every element to its conjugate over n1 n2 n3.
void cjgmap(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
            std::span<std::complex<double>> data);
// vfycmap: true at the first element whose parts do not round (halves away
// from zero) to mod(i+j+k, 11) and -mod(i+j+k, 13).
[[nodiscard]] bool vfycmap(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
             std::span<const std::complex<double>> data);
// isseq: element i (from 1) of n = (mod(i+3, 7), 0).
void isseq(std::int64_t n, std::span<std::complex<float>> data);
// vfysseq: true at the first i = 1 ... n where r(m) / n, in double precision,
// does not round to mod(i+3, 7); m = 1 for i = 1, else n + 2 - i (r from 1).
[[nodiscard]] bool vfysseq(std::int64_t n, std::span<const float> r);

}  // namespace zeb
