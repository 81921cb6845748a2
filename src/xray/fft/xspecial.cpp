// The SPECial sub-statement of XRAY: special-position multiplicities through the association of the structure factors.
#include "xray/fft/xspecial.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "selection/selrpn.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"

namespace zeb {

// Parses a selection and a property name up to END, lets xrassoc work out the special-position
// weights of the selected atoms, inverts them into multiplicities and hands the array to the
// cpatpr hook under the name given by TO. The input is judged only after the whole statement is
// read, so a refused or empty selection or a missing name returns before anything is stored. A
// static initialiser at the end enters the routine under SPEC, which is how XRAY finds it.
void xrspecl() {
  Reader& r = rdr();
  const std::int64_t natom = mtf().NATOM;
  HeapArray<std::int64_t> flags(natom);
  std::fill(flags.span().begin(), flags.span().end(), 0);
  std::int64_t selected = 0;
  std::string to;
  // Once a selection is refused this stays false, even if a later one succeeds; reading goes on so
  // that END is still consumed.
  bool whole = true;
  pusend("SPECial>");
  while (!r.PARSER_DONE) {
    nextwd("SPEcial>");
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-special");
    } else if (k == "SELE") {
      const Coord& c = coord();
      if (!selcta(flags.span(), selected, c.X.span(natom), c.Y.span(natom), c.Z.span(natom), true)) whole = false;
    } else if (word_key(2) == "TO") {
      nextst("TO=", to, 160);
    } else {
      chkend("SPEcial>", r.PARSER_DONE);
    }
  }
  // Cleared so that the enclosing XRAY level does not take this END as its own.
  r.PARSER_DONE = false;
  if (!whole) return selection_refused("SPECial", "nothing computed");
  while (!to.empty() && to.back() == ' ') to.pop_back();
  if (selected == 0) {
    wrout(" %XSPEcial-ERR: zero atoms selected.");
    wrndie(-5, "XSPEcial", "zero atoms selected.");
    return;
  }
  if (to.empty()) {
    wrout(" %XSPEcial-ERR: atom object not specified.");
    wrndie(-5, "XSPEcial", "atom object missing.");
    return;
  }
  // The association writes 1/m for the atoms it lists; all others keep 1.
  HeapArray<double> values(natom);
  HeapArray<std::int64_t> list(natom), classes(natom);
  std::span<double> v = values.span();
  std::fill(v.begin(), v.end(), 1.0);
  std::int64_t n = 0, nr = 0;
  // Unknown coordinates (reported) leave every atom at 1.
  [[maybe_unused]] const bool located = xrassoc(flags.span(), list.span(), classes.span(), v, n, nr, "FCALC");
  // Turns 1/m into m: 0.5 becomes 2, and the default 1 stays 1. The threshold avoids dividing by a
  // zero weight.
  for (double& w : v)
    if (std::abs(w) > 1e-10) w = 1.0 / w;
  if (atom_property_hooks().cpatpr) atom_property_hooks().cpatpr(to, v);
}

namespace {
const bool registered = [] {
  register_xray_row("SPEC", [](std::span<std::int64_t>) { xrspecl(); });
  return true;
}();
}  // namespace

}  // namespace zeb
