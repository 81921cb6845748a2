// Cell matrices and the reader of symmetry-operator text that COORdinate SYMMetry, ORTH and FRAC use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "unit/interpreter/script_fixture.hpp"
#include "unit/model/symbol_fixture.hpp"

namespace zeb {
namespace {

using test::captured;

// Tests the geometry of unit cells and the integer symmetry operators written in fractional
// coordinates. Six cell constants become a pair of matrices between fractional and orthogonal
// axes, and operator text becomes rows of R with translations counted in parts of SYMMDEN. The
// last test joins the two: operators that were read are held against the matrix of a cell. Cell
// matrices are stored by columns and at reads them with indices from 1, while the expected tables
// are written by rows. Tests that provoke reader errors lower the abort level first and put the
// default timer back at the end.
double at(const CellMatrix& m, int i, int j) { return m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; }

struct CellCase {
  // Edges A, B, C, then the angles alpha, beta, gamma in degrees.
  std::array<double, 6> cell;
  double volume;
  // Fractional to orthogonal, by rows. The columns are the cell edges: A along x, B in the xy
  // plane.
  double intr[3][3];
  // Reciprocal edge lengths; a first value of 0 means they are not compared.
  double stars[3];
};

TEST(CoorCell, MatricesOfKnownCells) {
  // The second cell can be followed by hand: 30 cos 120 = -15 and 30 sin 120 = 25.98076 are the
  // third column, the volume is 10 * 20 * 25.98076 = 5196.152, and the first reciprocal length is
  // 1 / (10 sin 120) = 0.11547.
  const CellCase cases[] = {
      {{1, 1, 1, 90, 90, 90}, 1.0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 1, 1}},
      {{10, 20, 30, 90, 120, 90}, 5196.152, {{10, 0, -15}, {0, 20, 0}, {0, 0, 25.98076}}, {0.11547, 0.05, 0.03849}},
      {{50, 60, 70, 80, 95, 105},
       199565.98,
       {{50, -15.529143, -6.100902}, {0, 57.95555, 10.949436}, {0, 0, 68.868635}},
       {0, 0, 0}},
  };
  test::run_script_text("");
  for (const CellCase& c : cases) {
    // The last three places are outputs: xrfrac writes the reciprocal lengths there.
    std::array<double, 9> cell{c.cell[0], c.cell[1], c.cell[2], c.cell[3], c.cell[4], c.cell[5], 0, 0, 0};
    CellMatrix tr{}, intr{};
    double vol = 0;
    xrfrac(cell, tr, intr, vol);
    EXPECT_NEAR(vol, c.volume, 1e-2);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
        EXPECT_NEAR(at(intr, i, j), c.intr[i - 1][j - 1], 1e-5);
        double p = 0;  // XRTR XRINTR = I
        for (int k = 1; k <= 3; ++k) p += at(tr, i, k) * at(intr, k, j);
        // Far tighter than the comparison above, because the table holds rounded numbers while
        // this product depends on the computed matrices alone.
        EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-12);
      }
    if (c.stars[0] > 0) {
      EXPECT_NEAR(cell[6], c.stars[0], 1e-5);
      EXPECT_NEAR(cell[7], c.stars[1], 1e-5);
      EXPECT_NEAR(cell[8], c.stars[2], 1e-5);
    }
  }
  // The symbol keeps the volume of the last cell computed, so this value belongs to the last row
  // of the table.
  std::string w = "$VOLUME";
  EXPECT_NEAR(wdsub(w, 160).real, 199565.98, 1e-2);
  // The record starts on the unit cell.
  EXPECT_NEAR(at(dxcryst().FRACTOORTH, 1, 1), 1.0, 1e-15);
  EXPECT_NEAR(at(dxcryst().ORTHTOFRAC, 2, 2), 1.0, 1e-15);
}

