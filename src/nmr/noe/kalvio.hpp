// KALO COUNtviolations: violations of the NOE restraints counted over structures, and the restraints violated too often excluded, relaxed or down-weighted.
#pragma once

// Usual usage (inside KALO ... END), one THREshold per structure read:
//   COUNtviolations RESEt END
//   for each structure: COOR @model.pdb  KALO COUNtviolations THREshold 0.5 END END
//   COUNtviolations LIST * 0.5  EXCLude * 0.5  END
// The counts live in NOE_VCOUNT, the sums of squared violations in NOE_RAVG
// (the NOE term's running averages), the in-use flag in NOE_TEST: the
// actions that write NOE_TEST are refused while a test set (CV) is chosen.

#include <cstdint>
#include <string_view>

#include "nmr/noe/noe.hpp"

namespace zeb {

// One counting pass over the current coordinates; returns the number of
// restraints whose |violation| exceeds the threshold.
std::int64_t kalvio(NoeStore& s, double threshold);
// INIT, EXCL, "SET ", MULT or WEIG for class cls; returns the restraints affected.
std::int64_t noeexc(NoeStore& s, std::int64_t cls, double ratio, std::string_view mode, double lower, double upper);
// The listing of class cls on the print unit.
void nviols(const NoeStore& s, std::int64_t cls, double ratio);

// The sub-statement, on its own END level.
void kalo_countviolations();

}  // namespace zeb
