// The map grid and the map asymmetric unit: the ASYMmetric sub-statement, the brick and RHOMASK.
#pragma once

// Usual usage:
//   xasymm();                       // XRAY ASYMmetric=( ... ) (the row handler)
//   xray_map_prepare();             // before map work: xasudef when ASUSTALE
//   const XCrystI& x = ixcryst();   // x.ASUBRICK, x.NRHO, x.RHOMASK, x.NASU
// Brick point (a, b, c) is entry (a - la) + na (b - lb) + na nb (c - lc) of
// RHOMASK and of every map; entry k >= 1: the point is in the unit and k
// operators fix it (its site-symmetry order).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "services/heap_array.hpp"

namespace zeb {

// What one grid choice reads beside the FFT settings.
struct MapGridInput {
  double mapres = 0.0;
  std::array<double, 3> edges{};             // a, b, c in Angstrom
  std::span<const std::int64_t> symmop;      // capacity XRMSYM
  std::int64_t nsym = 1, den = 24;
  bool hermitian = true;
};
struct MapGrid {
  std::array<std::int64_t, 3> n{}, sub{}, factor{1, 1, 1};
  std::int64_t parts() const { return factor[0] * factor[1] * factor[2]; }
};

// xprime2: n raised to the first value >= n divisible by f and p whose
// quotient n / p has no prime factor above prime (prime >= 2).
void xprime2(std::int64_t& n, std::int64_t f, std::int64_t p, std::int64_t prime);
// xfgrid2: one choice for the current MEMOry; false when the settings are refused.
[[nodiscard]] bool xfgrid2(const MapGridInput& in, MapGrid& g);
// xmapgrd: the AUTOmemory loop around xfgrid2, the grid line, $NA $NB $NC and
// the extreme-factorization warning.
[[nodiscard]] bool xmapgrd(const MapGridInput& in, MapGrid& g);

// xasymm: the ASYMmetric sub-statement (after the keyword).
void xasymm();
// xasudef: grid, brick, RHOMASK and NASU of the database; false (ASUSTALE
// left set) when it failed.
[[nodiscard]] bool xasudef();
// The unit of the first nsym operators of the database list and the first
// asulen items of the stored definition on the grid in force, into the
// caller's storage (FMAP's unit of the group held before EXPAnd), with the
// brick lines of xasudef; false after a refusal or before any grid.
[[nodiscard]] bool xasudef_private(std::int64_t nsym, std::int64_t asulen, std::array<std::int64_t, 6>& brick,
                     HeapArray<std::int64_t>& mask, std::int64_t& nasu);

// One row of the evaluation table: L <= min(R1..Rn), forms (constant, ca, cb, cc).
struct AsuRow {
  std::int64_t nforms = 0;                 // 2..5: L and n right sides
  std::array<std::array<double, 4>, 5> form{};
};
// xasueva: the first asulen items of the stored definition turned into bounds (lower a b c, upper a b c) and rows; false on error.
[[nodiscard]] bool xasueva(std::int64_t na, std::int64_t nb, std::int64_t nc, std::int64_t asulen, std::array<std::int64_t, 6>& bounds,
             std::array<AsuRow, 6>& rows, std::int64_t& nrows);
// xasummm: entries of the brick failing a row set to 0.
void xasummm(const std::array<std::int64_t, 6>& brick, std::span<const AsuRow> rows, std::span<std::int64_t> mask);
// xasuchk: folding into one period, the site-symmetry counts and the tiling
// check; returns NASU.
std::int64_t xasuchk(std::int64_t na, std::int64_t nb, std::int64_t nc, const std::array<std::int64_t, 6>& brick,
                     std::span<std::int64_t> mask, std::int64_t nsym, std::span<const std::int64_t> symmop,
                     std::int64_t den);

// The refusal of a statement that met grid point p without an image in the
// map asymmetric unit: the unit (ASYMmetric) or the grid does not fit the
// symmetry operators (xasuchk has said so).  wrndie level -5 from routine,
// once for the statement.
void refuse_asu_misfit(std::string_view routine, const std::array<std::int64_t, 3>& p);

}  // namespace zeb
