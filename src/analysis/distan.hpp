// Non-bonded distance analysis between two atom sets over the pair lists of the energy (DISTance).
#pragma once

// Usual usage (scripts):
//   DISTance FROM=( segid A ) TO=( segid B ) CUTOff=4.0 DISPosition=DEN OUTPut=noe.tbl END
// The statement runs the non-bonded term in mode "ANAL" for every
// interaction-group pair; the pair-list code hands each list to the analysis
// callback installed here (nb_hooks().enbanl), which filters its pairs and
// prints them, writes NOE ASSIgn lines, keeps per-atom minima in RMSD or
// fills a FROM-by-TO matrix.

namespace zeb {

// The DISTance statement (top-level keyword DIST).
void distan();

}  // namespace zeb
