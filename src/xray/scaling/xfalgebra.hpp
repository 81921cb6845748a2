// The binwise and whole-set functions of the reflection algebra: NORM, AVE, SAVE, SUM, DISTRIBUTE, CORR, RVALUE, SCALE and SHAPE over resolution bins.
#pragma once

// Usual usage (a routine that needs the bins of the evaluator's reflections):
//   std::vector<std::int64_t> bin(list.size());
//   if (!xdobinpp(list, view, current_bins(), bin)) ...   // no BINResolution: every bin 0
// The functions run as routines of the evaluator (register_xdo_routine) on
// whole selections; each writes one value per bin into every element of it
// and 0 into elements outside the bins.

#include <complex>
#include <cstdint>
#include <span>

#include "xray/expressions/xdo.hpp"
#include "xray/scaling/xstats.hpp"

namespace zeb {

// xdobinpp: bins 1..b.n of the listed reflections; 0 outside (reported once).
// False, every bin 0, with the fatal error when no BINResolution was given.
[[nodiscard]] bool xdobinpp(std::span<const std::int64_t> list, const ReflView& view, const Bins& b, std::span<std::int64_t> bin);
// xdobinpo: every listed reflection in bin 1, whether or not bins are set.
// The result is how many of them lie outside the BINResolution range (0
// when no range is set).
std::int64_t xdobinpo(std::span<const std::int64_t> list, const ReflView& view, const Bins& b,
                      std::span<std::int64_t> bin);

// The workers on one level of n values (their bins given), for tests and other callers.
void xdonorm2(std::span<std::complex<double>> v, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins);
// mode 1 AVE, 2 SAVE, 3 SUM
void xdosave2(std::span<std::complex<double>> v, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins, int mode);
void xdodist2(std::span<std::complex<double>> v, std::span<const std::int64_t> bin, std::int64_t nbins);
// a becomes the coefficient (CORR) of the real parts of a and b per bin.
void xdocorr2(std::span<std::complex<double>> a, std::span<const std::complex<double>> b,
              std::span<const std::int64_t> list, const ReflView& view, std::span<const std::int64_t> bin,
              std::int64_t nbins, bool mult);
// a becomes the R value of |a| against k |b| per bin; k <= 0 fits it.
void xdorval2(std::span<std::complex<double>> a, std::span<const std::complex<double>> b,
              std::span<const std::int64_t> list, const ReflView& view, std::span<const std::int64_t> bin,
              std::int64_t nbins, double k, bool mult);

// SCALE (shape false) and SHAPE of x against y per bin, into x; declares
// $K_BIN<n>, $B_BIN<n> (and $XSCFFK with one bin).
void xdoscale2(std::span<std::complex<double>> x, std::span<std::complex<double>> y,
               std::span<const std::int64_t> list, const ReflView& view, const Bins& bins, bool shape);

}  // namespace zeb
