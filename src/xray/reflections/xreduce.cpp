// The reflection set in its reduced form: asymmetric-unit representatives, absences, multiplicity and centric type, Friedel mates, and the look-up of reflections by index.
#include "xray/reflections/xreduce.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "geometry/xsymm.hpp"
#include "services/array.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/sort.hpp"
#include "services/state.hpp"
#include "xray/reflections/xdeclare.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

// ---- Operators ----

SymOps symops() {
  // Gathers the operators once into plain arrays, so that the loops over reflections need not go
  // back to the symmetry tables. The matrices m come from SYMMROTIT and act on indices; r and t
  // come from the rotation part and fourth column of SYMMOP. Elements are stored by rows: i=2, k=3
  // lands at position 5.
  XCrystI& x = ixcryst();
  SymOps o;
  o.n = x.NSYMOP;
  o.m.resize(static_cast<std::size_t>(o.n));
  o.r.resize(static_cast<std::size_t>(o.n));
  o.t.resize(static_cast<std::size_t>(o.n));
  std::span<std::int64_t> op(x.SYMMOP), it(x.SYMMROTIT);
  for (std::int64_t s = 1; s <= o.n; ++s) {
    const auto u = static_cast<std::size_t>(s - 1);
    for (int i = 1; i <= 3; ++i) {
      for (int k = 1; k <= 3; ++k) {
        o.m[u][static_cast<std::size_t>(3 * (i - 1) + (k - 1))] = symmop_at(it, XRMSYM, s, i, k);
        o.r[u][static_cast<std::size_t>(3 * (i - 1) + (k - 1))] = symmop_at(op, XRMSYM, s, i, k);
      }
      o.t[u][static_cast<std::size_t>(i - 1)] = symmop_at(op, XRMSYM, s, i, 4);
    }
  }
  // ncent counts the operators that share the first one's rotation, itself included, and so differ
  // from it at most in translation. With 8 operators whose rotations come in equal pairs it is 2.
  // The floor of 1 keeps the divisions by ncent in xredu2 defined when there are no operators.
  o.ncent = 0;
  for (const auto& r : o.r)
    if (r == o.r[0]) ++o.ncent;
  o.ncent = std::max<std::int64_t>(o.ncent, 1);
  return o;
}

// Tries the image of v under each operator and keeps the one that cmphkl prefers. Equal images do
// not replace the best, so the lowest operator number wins. The result depends only on the set of
// images, which is why two indices with the same representative belong to the same orbit.
HklRep xrasym(const Hkl& v, const SymOps& ops, bool hermitian) {
  HklRep best;
  for (std::int64_t i = 1; i <= ops.n; ++i) {
    Hkl p = hkl_image(ops.m[static_cast<std::size_t>(i - 1)], v);
    std::int64_t f = 1;
    // Only with hermitian data may an image be inverted into the chosen half of reciprocal space.
    // Without it friedel stays 1 and an index and its mate keep separate representatives unless an
    // operator joins them; xexpfried depends on that.
    if (hermitian && rechem(p.h, p.k, p.l) == -1) {
      p = {-p.h, -p.k, -p.l};
      f = -1;
    }
    // The first image is taken without a comparison. isym is not assigned here, so it keeps the
    // value HklRep starts with; xredu2 recognises the untouched case by isym 1.
    if (i == 1) {
      best.hkl = p;
      best.friedel = f;
    } else if (cmphkl(best.hkl.h, best.hkl.k, best.hkl.l, p.h, p.k, p.l) == 1) {
      best.hkl = p;
      best.isym = i;
      best.friedel = f;
    }
  }
  if (ops.n < 1) best.hkl = v;
  return best;
}

// An index is absent when an operator maps it onto itself but shifts its phase by something other
// than whole turns, since the structure factor would then have to equal a turned copy of itself.
bool xrsysab(const Hkl& v, const SymOps& ops) {
  bool absent = false;
  for (std::int64_t i = 0; i < ops.n; ++i) {
    const auto u = static_cast<std::size_t>(i);
    if (!(hkl_image(ops.m[u], v) == v)) continue;
    // The phase shift 2 pi h.t / 24 is a whole turn exactly when h.t is a
    // multiple of 24; any other is at least 15 degrees from one.
    const std::array<std::int64_t, 3>& t = ops.t[u];
    // With t = (0, 12, 0) and an operator that fixes (0, k, 0), k = 3 gives 36, remainder 12, so
    // absent; k = 2 gives 24, remainder 0, so present. A negative product leaves a negative
    // remainder, which the test against zero also catches.
    if ((v.h * t[0] + v.k * t[1] + v.l * t[2]) % 24 != 0) absent = true;
  }
  return absent;
}

namespace {

// h'.t of the operator that gives the representative, in 24ths of a turn.
std::int64_t rep_turns(const HklRep& r, const SymOps& ops) {
  // isym counts from 1, so the set must hold at least one operator. The index used is the
  // representative after any inversion; for friedel -1 the sum therefore has the opposite sign to
  // that of the operator's own image.
  const std::array<std::int64_t, 3>& t = ops.t[static_cast<std::size_t>(r.isym - 1)];
  return r.hkl.h * t[0] + r.hkl.k * t[1] + r.hkl.l * t[2];
}

}  // namespace

// The translations are numerators over 24: a sum of 6 gives a quarter turn, pi/2.
double rep_phase(const HklRep& r, const SymOps& ops) { return TWOPI * static_cast<double>(rep_turns(r, ops)) / 24.0; }

namespace {

// F e, conjugated for an inverted image (e = (cos phi, sin phi), phi = f phi0).
std::complex<double> turned(std::complex<double> f, std::complex<double> e, std::int64_t friedel) {
  const std::complex<double> p = f * e;
  return friedel == -1 ? std::conj(p) : p;
}
std::complex<double> carried(std::complex<double> f, double phi, std::int64_t friedel) {
  return turned(f, std::complex<double>(std::cos(phi), std::sin(phi)), friedel);
}

}  // namespace

// For an inverted image rep_phase carries the sign of the inverted index. Multiplying by friedel
// restores the phase of the image before inversion, and the conjugation in turned then moves the
// value over to the mate. Dropping either step would give a wrong phase for friedel -1.
std::complex<double> carry_value(std::complex<double> f, const HklRep& r, const SymOps& ops) {
  return carried(f, static_cast<double>(r.friedel) * rep_phase(r, ops), r.friedel);
}

