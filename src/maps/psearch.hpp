// Peak search of a P1 map over the flag map's independent points (PSEArch), the peak store and the reference sites.
#pragma once

// Usual usage (scripts, after FMAP built the flag map of the map's grid):
//   psearch from=patt level=3 nlist=10 symbol=pk pstore=1 end   ! $PK_X_1 ...
//   psearch pstore=1 nlist=3 symbol=pk end                      ! peak 3 back, $RESULT
// Kernels (tests, benchmarks):
//   std::array<std::int64_t, 1024> box;  float cut;
//   std::int64_t p = peaksearch(map, flagmap, {na, nb, nc}, 3, nlist + 100, nlist, cut, box);
//   std::vector<std::int64_t> kept = collect_peaks(map, flagmap, cut, capacity, dropped);

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t PSTSLOTS = 10;   // slots of the peak store
constexpr std::int64_t PSMAXSITE = 100;  // reference sites of one statement
constexpr std::int64_t PSBINS = 1024;   // bins of the density histogram

// The records pstint and pstptr, slot s at [s-1]: grid indices from 1
// (a fastest) of the peaks in the order of the listing.
struct PeakStore {
  std::array<std::int64_t, PSTSLOTS> PSTNPEAK{};
  std::array<std::array<std::int64_t, 3>, PSTSLOTS> PSTGRID{};
  std::array<std::array<std::int64_t, 6>, PSTSLOTS> PSTBRICK{};
  std::array<HeapArray<std::int64_t>, PSTSLOTS> pstptr;
};
PeakStore& pstore();
// inipstcommon: every slot emptied; with first (start-up) the lists are
// forgotten, otherwise released.
void inipstcommon(bool first);

// peaksearch: the -1 marks of the peaks at their independent points (other
// entries below 1 set to 0), the histogram and the density cut-off for
// `threshold` peaks (lowered to the bin where the threshold is passed when
// the bins above it hold fewer than `wanted`); returns the number found.
std::int64_t peaksearch(std::span<const float> map, std::span<std::int64_t> flagmap,
                        const std::array<std::int64_t, 3>& n, std::int64_t level, std::int64_t threshold,
                        std::int64_t wanted, float& cutoff, std::array<std::int64_t, PSBINS>& box);
// The marked points at or above the cut-off, at most `capacity` of them (the
// highest, ties by grid index; `dropped` the others), sorted from the
// highest down, equal densities by increasing grid index.  Indices from 1.
std::vector<std::int64_t> collect_peaks(std::span<const float> map, std::span<const std::int64_t> flagmap, float cutoff,
                                        std::int64_t capacity, std::int64_t& dropped);

// The grid point closest to a fractional position among the eight corners
// of its cell, and the distance in Angstrom.
std::array<std::int64_t, 3> getclosegridpt(const std::array<std::int64_t, 3>& n, const std::array<double, 3>& frac,
                                           const std::array<double, 9>& fractoorth, double& dist);

// The PSEArch statement.
void psearch();

}  // namespace zeb
