// The NOE analysis in process: the messages and stored values of the multidimensional potentials,
// the analysis record of a group, DEN updates against the analysed distances, DIST's split, and
// PREDict TOPO's pairs found through cells against those of every group pair.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "nmr/noe/noe.hpp"
#include "nmr/noe/noe_analysis.hpp"
#include "selection/selrpn.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "store/pickc.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The peptide's heavy atoms (107, segment E) with only the NOE term on.
class NoeAnalysis : public test::SettingsTest {
 protected:
  void SetUp() override {
    zeb_fresh_start();
    install_noe_analysis();
    const std::string data = ZEB_TEST_DATA;
    run("structure @" + data + "/coor/pept.mtf end\ncoor @" + data +
        "/pdb/pept.pdb\nflags exclude * include noe end\nset message=off end\n");
  }

  static ZebRun run(const std::string& script) {
    ZebRun r = zeb_run(script);
    EXPECT_FALSE(r.aborted) << r.out;
    return r;
  }
  static NoeStore& s() { return noe_store(); }
  static std::size_t count(const std::string& text, const std::string& what) { return count_of(text, what); }
  // The analysed distance and deviation of restraint r.
  static Pickc analysed(std::int64_t r) {
    double e = 0.0;
    enoe(e, "ANAL", r);
    return pickc();
  }
};

constexpr const char* kFour =
    "\n assign (resid 1 and name CA) (resid 4 and name CA) 4.0 5.0 0.5"
    "\n assign (resid 2 and name CA) (resid 6 and (name CB or name CA)) 6.0 7.0 1.0"
    "\n assign (resid 5 and name CA) (resid 8 and name CA) 3.0 4.0 0.5"
    "\n assign (resid 6 and (name N or name CA)) (resid 9 and name CA) 5.0 6.0 0.8";

// The energy of the store and the log of the evaluation.
struct Evaluated {
  double e = 0.0;
  std::string log;
};

TEST_F(NoeAnalysis, MultidimensionalMessages) {
  const std::string five = std::string(kFour) + "\n assign (resid 10 and name CA) (resid 13 and name CA) 4 5 1";
  const std::string pair = "\n assign (resid 7 and name CA) (resid 10 and name CA) 4 5 1"
                           "\n assign (resid 3 and name CA) (resid 11 and name CA) 4 5 1";
  struct Case {
    const char* what;
    std::string restraints;
    const char* message;
    std::size_t times;  // in one energy evaluation
    bool energy;        // the store still adds energy
  };
  const Case cases[] = {
      {"HIGH group past the last restraint",
       std::string("class h potential h high ncount h 2 averaging h centre") + kFour +
           "\n class g potential g high ncount g 4 averaging g centre" +
           "\n assign (resid 10 and name CA) (resid 13 and name CA) 4 5 1",
       " %ENOE-ERR: incomplete multidimensional group", 1, true},
      // restraint 5 opens a HIGH group of four, then the 3DPO pair (7, 8) opens one more
      {"two incomplete groups in one call",
       "class h potential h high ncount h 4 averaging h centre" + five +
           "\n class d potential d 3dpo averaging d centre rswitch d 1e-6" + pair,
       " %ENOE-ERR: incomplete multidimensional group", 1, true},
      {"3DPO by R-3", std::string("class d potential d 3dpo averaging d r-3 rswitch d 1e-6") + kFour,
       "%ENOE-ERR: averaging - check code", 2, false},
      {"3DPO by SUM", std::string("class d potential d 3dpo averaging d sum rswitch d 1e-6") + kFour,
       "%ENOE-ERR: averaging - check code", 2, false},
      {"3DPO without a calibration", std::string("class d potential d 3dpo averaging d r-6 rswitch d 0") + kFour,
       " %ENOE-ERR: 3DPO bounds undefined", 1, false},
      {"3DPO with a target of 0",
       std::string("class d potential d 3dpo averaging d r-6 rswitch d 1e-6") +
           "\n assign (resid 1 and name CA) (resid 4 and name CA) 0 0 0.5"
           "\n assign (resid 2 and name CA) (resid 6 and name CA) 4 1 1" +
           pair,
       " %ENOE-ERR: 3DPO bounds undefined", 1, true},
      {"HIGH by R-6 takes centres", std::string("class h potential h high ncount h 4") + kFour,
       "%ENOE-ERR: averaging - check code", 4, true},
      {"OR in a HIGH group",
       std::string("class h potential h high ncount h 2 averaging h centre") +
           "\n assign (resid 1 and name CA) (resid 4 and name CA) 4.0 5.0 0.5"
           "\n   or (resid 1 and name CB) (resid 4 and name CB)"
           "\n assign (resid 2 and name CA) (resid 6 and name CA) 6.0 7.0 1.0",
       "%ENOE-ERR: OR not allowed in MULTID", 1, false},
  };
  for (const Case& c : cases) {
    run("noe reset end\nnoe " + c.restraints + " end");
    const ZebRun r = run("set message=normal end\nenergy end\ndisplay ENOE=$noe[E22.14]\nset message=off end");
    EXPECT_EQ(count(r.out, c.message), c.times) << c.what << "\n" << r.out;
    const std::size_t at = r.out.rfind("ENOE=");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(std::stod(r.out.substr(at + 5)) > 0.0, c.energy) << c.what << "\n" << r.out;
  }
}

