// Radius-of-gyration restraint: the COLLapse statement and the COLL energy term E = k (Rg - t)^2 over a selection.
#include "nmr/conformation/collapse_rgyr.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/array.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Drives a selected set of atoms towards a target radius of gyration. The statement keeps the
// force constant, the target and the selected atom numbers in one process-wide store, and the
// energy term passes them to a kernel that works on plain arguments. The kernel first finds the
// unweighted centre, then the spread around it, and last adds the gradient. Atom numbers beyond
// the current coordinates are skipped in all three passes and reported once per selection.
void help() {
  static constexpr const char* kLines[8] = {
      "COLLapse <collapse-statement> END ",
      "<COLLapse-statement>:== ",
      "   FORCe <real> | sets the force constant (default 1.0)",
      "   TARGet <real> | sets the target radius of gyration",
      "      | (default 1.0)",
      "   SELEction <sel> | selects the atoms which are to be",
      "      | used to determine Rgyr and which get the forces",
      "      | (default: no atoms selected) ",
  };
  for (const char* l : kLines) put_line(units().DISPLAY_UNIT, std::string(8, ' ') + l);
}

}  // namespace

CollapseStore& collapse_store() {
  static CollapseStore s;
  return s;
}

void collapseinit() {
  CollapseStore& s = collapse_store();
  s.COLL_FORCE = 1.0;
  s.COLL_TARGET = 1.0;
  s.COLL_NSELECTED = 0;
  s.COLL_LIST.reset();
  s.COLL_WARNED = false;
}

// One array serves twice: read_atom_selection fills it with a flag per atom, then makind turns it
// in place into the list of selected atom numbers, of which the first COLL_NSELECTED count.
void readcollapse2(std::span<std::int64_t> flags) {
  CollapseStore& s = collapse_store();
  std::int64_t count = 0;
  if (!read_atom_selection("COLLAPSE", flags, count)) return;
  makind(flags);
  s.COLL_NSELECTED = std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(flags.size()));
  // A new selection may warn again about atoms left out.
  s.COLL_WARNED = false;
}

void readcollapse() {
  CollapseStore& s = collapse_store();
  parse_block("COLLAPSE>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      help();
    } else if (key == "FORC") {
      nextf("force constant =", s.COLL_FORCE);
    } else if (key == "TARG") {
      nextf("target radius of gyration", s.COLL_TARGET);
    } else if (key == "SELE") {
      // The list follows the atoms as they are now: one flag per atom for the selection.
      const std::int64_t natom = std::max<std::int64_t>(mtf().NATOM, 0);
      // The array is replaced only when the number of atoms has changed; otherwise the new
      // selection reuses it.
      if (!s.COLL_LIST.allocated() || s.COLL_LIST.size() != natom) {
        s.COLL_LIST.reset();
        s.COLL_LIST = HeapArray<std::int64_t>(natom);
      }
      readcollapse2(s.COLL_LIST.span());
    } else {
      return false;
    }
    return true;
  });
}

double ecollapse2(double k, double t, std::span<const std::int64_t> list, const Positions& r, const Gradient& g,
                  double& rg, std::int64_t& skipped) {
  rg = 0.0;
  const auto natom = static_cast<std::int64_t>(r.x.size());
  auto usable = [&](std::int64_t a) { return a >= 1 && a <= natom; };
  double n = 0.0, cx = 0.0, cy = 0.0, cz = 0.0;
  for (std::int64_t a : list) {
    if (!usable(a)) {
      ++skipped;
      continue;
    }
    const auto i = static_cast<std::size_t>(a - 1);
    n += 1.0, cx += r.x[i], cy += r.y[i], cz += r.z[i];
  }
  // Nothing usable was selected; leaving here avoids the division by zero below.
  if (n == 0.0) return 0.0;
  cx /= n, cy /= n, cz /= n;
  double S = 0.0;
  for (std::int64_t a : list) {
    if (!usable(a)) continue;
    const auto i = static_cast<std::size_t>(a - 1);
    const double dx = r.x[i] - cx, dy = r.y[i] - cy, dz = r.z[i] - cz;
    S += dx * dx + dy * dy + dz * dz;
  }
  // Two atoms 2 apart have their centre midway, so S = 2, n = 2 and Rg = 1. With k = 1 and t = 0.5
  // the energy is 0.25.
  rg = std::sqrt(S) / std::sqrt(n);
  const double e = k * (rg - t) * (rg - t);
  // All atoms at one point: Rg = 0 has no direction to move them in.
  if (S == 0.0) return e;
  // The divisor equals n * Rg. In the example above f is 2 * 0.5 / 2 = 0.5, and each atom, 1 from
  // the centre, gets a gradient of size 0.5. The centre's own movement needs no term because the
  // offsets from it sum to zero.
  const double f = 2.0 * k * (rg - t) / (std::sqrt(n) * std::sqrt(S));
  if (!std::isfinite(e) || !std::isfinite(f)) return e;  // nothing undefined reaches the gradient
  for (std::int64_t a : list) {
    if (!usable(a)) continue;
    const auto i = static_cast<std::size_t>(a - 1);
    g.dx[i] += (r.x[i] - cx) * f, g.dy[i] += (r.y[i] - cy) * f, g.dz[i] += (r.z[i] - cz) * f;
  }
  return e;
}

void ecollapse(double& e) {
  CollapseStore& s = collapse_store();
  e = 0.0;
  // Keeps the span inside the allocated list, also when that list is empty.
  const std::int64_t n = std::min(s.COLL_NSELECTED, s.COLL_LIST.size());
  if (n < 1) return;
  const AtomFrame f = main_atom_frame();
  const std::span<const std::int64_t> list(s.COLL_LIST.data(), static_cast<std::size_t>(n));
  double rg = 0.0;
  std::int64_t skipped = 0;
  const double energy = ecollapse2(s.COLL_FORCE, s.COLL_TARGET, list, f.r, f.g, rg, skipped);
  // The term is evaluated at every energy call, so the flag limits the message to one per
  // selection.
  if (skipped > 0 && !s.COLL_WARNED) {
    s.COLL_WARNED = true;
    wrout(" %COLLAPSE-warning: " + ff::I(skipped, 0) + " selected atom" + (skipped == 1 ? "" : "s") +
          " beyond the current atoms (NATOM=" + ff::I(mtf().NATOM, 0) + ") left out of Rgyr");
  }
  // The kernel adds no gradient when the energy is not finite, so leaving e at 0 keeps energy and
  // gradient consistent.
  if (!std::isfinite(energy)) {
    LeftOut lo;
    lo.note(1);
    lo.report("ECOLLAPSE");
    return;
  }
  e = energy;
}

namespace {

// The initialiser runs at program start and exists for its side effect, putting the term into its
// slot; the value itself carries no information.
const bool registered = [] {
  register_global_term(slot::COLL, [](double& e) { ecollapse(e); });
  return true;
}();

const StatementRegistrar coll_stmt("COLL", [] { readcollapse(); });
const RoutineRegistrar collapseinit_routine("collapseinit", [] { collapseinit(); });

}  // namespace

}  // namespace zeb
