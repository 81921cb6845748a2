// The FT operators of DO: structure factors to a map on the brick (xdoft) and a map back to structure factors (xdoift).
#include "xray/fft/xdofft.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/print.hpp"
#include "services/fformat.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "xray/fft/fft.hpp"
#include "xray/fft/xfft.hpp"

namespace zeb {

namespace {

using Cd = std::complex<double>;
using Index3 = std::array<std::int64_t, 3>;

constexpr double TWOPI = 6.2831853071796;

std::int64_t reduce(std::int64_t m, std::int64_t n) {
  // Most indices are within one period of the range: no division for them.
  if (m >= 0 && m < n) return m;
  if (m < 0 && m >= -n) return m + n;
  std::int64_t r = m % n;
  return r < 0 ? r + n : r;
}
// The mate of a reduced index, without a division.
std::int64_t mate(std::int64_t m, std::int64_t n) { return m == 0 ? 0 : n - m; }
// a b as the library forms it for finite values, without its check for a
// NaN result (the reflections' phases are finite).
Cd times(Cd a, Cd b) { return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()}; }

std::int64_t op_at(std::span<const std::int64_t> a, std::int64_t s, std::int64_t i, std::int64_t k) {
  return a[static_cast<std::size_t>((s - 1) + XRMSYM * ((i - 1) + 3 * (k - 1)))];
}

// exp(+2 pi i m / n) for m = 0 ... n-1: phases of integer numerators are
// looked up, never formed from a large angle.
std::vector<Cd> unit_roots(std::int64_t n) {
  std::vector<Cd> w(static_cast<std::size_t>(n));
  for (std::int64_t m = 0; m < n; ++m)
    w[static_cast<std::size_t>(m)] = std::polar(1.0, TWOPI * static_cast<double>(m) / static_cast<double>(n));
  return w;
}

struct Clock {
  bool on = timer().TIMING_LEVEL > 0;
  double t = on ? vcpu() : 0.0;
  double lap() {
    if (!on) return 0.0;
    const double now = vcpu(), d = now - t;
    t = now;
    return d;
  }
};

void timing(std::string_view who, const std::array<double, 3>& t) {
  if (timer().TIMING_LEVEL <= 0) return;
  const std::string w(who);
  dspcpu(" " + w + ": CPU-time:  transformation1=" + ff::F(t[0], 10, 4));
  dspcpu(" " + w + ": CPU-time:  FFT=" + ff::F(t[1], 10, 4));
  dspcpu(" " + w + ": CPU-time:  transformation2=" + ff::F(t[2], 10, 4));
}

// The brick walk over points of nonzero mask: f(entry, a, b, c).
template <class F>
void each_asu_point(const MapFtLayout& g, F&& f) {
  const auto& br = g.brick;
  std::size_t p = 0;
  for (std::int64_t c = br[2]; c <= br[5]; ++c)
    for (std::int64_t b = br[1]; b <= br[4]; ++b)
      for (std::int64_t a = br[0]; a <= br[3]; ++a, ++p)
        if (g.mask[p] != 0) f(p, a, b, c);
}

// The operators as small matrices: rotation R(i, j), its transposed inverse
// and the translation numerators.
struct Op {
  std::array<std::array<std::int64_t, 3>, 3> r{}, rit{};
  Index3 t{};
};
std::vector<Op> operators(const MapFtLayout& g) {
  std::vector<Op> ops(static_cast<std::size_t>(std::max<std::int64_t>(g.nsym, 0)));
  for (std::int64_t s = 1; s <= g.nsym; ++s) {
    Op& o = ops[static_cast<std::size_t>(s - 1)];
    for (std::int64_t i = 1; i <= 3; ++i) {
      for (std::int64_t j = 1; j <= 3; ++j) {
        o.r[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)] = op_at(g.symmop, s, i, j);
        if (!g.symmrotit.empty())
          o.rit[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)] = op_at(g.symmrotit, s, i, j);
      }
      o.t[static_cast<std::size_t>(i - 1)] = op_at(g.symmop, s, i, 4);
    }
  }
  return ops;
}

