// Atom pairs within the list cut-off found through cells: the intra pairs of both list searches when there are no images.
#pragma once

// Usual usage (xpsea2 does this when neither images nor GROUp are asked and
// every member atom has known coordinates):
//   CellGrid cells;
//   if (cells.build(CellSearchInput{natom, X, Y, Z, M, CUTNB, WMIN * WMIN}))
//     for each atom i: n = cells.partners(i, exclusions of i, out, close);
// The pairs are exactly those the group searches find in that case: the group
// tests only keep out pairs that the distance test rejects as well.
// Atoms are 0-based here.

#include <cstdint>
#include <span>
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

// Small systems test every later atom.  Otherwise the member atoms are
// sorted into cells of a little more than half the cut-off
// along x and the cut-off along y and z, so that an atom's partners lie in
// the nine rows of cells along x beside its own, at most two cells away;
// the rows are culled by their distance from the atom and their atoms tested
// eight at a time (the pairs near the cut-off again in double precision).
class CellGrid {
 public:
  // False when the member atoms' coordinates do not fit a grid (a coordinate
  // that is not finite); the caller then searches by groups.
  [[nodiscard]] bool build(const CellSearchInput& in);
  // The partners j > i of atom i in increasing order, as atom numbers from
  // 1, into out (room for natom + 4 entries): the atoms with r2 = (dx*dx + dy*dy)
  // + dz*dz < cutoff squared (d = x(i) - x(j), without fused operations, as
  // the group searches compute it) and |M(i) + M(j)| <= 1, less the atoms of
  // `skip` (numbers from 1).  The atoms closer than the contact distance go
  // to `close` (excluded ones too), in increasing order of j.  Fastest when
  // the atoms are asked for in increasing order.
  std::int64_t partners(std::int64_t i, std::span<const std::int64_t> skip, std::int64_t* out,
                        std::vector<CellContact>& close);
  // How build() chooses between testing every later atom and the cells: by
  // the number of member atoms, or (for tests) always the one or the other.
  // Both give the same partners.
  enum class Choice { BySize, EveryAtom, Blocks, Cells };
  static void force(Choice c);

 private:
  static constexpr int kReach[3] = {2, 1, 1};  // cells of 1/kReach of the cut-off along x, y, z
  static constexpr std::int64_t kFills = 16;  // cell refills per search
  // Up to this many member atoms every later atom is tested instead (no
  // cells: cheaper than their set-up and rows when there are few atoms).
  static constexpr std::int64_t kEveryAtom = 600;
  // Up to this many the later atoms are tested in blocks of kBlock atoms in
  // order whose boxes come near, found through runs of kSuper blocks: the
  // partners come in increasing order, with nothing to sort, where the atoms
  // of a block lie together (chains); else the cells.
  static constexpr std::int64_t kBlockAtoms = 200000;
  static constexpr std::int64_t kBlock = 8, kSuper = 16;
  [[nodiscard]] bool blocks(std::int64_t nmem);
  void block_ranges(std::int64_t own);
  int near_box4(const double* box, std::int64_t stride, std::int64_t b, const double* a) const;
  std::int64_t in_blocks(std::int64_t i, std::span<const std::int64_t> skip, std::int64_t* out,
                         std::vector<CellContact>& close);
  // out[0..m) less the atoms of skip; the number left.
  static std::int64_t less_skipped(std::int64_t i, std::span<const std::int64_t> skip, std::int64_t* out,
                                   std::int64_t m);
  std::int64_t ranges_ = 0, ranges_of_ = -1;  // the block ranges in from_[1..] are those of block ranges_of_
  struct Scan;
  void fill(std::int64_t from);
  std::int64_t every_atom(std::int64_t i, std::span<const std::int64_t> skip, std::int64_t* out,
                          std::vector<CellContact>& close) const;
  bool every_ = false;     // the atoms are tested in order (all later ones, or by blocks)
  std::int64_t nblock_ = 0, bpad_ = 0, spad_ = 0;  // blocks (0: every later atom), their boxes' strides
  HeapArray<double> box_, super_;                   // the boxes of the blocks and of their runs
  HeapArray<std::int64_t> from_, to_;               // one atom's ranges of later atoms
  bool wide_ = false;      // the cells are scanned eight at a time in single precision
  bool all_both_ = false;  // and every atom is in both selections
  std::int64_t natom_ = 0;
  const double *x_ = nullptr, *y_ = nullptr, *z_ = nullptr;
  const std::int64_t* mem_ = nullptr;
  double cut2_ = 0.0, contact2_ = 0.0, lim_ = 0.0;
  bool one_sided_ = false;  // some member atom is in one selection only
  bool none_ = true;        // no pair is possible
  double h_[3] = {0, 0, 0};
  double lo_[3] = {0, 0, 0};
  std::int64_t n_[3] = {1, 1, 1};
  std::int64_t ncell_ = 1, chunk_ = 1, filled_from_ = -1, filled_to_ = -1;  // cells hold atoms filled_from_ on
  HeapArray<std::int32_t> start_, next_;  // ncell + 1, ncell
  HeapArray<std::int32_t> cell_of_;  // per atom
  HeapArray<double> cx_, cy_, cz_, cm_;
  HeapArray<std::int32_t> atom_;
  HeapArray<std::int64_t> bits_;   // one bit per atom: the partners found, for their order
  HeapArray<std::int64_t> words_;  // one bit per word of bits_ in use
  HeapArray<std::int32_t> found_;  // the candidates that pass, in the order of the scans
  HeapArray<float> fx_, fy_, fz_, fm_;  // the sorted atoms in single precision, from the grid's corner
  HeapArray<std::int32_t> close_j_;     // the close contacts of a wide scan, in the order found
  HeapArray<double> close_r2_;
  void close_buffers();                 // close_j_, close_r2_ where the cell or block scans are wide
  float fin_ = 0, fout_ = 0, fnear_ = 0;  // squared distances surely inside, surely outside, maybe close
  // The arrays' elements, taken once (their blocks stay where they are).
  struct Raw {
    std::int32_t *start, *next, *cell_of, *atom, *found;
    double *x, *y, *z, *m;
    float *fx, *fy, *fz, *fm;
    std::uint64_t *bits, *words;
    std::int64_t *from, *to;
    double *box, *super;
    std::int32_t* close_j;
    double* close_r2;
  } raw_{};
  std::int64_t nwords2_ = 0;
};

}  // namespace zeb
