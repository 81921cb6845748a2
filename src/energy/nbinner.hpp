// The pruned intra list: the pairs of a pair's intra list near enough to reach the kernels' cut-off, refreshed from it as atoms move.
#pragma once

// Usual usage (enbran does this for the intra pass of a kernel whose pairs at
// or beyond CTOFNB add nothing):
//   InnerView v;
//   if (nb_inner_list(pair, natom, X, Y, Z, ctofnb, cutnb, v)) {
//     v.part set: the kernel reads atom i's v.counts[i-1] partners on from v.part;
//     v.fill_part set: the kernel reads the intra list and writes the pruned
//       runs (the partners closer than v.cut) to v.fill_counts, v.fill_part,
//       then nb_inner_filled(pair) keeps them.
//   }
// The pruned list keeps, in list order, every pair of the intra list that was
// closer than CTOFNB + margin when it was pruned (a build may move the
// partners of a run that make up whole clusters of four atoms to its front,
// counted in whole_counts); it is pruned again when the
// intra list was written since, the cut-off changed, or the two atoms that
// moved most have together moved by the margin.  So every listed pair closer than CTOFNB now is
// in it, and the kernel over it gives the energy of the whole intra list.

#include <cstdint>

#include "energy/nbonds.hpp"

namespace zeb {

// The margin beyond CTOFNB of the pruned list, in Angstrom.
constexpr double kInnerMargin = 0.3;

struct InnerView {
  const std::int32_t* counts = nullptr;  // per atom, atom i at [i-1]
  const std::int32_t* part = nullptr;    // the runs of partners (atom numbers from 1), atom after atom
  std::int32_t* fill_counts = nullptr;   // to be written instead: the counts of the pruned runs
  std::int32_t* fill_part = nullptr;     // and the runs (room for every pair of the intra list)
  double cut = 0.0;                      // the pruned runs keep the pairs closer than this
  std::int32_t* whole_counts = nullptr;  // per atom, read with part or written with fill_part
  double* lanes = nullptr;               // 32-byte aligned room for 28 reals per cluster of four atoms
};

// The pruned intra list of pair p at the coordinates x, y, z (0-based), or
// where it must be written by the kernel that reads the intra list (`total`
// entries).  False when pruning would leave out nothing worth it (CTOFNB +
// margin not below CUTNB): the kernel then reads the intra list alone.
[[nodiscard]] bool nb_inner_list(std::int64_t pair, std::int64_t natom, const double* x, const double* y, const double* z,
                   double ctofnb, double cutnb, std::int64_t total, InnerView& out);
// The runs written to fill_counts and fill_part are complete: later passes may read them.
void nb_inner_filled(std::int64_t pair);

// Releases the pruned list of pair p (its intra list is gone or rewritten).
void nb_inner_release(std::int64_t pair);

}  // namespace zeb
