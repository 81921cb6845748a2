// MINImize POWEll, LBFGs and RIGId in-process on a protein: fixed atoms, refusals, best points, rigid groups.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dynamics/mrigid.hpp"
#include "dynamics/powell.hpp"
#include "minimise_fixture.hpp"
#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

using test::has;
using test::load_protein;
using test::run_statements;

// Holds its own copies of the coordinates, so later statements that overwrite the arrays behind
// coord() leave it unchanged. The vectors count from 0 while atoms count from 1: atom i sits at
// index i - 1.
struct Snapshot {
  std::vector<double> x, y, z;
};
// Copies the first NATOM entries of X, Y and Z as pointer ranges. A test takes it after setting up
// displacements and flags, just before the statement it examines, so that only that statement's
// effect is measured.
Snapshot snapshot() {
  const Coord& c = coord();
  const std::int64_t n = mtf().NATOM;
  return {{c.X.data(), c.X.data() + n}, {c.Y.data(), c.Y.data() + n}, {c.Z.data(), c.Z.data() + n}};
}
// Compares with != and no tolerance, so a change in the last bit counts as movement. Tests that
// expect no movement therefore ask that coordinates be left untouched or put back from a saved
// copy, not rebuilt by arithmetic. A NaN coordinate also counts as moved. The atom number i must
// lie in 1..NATOM, since 0 would wrap to a huge index.
bool moved(const Snapshot& s, std::int64_t i) {
  const Coord& c = coord();
  const std::size_t k = static_cast<std::size_t>(i - 1);
  return c.X(i) != s.x[k] || c.Y(i) != s.y[k] || c.Z(i) != s.z[k];
}
// Measures inside the snapshot, not in the live coordinates, so the same pair can be compared
// before and after a run.
double distance(const Snapshot& s, std::int64_t i, std::int64_t j) {
  const std::size_t a = static_cast<std::size_t>(i - 1), b = static_cast<std::size_t>(j - 1);
  return std::sqrt((s.x[a] - s.x[b]) * (s.x[a] - s.x[b]) + (s.y[a] - s.y[b]) * (s.y[a] - s.y[b]) +
                   (s.z[a] - s.z[b]) * (s.z[a] - s.z[b]));
}

// The Etotal of every energy table in the log, in order.
std::vector<double> etotals(const std::string& out) {
  std::vector<double> v;
  // The pattern is compiled once, on the first call. The blanks after the equals sign are
  // optional, so a number that fills its field still matches, and the capture takes signs and
  // exponents as well as digits.
  static const std::regex rx(R"(\| Etotal =\s*([-0-9.E+]+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), rx); it != std::sregex_iterator(); ++it)
    v.push_back(std::stod((*it)[1].str()));
  // A log without tables gives an empty vector, so callers assert on the size before they index or
  // look for the minimum.
  return v;
}

// Puts the $ in front of the name and returns the real value of the substitution. The expected
// values, -7.0 and 25.0, are exact in a double, so tests may compare them for equality.
double symbol(const char* name) {
  std::string w = std::string("$") + name;
  return wdsub(w, 80).real;
}

// Runs a fresh evaluation at the current coordinates and so overwrites the energy table. A test
// that wants the value a minimiser left in dener() must read it before calling this.
double energy_now() {
  run_statements("energy end");
  return dener().RENR[slot::ENER];
}

// Writes the flag of every atom, so flags from an earlier call are cleared as well. Only the
// residue identifier is compared, not the segment.
void fix_residues(const std::string& resid) {
  Mtf& m = mtf();
  for (std::int64_t i = 1; i <= m.NATOM; ++i) m.FIXED(i) = m.RESID(i) == resid ? 1 : 0;
}

// gtest builds a new fixture for each test. Tests that loop over several statements also call
// SetUp themselves, so that each pass starts from a freshly loaded protein instead of the
// coordinates the previous statement left.
class MinimiseStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::ScriptRun r = load_protein("3al1");
    ASSERT_FALSE(r.aborted) << r.out;
    // Later expectations depend on this size, such as the 1320 = 3 * 440 degrees of freedom in the
    // POWELL log.
    ASSERT_EQ(mtf().NATOM, 440);
    // Evaluated after loading and before a test changes flags or coordinates, so it is the
    // reference energy of the unmodified structure.
    start_energy_ = energy_now();
  }
  double start_energy_ = 0;
};