TEST_F(NoeAnalysis, DpoLowersTheStoredLowerErrorOnce) {
  run("noe class d potential d 3dpo averaging d r-6 rswitch d 1e-6"
      "\n assign (resid 1 and name CA) (resid 4 and name CA) 2.5 3.0 0.3"
      "\n assign (resid 2 and name CA) (resid 6 and name CA) 4 1 1 end");
  EXPECT_EQ(s().NOE_LOWER_ERROR[1], 3.0);
  double e1 = 0.0, e2 = 0.0;
  enoe(e1, "NOAN", 0);
  EXPECT_EQ(s().NOE_LOWER_ERROR[1], 0.25);
  EXPECT_EQ(s().NOE_LOWER_ERROR[2], 1.0);  // the second member supplies only its atoms
  enoe(e2, "NOAN", 0);
  EXPECT_EQ(s().NOE_LOWER_ERROR[1], 0.25);
  EXPECT_EQ(e1, e2);
  EXPECT_GT(e1, 0.0);
}

// In analysis the named restraint opens its group: the record holds the
// group's energy and no distance, constant or deviation.
TEST_F(NoeAnalysis, AnalysisOfAGroupMember) {
  run(std::string("noe class h potential h high ncount h 2 averaging h centre") + kFour + " end");
  double total = 0.0;
  enoe(total, "NOAN", 0);
  const Pickc first = analysed(1), third = analysed(3), second = analysed(2);
  EXPECT_GT(first(2), 0.0);
  EXPECT_GT(third(2), 0.0);
  EXPECT_NEAR(first(2) + third(2), total, 1e-12 * total);
  for (const Pickc& p : {first, second, third}) {
    EXPECT_EQ(p(1), 0.0);
    EXPECT_EQ(p(4), 0.0);
    EXPECT_EQ(p(5), 0.0);
  }
  // Restraint 2 opens the group (2, 3) of its own.
  EXPECT_GT(second(2), 0.0);
  EXPECT_NE(second(2), first(2));
}

