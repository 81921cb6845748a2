// Non-bonded pair lists: heap block chains, per-pair storage, exclusion and 1-4 lists, the plain search and the update decision.
#include "energy/nblist.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "energy/enbkern.hpp"
#include "energy/nbcell.hpp"
#include "energy/nbinner.hpp"
#include "energy/pig.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/print.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/list_cap.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"

namespace zeb {

// ---- Heap block chains ----

std::int64_t* heap_ints(std::int64_t index) { return heap_i8(index); }

namespace {

// A block of B entries: the entries as 32-bit integers, two to a heap word
// (atom numbers stay below MAXA), then the link word.
std::int64_t data_words(std::int64_t b) { return (b + 1) / 2; }
// Blocks of 5 entries take 3 data words, with half a word unused, and the link as the fourth word.
std::int64_t block_words(std::int64_t b) { return data_words(b) + 1; }
std::int32_t* entries(std::int64_t blk) { return reinterpret_cast<std::int32_t*>(heap_ints(blk)); }
// The place of the link depends on b, so b must be the size the block was made with; another size
// would take entries for a link or read past the block.
std::int64_t& link_of(std::int64_t blk, std::int64_t b) { return heap_ints(blk)[data_words(b)]; }

// Link 0 marks the end of a chain. It is set before the block is handed out, so a walk along the
// chain stops there.
std::int64_t new_block(std::int64_t b) {
  const std::int64_t blk = allhp(block_words(b));
  link_of(blk, b) = 0;
  return blk;
}

void beyond_end() {
  wrout(" Fatal error: reading beyond end of nonbonded LIST");
  wrndie(-5, "NBGET", "fatal coding error");
}

}  // namespace

// Any chain the descriptor already has is overwritten and not freed, so callers release it first,
// as renbnd does. The size is kept at 1 or more because with blocks of 0 entries putnb would add
// blocks without end.
void ininb(ListDescriptor& d, std::int64_t b) {
  d.BLOCK_SIZE = std::max<std::int64_t>(b, 1);
  d.FIRST_BLOCK = d.CURRENT_BLOCK = new_block(d.BLOCK_SIZE);
  d.NEXT_POS = 1;
}

// Appends at the current position, narrowing to 32 bits. After resnb the old blocks are written
// over and new ones are added only past the end of the chain, so a repeated search reuses its
// storage.
void putnb(std::span<const std::int64_t> src, ListDescriptor& d) {
  const std::int64_t n = static_cast<std::int64_t>(src.size());
  if (n == 0) return;
  if (d.CURRENT_BLOCK == 0) {
    wrndie(-5, "NBPUT", "fatal coding error: list has no storage");
    return;
  }
  const std::int64_t b = d.BLOCK_SIZE;
  std::int64_t a = 0;  // next source element
  for (;;) {
    const std::int64_t e = d.NEXT_POS;
    if (e <= b) {
      // m is the last position filled in this block. With blocks of 10, NEXT_POS 8 and 5 entries,
      // m = min(12, 10) = 10: three entries go to positions 8 to 10, the other two to the next
      // block, and NEXT_POS ends at 3.
      const std::int64_t m = std::min(n - a + e - 1, b);
      std::int32_t* to = entries(d.CURRENT_BLOCK) + (e - 1);
      const std::int64_t* from = src.data() + a;
      for (std::int64_t k = 0; k <= m - e; ++k) to[k] = static_cast<std::int32_t>(from[k]);
      a += m - e + 1;
      // May become b + 1, which marks a full block. The step to the next block waits until another
      // entry really comes.
      d.NEXT_POS = m + 1;
      if (a == n) return;
    }
    if (link_of(d.CURRENT_BLOCK, b) == 0) {
      const std::int64_t blk = new_block(b);
      link_of(d.CURRENT_BLOCK, b) = blk;
    }
    d.CURRENT_BLOCK = link_of(d.CURRENT_BLOCK, b);
    d.NEXT_POS = 1;
  }
}

namespace {

// The next n entries into dst (converted to T), block after block.
template <class T>
void read_entries(T* dst, std::int64_t n, ListDescriptor& d) {
  // Asking for nothing succeeds even when the list has no storage, so an atom without partners
  // needs no test by the caller.
  if (n == 0) return;
  if (d.CURRENT_BLOCK == 0) {
    beyond_end();
    return;
  }
  const std::int64_t b = d.BLOCK_SIZE;
  std::int64_t l = 0;
  for (;;) {
    const std::int64_t e = d.NEXT_POS;
    if (e <= b) {
      const std::int64_t m = std::min(n - l + e - 1, b);
      const std::int32_t* from = entries(d.CURRENT_BLOCK) + (e - 1);
      for (std::int64_t k = 0; k <= m - e; ++k) dst[l + k] = static_cast<T>(from[k]);
      l += m - e + 1;
      d.NEXT_POS = m + 1;
      if (l == n) return;
    }
    // The end of the chain is the only end that can be noticed here. A shorter list written over a
    // longer one leaves old entries behind it, so readers must take exactly the numbers given by
    // the per-atom counts.
    const std::int64_t link = link_of(d.CURRENT_BLOCK, b);
    if (link == 0) {
      // The rest of dst stays as it was.
      beyond_end();
      return;
    }
    d.CURRENT_BLOCK = link;
    d.NEXT_POS = 1;
  }
}

}  // namespace

void getnb(std::span<std::int64_t> dst, ListDescriptor& d) {
  read_entries(dst.data(), static_cast<std::int64_t>(dst.size()), d);
}

// Gives a pointer straight into the block when the whole run lies in it, else copies the run to
// scratch, which needs room for n entries. With blocks of 10 and NEXT_POS 8, a run of 3 is read in
// place and a run of 4 is copied. The pointer holds only until the block is written again or
// freed.
const std::int32_t* getnb_run(std::int64_t n, ListDescriptor& d, std::int32_t* scratch) {
  const std::int64_t e = d.NEXT_POS;
  if (n > 0 && d.CURRENT_BLOCK != 0 && e - 1 + n <= d.BLOCK_SIZE) {
    d.NEXT_POS = e + n;
    return entries(d.CURRENT_BLOCK) + (e - 1);
  }
  read_entries(scratch, std::max<std::int64_t>(n, 0), d);
  return scratch;
}

// Moves only the position and keeps blocks and contents, so the same call comes before reading a
// list and before writing it anew.
void resnb(ListDescriptor& d) {
  d.CURRENT_BLOCK = d.FIRST_BLOCK;
  d.NEXT_POS = 1;
}

void freenb(ListDescriptor& d) {
  // Each block leaves the chain before it is freed: a stop inside the free
  // (the heap trace is output) leaves a chain of live blocks only.
  d.CURRENT_BLOCK = 0;
  while (d.FIRST_BLOCK != 0) {
    std::int64_t blk = d.FIRST_BLOCK;
    // The link must be taken while the block is still allocated. When the loop ends, both block
    // numbers are 0, and putnb and the readers report such a list as having no storage.
    d.FIRST_BLOCK = link_of(blk, d.BLOCK_SIZE);
    frehp(blk, block_words(d.BLOCK_SIZE));
  }
}

// Counts the blocks of the whole chain, including those that a later, shorter list no longer
// fills.
std::int64_t nb_block_count(const ListDescriptor& d) {
  std::int64_t n = 0;
  for (std::int64_t blk = d.FIRST_BLOCK; blk != 0; blk = link_of(blk, d.BLOCK_SIZE)) ++n;
  return n;
}

// ---- Per-pair storage ----

namespace {

// The length must still be the one the array was allocated with, since the heap is told the size
// on freeing. Both are zeroed, so a second release does nothing.
void release_array(std::int64_t& ptr, std::int64_t& len) {
  if (ptr != 0) frehp(ptr, integ4(len));
  ptr = 0;
  len = 0;
}

// Overwrites ptr without freeing what it pointed to, so release_array has to come first.
void allocate_array(std::int64_t& ptr, std::int64_t& len, std::int64_t n) {
  len = n;
  ptr = allhp(integ4(n));
}

void release_list(ListDescriptor& d) {
  if (d.FIRST_BLOCK != 0) freenb(d);
  else d.CURRENT_BLOCK = 0;
}

void release_saved() {
  Ibnd& b = ibnd();
  if (b.XOLD_PTR != 0) {
    // The size comes from the atom count at the time of saving; the structure may have another
    // number of atoms by now.
    const std::int64_t n = ireal8(b.NATOM_OLD);
    frehp(b.XOLD_PTR, n);
    frehp(b.YOLD_PTR, n);
    frehp(b.ZOLD_PTR, n);
  }
  b.XOLD_PTR = b.YOLD_PTR = b.ZOLD_PTR = 0;
  b.NATOM_OLD = 0;
}

// There is one saved coordinate set for all pairs, unlike the lists, which are kept per pair.
void allocate_saved(std::int64_t n) {
  Ibnd& b = ibnd();
  b.NATOM_OLD = n;
  b.XOLD_PTR = allhp(ireal8(n));
  b.YOLD_PTR = allhp(ireal8(n));
  b.ZOLD_PTR = allhp(ireal8(n));
}

}  // namespace

// Each number acts on one item: negative keeps it, 0 releases it, positive releases it and makes
// it afresh. The number is a length for the arrays, the block size for the three lists and an atom
// count for the saved coordinates, which all pairs share.
void renbnd(std::int64_t n1, std::int64_t n2, std::int64_t n3, std::int64_t n4, std::int64_t n5, std::int64_t n6,
            std::int64_t n7, std::int64_t n8, std::int64_t n9, std::int64_t p) {
  Ibnd& b = ibnd();
  // The pruned list is derived from the intra list, so it goes as soon as the counts or the
  // entries do. The raised write number also keeps a pruned list from being taken as current.
  if (n1 >= 0 || n2 >= 0) {
    nb_inner_release(p);
    ++b.INTRA_WRITES(p);
  }
  if (n1 >= 0) release_array(b.INTRA_ATOMPTR(p), b.INTRA_ATOMLEN(p));
  if (n2 >= 0) release_list(b.INTRA_LIST(p));
  if (n3 >= 0) release_array(b.IMAGE_ATOMPTR(p), b.IMAGE_ATOMLEN(p));
  if (n4 >= 0) release_list(b.IMAGE_LIST(p));
  if (n5 >= 0) release_saved();
  if (n6 >= 0) release_array(b.ONE4_ATOMPTR(p), b.ONE4_ATOMLEN(p));
  if (n7 >= 0) release_list(b.ONE4_LIST(p));
  if (n8 >= 0) release_array(b.EXCL_ATOMPTR(p), b.EXCL_ATOMLEN(p));
  if (n9 >= 0) release_array(b.EXCL_PTR(p), b.EXCL_LEN(p));

  // All releases come before the first allocation, so the storage just given back is available to
  // the new arrays.
  if (n9 > 0) allocate_array(b.EXCL_PTR(p), b.EXCL_LEN(p), n9);
  if (n8 > 0) allocate_array(b.EXCL_ATOMPTR(p), b.EXCL_ATOMLEN(p), n8);
  if (n7 > 0) ininb(b.ONE4_LIST(p), n7);
  if (n6 > 0) allocate_array(b.ONE4_ATOMPTR(p), b.ONE4_ATOMLEN(p), n6);
  if (n5 > 0) allocate_saved(n5);
  if (n4 > 0) ininb(b.IMAGE_LIST(p), n4);
  if (n3 > 0) allocate_array(b.IMAGE_ATOMPTR(p), b.IMAGE_ATOMLEN(p), n3);
  if (n2 > 0) ininb(b.INTRA_LIST(p), n2);
  if (n1 > 0) allocate_array(b.INTRA_ATOMPTR(p), b.INTRA_ATOMLEN(p), n1);
}

void renbnd_all() {
  // The saved coordinates go with the first pair; for the later pairs their pointer is already 0
  // and that step does nothing.
  for (std::int64_t p = 1; p <= NPIGMAX; ++p) renbnd(0, 0, 0, 0, 0, 0, 0, 0, 0, p);
}

// ---- Exclusion and 1-4 lists ----

namespace {

constexpr std::int64_t kMaxBonds = 12;  // bond-table entries per atom

// The membership values of two atoms decide by their sum: 1 and -1 give 0 and belong to the pair,
// 1 and 1 give 2 and do not.
bool in_pair(std::span<const std::int64_t> m, std::int64_t a, std::int64_t b) {
  return std::llabs(m[static_cast<std::size_t>(a - 1)] + m[static_cast<std::size_t>(b - 1)]) <= 1;
}

// Pairs (ia, ja)[0..n) sorted ascending by first, then second atom; ja is
// the scratch of the packed keys.
void sort_pairs(std::span<std::int64_t> ia, std::span<std::int64_t> ja, std::int64_t n, std::int64_t natom) {
  // The second atom is at most natom and so less than the base, which lets one key hold both
  // numbers and be taken apart again. With natom = 100, pair (3, 7) becomes 3 * 101 + 7 = 310, and
  // 310 % 101 = 7, 310 / 101 = 3.
  const std::int64_t base = natom + 1;
  for (std::int64_t k = 0; k < n; ++k) ia[k] = ia[k] * base + ja[k];
  std::sort(ia.begin(), ia.begin() + n);
  for (std::int64_t k = 0; k < n; ++k) {
    ja[k] = ia[k] % base;
    ia[k] /= base;
  }
}

}  // namespace

// Collects candidate pairs with repeats, sorts them, then merges them in place. A positive mode
// adds the explicit exclusions; its size adds bonds from 2, angles from 3 and 1-4 pairs from 4,
// and 5 also lists the 1-4 pairs separately. False means an output array was too short: its
// contents are then incomplete and upinb tries again with more room.
bool makinb(const ExclusionInput& in, std::span<std::int64_t> counts, std::span<std::int64_t> table,
            ExclusionPairs& out) {
  const std::int64_t natom = in.natom;
  const std::int64_t mode = in.nbxmod;
  const std::int64_t amode = std::llabs(mode);
  const std::int64_t cap = static_cast<std::int64_t>(out.ia.size());
  const std::int64_t cap14 = static_cast<std::int64_t>(out.ia14.size());
  const std::int64_t nbond = static_cast<std::int64_t>(std::min(in.bond_i.size(), in.bond_j.size()));
  std::int64_t nx = 0, n14 = 0;
  auto valid = [&](std::int64_t a, std::int64_t b) { return a > 0 && b > 0 && a <= natom && b <= natom && a != b; };
  auto add = [&](std::int64_t a, std::int64_t b) {
    // A pair with a bad atom number, or of an atom with itself, is passed over and counts as
    // success; false is kept for lack of room.
    if (!valid(a, b)) return true;
    if (nx >= cap) return false;
    // The lower number is stored first, so the same pair found from either end gives the same key
    // in the sort.
    out.ia[nx] = std::min(a, b);
    out.ja[nx] = std::max(a, b);
    ++nx;
    return true;
  };
  auto add14 = [&](std::int64_t a, std::int64_t b) {
    if (!valid(a, b)) return true;
    if (n14 >= cap14) return false;
    out.ia14[n14] = std::min(a, b);
    out.ja14[n14] = std::max(a, b);
    ++n14;
    return true;
  };

  // Explicit exclusions of the structure.
  if (mode > 0) {
    std::int64_t lo = 0;
    for (std::int64_t i = 1; i <= natom; ++i) {
      // iblo holds cumulative ends: the partners of atom i are entries lo + 1 to hi of inb.
      const std::int64_t hi = in.iblo[static_cast<std::size_t>(i - 1)];
      for (std::int64_t e = lo + 1; e <= hi; ++e)
        if (!add(i, in.inb[static_cast<std::size_t>(e - 1)])) return false;
      // An end lower than the one before gives an empty run and does not make later atoms read the
      // earlier entries again.
      lo = std::max(lo, hi);
    }
  }
  // 1-2.
  if (amode >= 2)
    for (std::int64_t k = 0; k < nbond; ++k)
      if (!add(in.bond_i[k], in.bond_j[k])) return false;
  if (amode >= 3) {
    std::fill(counts.begin(), counts.begin() + natom, 0);
    auto push = [&](std::int64_t atom, std::int64_t entry) {
      std::int64_t& n = counts[static_cast<std::size_t>(atom - 1)];
      // Tested before the write, because a thirteenth entry would land in the row of the next
      // atom.
      if (n >= kMaxBonds) {
        wrout(" %MAKINB-ERR: Too many bonds for atom" + ff::I(atom, 5) + " Check code");
        die();
      }
      table[static_cast<std::size_t>((atom - 1) * kMaxBonds + n)] = entry;
      ++n;
    };
    auto usable = [&](std::int64_t k) {
      const std::int64_t a = in.bond_i[k - 1], b = in.bond_j[k - 1];
      return a > 0 && b > 0 && a <= natom && b <= natom;
    };
    for (std::int64_t k = 1; k <= nbond; ++k) {
      if (!usable(k)) continue;
      // The sign tells which end of bond k the atom is: +k for its first atom, -k for its second.
      // From that, partner finds the atom at the other end.
      push(in.bond_i[k - 1], k);
      push(in.bond_j[k - 1], -k);
    }
    auto partner = [&](std::int64_t e) { return e > 0 ? in.bond_j[e - 1] : in.bond_i[-e - 1]; };
    auto entries = [&](std::int64_t atom) {
      const std::int64_t* first = table.data() + (atom - 1) * kMaxBonds;
      return std::span<const std::int64_t>(first, static_cast<std::size_t>(counts[atom - 1]));
    };
    // 1-3: each angle once, from its lower-numbered bond.
    for (std::int64_t k = 1; k <= nbond; ++k) {
      if (!usable(k)) continue;
      // Bonds k and e share an atom, and only the lower-numbered one makes the angle. With bonds 1
      // = (1, 2) and 2 = (2, 3), k = 1 finds entry +2 at atom 2 and adds (1, 3); at k = 2 the
      // entry -1 is passed over.
      const std::int64_t a = in.bond_i[k - 1], b = in.bond_j[k - 1];
      for (std::int64_t e : entries(a))
        if (std::llabs(e) > k && !add(partner(e), b)) return false;
      for (std::int64_t e : entries(b))
        if (std::llabs(e) > k && !add(partner(e), a)) return false;
    }
    // 1-4: across each bond.
    if (amode >= 4) {
      for (std::int64_t k = 1; k <= nbond; ++k) {
        if (!usable(k)) continue;
        const std::int64_t a = in.bond_i[k - 1], b = in.bond_j[k - 1];
        // Bond k is the middle bond and is itself passed over at both ends. In a chain 1-2-3-4,
        // the bond 2-3 meets entries leading to 1 and 4 and adds (1, 4). In a ring of three both
        // ends lead to the same atom, and add drops the pair.
        for (std::int64_t e1 : entries(a)) {
          if (std::llabs(e1) == k) continue;
          for (std::int64_t e2 : entries(b)) {
            if (std::llabs(e2) == k) continue;
            const std::int64_t x = partner(e1), y = partner(e2);
            if (!add(x, y)) return false;
            // Each pair put here was also added to the exclusions just above. The merge relies on
            // that, and on the same membership test being applied to both lists.
            if (amode == 5 && valid(x, y) && in_pair(in.membership, x, y) && !add14(x, y)) return false;
          }
        }
      }
    }
  }

  // Sentinel, then both sorted.
  if (n14 >= cap14) return false;
  // The sentinel (natom, natom) sorts behind every real pair, as those have a lower first atom. It
  // never equals an exclusion, so the merge can read ia14[read14] without a bounds test.
  out.ia14[n14] = natom;
  out.ja14[n14] = natom;
  sort_pairs(out.ia14, out.ja14, n14 + 1, natom);
  std::int64_t kept = 0;
  // Filters in place; kept never passes k, so no pair is overwritten before it is read.
  for (std::int64_t k = 0; k < nx; ++k) {
    if (!in_pair(in.membership, out.ia[k], out.ja[k])) continue;
    out.ia[kept] = out.ia[k];
    out.ja[kept] = out.ja[k];
    ++kept;
  }
  sort_pairs(out.ia, out.ja, kept, natom);

  // Merge: each exclusion once; a 1-4 pair stays only when every occurrence
  // of the pair was made as a 1-4 pair.
  std::int64_t read14 = 0, nnbx = 0, nnb14 = 0;
  for (std::int64_t k = 0; k < kept; ++k) {
    const std::int64_t a = out.ia[k], b = out.ja[k];
    // Each occurrence of a 1-4 pair uses up one entry of the 1-4 list. Made twice across a ring,
    // it is counted up twice and down once, and stays. Made once as a 1-4 pair and once as a bond,
    // it is counted up, then down by the second occurrence, and remains only an exclusion.
    if (out.ia14[read14] == a && out.ja14[read14] == b) {
      out.ia14[nnb14] = a;
      out.ja14[nnb14] = b;
      ++nnb14;
      ++read14;
    }
    if (nnbx == 0 || out.ia[nnbx - 1] != a || out.ja[nnbx - 1] != b) {
      out.ia[nnbx] = a;
      out.ja[nnbx] = b;
      ++nnbx;
    } else if (nnb14 > 0 && out.ia14[nnb14 - 1] == a && out.ja14[nnb14 - 1] == b) {
      --nnb14;
    }
  }
  out.nnbx = nnbx;
  out.nnb14 = nnb14;
  // The first number leaves out the 1-4 pairs, although they are in the exclusion list too.
  wrout(" MAKINB: mode" + ff::I(mode, 4) + " found" + ff::I(nnbx - nnb14, 7) + " exclusions and" +
        ff::I(nnb14, 7) + " interactions(1-4)");
  return true;
}

// Makes the exclusion and 1-4 lists of pair p. The intra and image lists and the saved coordinates
// are released on the way, so nb_search allocates those only after this call.
void upinb(std::int64_t p, std::span<const std::int64_t> membership) {
  const Mtf& m = mtf();
  Ibnd& b = ibnd();
  const std::int64_t natom = m.NATOM;
  const std::int64_t mode = b.NBXMOD;
  // Only a first guess at the room needed, with enough for the explicit exclusions when they are
  // read; the loop below enlarges it when it proves too small.
  std::int64_t length = std::llabs(mode) < 4 ? 3 * m.NBOND : 6 * m.NBOND;
  if (mode > 0) length = std::max(length, m.NNB + 1);
  ExclusionInput in;
  in.natom = natom;
  in.membership = membership;
  in.bond_i = m.BOND_I.span(m.NBOND);
  in.bond_j = m.BOND_J.span(m.NBOND);
  in.inb = m.INB.span(std::min(m.NNB, m.INB.size()));
  in.iblo = m.IBLO.span(natom);
  in.nbxmod = mode;
  for (;;) {
    HeapArray<std::int64_t> ia(length), ja(length), ia14(length / 2), ja14(length / 2);
    ExclusionPairs out{ia.span(), ja.span(), ia14.span(), ja14.span()};
    bool ok = false;
    {
      // These work arrays live only for this inner block, so they are gone before the lasting
      // storage is allocated.
      HeapArray<std::int64_t> counts(natom), table(kMaxBonds * natom);
      ok = makinb(in, counts.span(), table.span(), out);
    }
    if (!ok) {
      wrout(" MAKINB: Ran out of space. RESIZING");
      // The added 10 makes a length of 0 grow as well: 0, 10, 25 and so on. The arrays of the
      // failed attempt are released before larger ones are made.
      length = static_cast<std::int64_t>(1.5 * static_cast<double>(length) + 10.0);
      continue;
    }
    b.INTRA_COUNT(p) = 0;
    b.IMAGE_COUNT(p) = 0;
    b.ONE4_COUNT(p) = out.nnb14;
    b.EXCL_COUNT(p) = out.nnbx;
    // The block size of the 1-4 list is its number of entries, so the whole list fits in one
    // block.
    renbnd(0, 0, 0, 0, 0, natom, out.nnb14, natom, out.nnbx, p);
    // Storage: cumulative ends and partners of the exclusions, per-atom runs of the 1-4 list.
    if (natom > 0) {
      std::int64_t* ends = heap_ints(b.EXCL_ATOMPTR(p));
      std::int64_t k = 0;
      for (std::int64_t i = 1; i <= natom; ++i) {
        while (k < out.nnbx && out.ia[k] <= i) ++k;
        // Exclusions 1-2, 1-3 and 3-4 among four atoms give the ends 2, 2, 3, 3, so atom 2 has an
        // empty run between equal ends.
        ends[i - 1] = k;
      }
      // Only the partners are kept, as the ends tell the first atoms. They are in increasing order
      // within each atom, which both searches need when they look up exclusions.
      if (out.nnbx > 0) std::memcpy(heap_ints(b.EXCL_PTR(p)), out.ja.data(), sizeof(std::int64_t) * out.nnbx);
      std::int64_t* c14 = heap_ints(b.ONE4_ATOMPTR(p));
      std::fill(c14, c14 + natom, 0);
      if (out.nnb14 > 0) {
        resnb(b.ONE4_LIST(p));
        std::int64_t s = 0;
        while (s < out.nnb14) {
          std::int64_t e = s;
          while (e < out.nnb14 && out.ia14[e] == out.ia14[s]) ++e;
          // The pairs are sorted by first atom, so a run of equal first atoms is all that atom
          // has. Atoms without a run keep the 0 filled in above.
          c14[out.ia14[s] - 1] = e - s;
          putnb(out.ja14.subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)), b.ONE4_LIST(p));
          s = e;
        }
      }
    }
    return;
  }
}

