// The NOE store, its statement and the energy term in process: capacity and reset rules, what ASSIgn
// stores, the seam of the analysis statements, and the invariants of the energy.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nmr/noe/noe.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

// The peptide's heavy atoms (107, segment E) with only the NOE term on.
class Noe : public test::SettingsTest {
 protected:
  void SetUp() override {
    // Each test starts from a fresh program state, so restraints, classes and options left by an
    // earlier test cannot leak in. The script then turns messages off; a test that looks for
    // informational text has to switch them on again in its own script.
    zeb_fresh_start();
    const std::string data = ZEB_TEST_DATA;
    run("structure @" + data + "/coor/pept.mtf end\ncoor @" + data +
        "/pdb/pept.pdb\nflags exclude * include noe end\nset message=off end\n");
  }
  // The analysis is not installed here; the installed one comes back afterwards.
  ScopedValue<NoeAnalysisHooks> hooks_{noe_analysis_hooks(), NoeAnalysisHooks{}};

  static ZebRun run(const std::string& script) {
    ZebRun r = zeb_run(script);
    // This is a non-fatal check, so the caller continues after a stopped script and later
    // expectations may fail as a consequence. The result is returned for tests that search the
    // output.
    EXPECT_FALSE(r.aborted) << r.out;
    return r;
  }
  // The reference goes to the live store, so tests can overwrite fields between statements as well
  // as read them. What they write stays in force for the next script.
  static NoeStore& s() { return noe_store(); }
};

// Gradient and positions of the whole structure, for direct calls of the kernel.
struct Frame {
  std::vector<double> x, y, z, dx, dy, dz, wx, wy, wz;
  // The scratch size has to be taken from the store after the restraints are read. A larger
  // restraint read later needs a new Frame, because the work arrays are sized here once, to
  // scratch squared each.
  explicit Frame(std::int64_t scratch) {
    const Coord& c = coord();
    const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
    // The coordinates are copies: moving atoms in a Frame leaves the program's own coordinates as
    // they were. Element 0 is atom 1.
    x.assign(c.X.data(), c.X.data() + n), y.assign(c.Y.data(), c.Y.data() + n), z.assign(c.Z.data(), c.Z.data() + n);
    dx.assign(n, 0.0), dy.assign(n, 0.0), dz.assign(n, 0.0);
    const std::size_t w = static_cast<std::size_t>(scratch * scratch);
    wx.assign(w, 0.0), wy.assign(w, 0.0), wz.assign(w, 0.0);
  }
  // Energy and gradient of the working set (mode NOAN) or of restraint r (ANAL).
  double energy(const char* mode = "NOAN", std::int64_t r = 0, Pickc* pk = nullptr) {
    // Clearing first makes the gradient belong to this one call, so a Frame can be evaluated
    // repeatedly and its results compared.
    std::fill(dx.begin(), dx.end(), 0.0), std::fill(dy.begin(), dy.end(), 0.0), std::fill(dz.begin(), dz.end(), 0.0);
    const Mtf& m = mtf();
    const std::size_t n = x.size();
    // Charges and segment names are views of the live structure, while positions are the Frame's
    // copies. A script that changes the number of atoms would leave the two out of step, since n
    // comes from the copy.
    const NoeAtoms atoms{{x, y, z}, {coord().Q.data(), n}, {m.SEGID.data(), n}};
    Pickc own;
    // Without a record from the caller, the analysis values land in a local one and are dropped.
    return enoe2(noe_store(), mode, r, atoms, {dx, dy, dz}, {wx, wy, wz}, pk ? *pk : own);
  }
  double distance(std::int64_t a, std::int64_t b) const {
    // Atom numbers count from 1 and the vectors from 0; an atom number of 0 would wrap around in
    // the unsigned conversion.
    const auto i = static_cast<std::size_t>(a - 1), j = static_cast<std::size_t>(b - 1);
    return std::hypot(x[i] - x[j], y[i] - y[j], z[i] - z[j]);
  }
  void rotate(const std::array<double, 9>& m, const std::array<double, 3>& t) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The old position is saved first because the lines for y and z still need the unrotated x
      // and y.
      const double a = x[i], b = y[i], c = z[i];
      x[i] = m[0] * a + m[1] * b + m[2] * c + t[0];
      y[i] = m[3] * a + m[4] * b + m[5] * c + t[1];
      z[i] = m[6] * a + m[7] * b + m[8] * c + t[2];
    }
  }
};

// A rotation of 40 degrees about (1, 2, 2)/3.
std::array<double, 9> rotation() {
  const double th = 40.0 * 3.14159265358979323846 / 180.0, c = std::cos(th), s = std::sin(th), t = 1.0 - c;
  // The axis must have unit length, here 1/9 + 4/9 + 4/9 = 1. Otherwise the matrix would also
  // stretch distances, and the energy would change for a reason other than the motion.
  const double ux = 1.0 / 3.0, uy = 2.0 / 3.0, uz = 2.0 / 3.0;
  // This is the axis-angle (Rodrigues) formula, written row by row in the order that Frame::rotate
  // reads.
  return {t * ux * ux + c,      t * ux * uy - s * uz, t * ux * uz + s * uy, t * ux * uy + s * uz, t * uy * uy + c,
          t * uy * uz - s * ux, t * ux * uz - s * uy, t * uy * uz + s * ux, t * uz * uz + c};
}

// ---- Store ----

