// Building the structure from templates: residue generation, the patch engine and the PATCh statement.
#pragma once

// Usual usage (what SEGMent does per residue pair):
//   std::int64_t before = mtf().NATOM;
//   genres("ALA", "1", "PEP");                 // atoms before+1 .. NATOM
//   PatchRefs refs;                            // label and atom of every listed atom
//   for (atoms of residue i)   refs.add("-", atom);
//   for (atoms of residue i+1) refs.add("+", atom);
//   patch("PEPT", mtf().NATOM + 50, refs, false);
//   ... scratc(); show();                      // once, at the end of the statement
// Only the part of the atom list from the first changed group on is
// re-ordered, so joining the end of a long chain costs little.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// genres: appends one residue from its RESIdue template (names of at most 4
// characters; trailing blanks do not count).  A missing template is
// reported (wrndie -5) and changes nothing.
void genres(std::string_view resname, std::string_view resid, std::string_view segid);

// The reference list of one patch application: the label (4 characters,
// blank-padded; its first character is the prefix of the patch's names,
// "NIL " binds unprefixed names) and the atom of each entry.  The engine
// renumbers it and appends the atoms it adds.  The labels live in the
// 4-character cells a caller lends (its block of the work-space stack)
// while they fit, in the list's own memory past them.
class PatchRefs {
 public:
  PatchRefs() = default;
  explicit PatchRefs(std::span<char> cells) : cells_(cells) {}
  std::vector<std::int64_t> atom;
  void add(std::string_view l, std::int64_t a);
  // Valid until the next add.
  std::string_view label(std::size_t e) const { return {labels() + 4 * e, 4}; }
  std::size_t size() const { return atom.size(); }
  // Entry `from` to place `to` (to <= from), as the list is compacted.
  void move(std::size_t to, std::size_t from);
  // The first n entries stay.
  void truncate(std::size_t n);
  void clear() {
    atom.clear();
    own_.clear();
    spilled_ = false;
  }

 private:
  const char* labels() const { return spilled_ ? own_.data() : cells_.data(); }
  std::span<char> cells_;
  std::string own_;
  bool spilled_ = false;
};

// What a caller building a structure knows, so that an application need not
// scan the whole of long term lists: entries of the bond, angle, dihedral and
// improper lists before first_term[k] name only atoms below first_atom.  The
// engine uses it only when no atom below first_atom can be touched, and
// reports the first position it re-ordered (0 for none), after which the
// caller's knowledge about earlier atoms may no longer hold.
struct PatchHint {
  std::int64_t first_atom = 1;
  std::array<std::int64_t, 4> first_term{1, 1, 1, 1};
  std::int64_t moved_from = 0;
};

// patch: applies the PRESidue `name` to the listed atoms.  `capacity`
// bounds NATOM while atoms are added (callers pass NATOM + 50); `sort` is
// handed to cmpric.  Derived data and the status are the caller's business.
void patch(std::string_view name, std::int64_t capacity, PatchRefs& refs, bool sort, PatchHint* hint = nullptr);

// patom: the atom bound to a 5-character patch name, or -9999.
std::int64_t patom(std::string_view name5, const PatchRefs& refs);

// The PATCh statement.
void patset();

// Re-ordering of a trailing part of the atom list, as mapic does for the
// whole of it: positions before `first` keep their atoms (and `first` must
// start a group).  map[o - first] is the new number of old atom o (or the
// marker) for old atoms first.., order[i] the old number of the atom at new
// position first + i, keys[i] its group key.  NATOM must hold the new count.
// Term entries before from[k] are taken to name no atom from `first` on;
// first_marked[k] receives the first entry that now carries the marker.
void reorder_tail(std::int64_t first, std::span<const std::int64_t> map, std::span<const std::int64_t> order,
                  std::span<const std::int64_t> keys, std::int64_t marker,
                  const std::array<std::int64_t, 4>& from = {1, 1, 1, 1},
                  std::array<std::int64_t, 4>* first_marked = nullptr);

}  // namespace zeb
