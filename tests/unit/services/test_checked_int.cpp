// The checked conversion of input numbers to sizes, counts and indices, and the memory bound of a request.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "services/checked_int.hpp"
#include "services/report.hpp"
#include "unit/common/shared_state.hpp"

namespace {

using namespace zeb;
using I64 = std::int64_t;
constexpr I64 kMin = std::numeric_limits<I64>::min(), kMax = std::numeric_limits<I64>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Report {
  std::string routine, message;
  I64 level = 0;
};
// The reporter below is a free function with no state of its own, so it shares this list with the
// tests. Entries stay until cleared, which is why each table row clears the list before its calls.
std::vector<Report>& reports() {
  static std::vector<Report> r;
  return r;
}
// Records and returns, so the checked call goes on to hand back its empty result and a test can
// look at both. The views are copied into strings because the list outlives the call.
void rec_wrndie(I64 level, std::string_view routine, std::string_view message) {
  reports().push_back({std::string(routine), std::string(message), level});
}
[[noreturn]] void rec_die() { throw RunAborted{1}; }

class CheckedInt : public test::SettingsTest {
 protected:
  void SetUp() override {
    set_report_handlers({rec_wrndie, nullptr, rec_die});
    reports().clear();
  }
};

TEST_F(CheckedInt, RealsConvertOnlyWhenFiniteAndWithinTheBounds) {
  struct Case {
    const char* name;
    double v;
    I64 lo, hi;
    std::optional<I64> want;
    const char* message;  // the refusal, "" when none
  };
  // The limits of I64 are the hard rows. As a double, kMax rounds up to 2^63, so a plain v >
  // double(hi) would let 2^63 through, although it does not fit. The next double down is 2^63 -
  // 1024 = 9223372036854774784, which must pass, and -2^63 is exact, so it is accepted as kMin.
  const std::vector<Case> cases = {
      {"inside", 42.0, 1, 100, 42, ""},
      {"a fraction is cut toward zero", -2.75, -10, 10, -2, ""},
      {"the lower bound itself", 1.0, 1, 100, 1, ""},
      {"the upper bound itself", 100.0, 1, 100, 100, ""},
      {"below", 0.0, 1, 100, std::nullopt, "N=0 is below 1"},
      {"above", 101.0, 1, 100, std::nullopt, "N=101 is above 100"},
      {"1e308", 1e308, 0, kMax, std::nullopt, "N=1e+308 is above 9223372036854775807"},
      {"-1e308", -1e308, kMin, kMax, std::nullopt, "N=-1e+308 is below -9223372036854775808"},
      {"2^63 does not fit in 8 bytes", 9223372036854775808.0, kMin, kMax, std::nullopt,
       "N=9.223372036854776e+18 is above 9223372036854775807"},
      {"-2^63 does", -9223372036854775808.0, kMin, kMax, kMin, ""},
      {"the largest double below 2^63", std::nextafter(9223372036854775808.0, 0.0), 0, kMax,
       I64{9223372036854774784}, ""},
      {"infinity", kInf, kMin, kMax, std::nullopt, "N=Infinity is not a finite number"},
      {"minus infinity", -kInf, kMin, kMax, std::nullopt, "N=-Infinity is not a finite number"},
      {"NaN", std::nan(""), kMin, kMax, std::nullopt, "N=NaN is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports().clear();
    // int_within must give the same answer silently: if it reported as well, a refused row would
    // hold two reports and fail the size check below.
    EXPECT_EQ(int_within(c.v, c.lo, c.hi), c.want);
    EXPECT_EQ(checked_int(c.v, c.lo, c.hi, "TESTR", "N"), c.want);
    if (*c.message == '\0') {
      EXPECT_TRUE(reports().empty());
    } else {
      // Fatal on a mismatch, since the next lines read entry 0 of the list.
      ASSERT_EQ(reports().size(), 1u);
      EXPECT_EQ(reports()[0].routine, "TESTR");
      EXPECT_EQ(reports()[0].level, -5);
      EXPECT_EQ(reports()[0].message, c.message);
    }
  }
}

TEST_F(CheckedInt, IntegersAreCheckedAgainstTheBoundsWithoutArithmetic) {
  struct Case {
    const char* name;
    I64 v, lo, hi;
    std::optional<I64> want;
    const char* message;
  };
  // These rows would break a check by subtraction, as kMin - 1 overflows. The kMax row also needs
  // all 19 digits in its message, which a detour through double would lose.
  const std::vector<Case> cases = {
      {"inside", 5, 1, kMax, 5, ""},
      {"-1 below a count's bound", -1, 1, kMax, std::nullopt, "NLISt=-1 is below 1"},
      {"INT64 min", kMin, 1, kMax, std::nullopt, "NLISt=-9223372036854775808 is below 1"},
      {"INT64 max above a bound", kMax, 0, 1000, std::nullopt, "NLISt=9223372036854775807 is above 1000"},
      {"INT64 min inside the full range", kMin, kMin, kMax, kMin, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports().clear();
    EXPECT_EQ(checked_int(c.v, c.lo, c.hi, "TESTI", "NLISt"), c.want);
    if (*c.message == '\0') {
      EXPECT_TRUE(reports().empty());
    } else {
      ASSERT_EQ(reports().size(), 1u);
      EXPECT_EQ(reports()[0].message, c.message);
    }
  }
}

TEST_F(CheckedInt, AMemoryRequestBeyondTheMachineIsRefusedNamingTheKeyword) {
  const auto have = static_cast<double>(memory_bytes());
  // With zero bytes the first count in the loop would ask for nothing and prove nothing.
  ASSERT_GT(have, 0.0);
  EXPECT_TRUE(fits_memory(1000.0, 8.0, "TESTM", "CUTOff"));
  EXPECT_TRUE(reports().empty());
  // At 8 bytes each, a count equal to the machine's bytes asks for eight times its memory. NaN
  // needs its own row because it compares false with everything, so a bare "too large" test would
  // accept it.
  for (double count : {have, 1e30, kInf, std::nan("")}) {
    SCOPED_TRACE(count);
    reports().clear();
    EXPECT_FALSE(fits_memory(count, 8.0, "TESTM", "CUTOff"));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].routine, "TESTM");
    // rfind from position 0 matches only at the start of the message; the text after this prefix
    // is left unchecked.
    EXPECT_EQ(reports()[0].message.rfind("CUTOff asks for " + number_text(count) + " elements of 8 bytes", 0), 0u)
        << reports()[0].message;
  }
}

}  // namespace
