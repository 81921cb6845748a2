/*
 * Overwrites all three arguments with fixed grid-length constants, whatever they held, and mirrors
 * base into ioxfft().
 */
#include "xray/fft.hpp"

#include "xray/xfft.hpp"

namespace zeb {

void fftprp(std::int64_t& base, std::int64_t& prime, std::int64_t& avoid) {
  base = 1;
  prime = 5;
  avoid = 2;
  ioxfft().FFTBASE = base;
}

}  // namespace zeb
