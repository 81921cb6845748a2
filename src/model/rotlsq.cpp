// Least-squares superposition of coordinate sets, orientation on principal axes, and NCS-copy superposition.
#include "model/rotlsq.hpp"

#include <cmath>
#include <string>

#include "interpreter/define.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/matrix.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/initia.hpp"

namespace zeb {
namespace {

using V3 = std::array<double, 3>;

V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Columns and rows count from 1 here, as in m3, while a V3 is indexed from 0.
V3 column(const Mat3& m, int k) { return {m3(m, 1, k), m3(m, 2, k), m3(m, 3, k)}; }
void set_column(Mat3& m, int k, const V3& v) {
  for (int i = 1; i <= 3; ++i) m3(m, i, k) = v[static_cast<std::size_t>(i - 1)];
}
// Goes through normal(), so a vector too short to normalise is reported and comes back as zero.
void normalise(V3& v) { normal(std::span<double>(v.data(), 3)); }

// The proper rotation that takes the unit vector b onto the unit vector a
// by the shortest turn (a half turn about a perpendicular axis when they
// are opposite).
Mat3 turn_onto(const V3& b, const V3& a) {
  // For unit vectors c is the cosine of the angle between them, and v points along the turning
  // axis with the sine as its length. Both inputs must therefore already have length 1.
  const V3 v = cross(b, a);
  const double c = dot(b, a);
  Mat3 u = mat3_identity();
  // Builds u = I + K + K*K / (1 + c), with K the cross-product matrix of v. Turning x onto y gives
  // v = (0, 0, 1) and c = 0, and the first column of u becomes (0, 1, 0). The test keeps the
  // divisor away from zero, which it reaches for opposite vectors.
  if (1.0 + c > 1e-12) {
    const Mat3 k = {0, v[2], -v[1], -v[2], 0, v[0], v[1], -v[0], 0};  // [v]x by columns
    Mat3 k2{};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
        double s = 0;
        for (int l = 1; l <= 3; ++l) s += m3(k, i, l) * m3(k, l, j);
        m3(k2, i, j) = s;
      }
    for (std::size_t e = 0; e < 9; ++e) u[e] += k[e] + k2[e] / (1.0 + c);
    return u;
  }
  // Opposite: any axis perpendicular to b.
  int least = 0;
  // The axis along which b is smallest is the one furthest from parallel to b, so the cross
  // product below cannot vanish: for a unit b its squared length is at least 2/3.
  for (int i = 1; i < 3; ++i)
    if (std::fabs(b[static_cast<std::size_t>(i)]) < std::fabs(b[static_cast<std::size_t>(least)])) least = i;
  V3 e{0, 0, 0};
  e[static_cast<std::size_t>(least)] = 1.0;
  V3 p = cross(b, e);
  const double len = std::sqrt(dot(p, p));
  for (double& x : p) x /= len;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      m3(u, i, j) = 2.0 * p[static_cast<std::size_t>(i - 1)] * p[static_cast<std::size_t>(j - 1)] - (i == j ? 1.0 : 0.0);
  return u;
}

std::string vec_f104(double a, double b, double c) { return ff::F(a, 10, 4) + ff::F(b, 10, 4) + ff::F(c, 10, 4); }

}  // namespace

void normal(std::span<double> v) {
  double s = 0;
  for (double x : v) s += x * x;
  // The limit applies to the squared length, so vectors no longer than 1e-6 are zeroed. The caller
  // gets no status and sees only the zero vector.
  if (s <= 1e-12) {
    wrout(" %NORMAL-ERR: TRYING TO NORMALIZE A ZERO VECTOR NORM=" + ff::E(s, 12, 4));
    wrout(" IT WILL BE ZEROED.");
    for (double& x : v) x = 0.0;
    return;
  }
  const double r = std::sqrt(s);
  for (double& x : v) x /= r;
}

