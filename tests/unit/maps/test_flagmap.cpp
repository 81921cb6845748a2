// The flag map: the brick arithmetic, the build's invariants, the generators and their inverses, the value mapping, and the dump the oracle compares with cctbx and gemmi.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/flagmap.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "xray/fft/xasymm.hpp"

namespace {

using namespace zeb;

// FMAP operators from their texts (the identity first, as the statement keeps them).
void set_operators(FlagMapState& s, const std::vector<std::string>& ops) {
  initsym(s.FMSYMOP, s.FMSYMROTIT, FMMAXSYM, s.FMNSYM, SYMDENOM);
  for (const std::string& t : ops) xrsypa(t, FMMAXSYM, s.FMNSYM, s.FMSYMOP, s.FMSYMROTIT, SYMDENOM);
}

// The asymmetric unit of the operators on the whole cell, as the map layer
// makes it without a definition: one point of each orbit.
struct Unit {
  std::vector<std::int64_t> mask;
  std::int64_t nasu = 0;
};
Unit unit_of(const std::vector<std::string>& ops, std::int64_t na, std::int64_t nb, std::int64_t nc) {
  std::vector<std::int64_t> db(XRMSYM * 12, 0), it(XRMSYM * 9, 0);
  std::int64_t n = 0;
  initsym(db, it, XRMSYM, n, SYMMDEN);
  for (const std::string& t : ops) xrsypa(t, XRMSYM, n, db, it, SYMMDEN);
  Unit u;
  u.mask.assign(static_cast<std::size_t>(na * nb * nc), 1);
  u.nasu = xasuchk(na, nb, nc, {0, 0, 0, na - 1, nb - 1, nc - 1}, u.mask, n, db, SYMMDEN);
  return u;
}

FlagMapInput input_of(const Unit& u, std::int64_t na, std::int64_t nb, std::int64_t nc) {
  return FlagMapInput{na, nb, nc, {0, na - 1, 0, nb - 1, 0, nc - 1}, u.mask, u.nasu, SYMDENOM};
}

// Every dependent entry names an independent point, and the count is right.
void expect_compressed(const FlagMapState& s) {
  std::span<const std::int64_t> fm = s.FlagMap.span();
  std::int64_t roots = 0;
  for (std::int64_t v : fm) {
    if (v < 1) {
      ++roots;
      continue;
    }
    ASSERT_LE(v, static_cast<std::int64_t>(fm.size()));
    ASSERT_LT(fm[static_cast<std::size_t>(v - 1)], 1) << "a dependent entry names a dependent point";
  }
  EXPECT_EQ(roots, s.FMNINDEP);
}

const std::vector<std::string> kP212121 = {"(-X+1/2,-Y,Z+1/2)", "(-X,Y+1/2,-Z+1/2)", "(X+1/2,-Y+1/2,-Z)"};

TEST(FlagMapBrick, MovesIntoTheBrickByOnePeriod) {
  struct Case {
    std::int64_t p, n, lo, hi, want;
  };
  const Case cases[] = {
      {5, 10, 0, 9, 5},     // inside
      {11, 10, 0, 11, 11},  // on the face of a brick wider than the cell
      {15, 10, 0, 11, 5},   // above
      {-1, 10, 0, 9, 9},    // below
      {3, 10, 4, 12, 13},   // below a shifted brick
      {10, 10, 0, 10, 0},   // both copies held: the lower one
      {9, 10, 0, 9, 9},     // on the upper face of a brick of one cell
  };
  for (const Case& c : cases) EXPECT_EQ(coremapfm2rhomask(c.p, c.n, c.lo, c.hi), c.want) << c.p << " in " << c.lo << ".." << c.hi;
  EXPECT_EQ(mapfm2rhomask({10, 3, 7}, {10, 8, 8}, {0, 10, 4, 11, -2, 5}), (std::array<std::int64_t, 3>{0, 11, -1}));
}

TEST(FlagMapBrick, CollapseFactorsAndOverflow) {
  std::int64_t L = 0;
  std::array<std::int64_t, 4> cf{};
  std::array<bool, 3> mis{true, true, true};
  ASSERT_TRUE(setcolfac(24, 32, 40, 24, L, cf, mis));
  EXPECT_EQ(L, 480);
  EXPECT_EQ(cf, (std::array<std::int64_t, 4>{20, 15, 12, 20}));
  EXPECT_EQ(mis, (std::array<bool, 3>{false, false, false}));
  // Coprime extents whose lcm passes 64 bits are refused, not wrapped.
  EXPECT_FALSE(setcolfac(1000003, 999983, 999979, 24, L, cf, mis));
  EXPECT_FALSE(setcolfac(2147483647, 2147483629, 23, 24, L, cf, mis));
}

TEST(FlagMapBuild, SymmetryMatchesTheUnit) {
  test::Silence quiet;
  FlagMapState s;
  s.FMUSESYM = true;
  set_operators(s, kP212121);
  const Unit u = unit_of(kP212121, 8, 12, 10);
  ASSERT_TRUE(fmbuild(s, input_of(u, 8, 12, 10)));
  EXPECT_EQ(s.FMNINDEP, 8 * 12 * 10 / 4);
  EXPECT_EQ(s.FMNINDEP, u.nasu);
  expect_compressed(s);
  // The independent point of every orbit is its point in the unit.
  for (std::size_t i = 0; i < u.mask.size(); ++i) {
    if (u.mask[i] == 0) continue;
    EXPECT_EQ(s.FlagMap.span()[i], 0) << i;
  }
}

// Whether the symmetry pass relates points through a rotation: only then is
// the flag map no symmetry of a translation function.
TEST(FlagMapBuild, LinksThroughRotations) {
  struct Case {
    bool usesym;
    std::vector<std::string> ops;
    bool want;
  };
  const Case cases[] = {
      {true, kP212121, true},
      {true, {"(-X,Y+1/2,-Z)"}, true},
      {true, {"(-X,-Y,-Z)"}, true},
      {true, {"(Y,X,Z)"}, true},
      {false, kP212121, false},                                  // the switch off: origin shifts only
      {true, {}, false},                                         // the identity alone
      {true, {"(X+1/2,Y+1/2,Z)"}, false},                        // a centring translation
      {true, {"(X+1/2,Y+1/2,Z)", "(X,Y+1/2,Z+1/2)"}, false},     // two of them
      {true, {"(X+1/2,Y+1/2,Z)", "(-X,Y,-Z)"}, true},            // a translation, then a rotation
  };
  for (const Case& c : cases) {
    FlagMapState s;
    s.FMUSESYM = c.usesym;
    set_operators(s, c.ops);
    EXPECT_EQ(fmap_links_rotations(s), c.want) << c.usesym << " " << c.ops.size();
  }
}

TEST(FlagMapBuild, SourcesAlone) {
  test::Silence quiet;
  struct Case {
    const char* what;
    bool ss, addl;
    std::vector<std::array<std::int64_t, 4>> ssvm;
    std::vector<std::string> gens;
    std::int64_t want;
  };
  const std::int64_t na = 6, nb = 8, nc = 10;
  const Case cases[] = {
      {"nothing on", false, false, {}, {}, na * nb * nc},
      {"a column along c", true, false, {{0, 0, 1, 0}}, {}, na * nb},
      {"half the cell along all three", true, false, {{1, 1, 1, 2}}, {}, na * nb * nc / 2},
      {"two vectors", true, false, {{1, 0, 0, 2}, {0, 1, 0, 4}}, {}, na * nb * nc / 8},
      // Components and moduli far beyond the grid: no overflow, no loop over the modulus.
      {"a huge component", true, false, {{0, 0, 1000000000001, 0}}, {}, na * nb},
      {"a huge modulus", true, false, {{0, 0, 1, 1000000000000}}, {}, na * nb},
      {"an inversion", false, true, {}, {"(-X,-Y,-Z)"}, (na * nb * nc + 8) / 2},
      {"a two-fold screw with its inverse", false, true, {}, {"(-X,Y+1/4,-Z)"}, na * nb * nc / 4},
  };
  for (const Case& c : cases) {
    FlagMapState s;
    s.FMUSESS = c.ss;
    s.FMUSEADDL = c.addl;
    for (const auto& v : c.ssvm) {
      s.FMSSVEC[static_cast<std::size_t>(s.FMNSSV)] = {v[0], v[1], v[2]};
      s.FMSSMOD[static_cast<std::size_t>(s.FMNSSV++)] = v[3];
    }
    for (const std::string& g : c.gens) {
      xrsypa(g, FMMAXADDL, s.FMNADDL, s.FMADDLOP, s.FMADDLROTIT, SYMDENOM);
      fmaddgen(s);
    }
    ASSERT_TRUE(fmbuild(s, FlagMapInput{na, nb, nc, {0, na - 1, 0, nb - 1, 0, nc - 1}, {}, 0, SYMDENOM})) << c.what;
    EXPECT_EQ(s.FMNINDEP, c.want) << c.what;
    expect_compressed(s);
  }
}

TEST(FlagMapBuild, ShiftsOffTheGridAreSkipped) {
  const std::int64_t na = 5, nb = 8, nc = 8;
  FlagMapState s;
  s.FMUSESS = true;
  s.FMNSSV = 1;
  s.FMSSVEC[0] = {1, 1, 1};
  s.FMSSMOD[0] = 2;
  const std::string out = test::capture_stdout([&] {
    ASSERT_TRUE(fmbuild(s, FlagMapInput{na, nb, nc, {0, na - 1, 0, nb - 1, 0, nc - 1}, {}, 0, SYMDENOM}));
  });
  EXPECT_EQ(s.FMNINDEP, na * nb * nc);
  EXPECT_NE(out.find(" FMAP-WRN: Some origin shift mates not on grid x."), std::string::npos) << out;
  EXPECT_EQ(out.find("not on grid y."), std::string::npos) << out;
}

TEST(FlagMapBuild, AUnitThatDisagreesStopsTheRun) {
  test::Silence quiet;
  // The unit of P2(1)2(1)2(1) against FMAP operators of P2(1) along a: two
  // points of the unit fall into one orbit, or the count differs.
  const Unit u = unit_of(kP212121, 8, 12, 10);
  FlagMapState s;
  s.FMUSESYM = true;
  set_operators(s, {"(X+1/2,-Y,-Z)"});
  EXPECT_THROW((void)fmbuild(s, input_of(u, 8, 12, 10)), RunAborted);
  // The identity alone: every point stays independent and the count test stops.
  FlagMapState t;
  t.FMUSESYM = true;
  EXPECT_THROW((void)fmbuild(t, input_of(u, 8, 12, 10)), RunAborted);
}

TEST(FlagMapGenerators, InversesAndRestrictions) {
  test::Silence quiet;
  const auto saved = timer().ABORT_LEVEL;
  timer().ABORT_LEVEL = -6;
  struct Case {
    std::vector<std::string> gens;
    std::int64_t given, all;
  };
  const Case cases[] = {
      {{"(-X,-Y,-Z)"}, 1, 1},
      {{"(-X,Y+1/4,-Z)"}, 1, 2},
      {{"(-X,Y+1/4,-Z)", "(-X,Y+1/4,-Z)"}, 1, 2},  // a repeat kept once
      {{"(-X,-Y,-Z)", "(Y,-X,Z)"}, 1, 1},           // a four-fold axis refused
      {{"(-X,-Y,-Z)", "(-Y,X-Y,Z)"}, 1, 1},         // a three-fold axis refused
      {{"(X,Y,-Z+1/2)", "(-X+1/2,Y,Z)"}, 2, 2},     // mirrors: their own inverses
      {{"(-X,-Y+1/4,Z-1/4)"}, 1, 2},                 // a translation brought into 0..23
  };
  for (const Case& c : cases) {
    FlagMapState s;
    for (const std::string& g : c.gens) {
      xrsypa(g, FMMAXADDL, s.FMNADDL, s.FMADDLOP, s.FMADDLROTIT, SYMDENOM);
      fmaddgen(s);
    }
    EXPECT_EQ(s.FMNADDL, c.given) << c.gens[0];
    EXPECT_EQ(s.FMNADDLALL, c.all) << c.gens[0];
  }
  // The inverse of (-X,Y+1/4,-Z) is (-X,Y+3/4,-Z).
  FlagMapState s, t;
  xrsypa("(-X,Y+1/4,-Z)", FMMAXADDL, s.FMNADDL, s.FMADDLOP, s.FMADDLROTIT, SYMDENOM);
  fmaddgen(s);
  xrsypa("(-X,Y+3/4,-Z)", FMMAXADDL, t.FMNADDL, t.FMADDLOP, t.FMADDLROTIT, SYMDENOM);
  EXPECT_EQ(symmetry_text(s.FMADDLOP, FMMAXADDL, 2, SYMDENOM), symmetry_text(t.FMADDLOP, FMMAXADDL, 1, SYMDENOM));
  timer().ABORT_LEVEL = saved;
}

// A flag map of two classes over six points: {1, 2, 3} and {4, 5}, point 6 alone.
const std::vector<std::int64_t> kTwoClasses = {0, 1, 1, 0, 4, 0};

TEST(FlagMapValues, Mapping) {
  const auto saved = timer().ABORT_LEVEL;
  timer().ABORT_LEVEL = -6;
  struct Case {
    const char* what;
    std::vector<float> in;
    bool check, maxim, bail;
    std::vector<float> out;
    const char* line;  // expected in the output ("" for none)
  };
  const Case cases[] = {
      {"a map that obeys", {2, 2, 2, 5, 5, 7}, true, true, true, {2, 2, 2, 5, 5, 7}, ""},
      {"equal values count as correlated", {3, 3, 3, 3, 3, 1}, true, true, true, {3, 3, 3, 3, 3, 1}, ""},
      {"zeros fail the check", {0, 0, 0, 0, 0, 0}, true, true, false, {0, 0, 0, 0, 0, 0},
       " %FMAP-ERR: Poor correlation of dependent and independent grid points."},
      {"the class maximum", {1, 4, 2, 5, 3, 0}, false, true, false, {4, 4, 4, 5, 5, 0}, ""},
      {"no maximum", {1, 4, 2, 5, 3, 0}, true, false, false, {1, 1, 1, 5, 5, 0},
       " FMAP: Correlation of dependent and independent grid points = "},
  };
  for (const Case& c : cases) {
    std::vector<float> m = c.in;
    const std::string out = test::capture_stdout([&] { mapind(m, kTwoClasses, c.check, c.maxim, c.bail, 5, "FMAP"); });
    EXPECT_EQ(m, c.out) << c.what;
    if (c.line[0] != '\0') {
      EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
    } else {
      EXPECT_EQ(out, "") << c.what;
    }
  }
  // The bail-out stop on a poor correlation.
  timer().ABORT_LEVEL = 0;
  std::vector<float> zeros(6, 0.0f);
  test::Silence quiet;
  EXPECT_THROW(mapind(zeros, kTwoClasses, true, true, true, 5, "FMAP"), RunAborted);
  timer().ABORT_LEVEL = saved;
}

TEST(FlagMapValues, NoDependentPointsLeavesTheMap) {
  std::vector<float> m = {1, -2, 3};
  const std::vector<std::int64_t> fm(3, 0);
  const std::string out = test::capture_stdout([&] { mapind(m, fm, true, true, true, 15, "FMAP"); });
  EXPECT_EQ(m, (std::vector<float>{1, -2, 3}));
  EXPECT_EQ(out, "");
}

// The oracle's dump: per case line "na nb nc nops op... nssv u v w m ...",
// the lines "F nindep entries...", "IN values...", "OUT values..." (after
// MAPIndependent with the class maximum) and "CC cc".
TEST(FlagMapOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_FMAP_IN");
  const char* out = std::getenv("ZEB_FMAP_OUT");
  if (!in || !out) GTEST_SKIP() << "run by tests/oracle/test_flagmap_cctbx.py";
  std::ifstream cases(in);
  std::ofstream dump(out);
  dump.precision(9);
  std::string line;
  while (std::getline(cases, line)) {
    std::istringstream w(line);
    std::int64_t na = 0, nb = 0, nc = 0, nops = 0, nssv = 0;
    w >> na >> nb >> nc >> nops;
    std::vector<std::string> ops(static_cast<std::size_t>(nops));
    for (std::string& o : ops) w >> o;
    w >> nssv;
    FlagMapState s;
    s.FMUSESYM = true;
    set_operators(s, ops);
    for (std::int64_t j = 0; j < nssv; ++j) {
      auto& v = s.FMSSVEC[static_cast<std::size_t>(j)];
      w >> v[0] >> v[1] >> v[2] >> s.FMSSMOD[static_cast<std::size_t>(j)];
    }
    s.FMNSSV = nssv;
    s.FMUSESS = nssv > 0;
    const Unit u = unit_of(ops, na, nb, nc);
    {
      test::Silence quiet;
      ASSERT_TRUE(fmbuild(s, input_of(u, na, nb, nc)));
    }
    dump << "F " << s.FMNINDEP;
    for (std::int64_t v : s.FlagMap.span()) dump << ' ' << v;
    dump << "\nIN";
    std::vector<float> m(static_cast<std::size_t>(na * nb * nc));
    std::uint64_t seed = 12345;
    for (float& v : m) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      v = static_cast<float>(static_cast<double>(seed >> 40) / 16777216.0 - 0.5);
    }
    for (float v : m) dump << ' ' << v;
    const std::string said = test::capture_stdout([&] { mapind(m, s.FlagMap.span(), true, true, false, 10, "FMAP"); });
    dump << "\nOUT";
    for (float v : m) dump << ' ' << v;
    const std::size_t at = said.find("points = ");
    dump << "\nCC " << (at == std::string::npos ? std::string("none") : said.substr(at + 9, 8)) << '\n';
  }
}

}  // namespace
