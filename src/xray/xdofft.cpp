// The FT operators of DO: structure factors to a map on the brick (xdoft) and a map back to structure factors (xdoift).
#include "xray/xdofft.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/print.hpp"
#include "services/fformat.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "xray/fft.hpp"
#include "xray/xfft.hpp"

namespace zeb {

namespace {

constexpr double TWOPI = 6.2831853071796;

// The remainder in C++ takes the sign of m, so negative ones are shifted up: reduce(-3, 12) is 9.
// For a positive n the result lies in 0..n-1.
std::int64_t reduce(std::int64_t m, std::int64_t n) {
  std::int64_t r = m % n;
  return r < 0 ? r + n : r;
}

// Element (i, k) of operator s, all counted from 1, in an array where s varies fastest with stride
// XRMSYM; k = 4 is the translation column of SYMMOP.
std::int64_t op_at(std::span<const std::int64_t> a, std::int64_t s, std::int64_t i, std::int64_t k) {
  return a[static_cast<std::size_t>((s - 1) + XRMSYM * ((i - 1) + 3 * (k - 1)))];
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
  // p advances for masked-out points too, so it stays the position (a fastest) shared by the mask
  // and the map arrays.
  std::size_t p = 0;
  for (std::int64_t c = br[2]; c <= br[5]; ++c)
    for (std::int64_t b = br[1]; b <= br[4]; ++b)
      for (std::int64_t a = br[0]; a <= br[3]; ++a, ++p)
        if (g.mask[p] != 0) f(p, a, b, c);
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

// Splits the reciprocal grid into pa * pb * pc interleaved sublattices, transforms each with a
// small FFT and adds the results, phased for the offset (u, v, w), into acc at the brick points. A
// false return leaves re and im untouched.
bool xdoft(const MapFtLayout& g, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
           std::span<const std::int64_t> l, std::span<const std::complex<double>> f, std::span<float> re,
           std::span<float> im) {
  if (!cell_usable("XDOFT")) return false;
  const std::int64_t nrefl = static_cast<std::int64_t>(f.size());
  xfgrchk(g.n[0], g.n[1], g.n[2], nrefl, false, {}, h, k, l, f);
  const auto sa = g.sub[0], sb = g.sub[1], sc = g.sub[2];  // named, not bound: lambdas capture them
  const auto pa = g.factor[0], pb = g.factor[1], pc = g.factor[2];
  const bool divided = pa * pb * pc > 1;
  std::vector<std::complex<double>> grid(static_cast<std::size_t>(sa * sb * sc));
  std::vector<std::complex<double>> acc(g.mask.size());
  std::array<double, 3> t{};
  Clock clock;
  // Each reflection and its mates: G = conj(F exp(i phi) / V) at h', the
  // unconjugated value at -h' when Hermitian.
  auto place = [&](std::int64_t u, std::int64_t v, std::int64_t w) {
    auto put = [&](std::int64_t q1, std::int64_t q2, std::int64_t q3, std::complex<double> val) {
      // The index reduced to the cell, less the offset, must be a multiple of the factor to lie on
      // this sublattice. With NA 12, factor 2 and sa 6, index -3 becomes 9: offset 0 rejects it,
      // offset 1 stores it at (9 - 1) / 2 = 4.
      const std::int64_t r1 = reduce(q1, g.n[0]) - u, r2 = reduce(q2, g.n[1]) - v, r3 = reduce(q3, g.n[2]) - w;
      if (r1 % pa != 0 || r2 % pb != 0 || r3 % pc != 0 || r1 < 0 || r2 < 0 || r3 < 0) return;
      // Assigned, not added: operators that carry a reflection onto the same index write the same
      // point again, so it enters the sum once.
      grid[static_cast<std::size_t>(r1 / pa + sa * (r2 / pb + sb * (r3 / pc)))] = val;
    };
    for (std::int64_t s = 1; s <= g.nsym; ++s)
      for (std::int64_t r = 0; r < nrefl; ++r) {
        const std::complex<double> fr = f[static_cast<std::size_t>(r)];
        if (std::abs(fr) <= 1e-10) continue;
        const std::array<std::int64_t, 3> hk{h[static_cast<std::size_t>(r)], k[static_cast<std::size_t>(r)],
                                             l[static_cast<std::size_t>(r)]};
        std::array<std::int64_t, 3> hp{};
        for (std::int64_t i = 1; i <= 3; ++i)
          for (std::int64_t j = 1; j <= 3; ++j) hp[static_cast<std::size_t>(i - 1)] += op_at(g.symmrotit, s, i, j) * hk[static_cast<std::size_t>(j - 1)];
        // Translations are whole numbers over den, so one of den / 2 along the first axis with
        // hp[0] = 1 gives a phase of pi.
        const double phi = TWOPI / static_cast<double>(g.den) *
                           static_cast<double>(op_at(g.symmop, s, 1, 4) * hp[0] + op_at(g.symmop, s, 2, 4) * hp[1] +
                                               op_at(g.symmop, s, 3, 4) * hp[2]);
        const std::complex<double> fs = fr * std::complex<double>(std::cos(phi), std::sin(phi)) / g.volume;
        // Conjugated input gives the conjugate of the map under a transform with positive
        // exponent; the sign of im is turned back at the end.
        put(hp[0], hp[1], hp[2], std::conj(fs));
        if (g.hermitian) put(-hp[0], -hp[1], -hp[2], fs);
      }
  };
  for (std::int64_t u = 0; u < pa; ++u)
    for (std::int64_t v = 0; v < pb; ++v)
      for (std::int64_t w = 0; w < pc; ++w) {
        // The last transform overwrote the grid and put fills only occupied points, so it must be
        // cleared for each offset.
        std::fill(grid.begin(), grid.end(), std::complex<double>{});
        place(u, v, w);
        t[0] += clock.lap();
        if (fft3c<double>(sa, sb, sa, sb, sc, grid)) return false;
        t[1] += clock.lap();
        auto phase = [&](std::int64_t q, std::int64_t n, std::int64_t x) {
          return std::polar(1.0, TWOPI * static_cast<double>(reduce(q * x, n)) / static_cast<double>(n));
        };
        each_asu_point(g, [&](std::size_t p, std::int64_t a, std::int64_t b, std::int64_t c) {
          const std::complex<double> ph = divided ? phase(u, g.n[0], a) * phase(v, g.n[1], b) * phase(w, g.n[2], c)
                                                  : std::complex<double>(1.0, 0.0);
          // A sublattice transform repeats every sa points, so with sa 6 the point a = 7 reads
          // entry 1; the factor ph restores the full period of the cell.
          acc[p] += grid[static_cast<std::size_t>(reduce(a, sa) + sa * (reduce(b, sb) + sb * reduce(c, sc)))] * ph;
        });
        t[2] += clock.lap();
      }
  // Points with mask 0 keep what the caller had in re and im, and im is not touched at all for a
  // Hermitian map, which is real.
  each_asu_point(g, [&](std::size_t p, std::int64_t, std::int64_t, std::int64_t) {
    re[p] = static_cast<float>(acc[p].real());
    if (!g.hermitian) im[p] = static_cast<float>(-acc[p].imag());
  });
  timing(divided ? "XDOFT" : "XDOFT2", t);
  return true;
}

// Here the map, not the set of reflections, is split: each pass gathers every pa-th, pb-th and
// pc-th grid point from offset (u, v, w), transforms them and adds the phased result to f.
// Symmetry is applied to the indices, so only brick points are read.
bool xdoift(const MapFtLayout& g, std::span<const float> re, std::span<const float> im,
            std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
            std::span<std::complex<double>> out) {
  if (!cell_usable("XDOIFT")) return false;
  const auto sa = g.sub[0], sb = g.sub[1], sc = g.sub[2];  // named, not bound: lambdas capture them
  const auto pa = g.factor[0], pb = g.factor[1], pc = g.factor[2];
  const auto& br = g.brick;
  const std::int64_t ea = br[3] - br[0] + 1, eb = br[4] - br[1] + 1;
  // Dividing by this scale multiplies the sum by the cell volume per grid point.
  const double scale = static_cast<double>(g.n[0] * g.n[1] * g.n[2]) / g.volume;
  std::vector<std::complex<double>> grid(static_cast<std::size_t>(sa * sb * sc)), f(out.size());
  std::vector<std::array<std::int64_t, 2>> cols;
  std::array<double, 3> t{};
  Clock clock;
  // Moves x by whole cells to the first copy at or above the lower brick limit. With n 12 and a
  // lower limit of -2, 11 becomes -1; a result past the upper limit is not in the brick.
  auto rep = [&](std::int64_t x, std::size_t axis) { return reduce(x - br[axis], g.n[axis]) + br[axis]; };
  for (std::int64_t u = 0; u < pa; ++u)
    for (std::int64_t v = 0; v < pb; ++v)
      for (std::int64_t w = 0; w < pc; ++w) {
        std::fill(grid.begin(), grid.end(), std::complex<double>{});
        cols.clear();
        for (std::int64_t i = 0; i < sa; ++i) {
          const std::int64_t a = rep(u + pa * i, 0);
          if (a <= br[3]) cols.push_back({i, a});
        }
        for (std::int64_t n = 0; n < sc; ++n) {
          const std::int64_t c = rep(w + pc * n, 2);
          if (c > br[5]) continue;
          for (std::int64_t j = 0; j < sb; ++j) {
            const std::int64_t b = rep(v + pb * j, 1);
            if (b > br[4]) continue;
            for (const auto& [i, a] : cols) {
              const auto p = static_cast<std::size_t>((a - br[0]) + ea * ((b - br[1]) + eb * (c - br[2])));
              // The sum over operators meets a point on a symmetry element more than once;
              // dividing by its mask value evens that out, so a mask of 2 halves the density.
              // Skipping mask 0 also avoids a division by zero.
              const std::int64_t m = g.mask[p];
              if (m == 0) continue;
              const double md = static_cast<double>(m);
              grid[static_cast<std::size_t>(i + sa * (j + sb * n))] =
                  std::complex<double>(re[p] / md, g.hermitian ? 0.0 : im[p] / md);
            }
          }
        }
        t[0] += clock.lap();
        if (fft3c<double>(sa, sb, sa, sb, sc, grid)) return false;
        t[1] += clock.lap();
        for (std::int64_t s = 1; s <= g.nsym; ++s)
          for (std::size_t r = 0; r < f.size(); ++r) {
            const std::array<std::int64_t, 3> hk{h[r], k[r], l[r]};
            std::array<std::int64_t, 3> q{};
            // The rotation is used transposed (j before i): F at hk collects the brick's transform
            // at these rotated indices, one term for each operator.
            for (std::int64_t i = 1; i <= 3; ++i)
              for (std::int64_t j = 1; j <= 3; ++j)
                q[static_cast<std::size_t>(i - 1)] += op_at(g.symmop, s, j, i) * hk[static_cast<std::size_t>(j - 1)];
            const std::complex<double> gv =
                grid[static_cast<std::size_t>(reduce(q[0], sa) + sa * (reduce(q[1], sb) + sb * reduce(q[2], sc)))];
            // The first part accounts for the sublattice offset, the second for the operator's
            // translation, which pairs with the original hk and not with q.
            const double phi =
                TWOPI * (static_cast<double>(q[0] * u) / static_cast<double>(g.n[0]) +
                         static_cast<double>(q[1] * v) / static_cast<double>(g.n[1]) +
                         static_cast<double>(q[2] * w) / static_cast<double>(g.n[2])) +
                TWOPI / static_cast<double>(g.den) *
                    static_cast<double>(op_at(g.symmop, s, 1, 4) * hk[0] + op_at(g.symmop, s, 2, 4) * hk[1] +
                                        op_at(g.symmop, s, 3, 4) * hk[2]);
            f[r] += gv * std::complex<double>(std::cos(phi), std::sin(phi)) / scale;
          }
        t[2] += clock.lap();
      }
  // The sums were kept in f until now, so a failed transform leaves out unchanged.
  std::copy(f.begin(), f.end(), out.begin());
  timing("XDOIFT", t);
  return true;
}

}  // namespace zeb