// ---- Search ----

NonbondedSearchHooks& nb_search_hooks() {
  // Made on the first call, so start-up code of other modules can set hooks whatever the order of
  // initialisation.
  static NonbondedSearchHooks h;
  return h;
}

// Copies the memberships of pair p and takes out atoms without a usable type. Atoms beyond the
// stored membership count as members of neither selection; the result counts only those taken out
// for their type. out needs room for every atom.
std::int64_t nb_list_membership(std::int64_t p, std::span<std::int64_t> out) {
  const Mtf& m = mtf();
  const std::span<const std::int64_t> mem = igroups().membership(p);
  std::int64_t left_out = 0;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    std::int64_t v = k < mem.size() ? mem[k] : PIG_NEITHER;
    if (v < PIG_NEITHER && !nbtype_usable(i)) {
      v = PIG_NEITHER;
      ++left_out;
    }
    out[k] = v;
  }
  return left_out;
}

// The largest distance any atom has moved between the two sets. Squares are compared, so one
// square root at the end is enough.
double xpdevi(std::int64_t n, const double* x, const double* y, const double* z, const double* xo, const double* yo,
              const double* zo) {
  double d2 = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double dx = x[i] - xo[i], dy = y[i] - yo[i], dz = z[i] - zo[i];
    d2 = std::max(d2, dx * dx + dy * dy + dz * dz);
  }
  return std::sqrt(d2);
}