// Every reflection and its mates in placement order (operator outer,
// reflection inner): place(h', G, Fs) with h' = SYMMROTIT(s) h, Fs = F
// exp(+2 pi i h' t(s)) / V and G = conj(Fs).
template <class Place>
void each_placement(const MapFtLayout& g, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                    std::span<const std::int64_t> l, std::span<const Cd> f, Place&& place) {
  const std::vector<Op> ops = operators(g);
  const std::vector<Cd> tw = unit_roots(g.den);
  const double inv = 1.0 / g.volume;
  // |F| <= 1e-10 places nothing.
  std::vector<char> live(f.size());
  for (std::size_t r = 0; r < f.size(); ++r) live[r] = above_ft_threshold(f[r]);
  for (const Op& o : ops)
    for (std::size_t r = 0; r < f.size(); ++r) {
      if (!live[r]) continue;
      const Cd fr = f[r];
      const Index3 hk{h[r], k[r], l[r]};
      Index3 hp{};
      for (std::size_t i = 0; i < 3; ++i) hp[i] = o.rit[i][0] * hk[0] + o.rit[i][1] * hk[1] + o.rit[i][2] * hk[2];
      const Cd fs = times(fr, tw[static_cast<std::size_t>(reduce(o.t[0] * hp[0] + o.t[1] * hp[1] + o.t[2] * hp[2], g.den))]) * inv;
      place(hp, std::conj(fs), fs);
    }
}

// Direct method, Hermitian setting: the half spectrum over the first axis
// (h <= NA/2, both mates placed where both fall in it) and the single-
// precision half-complex-to-real transform, whose grid points go straight
// into the map (single precision too).
bool ft_direct_half(const MapFtLayout& g, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                    std::span<const std::int64_t> l, std::span<const Cd> f, std::span<float> re,
                    std::array<double, 3>& t) {
  const Index3 n = g.n;
  const std::int64_t nh = n[0] / 2 + 1;
  FftVector<std::complex<float>> half(static_cast<std::size_t>(nh * n[1] * n[2]));
  FftVector<float> grid(static_cast<std::size_t>(n[0] * n[1] * n[2]));
  Clock clock;
  HalfBand band{0, 0};
  each_placement(g, h, k, l, f, [&](const Index3& hp, Cd gv, Cd fs) {
    const std::int64_t a = reduce(hp[0], n[0]), b = reduce(hp[1], n[1]), c = reduce(hp[2], n[2]);
    const std::int64_t ma = mate(a, n[0]), mb = mate(b, n[1]);
    band.h = std::max(band.h, std::min(a, ma));
    band.k = std::max(band.k, std::min(b, mb));
    if (a < nh) half[static_cast<std::size_t>(a + nh * (b + n[1] * c))] = std::complex<float>(gv);
    if (ma < nh) half[static_cast<std::size_t>(ma + nh * (mb + n[1] * mate(c, n[2])))] = std::complex<float>(fs);
  });
  t[0] += clock.lap();
  if (fft3hr(n[0], n[1], n[2], half, grid, band)) return false;
  t[1] += clock.lap();
  const auto& br = g.brick;
  std::vector<std::int64_t> ia(static_cast<std::size_t>(br[3] - br[0] + 1));
  for (std::size_t i = 0; i < ia.size(); ++i) ia[i] = reduce(br[0] + static_cast<std::int64_t>(i), n[0]);
  std::size_t p = 0;
  for (std::int64_t c = br[2]; c <= br[5]; ++c)
    for (std::int64_t b = br[1]; b <= br[4]; ++b) {
      const float* row = grid.data() + n[0] * (reduce(b, n[1]) + n[1] * reduce(c, n[2]));
      for (const std::int64_t a : ia) {
        if (g.mask[p] != 0) re[p] = row[a];
        ++p;
      }
    }
  t[2] += clock.lap();
  return true;
}

