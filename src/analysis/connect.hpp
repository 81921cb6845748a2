// Covalently connected sets of selected atoms (CONNect) and the copy of a per-atom array into a named atom property.
#pragma once

// Usual usage: CONNect SELEction=( ... ) PRINt=TRUE SETIDTO=STORE1 NSETTO=B END
// declares $MSET.  Other statements copy their per-atom results with
//   cpatpr("STORE3", values);   // values: NATOM doubles, atom i at [i-1]

#include <cstdint>
#include <span>
#include <string_view>

namespace zeb {

// The CONNect statement (top-level keyword CONN).
void connec();

// The kernel: fills set (atom i at [i-1]) with the number of its set,
// 1..nset in order of each set's lowest atom, 0 for atoms not selected
// (selected[i-1] == 1 selects); bond k joins bond_i[k-1] and bond_j[k-1].
// Returns nset.  Partner lists grow with the structure: any number of bonds
// per atom.
std::int64_t connected_sets(std::int64_t natom, std::span<const std::int64_t> bond_i,
                            std::span<const std::int64_t> bond_j, std::span<const std::int64_t> selected,
                            std::span<std::int64_t> set);

// Copies values (atom i at [i-1], NATOM of them) into the atom property
// named by the first four characters of name (six for STORE1..STORE9).
// False, with a parse error, for a name that is no atom property.  With
// `only`, atoms whose flag there is 0 keep their value.
[[nodiscard]] bool cpatpr(std::string_view name, std::span<const double> values, std::span<const std::int64_t> only = {});

}  // namespace zeb
