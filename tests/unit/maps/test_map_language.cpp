// The map evaluator's walk, stack guard and block invariance, and the map selection read through a statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "maps/xmalgebra.hpp"
#include "maps/xmpsele.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xutil.hpp"

namespace zeb::test {
namespace {

using Cx = std::complex<double>;

// The flags of the last test statement, its count and the flags set outside the unit.
struct SelectionSeen {
  std::int64_t count = -1, flagged = 0, outside = 0;
};
SelectionSeen seen;

// PEAKpik's row stands in for the statements that take a map selection: the
// default selection, then every SELEction, reported at END.
void selection_statement() {
  xray_map_prepare();
  const XCrystI& x = ixcryst();
  std::vector<std::int64_t> flags(static_cast<std::size_t>(x.NRHO), 7);
  std::int64_t count = 0;
  xmppck0(flags, count, x.RHOMASK.span());
  bool whole = true;
  parse_block("PEAK>", [&] {
    if (word_key(4) != "SELE") return false;
    xmpsele(flags, count).note(whole);
    return true;
  });
  if (!whole) wrout(" PEAKTEST: refused");
  seen.count = count;
  seen.flagged = seen.outside = 0;
  const auto mask = x.RHOMASK.span();
  for (std::size_t p = 0; p < flags.size(); ++p) {
    seen.flagged += flags[p];
    if (flags[p] != 0 && mask[p] == 0) ++seen.outside;
  }
  wrout(" PEAKTEST: count=" + std::to_string(seen.count) + " flagged=" + std::to_string(seen.flagged) +
        " outside=" + std::to_string(seen.outside));
}

// P2 with a unit of half the cell: points on the twofold axes and a brick
// wider than the unit (points outside it).
const char* kP2 = R"(set message=normal abort=off end
xray
  reset
  a=40 b=32 c=24 beta=100
  symmetry=(x,y,z) symmetry=(-x,y,-z)
  mapresolution=4
  asymmetric=( 0 <= x <= 1/2 and 0 <= y < 1 and 0 <= z < 1 )
  declare name=m domain=real end
  declare name=lab domain=real end
  do (m = a + 100*b + 10000*c) (all)
  do (lab = 1 + int(b/4)) (all)
end
)";

struct MapLanguage : ::testing::Test {
  void SetUp() override {
    zeb_fresh_start();
    register_xray_row("PEAK", [](std::span<std::int64_t>) { selection_statement(); });
    const ZebRun r = zeb_run(kP2);
    ASSERT_FALSE(r.aborted) << r.out;
    timer().ABORT_LEVEL = -6;
  }
  void TearDown() override { timer().ABORT_LEVEL = 0; }
};

TEST_F(MapLanguage, WalkCoversTheUnitInBlocksAndStopsAtItsEnd) {
  const XCrystI& x = ixcryst();
  const MapBrick br = map_brick();
  const std::int64_t total = x.NASU;
  ASSERT_GT(total, 2 * XMAP_BLOCK);
  ASSERT_LT(total, x.NRHO);  // the brick holds points outside the unit
  MapBlockArrays blk(XMAP_BLOCK);
  MapCursor cur = map_cursor_start(br);
  std::vector<std::size_t> got;
  std::vector<std::int64_t> sizes;
  for (std::int64_t first = 1, last = std::min(total, XMAP_BLOCK); last >= first;
       first += XMAP_BLOCK, last = std::min(total, last + XMAP_BLOCK)) {
    std::int64_t n = 0;
    xmdomak(cur, blk, first, last, n, br, x.RHOMASK.span());
    sizes.push_back(n);
    const MapBlock b = blk.view(n);
    for (std::int64_t i = 0; i < n; ++i) got.push_back(map_brick_index(br, b.a[i], b.b[i], b.c[i]));
  }
  std::vector<std::size_t> want;
  for (std::size_t p = 0; p < static_cast<std::size_t>(x.NRHO); ++p)
    if (x.RHOMASK.span()[p] != 0) want.push_back(p);
  EXPECT_EQ(got, want);  // every point of the unit once, in brick order
  EXPECT_EQ(sizes.back(), total - XMAP_BLOCK * static_cast<std::int64_t>(sizes.size() - 1));

  // A block whose first ordinal is above its last: nothing, the cursor stays.
  const MapCursor before = cur;
  std::int64_t n = 5;
  xmdomak(cur, blk, 3, 2, n, br, x.RHOMASK.span());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cur, before);
  // Asking past the end: reported, never beyond the brick.
  const std::string out = capture_stdout([&] { xmdomak(cur, blk, 1, 10, n, br, x.RHOMASK.span()); });
  EXPECT_EQ(n, 0);
  EXPECT_NE(out.find("XMDOMAK"), std::string::npos) << out;
}

