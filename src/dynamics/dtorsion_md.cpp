// Torsion-angle dynamics: rigid-body properties, the recursive sweeps over the tree, temperature control, removal of overall motion and the Runge-Kutta-Nystroem integrator.
#include "dynamics/dtorsion_md.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dynamics/dynhelp.hpp"
#include "dynamics/dynio.hpp"
#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/matrix.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

using i64 = std::int64_t;

// ---- Orientation ----

void q2rot(double q0, double q1, double q2, double q3, double m[9]) {
  // Read by columns, m takes space coordinates to body coordinates, so mul(m, v) goes into the
  // body and tmul(m, v) comes back. For a turn of 90 degrees about z, q = (0.707, 0, 0, 0.707),
  // tmul sends x to +y and mul sends x to -y. q must have unit length, otherwise the matrix also
  // scales.
  m[0] = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
  m[1] = 2.0 * (q1 * q2 - q0 * q3);
  m[2] = 2.0 * (q1 * q3 + q0 * q2);
  m[3] = 2.0 * (q1 * q2 + q0 * q3);
  m[4] = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
  m[5] = 2.0 * (q2 * q3 - q0 * q1);
  m[6] = 2.0 * (q1 * q3 - q0 * q2);
  m[7] = 2.0 * (q2 * q3 + q0 * q1);
  m[8] = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
}

// The transpose of q2rot, so that mul with this matrix turns a vector forward by q. link uses it
// for the hinge rotation.
void tq2rot(double q0, double q1, double q2, double q3, double m[9]) {
  double t[9];
  q2rot(q0, q1, q2, q3, t);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i + 3 * j] = t[j + 3 * i];
}

// Forms A-transpose times B. With A the present and B the starting space-to-body matrix, the
// product carries a space vector from its old direction to the new one.
void rotmul1(const double a[9], const double b[9], double c[9]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      c[i + 3 * j] = a[0 + 3 * i] * b[0 + 3 * j] + a[1 + 3 * i] * b[1 + 3 * j] + a[2 + 3 * i] * b[2 + 3 * j];
}

// Forms the plain product A B. c must not be the same array as a or b, since elements are written
// while the inputs are still being read.
void rotmul2(const double a[9], const double b[9], double c[9]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      c[i + 3 * j] = a[i + 0] * b[0 + 3 * j] + a[i + 3] * b[1 + 3 * j] + a[i + 6] * b[2 + 3 * j];
}

// Forms B times A-transpose, with the factors in the opposite order to the arguments. link uses it
// to apply a space rotation to a starting orientation.
void rotmul3(const double a[9], const double b[9], double c[9]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      c[i + 3 * j] = b[i + 0] * a[j + 0] + b[i + 3] * a[j + 3] + b[i + 6] * a[j + 6];
}

// Time derivative of q, half the quaternion product of (0, w) and q, for a spin w in space axes. w
// is a six-vector with the linear part first, hence the offset 3. q = (1, 0, 0, 0) with a spin of
// 2 about z gives (0, 0, 0, 1).
void av2q(double q0, double q1, double q2, double q3, const double w[6], double qv[4]) {
  const double w1 = w[3], w2 = w[4], w3 = w[5];
  qv[0] = 0.5 * (-q1 * w1 - q2 * w2 - q3 * w3);
  qv[1] = 0.5 * (q0 * w1 + q3 * w2 - q2 * w3);
  qv[2] = 0.5 * (q0 * w2 - q3 * w1 + q1 * w3);
  qv[3] = 0.5 * (q0 * w3 + q2 * w1 - q1 * w2);
}

// Second derivative of q: av2q differentiated once more by the product rule. qv therefore has to
// be the result of av2q for the same q and w.
void aa2q(double q0, double q1, double q2, double q3, const double w[6], const double wd[6], const double qv[4],
          double qa[4]) {
  const double w1 = w[3], w2 = w[4], w3 = w[5];
  const double a1 = wd[3], a2 = wd[4], a3 = wd[5];
  const double p0 = qv[0], p1 = qv[1], p2 = qv[2], p3 = qv[3];
  qa[0] = 0.5 * (-q1 * a1 - q2 * a2 - q3 * a3 - p1 * w1 - p2 * w2 - p3 * w3);
  qa[1] = 0.5 * (q0 * a1 + q3 * a2 - q2 * a3 + p0 * w1 + p3 * w2 - p2 * w3);
  qa[2] = 0.5 * (q0 * a2 - q3 * a1 + q1 * a3 + p0 * w2 - p3 * w1 + p1 * w3);
  qa[3] = 0.5 * (q0 * a3 + q2 * a1 - q1 * a2 + p0 * w3 + p2 * w1 - p1 * w2);
}

// The inverse of av2q for a unit q: (1, 0, 0, 0) with derivative (0, 0, 0, 1) gives back a spin of
// 2 about z. A part of p along q cancels, so a rate that would only stretch q adds no spin.
void qv2av(const double q[4], const double p[4], double w[3]) {
  w[0] = 2.0 * (q[0] * p[1] - q[1] * p[0] - q[3] * p[2] + q[2] * p[3]);
  w[1] = 2.0 * (q[0] * p[2] - q[2] * p[0] - q[1] * p[3] + q[3] * p[1]);
  w[2] = 2.0 * (q[0] * p[3] - q[3] * p[0] - q[2] * p[1] + q[1] * p[2]);
}

bool rot2q(const double m[9], double q[4]) {
  // M(i, j) with 1-based i, j.
  auto M = [m](int i, int j) { return m[(i - 1) + 3 * (j - 1)]; };
  // c0 to c3 are the squares of the four components, taken from the diagonal. For a true rotation
  // they add up to 1, so at least one is 0.25 or more and the function fails only on a matrix that
  // is no rotation.
  const double c0 = (1.0 + M(1, 1) + M(2, 2) + M(3, 3)) / 4.0;
  const double c1 = (1.0 + M(1, 1) - M(2, 2) - M(3, 3)) / 4.0;
  const double c2 = (1.0 - M(1, 1) + M(2, 2) - M(3, 3)) / 4.0;
  const double c3 = (1.0 - M(1, 1) - M(2, 2) + M(3, 3)) / 4.0;
  double r[4];
  // The first component with a square above 1e-4 becomes the divisor for the others, which avoids
  // dividing by a value near zero. A half turn about x has diagonal (1, -1, -1), so c0 = 0 and c1
  // = 1, and the second branch gives (0, 1, 0, 0).
  if (c0 > 1e-4) {
    // Taking the positive root is a free choice, because q and -q describe the same rotation.
    r[0] = std::sqrt(c0);
    r[1] = (M(2, 3) - M(3, 2)) / (4.0 * r[0]);
    r[2] = (M(3, 1) - M(1, 3)) / (4.0 * r[0]);
    r[3] = (M(1, 2) - M(2, 1)) / (4.0 * r[0]);
  } else if (c1 > 1e-4) {
    r[1] = std::sqrt(c1);
    r[0] = (M(2, 3) - M(3, 2)) / (4.0 * r[1]);
    r[2] = (M(1, 2) + M(2, 1)) / (4.0 * r[1]);
    r[3] = (M(3, 1) + M(1, 3)) / (4.0 * r[1]);
  } else if (c2 > 1e-4) {
    r[2] = std::sqrt(c2);
    r[0] = (M(3, 1) - M(1, 3)) / (4.0 * r[2]);
    r[1] = (M(1, 2) + M(2, 1)) / (4.0 * r[2]);
    r[3] = (M(2, 3) + M(3, 2)) / (4.0 * r[2]);
  } else if (c3 > 1e-4) {
    r[3] = std::sqrt(c3);
    r[0] = (M(1, 2) - M(2, 1)) / (4.0 * r[3]);
    r[1] = (M(3, 1) + M(1, 3)) / (4.0 * r[3]);
    r[2] = (M(2, 3) + M(3, 2)) / (4.0 * r[3]);
  } else {
    // q is left untouched here, so callers must supply a quaternion of their own.
    return false;
  }
  const double s = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
  for (int k = 0; k < 4; ++k) q[k] = r[k] / s;
  return true;
}

