// The covalent drivers on the structure store: parameter look-up by canonical and wildcard keys, the
// Urey-Bradley pair rule, analysis without side effects, and the energy driver's term table.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "analysis/pick.hpp"
#include "energy/eangle.hpp"
#include "energy/ebond.hpp"
#include "energy/energy.hpp"
#include "energy/etor.hpp"
#include "energy/pig.hpp"
#include "interpreter/print.hpp"
#include "services/report.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/model/parm_fixture.hpp"

namespace zeb::test {
namespace {

const char* kParams = R"(
parameter
  bond C N 500.0 1.33
  angle H C N 40.0 120.0 UB 10.0 2.1
  angle C N C 50.0 118.0
  dihedral C N C H 1.5 2 180.0
  dihedral X CA CB X 0.5 3 0.0
  dihedral CA CA CA CA mult 3 0.1 1 0.0 0.2 2 180.0 0.3 3 0.0
  dihedral CB CA CA CB mult 2 0.4 1 0.0 0.6 2 180.0
  improper C N O H 10.0 0 0.0
  improper C X X O 20.0 0 0.0
  improper X N C O 30.0 0 0.0
  improper X N H X 40.0 0 0.0
  improper X X H S 50.0 0 0.0
end
)";

class Drivers : public SettingsTest {
 protected:
  void SetUp() override {
    reset_parameters();
    const RunResult r = run_parm(kParams);
    ASSERT_FALSE(r.aborted) << r.out;
    upcod() = LookupFlags{};
    timer().ABORT_LEVEL = -6;  // missing terms are reported and the run goes on
  }
};

// A table of term kinds, with each term listed forwards and backwards.
TEST_F(Drivers, ReversedAtomOrderFindsTheSameEntry) {
  struct Case {
    std::vector<const char*> types;
    double k;  // the constant found, or -1 when the key is missing
  };
  const std::vector<Case> bonds = {{{"C", "N"}, 500.0}, {{"N", "C"}, 500.0}, {{"C", "C"}, -1}};
  const std::vector<Case> angles = {
      {{"H", "C", "N"}, 40.0}, {{"N", "C", "H"}, 40.0}, {{"H", "N", "C"}, -1}, {{"C", "N", "C"}, 50.0}};
  const std::vector<Case> dihedrals = {
      {{"C", "N", "C", "H"}, 1.5},  {{"H", "C", "N", "C"}, 1.5},   // exact key, both orientations
      {{"O", "CA", "CB", "S"}, 0.5}, {{"S", "CB", "CA", "O"}, 0.5},  // X-J-K-X
      {{"O", "CB", "CA", "S"}, 0.5}, {{"O", "CA", "CA", "S"}, -1}};
  const std::vector<Case> impropers = {
      {{"C", "N", "O", "H"}, 10.0}, {{"H", "O", "N", "C"}, 10.0},   // exact
      {{"C", "S", "S", "O"}, 20.0}, {{"O", "S", "S", "C"}, 20.0},   // I-X-X-L
      {{"S", "N", "H", "S"}, 40.0}, {{"S", "H", "N", "S"}, 40.0},   // X-J-K-X
      // The one-ended forms X-J-K-L and X-X-K-L name the wildcard end: the
      // reversed listing puts it at the other end, which no key form covers.
      {{"S", "N", "C", "O"}, 30.0}, {{"O", "C", "N", "S"}, -1},     // X-J-K-L
      {{"C", "C", "H", "S"}, 50.0}, {{"S", "H", "C", "C"}, -1},     // X-X-K-L
      {{"C", "N", "O", "O"}, 20.0},                                  // exact missing: I-X-X-L first
      {{"S", "S", "S", "S"}, -1}};
  auto run = [](const std::vector<Case>& cases, int n) {
    std::vector<TestAtom> atoms;
    std::vector<std::array<std::int64_t, 2>> b;
    std::vector<std::array<std::int64_t, 3>> a;
    std::vector<std::array<std::int64_t, 4>> d, im;
    for (const Case& c : cases) {
      const std::int64_t base = static_cast<std::int64_t>(atoms.size());
      for (const char* t : c.types) atoms.push_back({"X1", t, 0, 0, 0});
      if (n == 2) b.push_back({base + 1, base + 2});
      if (n == 3) a.push_back({base + 1, base + 2, base + 3});
      if (n == 4) d.push_back({base + 1, base + 2, base + 3, base + 4});
      if (n == 5) im.push_back({base + 1, base + 2, base + 3, base + 4});
    }
    make_structure(atoms, b, a, d, im);
    Mtf& m = mtf();
    for (std::int64_t t = 1; t <= static_cast<std::int64_t>(cases.size()); ++t) {
      m.BOND_ENERGY_CONSTANT.ensure(t), m.ANGLE_ENERGY_CONSTANT.ensure(t);
      if (n == 2) m.BOND_ENERGY_CONSTANT(t) = -1;
      if (n == 3) m.ANGLE_ENERGY_CONSTANT(t) = -1;
      if (n == 4) m.DIHEDRAL_ENERGY_CONSTANT(t) = -1;
      if (n == 5) m.IMPROPER_ENERGY_CONSTANT(t) = -1;
    }
    std::vector<std::int64_t> member(m.NATOM, 0);
    double e = 0;
    test::Silence q;
    upcod() = LookupFlags{};
    if (n == 2) ebond(e, member, "NOAN", 1.0);
    if (n == 3) eangle(e, member, "NOAN", 1.0);
    if (n == 4) edihe(e, member, "NOAN", 1.0);
    if (n == 5) eimpr(e, member, "NOAN", 1.0);
  };
  run(bonds, 2);
  for (std::size_t t = 0; t < bonds.size(); ++t)
    EXPECT_EQ(mtf().BOND_ENERGY_CONSTANT(static_cast<std::int64_t>(t + 1)), bonds[t].k) << "bond " << t;
  EXPECT_FALSE(upcod().bonds);
  run(angles, 3);
  for (std::size_t t = 0; t < angles.size(); ++t)
    EXPECT_EQ(mtf().ANGLE_ENERGY_CONSTANT(static_cast<std::int64_t>(t + 1)), angles[t].k) << "angle " << t;
  run(dihedrals, 4);
  for (std::size_t t = 0; t < dihedrals.size(); ++t)
    EXPECT_EQ(mtf().DIHEDRAL_ENERGY_CONSTANT(static_cast<std::int64_t>(t + 1)), dihedrals[t].k) << "dihedral " << t;
  run(impropers, 5);
  for (std::size_t t = 0; t < impropers.size(); ++t)
    EXPECT_EQ(mtf().IMPROPER_ENERGY_CONSTANT(static_cast<std::int64_t>(t + 1)), impropers[t].k) << "improper " << t;
}

// Consecutive list entries with the same atoms take the key's entries in order, also reversed.
TEST_F(Drivers, MultipleDihedralTermsInTableOrder) {
  make_structure({{"A1", "CA", 0, 0, 0}, {"A2", "CA", 1, 0, 0}, {"A3", "CA", 1, 1, 0}, {"A4", "CA", 2, 1, 1},
                  {"B1", "CB", 0, 0, 0}, {"B2", "CA", 1, 0, 0}, {"B3", "CA", 1, 1, 0}, {"B4", "CB", 2, 1, 1}},
                 {}, {}, {{4, 3, 2, 1}, {4, 3, 2, 1}, {4, 3, 2, 1}, {5, 6, 7, 8}, {5, 6, 7, 8}, {5, 6, 7, 8}}, {});
  std::vector<std::int64_t> member(8, 0);
  double e = 0;
  {
    test::Silence q;
    edihe(e, member, "NOAN", 1.0);
  }
  const Mtf& m = mtf();
  EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(1), 0.1);
  EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(2), 0.2);
  EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(3), 0.3);
  EXPECT_EQ(m.DIHEDRAL_PERIODICITY(3), 3);
  EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(4), 0.4);
  EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(5), 0.6);
  // A third term the key does not have falls to the wildcard key of that term number (none): missing.
  EXPECT_EQ(m.DIHEDRAL_ENERGY_CONSTANT(6), 0.0);
  EXPECT_FALSE(upcod().dihedrals);
}