// The one rule on six cell constants, whoever gives them: what is wrong, or
// nothing for a cell.  A parallelepiped needs each angle below the sum of
// the other two and the three below 360 degrees.
TEST(CoorCell, TheRuleOnCellConstants) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    std::array<double, 6> cell;
    const char* fault;
  };
  // Angles out of range are named before the closing rule is tried: 0, 90, 90 breaks both and is
  // reported as ALPHa. For the rule itself, 170 exceeds 10 + 10, 90 exceeds 30 + 30, and three
  // times 120 reaches 360. Volumes must also fit a double: edges of 1e-100 give 1e-300, which is
  // still held, while 1e-200 gives 1e-600, which becomes 0, and 1e308 overflows.
  const Case cases[] = {
      {{1, 1, 1, 90, 90, 90}, ""},
      {{50, 60, 70, 80, 95, 105}, ""},
      {{10, 10, 10, 30, 30, 30}, ""},
      {{1e-100, 1e-100, 1e-100, 90, 90, 90}, ""},
      {{0, 1, 1, 90, 90, 90}, "the unit cell edge A=0 is not a positive finite length"},
      {{1, -2.5, 1, 90, 90, 90}, "the unit cell edge B=-2.5 is not a positive finite length"},
      {{1, 1, inf, 90, 90, 90}, "the unit cell edge C=Infinity is not a positive finite length"},
      {{nan, 1, 1, 90, 90, 90}, "the unit cell edge A=NaN is not a positive finite length"},
      {{1, 1, 1, 0, 90, 90}, "the unit cell angle ALPHa=0 is not between 0 and 180 degrees"},
      {{1, 1, 1, 90, 180, 90}, "the unit cell angle BETA=180 is not between 0 and 180 degrees"},
      {{1, 1, 1, 90, 90, -170}, "the unit cell angle GAMMa=-170 is not between 0 and 180 degrees"},
      {{1, 1, 1, 90, 90, nan}, "the unit cell angle GAMMa=NaN is not between 0 and 180 degrees"},
      {{1, 1, 1, 10, 10, 170},
       "the unit cell has no volume: ALPHa=10, BETA=10 and GAMMa=170 close no parallelepiped"},
      {{1, 1, 1, 120, 120, 120},
       "the unit cell has no volume: ALPHa=120, BETA=120 and GAMMa=120 close no parallelepiped"},
      {{1, 1, 1, 30, 30, 90}, "the unit cell has no volume: ALPHa=30, BETA=30 and GAMMa=90 close no parallelepiped"},
      {{1e308, 1e308, 1e308, 90, 90, 90}, "the unit cell volume overflows: check A, B and C"},
      {{1e-200, 1e-200, 1e-200, 90, 90, 90}, "the unit cell has no volume in double precision: check A, B and C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell[0]);
    EXPECT_EQ(cell_fault(c.cell), c.fault) << c.cell[3] << " " << c.cell[4] << " " << c.cell[5];
  }
  // Each constant alone: what no other value can mend.
  EXPECT_EQ(cell_constant_fault(0, 0.5), "");
  // Index 0 to 2 is an edge, 3 to 5 an angle. 179.9 passes here because whether it closes a cell
  // depends on the other two angles.
  EXPECT_EQ(cell_constant_fault(5, 179.9), "");
  EXPECT_EQ(cell_constant_fault(2, 0.0), "the unit cell edge C=0 is not a positive finite length");
  EXPECT_EQ(cell_constant_fault(3, 180.0), "the unit cell angle ALPHa=180 is not between 0 and 180 degrees");
}

