// The storage of the crystallographic database: capacity growth, object columns, maps, per-atom arrays and the reset.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <string>

#include "interpreter/define.hpp"
#include "services/heap.hpp"
#include "services/state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "unit/model/symbol_fixture.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xray.hpp"
#include "geometry/xsymm.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;

// Every block of the database and the target state released, and the reset.
void release_and_reset() {
  // Runs at the start and end of several tests and after each case of the reset table. The tables
  // are reached through global accessors, so whatever is not undone here stays visible to the code
  // that runs next.
  xrafre();
  xraatm(0);
  xrmapr(true);
  xreres();
}

// Three declared objects: a complex and a real one with storage, an integer one without.
void declare_objects(std::int64_t n) {
  // n has to match the capacity already given to xraref, because the growth test indexes these
  // columns up to REFLCAP. The third object gets a name and a type but no xsfal call, so its
  // column stays unallocated. The Silence guard swallows the notice that xsfal prints for each
  // allocation.
  XObjects& o = xobjects();
  o.NSFOBJ = 3;
  o.SFOBJNAME(1) = "FOBS";
  o.SFOBJTYPE(1) = "COMP";
  o.SFOBJNAME(2) = "SIGMA";
  o.SFOBJTYPE(2) = "REAL";
  o.SFOBJNAME(3) = "FLAGS";
  o.SFOBJTYPE(3) = "INTE";
  test::Silence quiet;
  xsfal(o.SFOBJPTR(1), n, "COMP");
  xsfal(o.SFOBJPTR(2), n, "REAL");
}

// Fills each column with a pattern derived from the row number, grows the capacity from 200 to
// 1000, and recomputes the pattern to check it. It then tries the three remaining requests: the
// same capacity, a smaller one, and zero.
TEST(XrayStorage, CapacityGrowthKeepsEveryColumn) {
  test::zeb_fresh_start();
  release_and_reset();
  XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  xraref(200);
  declare_objects(200);
  ASSERT_EQ(x.REFLCAP, 200);
  // With NREFL at 150, rows 150 to 199 are allocated but not in use. A copy that stopped at NREFL
  // would lose them and fail below.
  x.NREFL = 150;
  // Every element of the old capacity is kept, the spare ones above NREFL too.
  for (std::int64_t r = 0; r < 200; ++r) {
    // The three index columns get separate ranges: row 5 holds 1005, 2005 and 3005. Since r stays
    // below 200 the ranges cannot overlap, so swapped columns would be noticed as well as lost
    // values.
    for (std::size_t a = 0; a < 3; ++a) x.HKLPTR[a][r] = static_cast<std::int64_t>(a + 1) * 1000 + r;
    x.REFLMULT[r] = r + 1;
    x.REFLTYPE[r] = -r;
    // Cycles through -1, 0 and 1, so negative flags must survive the copy too.
    xtarg().TESTFLAGS[r] = r % 3 - 1;
    o.SFOBJPTR(1).comp()[static_cast<std::size_t>(r)] = {1.0 * r, -0.5 * r};
    // Multiples of 0.25 and 0.5 in this range are exact in binary, which is why the checks below
    // can compare doubles for equality.
    o.SFOBJPTR(2).real()[static_cast<std::size_t>(r)] = 0.25 * r;
  }
  xraref(1000);
  EXPECT_EQ(x.REFLCAP, 1000);
  EXPECT_EQ(x.NREFL, 150);
  for (std::int64_t r = 0; r < 1000; ++r) {
    // Rows 0 to 199 must hold the old pattern and rows 200 to 999 must be zero. For a = 2, row 199
    // expects 3199 and row 200 expects 0, so growth has to clear the new tail as well as copy the
    // old part.
    const bool old = r < 200;
    for (std::size_t a = 0; a < 3; ++a)
      EXPECT_EQ(x.HKLPTR[a][r], old ? static_cast<std::int64_t>(a + 1) * 1000 + r : 0) << "h k l " << a << " at " << r;
    EXPECT_EQ(x.REFLMULT[r], old ? r + 1 : 0);
    EXPECT_EQ(x.REFLTYPE[r], old ? -r : 0);
    EXPECT_EQ(xtarg().TESTFLAGS[r], old ? r % 3 - 1 : 0);
    EXPECT_EQ(o.SFOBJPTR(1).comp()[static_cast<std::size_t>(r)],
              old ? std::complex<double>(1.0 * r, -0.5 * r) : std::complex<double>());
    EXPECT_EQ(o.SFOBJPTR(2).real()[static_cast<std::size_t>(r)], old ? 0.25 * r : 0.0);
  }
  // The object columns follow the capacity, not the reflection count, which is still 150 here.
  EXPECT_EQ(o.SFOBJPTR(1).comp().size(), 1000u);
  EXPECT_EQ(o.SFOBJPTR(2).real().size(), 1000u);
  EXPECT_FALSE(o.SFOBJPTR(3).allocated()) << "an object without storage stays without";

  // No shrinking, and the same capacity changes nothing.
  const std::int64_t hindex = x.HKLPTR[0].index();
  // The block index was read just before these two calls and is compared after them, so a
  // reallocation to another place would show even though the capacity ends up the same.
  xraref(1000);
  xraref(10);
  EXPECT_EQ(x.REFLCAP, 1000);
  EXPECT_EQ(x.HKLPTR[0].index(), hindex);

  // n = 0 releases every column; the declarations stay.
  xraref(0);
  EXPECT_EQ(x.REFLCAP, 0);
  EXPECT_EQ(x.NREFL, 0);
  for (const auto& c : x.HKLPTR) EXPECT_FALSE(c.allocated());
  EXPECT_FALSE(x.REFLMULT.allocated());
  EXPECT_FALSE(x.REFLTYPE.allocated());
  EXPECT_FALSE(xtarg().TESTFLAGS.allocated());
  EXPECT_FALSE(o.SFOBJPTR(1).allocated());
  EXPECT_FALSE(o.SFOBJPTR(2).allocated());
  EXPECT_EQ(o.NSFOBJ, 3);
  EXPECT_EQ(o.SFOBJNAME(2), "SIGMA");
  // Needed because xraref(0) leaves the three declarations in the global object table.
  release_and_reset();
}

