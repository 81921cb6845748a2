// The tensor fits in process: the Hermitian eigenvalue adapter against numpy's table (tessofit_cases.py) and its
// hard failure, the FMED ranking and averaging, and the capacities of FRUN (data, saved fits, classes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nmr/paramagnetic/tessofit.hpp"
#include "nmr/paramagnetic/xt1dist.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/temp_name.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

// The matrix is split into real and imaginary parts, element (row, column) at row + 3 * column
// counted from 0. Being Hermitian, it has im[3] = -im[1]. eig must be in ascending order, because
// the test compares the values index by index.
struct HermitianCase {
  const char* name;
  std::array<double, 9> re, im;  // column-major
  std::array<double, 3> eig;     // numpy.linalg.eigvalsh
};

// Four cases have a zero imaginary part and so are real symmetric matrices; "complex" is the one
// that shows im being read. The near axial and near degenerate cases hold eigenvalues that almost
// coincide.
const HermitianCase kHermitian[] = {
    {"random", {3.4192767253184169, 42.472023176114703, 89.722371807894618, 42.472023176114703, -29.796951110644709, -29.172431603952138, 89.722371807894618, -29.172431603952138, 74.688561625654387},
     {0, 0, 0, 0, 0, 0, 0, 0, 0},
     {-96.994072485964622, 9.7107199935302653, 135.59423973276253}},
    {"near axial", {-1.0000003694649597, 2.2469272279736668e-07, 3.6667799844196618e-08, 2.2469272279736668e-07, -1.0000000263132669, 4.4541496045525964e-08, 3.6667799844196618e-08, 4.4541496045525964e-08, 1.9999999594940259},
     {0, 0, 0, 0, 0, 0, 0, 0, 0},
     {-1.000000480599373, -0.99999991517885467, 1.9999999594940276}},
    {"near degenerate", {5, 0, 0, 0, 5.0000000000010001, 0, 0, 0, 4.9999999999989999},
     {0, 0, 0, 0, 0, 0, 0, 0, 0},
     {4.9999999999989999, 5, 5.0000000000010001}},
    {"diagonal", {3.5, 0, 0, 0, -7.25, 0, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0},
     {-7.25, 0, 3.5}},
    {"complex", {-0.15278617857019708, -0.41434244646106877, -1.3953406160325998, -0.41434244646106877, 0.39498186274953001, -0.74230974381661952, -1.3953406160325998, -0.74230974381661952, -0.46759755889274701},
     {0, 1.1948565703953906, 0.17417799090155159, -1.1948565703953906, 0, 0.73041591835161435, -0.17417799090155159, -0.73041591835161435, 0},
     {-2.1713243450679514, -0.27452787312804905, 2.220450343482586}},
};

TEST(Tessofit, HermitianEigenvaluesMatchNumpy) {
  for (const HermitianCase& c : kHermitian) {
    std::array<double, 3> w{};
    f02axf(3, c.re, c.im, w);
    // The tolerance is relative above 1 and absolute below: an eigenvalue of 135.59 may be off by
    // about 1.4e-10, one of 0 by 1e-12.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(w[k], c.eig[k], 1e-12 * std::max(1.0, std::abs(c.eig[k]))) << c.name << k;
  }
}

// Reporters that write as the plain ones do and stop with RunAborted.
void test_wrndie(std::int64_t level, std::string_view routine, std::string_view message) {
  // The message goes out before the run can stop, so a test finds it in the captured text even
  // when the call ends in an exception.
  wrout(" %" + std::string(routine) + " error encountered: " + std::string(message));
  // A warning stops the run when its level is at or below ABORT_LEVEL. With ABORT_LEVEL 0, level
  // -5 stops and level 1 goes on.
  if (timer().ABORT_LEVEL >= level) die();
}
// Throwing in place of ending the process lets captured() note the stop and the remaining tests
// run.
[[noreturn]] void test_die() { throw RunAborted{1}; }

// Runs f with standard output redirected and returns what it printed. A RunAborted is swallowed
// and reported through aborted, so the text written before the stop is still returned.
std::string captured(const std::function<void()>& f, bool& aborted) {
  // Text still waiting in the program's own buffer must leave before the capture starts, or it
  // would be counted as output of f.
  flush_stdout();
  ::testing::internal::CaptureStdout();
  aborted = false;
  try {
    f();
  } catch (const RunAborted&) {
    aborted = true;
  }
  // The same buffer is emptied again while the capture is still on; otherwise the last lines of f
  // would be missing from the result.
  flush_stdout();
  return ::testing::internal::GetCapturedStdout();
}

TEST(Tessofit, NonFiniteElementStopsTheRun) {
  zeb_fresh_start();
  set_report_handlers({test_wrndie, nullptr, test_die});
  std::array<double, 9> re{1, 0, 0, 0, 2, 0, 0, 0, 3}, im{};
  std::array<double, 3> w{};
  for (double bad : {std::nan(""), HUGE_VAL}) {
    // Index 4 is the middle diagonal element, so the matrix stays symmetric and the non-finite
    // value is the sole reason for the stop.
    re[4] = bad;
    bool aborted = false;
    const std::string out = captured([&] { f02axf(3, re, im, w); }, aborted);
    EXPECT_TRUE(aborted) << out;
    EXPECT_NE(out.find(" %F02AXF error encountered: "), std::string::npos) << out;
  }
  zeb_fresh_start();
}