namespace {

// ---- Small vector helpers ----

struct V3 {
  double x = 0, y = 0, z = 0;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double norm(V3 a) { return std::sqrt(dot(a, a)); }
// m v and m-transpose v for a 3 x 3 matrix by columns.
inline V3 mul(const double m[9], V3 v) {
  return {m[0] * v.x + m[3] * v.y + m[6] * v.z, m[1] * v.x + m[4] * v.y + m[7] * v.z,
          m[2] * v.x + m[5] * v.y + m[8] * v.z};
}
inline V3 tmul(const double m[9], V3 v) {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
          m[6] * v.x + m[7] * v.y + m[8] * v.z};
}
// Used to tell handedness: +1 for a rotation, -1 for a set of axes that contains a reflection.
inline double det3(const double m[9]) {
  return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[3] * (m[1] * m[8] - m[7] * m[2]) + m[6] * (m[1] * m[5] - m[4] * m[2]);
}

// 6 x 6 by columns: element (i, j), 0-based, at m[i + 6 j].
inline void mv6(const double* m, const double* v, double* out) {
  for (int i = 0; i < 6; ++i) {
    double s = 0.0;
    for (int j = 0; j < 6; ++j) s += m[i + 6 * j] * v[j];
    out[i] = s;
  }
}
inline void mtv6(const double* m, const double* v, double* out) {
  for (int j = 0; j < 6; ++j) {
    double s = 0.0;
    for (int i = 0; i < 6; ++i) s += m[i + 6 * j] * v[i];
    out[j] = s;
  }
}
inline double dot6(const double* a, const double* b) {
  double s = 0.0;
  for (int i = 0; i < 6; ++i) s += a[i] * b[i];
  return s;
}

// Raw views of the tree arrays and the atom records for one pass (the heap
// blocks and atom arrays do not move while it runs).
struct View {
  TorsionTree& tr;
  const i64 *grplist, *grpptr, *nam1;
  // Blocks per group: mbody, phi and pa hold 36 numbers; vbody, fbody, haxis, acor, za, alpha and
  // basea hold six with the linear part first. xrel, yrel, zrel and gamma run over atoms instead.
  double *xcm, *ycm, *zcm, *mbody, *vbody, *quat[4], *xrel, *yrel, *zrel;
  double *thetadot, *jax[3], *jpos[3], *gamma, *fbody, *phi, *haxis, *acor, *pa, *za, *alpha;
  double *qsave[4], *basea, *twrk1, *twrk2, *thetaddot, *twrk3, *twrk4, *twrk5;
  double *x, *y, *z, *vx, *vy, *vz;
  const double *dx, *dy, *dz, *mass, *fbeta;
  const i64* fixed;
  i64 natom;

  View()
      : tr(dtorsn()),
        grplist(tr.GRPLIST.data()),
        grpptr(tr.GRPPTR.data()),
        nam1(tr.NAM1.data()),
        xcm(tr.XCM.data()),
        ycm(tr.YCM.data()),
        zcm(tr.ZCM.data()),
        mbody(tr.MBODY.data()),
        vbody(tr.VBODY.data()),
        quat{tr.QUAT1.data(), tr.QUAT2.data(), tr.QUAT3.data(), tr.QUAT4.data()},
        xrel(tr.XREL.data()),
        yrel(tr.YREL.data()),
        zrel(tr.ZREL.data()),
        thetadot(tr.THETADOT.data()),
        jax{tr.JAXX.data(), tr.JAXY.data(), tr.JAXZ.data()},
        jpos{tr.JPOSX.data(), tr.JPOSY.data(), tr.JPOSZ.data()},
        gamma(tr.GAMMA.data()),
        fbody(tr.FBODY.data()),
        phi(tr.PHI.data()),
        haxis(tr.HAXIS.data()),
        acor(tr.ACOR.data()),
        pa(tr.PA.data()),
        za(tr.ZA.data()),
        alpha(tr.ALPHA.data()),
        qsave{tr.QSAVE1.data(), tr.QSAVE2.data(), tr.QSAVE3.data(), tr.QSAVE4.data()},
        basea(tr.BASEA.data()),
        twrk1(tr.TWRK1.data()),
        twrk2(tr.TWRK2.data()),
        thetaddot(tr.THETADDOT.data()),
        twrk3(tr.TWRK3.data()),
        twrk4(tr.TWRK4.data()),
        twrk5(tr.TWRK5.data()) {
    Mtf& m = mtf();
    Coord& c = coord();
    Deriv& d = deriv();
    natom = m.NATOM;
    // The arrays are grown before their addresses are taken below, since growing can move them.
    c.X.ensure(natom), c.Y.ensure(natom), c.Z.ensure(natom);
    for (Vec1<double>* a : {&d.DX, &d.DY, &d.DZ, &d.VX, &d.VY, &d.VZ}) a->ensure(natom, 0.0);
    cnstd().FBETA.ensure(natom, 0.0);
    x = c.X.data(), y = c.Y.data(), z = c.Z.data();
    vx = d.VX.data(), vy = d.VY.data(), vz = d.VZ.data();
    dx = d.DX.data(), dy = d.DY.data(), dz = d.DZ.data();
    mass = m.MASS.data();
    fixed = m.FIXED.data();
    fbeta = cnstd().FBETA.data();
  }

  // Atom a (1-based).
  V3 r(i64 a) const { return {x[a - 1], y[a - 1], z[a - 1]}; }
  V3 v(i64 a) const { return {vx[a - 1], vy[a - 1], vz[a - 1]}; }
  void set_r(i64 a, V3 p) { x[a - 1] = p.x, y[a - 1] = p.y, z[a - 1] = p.z; }
  void set_v(i64 a, V3 p) { vx[a - 1] = p.x, vy[a - 1] = p.y, vz[a - 1] = p.z; }
  // Coordinates in the body frame, relative to the body's centre. grprop sets them and the stages
  // only read them, which is what keeps the bodies rigid.
  V3 rel(i64 a) const { return {xrel[a - 1], yrel[a - 1], zrel[a - 1]}; }
  void set_rel(i64 a, V3 p) { xrel[a - 1] = p.x, yrel[a - 1] = p.y, zrel[a - 1] = p.z; }
  // Group g (1-based).
  V3 centre(i64 g) const { return {xcm[g - 1], ycm[g - 1], zcm[g - 1]}; }
  void set_centre(i64 g, V3 p) { xcm[g - 1] = p.x, ycm[g - 1] = p.y, zcm[g - 1] = p.z; }
  double* vb(i64 g) const { return vbody + 6 * (g - 1); }
  V3 lin(i64 g) const { return {vb(g)[0], vb(g)[1], vb(g)[2]}; }
  V3 ang(i64 g) const { return {vb(g)[3], vb(g)[4], vb(g)[5]}; }
  void set_vbody(i64 g, V3 v, V3 w) {
    double* p = vb(g);
    p[0] = v.x, p[1] = v.y, p[2] = v.z, p[3] = w.x, p[4] = w.y, p[5] = w.z;
  }
  void get_quat(i64 g, double q[4]) const {
    for (int k = 0; k < 4; ++k) q[k] = quat[k][g - 1];
  }
  void set_quat(i64 g, const double q[4]) {
    for (int k = 0; k < 4; ++k) quat[k][g - 1] = q[k];
  }
  V3 jaxv(i64 g) const { return {jax[0][g - 1], jax[1][g - 1], jax[2][g - 1]}; }
  V3 jposv(i64 g) const { return {jpos[0][g - 1], jpos[1][g - 1], jpos[2][g - 1]}; }
  // first and last bound a half-open range of 0-based positions in grplist; they are equal for a
  // group that owns no atoms.
  i64 first(i64 g) const { return grpptr[g - 1]; }
  i64 last(i64 g) const { return grpptr[g]; }
};

// One body of the tree, in the outward order of the sweeps.
struct BodyRef {
  i64 g = 0, p = 0;          // group and parent group (0 for a base)
  i64 e = 0, o = 0, f = 0;   // joint atom, the parent's joint atom, the second point
  double we = 1.0, wf = 1.0; // weights of e and f
  bool base = true;
  bool two_point = false;    // a one-atom body: e and f
};

// Bodies in outward order: each tree's base, then its chains link by link.
std::vector<BodyRef> tree_walk() {
  // The sweeps rely on a parent standing before its children here: outward passes read the
  // parent's results, and sweepin runs the list backwards.
  TorsionTree& tr = dtorsn();
  std::vector<BodyRef> w;
  w.reserve(static_cast<std::size_t>(std::max<i64>(tr.NGROUP, 0)));
  for (i64 t = 1; t <= tr.NTREE; ++t) {
    BodyRef b;
    b.g = tr.linkgrp(t, 1, 1);
    w.push_back(b);
    // Links start at 2 because link 1 of a chain is the body it grows from, which the walk has
    // already listed. For the first chain that is the base.
    for (i64 c = 1; c <= tr.nchain(t); ++c)
      for (i64 l = 2; l <= tr.chainlen(t, c); ++l) {
        BodyRef k;
        k.g = tr.linkgrp(t, c, l);
        k.p = tr.linkgrp(t, c, l - 1);
        k.e = tr.inatm(t, c, l);
        k.o = tr.outatm(t, c, l - 1);
        k.f = tr.inatm(t, c, l + 1);
        k.we = tr.coefin(t, c, l);
        k.wf = tr.coefout(t, c, l);
        k.base = false;
        // A group without atoms of its own is described by its two joint points alone.
        k.two_point = tr.NAM1[k.g - 1] < 1;
        w.push_back(k);
      }
  }
  return w;
}

// The weighted points of a body: fn(atom, weight).
template <class F>
void each_point(const View& v, const BodyRef& b, F&& fn) {
  // Such a body may own no atoms in grplist, so its mass comes from e and f with their weights.
  if (b.two_point) {
    fn(b.e, b.we);
    fn(b.f, b.wf);
    return;
  }
  for (i64 k = v.first(b.g); k < v.last(b.g); ++k) {
    const i64 a = v.grplist[k];
    // Only the joint atom of a link is weighted; the other atoms, and all atoms of a base, count
    // in full.
    fn(a, (!b.base && a == b.e) ? b.we : 1.0);
  }
}

// Inertia tensor about c by columns (symmetric).
struct Inertia {
  double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;  // xy etc. already negated
  // Adds one point mass at offset d from the reference point. A mass of 2 at (1, 0, 0) adds 0 to
  // xx and 2 to yy and zz.
  void add(double m, V3 d) {
    xx += m * (d.y * d.y + d.z * d.z);
    yy += m * (d.x * d.x + d.z * d.z);
    zz += m * (d.x * d.x + d.y * d.y);
    xy -= m * d.x * d.y;
    xz -= m * d.x * d.z;
    yz -= m * d.y * d.z;
  }
  V3 times(V3 w) const {
    return {xx * w.x + xy * w.y + xz * w.z, xy * w.x + yy * w.y + yz * w.z, xz * w.x + yz * w.y + zz * w.z};
  }
  // Writes only the rotational 3 x 3 block. The mass block that grprop stored stays valid, because
  // the mass does not change as the body moves.
  void into_mbody(double* mb) const {
    const double t[9] = {xx, xy, xz, xy, yy, yz, xz, yz, zz};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mb[(3 + i) + 6 * (3 + j)] = t[i + 3 * j];
  }
};

// Once-per-run warnings and the state that links one run to the next.
struct MdState {
  bool warned_scale = false, warned_hinge = false;
  // tormd3 clears this flag; while it is set, the stored atoms of the last run are not compared
  // with the present ones.
  bool prepared = false;     // a body was prepared since the last run
  bool failed = false;       // a body could not be prepared
  std::vector<double> last;  // x, y, z, vx, vy, vz of every atom as the last step left them
};
MdState& md() {
  static MdState s;
  return s;
}

std::string free_reals(const double* v, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "  " + ff::free_real(v[k]);
  return s;
}

}  // namespace

