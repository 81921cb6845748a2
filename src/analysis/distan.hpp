// Non-bonded distance analysis between two atom sets over the pair lists of the energy (DISTance).
#pragma once

// Usual usage (scripts):
//   DISTance FROM=( segid A ) TO=( segid B ) CUTOff=4.0 DISPosition=DEN OUTPut=noe.tbl END
// The statement runs the non-bonded term in mode "ANAL" for every
// interaction-group pair; the pair-list code hands each list to the analysis
// callback installed here (nb_hooks().enbanl), which filters its pairs and
// prints them, writes NOE ASSIgn lines, keeps per-atom minima in RMSD or
// fills a FROM-by-TO matrix.

#include <string>
#include <string_view>

namespace zeb {

// The DISTance statement (top-level keyword DIST).
void distan();

// A name as one word of the command language: in double quotes, so that
// braces, "!", "$", "@" and blanks are literal; a name holding a double
// quote, which quoted text cannot hold, as an unquoted pattern with "%" for
// every character other than A-Z and 0-9 (the atom still matches).
std::string quote_name(std::string_view name);

}  // namespace zeb
