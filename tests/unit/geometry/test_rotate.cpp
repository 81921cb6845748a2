// Rotation conventions: matrices from angles and back, in every mode.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "geometry/rotate.hpp"
#include "interpreter/define.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "unit/interpreter/script_fixture.hpp"
#include "unit/model/symbol_fixture.hpp"

namespace zeb {
namespace {

using test::captured;
using test::symbol;

// Checks the two directions of the rotation code against each other and against known values:
// rotmat makes a matrix from angles, an axis or a quaternion, and matrot recovers them. The
// helpers build and find wrap these calls with local copies, so what the routines write back to
// their arguments reaches a test only through find's result. Matrices are stored by columns, which
// matters wherever one is written as a literal. The fixture lowers the abort level before each
// test, so that refused input can be examined after the call returns.
Mat3 build(std::string_view mode, double t1, double t2, double t3, Vec3 axis = {0, 0, 0}, Quat q = {0, 0, 0, 0}) {
  Mat3 r = mat3_identity();
  rotmat(r, t1, t2, t3, q, axis, mode);
  return r;
}

struct Found {
  double t1 = 0, t2 = 0, t3 = 0;
  Vec3 axis{0, 0, 0};
  Quat q{0, 0, 0, 0};
};
Found find(const Mat3& r, std::string_view mode) {
  Found f;
  // The mode decides which fields carry the answer: three angles for EULE, LATT and SPHE, axis
  // with t3 for AXIS, q for QUAT. The rest should not be relied on.
  matrot(r, f.t1, f.t2, f.t3, f.q, f.axis, mode);
  return f;
}

void expect_mat(const Mat3& a, const Mat3& b, double tol) {
  // A tolerance of 0 demands equal elements.
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(a[k], b[k], tol) << "element " << k;
}

struct RotationTest : ::testing::Test {
  void SetUp() override {
    test::run_script_text("");
    timer().ABORT_LEVEL = -6;  // errors report and return
  }
  // The timer state is shared by the whole program, so the lowered level must not reach later
  // tests.
  void TearDown() override { timer() = Timer{}; }
};

TEST_F(RotationTest, IdentityInEveryForm) {
  const Mat3 id = mat3_identity();
  for (const char* mode : {"EULE", "LATT", "SPHE"}) {
    Found f = find(id, mode);
    EXPECT_NEAR(f.t1, 0, 1e-12) << mode;
    EXPECT_NEAR(f.t2, 0, 1e-12) << mode;
    EXPECT_NEAR(f.t3, 0, 1e-12) << mode;
  }
  // A turn by 0 has no axis of its own; matrot settles on y, the same direction that psi 0 stands
  // for in the spherical form.
  Found a = find(id, "AXIS");
  EXPECT_NEAR(a.axis[0], 0, 1e-12);
  EXPECT_NEAR(a.axis[1], 1, 1e-12);
  EXPECT_NEAR(a.axis[2], 0, 1e-12);
  EXPECT_NEAR(a.t3, 0, 1e-12);
  Found q = find(id, "QUAT");
  EXPECT_NEAR(q.q[0], 1, 1e-12);
  // The bound is on a sum of squares, so 1e-24 keeps the vector part below 1e-12 in length.
  EXPECT_NEAR(q.q[1] * q.q[1] + q.q[2] * q.q[2] + q.q[3] * q.q[3], 0, 1e-24);
}

TEST_F(RotationTest, SenseOfTheElementaryRotation) {
  // Clockwise as seen from the tip of z: (1, 0, 0) goes to (0, -1, 0).
  Mat3 r = build("AXIS", 0, 0, 90, {0, 0, 1});
  // m3 takes row and column from 1, so column 1 is the image of (1, 0, 0).
  EXPECT_NEAR(m3(r, 1, 1), 0, 1e-12);
  EXPECT_NEAR(m3(r, 2, 1), -1, 1e-12);
  EXPECT_NEAR(m3(r, 1, 2), 1, 1e-12);
}

// Angles found for rotations of known form (degrees).
struct FormCase {
  const char* what;
  Mat3 rot;
  const char* mode;
  double t1, t2, t3;
};

TEST_F(RotationTest, AnglesOfKnownRotations) {
  const Mat3 z30 = build("AXIS", 0, 0, 30, {0, 0, 1});
  const Mat3 x180 = build("AXIS", 0, 0, 180, {1, 0, 0});
  const Mat3 x250 = build("AXIS", 0, 0, 250, {1, 0, 0});
  // Many rotations have several descriptions, and the table pins the one chosen. With theta2 0 the
  // outer Euler turns add, 10 + 20 = 30; with theta2 180 only their difference counts, 10 - 20 =
  // -10, given as 350. Lattman angles hold the sum and difference of the outer turns: Euler 180
  // 110 180 becomes 360 110 0. Spherical 90 90 points along -z, so 30 about z reads as 330. The
  // tiny turn of 0.0001 is above the tolerance, so it passes only when reported as no turn.
  const FormCase cases[] = {
      {"Euler 10 0 20", build("EULE", 10, 0, 20), "EULE", 30, 0, 0},
      {"Euler 10 180 20", build("EULE", 10, 180, 20), "EULE", 350, 180, 0},
      {"z 30 spherical", z30, "SPHE", 90, 90, 330},
      {"z 30 Euler", z30, "EULE", 30, 0, 0},
      {"z 30 Lattman", z30, "LATT", 30, 0, 30},
      {"x 180 spherical", x180, "SPHE", 90, 180, 180},
      {"x 180 Euler", x180, "EULE", 0, 180, 0},
      {"x 250 spherical", x250, "SPHE", 90, 0, 250},
      {"x 250 Euler", x250, "EULE", 180, 110, 180},
      {"x 250 Lattman", x250, "LATT", 360, 110, 0},
      {"y 30 spherical", build("AXIS", 0, 0, 30, {0, 1, 0}), "SPHE", 0, 0, 30},
      {"-y 30 spherical", build("AXIS", 0, 0, 30, {0, -1, 0}), "SPHE", 0, 0, 330},
      {"tiny turn", build("AXIS", 0, 0, 0.0001, {1, 2, 3}), "SPHE", 0, 0, 0},
  };
  for (const FormCase& c : cases) {
    Found f = find(c.rot, c.mode);
    // The square roots of the spherical form magnify rounding to about 1e-6 degree.
    EXPECT_NEAR(f.t1, c.t1, 1e-5) << c.what;
    EXPECT_NEAR(f.t2, c.t2, 1e-5) << c.what;
    EXPECT_NEAR(f.t3, c.t3, 1e-5) << c.what;
  }
}

TEST_F(RotationTest, AxisAndQuaternionForms) {
  Found z = find(build("AXIS", 0, 0, 30, {0, 0, 1}), "AXIS");
  EXPECT_NEAR(z.axis[2], 1, 1e-12);
  EXPECT_NEAR(z.t3, 30, 1e-9);
  // AXIS also fills t1 and t2 with psi and phi of the axis: +z is 90, -90.
  EXPECT_NEAR(z.t1, 90, 1e-5);
  EXPECT_NEAR(z.t2, -90, 1e-5);
  Found zq = find(build("AXIS", 0, 0, 30, {0, 0, 1}), "QUAT");
  // Half the turn enters the quaternion: cos 15 = 0.9659258 and sin 15 = 0.2588190.
  EXPECT_NEAR(zq.q[0], 0.9659258, 1e-6);
  EXPECT_NEAR(zq.q[3], 0.2588190, 1e-6);
  Found x = find(build("AXIS", 0, 0, 180, {1, 0, 0}), "AXIS");
  EXPECT_NEAR(x.axis[0], -1, 1e-9);
  EXPECT_NEAR(x.t3, 180, 1e-9);
  Found xq = find(build("AXIS", 0, 0, 180, {1, 0, 0}), "QUAT");
  EXPECT_NEAR(xq.q[0], 0, 1e-9);
  EXPECT_NEAR(xq.q[1], 1, 1e-9);
  Found x250 = find(build("AXIS", 0, 0, 250, {1, 0, 0}), "AXIS");
  // A turn of 250 about x is given as 110 about -x, since 360 - 250 = 110. The spherical form of
  // the same matrix keeps 250.
  EXPECT_NEAR(x250.axis[0], -1, 1e-9);
  EXPECT_NEAR(x250.t3, 110, 1e-9);
  Found q250 = find(build("AXIS", 0, 0, 250, {1, 0, 0}), "QUAT");
  // Half of 250 is 125, with cosine -0.5736 and sine 0.8192. A quaternion and its negative are the
  // same rotation, and the one with positive first element is returned.
  EXPECT_NEAR(q250.q[0], 0.5736, 1e-4);
  EXPECT_NEAR(q250.q[1], -0.8192, 1e-4);
}

TEST_F(RotationTest, AxisIsNormalisedAndZeroAxisRefused) {
  double t1 = 5, t2 = 5, t3 = 40;
  Quat q{};
  Vec3 axis{0, 0, 2};
  Mat3 r{};
  // Called directly, not through build, because the values written back to axis, t1 and t2 are
  // what is tested.
  rotmat(r, t1, t2, t3, q, axis, "AXIS");
  EXPECT_NEAR(axis[2], 1, 1e-15);
  EXPECT_NEAR(t1, 90, 1e-12);
  EXPECT_NEAR(t2, -90, 1e-12);

  axis = {0, 0, 0};
  std::string out = captured([&] { rotmat(r, t1, t2, t3, q, axis, "AXIS"); });
  EXPECT_NE(out.find(" %ROTMAT error encountered: rotation vector has zero length"), std::string::npos) << out;
  // The matrix held the 40 degree turn from the call above, so the identity shows that the refused
  // call overwrote it.
  expect_mat(r, mat3_identity(), 0);
  EXPECT_EQ(t1, 0);
  EXPECT_EQ(t3, 0);
}

TEST_F(RotationTest, MatricesThatAreNoRotation) {
  // A quaternion of length 2 gives four times the identity, refused by the determinant test.
  Mat3 four = build("QUAT", 0, 0, 0, {}, {2, 0, 0, 0});
  expect_mat(four, {4, 0, 0, 0, 4, 0, 0, 0, 4}, 1e-15);
  Found f;
  // A marker that differs from the default 0, to tell an untouched value from a zeroed one.
  f.t1 = 7;
  std::string out = captured([&] { matrot(four, f.t1, f.t2, f.t3, f.q, f.axis, "EULE"); });
  EXPECT_NE(out.find("matrix ROT is not unitary"), std::string::npos);
  EXPECT_EQ(f.t1, 7);  // parameters left as found
  // A mirror is orthonormal but has determinant -1, so it must be refused in every mode.
  const Mat3 mirror = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const char* mode : {"EULE", "LATT", "SPHE", "AXIS", "QUAT"}) {
    out = captured([&] { find(mirror, mode); });
    EXPECT_NE(out.find("matrix ROT is not unitary"), std::string::npos) << mode;
  }
  // A shear with determinant 1 passes that test and fails the rebuilt matrix.
  const Mat3 shear = {1, 0, 0, 0.5, 1, 0, 0, 0, 1};
  // The 0.5 is in row 1, column 2. Angles are found first, and the error comes from comparing the
  // matrix rebuilt from them with the one given.
  out = captured([&] { find(shear, "EULE"); });
  EXPECT_NE(out.find(" %ROTMAT-ERR: inconsistent T1,T2,T3="), std::string::npos) << out;
  EXPECT_NE(out.find("Error in internal consistency check"), std::string::npos);
}

TEST_F(RotationTest, EveryProperRotationSurvivesEveryMode) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> n;
  for (int trial = 0; trial < 300; ++trial) {
    // Four normal deviates scaled to length 1 spread evenly over all orientations.
    Quat q{n(gen), n(gen), n(gen), n(gen)};
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& v : q) v /= len;
    const Mat3 r = build("QUAT", 0, 0, 0, {}, q);
    for (const char* mode : {"EULE", "LATT", "SPHE", "AXIS", "QUAT"}) {
      std::string out = captured([&] {
        Found f = find(r, mode);
        Mat3 again = mat3_identity();
        // The fields found go back unchanged under the same mode. Angles may differ from those of
        // another description, so the matrices are compared, not the parameters.
        rotmat(again, f.t1, f.t2, f.t3, f.q, f.axis, mode);
        expect_mat(again, r, 1e-8);
      });
      // An empty capture proves that neither direction reported an error.
      EXPECT_EQ(out, "") << mode;
    }
  }
}

