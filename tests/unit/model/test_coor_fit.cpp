// Least-squares superposition, orientation on principal axes and NCS-copy superposition.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "interpreter/define.hpp"
#include "model/rotlsq.hpp"
#include "store/coord.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "unit/interpreter/script_fixture.hpp"
#include "unit/model/symbol_fixture.hpp"

namespace zeb {
namespace {

using test::captured;
using test::symbol;

// A coordinate set of n atoms (1-based arrays).
struct Set {
  Vec1<double> x, y, z;
  // Vec1 is indexed from 1 to n, which lets a Set go straight to the fitting routines. Coordinates
  // start at 0, so tests set just the ones that matter.
  explicit Set(std::int64_t n = 0) : x(n, 0.0), y(n, 0.0), z(n, 0.0) {}
  std::int64_t n() const { return x.size(); }
};

Set random_set(std::int64_t n, std::uint64_t seed, double spread = 10.0) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-spread, spread);
  Set s(n);
  for (std::int64_t i = 1; i <= n; ++i) {
    // The three axes get different spreads, by default 10, 7 and 4, so the set has distinct
    // principal axes and no orientation is left to chance. The same seed gives the same set.
    s.x(i) = u(g);
    s.y(i) = u(g) * 0.7;
    s.z(i) = u(g) * 0.4;
  }
  return s;
}

Mat3 random_rotation(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> n;
  // Four normal deviates scaled to unit length give a quaternion with no preferred direction,
  // hence an evenly distributed proper rotation.
  Quat q{n(g), n(g), n(g), n(g)};
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& v : q) v /= len;
  Mat3 r{};
  double t = 0;
  Vec3 a{};
  // In this call the rotation is described by the quaternion; t and a fill the angle and axis
  // arguments and are not read afterwards.
  rotmat(r, t, t, t, q, a, "QUAT");
  return r;
}

// q = R p + t for every atom.
Set moved(const Set& p, const Mat3& r, const Vec3& t) {
  Set q(p.n());
  for (std::int64_t i = 1; i <= p.n(); ++i) {
    // Mat3 is stored by columns: r[0], r[3], r[6] form the first row. Reading it by rows would
    // apply the transpose, which is the inverse rotation.
    q.x(i) = r[0] * p.x(i) + r[3] * p.y(i) + r[6] * p.z(i) + t[0];
    q.y(i) = r[1] * p.x(i) + r[4] * p.y(i) + r[7] * p.z(i) + t[1];
    q.z(i) = r[2] * p.x(i) + r[5] * p.y(i) + r[8] * p.z(i) + t[2];
  }
  return q;
}

std::vector<std::int64_t> self_pairs(std::int64_t n) {
  // Pairs are stored flat as target atom, moving atom, so two atoms give 1, 1, 2, 2.
  std::vector<std::int64_t> p;
  for (std::int64_t i = 1; i <= n; ++i) {
    p.push_back(i);
    p.push_back(i);
  }
  return p;
}

double max_distance(const Set& a, const Set& b) {
  // The largest displacement of one atom, not an average, so a single misplaced atom shows. Two
  // empty sets give 0; b needs at least as many atoms as a.
  double d = 0;
  for (std::int64_t i = 1; i <= a.n(); ++i)
    d = std::max(d, std::sqrt((a.x(i) - b.x(i)) * (a.x(i) - b.x(i)) + (a.y(i) - b.y(i)) * (a.y(i) - b.y(i)) +
                              (a.z(i) - b.z(i)) * (a.z(i) - b.z(i))));
  return d;
}

// Pairwise distances of a set, to check that a fit kept its geometry.
std::vector<double> geometry(const Set& s) {
  // Gives n(n - 1) / 2 distances in a fixed order, so two lists compare element by element. A
  // reflection keeps them too, which is why the shape test also checks the determinant.
  std::vector<double> d;
  for (std::int64_t i = 1; i <= s.n(); ++i)
    for (std::int64_t j = i + 1; j <= s.n(); ++j)
      d.push_back(std::hypot(s.x(i) - s.x(j), s.y(i) - s.y(j), s.z(i) - s.z(j)));
  return d;
}

