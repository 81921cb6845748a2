#include "energy/nbcell.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZEB_CELL_AVX2 1
#endif

namespace zeb {

namespace {
constexpr std::int64_t kNeither = 9999;

// Distance from v to the slab [s0, s1] along one axis.
inline double slab_gap(double v, double s0, double s1) { return std::max({0.0, s0 - v, v - s1}); }

#if defined(ZEB_CELL_AVX2)
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif
}  // namespace

// One atom's test of a range of the sorted atoms: the candidates of higher
// atom number within the cut-off and in the pair are appended to `out`.
struct CellGrid::Scan {
  const double *X, *Y, *Z, *M;
  const std::int32_t* A;
  double xi, yi, zi, mi, cut2, contact2;
  std::int32_t i;
  std::int32_t* out;
  std::int64_t n;
  std::vector<CellContact>* close;

  template <bool OneSided>
  void plain(std::int64_t a, std::int64_t b) {
    for (std::int64_t k = a; k < b; ++k) {
      const double dx = xi - X[k], dy = yi - Y[k], dz = zi - Z[k];
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (!(r2 < cut2) || A[k] <= i) continue;
      if (OneSided && std::fabs(mi + M[k]) > 1.0) continue;
      out[n++] = A[k];
      if (r2 < contact2) close->push_back({A[k], r2});
    }
  }

#if defined(ZEB_CELL_AVX2)
  // Four candidates at a time, the passing ones packed to the front of the
  // four (no branch).  The squares are summed as the group searches sum them
  // and without fused operations (this target has none), so the same pairs
  // pass.
  template <bool OneSided>
  [[gnu::target("avx2")]] void wide(std::int64_t a, std::int64_t b) {
    static const std::uint8_t pack[16][16] = {
#define ZEB_LANE(l) 4 * (l), 4 * (l) + 1, 4 * (l) + 2, 4 * (l) + 3
        {ZEB_LANE(0), ZEB_LANE(0), ZEB_LANE(0), ZEB_LANE(0)}, {ZEB_LANE(0), ZEB_LANE(0), ZEB_LANE(0), ZEB_LANE(0)},
        {ZEB_LANE(1), ZEB_LANE(0), ZEB_LANE(0), ZEB_LANE(0)}, {ZEB_LANE(0), ZEB_LANE(1), ZEB_LANE(0), ZEB_LANE(0)},
        {ZEB_LANE(2), ZEB_LANE(0), ZEB_LANE(0), ZEB_LANE(0)}, {ZEB_LANE(0), ZEB_LANE(2), ZEB_LANE(0), ZEB_LANE(0)},
        {ZEB_LANE(1), ZEB_LANE(2), ZEB_LANE(0), ZEB_LANE(0)}, {ZEB_LANE(0), ZEB_LANE(1), ZEB_LANE(2), ZEB_LANE(0)},
        {ZEB_LANE(3), ZEB_LANE(0), ZEB_LANE(0), ZEB_LANE(0)}, {ZEB_LANE(0), ZEB_LANE(3), ZEB_LANE(0), ZEB_LANE(0)},
        {ZEB_LANE(1), ZEB_LANE(3), ZEB_LANE(0), ZEB_LANE(0)}, {ZEB_LANE(0), ZEB_LANE(1), ZEB_LANE(3), ZEB_LANE(0)},
        {ZEB_LANE(2), ZEB_LANE(3), ZEB_LANE(0), ZEB_LANE(0)}, {ZEB_LANE(0), ZEB_LANE(2), ZEB_LANE(3), ZEB_LANE(0)},
        {ZEB_LANE(1), ZEB_LANE(2), ZEB_LANE(3), ZEB_LANE(0)}, {ZEB_LANE(0), ZEB_LANE(1), ZEB_LANE(2), ZEB_LANE(3)},
#undef ZEB_LANE
    };
    const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
    const __m256d vcut = _mm256_set1_pd(cut2), vcontact = _mm256_set1_pd(contact2);
    const __m256d vm = _mm256_set1_pd(mi), one = _mm256_set1_pd(1.0), sign = _mm256_set1_pd(-0.0);
    const __m128i vi = _mm_set1_epi32(i);
    std::int64_t m = n;
    std::int64_t k = a;
    int lanes = 15;
    for (;;) {
      if (k + 4 > b) {
        if (k >= b) break;
        lanes = (1 << (b - k)) - 1;
      }
      const __m256d dx = _mm256_sub_pd(vx, _mm256_loadu_pd(X + k));
      const __m256d dy = _mm256_sub_pd(vy, _mm256_loadu_pd(Y + k));
      const __m256d dz = _mm256_sub_pd(vz, _mm256_loadu_pd(Z + k));
      const __m256d r2 =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
      const __m128i ak = _mm_loadu_si128(reinterpret_cast<const __m128i*>(A + k));
      int hit = _mm256_movemask_pd(_mm256_cmp_pd(r2, vcut, _CMP_LT_OQ)) &
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(ak, vi))) & lanes;
      if constexpr (OneSided) {
        const __m256d sum = _mm256_andnot_pd(sign, _mm256_add_pd(vm, _mm256_loadu_pd(M + k)));
        hit &= _mm256_movemask_pd(_mm256_cmp_pd(sum, one, _CMP_LE_OQ));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + m),
                       _mm_shuffle_epi8(ak, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pack[hit]))));
      m += __builtin_popcount(static_cast<unsigned>(hit));
      const int near = _mm256_movemask_pd(_mm256_cmp_pd(r2, vcontact, _CMP_LT_OQ)) & hit;
      if (near) {
        alignas(32) double r2s[4];
        _mm256_store_pd(r2s, r2);
        for (int l = 0; l < 4; ++l)
          if ((near >> l) & 1) close->push_back({A[k + l], r2s[l]});
      }
      k += 4;
    }
    n = m;
  }