// ---- POWELL and LBFGS ----

struct Method {
  // One row drives two tests: the statement is run once with some atoms free, where the log must
  // hold the ending, and once with all atoms fixed, where it must hold the refusal.
  const char* statement;
  const char* refusal;
  const char* ending;
};
// With nprint=1 the log carries enough energy tables for the descent test, which wants at least 10
// from limits of 30 and 12.
const Method kMethods[] = {
    {"minimize powell nstep=30 nprint=1 end", " %POWELL-ERR: all atoms fixed. No action",
     " POWELL: Current coordinates set to last minimum"},
    {"minimize lbfgs nstep=12 nprint=1 end", " %LBFGS-ERR: all atoms fixed. No action",
     " LBFGS: normal termination - NSTEP limit reached"},
};

TEST_F(MinimiseStatements, FixedAtomsStayWhileTheOthersDescend) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.statement);
    // Reloads the protein, so LBFGS does not start from the point POWELL reached, where the
    // required drop in energy might no longer be available.
    SetUp();
    fix_residues("102");
    const Snapshot before = snapshot();
    const test::ScriptRun r = run_statements(m.statement);
    ASSERT_FALSE(r.aborted) << r.out;
    EXPECT_TRUE(has(r.out, m.ending)) << r.out;
    std::int64_t fixed = 0, free_moved = 0;
    for (std::int64_t i = 1; i <= mtf().NATOM; ++i) {
      if (mtf().FIXED(i) != 0) {
        ++fixed;
        EXPECT_FALSE(moved(before, i)) << "atom " << i;
      } else {
        // Free atoms are counted, not required to move one by one, because a coordinate may end
        // exactly where it began.
        free_moved += moved(before, i) ? 1 : 0;
      }
    }
    // Proves that the residue selection matched something. With no fixed atoms the checks in the
    // loop would pass without testing anything.
    EXPECT_GT(fixed, 10);
    EXPECT_GT(free_moved, 300);
    const std::vector<double> e = etotals(r.out);
    ASSERT_GE(e.size(), 10u);
    // The energy is evaluated anew from the final coordinates, so the drop of at least 50 belongs
    // to the atoms and not just to the printed tables.
    EXPECT_LT(energy_now(), start_energy_ - 50.0);
  }
}

TEST_F(MinimiseStatements, AllAtomsFixedIsRefusedWithoutEvaluating) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.statement);
    SetUp();
    // A value no cycle count can have. If the symbol still reads -7 afterwards, the refused
    // statement did not write it.
    declar_real("MINI_CYCLES", -7.0);
    for (std::int64_t i = 1; i <= mtf().NATOM; ++i) mtf().FIXED(i) = 1;
    const Snapshot before = snapshot();
    const test::ScriptRun r = run_statements(m.statement);
    // The added newline makes the message end where expected, so extra text after it would fail.
    EXPECT_TRUE(has(r.out, std::string(m.refusal) + "\n")) << r.out;
    // Neither a cycle header nor the count of degrees of freedom may appear, which shows that the
    // refusal comes before the minimiser starts its work.
    EXPECT_FALSE(has(r.out, "cycle=")) << r.out;
    EXPECT_FALSE(has(r.out, "degrees of freedom")) << r.out;
    for (std::int64_t i = 1; i <= mtf().NATOM; ++i) EXPECT_FALSE(moved(before, i));
    EXPECT_EQ(symbol("MINI_CYCLES"), -7.0);
  }
}