// DEN against the distances analysis reports, for the working and the test set.
TEST_F(NoeAnalysis, DenMovesTargetsTowardsTheModelAndTheReference) {
  const std::string setup = "noe reset end\nnoe" + std::string(kFour) + " cv 2 end";
  struct Case {
    const char* statement;  // after DEN INIT unless it says otherwise
    bool init;
    double gamma, kappa;
  };
  const Case cases[] = {
      {"den update gamma 1 kappa 1", true, 1.0, 1.0},      // to R
      {"den update gamma 0 kappa 1", true, 0.0, 1.0},      // to the reference
      {"den update gamma 0.3 kappa 0", true, 0.3, 0.0},    // nothing moves
      {"den update gamma 0.25 kappa 0.5", true, 0.25, 0.5},
      {"den update gamma 0.25 kappa 0.5", false, 0.25, 0.5},  // the reference is 0
      {"den update kappa 1", true, 0.0, 0.0},              // no GAMMa: KAPPa 0
  };
  for (const Case& c : cases) {
    run(setup);
    const std::int64_t n = s().NOE_COUNT;
    std::vector<double> R(static_cast<std::size_t>(n + 1)), d(R.size());
    for (std::int64_t r = 1; r <= n; ++r) {
      R[static_cast<std::size_t>(r)] = analysed(r)(1);
      d[static_cast<std::size_t>(r)] = s().NOE_DISTANCE[r];
    }
    // A partition moves the (new) reference distance away from the current one.
    run(std::string("noe ") + (c.init ? "den init " : "") + "cv 2 end");
    if (c.init) {
      for (std::int64_t r = 1; r <= n; ++r) s().NOE_DENREF[r] = R[static_cast<std::size_t>(r)] - 0.5;
    }
    run(std::string("noe ") + c.statement + " end");
    for (std::int64_t r = 1; r <= n; ++r) {
      const double Rr = R[static_cast<std::size_t>(r)], dr = d[static_cast<std::size_t>(r)];
      const double d0 = c.init ? Rr - 0.5 : 0.0;
      const double want = dr + c.kappa * (c.gamma * (Rr - dr) + (1.0 - c.gamma) * (d0 - dr));
      EXPECT_NEAR(s().NOE_DISTANCE[r], want, 1e-13 * want) << c.statement << " restraint " << r;
    }
  }
  // INIT records the analysed distance in every set.
  run(setup);
  run("noe cv 2 den init end");
  for (std::int64_t r = 1; r <= s().NOE_COUNT; ++r) EXPECT_EQ(s().NOE_DENREF[r], analysed(r)(1)) << r;
}

// After DIST every restraint left in c1 is violated by less than s and every
// one in c2 by s or more, whichever class it came from.
TEST_F(NoeAnalysis, DistSplitsTwoClassesAtTheSwitchValue) {
  struct Case {
    const char* what;
    const char* dist;
    double s;
  };
  const Case cases[] = {
      {"a to b at 1", "dist a b 1.0", 1.0},
      {"b to a at 2", "dist b a 2.0", 2.0},
      {"the same class twice", "dist a a 1.5", 1.5},
      {"s = 0: everything to the second", "dist a b 0", 0.0},
  };
  for (const Case& c : cases) {
    run("noe reset end\nnoe class a" + std::string(kFour) + "\n class b" +
        "\n assign (resid 3 and name CA) (resid 9 and name CA) 5.0 0.5 0.5"
        "\n assign (resid 4 and name CA) (resid 12 and name CA) 7.0 0.5 0.5"
        "\n class c assign (resid 1 and name N) (resid 13 and name CA) 3.0 0.5 0.5 end");
    std::vector<double> dev(static_cast<std::size_t>(s().NOE_COUNT + 1));
    std::vector<std::int64_t> was(dev.size());
    for (std::int64_t r = 1; r <= s().NOE_COUNT; ++r) {
      dev[static_cast<std::size_t>(r)] = std::abs(analysed(r)(5));
      was[static_cast<std::size_t>(r)] = s().NOE_CLASS[r];
    }
    const std::string first = std::string(c.dist).substr(5, 1), second = std::string(c.dist).substr(7, 1);
    const std::int64_t c1 = first == "a" ? 1 : 2, c2 = second == "a" ? 1 : 2;
    std::int64_t want_moved = 0, want1 = 0, want2 = 0;
    for (std::int64_t r = 1; r <= s().NOE_COUNT; ++r) {
      const bool big = dev[static_cast<std::size_t>(r)] >= c.s;
      if (s().NOE_CLASS[r] == c1) want_moved += big, (big ? want2 : want1) += 1;
      else if (s().NOE_CLASS[r] == c2) want_moved += !big, (big ? want2 : want1) += 1;
    }
    const ZebRun r = run(std::string("set message=normal end\nnoe ") + c.dist + " end");
    for (std::int64_t k = 1; k <= s().NOE_COUNT; ++k) {
      const double d = dev[static_cast<std::size_t>(k)];
      const std::int64_t before = was[static_cast<std::size_t>(k)];
      if (before != c1 && before != c2) EXPECT_EQ(s().NOE_CLASS[k], before) << c.what;  // other classes stay
      else EXPECT_EQ(s().NOE_CLASS[k], d >= c.s ? c2 : c1) << c.what << " restraint " << k;
    }
    const std::string n1 = c1 == 1 ? "A   " : "B   ", n2 = c2 == 1 ? "A   " : "B   ";
    char want[256];
    std::snprintf(want, sizeof want,
                  " DISNOE:%5lld restraints reclassified\n         %5lld restraints in class %s\n"
                  "         %5lld restraints in class %s",
                  static_cast<long long>(want_moved), static_cast<long long>(want1), n1.c_str(),
                  static_cast<long long>(want2), n2.c_str());
    EXPECT_NE(r.out.find(want), std::string::npos) << c.what << "\n" << r.out << "\nwant\n" << want;
  }
}


