// The crystal's unit cell with its orthogonal/fractional matrices, and crystal-symmetry operators read from x,y,z text.
#pragma once

// Usual usage:
//   const XCrystD& d = dxcryst();              // d.FRACTOORTH, d.ORTHTOFRAC (by columns)
//   std::int64_t n = 0; std::array<std::int64_t, 12> op{}, it{};
//   xrsypa("(-X,Y+1/2,-Z)", 1, n, op, it, SYMMDEN);   // n == 1 when stored
//   symmop_at(op, 1, 1, i, k)                  // rotation (i, k); k = 4 the numerator
// The records every area reads and the routines on them; the SYMMetry=
// sub-statement of XRAY that fills the database list is xray/xsympa.hpp.
// Whoever changes the cell or the database list calls crystal_changed();
// what is built on them (the non-bonded image lists) keeps the count it was
// built for and compares it with crystal_change_count().

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

constexpr std::int64_t XRMSYM = 200;  // operators of the database list
constexpr std::int64_t SYMMDEN = 24;  // denominator of the translation numerators

using CellMatrix = std::array<double, 9>;  // 3 x 3 by columns: (i, j) at (i-1) + 3 (j-1)

// Record `dxcryst` (the cell part).
struct XCrystD {
  double MAPRES = 0.0;
  std::array<double, 9> CELL{1, 1, 1, 90, 90, 90, 1, 1, 1};  // a b c alpha beta gamma, then a* b* c*
  CellMatrix ORTHTOFRAC{};  // orthogonal (Angstrom) to fractional
  CellMatrix FRACTOORTH{};  // fractional to orthogonal
  double CELLVOLUME = 1.0;
  XCrystD();
};
XCrystD& dxcryst();

// Record `ixcryst` (the symmetry part): XRMSYM x 3 x 4 and XRMSYM x 3 x 3, first index fastest;
// SYMMPROD(i, j) at (i-1) + XRMSYM (j-1), SYMMINVOP(i) at i-1 (valid after xsymchk).
struct XCrystI {
  std::int64_t NSYMOP = 1;
  std::vector<std::int64_t> SYMMOP = std::vector<std::int64_t>(XRMSYM * 12, 0);
  std::vector<std::int64_t> SYMMROTIT = std::vector<std::int64_t>(XRMSYM * 9, 0);
  std::vector<std::int64_t> SYMMPROD = std::vector<std::int64_t>(XRMSYM * XRMSYM, 0);
  std::vector<std::int64_t> SYMMINVOP = std::vector<std::int64_t>(XRMSYM, 0);
  XCrystI();
};
XCrystI& ixcryst();

// Record `lxcryst` (the part kept so far).
struct XCrystL {
  bool HERMFLAG = true;  // HERMitian: no anomalous signal
};
XCrystL& lxcryst();

// The change count of the cell and the database operator list (0 at start-up).
std::int64_t crystal_change_count();
void crystal_changed();

// Element (s, i, k) of an operator list of capacity cap (s, i, k from 1).
inline std::int64_t& symmop_at(std::span<std::int64_t> a, std::int64_t cap, std::int64_t s, std::int64_t i,
                               std::int64_t k) {
  return a[static_cast<std::size_t>((s - 1) + cap * ((i - 1) + 3 * (k - 1)))];
}

// xrfrac: the matrices, volume and reciprocal lengths (cell[6..8]) of a cell,
// declaring $VOLUME, $XRCELL_n, $XRTR_i_j, $XRINTR_i_j, $ASTAR, $BSTAR, $CSTAR.
void xrfrac(std::array<double, 9>& cell, CellMatrix& xrtr, CellMatrix& xrintr, double& volume);
// The same without the symbols (start values of the record).
void xrfrac_compute(std::array<double, 9>& cell, CellMatrix& xrtr, CellMatrix& xrintr, double& volume);

// xrsypa: parses one operator text and appends it to the list (count grows by
// one) unless it is faulty or the identity; sets ERROR_FLAG on a fault.
void xrsypa(std::string_view text, std::int64_t capacity, std::int64_t& count, std::span<std::int64_t> symmop,
            std::span<std::int64_t> symmrotit, std::int64_t den);
// xsymchk: translations into 0..den-1, determinants, identity first, no
// duplicates, closure with the product table and the inverses; error set on
// any fault (reported through wrndie).  Declares $CENTRIC_SPACEGROUP.
void xsymchk(std::int64_t count, std::int64_t capacity, std::int64_t den, std::span<std::int64_t> symmop,
             bool& error, std::span<std::int64_t> symmprod, std::span<std::int64_t> symminvop);
// xsypri: one line " | SYMMetry=(...)" per operator.
void xsypri(std::int64_t capacity, std::int64_t count, std::span<std::int64_t> symmop, std::int64_t den);
// The x,y,z text of operator s of a list, as the listing writes it.
std::string symmetry_text(std::span<std::int64_t> symmop, std::int64_t capacity, std::int64_t s, std::int64_t den);
// initsym: another list set to P1 through xrsypa.
void initsym(std::span<std::int64_t> symmop, std::span<std::int64_t> symmrotit, std::int64_t capacity,
             std::int64_t& count, std::int64_t den);

// trcoor: (x', y', z') = M (x, y, z) with M by columns; trvec3 the same for a 3-vector.
void trcoor(const CellMatrix& m, double x, double y, double z, double& xp, double& yp, double& zp);
void trvec3(const CellMatrix& m, const double v[3], double out[3]);

}  // namespace zeb
