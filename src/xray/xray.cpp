#include "xray/xray.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "selection/selsym.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "xray/xfft.hpp"
#include "xray/xsympa.hpp"

namespace zeb {

namespace {

// A cell constant: read; when it changed the matrices follow and the change
// count tells whatever was built on the old cell (the image lists).
void cell_constant(const char* prompt, std::size_t k) {
  XCrystD& d = dxcryst();
  const double old = d.CELL[k];
  nextf(prompt, d.CELL[k]);
  if (d.CELL[k] == old) return;
  xrfrac(d.CELL, d.ORTHTOFRAC, d.FRACTOORTH, d.CELLVOLUME);
  crystal_changed();
}

// The XRAY keywords handled so far; false for any other word.
bool keyword() {
  const Reader& r = rdr();
  const std::string k = word_key(4);
  if (k == "HELP") zebhelp("zeb-xray");
  else if (r.CURRENT_WORD == "?") xrquer();
  else if (k == "A   ") cell_constant("A=", 0);
  else if (k == "B   ") cell_constant("B=", 1);
  else if (k == "C   ") cell_constant("C=", 2);
  else if (k == "ALPH") cell_constant("ALPHa=", 3);
  else if (k == "BETA") cell_constant("BETA=", 4);
  else if (k == "GAMM") cell_constant("GAMMa=", 5);
  else if (k == "SYMM") xsympa();
  else return false;
  return true;
}

}  // namespace

void xrefi2() { parse_block("XRAY>", keyword); }

void xray() { xrefi2(); }

void xrquer() {
  const XCrystD& d = dxcryst();
  auto F = [](double v) { return ff::F(v, 6, 2); };
  wrout(std::string(" ---------------------------") + "diffraction-data-----------------------------------");
  wrout(" | a=" + F(d.CELL[0]) + ", b=" + F(d.CELL[1]) + ", c=" + F(d.CELL[2]) + ", alpha=" + F(d.CELL[3]) +
        ", beta=" + F(d.CELL[4]) + ", gamma=" + F(d.CELL[5]));
  wrout(lxcryst().HERMFLAG ? " | ANOMalous=FALSe" : " | ANOMalous=TRUE");
  // No reflection set exists yet: no reflections, no range, no indices.
  wrout(" | Number or unique reflections read=" + ff::I(0, 6));
  wrout(" | resolution range covered by these reflections: " + ff::F(0.0, 10, 2) + " to " + ff::F(0.0, 10, 2));
  wrout(" | Hmax=" + ff::I(0, 5) + " Kmax=" + ff::I(0, 5) + " Lmax=" + ff::I(0, 5) + " Hmin=" + ff::I(0, 5) +
        " Kmin=" + ff::I(0, 5) + " Lmin=" + ff::I(0, 5));
  wrout(" ---------------------------" + std::string(51, '-'));
}

void xreres() {
  XCrystD& d = dxcryst();
  d.CELL = {1, 1, 1, 90, 90, 90, 1, 1, 1};
  d.MAPRES = 0.0;
  xrfrac(d.CELL, d.ORTHTOFRAC, d.FRACTOORTH, d.CELLVOLUME);
  lxcryst().HERMFLAG = true;
  xsymres();
  xfftin();
}

namespace {

const StatementRegistrar xray_stmt("XRAY", xray);
const RoutineRegistrar xreres_reg("xreres", xreres);

// The selections by cell and operators (FBOX, SFBOX, SAROund) see the
// crystal (the strict NCS operators come from the NCS module).  Their
// matrices are row-major.
const bool selection_registered = [] {
  SelectionCrystal& s = selection_crystal();
  s.cell = [](Mat3& frac, Mat3& orth) {
    const XCrystD& d = dxcryst();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        frac[static_cast<std::size_t>(3 * i + j)] = d.ORTHTOFRAC[static_cast<std::size_t>(i + 3 * j)];
        orth[static_cast<std::size_t>(3 * i + j)] = d.FRACTOORTH[static_cast<std::size_t>(i + 3 * j)];
      }
  };
  s.nsymop = [] { return ixcryst().NSYMOP; };
  s.symop = [](std::int64_t op, Mat3& rot, Vec3& trans24) {
    XCrystI& x = ixcryst();
    std::span<std::int64_t> a(x.SYMMOP);
    for (int i = 1; i <= 3; ++i) {
      for (int k = 1; k <= 3; ++k)
        rot[static_cast<std::size_t>(3 * (i - 1) + (k - 1))] = static_cast<double>(symmop_at(a, XRMSYM, op, i, k));
      trans24[static_cast<std::size_t>(i - 1)] = static_cast<double>(symmop_at(a, XRMSYM, op, i, 4));
    }
  };
  return true;
}();

}  // namespace
}  // namespace zeb