// ---- Bodies ----

void grprop(const TorsionBody& b) {
  View v;
  TorsionTree& tr = v.tr;
  MdState& st = md();
  // Tells the next tormd3 run that the tree was built from the current atoms.
  st.prepared = true;
  const i64 g = b.body;
  const bool two_point = !b.base && !b.own_atoms;
  // The second point of the body is positioned here only when grpset asks for it.
  const bool carries_f = two_point && b.grpset;

  // The weighted points of the body: its atoms (the joint atom weighted), or
  // e and f of a one-atom body, and for a base of two atoms the auxiliary point.
  struct Pt {
    i64 atom;  // 0 for the auxiliary point
    double m;
    V3 r;
  };
  std::vector<Pt> pts;
  if (two_point) {
    pts.push_back({b.e, v.mass[b.e - 1] * b.we, v.r(b.e)});
    pts.push_back({b.f, v.mass[b.f - 1] * b.wf, v.r(b.f)});
  } else {
    for (i64 k = v.first(g); k < v.last(g); ++k) {
      const i64 a = v.grplist[k];
      const double w = (!b.base && a == b.e) ? b.we : 1.0;
      pts.push_back({a, v.mass[a - 1] * w, v.r(a)});
    }
    // Two atoms on a line have no third direction, so a light point at right angles to the bond
    // fixes the axes. A bond along z of length 1.5 puts it at (0, 1, 0) from the first atom. The
    // floor 0.0001 prevents a division by zero for a bond along x.
    if (b.base && pts.size() == 2) {
      const V3 d = pts[1].r - pts[0].r;
      const double s = std::max(std::sqrt(d.y * d.y + d.z * d.z), 0.0001);
      pts.push_back({0, 0.01, pts[0].r + (1.0 / s) * V3{0.0, d.z, -d.y}});
    }
  }
  // A body placed from unknown positions would be nonsense: refuse it as the energy does.
  bool unknown = false;
  // The loop goes through all points before refusing, so that one run names every atom without a
  // position.
  for (const Pt& p : pts)
    if (p.atom != 0 && !initia(p.atom, coord().X, coord().Y, coord().Z)) {
      wrout(" %GRPROP-ERR: unknown coordinates for atom \"" + atom_label(p.atom) + "\"");
      unknown = true;
    }
  if (unknown) {
    // The flag outlasts wrndie when aborts are off and makes the next tormd3 call refuse to step.
    // The return comes before any array of the tree is changed.
    st.failed = true;
    wrndie(-5, "GRPROP", "Unknown coordinates");
    return;
  }
  double mass = 0.0;
  V3 sum;
  for (const Pt& p : pts) mass += p.m, sum = sum + p.m * p.r;
  if (mass < 0.01) {
    wrout("FATAL ERROR: MASS OF A BODY IS ZERO");
    st.failed = true;
    wrndie(-5, "GRPROP", "FATAL ERROR: MASS OF A BODY IS ZERO");
    return;
  }
  const V3 c = (1.0 / mass) * sum;

  // Principal axes: root ascending, vect by columns; rot = vect-transpose.
  double root[3] = {0, 0, 0}, vect[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (two_point) {
    // The first axis lies along the line from e to f, the only direction the two points define.
    const V3 a1 = (1.0 / norm(pts[1].r - pts[0].r)) * (pts[1].r - pts[0].r);
    V3 a2;
    a2.x = ggubfs(), a2.y = ggubfs(), a2.z = ggubfs();
    // Three ggubfs values, made perpendicular to the line, give the second axis. Which
    // perpendicular direction results does not matter, as the moments about the second and third
    // axes are equal.
    a2 = a2 - dot(a2, a1) * a1;
    a2 = (1.0 / norm(a2)) * a2;
    const V3 a3 = cross(a1, a2);
    const V3 ax[3] = {a1, a2, a3};
    for (int k = 0; k < 3; ++k) vect[3 * k] = ax[k].x, vect[3 * k + 1] = ax[k].y, vect[3 * k + 2] = ax[k].z;
    double moment = 0.0;
    for (const Pt& p : pts) moment += p.m * dot(p.r - c, p.r - c);
    // root[0] stays 0, for there is no moment about the line itself. Two points of mass 1 at
    // distance 2 have 1 + 1 = 2 about the other axes.
    root[1] = root[2] = moment;
  } else {
    Inertia in;
    for (const Pt& p : pts) in.add(p.m, p.r - c);
    // The packed triangle goes row by row: xx, then xy and yy, then xz, yz and zz.
    double ap[6] = {in.xx, in.xy, in.yy, in.xz, in.yz, in.zz};
    // Rounding noise in a symmetric body would otherwise steer the choice of axes.
    for (double& e : ap)
      if (std::abs(e) < 0.0001) e = 0.0;
    double scratch[24];
    i64 iscratch[3];
    i64 ierr = 0;
    giveis(3, 3, 3, ap, scratch, iscratch, root, vect, ierr);
    if (ierr != 0) {
      if (b.base) wrout(" %GRROP-ERR: diagonalization of A failed, IERR= " + ff::I(ierr, 3));
      else wrout(" %GRPROP-ERR: diagonalization failed, IERR= " + ff::free_int(ierr));
      wrndie(-5, "GRPROP", "Diagonalization failed.");
    }
    // With a vanishing first moment the points lie nearly on a line, so the first axis is rebuilt
    // from the other two, which makes the set right-handed.
    if (!b.base && root[0] < 0.0001) {
      const V3 e2{vect[3], vect[4], vect[5]}, e3{vect[6], vect[7], vect[8]};
      const V3 e1 = cross(e2, e3);
      vect[0] = e1.x, vect[1] = e1.y, vect[2] = e1.z;
    }
  }
  double rot[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) rot[i + 3 * j] = vect[j + 3 * i];
  // Eigenvectors are fixed only up to sign. Negating a 3 x 3 matrix turns a determinant of -1 into
  // +1, which rot2q needs.
  if (std::abs(det3(rot) - 1.0) > 0.01)
    for (double& e : rot) e = -e;

  // Body-frame coordinates, momentum and angular momentum about the centre.
  V3 p_lin, l_ang;
  if (two_point) {
    v.set_rel(b.e, mul(rot, pts[0].r - c));
    if (carries_f) v.set_rel(b.f, mul(rot, pts[1].r - c));
    for (const Pt& p : pts) l_ang = l_ang + p.m * cross(p.r - c, v.v(p.atom));
  } else {
    for (const Pt& p : pts) {
      // The auxiliary point has no atom behind it, and so no stored velocity or body coordinates.
      if (p.atom == 0) continue;
      v.set_rel(p.atom, mul(rot, p.r - c));
      const V3 vel = v.v(p.atom);
      // Only a base keeps its own linear momentum; a link takes its velocity from the parent and
      // the hinge.
      if (b.base) p_lin = p_lin + p.m * vel;
      l_ang = l_ang + p.m * cross(p.r - c, vel);
    }
  }

  // Spatial inertia: the mass block and rot-transpose diag(root) rot.
  double* mb = v.mbody + 36 * (g - 1);
  std::fill(mb, mb + 36, 0.0);
  // Positions 0, 7 and 14 are the diagonal of the upper-left block. The off-diagonal blocks stay
  // zero because the reference point is the centre of mass.
  mb[0] = mb[7] = mb[14] = mass;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += rot[k + 3 * i] * root[k] * rot[k + 3 * j];
      mb[(3 + i) + 6 * (3 + j)] = s;
    }
  // A base has 6 degrees of freedom, or 5 when a moment is below 0.01, and a link has 1: a full
  // base with 10 links gives 16. For a two-atom base the auxiliary point of mass 0.01 at distance
  // 1 leaves a moment just under 0.01, so it counts 5. The sum is accumulated over the calls.
  if (b.base) tr.NDOF += (root[0] < 0.01 || root[1] < 0.01 || root[2] < 0.01) ? 5 : 6;
  else tr.NDOF += 1;

  // Orientation quaternion and its check against rot.
  double q[4];
  // When the matrix cannot be converted, the stored quaternion is normalised and kept, or the
  // identity if it is all zero.
  if (!rot2q(rot, q)) {
    v.get_quat(g, q);
    const double s = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (s > 0.0) {
      for (double& e : q) e /= s;
    } else {
      q[0] = 1.0, q[1] = q[2] = q[3] = 0.0;
    }
    if (b.base) {
      wrout("%GRPROP-ERR: matrix ROT is not a rotation matrix");
      wrndie(-5, "GRPROP", "ROT is not a rotation matrix.");
    } else {
      wrout("ERROR: matrix is not a rotation matrix");
    }
  }
  // q is stored first and then converted back; a difference above 0.01 in an element means that
  // quaternion and axes disagree.
  v.set_quat(g, q);
  double rq[9];
  q2rot(q[0], q[1], q[2], q[3], rq);
  bool consistent = true;
  for (int k = 0; k < 9; ++k)
    if (std::abs(rq[k] - rot[k]) > 0.01) consistent = false;
  if (!consistent) {
    // Both matrices row by row, as the check reads them.
    double rr[9], ra[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rr[3 * i + j] = rot[i + 3 * j], ra[3 * i + j] = rq[i + 3 * j];
    if (b.base) {
      wrout(" %GRPOP-ERR: inconsistent QS ");
      wrout(" GROUP = " + ff::I(g, 5));
      wrout(" QBASE=" + ff::L(b.base, 2));
      wrout(" ROT=" + free_reals(rr, 9));
      wrout(" A=" + free_reals(ra, 9));
      wrndie(-5, "GRPROP", "Inconsistent QS.");
    } else {
      wrout(" %GRPROP-ERR: inconsistent qs " + free_reals(rr, 9) + free_reals(ra, 9));
    }
  }

  // The body's free angular velocity from its angular momentum.
  const V3 lb = mul(rq, l_ang);
  const V3 wbody{root[0] >= 0.01 ? lb.x / root[0] : 0.0, root[1] >= 0.01 ? lb.y / root[1] : 0.0,
                 root[2] >= 0.01 ? lb.z / root[2] : 0.0};
  const V3 w_free = tmul(rq, wbody);
  v.set_centre(g, c);

  V3 vel, w;
  if (b.base) {
    vel = (1.0 / mass) * p_lin;
    w = w_free;
  } else {
    // b.g is an atom here, the far end of the hinge bond, whereas the local g is the body number.
    const V3 re = v.r(b.e), rg = v.r(b.g);
    const V3 jx = re - rg, jp = re - c;
    v.jax[0][g - 1] = jx.x, v.jax[1][g - 1] = jx.y, v.jax[2][g - 1] = jx.z;
    v.jpos[0][g - 1] = jp.x, v.jpos[1][g - 1] = jp.y, v.jpos[2][g - 1] = jp.z;
    const V3 h = (1.0 / norm(jx)) * jx;
    // The parent's velocities must already be final, so bodies have to be prepared outward from
    // the base.
    const V3 wp = v.ang(b.parent), vp = v.lin(b.parent);
    // Only the part of the relative spin along the hinge is kept, as the joint allows no other
    // motion.
    const double td = dot(w_free - wp, h);
    v.thetadot[g - 1] = td;
    w = wp + td * h;
    // The parent's rigid motion at this centre, plus the centre's turn about the hinge, whose axis
    // passes through the joint atom re.
    vel = vp + cross(wp, c - v.centre(b.parent)) + td * cross(h, c - re);
  }
  v.set_vbody(g, vel, w);

  auto place = [&](i64 a) {
    const V3 r = c + tmul(rq, v.rel(a));
    v.set_r(a, r);
    // Replaces the atom's own velocity by the rigid-body one; motion that the joints do not permit
    // is dropped here.
    v.set_v(a, vel + cross(w, r - c));
  };
  for (i64 k = v.first(g); k < v.last(g); ++k) place(v.grplist[k]);
  if (carries_f) place(b.f);
}

// ---- Accelerations ----

namespace {

// The hinge of body b locks when its articulated moment about the axis is
// negligible beside the body's inertia (no finite acceleration exists).
bool hinge_locked(const double* p, const double* hx, double d) {
  // The first three elements of the hinge vector are the speed of the centre per unit hinge rate.
  // Their square times the mass is added to the trace of the rotational block to give a size to
  // compare with.
  const double lin2 = hx[0] * hx[0] + hx[1] * hx[1] + hx[2] * hx[2];
  const double scale = p[3 + 6 * 3] + p[4 + 6 * 4] + p[5 + 6 * 5] + p[0] * lin2;
  // Written as a negation so that a NaN moment also locks the hinge.
  return !(d > 1e-12 * scale);
}

void warn_locked_hinge(const BodyRef& b) {
  MdState& st = md();
  // One message per run: tormd3 clears the flag at its start.
  if (st.warned_hinge) return;
  st.warned_hinge = true;
  wrout(" TORMD3-warning: the hinge of body " + std::to_string(b.g) + " (atom \"" + atom_label(b.e) +
        "\") has no moment about its axis; its torsion acceleration is set to 0.");
}

void sweepout1(View& v, const std::vector<BodyRef>& walk) {
  for (const BodyRef& b : walk) {
    const i64 g = b.g;
    const V3 c = v.centre(g);
    Inertia in;
    V3 force, torque;
    each_point(v, b, [&](i64 a, double wt) {
      const double m = v.mass[a - 1] * wt;
      const V3 d = v.r(a) - c;
      in.add(m, d);
      const double gam = v.gamma[a - 1];
      // Force on the point: the negative gradient less the friction gamma v, shared out by the
      // point's weight. A negative gamma feeds energy in, which is how couple heats.
      const V3 f = -wt * V3{v.dx[a - 1] + gam * v.vx[a - 1], v.dy[a - 1] + gam * v.vy[a - 1],
                            v.dz[a - 1] + gam * v.vz[a - 1]};
      force = force + f;
      torque = torque + cross(d, f);
    });
    double* mb = v.mbody + 36 * (g - 1);
    in.into_mbody(mb);
    const V3 w = v.ang(g);
    torque = torque - cross(w, in.times(w));
    double* fb = v.fbody + 6 * (g - 1);
    fb[0] = force.x, fb[1] = force.y, fb[2] = force.z, fb[3] = torque.x, fb[4] = torque.y, fb[5] = torque.z;
    // A base has neither parent nor hinge, so PHI, HAXIS and ACOR are not set for it.
    if (b.base) continue;

    const i64 p = b.p;
    const V3 l = c - v.centre(p);
    double* ph = v.phi + 36 * (g - 1);
    std::fill(ph, ph + 36, 0.0);
    // PHI carries a parent's spatial motion over to the centre of this body. It is the identity
    // plus the block for the offset l.
    for (int i = 0; i < 6; ++i) ph[i + 6 * i] = 1.0;
    // Upper-right block -[l x].
    ph[0 + 6 * 4] = l.z, ph[0 + 6 * 5] = -l.y;
    ph[1 + 6 * 3] = -l.z, ph[1 + 6 * 5] = l.x;
    ph[2 + 6 * 3] = l.y, ph[2 + 6 * 4] = -l.x;

    const V3 re = v.r(b.e), jx = re - v.r(b.o);
    const V3 h = (1.0 / norm(jx)) * jx;
    const V3 d = re - c;
    // Velocity of the centre for a unit hinge rate. With the hinge along z and the centre 1 along
    // x from the joint, d = (-1, 0, 0) and d x h = (0, 1, 0).
    const V3 dh = cross(d, h);
    double* hx = v.haxis + 6 * (g - 1);
    hx[0] = dh.x, hx[1] = dh.y, hx[2] = dh.z, hx[3] = h.x, hx[4] = h.y, hx[5] = h.z;

    const V3 wk = w, wp = v.ang(p);
    const V3 dv = v.lin(g) - v.lin(p);
    const double td = v.thetadot[g - 1];
    const V3 wph = cross(wp, h);
    // The rate of change of d x h: d turns with this body and the axis h turns with the parent.
    const V3 b2 = cross(cross(wk, d), h) + cross(d, wph);
    // The acceleration left when neither the parent nor the hinge accelerates, the centrifugal and
    // Coriolis part.
    const V3 alin = cross(wp, dv) + td * b2, aang = td * wph;
    double* ac = v.acor + 6 * (g - 1);
    ac[0] = alin.x, ac[1] = alin.y, ac[2] = alin.z, ac[3] = aang.x, ac[4] = aang.y, ac[5] = aang.z;
  }
}

// P = MBODY(g) + PA(g), z = P ACOR(g) - FBODY(g) - ZA(g).
void articulated(const View& v, i64 g, double* P, double* zv) {
  const double* mb = v.mbody + 36 * (g - 1);
  const double* pa = v.pa + 36 * (g - 1);
  // PA and ZA hold what the children have passed up, so the result is complete only after all of
  // them were handled.
  for (int k = 0; k < 36; ++k) P[k] = mb[k] + pa[k];
  double pac[6];
  mv6(P, v.acor + 6 * (g - 1), pac);
  const double* fb = v.fbody + 6 * (g - 1);
  const double* za = v.za + 6 * (g - 1);
  for (int k = 0; k < 6; ++k) zv[k] = pac[k] - fb[k] - za[k];
}

// The offset l of a body from its parent, as sweepout1 put it into PHI.
inline V3 phi_offset(const double* ph) { return {ph[1 + 6 * 5], ph[2 + 6 * 3], ph[0 + 6 * 4]}; }

// PHI^T X PHI added to Y for a symmetric 6 x 6 X, PHI = [I, -[l x]; 0, I]:
// with X = [A, B; B^T, C] and E = B - A[l x], the sum is
// [A, E; E^T, C + [l x] E - B^T [l x]].
void add_shifted(const double* X, V3 l, double* Y) {
  auto x = [X](int i, int j) { return X[i + 6 * j]; };
  // AL = A [l x], column j of A times the cross-product matrix.
  double AL[9], BtL[9];
  for (int i = 0; i < 3; ++i) {
    const double a0 = x(i, 0), a1 = x(i, 1), a2 = x(i, 2);
    AL[i + 0] = l.z * a1 - l.y * a2;
    AL[i + 3] = -l.z * a0 + l.x * a2;
    AL[i + 6] = l.y * a0 - l.x * a1;
    const double b0 = x(3 + i, 0), b1 = x(3 + i, 1), b2 = x(3 + i, 2);  // row i of B^T
    BtL[i + 0] = l.z * b1 - l.y * b2;
    BtL[i + 3] = -l.z * b0 + l.x * b2;
    BtL[i + 6] = l.y * b0 - l.x * b1;
  }
  double E[9];
  // E is the coupling block after the shift; the remaining terms are built from it, so A and the
  // offset need no full 6 x 6 products.
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) E[i + 3 * j] = x(i, 3 + j) - AL[i + 3 * j];
  for (int j = 0; j < 3; ++j) {
    // Column j of [l x] E.
    const V3 e{E[0 + 3 * j], E[1 + 3 * j], E[2 + 3 * j]};
    const V3 le = cross(l, e);
    const double lev[3] = {le.x, le.y, le.z};
    for (int i = 0; i < 3; ++i) {
      Y[i + 6 * j] += x(i, j);
      Y[i + 6 * (3 + j)] += E[i + 3 * j];
      // The lower-left block receives E transposed, which keeps Y symmetric, as sweepout2 assumes
      // when it uses G for a product with P.
      Y[(3 + j) + 6 * i] += E[i + 3 * j];
      Y[(3 + i) + 6 * (3 + j)] += x(3 + i, 3 + j) + lev[i] - BtL[i + 3 * j];
    }
  }
}

// What sweepin leaves for sweepout2 per body of the walk: G = P HAXIS,
// D = HAXIS . G, z, and whether the hinge is locked.
struct HingeTerms {
  double G[6], z[6], D;
  // A locked hinge passes the body's whole inertia on to its parent, as if the two were one piece.
  bool locked;
};

void sweepin(View& v, const std::vector<BodyRef>& walk, std::vector<HingeTerms>& hinge) {
  const i64 ng = v.tr.NGROUP;
  // Children add to their parent's entries, so these must start from zero in every stage.
  std::fill(v.pa, v.pa + 36 * ng, 0.0);
  std::fill(v.za, v.za + 6 * ng, 0.0);
  hinge.resize(walk.size());
  // Runs inward from the last body to the first, so a body is reduced only after its children have
  // added their share.
  for (std::size_t k = walk.size(); k-- > 0;) {
    const BodyRef& b = walk[k];
    // sweepout2 solves the base directly; its entry in hinge is not filled and must not be read.
    if (b.base) continue;
    const i64 g = b.g;
    HingeTerms& ht = hinge[k];
    double P[36];
    articulated(v, g, P, ht.z);
    const double* hx = v.haxis + 6 * (g - 1);
    mv6(P, hx, ht.G);
    ht.D = dot6(hx, ht.G);
    ht.locked = hinge_locked(P, hx, ht.D);
    // X = P - G G^T / D (P itself for a locked hinge); rhs = G nu - z (-z when locked).
    double rhs[6];
    if (ht.locked) {
      for (int i = 0; i < 6; ++i) rhs[i] = -ht.z[i];
    } else {
      // D is positive here because the hinge is not locked, so both divisions are defined.
      const double nu = dot6(hx, ht.z) / ht.D, inv = 1.0 / ht.D;
      for (int j = 0; j < 6; ++j) {
        const double gj = ht.G[j] * inv;
        // Takes out the inertia along the hinge: the joint yields in that direction, and the
        // parent does not feel it.
        for (int i = 0; i < 6; ++i) P[i + 6 * j] -= ht.G[i] * gj;
      }
      for (int i = 0; i < 6; ++i) rhs[i] = ht.G[i] * nu - ht.z[i];
    }
    const V3 l = phi_offset(v.phi + 36 * (g - 1));
    // Moves the reduced inertia from this centre to the parent's and adds it there.
    add_shifted(P, l, v.pa + 36 * (b.p - 1));
    // PHI^T rhs = (f, tau + l x f).
    double* zap = v.za + 6 * (b.p - 1);
    const V3 f{rhs[0], rhs[1], rhs[2]}, lf = cross(l, f);
    zap[0] += rhs[0], zap[1] += rhs[1], zap[2] += rhs[2];
    zap[3] += rhs[3] + lf.x, zap[4] += rhs[4] + lf.y, zap[5] += rhs[5] + lf.z;
  }
}

void sweepout2(View& v, const std::vector<BodyRef>& walk, const std::vector<HingeTerms>& hinge) {
  for (std::size_t k = 0; k < walk.size(); ++k) {
    const BodyRef& b = walk[k];
    const i64 g = b.g;
    double* al = v.alpha + 6 * (g - 1);
    if (b.base) {
      double P[36];
      const double* mb = v.mbody + 36 * (g - 1);
      const double* pa = v.pa + 36 * (g - 1);
      // For the base PA now contains the whole tree, so a single 6 x 6 system yields its
      // acceleration.
      for (int i = 0; i < 36; ++i) P[i] = mb[i] + pa[i];
      double det = 0.0;
      i64 l[6], m[6];
      (void)minvv(std::span<double>(P, 36), 6, det, l, m);  // a zero pivot leaves det 0, tested next
      // A negative determinant is treated as zero too; the inertia of a real body is positive.
      if (det < 1e-10) {
        wrndie(-5, "SWEEPOUT2", "THERE IS A ZERO DETERMINANT");
        // Going on (ABORT=OFF): the base does not accelerate in this stage.
        std::fill(al, al + 6, 0.0);
        continue;
      }
      double rhs[6];
      const double* fb = v.fbody + 6 * (g - 1);
      const double* za = v.za + 6 * (g - 1);
      // No ACOR term appears, for a base has no parent whose motion could cause one.
      for (int i = 0; i < 6; ++i) rhs[i] = fb[i] + za[i];
      mv6(P, rhs, al);
      continue;
    }
    const HingeTerms& ht = hinge[k];
    const double* hx = v.haxis + 6 * (g - 1);
    // PHI alpha_p = (a + alpha x l, alpha).
    const double* ap = v.alpha + 6 * (b.p - 1);
    // alpha of the parent is already final, since the walk reaches it first. Its effect at this
    // centre adds the angular acceleration crossed with the offset l.
    const V3 l = phi_offset(v.phi + 36 * (g - 1));
    const V3 aw{ap[3], ap[4], ap[5]}, awl = cross(aw, l);
    const double pal[6] = {ap[0] + awl.x, ap[1] + awl.y, ap[2] + awl.z, ap[3], ap[4], ap[5]};
    double tdd = 0.0;
    if (ht.locked) {
      warn_locked_hinge(b);
    } else {
      // HAXIS . (P PHI alpha_p) = G . (PHI alpha_p), P being symmetric.
      tdd = -(dot6(hx, ht.z) + dot6(ht.G, pal)) / ht.D;
    }
    v.thetaddot[g - 1] = tdd;
    const double* ac = v.acor + 6 * (g - 1);
    // Total acceleration: the parent's carried over, the hinge's own, and the velocity-dependent
    // part from sweepout1.
    for (int i = 0; i < 6; ++i) al[i] = pal[i] + hx[i] * tdd + ac[i];
  }
}

void sweeps(View& v, const std::vector<BodyRef>& walk, std::vector<HingeTerms>& hinge) {
  // The order is fixed: sweepout1 fills forces, PHI, HAXIS and ACOR, sweepin turns them into PA,
  // ZA and the hinge terms, and sweepout2 needs all of these.
  sweepout1(v, walk);
  sweepin(v, walk, hinge);
  sweepout2(v, walk, hinge);
}

}  // namespace

