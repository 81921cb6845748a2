// Random partition of a restraint list into numbered cross-validation sets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zeb {

// PARTition of the restraints whose partition numbers are `part`:
// p <= 0 prints " Data are not partitioned or partitioning removed." and
// gives every restraint -1.  Otherwise each trial draws one ggubfs number per
// restraint, in order, for a partition 1..p (restraint i takes i instead
// when p equals the count), and prints " For set  k there are  n <noun>."
// for k = 1..p.  A trial that leaves a set empty is announced and repeated,
// at most `trials` trials in all; after the last one fails,
// wrndie(-1, routine, message) and the last trial's numbers stay.
// A p above the number of restraints is refused before any trial, with
// wrndie(-1, routine, ...), and changes nothing.
// Returns true when the restraints were partitioned without an empty set.
[[nodiscard]] bool cv_partition(std::span<std::int64_t> part, std::int64_t p, std::string_view noun, int trials,
                  std::string_view routine, std::string_view message);

}  // namespace zeb
