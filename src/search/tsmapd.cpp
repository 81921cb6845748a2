// The direct translation function: the target of the translated model at every independent grid point.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "search/tsmap.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

namespace {

// Element (i, k) of operator s, all counted from 1, in a cap x 3 x 4 array with s fastest. Columns
// 1 to 3 are the rotation, column 4 the translation numerator over den. With cap = 192, s = 2, i =
// 3, k = 4 the offset is 1 + 192 (2 + 3 x 3) = 2113.
std::int64_t op_at(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t s, std::int64_t i,
                   std::int64_t k) {
  return ops[static_cast<std::size_t>((s - 1) + cap * ((i - 1) + 3 * (k - 1)))];
}

// The call to die() keeps the noreturn promise even when wrndie comes back.
[[noreturn]] void fatal(std::string_view routine, std::string_view message) {
  wrndie(-5, routine, message);
  die();
}

// The folded image of an index under HERMitian: sign -1 when negated.
std::int64_t fold(bool herm, HklTurned& t) {
  // The phase numerator t is left as it was for the unfolded index, so callers must use the
  // returned sign when they apply it.
  if (herm && rechem(t.h, t.k, t.l) == -1) {
    t.h = -t.h;
    t.k = -t.k;
    t.l = -t.l;
    return -1;
  }
  return 1;
}

// The index look-up box over the selected reflections (LESSmemory=FALSE).
struct IndexBox {
  std::int64_t hmax = 0, kmax = 0, lmin = 0, lmax = 0;
  // Holds reflection numbers counted from 1; 0 marks an index with no selected reflection.
  HeapArray<std::int64_t> cell;
  // Null outside the box, which settjref treats like an empty cell. With hmax = 2, kmax = 3, lmin
  // = 0 the index (1, -2, 1) lies at 3 + 5 (1 + 7 x 1) = 43.
  std::int64_t* at(std::int64_t h, std::int64_t k, std::int64_t l) {
    if (std::abs(h) > hmax || std::abs(k) > kmax || l < lmin || l > lmax) return nullptr;
    const std::int64_t nh = 2 * hmax + 1, nk = 2 * kmax + 1;
    return &cell.span()[static_cast<std::size_t>((h + hmax) + nh * ((k + kmax) + nk * (l - lmin)))];
  }
};

// One pass finds the limits and a second enters the reflections, so each selected index fits the
// box. If an index occurs twice the later reflection stays, whereas linear_find returns the
// earlier.
void setliref3d(const ConvtsInput& in, IndexBox& box) {
  const std::size_t n = in.h.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (in.flags[j] == 0) continue;
    box.hmax = std::max(box.hmax, std::abs(in.h[j]));
    box.kmax = std::max(box.kmax, std::abs(in.k[j]));
    box.lmax = std::max(box.lmax, std::abs(in.l[j]));
  }
  // Folded indices need only the half with l from 0 up, which nearly halves the table.
  box.lmin = in.hermitian ? 0 : -box.lmax;
  box.cell = HeapArray<std::int64_t>((2 * box.hmax + 1) * (2 * box.kmax + 1) * (box.lmax - box.lmin + 1));
  std::fill(box.cell.span().begin(), box.cell.span().end(), 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (in.flags[j] == 0) continue;
    // An unfolded index could fall below lmin, where at() gives null, so it is refused before the
    // pointer is used.
    if (in.hermitian && rechem(in.h[j], in.k[j], in.l[j]) == -1) fatal("SetLiRef3D", "Fatal Coding Error.");
    *box.at(in.h[j], in.k[j], in.l[j]) = static_cast<std::int64_t>(j) + 1;
  }
}

// First selected reflection (from 1) with this index, 0 when none.
std::int64_t linear_find(const ConvtsInput& in, std::int64_t h, std::int64_t k, std::int64_t l) {
  for (std::size_t j = 0; j < in.h.size(); ++j)
    if (in.flags[j] != 0 && in.h[j] == h && in.k[j] == k && in.l[j] == l) return static_cast<std::int64_t>(j) + 1;
  return 0;
}

