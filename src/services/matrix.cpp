// Symmetric eigenproblems (Householder, implicit QL, inverse iteration) and small matrix helpers (inversion too).
#include "services/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"

namespace zeb {
namespace {

// Arrays are addressed from 1 as in the classical routines; R1 and Z are thin
// views that keep the index arithmetic in one place.
template <class T>
struct R1 {
  // Borrowed from the caller's span and not bounds-checked; the routines test the lengths with
  // need before they index.
  T* p;
  T& operator()(std::int64_t i) const { return p[i - 1]; }
};
template <class T>
R1<T> r1(std::span<T> s) {
  return R1<T>{s.data()};
}
template <class T>
struct Mat {
  T* p;
  // Distance between the starts of neighbouring columns, which may exceed the number of rows used.
  // With ld = 5, element (2, 3) lies at offset 11.
  std::int64_t ld;
  T& operator()(std::int64_t i, std::int64_t j) const { return p[(j - 1) * ld + (i - 1)]; }
  T* col(std::int64_t j) const { return p + (j - 1) * ld; }
};

// sqrt(a^2 + b^2) without destructive overflow or underflow.
inline double pythag(double a, double b) {
  const double x = std::fabs(a), y = std::fabs(b);
  // Dividing by the larger magnitude keeps q within 0..1, so its square cannot overflow. For 3 and
  // 4: p = 4, q = 0.75, the root is 1.25 and the result 5. The zero test avoids 0/0.
  const double p = std::max(x, y);
  if (p == 0.0) return 0.0;
  const double q = std::min(x, y) / p;
  return p * std::sqrt(1.0 + q * q);
}

// Zero b counts as positive. Thus g + sign(r, g) in the shifts adds two magnitudes and cannot
// cancel to zero when r is positive.
inline double sign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// A call with arrays shorter than its counts is a coding error: stop.
void need(bool ok, const char* routine) {
  if (ok) return;
  wrndie(-5, routine, "array arguments shorter than their dimensions");
  die();
}

// Lower triangle stored row by row: element (i, j) with j <= i is number i(i-1)/2 + j, counted
// from 1. Four rows take 10 elements.
std::size_t packed_size(std::int64_t n) { return static_cast<std::size_t>(n * (n + 1) / 2); }
// The last column needs just its used rows, not the full stride: ld = 5 with 3 rows and 2 columns
// needs 8 elements.
std::size_t mat_size(std::int64_t ld, std::int64_t rows, std::int64_t cols) {
  if (cols <= 0 || rows <= 0) return 0;
  return static_cast<std::size_t>((cols - 1) * ld + rows);
}

}  // namespace

double eigen_precision() { return machdp().epsilon; }

// Householder reduction of a packed symmetric matrix to tridiagonal form, working from the last
// row up. On return ds holds the diagonal, es(2..n) the sub-diagonal with es(1) = 0, and e2s the
// squares. The matrix in as is replaced by the scaled reflection vectors, which trbk3b needs
// unchanged. While row i is processed, the leading parts of ds and es double as work vectors.
void tred3b(std::int64_t n, std::int64_t nv, std::span<double> as, std::span<double> ds, std::span<double> es,
            std::span<double> e2s) {
  need(n >= 0 && nv >= static_cast<std::int64_t>(packed_size(n)) && as.size() >= packed_size(n) &&
           ds.size() >= static_cast<std::size_t>(n) && es.size() >= static_cast<std::size_t>(n) &&
           e2s.size() >= static_cast<std::size_t>(n),
       "TRED3B");
  auto a = r1(as);
  auto d = r1(ds);
  auto e = r1(es);
  auto e2 = r1(e2s);
  for (std::int64_t i = n; i >= 1; --i) {
    const std::int64_t l = i - 1;
    // Offset of the element just before row i. The copy loop moves it to (i, i-1), so a(iz + 1) is
    // the diagonal afterwards. For i = 4 it starts at 6, the row occupies 7 to 9 and the diagonal
    // is 10.
    std::int64_t iz = (i * l) / 2;
    double h = 0.0, scale = 0.0;
    bool reduce = false;
    if (l >= 1) {
      // Scale the row so that the sum of squares cannot over- or underflow.
      for (std::int64_t k = 1; k <= l; ++k) {
        ++iz;
        d(k) = a(iz);
        scale += std::fabs(d(k));
      }
      // A row that is already zero left of the diagonal needs no reflection, and dividing by its
      // zero scale would fail. With h still zero, the diagonal slot receives 0, the mark that
      // makes trbk3b skip the row.
      reduce = scale != 0.0;
    }
    if (!reduce) {
      e(i) = 0.0;
      e2(i) = 0.0;
    } else {
      for (std::int64_t k = 1; k <= l; ++k) {
        d(k) /= scale;
        h += d(k) * d(k);
      }
      e2(i) = scale * scale * h;
      double f = d(l);
      // g takes the sign opposite to f, so f - g adds magnitudes and loses no digits. After the
      // update below, h is half of u.u: leaving out the scaling, the row (3, 4) gives g = -5, h =
      // 25 + 20 = 45 and u = (3, 9) with u.u = 90.
      double g = -sign(std::sqrt(h), f);
      e(i) = scale * g;
      h -= f * g;
      d(l) = f - g;
      // The other components of the unscaled vector are still in the row as they were read; just
      // the last one differs and has to be written.
      a(iz) = scale * d(l);
      // With one element left of the diagonal the reflection is a change of sign, which leaves the
      // 1 x 1 leading block as it is. The vector is still kept for trbk3b.
      if (l != 1) {
        // e := A d and its transpose part row by row.  Two rows at a time keep
        // two independent sums in flight; every sum and every update of e(k)
        // happens in the same order as row by row.
        {
          std::int64_t j = 1;
          for (; j + 1 <= l; j += 2) {
            const std::int64_t r0 = (j * (j - 1)) / 2, r1 = r0 + j;  // a(r0 + k) is (j, k)
            const double f0 = d(j), f1 = d(j + 1);
            double g0 = 0.0, g1 = 0.0;
            for (std::int64_t k = 1; k <= j - 1; ++k) {
              const double a0 = a(r0 + k), a1 = a(r1 + k);
              g0 += a0 * d(k);
              g1 += a1 * d(k);
              e(k) += a0 * f0;
              e(k) += a1 * f1;
            }
            // This plain assignment is the first write to e(j) in the product, so old contents of
            // e need no clearing. It must precede the addition of a(r1 + j) * f1 below.
            e(j) = g0 + a(r0 + j) * f0;
            // Element (j + 1, j) joins the two rows of the pair and lies beyond the inner loop, so
            // both of its contributions are added here.
            g1 += a(r1 + j) * d(j);
            e(j) += a(r1 + j) * f1;
            e(j + 1) = g1 + a(r1 + j + 1) * f1;
          }
          // Takes the last row when l is odd; for even l the loop does not run.
          for (; j <= l; ++j) {
            const std::int64_t r0 = (j * (j - 1)) / 2;
            f = d(j);
            g = 0.0;
            for (std::int64_t k = 1; k <= j - 1; ++k) {
              g += a(r0 + k) * d(k);
              e(k) += a(r0 + k) * f;
            }
            e(j) = g + a(r0 + j) * f;
          }
        }
        // p in e(1..l)
        f = 0.0;
        for (std::int64_t j = 1; j <= l; ++j) {
          e(j) /= h;
          f += e(j) * d(j);
        }
        // With p = Au/h, this is u.p/(2h). Subtracting hh * u from p gives q, and the two-sided
        // reflection becomes the symmetric update A - uq' - qu', which touches the lower triangle
        // alone.
        const double hh = f / (h + h);
        // q in e(1..l)
        for (std::int64_t j = 1; j <= l; ++j) e(j) -= hh * d(j);
        // reduced a
        std::int64_t jk = 1;
        for (std::int64_t j = 1; j <= l; ++j) {
          f = d(j);
          g = e(j);
          for (std::int64_t k = 1; k <= j; ++k) {
            a(jk) = a(jk) - f * e(k) - g * d(k);
            ++jk;
          }
        }
      }
    }
    // The diagonal is taken after the updates from the rows below. Its slot then keeps scale *
    // sqrt(h), whose square is half the squared length of the stored, unscaled vector.
    d(i) = a(iz + 1);
    a(iz + 1) = scale * std::sqrt(h);
  }
}

// Implicit QL for the eigenvalues alone. ds and es stay intact for later steps; the work is done
// in ws and rv1s. ws ends in ascending order, and inds names the diagonal block each value came
// from. Splits are written into e2s as zeros, and tinvtb must receive that same e2s to find the
// same blocks. If value l has not converged after 30 steps, ierr = l and the l-1 values before it
// are in order.
void imtqlv(std::int64_t n, std::span<const double> ds, std::span<const double> es, std::span<double> e2s,
            std::span<double> ws, std::span<std::int64_t> inds, std::int64_t& ierr, std::span<double> rv1s) {
  const auto un = static_cast<std::size_t>(n);
  need(n >= 0 && ds.size() >= un && es.size() >= un && e2s.size() >= un && ws.size() >= un && inds.size() >= un &&
           rv1s.size() >= un,
       "IMTQLV");
  ierr = 0;
  if (n == 0) return;
  auto d = R1<const double>{ds.data()};
  auto e = R1<const double>{es.data()};
  auto e2 = r1(e2s);
  auto w = r1(ws);
  auto ind = r1(inds);
  auto rv1 = r1(rv1s);
  const double machep = eigen_precision();
  std::int64_t k = 0, tag = 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    w(i) = d(i);
    // Shifted down by one, so that rv1(i) couples w(i) and w(i + 1).
    if (i != 1) rv1(i - 1) = e(i);
  }
  e2(1) = 0.0;
  rv1(n) = 0.0;
  for (std::int64_t l = 1; l <= n; ++l) {
    std::int64_t j = 0;
    double p = 0.0;
    for (;;) {
      // Look for a small sub-diagonal element.
      std::int64_t m = l;
      bool underflowed = false;
      for (; m < n; ++m) {
        if (std::fabs(rv1(m)) <= machep * (std::fabs(w(m)) + std::fabs(w(m + 1)))) break;
        if (e2(m + 1) == 0.0) {  // guard against an underflowed element of e2
          underflowed = true;
          break;
        }
      }
      if (underflowed) {
        // tinvtb also starts a new block at a zero in e2, so this split must advance the tag even
        // though rv1(m) did not pass the size test.
        k = m;
        ++tag;
      } else if (m > k) {
        // k is the end of the block tagged last. A split beyond it opens a new block and is
        // recorded in e2; one inside it is mere deflation and keeps the tag. For m == n there is
        // no element m + 1 to mark.
        if (m != n) e2(m + 1) = 0.0;
        k = m;
        ++tag;
      }
      p = w(l);
      if (m == l) break;
      if (j == 30) {
        ierr = l;
        return;
      }
      ++j;
      // Form the shift.
      double g = (w(l + 1) - p) / (2.0 * rv1(l));
      double r = pythag(g, 1.0);
      g = w(m) - p + rv1(l) / (g + sign(r, g));
      double s = 1.0, c = 1.0;
      p = 0.0;
      bool recovered = false;
      for (std::int64_t i = m - 1; i >= l; --i) {
        const double f = s * rv1(i);
        const double b = c * rv1(i);
        r = pythag(f, g);
        rv1(i + 1) = r;
        // A zero r cannot be divided by. The pending correction p is taken off, the coupling at m
        // is cut, and the outer loop searches for a split again.
        if (r == 0.0) {  // recover from underflow
          w(i + 1) -= p;
          rv1(m) = 0.0;
          recovered = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = w(i + 1) - p;
        r = (w(i) - g) * s + 2.0 * c * b;
        p = s * r;
        w(i + 1) = g + p;
        g = c * r - b;
      }
      if (!recovered) {
        w(l) -= p;
        rv1(l) = g;
        rv1(m) = 0.0;
      }
    }
    // Insert the new value so that w(1..l) stays ascending.
    std::int64_t i = l;
    // Insertion into the sorted front part; the tags move along with the values so that each pair
    // stays matched. With 2 and 5 present, a new 3 pushes 5 up and lands in second place.
    for (; i >= 2; --i) {
      if (p >= w(i - 1)) break;
      w(i) = w(i - 1);
      ind(i) = ind(i - 1);
    }
    w(i) = p;
    ind(i) = tag;
  }
}

// Inverse iteration for the vectors of the tridiagonal matrix that belong to the first m values in
// ws. It relies on the order of ws, the tags in inds and the zeros in e2s as imtqlv leaves them. A
// converged column has unit length and is zero outside its block. If one fails, the others are
// still computed and ierr is minus the index of the last failure.
void tinvtb(std::int64_t nm, std::int64_t n, std::span<const double> ds, std::span<const double> es,
            std::span<const double> e2s, std::int64_t m, std::span<const double> ws,
            std::span<const std::int64_t> inds, std::span<double> zs, std::int64_t& ierr, std::span<double> rv1s,
            std::span<double> rv2s, std::span<double> rv3s, std::span<double> rv4s, std::span<double> rv6s) {
  const auto un = static_cast<std::size_t>(n);
  const auto um = static_cast<std::size_t>(std::max<std::int64_t>(m, 0));
  need(n >= 0 && nm >= n && ds.size() >= un && es.size() >= un && e2s.size() >= un && ws.size() >= um &&
           inds.size() >= um && zs.size() >= mat_size(nm, n, m) && rv1s.size() >= un && rv2s.size() >= un &&
           rv3s.size() >= un && rv4s.size() >= un && rv6s.size() >= un,
       "TINVTB");
  ierr = 0;
  if (m <= 0 || n == 0) return;
  auto d = R1<const double>{ds.data()};
  auto e = R1<const double>{es.data()};
  auto e2 = R1<const double>{e2s.data()};
  auto w = R1<const double>{ws.data()};
  auto ind = R1<const std::int64_t>{inds.data()};
  Mat<double> z{zs.data(), nm};
  auto rv1 = r1(rv1s);
  auto rv2 = r1(rv2s);
  auto rv3 = r1(rv3s);
  auto rv4 = r1(rv4s);
  auto rv6 = r1(rv6s);
  const double machep = eigen_precision();
  // Direction of the values in ws: e2(1) = 0, as imtqlv sets it, gives +1 for ascending; a 2 there
  // would give -1 for descending.
  const double order = 1.0 - e2(1);
  std::int64_t tag = 0, q = 0;
  double x0 = 0.0, eps2 = 0.0, eps3 = 0.0, eps4 = 0.0, uk = 0.0;
  do {
    // The next submatrix p..q.
    const std::int64_t p = q + 1;
    // Blocks are cut at the zeros of e2 and numbered from 1 in sequence, which has to agree with
    // the numbering in ind.
    for (q = p; q < n; ++q) {
      if (e2(q + 1) == 0.0) break;
    }
    ++tag;
    std::int64_t s = 0, group = 0;
    for (std::int64_t r = 1; r <= m; ++r) {
      if (ind(r) != tag) continue;
      std::int64_t its = 1;
      double x1 = w(r);
      double xu = 1.0;
      bool isolated = false;
      // s is zero until the first root of a larger block has set the tolerances; later roots of
      // the block reuse them. A 1 x 1 block has the unit vector as its answer and leaves s at
      // zero.
      if (s == 0) {
        if (p == q) {
          rv6(p) = 1.0;
          isolated = true;
        } else {
          double norm = std::fabs(d(p));
          for (std::int64_t i = p + 1; i <= q; ++i) norm = std::max(norm, std::fabs(d(i)) + std::fabs(e(i)));
          // eps2 groups close roots, eps3 replaces zero pivots and separates
          // equal roots, eps4 is small enough to avoid overflow.
          eps2 = 1.0e-3 * norm;
          eps3 = machep * norm;
          // For a block of 4 rows, eps4 = 4 * eps3 and the start value uk = eps4 / 2 = 2 * eps3.
          uk = static_cast<double>(q - p + 1);
          eps4 = uk * eps3;
          uk = eps4 / std::sqrt(uk);
          s = p;
          group = 0;
        }
      } else if (std::fabs(x1 - x0) >= eps2) {
        group = 0;
      } else {
        ++group;
        // Equal roots would give the same factorisation and the same vector, so the working value
        // is pushed eps3 beyond the previous one. Because x0 later takes x1, a third equal root
        // lands 2 * eps3 away. w itself is not changed.
        if (order * (x1 - x0) <= 0.0) x1 = x0 + order * eps3;
      }
      if (!isolated) {
        // Elimination with interchanges and the start vector.
        double u = 0.0, v = 0.0;
        // Factorises the block minus x1 with partial pivoting. rv1, rv2 and rv3 receive the
        // diagonal and the two super-diagonals of the upper factor, rv4 the multipliers. The
        // second super-diagonal is filled just where rows were interchanged.
        for (std::int64_t i = p; i <= q; ++i) {
          rv6(i) = uk;
          if (i != p) {
            if (std::fabs(e(i)) >= std::fabs(u)) {
              xu = u / e(i);
              rv4(i) = xu;
              rv1(i - 1) = e(i);
              rv2(i - 1) = d(i) - x1;
              rv3(i - 1) = 0.0;
              if (i != q) rv3(i - 1) = e(i + 1);
              u = v - xu * rv2(i - 1);
              v = -xu * rv3(i - 1);
              continue;
            }
            xu = e(i) / u;
            rv4(i) = xu;
            rv1(i - 1) = u;
            rv2(i - 1) = v;
            rv3(i - 1) = 0.0;
          }
          // In the first row xu is 1 and v is 0, so u is simply d(p) - x1.
          u = d(i) - x1 - xu * v;
          if (i != q) v = e(i + 1);
        }
        if (u == 0.0) u = eps3;
        rv1(q) = u;
        rv2(q) = 0.0;
        rv3(q) = 0.0;
        for (;;) {
          // Back substitution.
          for (std::int64_t i = q; i >= p; --i) {
            // u and v carry the two components found before this one. In the last row they are
            // leftovers, cancelled by the zeros in rv2(q) and rv3(q).
            rv6(i) = (rv6(i) - u * rv2(i) - v * rv3(i)) / rv1(i);
            v = u;
            u = rv6(i);
          }
          // Orthogonalise against the earlier members of the group.
          std::int64_t j = r;
          for (std::int64_t jj = 1; jj <= group; ++jj) {
            // Roots of other blocks may lie in between in the sorted list, so the search steps
            // back to the previous one with this tag. group counts such predecessors, hence the
            // search ends within 1..r-1.
            do {
              --j;
            } while (ind(j) != tag);
            const double* zj = z.col(j);
            double dot = 0.0;
            for (std::int64_t i = p; i <= q; ++i) dot += rv6(i) * zj[i - 1];
            for (std::int64_t i = p; i <= q; ++i) rv6(i) -= dot * zj[i - 1];
          }
          double norm = 0.0;
          for (std::int64_t i = p; i <= q; ++i) norm += std::fabs(rv6(i));
          // The start vector is tiny, so growth to a sum of magnitudes of at least 1 in a solve
          // shows that x1 is close enough to a root.
          if (norm >= 1.0) {
            // Normalise to unit length.
            double ss = 0.0;
            for (std::int64_t i = p; i <= q; ++i) ss += rv6(i) * rv6(i);
            xu = 1.0 / std::sqrt(ss);
            break;
          }
          if (its == 5) {
            // After five tries the factor xu = 0 turns the column into zeros, and the loop goes on
            // with the next root.
            ierr = -r;
            xu = 0.0;
            break;
          }
          if (norm == 0.0) {
            // Nothing was left after orthogonalisation, so a single component is set to eps4. s
            // moves on through the block, wrapping from q to p, so that the next attempt begins
            // from another component.
            rv6(s) = eps4;
            ++s;
            if (s > q) s = p;
          } else {
            // Brought back to a sum of eps4, so that another solve with a nearly singular factor
            // does not overflow.
            xu = eps4 / norm;
            for (std::int64_t i = p; i <= q; ++i) rv6(i) *= xu;
          }
          // Forward elimination on the next vector.
          for (std::int64_t i = p + 1; i <= q; ++i) {
            u = rv6(i);
            // rv1(i-1) == e(i) marks a row interchange made above.
            if (rv1(i - 1) == e(i)) {
              u = rv6(i - 1);
              rv6(i - 1) = rv6(i);
            }
            rv6(i) = u - rv4(i) * rv6(i - 1);
          }
          ++its;
        }
      }
      double* zr = z.col(r);
      // rv6 covers rows p..q alone; the rest of the column must be cleared of what the caller had
      // there.
      std::fill(zr, zr + n, 0.0);
      for (std::int64_t i = p; i <= q; ++i) zr[i - 1] = rv6(i) * xu;
      x0 = x1;
    }
  } while (q < n);
}

// QL with accumulated rotations. zs must hold the identity on entry to get the vectors of the
// tridiagonal matrix itself. ds is replaced by ascending values, es is destroyed, and the columns
// of zs follow their values. On failure ierr = l, and the return comes before the final ordering.
void tql2(std::int64_t nm, std::int64_t n, std::span<double> ds, std::span<double> es, std::span<double> zs,
          std::int64_t& ierr) {
  const auto un = static_cast<std::size_t>(n);
  need(n >= 0 && nm >= n && ds.size() >= un && es.size() >= un && zs.size() >= mat_size(nm, n, n), "TQL2");
  ierr = 0;
  if (n <= 1) return;
  auto d = r1(ds);
  auto e = r1(es);
  Mat<double> z{zs.data(), nm};
  const double machep = eigen_precision();
  for (std::int64_t i = 2; i <= n; ++i) e(i - 1) = e(i);
  double f = 0.0, b = 0.0;
  e(n) = 0.0;
  for (std::int64_t l = 1; l <= n; ++l) {
    std::int64_t j = 0;
    double h = machep * (std::fabs(d(l)) + std::fabs(e(l)));
    // b keeps the largest tolerance met so far, so the test for a negligible element never becomes
    // stricter from one l to the next.
    if (b < h) b = h;
    // Look for a small sub-diagonal element; e(n) is zero, so m <= n.
    std::int64_t m = l;
    while (std::fabs(e(m)) > b) ++m;
    if (m != l) {
      do {
        if (j == 30) {
          ierr = l;
          return;
        }
        ++j;
        // Form the shift.
        const std::int64_t l1 = l + 1, l2 = l1 + 1;
        double g = d(l);
        double p = (d(l1) - g) / (2.0 * e(l));
        double r = pythag(p, 1.0);
        // Both leading diagonal entries are rewritten with the shift already removed. For 1 and 3
        // coupled by 1: p = 1, r = 1.414, the entries become 0.414 and 2.414, and h = 0.586 is the
        // shift that the remaining entries must lose as well.
        d(l) = e(l) / (p + sign(r, p));
        d(l1) = e(l) * (p + sign(r, p));
        const double dl1 = d(l1);
        h = g - d(l);
        for (std::int64_t i = l2; i <= n; ++i) d(i) -= h;
        // f sums the shifts taken off the diagonal; adding it to d(l) after convergence restores
        // the true value.
        f += h;
        // QL transformation.
        p = d(m);
        double c = 1.0, c2 = c, c3 = c;
        const double el1 = e(l1);
        double s = 0.0, s2 = 0.0;
        for (std::int64_t i = m - 1; i >= l; --i) {
          c3 = c2;
          c2 = c;
          s2 = s;
          g = c * e(i);
          h = c * p;
          r = pythag(p, e(i));
          e(i + 1) = s * r;
          s = e(i) / r;
          c = p / r;
          p = c * d(i) - s * g;
          d(i + 1) = h + s * (c * g + s * d(i));
          // Form the vectors.
          double* zi = z.col(i);
          double* zi1 = z.col(i + 1);
          // The rotation mixes columns i and i + 1 over all n rows, and t saves the old element
          // because both updates need it.
          for (std::int64_t k = 0; k < n; ++k) {
            const double t = zi1[k];
            zi1[k] = s * zi[k] + c * t;
            zi[k] = c * zi[k] - s * t;
          }
        }
        p = -s * s2 * c3 * el1 * e(l) / dl1;
        e(l) = s * p;
        d(l) = c * p;
      } while (std::fabs(e(l)) > b);
    }
    d(l) += f;
  }
  // Order the values and vectors.
  for (std::int64_t ii = 2; ii <= n; ++ii) {
    const std::int64_t i = ii - 1;
    std::int64_t k = i;
    double p = d(i);
    for (std::int64_t j = ii; j <= n; ++j) {
      if (d(j) < p) {
        k = j;
        p = d(j);
      }
    }
    // Selection sort with at most one column swap per position; the strict comparison leaves equal
    // values in place. From 3, 1, 2 the first pass gives 1, 3, 2 and the second 1, 2, 3.
    if (k != i) {
      d(k) = d(i);
      d(i) = p;
      std::swap_ranges(z.col(i), z.col(i) + n, z.col(k));
    }
  }
}

// Turns vectors of the tridiagonal matrix into vectors of the original one, in place in zs. The
// reflections are applied for i = 2 up to n, the reverse of the order in which tred3b made them;
// another order gives wrong vectors.
void trbk3b(std::int64_t nm, std::int64_t n, std::int64_t nv, std::span<const double> as, std::int64_t m,
            std::span<double> zs) {
  need(n >= 0 && nm >= n && nv >= static_cast<std::int64_t>(packed_size(n)) && as.size() >= packed_size(n) &&
           zs.size() >= mat_size(nm, n, m),
       "TRBK3B");
  if (m <= 0 || n <= 1) return;
  const double* a = as.data();
  Mat<double> z{zs.data(), nm};
  // Each vector meets the reflections in the same order as column by column,
  // with the same sums; blocks of vectors share each reflection while it is
  // in cache, and four vectors at a time keep independent sums in flight.
  constexpr std::int64_t block = 16;
  for (std::int64_t j0 = 1; j0 <= m; j0 += block) {
    const std::int64_t j1 = std::min(m, j0 + block - 1);
    for (std::int64_t i = 2; i <= n; ++i) {
      const std::int64_t l = i - 1;
      const std::int64_t iz = (i * l) / 2;
      // The diagonal slot of row i, as left by tred3b: for i = 4, iz is 6 and this is a[9]. h * h
      // is half of u.u, so (u.z)/h/h is the multiple of u to subtract.
      const double h = a[iz + i - 1];
      if (h == 0.0) continue;
      const double* u = a + iz;  // u[0..l-1] is the reflection vector
      std::int64_t j = j0;
      for (; j + 3 <= j1; j += 4) {
        double* z0 = z.col(j);
        double* z1 = z.col(j + 1);
        double* z2 = z.col(j + 2);
        double* z3 = z.col(j + 3);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::int64_t k = 0; k < l; ++k) {
          s0 += u[k] * z0[k];
          s1 += u[k] * z1[k];
          s2 += u[k] * z2[k];
          s3 += u[k] * z3[k];
        }
        s0 = (s0 / h) / h;  // two divisions avoid underflow
        s1 = (s1 / h) / h;
        s2 = (s2 / h) / h;
        s3 = (s3 / h) / h;
        for (std::int64_t k = 0; k < l; ++k) {
          z0[k] -= s0 * u[k];
          z1[k] -= s1 * u[k];
          z2[k] -= s2 * u[k];
          z3[k] -= s3 * u[k];
        }
      }
      // Takes the one to three columns left over from the groups of four. With m = 18, the second
      // block is columns 17 and 18, and both are handled here.
      for (; j <= j1; ++j) {
        double* zj = z.col(j);
        double s0 = 0.0;
        for (std::int64_t k = 0; k < l; ++k) s0 += u[k] * zj[k];
        s0 = (s0 / h) / h;
        for (std::int64_t k = 0; k < l; ++k) zj[k] -= s0 * u[k];
      }
    }
  }
}