// Runs in a private folder (the fits write their files into the current one).
class TessofitRun : public test::SettingsTest {
 protected:
  std::filesystem::path old_;
  std::string dir_;
  void SetUp() override {
    // The current folder belongs to the whole process, so it is noted before the change and put
    // back in TearDown.
    old_ = std::filesystem::current_path();
    dir_ = fixture_temp_name("");
    std::filesystem::create_directory(dir_);
    std::filesystem::current_path(dir_);
    zeb_fresh_start();
    // Saved fits are shared by the process as well. They are cleared before and after a test, so
    // ranks and counts start from nothing.
    pcs_saved_fits().reset();
  }
  void TearDown() override {
    pcs_saved_fits().reset();
    std::filesystem::current_path(old_);
  }
  // Returns the printed text of tessomedia for class c and percentage p; whether the call stopped
  // the run is not passed on.
  static std::string median(std::int64_t c, double p) {
    bool aborted = false;
    return captured([&] { tessomedia(c, p); }, aborted);
  }
  // Appends fits to class 1 without running any. The n-th energy of a call gets 10 n in the field
  // the tests read back as A1, so an average tells which fits went into it.
  static void save(std::initializer_list<double> energies) {
    std::vector<SavedFit>& f = pcs_saved_fits().fits[1];
    double a = 1.0;
    for (double e : energies) f.push_back({e, -a, 10.0 * a, 0.0}), a += 1.0;
  }
};

// Positions of the lines in out that start with each text, in order (npos when one is missing).
std::size_t in_order(const std::string& out, std::initializer_list<std::string> lines) {
  // The newline put before each text ties the match to the start of a line. The very first line of
  // out is found only if out itself begins with a newline, which is why the caller adds one.
  std::size_t at = 0;
  for (const std::string& l : lines) {
    at = out.find("\n" + l, at);
    if (at == std::string::npos) return at;
    // Steps past the matched newline, so the same line cannot serve for the next text too. The
    // result is the start of the last line found, or 0 for an empty list.
    ++at;
  }
  return at;
}

TEST_F(TessofitRun, MedianRanksByEnergyWithTheLastSavedAfterItsEquals) {
  save({5.0, 3.0, 3.0});
  // Fits 2 and 3 tie at 3.0 and keep the order of saving, fit 1 comes last. Half of three fits is
  // 1.5, which rounds up to 2.
  const std::string out = "\n" + median(1, 50.0);
  EXPECT_NE(in_order(out, {" NUM is: 2", " NUM is: 3", " NUM is: 1", " CONFPRE is: 2"}), std::string::npos) << out;
  // Ranks 1 and 2 (fits 2 and 3: A1 20 and 30) are averaged.
  EXPECT_NE(out.find(" Averaged new A1 = 25.000000000000000"), std::string::npos) << out;
  // The deviation divides by the number of fits: 20 and 30 about 25 give sqrt(50 / 2) = 5, where n
  // - 1 would give 7.07.
  EXPECT_NE(out.find(" Standard deviation for new A1 = 5.0000000000000000"), std::string::npos) << out;
}

TEST_F(TessofitRun, MedianCountsOfAveragedFits) {
  // By energy the fits rank 2, 4, 5, 3, 1, with A1 of 20, 40, 50, 30, 10.
  save({9.0, 2.0, 7.0, 4.0, 6.0});
  struct Case {
    double p;
    const char* count;
    const char* a1;
  } cases[] = {
      {50.0, " CONFPRE is: 3", " Averaged new A1 = 36.666666666666664"},  // 2.5 rounds up: fits 2, 4, 5
      {0.0, " CONFPRE is: 1", " Averaged new A1 = 20.000000000000000"},   // the lowest energy alone
      {100.0, " CONFPRE is: 5", " Averaged new A1 = 30.000000000000000"},
  };
  for (const Case& c : cases) {
    const std::string out = median(1, c.p);
    EXPECT_NE(out.find(c.count), std::string::npos) << c.p << out;
    EXPECT_NE(out.find(c.a1), std::string::npos) << c.p << out;
  }
}

TEST_F(TessofitRun, MedianRefusalsAndReset) {
  save({1.0});
  // A fit in the highest class shows that the reset below reaches the end of the table, not just
  // class 1.
  pcs_saved_fits().fits[20].push_back({});
  EXPECT_NE(median(1, 100.5).find(" %FMED-ERR: the percentage must not exceed 100"), std::string::npos);
  EXPECT_NE(median(2, 50.0).find(" %FMED-ERR: no saved fit of this class"), std::string::npos);
  EXPECT_NE(median(21, 50.0).find(" %FMED-ERR: no saved fit of this class"), std::string::npos);
  // Class 0 asks for the reset. The whole output is compared, so no further line may appear.
  EXPECT_EQ(median(0, 50.0), " Mean vectors reset.\n");
  EXPECT_TRUE(pcs_saved_fits().fits[1].empty());
  EXPECT_TRUE(pcs_saved_fits().fits[20].empty());
}

