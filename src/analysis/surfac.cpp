// Accessible surface and contact areas of atoms by slicing their probe-grown spheres with planes (SURFace).
#include "analysis/surfac.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Sorts keys ascending in place and leaves in tags the 1-based original position of each key, so
// keys 3, 1, 2 give tags 2, 3, 1. Equal keys may change their relative order. tags must be at
// least as long as keys.
void sortag(std::span<double> keys, std::span<std::int64_t> tags) {
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  for (std::int64_t k = 0; k < n; ++k) tags[static_cast<std::size_t>(k)] = k + 1;
  if (n < 2) return;
  auto key = [&](std::int64_t k) -> double& { return keys[static_cast<std::size_t>(k)]; };
  auto swap = [&](std::int64_t a, std::int64_t b) {
    std::swap(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
    std::swap(tags[static_cast<std::size_t>(a)], tags[static_cast<std::size_t>(b)]);
  };
  // Quicksort with the median of three as pivot; the smaller part is done
  // first and the larger kept on the stack, so 64 levels hold any n.
  std::int64_t stack_lo[64], stack_hi[64];
  int top = 0;
  std::int64_t lo = 0, hi = n - 1;
  for (;;) {
    // Parts of up to 12 elements are finished by insertion sort. Only such a finished part pops
    // the stack, and an empty stack here means the whole array is in order.
    if (hi - lo < 12) {
      for (std::int64_t i = lo + 1; i <= hi; ++i)
        for (std::int64_t j = i; j > lo && key(j) < key(j - 1); --j) swap(j, j - 1);
      if (top == 0) return;
      --top;
      lo = stack_lo[top];
      hi = stack_hi[top];
      continue;
    }
    const std::int64_t mid = lo + (hi - lo) / 2;
    // These three exchanges leave key(lo) <= key(mid) <= key(hi). Besides giving the pivot, they
    // put a stopper at each end, which is why the two scans below carry no bounds test.
    if (key(mid) < key(lo)) swap(mid, lo);
    if (key(hi) < key(lo)) swap(hi, lo);
    if (key(hi) < key(mid)) swap(hi, mid);
    const double pivot = key(mid);
    std::int64_t i = lo, j = hi;
    while (i <= j) {
      while (key(i) < pivot) ++i;
      while (pivot < key(j)) --j;
      if (i <= j) {
        swap(i, j);
        ++i;
        --j;
      }
    }
    // [lo, j] and [i, hi]
    if (j - lo < hi - i) {
      stack_lo[top] = i, stack_hi[top] = hi, ++top;
      hi = j;
    } else {
      // Mirror case: the right part is the smaller or equal one, so it is worked on now and the
      // left one waits on the stack.
      stack_lo[top] = lo, stack_hi[top] = j, ++top;
      lo = i;
    }
  }
}

namespace {

// Full double precision here, not the 14 digits of the program's PI
// (services/constants.hpp): the slicing has always used these.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr std::int64_t kSlots = 15;                     // arc slots a circle starts with
// Far above any slot capacity, so a buried circle fails every "count <= cap" test, and it still
// does after the pair loop adds or subtracts one.
constexpr std::int64_t kBuried = std::int64_t{1} << 40;  // arc count of a buried circle

// Circles of one plane and their arcs.  Arc k of circle c (1-based slot)
// lives at start[off[c] + k - 1], end[...]; a circle's slots can grow, by
// moving them to the end of the pool.
struct Plane {
  // Owners on the heap, and plain views of them for the inner loops.
  HeapArray<std::int64_t> atom_h, count_h, off_h, cap_h, cell_of, cell_first, cell_items, candidates;
  HeapArray<double> x_h, y_h, rr_h, start_h, end_h;
  std::int64_t *atom, *count, *off, *cap;
  double *x, *y, *rr, *st, *en;
  std::int64_t n = 0, pool_used = 0, pool_size = 0, cell_capacity = 0;

  // The raw views are declared after their owners, so the owners exist when the views are taken.
  // cell_first has two entries more than cell_capacity, which the counting sort in
  // overlapping_pairs needs for its shifted offsets.
  explicit Plane(std::int64_t nmax)
      : atom_h(nmax), count_h(nmax), off_h(nmax), cap_h(nmax), cell_of(nmax), cell_first(2 * nmax + 18),
        cell_items(nmax), candidates(nmax), x_h(nmax), y_h(nmax), rr_h(nmax), start_h(kSlots * nmax),
        end_h(kSlots * nmax), atom(atom_h.data()), count(count_h.data()), off(off_h.data()), cap(cap_h.data()),
        x(x_h.data()), y(y_h.data()), rr(rr_h.data()), st(start_h.data()), en(end_h.data()),
        pool_size(kSlots * nmax), cell_capacity(2 * nmax + 16) {}

  // The offset is looked up on each access, because grow() may move a circle's slots or the whole
  // pool between two calls.
  double& s(std::int64_t c, std::int64_t k) { return st[off[c] + k - 1]; }
  double& e(std::int64_t c, std::int64_t k) { return en[off[c] + k - 1]; }
  // False for a buried circle; such a circle takes no more arcs and is left out of the final
  // summing of the plane.
  bool active(std::int64_t c) const { return count[c] <= cap[c]; }

  // Circle n gets the fixed block of slots starting at kSlots * n, which also undoes any growth
  // from an earlier plane. The caller must not add more than nmax circles.
  void add(std::int64_t a, double xa, double ya, double r) {
    atom[n] = a, x[n] = xa, y[n] = ya, rr[n] = r;
    count[n] = 0, off[n] = kSlots * n, cap[n] = kSlots;
    ++n;
  }
  void reset() { n = 0; }
  // Call it after the last add() and before the first arc: the space behind the n fixed blocks is
  // what grow() hands out. Set too early, grown lists would overlap the blocks of later circles.
  void begin_pairs() { pool_used = kSlots * n; }

  // Room for twice the slots of circle c, at the end of the pool.
  void grow(std::int64_t c) {
    // Capacity goes 15, 30, 60 and so on. The old slots are simply abandoned until the next plane
    // starts again with fixed blocks.
    const std::int64_t fresh = 2 * cap[c];
    if (pool_used + fresh > pool_size) {
      pool_size = std::max(2 * pool_size, pool_used + fresh);
      start_h.resize(pool_size);
      end_h.resize(pool_size);
      // Resizing may move the storage, so the views are taken again before the copy below reads
      // the old arcs through them.
      st = start_h.data(), en = end_h.data();
    }
    for (std::int64_t k = 0; k < count[c]; ++k) st[pool_used + k] = st[off[c] + k], en[pool_used + k] = en[off[c] + k];
    off[c] = pool_used;
    cap[c] = fresh;
    pool_used += fresh;
  }
};

// Arcs of circle c sorted by their starts (the ends travel with them).
void sort_arcs(Plane& p, std::int64_t c) {
  // Insertion sort in place: lists are short, and after a merge the front part is already in
  // order.
  const std::int64_t m = p.count[c];
  double* st = p.st + p.off[c];
  double* en = p.en + p.off[c];
  for (std::int64_t i = 1; i < m; ++i) {
    const double si = st[i], ei = en[i];
    std::int64_t j = i;
    for (; j > 0 && si < st[j - 1]; --j) st[j] = st[j - 1], en[j] = en[j - 1];
    st[j] = si, en[j] = ei;
  }
}

// Exposed angle of circle c: 2 pi minus the union of its (sorted) arcs.
double exposed_length(Plane& p, std::int64_t c) {
  // Expects an active circle with arcs inside 0 to 2 pi. The gap before the first arc, the gaps
  // between arcs and the gap after the last end are added up. Arcs (1, 2), (1.5, 3), (4, 5) give
  // 1, then 1 more for 3 to 4, then 6.283 - 5, in total 3.283.
  const std::int64_t m = p.count[c];
  if (m == 0) return kTwoPi;
  sort_arcs(p, c);
  double length = p.s(c, 1), e = p.e(c, 1);
  for (std::int64_t k = 2; k <= m; ++k) {
    if (p.s(c, k) > e) {
      length += p.s(c, k) - e;
      e = p.e(c, k);
    } else {
      e = std::max(e, p.e(c, k));
    }
  }
  return length + kTwoPi - e;
}

// The arc (beta - alpha, beta + alpha) from slot n on; wraps through 0 into two slots.
void calarc(Plane& p, std::int64_t c, double beta, double cos_alpha, std::int64_t n) {
  // The clamp keeps rounding from pushing the cosine outside acos's domain, which would give a NaN
  // that spoils the atom's area.
  const double alpha = std::acos(std::clamp(cos_alpha, -1.0, 1.0));
  double a = beta - alpha;
  if (a < 0.0) a += kTwoPi;
  double b = beta + alpha;
  if (b > kTwoPi) b -= kTwoPi;
  if (b < 0.0) b += kTwoPi;
  // An end below the start means the arc crosses angle 0. With beta 0.5 and alpha 1, a is 5.783
  // and b is 1.5, stored as (5.783, 6.283) and (0, 1.5). Slot n + 1 must therefore be free, which
  // the full() test before each pair provides.
  if (b < a) {
    p.s(c, n) = a, p.e(c, n) = kTwoPi;
    p.s(c, n + 1) = 0.0, p.e(c, n + 1) = b;
    p.count[c] = n + 1;
  } else {
    p.s(c, n) = a, p.e(c, n) = b;
    p.count[c] = n;
  }
}

// State shared by the arc handling of all planes, indexed by the working order of surfa2. zs must
// be set to the current plane's height before any contribution is taken; area collects the sums
// over the planes.
struct Work {
  const double* Z;
  const double* R;
  double* area;
  double zs = 0, h = 0, eps = 0;
  SurfaceStats* stats = nullptr;

  double contribution(Plane& p, std::int64_t c) {
    const std::int64_t a = p.atom[c];
    const double ra = R[a];
    // The area of a spherical zone is radius times height times angle, so the sphere's radius
    // enters here and not the circle's. The slab reaches h to each side of the plane but is cut
    // off at the nearer pole: with ra 3, h 0.25 and the plane 2.9 from the centre, its height is
    // 0.1 + 0.25 = 0.35.
    return (std::min(ra - std::abs(Z[a] - zs), h) + h) * ra * exposed_length(p, c);
  }

  // A circle whose arc list is full: covered when next to nothing is left,
  // else its arcs are merged into disjoint ones (and the list grows when
  // they still fill it).
  void reduce_full(Plane& p, std::int64_t c) {
    const double part = contribution(p, c);  // sorts the arcs
    if (part <= eps) {
      // The remaining part is booked at once, because a buried circle is skipped when the plane is
      // summed; keeping it active would count it twice.
      p.count[c] = kBuried;
      ++stats->covered;
      area[p.atom[c]] += part;
      return;
    }
    // One pass over the sorted arcs, writing joined ones back over the front of the list: (0, 1),
    // (0.5, 2), (3, 4) become (0, 2), (3, 4). j cannot overtake k, so no unread arc is
    // overwritten.
    const std::int64_t m = p.count[c];
    std::int64_t j = 1;
    double cs = p.s(c, 1), ce = p.e(c, 1);
    for (std::int64_t k = 2; k <= m; ++k) {
      if (p.s(c, k) > ce) {
        p.s(c, j) = cs, p.e(c, j) = ce, ++j;
        cs = p.s(c, k), ce = p.e(c, k);
      } else {
        ce = std::max(ce, p.e(c, k));
      }
    }
    p.s(c, j) = cs, p.e(c, j) = ce;
    for (std::int64_t k = j + 1; k <= m; ++k) p.s(c, k) = 0.0;
    p.count[c] = j;
    ++stats->merges;
    // Merging may free too little, so the list grows until at least two slots are free again.
    if (j >= p.cap[c] - 1) p.grow(c);
  }
  // An arc through angle 0 takes two slots, so a list with only one left already counts as full.
  // The upper bound keeps out buried circles, whose count is no number of stored arcs.
  bool full(const Plane& p, std::int64_t c) const { return p.count[c] >= p.cap[c] - 1 && p.count[c] <= p.cap[c]; }
};

// Every pair of overlapping circles a before b in list order, through a
// grid of cells at least as wide as the largest overlap distance.
template <class F>
void overlapping_pairs(Plane& p, bool all_pairs, F&& pair) {
  const std::int64_t n = p.n;
  if (n < 2) return;
  const double* x = p.x;
  const double* y = p.y;
  const double* rr = p.rr;
  auto overlap = [&](std::int64_t a, std::int64_t b) {
    const double dx = x[b] - x[a], dy = y[b] - y[a], s = rr[a] + rr[b];
    // The two one-axis tests reject distant pairs before the square root is taken. Circles that
    // just touch do not count as overlapping.
    return std::abs(dx) < s && std::abs(dy) < s && std::sqrt(dx * dx + dy * dy) < s;
  };
  auto visit = [&](std::int64_t a, std::int64_t b) {
    const double dx = x[b] - x[a], dy = y[b] - y[a];
    pair(a, b, dx, dy, std::sqrt(dx * dx + dy * dy));
  };
  if (all_pairs) {
    for (std::int64_t a = 0; a < n; ++a)
      for (std::int64_t b = a + 1; b < n; ++b)
        if (overlap(a, b)) visit(a, b);
    return;
  }
  double xmin = x[0], xmax = x[0], ymin = y[0], ymax = y[0], rmax = 0;
  for (std::int64_t c = 0; c < n; ++c) {
    xmin = std::min(xmin, x[c]), xmax = std::max(xmax, x[c]);
    ymin = std::min(ymin, y[c]), ymax = std::max(ymax, y[c]);
    rmax = std::max(rmax, rr[c]);
  }
  // Two overlapping circles are less than 2 * rmax apart, so partners lie in the same or a
  // neighbouring cell. The lower bound avoids dividing by zero when all radii vanish.
  double cell = std::max(2.0 * rmax, 1e-6);
  // Holding the cell count to about twice the circle count bounds both the memory and the time to
  // clear the grid on each plane. Doubling the cell width keeps the neighbour rule valid.
  const std::int64_t limit = std::min(p.cell_capacity, 2 * n + 16);
  std::int64_t nx = 0, ny = 0;
  for (;;) {
    const double fx = (xmax - xmin) / cell, fy = (ymax - ymin) / cell;
    // Tested before the casts, so that neither the conversion nor the product nx * ny can overflow
    // 64 bits.
    if (fx < 1e9 && fy < 1e9) {
      nx = static_cast<std::int64_t>(fx) + 1, ny = static_cast<std::int64_t>(fy) + 1;
      if (nx * ny <= limit) break;
    }
    cell *= 2.0;
  }
  std::int64_t* first = p.cell_first.data();
  std::int64_t* items = p.cell_items.data();
  std::int64_t* of = p.cell_of.data();
  std::int64_t* cand = p.candidates.data();
  const std::int64_t ncell = nx * ny;
  std::fill(first, first + ncell + 2, 0);
  const double inv = 1.0 / cell;
  for (std::int64_t c = 0; c < n; ++c) {
    // Multiplying by the rounded inverse can carry the outermost circle one cell too far, hence
    // the limit to the last cell.
    const auto ix = std::min(nx - 1, static_cast<std::int64_t>((x[c] - xmin) * inv));
    const auto iy = std::min(ny - 1, static_cast<std::int64_t>((y[c] - ymin) * inv));
    of[c] = ix + nx * iy;
    // Counting sort with offsets shifted by two. Three circles in cells 0, 0, 1 give first = 0, 0,
    // 2, 1; summing gives 0, 0, 2, 3; filling advances first[cell + 1] and ends at 0, 2, 3, 3, the
    // finished cell starts.
    ++first[of[c] + 2];
  }
  for (std::int64_t k = 2; k <= ncell + 1; ++k) first[k] += first[k - 1];
  for (std::int64_t c = 0; c < n; ++c) items[first[of[c] + 1]++] = c;
  // Cell k now holds items[first[k] .. first[k+1]), circles in list order.
  // The overlapping partners b > a of each a, in list order: the order of
  // the all-pairs loop, so that arcs and merges come out the same.
  for (std::int64_t a = 0; a < n; ++a) {
    const std::int64_t ix = of[a] % nx, iy = of[a] / nx;
    std::int64_t m = 0;
    for (std::int64_t jy = std::max<std::int64_t>(0, iy - 1); jy <= std::min(ny - 1, iy + 1); ++jy) {
      const std::int64_t lo = nx * jy + std::max<std::int64_t>(0, ix - 1), hi = nx * jy + std::min(nx - 1, ix + 1);
      // Cells side by side in a row are also adjacent in items, so one scan covers up to three
      // cells.
      for (std::int64_t q = first[lo]; q < first[hi + 1]; ++q) {
        const std::int64_t b = items[q];
        if (b > a && overlap(a, b)) cand[m++] = b;
      }
    }
    // The scan goes row by row, so circle numbers from different rows arrive mixed and have to be
    // put back in list order.
    if (m > 1) std::sort(cand, cand + m);
    for (std::int64_t q = 0; q < m; ++q) visit(a, cand[q]);
  }
}

}  // namespace

// Sorts the spheres by their bottoms, cuts them with equally spaced planes, and on each plane adds
// every circle's exposed angle times its slab to its atom. Results return in the caller's order.
// All spans need at least x.size() elements; with no atoms, or a spacing that is not positive, no
// plane is cut and the areas stay zero.
SurfaceStats surfa2(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                    std::span<const double> r, const SurfaceOptions& o, std::span<double> area) {
  SurfaceStats stats;
  const std::int64_t n = static_cast<std::int64_t>(x.size());
  const std::int64_t nmax = std::max<std::int64_t>(n, kSlots);
  std::fill(area.begin(), area.begin() + n, 0.0);

  // Working order: ascending bottoms, so that a plane scans a window.
  HeapArray<double> keys_h(nmax), xs_h(nmax), ys_h(nmax), zs_h(nmax), rs_h(nmax), R_h(nmax), top_h(nmax),
      bottom_h(nmax), acc_h(nmax);
  HeapArray<std::int64_t> tags_h(nmax);
  double *keys = keys_h.data(), *xs = xs_h.data(), *ys = ys_h.data(), *zs = zs_h.data(), *rs = rs_h.data();
  double *R = R_h.data(), *top = top_h.data(), *bottom = bottom_h.data(), *acc = acc_h.data();
  std::int64_t* tags = tags_h.data();
  double rmin = 10000.0;
  for (std::int64_t k = 0; k < n; ++k) {
    // The probe is left out of the keys: it lowers every bottom equally and cannot change the
    // order.
    keys[k] = z[static_cast<std::size_t>(k)] - r[static_cast<std::size_t>(k)];
    rmin = std::min(rmin, r[static_cast<std::size_t>(k)]);
  }
  sortag({keys, static_cast<std::size_t>(n)}, {tags, static_cast<std::size_t>(n)});
  for (std::int64_t k = 0; k < n; ++k) {
    const auto t = static_cast<std::size_t>(tags[k] - 1);
    xs[k] = x[t], ys[k] = y[t], zs[k] = z[t], rs[k] = r[t];
  }
  // The lowest point of the grown spheres; subtracting it below makes heights start at 0, so that
  // plane iz lies at iz * d.
  const double zmin = (n > 0 ? keys[0] : 0.0) - o.probe;
  double zmax = 0.0;
  for (std::int64_t k = 0; k < n; ++k) {
    zs[k] -= zmin;
    R[k] = rs[k] + o.probe;
    top[k] = zs[k] + R[k];
    bottom[k] = zs[k] - R[k];
    acc[k] = 0.0;
    zmax = std::max(zmax, top[k]);
  }
  // The spacing follows the smallest grown sphere. With rmin 1.4, probe 1.6 and accuracy 0.05, h
  // is 0.15 and d 0.3, so a sphere of diameter 6 is cut by about 20 planes.
  const double h = (rmin + o.probe) * o.accuracy, d = 2.0 * h;
  stats.spacing = d;
  stats.planes = 0;
  // The quotient is checked before the cast. Planes are counted by rounding down, so none lies
  // above the highest top.
  if (d > 0.0 && zmax / d < 1e9) stats.planes = static_cast<std::int64_t>(zmax / d);
  else if (d > 0.0) stats.too_many = true;

  Plane plane(nmax);
  Work w{zs, R, acc, 0.0, h, d / 100.0, &stats};
  std::int64_t first = 0;
  for (std::int64_t iz = 1; iz <= stats.planes; ++iz) {
    const double zp = static_cast<double>(iz) * d;
    w.zs = zp;
    plane.reset();
    std::int64_t k = first;
    for (; k < n; ++k) {
      // Tops are not sorted, so a sphere that has ended is skipped one by one; bottoms are, so the
      // first sphere starting at or above the plane ends the scan. Spheres that pass both tests
      // have |dz| < R, which keeps the root real.
      if (top[k] <= zp) continue;
      if (bottom[k] >= zp) break;
      const double dz = zp - zs[k];
      plane.add(k, xs[k], ys[k], std::sqrt(R[k] * R[k] - dz * dz));
    }
    // Moves the window's start past leading spheres that end before the next plane. It stops at
    // the first one still reaching it; ended spheres behind that one are caught by the test on top
    // above.
    const double next = static_cast<double>(iz + 1) * d;
    while (first < k && top[first] <= next) ++first;
    plane.begin_pairs();

    overlapping_pairs(plane, o.all_pairs, [&](std::int64_t a, std::int64_t b, double dx, double dy, double dist) {
      Plane& p = plane;
      if (w.full(p, a)) w.reduce_full(p, a);
      // Reserves a's slot before its arc is known. Room is made first, since the arc may need a
      // second slot.
      ++p.count[a];
      if (w.full(p, b)) w.reduce_full(p, b);
      const double ra = p.rr[a], rb = p.rr[b];
      // One circle lies inside the other, so the inner one is buried and the outer one gets no
      // arc. For identical circles b is buried and a stays, so the shared outline is counted once.
      // Past this test dist is above zero, as the divisions below require.
      if (dist <= std::abs(rb - ra)) {
        if (rb <= ra) {
          p.count[b] = kBuried;
          --p.count[a];
        } else {
          p.count[a] = kBuried;
        }
        return;
      }
      const double beta = std::atan2(dy, dx);
      // After the full() test only a buried b can get here, and it stays buried. Otherwise b's arc
      // faces a, in the direction beta + pi, with a half-width from the law of cosines: radii 2
      // and 2 at distance 2 give cosine 0.5, so 120 degrees of each circle are covered.
      if (p.count[b] + 1 > p.cap[b]) ++p.count[b];
      else calarc(p, b, beta + kPi, (dist * dist + rb * rb - ra * ra) / (2.0 * dist * rb), p.count[b] + 1);
      if (p.count[a] <= p.cap[a]) calarc(p, a, beta, (dist * dist + ra * ra - rb * rb) / (2.0 * dist * ra), p.count[a]);
    });

    for (std::int64_t c = 0; c < plane.n; ++c)
      if (plane.active(c)) acc[plane.atom[c]] += w.contribution(plane, c);
  }

  for (std::int64_t k = 0; k < n; ++k) {
    double a = acc[k];
    // Scales the area from the probe-grown sphere down to the atom's own: radius 1.6 with probe
    // 1.6 keeps (1.6 / 3.2) squared, a quarter.
    if (o.contact) a = R[k] > 0.0 ? a * (rs[k] / R[k]) * (rs[k] / R[k]) : 0.0;
    area[static_cast<std::size_t>(tags[k] - 1)] = a;
  }
  return stats;
}

// Reads the options, builds the list of usable atoms, has surfa2 compute the areas and stores them
// per atom in the RMSD array. A refused selection or an empty structure returns before that array
// is touched.
void surfac() {
  Reader& rd = rdr();
  Mtf& m = mtf();
  const std::int64_t natom = m.NATOM;
  HeapArray<std::int64_t> flags(natom);
  std::span<std::int64_t> fl = flags.span();
  std::fill(fl.begin(), fl.end(), 1);
  std::int64_t nsel = natom;
  SurfaceOptions o;
  std::string mode = "ACCE", radius = "SIGM";
  bool whole = true;

  constexpr const char* prompt = "SURFAC>";
  pusend(prompt);
  rd.PARSER_DONE = false;
  while (!rd.PARSER_DONE) {
    nextwd(prompt);
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-surface");
    } else if (key == "SELE") {
      read_atom_selection("SURFAC", fl, nsel).note(whole);
    } else if (key == "MODE") {
      std::string v = mode;
      nexta4("MODE=", v);
      if (v == "CONT" || v == "ACCE") mode = v;
      else if (v != mode) dsperr("SURFAC", "unknown value for MODE.");
    } else if (key == "RADI") {
      std::string v = radius;
      nexta4("RADIus", v);
      if (v == "VDW " || v == "SIGM") {
        radius = v;
      } else {
        // Unlike MODE, which keeps its former value on a bad word, a bad RADIus switches to the
        // van der Waals radii.
        dsperr("SURFAC", "unknown value for RADIus.");
        radius = "VDW ";
      }
    } else if (key == "RH2O") {
      nextf("RH2O=", o.probe);
    } else if (key == "ACCU") {
      double v = o.accuracy;
      nextf("ACCUracy=", v);
      if (v > 0.0) o.accuracy = v;
      else dsperr("SURFAC", "ACCUracy must be positive.");
    } else {
      chkend(prompt, rd.PARSER_DONE);
    }
  }
  // The flag belongs to the shared reader, so it is cleared again once this loop has ended.
  rd.PARSER_DONE = false;
  o.contact = mode == "CONT";
  if (!whole) {
    selection_refused("SURFace", "nothing computed");
    return;
  }

  if (natom == 0) return;
  LookupFlags& up = upcod();
  // The radii come from the nonbonded table read below, so a pending update of it has to run
  // first.
  if (up.nonbonded) {
    up.nonbonded = false;
    if (parm_services().nbupda) parm_services().nbupda();
  }

  // Compact list of the selected atoms with known positions.
  const Coord& c = coord();
  const Para& par = para();
  // In a Lennard-Jones potential the minimum lies at 2^(1/6) sigma. A table entry of 4.0 thus
  // gives radius 2.0 with VDW and about 1.78 with SIGMa.
  const double scale = radius == "SIGM" ? std::pow(2.0, -1.0 / 6.0) : 1.0;
  HeapArray<double> cx(natom), cy(natom), cz(natom), cr(natom), area(natom);
  HeapArray<std::int64_t> which(natom);
  std::int64_t n = 0, unknown = 0, untyped = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (fl[static_cast<std::size_t>(i - 1)] != 1) continue;
    if (!initia(i, c.X, c.Y, c.Z)) {
      ++unknown;
      continue;
    }
    const std::int64_t t = m.NONB_TYPE(i);
    // The type indexes the parameter table, so values outside 1 to MAXCN are sorted out before the
    // lookup.
    if (t < 1 || t > MAXCN) {
      ++untyped;
      continue;
    }
    cx[n] = c.X(i), cy[n] = c.Y(i), cz[n] = c.Z(i);
    cr[n] = 0.5 * par.NB_RMIN(t, t) * scale;
    which[n] = i;
    ++n;
  }
  if (unknown > 0)
    wrout(" %SURFAC-WRN: " + ff::I(unknown, 8) + " selected atoms have unknown coordinates and are left out.");
  if (untyped > 0)
    wrout(" %SURFAC-WRN: " + ff::I(untyped, 8) + " selected atoms have no van der Waals type and are left out.");
  wrout(radius == "SIGM" ? " SURFAC: half the sigma value being used for atomic radii."
                         : " SURFAC: half the vdw value being used for atomic radii.");

  // The work arrays hold natom elements but only the first n are filled, so surfa2 gets spans cut
  // to n.
  const auto sz = static_cast<std::size_t>(n);
  const SurfaceStats s = surfa2(cx.span().first(sz), cy.span().first(sz), cz.span().first(sz), cr.span().first(sz), o,
                                area.span().first(sz));

  if (s.too_many) wrndie(-5, "SURFAC", "ACCUracy too small: 10^9 Z-sections or more; no area computed");
  else if (!(s.spacing > 0.0))
    wrout(" %SURFAC-WRN: the Z-grid spacing is not positive (RH2O too small): no Z-section computed.");
  wrout(o.contact ? " SURFAC: CONTact area" : " SURFAC: ACCEssible surface area");
  wrout(" SURFAC: ACCUracy=" + ff::F(o.accuracy, 5, 2) + " RH2O=" + ff::F(o.probe, 6, 2));
  wrout("         Z-grid=" + ff::F(s.spacing, 6, 2) + " number-of-Z-sections=" + ff::I(s.planes, 5));
  wrout("         measures-of-arc=" + ff::I(s.covered, 6) + " and" + ff::I(s.merges, 6));

  Cnstd& k = cnstd();
  k.RMSD.ensure(natom);
  // Every atom is cleared first, so unselected atoms and those left out above read 0 instead of an
  // older value.
  for (std::int64_t i = 1; i <= natom; ++i) k.RMSD(i) = 0.0;
  for (std::int64_t q = 0; q < n; ++q) k.RMSD(which[q]) = area[q];
}

namespace {
// Constructed during static initialization, which ties the keyword SURF to surfac without a call
// from elsewhere in this code.
const StatementRegistrar surf_stmt("SURF", surfac);
}  // namespace

}  // namespace zeb
