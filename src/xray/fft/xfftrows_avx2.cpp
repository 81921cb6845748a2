// The structure-factor FFT's row kernels for one atom, built for AVX2 (flags from the build; see zeb_isa_sources).
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "xray/fft/xfftrows.hpp"

namespace zeb {

namespace {

using V = __m256d;

// The five terms of one quantity: k = 0..3 in the lanes [0, 2, 1, 3] of v
// (so that a point's sum adds as the plain build's does), k = 4 in s.
struct T5 {
  V v;
  double s;
};

// The permute swaps the two middle lanes, {x0, x1, x2, x3} to {x0, x2, x1, x3}, so x0, x2 fill the
// low half and x1, x3 the high half, as sum5 needs.
T5 load5(const double* x) { return {_mm256_permute4x64_pd(_mm256_loadu_pd(x), 0xD8), x[4]}; }
T5 mul(T5 a, T5 b) { return {_mm256_mul_pd(a.v, b.v), a.s * b.s}; }
// ((t0 + t1) + (t2 + t3)) + t4.
double sum5(T5 a) {
  // Low half plus high half is {t0 + t1, t2 + t3}; another lane order would round differently and
  // break the match with the plain build.
  const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(a.v), _mm256_extractf128_pd(a.v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s))) + a.s;
}

double larger(double a, double b) { return a < b ? b : a; }

// The ends of the rows ob0 .. ob0 + 3 of plane tc: [oa0, oa1], empty (1, 0)
// where a row misses the cut-off sphere.
void row_ends(const RowGeometry& geo, const RowBox& box, double rc2, std::int64_t ob0, double tc, std::int64_t* oa0,
              std::int64_t* oa1) {
  // Points of a row satisfy M00 ta^2 + 2 b1 ta + c0 <= rc2 with ta = oa + e[0], so the ends are
  // the roots (-b1 -+ root) / M00 less e[0]. With M00 = 1, b1 = c0 = 0, rc2 = 4 and e[0] = 0.25
  // they are -2.25 and 1.75, and the row runs from -2 to 1.
  const double(&M)[3][3] = geo.m;
  const V tb = _mm256_add_pd(_mm256_set_pd(static_cast<double>(ob0 + 3), static_cast<double>(ob0 + 2),
                                           static_cast<double>(ob0 + 1), static_cast<double>(ob0)),
                             _mm256_set1_pd(box.e[1]));
  const V b1 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(M[0][1]), tb), _mm256_set1_pd(M[0][2] * tc));
  const V c0 = _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(M[1][1]), tb), tb), _mm256_set1_pd(M[2][2] * tc * tc)),
      _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0 * M[1][2]), tb), _mm256_set1_pd(tc)));
  const V maa = _mm256_set1_pd(M[0][0]);
  const V disc = _mm256_sub_pd(_mm256_mul_pd(b1, b1), _mm256_mul_pd(maa, _mm256_sub_pd(c0, _mm256_set1_pd(rc2))));
  const V hit = _mm256_cmp_pd(disc, _mm256_setzero_pd(), _CMP_GE_OQ);
  // The mask makes a missed row's discriminant 0, so the square root gets no negative number.
  const V root = _mm256_sqrt_pd(_mm256_and_pd(disc, hit));
  const V nb1 = _mm256_xor_pd(b1, _mm256_set1_pd(-0.0));
  const V ea = _mm256_set1_pd(box.e[0]);
  const V lo = _mm256_sub_pd(_mm256_div_pd(_mm256_sub_pd(nb1, root), maa), ea);
  const V hi = _mm256_sub_pd(_mm256_div_pd(_mm256_add_pd(nb1, root), maa), ea);
  // Clamped to the box while still whole-valued doubles, then converted.
  V first = _mm256_max_pd(_mm256_round_pd(lo, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC),
                          _mm256_set1_pd(static_cast<double>(box.lo[0])));
  V last = _mm256_min_pd(_mm256_round_pd(hi, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                         _mm256_set1_pd(static_cast<double>(box.hi[0])));
  // A hit row can still end with first > last, when it passes between two grid points or outside
  // the box, so callers must test oa0 <= oa1.
  first = _mm256_blendv_pd(_mm256_set1_pd(1.0), first, hit);
  last = _mm256_blendv_pd(_mm256_setzero_pd(), last, hit);
  alignas(32) double f[4], l[4];
  _mm256_store_pd(f, first);
  _mm256_store_pd(l, last);
  for (int j = 0; j < 4; ++j) {
    oa0[j] = static_cast<std::int64_t>(f[j]);
    oa1[j] = static_cast<std::int64_t>(l[j]);
  }
}

