/*
 * Checks the distance searches behind AROUND and SAROUND. Two tests run a kernel and a plain loop
 * over the same seeded random points and require equal flags, atom by atom. The third goes through
 * the selection language with three atoms in a 10 A cell, replacing the cell and operator
 * callbacks of the shared selection crystal and resetting them at the end.
 */
#include <gtest/gtest.h>

#include <random>

#include "selection/selgeo.hpp"
#include "selection_fixture.hpp"

namespace zeb {
namespace {

using Flags = std::vector<unsigned char>;

// Flags every j within r of some centre by trying all pairs. A centre flags itself even at r = 0,
// and since only r * r is used, -3 acts like 3.
Flags brute_around(const Flags& centre, const std::vector<double>& x, const std::vector<double>& y,
                   const std::vector<double>& z, double r) {
  Flags out(x.size(), 0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!centre[i]) continue;
    for (std::size_t j = 0; j < x.size(); ++j) {
      const double dx = x[j] - x[i], dy = y[j] - y[i], dz = z[j] - z[i];
      if (dx * dx + dy * dy + dz * dz <= r * r) out[j] = 1;
    }
  }
  return out;
}

// The same search over images: centres are Cartesian, the partners are given by fx, fy, fz, and
// min_image_d2 supplies the squared distance for each pair.
Flags brute_images(const Flags& centre, const std::vector<double>& x, const std::vector<double>& y,
                   const std::vector<double>& z, const std::vector<double>& fx, const std::vector<double>& fy,
                   const std::vector<double>& fz, const Mat3& F, const Mat3& O, double r) {
  Flags out(x.size(), 0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!centre[i]) continue;
    for (std::size_t j = 0; j < x.size(); ++j)
      if (min_image_d2(F, O, x[i], y[i], z[i], fx[j], fy[j], fz[j]) <= r * r) out[j] = 1;
  }
  return out;
}

// Random clouds with duplicates, pairs exactly at the cutoff, unknown and
// far positions: the cell lists must give the plain loop's answer.
TEST(Kernels, AroundAgreesWithThePlainLoop) {
  // A fixed seed repeats the same points in every run, while the generator runs on from radius to
  // radius, so each radius gets a different cloud.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-30, 30);
  for (double r : {0.0, 1.0, 2.5, 8.0, 40.0, -3.0}) {
    const std::size_t n = 3000;
    std::vector<double> x(n), y(n), z(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Quarters and their squares are exact in a double, so a tie is a true tie: at r = 2.5 an
      // offset of (1.5, 2, 0) gives 2.25 + 4 = 6.25 = r * r and must be flagged.
      x[i] = std::round(u(rng) * 4) / 4;  // a quarter grid: many exact ties
      y[i] = std::round(u(rng) * 4) / 4;
      z[i] = std::round(u(rng) * 4) / 4;
    }
    // One atom far outside the cloud stretches its extent. Index 10 is no multiple of 17, so it is
    // not a centre and stays unflagged.
    x[10] = y[10] = z[10] = 9999.0;
    x[11] = x[12];
    y[11] = y[12];
    // Puts atom 11 exactly |r| above atom 12, which is made a centre below, so each radius has at
    // least one pair at the limit.
    z[11] = z[12] + std::fabs(r);
    Flags centre(n, 0);
    for (std::size_t i = 0; i < n; i += 17) centre[i] = 1;
    centre[12] = 1;
    Flags out(n, 0);
    around_kernel(centre, out, x, y, z, r);
    EXPECT_EQ(out, brute_around(centre, x, y, z, r)) << r;
  }
}

