// The FFT settings: their defaults after start-up and after the crystallographic reset.
#include <gtest/gtest.h>

#include "unit/common/zeb_fixture.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xray.hpp"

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

}  // namespace