void frotu(const Mat3& r, Mat3& u) {
  constexpr double FLOOR = 1e-6;
  // w = R R^T is symmetric. Its eigenvectors are the target-side axes a_k of R, and its
  // eigenvalues are the squares of the singular values.
  Mat3 w{};
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= 3; ++k) {
      double s = 0;
      for (int j = 1; j <= 3; ++j) s += m3(r, i, j) * m3(r, k, j);
      m3(w, i, k) = s;
    }
  // The trace of w is the sum of the squares of all elements of R. When it is this small, R fixes
  // no direction and the identity is returned.
  if (m3(w, 1, 1) + m3(w, 2, 2) + m3(w, 3, 3) < 3e-6) {
    u = mat3_identity();
    return;
  }
  Mat3 a{};
  std::array<double, 3> scr{};
  diagsq(3, 3, w, a, scr);
  double s[3];
  // fabs catches eigenvalues that rounding made slightly negative, and the floor keeps the
  // divisions in rt_a finite. The last value is the largest one.
  for (int k = 0; k < 3; ++k) s[k] = std::max(FLOOR, std::sqrt(std::fabs(scr[static_cast<std::size_t>(k)])));
  if (det3(r) < 0) s[0] = -s[0];
  // Maps the target-side axis a_k to its partner b_k on the moving side. k counts from 1 as in m3,
  // hence the k - 1 for s.
  auto rt_a = [&](int k) {  // R^T a_k / s_k
    V3 b{};
    for (int i = 1; i <= 3; ++i) {
      double t = 0;
      for (int j = 1; j <= 3; ++j) t += m3(r, j, i) * m3(a, j, k);
      b[static_cast<std::size_t>(i - 1)] = t / s[k - 1];
    }
    return b;
  };
  // The axis of the largest singular value suffers least from rounding, so b3 is fixed first and
  // the other two are fitted to it.
  V3 b3 = rt_a(3);
  normalise(b3);
  // All pairs on one line: only the line's direction is fixed, so the
  // moving line is turned onto the target line by the shortest rotation.
  // The second singular value is compared with the largest as well, since
  // the eigenvalues of R R^T carry rounding of the order of eps |R|^2.
  if (std::fabs(s[1]) <= FLOOR || std::fabs(s[1]) <= 1e-6 * std::fabs(s[2])) {
    u = turn_onto(b3, column(a, 3));
    return;
  }
  V3 b2 = rt_a(2);
  // Takes out the part of b2 along b3, which rounding can leave there. Without this step B would
  // not be orthogonal, and neither would U.
  const double p = dot(b2, b3);
  for (int i = 0; i < 3; ++i) b2[static_cast<std::size_t>(i)] -= p * b3[static_cast<std::size_t>(i)];
  normalise(b2);
  // The third axis of a proper B follows from the other two and the
  // handedness of A; for a planar set this is the completion b2 x b3, for
  // any other set the same vector as R^T a1 / s1 without its rounding.
  V3 b1 = cross(b2, b3);
  // B must have the same handedness as A: det U is the product of both determinants, so two values
  // of -1 still give a proper rotation with +1.
  if (det3(a) < 0)
    for (double& x : b1) x = -x;
  normalise(b1);
  Mat3 b{};
  set_column(b, 1, b1);
  set_column(b, 2, b2);
  set_column(b, 3, b3);
  // U = A B^T, the sum of a_k b_k^T, takes each moving axis b_k onto its target axis a_k.
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double t = 0;
      for (int k = 1; k <= 3; ++k) t += m3(a, i, k) * m3(b, j, k);
      m3(u, i, j) = t;
    }
  // Elements are stored by columns, so each run of three is one column; this removes the last
  // rounding from its length.
  for (int k = 0; k < 3; ++k) normal(std::span<double>(u.data() + 3 * k, 3));
  const double d = det3(u);
  // The check only warns; u is returned as it is.
  if (std::fabs(d - 1.0) > 1e-6) {
    wrout("");
    wrout(" ***** WARNING ***** FROM FROTU. ROTATION MATRIX IS NOT UNITARY.");
    wrout("  THE DETERMINANT IS" + ff::F(d, 14, 8));
    wrout("");
  }
}