void torsion_accelerations() {
  View v;
  const std::vector<BodyRef> walk = tree_walk();
  std::vector<HingeTerms> hinge;
  // The results stay in ALPHA and THETADDOT of the tree; the local hinge terms are discarded.
  sweeps(v, walk, hinge);
}

// ---- Temperature and overall motion ----

void tdynkin() {
  View v;
  double kin = 0.0;
  for (i64 i = 0; i < v.natom; ++i)
    if (v.fixed[i] == 0) kin += v.mass[i] * (v.vx[i] * v.vx[i] + v.vy[i] * v.vy[i] + v.vz[i] * v.vz[i]);
  kin *= 0.5;
  EnergyArray& e = dener().RENR;
  e[slot::TOTK] = kin;
  e[slot::TOTE] = e[slot::ENER] + kin;
  // Uses the count that grprop summed up, not three per atom, because the rigid bodies remove most
  // freedom of the atoms.
  const i64 ndof = v.tr.NDOF;
  e[slot::TEMP] = ndof > 0 ? 2.0 * kin / (static_cast<double>(ndof) * KBOLTZ) : 0.0;
  declar_real("TOTK", e[slot::TOTK]);
  declar_real("TOTE", e[slot::TOTE]);
  declar_real("TEMP", e[slot::TEMP]);
}

