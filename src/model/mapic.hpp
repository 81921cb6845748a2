// Applying a new atom order (with removals) to every atom-indexed table, and compacting the term lists.
#pragma once

// Usual usage, after deciding which atoms stay and in which order:
//   std::vector<int64_t> map(old_natom), order(new_natom), keys(old_natom);
//   map[o-1]   = new number of old atom o, or kRemoved when it goes;
//   order[i-1] = old number of the atom at new position i (each kept atom once);
//   keys[o-1]  = group key of old atom o (> 0; equal neighbours form one group);
//   mtf().NATOM = new_natom;
//   mapic(map, order, keys, kRemoved);   // tables, references, exclusions, groups
//   cmpric(kRemoved, sort);              // drop terms that name a removed atom
//   scratc(); show();                    // only when the atom list really changed
// Nothing may run between mapic and cmpric: the term lists hold markers then.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zeb {

class TextColumn;

// The removal marker both callers use (also the "not found" of name look-ups).
constexpr std::int64_t kRemoved = -9999;

// mapic: NATOM must already hold the new count.  atom_map and group_keys are
// indexed by old atom number (entry o-1 for atom o) and cover the old atoms;
// new_order covers positions 1..NATOM.  group_keys is overwritten with the
// re-ordered keys (entry i-1 for new position i).  The per-atom stores
// STORE1..9 are released.
void mapic(std::span<const std::int64_t> atom_map, std::span<const std::int64_t> new_order,
           std::span<std::int64_t> group_keys, std::int64_t marker);
// The same with caller-supplied work arrays (at least NNB and NATOM entries).
void mapic(std::span<const std::int64_t> atom_map, std::span<const std::int64_t> new_order,
           std::span<std::int64_t> group_keys, std::span<std::int64_t> exclusion_work,
           std::span<std::int64_t> boundary_work, std::int64_t marker);

// cmpric: every bond, angle, dihedral and improper with an atom equal to the
// marker is dropped (the others keep their order); with sort the four lists
// are then sorted by their atom numbers as stored.
void cmpric(std::int64_t marker, bool sort);
// The compaction alone, for a caller that knows no entry before from[k] of
// bonds, angles, dihedrals, impropers (k = 0..3) carries the marker.
void cmpric(std::int64_t marker, const std::array<std::int64_t, 4>& from);

// T(first + i) = T(order[i]) for a name column, through `cells` (4 characters
// an atom, from the work-space stack) or, when they are too few (the stack
// refused them), through `fallback`.
void permute_names(std::int64_t first, std::span<const std::int64_t> order, TextColumn& t, std::span<char> cells,
                   std::vector<std::string>& fallback);

// Frees the per-atom stores STORE1..9 (their atom numbering no longer holds).
void release_stores();

}  // namespace zeb