TEST_F(MinimiseStatements, NoStepIsTakenWhenNstepIsNotPositive) {
  // The step count is printed right-aligned in seven columns: 0 takes six blanks and -4 takes
  // five. Zero and negative limits must give the same message.
  const std::pair<const char*, const char*> cases[] = {
      {"minimize powell nstep=0 end", " POWELL: NSTEp=      0. No step performed\n"},
      {"minimize powell nstep=-4 end", " POWELL: NSTEp=     -4. No step performed\n"},
      {"minimize lbfgs nstep=0 end", " LBFGS: NSTEp=      0. No step performed\n"},
      {"minimize rigid nstep=0 end", " RIGID: NSTEp=      0. No step performed\n"},
  };
  // The protein is not reloaded between cases. Each one has to leave the atoms alone, so they can
  // share a structure, and the snapshot inside the loop still judges each case by itself.
  for (const auto& [statement, message] : cases) {
    SCOPED_TRACE(statement);
    declar_real("MINI_CYCLES", -7.0);
    const Snapshot before = snapshot();
    const test::ScriptRun r = run_statements(statement);
    EXPECT_TRUE(has(r.out, message)) << r.out;
    EXPECT_FALSE(has(r.out, "cycle=")) << r.out;
    EXPECT_EQ(symbol("MINI_CYCLES"), -7.0);
    for (std::int64_t i = 1; i <= mtf().NATOM; ++i) EXPECT_FALSE(moved(before, i));
  }
}

TEST_F(MinimiseStatements, PowellEndsAtTheLowestEnergySeen) {
  const test::ScriptRun r = run_statements("minimize powell nstep=25 nprint=1 end");
  // Three coordinates for each of the 440 free atoms give 1320 variables.
  EXPECT_TRUE(has(r.out, " POWELL: number of degrees of freedom=  1320\n"));
  EXPECT_TRUE(has(r.out,
                  " POWELL: STEP number limit. Normal termination\n POWELL: Current coordinates set to last minimum\n"))
      << r.out;
  // The count equals nstep, and 25 tables are expected below, so for POWELL the limit is a limit
  // on energy evaluations.
  EXPECT_EQ(symbol("MINI_CYCLES"), 25.0);
  const std::vector<double> e = etotals(r.out);
  // Must be an ASSERT: min_element on an empty vector returns end(), which may not be
  // dereferenced.
  ASSERT_EQ(e.size(), 25u);
  // Taken over all printed tables, not from the last one, since a line search may finish on a
  // trial worse than an earlier point. The comparison below has a tolerance because the logged
  // values are rounded for printing.
  const double lowest = *std::min_element(e.begin(), e.end());
  // The coordinates are those of the lowest energy, whatever the last trial was.
  EXPECT_NEAR(energy_now(), lowest, 0.0011);
}

// A huge first drop sends the second evaluation far uphill; after the call
// limit the atoms are back at the best point (the start), while the energy
// table still shows the last trial.
TEST_F(MinimiseStatements, PowellRestoresTheBestPointAfterAWorseLastTrial) {
  const Snapshot before = snapshot();
  const test::ScriptRun r = run_statements("minimize powell nstep=2 drop=1000 nprint=1 end");
  ASSERT_TRUE(has(r.out, " POWELL: STEP number limit. Normal termination\n")) << r.out;
  const std::vector<double> e = etotals(r.out);
  // Exactly two evaluations: e[0] is the starting point and e[1] the trial after the oversized
  // step.
  ASSERT_EQ(e.size(), 2u);
  // Confirms that the last trial really is much worse. Without this the restore check below could
  // pass on a run that had nothing to restore.
  EXPECT_GT(e[1], e[0] + 100.0);
  // Has to come before energy_now(), which would replace the table of the last trial with one for
  // the restored atoms.
  EXPECT_GT(dener().RENR[slot::ENER], e[0] + 100.0);  // the table of the last evaluation
  // The comparison is exact, so the best point must be put back as stored and not reached by
  // subtracting the step.
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) EXPECT_FALSE(moved(before, i)) << "atom " << i;
  // The gradient arrays hold the best point's gradient, zero for fixed atoms.
  const Deriv& d = deriv();
  // Copied by value because d refers to the live arrays, which the evaluation on the next line
  // rewrites.
  const double gx1 = d.DX(1);
  EXPECT_NEAR(energy_now(), e[0], 0.0011);
  // Equality without a tolerance: evaluating again at the restored coordinates must reproduce the
  // gradient that POWELL left behind, which would not hold if the arrays still belonged to the
  // last trial.
  EXPECT_EQ(deriv().DX(1), gx1);
}