// A program of command words (constants as CONS with the value).
struct Program {
  RpnBuffer buf{RPNMX};
  std::int64_t count = 0;
  Program& cons(double v) {
    RpnCommand& c = buf(++count);
    c.RPNWORD[0] = "CONS";
    c.RPNCONST[0] = {v, 0.0};
    return *this;
  }
  Program& word(const std::string& w, std::int64_t nargs = 0) {
    RpnCommand& c = buf(++count);
    c.RPNWORD[0] = w;
    c.RPNNARG = nargs;
    return *this;
  }
};

TEST_F(MapLanguage, StackGuardStopsTheBlock) {
  const XCrystI& x = ixcryst();
  const MapBrick br = map_brick();
  MapBlockArrays blk(10);
  MapCursor cur = map_cursor_start(br);
  std::int64_t n = 0;
  xmdomak(cur, blk, 1, 10, n, br, x.RHOMASK.span());
  struct Case {
    const char* what;
    Program prog;
    std::int64_t depth;
    bool ok;
    std::int64_t level;
  };
  std::vector<Case> cases;
  // H is a reflection operand: skipped, so "+" finds one operand.
  cases.push_back({"skip leaves + short", Program().cons(5).word("H").word("+"), 2, false, 0});
  cases.push_back({"skip in place goes on", Program().word("M").word("TANH"), 1, true, 1});
  cases.push_back({"push above the depth", Program().word("X").word("Y"), 1, false, 0});
  cases.push_back({"MAX of three lowers by two", Program().word("A").word("B").word("C").word("MAX", 3), 3, true, 1});
  cases.push_back({"MAX of four with three levels", Program().word("A").word("B").word("C").word("MAX", 4), 3, false, 0});
  cases.push_back({"GAVE with one operand", Program().word("M").word("GAVE"), 2, false, 0});
  cases.push_back({"no items", Program(), 1, true, 0});
  for (Case& c : cases) {
    XdoStacks stacks(n, c.depth);
    XdoStack s = stacks.stack(n);
    bool ok = false;
    const std::string out = capture_stdout([&] { ok = xmdoeva(c.prog.buf, c.prog.count, s, blk.view(n), {}); });
    EXPECT_EQ(ok, c.ok) << c.what << "\n" << out;
    if (c.ok) {
      EXPECT_EQ(s.level, c.level) << c.what;
    }
    if (!c.ok) {
      EXPECT_NE(out.find("XMDOEVA error encountered: Stack out of range"), std::string::npos) << c.what << out;
    }
  }
}

// Blocks of 1000 and one block of all points give the same values.
TEST_F(MapLanguage, BlocksEqualOneBlock) {
  ZebRun r = zeb_run("xray\n do (m = 0.001*m) (all)\nend\n");
  ASSERT_FALSE(r.aborted) << r.out;
  // sqrt(m) * cos(30 x) - max(y, z, 0.3) ^ 2 over the compiler's output
  const std::string text = "( sqrt(m) * cos(300*x) - max(y, z, 0.3)^2 + mult / (1 + abs(b - 3)) )";
  r = zeb_run("xray\n show sum " + text + " (all)\nend\n");
  ASSERT_FALSE(r.aborted) << r.out;
  const RpnStore& st = xexpre();
  const RpnBuffer prog = st.buffer[0];
  const std::int64_t count = st.RPNCOUNT[0];
  std::int64_t depth = 0;
  for (std::int64_t c = 1; c <= count; ++c) depth = std::max(depth, prog(c).RPNLEVEL);
  const XCrystI& x = ixcryst();
  const MapBrick br = map_brick();
  const std::int64_t total = x.NASU;
  auto run = [&](std::int64_t size) {
    std::vector<Cx> v;
    MapBlockArrays blk(size);
    XdoStacks stacks(size, depth + 1);
    MapCursor cur = map_cursor_start(br);
    for (std::int64_t first = 1, last = std::min(total, size); last >= first;
         first += size, last = std::min(total, last + size)) {
      std::int64_t n = 0;
      xmdomak(cur, blk, first, last, n, br, x.RHOMASK.span());
      XdoStack s = stacks.stack(n);
      EXPECT_TRUE(xmdoeva(prog, count, s, blk.view(n), {}));
      const auto top = s.v(s.level);
      v.insert(v.end(), top.begin(), top.end());
    }
    return v;
  };
  const std::vector<Cx> blocks = run(XMAP_BLOCK), one = run(total);
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(blocks, one);
}