void xmaphl(std::size_t n, std::span<double> a, std::span<double> b, std::span<double> c, std::span<double> d,
            double phi, double s_in, double s_out) {
  // All four coefficients are read before the first is written, because the update is in place and
  // each result mixes two old values. A and B turn by phi, C and D by twice phi. A sign of -1 in
  // s_in or s_out flips B and D before or after the turn, which mirrors the phase distribution.
  // For phi = 90 degrees, (1, 0, 1, 0) becomes (0, s_out, -1, 0).
  const double A = a[n], B1 = s_in * b[n], C = c[n], D1 = s_in * d[n];
  const double c1 = std::cos(phi), s1 = std::sin(phi), c2 = std::cos(2.0 * phi), s2 = std::sin(2.0 * phi);
  a[n] = A * c1 - B1 * s1;
  b[n] = s_out * (A * s1 + B1 * c1);
  c[n] = C * c2 - D1 * s2;
  d[n] = s_out * (C * s2 + D1 * c2);
}

// ---- Miller-index look-up ----

namespace {

// Extents beyond the index limit are cut: the keys of the box then fit 63 bits.
constexpr std::int64_t kIndexLimit = HKL_INDEX_LIMIT;
// Boxes of up to 2097152 cells use the direct table however few entries they hold.
constexpr std::int64_t kDenseFloor = std::int64_t{1} << 21;

// The mask must be a power of two less one. The product is formed unsigned, where wrapping is well
// defined, and the slot is taken from bits 17 and up, which depend on all the lower bits of the
// key.
std::int64_t slot_of(std::int64_t key, std::int64_t mask) {
  const auto x = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::int64_t>((x >> 17) & static_cast<std::uint64_t>(mask));
}

}  // namespace

// Chooses between a direct table with one cell per index of the box and a hash table. Direct
// storage is used up to four cells per entry plus 64, or the fixed floor if that is larger:
// 1000000 entries allow a box of 4000064 cells.
HklLookup::HklLookup(const std::array<std::int64_t, 3>& lo, const std::array<std::int64_t, 3>& hi,
                     std::int64_t entries) {
  // The volume is kept as a double, so the product of three extents cannot overflow before it is
  // compared with the limit.
  double volume = 1.0;
  for (std::size_t a = 0; a < 3; ++a) {
    lo_[a] = std::max(lo[a], -kIndexLimit);
    hi_[a] = std::min(hi[a], kIndexLimit);
    // A reversed range gives an extent of 0, hence volume 0 and an empty direct table.
    ext_[a] = std::max<std::int64_t>(hi_[a] - lo_[a] + 1, 0);
    volume *= static_cast<double>(ext_[a]);
  }
  const double dense_limit = std::max(4.0 * static_cast<double>(std::max<std::int64_t>(entries, 0)) + 64.0,
                                      static_cast<double>(kDenseFloor));
  dense_ = volume <= dense_limit;
  if (dense_) {
    allocate_cleared(table_, static_cast<std::int64_t>(volume));
  } else {
    // The slot count is a power of two, as the mask requires, and at least twice the expected
    // entries: 100 entries ask for 216 and get 256. More entries than announced are still
    // accepted, as set enlarges the table.
    std::int64_t slots = 64;
    while (slots < 2 * std::max<std::int64_t>(entries, 0) + 16) slots *= 2;
    rehash(slots);
  }
}

// Each slot is a pair: key + 1, then the number. Zero in the first place marks an empty slot,
// which is why the key is shifted by one. Every stored pair is placed afresh because its slot
// depends on the mask; the constructor also comes through here, with no old pairs to move.
void HklLookup::rehash(std::int64_t slots) {
  HeapArray<std::int64_t> old = std::move(table_);
  allocate_cleared(table_, 2 * slots);
  mask_ = slots - 1;
  used_ = 0;
  std::span<const std::int64_t> o = std::as_const(old).span();
  std::span<std::int64_t> t = table_.span();
  for (std::size_t p = 0; p + 1 < o.size(); p += 2) {
    if (o[p] == 0) continue;
    std::int64_t s = slot_of(o[p] - 1, mask_);
    while (t[static_cast<std::size_t>(2 * s)] != 0) s = (s + 1) & mask_;
    t[static_cast<std::size_t>(2 * s)] = o[p];
    t[static_cast<std::size_t>(2 * s + 1)] = o[p + 1];
    ++used_;
  }
}

// Walks on from the key's slot until it meets the key or an empty slot; 0 means not found. The
// walk ends because set keeps at least half of the slots empty, and stopping at a gap is correct
// because single entries are never removed.
std::int64_t HklLookup::hashed_get(std::int64_t key) const {
  std::int64_t s = slot_of(key, mask_);
  for (;;) {
    const std::int64_t stored = table_[2 * s];
    if (stored == 0) return 0;
    if (stored == key + 1) return table_[2 * s + 1];
    s = (s + 1) & mask_;
  }
}

bool HklLookup::set(const Hkl& v, std::int64_t n) {
  // An index outside the box is refused and nothing is stored. The caller decides whether that
  // matters: enter_all ignores it, xrfmxf treats it as fatal.
  if (!inside(v)) return false;
  const std::int64_t key = this->key(v);
  if (dense_) {
    // An index entered twice keeps the later number, here and in the hashed table alike.
    table_[key] = n;
    return true;
  }
  // The table doubles before the new entry could fill more than half of it. With 64 slots and 32
  // used, the next call finds 66 > 64 and rehashes to 128. This must come before the slot is
  // computed, since rehash changes the mask.
  if (2 * (used_ + 1) > mask_ + 1) rehash(2 * (mask_ + 1));
  std::int64_t s = slot_of(key, mask_);
  for (;;) {
    const std::int64_t stored = table_[2 * s];
    if (stored == 0) {
      table_[2 * s] = key + 1;
      table_[2 * s + 1] = n;
      ++used_;
      return true;
    }
    if (stored == key + 1) {
      table_[2 * s + 1] = n;
      return true;
    }
    s = (s + 1) & mask_;
  }
}

// Empties the entries but keeps the box, the storage and the mask, so one look-up can be refilled
// for another list with the same limits.
void HklLookup::clear() {
  std::span<std::int64_t> t = table_.span();
  std::fill(t.begin(), t.end(), 0);
  used_ = 0;
}

// Smallest box that holds the first n indices, limits included. For n of 0 or less the arrays are
// not touched and the default range is returned.
HklRange xrrr3(std::int64_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
               std::span<const std::int64_t> l) {
  HklRange r;
  if (n <= 0) return r;
  r.hi = {h[0], k[0], l[0]};
  r.lo = r.hi;
  for (std::size_t j = 1; j < static_cast<std::size_t>(n); ++j) {
    const std::int64_t v[3] = {h[j], k[j], l[j]};
    for (std::size_t a = 0; a < 3; ++a) {
      r.hi[a] = std::max(r.hi[a], v[a]);
      r.lo[a] = std::min(r.lo[a], v[a]);
    }
  }
  return r;
}