double fit(const Set& target, Set& moving, bool print = false, bool transonly = false,
           std::vector<double> w = {}) {
  // Pairs each atom with its own number and moves the second set in place; the return value is the
  // r.m.s. difference after the fit. An empty w stands for equal weights of 1.
  std::vector<std::int64_t> pairs = self_pairs(target.n());
  if (w.empty()) w.assign(static_cast<std::size_t>(target.n()), 1.0);
  return rotls1(target.x, target.y, target.z, target.n(), moving.x, moving.y, moving.z, moving.n(), pairs,
                target.n(), w, print, transonly);
}

struct FitTest : ::testing::Test {
  void SetUp() override {
    // The empty script sets up the interpreter whose symbols the tests read. The message level is
    // assigned after it, so that nothing the run does to the timer can undo it.
    test::run_script_text("");
    timer().MESSAGE_LEVEL = 5;
  }
  void TearDown() override { timer() = Timer{}; }
};

TEST_F(FitTest, IdenticalSetsGiveTheIdentity) {
  Set a = random_set(20, 1), b = a;
  // print is true because the ROT and X, Y, Z symbols are declared for printed fits; a silent fit
  // leaves them as they were.
  const double rms = fit(a, b, true);
  EXPECT_NEAR(rms, 0, 1e-12);
  EXPECT_NEAR(symbol("ROT_1_1"), 1, 1e-12);
  EXPECT_NEAR(symbol("ROT_1_2"), 0, 1e-12);
  EXPECT_NEAR(symbol("X"), 0, 1e-12);
  EXPECT_LT(max_distance(a, b), 1e-12);
}

TEST_F(FitTest, RigidCopyIsCarriedBackByTheInverse) {
  Set a = random_set(30, 2);
  const Mat3 q = random_rotation(3);
  const Vec3 t = {5, -7, 11};
  // The moving set is b = Q a + t, so the fit has to find a = Q^T b - Q^T t. The expected rotation
  // is therefore Q with its indices swapped, and the translation is -Q^T t.
  Set b = moved(a, q, t);
  std::string out = captured([&] { EXPECT_NEAR(fit(a, b, true), 0, 1e-12); });
  EXPECT_LT(max_distance(a, b), 1e-11);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      EXPECT_NEAR(symbol("ROT_" + std::to_string(i) + "_" + std::to_string(j)), m3(q, j, i), 1e-12);
  // T = -Q^T t
  for (int i = 1; i <= 3; ++i) {
    double ti = 0;
    for (int k = 1; k <= 3; ++k) ti -= m3(q, k, i) * t[static_cast<std::size_t>(k - 1)];
    EXPECT_NEAR(symbol(i == 1 ? "X" : i == 2 ? "Y" : "Z"), ti, 1e-10);
  }
  EXPECT_NE(out.find(" Fitted coordinate set r' related to original set r by r'=R*r  + T"), std::string::npos);
  EXPECT_NE(out.find(" R.m.s. diff. between fitted set and comp. set for selected atoms =    0.0000"),
            std::string::npos)
      << out;
  EXPECT_EQ(symbol("RMSD"), symbol("RESULT"));
}

// Degenerate pair sets: every fit must be a proper rotation that keeps the
// moving set's geometry and brings it onto the target as far as it can.
struct ShapeCase {
  const char* what;
  std::vector<std::array<double, 3>> points;
  bool mirror;  // the target is the mirror image of the moving set
  // Upper limit for the r.m.s. difference: near zero where a proper rotation can match the target,
  // loose where none can.
  double max_rms;
};

