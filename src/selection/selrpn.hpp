// Atom selection: reads one parenthesised selection from the input and turns it into one flag per atom.
#pragma once

// Usual usage in a statement parser, after the keyword that introduces a selection:
//   std::vector<std::int64_t> flags(mtf().NATOM, 0);
//   std::int64_t count = 0;
//   if (!selcta(flags, count, coord().X.span(n), coord().Y.span(n), coord().Z.span(n), true))
//     ...;                   // refused: the statement does not act on it
//   count = makind(flags);   // when an index list is wanted
// The interpreter reaches the same routine through selection_hooks().selcta
// (main coordinates, coordinates allowed).

#include <cstdint>
#include <span>

#include "interpreter/seams.hpp"
#include "selection/selsym.hpp"

namespace zeb {

// flags[i-1] belongs to atom i (NATOM entries).  On entry the flags are the
// previous selection (read by PREV and "?"); after a successful parse each is
// 1 or 0, after a failed one they are unchanged.  count and $SELECT always
// receive the number of flags equal to 1.  x, y, z: the coordinates of the
// distance and box tests; use_coords false makes those tests report "no
// coordinates present".  The result is whole only for a selection read to
// its closing parenthesis (or "?"); any other was refused by the abort rules
// (level -5), and where the run goes on the statement must not act on it.
SelectionRead selcta(std::span<std::int64_t> flags, std::int64_t& count, std::span<const double> x,
                     std::span<const double> y, std::span<const double> z, bool use_coords);

// The point of the last POINt primitive (kept for the whole run).
Vec3& selection_point();

// How the name tests (NAME, SEGId, RESId, ...) find their atoms: through an
// index of each field's values, testing each distinct value once (the
// default), or by testing every atom (kept to compare against).
enum class NameSearch { Index, EveryAtom };
NameSearch& selection_name_search();

}  // namespace zeb