bool tscvel() {
  // Reads the stored temperature, so tdynkin must have run on the present velocities. False tells
  // the caller that nothing was scaled.
  const double temp = dener().RENR[slot::TEMP];
  if (temp <= 1e-10) return false;
  // TBATH 300 at a temperature of 1200 gives 0.5. RENR keeps its old values until tdynkin is
  // called again.
  const double s = std::sqrt(dener().TBATH / temp);
  View v;
  for (const BodyRef& b : tree_walk()) {
    double* p = v.vb(b.g);
    // Body velocities, hinge rates and atom velocities depend linearly on one another, so a single
    // factor for all of them keeps them consistent.
    for (int k = 0; k < 6; ++k) p[k] *= s;
    if (!b.base) v.thetadot[b.g - 1] *= s;
  }
  for (i64 i = 0; i < v.natom; ++i) v.vx[i] *= s, v.vy[i] *= s, v.vz[i] *= s;
  return true;
}

void rtstop() {
  View v;
  const Mtf& m = mtf();
  const Coord& co = coord();
  const Deriv& de = deriv();
  // Both prints the report and returns the values. The call at the end is made only for its
  // output.
  auto report = [&] {
    return cenmas(v.natom, co.X.span(v.natom), co.Y.span(v.natom), co.Z.span(v.natom), de.VX.span(v.natom),
                  de.VY.span(v.natom), de.VZ.span(v.natom), m.MASS.span(v.natom), m.FIXED.span(v.natom), true);
  };
  const CenterOfMass cm = report();
  const V3 c{cm.x, cm.y, cm.z}, u{cm.vx, cm.vy, cm.vz};
  Inertia in;
  for (i64 a = 1; a <= v.natom; ++a)
    if (v.fixed[a - 1] == 0) in.add(v.mass[a - 1], v.r(a) - c);
  double tcm[9] = {in.xx, in.xy, in.xz, in.xy, in.yy, in.yz, in.xz, in.yz, in.zz};
  const double lv[3] = {cm.ax, cm.ay, cm.az};
  double w3[3];
  // Fewer than three free atoms, or atoms on one line, leave the tensor
  // singular: the rotation about that line is then left alone.
  const double tr3 = in.xx + in.yy + in.zz;
  double inv[9];
  std::copy(tcm, tcm + 9, inv);
  double det = 0.0;
  i64 l3[3], m3[3];
  const bool ok = minvv(std::span<double>(inv, 9), 3, det, l3, m3);
  // The determinant goes with the cube of a moment, so comparing it with the cubed trace makes the
  // test independent of size. Moments 1, 1, 1 give 1 against 2.7e-9 and pass.
  if (ok && std::abs(det) > 1e-10 * tr3 * tr3 * tr3) {
    const V3 w = mul(inv, V3{lv[0], lv[1], lv[2]});
    w3[0] = w.x, w3[1] = w.y, w3[2] = w.z;
  } else {
    // Works from tcm, which is why the inversion was given a copy.
    pseudo_solve3(tcm, lv, w3);
  }
  const V3 w{w3[0], w3[1], w3[2]};
  TorsionTree& tr = v.tr;
  auto rebuild = [&](i64 a, i64 g) {
    v.set_v(a, v.lin(g) + cross(v.ang(g), v.r(a) - v.centre(g)));
  };
  auto correct = [&](i64 g) {
    const V3 ck = v.centre(g);
    // Each body loses the overall velocity at its own centre and the common spin. The hinge rates
    // need no change, because parent and child lose the same rotation.
    v.set_vbody(g, v.lin(g) - (u + cross(w, ck - c)), v.ang(g) - w);
    for (i64 k = v.first(g); k < v.last(g); ++k) rebuild(v.grplist[k], g);
  };
  for (i64 t = 1; t <= tr.NTREE; ++t) {
    correct(tr.linkgrp(t, 1, 1));
    for (i64 ch = 1; ch <= tr.nchain(t); ++ch) {
      const i64 len = tr.chainlen(t, ch);
      for (i64 l = 2; l <= len; ++l) correct(tr.linkgrp(t, ch, l));
      const i64 n = tr.linkgrp(t, ch, len);
      if (tr.natoms(n) == 1 && tr.coefout(t, ch, len) == 1.0) {
        const i64 leaf = tr.linkgrp(t, ch, len + 1);
        // The atom of the group after the last link moves with body n, so its velocity is rebuilt
        // from that body.
        rebuild(v.grplist[v.first(leaf)], n);
      }
    }
  }
  wrout(" ROTSTP: CM translation and rotation removed.");
  report();
}

