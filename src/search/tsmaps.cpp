// The FFT translation function: reflection weights and sums, the model grid, the dense kernels, the synthesis at the map points and fastts.
#include "search/tsmaps.hpp"
#include "search/tsmaplm.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "xray/fft/fft.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

namespace {

[[noreturn]] void fatal(std::string_view routine, std::string_view message) {
  wrndie(-5, routine, message);
  die();
}

// Signed indexes map to 0..n-1 with negative ones at the upper end, and -1 means out of range. For
// n = 7, h is 3, so -3 goes to 4, 3 stays 3 and 4 gives -1. For n = 8, h is also 3 and index 4 is
// refused.
std::int64_t wrap(std::int64_t x, std::int64_t n) {
  const std::int64_t h = (n - 1) / 2;
  if (x < -h || x > h) return -1;
  return x < 0 ? x + n : x;
}

// h R_s as a row vector (operator s from 0), folded into the stored half under hermitian.
void turn(std::int64_t h, std::int64_t k, std::int64_t l, std::span<const std::int64_t> ops, std::int64_t cap,
          std::int64_t s, bool hermitian, std::int64_t g[3]) {
  // The operator number runs fastest in ops, then row i, then column j. The leading extent is cap,
  // the room for operators, rather than the number in use.
  auto R = [&](std::int64_t i, std::int64_t j) { return ops[static_cast<std::size_t>(s + cap * (i + 3 * j))]; };
  for (std::int64_t j = 0; j < 3; ++j) g[j] = h * R(0, j) + k * R(1, j) + l * R(2, j);
  if (hermitian && rechem(g[0], g[1], g[2]) == -1) {
    g[0] = -g[0];
    g[1] = -g[1];
    g[2] = -g[2];
  }
}

}  // namespace

// ---- Reflection lists ----

bool hkl2ihkl(std::int64_t h, std::int64_t k, std::int64_t l, std::int64_t a1, std::int64_t a2, std::int64_t a3,
              bool half, std::int64_t& i1, std::int64_t& i2, std::int64_t& i3) {
  // The full grid wraps all three indexes, and no mate is ever needed.
  if (!half) {
    i1 = wrap(h, a1);
    i2 = wrap(k, a2);
    i3 = wrap(l, a3);
    return false;
  }
  // The half grid stores l >= 0 along its third axis without wrapping, so l itself is the
  // position, or -1 when it does not fit.
  if (l >= 0) {
    i1 = wrap(h, a1);
    i2 = wrap(k, a2);
    i3 = l < a3 ? l : -1;
    return false;
  }
  // For negative l the cell of the opposite index is returned, and true tells the caller to
  // conjugate. With a1 = a2 = 7 and a3 = 4, (1, 0, -2) gives the cell (6, 0, 2).
  i1 = wrap(-h, a1);
  i2 = wrap(-k, a2);
  i3 = -l < a3 ? -l : -1;
  return true;
}

// One reflection of each symmetry-related set gets a positive weight, the number of reflections it
// stands for. Unselected reflections and the other members of the set get 0, which later loops
// take as the sign to skip them.
TsMultCounts ftsmult(std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                     std::span<const std::int64_t> l, std::span<std::int64_t> m, std::span<const std::int64_t> flags,
                     bool hermitian, std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym,
                     bool verbose, std::int64_t message_level) {
  TsMultCounts c;
  const std::size_t n = h.size();
  c.total = static_cast<std::int64_t>(n);
  for (std::size_t r = 0; r < n; ++r) {
    m[r] = 0;
    if (flags[r] == 0) continue;
    // Under hermitian the list must already lie in the stored half, since the images compared
    // below are folded into that half.
    if (hermitian && rechem(h[r], k[r], l[r]) == -1) fatal("ftsMult", "Fatal Coding Error");
    ++c.selected;
    if (nsym < 1) fatal("ftsMult", "Corrupt Symmetry Operations.");
    std::int64_t ninv = 0;
    bool centric = false, mate_first = false;
    for (std::int64_t s = 0; s < nsym; ++s) {
      std::int64_t g[3];
      turn(h[r], k[r], l[r], ops, cap, s, hermitian, g);
      // An order of 0 means the operator maps the reflection onto itself. An order of 1 means
      // another member of the set represents it, and the remaining operators need no look.
      const int order = cmphkl(h[r], k[r], l[r], g[0], g[1], g[2]);
      if (order == 0) {
        ++ninv;
      } else if (order == 1) {
        mate_first = true;
        break;
      } else if (g[0] == -h[r] && g[1] == -k[r] && g[2] == -l[r]) {
        centric = true;
      }
    }
    // This test comes before the check of ninv, because the early break may have left that count
    // incomplete.
    if (mate_first) {
      ++c.equivalent;
      continue;
    }
    // The operators that leave an index unchanged form a subgroup, so their number must divide
    // nsym. A count of 0 means that not even an identity was found.
    if (ninv == 0 || nsym % ninv != 0) fatal("ftsMult", "Corrupt Symmetry Operations.");
    // With nsym = 4 and ninv = 2 there are 2 distinct images. Under hermitian, a reflection not
    // marked centric counts its opposite too, which gives 4.
    m[r] = nsym / ninv * (hermitian && !centric ? 2 : 1);
    ++c.used;
  }
  if (verbose || message_level >= 5) {
    wrout(" TSMAP: Total number of reflections" + ff::I(c.total, 7));
    wrout(" TSMAP: Selected reflections       " + ff::I(c.selected, 7));
    wrout(" TSMAP: Used reflections           " + ff::I(c.used, 7));
    wrout(" TSMAP: Sym. equiv. reflections    " + ff::I(c.equivalent, 7));
  }
  return c;
}