// visit_atom_rows (xfft.hpp) with the five terms side by side; row(ob, oc,
// oa0, oa1, e, d, q) as there.
template <class Row>
bool visit_rows(const RowTerms& t, const RowBox& box, const RowGeometry& geo, Row&& row) {
  const double(&M)[3][3] = geo.m;
  const double* alpha = t.alpha;
  const double rc2 = t.rc2;
  auto r2_of = [&](double ta, double tb, double tc) {
    return M[0][0] * ta * ta + M[1][1] * tb * tb + M[2][2] * tc * tc +
           2.0 * (M[0][1] * ta * tb + M[0][2] * ta * tc + M[1][2] * tb * tc);
  };
  // r2 is a convex form, so its maximum over the box is at a corner. The box is widened by a step
  // on each side because the stepping also forms values just outside it.
  double far2 = 0.0;
  for (int corner = 0; corner < 8; ++corner) {
    double c[3];
    for (int i = 0; i < 3; ++i)
      c[i] = static_cast<double>((corner >> i & 1) != 0 ? box.hi[i] + 1 : box.lo[i] - 1) + box.e[i];
    far2 = larger(far2, r2_of(c[0], c[1], c[2]));
  }
  double amax = 0.0;
  for (int k = 0; k < 5; ++k) amax = larger(amax, alpha[k]);
  // At the limit the smallest Gaussian, exp(-600) or about 3e-261, is still a normal double. The
  // negated test also refuses a NaN.
  if (!(amax * far2 < 600.0)) return false;
  const double ea = box.e[0];
  double x[13][5];
  enum { Q, QB, PAB, IPAB, IQA, PE, PDB, PDA, PBA, DC, QC, PBC, PAC };
  double ipac[5];
  {
    // Stepping starts at oa = 0, not lo[0], in the first row of the first plane; sa and sm are the
    // changes of r2 one step forward and one step back along a.
    const double tc = static_cast<double>(box.lo[2]) + box.e[2];
    const double tb0 = static_cast<double>(box.lo[1]) + box.e[1];
    const double r00 = r2_of(ea, tb0, tc);
    const double sb = r2_of(ea, tb0 + 1.0, tc) - r00, sa = r2_of(ea + 1.0, tb0, tc) - r00,
                 sm = r2_of(ea - 1.0, tb0, tc) - r00, sc = r2_of(ea, tb0, tc + 1.0) - r00;
    // r2 is quadratic in the offsets, so neighbouring Gaussians differ by a ratio that itself
    // changes by a constant factor per step, such as exp(-2 alpha M00) along a. The loops below
    // therefore multiply and never call exp.
    for (int k = 0; k < 5; ++k) {
      x[Q][k] = std::exp(-2.0 * alpha[k] * M[0][0]);
      x[QB][k] = std::exp(-2.0 * alpha[k] * M[1][1]);
      x[PAB][k] = std::exp(-2.0 * alpha[k] * M[0][1]);
      x[IPAB][k] = 1.0 / x[PAB][k];
      x[IQA][k] = 1.0 / x[Q][k];
      x[PE][k] = std::exp(-alpha[k] * r00);
      x[PDB][k] = std::exp(-alpha[k] * sb);
      x[PDA][k] = std::exp(-alpha[k] * sa);
      x[PBA][k] = std::exp(-alpha[k] * sm);
      x[DC][k] = std::exp(-alpha[k] * sc);
      x[QC][k] = std::exp(-2.0 * alpha[k] * M[2][2]);
      x[PBC][k] = std::exp(-2.0 * alpha[k] * M[1][2]);
      x[PAC][k] = std::exp(-2.0 * alpha[k] * M[0][2]);
      ipac[k] = 1.0 / x[PAC][k];
    }
  }
  const T5 q = load5(x[Q]), qb = load5(x[QB]), pab = load5(x[PAB]), ipab = load5(x[IPAB]), iqa = load5(x[IQA]);
  const T5 qc = load5(x[QC]), pbc = load5(x[PBC]), pac = load5(x[PAC]), ipac5 = load5(ipac);
  T5 pe = load5(x[PE]), pdb = load5(x[PDB]), pda = load5(x[PDA]), pba = load5(x[PBA]), dc = load5(x[DC]);
  constexpr std::int64_t kChunk = 16;
  std::int64_t first[kChunk], last[kChunk];
  for (std::int64_t oc = box.lo[2]; oc <= box.hi[2]; ++oc) {
    const double tc = static_cast<double>(oc) + box.e[2];
    // The p-values stay at row lo[1] while these copies walk the plane's rows. pe must take dc
    // before dc moves on; pba looks backwards along a, hence the inverse factor.
    T5 e0 = pe, db = pdb, da = pda, ba = pba;
    std::int64_t ref = 0;
    pe = mul(pe, dc);
    dc = mul(dc, qc);
    pdb = mul(pdb, pbc);
    pda = mul(pda, pac);
    pba = mul(pba, ipac5);
    for (std::int64_t ob0 = box.lo[1]; ob0 <= box.hi[1]; ob0 += kChunk) {
      const std::int64_t nrow = box.hi[1] - ob0 + 1 < kChunk ? box.hi[1] - ob0 + 1 : kChunk;
      // With nrow = 6 the calls at j = 0 and 4 fill 8 entries and 6 are read; kChunk must stay a
      // multiple of 4 to hold the surplus.
      for (std::int64_t j = 0; j < nrow; j += 4) row_ends(geo, box, rc2, ob0 + j, tc, first + j, last + j);
      for (std::int64_t j = 0; j < nrow; ++j) {
        const std::int64_t oa0 = first[j], oa1 = last[j];
        if (oa0 <= oa1) {
          // ref is the offset at which e0 stands. It carries over between rows, so just the shift
          // from the last start is walked; each move along a also changes the ratio along b.
          for (; ref < oa0; ++ref) {
            e0 = mul(e0, da);
            da = mul(da, q);
            ba = mul(ba, iqa);
            db = mul(db, pab);
          }
          for (; ref > oa0; --ref) {
            e0 = mul(e0, ba);
            ba = mul(ba, q);
            da = mul(da, iqa);
            db = mul(db, ipab);
          }
          row(ob0 + j, oc, oa0, oa1, e0, da, q);
        }
        // Rows without points are stepped too, or the following rows would get the wrong values.
        e0 = mul(e0, db);
        db = mul(db, qb);
        da = mul(da, pab);
        ba = mul(ba, ipab);
      }
    }
  }
  return true;
}