// Direct method on the whole spectrum with the complex transform: the
// anomalous setting.
bool ft_direct_full(const MapFtLayout& g, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                    std::span<const std::int64_t> l, std::span<const Cd> f, std::vector<double>& acc,
                    std::array<double, 3>& t) {
  const Index3 n = g.n;
  std::vector<Cd> grid(static_cast<std::size_t>(n[0] * n[1] * n[2]));
  Clock clock;
  auto at = [&](std::int64_t a, std::int64_t b, std::int64_t c) -> Cd& {
    return grid[static_cast<std::size_t>(reduce(a, n[0]) + n[0] * (reduce(b, n[1]) + n[1] * reduce(c, n[2])))];
  };
  each_placement(g, h, k, l, f, [&](const Index3& hp, Cd gv, Cd) { at(hp[0], hp[1], hp[2]) = gv; });
  t[0] += clock.lap();
  if (fft3c<double>(n[0], n[1], n[0], n[1], n[2], grid)) return false;
  t[1] += clock.lap();
  each_asu_point(g, [&](std::size_t p, std::int64_t a, std::int64_t b, std::int64_t c) {
    const Cd v = grid[static_cast<std::size_t>(reduce(a, n[0]) + n[0] * (reduce(b, n[1]) + n[1] * reduce(c, n[2])))];
    acc[2 * p] = v.real();
    acc[2 * p + 1] = v.imag();
  });
  t[2] += clock.lap();
  return true;
}