TEST_F(FitTest, PlanarCollinearAndMirrorSetsGiveProperRotations) {
  // Two points or a line leave the turn about that line undetermined. A solid mirror image cannot
  // be matched by a proper rotation, hence the limit of 10, but a mirrored plane can, since a flat
  // set may be flipped over. The points near 1000 to 3000 differ by a few units, so more digits
  // cancel and the limit is 1e-9.
  const ShapeCase cases[] = {
      {"plane", {{0, 0, 0}, {3, 0, 0}, {0, 2, 0}, {4, 5, 0}, {-1, 2, 0}}, false, 1e-10},
      {"two pairs", {{1, 1, 1}, {4, 5, 6}}, false, 1e-10},
      {"line of many far points", {{1000, 2000, 3000}, {1001, 2002, 3003}, {1005, 2010, 3015}, {1010, 2020, 3030}},
       false, 1e-9},
      {"mirror image", {{0, 0, 0}, {3, 0, 0}, {0, 2, 0}, {0, 0, 1.5}, {1, 1, 1}}, true, 10},
      {"mirror of a tilted plane", {{0, 0, 0}, {3, 0, 1.5}, {0, 2, 0}, {4, 5, 2}}, true, 1e-10},
  };
  for (const ShapeCase& c : cases) {
    Set a(static_cast<std::int64_t>(c.points.size()));
    for (std::size_t k = 0; k < c.points.size(); ++k) {
      a.x(static_cast<std::int64_t>(k + 1)) = c.points[k][0];
      a.y(static_cast<std::int64_t>(k + 1)) = c.points[k][1];
      a.z(static_cast<std::int64_t>(k + 1)) = c.points[k][2];
    }
    Set target = a;
    // The target is mirrored before the moving set is made from a, so b keeps the original
    // handedness and the fit cannot simply undo the move.
    if (c.mirror)
      for (std::int64_t i = 1; i <= a.n(); ++i) target.z(i) = -target.z(i);
    Set b = moved(a, random_rotation(17), {3, 4, 5});
    const std::vector<double> before = geometry(b);
    std::string out = captured([&] { EXPECT_LE(fit(target, b, true), c.max_rms) << c.what; });
    Mat3 u{};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) m3(u, i, j) = symbol("ROT_" + std::to_string(i) + "_" + std::to_string(j));
    // A determinant of -1 would mean that the fit had reflected the set to lower its r.m.s.
    // difference, which the distances alone would not reveal.
    EXPECT_NEAR(det3(u), 1.0, 1e-12) << c.what;
    EXPECT_TRUE(rows_orthonormal(u)) << c.what;
    const std::vector<double> after = geometry(b);
    for (std::size_t k = 0; k < before.size(); ++k) EXPECT_NEAR(after[k], before[k], 1e-9) << c.what;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << c.what << out;
    EXPECT_EQ(out.find("NORMAL-ERR"), std::string::npos) << c.what << out;
  }
}

TEST_F(FitTest, OppositeLinesAreTurnedAround) {
  Set target(2), b(2);
  // Both centres lie at x = 0.5, so no translation is needed and the identity would leave an
  // r.m.s. difference of 1. A half turn brings it to 0.
  target.x(1) = 0;
  target.x(2) = 1;
  b.x(1) = 1;
  b.x(2) = 0;  // the same line walked the other way
  EXPECT_NEAR(fit(target, b), 0, 1e-12);
  EXPECT_NEAR(b.x(1), 0, 1e-12);
  EXPECT_NEAR(b.x(2), 1, 1e-12);
}

TEST_F(FitTest, OnePairAndUnpairedOrUnknownAtoms) {
  Set target(1), b(3);
  target.x(1) = 1;
  target.y(1) = 2;
  target.z(1) = 3;
  b.x(1) = 10;
  b.x(2) = 11;
  b.x(3) = UNKNOWN_COORD;
  b.y(3) = UNKNOWN_COORD;
  b.z(3) = UNKNOWN_COORD;
  // One pair fixes a translation and no rotation: atom 1 goes from x = 10 to 1, and atom 2, which
  // has no pair, follows from 11 to 2. The atom with unknown coordinates must keep its marker
  // value and not be shifted with the others.
  std::vector<std::int64_t> pairs{1, 1};
  std::vector<double> w{1.0};
  rotls1(target.x, target.y, target.z, 1, b.x, b.y, b.z, 3, pairs, 1, w, false, false);
  EXPECT_NEAR(b.x(1), 1, 1e-12);
  EXPECT_NEAR(b.y(1), 2, 1e-12);
  EXPECT_NEAR(b.x(2), 2, 1e-12);  // moved by the same translation
  EXPECT_EQ(b.x(3), UNKNOWN_COORD);
}