// The Urey-Bradley part follows the bond rule on the outer atoms.
TEST_F(Drivers, UreyBradleyUsesTheBondFilterOnOuterAtoms) {
  make_structure({{"H1", "H", 1.0, 0.2, 0}, {"C1", "C", 0, 0, 0}, {"N1", "N", -0.5, 1.0, 0.1}}, {}, {{1, 2, 3}}, {},
                 {});
  Mtf& m = mtf();
  std::vector<std::int64_t> both(3, 0), split{1, -1, 1}, side{1, 1, -1};
  double full = 0, angle_only = 0, e = 0;
  eangle(full, both, "NOAN", 1.0);
  const double kub = m.UB_ENERGY_CONSTANT(1), s0 = m.UB_MINIMUM_DISTANCE(1);
  ASSERT_EQ(kub, 10.0);
  ASSERT_EQ(s0, 2.1);
  const double d13 = std::hypot(1.5, 0.8, 0.1);
  const double ub = kub * (d13 - s0) * (d13 - s0);
  eangle(angle_only, split, "NOAN", 1.0);  // the angle joins the groups, atoms 1 and 3 do not
  EXPECT_NEAR(full - angle_only, ub, 1e-12);
  eangle(e, side, "NOAN", 1.0);
  EXPECT_NEAR(e, full, 1e-12);
}