TEST_F(MapLanguage, SelectionThroughAStatement) {
  const std::int64_t total = ixcryst().NASU;
  struct Case {
    const char* what;
    std::string words;
    std::int64_t count;          // -1: the unit's count, -3: its points at a = 0, -2: not checked
    std::vector<std::string> lines;  // in the log
  };
  const std::string T = std::to_string(total);
  std::int64_t plane = 0;
  const MapBrick br = map_brick();
  for (std::int64_t c = br.lc; c <= br.uc; ++c)
    for (std::int64_t b = br.lb; b <= br.ub; ++b)
      if (br.la == 0 && ixcryst().RHOMASK.span()[map_brick_index(br, 0, b, c)] != 0) ++plane;
  ASSERT_GT(plane, 0);
  const std::vector<Case> cases = {
      {"no selection: the unit", "", -1, {}},
      {"true: every point and $SELECT", "selection=( true )", -1,
       {" XMPSELE: total of " + std::string(8 - T.size(), ' ') + T + " map elements were selected.", "SELECT=" + T}},
      {"without =", "sele ( a = 0 )", -3, {}},
      {"a failed selection is refused, keeping the last", "sele=( a = 0 ) sele=( m )", -3,
       {"Data type mismatch.  Selection must be a logical expression.", " PEAKTEST: refused"}},
      {"FT refused", "sele=( a = 0 ) sele=( amplitude(ft(m)) > 0 )", -3,
       {"No FT operations allowed in selection.", " PEAKTEST: refused"}},
      {"no parenthesis", "sele=( a = 0 ) sele= a = 1 )", -3, {" \"(\" expected.", " PEAKTEST: refused"}},
      {"a part after the expression", "sele=( a = 0 ) sele=( a = 1,5 )", -3,
       {"item cannot be interpreted or \")\" expected.", "%SELEction error encountered: parsing error",
        " PEAKTEST: refused"}},
      {"a whole-set function: one block", "sele=( gave(m, lab) > 150000 )", -2, {}},
  };
  for (const Case& c : cases) {
    const ZebRun r = zeb_run("xray\n peak " + c.words + " end\n display SELECT=$SELECT\nend\n");
    ASSERT_FALSE(r.aborted) << c.what << r.out;
    const std::int64_t want = c.count == -1 ? total : plane;
    if (c.count != -2) {
      EXPECT_EQ(seen.count, want) << c.what << r.out;
      // xmppck0 alone declares nothing
      if (!c.words.empty()) {
        EXPECT_NE(r.out.find("SELECT=" + std::to_string(want)), std::string::npos) << c.what;
      }
    }
    EXPECT_EQ(seen.flagged, seen.count) << c.what;
    EXPECT_EQ(seen.outside, 0) << c.what;
    for (const std::string& l : c.lines) EXPECT_NE(r.out.find(l), std::string::npos) << c.what << ": " << l << r.out;
  }
}

}  // namespace
}  // namespace zeb::test