TEST_F(MinimiseStatements, PowellDebugShowsTheLineSearch) {
  const test::ScriptRun r = run_statements("minimize powell nstep=8 nprint=0 debug=true end");
  // With nprint=0 there are no cycle tables, so the lines checked below come from the debug switch
  // alone.
  EXPECT_FALSE(has(r.out, "cycle="));
  // The first search point is the start itself, hence a step length of zero just before the first
  // GNEW line.
  EXPECT_TRUE(has(r.out, " POWELL: STEPCH=  0.000000000    \n POWELL: New search point. GNEW=")) << r.out;
  EXPECT_TRUE(has(r.out, " POWELL: least energy point set to current point.\n"));
  // Which of the two messages appears depends on how the line search goes within 8 evaluations, so
  // either one is accepted.
  EXPECT_TRUE(has(r.out, " POWELL: Current point set to optimal point.\n") ||
              has(r.out, " POWELL: Applying restart procedure. BETA="))
      << r.out;
}

TEST_F(MinimiseStatements, PowellConvergesWithALooseTolerance) {
  // The limit of 200 is only a ceiling. The tolerance of 2.0 has to end the run first, otherwise
  // the log would report the step limit instead of convergence.
  const test::ScriptRun r = run_statements("minimize powell nstep=200 tolg=2.0 nprint=0 end");
  EXPECT_TRUE(has(r.out, " POWELL: Gradient converged. Normal termination\n")) << r.out;
  // The factor leaves a margin for rounding: a gradient up to 2.0002 passes.
  EXPECT_LE(dener().RENR[slot::GRAD], 2.0 * 1.0001);
}

TEST_F(MinimiseStatements, LbfgsLeavesTheBestAcceptedPoint) {
  // The question mark makes the statement print its settings, which the next check reads,
  // including the default TOLGradient and MAXFevalulations.
  const test::ScriptRun r = run_statements("minimize lbfgs nstep=15 nprint=1 drop=5 ? end");
  EXPECT_TRUE(has(r.out, " LBFGS-method :  NSTEp=     15 TOLGradient= 0.000100000 MAXFevalulations=  10\n"));
  const std::vector<double> e = etotals(r.out);
  ASSERT_EQ(e.size(), 15u);
  // Compares neighbouring cycles, so the energy may never rise from one accepted point to the
  // next. Equality is allowed because small gains can vanish in the printed digits. Index k is
  // cycle k + 1.
  for (std::size_t k = 1; k < e.size(); ++k) EXPECT_LE(e[k], e[k - 1]) << "cycle " << k + 1;
  // The table printed after each line search is the accepted point, the one the coordinates hold at the end.
  EXPECT_NEAR(energy_now(), e.back(), 0.0011);
}

TEST_F(MinimiseStatements, UnknownQualifierDoesNothing) {
  const Snapshot before = snapshot();
  // The unknown word stands where a method name is expected, and the statement is given without
  // end.
  const test::ScriptRun r = run_statements("minimize steepest\n");
  EXPECT_TRUE(has(r.out, " %MINIMIZE-ERR: unknown qualifier")) << r.out;
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) EXPECT_FALSE(moved(before, i));
}

