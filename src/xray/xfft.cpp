#include "xray/xfft.hpp"

#include <algorithm>

#include "xray/fft.hpp"

namespace zeb {

CoXfft& coxfft() {
  static CoXfft r;
  return r;
}
IoXfft& ioxfft() {
  static IoXfft r;
  return r;
}
LoXfft& loxfft() {
  static LoXfft r;
  return r;
}

void xfftin() {
  coxfft() = CoXfft{};
  ioxfft() = IoXfft{};
  loxfft() = LoXfft{};
  std::int64_t base = 0;  // fftprp records it in FFTBASE itself
  fftprp(base, ioxfft().PRIME, ioxfft().AVOID);
}

bool fft_admissible(std::int64_t n, std::int64_t prime) {
  std::int64_t q = n;
  for (std::int64_t p = std::min(n, prime); p >= 2; --p)
    while (q % p == 0) q /= p;
  return q == 1;
}

bool xprime(std::int64_t& n, std::int64_t factor, std::int64_t base, std::int64_t prime) {
  // With factor 1 an answer, when there is one, lies below 2 max(n, base); the
  // bound ends the search for any factor.
  const std::int64_t bound = 4 * std::max<std::int64_t>(n, 1) * std::max<std::int64_t>(base, 1);
  for (std::int64_t e = n; e <= bound; ++e) {
    if (base > 1) {
      const std::int64_t r = (factor * e) % base;
      if (r != 0) e += base - r;
    }
    if (fft_admissible(e, prime)) {
      n = e;
      return true;
    }
  }
  return false;
}

void mfftcr(std::span<const std::int64_t> n, std::int64_t avoid, std::span<std::int64_t> s) {
  const std::size_t d = n.size();
  if (d == 0) return;
  s[0] = (n[0] + 3) / 2;
  for (std::size_t i = 1; i < d; ++i) s[i] = n[i];
  if (avoid > 0)
    for (std::size_t i = 0; i + 1 < d; ++i)
      if (s[i] % avoid == 0) ++s[i];
  s[0] *= 2;
}

}  // namespace zeb
