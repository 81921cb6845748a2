// KALO in process on the peptide with its hydrogens: the equivalent groups that EQUIvalent builds (through
// a stand-in ANALyse), the walk along them, FLIP of whole groups, and the counting and actions of COUNtviolations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "interpreter/parser.hpp"
#include "nmr/noe/kalo.hpp"
#include "nmr/noe/kalvio.hpp"
#include "nmr/noe/noe.hpp"
#include "services/output.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "store/pickc.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

std::string root() { return std::string(ZEB_TEST_DATA) + "/../.."; }

class Kalo : public test::SettingsTest {
 protected:
  void SetUp() override {
    zeb_fresh_start();
    // ANALyse only as far as its EQUIvalent sub-statement.
    kalo_analysis_hooks().analyse = [](std::span<std::int64_t> equiv, std::span<std::int64_t>,
                                       std::span<std::int64_t>) {
      pusend("ANALyse_restraints>");
      Reader& r = rdr();
      r.PARSER_DONE = false;
      while (!r.PARSER_DONE) {
        nextwd("ANALyse_restraints>");
        if (word_key(4) == "EQUI") eqvgrp(equiv);
        else chkend("ANALyse_restraints>", r.PARSER_DONE);
      }
      r.PARSER_DONE = false;
    };
    const std::string ff = root() + "/data/forcefield", pdb = root() + "/data/proteins/pept.pdb";
    run("set echo=off message=off end\n"
        "topology @" + ff + "/amber99sb-ildn.top end\n"
        "parameter @" + ff + "/amber99sb-ildn.par end\n"
        "segment chain @" + ff + "/amber99sb-ildn-chain.inp coordinates @" + pdb + " end end\n"
        "coordinates @" + pdb + "\n"
        "flags exclude * include noe end\n");
  }
  ScopedValue<KaloAnalysisHooks> hooks_{kalo_analysis_hooks(), kalo_analysis_hooks()};

  static ZebRun run(const std::string& script) {
    ZebRun r = zeb_run(script);
    EXPECT_FALSE(r.aborted) << r.out;
    return r;
  }
  static ZebRun equivalent(const std::string& words) { return run("kalo analyse equivalent " + words + " end end end"); }
  static std::span<const std::int64_t> equiv() { return noe_store().kalo.KALO_EQUIV.span(); }
  static std::int64_t e(std::int64_t i) { return equiv()[static_cast<std::size_t>(i - 1)]; }

  static std::int64_t atom(const std::string& resid, const std::string& name) {
    const Mtf& m = mtf();
    for (std::int64_t i = 1; i <= m.NATOM; ++i)
      if (m.RESID(i) == resid && m.NAME(i) == name) return i;
    ADD_FAILURE() << "no atom " << resid << " " << name;
    return 0;
  }
  // The hydrogens bonded to each atom, in increasing order.
  static std::vector<std::vector<std::int64_t>> hydrogens() {
    const Mtf& m = mtf();
    std::vector<std::vector<std::int64_t>> h(static_cast<std::size_t>(m.NATOM + 1));
    for (std::int64_t b = 1; b <= m.NBOND; ++b) {
      const std::int64_t i = m.BOND_I(b), j = m.BOND_J(b);
      if (hydrog(j) && !hydrog(i)) h[static_cast<std::size_t>(i)].push_back(j);
      if (hydrog(i) && !hydrog(j)) h[static_cast<std::size_t>(j)].push_back(i);
    }
    for (auto& v : h) std::sort(v.begin(), v.end());
    return h;
  }
  // The members visited from first member f with nexthy.
  static std::vector<std::int64_t> walk(std::int64_t f) {
    std::vector<std::int64_t> used;
    std::int64_t j = f;
    bool more = false;
    do {
      used.push_back(j);
      nexthy(j, equiv(), more);
    } while (more && used.size() <= equiv().size());
    EXPECT_EQ(j, f) << "the walk from " << f << " ends elsewhere";
    return used;
  }
  // Every chain closes on its first member and no atom lies in two chains.
  static void expect_chains() {
    std::vector<int> seen(equiv().size() + 1, 0);
    for (std::int64_t f = 1; f <= static_cast<std::int64_t>(equiv().size()); ++f) {
      if (!frstel(f, equiv())) continue;
      for (std::int64_t a : walk(f)) EXPECT_EQ(++seen[static_cast<std::size_t>(a)], 1) << "atom " << a;
    }
  }
  // The groups of two or more members, as member lists in walk order.
  static std::vector<std::vector<std::int64_t>> groups() {
    std::vector<std::vector<std::int64_t>> out;
    for (std::int64_t f = 1; f <= static_cast<std::int64_t>(equiv().size()); ++f)
      if (frstel(f, equiv()) && e(f) != f) out.push_back(walk(f));
    return out;
  }
  static std::vector<std::int64_t> lists() {
    const NoeStore& s = noe_store();
    std::vector<std::int64_t> v;
    for (std::int64_t k = 1; k <= s.NOE_IPTR[s.NOE_PAIR_COUNT]; ++k) v.push_back(s.NOE_ILIST[k]);
    for (std::int64_t k = 1; k <= s.NOE_JPTR[s.NOE_PAIR_COUNT]; ++k) v.push_back(s.NOE_JLIST[k]);
    return v;
  }
  static double restraint_energy(std::int64_t r) {
    double en = 0.0;
    enoe(en, "ANAL", r);
    return pickc()(2);
  }
};

