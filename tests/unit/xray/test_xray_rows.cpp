// The XRAY keyword rows: how words match, what the data-changing keywords leave behind, and the skip of refused words.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interpreter/parser.hpp"
#include "services/heap_array.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "maps/xmaverage.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "geometry/xsymm.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;

using XrayRows = test::SettingsTest;

// Capitals in a row's keyword are the part a word must give, lower case the part it may leave out:
// DECL finds DECLare, DEC finds no row. Beyond that part the rows differ: DECLX still counts as
// DECLare, while BINSX and FFTX find nothing.
TEST_F(XrayRows, WordsMatchTheirRow) {
  struct Case {
    const char* word;
    const char* keyword;  // nullptr: no row
  };
  const Case cases[] = {
      {"DECLARE", "DECLare"}, {"DECL", "DECLare"},     {"DECLX", "DECLare"},  {"DEC", nullptr},
      {"A", "A"},             {"AB", nullptr},         {"ALPHA", "ALPHa"},    {"B", "B"},
      {"BETA", "BETA"},       {"C", "C"},              {"CVSELECTION", "CVSElection"},
      {"WA", "WA"},           {"WAX", nullptr},        {"DO", "DO"},          {"DOX", nullptr},
      {"FFT", "FFT"},         {"FFTX", nullptr},       {"SMF", "SMF"},        {"SMFX", nullptr},
      {"IMF", "IMF"},         {"MBINS", "BINs"},       {"MBIN", "BINs"},      {"BIN", "BINs"},
      {"BINS", "BINs"},       {"BINSX", nullptr},      {"BINRES", "BINResolution"},
      {"BINRESOLUTION", "BINResolution"},              {"BINR", nullptr},     {"?", "?"},
      {"??", nullptr},        {"REFLECTION", "REFLection"},                   {"REFL", "REFLection"},
      {"NREFLECTIONS", "NREFlections"},                {"HELP", "HELP"},      {"SYMMETRY", "SYMMetry"},
      {"END", nullptr},       {"WRITE", "WRITe"},      {"PEAKPIK", "PEAKpik"},
  };
  for (const Case& c : cases) {
    const XrayRow* row = xray_row_of(c.word);
    if (c.keyword == nullptr) {
      EXPECT_EQ(row, nullptr) << c.word << " took " << (row ? row->keyword : "");
    } else {
      // An ASSERT, because the next check reads through the pointer: a missing row ends the test
      // here instead of dereferencing null.
      ASSERT_NE(row, nullptr) << c.word;
      EXPECT_EQ(row->keyword, c.keyword) << c.word;
    }
  }
  // The order of the table decides between rows that share their first characters.
  std::span<const XrayRow> rows = xray_rows();
  // The size is asserted before the fixed indices are used, the last of them being 66. A row added
  // or moved in the table shifts them, so count and indices change together.
  ASSERT_EQ(rows.size(), 67u);
  EXPECT_EQ(rows[18].keyword, "?");
  EXPECT_EQ(rows[36].keyword, "FFT");
  EXPECT_EQ(rows[60].keyword, "BINs");
  EXPECT_EQ(rows[66].keyword, "WRITe");
}

// The state before each keyword, and what it must leave.
enum class After { Unchanged, Set, Cleared, SetAndReduced, Any };

// One script, run between "xray" and "end", with the state expected of three flags and of the maps
// afterwards.
struct FlagCase {
  const char* words;
  After reducepend, targstale, unexpok;
  bool maps_deleted;
  // Runs after the common starting state is laid down, so it can override parts of it. Empty by
  // default and tested before the call, since calling an empty std::function throws.
  std::function<void()> setup = {};
};