// Flags, array sizes and a changed cell are looked at before any movement of the atoms, so a large
// TOLE cannot keep lists that no longer fit.
bool nb_update_needed(std::int64_t p) {
  const auto& f = enaccm();
  Lbnd& l = lbnd();
  const Ibnd& b = ibnd();
  const std::int64_t natom = mtf().NATOM;
  const bool intra = f.on(slot::VDW) || f.on(slot::ELEC);
  const bool image = f.on(slot::PVDW) || f.on(slot::PELE);
  // Lists sized for another atom count cannot be read: build them afresh.
  const ImageMode mode = nb_image_mode();
  // The image counts are sized atoms times operators, so a change in the number of operators makes
  // them stale as well as a change in the number of atoms.
  const bool stale = (intra && b.INTRA_ATOMPTR(p) != 0 && b.INTRA_ATOMLEN(p) != natom) ||
                     (image && b.IMAGE_ATOMPTR(p) != 0 && b.IMAGE_ATOMLEN(p) != natom * mode.nimage);
  const bool cell_changed = l.IMAGE_CRYSTAL_COUNT(p) != crystal_change_count();
  if ((intra && l.REBUILD_INTRA(p)) || l.REBUILD_ALL(p) || (image && (l.REBUILD_IMAGE(p) || cell_changed)) ||
      stale) {
    // This flag makes nb_search allocate storage and build the exclusions anew. When only atoms
    // have moved, true is returned without it, and the search writes into the storage already
    // there.
    l.REBUILD_ALL(p) = true;
    return true;
  }
  const double tole = nbnd().TOLE;
  // A tolerance of 9999 or more switches off the test of movement; the reasons above still force
  // an update.
  if (tole >= 9999.0) return false;
  // Nothing saved to compare with: search.
  if (b.XOLD_PTR == 0 || b.NATOM_OLD != natom) return true;
  const Coord& c = coord();
  const double d = xpdevi(natom, c.X.data(), c.Y.data(), c.Z.data(), heap_r8(b.XOLD_PTR), heap_r8(b.YOLD_PTR),
                          heap_r8(b.ZOLD_PTR));
  // Two atoms that each moved by d can be nearer by 2d. With CUTNB 8.5 and TOLE 0.5, lists made by
  // the distance test therefore still hold the pairs now within 7.5.
  return d > tole;
}