// Representatives: (0, 0) for one's own, else (s r, -s t).
void hklasypt(const ConvtsInput& in, std::span<std::int64_t> rep) {
  // Tries every operator on each selected reflection and keeps the image that comes first by
  // cmphkl. fcatx then sums only over reflections that represent themselves and derives the others
  // from these entries.
  const std::size_t n = in.h.size();
  std::int64_t selected = 0, asym = 0, equiv = 0;
  std::fill(rep.begin(), rep.end(), 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (in.flags[j] == 0) continue;
    ++selected;
    if (in.hermitian && rechem(in.h[j], in.k[j], in.l[j]) == -1) fatal("hklAsyPt", "Fatal Coding Error");
    HklTurned best{in.h[j], in.k[j], in.l[j], 0};
    std::int64_t s = 0;
    for (std::int64_t i = 1; i <= in.nsym; ++i) {
      HklTurned t = hmulmt(in.h[j], in.k[j], in.l[j], in.ops, in.cap, i, in.den);
      const std::int64_t si = fold(in.hermitian, t);
      if (cmphkl(best.h, best.k, best.l, t.h, t.k, t.l) == 1) {
        best = t;
        s = si;
      }
    }
    // No image replaced the starting index, so the reflection represents itself and its entry
    // stays (0, 0).
    if (s == 0) {
      ++asym;
      continue;
    }
    const std::int64_t r = linear_find(in, best.h, best.k, best.l);
    // The representative must itself be selected; a selection that splits a symmetry class stops
    // the run.
    if (r == 0) fatal("hklAsyPt", "Corrupt Symmetry Operations.");
    // The number carries the fold sign and the phase the opposite one. For representative 12 and t
    // = 8 the pair is (12, -8) unfolded and (-12, 8) when the image was negated.
    rep[2 * j] = s * r;
    rep[2 * j + 1] = -s * best.t;
    ++equiv;
  }
  if (in.message_level >= 5) {
    wrout(" TSMAP: Total number of reflections" + ff::I(static_cast<std::int64_t>(n), 7));
    wrout(" TSMAP: Selected reflections       " + ff::I(selected, 7));
    wrout(" TSMAP: Reflections in asym. unit  " + ff::I(asym, 7));
    wrout(" TSMAP: Sym. equiv. reflections    " + ff::I(equiv, 7));
  }
}

// Mate (j, i) at j + n (i - 1): s m of the selected reflection at h_j R_i.
void settjref(const ConvtsInput& in, std::span<std::int64_t> mates) {
  // Resolves every turned index once, so that fcatx needs no search at each grid point. The phase
  // from hmulmt is not stored; fcatx works out h T itself.
  const std::size_t n = in.h.size();
  IndexBox box;
  if (!in.lessmemory) setliref3d(in, box);
  for (std::int64_t i = 1; i <= in.nsym; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (in.flags[j] == 0) continue;
      HklTurned t = hmulmt(in.h[j], in.k[j], in.l[j], in.ops, in.cap, i, in.den);
      const std::int64_t s = fold(in.hermitian, t);
      std::int64_t m = 0;
      if (in.lessmemory) {
        // Saves the look-up box at the price of a scan through the reflections for each reflection
        // and operator.
        m = linear_find(in, t.h, t.k, t.l);
      } else if (const std::int64_t* e = box.at(t.h, t.k, t.l)) {
        m = *e;
      }
      // Each image of a selected reflection must be selected too, or the symmetry sum would lack a
      // term.
      if (m == 0) fatal("SetTjRef", "Fatal Coding Error.");
      mates[j + n * static_cast<std::size_t>(i - 1)] = s * m;
    }
  }
}