void pkmass(const Vec1<double>& amass, const Vec1<double>& bmass, std::span<double> weights,
            std::span<const std::int64_t> pairs, std::int64_t npair, bool use_mass, bool use_extra,
            const Vec1<double>& extra) {
  std::int64_t mismatch = 0;
  for (std::int64_t k = 0; k < npair; ++k) {
    // Each pair takes two entries with atom numbers counted from 1: first the target atom, an
    // index into amass and extra, then the moving atom, an index into bmass.
    const std::int64_t i = pairs[static_cast<std::size_t>(2 * k)], j = pairs[static_cast<std::size_t>(2 * k + 1)];
    double w = 1.0;
    if (use_mass) {
      const double ma = amass(i), mb = bmass(j);
      if (ma == mb) {
        w = ma;
      } else {
        // Masses 12 and 3 give the weight sqrt(36) = 6. Mismatches are counted and reported in one
        // message after the loop.
        w = std::sqrt(ma * mb);
        ++mismatch;
      }
    }
    // extra is touched only when use_extra is set, so an empty array may be passed otherwise, as
    // orintc does.
    if (use_extra) w *= extra(i);
    weights[static_cast<std::size_t>(k)] = w;
  }
  if (mismatch > 0) {
    wrout("");
    wrout(" *** WARNING *** MASSES DONT MATCH FOR THIS HOMOLOGY FOR" + ff::I(mismatch, 5) +
          " ATOMS. RESULTS WILL USE GEOMETRIC MEAN.");
  }
}