TEST_F(Noe, StartUpAndFirstStatement) {
  // Before the first NOE statement there is no room for restraints, yet one class named NIL
  // already exists. An empty statement is enough to bring the capacity to 200.
  EXPECT_EQ(s().NRES, 0);
  EXPECT_EQ(s().NOE_COUNT, 0);
  EXPECT_EQ(s().NOE_CLASS_COUNT, 1);
  EXPECT_EQ(s().NOE_CLASS_NAMES[1], "NIL");
  EXPECT_EQ(s().CEIL, 30.0);
  EXPECT_EQ(s().TEMP, 300.0);
  EXPECT_EQ(s().SQCO[1], 20.0);
  EXPECT_EQ(s().NCOU[1], 2);
  // The default is 0.1 in single precision widened to double, which differs from the double 0.1,
  // so an exact comparison needs the cast.
  EXPECT_EQ(s().BHIG[1], static_cast<double>(0.1f));
  EXPECT_EQ(s().kalo.KALO_CUTOFF, 1.0e10);
  EXPECT_EQ(s().kalo.KALO_CALEXPO, 6.0);
  EXPECT_EQ(s().kalo.KALO_LISTMODE, "OR-R");
  run("noe end");
  EXPECT_EQ(s().NRES, 200);
  EXPECT_EQ(s().NOE_DISTANCE.size(), 200);
  EXPECT_EQ(s().NOE_PAIRPTR.size(), 200);
}

TEST_F(Noe, CapacityChangeEmptiesTheStoreButKeepsClasses) {
  run("noe class near potential near square sqconstant near 7 "
      "assign (resid 1 and name N) (resid 2 and name N) 3 1 1 end");
  ASSERT_EQ(s().NOE_COUNT, 1);
  // Asking for the capacity already in force keeps the stored restraint; the change from 200 to
  // 500 below is what empties the store.
  run("noe nrestraints 200 end");
  EXPECT_EQ(s().NOE_COUNT, 1);
  const ZebRun r = run("noe nrestraints 500 end");
  EXPECT_NE(r.out.find(" NOE: allocating space for     500 restraints."), std::string::npos) << r.out;
  EXPECT_EQ(s().NOE_COUNT, 0);
  EXPECT_EQ(s().NRES, 500);
  EXPECT_EQ(s().NOE_CLASS_NAMES[1], "NEAR");
  EXPECT_EQ(s().POTE[1], noe_code::SQUA);
  EXPECT_EQ(s().SQCO[1], 7.0);
  // A capacity of zero is valid and releases the arrays rather than leaving them allocated with no
  // slots.
  run("noe nrestraints 0 end");
  EXPECT_EQ(s().NRES, 0);
  EXPECT_FALSE(s().NOE_DISTANCE.allocated());
}

TEST_F(Noe, ResetKeepsCeilingTemperatureAndTheMultidimensionalWords) {
  run("noe class a class b ceiling 12 temperature 280 ncount a 6 bhight a 0.7 analyse tave cv 4 "
      "ensemble on dimer E F occupancy true end assign (resid 1 and name N) (resid 2 and name N) 3 1 1 end");
  // These values are put straight into the store so that each differs from what a reset could
  // write. Afterwards the exponent and the reference volume are still there, the cutoff has gone
  // from 2 to 6, and both arrays are released.
  s().kalo.KALO_CALEXPO = 4.0;
  s().kalo.KALO_CALCUT = 2.0;
  s().kalo.KALO_REFVOL[7] = 3.0;
  s().kalo.KALO_EQUIV = HeapArray<std::int64_t>(mtf().NATOM);
  s().kalo.KALO_PAIRVALUE = HeapArray<double>(5);
  run("noe reset end");
  EXPECT_EQ(s().NRES, 0);
  EXPECT_EQ(s().NOE_COUNT, 0);
  EXPECT_EQ(s().NOE_CLASS_COUNT, 1);
  EXPECT_EQ(s().NOE_CLASS_NAMES[1], "NIL");
  EXPECT_EQ(s().CEIL, 12.0);
  EXPECT_EQ(s().TEMP, 280.0);
  // Class 1 is NIL again, but this slot keeps the 6 given to the former class a. The same holds
  // for the 0.7 below, while the square constant returns to 20.
  EXPECT_EQ(s().NCOU[1], 6);
  EXPECT_EQ(s().BHIG[1], 0.7);
  EXPECT_EQ(s().SQCO[1], 20.0);
  EXPECT_EQ(s().NOE_CV_SET, 0);
  EXPECT_EQ(s().NOE_ANALYSE_MODE, "CURR");
  EXPECT_EQ(s().NOE_ENSEMBLE_SWITCH, "OFF");
  EXPECT_EQ(s().NOE_DIMER_COUNT, 0);
  EXPECT_FALSE(s().NOE_OCCUPANCY);
  EXPECT_EQ(s().kalo.KALO_CALEXPO, 4.0);
  EXPECT_EQ(s().kalo.KALO_REFVOL[7], 3.0);
  EXPECT_EQ(s().kalo.KALO_CALCUT, 6.0);
  EXPECT_FALSE(s().kalo.KALO_EQUIV.allocated());
  EXPECT_FALSE(s().kalo.KALO_PAIRVALUE.allocated());
}

TEST_F(Noe, KaloArraysFreeWithTheirOwnLengthAfterTheAtomListChanged) {
  run("noe assign (resid 1 and name N) (resid 2 and name N) 3 1 1 end");
  // Both arrays get the length of the present atom list. The deletion below shortens that list, so
  // a release that took its length from the new atom count would use the wrong size.
  s().kalo.KALO_EQUIV = HeapArray<std::int64_t>(mtf().NATOM);
  s().kalo.KALO_CALGROUP = HeapArray<std::int64_t>(mtf().NATOM);
  run("delete selection=(resid 13) end");
  // Deleting atoms also empties the restraint store, although residue 13 is in neither selection
  // of the restraint.
  EXPECT_EQ(s().NOE_COUNT, 0);
  EXPECT_FALSE(s().kalo.KALO_EQUIV.allocated());
  EXPECT_FALSE(s().kalo.KALO_CALGROUP.allocated());
}