// Sub-lattice method: the placements are sorted once into cosets (u, v, w)
// of their reduced indices modulo the sub-lattice factors, in placement order
// within a coset, and each coset is transformed on the sub-lattice grid and
// folded in with its phase exp(+2 pi i (u a / NA + v b / NB + w c / NC)).
// In the Hermitian setting both Friedel mates are placed, so coset (u, v, w)
// holds the conjugates of its mate coset (-u, -v, -w): the mate's share of
// the real map equals this one's, and one transform serves the pair.
bool ft_sublattice(const MapFtLayout& g, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                   std::span<const std::int64_t> l, std::span<const Cd> f, std::vector<double>& acc,
                   std::array<double, 3>& t) {
  const Index3 n = g.n, s = g.sub, p = g.factor;
  const std::int64_t ncos = p[0] * p[1] * p[2];
  auto coset_of = [&](std::int64_t a, std::int64_t b, std::int64_t c) { return (a % p[0]) * p[1] * p[2] + (b % p[1]) * p[2] + c % p[2]; };
  auto sub_index = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
    return a / p[0] + s[0] * (b / p[1] + s[1] * (c / p[2]));
  };
  Clock clock;
  // Two sweeps over the placements: count per coset, then fill.
  std::vector<std::int64_t> start(static_cast<std::size_t>(ncos + 1), 0);
  auto sweep = [&](auto&& put) {
    each_placement(g, h, k, l, f, [&](const Index3& hp, Cd gv, Cd fs) {
      const std::int64_t a = reduce(hp[0], n[0]), b = reduce(hp[1], n[1]), c = reduce(hp[2], n[2]);
      put(coset_of(a, b, c), sub_index(a, b, c), gv);
      if (g.hermitian) {
        const std::int64_t ma = mate(a, n[0]), mb = mate(b, n[1]), mc = mate(c, n[2]);
        put(coset_of(ma, mb, mc), sub_index(ma, mb, mc), fs);
      }
    });
  };
  sweep([&](std::int64_t cos, std::int64_t, Cd) { ++start[static_cast<std::size_t>(cos + 1)]; });
  for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<std::int64_t> fill(start.begin(), start.end() - 1), pos(static_cast<std::size_t>(start.back()));
  std::vector<Cd> val(pos.size());
  sweep([&](std::int64_t cos, std::int64_t at, Cd v) {
    const auto e = static_cast<std::size_t>(fill[static_cast<std::size_t>(cos)]++);
    pos[e] = at;
    val[e] = v;
  });
  t[0] += clock.lap();
  const std::vector<Cd> ea = unit_roots(n[0]), eb = unit_roots(n[1]), ec = unit_roots(n[2]);
  const auto& br = g.brick;
  const std::int64_t ext[3] = {br[3] - br[0] + 1, br[4] - br[1] + 1, br[5] - br[2] + 1};
  std::vector<Cd> grid(static_cast<std::size_t>(s[0] * s[1] * s[2]));
  std::vector<Cd> pa(static_cast<std::size_t>(ext[0])), pb(static_cast<std::size_t>(ext[1])),
      pc(static_cast<std::size_t>(ext[2]));
  std::vector<std::int64_t> ia(pa.size());
  for (std::int64_t u = 0; u < p[0]; ++u)
    for (std::int64_t v = 0; v < p[1]; ++v)
      for (std::int64_t w = 0; w < p[2]; ++w) {
        const std::int64_t cos = u * p[1] * p[2] + v * p[2] + w;
        const std::int64_t mcos = mate(u, p[0]) * p[1] * p[2] + mate(v, p[1]) * p[2] + mate(w, p[2]);
        if (g.hermitian && mcos < cos) continue;  // served with its mate
        const double weight = g.hermitian && mcos != cos ? 2.0 : 1.0;
        std::fill(grid.begin(), grid.end(), Cd{});
        for (std::int64_t e = start[static_cast<std::size_t>(cos)]; e < start[static_cast<std::size_t>(cos + 1)]; ++e)
          grid[static_cast<std::size_t>(pos[static_cast<std::size_t>(e)])] = val[static_cast<std::size_t>(e)];
        t[0] += clock.lap();
        if (fft3c<double>(s[0], s[1], s[0], s[1], s[2], grid)) return false;
        t[1] += clock.lap();
        for (std::int64_t i = 0; i < ext[0]; ++i) {
          pa[static_cast<std::size_t>(i)] = ea[static_cast<std::size_t>(reduce(u * (br[0] + i), n[0]))];
          ia[static_cast<std::size_t>(i)] = reduce(br[0] + i, s[0]);
        }
        for (std::int64_t i = 0; i < ext[1]; ++i) pb[static_cast<std::size_t>(i)] = eb[static_cast<std::size_t>(reduce(v * (br[1] + i), n[1]))];
        for (std::int64_t i = 0; i < ext[2]; ++i) pc[static_cast<std::size_t>(i)] = ec[static_cast<std::size_t>(reduce(w * (br[2] + i), n[2]))];
        std::size_t q = 0;
        for (std::int64_t c = 0; c < ext[2]; ++c)
          for (std::int64_t b = 0; b < ext[1]; ++b) {
            const Cd pbc = pc[static_cast<std::size_t>(c)] * pb[static_cast<std::size_t>(b)] * weight;
            const std::int64_t row = s[0] * (reduce(br[1] + b, s[1]) + s[1] * reduce(br[2] + c, s[2]));
            for (std::int64_t a = 0; a < ext[0]; ++a, ++q) {
              if (g.mask[q] == 0) continue;
              const Cd z = grid[static_cast<std::size_t>(row + ia[static_cast<std::size_t>(a)])] * (pbc * pa[static_cast<std::size_t>(a)]);
              acc[2 * q] += z.real();
              acc[2 * q + 1] += z.imag();
            }
          }
        t[2] += clock.lap();
      }
  return true;
}