TEST_F(XrayRows, DataChangingKeywordsLeaveTheirFlags) {
  test::zeb_fresh_start();
  test::zeb_run("xray end");
  XCrystI& x = ixcryst();
  XCrystL& l = lxcryst();
  XrayHooks& h = xray_hooks();
  const XrayHooks saved = h;
  std::int64_t reductions = 0, deleted = 0;
  // Clears the pending flag and counts, but only when a reduction was pending. The count is what
  // tells "set, then reduced" from "not touched", as the flag ends false in both.
  h.xreduc = [&] {
    if (!l.REDUCEPEND) return;
    l.REDUCEPEND = false;
    ++reductions;
  };
  h.xrrrr = [] { skip_to_end(); };
  h.xgener = [](double, double) {};
  // Takes the block's words and removes as many reflections as the case asks for: with deleted = 1
  // the count goes from 4 to 3 and the data count as changed, with 0 it stays 4 and no flag may
  // move.
  h.xrefdel = [&] {
    skip_to_end();
    x.NREFL -= deleted;
  };
  h.xexpan = [] {};
  h.xexpfried = [] {};
  h.xavefried = [](bool) {};
  // Skips two groups because the statement has two, the assignment and the selection, as in "(
  // fcalc = fobs ) ( all )".
  register_xray_row("DO", [](std::span<std::int64_t>) {
    skip_group();
    skip_group();
  });
  register_xray_row("ASYM", [](std::span<std::int64_t>) { skip_group(); });

  using A = After;
  // Setting a value the crystal already has is no change: "a=1 gamma=90" repeats what the reset
  // leaves, so flags and maps stay, whereas "a=40" makes the data pending, the target stale and
  // drops the maps.
  const FlagCase cases[] = {
      {"reflection end", A::Set, A::Set, A::Cleared, false},
      {"generate 10 2", A::Set, A::Set, A::Cleared, false},
      {"delete end", A::Set, A::Set, A::Cleared, false, [&] { deleted = 1; }},
      {"delete end", A::Unchanged, A::Unchanged, A::Unchanged, false, [&] { deleted = 0; }},
      {"symmetry=(-x,y+1/2,-z)", A::Set, A::Set, A::Cleared, true},
      {"symmetry=(x,y,z)", A::Unchanged, A::Unchanged, A::Unchanged, true},
      {"symmetry=reset", A::Unchanged, A::Unchanged, A::Unchanged, true},
      // anomalous data: the Friedel mates are merged at once
      {"symmetry=reset", A::SetAndReduced, A::Set, A::Cleared, true, [&] { l.HERMFLAG = false; }},
      {"symmetry=?", A::Unchanged, A::Unchanged, A::Unchanged, false},
      {"a=40", A::Set, A::Set, A::Unchanged, true},
      {"b=40", A::Set, A::Set, A::Unchanged, true},
      {"c=40", A::Set, A::Set, A::Unchanged, true},
      {"alpha=80", A::Set, A::Set, A::Unchanged, true},
      {"beta=100", A::Set, A::Set, A::Unchanged, true},
      {"gamma=120", A::Set, A::Set, A::Unchanged, true},
      {"a=1 gamma=90", A::Unchanged, A::Unchanged, A::Unchanged, false},
      {"anomalous=true", A::SetAndReduced, A::Set, A::Cleared, true},
      {"hermitian=false", A::SetAndReduced, A::Set, A::Cleared, true},
      {"anomalous=false", A::Unchanged, A::Unchanged, A::Unchanged, false},
      // without reflections only the maps go with the mode (their imaginary parts are sized by it)
      {"anomalous=true", A::Unchanged, A::Unchanged, A::Unchanged, true, [&] { x.NREFL = 0; }},
      {"hermitian=true", A::Unchanged, A::Unchanged, A::Unchanged, true, [&] {
         // HERMFLAG has to start false here, otherwise "hermitian=true" would change nothing and
         // the maps would stay.
         x.NREFL = 0;
         l.HERMFLAG = false;
       }},
      {"expand", A::SetAndReduced, A::Set, A::Set, true, [&] { l.UNEXPOK = false; }},
      {"unexpand", A::SetAndReduced, A::Set, A::Unchanged, true},
      {"flip", A::Set, A::Unchanged, A::Unchanged, false},
      {"do ( fcalc = fobs ) ( all )", A::Unchanged, A::Set, A::Unchanged, false},
      {"tselection=( )", A::Unchanged, A::Set, A::Unchanged, false},
      {"cvselection=( )", A::Unchanged, A::Set, A::Unchanged, false},
      {"asymmetric=( x < 1 )", A::Unchanged, A::Unchanged, A::Cleared, true},
      {"mapresolution=2", A::Unchanged, A::Unchanged, A::Unchanged, true},
      {"mapresolution=2", A::Unchanged, A::Unchanged, A::Unchanged, false, [] { dxcryst().MAPRES = 2; }},
      {"fft gridsize=0.25 end", A::Unchanged, A::Unchanged, A::Unchanged, true},
      {"fft gridsize=? end", A::Unchanged, A::Unchanged, A::Unchanged, true},
      {"fft memory=1000 prime=7 end", A::Unchanged, A::Unchanged, A::Unchanged, false},
      {"method=direct tolerance=0.1 wa=3 lookup=false nreflections=300", A::Unchanged, A::Unchanged,
       A::Unchanged, false},
  };
  for (const FlagCase& c : cases) {
    // A reduced set of four reflections in P1 with maps, after an EXPAnd.
    test::zeb_run("xray reset end");
    // Undoes the cell, symmetry and mode set by the case before; the state below is then laid over
    // the reset one.
    x.NREFL = 4;
    x.SAVEDNREFL = 4;
    x.SAVEDNSYMOP = 1;
    // Stands for the maps: the check below asks whether it is still allocated, not what it holds.
    x.RHOMASK = HeapArray<std::int64_t>(8);
    l.REDUCEPEND = false;
    // UNEXPOK starts true so that a clearing shows, while the pending and stale flags start false
    // so that a setting shows.
    l.UNEXPOK = l.QUICKUNEX = true;
    xtarg().TARGSTALE = false;
    if (c.setup) c.setup();
    // Read after the setup, because the "expand" case turns the flag off first and Unchanged
    // compares with the value the keyword really met.
    const bool unexp_before = l.UNEXPOK;
    // Zeroed just before the run, so that a reduction made by the reset above is not credited to
    // the keyword.
    reductions = 0;
    const test::ZebRun run = test::zeb_run(std::string("xray ") + c.words + " end");
    EXPECT_FALSE(run.aborted) << c.words << "\n" << run.out;
    auto expect = [&](const char* flag, After want, bool before, bool now, bool reduced) {
      switch (want) {
        case A::Unchanged: EXPECT_EQ(now, before) << flag << " after " << c.words; break;
        case A::Set: EXPECT_TRUE(now) << flag << " after " << c.words; break;
        case A::Cleared: EXPECT_FALSE(now) << flag << " after " << c.words; break;
        case A::SetAndReduced: EXPECT_TRUE(!now && reduced) << flag << " after " << c.words; break;
        case A::Any: break;
      }
    };
    expect("REDUCEPEND", c.reducepend, false, l.REDUCEPEND, reductions > 0);
    expect("TARGSTALE", c.targstale, false, xtarg().TARGSTALE, false);
    expect("UNEXPOK", c.unexpok, unexp_before, l.UNEXPOK, false);
    EXPECT_EQ(!x.RHOMASK.allocated(), c.maps_deleted) << "maps after " << c.words;
  }
  register_xray_row("DO", [](std::span<std::int64_t>) { xdo(); });  // the real DO for the tests after
  register_xray_row("ASYM", {});
  h = saved;
  test::zeb_run("xray reset end");
}