// Driver for a packed symmetric matrix, which it destroys. root receives all n values in ascending
// order and vect the vectors of the lowest nv, with nfrq < 1 asking for values alone. A positive
// ierr comes from a QL routine, a negative one from tinvtb when fewer than n vectors were wanted.
void giveis(std::int64_t n, std::int64_t nfrq, std::int64_t ldv, std::span<double> ap, std::span<double> scratch,
            std::span<std::int64_t> iscratch, std::span<double> root, std::span<double> vect, std::int64_t& ierr) {
  const auto un = static_cast<std::size_t>(n);
  const std::int64_t nv = nfrq < 1 ? 0 : std::min(nfrq, n);
  need(n >= 0 && (nv == 0 || ldv >= n) && ap.size() >= packed_size(n) && scratch.size() >= 8 * un &&
           iscratch.size() >= un && root.size() >= un && vect.size() >= mat_size(ldv, n, nv),
       "GIVEIS");
  ierr = 0;
  if (n == 0) return;
  const std::size_t npk = packed_size(n);
  // Cuts scratch into eight adjacent pieces of n elements, which therefore do not overlap.
  auto part = [&](int k) { return scratch.subspan(static_cast<std::size_t>(k) * un, un); };
  std::span<double> d = part(0), e = part(1), e2 = part(2);
  std::span<double> rv1 = part(3), rv2 = part(4), rv3 = part(5), rv4 = part(6), rv6 = part(7);

  tred3b(n, static_cast<std::int64_t>(npk), ap, d, e, e2);
  imtqlv(n, d, e, e2, root, iscratch, ierr, rv1);
  if (ierr != 0) return;
  if (nfrq < 1) return;
  tinvtb(ldv, n, d, e, e2, nv, root, iscratch, vect, ierr, rv1, rv2, rv3, rv4, rv6);
  if (ierr != 0) {
    // The fallback yields a full set of n vectors, so it is used just when all were requested.
    // Otherwise the negative ierr is passed on, and vect has not been through trbk3b.
    if (nv != n) return;
    // Inverse iteration failed for some vector: redo everything by QL with
    // accumulated transformations from the same tridiagonal matrix.
    ierr = 0;
    // imtqlv and tinvtb read d and e without changing them, so the tridiagonal matrix is still
    // available. The identity is the start that tql2 needs.
    Mat<double> z{vect.data(), ldv};
    for (std::int64_t j = 1; j <= n; ++j) {
      double* zj = z.col(j);
      std::fill(zj, zj + n, 0.0);
      zj[j - 1] = 1.0;
    }
    tql2(ldv, n, d, e, vect, ierr);
    if (ierr != 0) return;  // root keeps the QL values found above
    // The values are replaced too, so that root and vect come from the same QL run and match
    // column by column.
    std::copy(d.begin(), d.end(), root.begin());
  }
  // Both paths end with tridiagonal vectors in vect, and the reflections in ap are still as tred3b
  // left them.
  trbk3b(ldv, n, static_cast<std::int64_t>(npk), ap, nv, vect);
}