// The inverse on the undivided grid, Hermitian setting: the asymmetric-unit
// points (weighted 1/mask) in a single-precision real cell, its half
// spectrum, and for every reflection the sum over the operators of
// F(h R) exp(+2 pi i h t) V/N, the conjugate of the negative-exponent
// spectrum or its mate's value.
bool ift_direct_half(const MapFtLayout& g, std::span<const float> re, std::span<const std::int64_t> h,
                     std::span<const std::int64_t> k, std::span<const std::int64_t> l, std::span<Cd> out) {
  const Index3 n = g.n;
  const std::int64_t nh = n[0] / 2 + 1;
  const auto& br = g.brick;
  std::array<double, 3> t{};
  Clock clock;
  FftVector<float> grid(static_cast<std::size_t>(n[0] * n[1] * n[2]));
  FftVector<std::complex<float>> half(static_cast<std::size_t>(nh * n[1] * n[2]));
  std::vector<std::int64_t> ia(static_cast<std::size_t>(br[3] - br[0] + 1));
  for (std::size_t i = 0; i < ia.size(); ++i) ia[i] = reduce(br[0] + static_cast<std::int64_t>(i), n[0]);
  std::size_t q = 0;
  for (std::int64_t c = br[2]; c <= br[5]; ++c)
    for (std::int64_t b = br[1]; b <= br[4]; ++b) {
      float* row = grid.data() + n[0] * (reduce(b, n[1]) + n[1] * reduce(c, n[2]));
      for (const std::int64_t a : ia) {
        if (const std::int64_t mk = g.mask[q]; mk == 1)
          row[a] = re[q];
        else if (mk != 0)
          row[a] = static_cast<float>(static_cast<double>(re[q]) / static_cast<double>(mk));
        ++q;
      }
    }
  const std::vector<Op> ops = operators(g);
  // Where every operator's mate of every reflection is read: its entry of
  // the half spectrum, conjugated (>= 0), or its mate's entry past the
  // stored half (~entry); only the band these reach is transformed.
  std::vector<std::int64_t> at(ops.size() * out.size());
  HalfBand band{0, 0};
  for (std::size_t s = 0, e = 0; s < ops.size(); ++s)
    for (std::size_t r = 0; r < out.size(); ++r, ++e) {
      const Op& o = ops[s];
      const Index3 hk{h[r], k[r], l[r]};
      Index3 qv{};
      for (std::size_t i = 0; i < 3; ++i)
        qv[i] = reduce(o.r[0][i] * hk[0] + o.r[1][i] * hk[1] + o.r[2][i] * hk[2], n[i]);
      const std::int64_t ma = mate(qv[0], n[0]), mb = mate(qv[1], n[1]);
      band.h = std::max(band.h, std::min(qv[0], ma));
      band.k = std::max(band.k, std::min(qv[1], mb));
      at[e] = qv[0] < nh ? qv[0] + nh * (qv[1] + n[1] * qv[2]) : ~(ma + nh * (mb + n[1] * mate(qv[2], n[2])));
    }
  t[0] += clock.lap();
  if (fft3rh(n[0], n[1], n[2], grid, half, band)) return false;
  t[1] += clock.lap();
  const std::vector<Cd> tw = unit_roots(g.den);
  const double scale = static_cast<double>(n[0] * n[1] * n[2]) / g.volume;
  std::vector<Cd> f(out.size());
  for (std::size_t s = 0, e = 0; s < ops.size(); ++s)
    for (std::size_t r = 0; r < f.size(); ++r, ++e) {
      const Op& o = ops[s];
      // The positive-exponent value: conj(half(q)), or half(-q) past the stored half.
      const std::int64_t x = at[e];
      const std::complex<float> v = x >= 0 ? std::conj(half[static_cast<std::size_t>(x)]) : half[static_cast<std::size_t>(~x)];
      f[r] += times(Cd(v), tw[static_cast<std::size_t>(reduce(o.t[0] * h[r] + o.t[1] * k[r] + o.t[2] * l[r], g.den))] / scale);
    }
  t[2] += clock.lap();
  std::copy(f.begin(), f.end(), out.begin());
  timing("XDOIFT", t);
  return true;
}

}  // namespace

