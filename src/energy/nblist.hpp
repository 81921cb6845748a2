// Non-bonded pair lists: heap block chains, per-pair storage, exclusion and 1-4 lists, the plain search and the update decision.
#pragma once

// Usual usage (enbond does this for one interaction-group pair p):
//   if (nb_update_needed(p)) { xpsear(p, lastpair); ... clear the flags ... }
//   resnb(ibnd().INTRA_LIST(p));   // then a kernel reads run after run:
//   for i with count(i) > 0: getnb({partners, count(i)}, ibnd().INTRA_LIST(p));
// A list is a chain of heap blocks of B entries and one link word; the
// entries are partner atom numbers in per-atom runs whose lengths live in a
// per-atom count array (ibnd().INTRA_ATOMPTR(p) ...).  The blocks hold the
// entries as 32-bit integers, two to a heap word (putnb and getnb convert).  A search rewrites the
// lists in place and allocates only when a list outgrows its blocks.

#include <cstdint>
#include <span>
#include <string_view>

#include "energy/nbimage.hpp"
#include "energy/nbonds.hpp"

namespace zeb {

// ---- Heap block chains ----

// Opens an empty list with blocks of b data words (d must hold no storage).
void ininb(ListDescriptor& d, std::int64_t b);
// Appends the entries at the write position, following or adding blocks.
void putnb(std::span<const std::int64_t> src, ListDescriptor& d);
// Reads the next dst.size() entries.  Reading past the last block is a
// fatal coding error (the counts and the list disagree).
void getnb(std::span<std::int64_t> dst, ListDescriptor& d);
// The next n entries as one contiguous run, for the kernels: a pointer into
// the current block when they lie in it (no copy), else copied into
// `scratch` (room for n).  Reads on as getnb does.
const std::int32_t* getnb_run(std::int64_t n, ListDescriptor& d, std::int32_t* scratch);
// Back to the first position, for reading or rewriting.
void resnb(ListDescriptor& d);
// Releases every block; FIRST_BLOCK and CURRENT_BLOCK become 0.
void freenb(ListDescriptor& d);
// The integers of a live word block on the heap, element 1 at [0].
std::int64_t* heap_ints(std::int64_t index);
// Number of blocks in the chain (for tests and checks).
std::int64_t nb_block_count(const ListDescriptor& d);

// ---- Per-pair storage ----

// For each of the nine items of pair p (intra counts, intra list, image
// counts, image list, saved coordinates, 1-4 counts, 1-4 list, exclusion
// ends, exclusion partners): n < 0 leaves it, n >= 0 releases it, n > 0 then
// allocates it with size n (a list: block size n).
void renbnd(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::int64_t n4, std::int64_t n5, std::int64_t n6,
            std::int64_t n7, std::int64_t n8, std::int64_t n9, std::int64_t pair);
// Everything of every pair, the saved coordinates included (teardown).
void renbnd_all();

// ---- Exclusion and 1-4 lists ----

// What the pair generation reads; membership: M(i) at [i-1].
struct ExclusionInput {
  std::int64_t natom = 0;
  std::span<const std::int64_t> membership;
  std::span<const std::int64_t> bond_i, bond_j;  // bond k at [k-1]
  std::span<const std::int64_t> inb;             // explicit exclusions, entry e at [e-1]
  std::span<const std::int64_t> iblo;            // end pointer of atom i at [i-1]
  std::int64_t nbxmod = 5;
};
// The sorted, pruned pairs (first atom < second atom); room for `length`
// exclusions and length/2 1-4 pairs (sentinel included).
struct ExclusionPairs {
  std::span<std::int64_t> ia, ja, ia14, ja14;
  std::int64_t nnbx = 0, nnb14 = 0;
};
// Generates, prunes and sorts; false when an array ran full (enlarge, repeat).
// counts: natom integers, table: 12 natom integers of scratch.
[[nodiscard]] bool makinb(const ExclusionInput& in, std::span<std::int64_t> counts, std::span<std::int64_t> table,
            ExclusionPairs& out);
// Regenerates the exclusion and 1-4 lists of pair p (releasing the pair's
// other list storage) from the structure, NBXMode and the pair's membership.
void upinb(std::int64_t pair, std::span<const std::int64_t> membership);

// ---- Search ----

// The interaction-group pair's membership for the lists: the pair's codes,
// with 9999 for atoms whose non-bonded type cannot index the pair tables.
// Returns the number of member atoms left out that way.
std::int64_t nb_list_membership(std::int64_t pair, std::span<std::int64_t> out);

// The group data of one search (centres, half-extents, membership sums and
// counts), 0-based by group.
struct NbGroups {
  std::int64_t ngrp = 0;
  const double *xc = nullptr, *yc = nullptr, *zc = nullptr;
  const double *xs = nullptr, *ys = nullptr, *zs = nullptr;
  const std::int64_t *igsum = nullptr, *igcnt = nullptr;
};

// Where the candidate groups of the search come from: the grid search
// supplies them; without a source every later group is one (the plain
// search).  The pair stage after that is the same for both.
class NbCandidateSource {
 public:
  // Once per search, when the group data are known.
  virtual void prepare(const NbGroups& g) = 0;
  // Once per image operator, before its group loop.
  virtual void begin_operator(const ImageFrame& f) = 0;
  // The groups J > gi that may pair with group gi (0-based, in increasing
  // order) as `count` entries from `later`; false when every later group is
  // a candidate.  The entries stay valid until the next call.
  virtual bool candidates(std::int64_t gi, const std::int64_t*& later, std::int64_t& count) = 0;

 protected:
  ~NbCandidateSource() = default;  // never deleted through this class
};

// Rebuilds the intra list and the crystal-symmetry or strict-NCS image lists
// of pair p (the exclusion lists first when REBUILD_ALL(p) is set), with the
// candidate groups of `grid` or, when null, of the plain search; saves the
// coordinates for the displacement test when p is the last pair.
void nb_search(std::int64_t pair, std::int64_t lastpair, NbCandidateSource* grid);
// The plain two-level group search.
void xpsear(std::int64_t pair, std::int64_t lastpair);
// Without images and without GROUp both searches take the intra list from
// an atom cell search (the same entries); tests may force the group stage.
void nb_force_group_search(bool on);

// Largest displacement between two coordinate sets (0 when n < 1).
double xpdevi(std::int64_t n, const double* x, const double* y, const double* z, const double* xo, const double* yo,
              const double* zo);

// The update decision of pair p: a rebuild flag of a side whose terms are
// on, a crystal change count other than the one the image lists were built
// for (image terms on), REBUILD_ALL, or (TOLErance below 9999) an atom moved
// by more than TOLErance since the saved coordinates (or none are saved).
// Sets REBUILD_ALL(p) when a flag or the count forces the search.
[[nodiscard]] bool nb_update_needed(std::int64_t pair);

// A seam for the grid search: when set and `grid_selected` says so, it
// replaces the plain search (same lists, same entries).
struct NonbondedSearchHooks {
  bool (*grid_selected)() = nullptr;
  void (*fxpsear)(std::int64_t pair, std::int64_t lastpair) = nullptr;
};
NonbondedSearchHooks& nb_search_hooks();

}  // namespace zeb
