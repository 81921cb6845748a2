// Objects with storage: what UNDEclare frees and moves, the in-use test of DECLare ? and QUERy, and the group collection.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/reflections/xdeclare.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"

namespace {

using namespace zeb;

// Gets the count as text from qryalloc and parses it; stoll throws when the text does not start
// with a number, so a bad answer fails the test instead of reading as zero.
std::int64_t heap_bytes() {
  std::string t;
  qryalloc(2, t, 20);
  return std::stoll(t);
}

// The heap's count for a block of n elements of T.
template <class T>
std::int64_t bytes_of(std::int64_t n) {
  // The size is measured, not computed as n * sizeof(T), so anything the heap adds to a block is
  // on both sides of the comparisons below. The array is still alive at the second reading and is
  // freed on return.
  const std::int64_t before = heap_bytes();
  HeapArray<T> a(n);
  return heap_bytes() - before;
}

// xobjects() and ixcryst() hand out shared state, so a test that declares objects or sets a cell
// has to clear what an earlier one left.
void fresh_xray() {
  test::zeb_fresh_start();
  test::zeb_run("xray reset end");
}

TEST(XrayObjects, UndeclareFreesStorageAndMovesTheRest) {
  fresh_xray();
  test::zeb_run(
      "xray declare name=a domain=reci type=complex end declare name=b domain=reci type=integer end\n"
      "declare name=c domain=reci type=real end declare name=m1 domain=real end declare name=m2 domain=real end\n"
      "end");
  XObjects& o = xobjects();
  XCrystI& x = ixcryst();
  ASSERT_EQ(o.NSFOBJ, 3);
  ASSERT_EQ(o.NRHOOBJ, 2);
  // The byte counts below are worked out for columns of 200 elements, so a different capacity
  // stops the test here.
  ASSERT_EQ(x.REFLCAP, 200);
  {
    test::Silence quiet;
    // Column 2 (B) deliberately gets no storage: the later move then has to carry an unallocated
    // column as well as an allocated one.
    xsfal(o.SFOBJPTR(1), x.REFLCAP, "COMP");
    xsfal(o.SFOBJPTR(3), x.REFLCAP, "REAL");
    std::int64_t nrhoim = 0;
    // With false the map gets two blocks of 1000 floats; with true the second block is a single
    // float, which is why the last count below adds bytes_of<float>(1).
    xmapal(o.RHOOBJPTR(1), false, 1000, nrhoim);
    xmapal(o.RHOOBJPTR(2), true, 1000, nrhoim);
  }
  // Marker values: they show after the moves that C and M2 still own their own contents, not just
  // their names.
  o.SFOBJPTR(3).real()[7] = 2.5;
  o.RHOOBJPTR(2).re[3] = 1.5f;
  const std::int64_t index_c = o.SFOBJPTR(3).index();

  std::int64_t before = heap_bytes();
  const test::ZebRun run = test::zeb_run("xray undeclare name=a domain=reci end end");
  EXPECT_NE(run.out.find(" Object A has been undeclared."), std::string::npos) << run.out;
  EXPECT_EQ(before - heap_bytes(), bytes_of<std::complex<double>>(200));  // the complex column
  ASSERT_EQ(o.NSFOBJ, 2);
  EXPECT_EQ(o.SFOBJNAME(1), "B");
  // Slot 1 held A's block before. B never had one, so anything allocated here would be a leftover
  // of A.
  EXPECT_FALSE(o.SFOBJPTR(1).allocated());
  EXPECT_EQ(o.SFOBJNAME(2), "C");
  EXPECT_EQ(o.SFOBJTYPE(2), "REAL");
  EXPECT_EQ(o.SFOBJPTR(2).index(), index_c);  // the block moves with its object
  EXPECT_EQ(o.SFOBJPTR(2).real()[7], 2.5);
  // The vacated last slot must be emptied, or slots 2 and 3 would both refer to C's block.
  EXPECT_FALSE(o.SFOBJPTR(3).allocated());
  EXPECT_TRUE(o.SFOBJNAME(3).empty());

  before = heap_bytes();
  test::zeb_run("xray undeclare name=m1 domain=real end end");
  EXPECT_EQ(before - heap_bytes(), 2 * bytes_of<float>(1000));  // real and imaginary parts of NRHO values
  ASSERT_EQ(o.NRHOOBJ, 1);
  EXPECT_EQ(o.RHOOBJNAME(1), "M2");
  EXPECT_EQ(o.RHOOBJPTR(1).re[3], 1.5f);
  EXPECT_FALSE(o.RHOOBJPTR(2).re.allocated());

  // Everything goes: no storage of the objects is left.
  before = heap_bytes();
  test::zeb_run("xray undeclare name=* domain=reci end undeclare name=* domain=real end end");
  // C gives back 200 doubles and M2 its 1000 floats plus one; B adds nothing, as it was never
  // allocated.
  EXPECT_EQ(before - heap_bytes(), bytes_of<double>(200) + bytes_of<float>(1000) + bytes_of<float>(1));
  EXPECT_EQ(o.NSFOBJ, 0);
  EXPECT_EQ(o.NRHOOBJ, 0);
}

// Allocated columns: in use when one of the first NREFL values is above 1e-10.
TEST(XrayObjects, InUseByTheFirstReflections) {
  fresh_xray();
  test::zeb_run(
      "xray declare name=pa domain=reci type=real end declare name=pb domain=reci type=real end\n"
      "declare name=pc domain=reci type=real end declare name=pd domain=reci type=real end\n"
      "declare name=fc domain=reci type=complex end declare name=tiny domain=reci type=real end\n"
      "declare name=flag domain=reci type=integer end declare name=late domain=reci type=real end\n"
      "group type=hl object=pa object=pb object=pc object=pd end end");
  XObjects& o = xobjects();
  XCrystI& x = ixcryst();
  ASSERT_EQ(o.NSFOBJ, 8);
  // No reflections are generated; the count is set by hand, so that elements 0 to 2 are the ones
  // examined.
  x.NREFL = 3;
  {
    test::Silence quiet;
    // PA, PC and PD (1, 3 and 4) stay without storage and must come out as unused.
    for (std::int64_t i : {2, 5, 6, 7, 8}) xsfal(o.SFOBJPTR(i), x.REFLCAP, o.SFOBJTYPE(i));
  }
  // The size counts, not the sign, and index 2 is the last one inside NREFL.
  o.SFOBJPTR(2).real()[2] = -2e-10;
  // An imaginary part alone is enough to make a complex column used.
  o.SFOBJPTR(5).comp()[0] = {0, 1e-9};
  o.SFOBJPTR(6).real()[1] = 1e-10;  // not above
  o.SFOBJPTR(7).inte()[2] = -1;
  o.SFOBJPTR(8).real()[3] = 4;  // beyond NREFL
  // In the order of declaration: PA, PB, PC, PD, FC, TINY, FLAG, LATE.
  const bool want[] = {false, true, false, false, true, false, true, false};
  for (std::int64_t i = 1; i <= 8; ++i)
    EXPECT_EQ(xqtouch(o.SFOBJTYPE(i), o.SFOBJPTR(i), x.NREFL), want[i - 1]) << o.SFOBJNAME(i);

  const test::ZebRun run = test::zeb_run(
      "xray declare ? end query name=pb domain=reci end query name=fc domain=reci end\n"
      "query name=tiny domain=reci end end");
  // The first yes/no follows the allocation and the second the in-use test, so TINY and LATE read
  // yes, no. PB has order 2 as the second object named in the group.
  const char* lines[] = {
      "           PA                         REAL       no             no\n",
      "           PB                         REAL       yes            yes\n",
      "           FC                         COMP       yes            yes\n",
      "           TINY                       REAL       yes            no\n",
      "           FLAG                       INTE       yes            yes\n",
      "           LATE                       REAL       yes            no\n",
      " Reciprocal space object PB exists, is used, and has type REAL\n"
      " Object belongs to group    1 of group-type HL   order=   2\n",
      " Reciprocal space object FC exists, is used, and has type COMPLEX\n"
      " Object does not belong to any group.\n",
      " Reciprocal space object TINY exists, is unused, and has type REAL\n",
  };
  for (const char* l : lines) EXPECT_NE(run.out.find(l), std::string::npos) << l << "\n" << run.out;
  // no group line for an unused object
  const std::size_t k = run.out.find("TINY exists, is unused");
  // Must stop the test: with k at npos the next find also gives npos, and adding 1 wraps to 0, so
  // the start of the output would be compared.
  ASSERT_NE(k, std::string::npos);
  EXPECT_NE(run.out.compare(run.out.find('\n', k) + 1, 7, " Object"), 0) << run.out.substr(k);
  x.NREFL = 0;
}

TEST(XrayObjects, GroupCollection) {
  struct Case {
    std::vector<std::int64_t> group, order;
    // list holds 1-based positions, group after group; end[g] is the number of entries up to and
    // including group g, so group g takes entries end[g-1] to end[g]-1 of list, counted from 0.
    std::vector<std::int64_t> list, end;  // end without its leading 0
  };
  // In the fourth case group 5 comes first, with order 1 at position 3 and order 2 at position 1,
  // giving 3, 1; group 2 then gives 4, 2. The ends are 2 and 4, and position 5 with group 0 is
  // left out.
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{0, 0}, {0, 0}, {}, {}},
      {{1, 1, 1, 1}, {1, 2, 3, 4}, {1, 2, 3, 4}, {4}},
      // members in any position order, groups in the order of their first member
      {{5, 2, 5, 2, 0}, {2, 2, 1, 1, 0}, {3, 1, 4, 2}, {2, 4}},
      // a gap in the orders ends the group
      {{1, 1, 1}, {1, 2, 4}, {1, 2}, {2}},
      // two members of one order are both taken, in position order
      {{3, 3, 3}, {1, 1, 2}, {1, 2, 3}, {3}},
      // no member of order 1: the group is counted and empty
      {{7, 7, 1}, {2, 3, 1}, {3}, {0, 1}},
  };
  for (const Case& c : cases) {
    const std::int64_t n = static_cast<std::int64_t>(c.group.size());
    // The -9 can be neither a position nor an end, so an entry that was not written shows up. end
    // needs one element more than list for its leading 0.
    std::vector<std::int64_t> list(c.group.size(), -9), end(c.group.size() + 1, -9);
    std::int64_t ngroup = -1;
    xglist(n, c.group, c.order, ngroup, list, end);
    ASSERT_EQ(ngroup, static_cast<std::int64_t>(c.end.size())) << n;
    EXPECT_EQ(end[0], 0);
    for (std::size_t g = 0; g < c.end.size(); ++g) EXPECT_EQ(end[g + 1], c.end[g]) << n << " group " << g + 1;
    for (std::size_t k = 0; k < c.list.size(); ++k) EXPECT_EQ(list[k], c.list[k]) << n << " entry " << k;
  }
}