// 200 random triclinic cells against python3-gemmi's UnitCell (the fixture
// and its generator are in tests/data/xray).
TEST(CoorCell, MatricesOfRandomCellsAgreeWithGemmi) {
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/xray/cells_gemmi.txt");
  ASSERT_TRUE(in) << "fixture missing";
  test::run_script_text("");
  // Relative to the largest value of the quantity compared (matrices hold zeros).
  auto close = [](double v, double ref, double scale) { return std::abs(v - ref) <= 1e-12 * scale; };
  std::string line;
  int cells = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::vector<double> v;
    for (double x; ls >> x;) v.push_back(x);
    // The columns are 6 cell constants, the volume, 9 elements of the fractionalising matrix, 9 of
    // the orthogonalising one and 3 reciprocal lengths: 6 + 1 + 9 + 9 + 3 = 28.
    ASSERT_EQ(v.size(), 28u) << line;
    ++cells;
    std::array<double, 9> cell{v[0], v[1], v[2], v[3], v[4], v[5], 0, 0, 0};
    CellMatrix tr{}, intr{};
    double vol = 0;
    xrfrac(cell, tr, intr, vol);
    EXPECT_TRUE(close(vol, v[6], v[6])) << "volume of cell " << cells << ": " << vol << " " << v[6];
    // One scale for each matrix, so an element that should be 0 is allowed the rounding error of
    // its large neighbours.
    double fmax = 0, omax = 0;
    for (int k = 0; k < 9; ++k) {
      fmax = std::max(fmax, std::abs(v[7 + k]));
      omax = std::max(omax, std::abs(v[16 + k]));
    }
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
        // The fixture lists matrices by rows, so the column runs fastest here, unlike in
        // CellMatrix.
        const std::size_t k = static_cast<std::size_t>(3 * (i - 1) + (j - 1));
        EXPECT_TRUE(close(at(tr, i, j), v[7 + k], fmax)) << "frac(" << i << "," << j << ") of cell " << cells;
        EXPECT_TRUE(close(at(intr, i, j), v[16 + k], omax)) << "orth(" << i << "," << j << ") of cell " << cells;
      }
    const std::array<const char*, 3> stars{"$ASTAR", "$BSTAR", "$CSTAR"};
    for (std::size_t k = 0; k < 3; ++k) {
      std::string w = stars[k];
      // The reciprocal lengths are delivered twice, in the array and as symbols, and both must
      // agree with the reference.
      const double declared = wdsub(w, 160).real;
      EXPECT_TRUE(close(cell[6 + k], v[25 + k], v[25 + k])) << "reciprocal length " << k << " of cell " << cells;
      EXPECT_TRUE(close(declared, v[25 + k], v[25 + k])) << stars[k] << " of cell " << cells;
    }
  }
  // A cut or empty fixture would pass the loop without a failure; the exact count catches it.
  EXPECT_EQ(cells, 200);
}

// One operator text read into a list of capacity 1.
struct OpCase {
  const char* text;
  std::int64_t count;  // 1 stored, 0 not (identity or fault)
  bool error;
  std::array<std::int64_t, 12> rows;  // rows of R and the numerators, by row
  const char* message;                // a line the reader prints ("" none)
};

TEST(CoorSymmetry, OperatorTexts) {
  // With 24 parts to a cell edge, 1/2 is stored as 12 and 1/6 as 4. The sign is kept, so -1/2 is
  // -12 and not 12. 1/5 would be 4.8 parts and is stored as 4, the same as 1/6. A denominator has
  // one digit: in 1/12 the 2 is refused.
  const OpCase cases[] = {
      {"(-X,Y+1/2,-Z)", 1, false, {-1, 0, 0, 0, 0, 1, 0, 12, 0, 0, -1, 0}, ""},
      {"(-X,Y-1/2,-Z)", 1, false, {-1, 0, 0, 0, 0, 1, 0, -12, 0, 0, -1, 0}, ""},
      {"(X,Y,Z+1/5)", 1, false, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4}, ""},
      {"( X , Y , Z )", 0, false, {}, ""},
      {"(X,Y,Z)", 0, false, {}, ""},
      {"(Y,-X,Z)", 1, false, {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0}, ""},
      {"(X-Y,X,Z+1/6)", 1, false, {1, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 4}, ""},
      {"(X,Y,Z+1/12)", 0, true, {}, " XRSYPA: could not interpret character \"2\" in symmetry expression."},
      {"(X,Y)", 0, true, {}, " %XSYMM-ERR: missing comma(s)"},
      {"(2X,Y,Z)", 0, true, {}, " XRSYPA: could not interpret character \"2\" in symmetry expression."},
      {"(X,X,Z)", 0, true, {}, " %XRSYPA-ERR: invalid determinant =  0"},
      {"(X,Y,Z+1/0)", 0, true, {}, " SYMM-ERR: error in interpreting fraction"},
  };
  test::run_script_text("");
  timer().ABORT_LEVEL = -6;
  for (const OpCase& c : cases) {
    // The list starts empty, without initsym, so an identity that is skipped shows as count 0 with
    // no error.
    std::int64_t count = 0;
    std::array<std::int64_t, 12> op{};
    std::array<std::int64_t, 9> it{};
    std::string out = captured([&] { xrsypa(c.text, 1, count, op, it, SYMMDEN); });
    EXPECT_EQ(count, c.count) << c.text;
    EXPECT_EQ(rdr().ERROR_FLAG, c.error) << c.text;
    if (c.message[0] != '\0') {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.text << "\n" << out;
    }
    // A singular matrix is noticed after the text has been understood, so its report lacks the
    // general line about an incorrect expression.
    const bool determinant = std::string(c.message).find("determinant") != std::string::npos;
    if (c.error && !determinant) {
      EXPECT_NE(out.find("incorrect symmetry expression."), std::string::npos) << out;
    }
    if (c.count == 1) {
      std::span<std::int64_t> s(op);
      for (int i = 1; i <= 3; ++i)
        for (int k = 1; k <= 4; ++k)
          EXPECT_EQ(symmop_at(s, 1, 1, i, k), c.rows[static_cast<std::size_t>(4 * (i - 1) + k - 1)])
              << c.text << " (" << i << "," << k << ")";
    }
  }
  timer() = Timer{};
}