// Solves for all n values and vectors without touching the caller's matrix, as giveis works on a
// packed copy of its lower triangle. Failure is printed and also returned as a nonzero ierr.
std::int64_t diagsq_checked(std::int64_t ldv, std::int64_t n, std::span<const double> a, std::span<double> vect,
                            std::span<double> root) {
  need(n >= 0 && ldv >= n && a.size() >= mat_size(ldv, n, n) && vect.size() >= mat_size(ldv, n, n) &&
           root.size() >= static_cast<std::size_t>(n),
       "DIAGSQ");
  const auto un = static_cast<std::size_t>(n);
  HeapArray<double> scratch(static_cast<std::int64_t>(8 * un));
  HeapArray<std::int64_t> iscratch(n);
  HeapArray<double> packed(static_cast<std::int64_t>(packed_size(n)));
  csqltr(n, ldv, a, packed.span());
  std::int64_t ierr = 0;
  giveis(n, n, ldv, packed.span(), scratch.span(), iscratch.span(), root, vect, ierr);
  if (ierr != 0) wrout(" %GIVEIS-ERR: diagonalization failed, IERR= " + ff::I(ierr, 3));
  return ierr;
}

void diagsq(std::int64_t ldv, std::int64_t n, std::span<const double> a, std::span<double> vect,
            std::span<double> root) {
  // Drops the error code; the printed message is then the sole sign of a failure.
  diagsq_checked(ldv, n, a, vect, root);
}

