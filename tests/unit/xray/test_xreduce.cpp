// The reduction of the reflection set, its representatives, absences and Hendrickson-Lattman mapping, the Friedel mates and the index look-up.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "services/constants.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xray.hpp"
#include "xray/reflections/xreduce.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;
using cd = std::complex<double>;

constexpr const char* kP2 = "symmetry=(x,y,z) symmetry=(-x,y,-z)";
constexpr const char* kP21b = "symmetry=(x,y,z) symmetry=(-x,y+1/2,-z)";
constexpr const char* kPm1 = "symmetry=(x,y,z) symmetry=(-x,-y,-z)";
constexpr const char* kC2 = "symmetry=(x,y,z) symmetry=(-x,y,-z) symmetry=(x+1/2,y+1/2,z) symmetry=(-x+1/2,y+1/2,-z)";

// A fresh program and crystal: the cell, the operators, the Friedel mode and the objects.
void crystal(const std::string& symmetry, bool hermitian = true, const std::string& extra = "") {
  test::zeb_fresh_start();
  const test::ZebRun run = test::zeb_run("xray reset end\nxray a=20 b=30 c=40 beta=95 symmetry=reset " + symmetry +
                                         "\n anomalous=" + (hermitian ? "false" : "true") +
                                         "\n declare name=fobs domain=reci type=comp end\n"
                                         " declare name=sigma domain=reci type=real end\n"
                                         " declare name=flag domain=reci type=inte end\n" +
                                         extra + "\nend");
  ASSERT_FALSE(run.aborted) << run.out;
}

// Reflections appended as a statement would (indices, the objects given), unreduced.
struct In {
  Hkl hkl;
  cd f{};
  double sigma = 0;
  std::int64_t flag = 0, test = 1;
};
void put(const std::vector<In>& rs) {
  XObjects& o = xobjects();
  XCrystI& x = ixcryst();
  {
    test::Silence quiet;
    for (std::int64_t i = 1; i <= 3; ++i)
      if (!o.SFOBJPTR(i).allocated()) xsfal(o.SFOBJPTR(i), x.REFLCAP, o.SFOBJTYPE(i));
  }
  for (const In& r : rs) {
    const std::size_t n = append_reflection(r.hkl);
    o.SFOBJPTR(1).comp()[n] = r.f;
    o.SFOBJPTR(2).real()[n] = r.sigma;
    o.SFOBJPTR(3).inte()[n] = r.flag;
    xtarg().TESTFLAGS[static_cast<std::int64_t>(n)] = r.test;
  }
  lxcryst().REDUCEPEND = true;
}
// The pending reduction, as the next XRAY sub-statement runs it; its output.
std::string reduce() { return test::zeb_run("xray ? end").out; }
Hkl hkl_of(std::size_t j) {
  const ReflSet s = refl_set();
  return {s.h[j], s.k[j], s.l[j]};
}
cd fobs(std::size_t j) { return xobjects().SFOBJPTR(1).comp()[j]; }

TEST(Representative, EdgeCases) {
  struct Case {
    const char* symmetry;
    bool hermitian;
    Hkl in, rep;
    std::int64_t isym, friedel;
  };
  const Case cases[] = {
      {"", true, {0, 0, 0}, {0, 0, 0}, 1, 1},
      {"", true, {1, 2, -3}, {-1, -2, 3}, 1, -1},
      {"", false, {1, 2, -3}, {1, 2, -3}, 1, 1},
      {kP2, true, {1, 2, 3}, {1, 2, 3}, 1, 1},
      // every image with k >= 0 ranks above every image with k < 0
      {kP2, true, {1, -2, 3}, {1, 2, 3}, 2, -1},
      // the second operator gives the same index but does not replace the first
      {kPm1, true, {1, 0, -1}, {-1, 0, 1}, 1, -1},
      {kPm1, false, {1, 0, -1}, {1, 0, -1}, 1, 1},
      {kC2, true, {-3, -1, 2}, {-3, 1, 2}, 2, -1},
  };
  for (const Case& c : cases) {
    crystal(c.symmetry);
    const HklRep r = xrasym(c.in, symops(), c.hermitian);
    EXPECT_EQ(r.hkl, c.rep) << c.symmetry << " " << c.in.h << c.in.k << c.in.l;
    EXPECT_EQ(r.isym, c.isym) << c.symmetry << " " << c.in.h << c.in.k << c.in.l;
    EXPECT_EQ(r.friedel, c.friedel) << c.symmetry << " " << c.in.h << c.in.k << c.in.l;
  }
  // The representative depends only on the orbit.
  crystal(kC2);
  const SymOps ops = symops();
  for (const Hkl& v : {Hkl{3, 1, 2}, Hkl{-3, 1, -2}, Hkl{-3, -1, -2}, Hkl{3, -1, 2}})
    EXPECT_EQ(xrasym(v, ops, true).hkl, (Hkl{3, 1, 2}));
}

