// The TEST statement: finite-difference check of the energy gradient (FIRSt) and the heap exerciser (HEAP).
#pragma once

#include <cstdint>
#include <span>

namespace zeb {

// The TEST statement (reads its qualifier word).
void testzeb();

// Settings of one TEST FIRSt.
struct FirstDerivativeTest {
  double step = 0.005;
  double tolerance = 0.0001;
  bool mass = false;
};
// Runs the derivative test on the atoms whose flag is 1 (NATOM flags).
void testfd(const FirstDerivativeTest& s, std::span<const std::int64_t> flags, std::int64_t nsel);

// True once TEST HEAP has allocated or released a block by hand: the heap's
// blocks are then the script's, not the modules' (a harness that counts the
// blocks left at the end of a run clears it before the run and asks after).
bool& heap_blocks_by_hand();

}  // namespace zeb
