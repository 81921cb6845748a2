// WRITe MAP: any box of a map, filled from the asymmetric unit through the operators, as the own format or as EZD.
#pragma once

// Usual usage (scripts, inside XRAY):
//   write map from=map1 output=map1.map extend=unit automatic-scale=false end
//   write map output=m.ezd type=ezd extend=mole selection=( resid 1:10 ) cushion=3 end
// Every box point takes the value of its image in the asymmetric unit under
// the last operator that maps it there; AUTOmatic-scale writes
// (rho - AVERAGE) / SIGMA with the unit-cell statistics of the map.

#include <cstdint>
#include <span>
#include <string>

namespace zeb {

// The unit-cell average and standard deviation of a map from its brick
// values: every asymmetric-unit point weighted by 1/m (m its RHOMASK value),
// in the sums and in the count.
struct CellStats {
  double average = 0.0, sigma = 0.0;
};
CellStats map_cell_stats(std::span<const float> values, std::span<const std::int64_t> mask);

// rmspace: every run of blanks in the first len characters reduced to one,
// the rest of the line moved left; returns the new length of that part.
std::size_t rmspace(std::string& line, std::size_t len);

// WRITe MAP ... END (after the two words).
void xmapx();

}  // namespace zeb