namespace {

std::string atom_text(std::int64_t i) {
  const Mtf& m = mtf();
  return pad4(m.SEGID(i)) + "-" + pad4(m.RESID(i)) + "-" + pad4(m.RESNAME(i)) + "-" + pad4(m.NAME(i));
}

// Per-group geometry over the known atoms: centre, half-extents, membership sum and count.
struct GroupGeometry {
  HeapArray<double> xc, yc, zc, xs, ys, zs;
  HeapArray<std::int64_t> igsum, igcnt;
  GroupGeometry() = default;  // nothing allocated (the cell search needs none)
  explicit GroupGeometry(std::int64_t ngrp)
      : xc(ngrp), yc(ngrp), zc(ngrp), xs(ngrp), ys(ngrp), zs(ngrp), igsum(ngrp), igcnt(ngrp) {}
};

void xpgrup(const Coord& c, std::span<const std::int64_t> mem, GroupGeometry& g) {
  const Mtf& m = mtf();
  for (std::int64_t gr = 1; gr <= m.NGRP; ++gr) {
    const std::int64_t first = m.GROUP_BASE(gr) + 1, last = m.GROUP_BASE(gr + 1);
    const std::size_t k = static_cast<std::size_t>(gr - 1);
    double sx = 0, sy = 0, sz = 0;
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    if (first <= last) {
      lo[0] = hi[0] = c.X(first);
      lo[1] = hi[1] = c.Y(first);
      lo[2] = hi[2] = c.Z(first);
    }
    std::int64_t known = 0, sum = 0, cnt = 0;
    for (std::int64_t i = first; i <= last; ++i) {
      const double x = c.X(i), y = c.Y(i), z = c.Z(i);
      // Written as a negation so that a coordinate that is not a number is passed over like an
      // unknown one.
      if (!(x < 9998.9 && y < 9998.9 && z < 9998.9)) continue;
      ++known;
      sx += x, sy += y, sz += z;
      lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x);
      lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y);
      lo[2] = std::min(lo[2], z), hi[2] = std::max(hi[2], z);
      const std::int64_t v = mem[static_cast<std::size_t>(i - 1)];
      // Sum and count cover only atoms in at least one selection. The group pre-screen compares
      // the two to see whether any pair of atoms can qualify.
      if (v < PIG_NEITHER) sum += v, ++cnt;
    }
    const double cx = known > 0 ? sx / static_cast<double>(known) : 0.0;
    const double cy = known > 0 ? sy / static_cast<double>(known) : 0.0;
    const double cz = known > 0 ? sz / static_cast<double>(known) : 0.0;
    g.xc[k] = cx, g.yc[k] = cy, g.zc[k] = cz;
    // The half-extent is the larger of the two sides, so the box is symmetric about the mean
    // position and may reach beyond the atoms. Atoms at x = 0, 0 and 3 have centre 1 and
    // half-extent 2, a box from -1 to 3.
    g.xs[k] = std::max(hi[0] - cx, cx - lo[0]);
    g.ys[k] = std::max(hi[1] - cy, cy - lo[1]);
    g.zs[k] = std::max(hi[2] - cz, cz - lo[2]);
    g.igsum[k] = cnt == 0 ? PIG_NEITHER : sum;
    g.igcnt[k] = cnt;
  }
}