// The reduction checks the operators and then the cell before it reduces;
// its stand-in here runs the two checks the same way.
TEST(XrayObjects, CellCheckOfTheSpaceGroup) {
  fresh_xray();
  XrayHooks& h = xray_hooks();
  const XrayHooks saved = h;
  // The cell is checked only when the operators passed. The result is dropped because the test
  // reads the printed message instead.
  h.xreduc = [] {
    XCrystI& x = ixcryst();
    bool error = false;
    xsymchk(x.NSYMOP, XRMSYM, SYMMDEN, x.SYMMOP, error, x.SYMMPROD, x.SYMMINVOP);
    if (!error) (void)xsymcel(dxcryst().FRACTOORTH, x.NSYMOP, XRMSYM, x.SYMMOP);  // as the reduction: reported there
  };
  struct Case {
    const char* cell;
    const char* group;
    bool fits;
  };
  // The fourfold operators exchange x and y, so they need a = b; the sixfold ones also need gamma
  // = 120. Each set is tried with a cell that fits and one that does not.
  const char* p4 = "symmetry=(-y,x,z) symmetry=(-x,-y,z) symmetry=(y,-x,z)";
  const char* p6 = "symmetry=(x-y,x,z) symmetry=(-y,x-y,z) symmetry=(-x,-y,z) symmetry=(-x+y,-x,z) "
                   "symmetry=(y,-x+y,z)";
  const Case cases[] = {
      {"a=40 b=40 c=60 alpha=90 beta=90 gamma=90", p4, true},
      {"a=40 b=41 c=60 alpha=90 beta=90 gamma=90", p4, false},
      {"a=40 b=40 c=60 alpha=90 beta=90 gamma=120", p6, true},
      {"a=40 b=40 c=60 alpha=90 beta=90 gamma=90", p6, false},
  };
  for (const Case& c : cases) {
    // With abort off the run goes on past the reported error, so its output can be searched;
    // symmetry=reset drops the operators of the previous case.
    const test::ZebRun run = test::zeb_run(std::string("set abort=off end xray ") + c.cell +
                                           " symmetry=reset " + c.group + " ? end set abort=normal end");
    const bool failed = run.out.find(" %XSYMCEL-ERR: check spacegroup and  cell dimensions.") != std::string::npos;
    EXPECT_EQ(!failed, c.fits) << c.cell << "\n" << run.out;
    EXPECT_EQ(run.out.find("Spacegroup is incompatible with cell dimensions.") != std::string::npos, failed);
    EXPECT_EQ(run.out.find("Errors in symmetry operators"), std::string::npos) << run.out;
  }
  // The hooks are shared state. The loop uses EXPECT and not ASSERT, so a failed case still
  // reaches this restore.
  h = saved;
  test::zeb_run("xray reset end");
}

}  // namespace