void ftscheckmult(std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
                  std::span<const std::int64_t> flags, std::span<const std::int64_t> m, bool hermitian,
                  std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym) {
  // The used indices, sorted, in place of a scan of the whole list per mate.
  std::vector<std::array<std::int64_t, 3>> used;
  // This cross-checks ftsmult: a selected reflection of weight 0 must have a symmetry image that
  // did receive a weight.
  for (std::size_t r = 0; r < h.size(); ++r)
    if (m[r] >= 1) used.push_back({h[r], k[r], l[r]});
  // The binary search below needs the same lexicographic order that sort gives these arrays.
  std::sort(used.begin(), used.end());
  for (std::size_t r = 0; r < h.size(); ++r) {
    if (flags[r] == 0 || m[r] != 0) continue;
    std::int64_t g[3] = {h[r], k[r], l[r]};
    bool found = false;
    // Operator 0 is left out. With nsym = 1 the loop does not run, so a selected reflection of
    // weight 0 ends in the error below.
    for (std::int64_t s = 1; s < nsym && !found; ++s) {
      turn(h[r], k[r], l[r], ops, cap, s, hermitian, g);
      found = std::binary_search(used.begin(), used.end(), std::array<std::int64_t, 3>{g[0], g[1], g[2]});
    }
    if (found) continue;
    auto idx = [](std::int64_t a, std::int64_t b, std::int64_t c) {
      return " " + ff::I(a, 4) + " " + ff::I(b, 4) + " " + ff::I(c, 4);
    };
    // After a failed search g holds the last image tried, and that is the index printed as hklM.
    wrout(" ERROR-DIAG: hkl  =" + idx(h[r], k[r], l[r]));
    wrout(" ERROR-DIAG: hklM =" + idx(g[0], g[1], g[2]));
    fatal("ftsCheckMult", "Fatal Coding Error.");
  }
  wrout(" TSMAP: CheckMult OK.");
}

// Two passes are needed because the deviations refer to the weighted mean of fo squared. With
// weights 1 and 3 and squares 4 and 8, SmH is 4 and the mean 28 / 4 = 7. The deviations are then
// -3 and 1, and SmHdI2 is 9 + 3 = 12.
TsSums ftssmh(std::span<const std::int64_t> m, std::span<const double> fo, std::span<const std::complex<double>> p,
              std::span<double> di, bool fixed) {
  TsSums s;
  const std::size_t n = m.size();
  double si = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (m[r] != 0) {
      di[r] = fo[r] * fo[r];
      s.SmH += m[r];
      si += static_cast<double>(m[r]) * fo[r] * fo[r];
    } else {
      // The value -1 just fills the slot of a reflection without weight. The second pass leaves it
      // alone.
      di[r] = -1;
    }
  }
  // With no weighted reflection the mean is set to 0 instead of dividing by zero.
  s.mean = s.SmH != 0 ? si / static_cast<double>(s.SmH) : 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    if (m[r] <= 0) continue;
    const double w = static_cast<double>(m[r]);
    di[r] = fo[r] * fo[r] - s.mean;
    s.SmHdI2 += w * di[r] * di[r];
    // The sums over p stay 0 without a fixed part, and p is then not read, so it may be empty.
    if (fixed) {
      const double pp = p[r].real() * p[r].real() + p[r].imag() * p[r].imag();
      s.SmHFF += w * pp;
      s.SmHdIFF += w * di[r] * pp;
      s.SmHF2F2 += w * pp * pp;
    }
  }
  return s;
}

TsModelBox dimh3d(std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
                  std::span<const std::int64_t> flags, bool hermitian) {
  // Extents come from absolute values, which makes the box symmetric about 0. If nothing is
  // selected it shrinks to a single cell.
  std::int64_t hm = 0, km = 0, lm = 0;
  for (std::size_t r = 0; r < h.size(); ++r) {
    if (flags[r] == 0) continue;
    hm = std::max(hm, std::abs(h[r]));
    km = std::max(km, std::abs(k[r]));
    lm = std::max(lm, std::abs(l[r]));
  }
  TsModelBox b;
  const std::int64_t lmin = hermitian ? 0 : -lm;
  b.hfcg = {-hm, -km, lmin, hm, km, lm};
  // The first two extents are odd by construction, so wrap accepts the whole range. A maximum of 3
  // gives 7 cells for -3..3. Under hermitian the third axis has lm + 1 cells.
  b.nfcg = {2 * hm + 1, 2 * km + 1, lm - lmin + 1};
  return b;
}

