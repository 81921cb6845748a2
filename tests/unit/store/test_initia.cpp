// New-atom start values, atom look-ups, and the erasure of atom-numbered databases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/heap.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"

namespace zeb {
namespace {

using I64 = std::int64_t;

// The arrays are made large enough before NATOM is raised, so atoms 1 to n can be filled by number
// straight away.
void set_atoms(I64 n) {
  mtf().reserve_atoms(n);
  mtf().NATOM = n;
}

// Fills the entry of atom i without touching NATOM, so set_atoms must have covered i first.
void add_atom(I64 i, const std::string& seg, const std::string& resid, const std::string& resn,
              const std::string& name, double mass) {
  Mtf& m = mtf();
  m.SEGID(i) = seg;
  m.RESID(i) = resid;
  m.RESNAME(i) = resn;
  m.NAME(i) = name;
  m.MASS(i) = mass;
}

// The tests work on program-wide objects reached through accessor functions, so each one has to
// start from default contents and leave no hooks behind.
class AtomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mtf() = Mtf{};
    coord() = Coord{};
    coordc() = CoordC{};
    deriv() = Deriv{};
    cnstd() = Cnstd{};
    reset_scratc_registrations();
    timer().MESSAGE_LEVEL = 5;
  }
  void TearDown() override {
    // Hooks registered by a test hold references to locals of its body, which are gone once
    // TearDown runs. Left in place, a later scratc would call through them.
    reset_scratc_registrations();
    timer().MESSAGE_LEVEL = 5;
  }
};

TEST_F(AtomsTest, AtminiGivesNewAtomsTheirStartValues) {
  set_atoms(5);
  // Old atoms carry values that must survive.
  for (I64 i = 1; i <= 5; ++i) {
    // The same 1.5 in atoms 1 to 5 makes a write to a neighbour of the requested range show up.
    coord().X(i) = coord().B(i) = cnstd().HARMONIC(i) = deriv().VX(i) = 1.5;
    mtf().FIXED(i) = 1;
  }
  std::vector<std::pair<I64, I64>> membership;
  // The call-back records the range of every call, which also proves that an empty range makes no
  // call.
  register_atmini_membership([&](I64 f, I64 l) { membership.emplace_back(f, l); });

  atmini(4, 3);  // last < first: nothing
  EXPECT_EQ(coord().X(4), 1.5);
  EXPECT_TRUE(membership.empty());

  atmini(4, 4);  // one atom
  EXPECT_EQ(coord().X(3), 1.5);
  EXPECT_EQ(coord().X(4), UNKNOWN_COORD);
  EXPECT_EQ(coord().X(5), 1.5);

  atmini(5, 8);  // also beyond the arrays: they grow
  // Atom 5 still holds 1.5 and FIXED 1 here, so it tests overwriting, while 6 to 8 lie past the
  // five atoms set up.
  for (I64 i = 5; i <= 8; ++i) {
    const Coord& c = coord();
    const CoordC& cc = coordc();
    const Cnstd& k = cnstd();
    const Deriv& d = deriv();
    for (double v : {c.X(i), c.Y(i), c.Z(i), cc.XCOMP(i), cc.YCOMP(i), cc.ZCOMP(i), k.REFX(i), k.REFY(i), k.REFZ(i)})
      EXPECT_EQ(v, 9999.0) << i;
    for (double v : {c.B(i), cc.BCOMP(i), k.HARMONIC(i), k.ZHARMONIC(i), k.FBETA(i), k.RMSD(i), d.DX(i), d.DY(i),
                     d.DZ(i), d.VX(i), d.VY(i), d.VZ(i)})
      EXPECT_EQ(v, 0.0) << i;
    EXPECT_EQ(c.Q(i), 1.0);
    EXPECT_EQ(cc.QCOMP(i), 1.0);
    EXPECT_EQ(mtf().FIXED(i), 0);
  }
  // The empty range (4, 3) left no entry, and (5, 8) arrives as one range, not atom by atom.
  EXPECT_EQ((membership), (std::vector<std::pair<I64, I64>>{{4, 4}, {5, 8}}));
}