// ---- The run ----

namespace {

void close_unit(i64 unit) {
  // Units of 0 or less stand for no file, and unit 6 stays open.
  if (unit <= 0 || unit == 6) return;
  bool err = false;
  vclose(unit, "KEEP", err);
}

std::vector<double> atom_state(const View& v) {
  std::vector<double> s(static_cast<std::size_t>(6 * v.natom));
  for (i64 i = 0; i < v.natom; ++i) {
    // Six numbers per atom, so atom 2 starts at index 6. check_stored_state reads the same layout.
    const auto k = static_cast<std::size_t>(6 * i);
    s[k] = v.x[i], s[k + 1] = v.y[i], s[k + 2] = v.z[i];
    s[k + 3] = v.vx[i], s[k + 4] = v.vy[i], s[k + 5] = v.vz[i];
  }
  return s;
}

// A run that continues on the stored tree needs the atoms as the last step left them.
void check_stored_state(View& v) {
  MdState& st = md();
  // Nothing to compare when the bodies were just built from the atoms, on the first run, or when
  // the number of atoms changed.
  if (st.prepared || static_cast<i64>(st.last.size()) != 6 * v.natom) return;
  bool differ = false;
  for (i64 i = 0; i < v.natom && !differ; ++i) {
    if (v.fixed[i] != 0) continue;
    const auto k = static_cast<std::size_t>(6 * i);
    // An exact comparison is meant: the stored numbers are plain copies, so a difference shows
    // that something else wrote to the atoms.
    differ = st.last[k] != v.x[i] || st.last[k + 1] != v.y[i] || st.last[k + 2] != v.z[i] ||
             st.last[k + 3] != v.vx[i] || st.last[k + 4] != v.vy[i] || st.last[k + 5] != v.vz[i];
  }
  if (!differ) return;
  wrout(" TORMD3-warning: coordinates or velocities changed since the last torsion angle dynamics step;");
  wrout("                 the run continues from that step (REASsign=TRUE starts from the current ones).");
  for (i64 i = 0; i < v.natom; ++i) {
    if (v.fixed[i] != 0) continue;
    const auto k = static_cast<std::size_t>(6 * i);
    // The centres, orientations and hinge rates in the tree still belong to the last step, so the
    // atoms are put back to match them.
    v.x[i] = st.last[k], v.y[i] = st.last[k + 1], v.z[i] = st.last[k + 2];
    v.vx[i] = st.last[k + 3], v.vy[i] = st.last[k + 4], v.vz[i] = st.last[k + 5];
  }
}

// One stage of a step: accelerations, then the tree moved by the stage's weights.
struct Integrator {
  View& v;
  TorsionRun& run;
  const std::vector<BodyRef>& walk;
  double h = 0.0;
  std::vector<HingeTerms> hinge{};

  void couple() {
    const double temp = dener().RENR[slot::TEMP];
    // Below the floor the ratio would overflow; gamma then keeps the values of the stage before.
    if (!run.tcoupl || temp <= 1e-10) return;
    // Positive above the bath temperature, which brakes, and negative below it, which pushes.
    // TBATH 300 at 600 gives 0.5 TIMFAC, and at 150 it gives -TIMFAC.
    const double f = TIMFAC * (1.0 - dener().TBATH / temp);
    for (i64 i = 0; i < v.natom; ++i) v.gamma[i] = f * v.fbeta[i] * v.mass[i];
  }

  // Position and velocity of one coordinate after stage s from its start
  // values and the stage sums (sum1 = K1+K2+K3, sum2 = K1+2K2+2K3+K4).
  void advance(int s, double xs, double vs, double k, double sum1, double sum2, double& x, double& vel) const {
    switch (s) {
      // k is h times the acceleration. Stage 1 goes to the middle of the step, stage 3 to its end,
      // and the default case combines the sums. Starting at rest with acceleration 2 and h = 1,
      // each k is 2, sum1 is 6 and sum2 is 12, so x moves by 1 and vel becomes 2, both exact.
      case 1: x = xs + h * (0.5 * vs + k / 8.0), vel = vs + 0.5 * k; break;
      case 2: vel = vs + 0.5 * k; break;
      case 3: x = xs + h * (vs + 0.5 * k), vel = vs + k; break;
      default: x = xs + h * (vs + sum1 / 6.0), vel = vs + sum2 / 6.0; break;
    }
  }