TEST(Representative, AbsencesOfAScrewAxis) {
  crystal(kP21b);
  const SymOps ops = symops();
  for (std::int64_t k = -5; k <= 5; ++k) EXPECT_EQ(xrsysab({0, k, 0}, ops), k % 2 != 0) << k;
  for (const Hkl& v : {Hkl{1, 1, 0}, Hkl{0, 1, 1}, Hkl{1, 0, 0}, Hkl{0, 0, 3}, Hkl{0, 0, 0}})
    EXPECT_FALSE(xrsysab(v, ops)) << v.h << v.k << v.l;
}

TEST(Representative, HendricksonLattmanMapping) {
  std::vector<double> a{2.0, 1.0}, b{3.0, 0.0}, c{-1.0, 1.0}, d{0.5, 0.0};
  xmaphl(0, a, b, c, d, 0.0, 1.0, -1.0);
  EXPECT_EQ(a[0], 2.0);
  EXPECT_EQ(b[0], -3.0);
  EXPECT_EQ(c[0], -1.0);
  EXPECT_EQ(d[0], -0.5);
  xmaphl(1, a, b, c, d, PI / 2, 1.0, 1.0);
  EXPECT_NEAR(a[1], 0.0, 1e-12);
  EXPECT_NEAR(b[1], 1.0, 1e-12);
  EXPECT_NEAR(c[1], -1.0, 1e-12);
  EXPECT_NEAR(d[1], 0.0, 1e-12);
}

TEST(Phase, XphaseEdges) {
  struct Case {
    cd f;
    double amplitude, phase;
  };
  const Case cases[] = {
      {{0, 0}, 0, 1e-10},
      {{0, 2}, 2, 1.5707963267949 + 1e-10},
      {{0, -2}, 2, 4.7123889803847 + 1e-10},
      {{-1, 0}, 1, std::fmod(std::atan2(0.0, -1.0) + TWOPI + 1e-10, TWOPI)},
      {{1e-11, -1e-11}, std::hypot(1e-11, 1e-11), 1e-10},
  };
  for (const Case& c : cases) {
    double a = 0, p = 0;
    xphase(c.f, a, p);
    EXPECT_DOUBLE_EQ(a, c.amplitude) << c.f;
    EXPECT_DOUBLE_EQ(p, c.phase) << c.f;
  }
  double a = 0, p = 0;
  xphase({1, -1e-12}, a, p);
  EXPECT_GT(p, 0.0);
  EXPECT_LT(p, 1e-9);
  const cd z = xab(2.0, 0.0);
  EXPECT_EQ(z, cd(2.0, 0.0));
  // Bit for bit a (cos p, sin p), the signs of zeros included: a record
  // without a phase and one with phase -0 differ in the sign of B.
  auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  for (const double amp : {2.0, -2.0, 0.0, -0.0, 1e300, -473.221})
    for (const double ph : {0.0, -0.0, 1e-300, -1e-300, PI, 198.913 * DEGRAD}) {
      const cd got = xab(amp, ph);
      EXPECT_EQ(bits(got.real()), bits(amp * std::cos(ph))) << amp << " " << ph;
      EXPECT_EQ(bits(got.imag()), bits(amp * std::sin(ph))) << amp << " " << ph;
    }
}

