// The nine per-atom stores STORE1 .. STORE9 (heap arrays of doubles).
#pragma once

#include <array>
#include <cstdint>

namespace zeb {

// Record `scblck`: heap index (0 while the store does not exist) and length in elements.
struct StoreArrays {
  std::array<std::int64_t, 9> index{};
  std::array<std::int64_t, 9> length{};
};
StoreArrays& STORE_ARRAYS();

}  // namespace zeb