TEST(Kernels, ImagesAgreeWithThePlainLoop) {
  std::mt19937_64 rng(11);
  // A monoclinic cell 23 x 31 x 17, beta 110 degrees.
  const double a = 23, b = 31, c = 17, beta = 110.0 * std::acos(-1.0) / 180.0;
  // Fractional to Cartesian, written by rows: the c axis lies in the xz plane at about (-5.8, 0,
  // 16.0). F below is the inverse.
  const Mat3 O{a, 0, c * std::cos(beta), 0, b, 0, 0, 0, c * std::sin(beta)};
  const Mat3 F{1 / a, 0, -std::cos(beta) / (a * std::sin(beta)), 0, 1 / b, 0, 0, 0, 1 / (c * std::sin(beta))};
  // The points spread over 100 A per axis, several cells in each direction, so lattice shifts of
  // more than one cell are needed.
  std::uniform_real_distribution<double> u(-40, 60);
  const std::size_t n = 2500;
  std::vector<double> x(n), y(n), z(n), fx(n), fy(n), fz(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = u(rng);
    y[i] = u(rng);
    z[i] = u(rng);
  }
  x[5] = y[5] = z[5] = 9999.0;
  // A quarter turn about z, followed by the shift t.
  Mat3 R{0, -1, 0, 1, 0, 0, 0, 0, 1};
  Vec3 t{12, 0, 6};
  // Kernel and loop both get the positions written here, so the comparison is about the search and
  // not about the operator.
  xpsymo(x, y, z, F, R, t, fx, fy, fz);
  // The largest radius exceeds every cell edge.
  for (double r : {0.5, 3.0, 7.5, 15.0, 100.0}) {
    Flags centre(n, 0);
    for (std::size_t i = 0; i < n; i += 13) centre[i] = 1;
    Flags out(n, 0);
    image_around_kernel(centre, out, x, y, z, fx, fy, fz, F, O, r);
    EXPECT_EQ(out, brute_images(centre, x, y, z, fx, fy, fz, F, O, r)) << r;
  }
}

// SARO through the seam: a cubic cell of 10 A puts x = 0.5 and x = 9.5 one
// Angstrom apart; AROU does not see that.
TEST(Kernels, SaroSeesAcrossTheCellEdge) {
  test::run_script_text("");
  test::make_structure({{"S", "1", "R", "A", "C", 12, 0, 0.5, 5, 5},
                        {"S", "1", "R", "B", "C", 12, 0, 9.5, 5, 5},
                        {"S", "1", "R", "C", "C", 12, 0, 5, 5, 5}});
  SelectionCrystal& sc = selection_crystal();
  sc.cell = [](Mat3& f, Mat3& o) {
    f = {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1};
    o = {10, 0, 0, 0, 10, 0, 0, 0, 10};
  };
  // B at 9.5 has an image at -0.5, 1.0 A from A; C is 4.5 A away and stays out.
  EXPECT_EQ(test::selected(test::select_text("( NAME A SAROUND 1.5 )").flags), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(test::selected(test::select_text("( NAME A AROUND 1.5 )").flags), (std::vector<std::int64_t>{1}));
  // A second NCS copy shifted by 4.5 A along x brings C within reach of A's image.
  sc.nncsop = [] { return std::int64_t{2}; };
  // Operator 1 is the identity and operator 2 moves by -4 A along x: C goes from 5 to 1.0, which
  // is 0.5 A from A.
  sc.ncsop = [](std::int64_t k, Mat3& rot, Vec3& tr) {
    rot = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    tr = {k == 2 ? -4.0 : 0.0, 0, 0};
  };
  EXPECT_EQ(test::selected(test::select_text("( NAME A SAROUND 1.5 )").flags),
            (std::vector<std::int64_t>{1, 2, 3}));
  // A lies at the fraction 0.5 / 10 = 0.05. The next box, around 0.1, holds C only through its
  // second copy at 1.0 A.
  EXPECT_EQ(test::selected(test::select_text("( SFBOX 0.04 0.06 0 1 0 1 )").flags),
            (std::vector<std::int64_t>{1}));
  EXPECT_EQ(test::selected(test::select_text("( SFBOX 0.09 0.11 0 1 0 1 )").flags),
            (std::vector<std::int64_t>{3}));
  // The crystal is shared by the whole program, so the cell and operators set here would otherwise
  // reach later tests.
  sc = SelectionCrystal{};
}

}  // namespace
}  // namespace zeb
