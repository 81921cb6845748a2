// FRIEDEL, FRIEDEL_PAIR and CENTRIC_PHASE: values and conditions at the Friedel mates the reduction recorded, and the phase symmetry allows a centric reflection.
#pragma once

#include <complex>
#include <cstdint>
#include <span>

#include "xray/expressions/xdo.hpp"

namespace zeb {

// mode 1 (FRIEDEL): the values v of the listed reflections replaced by those
// of their mates, shifted by the phase of the operator that relates them
// when `complex`; a missing mate gives 0 (reported at message level 5).
// mode 2 (FRIEDEL_PAIR): the conditions c become c AND c(mate).
void xdofrie2(int mode, std::span<std::complex<double>> v, std::span<std::int64_t> c,
              std::span<const std::int64_t> list, const ReflView& view, bool complex);
// CENTRIC_PHASE of each listed reflection into out (degrees, 0 when acentric).
void xdocpha2(std::span<std::complex<double>> out, std::span<const std::int64_t> list, const ReflView& view);

}  // namespace zeb