// ---- Equivalent groups ----

TEST_F(Kalo, GroupsFromTheBonds) {
  run("kalo end");
  const std::int64_t n = mtf().NATOM;
  for (std::int64_t i = 1; i <= n; ++i) ASSERT_EQ(e(i), i);
  equivalent("methyl 1-2");  // every atom in a group already: nothing to form
  for (std::int64_t i = 1; i <= n; ++i) EXPECT_EQ(e(i), i);

  equivalent("init");
  for (std::int64_t i = 1; i <= n; ++i) EXPECT_EQ(e(i), hydrog(i) ? i : 0);

  const auto h = hydrogens();
  equivalent("methyl");
  expect_chains();
  std::size_t methyls = 0;
  for (const auto& g : h) {
    if (g.size() >= 3) {
      ++methyls;
      EXPECT_EQ(e(g[0]), g[2]);
      EXPECT_EQ(e(g[2]), g[1]);
      EXPECT_EQ(e(g[1]), g[0]);
      EXPECT_EQ(walk(g[0]), (std::vector<std::int64_t>{g[0], g[2], g[1]}));
    } else {
      for (std::int64_t a : g) EXPECT_EQ(e(a), a);
    }
  }
  EXPECT_GE(methyls, 6u);  // ALA, VAL, LEU, THR and the charged N terminus
  const auto after_methyl = groups();
  equivalent("methyl");  // refused: each methyl conflicts with itself
  EXPECT_EQ(groups(), after_methyl);

  equivalent("1-2");
  expect_chains();
  std::size_t methylenes = 0;
  for (const auto& g : h) {
    if (g.size() == 2) {
      ++methylenes;
      EXPECT_EQ(e(g[0]), g[1]);
      EXPECT_EQ(e(g[1]), g[0]);
    } else if (g.size() >= 3) {
      EXPECT_EQ(e(g[0]), g[2]);  // the methyl group stays
    }
  }
  EXPECT_GE(methylenes, 10u);
  EXPECT_EQ(groups().size(), methyls + methylenes);
}