// PRINt measures with copies of the atoms: the gradient of the last evaluation stays.
TEST_F(Drivers, AnalysisLeavesTheGradientAlone) {
  make_structure({{"C1", "C", 0, 0, 0}, {"N1", "N", 1.5, 0, 0}}, {{1, 2}}, {}, {}, {});
  Deriv& d = deriv();
  d.DX(1) = 7.0, d.DX(2) = -7.0;
  pick_services().bond(1, 2, 500.0, 1.33);
  EXPECT_EQ(d.DX(1), 7.0);
  EXPECT_EQ(d.DX(2), -7.0);
  EXPECT_NEAR(pickc()(5), 0.17, 1e-12);
  EXPECT_NEAR(pickc()(2), 500 * 0.17 * 0.17, 1e-9);
}

// ---- the energy driver ----

// The tests replace the registered terms of these slots; the modules' own come back.
constexpr int kReplacedSlots[] = {slot::HARM, slot::NOE, slot::COLL, slot::ZHAR};

class Driver : public Drivers {
 protected:
  void SetUp() override {
    Drivers::SetUp();
    eneini();
    pigrset("INIT");
    for (int s : kReplacedSlots) global_[static_cast<std::size_t>(s)] = registered_global_term(s);
    nonbonded_ = registered_nonbonded_term();
  }
  void TearDown() override {
    pigrset("FREE");
    for (int s : kReplacedSlots) register_global_term(s, global_[static_cast<std::size_t>(s)]);
    register_nonbonded_term(nonbonded_);
  }
  std::array<GlobalTerm, NENERGY_TERMS + 1> global_;
  NonbondedTerm nonbonded_;
};

TEST_F(Driver, GlobalTermsRunInTheFixedOrderOnlyWhenFlagged) {
  make_structure({{"C1", "C", 0, 0, 0}, {"N1", "N", 1.4, 0, 0}}, {{1, 2}}, {}, {}, {});
  std::vector<int> calls;
  auto term = [&](int s, double e) {
    return [&calls, s, e](double& slot_energy) {
      EXPECT_EQ(slot_energy, 0.0);  // zero on entry
      calls.push_back(s);
      slot_energy += e;
      deriv().DX(1) += 1.0;
    };
  };
  register_global_term(slot::COLL, term(slot::COLL, 1.0));
  register_global_term(slot::HARM, term(slot::HARM, 2.0));
  register_global_term(slot::NOE, term(slot::NOE, 4.0));
  register_global_term(slot::ZHAR, term(slot::ZHAR, 8.0));
  auto& f = enaccm().TERMFLAG;
  f[slot::COLL] = f[slot::HARM] = f[slot::NOE] = true;  // ZHAR stays off
  energy();
  EXPECT_EQ(calls, (std::vector<int>{slot::HARM, slot::NOE, slot::COLL}));
  const double bond = 500 * 0.07 * 0.07;
  EXPECT_NEAR(dener().RENR[slot::BOND], bond, 1e-12);
  EXPECT_NEAR(dener().RENR[slot::ENER], bond + 7.0, 1e-12);
  EXPECT_EQ(fenerg(), dener().RENR[slot::ENER]);
  EXPECT_EQ(dener().RENR[slot::ZHAR], 0.0);
  // grad: the bond force plus the three terms' push on atom 1.
  const double fb = 2 * 500 * 0.07;
  const double g = std::sqrt(((fb * -1 + 3.0) * (fb * -1 + 3.0) + fb * fb) / 6.0);
  EXPECT_NEAR(dener().RENR[slot::GRAD], g, 1e-12);
}

