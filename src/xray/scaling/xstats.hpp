// Resolution bins (BINs=, BINResolution=, the shared boundaries and the bin of a reflection) and the STATistics table.
#pragma once

// Usual usage:
//   const Bins b = current_bins();                 // MBINS, the limits, BINSHELL(0 .. MBINS)
//   std::int64_t k = bin_of(xrssq(h, k, l, frac), b.n, b.shell);   // 1 .. n, 0 outside
// Bin k is BINSHELL(k) <= s^2 <= BINSHELL(k - 1): bin 1 the highest resolution.
// A value on an inner boundary goes to the lower bin number.

#include <cstdint>
#include <span>

namespace zeb {

// xmakebin: n equal-volume shells between the limits low < high (as 1/d)
// into shell(0 .. n); false (with the fatal error of XMAKEBIN) when both
// limits are 0 or the mode is unknown, the boundaries then unchanged.
[[nodiscard]] bool xmakebin(std::int64_t n, double low, double high, std::span<double> shell, std::int64_t mode);

// The first k of 1..n with shell(k - 1) >= s2 >= shell(k); 0 when none.
std::int64_t bin_of(double s2, std::int64_t n, std::span<const double> shell);

struct Bins {
  std::int64_t n = 0;
  double low = 0.0, high = 0.0;
  std::span<const double> shell;  // 0 .. n
  [[nodiscard]] bool limits_set() const { return !(low == 0.0 && high == 0.0); }
};
// The database's bins as they stand.
Bins current_bins();

// The sub-statements BINs=, BINResolution= and STATistics of XRAY.
void xray_bins();
void xray_binresolution();
void xstats2();

}  // namespace zeb
