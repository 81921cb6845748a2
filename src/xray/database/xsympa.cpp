// The SYMMetry= sub-statement of XRAY and the reset of the database operator list.
#include "xray/database/xsympa.hpp"

#include <span>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/output.hpp"
#include "services/string.hpp"
#include "xray/database/xray.hpp"

namespace zeb {

void xsymres() {
  XCrystI& x = ixcryst();
  x.NSYMOP = 1;
  declar_real("SYMMETRY", 1.0);
  std::span<std::int64_t> op(x.SYMMOP), it(x.SYMMROTIT);
  for (int i = 1; i <= 3; ++i) {
    for (int k = 1; k <= 3; ++k) {
      symmop_at(op, XRMSYM, 1, i, k) = i == k ? 1 : 0;
      symmop_at(it, XRMSYM, 1, i, k) = i == k ? 1 : 0;
    }
    symmop_at(op, XRMSYM, 1, i, 4) = 0;
  }
  x.ASULEN = 0;  // an asymmetric unit of another group no longer holds
}

void xsympa() {
  Reader& r = rdr();
  XCrystI& x = ixcryst();
  std::span<std::int64_t> op(x.SYMMOP), it(x.SYMMROTIT);
  while (!r.PARSER_DONE) {
    nextwd("SYMMetry=");
    if (r.CURRENT_WORD == "=") nextwd("SYMMetry=");
    bool used = false;
    miscom("XRAY>", used);
    if (used) continue;
    if (word_key(4) == "RESE") {
      // Anomalous data are merged first, under the operators they were reduced with.
      xray_set_friedel(true);
      xsymres();
      crystal_changed();
      xrmapr(false);
    } else if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
      wrout(" | Symmetry operators:");
      wrout(" | -------------------");
      xsypri(XRMSYM, x.NSYMOP, op, SYMMDEN);
    } else {
      savewd();
      // An empty text stays empty when no "(" came: nothing is read then
      // (the reader has reported it), rather than the last operator again.
      std::string text;
      nextex("SYMMetry=", text, 160);
      if (!text.empty()) {
        std::string number;
        encodi(x.NSYMOP + 1, number, 20);
        declar_string("SYMMETRY_OP_" + number, text);
        xrsypa(text, XRMSYM, x.NSYMOP, op, it, SYMMDEN);
        crystal_changed();
        xrmapr(false);
      }
    }
    nextwd("XRAY>");
    if (word_key(4) == "SYMM") {
      r.PARSER_DONE = false;
    } else {
      r.PARSER_DONE = true;
      savewd();
    }
  }
  r.PARSER_DONE = false;
  bool error = false;
  xsymchk(x.NSYMOP, XRMSYM, SYMMDEN, op, error, x.SYMMPROD, x.SYMMINVOP);
  if (error) wrout(" %ERR: Errors in symmetry operators.");
  declar_string("SYMMETRY_OP_1", "(X,Y,Z)");
  declar_real("SYMMETRY", static_cast<double>(x.NSYMOP));
}

}  // namespace zeb