std::string image_label(const ImageFrame& f) {
  // The text begins with the quote that closes the atom name, so the contact lines for images add
  // none of their own.
  return std::string(f.qsym ? "\"(XSYM#" : "\"(NCS#") + ff::I(f.op, 3) + ") only ";
}

bool& group_search_forced() {
  static bool forced = false;
  return forced;
}

// The intra list without images and without GROUp, from the pairs of the
// cell search: with every member atom's coordinates known, the group tests
// keep out only pairs that the distance test rejects too, so the lists, the
// close-contact lines and their order are those of the group search.  False
// (nothing written) when the cell search cannot be used.
bool intra_by_cells(std::int64_t p, std::span<const std::int64_t> mem, std::int64_t* counts, const std::int64_t* ends,
                    const std::int64_t* excl, ListCap& contacts) {
  const Mtf& m = mtf();
  const Coord& c = coord();
  Ibnd& b = ibnd();
  const Nbnd& n = nbnd();
  const std::int64_t natom = m.NATOM;
  // All member coordinates are checked before the grid is built or anything is stored, so after
  // false the group search can start from untouched lists.
  for (std::int64_t i = 1; i <= natom; ++i)
    if (mem[static_cast<std::size_t>(i - 1)] < PIG_NEITHER && !(c.X(i) < 9998.9 && c.Y(i) < 9998.9 && c.Z(i) < 9998.9))
      return false;
  CellGrid cells;
  if (!cells.build(CellSearchInput{natom, c.X.data(), c.Y.data(), c.Z.data(), mem.data(), n.CUTNB, n.WMIN * n.WMIN}))
    return false;
  const std::int64_t punit = units().PRINT_UNIT;
  HeapArray<std::int64_t> buffer(natom + 4);
  std::int64_t* buf = buffer.data();
  std::vector<CellContact> close;
  // Atoms must be taken in increasing order: the list holds only partners, and a reader finds the
  // run of an atom by going through the counts in turn.
  for (std::int64_t i = 1; i <= natom; ++i) {
    // The exclusions of i (in increasing order) are left out by the search.
    const std::int64_t e0 = i > 1 && ends ? ends[i - 2] : 0, e1 = ends ? ends[i - 1] : 0;
    // Entries e0 to e1 - 1 are the exclusions of i; the first atom starts at 0, as it has no end
    // before it.
    const std::span<const std::int64_t> skip(excl + e0, static_cast<std::size_t>(e1 - e0));
    const std::int64_t nb = cells.partners(i - 1, skip, buf, close);
    for (const CellContact& cc : close) {
      const std::int64_t j = cc.j + 1;
      // The close contacts can include excluded pairs, so these are sorted out here by binary
      // search, which relies on the increasing order upinb stored.
      if (std::binary_search(skip.begin(), skip.end(), j)) continue;  // an exclusion
      if (contacts.take())
        put_line(punit, " %atoms \"" + atom_text(i) + "\" and \"" + atom_text(j) + "\" only " +
                          ff::F(std::sqrt(cc.r2), 5, 2) + " A apart");
    }
    counts[i - 1] = nb;
    b.INTRA_COUNT(p) += nb;
    if (nb > 0) putnb({buf, static_cast<std::size_t>(nb)}, b.INTRA_LIST(p));
  }
  return true;
}