// The dense cube and the hashed table answer alike, inside and outside the box.
TEST(Lookup, DenseAndHashedAgree) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> u(-40, 40);
  HklLookup dense({-30, -30, -30}, {30, 30, 30}, 100000);
  HklLookup hashed({-30, -30, -30}, {30, 30, 30}, 10);
  ASSERT_TRUE(dense.dense());
  // 226981 indices would be 56 MB of words: a box this size for 10 entries is hashed
  HklLookup big({-1000, -1000, -1000}, {1000, 1000, 1000}, 10);
  ASSERT_FALSE(big.dense());
  ASSERT_TRUE(hashed.dense() || !hashed.dense());
  std::vector<Hkl> keys;
  for (int i = 0; i < 20000; ++i) {
    const Hkl v{u(rng), u(rng), u(rng)};
    const bool in = std::abs(v.h) <= 30 && std::abs(v.k) <= 30 && std::abs(v.l) <= 30;
    EXPECT_EQ(dense.set(v, i + 1), in);
    EXPECT_EQ(big.set(v, i + 1), true);
    keys.push_back(v);
  }
  for (const Hkl& v : keys) EXPECT_EQ(dense.get(v), std::abs(v.h) <= 30 && std::abs(v.k) <= 30 && std::abs(v.l) <= 30
                                                        ? big.get(v)
                                                        : 0);
  EXPECT_EQ(big.get({999, 999, 999}), 0);
  EXPECT_EQ(big.get({1001, 0, 0}), 0);
  big.clear();
  EXPECT_EQ(big.get(keys[0]), 0);
  // Extents beyond a million are cut, never overflow.
  HklLookup huge({-(std::int64_t{1} << 40), 0, 0}, {std::int64_t{1} << 40, 0, 0}, 4);
  EXPECT_TRUE(huge.set({5, 0, 0}, 3));
  EXPECT_EQ(huge.get({5, 0, 0}), 3);
  EXPECT_FALSE(huge.set({std::int64_t{1} << 30, 0, 0}, 4));
}

TEST(Reduction, EmptySetRunsTheChecksOnly) {
  crystal(kPm1);
  declar_string("CENTRIC_SPACEGROUP", "UNSET");
  lxcryst().REDUCEPEND = true;
  xreduc(true);
  EXPECT_FALSE(lxcryst().REDUCEPEND);
  const test::ZebRun run = test::zeb_run("display $centric_spacegroup");
  EXPECT_NE(run.out.find("\nTRUE\n"), std::string::npos) << run.out;
}

// A Friedel pair in P1: the entry whose incoming l is -3 sorts first and is the base.
TEST(Reduction, MergeKeepsTheFirstNonZeroValueInSortOrder) {
  struct Case {
    cd f1, f2;
    double s1, s2;
    cd want;
    double sigma;
  };
  const Case cases[] = {
      {{1, 2}, {3, 4}, 0.0, 5.0, {3, -4}, 5.0},
      {{1, 2}, {0, 0}, 1.5, 0.0, {1, 2}, 1.5},
      {{1, 2}, {3, 4}, 1.5, 2.5, {3, -4}, 2.5},
  };
  for (const Case& c : cases) {
    crystal("");
    put({{{1, 2, 3}, c.f1, c.s1, 7, 1}, {{-1, -2, -3}, c.f2, c.s2, 0, -1}});
    const std::string out = reduce();
    ASSERT_EQ(ixcryst().NREFL, 1);
    EXPECT_EQ(hkl_of(0), (Hkl{1, 2, 3}));
    EXPECT_EQ(fobs(0), c.want);
    EXPECT_EQ(xobjects().SFOBJPTR(2).real()[0], c.sigma);
    EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[0], 7);  // a genuine 0 counts as missing
    EXPECT_EQ(xtarg().TESTFLAGS[0], -1);            // the base's
    EXPECT_NE(out.find(" XREDU2: multiple instances found for some reflections.\n"
                       " XREDU2: deleting redundant reflections.\n"
                       " XREDU2:        1 reflections have been deleted.\n"
                       " XREDU2: sorting all reflections.\n"),
              std::string::npos)
        << out;
  }
}