MapFtLayout map_ft_layout() {
  const XCrystI& x = ixcryst();
  MapFtLayout g;
  g.n = {x.NA, x.NB, x.NC};
  g.sub = x.SUBLATTICE;
  g.factor = x.SUBFACTOR;
  g.brick = x.ASUBRICK;
  g.mask = x.RHOMASK.span();
  g.nsym = x.NSYMOP;
  g.den = SYMMDEN;
  g.symmop = x.SYMMOP;
  g.symmrotit = x.SYMMROTIT;
  g.hermitian = lxcryst().HERMFLAG;
  g.volume = dxcryst().CELLVOLUME;
  return g;
}

bool xdoft(const MapFtLayout& g, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
           std::span<const std::int64_t> l, std::span<const std::complex<double>> f, std::span<float> re,
           std::span<float> im) {
  if (!cell_usable("XDOFT")) return false;
  const std::int64_t nrefl = static_cast<std::int64_t>(f.size());
  // Too coarse a grid is reported by wrndie; the transform goes on as the abort rules allow.
  (void)xfgrchk(g.n[0], g.n[1], g.n[2], nrefl, false, {}, h, k, l, f);
  const bool divided = g.factor[0] * g.factor[1] * g.factor[2] > 1;
  // The target is written only when every transform succeeded; off the
  // undivided Hermitian grid the map is formed in double precision, (re, im)
  // per brick point.
  std::array<double, 3> t{};
  if (!divided && g.hermitian) {
    if (!ft_direct_half(g, h, k, l, f, re, t)) return false;
    timing("XDOFT2", t);
    return true;
  }
  std::vector<double> acc(2 * g.mask.size(), 0.0);
  const bool ok = divided ? ft_sublattice(g, h, k, l, f, acc, t) : ft_direct_full(g, h, k, l, f, acc, t);
  if (!ok) return false;
  each_asu_point(g, [&](std::size_t p, std::int64_t, std::int64_t, std::int64_t) {
    re[p] = static_cast<float>(acc[2 * p]);
    if (!g.hermitian) im[p] = static_cast<float>(-acc[2 * p + 1]);
  });
  timing(divided ? "XDOFT" : "XDOFT2", t);
  return true;
}