// ---- PREDict TOPO on the protease ----

// 1hpv with its hydrogens and waters (a water is a group of three atoms).
class NoePredictProtease : public test::SettingsTest {
 protected:
  static void SetUpTestSuite() {
    const KeepSettings keep;
    zeb_fresh_start();
    install_noe_analysis();
    const std::string root = std::string(ZEB_TEST_DATA) + "/../..";
    const std::string ff = root + "/data/forcefield/", pdb = root + "/data/proteins/1hpv.pdb";
    Silence quiet;
    const ZebRun r = zeb_run("set echo=off message=off end\ntopology @" + ff + "amber99sb-ildn.top end\nparameter @" + ff +
                             "amber99sb-ildn.par end\nsegment chain @" + ff + "amber99sb-ildn-chain.inp coordinates @" +
                             pdb + " end end\ncoordinates @" + pdb + "\n");
    ASSERT_FALSE(r.aborted) << r.out;
  }
};

// The listing of both searches is the same, pair for pair and in the same
// order, wherever the cells may be used; elsewhere the cells are not used.
TEST_F(NoePredictProtease, CellsListTheSamePairsAsEveryGroupPair) {
  const Mtf& m = mtf();
  auto hydrogen = [&](std::int64_t a) { return m.NAME(a).rfind('H', 0) == 0; };
  auto low_or_water = [&](std::int64_t a) {
    return m.RESNAME(a) == "HOH" || (m.SEGID(a) == "A" && std::stoi(m.RESID(a)) <= 12);
  };
  auto chain_a_start = [&](std::int64_t a) { return m.SEGID(a) == "A" && std::stoi(m.RESID(a)) <= 3; };
  auto chain_b_end = [&](std::int64_t a) { return m.SEGID(a) == "B" && std::stoi(m.RESID(a)) >= 97; };
  struct Case {
    const char* what;
    std::function<bool(std::int64_t)> to, from;
    double cuton, cutoff;
    bool ensemble = false, unknown = false;
  };
  const Case cases[] = {
      {"hydrogens of the first residues and waters to hydrogens", [&](std::int64_t a) { return low_or_water(a) && hydrogen(a); },
       hydrogen, 0.0, 4.0},
      {"groups of both kinds on both sides", low_or_water, low_or_water, 0.0, 3.5},
      {"a lower cut-off", low_or_water, hydrogen, 2.5, 4.0},
      {"ensemble averaging across the two chains", low_or_water, hydrogen, 0.0, 4.0, true},
      {"atoms of unknown position (at one point)", low_or_water, hydrogen, 0.0, 3.0, false, true},
      // Across the chains no atom pair counts (R = 0), listed only below a negative lower cut-off.
      {"a negative lower cut-off", chain_a_start, chain_b_end, -1.0, 3.0, true},
      {"no upper cut-off to speak of", chain_a_start, chain_b_end, 0.0, 1e6},
      {"a cut-off below every distance", low_or_water, hydrogen, 0.0, 0.5},
  };
  Coord& c = coord();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::size_t n = static_cast<std::size_t>(m.NATOM);
    std::vector<std::int64_t> to(n), from(n);
    for (std::size_t a = 0; a < n; ++a) {
      to[a] = k.to(static_cast<std::int64_t>(a + 1));
      from[a] = k.from(static_cast<std::int64_t>(a + 1));
    }
    const std::vector<double> keep_x(c.X.data(), c.X.data() + n), keep_y(c.Y.data(), c.Y.data() + n),
        keep_z(c.Z.data(), c.Z.data() + n);
    if (k.unknown)
      for (std::int64_t a = 1; a <= static_cast<std::int64_t>(n); a += 97) c.X(a) = c.Y(a) = c.Z(a) = UNKNOWN_COORD;
    std::string listing[2];
    for (int way = 0; way < 2; ++way) {
      noe_store().NOE_ENSEMBLE_SWITCH = k.ensemble ? "ON" : "OFF";
      listing[way] = capture_stdout([&] { noepre(to, from, k.cuton, k.cutoff, way == 0 ? NoePairSearch::Cells : NoePairSearch::AllPairs); });
    }
    std::copy(keep_x.begin(), keep_x.end(), c.X.data());
    std::copy(keep_y.begin(), keep_y.end(), c.Y.data());
    std::copy(keep_z.begin(), keep_z.end(), c.Z.data());
    EXPECT_EQ(listing[0], listing[1]);
    const std::size_t pairs = count_of(listing[1], " set-i-atoms");
    if (k.cutoff > 0.5) EXPECT_GT(pairs, 0u);
    else EXPECT_EQ(pairs, 0u);
  }
}