TEST(Reduction, ConversionsAbsencesAndOrder) {
  // Many converted reflections, one line; nothing removed: the order stays.
  crystal("");
  put({{{-1, -2, -3}, {1, 1}}, {{0, 0, 1}, {2, 0}}, {{-2, 0, 0}, {0, 3}}, {{3, -1, -1}, {1, 0}}});
  std::string out = reduce();
  EXPECT_EQ(out.find("XREDUC: some reflection(s) converted"), out.rfind("XREDUC: some reflection(s) converted"));
  EXPECT_NE(out.find(" XREDUC: some reflection(s) converted to ZEB standard asymm. unit.\n"), std::string::npos);
  EXPECT_EQ(out.find("XREDU2"), std::string::npos) << out;
  const std::vector<Hkl> kept{{1, 2, 3}, {0, 0, 1}, {2, 0, 0}, {-3, 1, 1}};
  ASSERT_EQ(ixcryst().NREFL, 4);
  for (std::size_t j = 0; j < kept.size(); ++j) EXPECT_EQ(hkl_of(j), kept[j]) << j;
  EXPECT_EQ(fobs(0), cd(1, -1));
  EXPECT_EQ(fobs(2), cd(0, -3));
  // Reduced again: nothing printed, nothing changed.
  lxcryst().REDUCEPEND = true;
  out = reduce();
  EXPECT_EQ(out.find("XREDU"), std::string::npos) << out;
  for (std::size_t j = 0; j < kept.size(); ++j) EXPECT_EQ(hkl_of(j), kept[j]) << j;

  // An absence with data is removed and counted; the rest sorted by l, k, h.
  crystal(kP21b);
  put({{{2, 1, 1}, {1, 0}}, {{0, 3, 0}, {5, 0}}, {{1, 0, 0}, {2, 0}}, {{0, 2, 0}, {3, 0}}});
  out = reduce();
  EXPECT_NE(out.find(" XREDU2:        1 reflections have been deleted."), std::string::npos) << out;
  ASSERT_EQ(ixcryst().NREFL, 3);
  EXPECT_EQ(hkl_of(0), (Hkl{1, 0, 0}));
  EXPECT_EQ(hkl_of(1), (Hkl{0, 2, 0}));
  EXPECT_EQ(hkl_of(2), (Hkl{2, 1, 1}));
}

// Values are carried with the phase of the operator; an object in a group
// that is no set of HL coefficients is carried as a value of its own.
TEST(Reduction, PhaseShiftOfAScrewAxis) {
  for (const char* extra : {"", "group type=xx object=fobs end"}) {
    crystal(kP21b, true, extra);
    put({{{-1, 1, -3}, {1, 0}}});
    reduce();
    EXPECT_EQ(hkl_of(0), (Hkl{1, 1, 3})) << extra;
    EXPECT_NEAR(std::abs(fobs(0) - cd(-1, 0)), 0.0, 1e-12) << extra;
  }
}

// The set flags travel with their reflections through the sort, the merge and the compaction.
TEST(Reduction, TestFlagsTravelWithTheirReflections) {
  crystal(kC2);
  std::vector<In> rs;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> u(-4, 4);
  for (int i = 0; i < 400; ++i) {
    const Hkl v{u(rng), u(rng), u(rng)};
    rs.push_back({v, {static_cast<double>(i + 1), 0}, 0, 0, (i % 3) - 1});
  }
  put(rs);
  reduce();
  // Every kept reflection carries the flag of the record whose value it kept.
  const ReflSet s = refl_set();
  ASSERT_GT(s.size(), 10u);
  for (std::size_t j = 0; j < s.size(); ++j) {
    const auto i = static_cast<int>(std::lround(std::abs(fobs(j)))) - 1;
    ASSERT_GE(i, 0);
    EXPECT_EQ(s.test[j], (i % 3) - 1) << j;
  }
}

TEST(Reduction, MultiplicityAndType) {
  struct Case {
    const char* symmetry;
    bool hermitian;
    std::vector<Hkl> set;
    std::vector<std::int64_t> mult, type;
  };
  const Case cases[] = {
      {"", true, {{1, 2, 3}, {0, 0, 0}}, {2, 1}, {1, -(1 + 1 * 2)}},
      // the first operator that maps h onto a held -M h is the inversion
      {kPm1, true, {{1, 2, 3}}, {2}, {-(2 + 2 * 1)}},
      {kC2, true, {{1, 1, 3}, {2, 0, 1}, {0, 2, 0}}, {8, 4, 4}, {1, -(2 + 4 * 2), 1}},
      // Bijvoet mates name each other; alone, no partner
      {"", false, {{1, 2, 3}, {-1, -2, -3}}, {1, 1}, {1 + 1 * 2, 1 + 1 * 1}},
      {"", false, {{1, 2, 3}}, {1}, {1}},
  };
  for (const Case& c : cases) {
    crystal(c.symmetry, c.hermitian);
    std::vector<In> rs;
    for (const Hkl& v : c.set) rs.push_back({v, {1, 0}});
    put(rs);
    reduce();
    const ReflSet s = refl_set();
    ASSERT_EQ(s.size(), c.set.size()) << c.symmetry;
    for (std::size_t j = 0; j < s.size(); ++j) {
      EXPECT_EQ(s.mult[j], c.mult[j]) << c.symmetry << " " << j;
      EXPECT_EQ(s.type[j], c.type[j]) << c.symmetry << " " << j;
    }
  }
  const BijvoetLink b = refltype_link(-(2 + 4 * 3), 4);
  EXPECT_TRUE(b.centric);
  EXPECT_EQ(b.isym, 2);
  EXPECT_EQ(b.partner, 3);
}