// ---- RIGId ----

std::vector<std::int64_t> atoms_of_segment(const std::string& seg) {
  // Returns atom numbers counted from 1, in ascending order. A segment that does not exist gives
  // an empty list, so callers that use front() or divide by the size rely on the segment being
  // present.
  std::vector<std::int64_t> v;
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i)
    if (mtf().SEGID(i) == seg) v.push_back(i);
  return v;
}

TEST_F(MinimiseStatements, RigidGroupsKeepEveryIntraGroupDistance) {
  // Push chain B off its place so the bodies have somewhere to go.
  run_statements("do (x = x + 0.7) (segid B)\ndo (y = y - 0.4) (segid B)\n");
  mtf().FIXED(3) = 1;  // a fixed atom inside a group moves with it
  // Taken after chain B was displaced, so the comparison covers the minimisation alone and not the
  // push.
  const Snapshot before = snapshot();
  const test::ScriptRun r =
      run_statements("minimize rigid nstep=40 nprint=5 group (segid A) group (segid B) ? end");
  ASSERT_FALSE(r.aborted) << r.out;
  EXPECT_TRUE(has(r.out, " Number of rigid groups=    2\n")) << r.out;
  EXPECT_TRUE(has(r.out, " RIGID: main coordinates set to best minimum\n")) << r.out;
  EXPECT_TRUE(moved(before, 3));
  const Snapshot after = snapshot();
  // Only the largest deviation is kept, so one assertion covers every pair inside both groups.
  double worst = 0.0;
  for (const char* seg : {"A", "B"}) {
    const std::vector<std::int64_t> a = atoms_of_segment(seg);
    // Starting q at p + 1 visits each pair once and skips an atom's distance to itself, which is
    // always 0.
    for (std::size_t p = 0; p < a.size(); ++p)
      for (std::size_t q = p + 1; q < a.size(); ++q)
        worst = std::max(worst, std::abs(distance(after, a[p], a[q]) - distance(before, a[p], a[q])));
  }
  // Not zero, because rotating the atoms rounds their coordinates. A real deformation would be far
  // larger than 1e-9.
  EXPECT_LT(worst, 1e-9);
  // start_energy_ dates from before the push, so the bodies must do more than undo the
  // displacement: they have to end below the original structure.
  EXPECT_LT(energy_now(), start_energy_);
}

TEST_F(MinimiseStatements, RigidDefaultGroupLeavesFixedAtomsAlone) {
  fix_residues("101");
  const Snapshot before = snapshot();
  // No group clause is given, so the default grouping applies. Unlike an explicit group, which
  // carries a fixed atom along, it must leave the fixed atoms out.
  const test::ScriptRun r = run_statements("minimize rigid nstep=15 nprint=0 end");
  ASSERT_TRUE(has(r.out, " RIGID: main coordinates set to best minimum")) << r.out;
  std::int64_t free_moved = 0;
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) {
    if (mtf().FIXED(i) != 0) EXPECT_FALSE(moved(before, i));
    else free_moved += moved(before, i) ? 1 : 0;
  }
  // Guards against a run that satisfies the loop by moving nothing.
  EXPECT_GT(free_moved, 300);
}