// SYMMetry=RESEt merges the Friedel mates of anomalous data as HERMitian=TRUE
// does, averaging under the old (anomalous) setting; without the conversion
// the mode stays anomalous.
TEST_F(XrayRows, SymmetryResetMergesAnomalousData) {
  test::zeb_fresh_start();
  test::zeb_run("xray end");
  XCrystI& x = ixcryst();
  XCrystL& l = lxcryst();
  XrayHooks& h = xray_hooks();
  const XrayHooks saved = h;
  // Holds the argument of each merge call, so the comparison covers the number of calls as well as
  // the setting they were made under.
  std::vector<bool> merges;
  h.xavefried = [&](bool hermitian) { merges.push_back(hermitian); };
  h.xexpfried = [] {};
  struct Case {
    bool anomalous;
    std::int64_t nrefl;
    std::vector<bool> merges;
  };
  // Four anomalous reflections give one merge, called with false, the setting before the switch.
  // Data already hermitian need none, and without reflections there is nothing to merge, yet the
  // mode still becomes hermitian.
  const Case cases[] = {{true, 4, {false}}, {false, 4, {}}, {true, 0, {}}};
  for (const Case& c : cases) {
    test::zeb_run("xray reset end");
    x.NREFL = c.nrefl;
    l.HERMFLAG = !c.anomalous;
    merges.clear();
    // The second operator is added first so that the reset has something to remove: NSYMOP must
    // come back to 1.
    test::zeb_run("xray symmetry=(-x,y+1/2,-z) symmetry=reset symmetry=? end");
    EXPECT_TRUE(l.HERMFLAG) << c.anomalous << " " << c.nrefl;
    EXPECT_EQ(merges, c.merges) << c.anomalous << " " << c.nrefl;
    EXPECT_EQ(x.NSYMOP, 1);
  }
  // An empty hook means no conversion is available. The operators are still reset, but HERMFLAG
  // stays false, and abort=off lets the run go on past the message.
  h.xavefried = {};
  test::zeb_run("xray reset end");
  x.NREFL = 4;
  l.HERMFLAG = false;
  const test::ZebRun run = test::zeb_run("set abort=off end xray symmetry=reset end");
  EXPECT_NE(run.out.find("HERMitian is not available"), std::string::npos) << run.out;
  EXPECT_FALSE(l.HERMFLAG);
  EXPECT_EQ(x.NSYMOP, 1);
  h = saved;
  test::zeb_run("set abort=normal end xray reset end");
}