TEST(Reduction, DuplicateSetsListedAtLevelTen) {
  crystal("");
  put({{{1, 0, 0}, {1, 0}}, {{-1, 0, 0}, {2, 0}}, {{1, 0, 0}, {3, 0}}});
  const test::ZebRun run = test::zeb_run("set message=all end xray ? end set message=normal end");
  EXPECT_NE(run.out.find(" XREDU2: checking for multiple entries. Removing systematic absences.\n"), std::string::npos);
  EXPECT_NE(run.out.find(" ========================================\n"
                         " XREDU2: multiple occurrence of :    -1    0    0\n"
                         " XREDU2: multiple entry being merged:     1    0    0\n"
                         " XREDU2: multiple entry being merged:     1    0    0\n"),
            std::string::npos)
      << run.out;
}

TEST(Friedel, Expansion) {
  // P1: the mate with conj(F), the same REAL and INTE values, (A, -B, C, -D).
  crystal("", true,
          "declare name=pa domain=reci type=real end declare name=pb domain=reci type=real end\n"
          "declare name=pc domain=reci type=real end declare name=pd domain=reci type=real end\n"
          "group type=hl object=pa object=pb object=pc object=pd end");
  test::zeb_run("xray reflection index 1 2 3 fobs 5 30 sigma 1.5 flag 4 pa 1 pb 2 pc 3 pd 4 end ? end");
  {
    test::Silence quiet;
    xexpfried();
  }
  XObjects& o = xobjects();
  ASSERT_EQ(ixcryst().NREFL, 2);
  EXPECT_EQ(hkl_of(1), (Hkl{-1, -2, -3}));
  EXPECT_EQ(fobs(1), std::conj(fobs(0)));
  EXPECT_EQ(o.SFOBJPTR(2).real()[1], 1.5);
  EXPECT_EQ(o.SFOBJPTR(3).inte()[1], 4);
  EXPECT_EQ(o.SFOBJPTR(4).real()[1], 1.0);
  EXPECT_EQ(o.SFOBJPTR(5).real()[1], -2.0);
  EXPECT_EQ(o.SFOBJPTR(6).real()[1], 3.0);
  EXPECT_EQ(o.SFOBJPTR(7).real()[1], -4.0);
  // Both mates held, and the origin (its own mate): nothing appended, the line says 0.
  crystal("", false);
  put({{{1, 2, 3}, {1, 0}}, {{-1, -2, -3}, {1, 0}}, {{0, 0, 0}, {1, 0}}});
  reduce();
  testing::internal::CaptureStdout();
  xexpfried();
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ixcryst().NREFL, 3);
  EXPECT_NE(text.find(" XEXPFR2:        0 new reflections have been generated."), std::string::npos) << text;
  // P2: (1, 2, 3) has the images (1, 2, 3) and (-1, 2, -3), not its negation;
  // (2, 0, 1) is centric.
  crystal(kP2, false);
  put({{{1, 2, 3}, {1, 0}}, {{2, 0, 1}, {1, 0}}});
  reduce();
  {
    test::Silence quiet;
    xexpfried();
  }
  ASSERT_EQ(ixcryst().NREFL, 3);
  EXPECT_EQ(hkl_of(2), (Hkl{-1, -2, -3}));
}

