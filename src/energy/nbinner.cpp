// The pruned intra list: the pairs of a pair's intra list near enough to reach the kernels' cut-off, refreshed from it as atoms move.
#include "energy/nbinner.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "services/heap.hpp"

namespace zeb {

namespace {

std::int64_t words32(std::int64_t n) { return (n + 1) / 2; }
std::int32_t* ints32(std::int64_t index) { return reinterpret_cast<std::int32_t*>(heap_i8(index)); }

// 28 reals per cluster of four atoms, and 4 to align them.
std::int64_t lane_reals(std::int64_t natom) { return 28 * ((natom + 3) / 4) + 4; }
double* aligned_lanes(std::int64_t index) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(heap_r8(index));
  return reinterpret_cast<double*>((a + 31) & ~std::uintptr_t{31});
}

void release(InnerList& s) {
  if (s.part != 0) frehp(s.part, words32(s.part_len));
  if (s.counts != 0) frehp(s.counts, words32(s.natom));
  if (s.ref != 0) frehp(s.ref, ireal8(3 * s.natom));
  if (s.whole != 0) frehp(s.whole, words32(s.natom));
  if (s.lanes != 0) frehp(s.lanes, ireal8(lane_reals(s.natom)));
  s = InnerList{};
}

// No pair can have come from beyond `margin` of the pruned distance to
// within it: the two largest moves since the pruning add up to less (a
// coordinate that is not a number counts as moved out).  A pair moves
// closer by at most the sum of its two atoms' moves, and one atom that
// moves far (a hot hydrogen) alone need not prune the list again.
bool still_near(const InnerList& s, std::int64_t natom, const double* x, const double* y, const double* z,
                double margin) {
  const double* r = heap_r8(s.ref);
  double first = 0.0, second = 0.0;  // the two largest squared moves
  for (std::int64_t i = 0; i < natom; ++i) {
    const double dx = x[i] - r[i], dy = y[i] - r[natom + i], dz = z[i] - r[2 * natom + i];
    const double d2 = dx * dx + dy * dy + dz * dz;
    if (!(d2 <= first)) {
      if (d2 != d2) return false;
      second = first, first = d2;
    } else {
      second = std::max(second, d2);
    }
  }
  return std::sqrt(first) + std::sqrt(second) <= margin * (1.0 - 1e-9);
}

}  // namespace

bool nb_inner_list(std::int64_t p, std::int64_t natom, const double* x, const double* y, const double* z,
                   double ctofnb, double cutnb, std::int64_t total, InnerView& out) {
  const double cut = ctofnb + kInnerMargin;
  if (!(cut < cutnb) || natom < 1) return false;
  Ibnd& b = ibnd();
  InnerList& s = b.INNER(p);
  out = InnerView{};
  out.cut = cut;
  if (s.part != 0 && s.source == b.INTRA_WRITES(p) && s.natom == natom && s.cut == cut &&
      still_near(s, natom, x, y, z, kInnerMargin)) {
    out.counts = ints32(s.counts);
    out.part = ints32(s.part);
    out.whole_counts = ints32(s.whole);
    out.lanes = aligned_lanes(s.lanes);
    return true;
  }
  if (s.natom != natom || s.part_len < total + 8) {  // the kernels write a group of lanes at a time
    release(s);
    s.natom = natom;
    s.part_len = total + total / 8 + 16;  // room to grow between searches
    s.part = allhp(words32(s.part_len));
    s.counts = allhp(words32(natom));
    s.ref = allhp(ireal8(3 * natom));
    s.whole = allhp(words32(natom));
    s.lanes = allhp(ireal8(lane_reals(natom)));
  }
  double* r = heap_r8(s.ref);
  std::memcpy(r, x, sizeof(double) * static_cast<std::size_t>(natom));
  std::memcpy(r + natom, y, sizeof(double) * static_cast<std::size_t>(natom));
  std::memcpy(r + 2 * natom, z, sizeof(double) * static_cast<std::size_t>(natom));
  s.cut = cut;
  s.source = 0;  // not usable until the kernel has written it
  out.fill_counts = ints32(s.counts);
  out.fill_part = ints32(s.part);
  out.whole_counts = ints32(s.whole);
  out.lanes = aligned_lanes(s.lanes);
  return true;
}

void nb_inner_filled(std::int64_t p) {
  Ibnd& b = ibnd();
  b.INNER(p).source = b.INTRA_WRITES(p);
}

void nb_inner_release(std::int64_t p) { release(ibnd().INNER(p)); }

}  // namespace zeb