// ---- ASSIgn ----

TEST_F(Noe, AssignStoresItsWordsInAnyOrder) {
  run("noe class first"
      "\n assign (resid 3 and name CB) (resid 4 and (name CB or name CG or name CD1)) 4.5 1.5 0.5"
      "\n   volume 2.5e4 cv 3 ppm2 4.25 weight 0.5 peak 100 ppm1 8.5 peak 120"
      "\n assign (resid 5 and name CA) (resid 6 and name CA) 5.0 2.0 1.0 end");
  ASSERT_EQ(s().NOE_COUNT, 2);
  EXPECT_EQ(s().NOE_DISTANCE[1], 4.5);
  EXPECT_EQ(s().NOE_LOWER_ERROR[1], 1.5);
  EXPECT_EQ(s().NOE_HIGHER_ERROR[1], 0.5);
  EXPECT_EQ(s().NOE_VOLUME[1], 2.5e4);
  EXPECT_EQ(s().NOE_TEST[1], 3);
  EXPECT_EQ(s().NOE_PPM1[1], 8.5);
  EXPECT_EQ(s().NOE_PPM2[1], 4.25);
  EXPECT_EQ(s().NOE_WEIGHT[1], 0.5);
  EXPECT_EQ(s().NOE_PEAK[1], 120);  // the last PEAKid counts
  // Both averages start at the target distance, and the running average starts with a count of 1.
  EXPECT_EQ(s().NOE_TAVG[1], 4.5);
  EXPECT_EQ(s().NOE_RAVG[1], 4.5);
  EXPECT_EQ(s().NOE_RAVN[1], 1);
  EXPECT_EQ(s().NOE_VCOUNT[1], 0);
  // The next restraint without words: defaults, the next peak id.
  EXPECT_EQ(s().NOE_PEAK[2], 121);
  EXPECT_EQ(s().NOE_TEST[2], -1);
  EXPECT_EQ(s().NOE_PPM1[2], -999.0);
  EXPECT_EQ(s().NOE_PPM2[2], -999.0);
  EXPECT_EQ(s().NOE_VOLUME[2], 0.0);
  EXPECT_EQ(s().NOE_WEIGHT[2], 1.0);
  EXPECT_EQ(s().NOE_CLASS[2], 1);
  // The j-set in increasing atom order, the pointers from 0.
  const auto j = s().jset(1);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_LT(j[0], j[1]);
  EXPECT_LT(j[1], j[2]);
  EXPECT_EQ(s().NOE_PAIRPTR[0], 0);
  EXPECT_EQ(s().NOE_IPTR[0], 0);
  // The pointers are running end positions. Each restraint has one pair, giving 2; the i sets hold
  // 1 + 1 atoms, giving 2; the j sets hold 3 + 1 atoms, giving 4. A set therefore starts one past
  // the previous pointer.
  EXPECT_EQ(s().NOE_PAIRPTR[2], 2);
  EXPECT_EQ(s().NOE_IPTR[2], 2);
  EXPECT_EQ(s().NOE_JPTR[2], 4);
}

TEST_F(Noe, ScratchCoversEveryRestraintStored) {
  run("noe assign (resid 1 and (name N or name CA)) (resid 9 and name CA) 5 1 1"
      "\n or (resid 2 and (name N or name CA or name CB)) (resid 9 and name CA)"
      "\n or (resid 3 and (name N or name CA or name CB or name C)) (resid 9 and name CA) end");
  EXPECT_EQ(s().NOE_COUNT, 1);
  EXPECT_EQ(s().NOE_PAIR_COUNT, 3);
  // The three OR pairs have 2, 3 and 4 atoms against one, nine combinations in all, and the bound
  // asks for twice that. Room for the largest pair alone would not meet it.
  EXPECT_GE(s().NOE_SCRATCH, 18);
}