// ---- The reflection set ----

ReflSet refl_set() {
  // The columns can be longer than the set, since append_reflection enlarges them ahead of need;
  // the views are cut to the first NREFL entries. They are views, not copies: take a new set after
  // an append or after NREFL changes, because growth may move the columns.
  XCrystI& x = ixcryst();
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(x.NREFL, 0));
  ReflSet s;
  s.h = x.HKLPTR[0].span().first(n);
  s.k = x.HKLPTR[1].span().first(n);
  s.l = x.HKLPTR[2].span().first(n);
  s.mult = x.REFLMULT.span().first(n);
  s.type = x.REFLTYPE.span().first(n);
  s.test = xtarg().TESTFLAGS.span().first(n);
  s.nsymop = x.NSYMOP;
  return s;
}

namespace {

// Reflections 1..n entered at their indices into a look-up that is clear.
void enter_all(HklLookup& cube, std::int64_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
               std::span<const std::int64_t> l) {
  for (std::int64_t j = 1; j <= n; ++j) {
    const auto u = static_cast<std::size_t>(j - 1);
    (void)cube.set(Hkl{h[u], k[u], l[u]}, j);  // an index outside the box is one no caller looks up there
  }
}

}  // namespace

// Refills a look-up whose box was fixed at construction. Numbers stored are positions from 1,
// leaving 0 free to mean not present.
void xrfmx(HklLookup& cube, std::int64_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
           std::span<const std::int64_t> l) {
  cube.clear();
  enter_all(cube, n, h, k, l);
}

void xrfmxf(HklLookup& cube, std::int64_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
            std::span<const std::int64_t> l, bool mates) {
  // With mates, j is also entered at the inverted index, so the box must hold both. Later entries
  // win: if (1,0,0) is number 1 and (-1,0,0) number 2, both places end up holding 2.
  cube.clear();
  for (std::int64_t j = 1; j <= n; ++j) {
    const auto u = static_cast<std::size_t>(j - 1);
    const Hkl v{h[u], k[u], l[u]};
    if (!cube.set(v, j) || (mates && !cube.set(Hkl{-v.h, -v.k, -v.l}, j)))
      wrndie(-5, "XRFMX", "fatal coding error");
  }
}

// The box is fitted to the set itself, so each of its indices is accepted. A caller asking about
// other indices must test inside first, as xredu2 does.
HklLookup refl_lookup(const ReflSet& s) {
  const auto n = static_cast<std::int64_t>(s.size());
  const HklRange r = xrrr3(n, s.h, s.k, s.l);
  HklLookup cube(r.lo, r.hi, n);  // allocated clear
  enter_all(cube, n, s.h, s.k, s.l);
  return cube;
}

// Undoes the packing made in xredu2, where the magnitude is operator + nsymop * partner and a
// negative sign means centric. With nsymop 4, operator 3 and partner 7 give 31: 30 % 4 + 1 = 3 and
// 30 / 4 = 7. The 1 is taken off first so that the last operator decodes too: 32 gives 4 and 7. A
// magnitude of 1 means no mate was found and leaves the link at its defaults.
BijvoetLink refltype_link(std::int64_t type, std::int64_t nsymop) {
  BijvoetLink b;
  b.centric = type < 0;
  const std::int64_t v = std::abs(type);
  if (v > 1 && nsymop > 0) {
    b.isym = ((v - 1) % nsymop) + 1;
    b.partner = (v - 1) / nsymop;
  }
  return b;
}

// Sorts the allocated reciprocal-space objects by how a symmetry change must treat them: sets of
// four coefficients that turn together, and single columns handled on their own. Object numbers
// count from 1, hence the n + 1 flags.
ObjectPlan object_plan() {
  XObjects& o = xobjects();
  ObjectPlan p;
  const std::int64_t n = o.NSFOBJ;
  HeapArray<std::int64_t> end(n + 1), list(std::max<std::int64_t>(n, 1));
  std::int64_t ngroup = 0;
  std::vector<bool> in_hl(static_cast<std::size_t>(n + 1), false), grouped(static_cast<std::size_t>(n + 1), false);
  if (n > 0) {
    xglist(n, o.SFOBJGROUP.vec(), o.SFOBJGORDER.vec(), ngroup, list.span(), end.span());
    for (std::int64_t g = 1; g <= ngroup; ++g) {
      const std::int64_t first = end[g - 1], last = end[g];
      // A group qualifies when it has at least four members and the first four in group order are
      // of type REAL; those four are taken as A, B, C and D, so the group order matters.
      std::array<std::int64_t, 4> q{};
      bool usable = last - first >= 4;
      for (std::size_t k = 0; k < 4 && usable; ++k) {
        q[k] = list[first + static_cast<std::int64_t>(k)];
        usable = o.SFOBJTYPE(q[k]) == "REAL";
      }
      // A group that is no set of four coefficients: its members are values of their own.
      if (!usable) continue;
      for (std::int64_t m = first; m < last; ++m) grouped[static_cast<std::size_t>(list[m])] = true;
      bool stored = true;
      // A qualifying group needs all four columns in storage. If one is missing, the group is left
      // out of hl, and its members stay marked as grouped, so they do not turn up as singles
      // either.
      for (std::int64_t i : q) stored = stored && o.SFOBJPTR(i).allocated();
      if (stored) {
        p.hl.push_back(q);
        for (std::int64_t i : q) in_hl[static_cast<std::size_t>(i)] = true;
      }
    }
  }
  for (std::int64_t i = 1; i <= n; ++i)
    if (o.SFOBJPTR(i).allocated() && !grouped[static_cast<std::size_t>(i)] && !in_hl[static_cast<std::size_t>(i)])
      p.single.push_back(i);
  return p;
}