TEST_F(AtomsTest, Atmin2ClearsARange) {
  std::vector<I64> a = {1, 2, 3, 4, 5};
  // Both ends count and numbering starts at 1: 2 to 3 clears the vector's elements [1] and [2].
  atmin2(a, 2, 3);
  EXPECT_EQ(a, (std::vector<I64>{1, 0, 0, 4, 5}));
  atmin2(a, 4, 3);
  EXPECT_EQ(a, (std::vector<I64>{1, 0, 0, 4, 5}));
}

TEST_F(AtomsTest, InitiaKnowsAPositionBelow9998_9) {
  Vec1<double> x(3, 0.0), y(3, 0.0), z(3, 0.0);
  // The values lie around the limit of 9998.9: 9998.95 already counts as unknown, 9998.8 still as
  // known.
  x(1) = 9999.0;
  x(2) = 9998.95;
  x(3) = 9998.8;
  EXPECT_FALSE(initia(1, x, y, z));
  EXPECT_FALSE(initia(2, x, y, z));
  EXPECT_TRUE(initia(3, x, y, z));
  EXPECT_FALSE(initia(0, x, y, z));
  EXPECT_FALSE(initia(4, x, y, z));  // beyond the arrays
  // One unknown coordinate is enough: x and z of atom 3 are below the limit, y alone is not. The
  // same is then tried with z.
  y(3) = 9999.0;
  EXPECT_FALSE(initia(3, x, y, z));
  x(3) = 1.0;
  y(3) = 1.0;
  z(3) = 9999.0;
  EXPECT_FALSE(initia(3, x, y, z));
}

TEST_F(AtomsTest, HydrogIsMassBelow3_5) {
  set_atoms(3);
  mtf().MASS(1) = 1.008;
  // The limit itself is excluded: a mass of exactly 3.5 is no hydrogen.
  mtf().MASS(2) = 3.5;
  mtf().MASS(3) = 12.011;
  EXPECT_TRUE(hydrog(1));
  EXPECT_FALSE(hydrog(2));
  EXPECT_FALSE(hydrog(3));
  EXPECT_FALSE(hydrog(0));
  EXPECT_FALSE(hydrog(4));
  // The mass 1.008 is still stored, but with NATOM at 0 atom 1 is out of range.
  mtf().NATOM = 0;
  EXPECT_FALSE(hydrog(1));
}

