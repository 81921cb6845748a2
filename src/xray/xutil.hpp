// Leaf utilities of the crystallographic code on integers, grid indices and arrays.
#pragma once

#include <cstdint>

namespace zeb {

// ilcm: the least common multiple of a and b, never negative; a of 0 counts
// as 1, b of 0 gives |a| (1 when both are 0).
std::int64_t ilcm(std::int64_t a, std::int64_t b);

}  // namespace zeb