// The grid is the look-up table that ftilset reads. It uses the same index mapping, hkl2ihkl, for
// writing as ftilset does for reading, so the two must change together.
void fcgset(std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
            std::span<const std::complex<double>> p1, std::span<const std::int64_t> flags, bool hermitian,
            const TsModelBox& box, std::span<std::complex<double>> grid) {
  std::fill(grid.begin(), grid.end(), std::complex<double>{});
  const std::int64_t a1 = box.nfcg[0], a2 = box.nfcg[1], a3 = box.nfcg[2];
  auto put = [&](std::int64_t x, std::int64_t y, std::int64_t z, std::complex<double> v) {
    std::int64_t i1 = 0, i2 = 0, i3 = 0;
    const bool mate = hkl2ihkl(x, y, z, a1, a2, a3, hermitian, i1, i2, i3);
    // A mate is refused here as well. Under hermitian the list may hold l >= 0 only, because a
    // value stored at the opposite cell would need conjugation.
    if (mate || i1 < 0 || i2 < 0 || i3 < 0 || i1 >= a1 || i2 >= a2 || i3 >= a3) fatal("fcgSet", "Fatal Coding Error.");
    grid[static_cast<std::size_t>(i1 + a1 * (i2 + a2 * i3))] = v;
  };
  for (std::size_t r = 0; r < h.size(); ++r) {
    if (flags[r] == 0) continue;
    put(h[r], k[r], l[r], p1[r]);
    // hkl2ihkl does not fold l = 0, so a look-up in that plane expects both an index and its
    // opposite to be present. The opposite one carries the conjugate value.
    if (hermitian && l[r] == 0) put(-h[r], -k[r], 0, std::conj(p1[r]));
  }
}

void comp2real(std::span<const std::complex<double>> z, std::span<double> r) {
  for (std::size_t i = 0; i < z.size(); ++i) r[i] = std::sqrt(z[i].real() * z[i].real() + z[i].imag() * z[i].imag());
}

std::int64_t countselref(std::span<const std::int64_t> flags) {
  return static_cast<std::int64_t>(std::count_if(flags.begin(), flags.end(), [](std::int64_t f) { return f != 0; }));
}

// ---- Kernels ----

void ts_workspace_too_small() {
  wrout(" TSMAP: Fatal Error:");
  wrout(" Workspace resolution is not sufficient.");
  fatal("TSMAP", "Set of reflections not consistent with local TSMAp symmetry.");
}

void ts_cell_fault() { fatal("hkl2Wi", "Fatal Coding Error."); }

void ftilset(std::int64_t h, std::int64_t k, std::int64_t l, const TsKernelIn& in, std::int64_t s, std::int64_t& g1,
             std::int64_t& g2, std::int64_t& g3, std::int64_t& q, std::complex<double>& f, bool strict) {
  // Operators are counted from 1 in this routine, unlike in turn, hence the s - 1. Column 3 of an
  // operator holds its translation.
  auto R = [&](std::int64_t i, std::int64_t j) { return in.ops[static_cast<std::size_t>((s - 1) + in.cap * (i + 3 * j))]; };
  g1 = h * R(0, 0) + k * R(1, 0) + l * R(2, 0);
  g2 = h * R(0, 1) + k * R(1, 1) + l * R(2, 1);
  g3 = h * R(0, 2) + k * R(1, 2) + l * R(2, 2);
  const std::int64_t t = h * R(0, 3) + k * R(1, 3) + l * R(2, 3);
  // The remainder of a negative number is negative in C++, so den is added before the second
  // remainder. With den = 24, t = -5 gives 19.
  q = ((t % in.den) + in.den) % in.den;
  std::int64_t i1 = 0, i2 = 0, i3 = 0;
  const bool mate = hkl2ihkl(g1, g2, g3, in.nfcg[0], in.nfcg[1], in.nfcg[2], in.hermitian, i1, i2, i3);
  // An image outside the box leaves f at zero, unless strict makes it a fatal error. The indexes
  // g1..g3 and the phase q are set in either case.
  f = {};
  if (i1 >= 0 && i2 >= 0 && i3 >= 0) {
    if (i1 >= in.nfcg[0] || i2 >= in.nfcg[1] || i3 >= in.nfcg[2]) fatal("ftilSet", "Fatal Coding Error.");
    std::complex<double> fm = in.grid[static_cast<std::size_t>(i1 + in.nfcg[0] * (i2 + in.nfcg[1] * i3))];
    // The half grid returned the cell of the opposite index, whose value is the conjugate of the
    // one wanted.
    if (mate) fm = std::conj(fm);
    // The translation of the operator enters as a phase, q being its numerator over den.
    f = fm * e2piix(static_cast<double>(q) / static_cast<double>(in.den));
  } else if (strict) {
    fatal("ftilSet", "Fatal Coding Error.");
  }
}