// The search proper: for each operator the group pre-screen (by box gap,
// or centre distance in GROUp mode, and membership), then the atom tests
// over the candidate atoms; the intra list at operator 1, the image lists
// at every operator.  The candidate groups come from `grid` when given,
// else every later group is one.
void xpsea2(std::int64_t p, std::span<const std::int64_t> mem, const ImageMode& mode, NbCandidateSource* grid) {
  const Mtf& m = mtf();
  const Coord& c = coord();
  Ibnd& b = ibnd();
  const Nbnd& n = nbnd();
  const bool group_mode = lbnd().GROUP;
  const std::int64_t natom = m.NATOM;
  const std::int64_t ngrp = m.NGRP;
  const double cut2 = n.CUTNB * n.CUTNB;
  const double wmin2 = n.WMIN * n.WMIN;
  const double spec2 = n.SPEC * n.SPEC;
  const bool special = n.SPEC > 0.0;
  const bool qimg = mode.qsym || mode.qncs;
  const std::int64_t punit = units().PRINT_UNIT;

  b.INTRA_COUNT(p) = 0;
  b.IMAGE_COUNT(p) = 0;
  std::int64_t* counts = nullptr;
  std::int64_t* icounts = nullptr;
  if (mode.qintra) {
    // Raised before the first entry is written, so a pruned list made from the old contents no
    // longer counts as current.
    ++b.INTRA_WRITES(p);
    resnb(b.INTRA_LIST(p));
    counts = heap_ints(b.INTRA_ATOMPTR(p));
    std::fill(counts, counts + natom, 0);
  }
  if (qimg) {
    resnb(b.IMAGE_LIST(p));
    icounts = heap_ints(b.IMAGE_ATOMPTR(p));
    // Groups that are passed over, and operators without an image search, never write their counts
    // and rely on these zeros.
    std::fill(icounts, icounts + natom * mode.nimage, 0);
  }
  // Without stored exclusions both pointers stay null, and the loops then see an empty run for
  // each atom.
  const std::int64_t* ends = b.EXCL_ATOMPTR(p) != 0 ? heap_ints(b.EXCL_ATOMPTR(p)) : nullptr;
  const std::int64_t* excl = b.EXCL_PTR(p) != 0 ? heap_ints(b.EXCL_PTR(p)) : nullptr;
  ListCap contacts;  // the close contacts: their lines, past the cap only their count
  auto summary = [&] {
    const std::int64_t violations = contacts.count;
    if (mode.qintra) put_line(punit, " NBONDS: found " + ff::I(b.INTRA_COUNT(p), 8) + " intra-atom interactions");
    if (mode.qsym) put_line(punit, " NBONDS: found " + ff::I(b.IMAGE_COUNT(p), 8) + " symmetry-atom interactions");
    if (mode.qncs) put_line(punit, " NBONDS: found " + ff::I(b.IMAGE_COUNT(p), 8) + " NCS-atom interactions");
    if (violations > 0) put_line(punit, " NBONDS: found " + ff::I(violations, 8) + " nonbonded violations");
    if (contacts.rest() > 0)
      put_line(punit, " NBONDS: " + ff::I(contacts.rest(), 8) + " further close contacts not listed");
    // Declared even when no contact was found, so the value of an earlier search does not stay
    // behind.
    declar_real("VIOLATIONS", static_cast<double>(violations));
  };

  // The group data for the group stage; the cells need them only for the
  // grid's own lines (timing level above 1), which its construction writes.
  const bool by_cells = mode.qintra && !qimg && !group_mode && !group_search_forced();
  GroupGeometry g;
  // Makes the group data at most once: they may be wanted for the timing lines first and again
  // when the cell search gives up.
  bool grouped = false;
  auto group_data = [&] {
    if (grouped) return;
    grouped = true;
    g = GroupGeometry(ngrp);
    xpgrup(c, mem, g);
    if (grid) grid->prepare(NbGroups{ngrp, g.xc.data(), g.yc.data(), g.zc.data(), g.xs.data(), g.ys.data(),
                                     g.zs.data(), g.igsum.data(), g.igcnt.data()});
  };
  if (!by_cells || (grid && timer().TIMING_LEVEL > 1)) group_data();
  // On false nothing has been stored, and the group search below does the whole work. On success
  // the lists are complete and only the summary remains.
  if (by_cells && intra_by_cells(p, mem, counts, ends, excl, contacts)) {
    summary();
    return;
  }
  group_data();
  const double* xc = g.xc.data();
  const double* yc = g.yc.data();
  const double* zc = g.zc.data();
  const double* xs = g.xs.data();
  const double* ys = g.ys.data();
  const double* zs = g.zs.data();
  const std::int64_t* igsum = g.igsum.data();
  const std::int64_t* igcnt = g.igcnt.data();

  const std::int64_t nloop = qimg ? mode.nimage : 1;
  HeapArray<std::int64_t> cand_a(natom), cmem_a(natom), buffer_a(natom), flag_a(natom);
  HeapArray<double> cx_a(natom), cy_a(natom), cz_a(natom), r2_a(natom), px_a(natom), py_a(natom), pz_a(natom);
  // Images of the atoms and of the group centres (only for operators that
  // move atoms), and the half-extents of the turned groups: a group's box
  // along the axes turns with it, and the unturned extents of a turned
  // group can put a pair of its atoms outside the box gap.
  HeapArray<double> ix_a, iy_a, iz_a, gx_a, gy_a, gz_a, hx_a, hy_a, hz_a;
  // Strict NCS with a single operator moves no atom, so it needs none of these arrays; the frame
  // is then the identity and the atoms are used directly.
  const bool any_images = qimg && (mode.qsym || mode.nimage > 1);
  if (any_images) {
    ix_a = HeapArray<double>(natom), iy_a = HeapArray<double>(natom), iz_a = HeapArray<double>(natom);
    gx_a = HeapArray<double>(ngrp), gy_a = HeapArray<double>(ngrp), gz_a = HeapArray<double>(ngrp);
    hx_a = HeapArray<double>(ngrp), hy_a = HeapArray<double>(ngrp), hz_a = HeapArray<double>(ngrp);
  }
  // Raw views: these loops run over every pair of groups.
  std::int64_t* cand = cand_a.data();
  std::int64_t* cmem = cmem_a.data();
  std::int64_t* buffer = buffer_a.data();
  std::int64_t* tflag = flag_a.data();
  double* cx = cx_a.data();
  double* cy = cy_a.data();
  double* cz = cz_a.data();
  double* r2 = r2_a.data();
  double* px = px_a.data();
  double* py = py_a.data();
  double* pz = pz_a.data();
  const std::int64_t* gbase = m.GROUP_BASE.data();  // group g (0-based): atoms gbase[g]+1 .. gbase[g+1]
  const double* X = c.X.data();
  const double* Y = c.Y.data();
  const double* Z = c.Z.data();
  const std::int64_t* M = mem.data();

  for (std::int64_t L = 1; L <= nloop; ++L) {
    // The intra list is made once, at operator 1. Images are searched at operator 1 only under
    // crystal symmetry, where lattice translations of the atoms themselves count; for strict NCS
    // operator 1 is the molecule itself.
    const bool want_intra = L == 1 && mode.qintra;
    const bool want_image = qimg && (L > 1 || mode.qsym);
    if (!want_intra && !want_image) continue;  // strict-NCS operator 1 without the intra list
    const ImageFrame f = image_frame(mode, L);
    const bool qsym = f.qsym;
    // At operator 1 of the crystal the translation flag splits the pairs: 0 goes to the intra
    // list, 1 to the image list, so none is in both.
    const bool flags_wanted = qsym && L == 1;
    const double *IX = X, *IY = Y, *IZ = Z;
    const double *gx = xc, *gy = yc, *gz = zc, *hx = xs, *hy = ys, *hz = zs;
    if (!f.identity) {
      f.map(natom, X, Y, Z, ix_a.data(), iy_a.data(), iz_a.data());
      f.map(ngrp, xc, yc, zc, gx_a.data(), gy_a.data(), gz_a.data());
      for (std::int64_t k = 0; k < ngrp; ++k) f.rotate_extent(xs[k], ys[k], zs[k], hx_a[k], hy_a[k], hz_a[k]);
      IX = ix_a.data(), IY = iy_a.data(), IZ = iz_a.data();
      gx = gx_a.data(), gy = gy_a.data(), gz = gz_a.data();
      hx = hx_a.data(), hy = hy_a.data(), hz = hz_a.data();
    }
    // The grid must know the operator before candidates are asked for, as the images of the groups
    // change with it.
    if (grid) grid->begin_operator(f);
    const std::string label = want_image ? image_label(f) : std::string();
    const auto& ta = f.xrtr;

    auto take_group = [&](std::int64_t gj, std::int64_t& ncand) {
      for (std::int64_t j = gbase[gj] + 1; j <= gbase[gj + 1]; ++j) {
        cand[ncand] = j;
        cmem[ncand] = M[j - 1];
        cx[ncand] = IX[j - 1], cy[ncand] = IY[j - 1], cz[ncand] = IZ[j - 1];
        ++ncand;
      }
    };
    for (std::int64_t gi = 0; gi < ngrp; ++gi) {
      const std::int64_t first = gbase[gi] + 1, last = gbase[gi + 1];
      if (std::llabs(igsum[gi]) > 9998) continue;  // counts stay 0
      // Candidate groups: this one always, later ones by box gap (or centre
      // distance in GROUp mode) and membership.
      std::int64_t ncand = 0;
      // The own group goes in first, so atom i stands at position i - first among the candidates,
      // and all atoms after it in the group follow.
      take_group(gi, ncand);
      const double xi = xc[gi], yi = yc[gi], zi = zc[gi], sxi = xs[gi], syi = ys[gi], szi = zs[gi];
      // The centre in fractional coordinates, used only for the minimum image under crystal
      // symmetry; otherwise ta is the unit matrix and the values are not read.
      const double fi1 = ta[0] * xi + ta[3] * yi + ta[6] * zi;
      const double fi2 = ta[1] * xi + ta[4] * yi + ta[7] * zi;
      const double fi3 = ta[2] * xi + ta[5] * yi + ta[8] * zi;
      const std::int64_t si = igsum[gi], ci = igcnt[gi];
      auto group_d2 = [&](std::int64_t gj) {
        double dx, dy, dz;
        if (qsym) nb_min_image(f.xrintr, fi1, fi2, fi3, gx[gj], gy[gj], gz[gj], dx, dy, dz);
        else dx = xi - gx[gj], dy = yi - gy[gj], dz = zi - gz[gj];
        if (group_mode) return dx * dx + dy * dy + dz * dz;
        // The gap between the boxes is a lower bound for the distance of their atoms. Centres 12
        // apart along x with half-extents 2 and 3 leave a gap of 7, inside a CUTNB of 8.5; in
        // GROUp mode the 12 itself is compared and the group is left out.
        const double ex = std::max(0.0, std::fabs(dx) - sxi - hx[gj]);
        const double ey = std::max(0.0, std::fabs(dy) - syi - hy[gj]);
        const double ez = std::max(0.0, std::fabs(dz) - szi - hz[gj]);
        return ex * ex + ey * ey + ez * ez;
      };
      auto consider = [&](std::int64_t gj) {
        // If all member atoms of both groups have the value 1, no two can form a pair: two groups
        // of three give 6 < 6, false. One atom with value 0 makes it 5 < 6, and the atoms are then
        // tested one by one.
        if (std::llabs(si + igsum[gj]) < ci + igcnt[gj]) take_group(gj, ncand);
      };
      const std::int64_t* later = nullptr;
      std::int64_t nlater = 0;
      if (grid && grid->candidates(gi, later, nlater)) {
        // Candidates from the grid pass the same distance and membership tests as in the plain
        // loop, so the grid may offer too many groups but must not miss one. They have to come in
        // increasing order, because the exclusion lookup below only moves forward.
        for (std::int64_t q = 0; q < nlater; ++q)
          if (group_d2(later[q]) < cut2) consider(later[q]);
      } else {
        std::int64_t gj = gi + 1;
#if defined(__SSE2__)
        // Two groups at a time: this loop runs over every pair of groups.
        if (!group_mode && !qsym) {
          const __m128d vx = _mm_set1_pd(xi), vy = _mm_set1_pd(yi), vz = _mm_set1_pd(zi);
          const __m128d wx = _mm_set1_pd(sxi), wy = _mm_set1_pd(syi), wz = _mm_set1_pd(szi);
          const __m128d zero = _mm_setzero_pd(), vcut = _mm_set1_pd(cut2);
          const __m128d sign = _mm_set1_pd(-0.0);
          // max(0, |centre - cj| - half - w) on both lanes: the gap of the boxes along one axis.
          auto gap = [&](__m128d centre, __m128d half, const double* cj, const double* w) {
            // Clearing the sign bit gives the absolute value on both lanes.
            const __m128d d = _mm_andnot_pd(sign, _mm_sub_pd(centre, _mm_loadu_pd(cj)));
            return _mm_max_pd(zero, _mm_sub_pd(_mm_sub_pd(d, half), _mm_loadu_pd(w)));
          };
          // Stops while two groups are left to load; with an odd number remaining, the last one
          // falls to the scalar loop below.
          for (; gj + 1 < ngrp; gj += 2) {
            const __m128d ex = gap(vx, wx, gx + gj, hx + gj), ey = gap(vy, wy, gy + gj, hy + gj),
                          ez = gap(vz, wz, gz + gj, hz + gj);
            const __m128d d2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(ex, ex), _mm_mul_pd(ey, ey)), _mm_mul_pd(ez, ez));
            const int near = _mm_movemask_pd(_mm_cmplt_pd(d2, vcut));
            // Bit 0 is group gj and bit 1 the next. Taking them in this order keeps the candidate
            // atoms in increasing number.
            if (near & 1) consider(gj);
            if (near & 2) consider(gj + 1);
          }
        }
#endif
        // Finishes what the paired loop left, and does all later groups in GROUp mode, under
        // crystal symmetry or without SSE2.
        for (; gj < ngrp; ++gj)
          if (group_d2(gj) < cut2) consider(gj);
      }

      for (std::int64_t i = first; i <= last; ++i) {
        const std::int64_t k = i - first;  // position of atom i (and of its own image) among the candidates
        const std::int64_t mi = M[i - 1];
        const double xa = X[i - 1], ya = Y[i - 1], za = Z[i - 1];
        // An atom can meet its own image, so the image tests start at the atom itself and the
        // intra tests one further on. Candidates before position k have lower numbers and are
        // never listed for atom i.
        const std::int64_t from = want_image ? k : k + 1;
        if (qsym) {
          // Input, output and flag pointers are all shifted by the same amount, so entry q keeps
          // its place in each array.
          f.vectors(xa, ya, za, ncand - from, cx + from, cy + from, cz + from, px + from, py + from, pz + from,
                    flags_wanted ? tflag + from : nullptr);
          for (std::int64_t q = from; q < ncand; ++q) r2[q] = px[q] * px[q] + py[q] * py[q] + pz[q] * pz[q];
        } else {
          for (std::int64_t q = from; q < ncand; ++q) {
            const double dx = xa - cx[q], dy = ya - cy[q], dz = za - cz[q];
            r2[q] = dx * dx + dy * dy + dz * dz;
          }
        }
        if (want_intra) {
          // The candidates come in increasing atom number and the exclusions are sorted, so one
          // pointer moving forward serves the whole run of atom i.
          std::int64_t ep = i > 1 && ends ? ends[i - 2] : 0;  // next exclusion, 0-based
          const std::int64_t eend = ends ? ends[i - 1] : 0;
          std::int64_t nb = 0;
          for (std::int64_t q = k + 1; q < ncand; ++q) {
            // In GROUp mode the distance of the atoms is not tested: once two groups are accepted,
            // all their member pairs are listed, also those beyond the cut-off.
            if (!(group_mode || r2[q] < cut2) || std::llabs(mi + cmem[q]) > 1) continue;
            if (flags_wanted && tflag[q] != 0) continue;  // through a lattice translation: an image pair
            const std::int64_t j = cand[q];
            while (ep < eend && excl[ep] < j) ++ep;
            if (ep < eend && excl[ep] == j) continue;
            buffer[nb++] = j;
            // The distance test stands first, so that take is called, and a contact counted, only
            // for a close pair.
            if (r2[q] < wmin2 && contacts.take())
              put_line(punit, " %atoms \"" + atom_text(i) + "\" and \"" + atom_text(j) + "\" only " +
                                ff::F(std::sqrt(r2[q]), 5, 2) + " A apart");
          }
          counts[i - 1] = nb;
          b.INTRA_COUNT(p) += nb;
          // One run per atom, in order of atom number; a run of 0 leaves the list alone and shows
          // only in the counts.
          if (nb > 0) putnb({buffer, static_cast<std::size_t>(nb)}, b.INTRA_LIST(p));
        }
        if (want_image) {
          // No exclusions are looked up here: a bonded pair inside the molecule is still an
          // ordinary pair between one molecule and the image of another.
          std::int64_t nb = 0;
          for (std::int64_t q = k; q < ncand; ++q) {
            if (!(group_mode || r2[q] < cut2) || std::llabs(mi + cmem[q]) > 1) continue;
            if (L == 1) {
              // Pairs without a translation belong to the intra list. This also drops the atom
              // against itself, whose vector is zero.
              if (tflag[q] == 0) continue;  // an intra pair
            } else if (q == k && special && r2[q] < spec2) {
              continue;  // the atom on a special position of this operator
            }
            const std::int64_t j = cand[q];
            buffer[nb++] = j;
            if (r2[q] < wmin2 && contacts.take())
              put_line(punit, " %atoms \"" + atom_text(i) + "\" and \"" + atom_text(j) + label +
                                ff::F(std::sqrt(r2[q]), 5, 2) + " A apart");
          }
          // The counts of one operator follow those of the one before, the layout from which the
          // image pass takes its slice for operator L.
          icounts[(L - 1) * natom + (i - 1)] = nb;
          b.IMAGE_COUNT(p) += nb;
          if (nb > 0) putnb({buffer, static_cast<std::size_t>(nb)}, b.IMAGE_LIST(p));
        }
      }
    }
  }
  summary();
}

}  // namespace