// The translated structure factors at fractional x for site-symmetry count m.
void fcatx(const ConvtsInput& in, std::span<const std::complex<double>> p1, std::span<const std::int64_t> rep,
           std::span<const std::int64_t> mates, const double x[3], double m) {
  // Computes F(h) = (1/m) sum over i of P1(h R_i) exp 2 pi i (h R_i x + h T_i) for the
  // representatives, then obtains the other selected reflections by a phase shift.
  const std::size_t n = in.h.size();
  // Clears unselected reflections as well, and they stay 0. It would also wipe p1 if both shared
  // storage, which is why convts passes a copy in that case.
  std::fill(in.trf.begin(), in.trf.begin() + static_cast<std::ptrdiff_t>(n), std::complex<double>{});
  for (std::int64_t i = 1; i <= in.nsym; ++i) {
    const double tx = static_cast<double>(op_at(in.ops, in.cap, i, 1, 4)) / static_cast<double>(in.den);
    const double ty = static_cast<double>(op_at(in.ops, in.cap, i, 2, 4)) / static_cast<double>(in.den);
    const double tz = static_cast<double>(op_at(in.ops, in.cap, i, 3, 4)) / static_cast<double>(in.den);
    for (std::size_t j = 0; j < n; ++j) {
      if (in.flags[j] == 0 || rep[2 * j] != 0) continue;
      const std::int64_t e = mates[j + n * static_cast<std::size_t>(i - 1)];
      std::complex<double> f;
      double hx = 0;
      if (e > 0) {
        const std::size_t r = static_cast<std::size_t>(e - 1);
        f = p1[r];
        hx = static_cast<double>(in.h[r]) * x[0] + static_cast<double>(in.k[r]) * x[1] +
             static_cast<double>(in.l[r]) * x[2];
      } else {
        const std::size_t r = static_cast<std::size_t>(-e - 1);
        // A negative mate is stored at -(h R_i): its value is conjugated and its product with x
        // negated, which restores the term for h R_i itself.
        f = std::conj(p1[r]);
        hx = -(static_cast<double>(in.h[r]) * x[0] + static_cast<double>(in.k[r]) * x[1] +
               static_cast<double>(in.l[r]) * x[2]);
      }
      const double ht = static_cast<double>(in.h[j]) * tx + static_cast<double>(in.k[j]) * ty +
                        static_cast<double>(in.l[j]) * tz;
      // At a special position m operators give the same copy of the model, and the division counts
      // it once: with 4 operators and m = 2, the four terms amount to two distinct copies.
      in.trf[j] += f * e2piix(hx + ht) / m;
    }
  }
  // A separate pass, because it reads representatives that must already be complete over all
  // operators.
  for (std::size_t j = 0; j < n; ++j) {
    if (in.flags[j] == 0 || rep[2 * j] == 0) continue;
    const std::int64_t sr = rep[2 * j];
    const std::complex<double> v =
        in.trf[static_cast<std::size_t>(std::abs(sr) - 1)] *
        e2piix(-static_cast<double>(rep[2 * j + 1]) / static_cast<double>(in.den));
    // For a folded representative the conjugate also reverses the phase just applied, which is why
    // hklasypt stored it with the opposite sign.
    in.trf[j] = sr < 0 ? std::conj(v) : v;
  }
}

}  // namespace

// Multiplies the index as a row vector, so sums run down the matrix columns. For (-x, y + 1/2, -z)
// and den = 24, (1, 3, 2) becomes (-1, 3, -2) with t = 3 x 12 = 36, reduced to 12.
HklTurned hmulmt(std::int64_t h, std::int64_t k, std::int64_t l, std::span<const std::int64_t> ops, std::int64_t cap,
                 std::int64_t i, std::int64_t den) {
  HklTurned r;
  r.h = h * op_at(ops, cap, i, 1, 1) + k * op_at(ops, cap, i, 2, 1) + l * op_at(ops, cap, i, 3, 1);
  r.k = h * op_at(ops, cap, i, 1, 2) + k * op_at(ops, cap, i, 2, 2) + l * op_at(ops, cap, i, 3, 2);
  r.l = h * op_at(ops, cap, i, 1, 3) + k * op_at(ops, cap, i, 2, 3) + l * op_at(ops, cap, i, 3, 3);
  const std::int64_t t = h * op_at(ops, cap, i, 1, 4) + k * op_at(ops, cap, i, 2, 4) + l * op_at(ops, cap, i, 3, 4);
  // The remainder takes the sign of t in C++, hence the second step: -30 gives -6, then 18.
  r.t = ((t % den) + den) % den;
  return r;
}

// An operator counts when R x + T - x passes isutr on all three axes. For x = (1/2, 0, 0) and pure
// inversion the first difference is -1, a whole cell, so inversion and identity together give 2.
std::int64_t xspfac(const double x[3], std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym,
                    std::int64_t den) {
  std::int64_t m = 0;
  for (std::int64_t i = 1; i <= nsym; ++i) {
    bool fixed = true;
    for (std::int64_t r = 1; r <= 3 && fixed; ++r) {
      double y = static_cast<double>(op_at(ops, cap, i, r, 4)) / static_cast<double>(den) - x[r - 1];
      for (std::int64_t c = 1; c <= 3; ++c) y += static_cast<double>(op_at(ops, cap, i, r, c)) * x[c - 1];
      fixed = isutr(y);
    }
    if (fixed) ++m;
  }
  return m;
}