namespace {

template <class Real, class Term>
void dense(const std::int64_t m[3], const std::int64_t n[3], std::span<std::complex<Real>> dst, const TsKernelIn& in,
           Term term) {
  // The first storage extent counts reals, two to a complex cell. For m = (50, 48, 48) that makes
  // 25 * 48 * 48 = 57600 cells to clear.
  const std::int64_t cells = m[0] / 2 * m[1] * m[2];
  std::fill(dst.begin(), dst.begin() + cells, std::complex<Real>{});
  // The sink gets the complex extents m[0] / 2 and m[1], the strides by which a cell (u, v, w) is
  // addressed. The kernels add into cells, so the clearing above must come first.
  term(in, n, TsDenseSink<Real>{dst, m[0] / 2, m[1]});
}

}  // namespace

using Cells8 = std::span<std::complex<double>>;
using Cells4 = std::span<std::complex<float>>;
using Grid3 = const std::int64_t*;
// The wrappers bind a term kernel to a cell type: the dftssw forms sum in double precision and the
// sftssw forms in single. The tslmsw forms run the same terms into row stores.
void dftssw1(const std::int64_t m[3], const std::int64_t n[3], Cells8 dst, const TsKernelIn& in) {
  dense<double>(m, n, dst, in, [](const TsKernelIn& i, Grid3 g, TsDenseSink<double> s) { ts_term1(i, g, s); });
}
void dftssw2(const std::int64_t m[3], const std::int64_t n[3], Cells8 dst, const TsKernelIn& in) {
  dense<double>(m, n, dst, in, [](const TsKernelIn& i, Grid3 g, TsDenseSink<double> s) { ts_term2(i, g, s); });
}
void dftssw3(const std::int64_t m[3], const std::int64_t n[3], Cells8 dst, const TsKernelIn& in) {
  dense<double>(m, n, dst, in, [](const TsKernelIn& i, Grid3 g, TsDenseSink<double> s) { ts_term3(i, g, s); });
}
void sftssw1(const std::int64_t m[3], const std::int64_t n[3], Cells4 dst, const TsKernelIn& in) {
  dense<float>(m, n, dst, in, [](const TsKernelIn& i, Grid3 g, TsDenseSink<float> s) { ts_term1(i, g, s); });
}
void sftssw2(const std::int64_t m[3], const std::int64_t n[3], Cells4 dst, const TsKernelIn& in) {
  dense<float>(m, n, dst, in, [](const TsKernelIn& i, Grid3 g, TsDenseSink<float> s) { ts_term2(i, g, s); });
}
void sftssw3(const std::int64_t m[3], const std::int64_t n[3], Cells4 dst, const TsKernelIn& in) {
  dense<float>(m, n, dst, in, [](const TsKernelIn& i, Grid3 g, TsDenseSink<float> s) { ts_term3(i, g, s); });
}

// ---- Grids, synthesis, combinations ----

namespace {

// The refusal of the multiplier search along one axis: no multiplier meets PRIMe and the factors.
std::nullopt_t no_multiplier(std::string_view name, std::size_t axis, std::int64_t prime) {
  wrout(" %TSMAP-ERR: no " + std::string(name) + "(" + "xyz"[axis] + ") has its prime factors at most PRIMe=" +
        ff::I(prime, 3) + " and the grid factors.");
  return std::nullopt;
}

}  // namespace

std::optional<std::array<std::int64_t, 3>> setffftgrid(std::string_view name, const std::array<std::int64_t, 3>& hmax,
                                                       const std::array<std::int64_t, 3>& a, std::int64_t p,
                                                       std::int64_t common, std::int64_t xfactor, std::int64_t prime) {
  std::array<std::int64_t, 3> u{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The grid must hold indexes from -p * hmax to p * hmax without overlap, hence 2 * p * hmax +
    // 1 points. For hmax = 10, p = 2 and a = 24 that is 41 points, and rounding up gives a
    // multiplier of 2, so 48 points.
    const std::int64_t b = 2 * p * hmax[i] + 1;
    u[i] = (b + a[i] - 1) / a[i];
    // The search may raise the multiplier above this minimum to satisfy the factor rules.
    if (!xprime(u[i], a[i], common, prime)) return no_multiplier(name, i, prime);
  }
  if (xfactor >= 2) {
    // The x axis can carry an extra factor, so its search is repeated with the least common
    // multiple. Factors 2 and 3 become 6.
    const std::int64_t lcm = ilcm(common, xfactor);
    std::int64_t u1 = u[0];
    if (!xprime(u1, a[0], lcm, prime)) return no_multiplier(name, 0, prime);
    // The warnings appear only when the extra factor really enlarged the grid, and the larger
    // multiplier is then taken over.
    if (u1 != u[0]) {
      wrout(std::string(" TSMAP-WRN: Constraint on grid size for") + " FFT array along x forces");
      wrout(" TSMAP-WRN: " + std::string(name) + "(x) to be increased from " + ff::I(u[0], 3) + " to " +
            ff::I(u1, 3) + ".");
      wrout(std::string(" TSMAP-WRN: This will cause artificially") + " increased memory allocation.");
      wrout(" TSMAP-WRN: A better solution is to set");
      wrout(" TSMAP-WRN: XRAY FFT XGRIdfactor to a multiple of " + ff::I(lcm, 3) + ".");
      u[0] = u1;
    }
  }
  return u;
}