// Searches pair p and, after the last pair, saves the coordinates for the movement test of
// nb_update_needed. Storage and exclusions are made anew only when a flag asks for it or the array
// sizes no longer fit; otherwise the search refills the existing blocks.
void nb_search(std::int64_t p, std::int64_t lastpair, NbCandidateSource* grid) {
  const Mtf& m = mtf();
  Ibnd& b = ibnd();
  const std::int64_t natom = m.NATOM;
  if (natom < 1) return;
  const bool timing = timer().TIMING_LEVEL > 1;
  if (timing) dspcpu(" NBONDS: at entry");
  const ImageMode mode = nb_image_mode();
  const bool qimg = mode.qsym || mode.qncs;
  const std::int64_t nintra = mode.qintra ? natom : 0;
  const std::int64_t nimg = qimg ? natom * mode.nimage : 0;

  HeapArray<std::int64_t> mem(natom);
  const std::int64_t left_out = nb_list_membership(p, mem.span());
  if (left_out > 0)
    wrout(" %NBONDS-ERR:" + ff::I(left_out, 8) + " atoms without a usable non-bonded type left out of the lists");

  const bool rebuild = lbnd().REBUILD_ALL(p) || (mode.qintra && b.INTRA_ATOMLEN(p) != natom) ||
                       (qimg && b.IMAGE_ATOMLEN(p) != nimg);
  if (rebuild) {
    // Releases everything of the pair, and with it the saved coordinates that all pairs share;
    // they are made again with the last pair.
    renbnd(0, 0, 0, 0, 0, 0, 0, 0, 0, p);
    // A side whose terms are off loses its lists here: it must be built
    // again when its terms come back on.
    if (!mode.qintra) lbnd().REBUILD_INTRA(p) = true;
    if (!qimg) lbnd().REBUILD_IMAGE(p) = true;
    if (mode.qintra) {
      wrout(" NBONDS: generating intra-molecular exclusion list with mode=" + ff::I(b.NBXMOD, 2));
      upinb(p, mem.span());
    }
    if (timing) dspcpu(" NBONDS: after excl. ");
    // Must come after upinb, which releases these same items. The negative numbers keep the
    // exclusion and 1-4 lists just built, and natom serves as the block size of both pair lists.
    renbnd(nintra, natom, nimg, natom, p == lastpair ? natom : -1, -1, -1, -1, -1, p);
    // A pair farther apart than half the cell is not its own minimum image.
    if (mode.qsym && dxcryst().CELL_VALID && nbnd().CUTNB > cell_half_width())
      wrout(" NBONDS-warning: CUTNB=" + ff::F(nbnd().CUTNB, 8, 3) + " exceeds half the shortest cell width (" +
            ff::F(cell_half_width(), 8, 3) + "): the minimum-image lists can miss interactions");
  }
  // A cell without volume (a slip in the XRAY cell) has no images: say so
  // rather than return a packing energy of zero, and search none.
  ImageMode search = mode;
  // Only the copy handed to the search is changed, so an intra list that is wanted is still made
  // when the cell cannot be used.
  if (mode.qsym && !cell_usable("NBONDS")) {
    search.qsym = false;
    b.IMAGE_COUNT(p) = 0;
  }
  if (search.qintra || search.qsym || search.qncs) xpsea2(p, mem.span(), search, grid);
  if (timing) dspcpu(" NBONDS: at exit");
  if (p == lastpair) {
    // A rebuild of an earlier pair may have released the saved set.
    if (b.XOLD_PTR == 0 || b.NATOM_OLD != natom) renbnd(-1, -1, -1, -1, natom, -1, -1, -1, -1, p);
    // Saved after the last pair only, so while the pairs are worked through, each one is still
    // compared with the coordinates of the previous full update.
    const Coord& c = coord();
    std::memcpy(heap_r8(b.XOLD_PTR), c.X.data(), sizeof(double) * natom);
    std::memcpy(heap_r8(b.YOLD_PTR), c.Y.data(), sizeof(double) * natom);
    std::memcpy(heap_r8(b.ZOLD_PTR), c.Z.data(), sizeof(double) * natom);
  }
}

// Without a grid, the group stage tests every later group as a candidate; the cell search is still
// used where it applies.
void xpsear(std::int64_t p, std::int64_t lastpair) { nb_search(p, lastpair, nullptr); }

// Stays in force for all later searches until it is switched off again.
void nb_force_group_search(bool on) { group_search_forced() = on; }

namespace {
// Registers under a name the routine that releases the lists of all pairs, so it can be found
// without a direct call to this module.
const RoutineRegistrar renbnd_reg("renbnd_all", renbnd_all);
}  // namespace

}  // namespace zeb