TEST_F(Driver, PairWeightsAndTheNonbondedSeam) {
  make_structure({{"C1", "C", 0, 0, 0}, {"N1", "N", 1.4, 0, 0}}, {{1, 2}}, {}, {}, {});
  std::vector<std::pair<std::int64_t, std::int64_t>> nb;
  register_nonbonded_term([&](double& ev, double& ee, double&, double&, std::int64_t p, std::int64_t last,
                              std::string_view mode) {
    nb.emplace_back(p, last);
    EXPECT_EQ(mode, "NOAN");
    ev += 1.0, ee += 0.5;
  });
  // Three pairs of all atoms: weights 2 (all), 0 for BOND and VDW/ELEC, then a tiny BOND weight.
  InteractionGroups& g = igroups();
  g.NPIG = 3;
  for (std::int64_t p = 2; p <= 3; ++p) {
    g.PAIRATOM(p) = allhp(integ4(2));
    g.PAIRATOM_SIZE(p) = 2;
    std::fill(g.membership(p).begin(), g.membership(p).end(), 0);
  }
  for (int t = 1; t <= NENERGY_TERMS; ++t) dener().weight(1, t) = 2.0;
  for (int t = 1; t <= NENERGY_TERMS; ++t) dener().weight(2, t) = 0.0;
  for (int t = 1; t <= NENERGY_TERMS; ++t) dener().weight(3, t) = 0.0;
  dener().weight(2, slot::ELEC) = 1.0;
  dener().weight(3, slot::BOND) = 1e-11;  // below the threshold: not evaluated at all
  energy();
  const double bond = 500 * 0.07 * 0.07;
  EXPECT_NEAR(dener().RENR[slot::BOND], 2 * bond, 1e-12);
  // The seam is called for the pairs with a VDW or ELEC weight; the last such pair is 2.
  ASSERT_EQ(nb.size(), 2u);
  EXPECT_EQ(nb[0], (std::pair<std::int64_t, std::int64_t>{1, 2}));
  EXPECT_EQ(nb[1], (std::pair<std::int64_t, std::int64_t>{2, 2}));
  EXPECT_NEAR(dener().RENR[slot::VDW], 2.0, 1e-12);
  pigrset("RESE");
  EXPECT_EQ(g.NPIG, 1);
  EXPECT_EQ(g.PAIRATOM(2), 0);
}

// The wrndie reports, "ROUTINE: message", that collecting_reports gathers
// while it is installed (the handlers are plain functions).
std::vector<std::string>& wrndie_reports() {
  static std::vector<std::string> reports;
  return reports;
}
ReportHandlers collecting_reports() {
  ReportHandlers h;
  h.wrndie = [](std::int64_t, std::string_view routine, std::string_view message) {
    wrndie_reports().push_back(std::string(routine) + ": " + std::string(message));
  };
  h.dsperr = [](std::string_view, std::string_view) {};
  h.die = [] { std::abort(); };
  return h;
}