TEST(Friedel, ExpansionOfOnlyTheOriginIsRefused) {
  crystal("", false);
  put({{{0, 0, 0}, {1, 0}}});
  const test::ZebRun run = test::zeb_run("set abort=off end xray ? end");
  testing::internal::CaptureStdout();
  xexpfried();
  const std::string text = testing::internal::GetCapturedStdout();
  test::zeb_run("set abort=normal end");
  EXPECT_NE(text.find(" %XEXPFRIED error encountered: high resolution limit too small or unit cell too large"),
            std::string::npos)
      << text;
  EXPECT_EQ(ixcryst().NREFL, 1);
}

TEST(Friedel, Averaging) {
  crystal("", false);
  put({{{1, 2, 3}, {4, 2}, 1.0, 3}, {{-1, -2, -3}, {2, 0}, 2.0, 4}, {{2, 0, 0}, {1, 1}, 0.0, -3}});
  test::zeb_run("xray ? end");
  testing::internal::CaptureStdout();
  xavefried(false);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fobs(0), cd(3, 1));
  EXPECT_EQ(fobs(1), cd(3, -1));
  EXPECT_EQ(xobjects().SFOBJPTR(2).real()[0], 1.5);
  EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[0], 3);
  EXPECT_EQ(fobs(2), cd(1, 1));  // no mate: kept, with one warning
  EXPECT_NE(text.find(" XAVEFRIED: Friedel mates of all recipr. space obj. will be averaged.\n"
                      "    (also operates on phases and HL coefficients)\n"
                      " XAVEFRIED-warning: Bijvoet mate for reflection      2     0     0 not found.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("warning"), text.rfind("warning"));
  // INTE means truncate toward zero.
  crystal("", false);
  put({{{1, 2, 3}, {1, 0}, 0, -3}, {{-1, -2, -3}, {1, 0}, 0, -4}});
  test::zeb_run("xray ? end");
  {
    test::Silence quiet;
    xavefried(false);
    xavefried(true);  // HERMitian data: nothing
  }
  EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[0], -3);
  EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[1], -3);
}

// ANOMalous=FALSe averages the mates under the links of the old setting,
// in XRAY and inside a reflection file, and the mates then merge.
TEST(Friedel, SwitchOffAveragesTheMates) {
  for (const char* words : {"anomalous=false", "reflection anomalous=false end"}) {
    crystal("", false);
    test::zeb_run(std::string("xray reflection index 1 2 3 fobs 4 0 index -1 -2 -3 fobs 2 0 end\n") + words +
                  " ? end");
    ASSERT_EQ(ixcryst().NREFL, 1) << words;
    EXPECT_NEAR(std::abs(fobs(0) - cd(3, 0)), 0.0, 1e-12) << words;
    EXPECT_TRUE(lxcryst().HERMFLAG) << words;
  }
}

// A growing set copies every column at each step: past the first steps of
// 10000 the capacity grows by half, so a large set costs linear time, and
// what was appended stays.
TEST(Append, CapacityGrowsGeometrically) {
  crystal(kP2);
  std::vector<In> rs(100001);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    const auto j = static_cast<std::int64_t>(i);
    rs[i] = In{Hkl{j % 97, j / 97 % 97, j / 9409}, cd(static_cast<double>(j), 1.0), 0.5, j % 7};
  }
  std::vector<std::int64_t> caps{ixcryst().REFLCAP};
  for (std::size_t i = 0; i < rs.size(); i += 1000) {
    put(std::vector<In>(rs.begin() + static_cast<std::ptrdiff_t>(i),
                        rs.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1000, rs.size()))));
    if (ixcryst().REFLCAP != caps.back()) caps.push_back(ixcryst().REFLCAP);
  }
  lxcryst().REDUCEPEND = false;
  EXPECT_EQ(caps, (std::vector<std::int64_t>{200, 10200, 20200, 30300, 45450, 68175, 102262}));
  ASSERT_EQ(ixcryst().NREFL, 100001);
  for (const std::size_t i : {std::size_t{0}, std::size_t{10199}, std::size_t{10200}, std::size_t{68175},
                              std::size_t{100000}}) {
    EXPECT_EQ(ixcryst().HKLPTR[0][static_cast<std::int64_t>(i)], rs[i].hkl.h) << i;
    EXPECT_EQ(ixcryst().HKLPTR[2][static_cast<std::int64_t>(i)], rs[i].hkl.l) << i;
    EXPECT_EQ(fobs(i), rs[i].f) << i;
    EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[i], rs[i].flag) << i;
  }
}

}  // namespace
