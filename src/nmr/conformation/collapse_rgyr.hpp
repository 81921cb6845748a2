// Radius-of-gyration restraint: the COLLapse statement and the COLL energy term E = k (Rg - t)^2 over a selection.
#pragma once

// Usual usage (scripts):
//   COLLapse  FORCe 1.0  TARGet 12.5  SELEction ( name CA )  END
//   FLAGs INCLude COLL END, then ENERgy, MINImize, DYNAmics ... call ecollapse.
// Rg is taken without masses.  The atom numbers of the selection stay as
// they are when the atom list changes; atoms beyond NATOM are skipped (with
// one warning until the next SELEction).

#include <cstdint>
#include <span>

#include "energy/ebond.hpp"
#include "services/heap_array.hpp"

namespace zeb {

// The two records of the statement, with COLL_LIST (COLL_LIST_POINTER is its
// index()).  The first COLL_NSELECTED entries are the selected atom numbers
// in increasing order; the list is sized to NATOM at every SELEction.
struct CollapseStore {
  double COLL_FORCE = 1.0;
  double COLL_TARGET = 1.0;
  std::int64_t COLL_NSELECTED = 0;
  HeapArray<std::int64_t> COLL_LIST;
  bool COLL_WARNED = false;  // an evaluation has reported atoms beyond NATOM since the last SELEction
};
CollapseStore& collapse_store();

void collapseinit();
// The COLLapse statement.
void readcollapse();
// SELEction into flags (NATOM entries): the selection read, then turned into
// the list of selected atoms; COLL_NSELECTED is set.
void readcollapse2(std::span<std::int64_t> flags);

// The energy over the atoms of list (1-based numbers) on positions r, with
// the gradient added to g when it is finite; Rg is returned in rg.  No atom
// gives 0; one atom, or all atoms at one point, k t^2 without gradient.
// Atoms beyond the positions are not used and counted in skipped.
double ecollapse2(double k, double t, std::span<const std::int64_t> list, const Positions& r, const Gradient& g,
                  double& rg, std::int64_t& skipped);
// The term on the main coordinates: e is set.
void ecollapse(double& e);

}  // namespace zeb