// The frame fixture of the script tests with n shifts of H1 in class c (classes before it empty).
std::string shifts(std::int64_t n, std::int64_t c = 1) {
  // The structure file reads its coordinates from the current folder.
  std::string s = "set echo=off end\nset message=off end\n@" + std::string(ZEB_TEST_DATA) + "/../scripts/nmr/paramag_frame.str\n";
  // The restraints follow the last class statement and so land in class c. Ten slots more than n
  // keep the table itself from being the limit.
  std::string text = "xpcs nrestraints " + std::to_string(n + 10) + "\n";
  for (std::int64_t k = 1; k <= c; ++k) text += " class C" + std::to_string(k) + "\n";
  // Protons cycle through H1 to H3 and values from -0.3 to 0.3 in steps of 0.1: k = 7 gives H2 and
  // -0.3.
  for (std::int64_t k = 0; k < n; ++k)
    text += " assign (name OO) (name Z) (name X) (name Y) (name H" + std::to_string(k % 3 + 1) + ") " +
            std::to_string(0.1 * static_cast<double>(k % 7) - 0.3) + " 0.01\n";
  return s + text + "end\n";
}

TEST_F(TessofitRun, CapacitiesOfFrunRefuseAndChangeNothing) {
  std::filesystem::copy_file(std::string(ZEB_TEST_DATA) + "/../scripts/nmr/paramag_frame.pdb",
                             dir_ + "/paramag_frame.pdb");
  // Each row goes one step past a limit of FRUN: 1001 data, class 21, a fit after 2000 saved ones.
  struct Case {
    const char* name;
    std::string setup, run, refusal;
  } cases[] = {
      {"1001 data", shifts(1001), "xpcs fon son frun 1 end\n", " %FRUN-ERR: a fit takes at most 1000 data"},
      {"class 21", shifts(3, 21), "xpcs son frun 21 end\n", " %FRUN-ERR: fits are saved for classes 1 to 20 only"},
      {"2001st fit", shifts(3), "xpcs son frun 1 end\n", " %FRUN-ERR: 2000 fits of this class are saved already"},
  };
  for (Case& c : cases) {
    zeb_fresh_start();
    pcs_saved_fits().reset();
    // Filling the class directly replaces 2000 real fits. It has to come after the reset, which
    // would empty it again.
    if (std::string(c.name) == "2001st fit") pcs_saved_fits().fits[1].resize(2000);
    ASSERT_FALSE(zeb_run(c.setup).aborted) << c.name;
    const ZebRun r = zeb_run(c.run);
    EXPECT_NE(r.out.find(c.refusal), std::string::npos) << c.name << r.out;
    // A refused fit must leave class 1 as it was, at 2000 or at 0 entries.
    EXPECT_EQ(pcs_saved_fits().fits[1].size(), std::string(c.name) == "2001st fit" ? 2000u : 0u) << c.name;
  }
}

// Fields of the relaxation-rate lines: implied decimals, blanks ignored, bad fields refused.
TEST(Xt1d, ImpliedDecimalFields) {
  // Without a decimal point the last digits count as decimals, so "   150" with 2 gives 1.50; a
  // written point overrides this. An exponent acts on top: " 15E1 " is 150 / 100 = 1.5. An
  // all-blank field is 0, but a lone sign is refused.
  struct Case {
    const char* field;
    int decimals;
    std::optional<double> want;
  } cases[] = {
      {"   150", 2, 1.50},  {"  1.00", 2, 1.0},   {" -2.5 ", 2, -2.5}, {"      ", 2, 0.0}, {"1 50  ", 2, 1.50},
      {" 15E1 ", 2, 1.5},   {"1.5E-1", 2, 0.15},  {"   abc", 2, {}},   {"1.2.3 ", 2, {}}, {"  1.5E", 2, {}},
      {"   -  ", 2, {}},    {"  1000", 3, 1.0},   {"-1.250", 3, -1.25},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = read_implied_real(c.field, c.decimals);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.field;
    if (got) { EXPECT_DOUBLE_EQ(*got, *c.want) << c.field; }
  }
  // Names come back padded to four characters, and the distance field 150 is read with two implied
  // decimals.
  const std::optional<T1Datum> d = read_t1_line("KT1   12 HA    345 HB2     150");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->res1, 12);
  EXPECT_EQ(d->res2, 345);
  EXPECT_EQ(d->name1, "HA  ");
  EXPECT_EQ(d->name2, "HB2 ");
  EXPECT_DOUBLE_EQ(d->r, 1.5);
  // One bad character in a residue number refuses the whole line.
  EXPECT_FALSE(read_t1_line("KT1   1x HA    345 HB2     150"));
  // A distance too wide for its field is widened, so that the NOE statement still reads a number.
  EXPECT_EQ(t1_assign_line(*d, 123456.0, 5, 1),
            " assign (resid   12 and name \"HA  \") (resid  345 and name \"HB2 \")  123456.0 123456.0 0");
}

}  // namespace
}  // namespace zeb::test