// Every term of the table, built in or registered later, is checked the same
// way: a value that is not finite is reported once, naming the term.
TEST_F(Driver, NonFiniteTermsAreReportedByName) {
  struct Case {
    int slot;
    double value;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {slot::NOE, nan, "the energy term NOE is not a number: evaluation stopped"},
      {slot::COLL, -inf, "the energy term COLL is infinite: evaluation stopped"},
      {slot::ELEC, inf, "the energy term ELEC is infinite: evaluation stopped"},
      {slot::HARM, 1.0, nullptr},
  };
  std::vector<std::string>& reports = wrndie_reports();
  const ReportHandlers h = collecting_reports();
  register_nonbonded_term(nullptr);  // only the ELEC case has a non-bonded term
  for (const Case& c : cases) {
    make_structure({{"C1", "C", 0, 0, 0}, {"N1", "N", 1.4, 0, 0}}, {{1, 2}}, {}, {}, {});
    reports.clear();
    set_report_handlers(h);
    const double v = c.value;
    if (c.slot == slot::ELEC) {
      register_nonbonded_term([v](double&, double& ee, double&, double&, std::int64_t, std::int64_t,
                                  std::string_view) { ee += v; });
    } else {
      register_global_term(c.slot, [v](double& e) { e += v; });
      enaccm().TERMFLAG[static_cast<std::size_t>(c.slot)] = true;
    }
    energy();
    install_reporters();
    if (c.message) {
      EXPECT_EQ(reports, (std::vector<std::string>{std::string("ENERGY: ") + c.message})) << c.slot;
    } else {
      EXPECT_TRUE(reports.empty()) << c.slot;
    }
    register_global_term(c.slot, nullptr);
    register_nonbonded_term(nullptr);
    enaccm().TERMFLAG[static_cast<std::size_t>(c.slot)] = c.slot == slot::ELEC;
  }
}

// The atoms the pair uses must have known positions (each coordinate below
// 9998.9): an unknown atom is named wherever it stands and whatever the
// others hold, and atoms in neither selection are not looked at.
TEST_F(Driver, UnknownCoordinatesOfThePairsAtomsAreNamed) {
  struct Case {
    std::int64_t atom;  // 0: none changed
    double x, y, z;
    std::vector<std::int64_t> membership;
    const char* named;  // nullptr: every atom known
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::int64_t> all(4, 0);
  const std::vector<Case> cases = {
      {0, 0, 0, 0, all, nullptr},
      {1, 9999.0, 0, 0, all, "C1"},
      {4, 0, 0, 9999.0, all, "N2"},
      {3, 9998.9, 9998.0, 1.0, all, "C2"},
      {3, 9998.0, 9998.0, 9998.0, all, nullptr},
      {2, 1.0, nan, 1.0, all, "N1"},
      {2, -inf, -1e300, 0.0, all, nullptr},
      {4, inf, 0, 0, all, "N2"},
      {1, 9999.0, 9999.0, 9999.0, {9999, 0, 1, -1}, nullptr},
      {4, nan, 0, 0, {1, 1, 1, 9999}, nullptr},
      {3, 0, 9999.0, 0, {1, 1, 1, 9999}, "C2"},
  };
  std::vector<std::string>& reports = wrndie_reports();
  const ReportHandlers h = collecting_reports();
  for (const Case& c : cases) {
    make_structure({{"C1", "C", 0, 0, 0}, {"N1", "N", 1.4, 0, 0}, {"C2", "C", 2, 1, 0}, {"N2", "N", 3, 1, 1}},
                   {{1, 2}}, {}, {}, {});
    if (c.atom > 0) coord().X(c.atom) = c.x, coord().Y(c.atom) = c.y, coord().Z(c.atom) = c.z;
    reports.clear();
    set_report_handlers(h);
    bool unknown = false;
    const std::string out = capture_stdout([&] { unknown = atmchk(c.membership); });
    install_reporters();
    EXPECT_EQ(unknown, c.named != nullptr) << c.atom << " " << c.x;
    EXPECT_EQ(reports.size(), c.named ? 1u : 0u) << c.atom;
    if (c.named) EXPECT_NE(out.find(std::string("-") + c.named), std::string::npos) << out;
  }
}

TEST_F(Driver, NoAtomsGiveAZeroGradientNorm) {
  clear_structure();
  energy();
  EXPECT_EQ(dener().RENR[slot::GRAD], 0.0);
  EXPECT_EQ(dener().RENR[slot::ENER], 0.0);
}

}  // namespace
}  // namespace zeb::test