namespace {

bool say(std::int64_t level) { return timer().MESSAGE_LEVEL >= level; }

struct HlCols {
  std::span<double> a, b, c, d;
};
// Gives views into the four columns, valid only until the columns are enlarged. xexpfried
// therefore calls this again after each append.
HlCols hl_columns(const std::array<std::int64_t, 4>& q) {
  XObjects& o = xobjects();
  return {o.SFOBJPTR(q[0]).real(), o.SFOBJPTR(q[1]).real(), o.SFOBJPTR(q[2]).real(), o.SFOBJPTR(q[3]).real()};
}

// Looks for the one kind of storage the column uses. A column with none counts as zero, and
// copy_element then does nothing.
bool is_zero(ReflColumn& c, std::size_t j) {
  if (auto z = c.comp(); !z.empty()) return z[j] == std::complex<double>(0.0, 0.0);
  if (auto r = c.real(); !r.empty()) return r[j] == 0.0;
  if (auto i = c.inte(); !i.empty()) return i[j] == 0;
  return true;
}
void copy_element(ReflColumn& c, std::size_t to, std::size_t from) {
  if (auto z = c.comp(); !z.empty()) z[to] = z[from];
  else if (auto r = c.real(); !r.empty()) r[to] = r[from];
  else if (auto i = c.inte(); !i.empty()) i[to] = i[from];
}

// Entry j of a column becomes the old entry kept(j) (numbers from 1), for
// every j of the list; entries behind it keep their contents.
template <class T>
void compact(std::span<T> column, std::span<const std::int64_t> kept) {
  // A column offers an empty view for the types it does not hold, so callers may pass all three
  // views in turn and only the real one is moved.
  if (column.empty() || kept.empty()) return;
  // The values go through a work array because the list is not ascending: writing in place would
  // overwrite entries still to be read. With kept = 3, 1 a column x, y, z becomes z, x, z, and the
  // caller then shortens the set to two.
  HeapArray<T> work(static_cast<std::int64_t>(kept.size()));
  std::span<T> w = work.span();
  // The list is in sorted order, so the reads jump about the column: each
  // is asked for well before it is needed.
  constexpr std::size_t ahead = 16;
  const std::size_t n = kept.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (j + ahead < n) __builtin_prefetch(&column[static_cast<std::size_t>(kept[j + ahead] - 1)]);
    w[j] = column[static_cast<std::size_t>(kept[j] - 1)];
  }
  std::copy(w.begin(), w.end(), column.begin());
}

// Packs three signed components of at most 20 bits each into one ordered key.
bool packable(std::int64_t v) { return v > -(std::int64_t{1} << 20) && v < (std::int64_t{1} << 20); }
// Adding 2^20 makes each packable component positive and below 2^21, so three fields of 21 bits
// fill 63 bits and the sign bit stays clear. Plain comparison of two keys then orders by l, then
// k, then h, negative indices included: h = -1 is stored as 1048575, just below h = 0.
std::int64_t pack(std::int64_t l, std::int64_t k, std::int64_t h) {
  constexpr std::int64_t off = std::int64_t{1} << 20;
  return ((l + off) << 42) | ((k + off) << 21) | (h + off);
}

// The largest |h'.t| the representatives of a set can give: the largest
// index times the largest sum of an operator's translation numerators.
std::int64_t phase_bound(std::size_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                         std::span<const std::int64_t> l, const SymOps& ops) {
  // An index limit of 50 and translations (12, 12, 0) give 3 * 50 * 24 = 3600. The bound only
  // sizes the table of PhaseTurns, which works out any value beyond it directly.
  std::int64_t index = 0, shift = 0;
  for (std::size_t j = 0; j < n; ++j) index = std::max({index, std::abs(h[j]), std::abs(k[j]), std::abs(l[j])});
  for (const auto& t : ops.t) shift = std::max(shift, std::abs(t[0]) + std::abs(t[1]) + std::abs(t[2]));
  // The images of an index can be larger than it by the matrices' row sums (at most 3 for a lattice).
  return 3 * index * shift;
}

// (cos phi, sin phi) of phi = f 2 pi m / 24, worked out once per m and f
// exactly as for each reflection; beyond a bound of 2^20 not kept.
class PhaseTurns {
 public:
  // The value -1 stands for no table. Otherwise there are 2 * bound + 1 values of m with two signs
  // each, which makes 4 * bound + 2 slots: 14402 for a bound of 3600.
  explicit PhaseTurns(std::int64_t bound) : bound_(bound <= (std::int64_t{1} << 20) ? bound : -1) {
    if (bound_ >= 0) table_.resize(static_cast<std::size_t>(4 * bound_ + 2));
  }
  std::complex<double> at(std::int64_t m, std::int64_t f) {
    if (bound_ < 0 || m < -bound_ || m > bound_) return work(m, f);
    // The two signs of one m lie side by side. m = -bound with f = 1 is slot 0, and m = bound with
    // f = -1 is the last slot, 4 * bound + 1.
    Slot& s = table_[static_cast<std::size_t>(2 * (m + bound_) + (f == -1 ? 1 : 0))];
    if (!s.known) s = {work(m, f), true};
    return s.e;
  }

 private:
  // The operations follow the same order as friedel times rep_phase, so a tabulated factor agrees
  // to the last bit with the one carry_value computes.
  static std::complex<double> work(std::int64_t m, std::int64_t f) {
    const double phi = static_cast<double>(f) * (TWOPI * static_cast<double>(m) / 24.0);
    return {std::cos(phi), std::sin(phi)};
  }
  struct Slot {
    std::complex<double> e;
    bool known = false;
  };
  std::int64_t bound_;
  std::vector<Slot> table_;
};

// Bits that hold v - lo for every v up to hi.
int width_of(std::int64_t lo, std::int64_t hi) {
  // A range of 5 needs 3 bits; a component that is the same for all reflections needs none and
  // takes no room in the key.
  return static_cast<int>(std::bit_width(static_cast<std::uint64_t>(hi - lo)));
}