// ---- Helpers ----

void matmul(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t lda, std::span<const double> as,
            bool b_as_stored, std::int64_t ldb, std::span<const double> bs, bool a_as_stored, std::int64_t ldc,
            std::span<double> cs) {
  if (m <= 0 || n <= 0) return;
  need(ldc >= m && cs.size() >= mat_size(ldc, m, n), "MATMUL");
  // c is cleared before a and b are read, so it must not share storage with them. With k <= 0 the
  // product stays zero.
  Mat<double> c{cs.data(), ldc};
  for (std::int64_t j = 1; j <= n; ++j) std::fill(c.col(j), c.col(j) + m, 0.0);
  if (k <= 0) return;
  // A flag that is false means the matrix is used transposed, so its stored shape is the reverse:
  // k rows by m columns for A, n by k for B.
  need(a_as_stored ? (lda >= m && as.size() >= mat_size(lda, m, k)) : (lda >= k && as.size() >= mat_size(lda, k, m)),
       "MATMUL");
  need(b_as_stored ? (ldb >= k && bs.size() >= mat_size(ldb, k, n)) : (ldb >= n && bs.size() >= mat_size(ldb, n, k)),
       "MATMUL");
  const double* a = as.data();
  const double* b = bs.data();
  // op(A)(i,p) and op(B)(p,j), 0-based.
  auto opa = [&](std::int64_t i, std::int64_t p) { return a_as_stored ? a[p * lda + i] : a[i * lda + p]; };
  auto opb = [&](std::int64_t p, std::int64_t j) { return b_as_stored ? b[j * ldb + p] : b[p * ldb + j]; };
  constexpr std::int64_t T = 64;
  // Tiles of 64 keep the parts in use small; a size of 100 splits into 0..63 and 64..99. For a
  // given element of C, p still runs upward through all tiles, so the terms are added in the same
  // order as without tiling.
  for (std::int64_t j0 = 0; j0 < n; j0 += T) {
    const std::int64_t j1 = std::min(n, j0 + T);
    for (std::int64_t p0 = 0; p0 < k; p0 += T) {
      const std::int64_t p1 = std::min(k, p0 + T);
      for (std::int64_t i0 = 0; i0 < m; i0 += T) {
        const std::int64_t i1 = std::min(m, i0 + T);
        for (std::int64_t j = j0; j < j1; ++j) {
          double* cj = c.col(j + 1);
          for (std::int64_t p = p0; p < p1; ++p) {
            const double bpj = opb(p, j);
            if (a_as_stored) {
              const double* ap = a + p * lda;
              for (std::int64_t i = i0; i < i1; ++i) cj[i] += ap[i] * bpj;
            } else {
              for (std::int64_t i = i0; i < i1; ++i) cj[i] += opa(i, p) * bpj;
            }
          }
        }
      }
    }
  }
}