// Prepares the representatives and mates once, then for each point to be evaluated builds the
// model with fcatx and calls the target, which reads trf. Dependent points are filled afterwards.
void convts(const ConvtsInput& in) {
  const bool clock = in.verbose || in.timing_level > 0;
  const double t_start = clock ? vcpu() : 0.0;
  const std::size_t n = in.h.size();
  // One object as source and target: the source kept aside, put back at the end.
  const bool shared = in.p1.data() == in.trf.data();
  HeapArray<std::complex<double>> copy;
  std::span<const std::complex<double>> p1 = in.p1;
  if (shared) {
    copy = HeapArray<std::complex<double>>(static_cast<std::int64_t>(n));
    std::copy(in.p1.begin(), in.p1.begin() + static_cast<std::ptrdiff_t>(n), copy.span().begin());
    p1 = copy.span();
  }
  HeapArray<std::int64_t> rep(2 * static_cast<std::int64_t>(n));
  HeapArray<std::int64_t> mates(static_cast<std::int64_t>(n) * in.nsym);
  // settjref writes only the entries of selected reflections, so the rest need a defined value
  // here.
  std::fill(mates.span().begin(), mates.span().end(), 0);
  hklasypt(in, rep.span());
  double t_prep = 0;
  if (clock) {
    t_prep = vcpu();
    wrout(" TSMAP: Preparing direct translation search...");
  }
  settjref(in, mates.span());
  // The first progress report comes after 60 CPU seconds, later ones at intervals of at least
  // 3600.
  double t_loop = 0, t_report = 0, threshold = 60.0;
  if (clock) {
    t_loop = vcpu();
    t_report = t_loop;
    wrout(" TSMAP: CPU-time: " + ff::F(t_loop - t_prep, 10, 4) + " seconds Preparing direct translation search");
  }
  std::int64_t done = 0;
  for (std::int64_t c = 0; c < in.nc; ++c) {
    for (std::int64_t b = 0; b < in.nb; ++b) {
      for (std::int64_t a = 0; a < in.na; ++a) {
        const std::size_t p = static_cast<std::size_t>(a + in.na * (b + in.nb * c));
        const double x[3] = {static_cast<double>(a) / static_cast<double>(in.na),
                             static_cast<double>(b) / static_cast<double>(in.nb),
                             static_cast<double>(c) / static_cast<double>(in.nc)};
        std::int64_t m = 1;
        if (in.special) {
          m = xspfac(x, in.ops, in.cap, in.nsym, in.den);
          // The operators that fix a point form a subgroup, so their number must divide nsym; 3
          // out of 4, or 0 because the identity is absent, means a broken operator list.
          if (m == 0 || in.nsym % m != 0) fatal("TSMAP", "Fatal Coding Error.");
        }
        // Skips general positions already set by the FFT and points that will be copied from their
        // class.
        if ((in.fft && m == 1) || in.flagmap[p] > 0) continue;
        fcatx(in, p1, rep.span(), mates.span(), x, static_cast<double>(m));
        const double e0 = in.target();
        if (in.verbose) {
          ++done;
          const double now = vcpu();
          if (now - t_report >= threshold) {
            const double spent = now - t_loop;
            wrout(" TSMAP: CPU-time: " + ff::F(spent, 10, 4) + " seconds: Grid points done: " + ff::I(done, 11));
            wrout(" TSMAP: Estimated CPU-time for all " + ff::I(in.nind, 11) + " grid points: " +
                  ff::F(spent / static_cast<double>(done) * static_cast<double>(in.nind), 10, 0) + " seconds");
            t_report = now;
            threshold = 3600.0;
          }
        }
        // Turns a low target into a high map value: e0 = 0.5 with wa = 2 gives 0.75. The weight wa
        // must not be 0, which tsmap checks beforehand.
        in.map[p] = static_cast<float>(1.0 - e0 / in.wa);
      }
    }
  }
  const std::size_t npts = static_cast<std::size_t>(in.na * in.nb * in.nc);
  for (std::size_t p = 0; p < npts; ++p) {
    const std::int64_t q = in.flagmap[p];
    // Runs after the whole scan because the class's point may lie later in the grid. Entries count
    // from 1, hence q - 1. In FFT mode this refreshes the dependent general positions too.
    if (q > 0) in.map[p] = in.map[static_cast<std::size_t>(q - 1)];
  }
  // Gives a shared object its reference model back. With separate objects trf keeps the model at
  // the last point evaluated.
  if (shared) std::copy(copy.span().begin(), copy.span().end(), in.trf.begin());
  if (clock) wrout(" TSMAP: CPU-time: " + ff::F(vcpu() - t_start, 10, 4) + " seconds Direct Translation Search");
}

}  // namespace zeb