TEST_F(FitTest, TranslationOnlyAndSilentFits) {
  Set a = random_set(10, 4);
  Set b = moved(a, random_rotation(5), {1, 2, 3});
  Set c = b;
  timer().MESSAGE_LEVEL = 0;
  std::string out = captured([&] { fit(a, c, true, true); });
  // Printed whatever the message level; the centres coincide.
  EXPECT_NE(out.find(" Fitted coordinate set r' related to original set r by r'=r + T"), std::string::npos);
  // Equal weights make equal coordinate sums the same as equal centres. With no rotation each atom
  // shifts by the same amount, so atom 1 serves as the reference for the others.
  double ca = 0, cc = 0;
  for (std::int64_t i = 1; i <= a.n(); ++i) {
    ca += a.x(i);
    cc += c.x(i);
    EXPECT_NEAR(c.x(i) - b.x(i), c.x(1) - b.x(1), 1e-12);
  }
  EXPECT_NEAR(ca, cc, 1e-10);
  EXPECT_NEAR(symbol("X"), c.x(1) - b.x(1), 1e-12);

  // 123 is a marker that no fit here would produce; finding it afterwards shows that the silent
  // fit left X alone.
  declar_real("X", 123.0);
  c = b;
  out = captured([&] { fit(a, c, false); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(symbol("X"), 123.0);  // no transformation symbol without print
  EXPECT_GT(symbol("RMSD"), 0.0);
}

TEST_F(FitTest, NoUsablePairLeavesTheSetAlone) {
  Set a(2), b = random_set(2, 9);
  // With both target atoms unknown no pair remains, so the fit reports an error, and the exact
  // comparison below demands that b was not touched.
  a.x(1) = a.y(1) = a.z(1) = UNKNOWN_COORD;
  a.x(2) = a.y(2) = a.z(2) = UNKNOWN_COORD;
  const Set before = b;
  std::string out = captured([&] { fit(a, b, true); });
  EXPECT_NE(out.find("%ROTLS1-ERR"), std::string::npos);
  EXPECT_EQ(max_distance(before, b), 0.0);
}

TEST_F(FitTest, MassWeightsAndTheirMismatch) {
  Vec1<double> ma(3, 12.0), mb(3, 12.0), extra(3, 2.0);
  mb(2) = 27.0;
  std::vector<std::int64_t> pairs = self_pairs(3);
  std::vector<double> w(3);
  // The weight is the mass times the extra weight: 12 * 2 = 24 for equal masses. Atom 2 has 12
  // against 27, so sqrt(12 * 27) = 18 is used, giving 36 and one counted mismatch. With both
  // switches off the weights are 1 and nothing is printed.
  std::string out = captured([&] { pkmass(ma, mb, w, pairs, 3, true, true, extra); });
  EXPECT_EQ(w[0], 24.0);
  EXPECT_NEAR(w[1], 36.0, 1e-12);  // geometric mean 18 times 2
  EXPECT_EQ(out, "\n *** WARNING *** MASSES DONT MATCH FOR THIS HOMOLOGY FOR    1 ATOMS. RESULTS WILL USE GEOMETRIC MEAN.\n");
  out = captured([&] { pkmass(ma, mb, w, pairs, 3, false, false, extra); });
  EXPECT_EQ(w[1], 1.0);
  EXPECT_EQ(out, "");
}

TEST_F(FitTest, ZeroVectorIsReportedAndZeroed) {
  // The norm in the message is the squared length: (1e-7)^2 = 1e-14, printed as 0.1000E-13.
  double v[3] = {1e-7, 0, 0};
  std::string out = captured([&] { normal(std::span<double>(v, 3)); });
  EXPECT_EQ(out, " %NORMAL-ERR: TRYING TO NORMALIZE A ZERO VECTOR NORM=  0.1000E-13\n IT WILL BE ZEROED.\n");
  EXPECT_EQ(v[0], 0.0);
}

// ---- Orientation ----

struct OrientTest : FitTest {
  Vec1<double> mass, xc, yc, zc;
  std::vector<std::int64_t> work, flags;
  void orient(Set& s, bool use_mass = false, bool transonly = false) {
    const std::int64_t n = s.n();
    // Masses and flags are filled in just when their size does not suit the set, so a test can
    // assign its own before the call. The work array gets two integers per atom.
    if (mass.size() < n) mass.assign(n, 1.0);
    xc.assign(n, 0.0);
    yc = zc = xc;
    work.assign(static_cast<std::size_t>(2 * n), 0);
    if (static_cast<std::int64_t>(flags.size()) != n) flags.assign(static_cast<std::size_t>(n), 1);
    orintc(n, s.x, s.y, s.z, xc, yc, zc, mass, use_mass, false, work, flags, transonly);
  }
};

TEST_F(OrientTest, LongAxisAlongXAndPlaneNormalAlongZ) {
  Set s(6);
  // A flat, elongated set: long along (1,1,0), short along (-1,1,0), flat in z' = x + z.
  const double pts[6][3] = {{0, 0, 0}, {10, 10, 0}, {20, 20, 0}, {9, 11, 1}, {11, 9, -1}, {5, 5, 0.5}};
  for (int i = 0; i < 6; ++i) {
    // The shift by (3, -2, 7) takes the set away from the origin, so the centring has something to
    // do.
    s.x(i + 1) = pts[i][0] + 3;
    s.y(i + 1) = pts[i][1] - 2;
    s.z(i + 1) = pts[i][2] + 7;
  }
  std::string out = captured([&] { orient(s); });
  EXPECT_EQ(out.rfind(" MOMENTS\n", 0), 0u) << out;
  double sxx = 0, syy = 0, szz = 0, cx = 0;
  // Once the centre is at the origin, these sums measure the spread along each axis; they must
  // fall from x to z.
  for (std::int64_t i = 1; i <= 6; ++i) {
    sxx += s.x(i) * s.x(i);
    syy += s.y(i) * s.y(i);
    szz += s.z(i) * s.z(i);
    cx += s.x(i);
  }
  EXPECT_NEAR(cx, 0, 1e-10);
  EXPECT_GT(sxx, syy);
  EXPECT_GT(syy, szz);
  // A second orientation changes nothing: the identity and a zero translation.
  const Set once = s;
  orient(s);
  EXPECT_LT(max_distance(once, s), 1e-10);
  // Diagonal elements of +1 also show that no axis was reversed, which would describe the
  // principal axes equally well.
  EXPECT_NEAR(symbol("ROT_1_1"), 1, 1e-10);
  EXPECT_NEAR(symbol("ROT_3_3"), 1, 1e-10);
  EXPECT_NEAR(symbol("X"), 0, 1e-10);
}

TEST_F(OrientTest, TranslationOnlyCentresAndDeclaresNothing) {
  Set s = random_set(8, 21);
  s.x(8) = s.y(8) = s.z(8) = UNKNOWN_COORD;
  flags.assign(8, 1);
  // flags counts from 0 and the atoms from 1, so flags[7] is atom 8, the unknown one, and flags[6]
  // is atom 7. The centre is therefore taken over atoms 1 to 6, the range summed below.
  flags[7] = 0;
  flags[6] = 0;  // unselected but known: moved all the same
  const Set before = s;
  declar_real("X", 55.0);
  std::string out = captured([&] { orient(s, false, true); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(symbol("X"), 55.0);
  double c = 0;
  for (std::int64_t i = 1; i <= 6; ++i) c += s.x(i);
  EXPECT_NEAR(c, 0, 1e-10);
  EXPECT_NEAR(s.x(7) - before.x(7), s.x(1) - before.x(1), 1e-12);
  EXPECT_EQ(s.x(8), UNKNOWN_COORD);
}

TEST_F(OrientTest, ZeroWeightsLeaveTheSetAlone) {
  Set s = random_set(4, 22);
  // Four zeros already match the set, so orient() keeps them. The total weight is then 0 and no
  // centre can be formed.
  mass.assign(4, 0.0);
  const Set before = s;
  std::string out = captured([&] { orient(s, true); });
  EXPECT_NE(out.find("%ORINTC-ERR"), std::string::npos);
  EXPECT_EQ(max_distance(before, s), 0.0);
}

// ---- NCS-copy superposition ----

TEST_F(FitTest, NcsCopyGivesBothOperators) {
  const std::int64_t n = 12;
  Set ref = random_set(n, 31);
  const Mat3 q = random_rotation(32);
  const Vec3 t = {4, -5, 6};
  Set mov = moved(ref, q, t);  // moving = Q reference + t
  // rotate takes plain vectors that count from 0, unlike the 1-based arrays of rotls1.
  std::vector<double> rx(ref.x.vec()), ry(ref.y.vec()), rz(ref.z.vec());
  std::vector<double> mx(mov.x.vec()), my(mov.y.vec()), mz(mov.z.vec());
  Mat3 u{};
  // The copy is moved onto the reference, so u is Q^T. The numbers 2 and 3 go into the symbol
  // names: ROT_2_3 takes the reference to the copy, with Q and t, and ROTINV_2_3 goes back, with
  // Q^T and -Q^T t. Column 4 holds the translation.
  std::string out = captured([&] { rotate(rx, ry, rz, n, mx, my, mz, u, true, 2, 3); });
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_NEAR(m3(u, i, j), m3(q, j, i), 1e-12);  // U = Q^T
      const std::string ij = std::to_string(i) + "_" + std::to_string(j);
      EXPECT_NEAR(symbol("ROT_2_3_" + ij), m3(q, i, j), 1e-12);
      EXPECT_NEAR(symbol("ROTINV_2_3_" + ij), m3(q, j, i), 1e-12);
    }
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NEAR(symbol("ROT_2_3_" + std::to_string(i) + "_4"), t[static_cast<std::size_t>(i - 1)], 1e-10);
    double ti = 0;
    for (int k = 1; k <= 3; ++k) ti -= m3(q, k, i) * t[static_cast<std::size_t>(k - 1)];
    EXPECT_NEAR(symbol("ROTINV_2_3_" + std::to_string(i) + "_4"), ti, 1e-10);
  }
  EXPECT_NEAR(symbol("ROT_2_3_RMSD"), 0, 1e-12);
  for (std::size_t a = 0; a < static_cast<std::size_t>(n); ++a) EXPECT_NEAR(mx[a], rx[a], 1e-11);
  EXPECT_NE(out.find(" Reference set r is superimposed on equivalence set by: rnew=R*r + T"), std::string::npos);
  EXPECT_NE(out.find(" Equivalence set r' is superimposed on reference set by: r'new=R'*r' + T'"),
            std::string::npos);
  EXPECT_NE(out.find(" R.m.s. diff. between molecule and reference for selected atoms =    0.0000"),
            std::string::npos);

  // Below the normal message level only the r.m.s. line; without print nothing.
  timer().MESSAGE_LEVEL = 0;
  // The first call left the copy on its reference, so its starting coordinates are put back before
  // the next fit.
  mx = mov.x.vec();
  my = mov.y.vec();
  mz = mov.z.vec();
  out = captured([&] { rotate(rx, ry, rz, n, mx, my, mz, u, true, 1, 1); });
  EXPECT_EQ(out, " R.m.s. diff. between molecule and reference for selected atoms =    0.0000\n");
  out = captured([&] { rotate(rx, ry, rz, n, mx, my, mz, u, false, 1, 1); });
  EXPECT_EQ(out, "");
}

TEST_F(FitTest, NcsSingleAtomIsPlacedOnItsReference) {
  std::vector<double> rx{1}, ry{2}, rz{3}, mx{7}, my{8}, mz{9};
  Mat3 u{};
  // A single atom determines no rotation, so the identity is expected, and the shift of -6 along
  // each axis brings the atom onto its reference.
  rotate(rx, ry, rz, 1, mx, my, mz, u, false, 1, 1);
  EXPECT_EQ(u, mat3_identity());
  EXPECT_NEAR(mx[0], 1, 1e-15);
  EXPECT_NEAR(mz[0], 3, 1e-15);
}

}  // namespace
}  // namespace zeb