TEST(XrayStorage, ObjectColumnsByTypeWord) {
  test::zeb_fresh_start();
  // One row per type word: kind selects which of the three vectors must be filled, and an empty
  // message means that nothing may be printed.
  struct Case {
    const char* type;
    int kind;  // 0 none, 1 complex, 2 real, 3 integer
    const char* message;
  };
  const Case cases[] = {
      {"COMP", 1, " XSFAL: allocating space for complex reciprocal space object."},
      {"SF", 1, " XSFAL: allocating space for complex reciprocal space object."},
      {"REAL", 2, " XSFAL: allocating space for real reciprocal space object."},
      {"HL", 2, " XSFAL: allocating space for real reciprocal space object."},
      {"INTE", 3, " XSFAL: allocating space for integer reciprocal space object."},
      {"CHAR", 0, ""},
  };
  for (const Case& c : cases) {
    // A new column for each type word, so storage from the previous case cannot satisfy the size
    // checks.
    ReflColumn col;
    const std::string out = test::captured([&] { xsfal(col, 7, c.type); });
    EXPECT_EQ(out, c.message[0] ? std::string(c.message) + "\n" : std::string()) << c.type;
    // All three sizes are checked for each word, so a wrong extra allocation fails too. For "HL",
    // kind is 2: real must have 7 elements, comp and inte none. For "CHAR" all three must stay
    // empty.
    EXPECT_EQ(col.comp().size(), c.kind == 1 ? 7u : 0u) << c.type;
    EXPECT_EQ(col.real().size(), c.kind == 2 ? 7u : 0u) << c.type;
    EXPECT_EQ(col.inte().size(), c.kind == 3 ? 7u : 0u) << c.type;
    for (auto v : col.comp()) EXPECT_EQ(v, std::complex<double>());
    for (double v : col.real()) EXPECT_EQ(v, 0.0);
    for (std::int64_t v : col.inte()) EXPECT_EQ(v, 0);
  }
  // Quiet below the normal message level.
  timer().MESSAGE_LEVEL = 0;
  ReflColumn col;
  EXPECT_EQ(test::captured([&] { xsfal(col, 3, "COMP"); }), "");
  // The message level is global, so the default timer is put back before other tests rely on
  // printed notices.
  timer() = Timer{};
}