TEST_F(RotationTest, PrintedAndDeclaredForms) {
  const Mat3 r = {1, 0, 0, 0, 0, -1, 0, 1, 0};  // rows (1 0 0) (0 0 1) (0 -1 0)
  // The matrix is a turn of 90 about x. The text is compared whole, including column widths and
  // the sign of the zero in the axis.
  std::string out = captured([&] { matpri(r); });
  EXPECT_EQ(out,
            "\n"
            " Rotation matrix =\n"
            "    1.000000    0.000000    0.000000\n"
            "    0.000000    0.000000    1.000000\n"
            "    0.000000   -1.000000    0.000000\n"
            " Corresp. Eulerian angles (theta1,theta2,theta3)     0.0000   90.0000    0.0000\n"
            " Corresp. spherical polar angles (psi,phi,kappa)    90.0000    0.0000   90.0000\n"
            " Corresp. rotation angle    90.0000 about axis       1.0000    0.0000   -0.0000\n"
            " Corresp. quaternions     0.7071    0.7071    0.0000    0.0000\n"
            "\n");
  // This call must come before matdcl(s), as the last check reads a symbol that it declares.
  matdcl(r);
  EXPECT_EQ(symbol("ROT_2_3"), 1.0);
  EXPECT_EQ(symbol("ROT_3_2"), -1.0);
  EXPECT_NEAR(symbol("THETA2"), 90, 1e-9);
  EXPECT_NEAR(symbol("AXIS_KAPPA"), 90, 1e-9);
  EXPECT_NEAR(symbol("Q1"), std::sqrt(0.5), 1e-12);

  // Not orthonormal: printed as a plain matrix, only the elements declared.
  const Mat3 s = {2, 0, 0, 0, 1, 0, 0, 0, 1};
  out = captured([&] { matpri(s); });
  EXPECT_EQ(out, "\n Matrix =\n    2.000000    0.000000    0.000000\n    0.000000    1.000000    0.000000\n"
                 "    0.000000    0.000000    1.000000\n");
  matdcl(s);
  EXPECT_EQ(symbol("ROT_1_1"), 2.0);
  EXPECT_NEAR(symbol("THETA2"), 90, 1e-9);  // left as the last orthonormal matrix set it
}

}  // namespace
}  // namespace zeb