TEST(CoorSymmetry, FullListAndTransposedInverse) {
  test::run_script_text("");
  timer().ABORT_LEVEL = -6;
  std::array<std::int64_t, 24> op{};
  std::array<std::int64_t, 18> it{};
  // Zeros would hide an element that initsym fails to write, since most of an identity is zero.
  op.fill(7);
  it.fill(7);  // whatever the list held before
  std::int64_t count = 0;
  initsym(op, it, 2, count, SYMMDEN);
  EXPECT_EQ(count, 1);
  {
    std::span<std::int64_t> o(op), t(it);
    for (int i = 1; i <= 3; ++i) {
      for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(symmop_at(o, 2, 1, i, k), i == k ? 1 : 0);
        EXPECT_EQ(symmop_at(t, 2, 1, i, k), i == k ? 1 : 0) << "transposed inverse of operator 1";
      }
      EXPECT_EQ(symmop_at(o, 2, 1, i, 4), 0);
    }
  }
  // This R is not orthogonal. For an orthogonal one the transposed inverse equals R itself, and a
  // routine that merely copied R would pass.
  xrsypa("(Y,-X+Z,Z)", 2, count, op, it, SYMMDEN);
  // Slot 2 is read next and holds an operator only if this one was stored.
  ASSERT_EQ(count, 2);
  // R (R^-1)^T ^T = I: the transposed inverse times R transposed.
  std::span<std::int64_t> o(op), t(it);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      std::int64_t p = 0;
      // Summing over the columns of both gives R times its inverse: row 2 of R is (-1, 0, 1) and
      // row 2 of the other is (-1, 0, 0), with product 1.
      for (int k = 1; k <= 3; ++k) p += symmop_at(o, 2, 2, i, k) * symmop_at(t, 2, 2, j, k);
      EXPECT_EQ(p, i == j ? 1 : 0);
    }
  std::string out = captured([&] { xrsypa("(X,Y,-Z)", 2, count, op, it, SYMMDEN); });
  // The list has room for two, so the third operator is refused and the first two stay counted.
  EXPECT_EQ(count, 2);
  EXPECT_NE(out.find("exceeded XRMSYM parameter --> recompile program"), std::string::npos);
  timer() = Timer{};
}

// The listing text of stored operators (rows of R, then the numerators).
TEST(CoorSymmetry, ListingTexts) {
  struct Case {
    std::array<std::int64_t, 12> rows;
    const char* text;
  };
  // Numerators are reduced against 24: 16 gives 2/3, 18 gives 3/4, 21 gives 7/8 and 1 stays 1/24.
  // A zero translation is left out, and a plus sign is written only between terms, never at the
  // start of a row.
  const Case cases[] = {
      {{1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0}, "(X+1/24,Y,Z)"},
      {{-1, 0, 0, 0, 0, 1, 0, 12, 0, 0, -1, 0}, "(-X,Y+1/2,-Z)"},
      {{-1, 0, 0, -12, 0, 1, 0, 0, 0, 0, 1, 16}, "(-X-1/2,Y,Z+2/3)"},
      {{1, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 4}, "(X-Y,X,Z+1/6)"},
      {{0, -1, 0, 0, 1, -1, 0, 0, 0, 0, 1, 8}, "(-Y,X-Y,Z+1/3)"},
      {{-1, 1, 0, 18, -1, 0, 0, 6, 0, 0, -1, 21}, "(-X+Y+3/4,-X+1/4,-Z+7/8)"},
      {{0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0}, "(Z,X,Y)"},
  };
  for (const Case& c : cases) {
    std::array<std::int64_t, 12> op{};
    std::span<std::int64_t> s(op);
    for (int i = 1; i <= 3; ++i)
      for (int k = 1; k <= 4; ++k) symmop_at(s, 1, 1, i, k) = c.rows[static_cast<std::size_t>(4 * (i - 1) + k - 1)];
    EXPECT_EQ(symmetry_text(s, 1, 1, SYMMDEN), c.text);
  }
}