// A restraint table stores the same restraints whether its name tests are
// answered from the index of the names or by testing every atom.
TEST_F(NoePredictProtease, RestraintTableStoresTheSameByEitherNameSearch) {
  const std::string table = std::string(ZEB_TEST_DATA) + "/nmr/1hpv.tbl";
  auto read = [&](NameSearch how) {
    selection_name_search() = how;
    ZebRun r;
    {
      Silence quiet;
      r = zeb_run("noe reset nrestraints 20000 end\nnoe @" + table +
                  "\n assign ( segid A and resid 4* and name H* ) ( segid B and resid 4 and name HA ) 4 1 1"
                  "\n assign ( atom A 1* HB# or atom \"B\" \"10\" \"HA\" ) ( name HG2+ and resn ILE ) 5 1 1"
                  "\n assign ( segid A and name HA ) ( segid A and name HA ) 5 1 1 end\n");
    }
    selection_name_search() = NameSearch::Index;
    EXPECT_FALSE(r.aborted) << r.out;
    const NoeStore& s = noe_store();
    std::vector<double> v = {static_cast<double>(s.NOE_COUNT), static_cast<double>(s.NOE_PAIR_COUNT)};
    for (std::int64_t k = 0; k <= s.NOE_COUNT; ++k) v.push_back(static_cast<double>(s.NOE_PAIRPTR[k]));
    for (std::int64_t p = 0; p <= s.NOE_PAIR_COUNT; ++p) {
      v.push_back(static_cast<double>(s.NOE_IPTR[p]));
      v.push_back(static_cast<double>(s.NOE_JPTR[p]));
    }
    for (std::int64_t k = 1; k <= s.NOE_IPTR[s.NOE_PAIR_COUNT]; ++k) v.push_back(static_cast<double>(s.NOE_ILIST[k]));
    for (std::int64_t k = 1; k <= s.NOE_JPTR[s.NOE_PAIR_COUNT]; ++k) v.push_back(static_cast<double>(s.NOE_JLIST[k]));
    for (std::int64_t k = 1; k <= s.NOE_COUNT; ++k)
      for (double x : {s.NOE_DISTANCE[k], s.NOE_LOWER_ERROR[k], s.NOE_HIGHER_ERROR[k], s.NOE_WEIGHT[k],
                       static_cast<double>(s.NOE_CLASS[k])})
        v.push_back(x);
    return std::make_pair(v, r.out);
  };
  const auto by_index = read(NameSearch::Index);
  const auto by_atoms = read(NameSearch::EveryAtom);
  {
    Silence quiet;
    zeb_run("noe reset end\n");  // the other tests of the protease start without restraints
  }
  EXPECT_EQ(by_index.first, by_atoms.first);
  EXPECT_EQ(by_index.second, by_atoms.second);
  EXPECT_EQ(by_index.first[0], 3002.0);  // the table's 3,000 and two of the three (the last shares its atoms)
}

}  // namespace
}  // namespace zeb::test