// This derives the logical grid, n = a * f, and its storage extents m. The kernels address memory
// by m and the transforms run over n, so the two must not be exchanged.
TsFftGrid ftssetxm(const std::array<std::int64_t, 3>& a, const std::array<std::int64_t, 3>& f, std::int64_t avoid,
                   std::string_view name, bool verbose, std::int64_t message_level) {
  TsFftGrid g;
  g.f = f;
  for (std::size_t i = 0; i < 3; ++i) g.n[i] = a[i] * f[i];
  mfftcr(g.n, avoid, g.m);
  // The size is a number of reals, because m[0] counts reals.
  g.size = g.m[0] * g.m[1] * g.m[2];
  if (verbose || message_level >= 5) {
    std::string line = " TSMAP: Dimensions of " + std::string(name) + " = ";
    for (std::size_t i = 0; i < 3; ++i) line += " " + ff::I(g.n[i], 4) + "(" + ff::I(g.m[i], 4) + ")";
    wrout(line);
  }
  return g;
}

// The synthesis runs in place, one axis at a time in the order z, y, x, and drops the points
// between map points after each axis. That leaves fewer lines for the next one. Every line is
// copied to a single precision buffer, so the transforms are single precision even for double
// cells.
template <class Real, class Out>
void shrfft(const std::array<std::int64_t, 3>& a, const TsFftGrid& g, std::span<std::complex<Real>> cells, Out* out) {
  const std::int64_t n1 = g.n[0], n2 = g.n[1], n3 = g.n[2];
  // A real result needs just the first n1 / 2 + 1 cells along x, for example 25 for n1 = 48.
  const std::int64_t nu = n1 / 2 + 1, mh = g.m[0] / 2, m2 = g.m[1];
  // The buffer length is fixed, so all three line lengths are checked before anything is written
  // to it.
  if (n3 > TS_MAXSEQ || n2 > TS_MAXSEQ || nu > TS_MAXSEQ) fatal("ShrFFT", "MaxSeq too small --> recompile program");
  const std::int64_t na = a[0], nb = a[1], nc = a[2];
  const std::int64_t f1 = g.f[0], f2 = g.f[1], f3 = g.f[2];
  // The spare cell matters for odd n1. The x transform takes n1 + 2 reals, and for n1 = 2 *
  // TS_MAXSEQ - 1 that is one more than TS_MAXSEQ cells hold.
  std::vector<std::complex<float>> seq(static_cast<std::size_t>(TS_MAXSEQ + 1));
  const std::span<std::complex<float>> line(seq);
  FftHandle hz, hy, hx;
  std::complex<Real>* c = cells.data();
  // z: every line of the half grid, kept at the NC planes of the map.
  const std::int64_t sz = mh * m2;
  for (std::int64_t v = 0; v < n2; ++v)
    for (std::int64_t u = 0; u < nu; ++u) {
      std::complex<Real>* base = c + u + mh * v;
      for (std::int64_t w = 0; w < n3; ++w) seq[static_cast<std::size_t>(w)] = std::complex<float>(base[sz * w]);
      if (sfft1c<float>(n3, line.first(static_cast<std::size_t>(n3)), hz)) fatal("ShrFFT", "Fatal: sfft1c failed.");
      // Map plane j takes point j * f3 of the line. Writing back is harmless since the whole line
      // was copied first. Planes from nc upward keep old input and are not read again.
      for (std::int64_t j = 0; j < nc; ++j) base[sz * j] = std::complex<Real>(seq[static_cast<std::size_t>(j * f3)]);
    }
  // y: only the kept planes.
  for (std::int64_t j3 = 0; j3 < nc; ++j3)
    for (std::int64_t u = 0; u < nu; ++u) {
      std::complex<Real>* base = c + u + sz * j3;
      for (std::int64_t v = 0; v < n2; ++v) seq[static_cast<std::size_t>(v)] = std::complex<float>(base[mh * v]);
      if (sfft1c<float>(n2, line.first(static_cast<std::size_t>(n2)), hy)) fatal("ShrFFT", "Fatal: sfft1c failed.");
      // The same packing along y leaves the wanted lines at 0..nb-1 of each kept plane, still at
      // the storage stride mh.
      for (std::int64_t j = 0; j < nb; ++j) base[mh * j] = std::complex<Real>(seq[static_cast<std::size_t>(j * f2)]);
    }
  // x: complex-to-real on the kept lines; out may overlay the lines already read.
  float* re = reinterpret_cast<float*>(seq.data());
  const std::span<float> reals(re, static_cast<std::size_t>(2 * (TS_MAXSEQ + 1)));
  for (std::int64_t j3 = 0; j3 < nc; ++j3)
    for (std::int64_t j2 = 0; j2 < nb; ++j2) {
      const std::complex<Real>* base = c + mh * (j2 + m2 * j3);
      for (std::int64_t u = 0; u < nu; ++u) seq[static_cast<std::size_t>(u)] = std::complex<float>(base[u]);
      if (sfft1cr<float>(n1, reals.first(static_cast<std::size_t>(n1 + 2)), hx))
        fatal("ShrFFT", "Fatal: sfft1cr failed.");
      Out* o = out + na * (j2 + nb * j3);
      for (std::int64_t j = 0; j < na; ++j) o[j] = static_cast<Out>(re[j * f1]);
    }
  // Length 0 releases the tables kept in the three slots. They are shared by all lines of an axis,
  // so this waits until every axis is done.
  if (sfft1c<float>(0, {}, hz) || sfft1c<float>(0, {}, hy)) fatal("ShrFFT", "Fatal: sfft1c failed.");
  if (sfft1cr<float>(0, {}, hx)) fatal("ShrFFT", "Fatal: sfft1cr failed.");
}

