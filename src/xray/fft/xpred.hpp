// The PREDict sub-statement of XRAY: structure factors, target derivative, FF2 and model density of an atom selection.
#pragma once

// Usual usage (scripts):
//   xray predict mode=reciprocal to=fpart atom=( segid A ) selection=( d >= 3 ) end end
//   xray predict mode=dtarget ( fcalc ) to=dfc atom=( all ) end end
//   xray predict mode=ff2 to=ff2 atom=( all ) end end
// MODE=REAL (density on the map grid) needs the map asymmetric unit and is
// refused until it exists.

#include <array>
#include <complex>
#include <cstdint>
#include <span>

namespace zeb {

struct ScatCoef;

// The statement (after the word PREDict).
void xpred();

// xrff2: per reflection NSYM x NNCS x the sum over classes of w f^2 (first
// group, positions 1..r) or w (f^2 + f''^2) (anomalous group, r+1..n), w the
// summed weight x occupancy of the class; B does not enter.
void xrff2(const ScatCoef& sc, std::int64_t nclass, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
           std::span<const std::int64_t> l, std::int64_t nsym, std::int64_t nncs, std::span<double> out,
           std::int64_t r, std::int64_t n, std::span<const std::int64_t> classes, std::span<const double> weights,
           std::span<const double> q, const std::array<double, 9>& o2f, std::span<const std::int64_t> list);

// ---- Model density on the map grid ----

// The map grid and its asymmetric unit: na x nb x nc points per cell, the
// brick lo..hi (inclusive) with a fastest, and RHOMASK over the brick
// (above 0: a point of the asymmetric unit, its value the order of the
// point's site symmetry).
struct MapBrick {
  std::array<std::int64_t, 3> n{}, lo{}, hi{};
  std::span<const std::int64_t> mask;
  std::int64_t points() const { return (hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1); }
};

// What xpredx reads: positions 1..n of the list with their classes, per atom
// (atom i at i-1) b, q and the special-position weight; operators as in
// ixcryst().SYMMOP (capacity XRMSYM, translations over 24); the cell's
// a*, b*, c* (cell[6..8]) and matrices.
struct PredModel {
  std::span<const std::int64_t> list, classes;
  std::span<const double> b, q, weight;
  const ScatCoef* scat = nullptr;
  std::span<const std::int64_t> symmop;
  std::int64_t nsym = 1;
  std::array<double, 9> cell{};
  std::array<double, 9> o2f{}, f2o{};
  bool lookup = true;
  double elimit = 7.0;
};

// xrhoin: the real part over the brick set to 0 (and the imaginary part too
// when not hermitian).
void xrhoin(std::span<float> re, std::span<float> im, bool hermitian);

// xpredx: the density of the listed atoms at x, y, z (Angstrom; overwritten
// with their grid positions in the asymmetric unit) added to `map` over the
// brick: every symmetry copy folded onto the asymmetric unit, what lands on
// a point of site-symmetry order m counted m times.  False after a
// refusal: B below 1e-10 (nothing written), an atom beyond the grid's reach
// or one of its grid points without an image in the asymmetric unit (the
// map may then hold part of the density).  ncs_op: the strict-NCS operator
// whose copy x, y, z are, named by the refusal of a copy beyond reach.
[[nodiscard]] bool xpredx(const MapBrick& grid, std::span<float> map, const PredModel& in, std::span<double> x,
            std::span<double> y, std::span<double> z, std::int64_t ncs_op = 1);

}  // namespace zeb
