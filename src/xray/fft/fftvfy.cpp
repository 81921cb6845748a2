// The FFT layer's start-up self-test, its named steps, and the grid-factor check against PRIMe.
#include "xray/fft/fftvfy.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "interpreter/zeb.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "xray/fft/fft.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {
namespace {

// A failed call of the layer ends the self-test at once.
[[noreturn]] void call_failed(std::string_view message) {
  // Ends the run at the first call that reports failure, whereas a wrong result only sets a flag
  // in vfyfft, so that the remaining lengths are still tested.
  wrout(std::string(" Fatal Error: ") + std::string(message));
  wrout(FAQ_LINE);
  die();
}

// Turns indices counted from 1 into an offset with the first axis fastest: with m1 = 13 and m2 =
// 15, element (2, 3, 1) lies at 1 + 13 * 2 = 27.
std::size_t at(std::int64_t m1, std::int64_t m2, std::int64_t i, std::int64_t j, std::int64_t k) {
  return static_cast<std::size_t>((i - 1) + m1 * ((j - 1) + m2 * (k - 1)));
}

// The three-dimensional transform pair; true when the result is wrong.
bool three_dimensional_test(std::int64_t base, std::int64_t prime, std::int64_t avoid) {
  std::array<std::int64_t, 3> nn{12, 15, 10};
  for (std::int64_t& n : nn) (void)xprime(n, 1, base, prime);  // as below: tested as it stands
  std::array<std::int64_t, 3> cm = nn;
  // Only the first two extents can grow, as the third axis has no padding. With avoid = 2, lengths
  // 12 x 15 are stored as 13 x 15, so the transform also runs on padded storage.
  if (avoid >= 2)
    for (std::size_t i = 0; i < 2; ++i)
      if (cm[i] % avoid == 0) ++cm[i];
  HeapArray<std::complex<double>> grid(cm[0] * cm[1] * cm[2]);
  icmap(cm[0], cm[1], nn[0], nn[1], nn[2], grid.span());

  // Every run shows which library the layer uses.
  std::int64_t& level = timer().MESSAGE_LEVEL;
  // fft3c writes its banner only above level 10. The old level is put back before the result is
  // looked at, so a failure is reported at the caller's level.
  const std::int64_t kept = level;
  level = std::max<std::int64_t>(level, 11);
  const bool err = fft3c<double>(cm[0], cm[1], nn[0], nn[1], nn[2], grid.span());
  level = kept;
  if (err) call_failed("Call FFT3C 1 failed.");

  // Both transforms have the positive exponent, so the conjugate in between makes the second one
  // act as the inverse. The result is the conjugate of the start values, which is why vfycmap
  // expects negative imaginary parts.
  cjgmap(cm[0], cm[1], nn[0], nn[1], nn[2], grid.span());
  if (fft3c<double>(cm[0], cm[1], nn[0], nn[1], nn[2], grid.span())) call_failed("Call FFT3C 2 failed.");
  if (!vfycmap(cm[0], cm[1], nn[0], nn[1], nn[2], grid.span())) return false;
  wrout(" Fatal Error: Test of FFT3C failed.");
  return true;
}

// One length of the one-dimensional pair; true when the result is wrong.
bool one_dimensional_test(std::int64_t n) {
  std::int64_t rm = 0;
  mfftcr(std::span<const std::int64_t>(&n, 1), ioxfft().AVOID, std::span<std::int64_t>(&rm, 1));
  HeapArray<std::complex<float>> line(n);
  // The sequence is real, so its spectrum is Hermitian and the coefficients 0 ... n div 2 are
  // enough for sfft1cr to rebuild it.
  isseq(n, line.span());
  FftHandle h;
  if (sfft1c<float>(n, line.span(), h)) call_failed("CALL SFFT1C 1 failed.");
  if (sfft1c<float>(0, {}, h)) call_failed("CALL SFFT1C 2 failed.");

  // The coefficients 0 ... n div 2 stay in place while the block becomes rm reals.
  const std::int64_t index = reahp(line.index(), icplx4(n), ireal4(rm));
  line.release();
  HeapArray<float> reals = HeapArray<float>::adopt(index, rm);
  if (sfft1cr<float>(n, reals.span(), h)) call_failed("CALL SFFT1CR 1 failed.");
  if (sfft1cr<float>(0, {}, h)) call_failed("CALL SFFT1CR 2 failed.");
  if (!vfysseq(n, reals.span())) return false;
  wrout(" Fatal Error: Test of SFFT1C & SFFT1CR failed for N = " + ff::I(n, 3));
  return true;
}

}  // namespace