double* row_line(const RowPoints& p, std::int64_t ob, std::int64_t oc) {
  // Planes c are interleaved in pairs, so points along a lie 2 doubles apart: c = 5 is the second
  // member of pair 2.
  const std::int64_t c = p.c[oc];
  return p.rho + 2 * p.sa * (p.b[ob] + p.sb * (c >> 1)) + (c & 1);
}

}  // namespace

bool spread_rows_avx2(const RowTerms& t, const RowBox& box, const RowGeometry& geo, const RowPoints& p) {
  const T5 amp = load5(t.amp);
  return visit_rows(t, box, geo, [&](std::int64_t ob, std::int64_t oc, std::int64_t oa0, std::int64_t oa1, T5 e, T5 d,
                                     T5 q) {
    double* line = row_line(p, ob, oc);
    const std::int64_t* col = p.a;
    e = mul(e, amp);
    for (std::int64_t oa = oa0; oa <= oa1; ++oa) {
      line[2 * col[oa]] += sum5(e);
      e = mul(e, d);
      d = mul(d, q);
    }
  });
}

bool gather_rows_avx2(const RowTerms& t, const RowBox& box, const RowGeometry& geo, const RowPoints& p, double s[3]) {
  const T5 amp = load5(t.amp);
  const double* H = geo.h;
  double sx = 0.0, sy = 0.0, sz = 0.0;
  const bool done = visit_rows(t, box, geo, [&](std::int64_t ob, std::int64_t oc, std::int64_t oa0, std::int64_t oa1,
                                                T5 e, T5 d, T5 q) {
    const double* line = row_line(p, ob, oc);
    const std::int64_t* col = p.a;
    e = mul(e, amp);
    double s1 = 0.0, st = 0.0;
    for (std::int64_t oa = oa0; oa <= oa1; ++oa) {
      const double gg = line[2 * col[oa]] * sum5(e);
      s1 += gg;
      st += gg * static_cast<double>(oa);
      e = mul(e, d);
      d = mul(d, q);
    }
    // Turns the moment about the grid point into one about the atom, as ta = oa + e[0]; tb and tc
    // are constant along the row and need s1 alone.
    st += s1 * box.e[0];
    const double tb = static_cast<double>(ob) + box.e[1], tc = static_cast<double>(oc) + box.e[2];
    sx += H[0] * st + (H[3] * tb + H[6] * tc) * s1;
    sy += H[1] * st + (H[4] * tb + H[7] * tc) * s1;
    sz += H[2] * st + (H[5] * tb + H[8] * tc) * s1;
  });
  if (done) {
    s[0] = sx;
    s[1] = sy;
    s[2] = sz;
  }
  return done;
}

}  // namespace zeb