TEST_F(Noe, DroppedPairsAndRestraints) {
  const ZebRun r = run(
      "set message=normal end\n"
      "noe assign (resid 1 and name N) (resid 99) 3 1 1"
      "\n  assign (resid 1 and (name N or name CA)) (resid 1 and (name N or name CA or name CB)) 3 1 1"
      "\n    or (resid 1 and name N) (resid 2 and name N)"
      "\n  assign (resid 1 and name CA) (resid 1 and name CA) 3 1 1 end");
  // The first restraint selects no atoms in residue 99 and is dropped. In the second, the first
  // pair shares N and CA and is left empty, so just its OR pair stays. The third has CA on both
  // sides and goes too. This gives 2 + 1 disjointness errors and 1 + 1 + 1 notices of an empty
  // selection.
  EXPECT_EQ(s().NOE_COUNT, 1);
  EXPECT_EQ(s().NOE_PAIR_COUNT, 1);
  const auto count = [&](const char* t) {
    std::size_t n = 0;
    // The search resumes one character after each hit and stops at npos. A plain find could not
    // tell three reports from one.
    for (std::size_t k = r.out.find(t); k != std::string::npos; k = r.out.find(t, k + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" %NOESET-ERR: i and j set have to be disjoint"), 3u);
  EXPECT_EQ(count(" %NOESET-INFO: One of the two selections has no atoms."), 3u);
  EXPECT_EQ(s().iset(1).size(), 1u);
  // The surviving restraint is the second one typed and carries peak id 2, so the dropped first
  // restraint still used up a number.
  EXPECT_EQ(s().NOE_PEAK[1], 2);
}

TEST_F(Noe, AtomListOverflowDropsTheRestraint) {
  // NRES 6: at most 5 pairs and 5 atoms in each list.
  const ZebRun r = zeb_run(
      "set abort=off end\n"
      "noe nrestraints 6"
      "\n  assign (resid 1 and (name N or name CA or name CB)) (resid 9 and name CA) 5 1 1"
      "\n  assign (resid 2 and (name N or name CA or name CB)) (resid 9 and name CA) 5 1 1"
      "\n  assign (resid 3 and name CA) (resid 9 and name CA) 5 1 1 end");
  // Aborting is switched off in the script so that reading goes on after the overflow and reaches
  // the third restraint.
  EXPECT_NE(r.out.find(" %NOE error encountered: exceeded allocation for NOE-restraints"), std::string::npos) << r.out;
  EXPECT_EQ(s().NOE_COUNT, 2);
  EXPECT_EQ(s().NOE_PAIR_COUNT, 2);
  // The first restraint uses 3 of the 5 atom places. The second would need 6 and is dropped whole,
  // leaving no partial entries. The third then takes place 4, which the next line checks against
  // its i set.
  EXPECT_EQ(s().NOE_IPTR[2], 4);
  EXPECT_EQ(s().NOE_ILIST[4], s().iset(2)[0]);
}

// ---- The seam of the analysis statements ----

TEST_F(Noe, EmptyHooksReportTheirWord) {
  // The fixture has emptied the hooks, so each analysis word must be parsed and reported, and the
  // statement must still reach its end without stopping the program.
  const ZebRun r = run("set message=normal end\nnoe dist * * 2 coun * prin outd den pred end");
  for (const char* w : {"DIST", "COUNtviolations", "PRINt", "OUTD", "DEN", "PREDict"})
    EXPECT_NE(r.out.find(std::string(" %NOE-ERR: ") + w + " is not available"), std::string::npos) << w;
}

TEST_F(Noe, HooksGetTheirWords) {
  struct Seen {
    std::vector<std::string> calls;
  } seen;
  // The functions below refer to the local record, so they are valid just inside this test body.
  // The fixture restores the previous hooks when it is destroyed.
  NoeAnalysisHooks& h = noe_analysis_hooks();
  h.reclassify = [&](std::int64_t a, std::int64_t b, double x) {
    seen.calls.push_back("dist " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(x));
  };
  h.count_violations = [&](std::int64_t c) { seen.calls.push_back("coun " + std::to_string(c)); };
  h.noepri = [&](double t, int set) { seen.calls.push_back("prin " + std::to_string(t) + " " + std::to_string(set)); };
  h.noeout = [&](int set) { seen.calls.push_back("outd " + std::to_string(set)); };
  h.noeden = [&](std::string_view m, double g, double k, int set) {
    seen.calls.push_back("den " + std::string(m) + " " + std::to_string(g) + " " + std::to_string(k) + " " +
                         std::to_string(set));
  };
  h.noeprd = [&](std::span<std::int64_t> i, std::span<std::int64_t> j) {
    seen.calls.push_back("pred " + std::to_string(i.size()) + " " + std::to_string(j.size()));
  };
  const ZebRun r = run(
      "noe class abc class abd class xyz"
      "  dist ab* xyz 2.5 dist none xyz 1 coun ab* coun none"
      "  print threshold 0.3 print 0.3"
      "  outd cv 2 outd"
      "  den init den update gamma 0.5 kappa 0.25 den update kappa den frob"
      "  pred end");
  // Classes abc, abd and xyz are 1, 2 and 3, and the pattern ab* resolves to its last match, 2.
  // The unknown class "none" causes no call. Before the cv word, outd makes one call for set 0;
  // after it, outd and den call once for set 0 and once for set 1.
  const std::vector<std::string> want = {"dist 2 3 2.500000",
                                         "coun 2",
                                         "prin 0.300000 0",
                                         "outd 0",
                                         "outd 0",
                                         "outd 1",
                                         "den INIT 0.000000 0.000000 0",
                                         "den INIT 0.000000 0.000000 1",
                                         "den UPDA 0.500000 0.250000 0",
                                         "den UPDA 0.500000 0.250000 1",
                                         "den UPDA 0.000000 0.000000 0",
                                         "den UPDA 0.000000 0.000000 1",
                                         "pred 107 107"};
  EXPECT_EQ(seen.calls, want) << r.out;
  EXPECT_NE(r.out.find(" %NOE-ERR: print expects THREshold parameter"), std::string::npos);
  // An update without a gamma value is reported, yet its hook is still called with zeros, as the
  // expected list shows. An unknown den word is reported without a call.
  EXPECT_NE(r.out.find(" %NOE-ERR: DEN UPDAte expects GAMMa parameter"), std::string::npos);
  EXPECT_NE(r.out.find(" %NOE-ERR: DEN expects INIT or UPDAte"), std::string::npos);
}

TEST_F(Noe, MultidimensionalClassesGoToTheirHookOrAddNothing) {
  run("noe class high potential high high"
      "\n  assign (resid 1 and name CA) (resid 5 and name CA) 3 5 1"
      "\n  assign (resid 2 and name CA) (resid 6 and name CA) 3 5 1 end");
  Frame f(s().NOE_SCRATCH);
  // With no hook installed, restraints of this class contribute zero energy instead of failing.
  EXPECT_EQ(f.energy(), 0.0);
  std::vector<std::int64_t> seen;
  // The hook toggles the counter to show that the call record persists from one restraint to the
  // next: restraint 1 sees 0 and sets 1, then restraint 2 sees 1. Two additions of 1.5 give the
  // 3.0 below.
  noe_analysis_hooks().multid = [&](NoeMultidCall& call, std::int64_t r, double& en) {
    seen.push_back(r);
    seen.push_back(call.counter);
    call.counter = call.counter == 0 ? 1 : 0;
    en += 1.5;
  };
  EXPECT_EQ(f.energy(), 3.0);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 0, 2, 1}));
}

