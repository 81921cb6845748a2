// Masks on the map grid from atoms or a fractional box: remapping keys, the MASK statement, volumes and shells.
#pragma once

// Usual usage (scripts): XRAY ... MASK TO=M SELEction=( segid A ) MODE=VDW
// AVERaging-mode=TRUE END ... END.  Code that unfolds a mask value:
//   std::int64_t op = 1, ta = 0, tb = 0, tc = 0;
//   mska2m(value, op, ta, tb, tc, XRMSYM);    // inside point: its copy's operator and shifts
//   float key = 0.0f;
//   mskm2a(op, ta, tb, tc, key, XRMSYM);      // and back
// A mask value > 0 is outside (1, or the shell number); 0 and -1 are inside
// without a key; below -1 a key -(100000 (ta+4) + 10000 (tb+4) + 1000 (tc+4) + op + 1):
// the point is S x + t/24 + (ta, tb, tc) of a point x of the frame the mask
// was built in.  The computations take the database as a MaskGrid and
// write one real-space object's parts (brick order, a fastest).

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "geometry/xsymm.hpp"

namespace zeb {

inline constexpr std::int64_t MASK_NO_KEY = -9999;  // work-array entry of a point without a key

// mskm2a: the key of operator op (1..mxsym) and shifts (-4..4 each).
void mskm2a(std::int64_t op, std::int64_t ta, std::int64_t tb, std::int64_t tc, float& value, std::int64_t mxsym);
// mska2m: the operator and shifts of a mask value (0 and -1: the identity);
// after a report the outputs keep the values described for it.
void mska2m(float value, std::int64_t& op, std::int64_t& ta, std::int64_t& tb, std::int64_t& tc,
            std::int64_t mxsym);

// What the mask computations read of the crystallographic database.
struct MaskGrid {
  std::array<std::int64_t, 3> n{};       // NA, NB, NC
  std::array<std::int64_t, 6> brick{};   // ASUBRICK: lower a b c, upper a b c
  std::span<const std::int64_t> rhomask;  // per brick point: 0 outside the unit, else its site order
  std::int64_t nsym = 1;
  std::span<const std::int64_t> symmop;    // XRMSYM x 3 x 4, translations 0..23 over SYMMDEN
  std::span<const std::int64_t> symmprod;  // XRMSYM x XRMSYM: (j, k) = operator j after k
  CellMatrix frac{}, orth{};               // orthogonal -> fractional, fractional -> orthogonal
  std::array<double, 3> rstar{};           // a*, b*, c*
  bool hermitian = true;
};
// The database's grid, brick, RHOMASK, operators and cell.
MaskGrid mask_grid_of_database();

struct MaskSettings {
  double outside = 1.0, inside = 0.0;
  double shrink = 0.0;         // shrink radius, A (no shrink at 1e-10 or below)
  std::int64_t shells = 1;     // PARTitions
  double thickness = 1.0;      // shell thickness, A
  bool averaging = false;      // inside points carry the keys of their copies
};

// The operator and shifts each atom was placed with (averaging mode), one entry per atom.
struct MaskAtomKeys {
  std::span<std::int64_t> op, ta, tb, tc;
};

// xmaskx: the mask of spheres of radius r around the atoms (orthogonal x, y,
// z in, grid coordinates of each atom's image in the brick out) and all
// their symmetry copies, with shells, shrink and keys; re (and im when not
// Hermitian) written at the points of the unit.  fin and fout: the fractions
// of the cell inside and outside.  The atoms lie within GRID_AXIS_LIMIT grid
// steps of the origin (the statement refuses others).  False, nothing
// written, after refuse_asu_misfit when a grid point it needs has no image
// in the unit.
[[nodiscard]] bool xmaskx(const MaskGrid& g, std::span<float> re, std::span<float> im, std::span<double> x,
                          std::span<double> y, std::span<double> z, std::span<const double> radius,
                          const MaskSettings& s, const MaskAtomKeys& keys, double& fin, double& fout);

// xfbox: the mask of the symmetry images of the grid points of a fractional
// box (lo, hi: x, y, z limits), inside 0 (or the key), outside 1.
void xfbox(const MaskGrid& g, const std::array<double, 3>& lo, const std::array<double, 3>& hi, std::span<float> re,
           std::span<float> im, bool averaging, double& fin, double& fout);

// xmaskvol: the class volumes of a shell mask (classes 0..shells as
// percentages in v, shells + 1 entries), the shell report, fin and fout.
void xmaskvol(const MaskGrid& g, std::span<const float> mask, double radius, double shrink, double thickness,
              std::int64_t shells, std::span<double> v, const std::string& name, double& fin, double& fout);

// The MASK sub-statement of XRAY (after the keyword).
void xmask();

}  // namespace zeb