#endif
};

bool CellGrid::build(const CellSearchInput& in) {
  natom_ = in.natom;
  x_ = in.x, y_ = in.y, z_ = in.z, mem_ = in.membership;
  none_ = true;
  if (natom_ >= std::numeric_limits<std::int32_t>::max() - 8) return false;
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  std::int64_t nmem = 0;
  one_sided_ = false;
  for (std::int64_t i = 0; i < natom_; ++i) {
    if (mem_[i] >= kNeither) continue;
    if (mem_[i] != 0) one_sided_ = true;
    const double c[3] = {x_[i], y_[i], z_[i]};
    for (int a = 0; a < 3; ++a) {
      if (!std::isfinite(c[a])) return false;
      if (nmem == 0 || c[a] < lo[a]) lo[a] = c[a];
      if (nmem == 0 || c[a] > hi[a]) hi[a] = c[a];
    }
    ++nmem;
  }
  cut2_ = in.cutoff * in.cutoff;
  contact2_ = in.contact2;
  if (nmem < 2 || !(cut2_ > 0.0)) return true;
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(hi[a] - lo[a])) return false;
  if (!std::isfinite(cut2_)) return false;
  none_ = false;
  lim_ = cut2_ * (1.0 + 1e-10) + 1e-10;

  // Cells of a little more than 1/kReach of the cut-off (against rounding at
  // the faces): partners lie at most kReach cells away along each axis.
  // Far-spread atoms get larger cells rather than a grid of empty ones.
  h_ = std::sqrt(cut2_) / kReach * (1.0 + 1e-9);
  const double cap = 2.0 * static_cast<double>(nmem) + 1000.0;
  for (;;) {
    double total = 1.0;
    for (int a = 0; a < 3; ++a) total *= std::floor((hi[a] - lo[a]) / h_) + 1.0;
    if (total <= cap) break;
    h_ *= 1.25;
  }
  for (int a = 0; a < 3; ++a) {
    lo_[a] = lo[a];
    n_[a] = static_cast<std::int64_t>(std::floor((hi[a] - lo[a]) / h_)) + 1;
  }
  ncell_ = n_[0] * n_[1] * n_[2];
  auto index = [&](double v, int a) { return std::min(n_[a] - 1, static_cast<std::int64_t>((v - lo_[a]) / h_)); };
  cell_of_ = HeapArray<std::int32_t>(natom_);
  for (std::int64_t i = 0; i < natom_; ++i)
    cell_of_[i] = mem_[i] >= kNeither ? -1
                                      : static_cast<std::int32_t>(index(x_[i], 0) +
                                                                  n_[0] * (index(y_[i], 1) + n_[1] * index(z_[i], 2)));
  start_ = HeapArray<std::int32_t>(ncell_ + 1);
  next_ = HeapArray<std::int32_t>(ncell_);
  cx_ = HeapArray<double>(nmem + 4), cy_ = HeapArray<double>(nmem + 4), cz_ = HeapArray<double>(nmem + 4);
  cm_ = HeapArray<double>(nmem + 4);
  atom_ = HeapArray<std::int32_t>(nmem + 4);
  // The cells are filled again every `chunk_` atoms with the atoms from there
  // on: the candidates of lower number, which cannot be partners, mostly stay
  // out of the scans.
  chunk_ = std::max<std::int64_t>(256, natom_ / 64);
  filled_from_ = filled_to_ = -1;
  const std::int64_t words = (natom_ + 63) / 64;
  nwords2_ = (words + 63) / 64;
  bits_ = HeapArray<std::int64_t>(words);
  std::fill_n(bits_.data(), words, 0);
  words_ = HeapArray<std::int64_t>(nwords2_);
  std::fill_n(words_.data(), nwords2_, 0);
  return true;
}