// ---- Energy ----

struct EnergyCase {
  const char* what;
  // These words are placed after the restraints in the statement, so options addressed to a class
  // with * find the restraints already stored.
  const char* setup;  // NOE statement words
};

// Restraints of every shape over the peptide: single atoms, groups, OR pairs.
constexpr const char* kRestraints =
    "\n assign (resid 1 and name CA) (resid 4 and name CA) 4.0 1.0 0.5"
    "\n assign (resid 2 and (name CB or name SG)) (resid 11 and (name CB or name CG or name CD1)) 4.5 1.0 0.4"
    "\n assign (resid 3 and name CB) (resid 7 and name CA) 6.0 0.3 0.3"
    "\n   or (resid 3 and name CB) (resid 8 and (name N or name CA))"
    "\n assign (resid 5 and (name CB or name CG)) (resid 9 and (name CD1 or name CD2)) 3.0 0.2 0.4"
    "\n assign (resid 6 and name CA) (resid 12 and name CA) 8.0 0.5 0.5"
    "\n   or (resid 6 and name C) (resid 12 and name N)"
    "\n assign (resid 10 and name CB) (resid 13 and (name CB or name OG1 or name CG2)) 5.0 0.5 0.5";

TEST_F(Noe, GradientSumsToZeroAndTheEnergyIgnoresRigidMotion) {
  const EnergyCase cases[] = {
      {"BIHA, R-6", ""},
      {"R-3", "averaging * r-3"},
      {"SUM, 2 monomers", "averaging * sum monomers * 2 avexponent * 5"},
      {"centres", "averaging * centre"},
      {"OR exponent 3", "orexponent * 3"},
      {"SQUA, q 1", "potential * square sqexponent * 1 sqoffset * 0.1 sqmo * 0.1"},
      {"SQUA, q 3", "potential * square sqexponent * 3"},
      {"SOFT, both walls", "potential * soft rswitch * 0.2 mrsw * 0.3 asymptote * 0.5 masy * -0.2 soexponent * 1"},
      {"SYMM", "potential * symmetry rswitch * 0.5"},
      {"ensemble, occupancy, DIMEr",
       "ensemble on occupancy true dimer E F end averaging * sum monomers * 2"},
      {"time average held", "taverage * tau 20 exponent 6 stat end"},
  };
  for (const EnergyCase& c : cases) {
    // Reseeding on each pass gives every case the same occupancies, between 0.3 and 0.9. Renaming
    // residues 8 to 13 to segment F provides the second half for the dimer case; the restraints
    // select by residue and are not affected.
    run("set seed=4711 end\ndo (q = 0.3 + 0.6 * random()) (all)\ndo (segid = \"F\") (resid 8:13)\n"
        "noe reset end\nnoe" + std::string(kRestraints) + " " + c.setup + " end");
    Frame f(s().NOE_SCRATCH);
    const double e = f.energy();
    // Without a positive energy and a nonzero gradient, the checks below would pass trivially on a
    // term that computes nothing.
    EXPECT_GT(e, 0.0) << c.what;
    double sx = 0, sy = 0, sz = 0, gmax = 0;
    for (std::size_t i = 0; i < f.dx.size(); ++i) {
      sx += f.dx[i], sy += f.dy[i], sz += f.dz[i];
      gmax = std::max({gmax, std::abs(f.dx[i]), std::abs(f.dy[i]), std::abs(f.dz[i])});
    }
    EXPECT_GT(gmax, 0.0) << c.what;
    // An energy that depends on interatomic distances cannot change when all atoms shift together,
    // so the gradient components must cancel. The tolerance scales with the largest component
    // because rounding does too.
    EXPECT_NEAR(sx, 0.0, 1e-10 * gmax) << c.what;
    EXPECT_NEAR(sy, 0.0, 1e-10 * gmax) << c.what;
    EXPECT_NEAR(sz, 0.0, 1e-10 * gmax) << c.what;
    f.rotate(rotation(), {3.0, -7.5, 12.0});
    // The second evaluation must start from the same stored averages as the first. That is why the
    // time-average case uses stat, which holds the average, instead of on.
    EXPECT_NEAR(f.energy(), e, 1e-10 * e) << c.what;
  }
}

TEST_F(Noe, TwoEqualOrPairsShortenTheDistanceBy2ToTheMinusSixth) {
  run("noe assign (resid 2 and (name CB or name SG)) (resid 11 and name CB) 4 1 1"
      "\n assign (resid 2 and (name CB or name SG)) (resid 11 and name CB) 4 1 1"
      "\n   or (resid 2 and (name CB or name SG)) (resid 11 and name CB) end");
  Frame f(s().NOE_SCRATCH);
  Pickc one, two;
  f.energy("ANAL", 1, &one);
  f.energy("ANAL", 2, &two);
  // Two equal distances R combine as (2 R^-6)^(-1/6), about 0.891 R. This relies on the default OR
  // exponent of 6.
  EXPECT_NEAR(two(1), std::pow(2.0, -1.0 / 6.0) * one(1), 1e-13 * one(1));
}