// The order of xredu2 (new l, k, h, then incoming l, k, h, then the number)
// by one key of the six indices less their least values, when that fits 64
// bits: perm as sortp gives it (the same comparisons and draws) and the new
// indices in that order.  False, nothing set, when the key does not fit.
bool sort_by_narrow_keys(std::size_t n, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                         std::span<const std::int64_t> l, std::span<const std::int64_t> h0,
                         std::span<const std::int64_t> k0, std::span<const std::int64_t> l0,
                         std::span<std::int64_t> perm, std::vector<Hkl>& sorted) {
  // An empty set has no least values to subtract, so it goes to the other sorting path.
  if (n == 0) return false;
  const auto ni = static_cast<std::int64_t>(n);
  const HklRange now = xrrr3(ni, h, k, l), before = xrrr3(ni, h0, k0, l0);
  // Key fields from the least significant: h0, k0, l0, h, k, l.
  const std::array<std::int64_t, 6> lo{before.lo[0], before.lo[1], before.lo[2], now.lo[0], now.lo[1], now.lo[2]};
  const std::array<std::int64_t, 6> hi{before.hi[0], before.hi[1], before.hi[2], now.hi[0], now.hi[1], now.hi[2]};
  std::array<int, 6> shift{};
  int bits = 0;
  for (std::size_t a = 0; a < 6; ++a) {
    // Each range is below 2^21 (the index limit), so no difference overflows.
    shift[a] = bits;
    // Later fields are more significant, so l of the new index decides first and h0 last. Indices
    // from -20 to 20 take 6 bits each, 36 in all. Beyond 64 bits the caller falls back on wider
    // keys.
    bits += width_of(lo[a], hi[a]);
  }
  if (bits > 64) return false;
  struct Item {
    std::uint64_t key;
    std::int64_t number;
    // The incoming number settles equal keys, so no two items tie and the order is fully
    // determined. Keys are unsigned because all 64 bits may be in use.
    bool operator<(const Item& o) const { return key != o.key ? key < o.key : number < o.number; }
  };
  std::vector<Item> items(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t v[6] = {h0[j], k0[j], l0[j], h[j], k[j], l[j]};
    std::uint64_t key = 0;
    for (std::size_t a = 0; a < 6; ++a) key |= static_cast<std::uint64_t>(v[a] - lo[a]) << shift[a];
    items[j] = {key, static_cast<std::int64_t>(j + 1)};
  }
  // The sort counts positions from 1, so the base pointer is set back by one item.
  Item* it = items.data() - 1;
  sortp_moving(
      ni, [it](std::int64_t i, std::int64_t j) { std::swap(it[i], it[j]); },
      [it](std::int64_t i, std::int64_t j) { return it[i] < it[j]; });
  sorted.resize(n);
  // Recovers an index from its key by shifting, masking and adding the least value back. The
  // sorted indices thus come from the items already in order, without reading h, k and l at
  // scattered places.
  auto field = [&](std::uint64_t key, std::size_t a) {
    const std::uint64_t mask = (std::uint64_t{1} << width_of(lo[a], hi[a])) - 1;
    return static_cast<std::int64_t>((key >> shift[a]) & mask) + lo[a];
  };
  for (std::size_t q = 0; q < n; ++q) {
    perm[q] = items[q].number;
    sorted[q] = Hkl{field(items[q].key, 3), field(items[q].key, 4), field(items[q].key, 5)};
  }
  return true;
}

