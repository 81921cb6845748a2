// The FFT translation function: reflection weights and sums, the model grid, the summation kernels of its three terms, the synthesis at the map points and fastts.
#pragma once

// Usual usage (the statement does this for METHod=FFT):
//   FastTsInput in;  in.h = ...;  in.map = ...;   // reflections, operators, grid, output
//   if (!fastts(in)) return;                       // refused: no FFT grid meets PRIMe; else in.map holds T(t)
// The kernels are one generic routine per term over a destination: the
// caller's add(u, v, w, z) receives every contribution that survives the
// half-grid cut, in the order of the loops, so dense arrays (double or
// single) and row stores share one loop nest:
//   TsKernelIn k;  ...;  const std::int64_t n[3] = {n1, n2, n3};
//   ts_term3(k, n, [&](std::int64_t u, std::int64_t v, std::int64_t w, std::complex<double> z) { ... });

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zeb {

// ---- Reflection lists ----

// hkl2ihkl: the cell (i1, i2, i3) of index (h, k, l) in a box of extents
// a1 x a2 x a3 (negative indices wrapped; -1 where outside).  With half the
// third axis holds l >= 0 only and an index with l < 0 is looked up as its
// Friedel mate: the result is then true (conjugate the value).
[[nodiscard]] bool hkl2ihkl(std::int64_t h, std::int64_t k, std::int64_t l, std::int64_t a1, std::int64_t a2, std::int64_t a3,
              bool half, std::int64_t& i1, std::int64_t& i2, std::int64_t& i3);

// The counts that ftsmult prints.
struct TsMultCounts {
  std::int64_t total = 0, selected = 0, used = 0, equivalent = 0;
};
// ftsmult: m = orbit size for each orbit's representative (the member no
// mate follows in cmphkl's order), 0 for the others and the unselected.
// Inconsistent operators stop the run.  Prints the counts when verbose or
// at message level 5 or more.
TsMultCounts ftsmult(std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                     std::span<const std::int64_t> l, std::span<std::int64_t> m, std::span<const std::int64_t> flags,
                     bool hermitian, std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym,
                     bool verbose, std::int64_t message_level);
// ftscheckmult: every selected reflection with m = 0 has a used mate in the
// list; otherwise the two ERROR-DIAG lines and the run stops.
void ftscheckmult(std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
                  std::span<const std::int64_t> flags, std::span<const std::int64_t> m, bool hermitian,
                  std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym);

struct TsSums {
  std::int64_t SmH = 0;
  double SmHdI2 = 0, SmHFF = 0, SmHdIFF = 0, SmHF2F2 = 0;
  double mean = 0;  // <I> over the used reflections
};
// ftssmh: dI = Fo^2 - <I> where m > 0 (-1 where m = 0) and the five sums;
// p is read only with fixed.
TsSums ftssmh(std::span<const std::int64_t> m, std::span<const double> fo, std::span<const std::complex<double>> p,
              std::span<double> di, bool fixed);

// Model-grid bounds: lower (-hmax, -kmax, lmin), upper (hmax, kmax, lmax).
struct TsModelBox {
  std::array<std::int64_t, 6> hfcg{};  // lower bounds, then upper bounds
  std::array<std::int64_t, 3> nfcg{1, 1, 1};
  std::int64_t cells() const { return nfcg[0] * nfcg[1] * nfcg[2]; }
};
// dimh3d: the box over the selected reflections (lmin = 0 with hermitian).
TsModelBox dimh3d(std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
                  std::span<const std::int64_t> flags, bool hermitian);
// fcgset: the model structure factors of the selected reflections in the
// box (l = 0 mates conjugated under hermitian); a reflection outside stops the run.
void fcgset(std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
            std::span<const std::complex<double>> p1, std::span<const std::int64_t> flags, bool hermitian,
            const TsModelBox& box, std::span<std::complex<double>> grid);
// comp2real: moduli of a complex column.
void comp2real(std::span<const std::complex<double>> z, std::span<double> r);
// countselref: the number of non-zero set flags.
std::int64_t countselref(std::span<const std::int64_t> flags);

// ---- Summation kernels ----

// What every kernel reads.  The work arrays g1, g2, g3 and f hold nsym
// entries each and are overwritten for every reflection.
struct TsKernelIn {
  std::span<const std::complex<double>> grid;   // the model grid, box.nfcg extents, first index fastest
  std::array<std::int64_t, 3> nfcg{1, 1, 1};
  bool hermitian = true;
  std::span<const std::int64_t> h, k, l, m;     // NREF reflections; m <= 0 skipped
  std::span<const double> di;                   // term 2 only
  std::span<const std::complex<double>> p;      // the fixed part (read only with fixed)
  bool fixed = false;
  std::span<const std::int64_t> ops;            // cap x 3 x 4, operator index fastest
  std::int64_t cap = 192, nsym = 1, den = 24;
  std::span<std::int64_t> g1, g2, g3;           // work: rotated indices
  std::span<std::complex<double>> f;            // work: expanded structure factors
  std::int64_t message_level = 5;               // 15 and above: the cell checks of hkl2wi
};

// hkl2wi fault: a second or third index outside its range stops the run.
[[noreturn]] void ts_workspace_too_small();
[[noreturn]] void ts_cell_fault();

// The first cell indices kept of a grid of n1 points: u in [0, ts_half1(n1)),
// that is c1 <= (n1 - 1) / 2 as on the other axes.  For an odd n1 this
// keeps c1 = (n1 - 1) / 2, which a cut at n1 / 2 would lose although the
// synthesis represents it (a U grid of exactly 4 hmax + 1 points needs it).
inline std::int64_t ts_half1(std::int64_t n1) { return (n1 + 1) / 2; }

// hkl2wi: the cell (u, v, w) of index triple c on the logical grid n, or
// false (u = -1) when c1 is outside [0, ts_half1(n1)).
[[nodiscard]] inline bool hkl2wi(std::int64_t c1, std::int64_t c2, std::int64_t c3, const std::int64_t n[3], std::int64_t& u,
                   std::int64_t& v, std::int64_t& w, bool debug = false) {
  if (c1 < 0 || c1 >= ts_half1(n[0])) {
    u = -1;
    return false;
  }
  u = c1;
  const std::int64_t h2 = (n[1] - 1) / 2, h3 = (n[2] - 1) / 2;
  v = c2 < 0 ? (c2 >= -h2 ? c2 + n[1] : -1) : (c2 <= h2 ? c2 : -1);
  w = c3 < 0 ? (c3 >= -h3 ? c3 + n[2] : -1) : (c3 <= h3 ? c3 : -1);
  if (v < 0 || w < 0) ts_workspace_too_small();
  if (debug && !(2 * u < n[0] && v < n[1] && w < n[2])) ts_cell_fault();
  return true;
}

// ftilset: the rotated index g = h R_s, the phase numerator q = (h T_s) mod
// den and F = F_M(g) e(q / den) (0 outside the model grid; strict stops instead).
void ftilset(std::int64_t h, std::int64_t k, std::int64_t l, const TsKernelIn& in, std::int64_t s, std::int64_t& g1,
             std::int64_t& g2, std::int64_t& g3, std::int64_t& q, std::complex<double>& f, bool strict = false);

namespace detail {

// Expands reflection r over the operators into in.g1..g3 and in.f.
inline void ts_expand(const TsKernelIn& in, std::size_t r) {
  std::int64_t q = 0;
  for (std::int64_t s = 0; s < in.nsym; ++s) {
    const std::size_t i = static_cast<std::size_t>(s);
    ftilset(in.h[r], in.k[r], in.l[r], in, s + 1, in.g1[i], in.g2[i], in.g3[i], q, in.f[i]);
  }
}

template <class Add>
inline void ts_put(const std::int64_t n[3], bool debug, std::int64_t c1, std::int64_t c2, std::int64_t c3,
                   std::complex<double> z, Add& add) {
  std::int64_t u = 0, v = 0, w = 0;
  if (hkl2wi(c1, c2, c3, n, u, v, w, debug)) add(u, v, w, z);
}

// Terms 1 and 2: the pair sums (scale = m, or m dI), with the fixed part.
template <class Add>
void ts_pairs(const TsKernelIn& in, const std::int64_t n[3], bool with_di, Add& add) {
  const bool debug = in.message_level >= 15;
  const std::size_t nref = in.h.size();
  const std::int64_t ns = in.nsym;
  const std::int64_t* g1 = in.g1.data();
  const std::int64_t* g2 = in.g2.data();
  const std::int64_t* g3 = in.g3.data();
  const std::complex<double>* f = in.f.data();
  for (std::size_t r = 0; r < nref; ++r) {
    if (in.m[r] <= 0) continue;
    ts_expand(in, r);
    const double mm = with_di ? static_cast<double>(in.m[r]) * in.di[r] : static_cast<double>(in.m[r]);
    const std::complex<double> p = in.fixed ? in.p[r] : std::complex<double>{};
    for (std::int64_t i = 0; i < ns; ++i) {
      const std::complex<double> a = mm * std::conj(f[i]);
      if (in.fixed) {
        const std::complex<double> z = p * a;
        ts_put(n, debug, -g1[i], -g2[i], -g3[i], z, add);
        ts_put(n, debug, g1[i], g2[i], g3[i], std::conj(z), add);
      }
      for (std::int64_t j = 0; j < ns; ++j)
        ts_put(n, debug, g1[j] - g1[i], g2[j] - g2[i], g3[j] - g3[i], f[j] * a, add);
    }
  }
}

}  // namespace detail

// Term 1 (U1): sum_r m (|P + S(t)|^2 - |P|^2).
template <class Add>
void ts_term1(const TsKernelIn& in, const std::int64_t n[3], Add&& add) {
  detail::ts_pairs(in, n, false, add);
}

// Term 2 (U2): term 1 with every contribution times dI.
template <class Add>
void ts_term2(const TsKernelIn& in, const std::int64_t n[3], Add&& add) {
  detail::ts_pairs(in, n, true, add);
}

// Term 3 (V): sum_r m (|P + S(t)|^4 - |P|^4); S^4 products per reflection,
// the partial products and index sums carried per loop level.
template <class Add>
void ts_term3(const TsKernelIn& in, const std::int64_t n[3], Add&& add) {
  using detail::ts_put;
  const bool debug = in.message_level >= 15;
  const std::size_t nref = in.h.size();
  const std::int64_t ns = in.nsym;
  const std::int64_t* g1 = in.g1.data();
  const std::int64_t* g2 = in.g2.data();
  const std::int64_t* g3 = in.g3.data();
  const std::complex<double>* f = in.f.data();
  const std::int64_t half1 = ts_half1(n[0]);
  const std::int64_t h2 = (n[1] - 1) / 2, h3 = (n[2] - 1) / 2;
  for (std::size_t r = 0; r < nref; ++r) {
    if (in.m[r] <= 0) continue;
    detail::ts_expand(in, r);
    const double mm = static_cast<double>(in.m[r]);
    const std::complex<double> p = in.fixed ? in.p[r] : std::complex<double>{};
    const double pp = std::norm(p);
    for (std::int64_t i = 0; i < ns; ++i) {
      const std::complex<double> a1 = mm * std::conj(f[i]);
      if (in.fixed) {
        const std::complex<double> z = (2.0 * pp * p) * a1;
        ts_put(n, debug, -g1[i], -g2[i], -g3[i], z, add);
        ts_put(n, debug, g1[i], g2[i], g3[i], std::conj(z), add);
      }
      for (std::int64_t j = 0; j < ns; ++j) {
        const std::complex<double> a2 = a1 * f[j];
        const std::int64_t d1 = g1[j] - g1[i], d2 = g2[j] - g2[i], d3 = g3[j] - g3[i];
        if (in.fixed) {
          ts_put(n, debug, d1, d2, d3, (4.0 * pp) * a2, add);
          const std::complex<double> z = (p * p) * a1 * std::conj(f[j]);
          ts_put(n, debug, -(g1[i] + g1[j]), -(g2[i] + g2[j]), -(g3[i] + g3[j]), z, add);
          ts_put(n, debug, g1[i] + g1[j], g2[i] + g2[j], g3[i] + g3[j], std::conj(z), add);
        }
        for (std::int64_t k = 0; k < ns; ++k) {
          const std::complex<double> a3 = a2 * std::conj(f[k]);
          const std::int64_t e1 = d1 - g1[k], e2 = d2 - g2[k], e3 = d3 - g3[k];
          if (in.fixed) {
            const std::complex<double> z = (2.0 * p) * a3;
            ts_put(n, debug, e1, e2, e3, z, add);
            ts_put(n, debug, -e1, -e2, -e3, std::conj(z), add);
          }
          // Innermost: one product, one index sum, one accumulation.
          for (std::int64_t q = 0; q < ns; ++q) {
            const std::int64_t c1 = e1 + g1[q];
            if (c1 < 0 || c1 >= half1) continue;
            const std::int64_t c2 = e2 + g2[q], c3 = e3 + g3[q];
            const std::int64_t v = c2 < 0 ? (c2 >= -h2 ? c2 + n[1] : -1) : (c2 <= h2 ? c2 : -1);
            const std::int64_t w = c3 < 0 ? (c3 >= -h3 ? c3 + n[2] : -1) : (c3 <= h3 ? c3 : -1);
            if (v < 0 || w < 0) ts_workspace_too_small();
            if (debug && !(2 * c1 < n[0] && v < n[1] && w < n[2])) ts_cell_fault();
            add(c1, v, w, a3 * f[q]);
          }
        }
      }
    }
  }
}

// A dense half-grid destination: cell (u, v, w) at u + (m1 / 2) (v + m2 w).
// Real = double adds in place; Real = float reads the cell, adds in double
// and rounds the sum back.
template <class Real>
struct TsDenseSink {
  std::span<std::complex<Real>> cells;
  std::int64_t mh = 0, m2 = 0;  // m1 / 2 and m2
  void operator()(std::int64_t u, std::int64_t v, std::int64_t w, std::complex<double> z) const {
    std::complex<Real>& c = cells[static_cast<std::size_t>(u + mh * (v + m2 * w))];
    if constexpr (std::is_same_v<Real, double>) {
      c += z;
    } else {
      c = std::complex<Real>(std::complex<double>(c) + z);
    }
  }
};

// The six dense kernels: the destination (m1 / 2) m2 m3 cells cleared, then the term.
void dftssw1(const std::int64_t m[3], const std::int64_t n[3], std::span<std::complex<double>> dst, const TsKernelIn& in);
void dftssw2(const std::int64_t m[3], const std::int64_t n[3], std::span<std::complex<double>> dst, const TsKernelIn& in);
void dftssw3(const std::int64_t m[3], const std::int64_t n[3], std::span<std::complex<double>> dst, const TsKernelIn& in);
void sftssw1(const std::int64_t m[3], const std::int64_t n[3], std::span<std::complex<float>> dst, const TsKernelIn& in);
void sftssw2(const std::int64_t m[3], const std::int64_t n[3], std::span<std::complex<float>> dst, const TsKernelIn& in);
void sftssw3(const std::int64_t m[3], const std::int64_t n[3], std::span<std::complex<float>> dst, const TsKernelIn& in);

// ---- FFT grids, synthesis, combinations ----

// setffftgrid: multipliers u of the map grid a so that a_i u_i >= 2 p H_i + 1,
// raised to PRIMe-smooth values (and the common and x factors); the
// warnings when the x factor raises u_1.  None, after an error line, when an
// axis has no such multiplier (PRIMe below 2, or a factor with a larger prime).
[[nodiscard]] std::optional<std::array<std::int64_t, 3>> setffftgrid(std::string_view name,
                                                                     const std::array<std::int64_t, 3>& hmax,
                                                                     const std::array<std::int64_t, 3>& a,
                                                                     std::int64_t p, std::int64_t common,
                                                                     std::int64_t xfactor, std::int64_t prime);

// One FFT grid: N = map grid x multipliers, storage extents M (reals along
// the first axis), size = M1 M2 M3 reals.
struct TsFftGrid {
  std::array<std::int64_t, 3> f{1, 1, 1}, n{1, 1, 1}, m{2, 1, 1};
  std::int64_t size = 0;
  std::int64_t cells() const { return m[0] / 2 * m[1] * m[2]; }  // complex cells
};
// ftssetxm: the grid of multipliers f, its line when verbose or at message level 5.
TsFftGrid ftssetxm(const std::array<std::int64_t, 3>& a, const std::array<std::int64_t, 3>& f, std::int64_t avoid,
                   std::string_view name, bool verbose, std::int64_t message_level);

// The sequence buffer of shrfft (complex values).
inline constexpr std::int64_t TS_MAXSEQ = 1024;

// shrfft: the real synthesis sum_c W(c) e(c.x) of the half-complex cells
// of grid g at the map points x = (j1 f1 / N1, ...), in single precision,
// written as out[j1 + a1 (j2 + a2 j3)].  The cells are overwritten (the
// kept planes are reduced in place); out may be the front of the same
// array seen as reals.  Lines longer than TS_MAXSEQ stop the run.
template <class Real, class Out>
void shrfft(const std::array<std::int64_t, 3>& a, const TsFftGrid& g, std::span<std::complex<Real>> cells, Out* out);

// ftscw1: the map (V) becomes the denominator sqrt(SmHdI2) sqrt(D),
// D = V + SmHF2F2 - (U1 + SmHFF)^2 / SmH, 0 where D <= 0 or SmH = 0.
template <class U>
void ftscw1(const U* u1, const TsSums& s, std::span<float> map);
// ftscw2: the map (denominator d) becomes (U2 + SmHdIFF) / d, 0 where d <= |n| 1e-6.
template <class U>
void ftscw2(const U* u2, const TsSums& s, std::span<float> map);

// ---- fastts ----

struct FastTsInput {
  std::span<const std::int64_t> h, k, l, flags;
  bool hermitian = true;
  std::span<const double> fo;
  std::span<const std::complex<double>> p1, p;
  bool fixed = false;
  std::span<const std::int64_t> ops;
  std::int64_t cap = 192, nsym = 1, den = 24;
  std::array<std::int64_t, 3> a{1, 1, 1};  // the map grid (NA, NB, NC)
  std::span<float> map;                     // NA NB NC values, a fastest
  std::int64_t common = 0, xfactor = 1, prime = 5, avoid = 2;
  std::string precision = "DOUB";
  bool lessmemory = false, verbose = true;
  std::int64_t message_level = 5, timing_level = 0;
};

// The CPU times of the last run: per term (V, U1, U2) the four stamps t0..t3.
struct TsTiming {
  std::array<std::array<double, 4>, 3> t{};
};
TsTiming& tstiming();
void print_ts_timing(const TsTiming& t);

// fastts: the translation function T(t) at every map point into in.map.
// False, after the error (wrndie -5), when the settings allow no FFT grid:
// the map is not touched.
[[nodiscard]] bool fastts(const FastTsInput& in);

}  // namespace zeb