// The distances HELP NOE gives for each averaging: a group of three atoms against one, and
// an OR restraint of that pair and one of two atoms against two.
TEST_F(Noe, AveragedDistancesAreTheHelpsFormulas) {
  struct Case {
    const char* what;
    const char* setup;
    // The first inner vector holds all atom distances of the pair, the second the single distance
    // between the centres; a case uses whichever its formula needs.
    std::function<double(const std::vector<std::vector<double>>&)> pair;  // R_p of the r_ab of p
    double m;  // the OR exponent
  };
  auto sum_pow = [](const std::vector<double>& r, double n) {
    double s = 0.0;
    for (double v : r) s += std::pow(v, -n);
    return s;
  };
  // R-6 and R-3 divide the sum by the number of atom distances, while SUM divides by the monomer
  // count, or by nothing when there is one. The last field changes separately: R-3 averaging still
  // joins OR pairs with exponent 6.
  const Case cases[] = {
      {"R-6", "averaging * r-6", [&](const auto& r) { return std::pow(sum_pow(r[0], 6) / r[0].size(), -1.0 / 6); }, 6},
      {"R-3", "averaging * r-3", [&](const auto& r) { return std::pow(sum_pow(r[0], 3) / r[0].size(), -1.0 / 3); }, 6},
      {"SUM", "averaging * sum", [&](const auto& r) { return std::pow(sum_pow(r[0], 6), -1.0 / 6); }, 6},
      {"SUM, 2 monomers, exponent 5", "averaging * sum monomers * 2 avexponent * 5",
       [&](const auto& r) { return std::pow(sum_pow(r[0], 5) / 2.0, -1.0 / 5); }, 6},
      {"centres", "averaging * centre", [&](const auto& r) { return r[1][0]; }, 6},
      {"R-6, OR exponent 3", "averaging * r-6 orexponent * 3",
       [&](const auto& r) { return std::pow(sum_pow(r[0], 6) / r[0].size(), -1.0 / 6); }, 3},
  };
  for (const Case& c : cases) {
    run(std::string("noe reset end\nnoe ") + c.setup +
        "\n assign (resid 5 and (name CB or name CG or name CD2)) (resid 9 and name CA) 4 1 1"
        "\n assign (resid 5 and (name CB or name CG or name CD2)) (resid 9 and name CA) 4 1 1"
        "\n   or (resid 2 and (name CA or name CB)) (resid 11 and (name CA or name CB)) end");
    Frame f(s().NOE_SCRATCH);
    // Per selection pair: its atom distances, and the distance of its sets' centres.
    auto pair = [&](std::int64_t p) {
      std::vector<double> r;
      double ci[3] = {0, 0, 0}, cj[3] = {0, 0, 0};
      const auto is = s().iset(p), js = s().jset(p);
      const double ni = static_cast<double>(is.size()), nj = static_cast<double>(js.size());
      for (std::int64_t a : is) {
        for (std::int64_t b : js) r.push_back(f.distance(a, b));
        const auto i = static_cast<std::size_t>(a - 1);
        // Dividing each term by the set size builds the plain mean position, without mass weights.
        // An empty set would skip the loop and leave the centre at the origin.
        ci[0] += f.x[i] / ni, ci[1] += f.y[i] / ni, ci[2] += f.z[i] / ni;
      }
      for (std::int64_t b : js) {
        const auto j = static_cast<std::size_t>(b - 1);
        cj[0] += f.x[j] / nj, cj[1] += f.y[j] / nj, cj[2] += f.z[j] / nj;
      }
      return c.pair({r, {std::hypot(ci[0] - cj[0], ci[1] - cj[1], ci[2] - cj[2])}});
    };
    Pickc one, two;
    f.energy("ANAL", 1, &one);
    f.energy("ANAL", 2, &two);
    // Selection pairs are numbered through the whole store, not per restraint: pair 1 is the first
    // restraint, and pairs 2 and 3 are the two alternatives of the second.
    const double r1 = pair(1), r2 = std::pow(std::pow(pair(2), -c.m) + std::pow(pair(3), -c.m), -1.0 / c.m);
    EXPECT_NEAR(one(1), r1, 1e-12 * r1) << c.what;
    EXPECT_NEAR(two(1), r2, 1e-12 * r2) << c.what;
  }
}

TEST_F(Noe, SumOverOneAtomPairIsThePlainDistance) {
  run("noe averaging * sum monomers * 3 assign (resid 1 and name CA) (resid 4 and name CA) 4 1 1 end");
  Frame f(s().NOE_SCRATCH);
  Pickc pk;
  f.energy("ANAL", 1, &pk);
  // The monomer count must not enter for a single atom pair. Dividing by 3 here would lengthen the
  // distance by 3^(1/6), about 20 percent.
  EXPECT_NEAR(pk(1), f.distance(s().iset(1)[0], s().jset(1)[0]), 1e-13 * pk(1));
}

TEST_F(Noe, SoftIsContinuousInValueAndSlopeAtBothSwitches) {
  // Two atoms on the x axis; the well is [4 - 0.5, 4 + 0.7].
  for (std::int64_t q : {1, 2, 3}) {
    run("noe reset end\nnoe potential * soft sqconstant * 3 sqexponent * " + std::to_string(q) +
        " rswitch * 0.6 mrsw * 0.4 asymptote * 0.8 masy * -0.3 soexponent * 2 msoe * 3"
        "\n assign (id 1) (id 2) 4.0 0.5 0.7 end");
    Frame f(s().NOE_SCRATCH);
    // Atom 2 sits at the origin and atom 1 on the x axis, so x[0] is the distance itself and dx[0]
    // is the derivative of the energy with respect to it.
    f.y[0] = f.z[0] = f.x[1] = f.y[1] = f.z[1] = 0.0;
    auto at = [&](double r, double& slope) {
      f.x[0] = r;
      const double e = f.energy();
      slope = f.dx[0];
      return e;
    };
    // The switches lie beyond the walls of the well: 4.0 + 0.7 + 0.6 = 5.3 on the far side and 4.0
    // - 0.5 - 0.4 = 3.1 on the near side.
    for (double sw : {4.7 + 0.6, 3.5 - 0.4}) {
      // The two points are 2e-9 apart, so a smooth curve changes by far less than the tolerances,
      // while a jump between the square and soft branches would show.
      const double h = 1e-9;
      double s1, s2;
      const double e1 = at(sw - h, s1), e2 = at(sw + h, s2);
      EXPECT_NEAR(e1, e2, 1e-7 * std::max(1.0, std::abs(e1))) << "q " << q << " at " << sw;
      EXPECT_NEAR(s1, s2, 1e-6 * std::max(1.0, std::abs(s1))) << "q " << q << " at " << sw;
      EXPECT_GT(e1, 0.0);
    }
  }
}