// Cells of a metric that the rotations keep pass; a cell that some rotation
// stretches fails with the cell message.
TEST(CoorSymmetry, CellCheck) {
  struct Case {
    std::array<double, 6> cell;
    // Translations do not affect lengths or angles, so they play no part in whether a cell fits.
    std::vector<const char*> ops;  // besides the identity
    bool fits;
  };
  // A rotation fits when it leaves the metric unchanged. (-Y,X,Z) exchanges the first two edges,
  // so 40 and 40 pass while 40 and 41 would trade squares of 1600 and 1681. The threefold
  // (-Y,X-Y,Z) needs gamma 120, and 119.9 is already refused. (Z,X,Y) permutes all three axes and
  // needs equal edges and equal angles, though not right angles.
  const std::vector<Case> cases = {
      {{40, 50, 60, 90, 100, 90}, {"(-X,Y+1/2,-Z)"}, true},
      {{40, 40, 60, 90, 90, 90}, {"(-Y,X,Z)", "(-X,-Y,Z)", "(Y,-X,Z)"}, true},
      {{40, 41, 60, 90, 90, 90}, {"(-Y,X,Z)", "(-X,-Y,Z)", "(Y,-X,Z)"}, false},
      {{40, 40, 60, 90, 90, 120}, {"(X-Y,X,Z+1/6)", "(-Y,X-Y,Z+1/3)", "(-X,-Y,Z+1/2)"}, true},
      {{40, 40, 60, 90, 90, 90}, {"(X-Y,X,Z+1/6)", "(-Y,X-Y,Z+1/3)", "(-X,-Y,Z+1/2)"}, false},
      {{40, 40, 60, 90, 90, 119.9}, {"(-Y,X-Y,Z)", "(-X+Y,-X,Z)"}, false},
      {{30, 30, 30, 90, 90, 90}, {"(Z,X,Y)", "(Y,Z,X)"}, true},
      {{30, 30, 31, 90, 90, 90}, {"(Z,X,Y)", "(Y,Z,X)"}, false},
      {{30, 30, 30, 80, 80, 80}, {"(Z,X,Y)", "(Y,Z,X)"}, true},  // rhombohedral axes
      {{40, 50, 60, 80, 95, 105}, {"(-X,-Y,-Z)"}, true},           // the inversion fits any cell
      {{40, 50, 60, 90, 90, 90}, {"(Y,-X,Z)"}, false},
  };
  test::run_script_text("");
  timer().ABORT_LEVEL = -6;
  for (const Case& c : cases) {
    std::array<double, 9> cell{c.cell[0], c.cell[1], c.cell[2], c.cell[3], c.cell[4], c.cell[5], 0, 0, 0};
    CellMatrix tr{}, intr{};
    double vol = 0;
    xrfrac_compute(cell, tr, intr, vol);
    // Room for the identity and the three further operators of the longest case.
    std::vector<std::int64_t> op(12 * 4), it(9 * 4);
    std::int64_t count = 0;
    initsym(op, it, 4, count, SYMMDEN);
    for (const char* t : c.ops) xrsypa(t, 4, count, op, it, SYMMDEN);
    // A text that failed to read would leave fewer rotations to test and could make a cell seem to
    // fit.
    ASSERT_EQ(count, static_cast<std::int64_t>(c.ops.size()) + 1);
    bool fits = true;
    const std::string out = captured([&] { fits = xsymcel(intr, count, 4, op); });
    EXPECT_EQ(fits, c.fits) << c.ops[0] << " in " << c.cell[0] << " " << c.cell[1] << " " << c.cell[5];
    if (c.fits) {
      // A cell that fits must pass silently.
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(" %XSYMCEL-ERR: check spacegroup and  cell dimensions."), std::string::npos) << out;
      EXPECT_NE(out.find("Spacegroup is incompatible with cell dimensions."), std::string::npos) << out;
    }
  }
  timer() = Timer{};
}

}  // namespace
}  // namespace zeb
