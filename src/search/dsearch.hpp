// The direct rotation search: every rotation of the model scored by the crystallographic target (SEARch DIREct).
#pragma once

// Usual usage (what SEARch DIREct does after its END, in P1):
//   makthe("SCAN", ...); ... lists ...; makthe("STOR", ...);   // the angle grid
//   rfdire(nr, a1, a2, a3, rf, wx, wy, wz, stats, mode);       // -value per rotation
//   rfwrit(...); rfclus_under(ops, table);                      // file, summary, clusters
// A rotation's value is 1 - XRAYE0 / XRAYWA, one minus the target of the
// working set; for the correlation targets (F2F2, ...) the correlation.

#include <cstdint>
#include <span>
#include <string_view>

#include "search/rsearch.hpp"

namespace zeb {

// rfdire: the model turned about the origin by each rotation of the grid
// (always from the saved positions, which wx, wy, wz receive: NATOM each),
// its structure factors and target computed (xcalcs, no derivatives), -value
// into rf, with the statistics (maximum from -1, minimum from +1).  The
// coordinates are restored bit for bit on return.  False when a
// structure-factor calculation refused (reported): the scan stops there.
[[nodiscard]] bool rfdire(std::int64_t nr, std::span<const double> a1, std::span<const double> a2, std::span<const double> a3,
            std::span<double> rf, std::span<double> wx, std::span<double> wy, std::span<double> wz, RfStats& stats,
            std::string_view mode);

// drsear: SEARch DIREct ... END (inside XRAY, after the two words and the
// pending reduction of the reflection set).
void drsear();

}  // namespace zeb