void csqltr(std::int64_t n, std::int64_t ldv, std::span<const double> as, std::span<double> packed) {
  if (n <= 0) return;
  need(ldv >= n && as.size() >= mat_size(ldv, n, n) && packed.size() >= packed_size(n), "CSQLTR");
  Mat<const double> a{as.data(), ldv};
  std::size_t pos = 0;
  // Copies the lower triangle row by row, the layout tred3b expects: (1,1), (2,1), (2,2), (3,1)
  // and so on. Elements above the diagonal are ignored.
  for (std::int64_t i = 1; i <= n; ++i) {
    for (std::int64_t j = 1; j <= i; ++j) packed[pos++] = a(i, j);
  }
}

void normfrac(std::int64_t n, std::span<double> x) {
  for (std::int64_t i = 0; i < n; ++i) {
    double& v = x[static_cast<std::size_t>(i)];
    const double f = v - std::trunc(v);
    // f keeps the sign of v and lies between -1 and 1; adding 2 makes it positive before the
    // second cut, so the result is in [0, 1). -0.25 gives 1.75 and then 0.75, while 1.25 gives
    // 0.25.
    const double g = 2.0 + f;
    v = g - std::trunc(g);
  }
}

void shortfrac(std::int64_t n, std::span<double> x) {
  normfrac(n, x);
  for (std::int64_t i = 0; i < n; ++i) {
    double& v = x[static_cast<std::size_t>(i)];
    // Moves [0, 1) to (-0.5, 0.5]: 0.75 becomes -0.25, and exactly 0.5 stays.
    if (v > 0.5) v -= 1.0;
  }
}