// GAMMa serves as the probe: a "gamma=91" inside skipped text must leave the angle at 90, and one
// after it must be obeyed.
TEST_F(XrayRows, RefusedWordsAreSkipped) {
  register_xray_row("DO", {});  // a row without its handler, refused
  // AVERage's nested GROUp and MANIpulate blocks, skipped when the row is refused
  register_xray_row("AVER", [](std::span<std::int64_t>) {}, [] { return false; });
  struct Case {
    const char* words;  // after XRAY, with set abort=off
    double gamma;       // GAMMa afterwards: 90 when every GAMMa was skipped
  };
  // The nested cases count ENDs: in "average group from=m end gamma=91 end" the first END closes
  // GROUp, so GAMMa still lies inside AVERage and is dropped. A refused DO instead drops the rest
  // of XRAY, and a refused selection just its parentheses, so 92 wins over the 91 inside.
  const Case cases[] = {
      {"average from=m end gamma=91", 91},
      {"average residue=( resid 1 end ) end gamma=91", 91},
      {"average \"end\" end gamma=91", 91},
      {"average group from=m end manipulate end end gamma=91", 91},
      {"average group from=m end gamma=91 end", 90},
      {"do ( fcalc = fobs ) ( all ) gamma=91", 90},
      // the rest of XRAY: its sub-statements dropped whole, a value after "=" no keyword
      {"do ( fcalc = fobs ) ( all ) declare name=x domain=reci type=real end gamma=91", 90},
      {"do ( fcalc = fobs ) ( all ) method=fft gamma=91", 90},
      {"do ( fcalc = fobs ) ( all ) write reflection output=r.hkl end fft gridsize=0.3 end gamma=91", 90},
      {"do ( fcalc = fobs ) ( all ) optimize nothing gamma=91", 90},
      {"search tsmap end gamma=91", 91},
      {"dtarget ( fobs ) = ( fcalc gamma=91 ) gamma=92", 92},
      {"dtarget ( fobs ) gamma=92", 92},
      {"tselection=( h > 1 ( k ) gamma=91 ) gamma=92", 92},
      {"associate=f2 ( all ) associate=f3 ( all ) associate=f4 ( all ) associate=f5 ( all ) associate=f6 ( all ) "
       "associate=f7 ( all ) associate=f8 ( all ) associate=f9 ( all ) associate=f10 ( gamma=91 ) gamma=92",
       92},
  };
  for (const Case& c : cases) {
    // Brings the angle back to 90, so that a 91 or 92 from the case before cannot pass for this
    // one's result.
    test::zeb_fresh_start();
    const test::ZebRun run = test::zeb_run(std::string("set abort=off end xray ") + c.words + " end");
    EXPECT_FALSE(run.aborted) << c.words;
    EXPECT_EQ(dxcryst().CELL[5], c.gamma) << c.words << "\n" << run.out;
    EXPECT_NE(run.out.find(" error encountered: "), std::string::npos) << c.words;
    // Either message would mean the skip stopped at the wrong place: too early and leftover words
    // are read as commands, or an END is left over for a level that does not take it.
    EXPECT_EQ(run.out.find("unrecognized command"), std::string::npos) << c.words << "\n" << run.out;
    EXPECT_EQ(run.out.find("\"END\" not allowed"), std::string::npos) << c.words << "\n" << run.out;
  }
  register_xray_row("DO", [](std::span<std::int64_t>) { xdo(); });
  register_xray_row("AVER", [](std::span<std::int64_t>) { xmaver(); });
}

}  // namespace