// After the call limit the coordinates take the best point the minimiser
// kept, not its last trial: over a range of limits some runs end on a worse
// trial, and every final evaluation still lands on the lowest energy.
TEST_F(MinimiseStatements, RigidCallLimitAppliesTheBestPoint) {
  run_statements("do (x = x + 0.5) (segid B)\n");
  // Taken once, after the displacement, so that every limit in the loop is tried from exactly the
  // same starting point.
  const Snapshot start = snapshot();
  std::int64_t worse_last = 0;
  for (std::int64_t nstep = 2; nstep <= 16; ++nstep) {
    SCOPED_TRACE(nstep);
    // Copies the stored coordinates back in place of a reload, which would also lose the
    // displacement of chain B.
    std::copy(start.x.begin(), start.x.end(), coord().X.data());
    std::copy(start.y.begin(), start.y.end(), coord().Y.data());
    std::copy(start.z.begin(), start.z.end(), coord().Z.data());
    const test::ScriptRun r = run_statements("minimize rigid nstep=" + std::to_string(nstep) +
                                             " nprint=1 group (segid A) group (segid B) end");
    const std::vector<double> e = etotals(r.out);
    // A run that ends for another reason is left out, because the table count checked below
    // applies to the call limit.
    if (!has(r.out, " ZXCGR: NSTEP limit reached\n")) continue;
    ASSERT_TRUE(has(r.out, " RIGID: main coordinates set to best minimum\n")) << r.out;
    // With nstep=5, for example, there are six tables: five trials and then the evaluation at the
    // point that is kept. The count also guarantees that the indexing below stays in range.
    ASSERT_EQ(e.size(), static_cast<std::size_t>(nstep + 1)) << r.out;  // the final evaluation is counted and printed
    // The final evaluation is excluded. Otherwise it would be compared with a minimum that might
    // be itself, and the check could not fail from below.
    const double lowest = *std::min_element(e.begin(), e.end() - 1);
    // Both values are read from the same printed format, so they can be compared exactly.
    EXPECT_EQ(e.back(), lowest);
    // The entry before the final one is the last trial. It counts when it is worse than the best.
    if (e[e.size() - 2] > lowest) ++worse_last;
  }
  // At least one limit must have stopped on a worse trial. Without such a run the loop could not
  // tell keeping the best point from keeping the last one.
  EXPECT_GT(worse_last, 0);
}

TEST_F(MinimiseStatements, RigidRotationOnlyKeepsTheCentre) {
  const std::vector<std::int64_t> a = atoms_of_segment("A");
  // Fixing everything outside chain A leaves a single body under the default grouping.
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) mtf().FIXED(i) = mtf().SEGID(i) == "A" ? 0 : 1;
  // The plain average of the coordinates, without masses. It is recomputed from the live
  // coordinates at each call.
  auto centre = [&] {
    std::array<double, 3> c{};
    for (const std::int64_t i : a) c[0] += coord().X(i), c[1] += coord().Y(i), c[2] += coord().Z(i);
    for (double& v : c) v /= static_cast<double>(a.size());
    return c;
  };
  const std::array<double, 3> c0 = centre();
  const Snapshot before = snapshot();
  const test::ScriptRun r = run_statements("minimize rigid nstep=20 translate=false nprint=1 end");
  ASSERT_TRUE(has(r.out, " RIGID: main coordinates set to best minimum")) << r.out;
  // Without this check an unmoved chain would satisfy the test of the centre.
  EXPECT_TRUE(moved(before, a.front()));
  const std::array<double, 3> c1 = centre();
  // The unweighted average stays in place, so the rotation has to turn about that point. Turning
  // about a mass-weighted centre would in general shift it.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c1[static_cast<std::size_t>(k)], c0[static_cast<std::size_t>(k)], 1e-10);
  // Three variables only: the translations stay at zero in the progress lines.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(rot/tran=\(.{24}    0\.00    0\.00    0\.00\))")));
}