bool vfygrf(std::int64_t n, std::int64_t prime) {
  // Leaving here for n = 0 is also what keeps the halving loop below from running forever.
  if (n <= 1) return true;
  if (prime < 2) return false;
  while (n % 2 == 0) n /= 2;
  // Odd composites need no test of their own: 9 cannot divide n once the threes are gone. With
  // prime = 5, 12 goes to 3 and then 1 and passes, while 14 stops at 7 and fails.
  for (std::int64_t p = 3; p <= prime; p += 2) {
    while (n % p == 0) n /= p;
    if (n == 1) return true;
  }
  return n == 1;
}

// The inputs come by value, so a caller may pass the same variables as outputs, as xfgrid2 does.
void vfyagf(std::int64_t xin, std::int64_t yin, std::int64_t zin, std::int64_t& xout, std::int64_t& yout,
            std::int64_t& zout, std::int64_t prime) {
  xout = xin;
  yout = yin;
  zout = zin;
  const std::pair<std::int64_t*, const char*> factors[] = {
      {&xout, "XGRIdfactor not consistent with PRIMe"},
      {&yout, "YGRIdfactor not consistent with PRIMe"},
      {&zout, "ZGRIdfactor not consistent with PRIMe"},
  };
  for (const auto& [f, message] : factors) {
    if (vfygrf(*f, prime)) continue;
    wrndie(-5, "VFYAGF", message);
    *f = 1;
  }
}

void icmap(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
           std::span<std::complex<double>> data) {
  for (std::int64_t k = 1; k <= n3; ++k)
    for (std::int64_t j = 1; j <= n2; ++j)
      for (std::int64_t i = 1; i <= n1; ++i) {
        const std::int64_t s = i + j + k;
        data[at(m1, m2, i, j, k)] = {static_cast<double>(s % 11), static_cast<double>(s % 13)};
      }
}

void cjgmap(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
            std::span<std::complex<double>> data) {
  const double n = static_cast<double>(n1 * n2 * n3);
  for (std::int64_t k = 1; k <= n3; ++k)
    for (std::int64_t j = 1; j <= n2; ++j)
      for (std::int64_t i = 1; i <= n1; ++i) {
        std::complex<double>& v = data[at(m1, m2, i, j, k)];
        v = std::conj(v) / n;
      }
}

bool vfycmap(std::int64_t m1, std::int64_t m2, std::int64_t n1, std::int64_t n2, std::int64_t n3,
             std::span<const std::complex<double>> data) {
  for (std::int64_t k = 1; k <= n3; ++k)
    for (std::int64_t j = 1; j <= n2; ++j)
      for (std::int64_t i = 1; i <= n1; ++i) {
        const std::int64_t s = i + j + k;
        const std::complex<double> v = data[at(m1, m2, i, j, k)];
        if (std::llround(v.real()) != s % 11 || std::llround(v.imag()) != -(s % 13)) return true;
      }
  return false;
}

void isseq(std::int64_t n, std::span<std::complex<float>> data) {
  for (std::int64_t i = 1; i <= n; ++i)
    data[static_cast<std::size_t>(i - 1)] = {static_cast<float>((i + 3) % 7), 0.0f};
}

bool vfysseq(std::int64_t n, std::span<const float> r) {
  for (std::int64_t i = 1; i <= n; ++i) {
    // Two positive transforms return the sequence in reversed order, with the first element in
    // place: for n = 5, i = 2 is found at m = 5 and i = 5 at m = 2.
    const std::int64_t m = i == 1 ? 1 : n + 2 - i;
    const double v = static_cast<double>(r[static_cast<std::size_t>(m - 1)]) / static_cast<double>(n);
    if (std::llround(v) != (i + 3) % 7) return true;
  }
  return false;
}

void vfyfft() {
  std::int64_t base = 0;
  std::int64_t prime = 0;
  std::int64_t avoid = 0;
  fftprp(base, prime, avoid);
  // The constants hook can change base after FFTBASE was recorded, so the two are checked
  // separately.
  if (prime < 2 || !vfygrf(base, prime) || !vfygrf(ioxfft().FFTBASE, prime)) {
    wrout(" Fatal Coding Error: BASE & PRIME as returned by FFTPRP are not consistent.");
    die();
  }
  bool failed = three_dimensional_test(base, prime, avoid);

  // From here the lengths must suit both multiples; the three-dimensional test above used base
  // alone.
  if (ioxfft().FFTBASE > 1) base = ilcm(base, ioxfft().FFTBASE);
  // The end is tested after the transform, so the last length is the first usable one above 256.
  // With base 1 and prime 5 that is 270 = 2 * 27 * 5.
  for (std::int64_t n = 1;;) {
    ++n;
    (void)xprime(n, 1, base, prime);  // a length it cannot adjust is tested as it stands
    if (one_dimensional_test(n)) failed = true;
    if (n > 256) break;
  }
  if (!failed) return;
  wrout(FAQ_LINE);
  die();
}

namespace {
const RoutineRegistrar vfyfft_reg("vfyfft", vfyfft);
}  // namespace

}  // namespace zeb
