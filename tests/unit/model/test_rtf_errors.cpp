// Faulty input to TOPOlogy, SEGMent and PATCh: each case's report, and what is left standing.
#include <gtest/gtest.h>

#include <algorithm>

#include "rtf_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb::test {
namespace {

// A small topology of its own: two one-atom-per-group residues and patches.
const char* kTopology = R"(
topology
  mass C 12.0
  residue AAA  group atom N type=C end atom CA type=C end  group atom C type=C end
               bond N CA  bond CA C  bond C +N end
  residue BBB  atom N type=C end atom CA type=C end atom C type=C end  bond N CA bond CA C end
  presidue LNK  bond -C +N  end
  presidue LNX  delete atom +XX end  bond -C +N  end
  presidue CAP  add atom +H type=C end  bond +N +H  end
  presidue ORF  add atom *Q type=C end  end
  presidue DEL  delete bond -N -CA  delete bond -N -C  end
  presidue TWO  delete atom -CA end  delete atom -CA end  end
end
)";

// One table row. The texts in lines must turn up in the listed order, while those in errors may
// come in any order and extra ones are not refused. natom is compared only when it is zero or
// more, so 0 is a real expectation (no atom at all) and -1 switches the check off.
struct Case {
  const char* what;
  std::string script;
  std::vector<std::string> lines;   // in order in the output
  std::vector<std::string> errors;  // wrndie and parse errors (each must occur)
  std::int64_t natom;               // atoms afterwards (-1: not checked)
};

// Gives n + 1 rules in all. The filler rules name ZZZ, a residue that none of the sequences here
// contains, so a link between two AAA residues can come only from the last rule. With n = 2000
// that rule is number 2001.
std::string rules_text(int n) {
  // n LINK rules that match nothing, then one that does.
  std::string s;
  for (int k = 0; k < n; ++k) s += "link LNX head - ZZZ tail + ZZZ end\n";
  return s + "link LNK head - AAA tail + AAA end\n";
}

// Builds the whole table anew on each call; only the two long scripts are kept in statics. The
// atom counts follow from kTopology, where AAA and BBB have three atoms each: AAA XXX BBB leaves 3
// + 0 + 3 = 6, although the report still counts three residues.
std::vector<Case> cases() {
  static const std::string many_rules =
      "segment name=S chain " + rules_text(2000) + " sequence AAA AAA end end end";
  // The lambda is called on the spot, so the string is built once. The script adds T0 to T999 and
  // then ONE to the type C that kTopology has already defined, which makes 1002 types in all.
  static const std::string many_types = [] {
    std::string s = "topology ";
    for (int k = 0; k < 1000; ++k) s += "mass T" + std::to_string(k) + " 1.0\n";
    return s + "mass ONE 2.0 end";
  }();
  // For the single-residue patch rows the count is the three template atoms plus what the patch
  // really did. CAP adds one H and its second application is refused, giving 4; ORF adds nothing,
  // giving 3; TWO names the same atom twice but loses it once, giving 2.
  return {
      {"missing residue template: reported, the residue is not made",
       "segment name=S chain sequence AAA XXX BBB end end end",
       {" %GENRES-ERR: residue XXX  not found in topology files. Add topology definition.",
        " SEGMNT:     3 residues were inserted into segment \"S   \""},
       {"GENRES: missing topology definition for residue"},
       6},
      {"a PRESidue name is no residue template", "segment name=S chain sequence LNK end end end",
       {" %GENRES-ERR: residue LNK  not found in topology files. Add topology definition."},
       {"GENRES: missing topology definition for residue"},
       0},
      {"missing patch: reported once, nothing changes",
       "segment name=S chain link NOPE head - AAA tail + AAA end sequence AAA AAA end end end",
       {" %PATCH-ERR: patch NOPE not found in topology file "},
       {},
       6},
      {"a patch naming an absent atom: heading, the entry, the rest of the patch applied",
       "segment name=S chain link LNX head - AAA tail + BBB end sequence AAA BBB end end end",
       {" " + std::string(78, '%'), " %PATCH-ERR: PATCH=LNX ",
        " %PATCH-ERR: REFErence=-   " + std::string("   first atom=(S    1    AAA  N   )"),
        " %PATCH-ERR:" + std::string(19, ' ') + "last atom=(S    1    AAA  C   )",
        " %PATCH-ERR: REFErence=+   " + std::string("   first atom=(S    2    BBB  N   )"),
        " %PATCH-ERR: to be deleted atom +XX   not found in molecular structure."},
       {},
       6},
      {"more LINK rules than the capacity: the last one is overwritten by the new one", many_rules,
       {" %SEGMENT-ERR: max. number of LINK exceeded"},
       {},
       6},
      {"a pair that no LINK rule joins is reported at the normal level",
       "segment name=S chain link LNK head - AAA tail + AAA end sequence AAA BBB end end end",
       {" %Segmnt-info: no matching LINK found"},
       {},
       6},
      {"a template bond to another residue is no term of the residue",
       "segment name=S chain sequence AAA end end end",
       {" %GENRES-ERR: atom(s) in bond C     +N    are undefined in topology residue AAA "},
       {},
       3},
      {"adding an atom twice: the duplicate is refused",
       "segment name=S chain first CAP tail + AAA end sequence AAA end end end "
       "patch CAP reference=+=( all ) end",
       {" %PATCH-ERR: attempt to add duplicate atom =+H   "},
       {},
       4},
      {"an added atom whose prefix names no reference set",
       "segment name=S chain first ORF tail + AAA end sequence AAA end end end",
       {" %PATCH-ERR: no refe=* set found for atom to be added"},
       {},
       3},
      {"deleting terms that are not there",
       "segment name=S chain last DEL head - BBB end sequence BBB end end end",
       {" %PATCH-ERR: to be deleted bond -N    -C    not found in molecular structure."},
       {},
       3},
      {"the same atom deleted twice goes once",
       "segment name=S chain last TWO head - AAA end sequence AAA end end end", {}, {}, 2},
      {"overlapping reference sets: the later label wins, the overlap is reported",
       "segment name=S chain sequence AAA AAA end end end "
       "patch LNK reference=-=( resid 1 ) reference=+=( resid 1 or resid 2 ) end",
       {" %PATSET-ERR: referenced sets have to be disjoint"},
       {},
       6},
      {"a duplicate residue in a sequence gives its number to the next one",
       "segment name=S chain sequence AAA end end end segment name=S chain sequence AAA BBB end end end",
       {" %SEGMNT-ERR: attempt to enter duplicate residue S    1    AAA "},
       {},
       6},
      {"more atom types than the capacity",
       many_types,
       {},
       {"RTFRDR: exceeded MAXAT2 (RTF) parameter --> recompile program"},
       -1},
  };
}