// xredu2: map, sort, remove absences and duplicates, merge, compact, then
// multiplicity and type (xredu4).
void xredu2(bool hermitian, const SymOps& ops) {
  XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  const std::int64_t n0 = x.NREFL;
  const auto n = static_cast<std::size_t>(n0);
  std::span<std::int64_t> h = x.HKLPTR[0].span(), k = x.HKLPTR[1].span(), l = x.HKLPTR[2].span();
  // The plan and the column views stay valid throughout this function, as nothing here enlarges a
  // column.
  const ObjectPlan plan = object_plan();
  std::vector<std::span<std::complex<double>>> comps;
  // Only complex singles carry a phase that changes with the representative. Real and integer
  // singles keep their values when the index is mapped.
  for (std::int64_t i : plan.single)
    if (o.SFOBJTYPE(i) == "COMP") comps.push_back(o.SFOBJPTR(i).comp());
  std::vector<HlCols> hls;
  for (const auto& q : plan.hl) hls.push_back(hl_columns(q));

  // Incoming indices, for the order and the listing.
  HeapArray<std::int64_t> h0(n0), k0(n0), l0(n0);
  std::copy_n(h.begin(), n, h0.span().begin());
  std::copy_n(k.begin(), n, k0.span().begin());
  std::copy_n(l.begin(), n, l0.span().begin());

  // The bound must be taken while h, k and l still hold the incoming indices, before the loop
  // replaces them.
  PhaseTurns turns(phase_bound(n, h, k, l, ops));
  bool told = false;
  for (std::size_t j = 0; j < n; ++j) {
    const HklRep r = xrasym(Hkl{h[j], k[j], l[j]}, ops, hermitian);
    h[j] = r.hkl.h;
    k[j] = r.hkl.k;
    l[j] = r.hkl.l;
    // A reflection that is its own representative keeps its values. The code thus relies on
    // operator 1 being the identity without translation.
    if (r.isym == 1 && r.friedel == 1) continue;
    if (!told && say(5)) wrout(std::string(" XREDUC: some reflection(s) converted") + " to ZEB standard asymm. unit.");
    told = true;
    if (!comps.empty()) {
      const std::complex<double> e = turns.at(rep_turns(r, ops), r.friedel);
      for (std::span<std::complex<double>> f : comps) f[j] = turned(f[j], e, r.friedel);
    }
    if (hls.empty()) continue;
    const double phi = static_cast<double>(r.friedel) * rep_phase(r, ops);
    // Coefficients are turned by the same phase as the complex values; for an inverted image the
    // sign -1 then flips B and D, the counterpart of conjugation.
    for (const HlCols& c : hls) xmaphl(j, c.a, c.b, c.c, c.d, phi, 1.0, static_cast<double>(r.friedel));
  }

  // The order: new l, k, h, then incoming l, k, h, then the number.
  HeapArray<std::int64_t> perm(n0);
  std::vector<Hkl> sorted;  // the new indices in sorted order
  // Three ways to one order, from the narrowest key to the widest: one 64-bit key, two packed keys
  // of 63 bits each, or a comparison of the six separate indices.
  if (!sort_by_narrow_keys(n, h, k, l, h0.span(), k0.span(), l0.span(), perm.span(), sorted)) {
    bool packed = true;
    for (std::size_t j = 0; j < n && packed; ++j)
      packed = packable(h[j]) && packable(k[j]) && packable(l[j]) && packable(h0[j]) && packable(k0[j]) &&
               packable(l0[j]);
    if (packed) {
      HeapArray<std::int64_t> key1(n0), key2(n0);
      for (std::size_t j = 0; j < n; ++j) {
        key1[j] = pack(l[j], k[j], h[j]);
        key2[j] = pack(l0[j], k0[j], h0[j]);
      }
      // The numbers in perm count from 1, so the key pointers are set back by one.
      const std::int64_t* a = key1.data() - 1;
      const std::int64_t* b = key2.data() - 1;
      sortp(n0, perm.span(), [a, b](std::int64_t p, std::int64_t q) {
        if (a[p] != a[q]) return a[p] < a[q];
        if (b[p] != b[q]) return b[p] < b[q];
        return p <= q;
      });
    } else {
      std::span<const std::int64_t> nh(h.first(n)), nk(k.first(n)), nl(l.first(n));
      sortp(n0, perm.span(), order5({nl, nk, nh, l0.span(), k0.span(), h0.span()}));
    }
    sorted.resize(n);
    for (std::size_t q = 0; q < n; ++q) {
      const auto j = static_cast<std::size_t>(perm[static_cast<std::int64_t>(q)] - 1);
      sorted[q] = Hkl{h[j], k[j], l[j]};
    }
  }
  if (say(10)) wrout(std::string(" XREDU2: checking for multiple entries. ") + "Removing systematic absences.");

  // Absences and duplicates, in sorted order; dupset by sorted position.
  HeapArray<std::int64_t> kept(n0), dupset(n0);
  std::fill(dupset.span().begin(), dupset.span().end(), 0);
  std::int64_t nkept = 0, removed = 0, sets = 0;
  const std::span<const std::int64_t> p = std::as_const(perm).span();
  bool absent = false;
  for (std::size_t q = 0; q < n; ++q) {
    const auto j = static_cast<std::size_t>(p[q] - 1);
    // Sorting has brought equal indices together, so comparing with the predecessor finds every
    // repeat, and the absence test runs once per distinct index.
    const bool same = q > 0 && sorted[q] == sorted[q - 1];
    if (!same) absent = xrsysab(sorted[q], ops);
    // An absent index is dropped with all its repeats before any duplicate set is opened, so its
    // values are never merged into anything.
    if (absent) {
      ++removed;
      continue;
    }
    if (same) {
      ++removed;
      const auto qi = static_cast<std::int64_t>(q);
      // The first repeat opens a set and marks its predecessor as well; further repeats join it.
      // Three equal entries at positions 4, 5 and 6 get set 1 at position 5, written to 4 and 5,
      // and position 6 copies it.
      if (dupset[qi - 1] != 0) {
        dupset[qi] = dupset[qi - 1];
      } else {
        ++sets;
        dupset[qi - 1] = sets;
        dupset[qi] = sets;
      }
      continue;
    }
    // Of equal indices only the first in sorted order is kept, which is the base that the merge
    // below fills.
    kept[nkept++] = static_cast<std::int64_t>(j + 1);
  }

  // With nothing removed the columns are left in their present order; the sorted order takes
  // effect only through the compaction in this branch.
  if (removed > 0) {
    wrout(" XREDU2: multiple instances found for some reflections.");
    wrout(" XREDU2: deleting redundant reflections.");
    if (say(10)) {
      std::int64_t current = 0;
      for (std::size_t q = 0; q < n; ++q) {
        const std::int64_t set = dupset[static_cast<std::int64_t>(q)];
        if (set == 0) continue;
        const auto j = static_cast<std::size_t>(p[q] - 1);
        const std::string hkl = ff::I(h0[j], 5) + ff::I(k0[j], 5) + ff::I(l0[j], 5);
        if (set != current) {
          wrout(" ========================================");
          wrout(" XREDU2: multiple occurrence of : " + hkl);
          current = set;
        } else {
          wrout(" XREDU2: multiple entry being merged: " + hkl);
        }
      }
    }
    // Merge: per object the first non-zero value in sorted order goes to the base.
    std::vector<ReflColumn*> cols;
    // Every allocated object is taken, whether or not the plan lists it, since all columns must be
    // moved alike to stay aligned with the indices.
    for (std::int64_t i = 1; i <= o.NSFOBJ; ++i)
      if (o.SFOBJPTR(i).allocated()) cols.push_back(&o.SFOBJPTR(i));
    std::int64_t current = 0;
    std::size_t base = 0;
    for (std::size_t q = 0; q < n; ++q) {
      const std::int64_t set = dupset[static_cast<std::int64_t>(q)];
      if (set == 0) continue;
      const auto j = static_cast<std::size_t>(p[q] - 1);
      // The first entry of a set becomes the base and gives nothing. The merge must run before the
      // compaction, while perm still points at the right rows.
      if (set != current) {
        current = set;
        base = j;
        continue;
      }
      // Each column is decided by itself. Values 0, 0, 7, 9 leave 7: the third entry fills the
      // zero base, and the fourth finds it filled. One merged reflection may so hold values from
      // several entries.
      for (ReflColumn* c : cols)
        if (is_zero(*c, base)) copy_element(*c, base, j);
    }
    const std::span<const std::int64_t> list = std::as_const(kept).span().first(static_cast<std::size_t>(nkept));
    // Test flags, multiplicity and type follow the kept rows; flags are not merged, the base's own
    // flag stays.
    for (HeapArray<std::int64_t>* c : {&x.HKLPTR[0], &x.HKLPTR[1], &x.HKLPTR[2], &x.REFLMULT, &x.REFLTYPE,
                                        &xtarg().TESTFLAGS})
      compact(c->span(), list);
    for (ReflColumn* c : cols) {
      compact(c->comp(), list);
      compact(c->real(), list);
      compact(c->inte(), list);
    }
    x.NREFL = nkept;
    wrout(" XREDU2: " + ff::I(removed, 8) + " reflections have been deleted.");
    wrout(" XREDU2: sorting all reflections.");
  }

  // xredu4: multiplicity and type over the final set.
  const ReflSet s = refl_set();
  const HklLookup box = refl_lookup(s);
  const std::int64_t nsym = ops.n;
  for (std::size_t j = 0; j < s.size(); ++j) {
    const Hkl v{s.h[j], s.k[j], s.l[j]};
    // stab counts the images that coincide with v, taking its inverse as the same when hermitian;
    // fixed counts the plain coincidences alone.
    std::int64_t type = 1, stab = 0, fixed = 0;
    for (std::int64_t i = 1; i <= nsym; ++i) {
      const Hkl m = hkl_image(ops.m[static_cast<std::size_t>(i - 1)], v);
      if (m == v) {
        ++stab;
        ++fixed;
      }
      if (m.h == -v.h && m.k == -v.k && m.l == -v.l) {
        // An operator that sends v to its inverse makes the reflection centric. Only the sign is
        // changed, so a partner already packed into type is kept.
        type = -std::abs(type);
        if (hermitian) ++stab;
      }
      const Hkl mate{-m.h, -m.k, -m.l};
      // The first operator whose inverted image is in the set supplies the link. A packed
      // magnitude is at least 2, so the test for 1 also stops later operators from replacing it.
      // Multiplying keeps the centric sign: operator 3, partner 7 and 4 operators give 31 or -31.
      if (std::abs(type) == 1 && box.inside(mate)) {
        const std::int64_t partner = box.get(mate);
        if (partner != 0) type *= i + nsym * partner;
      }
    }
    s.type[j] = type;
    // Four operators without centring and a general hermitian reflection give 2 * 4 * 1 / 1 = 8.
    // With 8 operators and ncent 2, a general reflection is fixed twice, so 2 * 8 * 2 / 2 = 16.
    const std::int64_t mult = stab > 0 ? (hermitian ? 2 : 1) * nsym * ops.ncent / stab : 0;
    s.mult[j] = mult;
    // Cross-check: the operators fixing v, less the centring copies, must agree with the value
    // implied by the multiplicity. In the centred example both are 1, from 2 / 2 and 16 / 16. A
    // mismatch is printed and the values stay as computed.
    const std::int64_t e = fixed / ops.ncent;
    const std::int64_t g = (type > 0 && hermitian) ? 2 * nsym : nsym;
    const std::int64_t want = mult != 0 ? g / mult : 0;
    if (e != want) {
      wrout(" XREDU4: internal error no. 6." + ff::I(e, 6) + ff::I(want, 6));
      wrout(ff::I(v.h, 6) + ff::I(v.k, 6) + ff::I(v.l, 6));
    }
  }
}

}  // namespace