bool xdoift(const MapFtLayout& g, std::span<const float> re, std::span<const float> im,
            std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
            std::span<std::complex<double>> out) {
  if (!cell_usable("XDOIFT")) return false;
  const Index3 n = g.n, s = g.sub, p = g.factor;
  if (g.hermitian && p[0] * p[1] * p[2] == 1) return ift_direct_half(g, re, h, k, l, out);
  // The Hermitian map is real on every sub-lattice: real-to-half-complex
  // transforms of SA x SB x (SC/2 + 1) complex values, c-planes packed in pairs.
  const bool half = g.hermitian && s[2] % 2 == 0;
  const std::int64_t m = s[2] / 2;
  const auto& br = g.brick;
  const std::int64_t ea = br[3] - br[0] + 1, eb = br[4] - br[1] + 1;
  const double scale = static_cast<double>(n[0] * n[1] * n[2]) / g.volume;
  std::vector<Cd> grid(static_cast<std::size_t>(s[0] * s[1] * (half ? m + 1 : s[2]))), work(static_cast<std::size_t>(s[0] + 2));
  std::vector<Cd> f(out.size());
  std::vector<std::array<std::int64_t, 2>> cols;
  const std::vector<Op> ops = operators(g);
  const std::vector<Cd> ra = unit_roots(n[0]), rb = unit_roots(n[1]), rc = unit_roots(n[2]), tw = unit_roots(g.den);
  std::array<double, 3> t{};
  Clock clock;
  auto rep = [&](std::int64_t x, std::size_t axis) { return reduce(x - br[axis], n[axis]) + br[axis]; };
  // Every operator and reflection once: q = h R(s) reduced on the cell axes,
  // where its value stands in the transformed sub-lattice grid (the mate's
  // conjugate outside a half spectrum) and the translation's phase over S;
  // a pass adds only its own phase exp(+2 pi i (q1 u / NA + q2 v / NB + q3 w / NC)).
  struct Gather {
    std::int64_t at = 0, r = 0;
    std::array<std::int64_t, 3> q{};
    bool conj = false;
    Cd shift;
  };
  std::vector<Gather> gather;
  gather.reserve(ops.size() * f.size());
  for (const Op& o : ops)
    for (std::size_t r = 0; r < f.size(); ++r) {
      const Index3 hk{h[r], k[r], l[r]};
      Index3 q{};
      for (std::size_t i = 0; i < 3; ++i) q[i] = o.r[0][i] * hk[0] + o.r[1][i] * hk[1] + o.r[2][i] * hk[2];
      Gather e;
      const std::int64_t a = reduce(q[0], s[0]), b = reduce(q[1], s[1]), c = reduce(q[2], s[2]);
      e.conj = half && c > m;
      e.at = e.conj ? mate(a, s[0]) + s[0] * (mate(b, s[1]) + s[1] * mate(c, s[2])) : a + s[0] * (b + s[1] * c);
      e.r = static_cast<std::int64_t>(r);
      for (std::size_t i = 0; i < 3; ++i) e.q[i] = reduce(q[i], n[i]);
      e.shift = tw[static_cast<std::size_t>(reduce(o.t[0] * hk[0] + o.t[1] * hk[1] + o.t[2] * hk[2], g.den))] / scale;
      gather.push_back(e);
    }
  t[2] += clock.lap();
  for (std::int64_t u = 0; u < p[0]; ++u)
    for (std::int64_t v = 0; v < p[1]; ++v)
      for (std::int64_t w = 0; w < p[2]; ++w) {
        std::fill(grid.begin(), grid.end(), Cd{});
        cols.clear();
        for (std::int64_t i = 0; i < s[0]; ++i) {
          const std::int64_t a = rep(u + p[0] * i, 0);
          if (a <= br[3]) cols.push_back({i, a});
        }
        for (std::int64_t c3 = 0; c3 < s[2]; ++c3) {
          const std::int64_t c = rep(w + p[2] * c3, 2);
          if (c > br[5]) continue;
          for (std::int64_t j = 0; j < s[1]; ++j) {
            const std::int64_t b = rep(v + p[1] * j, 1);
            if (b > br[4]) continue;
            for (const auto& [i, a] : cols) {
              const auto q = static_cast<std::size_t>((a - br[0]) + ea * ((b - br[1]) + eb * (c - br[2])));
              const std::int64_t mk = g.mask[q];
              if (mk == 0) continue;
              const double md = static_cast<double>(mk);
              if (half) {
                Cd& e = grid[static_cast<std::size_t>(i + s[0] * (j + s[1] * (c3 / 2)))];
                if (c3 % 2 == 0) e.real(re[q] / md);
                else e.imag(re[q] / md);
              } else {
                grid[static_cast<std::size_t>(i + s[0] * (j + s[1] * c3))] =
                    Cd(re[q] / md, g.hermitian ? 0.0 : im[q] / md);
              }
            }
          }
        }
        t[0] += clock.lap();
        if (half ? fft3rc2(s[0], s[1], s[0], s[1], s[2], grid, work) : fft3c<double>(s[0], s[1], s[0], s[1], s[2], grid))
          return false;
        t[1] += clock.lap();
        for (const Gather& e : gather) {
          Cd gv = grid[static_cast<std::size_t>(e.at)];
          if (e.conj) gv = std::conj(gv);
          const Cd ph = ra[static_cast<std::size_t>(e.q[0] * u % n[0])] * rb[static_cast<std::size_t>(e.q[1] * v % n[1])] *
                        rc[static_cast<std::size_t>(e.q[2] * w % n[2])];
          f[static_cast<std::size_t>(e.r)] += gv * (ph * e.shift);
        }
        t[2] += clock.lap();
      }
  std::copy(f.begin(), f.end(), out.begin());
  timing("XDOIFT", t);
  return true;
}

}  // namespace zeb
