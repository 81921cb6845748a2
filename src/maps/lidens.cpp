// Density at arbitrary points of a P1 map by trilinear interpolation (LIDens).
#include "maps/lidens.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

// For each axis, lower is the grid index at or below the point, xw[d] the weight of that index and
// xw[d + 3] the weight of the next one. The next index is not wrapped, so lower + 1 can equal n
// and callers must wrap it.
LiCorner licorner(const std::array<double, 3>& frac, const std::array<std::int64_t, 3>& n) {
  LiCorner c;
  for (std::size_t d = 0; d < 3; ++d) {
    const double x = frac[d];
    // Dropping the whole part leaves a value between -1 and 1; adding 2 makes it positive, so the
    // second trunc yields a fraction from 0 up to 1 for negative input too. For -0.25 this gives
    // 1.75, then 0.75, which on 24 points is 18.
    const double u = x - std::trunc(x) + 2.0;
    const double g = (u - std::trunc(u)) * static_cast<double>(n[d]);
    // A NaN or infinite coordinate ends up here as NaN. It has to be caught before the cast below,
    // since converting such a value to an integer is undefined.
    if (!std::isfinite(g)) {
      wrndie(-5, "LICorner", "Fatal Coding Error.");
      die();
    }
    auto i0 = static_cast<std::int64_t>(g);
    double t = g - static_cast<double>(i0);
    // A fraction just below 1 can round to N: that is grid point 0 of the next cell.
    if (i0 >= n[d]) {
      i0 = 0;
      t = 0.0;
    }
    c.lower[d] = i0;
    // The two weights of an axis add up to 1: a position of 21.6 gives lower 21 with weights 0.4
    // and 0.6.
    c.xw[d] = 1.0 - t;
    c.xw[d + 3] = t;
  }
  return c;
}

// The map must hold the whole cell of n[0]*n[1]*n[2] points with a fastest, because the neighbours
// wrap around the cell edges.
double get8plidens(const std::array<std::int64_t, 3>& n, std::span<const float> map, const std::array<double, 3>& frac) {
  const LiCorner c = licorner(frac, n);
  std::array<std::array<std::int64_t, 2>, 3> ix{};
  // Wraps the upper neighbour: with 24 points and lower 23 the pair is 23 and 0.
  for (std::size_t d = 0; d < 3; ++d) ix[d] = {c.lower[d] % n[d], (c.lower[d] + 1) % n[d]};
  double rho = 0.0;
  for (int oc = 0; oc < 2; ++oc)
    for (int ob = 0; ob < 2; ++ob)
      for (int oa = 0; oa < 2; ++oa) {
        // The lower weights of a, b and c sit in slots 0, 1, 2 and the upper ones in 3, 4, 5. At
        // an exact grid point the upper weights are 0, so finite map values give back the value of
        // that point.
        const double w = c.xw[oa ? 3 : 0] * c.xw[ob ? 4 : 1] * c.xw[oc ? 5 : 2];
        const std::int64_t k = ix[0][oa] + n[0] * (ix[1][ob] + n[1] * ix[2][oc]);
        rho += w * static_cast<double>(map[static_cast<std::size_t>(k)]);
      }
  return rho;
}