void xreduc(bool hermitian) {
  XCrystL& lx = lxcryst();
  // Works only when a reduction has been asked for. The flag is cleared at once, so repeated calls
  // cost nothing until it is set again.
  if (!lx.REDUCEPEND) return;
  lx.REDUCEPEND = false;
  XCrystI& x = ixcryst();
  bool error = false;
  xsymchk(x.NSYMOP, XRMSYM, SYMMDEN, x.SYMMOP, error, x.SYMMPROD, x.SYMMINVOP);
  if (x.NREFL > 0 && !cell_usable("XREDUC")) return;
  // Operators that do not fit the cell are reported by xsymcel (wrndie); the reduction goes on.
  if (dxcryst().CELL_VALID) (void)xsymcel(dxcryst().FRACTOORTH, x.NSYMOP, XRMSYM, x.SYMMOP);
  // The symmetry checks above run even for an empty set; only the reduction itself needs
  // reflections and operators that passed xsymchk.
  if (x.NREFL <= 0 || error) return;
  xredu2(hermitian, symops());
}

// ---- Friedel mates ----

std::size_t append_reflection(const Hkl& v) {
  // Returns the position from 0 of the new entry. A full capacity of 10000 grows to 20000, one of
  // 50000 to 75000. Views and spans taken earlier must be fetched again afterwards.
  XCrystI& x = ixcryst();
  // Each growth copies every column: steps of at least 10000 and half the
  // capacity keep the total cost linear in the size of the set.
  if (x.NREFL >= x.REFLCAP) xraref(std::max(x.REFLCAP + 10000, x.REFLCAP + x.REFLCAP / 2));
  const auto n = static_cast<std::size_t>(x.NREFL++);
  XObjects& o = xobjects();
  // Object values are cleared because rows past NREFL can still hold leftovers of a compaction.
  // Multiplicity, type and test flag are not set here and are left to the caller.
  for (std::int64_t i = 1; i <= o.NSFOBJ; ++i) {
    ReflColumn& c = o.SFOBJPTR(i);
    if (auto z = c.comp(); !z.empty()) z[n] = {0.0, 0.0};
    else if (auto r = c.real(); !r.empty()) r[n] = 0.0;
    else if (auto q = c.inte(); !q.empty()) q[n] = 0;
  }
  x.HKLPTR[0][static_cast<std::int64_t>(n)] = v.h;
  x.HKLPTR[1][static_cast<std::int64_t>(n)] = v.k;
  x.HKLPTR[2][static_cast<std::int64_t>(n)] = v.l;
  return n;
}

namespace {

// The largest reciprocal length over the set (|s|^2 of 1e-10 or less counts as 0).
double largest_s(const ReflSet& s) {
  const CellMatrix& m = dxcryst().ORTHTOFRAC;
  double r = 0.0;
  for (std::size_t j = 0; j < s.size(); ++j) {
    const double s2 = xrssq(s.h[j], s.k[j], s.l[j], m);
    if (s2 > 1e-10) r = std::max(r, std::sqrt(s2));
  }
  return r;
}

}  // namespace

void xexpfried() {
  XCrystI& x = ixcryst();
  if (x.NREFL <= 0) return;
  const SymOps ops = symops();
  {
    // The block keeps these views from outliving the checks; the appends further down may move the
    // columns.
    const ReflSet s = refl_set();
    const double r = largest_s(s);
    const CellMatrix& f = dxcryst().FRACTOORTH;
    for (int a = 0; a < 3; ++a) {
      // The length of each row of the matrix is weighed against the largest reciprocal length; the
      // first row that falls short is reported and ends the check.
      const double len = std::sqrt(f[3 * a] * f[3 * a] + f[3 * a + 1] * f[3 * a + 1] + f[3 * a + 2] * f[3 * a + 2]);
      if (len * r < 0.0001) {
        wrndie(-5, "XEXPFRIED", "high resolution limit too small or unit cell too large");
        break;
      }
    }
  }
  // A mate is represented when some reflection's orbit holds it: the orbits
  // are told apart by their representatives.
  const std::int64_t n0 = x.NREFL;
  std::int64_t bound = 1;
  {
    std::int64_t row = 1;
    // An image's component is at most the largest index times the largest sum of absolute values
    // in a matrix row. With index 30 and a row (1, -1, 0) the bound is 60.
    for (const auto& m : ops.m)
      for (int i = 0; i < 3; ++i)
        row = std::max(row, std::abs(m[3 * i]) + std::abs(m[3 * i + 1]) + std::abs(m[3 * i + 2]));
    const ReflSet s = refl_set();
    for (std::size_t j = 0; j < s.size(); ++j)
      bound = std::max({bound, std::abs(s.h[j]), std::abs(s.k[j]), std::abs(s.l[j])});
    bound *= row;
  }
  // Room is planned for twice the set, as each reflection can add at most one mate.
  HklLookup orbits({-bound, -bound, -bound}, {bound, bound, bound}, 2 * n0);
  {
    const ReflSet s = refl_set();  // every image lies within bound, so no set refuses
    for (std::size_t j = 0; j < s.size(); ++j)
      (void)orbits.set(xrasym(Hkl{s.h[j], s.k[j], s.l[j]}, ops, false).hkl, static_cast<std::int64_t>(j + 1));
  }
  XObjects& o = xobjects();
  const ObjectPlan plan = object_plan();
  std::int64_t added = 0;
  // Runs over the incoming reflections only; appended mates are not visited. The indices are read
  // through x each time because an append can move the columns.
  for (std::int64_t sref = 1; sref <= n0; ++sref) {
    const auto j = static_cast<std::size_t>(sref - 1);
    const Hkl mate{-x.HKLPTR[0][sref - 1], -x.HKLPTR[1][sref - 1], -x.HKLPTR[2][sref - 1]};
    const Hkl rep = xrasym(mate, ops, false).hkl;
    // A mate whose orbit is already known is not added. This also passes over centric reflections,
    // whose mate lies in their own orbit.
    if (orbits.get(rep) != 0) continue;
    const std::size_t n = append_reflection(mate);
    ++added;
    xtarg().TESTFLAGS[static_cast<std::int64_t>(n)] = xtarg().TESTFLAGS[sref - 1];
    x.REFLMULT[static_cast<std::int64_t>(n)] = x.REFLMULT[sref - 1];
    x.REFLTYPE[static_cast<std::int64_t>(n)] = x.REFLTYPE[sref - 1];
    for (std::int64_t i : plan.single) {
      // Columns are looked up after the append, never before it. Complex values are conjugated for
      // the mate, and other singles are copied.
      ReflColumn& c = o.SFOBJPTR(i);
      if (auto z = c.comp(); !z.empty()) z[n] = std::conj(z[j]);
      else copy_element(c, n, j);
    }
    for (const auto& q : plan.hl) {
      const HlCols c = hl_columns(q);
      c.a[n] = c.a[j];
      c.b[n] = c.b[j];
      c.c[n] = c.c[j];
      c.d[n] = c.d[j];
      // With phase 0 and s_out -1 this only flips signs: (A, B, C, D) becomes (A, -B, C, -D).
      xmaphl(n, c.a, c.b, c.c, c.d, 0.0, 1.0, -1.0);
    }
    // The new orbit is recorded at once, so a later reflection equivalent to this one does not add
    // a second mate for it.
    if (!orbits.set(rep, static_cast<std::int64_t>(n + 1))) wrndie(-5, "XEXPFR2", "fatal coding error");
  }
  if (say(5)) wrout(" XEXPFR2: " + ff::I(added, 8) + " new reflections have been generated.");
}