  void stage(int s) {
    // Takes the temperature left by the last tdynkin, so the caller runs that after each stage.
    couple();
    sweeps(v, walk, hinge);
    TorsionTree& tr = v.tr;
    // Stage 2 changes velocities alone. The positions and their gradient stay valid, and no new
    // energy is needed before stage 3.
    const bool moves = s != 2;
    for (i64 t = 1; t <= tr.NTREE; ++t) {
      double A[9], AO[9], DA[9];
      base_body(s, t, A, AO, DA);
      for (i64 c = 1; c <= tr.nchain(t); ++c) {
        // The matrices now describe the end of the previous chain, so they are rebuilt for the
        // body from which this chain grows. That body was already moved in this stage.
        if (c > 1) {
          const i64 r = tr.linkgrp(t, c, 1);
          q2rot(v.qsave[0][r - 1], v.qsave[1][r - 1], v.qsave[2][r - 1], v.qsave[3][r - 1], AO);
          q2rot(v.quat[0][r - 1], v.quat[1][r - 1], v.quat[2][r - 1], v.quat[3][r - 1], A);
          rotmul1(A, AO, DA);
        }
        const i64 len = tr.chainlen(t, c);
        for (i64 l = 2; l <= len; ++l) link(s, t, c, l, A, AO, DA);
        const i64 e = tr.linkgrp(t, c, len);
        if (v.nam1[e - 1] == 0 && tr.coefout(t, c, len) == 1.0) {
          const i64 f = v.grplist[v.first(tr.linkgrp(t, c, len + 1))];
          const V3 ce = v.centre(e);
          // The atom after the last link has full weight in that link's body and is carried by it.
          if (moves) v.set_r(f, ce + tmul(A, v.rel(f)));
          v.set_v(f, v.lin(e) + cross(v.ang(e), v.r(f) - ce));
        }
      }
    }
  }

  void base_body(int s, i64 t, double* A, double* AO, double* DA) {
    TorsionTree& tr = v.tr;
    const i64 b = tr.linkgrp(t, 1, 1);
    const auto ti = static_cast<std::size_t>(t - 1);
    // Seven coordinates per tree: three for the centre and four for the quaternion.
    double* sp = run.sumpos.data() + 7 * ti;
    double* sv = run.sumvel.data() + 7 * ti;
    double* vb = v.vb(b);
    double* ba = v.basea + 6 * (b - 1);
    // Stage 1 records the start of the step. The later stages restart from it and do not build on
    // one another's positions.
    if (s == 1) {
      run.xcmsav[ti] = v.xcm[b - 1], run.ycmsav[ti] = v.ycm[b - 1], run.zcmsav[ti] = v.zcm[b - 1];
      for (int k = 0; k < 4; ++k) v.qsave[k][b - 1] = v.quat[k][b - 1];
      std::copy(vb, vb + 6, ba);
      std::fill(sp, sp + 7, 0.0);
      std::fill(sv, sv + 7, 0.0);
    }
    double q[4], qs[4], qvel[4], qacc[4];
    v.get_quat(b, q);
    for (int k = 0; k < 4; ++k) qs[k] = v.qsave[k][b - 1];
    av2q(q[0], q[1], q[2], q[3], vb, qvel);
    aa2q(q[0], q[1], q[2], q[3], vb, v.alpha + 6 * (b - 1), qvel, qacc);
    double K[7];
    for (int k = 0; k < 3; ++k) K[k] = h * v.alpha[6 * (b - 1) + k];
    for (int k = 0; k < 4; ++k) K[3 + k] = h * qacc[k];
    // The Runge-Kutta weights 1, 2, 2, 1 for the velocity; the position sum takes the first three
    // stages with weight 1.
    const double wv = (s == 1 || s == 4) ? 1.0 : 2.0;
    for (int k = 0; k < 7; ++k) {
      if (s <= 3) sp[k] += K[k];
      sv[k] += wv * K[k];
    }
    // qvel is reused: it served the acceleration at the stage's state and must now be the
    // quaternion rate at the start of the step. In stage 1 the two are the same.
    if (s >= 2) av2q(qs[0], qs[1], qs[2], qs[3], ba, qvel);
    const double xs[7] = {run.xcmsav[ti], run.ycmsav[ti], run.zcmsav[ti], qs[0], qs[1], qs[2], qs[3]};
    const double vs[7] = {ba[0], ba[1], ba[2], qvel[0], qvel[1], qvel[2], qvel[3]};
    // x starts from the present values because advance leaves it alone in stage 2.
    double x[7] = {v.xcm[b - 1], v.ycm[b - 1], v.zcm[b - 1], q[0], q[1], q[2], q[3]}, vel[7];
    for (int k = 0; k < 7; ++k) advance(s, xs[k], vs[k], K[k], sp[k], sv[k], x[k], vel[k]);
    if (s != 2) {
      // The weighted sums take the quaternion off unit length, and without this division q2rot
      // would stretch the body.
      const double n = std::sqrt(x[3] * x[3] + x[4] * x[4] + x[5] * x[5] + x[6] * x[6]);
      for (int k = 0; k < 4; ++k) q[k] = x[3 + k] / n;
      v.set_quat(b, q);
      v.set_centre(b, {x[0], x[1], x[2]});
    }
    double wq[3];
    // Converts the quaternion rate back to a spin, using the orientation just stored.
    qv2av(q, vel + 3, wq);
    const V3 c = v.centre(b), lin{vel[0], vel[1], vel[2]}, w{wq[0], wq[1], wq[2]};
    v.set_vbody(b, lin, w);
    q2rot(q[0], q[1], q[2], q[3], A);
    for (i64 k = v.first(b); k < v.last(b); ++k) {
      const i64 a = v.grplist[k];
      if (s != 2) v.set_r(a, c + tmul(A, v.rel(a)));
      v.set_v(a, lin + cross(w, v.r(a) - c));
    }
    // The first chain continues from here with the present orientation A, the starting one AO and
    // the turn DA between them.
    q2rot(qs[0], qs[1], qs[2], qs[3], AO);
    rotmul1(A, AO, DA);
  }

  void link(int s, i64 t, i64 c, i64 l, double* A, double* AO, double* DA) {
    TorsionTree& tr = v.tr;
    const i64 m = tr.linkgrp(t, c, l), p = tr.linkgrp(t, c, l - 1), o = tr.outatm(t, c, l - 1);
    const auto mi = static_cast<std::size_t>(m - 1);
    if (s == 1) {
      for (int k = 0; k < 4; ++k) v.qsave[k][mi] = v.quat[k][mi];
      // twrk5 is the hinge angle and twrk4 its value at the start of the step. Only their
      // difference is used to turn the body.
      v.twrk4[mi] = v.twrk5[mi];
      v.twrk3[mi] = v.thetadot[mi];
      std::copy(v.vb(m), v.vb(m) + 6, v.basea + 6 * mi);
    }
    const double K = h * v.thetaddot[mi];
    switch (s) {
      // twrk1 gathers K1 + K2 + K3 and twrk2 gathers K1 + 2 K2 + 2 K3 + K4. Stage 1 assigns, which
      // clears the sums of the previous step.
      case 1: v.twrk1[mi] = K, v.twrk2[mi] = K; break;
      case 2:
      case 3: v.twrk1[mi] += K, v.twrk2[mi] += 2.0 * K; break;
      default: v.twrk2[mi] += K; break;
    }
    advance(s, v.twrk4[mi], v.twrk3[mi], K, v.twrk1[mi], v.twrk2[mi], v.twrk5[mi], v.thetadot[mi]);

    // The hinge turned by d since the start of the step, then everything by the parent's DA.
    const double d = v.twrk5[mi] - v.twrk4[mi];
    // Hinge and joint vectors as they were at the start of the step; they are replaced only in
    // stage 4.
    const V3 jx = v.jaxv(m), jp = v.jposv(m);
    const double ljx = norm(jx), ljp = norm(jp);
    const V3 u = (1.0 / ljx) * jx;
    double hq[4] = {std::cos(0.5 * d), std::sin(0.5 * d) * u.x, std::sin(0.5 * d) * u.y, std::sin(0.5 * d) * u.z};
    const double hn = std::sqrt(hq[0] * hq[0] + hq[1] * hq[1] + hq[2] * hq[2] + hq[3] * hq[3]);
    for (double& e : hq) e /= hn;
    tq2rot(hq[0], hq[1], hq[2], hq[3], AO);
    // The joint vector belongs to this body, so it turns about the hinge first and then with the
    // parent. The hinge bond turns with the parent alone.
    V3 jn = mul(DA, mul(AO, jp));
    V3 un = mul(DA, jx);
    const double ljn = norm(jn), lun = norm(un);
    // Restoring the lengths stops rounding errors from building up over many steps. The test
    // covers a joint atom that lies on the centre, where the length is 0.
    if (ljn > 0.0) jn = (ljp / ljn) * jn;
    un = (ljx / lun) * un;
    const bool moves = s != 2;
    // From the parent's joint atom, already moved in this stage, along the hinge bond to this
    // body's joint atom, then back to the centre.
    if (moves) v.set_centre(m, v.r(o) + un - jn);
    if (s == 4) {
      v.jax[0][mi] = un.x, v.jax[1][mi] = un.y, v.jax[2][mi] = un.z;
      v.jpos[0][mi] = jn.x, v.jpos[1][mi] = jn.y, v.jpos[2][mi] = jn.z;
    }
    double T[9];
    // Adds the hinge turn to the parent's, and the next link takes the result as its parent's DA.
    // The detour through T is needed because the product cannot be written over its own input.
    rotmul2(DA, AO, T);
    std::copy(T, T + 9, DA);
    const V3 cm = v.centre(m);
    if (moves) {
      q2rot(v.qsave[0][mi], v.qsave[1][mi], v.qsave[2][mi], v.qsave[3][mi], AO);
      // The new orientation is the starting one combined with the total turn, not an update of the
      // last stage, so stage errors do not pile up.
      rotmul3(DA, AO, A);
      double q[4];
      if (!rot2q(A, q)) {
        wrout("ERROR: matrix is not a rotation matrix");
        v.get_quat(m, q);
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (double& e : q) e /= n;
      }
      v.set_quat(m, q);
      for (i64 k = v.first(m); k < v.last(m); ++k) {
        const i64 a = v.grplist[k];
        v.set_r(a, cm + tmul(A, v.rel(a)));
      }
    }
    const double td = v.thetadot[mi];
    const V3 wp = v.ang(p), vp = v.lin(p);
    const V3 w = wp + (td / lun) * un;
    // Same rule as in grprop: the parent's rigid motion at this centre plus the turn about the
    // hinge. It needs the parent's velocity of this very stage, hence the outward order.
    const V3 vel = vp + cross(wp, cm - v.centre(p)) + (td / lun) * cross(jn, un);
    v.set_vbody(m, vel, w);
    for (i64 k = v.first(m); k < v.last(m); ++k) {
      const i64 a = v.grplist[k];
      v.set_v(a, vel + cross(w, v.r(a) - cm));
    }
  }
};

void step_line(i64 n, double h) {
  wrout(" --------------- step=" + ff::I(n, 9) + " at " + ff::F(static_cast<double>(n) * h * TIMFAC, 12, 5) +
        " ps -----------------------------");
}

void print_cenmas_now(const View& v) {
  const Mtf& m = mtf();
  const Coord& co = coord();
  const Deriv& de = deriv();
  cenmas(v.natom, co.X.span(v.natom), co.Y.span(v.natom), co.Z.span(v.natom), de.VX.span(v.natom),
         de.VY.span(v.natom), de.VZ.span(v.natom), m.MASS.span(v.natom), m.FIXED.span(v.natom), true);
}

}  // namespace