double rotls1(const Vec1<double>& xa, const Vec1<double>& ya, const Vec1<double>& za, std::int64_t na,
              Vec1<double>& xb, Vec1<double>& yb, Vec1<double>& zb, std::int64_t nb, std::span<const std::int64_t> pairs,
              std::int64_t npair, std::span<const double> weights, bool print, bool transonly) {
  (void)na;
  auto target = [&](std::int64_t k) { return pairs[static_cast<std::size_t>(2 * k)]; };
  auto moving = [&](std::int64_t k) { return pairs[static_cast<std::size_t>(2 * k + 1)]; };
  // A pair counts only if both of its positions are known. The centres, the correlation matrix and
  // the r.m.s. all use this same test, so they run over the same pairs.
  auto used = [&](std::int64_t k) { return initia(target(k), xa, ya, za) && initia(moving(k), xb, yb, zb); };

  double wt = 0;
  V3 ca{0, 0, 0}, cb{0, 0, 0};
  std::int64_t nused = 0;
  for (std::int64_t k = 0; k < npair; ++k) {
    if (!used(k)) continue;
    const double w = weights[static_cast<std::size_t>(k)];
    const std::int64_t i = target(k), j = moving(k);
    wt += w;
    ca[0] += w * xa(i);
    ca[1] += w * ya(i);
    ca[2] += w * za(i);
    cb[0] += w * xb(j);
    cb[1] += w * yb(j);
    cb[2] += w * zb(j);
    ++nused;
  }
  // The division by wt below needs this exit. RMSD and RESULT are still declared, as 0, so they do
  // not keep the values of an earlier fit.
  if (nused == 0 || wt == 0.0) {
    // No centres are defined: the moving set stays as it is.
    wrout(" %ROTLS1-ERR: no atom pair with known positions and non-zero weight; coordinates not changed");
    declar_real("RMSD", 0.0);
    declar_real("RESULT", 0.0);
    return 0.0;
  }
  for (double& c : ca) c /= wt;
  for (double& c : cb) c /= wt;

  // All known moving atoms are shifted, not just the paired ones, because the whole set moves as
  // one body. Unknown positions are skipped to keep their marker value.
  for (std::int64_t j = 1; j <= nb; ++j) {
    if (!initia(j, xb, yb, zb)) continue;
    xb(j) -= cb[0];
    yb(j) -= cb[1];
    zb(j) -= cb[2];
  }
  V3 t{0, 0, 0};
  Mat3 rot = mat3_identity();
  if (transonly) {
    for (std::int64_t j = 1; j <= nb; ++j) {
      if (!initia(j, xb, yb, zb)) continue;
      xb(j) += ca[0];
      yb(j) += ca[1];
      zb(j) += ca[2];
    }
    // The net shift of the two loops: centres at x = 5 for the target and x = 2 for the moving set
    // give T = (3, 0, 0).
    for (int c = 0; c < 3; ++c) t[static_cast<std::size_t>(c)] = ca[static_cast<std::size_t>(c)] - cb[static_cast<std::size_t>(c)];
  } else {
    Mat3 r{};
    for (std::int64_t k = 0; k < npair; ++k) {
      if (!used(k)) continue;
      const double w = weights[static_cast<std::size_t>(k)];
      const std::int64_t i = target(k), j = moving(k);
      // The target set is const, so its centre is subtracted here pair by pair, while the moving
      // set was already centred above.
      const V3 pa{xa(i) - ca[0], ya(i) - ca[1], za(i) - ca[2]};
      const V3 pb{xb(j), yb(j), zb(j)};
      for (int ii = 0; ii < 3; ++ii)
        for (int jj = 0; jj < 3; ++jj)
          r[static_cast<std::size_t>(ii + 3 * jj)] += w * pa[static_cast<std::size_t>(ii)] * pb[static_cast<std::size_t>(jj)];
    }
    Mat3 u{};
    frotu(r, u);
    for (std::int64_t j = 1; j <= nb; ++j) {
      if (!initia(j, xb, yb, zb)) continue;
      // The old coordinates are copied first because each new one needs all three. Row 1 of u is
      // u[0], u[3], u[6], as storage goes by columns.
      const double px = xb(j), py = yb(j), pz = zb(j);
      xb(j) = u[0] * px + u[3] * py + u[6] * pz + ca[0];
      yb(j) = u[1] * px + u[4] * py + u[7] * pz + ca[1];
      zb(j) = u[2] * px + u[5] * py + u[8] * pz + ca[2];
    }
    // The atoms got r' = U (r - cb) + ca. Written as r' = U r + T for the report and the symbols,
    // this makes T = ca - U cb.
    for (int i = 0; i < 3; ++i)
      t[static_cast<std::size_t>(i)] = ca[static_cast<std::size_t>(i)] -
                                        (u[static_cast<std::size_t>(i)] * cb[0] + u[static_cast<std::size_t>(i + 3)] * cb[1] +
                                         u[static_cast<std::size_t>(i + 6)] * cb[2]);
    rot = u;
  }
  if (print) {
    if (transonly) {
      wrout("");
      wrout(" Fitted coordinate set r' related to original set r by r'=r + T");
      wrout(" This transformation is applied to all coordinates.");
      wrout(" Translation vector T = (" + vec_f104(t[0], t[1], t[2]) + ")");
      wrout("");
    } else if (timer().MESSAGE_LEVEL >= 5) {
      wrout("");
      wrout(" Fitted coordinate set r' related to original set r by r'=R*r  + T");
      wrout(" This transformation is applied to all coordinates.");
      wrout(" Translation vector T = (" + vec_f104(t[0], t[1], t[2]) + ")");
      matpri(rot);
    }
    // The symbols are declared at any message level; the level limits only the printed text of a
    // full fit.
    declar_real("X", t[0]);
    declar_real("Y", t[1]);
    declar_real("Z", t[2]);
    if (!transonly) matdcl(rot);
  }
  // Measured on the moved coordinates with the same weights as the fit. wt is still the sum over
  // exactly these pairs and is not zero here.
  double ss = 0;
  for (std::int64_t k = 0; k < npair; ++k) {
    if (!used(k)) continue;
    const std::int64_t i = target(k), j = moving(k);
    const double dx = xb(j) - xa(i), dy = yb(j) - ya(i), dz = zb(j) - za(i);
    ss += weights[static_cast<std::size_t>(k)] * (dx * dx + dy * dy + dz * dz);
  }
  const double rms = std::sqrt(ss / wt);
  if (print) wrout(" R.m.s. diff. between fitted set and comp. set for selected atoms =" + ff::F(rms, 10, 4));
  declar_real("RMSD", rms);
  declar_real("RESULT", rms);
  return rms;
}

