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

}  // namespace zeb
