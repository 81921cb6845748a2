// The size check that every restraint statement's NREStraints passes: the slots must fit the stored
// restraints and the machine's memory, whose refusal names the number typed.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "nmr/common/nmr_restraints.hpp"
#include "services/checked_int.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"

namespace zeb::test {
namespace {

TEST(Nrestraints, SlotsFitTheStoredRestraintsAndTheMemory) {
  const ScopedValue abort_off(timer().ABORT_LEVEL, -6);
  constexpr double kBytes = 176;  // seventeen integers and five reals
  const std::int64_t most = memory_bytes() / 176;
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t n, count;
    bool fits;
    std::string report;  // "" when none
  } cases[] = {
      {-1, 0, false, "negative number of slots"},
      {4, 5, false, "fewer slots than restraints stored"},
      {5, 5, true, ""},
      {0, 0, true, ""},
      {most, 5, true, ""},
      {most + 1, 5, false, "NREStraints=" + std::to_string(most + 1) + " asks for"},
      {kLargest / 17, 0, false, "NREStraints=" + std::to_string(kLargest / 17) + " asks for"},
      {kLargest / 17 + 1, 0, false, "NREStraints=" + std::to_string(kLargest / 17 + 1) + " asks for"},
      {kLargest, 0, false, "NREStraints=9223372036854775807 asks for"},
  };
  for (const Case& c : cases) {
    bool fits = !c.fits;
    const std::string out = capture_stdout([&] { fits = nrestraints_fit("RAMA", c.n, c.count, kBytes); });
    EXPECT_EQ(fits, c.fits) << c.n;
    if (c.report.empty()) {
      EXPECT_EQ(out, "") << c.n;
    } else {
      EXPECT_NE(out.find(c.report), std::string::npos) << c.n << ": " << out;
    }
  }
}

}  // namespace
}  // namespace zeb::test