// The double cells need two output types: the map is single precision, while the U values overlay
// their own double array.
template void shrfft<double, float>(const std::array<std::int64_t, 3>&, const TsFftGrid&,
                                    std::span<std::complex<double>>, float*);
template void shrfft<double, double>(const std::array<std::int64_t, 3>&, const TsFftGrid&,
                                     std::span<std::complex<double>>, double*);
template void shrfft<float, float>(const std::array<std::int64_t, 3>&, const TsFftGrid&,
                                   std::span<std::complex<float>>, float*);

// On entry map holds the synthesised V term, and on return the denominator of the correlation. It
// must therefore run after V is in the map and before ftscw2.
template <class U>
void ftscw1(const U* u1, const TsSums& s, std::span<float> map) {
  // Without weighted reflections the formula would divide by zero, so the map is set to 0.
  if (s.SmH == 0) {
    std::fill(map.begin(), map.end(), 0.0f);
    return;
  }
  const double smh = static_cast<double>(s.SmH), sd = std::sqrt(s.SmHdI2);
  for (std::size_t p = 0; p < map.size(); ++p) {
    const double u = static_cast<double>(u1[p]) + s.SmHFF;
    // This is V minus the square of U over SmH, a weighted spread. With SmH = 4, SmHdI2 = 9, U =
    // 6, V = 13 and no fixed part, d is 13 - 9 = 4 and the map gets 3 * 2 = 6.
    const double d = static_cast<double>(map[p]) + s.SmHF2F2 - u * u / smh;
    // Cancellation can leave d at or just below zero. Such points become 0 instead of the root of
    // a negative number.
    map[p] = d > 0 ? static_cast<float>(sd * std::sqrt(d)) : 0.0f;
  }
}

// This completes the quotient: map enters as the denominator left by ftscw1 and leaves as the
// result.
template <class U>
void ftscw2(const U* u2, const TsSums& s, std::span<float> map) {
  for (std::size_t p = 0; p < map.size(); ++p) {
    const double n = static_cast<double>(u2[p]) + s.SmHdIFF;
    const double d = map[p];
    // The division is done only when the denominator exceeds a millionth of the numerator's size,
    // so a 0 from ftscw1 gives 0. A numerator of 3 over 6 gives 0.5.
    map[p] = d > std::abs(n) / 1000000.0 ? static_cast<float>(n / d) : 0.0f;
  }
}

template void ftscw1<float>(const float*, const TsSums&, std::span<float>);
template void ftscw1<double>(const double*, const TsSums&, std::span<float>);
template void ftscw2<float>(const float*, const TsSums&, std::span<float>);
template void ftscw2<double>(const double*, const TsSums&, std::span<float>);

// ---- fastts ----

TsTiming& tstiming() {
  // The stamps live in one shared object, so they stay readable after fastts returns and the next
  // timed run overwrites them.
  static TsTiming t;
  return t;
}

void print_ts_timing(const TsTiming& t) {
  const char* labels[3] = {"Summation  ", "FFT        ", "Combination"};
  const std::string rule = std::string(" TSMAP: CPU-time: -----------------") + "----------------------------|-----------";
  wrout(std::string(" TSMAP: CPU-time:                  ") + "V          U1         U2    |    V+U1+U2");
  wrout(rule);
  double sums[3] = {0, 0, 0}, total = 0;
  for (int row = 0; row < 3; ++row) {
    std::string line = std::string(" TSMAP: CPU-time: ") + labels[row];
    double rt = 0;
    for (int term = 0; term < 3; ++term) {
      // Four stamps per term give three intervals, one for each printed row. Stamps 1.0, 1.5, 1.8,
      // 1.8 print as 0.5, 0.3 and 0.
      const double v = t.t[static_cast<std::size_t>(term)][static_cast<std::size_t>(row + 1)] -
                       t.t[static_cast<std::size_t>(term)][static_cast<std::size_t>(row)];
      line += " " + ff::F(v, 10, 4);
      rt += v;
      sums[term] += v;
    }
    total += rt;
    wrout(line + " | " + ff::F(rt, 10, 4));
  }
  wrout(rule);
  std::string line = std::string(" TSMAP: CPU-time: ") + "Sum        ";
  for (double v : sums) line += " " + ff::F(v, 10, 4);
  wrout(line + " | " + ff::F(total, 10, 4));
}

