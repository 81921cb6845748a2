// The crystallographic FFT layer: the constants that say which grid lengths it is meant for.
#pragma once

#include <cstdint>

namespace zeb {

// fftprp: base 1 (no multiple imposed), prime 5 (largest prime factor of a
// grid length), avoid 2 (a storage extent it divides grows by one); also
// records base in ioxfft().FFTBASE.
void fftprp(std::int64_t& base, std::int64_t& prime, std::int64_t& avoid);

}  // namespace zeb