void CellGrid::fill(std::int64_t from) {
  std::int32_t* start = start_.data();
  std::int32_t* next = next_.data();
  const std::int32_t* cell = cell_of_.data();
  std::fill_n(start, ncell_ + 1, 0);
  for (std::int64_t i = from; i < natom_; ++i)
    if (cell[i] >= 0) ++start[cell[i] + 1];
  for (std::int64_t k = 0; k < ncell_; ++k) start[k + 1] += start[k];
  std::copy_n(start, ncell_, next);
  double* X = cx_.data();
  double* Y = cy_.data();
  double* Z = cz_.data();
  double* M = cm_.data();
  std::int32_t* A = atom_.data();
  for (std::int64_t i = from; i < natom_; ++i) {
    if (cell[i] < 0) continue;
    const std::int64_t p = next[cell[i]]++;
    X[p] = x_[i], Y[p] = y_[i], Z[p] = z_[i];
    M[p] = static_cast<double>(mem_[i]);
    A[p] = static_cast<std::int32_t>(i);
  }
  for (std::int64_t p = start[ncell_]; p < start[ncell_] + 4; ++p) X[p] = Y[p] = Z[p] = M[p] = 0.0, A[p] = 0;
  filled_from_ = from;
  filled_to_ = from + chunk_;
}

std::int64_t CellGrid::partners(std::int64_t i, std::int32_t* out, std::vector<CellContact>& close) {
  close.clear();
  if (none_ || cell_of_[i] < 0) return 0;
  if (i < filled_from_ || i >= filled_to_) fill(i);
  Scan s{cx_.data(), cy_.data(), cz_.data(), cm_.data(), atom_.data(), x_[i], y_[i], z_[i],
         static_cast<double>(mem_[i]), cut2_, contact2_, static_cast<std::int32_t>(i), out, 0, &close};
#if defined(ZEB_CELL_AVX2)
  const bool wide = have_avx2();
#endif
  const std::int32_t* start = start_.data();
  const std::int64_t k = cell_of_[i];
  const std::int64_t c[3] = {k % n_[0], (k / n_[0]) % n_[1], k / (n_[0] * n_[1])};
  const double v[3] = {s.xi, s.yi, s.zi};
  // Squared distances from the atom to the slabs of cells kReach either side.
  double g2[3][2 * kReach + 1];
  std::int64_t first[3], last[3];
  for (int a = 0; a < 3; ++a) {
    first[a] = std::max<std::int64_t>(0, c[a] - kReach);
    last[a] = std::min(n_[a] - 1, c[a] + kReach);
    for (std::int64_t q = first[a]; q <= last[a]; ++q) {
      const double g = slab_gap(v[a], lo_[a] + static_cast<double>(q) * h_, lo_[a] + static_cast<double>(q + 1) * h_);
      g2[a][q - c[a] + kReach] = g * g;
    }
  }
  for (std::int64_t iz = first[2]; iz <= last[2]; ++iz) {
    const double gz = g2[2][iz - c[2] + kReach];
    for (std::int64_t iy = first[1]; iy <= last[1]; ++iy) {
      const double gyz = g2[1][iy - c[1] + kReach] + gz;
      if (gyz > lim_) continue;
      std::int64_t ia = first[0], ib = last[0];
      while (ia < c[0] && g2[0][ia - c[0] + kReach] + gyz > lim_) ++ia;
      while (ib > c[0] && g2[0][ib - c[0] + kReach] + gyz > lim_) --ib;
      const std::int64_t row = n_[0] * (iy + n_[1] * iz);
      const std::int64_t a = start[row + ia], b = start[row + ib + 1];
      if (a >= b) continue;
#if defined(ZEB_CELL_AVX2)
      if (wide) {
        if (one_sided_) s.wide<true>(a, b);
        else s.wide<false>(a, b);
        continue;
      }
#endif
      if (one_sided_) s.plain<true>(a, b);
      else s.plain<false>(a, b);
    }
  }
  // In increasing order through a bitmap of the atoms and one of its words:
  // both are cleared again as they are read.
  std::uint64_t* l1 = reinterpret_cast<std::uint64_t*>(bits_.data());
  std::uint64_t* l2 = reinterpret_cast<std::uint64_t*>(words_.data());
  for (std::int64_t t = 0; t < s.n; ++t) {
    const std::uint32_t j = static_cast<std::uint32_t>(out[t]);
    l1[j >> 6] |= std::uint64_t{1} << (j & 63);
    l2[j >> 12] |= std::uint64_t{1} << ((j >> 6) & 63);
  }
  std::int64_t n = 0;
  for (std::int64_t w2 = (i + 1) >> 12; w2 < nwords2_; ++w2) {
    for (std::uint64_t v2 = l2[w2]; v2 != 0; v2 &= v2 - 1) {
      const std::int64_t w = (w2 << 6) + __builtin_ctzll(v2);
      const std::int32_t base = static_cast<std::int32_t>(w << 6);
      for (std::uint64_t b = l1[w]; b != 0; b &= b - 1) out[n++] = base + __builtin_ctzll(b);
      l1[w] = 0;
    }
    l2[w2] = 0;
  }
  if (close.size() > 1)
    std::sort(close.begin(), close.end(), [](const CellContact& p, const CellContact& q) { return p.j < q.j; });
  return n;
}

}  // namespace zeb