TEST_F(Kalo, GroupsFromSelections) {
  run("kalo end");
  equivalent("init methyl");
  const std::int64_t ca = atom("3", "CA"), hb1 = atom("3", "HB1"), hb2 = atom("3", "HB2"), hb3 = atom("3", "HB3");
  const std::int64_t ha = atom("3", "HA");
  const auto before = groups();
  equivalent("selection ( resid 3 and name CA )");  // no group: cannot join one
  EXPECT_EQ(e(ca), 0);
  EXPECT_EQ(groups(), before);
  equivalent("selection ( resid 3 and name HB* )");  // re-forms the same group
  EXPECT_EQ(groups(), before);
  EXPECT_EQ(e(hb1), hb3);
  equivalent("selection ( resid 3 and name HA )");
  EXPECT_EQ(e(ha), ha);
  // HA with HB1 (overwrite): HB1 leaves its methyl, HB3 (its successor) is set free
  equivalent("selection ( resid 3 and ( name HA or name HB1 ) )");
  expect_chains();
  ASSERT_LT(ha, hb1);
  EXPECT_EQ(walk(ha), (std::vector<std::int64_t>{ha, hb1}));
  EXPECT_EQ(e(hb3), hb3);
  EXPECT_FALSE(frstel(hb2, equiv()));  // left linked to HB1, in no chain any more
  equivalent("none");
  EXPECT_EQ(e(hb1), hb1);
  EXPECT_EQ(e(ca), 0);
}

TEST_F(Kalo, FullNeighbourRowsAreReported) {
  run("kalo end");
  equivalent("init");
  std::vector<std::int64_t> eq(equiv().begin(), equiv().end());
  testing::internal::CaptureStdout();
  allgrp(3, eq, 2);  // two members per row: no methyl is complete
  flush_stdout();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" EQUIvalent-warning: more than 2 group members bonded to atom A    3    ALA  CB  ;"),
            std::string::npos)
      << out;
  for (std::size_t i = 0; i < eq.size(); ++i) EXPECT_EQ(eq[i], equiv()[i]) << "atom " << i + 1;
}

TEST_F(Kalo, TheArraysGoWithTheStore) {
  run("kalo end");
  equivalent("init methyl");
  ASSERT_TRUE(noe_store().kalo.KALO_EQUIV.allocated());
  run("noe reset end");
  EXPECT_FALSE(noe_store().kalo.KALO_EQUIV.allocated());
  run("kalo end");
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) ASSERT_EQ(e(i), i);
  run("noe nrestraints 500 end");  // a new capacity
  EXPECT_FALSE(noe_store().kalo.KALO_EQUIV.allocated());
}

// ---- FLIP of groups ----

TEST_F(Kalo, FlipExchangesWholeGroupsByRank) {
  // two restraints that fit once the methylene protons of LEU 6 and GLU 8 trade places; a third apart
  // (the first NOE statement allocates the store, which releases the groups: it comes first)
  run("noe\n"
      " assign ( resid 6 and name HB2 ) ( resid 8 and name H ) 2.18 0.2 0.2\n"
      " assign ( resid 6 and name HB3 ) ( resid 8 and name HA ) 2.66 0.2 0.2\n"
      " assign ( resid 1 and name HA ) ( resid 2 and name H ) 3.0 0.2 0.2 end");
  equivalent("init methyl 1-2");
  const std::int64_t a2 = atom("6", "HB2"), a3 = atom("6", "HB3"), b2 = atom("8", "HB2"), b3 = atom("8", "HB3");
  ASSERT_EQ(e(a2), a3);
  ASSERT_EQ(e(b2), b3);
  const double untouched = restraint_energy(3);
  const auto before = lists();
  ZebRun r = run("kalo flip ( resid 6 and name HB2 or resid 8 and name HB2 ) end");
  const std::size_t k1 = r.out.find(" KALFLI: "), k2 = r.out.find(" KALFLI: ", k1 + 1);
  ASSERT_NE(k2, std::string::npos) << r.out;
  const double e1 = std::stod(r.out.substr(k1 + 9, 15)), e2 = std::stod(r.out.substr(k2 + 9, 15));
  auto swapped = before;
  for (auto& x : swapped) x = x == a2 ? b2 : x == a3 ? b3 : x == b2 ? a2 : x == b3 ? a3 : x;
  EXPECT_LT(e2, e1) << r.out;
  EXPECT_EQ(lists(), swapped) << r.out;
  // back again would raise the energy: undone
  r = run("kalo flip ( resid 6 and name HB2 or resid 8 and name HB2 ) end");
  EXPECT_EQ(lists(), swapped) << r.out;
  EXPECT_EQ(restraint_energy(3), untouched);

  // the exchange itself twice is no change
  const auto now = lists();
  ASSERT_TRUE(kalfli(a2, b2, equiv()));
  EXPECT_NE(lists(), now);
  ASSERT_TRUE(kalfli(a2, b2, equiv()));
  EXPECT_EQ(lists(), now);

  struct Case {
    const char* what;
    const char* selection;
    bool energies;  // KALFLI printed
  };
  const Case cases[] = {
      {"a methyl and a methylene", "( resid 3 and name HB1 or resid 6 and name HB2 )", true},
      {"a member that is not first", "( resid 6 and name HB3 or resid 8 and name HB2 )", false},
      {"three first members", "( resid 6 and name HB2 or resid 8 and name HB2 or resid 3 and name HB1 )", false},
  };
  for (const Case& c : cases) {
    const auto lists_before = lists();
    r = run(std::string("kalo flip ") + c.selection + " end");
    EXPECT_EQ(r.out.find(" KALFLI: ") != std::string::npos, c.energies) << c.what << "\n" << r.out;
    EXPECT_EQ(lists(), lists_before) << c.what;
  }
}

