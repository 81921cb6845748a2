// The translation search SEARch TSMAp: the statement and the direct translation function (the FFT method is in tsmaps.hpp).
#pragma once

// Usual usage (scripts, on data expanded to P1 with a flag map of the grid):
//   search tsmap fobsfrom=fobs p1fcalcfrom=fp1 trfcalc=ftr to=tmap method=direct end
//   search tsmap fobsfrom=fobs p1fcalcfrom=fp1 to=tmap end          ! METHod=FFT
// The direct kernel takes its inputs as an argument, so tests build their own:
//   ConvtsInput in;  in.h = ...;  in.target = [&] { return weighted_target(in.trf); };
//   convts(in);      // in.map holds 1 - target at every point

#include <complex>
#include <cstdint>
#include <functional>
#include <span>

namespace zeb {

// A Miller index turned by operator i (from 1) of an operator list of
// capacity cap (the flag map's layout): h R_i, with the phase numerator
// (h T_i) mod den in 0..den-1.
struct HklTurned {
  std::int64_t h = 0, k = 0, l = 0, t = 0;
};
HklTurned hmulmt(std::int64_t h, std::int64_t k, std::int64_t l, std::span<const std::int64_t> ops, std::int64_t cap,
                 std::int64_t i, std::int64_t den);

// Site-symmetry count of the fractional point x: operators that fix it.
std::int64_t xspfac(const double x[3], std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym,
                    std::int64_t den);

struct ConvtsInput {
  std::span<const std::int64_t> h, k, l;   // NREFL indices
  std::span<const std::int64_t> flags;     // +1 working, -1 test, 0 not selected
  bool hermitian = true;
  std::span<const std::complex<double>> p1;  // the model at its reference position, NREFL values
  std::span<std::complex<double>> trf;       // receives the translated model (may share p1's storage)
  std::span<const std::int64_t> ops;         // flag-map operators
  std::int64_t cap = 192, nsym = 1, den = 24;
  std::int64_t na = 0, nb = 0, nc = 0;
  std::span<float> map;                       // na nb nc values, a fastest
  std::span<const std::int64_t> flagmap;      // <= 0 independent, else the linear index of its class's point
  std::int64_t nind = 0;
  bool special = false, fft = false, verbose = false, lessmemory = false;
  std::int64_t message_level = 5, timing_level = 0;
  // The weighted target over the working set with trf in place (XRAYE0).
  std::function<double()> target;
  double wa = 1.0;
};
// The direct translation function: 1 - target at every independent point
// (only the special ones after the FFT map), then the dependent points.
// Inconsistent symmetry stops the run.
void convts(const ConvtsInput& in);

// The SEARch TSMAp statement (the XRAY row, after the set flags).
void tsmap();

}  // namespace zeb