// Gauss-Jordan inversion in place with full pivoting. a is n x n with no gap between columns, and
// l and m need n elements each; the lengths are not tested here. d returns the determinant. On a
// zero pivot the result is false with d = 0, and a is left partly reduced. For n < 1 it succeeds
// with d = 1.
bool minvv(std::span<double> a, std::int64_t n, double& d, std::span<std::int64_t> l, std::span<std::int64_t> m) {
  d = 1.0;
  if (n < 1) return true;
  const auto N = static_cast<std::size_t>(n);
  // Element (i, j), both 1-based, of the column-major matrix.
  auto A = [&](std::size_t i, std::size_t j) -> double& { return a[(i - 1) + N * (j - 1)]; };
  for (std::size_t k = 1; k <= N; ++k) {
    l[k - 1] = static_cast<std::int64_t>(k);
    m[k - 1] = static_cast<std::int64_t>(k);
    double biga = A(k, k);
    for (std::size_t j = k; j <= N; ++j) {
      for (std::size_t i = k; i <= N; ++i) {
        if (std::abs(biga) < std::abs(A(i, j))) {
          biga = A(i, j);
          l[k - 1] = static_cast<std::int64_t>(i);
          m[k - 1] = static_cast<std::int64_t>(j);
        }
      }
    }
    const auto lk = static_cast<std::size_t>(l[k - 1]);
    if (lk > k) {
      for (std::size_t c = 1; c <= N; ++c) {
        // Negating one of the swapped rows offsets the sign change of the determinant, so d is the
        // plain product of the pivots. Column swaps do the same: rows (0, 2) and (1, 0) become (2,
        // 0) and (0, -1), with product -2.
        const double hold = -A(k, c);
        A(k, c) = A(lk, c);
        A(lk, c) = hold;
      }
    }
    const auto mk = static_cast<std::size_t>(m[k - 1]);
    if (mk > k) {
      for (std::size_t r = 1; r <= N; ++r) {
        const double hold = -A(r, k);
        A(r, k) = A(r, mk);
        A(r, mk) = hold;
      }
    }
    // biga is the largest magnitude left, so zero means that the whole remaining part is zero and
    // the matrix is singular.
    if (biga == 0.0) {
      d = 0.0;
      return false;
    }
    // The order of the steps matters: column k is divided by the negative pivot first, the other
    // columns then use it with the undivided row k, and that row is divided last.
    for (std::size_t i = 1; i <= N; ++i)
      if (i != k) A(i, k) /= -biga;
    // Column by column: the same products as row by row, in memory order.
    for (std::size_t j = 1; j <= N; ++j) {
      if (j == k) continue;
      const double akj = A(k, j);
      double* col = &A(1, j);
      const double* colk = &A(1, k);
      for (std::size_t i = 0; i < N; ++i)
        if (i + 1 != k) col[i] = colk[i] * akj + col[i];
    }
    for (std::size_t j = 1; j <= N; ++j)
      if (j != k) A(k, j) /= biga;
    d *= biga;
    A(k, k) = 1.0 / biga;
  }
  // Undoes the interchanges in reverse order. Row swaps of the matrix become column swaps of its
  // inverse and the other way round, so l now acts on columns and m on rows. Step N had no choice
  // of pivot, and for N = 1 the loop does not run.
  for (std::size_t k = N - 1; k >= 1; --k) {
    const auto i = static_cast<std::size_t>(l[k - 1]);
    if (i > k) {
      for (std::size_t r = 1; r <= N; ++r) {
        const double hold = A(r, k);
        A(r, k) = -A(r, i);
        A(r, i) = hold;
      }
    }
    const auto j = static_cast<std::size_t>(m[k - 1]);
    if (j > k) {
      for (std::size_t c = 1; c <= N; ++c) {
        const double hold = A(k, c);
        A(k, c) = -A(j, c);
        A(j, c) = hold;
      }
    }
  }
  return true;
}