TEST_F(MinimiseStatements, RigidFunctionAtZeroReproducesTheStart) {
  const std::vector<std::int64_t> a = atoms_of_segment("A"), b = atoms_of_segment("B");
  std::vector<std::int64_t> atoms(a);
  atoms.insert(atoms.end(), b.begin(), b.end());
  // Offsets into the flat list of atoms: group g, counted from 1, takes the positions ends[g-1] up
  // to but not including ends[g].
  const std::vector<std::int64_t> ends = {0, static_cast<std::int64_t>(a.size()),
                                          static_cast<std::int64_t>(a.size() + b.size())};
  const Snapshot before = snapshot();
  // Six variables for each of two groups: three for rotation, then three for translation. That
  // puts the translation of the first group at indices 3 to 5.
  std::vector<double> p(12, 0.0), g(12), xc(2), yc(2), zc(2);
  double f = 0.0;
  std::int64_t calls = 0;
  rtfun2(12, p, f, g, atoms, ends, 2, xc, yc, zc, false, calls, 1, true);
  EXPECT_NEAR(f, start_energy_, 1e-9);  // (r - c) + c is r to rounding
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) EXPECT_FALSE(moved(before, i));  // a trial restores exactly
  // A final evaluation (ncalc 0) keeps the moved atoms: a pure translation adds directly.
  p = {0, 0, 0, 1.5, -2.0, 0.25, 0, 0, 0, 0, 0, 0};
  // With 0 as the first argument the new coordinates stay in the main arrays, whereas the trial
  // above put the old ones back.
  rtfun2(0, p, f, g, atoms, ends, 2, xc, yc, zc, false, calls, 1, true);
  for (const std::int64_t i : a) {
    EXPECT_NEAR(coord().X(i) - before.x[static_cast<std::size_t>(i - 1)], 1.5, 1e-12);
    EXPECT_NEAR(coord().Y(i) - before.y[static_cast<std::size_t>(i - 1)], -2.0, 1e-12);
    EXPECT_NEAR(coord().Z(i) - before.z[static_cast<std::size_t>(i - 1)], 0.25, 1e-12);
  }
  // Group B has only zero variables, yet it is compared with a tolerance: this call does not
  // restore the saved values, so its atoms may carry rounding.
  for (const std::int64_t i : b) {
    EXPECT_NEAR(coord().X(i), before.x[static_cast<std::size_t>(i - 1)], 1e-12);
    EXPECT_NEAR(coord().Z(i), before.z[static_cast<std::size_t>(i - 1)], 1e-12);
  }
  EXPECT_EQ(calls, 0);  // nothing counted without the print switch
}