TEST(XrayStorage, MapsAndTheirRelease) {
  test::zeb_fresh_start();
  XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  o.NRHOOBJ = 2;
  o.RHOOBJNAME(1) = "MAP1";
  o.RHOOBJNAME(2) = "MAP2";
  x.NRHO = 30;
  x.RHOMASK = HeapArray<std::int64_t>(30);
  // Cleared here so that finding it true further down proves that xrmapr set it.
  lxcryst().ASUSTALE = false;
  std::int64_t nrhoim = 0;
  {
    test::Silence quiet;
    // The last argument is an output: xmapal reports the length of the imaginary part through it,
    // 1 for this hermitian map and the full 30 for the second map.
    xmapal(o.RHOOBJPTR(1), true, x.NRHO, nrhoim);
  }
  EXPECT_EQ(nrhoim, 1) << "a hermitian map has a one-value imaginary part";
  EXPECT_EQ(o.RHOOBJPTR(1).re.size(), 30);
  EXPECT_EQ(o.RHOOBJPTR(1).im.size(), 1);
  std::string out = test::captured([&] { xmapal(o.RHOOBJPTR(2), false, x.NRHO, nrhoim); });
  EXPECT_EQ(out, " XMAPAL: allocating space for real space object.\n");
  EXPECT_EQ(nrhoim, 30);
  for (float v : o.RHOOBJPTR(2).re.span()) EXPECT_EQ(v, 0.0f);
  for (float v : o.RHOOBJPTR(2).im.span()) EXPECT_EQ(v, 0.0f);

  // The notice once, while a mask exists; the names stay.
  out = test::captured([] {
    // Both calls share one capture. The first finds the mask, prints the notice and releases the
    // mask; the second finds none and must add nothing, so the text appears exactly once.
    xrmapr(false);
    xrmapr(false);
  });
  EXPECT_EQ(out, " XRMAPR: symmetry or unitcell changed. Real space obj. deleted.\n");
  EXPECT_FALSE(x.RHOMASK.allocated());
  EXPECT_FALSE(o.RHOOBJPTR(1).re.allocated());
  EXPECT_FALSE(o.RHOOBJPTR(2).im.allocated());
  EXPECT_EQ(x.NRHO, 0);
  EXPECT_TRUE(lxcryst().ASUSTALE);
  EXPECT_EQ(o.RHOOBJNAME(2), "MAP2");
  // Quiet: no notice even with a mask.
  x.RHOMASK = HeapArray<std::int64_t>(4);
  // The mask had to be allocated again first. Without one there would be no notice for either
  // argument, and this check would prove nothing.
  EXPECT_EQ(test::captured([] { xrmapr(true); }), "");
  EXPECT_FALSE(x.RHOMASK.allocated());
  release_and_reset();
}

TEST(XrayStorage, PerAtomArrays) {
  test::zeb_fresh_start();
  XTarg& t = xtarg();
  xraatm(5);
  EXPECT_EQ(t.XRAYNATOM, 5);
  // The list holds pointers, so the loop inspects the arrays in place instead of copying them.
  for (const HeapArray<double>* a : {&t.XRAYREFX, &t.XRAYREFY, &t.XRAYREFZ, &t.XRAYGRADX, &t.XRAYGRADY,
                                     &t.XRAYGRADZ, &t.XRAYGRADB, &t.XRAYGRADQ}) {
    ASSERT_EQ(a->size(), 5);
    for (double v : a->span()) EXPECT_EQ(v, 0.0) << "every block is cleared";
  }
  // Only the sizes of the integer arrays are checked; their contents are not part of this test.
  for (const HeapArray<std::int64_t>* a : {&t.ASELFLAGS, &t.SCATATOMPTR, &t.SCATCLASSPTR}) ASSERT_EQ(a->size(), 5);
  t.NASSOC = 2;
  t.ASSOCFLAGS(1) = HeapArray<std::int64_t>(5);
  t.ASSOCFLAGS(2) = HeapArray<std::int64_t>(5);
  t.ASSOCNAME(1) = "FCALC";
  t.NSCATCLASS = 3;
  t.NSCATATOM = 4;
  // A new count forgets the associations and the SCATter assignments.
  xraatm(8);
  // The associations were sized for 5 atoms and would not fit the new count of 8, so counts, flags
  // and names must all be gone.
  EXPECT_EQ(t.NASSOC, 0);
  EXPECT_EQ(t.NSCATCLASS, 0);
  EXPECT_EQ(t.NSCATATOM, 0);
  EXPECT_FALSE(t.ASSOCFLAGS(1).allocated());
  EXPECT_EQ(t.ASSOCNAME(1), "");
  EXPECT_EQ(t.XRAYGRADQ.size(), 8);
  // 0 releases everything and allocates nothing.
  xraatm(0);
  EXPECT_EQ(t.XRAYNATOM, 0);
  for (const HeapArray<double>* a : {&t.XRAYREFX, &t.XRAYGRADX, &t.XRAYGRADQ}) EXPECT_FALSE(a->allocated());
  EXPECT_FALSE(t.ASELFLAGS.allocated());
  EXPECT_FALSE(t.SCATATOMPTR.allocated());
}