// Solves t w = l for the symmetric part of t by its eigenvectors, leaving out directions whose
// eigenvalue is negligible. A singular tensor therefore still gives a finite answer with no
// component along those directions.
void pseudo_solve3(const double t[9], const double l[3], double w[3]) {
  // Cyclic Jacobi rotations: a 3 x 3 symmetric tensor converges in a few sweeps.
  double a[3][3], v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = 0.5 * (t[i + 3 * j] + t[j + 3 * i]);
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
    if (off <= 1e-32 * diag || off == 0.0) break;
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        // The smaller root of the rotation equation, so |tt| <= 1 and the angle is at most 45
        // degrees. Two diagonal entries of 2 coupled by 1 give theta = 0, tt = 1 and c = s =
        // 0.707, and the entries become 1 and 3.
        const double tt = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(tt * tt + 1.0), s = tt * c;
        // Columns first, then rows, which gives the two-sided rotation that keeps a symmetric. v
        // takes the column step alone, so its column e ends as the eigenvector for a[e][e].
        for (int k = 0; k < 3; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  const double big = std::max({std::abs(a[0][0]), std::abs(a[1][1]), std::abs(a[2][2])});
  w[0] = w[1] = w[2] = 0.0;
  // The negated comparison also catches NaN; such input, like a zero tensor, leaves w at zero.
  if (!(big > 0.0) || !std::isfinite(big)) return;
  for (int e = 0; e < 3; ++e) {
    const double lam = a[e][e];
    // The cutoff is relative to the largest eigenvalue. For diagonal (4, 2, 0) and l = (8, 2, 5),
    // the third direction is skipped and w = (2, 1, 0).
    if (!(std::abs(lam) > 1e-10 * big)) continue;
    const double proj = (v[0][e] * l[0] + v[1][e] * l[1] + v[2][e] * l[2]) / lam;
    for (int k = 0; k < 3; ++k) w[k] += proj * v[k][e];
  }
}

}  // namespace zeb