void orintc(std::int64_t natom, Vec1<double>& x, Vec1<double>& y, Vec1<double>& z, const Vec1<double>& xcomp,
            const Vec1<double>& ycomp, const Vec1<double>& zcomp, const Vec1<double>& mass, bool use_mass, bool fit,
            std::span<std::int64_t> pairs, std::span<const std::int64_t> flags, bool transonly) {
  auto selected = [&](std::int64_t i) { return flags[static_cast<std::size_t>(i - 1)] == 1; };
  // FIT pairs each selected atom with itself in the comparison set and leaves the work to rotls1,
  // with the comparison set as target and the main set moving. Both masses of a pair come from the
  // same array.
  if (fit) {
    std::int64_t npair = 0;
    for (std::int64_t i = 1; i <= natom; ++i) {
      if (!selected(i)) continue;
      pairs[static_cast<std::size_t>(2 * npair)] = i;
      pairs[static_cast<std::size_t>(2 * npair + 1)] = i;
      ++npair;
    }
    HeapArray<double> w(npair);
    static const Vec1<double> no_extra;
    pkmass(mass, mass, w.span(), pairs, npair, use_mass, false, no_extra);
    rotls1(xcomp, ycomp, zcomp, natom, x, y, z, natom, pairs, npair, w.span(), true, transonly);
    return;
  }

  // From here on the set is oriented on its own axes and the comparison set is not used.
  auto weight = [&](std::int64_t i) { return use_mass ? mass(i) : 1.0; };
  double wsum = 0;
  V3 c{0, 0, 0};
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (!selected(i)) continue;
    const double w = weight(i);
    wsum += w;
    c[0] += w * x(i);
    c[1] += w * y(i);
    c[2] += w * z(i);
  }
  if (wsum == 0.0) {
    // No centre is defined: leave the coordinates as they are.
    wrout(" %ORINTC-ERR: the weights of the selected atoms sum to zero; coordinates not changed");
    return;
  }
  for (double& v : c) v /= wsum;
  // The centre comes from the selected atoms, but every known atom is shifted by it.
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (!initia(i, x, y, z)) continue;
    x(i) -= c[0];
    y(i) -= c[1];
    z(i) -= c[2];
  }
  // Translation alone ends with the centre of the selected atoms at the origin.
  if (transonly) return;

  // Second moments about the centre, which is now the origin. They are plain weighted sums, not
  // divided by wsum; that scales the eigenvalues but does not change the axes.
  double sxx = 0, sxy = 0, sxz = 0, syy = 0, syz = 0, szz = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (!selected(i)) continue;
    const double w = weight(i);
    sxx += w * x(i) * x(i);
    sxy += w * x(i) * y(i);
    sxz += w * x(i) * z(i);
    syy += w * y(i) * y(i);
    syz += w * y(i) * z(i);
    szz += w * z(i) * z(i);
  }
  auto f168 = [](double v) { return ff::F(v, 16, 8); };
  wrout(" MOMENTS");
  wrout(f168(szz) + f168(syz) + f168(sxz));
  wrout(std::string(16, ' ') + f168(syy) + f168(sxy));
  wrout(std::string(32, ' ') + f168(sxx));
  wrout("");

  // Rows and columns in the order z, y, x.
  const Mat3 amom = {szz, syz, sxz, syz, syy, sxy, sxz, sxy, sxx};
  Mat3 u{};
  std::array<double, 3> scr{};
  diagsq(3, 3, amom, u, scr);
  // Eigenvector components come in z, y, x order and are put back to x, y, z. Column 3, the one
  // frotu takes as the largest, becomes e1, so the widest spread of the atoms ends up along x and
  // the smallest along z. Two atoms apart along y, for instance, end up on the x axis.
  auto reversed = [&](int k) { return V3{m3(u, 3, k), m3(u, 2, k), m3(u, 1, k)}; };
  V3 e1 = reversed(3), e2 = reversed(2), e3 = reversed(1);
  // The sign of an eigenvector is arbitrary. Each axis is pointed to the positive side of its own
  // coordinate, which avoids needless half turns.
  if (e1[0] < 0)
    for (double& v : e1) v = -v;
  if (e2[1] < 0)
    for (double& v : e2) v = -v;
  if (e3[2] < 0)
    for (double& v : e3) v = -v;
  // Three axes with free signs can form a left-handed set, which would mirror the molecule.
  // Turning e3 round makes it right-handed and takes precedence over the sign chosen for e3 just
  // above.
  if (dot(cross(e1, e2), e3) < 0)
    for (double& v : e3) v = -v;
  const double d = dot(cross(e1, e2), e3);
  if (std::fabs(d - 1.0) > 1e-10) {
    wrout("");
    wrout(" ***** WARNING ***** FROM ORINTC. ROTATION MATRIX IS NOT UNITARY.");
    wrout(" DETERMINANT=" + ff::F(d, 14, 8));
    wrout("");
  }
  // The axes become the rows of rot, so rot times a position gives its components along e1, e2 and
  // e3.
  Mat3 rot{};
  for (int j = 1; j <= 3; ++j) {
    m3(rot, 1, j) = e1[static_cast<std::size_t>(j - 1)];
    m3(rot, 2, j) = e2[static_cast<std::size_t>(j - 1)];
    m3(rot, 3, j) = e3[static_cast<std::size_t>(j - 1)];
  }
  // The atoms get r' = R (r - c) in total, so relative to the original coordinates T = -R c.
  V3 t{};
  for (int i = 1; i <= 3; ++i)
    t[static_cast<std::size_t>(i - 1)] = -(m3(rot, i, 1) * c[0] + m3(rot, i, 2) * c[1] + m3(rot, i, 3) * c[2]);
  if (timer().MESSAGE_LEVEL >= 5) {
    wrout("");
    wrout(" Oriented coordinate set r' related to original set r by r'=R*r  + T");
    wrout(" Translation vector T = (" + vec_f104(t[0], t[1], t[2]) + ")");
    matpri(rot);
  }
  declar_real("X", t[0]);
  declar_real("Y", t[1]);
  declar_real("Z", t[2]);
  matdcl(rot);
  // The coordinates were already centred above, so only the rotation is applied; adding t here
  // would shift them twice.
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (!initia(i, x, y, z)) continue;
    const double px = x(i), py = y(i), pz = z(i);
    x(i) = rot[0] * px + rot[3] * py + rot[6] * pz;
    y(i) = rot[1] * px + rot[4] * py + rot[7] * pz;
    z(i) = rot[2] * px + rot[5] * py + rot[8] * pz;
  }
}