// Each field the reset restores, with the value it must have afterwards.
struct ResetCase {
  const char* field;
  // Runs before the reset and moves the field away from its default, so that restored, called
  // after the reset, cannot pass on a value that was never changed.
  std::function<void()> change;
  std::function<bool()> restored;
};

TEST(XrayStorage, ResetRestoresTheTable) {
  test::zeb_fresh_start();
  // These references are taken once and used across all the resets below, so the reset must
  // restore the objects in place. The lambdas capture them by reference, which is valid because
  // the table lives in the same scope.
  XCrystI& x = ixcryst();
  XCrystL& l = lxcryst();
  XCrystD& d = dxcryst();
  XTarg& t = xtarg();
  XObjects& o = xobjects();
  const ResetCase cases[] = {
      {"CELL and matrices", [&] { d.CELL = {10, 20, 30, 80, 85, 95, 0, 0, 0}; set_cell_matrices(); },
       [&] { return d.CELL[0] == 1 && d.CELL[5] == 90 && d.CELLVOLUME == 1.0 && d.ORTHTOFRAC[0] == 1.0 &&
                    d.FRACTOORTH[4] == 1.0 && d.CELL_VALID; }},
      {"symmetry P1", [&] { x.NSYMOP = 4; x.ASULEN = 7; }, [&] { return x.NSYMOP == 1 && x.ASULEN == 0; }},
      {"MBINS", [&] { x.MBINS = 20; declar_real("BIN_NUMBER", 20); },
       [&] { std::string w = "$BIN_NUMBER"; return x.MBINS == 8 && wdsub(w, 160).real == 8.0; }},
      {"BINMODE", [&] { x.BINMODE = 3; }, [&] { return x.BINMODE == 1; }},
      {"MAPRES BINRESLOW BINRESHIGH", [&] { d.MAPRES = 2; d.BINRESLOW = 0.1; d.BINRESHIGH = 0.5; },
       [&] { return d.MAPRES == 0 && d.BINRESLOW == 0 && d.BINRESHIGH == 0; }},
      {"object counts", [&] { o.NSFOBJ = 2; o.NRHOOBJ = 1; }, [&] { return o.NSFOBJ == 0 && o.NRHOOBJ == 0; }},
      {"reflection counts", [&] { xraref(50); x.NREFL = 20; },
       [&] { return x.REFLCAP == 0 && x.NREFL == 0 && !x.HKLPTR[2].allocated() && !t.TESTFLAGS.allocated(); }},
      {"object tables", [&] {
         // Entries 300 and 100 lie far above the object counts, which are zero at this point. A
         // reset that cleared only the counted entries would leave them filled.
         o.SFOBJNAME(300) = "X"; o.SFOBJTYPE(300) = "REAL"; o.SFOBJGROUP(300) = 2; o.SFOBJGTYPE(300) = "HL";
         o.SFOBJGORDER(300) = 3; o.RHOOBJNAME(100) = "M"; },
       [&] { return o.SFOBJNAME(300).empty() && o.SFOBJTYPE(300).empty() && o.SFOBJGROUP(300) == 0 &&
                    o.SFOBJGTYPE(300).empty() && o.SFOBJGORDER(300) == 0 && o.RHOOBJNAME(100).empty(); }},
      {"NRHO NASU RHOMASK", [&] { x.NRHO = 8; x.NASU = 3; x.RHOMASK = HeapArray<std::int64_t>(8); },
       [&] { return x.NRHO == 0 && x.NASU == 0 && !x.RHOMASK.allocated(); }},
      {"flags", [&] {
         // Each flag is set to the opposite of its default: those that must come back true are
         // cleared here, while UNEXPOK, QUICKUNEX and ASELSET are set because they must come back
         // false.
         l.ASUSTALE = l.REDUCEPEND = l.FFTMETHOD = l.LOOKUPFLAG = l.HERMFLAG = false;
         l.UNEXPOK = l.QUICKUNEX = true; t.XRAYRECOMP = t.TARGSTALE = t.ATOMSCHANGED = false; t.ASELSET = true; },
       [&] { return l.ASUSTALE && l.REDUCEPEND && l.FFTMETHOD && l.LOOKUPFLAG && l.HERMFLAG && !l.UNEXPOK &&
                    !l.QUICKUNEX && t.XRAYRECOMP && t.TARGSTALE && t.ATOMSCHANGED && !t.ASELSET; }},
      {"XRAYTOL XRAYWA", [&] { t.XRAYTOL = 0.1; t.XRAYWA = 5; }, [&] { return t.XRAYTOL == 0.5 && t.XRAYWA == 1; }},
      {"target state counts", [&] { t.NASSOC = 3; t.NSCATCLASS = 2; t.NSCATATOM = 9; },
       [&] { return t.NASSOC == 0 && t.NSCATCLASS == 0 && t.NSCATATOM == 0; }},
      {"TSELection CVSElection", [&] { t.EXPRSLOT(SLOT_TSELECTION).count = 4; t.EXPRSLOT(SLOT_CVSELECTION).count = 2; },
       [&] { return t.EXPRSLOT(SLOT_TSELECTION).count == 0 && t.EXPRSLOT(SLOT_CVSELECTION).count == 0; }},
      {"default TARGet", [&] { t.EXPRSLOT(SLOT_TARGET).count = 0; },
       [&] { const ExprSlot& s = t.EXPRSLOT(SLOT_TARGET);
             // With count 7, rpn(7) is the last entry of the default expression and rpn(6) the
             // constant 1.0 just before it.
             return s.count == 7 && s.depth == 3 && s.rpn(7).RPNWORD[0] == "RESI" && s.rpn(6).RPNCONST[0] == 1.0; }},
      {"default DTARget of entry 1", [&] { t.EXPRSLOT(slot_dtarget(1)).count = 1; },
       [&] { const ExprSlot& s = t.EXPRSLOT(slot_dtarget(1));
             // RPNLEN is the length of the word, 5 for "DRESI".
             return s.count == 7 && s.rpn(7).RPNWORD[0] == "DRESI" && s.rpn(7).RPNLEN[0] == 5; }},
      {"default MONItor", [&] { t.EXPRSLOT(SLOT_MONITOR).count = 0; },
       [&] { const ExprSlot& s = t.EXPRSLOT(SLOT_MONITOR);
             // RPNNARG is 2, and the two constants it covers must be -1. The third, beyond those
             // two, must be 0.
             return s.count == 5 && s.rpn(5).RPNWORD[0] == "RVALUE" && s.rpn(5).RPNNARG == 2 &&
                    s.rpn(5).RPNCONST[0] == -1.0 && s.rpn(5).RPNCONST[1] == -1.0 && s.rpn(5).RPNCONST[2] == 0.0; }},
      {"FFT settings", [&] { coxfft().GRIDSIZE = 0.5; ioxfft().MEMORY = 7; loxfft().AUTOMEMORY = true; },
       [&] { return coxfft().GRIDSIZE == 1.0 / 3.0 && ioxfft().MEMORY == 500000 && !loxfft().AUTOMEMORY; }},
  };
  // There is no fresh start between cases; the reset under test also cleans up for the next one.
  // EXPECT_TRUE lets the loop go on after a failure, and the field name tells which case it was.
  for (const ResetCase& c : cases) {
    c.change();
    release_and_reset();
    EXPECT_TRUE(c.restored()) << c.field;
  }
  // DTARget slots of entries 2 to 9 are not touched by the reset.
  t.EXPRSLOT(slot_dtarget(4)).count = 2;
  release_and_reset();
  EXPECT_EQ(t.EXPRSLOT(slot_dtarget(4)).count, 2);
  // Cleared by hand, since the reset leaves this slot alone and the count of 2 would otherwise
  // outlive the test.
  t.EXPRSLOT(slot_dtarget(4)).count = 0;
}

}  // namespace