using RtfErrors = SettingsTest;  // the cases install recording reporters

// Each row starts from a fresh model with kTopology read again, so atoms, residue numbers or extra
// atom types from one row cannot reach the next. The output of the topology run is dropped; only
// that of the row's own script is searched.
TEST_F(RtfErrors, TableOfFaultyInput) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    fresh_model();
    run_model(kTopology);
    const std::string out = run_model(c.script);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      // The added newline makes the expected text end its output line, so a longer line that
      // merely contains it does not count. What stands before the text on that line is not looked
      // at.
      const std::size_t p = out.find(line + "\n", at);
      EXPECT_NE(p, std::string::npos) << "missing line: [" << line << "]\n" << out.substr(0, 4000);
      // A hit moves the start of the next search forward, which is what enforces the order. A miss
      // leaves it where it was, so the remaining lines are still checked from the last hit.
      if (p != std::string::npos) at = p;
    }
    const auto& errs = recorded_errors();
    for (const std::string& e : c.errors)
      EXPECT_NE(std::find(errs.begin(), errs.end(), e), errs.end()) << "no wrndie " << e;
    if (c.natom >= 0) {
      EXPECT_EQ(mtf().NATOM, c.natom);
    }
  }
}

// The 2001st rule replaced the 2000th: the pair AAA-AAA is linked.
TEST_F(RtfErrors, RuleBeyondCapacityIsTheOneUsed) {
  fresh_model();
  run_model(kTopology);
  run_model("segment name=S chain " + rules_text(2000) + " sequence AAA AAA end end end");
  const Mtf& m = mtf();
  bool linked = false;
  // Inside AAA the bonds are N-CA and CA-C, and the template's C +N bond is reported as undefined
  // and not made. A bond from a C to an N can therefore come only from the patch LNK, through its
  // entry "bond -C +N".
  for (std::int64_t b = 1; b <= m.NBOND; ++b)
    if (m.NAME(m.BOND_I(b)) == "C" && m.NAME(m.BOND_J(b)) == "N") linked = true;
  EXPECT_TRUE(linked);
}

// An error inside a patch prints the heading once and the closing row once.
TEST_F(RtfErrors, OneHeadingPerApplication) {
  fresh_model();
  run_model(kTopology);
  // A second topology statement adds to the first: BAD is new, while AAA from kTopology is still
  // there for the next script. All three entries of BAD name atoms that AAA lacks, so one
  // application fails three times.
  run_model("topology presidue BAD delete atom +X1 end delete atom +X2 end bond +Y1 +Y2 end end");
  const std::string out = run_model("segment name=S chain first BAD tail + AAA end sequence AAA end end end");
  const std::string rule = " " + std::string(78, '%') + "\n";
  std::size_t n = 0;
  // Counts the rows of percent signs. The row begins with a blank and has no other, so stepping on
  // by one character cannot find the same row twice.
  for (std::size_t p = out.find(rule); p != std::string::npos; p = out.find(rule, p + 1)) ++n;
  // Three failing entries give two rows, one above and one below; a heading for each entry would
  // give more. The two checks that follow show that the entries after the first failure are still
  // worked through.
  EXPECT_EQ(n, 2u) << out;
  EXPECT_NE(out.find(" %PATCH-ERR: to be deleted atom +X2   not found in molecular structure."), std::string::npos);
  EXPECT_NE(out.find(" %PATCH-ERR: to be added bond +Y1   +Y2   not found in molecular structure."), std::string::npos);
}

}  // namespace
}  // namespace zeb::test
