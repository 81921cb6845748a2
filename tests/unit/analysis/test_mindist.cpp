// MINDistance search: the grid and the pair loop agree, the nearest lattice images are found in oblique cells,
// special positions and NCS copies, and an in-process dump for the gemmi comparison.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/mindist.hpp"
#include "geometry/xsymm.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/interpreter/script_fixture.hpp"

namespace zeb {
namespace {

// Compares the modes of mind_search with each other, with an exhaustive reference and with
// distances worked out by hand. The path is the same in most tests: crystal builds the cell
// matrices and operators, a set of atoms is written out or drawn at random, and search squares the
// limits and calls mind_search. brute_minimum shares the matrices and operators but none of the
// search, so agreement between them checks the search itself. crystal only appends the operators
// it is given, and brute_minimum takes entry 0 of the operator list as the identity. The last test
// runs cases from a file instead and writes the results out.
MindSymmetry crystal(const std::array<double, 6>& cell, const std::vector<std::string>& ops) {
  std::array<double, 9> c{cell[0], cell[1], cell[2], cell[3], cell[4], cell[5], 0, 0, 0};
  MindSymmetry s;
  double vol = 0;
  xrfrac_compute(c, s.F, s.O, vol);
  for (std::string t : ops) {
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::int64_t n = 0;
    std::array<std::int64_t, 12> op{}, it{};
    xrsypa("(" + t + ")", 1, n, op, it, SYMMDEN);
    EXPECT_EQ(n, 1) << t;
    if (n == 1) s.sym.push_back(op);
  }
  return s;
}

// Parallel arrays, one entry per atom; the tests fill them by position, so the member order
// matters. A pair counts when its first atom has s1 = 1 and its second has s2 = 1, and an atom may
// have both.
struct Atoms {
  std::vector<double> x, y, z;
  std::vector<std::int64_t> s1, s2;
};

Atoms random_atoms(const MindSymmetry& s, int n, unsigned seed) {
  std::mt19937 gen(seed);
  // Fractional coordinates reach beyond 0..1, so some atoms start outside the unit cell.
  std::uniform_real_distribution<double> u(-0.2, 1.2);
  Atoms a;
  for (int k = 0; k < n; ++k) {
    const double f[3] = {u(gen), u(gen), u(gen)};
    double r[3];
    for (int i = 0; i < 3; ++i)
      r[i] = s.O[static_cast<std::size_t>(i)] * f[0] + s.O[static_cast<std::size_t>(i + 3)] * f[1] +
             s.O[static_cast<std::size_t>(i + 6)] * f[2];
    a.x.push_back(r[0]), a.y.push_back(r[1]), a.z.push_back(r[2]);
    // The two selections overlap: with n = 24, atoms 0 to 11 are in the first and 8 to 23 in the
    // second, so 8 to 11 are in both and can also meet their own images.
    a.s1.push_back(k < n / 2 ? 1 : 0);
    a.s2.push_back(k >= n / 3 ? 1 : 0);
  }
  return a;
}

MindResult search(const MindSymmetry& s, const Atoms& a, double mind, MindMode mode, bool special = false,
                  double tol = 0.1) {
  MindSettings o;
  o.mind2 = mind * mind;
  o.tol2 = tol * tol;
  o.special = special;
  return mind_search(s, a.x, a.y, a.z, a.s1, a.s2, o, mode);
}

// Smallest squared distance over all pairs, copies and translations -2..2: brute force.
double brute_minimum(const MindSymmetry& s, const Atoms& a) {
  double best = std::numeric_limits<double>::infinity();
  // Row and column count from 1 and the matrix is stored by columns: F(1, 2) is element 3.
  auto F = [&](int i, int j) { return s.F[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; };
  auto O = [&](int i, int j) { return s.O[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; };
  const std::size_t n = a.x.size();
  std::vector<std::array<double, 3>> frac(n);
  for (std::size_t k = 0; k < n; ++k)
    for (int i = 1; i <= 3; ++i) frac[k][i - 1] = F(i, 1) * a.x[k] + F(i, 2) * a.y[k] + F(i, 3) * a.z[k];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      if (!(a.s1[i] == 1 && a.s2[j] == 1)) continue;
      // Only the crystal operators are visited, so this reference does not cover a symmetry with
      // entries in s.ncs.
      for (std::size_t c = 0; c < s.sym.size(); ++c) {
        const auto& op = s.sym[c];
        double g[3];
        for (int q = 0; q < 3; ++q) {
          // Elements 9 to 11 hold the translation in 24ths of a cell edge, so a shift of 1/2 is
          // 12. Elements 0 to 8 hold the rotation by columns.
          g[q] = static_cast<double>(op[static_cast<std::size_t>(9 + q)]) / 24.0;
          for (int p = 0; p < 3; ++p) g[q] += static_cast<double>(op[static_cast<std::size_t>(q + 3 * p)]) * frac[j][p];
        }
        for (int u = -2; u <= 2; ++u)
          for (int v = -2; v <= 2; ++v)
            for (int w = -2; w <= 2; ++w) {
              // Leaves out just the atom itself. Its lattice translates and symmetry copies still
              // count as partners.
              if (i == j && c == 0 && u == 0 && v == 0 && w == 0) continue;
              const double d[3] = {frac[i][0] - g[0] - u, frac[i][1] - g[1] - v, frac[i][2] - g[2] - w};
              double r2 = 0;
              for (int q = 1; q <= 3; ++q) {
                // The difference is fractional, and the axes may be oblique, so it has to be made
                // Cartesian before it is squared.
                const double e = O(q, 1) * d[0] + O(q, 2) * d[1] + O(q, 3) * d[2];
                r2 += e * e;
              }
              best = std::min(best, r2);
            }
      }
    }
  return best;
}

struct CrystalCase {
  const char* name;
  std::array<double, 6> cell;
  std::vector<std::string> ops;
};

// The identity is left out of each list: P212121 gives three operators for its four positions, and
// P1 gives none.
const std::vector<CrystalCase>& crystals() {
  static const std::vector<CrystalCase> c = {
      {"P1 cubic", {18, 18, 18, 90, 90, 90}, {}},
      {"P212121", {30, 24, 36, 90, 90, 90}, {"-x+1/2,-y,z+1/2", "-x,y+1/2,-z+1/2", "x+1/2,-y+1/2,-z"}},
      {"P21 monoclinic", {25, 20, 28, 90, 118, 90}, {"-x,y+1/2,-z"}},
      {"C2", {34, 22, 20, 90, 104, 90}, {"x+1/2,y+1/2,z", "-x,y,-z", "-x+1/2,y+1/2,-z"}},
      {"P-1 oblique", {16, 19, 23, 62, 78, 112}, {"-x,-y,-z"}},
      {"P1 very oblique", {15, 16, 40, 90, 90, 150}, {}},
  };
  return c;
}

TEST(MinDistance, GridAndPairLoopAgreeAroundTheMinimum) {
  test::run_script_text("");
  unsigned seed = 3;
  for (const CrystalCase& c : crystals()) {
    const MindSymmetry s = crystal(c.cell, c.ops);
    for (int round = 0; round < 3; ++round) {
      // The seed runs on across the crystals, so the 6 cells with 3 rounds each use seeds 3 to 20
      // and no atom set is repeated.
      const Atoms a = random_atoms(s, 24, seed++);
      const MindResult m = search(s, a, 0.0, MindMode::Minimum);
      const double d = std::sqrt(m.m2);
      EXPECT_NEAR(m.m2, brute_minimum(s, a), 1e-9) << c.name;
      // Limits just below and just above the true minimum must flip the answer in both modes; 0.5
      // and 1.7 repeat the check far from the edge, where the grid is given a quite different
      // limit.
      for (const double f : {0.999999, 1.000001, 0.5, 1.7}) {
        const bool want = f > 1.0;
        EXPECT_EQ(search(s, a, d * f, MindMode::Plain).contact, want) << c.name << " factor " << f;
        EXPECT_EQ(search(s, a, d * f, MindMode::Grid).contact, want) << c.name << " factor " << f;
      }
    }
  }
}

TEST(MinDistance, ContactAtExactlyMinDistanceIsNoContact) {
  test::run_script_text("");
  const MindSymmetry s = crystal({20, 20, 20, 90, 90, 90}, {});
  // Two atoms exactly 2 apart, each in one selection only, so neither can pair with its own image.
  Atoms a{{1, 3}, {1, 1}, {1, 1}, {1, 0}, {0, 1}};
  EXPECT_FALSE(search(s, a, 2.0, MindMode::Plain).contact);
  EXPECT_FALSE(search(s, a, 2.0, MindMode::Grid).contact);
  EXPECT_TRUE(search(s, a, 2.0000001, MindMode::Grid).contact);
}

TEST(MinDistance, ShortCellEdgeIsAContactOfEveryPair) {
  test::run_script_text("");
  const MindSymmetry s = crystal({0.9, 30, 30, 90, 90, 90}, {});
  // A single atom in both selections: its nearest partner is its own translate along the 0.9 edge,
  // and 0.9 squared is 0.81.
  Atoms a{{0}, {5}, {5}, {1}, {1}};
  for (const MindMode mode : {MindMode::Plain, MindMode::Grid}) {
    const MindResult r = search(s, a, 1.0, mode);
    EXPECT_TRUE(r.contact);
    EXPECT_NEAR(r.m2, 0.81, 1e-12);
  }
}

TEST(MinDistance, AtomOnTwofoldAxis) {
  test::run_script_text("");
  const MindSymmetry s = crystal({10, 12, 14, 90, 90, 90}, {"-x,y,-z"});
  // With x = 0 and z = 0 the atom lies on the axis of -x,y,-z, so its copy falls on top of it.
  // That is a contact at distance 0 unless special positions are excused.
  Atoms a{{0.0}, {3.6}, {0.0}, {1}, {1}};
  for (const MindMode mode : {MindMode::Plain, MindMode::Grid}) {
    EXPECT_TRUE(search(s, a, 1.0, mode, false).contact);
    EXPECT_FALSE(search(s, a, 1.0, mode, true, 0.1).contact);
    // Just off the axis by more than the tolerance: the copy counts again.
    Atoms b = a;
    b.x[0] = 0.06;  // copy 0.12 away
    EXPECT_TRUE(search(s, b, 1.0, mode, true, 0.1).contact);
  }
}

TEST(MinDistance, NcsCopiesAreNeverExcused) {
  test::run_script_text("");
  MindSymmetry s = crystal({40, 40, 40, 90, 90, 90}, {});
  s.ncs.push_back({-1, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0});  // twofold about z through the origin
  // The copy lies at x = -0.02, which is 0.04 away. That is inside the tolerance of 0.1, so a
  // crystal copy this close would be excused, but an NCS copy must still be reported.
  Atoms a{{0.02}, {0.0}, {5.0}, {1}, {1}};
  for (const MindMode mode : {MindMode::Plain, MindMode::Grid}) {
    const MindResult r = search(s, a, 1.0, mode, true, 0.1);
    EXPECT_TRUE(r.contact);
    EXPECT_NEAR(r.m2, 0.04 * 0.04, 1e-12);
  }
}

// In-process run for tests/oracle/test_mind_gemmi.py: cases from ZEB_MIND_CASES,
// results to ZEB_MIND_OUT.  Case layout:
//   CASE name / CELL a b c alpha beta gamma / OPS n, n lines / ATOMS n, n lines x y z s1 s2 / MIND d special tol
TEST(MindistOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_MIND_CASES");
  const char* out = std::getenv("ZEB_MIND_OUT");
  if (!in || !out) GTEST_SKIP() << "ZEB_MIND_CASES and ZEB_MIND_OUT not set";
  test::run_script_text("");
  std::ifstream f(in);
  std::ofstream o(out);
  std::string word, name;
  while (f >> word) {
    // Only this keyword is checked; the others are read and dropped. A case with a wrong line
    // count is thus noticed when the next one does not start with CASE.
    ASSERT_EQ(word, "CASE");
    f >> name;
    std::array<double, 6> cell{};
    f >> word;
    for (double& v : cell) f >> v;
    int n = 0;
    f >> word >> n;
    // Takes the rest of the OPS line; otherwise the first operator would be read as an empty
    // string.
    std::getline(f, word);
    std::vector<std::string> ops(static_cast<std::size_t>(n));
    for (auto& op : ops) std::getline(f, op);
    const MindSymmetry s = crystal(cell, ops);
    Atoms a;
    f >> word >> n;
    for (int k = 0; k < n; ++k) {
      double x, y, z;
      std::int64_t s1, s2;
      f >> x >> y >> z >> s1 >> s2;
      a.x.push_back(x), a.y.push_back(y), a.z.push_back(z), a.s1.push_back(s1), a.s2.push_back(s2);
    }
    double d = 0, tol = 0;
    int special = 0;
    f >> word >> d >> special >> tol;
    // The distance comes from the Minimum search and the first flag from the Grid search. The last
    // flag is Minimum's own verdict, so a reader of the output can compare the two.
    const MindResult m = search(s, a, d, MindMode::Minimum, special != 0, tol);
    const MindResult g = search(s, a, d, MindMode::Grid, special != 0, tol);
    // Seventeen significant digits let a double be read back exactly.
    o.precision(17);
    o << name << " " << (g.contact ? 1 : 0) << " " << m.m2 << " " << (m.contact ? 1 : 0) << "\n";
  }
}

}  // namespace
}  // namespace zeb
