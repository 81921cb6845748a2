// Rotation conventions shared by every statement: matrices from angles and back, reading, printing, declaring.
#include "geometry/rotate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"

namespace zeb {
namespace {

// Converts rotations between a 3 x 3 matrix and several kinds of parameters, and reads, prints and
// declares them. rotmat goes from parameters to matrix; matrot goes back, then calls rotmat to
// rebuild the matrix and compare. matpar hands what it reads to rotmat, while matpri and matdcl
// test rows_orthonormal before all_forms derives the parameters through matrot. The builders share
// one sense of rotation on which the sign tests of the inverse routines depend, so signs must
// change together. Values persist between calls in static stores, separate for reading, printing
// and declaring.
double clamp1(double v) { return std::clamp(v, -1.0, 1.0); }
// An arc-tangent result brought into [0, 2 pi).
double reduce(double x) { return std::fmod(x + FOURPI, TWOPI); }
double deg(double rad) { return rad / DEGRAD; }
double rad(double d) { return d * DEGRAD; }

std::string row_line(const Mat3& m, int i) {
  return ff::F(m3(m, i, 1), 12, 6) + ff::F(m3(m, i, 2), 12, 6) + ff::F(m3(m, i, 3), 12, 6);
}

// Turns by th1 about z, then th2 about x, then th3 about z. With th2 = 0 only th1 + th3 matters,
// with th2 = 180 only th1 - th3, hence the separate branch in euler_angles.
void euler_matrix(Mat3& r, double th1, double th2, double th3) {
  const double s1 = std::sin(rad(th1)), c1 = std::cos(rad(th1));
  const double s2 = std::sin(rad(th2)), c2 = std::cos(rad(th2));
  const double s3 = std::sin(rad(th3)), c3 = std::cos(rad(th3));
  m3(r, 1, 1) = c1 * c3 - s1 * c2 * s3;
  m3(r, 1, 2) = s1 * c3 + c1 * c2 * s3;
  m3(r, 1, 3) = s2 * s3;
  m3(r, 2, 1) = -c1 * s3 - s1 * c2 * c3;
  m3(r, 2, 2) = c1 * c2 * c3 - s1 * s3;
  m3(r, 2, 3) = s2 * c3;
  m3(r, 3, 1) = s1 * s2;
  m3(r, 3, 2) = -c1 * s2;
  m3(r, 3, 3) = c2;
}

// E(n, kappa): turns a point clockwise about n as seen from its tip.
void axis_matrix(Mat3& r, const Vec3& n, double kappa_deg) {
  const double c = std::cos(rad(kappa_deg)), s = std::sin(rad(kappa_deg)), t = 1.0 - c;
  m3(r, 1, 1) = c + t * n[0] * n[0];
  m3(r, 1, 2) = t * n[0] * n[1] + s * n[2];
  m3(r, 1, 3) = t * n[0] * n[2] - s * n[1];
  m3(r, 2, 1) = t * n[0] * n[1] - s * n[2];
  m3(r, 2, 2) = c + t * n[1] * n[1];
  m3(r, 2, 3) = t * n[1] * n[2] + s * n[0];
  m3(r, 3, 1) = t * n[0] * n[2] + s * n[1];
  m3(r, 3, 2) = t * n[1] * n[2] - s * n[0];
  m3(r, 3, 3) = c + t * n[2] * n[2];
}

// psi is measured from +y and phi about y from +x towards -z: psi = phi = 90 gives the axis (0, 0,
// -1). The vector has unit length by construction, which axis_matrix needs because it does not
// normalise.
void spherical_matrix(Mat3& r, double psi, double phi, double kappa) {
  const Vec3 n = {std::sin(rad(psi)) * std::cos(rad(phi)), std::cos(rad(psi)), -std::sin(rad(psi)) * std::sin(rad(phi))};
  axis_matrix(r, n, kappa);
}

// Nothing divides by the norm, so q must have unit length already; a length of 2 would scale the
// matrix by 4.
void quaternion_matrix(Mat3& r, const Quat& q) {
  const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
  m3(r, 1, 1) = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
  m3(r, 1, 2) = 2 * (q1 * q2 + q0 * q3);
  m3(r, 1, 3) = 2 * (q1 * q3 - q0 * q2);
  m3(r, 2, 1) = 2 * (q1 * q2 - q0 * q3);
  m3(r, 2, 2) = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
  m3(r, 2, 3) = 2 * (q2 * q3 + q0 * q1);
  m3(r, 3, 1) = 2 * (q1 * q3 + q0 * q2);
  m3(r, 3, 2) = 2 * (q2 * q3 - q0 * q1);
  m3(r, 3, 3) = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
}

void euler_angles(const Mat3& r, double& t1, double& t2, double& t3) {
  const double r33 = clamp1(m3(r, 3, 3));
  const double theta2 = std::acos(r33);
  double theta1 = 0, theta3 = 0;
  // Row 3 and column 3 each contribute sin(theta2) squared, hence the halving. acos puts theta2 in
  // 0..180, so dividing by s keeps the signs atan2 needs.
  const double s = std::sqrt((m3(r, 3, 1) * m3(r, 3, 1) + m3(r, 3, 2) * m3(r, 3, 2) + m3(r, 1, 3) * m3(r, 1, 3) +
                              m3(r, 2, 3) * m3(r, 2, 3)) /
                             2.0);
  if (std::fabs(std::fabs(r33) - 1.0) > 1e-8) {
    theta3 = reduce(std::atan2(clamp1(m3(r, 1, 3) / s), clamp1(m3(r, 2, 3) / s)));
    theta1 = reduce(std::atan2(clamp1(m3(r, 3, 1) / s), clamp1(-m3(r, 3, 2) / s)));
  } else {
    // At theta2 = 0 or 180 the divisor s vanishes and only one combined turn is defined, so theta1
    // carries it all: 30, 0, 20 comes back as 50, 0, 0.
    theta3 = 0.0;
    theta1 = reduce(std::atan2(clamp1(m3(r, 1, 2)), clamp1(m3(r, 1, 1))));
  }
  t1 = deg(theta1);
  t2 = deg(theta2);
  t3 = deg(theta3);
}

void spherical_angles(const Mat3& r, double& t1, double& t2, double& t3) {
  const double R11 = m3(r, 1, 1), R12 = m3(r, 1, 2), R13 = m3(r, 1, 3);
  const double R21 = m3(r, 2, 1), R22 = m3(r, 2, 2), R23 = m3(r, 2, 3);
  const double R31 = m3(r, 3, 1), R32 = m3(r, 3, 2), R33 = m3(r, 3, 3);
  // The trace of a rotation is 1 + 2 cos(kappa). As s is a root and not negative, kappa starts in
  // 0..180; the sign tests further down may turn it into 360 - kappa.
  const double c = clamp1((R11 + R22 + R33 - 1.0) / 2.0);
  const double s =
      clamp1(0.5 * std::sqrt((R12 - R21) * (R12 - R21) + (R31 - R13) * (R31 - R13) + (R23 - R32) * (R23 - R32)));
  double kappa = reduce(std::atan2(s, c));
  double psi = 0, phi = 0;
  if (std::fabs(1.0 - c) < 1e-8) {
    // Without a turn there is no axis. Returning here also keeps a vanishing 1 - c out of the
    // divisions below.
    t1 = t2 = t3 = 0.0;
    return;
  }
  const double A = std::max(0.0, (R22 - c) / (1.0 - c));
  const double cospsi = std::sqrt(A);
  const double sinpsi = std::sqrt(std::max(0.0, (R11 + R33 - 2.0 * c) / (1.0 - c)));
  if (std::fabs(1.0 - A) < 1e-8) {
    // The axis is along y, so phi has no meaning. It is taken as +y, for which R31 = sin(kappa); a
    // negative R31 puts kappa above 180.
    if (R31 < 0) kappa = TWOPI - kappa;
    t1 = t2 = 0.0;
    t3 = deg(kappa);
    return;
  }
  if (std::fabs(1.0 + c) < 1e-8) {
    kappa = PI;
    double w = std::sqrt(std::max(0.0, (R11 + 1.0) / (2.0 * (1.0 - A))));
    // phi is kept in 0..180, so nz <= 0. At 180 degrees R13 = 2 nx nz, and a positive R13
    // therefore means that nx is negative.
    if (R13 > 0) w = -w;
    phi = std::atan2(std::sqrt(std::max(0.0, (R33 + 1.0) / (2.0 * (1.0 - A)))), w);
  } else {
    // The x component of the axis, with its sign again settled by nz <= 0. atan2 needs only the
    // ratio, so the common factor sin(psi) may stay in both arguments.
    double w = std::sqrt(std::max(0.0, (R11 - c) / (1.0 - c)));
    if (-(R31 + R13) / (1.0 - c) < 0) w = -w;
    phi = std::atan2(std::sqrt(std::max(0.0, (R33 - c) / (1.0 - c))), w);
  }
  phi = reduce(phi);
  const double cphi = std::cos(phi);
  // Within about 8 degrees of phi = 0 or 180 nz is too small to give reliable signs, so this
  // branch uses the terms with nx, divided by cphi to cancel its sign. The other branch uses those
  // with nz.
  if (std::fabs(std::fabs(cphi) - 1.0) < 0.01) {
    if ((R23 - R32) / cphi < 0) kappa = TWOPI - kappa;
    double t = cospsi;
    if ((R12 + R21) / cphi < 0) t = -t;
    psi = reduce(std::atan2(sinpsi, t));
  } else {
    double t = cospsi;
    if (-(R32 + R23) < 0) t = -t;
    psi = reduce(std::atan2(sinpsi, t));
    if (R12 - R21 > 0) kappa = TWOPI - kappa;
  }
  t1 = deg(psi);
  t2 = deg(phi);
  t3 = deg(kappa);
}

}  // namespace

double det3(const Mat3& m) {
  return m3(m, 1, 1) * (m3(m, 2, 2) * m3(m, 3, 3) - m3(m, 2, 3) * m3(m, 3, 2)) -
         m3(m, 1, 2) * (m3(m, 2, 1) * m3(m, 3, 3) - m3(m, 2, 3) * m3(m, 3, 1)) +
         m3(m, 1, 3) * (m3(m, 2, 1) * m3(m, 3, 2) - m3(m, 2, 2) * m3(m, 3, 1));
}

void rotmat(Mat3& rot, double& t1, double& t2, double& t3, Quat& q, Vec3& axis, std::string_view mode) {
  const std::string_view m = mode.substr(0, std::min<std::size_t>(mode.size(), 4));
  if (m == "EULE") {
    euler_matrix(rot, t1, t2, t3);
  } else if (m == "LATT") {
    // t1 is the sum and t3 the difference of two Eulerian angles: 100, 30, 40 stands for Eulerian
    // 70, 30, 30.
    euler_matrix(rot, (t1 + t3) / 2.0, t2, (t1 - t3) / 2.0);
  } else if (m == "SPHE") {
    spherical_matrix(rot, t1, t2, t3);
  } else if (m == "AXIS") {
    const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (len < 1e-10) {
      wrndie(-5, "ROTMAT", "rotation vector has zero length");
      t1 = t2 = t3 = 0.0;
      rot = mat3_identity();
      return;
    }
    for (double& a : axis) a /= len;
    t1 = deg(std::acos(clamp1(axis[1])));
    const double xz = axis[0] * axis[0] + axis[2] * axis[2];
    double phi = 0.0;
    // Near the y axis phi is undefined and stays 0. Otherwise its sign is opposite to that of z:
    // the axis (0, 0, 1) gives psi = 90 and phi = -90.
    if (xz >= 1e-7) {
      phi = std::acos(clamp1(axis[0] / std::sqrt(xz)));
      if (axis[2] > 0) phi = -phi;
    }
    t2 = deg(phi);
    spherical_matrix(rot, t1, t2, t3);
  } else if (m == "QUAT") {
    quaternion_matrix(rot, q);
  }
}

void matrot(const Mat3& rot, double& t1, double& t2, double& t3, Quat& q, Vec3& axis, std::string_view mode) {
  const std::string_view m = mode.substr(0, std::min<std::size_t>(mode.size(), 4));
  // Comes before the first write to a parameter; a reflection, with determinant -1, fails here
  // too.
  if (std::fabs(det3(rot) - 1.0) > 0.01) {
    wrndie(-5, "MATROT", "matrix ROT is not unitary");
    return;
  }
  if (m == "EULE" || m == "LATT") {
    euler_angles(rot, t1, t2, t3);
    if (m == "LATT") {
      // Sum and difference must shift together, as moving one alone by 360 would move both halves
      // by 180. Eulerian 10 and 50 give S = 60, D = -40, stored as 420 and 320, which rotmat turns
      // back into 370 and 50.
      const double S = t1 + t3, D = t1 - t3;
      if (D >= 0) {
        t1 = S;
        t3 = D;
      } else {
        t3 = D + 360.0;
        t1 = S < 360.0 ? S + 360.0 : S - 360.0;
      }
    }
  } else if (m == "SPHE" || m == "AXIS") {
    spherical_angles(rot, t1, t2, t3);
    if (m == "AXIS") {
      // The negative root for nz is right because spherical_angles returns phi in 0..180. The
      // identity, with all angles zero, gets the axis (0, 1, 0).
      const double cpsi = std::cos(rad(t1));
      const double nx = std::sqrt(std::max(0.0, 1.0 - cpsi * cpsi)) * std::cos(rad(t2));
      const double ny = cpsi;
      const double nz = -std::sqrt(std::max(0.0, 1.0 - cpsi * cpsi - nx * nx));
      // A turn by 270 about n equals one by 90 about -n, so the angle returned lies in 0..180.
      if (t3 > 180.0) {
        axis = {-nx, -ny, -nz};
        t3 = 360.0 - t3;
      } else {
        axis = {nx, ny, nz};
      }
    }
  } else if (m == "QUAT") {
    const double R11 = m3(rot, 1, 1), R22 = m3(rot, 2, 2), R33 = m3(rot, 3, 3);
    // Squares of q0..q3; they sum to 1, so for a rotation one is at least 0.25. The first above
    // 1e-4 supplies the root, and products such as d12 = 4 q0 q3 give the others with matching
    // signs. For 90 degrees about z, sq[0] = 0.5 and d12 = 2, hence q0 = q3 = 0.7071.
    const double sq[4] = {(1 + R11 + R22 + R33) / 4, (1 + R11 - R22 - R33) / 4, (1 - R11 + R22 - R33) / 4,
                          (1 - R11 - R22 + R33) / 4};
    const double d23 = m3(rot, 2, 3) - m3(rot, 3, 2), d31 = m3(rot, 3, 1) - m3(rot, 1, 3);
    const double d12 = m3(rot, 1, 2) - m3(rot, 2, 1);
    const double p12 = m3(rot, 1, 2) + m3(rot, 2, 1), p31 = m3(rot, 3, 1) + m3(rot, 1, 3);
    const double p23 = m3(rot, 3, 2) + m3(rot, 2, 3);
    int chosen = -1;
    for (int k = 0; k < 4; ++k)
      if (std::fabs(sq[k]) > 1e-4) {
        chosen = k;
        break;
      }
    if (chosen == 0) {
      q[0] = std::sqrt(sq[0]);
      q[1] = d23 / (4 * q[0]);
      q[2] = d31 / (4 * q[0]);
      q[3] = d12 / (4 * q[0]);
    } else if (chosen == 1) {
      q[1] = std::sqrt(sq[1]);
      q[0] = d23 / (4 * q[1]);
      q[2] = p12 / (4 * q[1]);
      q[3] = p31 / (4 * q[1]);
    } else if (chosen == 2) {
      q[2] = std::sqrt(sq[2]);
      q[0] = d31 / (4 * q[2]);
      q[1] = p12 / (4 * q[2]);
      q[3] = p23 / (4 * q[2]);
    } else if (chosen == 3) {
      q[3] = std::sqrt(sq[3]);
      q[0] = d12 / (4 * q[3]);
      q[1] = p31 / (4 * q[3]);
      q[2] = p23 / (4 * q[3]);
    } else {
      wrndie(-5, "MATROT", "quaternions cannot be defined.");
      q = {sq[0], sq[1], sq[2], sq[3]};
    }
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (len > 0)
      for (double& v : q) v /= len;
  } else {
    return;
  }

  // Prove the answer: build the matrix again from what was found.
  Mat3 rot2 = rot;
  // rotmat writes through its references: for AXIS it resets t1 and t2 to the psi and phi of the
  // axis after a possible reversal, so this call is part of the result.
  rotmat(rot2, t1, t2, t3, q, axis, m);
  bool bad = false;
  for (std::size_t k = 0; k < 9; ++k)
    if (std::fabs(rot2[k] - rot[k]) > 0.01) bad = true;
  if (bad) {
    wrout(" %ROTMAT-ERR: inconsistent T1,T2,T3=" + ff::G(t1, 12, 4) + ff::G(t2, 12, 4) + ff::G(t3, 12, 4));
    wrout("");
    wrout(" ROT =");
    for (int i = 1; i <= 3; ++i) wrout(row_line(rot, i));
    wrout("");
    wrout(" ROT2 =");
    for (int i = 1; i <= 3; ++i) wrout(row_line(rot2, i));
    wrndie(-5, "MATROT", "Error in internal consistency check");
  }
}

// The sign of the determinant is not looked at, so diag(1, 1, -1) passes as well.
bool rows_orthonormal(const Mat3& rot) {
  for (int i = 1; i <= 3; ++i) {
    double s = 0;
    for (int j = 1; j <= 3; ++j) s += m3(rot, i, j) * m3(rot, i, j);
    if (std::fabs(s - 1.0) > 1e-4) return false;
  }
  for (int i = 1; i <= 3; ++i)
    for (int k = i + 1; k <= 3; ++k) {
      double s = 0;
      for (int j = 1; j <= 3; ++j) s += m3(rot, i, j) * m3(rot, k, j);
      if (std::fabs(s) > 1e-4) return false;
    }
  return true;
}

namespace {

// The stores each routine keeps from one call to the next.
struct AngleStore {
  double t[3] = {0, 0, 0};
  Vec3 axis{0, 0, 0};
  Quat q{0, 0, 0, 0};
};
AngleStore& par_store() {
  static AngleStore s;
  return s;
}
// ax[2] is the turn that belongs to axis; ax[0] and ax[1] receive psi and phi.
struct FormStore {
  double eul[3] = {0, 0, 0}, sph[3] = {0, 0, 0}, ax[3] = {0, 0, 0};
  Vec3 axis{0, 0, 0};
  Quat q{0, 0, 0, 0};
};
FormStore& pri_store() {
  static FormStore s;
  return s;
}
FormStore& dcl_store() {
  static FormStore s;
  return s;
}

void all_forms(const Mat3& rot, FormStore& f) {
  Quat qd{};
  Vec3 ad{};
  matrot(rot, f.eul[0], f.eul[1], f.eul[2], qd, ad, "EULE");
  matrot(rot, f.sph[0], f.sph[1], f.sph[2], qd, ad, "SPHE");
  matrot(rot, f.ax[0], f.ax[1], f.ax[2], qd, f.axis, "AXIS");
  matrot(rot, f.ax[0], f.ax[1], f.ax[2], f.q, ad, "QUAT");
}

}  // namespace

void matpar(std::string_view mode, Mat3& rot) {
  AngleStore& s = par_store();
  const std::string_view m = mode.substr(0, std::min<std::size_t>(mode.size(), 4));
  if (m == "MATR") {
    // A row is not contiguous in a matrix stored by columns, so rows are copied out, passed to
    // nextvf and copied back once all three are read.
    double row[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (int i = 0; i < 3; ++i) {
      row[i][0] = m3(rot, i + 1, 1);
      row[i][1] = m3(rot, i + 1, 2);
      row[i][2] = m3(rot, i + 1, 3);
    }
    nextvf("MATRix-first-row=", row[0]);
    nextvf("MATRix-second-row=", row[1]);
    nextvf("MATRix-third-row=", row[2]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m3(rot, i + 1, j + 1) = row[i][j];
  } else if (m == "EULE") {
    nextvf("EULErian-angles=", s.t);
    rotmat(rot, s.t[0], s.t[1], s.t[2], s.q, s.axis, "EULE");
  } else if (m == "LATT") {
    nextvf("Lattman-angles=", s.t);
    rotmat(rot, s.t[0], s.t[1], s.t[2], s.q, s.axis, "LATT");
  } else if (m == "SPHE") {
    nextvf("SPHErical-polar-angles=", s.t);
    rotmat(rot, s.t[0], s.t[1], s.t[2], s.q, s.axis, "SPHE");
  } else if (m == "AXIS") {
    double a[3] = {s.axis[0], s.axis[1], s.axis[2]};
    nextvf("AXIS-vector=", a);
    s.axis = {a[0], a[1], a[2]};
    nextf("AXIS-angle=", s.t[2]);
    rotmat(rot, s.t[0], s.t[1], s.t[2], s.q, s.axis, "AXIS");
  } else if (m == "QUAT") {
    nextf("Quaternion q0=", s.q[0]);
    nextf("Quaternion q1=", s.q[1]);
    nextf("Quaternion q2=", s.q[2]);
    nextf("Quaternion q3=", s.q[3]);
    const double len = std::sqrt(s.q[0] * s.q[0] + s.q[1] * s.q[1] + s.q[2] * s.q[2] + s.q[3] * s.q[3]);
    // Written as a negation so that a NaN length is refused too.
    if (!(len > 0.0)) {
      // A zero quaternion names no rotation: refuse it and keep ROT.
      dsperr("MATPAR", "quaternion of zero length");
      return;
    }
    // quaternion_matrix needs unit length: 1, 1, 0, 0 becomes 0.7071, 0.7071, 0, 0, a turn by 90
    // degrees about x.
    for (double& v : s.q) v /= len;
    wrout(" Normalized quaternions: " + ff::F(s.q[0], 10, 4) + ff::F(s.q[1], 10, 4) + ff::F(s.q[2], 10, 4) +
          ff::F(s.q[3], 10, 4));
    wrout("");
    rotmat(rot, s.t[0], s.t[1], s.t[2], s.q, s.axis, "QUAT");
  }
}

void matpri(const Mat3& rot) {
  if (!rows_orthonormal(rot)) {
    wrout("");
    wrout(" Matrix =");
    for (int i = 1; i <= 3; ++i) wrout(row_line(rot, i));
    return;
  }
  FormStore& f = pri_store();
  all_forms(rot, f);
  auto f4 = [](double v) { return ff::F(v, 10, 4); };
  wrout("");
  wrout(" Rotation matrix =");
  for (int i = 1; i <= 3; ++i) wrout(row_line(rot, i));
  wrout(" Corresp. Eulerian angles (theta1,theta2,theta3) " + f4(f.eul[0]) + f4(f.eul[1]) + f4(f.eul[2]));
  wrout(" Corresp. spherical polar angles (psi,phi,kappa) " + f4(f.sph[0]) + f4(f.sph[1]) + f4(f.sph[2]));
  wrout(" Corresp. rotation angle " + f4(f.ax[2]) + " about axis   " + f4(f.axis[0]) + f4(f.axis[1]) +
        f4(f.axis[2]));
  wrout(" Corresp. quaternions " + f4(f.q[0]) + f4(f.q[1]) + f4(f.q[2]) + f4(f.q[3]));
  wrout("");
}

void matdcl(const Mat3& rot) {
  // For other matrices this call leaves the angle, axis and quaternion symbols as they were; the
  // nine elements are declared in either case.
  if (rows_orthonormal(rot)) {
    FormStore& f = dcl_store();
    all_forms(rot, f);
    declar_real("THETA1", f.eul[0]);
    declar_real("THETA2", f.eul[1]);
    declar_real("THETA3", f.eul[2]);
    declar_real("AXIS_X", f.axis[0]);
    declar_real("AXIS_Y", f.axis[1]);
    declar_real("AXIS_Z", f.axis[2]);
    declar_real("AXIS_KAPPA", f.ax[2]);
    declar_real("PSI", f.sph[0]);
    declar_real("PHI", f.sph[1]);
    declar_real("KAPPA", f.sph[2]);
    declar_real("Q0", f.q[0]);
    declar_real("Q1", f.q[1]);
    declar_real("Q2", f.q[2]);
    declar_real("Q3", f.q[3]);
  }
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      declar_real("ROT_" + std::to_string(i) + "_" + std::to_string(j), m3(rot, i, j));
}

}  // namespace zeb