namespace {

// The dense routes: V into the map, then U1 and U2 in the U array, each
// synthesised at the map points and combined into the map.
template <class Real>
void dense_route(const FastTsInput& in, const TsKernelIn& k, const TsFftGrid& gu, const TsFftGrid& gv,
                 const TsSums& sums, TsTiming& tt) {
  // With timing off the clock is not read and all stamps become 0.
  const bool clock = in.timing_level >= 0;
  auto now = [&] { return clock ? vcpu() : 0.0; };
  const char* precision = std::is_same_v<Real, float> ? " (single precision)" : " (double precision)";
  auto kernel = [&](int term, const TsFftGrid& g, std::span<std::complex<Real>> dst) {
    const std::int64_t m[3] = {g.m[0], g.m[1], g.m[2]}, n[3] = {g.n[0], g.n[1], g.n[2]};
    // The choice is made at compile time because the two families take different cell types, and
    // only one of them matches dst.
    if constexpr (std::is_same_v<Real, float>) {
      (term == 3 ? sftssw3 : term == 1 ? sftssw1 : sftssw2)(m, n, dst, k);
    } else {
      (term == 3 ? dftssw3 : term == 1 ? dftssw1 : dftssw2)(m, n, dst, k);
    }
  };
  const std::span<float> map = in.map;
  {
    if (in.verbose) wrout(std::string(" TSMAP: Allocating scratch array V") + precision);
    // The array for V lives in its own scope and is released before U is allocated, so the two
    // large arrays do not exist together.
    HeapArray<std::complex<Real>> v(gv.cells());
    tt.t[0][0] = now();
    kernel(3, gv, v.span());
    tt.t[0][1] = now();
    shrfft(in.a, gv, v.span(), map.data());
    tt.t[0][2] = now();
    // V has no combination step of its own, so its last interval is set to exactly zero.
    tt.t[0][3] = tt.t[0][2];
  }
  if (in.verbose) wrout(std::string(" TSMAP: Allocating scratch array U") + precision);
  HeapArray<std::complex<Real>> u(gu.cells());
  // The synthesised values overlay the front of the U array as reals.
  Real* values = reinterpret_cast<Real*>(u.span().data());
  tt.t[1][0] = now();
  kernel(1, gu, u.span());
  tt.t[1][1] = now();
  shrfft(in.a, gu, u.span(), values);
  tt.t[1][2] = now();
  // The values of U1 have to be used now, since the next kernel clears and refills the array they
  // lie in.
  ftscw1(static_cast<const Real*>(values), sums, map);
  tt.t[1][3] = now();
  // Term 2 starts where term 1 ended, and its first stamp is a copy rather than a new clock
  // reading.
  tt.t[2][0] = tt.t[1][3];
  kernel(2, gu, u.span());
  tt.t[2][1] = now();
  shrfft(in.a, gu, u.span(), values);
  tt.t[2][2] = now();
  ftscw2(static_cast<const Real*>(values), sums, map);
  tt.t[2][3] = now();
}

// A grid the settings do not allow: the map stays as it was.
bool refused_grid() {
  wrndie(-5, "TSMAP", "No FFT grid meets the FFT settings (PRIMe).");
  return false;
}

}  // namespace