void xavefried(bool hermitian) {
  XCrystI& x = ixcryst();
  // Hermitian data hold no separate mates to average. Otherwise the links in type must be current,
  // since pairs are found through them and not by a search.
  if (hermitian || x.NREFL <= 0) return;
  if (say(5)) {
    wrout(std::string(" XAVEFRIED: Friedel mates of all recipr. space obj.") + " will be averaged.");
    wrout("    (also operates on phases and HL coefficients)");
  }
  const SymOps ops = symops();
  const ObjectPlan plan = object_plan();
  XObjects& o = xobjects();
  const ReflSet s = refl_set();
  std::vector<bool> done(s.size(), false);
  for (std::size_t c = 0; c < s.size(); ++c) {
    if (done[c]) continue;
    const std::int64_t v = s.type[c];
    // Centric reflections with a link are passed over, as is a type of 0; a magnitude of 1 means
    // no mate and leads to the message.
    if (v == 0 || v < -1) continue;
    if (std::abs(v) == 1) {
      if (say(5))
        wrout(" XAVEFRIED-warning: Bijvoet mate for reflection " + ff::I(s.h[c], 6) + ff::I(s.k[c], 6) +
              ff::I(s.l[c], 6) + " not found.");
      continue;
    }
    const BijvoetLink b = refltype_link(v, ops.n);
    if (b.partner < 1 || b.partner > static_cast<std::int64_t>(s.size())) continue;  // a stale link
    const auto m = static_cast<std::size_t>(b.partner - 1);
    const std::array<std::int64_t, 3>& t = ops.t[static_cast<std::size_t>(b.isym - 1)];
    // The partner's index is minus the image of c under operator isym, so this is the phase of
    // that image before inversion. It relates the two values across the symmetry operation.
    const double phi = -TWOPI * static_cast<double>(s.h[m] * t[0] + s.k[m] * t[1] + s.l[m] * t[2]) / 24.0;
    // Both are marked, so the pair is not averaged a second time when the loop reaches the
    // partner.
    done[c] = done[m] = true;
    const std::complex<double> e(std::cos(phi), std::sin(phi));
    for (std::int64_t i : plan.single) {
      ReflColumn& col = o.SFOBJPTR(i);
      if (auto z = col.comp(); !z.empty()) {
        // Both old values are saved first, since each mean needs the other's value from before the
        // update. If z[m] already equals the conjugate of z[c] times e, both means return the
        // values unchanged.
        const std::complex<double> a = z[c], bv = z[m];
        z[c] = (a + std::conj(bv * e)) / 2.0;
        z[m] = (bv + std::conj(a * e)) / 2.0;
      } else if (auto r = col.real(); !r.empty()) {
        r[c] = r[m] = (r[c] + r[m]) * 0.5;
      } else if (auto q = col.inte(); !q.empty()) {
        // The integer mean drops the fraction: 1 and 2 give 1 for both.
        q[c] = q[m] = (q[c] + q[m]) / 2;
      }
    }
    for (const auto& g : plan.hl) {
      const HlCols col = hl_columns(g);
      const double cp = std::cos(phi), sp = std::sin(phi), c2 = std::cos(2 * phi), s2 = std::sin(2 * phi);
      // All eight coefficients are read before any is written. Each side is averaged with the
      // other's coefficients carried across: turned and then mirrored for c, mirrored and then
      // turned back for m.
      const double ac = col.a[c], bc = col.b[c], cc = col.c[c], dc = col.d[c];
      const double am = col.a[m], bm = col.b[m], cm = col.c[m], dm = col.d[m];
      // fl(rot(phi)(HL_m)) and rot(-phi)(fl(HL_C)).
      const double ra = am * cp - bm * sp, rb = -(am * sp + bm * cp);
      const double rc = cm * c2 - dm * s2, rd = -(cm * s2 + dm * c2);
      const double qa = ac * cp + (-bc) * sp, qb = -ac * sp + (-bc) * cp;
      const double qc = cc * c2 + (-dc) * s2, qd = -cc * s2 + (-dc) * c2;
      col.a[c] = 0.5 * (ac + ra);
      col.b[c] = 0.5 * (bc + rb);
      col.c[c] = 0.5 * (cc + rc);
      col.d[c] = 0.5 * (dc + rd);
      col.a[m] = 0.5 * (am + qa);
      col.b[m] = 0.5 * (bm + qb);
      col.c[m] = 0.5 * (cm + qc);
      col.d[m] = 0.5 * (dm + qd);
    }
  }
}

namespace {

// The flag exists for its initialiser, which runs at program start and enters these routines in
// the hook table. The hook for xreduc reads HERMFLAG at each call, so a later change of the flag
// is respected.
const bool hooks_registered = [] {
  XrayHooks& h = xray_hooks();
  h.xreduc = [] { xreduc(lxcryst().HERMFLAG); };
  h.xexpfried = xexpfried;
  h.xavefried = xavefried;
  return true;
}();

}  // namespace
}  // namespace zeb
