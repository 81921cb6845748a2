// The crystal's unit cell with its orthogonal/fractional matrices, and crystal-symmetry operators read from x,y,z text.
#pragma once

// Usual usage:
//   const XCrystD& d = dxcryst();              // d.FRACTOORTH, d.ORTHTOFRAC (by columns)
//   std::int64_t n = 0; std::array<std::int64_t, 12> op{}, it{};
//   xrsypa("(-X,Y+1/2,-Z)", 1, n, op, it, SYMMDEN);   // n == 1 when stored
//   symmop_at(op, 1, 1, i, k)                  // rotation (i, k); k = 4 the numerator
//   if (!cell_usable("COOR")) return;        // before any use of the cell
// The records every area reads and the routines on them; the SYMMetry=
// sub-statement of XRAY that fills the database list is xray/database/xsympa.hpp.
// Whoever changes the cell or the database list calls crystal_changed();
// what is built on them (the non-bonded image lists) keeps the count it was
// built for and compares it with crystal_change_count().

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t XRMSYM = 200;  // operators of the database list
constexpr std::int64_t SYMMDEN = 24;  // denominator of the translation numerators

using CellMatrix = std::array<double, 9>;  // 3 x 3 by columns: (i, j) at (i-1) + 3 (j-1)

// Records `dxcryst`, `ixcryst` and `lxcryst`: the crystallographic database
// (cell, symmetry, map grid, reflection set, bins and the lazy-recomputation
// flags).  The object tables and the asymmetric-unit expression are in
// xray/database/xobjects.hpp.  The start values are those of the reset (xreres).

constexpr std::int64_t BINSHELL_MAX = 999;  // bins at most (BINSHELL holds 0..999)

// Record `dxcryst`.
struct XCrystD {
  double MAPRES = 0.0;  // MAPResolution in Angstrom, 0 = not set
  std::array<double, 9> CELL{1, 1, 1, 90, 90, 90, 1, 1, 1};  // a b c alpha beta gamma, then a* b* c*
  CellMatrix ORTHTOFRAC{};  // orthogonal (Angstrom) to fractional
  CellMatrix FRACTOORTH{};  // fractional to orthogonal
  double CELLVOLUME = 1.0;
  // The cell passes cell_fault: set with the matrices (set_cell_matrices);
  // every user of the cell asks cell_usable().
  bool CELL_VALID = true;
  double BINRESLOW = 0.0, BINRESHIGH = 0.0;  // BINResolution limits as 1/d, 0 = not set
  std::array<double, BINSHELL_MAX + 1> BINSHELL{};  // bin boundaries as squared reciprocal radii
  XCrystD();
};
XCrystD& dxcryst();

// Record `ixcryst`.  Operator lists are XRMSYM x 3 x 4 and XRMSYM x 3 x 3,
// first index fastest; SYMMPROD(i, j) at (i-1) + XRMSYM (j-1), SYMMINVOP(i)
// at i-1 (valid after xsymchk).  Heap columns have REFLCAP elements.
struct XCrystI {
  std::int64_t NA = 0, NB = 0, NC = 0;  // map grid, 0 until first chosen
  std::array<std::int64_t, 3> SUBLATTICE{}, SUBFACTOR{};
  std::array<std::int64_t, 6> ASUBRICK{};  // lower a b c, upper a b c (inclusive)
  std::int64_t NRHO = 0;                   // points of the brick, 0 = no brick
  HeapArray<std::int64_t> RHOMASK;         // NRHO entries: 0 outside the map asymmetric unit
  std::int64_t NASU = 0;                   // nonzero RHOMASK entries
  std::int64_t ASULEN = 0, ASUDEPTH = 0;   // stored asymmetric-unit expression (0 = P1 maps)
  std::int64_t NRHOIM = 0;                 // values of every imaginary map part: NRHO, or 1 when HERMitian
  HeapArray<std::int64_t> REFLMULT, REFLTYPE;  // multiplicity and centric type of each reflection
  std::int64_t REFLCAP = 0, NREFL = 0;     // capacity and count of the reflection set
  std::array<HeapArray<std::int64_t>, 3> HKLPTR;  // the columns h, k, l
  std::int64_t NSYMOP = 1;
  std::vector<std::int64_t> SYMMOP = std::vector<std::int64_t>(XRMSYM * 12, 0);
  std::int64_t MBINS = 8;  // resolution bins, 1..999
  std::vector<std::int64_t> SYMMROTIT = std::vector<std::int64_t>(XRMSYM * 9, 0);
  std::vector<std::int64_t> SYMMPROD = std::vector<std::int64_t>(XRMSYM * XRMSYM, 0);
  std::vector<std::int64_t> SYMMINVOP = std::vector<std::int64_t>(XRMSYM, 0);
  std::int64_t BINMODE = 1;  // equal-volume shells
  // NREFL, NSYMOP and ASULEN before the last EXPAnd (meaningful while UNEXPOK).
  std::int64_t SAVEDNREFL = 0, SAVEDNSYMOP = 0, SAVEDASULEN = 0;
  XCrystI();
};
XCrystI& ixcryst();

