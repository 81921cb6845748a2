// The fit of the proportionality constant K of cross-correlated rates: K (3 cos^2 theta - 1) / (r^3 b^3) by a one-parameter simplex search.
#pragma once

// Usual usage: XCCR ... FRUN 1 END (nmr/xtessoccr.hpp gathers the class);
// tessofitccr(data, "XCCR.OUT") reports the search, writes "Value of K ="
// and the table of observed and calculated rates to the file, touches an
// empty "TESSOPAIRS.LOG" and returns K.  The fitted K is COEFficient x b^3
// of the energy term's model.

#include <cstdint>
#include <string>
#include <vector>

namespace zeb {

// One datum per restraint: r (coupled nucleus to metal), b (coupled to
// detected nucleus), 3 cos^2 theta - 1 and the observed rate.
struct CcrFitData {
  std::vector<double> dji, djk, angfact, obs;
  std::int64_t size() const { return static_cast<std::int64_t>(obs.size()); }
};

// The fit with its report, log and result file; returns the kept K (that of
// the previous fit when this search is not kept or a file cannot be opened).
double tessofitccr(const CcrFitData& d, const std::string& file);

}  // namespace zeb