void tormd3(TorsionRun& run, const StepObserver& observer) {
  MdState& st = md();
  st.warned_scale = st.warned_hinge = false;
  TorsionTree& tr = dtorsn();
  // Refuses once, then resets the flags. REASSIGN makes the tree be prepared afresh before another
  // attempt.
  if (st.failed) {
    wrout(" TORMD3: a body could not be prepared; no step is made.");
    st.failed = false;
    st.prepared = false;
    tr.REASSIGN = true;  // the next statement prepares the bodies again
    close_unit(run.unit);
    return;
  }
  View v;
  // Has to come before prepared is cleared, since it reads that flag to see whether the atoms are
  // the source of the tree.
  check_stored_state(v);
  st.prepared = false;
  std::fill(v.gamma, v.gamma + v.natom, 0.0);
  // Hinge angles count from zero in each run, which is enough because only changes within a step
  // are used.
  std::fill(v.twrk5, v.twrk5 + std::max<i64>(tr.NGROUP, 0), 0.0);
  const double h = run.timestep / TIMFAC;
  if (run.tcoupl) {
    bool any = false;
    for (i64 i = 0; i < v.natom && !any; ++i) any = v.fixed[i] == 0 && v.fbeta[i] != 0.0;
    if (!any) wrout(" TORMD3-warning: every free atom has FBETA 0; the temperature coupling has no effect.");
  }
  auto rescale = [&] {
    // tscvel has done the work when it returns true; otherwise the warning appears once per run.
    if (tscvel() || st.warned_scale) return;
    st.warned_scale = true;
    wrout(" TORMD3-warning: the temperature is 0; velocities are not rescaled.");
  };
  if (run.cmremove) rtstop();
  const std::vector<BodyRef> walk = tree_walk();
  Integrator in{v, run, walk, h};
  const TrajOutput out{run.unit, run.ascii, run.form, run.scale, run.offset, h, run.nsavc};
  const bool talk = timer().MESSAGE_LEVEL >= 10;
  const AtomArrays atoms{{v.x, static_cast<std::size_t>(v.natom)},  {v.y, static_cast<std::size_t>(v.natom)},
                         {v.z, static_cast<std::size_t>(v.natom)},  {v.vx, static_cast<std::size_t>(v.natom)},
                         {v.vy, static_cast<std::size_t>(v.natom)}, {v.vz, static_cast<std::size_t>(v.natom)}};
  std::vector<i64> free;
  for (i64 i = 1; i <= v.natom; ++i)
    if (v.fixed[i - 1] == 0) free.push_back(i);
  StepStart start;
  double reached = dener().RENR[slot::TEMP];
  // The state after a stage is sound (and, after an energy, so is the energy).
  auto sound = [&](bool with_energy) {
    const double t = dener().RENR[slot::TEMP];
    // The temperature is tested as well because a velocity that is not finite shows up there.
    // reached keeps the last sound value for the report.
    if (!sound_atoms(atoms, free) || (with_energy && !std::isfinite(dener().RENR[slot::ENER])) || !std::isfinite(t))
      return false;
    reached = t;
    return true;
  };
  double e_start = 0.0, t_start = 0.0;
  i64 last = 0;  // the last step made
  for (i64 n = 1; n <= run.nstep; ++n) {
    // Taken before rtstop, so a restore also undoes the removal of overall motion.
    start.save(atoms, free);
    if (talk) print_cenmas_now(v);
    if (run.cmperiodic > 0 && n % run.cmperiodic == 0) rtstop();
    // Each stage that moves the atoms is checked before the energy looks at them.
    const auto blew_up = [&] {
      start.restore(atoms, free);
      energy();
      tdynkin();
      report_blowup("TORMD3", n, reached);
      // The bodies' own state went with the step: the next run starts from the atoms.
      tr.REASSIGN = true;
      close_unit(run.unit);
      st.last = atom_state(v);
    };
    // Gives stage 1 the gradient at the start of the step and couple its temperature.
    energy();
    tdynkin();
    if (!sound(true)) return blew_up();
    if (n == 1) {
      if (run.vscale) {
        rescale();
        tdynkin();
      }
      wrout(" TORMD3: number of degrees of freedom=" + ff::I(tr.NDOF, 8));
      wrout(" -------------------------- Initial Conditions " + std::string(33, '-'));
      printd(dener().RENR);
      // Taken after the first rescaling, so the check for a runaway at the end does not count that
      // change of energy.
      e_start = dener().RENR[slot::TOTE];
      t_start = dener().RENR[slot::TEMP];
    }
    in.stage(1);
    tdynkin();
    if (!sound(false)) return blew_up();
    // The gradient at the middle of the step, shared by stages 2 and 3.
    energy();
    tdynkin();
    if (!sound(true)) return blew_up();
    in.stage(2);
    tdynkin();
    // Follows stage 2 without an energy call, as the atoms have not moved; tdynkin has refreshed
    // the temperature for couple.
    in.stage(3);
    tdynkin();
    if (!sound(false)) return blew_up();
    // The gradient at the end-of-step positions, which stage 4 uses for the final combination.
    energy();
    tdynkin();
    if (!sound(true)) return blew_up();
    in.stage(4);
    tdynkin();
    if (!sound(false)) return blew_up();
    last = n;
    if (run.nsavc > 0 && run.unit > 0 && n % run.nsavc == 0) {
      const Coord& co = coord();
      if (!writtc(out, "CORD", v.natom, co.X.span(v.natom), co.Y.span(v.natom), co.Z.span(v.natom), run.csel, n,
                  run.first)) {
        report_lost_trajectory("TORMD3", n);
        break;
      }
    }
    tdynkin();
    if (run.vscale) rescale();
    // Measures again, so that the printed values and the next step see the rescaled velocities.
    tdynkin();
    if (run.nprint > 0 && n % run.nprint == 0) {
      step_line(n, h);
      printd(dener().RENR);
      if (talk) print_cenmas_now(v);
    }
    if (observer) observer(n);
  }
  if (last > 0) {
    // A yardstick for the energy change: the kinetic energy of NDOF degrees of freedom at the
    // higher of the bath and starting temperatures.
    const double kinetic = 0.5 * static_cast<double>(tr.NDOF) * KBOLTZ * std::max(dener().TBATH, t_start);
    const double e_end = dener().RENR[slot::TOTE];
    if (ran_away(e_start, e_end, kinetic)) warn_runaway("TORMD3", e_start, e_end, last, run.timestep);
  }
  close_unit(run.unit);
  // Kept for check_stored_state, which compares it with the atoms when the next run continues on
  // this tree.
  st.last = atom_state(v);
}

namespace {
const bool registered = [] {
  TorsionIntegratorHooks& hk = torsion_integrator_hooks();
  hk.grprop = [](const TorsionBody& b) { grprop(b); };
  // The lambda hides the optional observer, so the hook can be called with the run alone.
  hk.tormd3 = [](TorsionRun& r) { tormd3(r); };
  return true;
}();
}  // namespace

}  // namespace zeb