// Record `lxcryst`.
struct XCrystL {
  bool ASUSTALE = true;    // map grid and RHOMASK to be defined before the next map operation
  bool REDUCEPEND = true;  // reflections to be reduced to the asymmetric unit before use
  bool FFTMETHOD = true;   // METHod: FFT (true) or DIREct
  bool LOOKUPFLAG = true;  // LOOKup=
  bool HERMFLAG = true;    // HERMitian: Friedel mates merged (ANOMalous is its negation)
  bool UNEXPOK = false;    // EXPAnd done and nothing intervened (UNEXpand, FMAP)
  bool QUICKUNEX = false;  // the counts saved by EXPAnd may be restored
};
XCrystL& lxcryst();

// The change count of the cell and the database operator list (0 at start-up).
std::int64_t crystal_change_count();
void crystal_changed();
// The one rule on the six constants a b c alpha beta gamma of a unit cell,
// the crystal's or one read from a map or mask file: edges positive and
// finite, angles strictly between 0 and 180 degrees that close a
// parallelepiped, a volume and matrices that are finite and not zero.
// Returns what is wrong ("" for a cell), a sentence that starts with
// "the unit cell".
std::string cell_fault(std::span<const double> cell);
// The part of the rule on constant k (0..5) alone: what no value of the
// other constants can mend ("" when v may belong to a cell).
std::string cell_constant_fault(std::size_t k, double v);
// The matrices, volume and validity of the database's cell after CELL
// changed (xrfrac declares the cell's $symbols).
void set_cell_matrices();
// True when the database's cell is one by cell_fault; otherwise the refusal
// of the one who needs it, wrndie level -5 from `routine` saying what is
// wrong, and false: the caller then does nothing.
[[nodiscard]] bool cell_usable(std::string_view routine);

// Element (s, i, k) of an operator list of capacity cap (s, i, k from 1).
inline std::int64_t& symmop_at(std::span<std::int64_t> a, std::int64_t cap, std::int64_t s, std::int64_t i,
                               std::int64_t k) {
  return a[static_cast<std::size_t>((s - 1) + cap * ((i - 1) + 3 * (k - 1)))];
}

// xrfrac: the matrices, volume and reciprocal lengths (cell[6..8]) of a cell,
// declaring $VOLUME, $XRCELL_n, $XRTR_i_j, $XRINTR_i_j, $ASTAR, $BSTAR, $CSTAR.
// A crystal operator in integers: R (r[i][j] = R(i, j)) and the translation
// numerators over SYMMDEN.
struct IntSymOp {
  std::array<std::array<std::int64_t, 3>, 3> r{};
  std::array<std::int64_t, 3> t{};
};
// The first nsym operators of a list of capacity XRMSYM; the identity alone
// for nsym below 1.
std::vector<IntSymOp> int_sym_ops(std::span<const std::int64_t> symmop, std::int64_t nsym);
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
// initsym: another list set to P1 (the identity with its transposed
// inverse) through xrsypa.
void initsym(std::span<std::int64_t> symmop, std::span<std::int64_t> symmrotit, std::int64_t capacity,
             std::int64_t& count, std::int64_t den);

// xsymcel: true when no rotation of the list changes the length of a test
// vector in the cell of `fractoorth` (by 1e-4 of it); otherwise the
// refusal (wrndie level -5 "XSYMCEL") and false.
[[nodiscard]] bool xsymcel(const CellMatrix& fractoorth, std::int64_t count, std::int64_t capacity, std::span<std::int64_t> symmop);

// trcoor: (x', y', z') = M (x, y, z) with M by columns; trvec3 the same for a 3-vector.
void trcoor(const CellMatrix& m, double x, double y, double z, double& xp, double& yp, double& zp);
void trvec3(const CellMatrix& m, const double v[3], double out[3]);

}  // namespace zeb