// Weights, sums and the model grid are prepared first, then the FFT grids. Both routes then work
// in the same order: V into the map, U1 to turn it into the denominator, and U2 to divide.
bool fastts(const FastTsInput& in) {
  const std::int64_t nref = static_cast<std::int64_t>(in.h.size());
  const bool talk = in.verbose || in.message_level >= 15;
  HeapArray<std::int64_t> m(nref);
  ftsmult(in.h, in.k, in.l, m.span(), in.flags, in.hermitian, in.ops, in.cap, in.nsym, in.verbose, in.message_level);
  // The cross-check of the weights costs extra searches and runs only at message level 15 and
  // above.
  if (in.message_level >= 15)
    ftscheckmult(in.h, in.k, in.l, in.flags, std::as_const(m).span(), in.hermitian, in.ops, in.cap, in.nsym);
  HeapArray<double> di(nref);
  const TsSums sums = ftssmh(std::as_const(m).span(), in.fo, in.p, di.span(), in.fixed);
  if (talk) {
    wrout(" TSMAP: SmH =     " + ff::I(sums.SmH, 12));
    wrout(" TSMAP: SmHdI2 =  " + ff::G(sums.SmHdI2, 12, 6));
    wrout(" TSMAP: SmHFF =   " + ff::G(sums.SmHFF, 12, 6));
    wrout(" TSMAP: SmHdIFF = " + ff::G(sums.SmHdIFF, 12, 6));
    wrout(" TSMAP: SmHF2F2 = " + ff::G(sums.SmHF2F2, 12, 6));
  }
  // The box covers all selected reflections, including those of weight 0, because the kernels look
  // up symmetry images and not just the weighted members.
  const TsModelBox box = dimh3d(in.h, in.k, in.l, in.flags, in.hermitian);
  if (talk) {
    auto three = [](std::int64_t a, std::int64_t b, std::int64_t c) {
      return " " + ff::I(a, 5) + " " + ff::I(b, 5) + " " + ff::I(c, 5);
    };
    wrout(" TSMAP: hfcg = " + three(box.hfcg[3], box.hfcg[4], box.hfcg[5]));
    wrout(" TSMAP: nfcg = " + three(box.nfcg[0], box.nfcg[1], box.nfcg[2]));
  }
  HeapArray<std::complex<double>> grid(box.cells());
  fcgset(in.h, in.k, in.l, in.p1, in.flags, in.hermitian, box, grid.span());

  const std::array<std::int64_t, 3> hmax{box.hfcg[3], box.hfcg[4], box.hfcg[5]};
  const bool grids_said = in.message_level >= 5 || in.verbose;
  auto said = [&](std::string_view name, const std::array<std::int64_t, 3>& f) {
    if (grids_said)
      wrout(" TSMAP: " + std::string(name) + " set to " + " " + ff::I(f[0], 3) + " " + ff::I(f[1], 3) + " " +
            ff::I(f[2], 3));
  };
  // The U grid must hold indexes up to twice the maximum and the V grid up to four times. A
  // maximum of 10 asks for at least 41 and 81 points. Both grids are settled before the map is
  // touched.
  const auto fu = setffftgrid("uFFTgrid", hmax, in.a, 2, in.common, in.xfactor, in.prime);
  if (!fu) return refused_grid();
  said("uFFTgrid", *fu);
  const auto fv = setffftgrid("vFFTgrid", hmax, in.a, 4, in.common, in.xfactor, in.prime);
  if (!fv) return refused_grid();
  said("vFFTgrid", *fv);
  const TsFftGrid gu = ftssetxm(in.a, *fu, in.avoid, "scratch array U", in.verbose, in.message_level);
  const TsFftGrid gv = ftssetxm(in.a, *fv, in.avoid, "scratch array V", in.verbose, in.message_level);

  // These are work arrays for the kernels with room for nsym entries each, allocated once and
  // shared by all three terms.
  HeapArray<std::int64_t> g1(in.nsym), g2(in.nsym), g3(in.nsym);
  HeapArray<std::complex<double>> f(in.nsym);
  TsKernelIn k;
  // The kernel input holds views, so grid, m, di and the work arrays must outlive the last kernel
  // call. They are locals of this function and do.
  k.grid = std::as_const(grid).span();
  k.nfcg = box.nfcg;
  k.hermitian = in.hermitian;
  k.h = in.h;
  k.k = in.k;
  k.l = in.l;
  k.m = std::as_const(m).span();
  k.di = std::as_const(di).span();
  k.p = in.p;
  k.fixed = in.fixed;
  k.ops = in.ops;
  k.cap = in.cap;
  k.nsym = in.nsym;
  k.den = in.den;
  k.g1 = g1.span();
  k.g2 = g2.span();
  k.g3 = g3.span();
  k.f = f.span();
  k.message_level = in.message_level;

  TsTiming& tt = tstiming();
  if (in.lessmemory) {
    // Row stores in place of the dense arrays; V into the map, U1 and U2 into a map-sized buffer.
    const bool clock = in.timing_level >= 0;
    TslmPass pass;
    pass.verbose = in.verbose;
    pass.timing_level = in.timing_level;
    pass.grid = tslm_grid(in.a, gv, in.avoid);
    pass.map = in.map;
    // The pass fills stamps 0 to 2. The fourth belongs to the combination step and is set here by
    // the caller.
    pass.times = std::span<double>(tt.t[0]).first(3);
    tslm(pass, tsstores().V, 3, k);
    if (clock) tt.t[0][3] = vcpu();
    // The row transform does not overlay its input, so the U values need a buffer of their own,
    // one real per map point.
    HeapArray<float> values(static_cast<std::int64_t>(in.map.size()));
    pass.grid = tslm_grid(in.a, gu, in.avoid);
    pass.map = values.span();
    pass.times = std::span<double>(tt.t[1]).first(3);
    tslm(pass, tsstores().U, 1, k);
    // The second U pass writes to the same buffer, so U1 must be combined before it starts.
    ftscw1(std::as_const(values).data(), sums, in.map);
    if (clock) tt.t[1][3] = vcpu();
    pass.times = std::span<double>(tt.t[2]).first(3);
    // Both U terms use store U on the same grid, so the rows of term 2 are sized from the counts
    // that term 1 left.
    tslm(pass, tsstores().U, 2, k);
    ftscw2(std::as_const(values).data(), sums, in.map);
    if (clock) tt.t[2][3] = vcpu();
  } else if (in.precision == "SING") {
    // Any precision other than SING takes the double route. It still writes a single precision
    // map.
    dense_route<float>(in, k, gu, gv, sums, tt);
  } else {
    // The synthesis packs double cells as single values: the room ratio must be whole.
    const std::int64_t r8 = ireal8(256), r4 = ireal4(256);
    if (r8 % r4 != 0) fatal("FastTS", "Fatal Coding Error");
    dense_route<double>(in, k, gu, gv, sums, tt);
  }
  // Stamps are recorded from timing level 0 on, but the table is printed from level 1.
  if (in.timing_level >= 1) print_ts_timing(tt);
  return true;
}

}  // namespace zeb