// ---- COUNtviolations ----

TEST_F(Kalo, CountingAndActions) {
  run("noe\n"
      " assign ( resid 1 and name HA ) ( resid 2 and name H ) 1.0 0.2 0.2\n"
      " assign ( resid 3 and name HA ) ( resid 4 and name H ) 1.0 0.2 0.2 weight 2\n"
      " assign ( resid 5 and name HA ) ( resid 6 and name H ) 1.0 0.2 0.2 end\n"
      "kalo do ( noe_test = 0 ) end");
  NoeStore& s = noe_store();
  const double r1 = s.NOE_RAVG[1];  // the running average ASSIgn started
  const std::int64_t violated = kalvio(s, 0.5);
  EXPECT_EQ(violated, 3);
  double en = 0.0;
  enoe(en, "ANAL", 1);
  EXPECT_DOUBLE_EQ(s.NOE_RAVG[1], r1 + pickc()(5) * pickc()(5));  // added to what it held
  EXPECT_EQ(s.NOE_VCOUNT[1], 1);

  // counts 2 of 3 passes; s = 1 - 2/3 taken in single precision
  s.kalo.KALO_NPASSES = 3;
  s.NOE_VCOUNT[1] = s.NOE_VCOUNT[2] = 2;
  s.NOE_VCOUNT[3] = 1;
  for (std::int64_t r = 1; r <= 3; ++r) s.NOE_TAVG[r] = 0.0;
  EXPECT_EQ(noeexc(s, 1, 0.66666667, "EXCL", 0.0, 0.0), 1);
  EXPECT_EQ(s.NOE_TEST[1], 0);
  EXPECT_EQ(s.NOE_TEST[2], 1);  // a weight above 1: never affected, but back in use
  EXPECT_EQ(s.NOE_TEST[3], 1);

  // a figure of merit scales s by its ratio to the class mean
  s.NOE_TAVG[3] = 1.0;
  s.NOE_TAVG[1] = 3.0;  // mean 2: s(1) = (1/3) * 1.5, s(3) = (2/3) * 0.5
  EXPECT_EQ(noeexc(s, 1, 0.4, "WEIG", 0.0, 0.0), 2);
  const double s1 = (1.0 - static_cast<double>(2.0f / 3.0f)) * 1.5, s3 = (1.0 - static_cast<double>(1.0f / 3.0f)) * 0.5;
  EXPECT_DOUBLE_EQ(s.NOE_WEIGHT[1], std::exp(-s1 * s1));
  EXPECT_DOUBLE_EQ(s.NOE_WEIGHT[3], std::exp(-s3 * s3));
  EXPECT_EQ(s.NOE_WEIGHT[2], 2.0);

  // the reset of the store clears the passes; a pass without restraints still counts
  run("noe reset end\nkalo countviolations threshold 0.5 end end");
  EXPECT_EQ(s.kalo.KALO_NPASSES, 1);
}

}  // namespace
}  // namespace zeb::test
