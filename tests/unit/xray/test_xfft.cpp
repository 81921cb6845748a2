// The FFT settings: their defaults after start-up and reset, and the grid-length helpers against worked values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "unit/common/zeb_fixture.hpp"
#include "xray/xfft.hpp"
#include "xray/xray.hpp"

namespace {

using namespace zeb;

TEST(XfftSettings, DefaultsAtStartAndAfterReset) {
  test::zeb_fresh_start();
  for (int pass = 0; pass < 2; ++pass) {
    const CoXfft& c = coxfft();
    const IoXfft& i = ioxfft();
    EXPECT_DOUBLE_EQ(c.GRIDSIZE, 1.0 / 3.0);
    EXPECT_EQ(c.BSCALEFACTOR, 20.0);
    EXPECT_EQ(c.ELIMIT, 7.0);
    EXPECT_EQ(i.XGRIDFACTOR, 1);
    EXPECT_EQ(i.YGRIDFACTOR, 1);
    EXPECT_EQ(i.ZGRIDFACTOR, 1);
    EXPECT_EQ(i.MEMORY, 500000);
    EXPECT_EQ(i.FFTBASE, 1);
    EXPECT_EQ(i.PRIME, 5);
    EXPECT_EQ(i.AVOID, 2);
    EXPECT_FALSE(loxfft().AUTOMEMORY);
    // Anything a script set is gone after the crystallographic reset.
    coxfft().GRIDSIZE = 0.25;
    ioxfft().PRIME = 7;
    ioxfft().AVOID = 0;
    ioxfft().FFTBASE = 4;
    loxfft().AUTOMEMORY = true;
    xreres();
  }
}

TEST(XfftSettings, GridLengthHelpers) {
  // xprime: n, factor, base, prime -> result (0: none found, n unchanged).
  struct Prime {
    std::int64_t n, factor, base, prime, want;
  };
  const Prime primes[] = {
      {13, 1, 4, 5, 16}, {21, 1, 4, 5, 24}, {25, 1, 4, 5, 32},  // 28 has the factor 7
      {7, 1, 1, 5, 8},   {11, 1, 1, 5, 12}, {1, 1, 1, 5, 1},   {257, 1, 1, 5, 270},
      {7, 1, 0, 7, 7},   {12, 1, 1, 2, 16}, {5, 1, 7, 5, 0},    // no multiple of 7 without the factor 7
      {3, 1, 1, 1, 0},   {1, 1, 1, 1, 1},
  };
  for (const Prime& p : primes) {
    std::int64_t n = p.n;
    const bool found = xprime(n, p.factor, p.base, p.prime);
    EXPECT_EQ(found, p.want != 0) << p.n << " " << p.base << " " << p.prime;
    EXPECT_EQ(n, found ? p.want : p.n) << p.n << " " << p.base << " " << p.prime;
  }
  for (const std::int64_t n : {0, -3, 14}) EXPECT_FALSE(fft_admissible(n, 5)) << n;
  for (const std::int64_t n : {1, 2, 30, 270}) EXPECT_TRUE(fft_admissible(n, 5)) << n;

  // mfftcr: extents and AVOId -> storage extents.  The last extent is never
  // raised, so one dimension ignores AVOId.
  struct Extents {
    std::vector<std::int64_t> n;
    std::int64_t avoid;
    std::vector<std::int64_t> want;
  };
  const Extents extents[] = {
      {{12}, 2, {14}}, {{13}, 2, {16}}, {{13}, 0, {16}}, {{13}, 4, {16}},
      {{24, 30, 40}, 2, {26, 31, 40}}, {{24, 30, 40}, 0, {26, 30, 40}}, {{25, 30, 40}, 3, {28, 31, 40}},
  };
  for (const Extents& e : extents) {
    std::vector<std::int64_t> s(e.n.size(), -1);
    mfftcr(e.n, e.avoid, s);
    EXPECT_EQ(s, e.want) << e.n[0] << " avoid " << e.avoid;
  }
}

}  // namespace