// The DEBUg lines: finite differences beside the analytic gradient, parsed and compared.
TEST_F(MinimiseStatements, RigidDebugFiniteDifferencesAgree) {
  for (const bool translate : {true, false}) {
    SCOPED_TRACE(translate);
    // Each variant starts from a newly loaded protein, so the two finite-difference tests do not
    // depend on one another.
    SetUp();
    const Snapshot before = snapshot();
    // Twelve numbers with translation and nine without. In both cases 0.0001 follows as the last
    // number before end.
    const std::string params =
        translate ? "2 -3 1.5 0.2 -0.1 0.3  -1 2 0.5 0.1 0.2 -0.2" : "2 -3 1.5 0.2 -0.1 0.3  -1 2 0.5";
    const test::ScriptRun r = run_statements(std::string("minimize rigid translate=") + (translate ? "true" : "false") +
                                             " group (segid A) group (segid B) debug " + params + " 0.0001 end");
    ASSERT_FALSE(r.aborted) << r.out;
    std::string first = mtf().NAME(1);
    // The atom name is padded to four characters to match the fixed column width of the listing.
    first.resize(4, ' ');
    EXPECT_TRUE(
        has(r.out, " List of group selections\n ------ GROUP     1 -----------\n A    100  ACE  " + first + "\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, " Performing finite difference test\n"));
    // The debug option performs the gradient test and returns without minimising, so there are no
    // cycles, no final message and no moved atoms.
    EXPECT_FALSE(has(r.out, "cycle=")) << r.out;
    EXPECT_FALSE(has(r.out, "RIGID: main coordinates")) << r.out;
    for (std::int64_t i = 1; i <= mtf().NATOM; ++i) EXPECT_FALSE(moved(before, i));
    std::vector<std::vector<double>> fd, an;
    std::istringstream in(r.out);
    std::string line;
    // Reads numbers until the first piece of text that is not one, so trailing words on a line
    // would end the list without an error.
    auto numbers = [](const std::string& s) {
      std::istringstream v(s);
      std::vector<double> out;
      double t;
      while (v >> t) out.push_back(t);
      return out;
    };
    while (std::getline(in, line)) {
      // rfind with position 0 tests whether the line starts with the label. Both labels are ten
      // characters long, which is why both calls use substr(10).
      if (line.rfind(" fin.dif.=", 0) == 0) fd.push_back(numbers(line.substr(10)));
      if (line.rfind(" analyt. =", 0) == 0) an.push_back(numbers(line.substr(10)));
    }
    // One line of each kind is expected per group.
    ASSERT_EQ(fd.size(), 2u);
    ASSERT_EQ(an.size(), 2u);
    double largest = 0.0;
    for (std::size_t grp = 0; grp < 2; ++grp) {
      ASSERT_EQ(fd[grp].size(), 6u);
      for (std::size_t k = 0; k < 6; ++k) {
        // An absolute part covers values near zero and a relative part covers large ones: for a
        // gradient of 50 the allowance is 0.0002 + 0.005 = 0.0052.
        EXPECT_NEAR(fd[grp][k], an[grp][k], 2e-4 + 1e-4 * std::abs(an[grp][k])) << "group " << grp + 1 << " " << k;
        largest = std::max(largest, std::abs(an[grp][k]));
      }
    }
    EXPECT_GT(largest, 1.0);  // a real test, not zeros against zeros
    // Without translation the last three columns belong to variables that do not exist, so both
    // methods must report exactly zero and not merely something small.
    if (!translate) {
      for (std::size_t k = 3; k < 6; ++k) {
        EXPECT_EQ(fd[1][k], 0.0);
        EXPECT_EQ(an[1][k], 0.0);
      }
    }
  }
}

TEST_F(MinimiseStatements, RigidGroupsThatSelectNothingDoNothing) {
  const Snapshot before = snapshot();
  const test::ScriptRun r = run_statements("minimize rigid group (name XYZ) end");
  // No ZXCGR line may appear: with no atoms selected, the minimiser itself must not be entered.
  EXPECT_FALSE(has(r.out, "ZXCGR")) << r.out;
  EXPECT_FALSE(has(r.out, "cycle=")) << r.out;
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) EXPECT_FALSE(moved(before, i));
}

TEST_F(MinimiseStatements, RigidOverlapIsReportedAndTheAtomsDropped) {
  // Lowers the level so that the overlap error is reported but the statement carries on. The
  // second part of the test sets it to 0, where the same kind of error stops the script.
  timer().ABORT_LEVEL = -5;
  const test::ScriptRun r =
      run_statements("minimize rigid nstep=3 nprint=0 group (segid A) group (segid A and resid 101) "
                     "group (resid 102 or resid 201) ? end");
  ASSERT_FALSE(r.aborted) << r.out;
  EXPECT_TRUE(has(r.out, " MRIGID-ERR: selection overlap for atom A    101  GLU  N   \n"
                         " The GROUp statements select at least one atom to be \n"
                         " in two or more groups.  Please check your GROUp \n"
                         " selections with respect to overlapping definitions.\n"))
      << r.out;
  // The second group lost all its atoms; the third keeps those of residue 201.
  EXPECT_TRUE(has(r.out, " Number of rigid groups=    2\n")) << r.out;
  // Shows that minimisation went ahead with the two groups that were left.
  EXPECT_TRUE(has(r.out, " ZXCGR: NSTEP limit reached\n")) << r.out;
  timer().ABORT_LEVEL = 0;
  const test::ScriptRun stop = run_statements("minimize rigid group (segid A) group (resid 101) end");
  EXPECT_TRUE(stop.aborted);
}

}  // namespace
}  // namespace zeb