namespace {

// density below 1 means that no map was named.
struct Settings {
  std::int64_t density = 0;
  std::int64_t nsel = 0;
  std::string to;
  bool fractional = false;
  // Needed because site (0,0,0) is a valid position and cannot stand for "not given".
  bool site_given = false;
  // Held in fractional coordinates, whichever way it was entered.
  std::array<double, 3> site{};
  bool whole = true;  // false once an ATOM selection was refused
};

std::array<double, 3> to_orth(const std::array<double, 3>& f) {
  std::array<double, 3> o{};
  trcoor(dxcryst().FRACTOORTH, f[0], f[1], f[2], o[0], o[1], o[2]);
  return o;
}

// The result line of a site or an atom.
void printlidens(const std::array<double, 3>& frac, bool fractional, double rho) {
  std::string line = " LIDens: Density at site";
  // frac is fractional in both cases; the flag only chooses whether it is printed as it is or
  // turned back to orthogonal coordinates.
  if (fractional) {
    for (double v : frac) line += " " + ff::F(v, 8, 5);
  } else {
    for (double v : to_orth(frac)) line += " " + ff::F(v, 8, 2);
  }
  wrout(line + " = " + ff::G(rho, 12, 6));
}

void show(const Settings& s) {
  const XObjects& o = xobjects();
  const std::string rule(50, '-');
  wrout(" -----------lidens-parameters-" + rule);
  echoobj(s.density, o.RHOOBJNAME.vec(), "density=");
  wrout(" Number of atoms selected: " + ff::I(s.nsel, 6));
  wrout(" to=" + (s.to.empty() ? std::string("<undefined>") : s.to));
  wrout(std::string(" fractional=") + (s.fractional ? "true" : "false"));
  if (s.site_given) {
    std::string line = " LIDens: Density at site";
    if (s.fractional) {
      for (double v : s.site) line += " " + ff::F(v, 8, 5);
    } else {
      for (double v : to_orth(s.site)) line += " " + ff::F(v, 8, 2);
    }
    wrout(line);
  }
  wrout(" -----------------------------" + rule);
}

void lidenspa(Settings& s, std::span<std::int64_t> flags) {
  const XObjects& o = xobjects();
  parse_block("LIDens>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-lidens");
    } else if (k == "DENS") {
      getiobj(s.density, o.NRHOOBJ, o.RHOOBJNAME.vec(), "", "density=", "real", "LIDens");
    } else if (k == "ATOM") {
      read_atom_selection("LIDens", flags, s.nsel).note(s.whole);
    } else if (rdr().CURRENT_WORD == "TO") {
      nextass("to=");
      // nextass has moved on to the next word, so CURRENT_WORD is now the name given after to= and
      // no longer TO.
      s.to = rdr().CURRENT_WORD;
    } else if (k == "FRAC") {
      nextlo("fractional=", s.fractional);
    } else if (k == "SITE") {
      std::array<double, 3> v{};
      nextf("site(x)=", v[0]);
      nextf("site(y)=", v[1]);
      nextf("site(z)=", v[2]);
      // The conversion uses the fractional setting in force when the SITE row is read, so
      // fractional=true has to come before site=. Given afterwards, it changes only the printing.
      // A second SITE row replaces the first.
      if (!s.fractional) trcoor(dxcryst().ORTHTOFRAC, v[0], v[1], v[2], v[0], v[1], v[2]);
      s.site = v;
      s.site_given = true;
    } else if (word_is("?")) {
      show(s);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

void lidens(std::span<std::int64_t> scratch) {
  Settings s;
  std::fill(scratch.begin(), scratch.end(), 0);
  lidenspa(s, scratch);
  if (!s.whole) return selection_refused("LIDens", "nothing computed");
  const XObjects& o = xobjects();
  const XCrystI& x = ixcryst();
  if (s.density < 1) return wrndie(0, "LIDens", "Density object not specified.");
  const RhoParts& map = o.RHOOBJPTR(s.density);
  if (!map.re.allocated()) {
    const std::string name = o.RHOOBJNAME(s.density).empty() ? " " : o.RHOOBJNAME(s.density);
    wrout(" %LIDens-ERR: Real space object \"" + name + "\" not defined.");
    return wrndie(0, "LIDens", "object undefined.");
  }
  // Interpolated atom values need a named atom property to go to; a SITE alone does not.
  if (s.nsel > 0 && s.to.empty()) return wrndie(-5, "LIDens", "atom object missing.");
  if (x.NSYMOP != 1) return wrndie(0, "LIDens", "This module can only be used in P1.");
  // get8plidens indexes up to NA*NB*NC - 1 and wraps by whole cells, so a map with any other
  // number of points stops the run before it is read.
  if (x.NA * x.NB * x.NC != x.NRHO) {
    wrndie(-5, "LIDens", "Fatal Coding Error.");
    die();
  }
  if (!cell_usable("LIDens")) return;
  const std::array<std::int64_t, 3> n{x.NA, x.NB, x.NC};
  const std::span<const float> rho = std::as_const(map.re).span();
  const bool loud = timer().MESSAGE_LEVEL >= 10;
  if (s.nsel > 0) {
    const Coord& c = coord();
    const std::int64_t natom = mtf().NATOM;
    std::vector<double> values(static_cast<std::size_t>(natom), 0.0);
    // Only the atoms interpolated are written; all others keep their value.
    std::vector<std::int64_t> done(static_cast<std::size_t>(natom), 0);
    std::int64_t unknown = 0;
    for (std::int64_t i = 1; i <= natom; ++i) {
      // The selection left 1 in scratch for each chosen atom; the flags are indexed from 0, the
      // atoms from 1.
      if (scratch[static_cast<std::size_t>(i - 1)] != 1) continue;
      // An atom without known coordinates is counted and passed over. Its done entry stays 0, so
      // it is not marked as interpolated.
      if (!initia(i, c.X, c.Y, c.Z)) {
        ++unknown;
        continue;
      }
      std::array<double, 3> f{};
      trcoor(dxcryst().ORTHTOFRAC, c.X(i), c.Y(i), c.Z(i), f[0], f[1], f[2]);
      const double v = get8plidens(n, rho, f);
      values[static_cast<std::size_t>(i - 1)] = v;
      done[static_cast<std::size_t>(i - 1)] = 1;
      if (loud) printlidens(f, s.fractional, v);
    }
    if (unknown > 0)
      wrout(" %LIDens-WRN: " + std::to_string(unknown) + " selected atom(s) with unknown coordinates left out.");
    // The values go out through a hook that may be unset; in that case nothing is stored. done
    // goes along to tell interpolated atoms from the zeros that merely fill values.
    if (atom_property_hooks().cpatpr_selected) atom_property_hooks().cpatpr_selected(s.to, values, done);
  }
  // Independent of the atom branch, so one statement can do both. RESULT is declared only when a
  // site was given.
  if (s.site_given) {
    const double v = get8plidens(n, rho, s.site);
    declar_real("RESULT", v);
    if (timer().MESSAGE_LEVEL >= 5) printlidens(s.site, s.fractional, v);
  }
}

namespace {
const XrayRowRegistrar lidens_row("LIDE", [](std::span<std::int64_t> scratch) { lidens(scratch); });
}  // namespace

}  // namespace zeb