TEST_F(AtomsTest, AtomidAndGetatn) {
  // The last argument is what comes back when nothing matches; -9999 here and -1 below show that
  // it is the caller's choice.
  EXPECT_EQ(getatn("A", "1", "ALA", "CA", -9999), -9999);  // no atoms
  set_atoms(4);
  add_atom(1, "A", "1", "ALA", "N", 14.0);
  add_atom(2, "A", "1", "ALA", "CA", 12.0);
  add_atom(3, "A", "1", "ALA", "CA", 12.0);  // identical identifiers: the first wins
  add_atom(4, "B", "10A", "GLYN", "HA1", 1.0);

  std::string s, r, rn, n;
  atomid(4, s, r, rn, n);
  EXPECT_EQ(s + "|" + r + "|" + rn + "|" + n, "B|10A|GLYN|HA1");
  for (I64 bad : {0, -3, 5}) {
    atomid(bad, s, r, rn, n);
    EXPECT_EQ(s + r + rn + n, "x??xx??xx??xx??x") << bad;
  }

  struct Case {
    const char *seg, *resid, *resn, *name;
    I64 want;
  };
  // Names are padded or cut to four characters before comparison. "GLYNE" becomes "GLYN" and finds
  // atom 4, "GLY" becomes "GLY " and does not, and "HA1X" differs from "HA1 " in its fourth
  // character.
  const Case cases[] = {
      {"A", "1", "ALA", "CA", 2},
      {"A   ", "1   ", "ALA ", "CA  ", 2},  // blank padding does not matter
      {"A", "1", "ALA", "ca", -1},          // case-sensitive
      {"B", "10A", "GLYN", "HA1", 4},
      {"B", "10A", "GLYN", "HA1X", -1},
      {"B", "10A", "GLY", "HA1", -1},
      {"B", "10A", "GLYNE", "HA1", 4},      // compared as 4-character fields
      {"", "1", "ALA", "N", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(getatn(c.seg, c.resid, c.resn, c.name, -1), c.want) << c.name;
}

// Fake subsystems that log their calls.
struct FakeDbs {
  std::vector<std::string> log;
  std::vector<bool> present = std::vector<bool>(kScratcSteps, true);
  // The hooks capture this, so the object must stay where it is while they are registered. They
  // read present when called, which lets a test change it after registration.
  void register_all() {
    for (int k = 0; k < kScratcSteps; ++k) {
      const auto step = static_cast<ScratcStep>(k);
      register_scratc(step, ScratcHooks{[this, k] { return static_cast<bool>(present[k]); },
                                        [this, k] { log.push_back("erase " + std::to_string(k)); }});
    }
  }
};

// Current heap use (other tests may hold blocks of their own).
std::string heap_in_use() {
  // The text is not interpreted, just compared with an earlier reading.
  std::string t;
  qryalloc(2, t, 20);
  return t;
}

std::string run_scratc() {
  // Output still buffered from before must leave ahead of the capture, and the flush after scratc
  // brings its lines in before the capture ends.
  flush_stdout();
  ::testing::internal::CaptureStdout();
  scratc();
  flush_stdout();
  return ::testing::internal::GetCapturedStdout();
}

// The line about STORe selections is missing because it belongs to no registered slot and appears
// when stores are held.
const char* const kAllWarnings =
    " SCRATC-warning: XRAY SCATter database erased.\n"
    " SCRATC-warning: Pairs of Interacting Groups erased.\n"
    " SCRATC-warning: RESTraints DIHEdral database erased.\n"
    " SCRATC-warning: NOE restraints database erased.\n"
    " SCRATC-warning: distance geometry bounds matrix erased.\n"
    " SCRATC-warning: PARAmeter LEARn selection erased.\n"
    " SCRATC-warning: WRITe TRAJectory selection erased.\n"
    " SCRATC-warning: NCS RESTraints database erased.\n"
    " SCRATC-warning: RESTraints PLANar database erased.\n";

TEST_F(AtomsTest, ScratcWarnsForExistingDatabasesInOrderAndErasesAll) {
  FakeDbs dbs;
  dbs.register_all();
  // All four flags start as false, so finding them true afterwards shows that scratc set them.
  upcod() = LookupFlags{false, false, false, false};
  EXPECT_EQ(run_scratc(), kAllWarnings);
  const LookupFlags& f = upcod();
  EXPECT_TRUE(f.bonds && f.angles && f.dihedrals && f.impropers);
  std::vector<std::string> want;
  for (int k = 0; k < kScratcSteps; ++k) want.push_back("erase " + std::to_string(k));
  EXPECT_EQ(dbs.log, want);
}

TEST_F(AtomsTest, ScratcAtLevelZeroWarnsOnlyForInteractionGroups) {
  FakeDbs dbs;
  dbs.register_all();
  timer().MESSAGE_LEVEL = 0;
  EXPECT_EQ(run_scratc(), " SCRATC-warning: Pairs of Interacting Groups erased.\n");
  EXPECT_EQ(dbs.log.size(), static_cast<std::size_t>(kScratcSteps));  // erased all the same
  // With the groups absent, the one line that level 0 lets through goes too.
  dbs.present[static_cast<int>(ScratcStep::InteractionGroups)] = false;
  EXPECT_EQ(run_scratc(), "");
}

TEST_F(AtomsTest, ScratcWarnsOnlyForDatabasesThatExist) {
  FakeDbs dbs;
  dbs.register_all();
  std::fill(dbs.present.begin(), dbs.present.end(), false);
  dbs.present[static_cast<int>(ScratcStep::Noe)] = true;
  dbs.present[static_cast<int>(ScratcStep::Planes)] = true;
  // Slots that print their own lines or none are never asked.
  dbs.present[static_cast<int>(ScratcStep::Torsion)] = true;
  dbs.present[static_cast<int>(ScratcStep::Rama)] = true;
  dbs.present[static_cast<int>(ScratcStep::NonbondedLists)] = true;
  EXPECT_EQ(run_scratc(),
            " SCRATC-warning: NOE restraints database erased.\n"
            " SCRATC-warning: RESTraints PLANar database erased.\n");
}

TEST_F(AtomsTest, UnregisteredSlotsDoNothing) {
  EXPECT_EQ(run_scratc(), "");
  std::vector<std::string> log;
  // Ncs is registered before Xray, yet the log has "xray" first: the slot decides the order, not
  // the registration.
  register_scratc(ScratcStep::Ncs, ScratcHooks{[] { return true; }, [&] { log.push_back("ncs"); }});
  register_scratc(ScratcStep::Xray, ScratcHooks{nullptr, [&] { log.push_back("xray"); }});  // no exists: no line
  EXPECT_EQ(run_scratc(), " SCRATC-warning: NCS RESTraints database erased.\n");
  EXPECT_EQ(log, (std::vector<std::string>{"xray", "ncs"}));
  reset_scratc_registrations();
  log.clear();
  EXPECT_EQ(run_scratc(), "");
  EXPECT_TRUE(log.empty());
}

TEST_F(AtomsTest, ScratcReleasesTheStoresBetweenTorsionAndTheShiftSlots) {
  std::vector<std::string> log;
  StoreArrays& st = STORE_ARRAYS();
  // Both hooks look at the store while scratc is running, which places the release after Torsion
  // and before CarbonShifts.
  register_scratc(ScratcStep::Torsion, ScratcHooks{nullptr, [&] {
                                                     log.push_back(st.index[2] != 0 ? "torsion, store 3 held"
                                                                                    : "torsion, store 3 gone");
                                                   }});
  register_scratc(ScratcStep::CarbonShifts, ScratcHooks{nullptr, [&] {
                                                          log.push_back(st.index[2] != 0 ? "carbon, store 3 held"
                                                                                         : "carbon, store 3 gone");
                                                        }});
  // Taken before the allocations, so blocks held by others cancel out in the comparison.
  const std::string before = heap_in_use();
  st.length[2] = 10;
  st.index[2] = allhp(ireal8(10));
  // Store 7 has length 0 and must still be cleared. Two stores in use give a single warning line.
  st.length[6] = 0;
  st.index[6] = allhp(ireal8(0));
  EXPECT_EQ(run_scratc(), " SCRATC-warning: STORe selections erased.\n");
  EXPECT_EQ(log, (std::vector<std::string>{"torsion, store 3 held", "carbon, store 3 gone"}));
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(st.index[k], 0);
    EXPECT_EQ(st.length[k], 0);
  }
  EXPECT_EQ(heap_in_use(), before);
  // At level 0 the stores go without a word.
  timer().MESSAGE_LEVEL = 0;
  st.length[0] = 3;
  st.index[0] = allhp(ireal8(3));
  EXPECT_EQ(run_scratc(), "");
  EXPECT_EQ(st.index[0], 0);
  EXPECT_EQ(heap_in_use(), before);
  // Back at level 5, the silence of the last run can come only from the absence of stores.
  timer().MESSAGE_LEVEL = 5;
  // Nothing left: no line.
  EXPECT_EQ(run_scratc(), "");
}

}  // namespace
}  // namespace zeb
