// Atom pairs within the list cut-off found through cells: the intra pairs of both list searches when there are no images.
#pragma once

// Usual usage (xpsea2 does this when neither images nor GROUp are asked and
// every member atom has known coordinates):
//   CellGrid cells;
//   if (cells.build(CellSearchInput{natom, X, Y, Z, M, CUTNB, WMIN * WMIN}))
//     for each atom i: n = cells.partners(i, out, close);  ... exclusions merged ...
// The pairs are exactly those the group searches find in that case: the group
// tests only keep out pairs that the distance test rejects as well.
// Atoms are 0-based here.

#include <cstdint>
#include <vector>

#include "services/heap_array.hpp"

namespace zeb {

struct CellSearchInput {
  std::int64_t natom = 0;
  const double* x = nullptr;
  const double* y = nullptr;
  const double* z = nullptr;
  const std::int64_t* membership = nullptr;  // 9999: not in the pair, never paired
  double cutoff = 0.0;                       // pairs with r2 < cutoff squared
  double contact2 = 0.0;                     // pairs with r2 below it are reported as close contacts
};

struct CellContact {
  std::int32_t j;
  double r2;
};

// The member atoms sorted into cubic cells of at least half the cut-off, so
// that an atom's partners lie in the rows of cells at most two cells away;
// the rows are culled by their distance from the atom and their atoms tested
// four at a time.
class CellGrid {
 public:
  // False when the member atoms' coordinates do not fit a grid (a coordinate
  // that is not finite); the caller then searches by groups.
  bool build(const CellSearchInput& in);
  // The partners j > i of atom i in increasing order into out (room for
  // natom + 4 entries): the atoms with r2 = (dx*dx + dy*dy) + dz*dz < cutoff
  // squared (d = x(i) - x(j), without fused operations, as the group searches
  // compute it) and |M(i) + M(j)| <= 1.  The partners closer than the contact
  // distance go to `close`, in increasing order of j.
  // Fastest when the atoms are asked for in increasing order.
  std::int64_t partners(std::int64_t i, std::int32_t* out, std::vector<CellContact>& close);

 private:
  static constexpr int kReach = 2;
  struct Scan;
  void fill(std::int64_t from);
  std::int64_t natom_ = 0;
  const double *x_ = nullptr, *y_ = nullptr, *z_ = nullptr;
  const std::int64_t* mem_ = nullptr;
  double cut2_ = 0.0, contact2_ = 0.0, lim_ = 0.0;
  bool one_sided_ = false;  // some member atom is in one selection only
  bool none_ = true;        // no pair is possible
  double h_ = 0.0;
  double lo_[3] = {0, 0, 0};
  std::int64_t n_[3] = {1, 1, 1};
  std::int64_t ncell_ = 1, chunk_ = 1, filled_from_ = -1, filled_to_ = -1;  // cells hold atoms filled_from_ on
  HeapArray<std::int32_t> start_, next_;  // ncell + 1, ncell
  HeapArray<std::int32_t> cell_of_;  // per atom
  HeapArray<double> cx_, cy_, cz_, cm_;
  HeapArray<std::int32_t> atom_;
  HeapArray<std::int64_t> bits_;   // one bit per atom: the partners found, for their order
  HeapArray<std::int64_t> words_;  // one bit per word of bits_ in use
  std::int64_t nwords2_ = 0;
};

}  // namespace zeb