TEST_F(Noe, AnalysisLeavesTheAveragesAndAddsTheGradient) {
  run("noe" + std::string(kRestraints) + " taverage * on tau 5 end raverage * on end end");
  Frame f(s().NOE_SCRATCH);
  const std::int64_t n = s().NOE_COUNT;
  // One ordinary evaluation advances the averages, so the count goes from 1 to 2 and the time
  // average leaves its target. Otherwise an analysis that reset them to their starting values
  // would go unnoticed.
  f.energy();  // one sample: the averages move off the targets
  const std::vector<double> tavg(s().NOE_TAVG.data(), s().NOE_TAVG.data() + n + 1);
  const std::vector<double> ravg(s().NOE_RAVG.data(), s().NOE_RAVG.data() + n + 1);
  const std::vector<std::int64_t> ravn(s().NOE_RAVN.data(), s().NOE_RAVN.data() + n + 1);
  EXPECT_EQ(ravn[1], 2);
  EXPECT_NE(tavg[1], s().NOE_DISTANCE[1]);
  for (std::int64_t r = 1; r <= n; ++r) {
    Pickc pk;
    const double e = f.energy("ANAL", r, &pk);
    // Field 2 of the record is the energy of the restraint, the same number the call returns, and
    // field 3 is the target distance.
    EXPECT_EQ(pk(2), e);
    EXPECT_EQ(pk(3), s().NOE_DISTANCE[r]);
    double g = 0.0;
    for (double v : f.dx) g += std::abs(v);
    EXPECT_GT(g, 0.0) << "restraint " << r;
  }
  // Comparing bytes demands that analysis leaves the stored averages untouched, not merely close.
  // The copies include slot 0.
  EXPECT_EQ(std::memcmp(tavg.data(), s().NOE_TAVG.data(), tavg.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(ravg.data(), s().NOE_RAVG.data(), ravg.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(ravn.data(), s().NOE_RAVN.data(), ravn.size() * sizeof(std::int64_t)), 0);
}

TEST_F(Noe, AnalysisRecordOfABiharmonicRestraint) {
  run("noe temperature 400 assign (resid 1 and name CA) (resid 4 and name CA) 4.0 1.0 0.5 end");
  Frame f(s().NOE_SCRATCH);
  const double R = f.distance(s().iset(1)[0], s().jset(1)[0]);
  Pickc pk;
  // This marker shows that analysis of such a restraint leaves field 6 as the caller set it.
  pk(6) = 42.0;
  const double e = f.energy("ANAL", 1, &pk);
  const double err = R > 4.0 ? 0.5 : 1.0;
  // The error on the side of the deviation sets the stiffness. At 400 the product is 0.3974; a
  // distance above 4.0 uses the error 0.5 and gives 1.5898, one below uses 1.0 and gives 0.3974.
  const double k = 0.0009935955 * 400.0 / (err * err);
  EXPECT_NEAR(pk(1), R, 1e-13 * R);
  EXPECT_NEAR(pk(4), k, 1e-13 * k);
  // The deviation is target minus distance, so it is negative when the atoms are too far apart.
  EXPECT_NEAR(pk(5), 4.0 - R, 1e-13);
  EXPECT_NEAR(e, k * (R - 4.0) * (R - 4.0), 1e-12 * e);
  EXPECT_EQ(pk(6), 42.0);
}

TEST_F(Noe, AnalysisReportsTheAverageThatAnalyseNames) {
  run("noe class run assign (resid 1 and name CA) (resid 4 and name CA) 4.0 1.0 0.5"
      "\n class held assign (resid 2 and name CA) (resid 6 and name CA) 5.0 1.0 0.5"
      "\n raverage run on end taverage held stat end end");
  // Four different made-up averages let the reported number reveal which array it came from.
  s().NOE_RAVG[1] = 7.0, s().NOE_RAVG[2] = 8.0;
  s().NOE_TAVG[1] = 9.0, s().NOE_TAVG[2] = 10.0;
  Frame f(s().NOE_SCRATCH);
  const double r1 = f.distance(s().iset(1)[0], s().jset(1)[0]), r2 = f.distance(s().iset(2)[0], s().jset(2)[0]);
  struct Case {
    const char* mode;
    double want1, want2;
  };
  // A class without the named kind of average falls back to its current distance, as the second
  // restraint does for rave. An unknown word after tave gives the current distances, not the
  // previous mode.
  for (const Case& c : {Case{"curr", r1, r2}, Case{"rave", 7.0, r2}, Case{"tave", r1, 10.0}, Case{"frob", r1, r2}}) {
    run(std::string("noe analyse ") + c.mode + " end");
    Pickc a, b;
    f.energy("ANAL", 1, &a);
    f.energy("ANAL", 2, &b);
    EXPECT_NEAR(a(1), c.want1, 1e-12) << c.mode;
    EXPECT_NEAR(b(1), c.want2, 1e-12) << c.mode;
  }
}

TEST_F(Noe, TestSetRestraintChangesNeitherEnergyNorGradient) {
  run("noe" + std::string(kRestraints) + " end");
  Frame f(s().NOE_SCRATCH);
  const double e = f.energy();
  const std::vector<double> dx = f.dx, dy = f.dy, dz = f.dz;
  run("noe assign (resid 1 and name N) (resid 13 and name C) 3.0 0.1 0.1 cv 4 end\nnoe cv 4 end");
  // The added restraint may need more scratch, so a second Frame is built from the updated store.
  Frame g(s().NOE_SCRATCH);
  // Exact equality is intended: a test-set restraint must be left out of the sum, not added with a
  // tiny weight. Partition 0 below brings it back into the working set and the energy rises.
  EXPECT_EQ(g.energy(), e);
  EXPECT_EQ(g.dx, dx);
  EXPECT_EQ(g.dy, dy);
  EXPECT_EQ(g.dz, dz);
  run("noe cv 0 end");
  EXPECT_GT(g.energy(), e);
}

TEST_F(Noe, SymmetryPairsStayWhateverThePartition) {
  // Pairs (1,2) and (3,4); restraint 3 is the test set: only the first pair counts.
  run("noe potential * symmetry"
      "\n assign (resid 1 and name CA) (resid 4 and name CA) 1.0 0.1 0.1"
      "\n assign (resid 2 and name CA) (resid 6 and name CA) 1.0 0.1 0.1"
      "\n assign (resid 7 and name CA) (resid 9 and name CA) 1.0 0.1 0.1 cv 1"
      "\n assign (resid 8 and name CA) (resid 13 and name CA) 1.0 0.1 0.1 end");
  Frame f(s().NOE_SCRATCH);
  Pickc first;
  const double pair1 = f.energy("ANAL", 1, &first);
  // For a symmetry pair the record reports a distance of 0, while the call still returns the
  // pair's energy.
  EXPECT_EQ(first(1), 0.0);
  run("noe cv 1 end");
  // With restraint 3 excluded, restraint 4 must not contribute alone or pair with another one.
  // Partners follow the stored order, not the order among the working restraints.
  EXPECT_EQ(f.energy(), pair1);
  run("noe cv 0 end");
  EXPECT_GT(f.energy(), pair1);
}

TEST_F(Noe, SymmetryWithoutPartnerAddsNothing) {
  const ZebRun r = zeb_run(
      "set abort=off end\n"
      "noe class s potential s symmetry assign (resid 1 and name CA) (resid 4 and name CA) 1.0 0.1 0.1"
      " class b assign (resid 2 and name CA) (resid 6 and name CA) 1.0 0.1 0.1 end\nenergy end");
  EXPECT_NE(r.out.find("error in SYMMETRY potential, check NOE table"), std::string::npos) << r.out;
  Frame f(s().NOE_SCRATCH);
  Pickc b;
  // Restraint 1 has no second restraint in its own class, so the total must equal the energy of
  // restraint 2 alone. Aborting was switched off above so that evaluation continues past the
  // reported error.
  EXPECT_EQ(f.energy(), f.energy("ANAL", 2, &b));
}

TEST_F(Noe, ResetOfAveragesToTheCurrentOrTargetDistance) {
  run("noe" + std::string(kRestraints) + " taverage * on end raverage * on end end");
  Frame f(s().NOE_SCRATCH);
  for (int k = 0; k < 3; ++k) f.energy();
  run("noe taverage * reset current end raverage * reset constant end end");
  for (std::int64_t r = 1; r <= s().NOE_COUNT; ++r) {
    Pickc pk;
    f.energy("ANAL", r, &pk);
    // The analysis mode is still the default, so field 1 is the current distance. The Frame's
    // atoms have not been moved, so the statement and the direct call work from the same
    // positions.
    EXPECT_EQ(s().NOE_TAVG[r], pk(1)) << r;
    EXPECT_EQ(s().NOE_RAVG[r], s().NOE_DISTANCE[r]) << r;
    // Resetting a running average sets its count to 0, unlike a newly assigned restraint, which
    // starts at 1.
    EXPECT_EQ(s().NOE_RAVN[r], 0) << r;
  }
}

TEST_F(Noe, UnknownResetModeReusesTheLastValidOne) {
  run("noe" + std::string(kRestraints) + " end");
  const std::int64_t n = s().NOE_COUNT;
  for (std::int64_t r = 1; r <= n; ++r) s().NOE_TAVG[r] = 99.0;
  run("noe taverage * reset frob end end");
  // No valid mode has been given yet, so the unknown word leaves the 99 marker in place. Once
  // constant has been used, the same unknown word repeats it and restores the targets.
  for (std::int64_t r = 1; r <= n; ++r) EXPECT_EQ(s().NOE_TAVG[r], 99.0);
  run("noe taverage * reset constant end end");
  for (std::int64_t r = 1; r <= n; ++r) s().NOE_TAVG[r] = 99.0;
  run("noe taverage * reset frob end end");
  for (std::int64_t r = 1; r <= n; ++r) EXPECT_EQ(s().NOE_TAVG[r], s().NOE_DISTANCE[r]);
}

TEST_F(Noe, TimeAverageAdvancesOnlyWhenOn) {
  run("noe assign (resid 1 and name CA) (resid 4 and name CA) 4.0 1.0 0.5 taverage * stat tau 10 end end");
  Frame f(s().NOE_SCRATCH);
  const double e1 = f.energy(), e2 = f.energy();
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(s().NOE_TAVG[1], 4.0);
  run("noe taverage * on end end");
  const double e3 = f.energy(), e4 = f.energy();
  // The first evaluation after switching on starts from the same stored average as the held ones
  // and gives the same energy. Its advance of the average shows in the next evaluation.
  EXPECT_EQ(e3, e1);
  EXPECT_NE(e4, e3);
  EXPECT_NE(s().NOE_TAVG[1], 4.0);
}

}  // namespace
}  // namespace zeb::test