void rotate(std::span<const double> rx, std::span<const double> ry, std::span<const double> rz, std::int64_t n,
            std::span<double> mx, std::span<double> my, std::span<double> mz, Mat3& u, bool print, std::int64_t group,
            std::int64_t set) {
  // Unlike rotls1 this fit has no weights and no test for unknown positions: all n positions on
  // both sides must be known, and n must be at least 1 because the centroids divide by it.
  const auto N = static_cast<std::size_t>(n);
  V3 c1{0, 0, 0}, c2{0, 0, 0};
  for (std::size_t a = 0; a < N; ++a) {
    c1[0] += rx[a];
    c1[1] += ry[a];
    c1[2] += rz[a];
    c2[0] += mx[a];
    c2[1] += my[a];
    c2[2] += mz[a];
  }
  for (int k = 0; k < 3; ++k) {
    c1[static_cast<std::size_t>(k)] /= static_cast<double>(n);
    c2[static_cast<std::size_t>(k)] /= static_cast<double>(n);
  }
  Mat3 r{};
  for (std::size_t a = 0; a < N; ++a) {
    // Each moving atom is centred in place just before it enters r, so the loop after frotu can
    // rotate it directly about the origin.
    mx[a] -= c2[0];
    my[a] -= c2[1];
    mz[a] -= c2[2];
    const V3 pa{rx[a] - c1[0], ry[a] - c1[1], rz[a] - c1[2]};
    const V3 pb{mx[a], my[a], mz[a]};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        r[static_cast<std::size_t>(i + 3 * j)] += pa[static_cast<std::size_t>(i)] * pb[static_cast<std::size_t>(j)];
  }
  frotu(r, u);
  double ss = 0;
  for (std::size_t a = 0; a < N; ++a) {
    const double px = mx[a], py = my[a], pz = mz[a];
    mx[a] = u[0] * px + u[3] * py + u[6] * pz + c1[0];
    my[a] = u[1] * px + u[4] * py + u[7] * pz + c1[1];
    mz[a] = u[2] * px + u[5] * py + u[8] * pz + c1[2];
    const double dx = mx[a] - rx[a], dy = my[a] - ry[a], dz = mz[a] - rz[a];
    ss += dx * dx + dy * dy + dz * dz;
  }
  // Without print the results are the moved coordinates and u; no symbols are declared.
  if (!print) return;
  // tp belongs to the applied operator r' -> U r' + tp with tp = c1 - U c2. Solving for r' gives
  // the inverse operator, with rotation U^T and translation t = -U^T tp.
  V3 tp{}, t{};
  for (int i = 1; i <= 3; ++i)
    tp[static_cast<std::size_t>(i - 1)] =
        c1[static_cast<std::size_t>(i - 1)] - (m3(u, i, 1) * c2[0] + m3(u, i, 2) * c2[1] + m3(u, i, 3) * c2[2]);
  for (int i = 1; i <= 3; ++i)
    t[static_cast<std::size_t>(i - 1)] = -(m3(u, 1, i) * tp[0] + m3(u, 2, i) * tp[1] + m3(u, 3, i) * tp[2]);
  // The inverse of a rotation is its transpose.
  Mat3 irot{};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) m3(irot, i, j) = m3(u, j, i);
  if (timer().MESSAGE_LEVEL >= 5) {
    wrout("");
    wrout(" Reference set r is superimposed on equivalence set by: rnew=R*r + T");
    wrout(" Translation vector T = (" + vec_f104(t[0], t[1], t[2]) + ")");
    matpri(irot);
    wrout("");
    wrout(" Equivalence set r' is superimposed on reference set by: r'new=R'*r' + T'");
    wrout(" Translation vector T = (" + vec_f104(tp[0], tp[1], tp[2]) + ")");
    matpri(u);
  }
  const double rms = std::sqrt(ss / static_cast<double>(n));
  wrout(" R.m.s. diff. between molecule and reference for selected atoms =" + ff::F(rms, 10, 4));
  // ROT_ holds the operator from the reference to the copy, the inverse of the one applied here;
  // ROTINV_ holds the applied one, from the copy to the reference. Both share the same r.m.s.
  // value.
  opsdcl("ROT_" + std::to_string(group), irot, t[0], t[1], t[2], rms, set);
  opsdcl("ROTINV_" + std::to_string(group), u, tp[0], tp[1], tp[2], rms, set);
}

void opsdcl(std::string_view name, const Mat3& rot, double t1, double t2, double t3, double rmsd, std::int64_t k) {
  // With name ROT_1 and k = 2 the base is ROT_1_2. Element (1,3) of the matrix goes to
  // ROT_1_2_1_3, and t1 to ROT_1_2_1_4, as the fourth column of a 3 x 4 operator.
  const std::string base = std::string(name) + "_" + std::to_string(k);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) declar_real(base + "_" + std::to_string(i) + "_" + std::to_string(j), m3(rot, i, j));
  declar_real(base + "_1_4", t1);
  declar_real(base + "_2_4", t2);
  declar_real(base + "_3_4", t3);
  declar_real(base + "_RMSD", rmsd);
}

}  // namespace zeb