namespace zeb::test {
namespace {

// The maps a script leaves, dumped for the oracles of tests/oracle (test_map_*_numpy.py).
// Input (ZEB_MAPS_IN): a first line "MAPS name ..." and then the script; in
// it XRAY's PEAK [SELEction=( ... )] DUMP END writes the dump there, with
// the flags of the selection (PEAKpik's row stands in for the statements
// that take a map selection).
// Output (ZEB_MAPS_OUT): GRID na nb nc; BRICK la lb lc ua ub uc; HERM 0|1;
// O2F and F2O (9 numbers by columns); one OP line per operator (rotation by
// rows, translation numerators); then one P line per brick point: a b c
// RHOMASK flag and the real and imaginary part of every named map (0 for a
// map without storage); at the end L and the line, for every line of the
// run's log.
void write_dump(std::FILE* o, const std::vector<std::string>& maps, const std::vector<std::int64_t>& flags) {
  const XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  const MapBrick br = map_brick();
  std::fprintf(o, "GRID %lld %lld %lld\n", static_cast<long long>(x.NA), static_cast<long long>(x.NB),
               static_cast<long long>(x.NC));
  std::fprintf(o, "BRICK");
  for (std::int64_t v : x.ASUBRICK) std::fprintf(o, " %lld", static_cast<long long>(v));
  std::fprintf(o, "\nHERM %d\nO2F", lxcryst().HERMFLAG ? 1 : 0);
  for (double v : d.ORTHTOFRAC) std::fprintf(o, " %.17g", v);
  std::fprintf(o, "\nF2O");
  for (double v : d.FRACTOORTH) std::fprintf(o, " %.17g", v);
  std::fprintf(o, "\n");
  for (std::int64_t s = 0; s < x.NSYMOP; ++s) {
    std::fprintf(o, "OP");
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) std::fprintf(o, " %lld", static_cast<long long>(x.SYMMOP[s + XRMSYM * (i + 3 * k)]));
    for (int i = 0; i < 3; ++i) std::fprintf(o, " %lld", static_cast<long long>(x.SYMMOP[s + XRMSYM * (i + 9)]));
    std::fprintf(o, "\n");
  }
  XObjects& obj = xobjects();
  std::vector<const RhoParts*> parts;
  for (const std::string& m : maps) {
    const std::int64_t j = fndiobj(obj.NRHOOBJ, obj.RHOOBJNAME.vec(), m);
    parts.push_back(j > 0 && obj.RHOOBJPTR(j).re.allocated() ? &obj.RHOOBJPTR(j) : nullptr);
  }
  const bool herm = lxcryst().HERMFLAG;
  for (std::int64_t c = br.lc; c <= br.uc; ++c)
    for (std::int64_t b = br.lb; b <= br.ub; ++b)
      for (std::int64_t a = br.la; a <= br.ua; ++a) {
        const std::size_t p = map_brick_index(br, a, b, c);
        std::fprintf(o, "P %lld %lld %lld %lld %lld", static_cast<long long>(a), static_cast<long long>(b),
                     static_cast<long long>(c), static_cast<long long>(x.RHOMASK.span()[p]),
                     static_cast<long long>(flags.empty() ? 0 : flags[p]));
        for (const RhoParts* m : parts) {
          const double re = m ? m->re.span()[p] : 0.0, im = m && !herm ? m->im.span()[p] : 0.0;
          std::fprintf(o, " %.9g %.9g", re, im);
        }
        std::fprintf(o, "\n");
      }
}

TEST(MapOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_MAPS_IN");
  const char* out = std::getenv("ZEB_MAPS_OUT");
  if (!in || !out) GTEST_SKIP() << "run by the map oracles in tests/oracle";
  std::ifstream f(in);
  std::string first, script, line;
  std::getline(f, first);
  while (std::getline(f, line)) script += line + "\n";
  std::istringstream names(first);
  std::string tag, name;
  names >> tag;
  std::vector<std::string> maps;
  while (names >> name) {
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    maps.push_back(name);
  }
  zeb_fresh_start();
  std::FILE* o = std::fopen(out, "w");
  ASSERT_NE(o, nullptr);
  bool dumped = false;
  register_xray_row("PEAK", [&](std::span<std::int64_t>) {
    xray_map_prepare();
    const XCrystI& x = ixcryst();
    std::vector<std::int64_t> flags(static_cast<std::size_t>(x.NRHO), 0);
    std::int64_t count = 0;
    xmppck0(flags, count, x.RHOMASK.span());
    bool dump = false;
    parse_block("PEAK>", [&] {
      if (word_key(4) == "DUMP") return dump = true;
      if (word_key(4) != "SELE") return false;
      (void)xmpsele(flags, count);  // every selection of these scripts parses
      return true;
    });
    if (dump && !dumped) write_dump(o, maps, flags);
    dumped = dumped || dump;
  });
  const ZebRun r = zeb_run(script);
  std::istringstream log(r.out);
  while (std::getline(log, line)) std::fprintf(o, "L %s\n", line.c_str());
  std::fclose(o);
  EXPECT_FALSE(r.aborted) << r.out;
  EXPECT_TRUE(dumped) << r.out;
}

}  // namespace
}  // namespace zeb::test
