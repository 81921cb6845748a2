// The remapping keys of mask values: every operator and shift there and back, and the reports of values no mask holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "geometry/xsymm.hpp"
#include "maps/xmask.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"

namespace {

using namespace zeb;

// Level -6 lets an error report return to its caller, so a test can look at the outputs
// afterwards. The destructor sets 0, not the level found on entry, so guards must not be nested.
struct AbortOff {
  AbortOff() { timer().ABORT_LEVEL = -6; }
  ~AbortOff() { timer().ABORT_LEVEL = 0; }
};

TEST(MaskKeys, EveryOperatorAndShiftDecodesToItself) {
  // Counts every mismatch, but only the first four are printed, so a broken encoding does not
  // flood the log. The check after the loops still fails on any of them.
  std::int64_t bad = 0;
  for (std::int64_t op = 1; op <= XRMSYM; ++op)
    for (std::int64_t ta = -4; ta <= 4; ++ta)
      for (std::int64_t tb = -4; tb <= 4; ++tb)
        for (std::int64_t tc = -4; tc <= 4; ++tc) {
          float v = 0.0f;
          mskm2a(op, ta, tb, tc, v, XRMSYM);
          // Each shift of -4 to 4 becomes a digit 0 to 8, and the operator plus one fills the last
          // three digits. Operator 3 with shifts 1, 0, -1 gives 500000 + 40000 + 3000 + 4, so
          // -543004. The smallest sum is 2, which keeps 0 and -1 free of keys.
          const std::int64_t exact = -(100000 * (ta + 4) + 10000 * (tb + 4) + 1000 * (tc + 4) + op + 1);
          // Start values outside the looped ranges, so an output that is never written shows as a
          // mismatch.
          std::int64_t o = 0, a = 9, b = 9, c = 9;
          mska2m(v, o, a, b, c, XRMSYM);
          // Key sizes stay below 2^24, where a float holds every integer exactly, so the
          // comparison needs no tolerance.
          if (static_cast<double>(v) != static_cast<double>(exact) || o != op || a != ta || b != tb || c != tc) {
            if (++bad < 5) ADD_FAILURE() << op << " " << ta << " " << tb << " " << tc << " -> " << v;
          }
        }
  EXPECT_EQ(bad, 0);
}

TEST(MaskKeys, WorkedValues) {
  struct Case {
    std::int64_t op, ta, tb, tc;
    float key;
  };
  // The second and fourth cases are the ends of the key range: all digits 0 with operator 1, and
  // all digits 8 with operator 200.
  const Case cases[] = {{1, 0, 0, 0, -444002.0f}, {1, -4, -4, -4, -2.0f}, {3, 1, 0, -1, -543004.0f},
                        {200, 4, 4, 4, -888201.0f}};
  for (const Case& c : cases) {
    float v = 0.0f;
    mskm2a(c.op, c.ta, c.tb, c.tc, v, XRMSYM);
    EXPECT_EQ(v, c.key);
  }
  // No key (0, -1) and the rounding of values between keys.
  struct Dec {
    float value;
    std::int64_t op, ta, tb, tc;
  };
  // 0 and -1 decode to the identity without a shift. -1.5 and -2.4 both go to the nearest key, -2,
  // whose zero digits mean shifts of -4.
  const Dec decs[] = {{0.0f, 1, 0, 0, 0}, {-1.0f, 1, 0, 0, 0}, {-444002.0f, 1, 0, 0, 0},
                      {-1.5f, 1, -4, -4, -4}, {-2.4f, 1, -4, -4, -4}};
  for (const Dec& d : decs) {
    std::int64_t op = 7, ta = 7, tb = 7, tc = 7;
    const std::string out = test::capture_stdout([&] { mska2m(d.value, op, ta, tb, tc, XRMSYM); });
    EXPECT_EQ(out, "") << d.value;
    EXPECT_EQ(op, d.op) << d.value;
    EXPECT_EQ(ta, d.ta) << d.value;
    EXPECT_EQ(tb, d.tb) << d.value;
    EXPECT_EQ(tc, d.tc) << d.value;
  }
}

// Values no mask computation writes, and shifts beyond four cells: the
// reports, and what the outputs hold when the run goes on.
TEST(MaskKeys, Reports) {
  AbortOff off;
  const std::string far1 = " %MSKA2M-ERR: Lattice point translated by more than four lattice units.\n"
                           "               Translate molecule closer to the origin (0,0,0) and rerun job.\n";
  struct Case {
    float value;
    std::int64_t op, ta, tb, tc;  // outputs (the start values 7, 1, 2, 3 where kept)
    std::string first;            // first report line
    std::string absent;           // a report that must not follow
  };
  // The first two values leave the outputs untouched; the others are decoded and stored despite
  // the report. -444300 ends in 300, hence operator 299, and the leading 9 of -944002 gives a
  // shift of 9 - 4 = 5.
  const Case cases[] = {
      {-0.5f, 7, 1, 2, 3, " %MSKA2M error encountered: Internal error: remapping key >=0", "symmetry operator"},
      {3.0f, 7, 1, 2, 3, " %MSKA2M error encountered: Internal error: remapping key >=0", "symmetry operator"},
      {-444001.0f, 0, 0, 0, 0, " %MSKA2M error encountered: Internal error: mask returned symmetry operator <= zero",
       "MXSYM"},
      {-444300.0f, 299, 0, 0, 0, " %MSKA2M error encountered: Internal error: mask returned symmetry operator > MXSYM",
       "Lattice"},
      {-944002.0f, 1, 5, 0, 0, far1 + " %MSKA2M error encountered: Lattice point too far from origin.", "Internal"},
  };
  for (const Case& c : cases) {
    std::int64_t op = 7, ta = 1, tb = 2, tc = 3;
    const std::string out = test::capture_stdout([&] { mska2m(c.value, op, ta, tb, tc, XRMSYM); });
    // Searching backwards from position 0 can match only at the start, so the expected report must
    // open the output.
    EXPECT_EQ(out.rfind(c.first, 0), 0u) << c.value << "\n" << out;
    EXPECT_EQ(out.find(c.absent), std::string::npos) << c.value << "\n" << out;
    EXPECT_EQ(op, c.op) << c.value;
    EXPECT_EQ(ta, c.ta) << c.value;
    EXPECT_EQ(tb, c.tb) << c.value;
    EXPECT_EQ(tc, c.tc) << c.value;
  }
  // Encoding a shift of five cells reports and still stores the key.
  float v = 0.0f;
  std::string out = test::capture_stdout([&] { mskm2a(1, 5, 0, 0, v, XRMSYM); });
  EXPECT_EQ(out.rfind(" %MSKM2A-ERR: Lattice point translated by more than four lattice units.\n"
                      "               Translate molecule closer to the origin (0,0,0) and rerun job.\n"
                      " %MSKM2A error encountered: Lattice point too far from origin.",
                      0),
            0u)
      << out;
  // The shift of 5 gives the digit 9: 900000 + 44000 + 2.
  EXPECT_EQ(v, -944002.0f);
  out = test::capture_stdout([&] { mskm2a(0, 0, 0, 0, v, XRMSYM); });
  EXPECT_EQ(out.rfind(" %MSKM2A error encountered: Internal error: symmetry operator <= zero", 0), 0u) << out;
  out = test::capture_stdout([&] { mskm2a(201, 0, 0, 0, v, XRMSYM); });
  EXPECT_EQ(out.rfind(" %MSKM2A error encountered: Internal error: symmetry operator > MXSYM", 0), 0u) << out;
  // An operator above the limit is stored as well: 444000 + 201 + 1.
  EXPECT_EQ(v, -444202.0f);
}

}  // namespace