namespace {

// The keywords told with the dispatcher, on stand-ins of the routines they hand over to.
TEST_F(XrayRows, HandOversReadTheirWordsAndReport) {
  test::zeb_fresh_start();
  XrayHooks& h = xray_hooks();
  const XrayHooks saved = h;
  double high = 0, low = 0;
  double targets[2] = {0.0, 0.0};  // test set, working set
  h.xgener = [&](double hi, double lo) {
    high = hi;
    low = lo;
  };
  h.xrrrr = [] { skip_to_end(); };
  h.xtselset = [] {};
  // A negative set number asks for the test set, any other for the working set, so the two printed
  // values can be told apart.
  h.xtargets = [&](bool, bool, std::int64_t set, std::span<std::complex<double>>, std::int64_t, double) {
    return set < 0 ? targets[0] : targets[1];
  };
  struct Case {
    const char* words;
    double high, low;    // the limits handed to GENErate (1/d), 0 when not run
    const char* output;  // a line the run must print ("" none)
    bool aborted = false;
  };
  // The two resolutions may come in either order and are handed over as 1/d, widened by 1e-10 at
  // both ends: 10 and 2 give 1/2 + 1e-10 and 1/10 - 1e-10. A limit of 0.005 is first raised to
  // 0.01, hence 100.
  const Case cases[] = {
      {"generate 10 2", 0.5 + 1e-10, 0.1 - 1e-10, ""},
      {"generate = 2 = 10", 0.5 + 1e-10, 0.1 - 1e-10, ""},
      {"generate infinity 4", 0.25 + 1e-10, -2e-10, ""},
      {"generate 0.005 10", 100.0 + 1e-10, 0.1 - 1e-10, " %XRAY-ERR: resolution limit too small - set to 0.01. :"},
      {"generate infinity infinity", 0.0001, -2e-10,
       " %XRAY-ERR: high resolution limit cant be infinity - set to 10000. :"},
      // A limit that is no number generates nothing (it was 0.01 A): the run
      // stops, and under ABORT=OFF it goes on without generating.
      {"generate 3A 2", 0, 0, " %GENErate-res-limits= error encountered: not a number: 3A", true},
      {"set abort=off end generate 3A 2", 0, 0, " %GENErate-res-limits=-ERR: real number expected:"},
      {"set abort=off end generate 10 2A", 0, 0, " %GENErate-res-limits=-ERR: real number expected:"},
      {"set abort=normal end generate 10.00000000000000000000 2.000000000000000e+00", 0.5 + 1e-10, 0.1 - 1e-10, ""},
      {"reflection nreflections=5000 end", 0, 0, " XRAY: increasing space allocation for up to    5000 reflections."},
      {"print target", 0, 0, " TARGET value (working set)=        2.50000"},
  };
  targets[1] = 2.5;
  for (const Case& c : cases) {
    // Cleared so that a case which must not generate reads 0 and not the limits of the case
    // before.
    high = low = 0;
    const test::ZebRun run = test::zeb_run(std::string("xray ") + c.words + " end");
    EXPECT_EQ(run.aborted, c.aborted) << c.words;
    EXPECT_DOUBLE_EQ(high, c.high) << c.words;
    EXPECT_DOUBLE_EQ(low, c.low) << c.words;
    if (c.output[0] != '\0') {
      // The added newline makes the expected text reach the end of its line, so trailing extra
      // output fails the check.
      EXPECT_NE(run.out.find(std::string(c.output) + "\n"), std::string::npos) << c.words << "\n" << run.out;
    }
  }
  EXPECT_EQ(ixcryst().REFLCAP, 5000);
  // With a test set, both values, and the symbols of each.
  xtarg().HASTESTSET = true;
  targets[0] = 1.25;
  // The symbols are displayed in the same run: $test_target gives 1.25, and both $target and
  // $result give the working-set value 2.5.
  const test::ZebRun run = test::zeb_run("xray print target end display $test_target $target $result");
  EXPECT_NE(run.out.find(" TARGET value (test set)=        1.25000\n TARGET value (working set)=        2.50000\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n1.25 2.5 2.5\n"), std::string::npos) << run.out;
  xtarg().HASTESTSET = false;
  h = saved;
}

}  // namespace
