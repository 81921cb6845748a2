// The FFT settings records (grid spacing, blur, density cut-off, grid factors, memory, prime and padding rules) and the grid-length helpers built on them.
#pragma once

// Usual usage:
//   xfftin();                                   // defaults, at start-up and on XRAY RESEt
//   std::int64_t n = 13;
//   xprime(n, 1, 4, ioxfft().PRIME);            // n == 16: a multiple of 4 with no factor above 5
//   std::array<std::int64_t, 3> s{};
//   mfftcr(std::array<std::int64_t, 3>{24, 30, 40}, ioxfft().AVOID, s);   // s == {26, 31, 40}
// The FFT sub-statement of XRAY writes the fields; the grid choices, the FFT
// layer and the structure-factor FFT read them.

#include <array>
#include <cstdint>
#include <span>

namespace zeb {

// Record `coxfft`.
struct CoXfft {
  double GRIDSIZE = 1.0 / 3.0;   // grid spacing as a fraction of MAPResolution (FFT GRIDsize=)
  double BSCALEFACTOR = 20.0;    // A^2 added to every B on the grid and removed from F (FFT BSCAlefactor=)
  double ELIMIT = 7.0;           // atomic density dropped below exp(-ELIMit) (FFT ELIMit=)
  double GRIDVOLUME = 0.0;       // cell volume / (na nb nc), written by each structure-factor FFT
  std::array<double, 3> BOXFACTOR{};  // m_a a*, m_b b*, m_c c*: box half-width per A of cut-off radius
};
CoXfft& coxfft();

// Record `ioxfft`.
struct IoXfft {
  std::int64_t XGRIDFACTOR = 1;   // the map grid along a is a multiple of it (FFT XGRIdfactor=)
  std::int64_t YGRIDFACTOR = 1;   // along b (FFT YGRIdfactor=)
  std::int64_t ZGRIDFACTOR = 1;   // along c (FFT ZGRIdfactor=)
  std::int64_t MEMORY = 500000;   // most grid points of one sub-lattice part (FFT MEMOry=, AUTOmemory)
  std::int64_t SEARCH_WORD = 0;   // handed, with the three words after it, to the translation search's FFT
  std::int64_t FFTBASE = 1;       // grid lengths are multiples of it; written only by fftprp
  std::int64_t PRIME = 5;         // largest prime factor of a grid length (FFT PRIMe=; default from fftprp)
  std::int64_t AVOID = 2;         // a storage extent it divides grows by one; <= 0 never (FFT AVOId=; from fftprp)
};
IoXfft& ioxfft();

// Record `loxfft`.
struct LoXfft {
  bool AUTOMEMORY = false;  // the structure-factor FFT may raise MEMOry (FFT AUTOmemory=)
};
LoXfft& loxfft();

// xfftin: every field to its default; PRIMe and AVOId come from fftprp, which also sets FFTBASE.
void xfftin();

// True when n is a usable grid length: no prime factor above `prime` (1 is, 0 is not).
bool fft_admissible(std::int64_t n, std::int64_t prime);

// xprime: n becomes the first admissible e >= n of the search that, when
// base > 1, steps e on to bring factor * e to a multiple of base (with factor
// 1: the smallest admissible multiple of base not below n).  False, with n
// unchanged, when the search finds none below 4 n base (then there is none
// for factor 1: a prime below 2, or a base with a prime factor above it).
bool xprime(std::int64_t& n, std::int64_t factor, std::int64_t base, std::int64_t prime);

// mfftcr: storage extents s of a real grid of extents n that is transformed
// to half-complex along its first axis: s[0] = (n[0] + 3) / 2 complex values,
// s[i] = n[i]; with avoid > 0 every extent but the last that avoid divides
// grows by one; s[0] is then doubled to count reals.
void mfftcr(std::span<const std::int64_t> n, std::int64_t avoid, std::span<std::int64_t> s);

}  // namespace zeb
