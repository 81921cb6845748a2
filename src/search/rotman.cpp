// The ROTMan statement: two rotation matrices combined, printed under the crystal's symmetry and compared.
#include "search/rotman.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "search/cluster.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/string.hpp"

namespace zeb {

// The list is built anew on each call from the crystal's present operators and cell, so callers
// see changes made to either in between.
std::vector<Mat3> cartesian_operators() {
  XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  Mat3 intr{}, tr{};
  for (std::size_t k = 0; k < 9; ++k) {
    intr[k] = d.FRACTOORTH[k];
    tr[k] = d.ORTHTOFRAC[k];
  }
  std::vector<Mat3> ops;
  for (std::int64_t n = 1; n <= x.NSYMOP; ++n) {
    Mat3 s{};
    for (int i = 1; i <= 3; ++i)
      for (int k = 1; k <= 3; ++k) m3(s, i, k) = static_cast<double>(symmop_at(x.SYMMOP, XRMSYM, n, i, k));
    // Changing the sign of all nine elements of a 3 x 3 matrix changes the sign of its
    // determinant. The mirror diag(1, -1, 1) becomes diag(-1, 1, -1), a twofold rotation about the
    // second axis.
    if (det3(s) < 0.0)
      for (double& v : s) v = -v;
    // Read from right to left: Cartesian to fractional, then the operator, then back to Cartesian.
    ops.push_back(mat3_product(mat3_product(intr, s), tr));
  }
  return ops;
}

// Between two rotations the result runs from 0 to the square root of 8, about 2.83. The identity
// against diag(-1, -1, 1) differs by 2 in two elements, which gives that upper end.
double matrix_distance(const Mat3& a, const Mat3& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < 9; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(s);
}

Mat3 adjugate(const Mat3& m) {
  Mat3 r{};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      // (i, j) of the adjugate: the cofactor of (j, i).
      const int r1 = i % 3 + 1, r2 = (i + 1) % 3 + 1, c1 = j % 3 + 1, c2 = (j + 1) % 3 + 1;
      // The cyclic indices build in the cofactor's sign, so no separate sign factor is needed. For
      // i = j = 1 this is m22 m33 - m23 m32.
      m3(r, i, j) = m3(m, c1, r1) * m3(m, c2, r2) - m3(m, c1, r2) * m3(m, c2, r1);
    }
  return r;
}

ClosestPair closest_pair(const std::vector<Mat3>& ops, const Mat3& a, const Mat3& b) {
  ClosestPair best;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Mat3 ai = mat3_product(ops[i], a);
    for (std::size_t j = 0; j < ops.size(); ++j) {
      const double d = matrix_distance(ai, mat3_product(ops[j], b));
      // Ties are normal here: the same rotation applied to both matrices leaves their distance
      // unchanged, so (2, 2) matches (1, 1) up to rounding. The margin keeps the first pair found
      // instead of letting rounding choose.
      if (d < best.distance - 1e-10) best = {i + 1, j + 1, d};
    }
  }
  return best;
}

namespace {

// An absolute limit on the determinant, not scaled to the elements: diag(1e-4, 1e-4, 1e-4) has
// determinant 1e-12 and counts as singular.
constexpr double kSingular = 1e-10;

void rule() { wrout(" " + std::string(78, '=')); }

std::string op_number(std::size_t n) { return ff::I(static_cast<std::int64_t>(n), 2); }

// The inverse of m, or false (m left alone) when it is singular.
bool invert(const Mat3& m, Mat3& inverse) {
  const double det = det3(m);
  if (std::abs(det) < kSingular) return false;
  inverse = adjugate(m);
  for (double& v : inverse) v /= det;
  return true;
}

// B's inverse for A B-1; a singular B gives its undivided adjugate.
Mat3 secondary_inverse(const Mat3& b) {
  Mat3 inverse{};
  if (invert(b, inverse)) return inverse;
  wrout(" %ROTMAN-ERR: secondary matrix singular.");
  return adjugate(b);
}

void pair_head(std::size_t i, std::size_t j, double distance) {
  wrout("");
  wrout(" Matrix A = [symmetry operator No. " + op_number(i) + "] * [primary matrix]");
  wrout(" Matrix B = [symmetry operator No. " + op_number(j) + "] * [secondary matrix]");
  wrout("");
  wrout(" Distance between matrices A and B=" + ff::F(distance, 10, 4));
}

void images(const std::vector<Mat3>& ops, const Mat3& rot, std::string_view which) {
  for (std::size_t n = 0; n < ops.size(); ++n) {
    rule();
    wrout("");
    wrout(" [symmetry operator No. " + op_number(n + 1) + "] * [" + std::string(which) + " matrix]");
    matpri(mat3_product(ops[n], rot));
    rule();
  }
}

void distance(const Mat3& rot, const Mat3& rotb) {
  const std::vector<Mat3> ops = cartesian_operators();
  const ClosestPair best = closest_pair(ops, rot, rotb);
  // With no operators closest_pair leaves its default (1, 1), which would index an empty list, so
  // the matrices are then used as they are.
  const Mat3 a = ops.empty() ? rot : mat3_product(ops[best.i - 1], rot);
  const Mat3 b = ops.empty() ? rotb : mat3_product(ops[best.j - 1], rotb);
  wrout(" ===following symmetry operators yield the minimum distance" + std::string(20, '='));
  pair_head(best.i, best.j, best.distance);
  declar_real("DISTANCE", best.distance);
  // This is the matrix that carries B onto A, since (A B-1) B = A.
  const Mat3 relating = mat3_product(a, secondary_inverse(b));
  wrout(" Matrix A * B-1 ");
  matpri(relating);
  matdcl(relating);
  rule();
}

// Prints a block for each ordered pair, so 4 operators give 16. Unlike distance, it declares
// neither the DISTANCE symbol nor the matrix symbols.
void all_pairs(const Mat3& rot, const Mat3& rotb) {
  const std::vector<Mat3> ops = cartesian_operators();
  for (std::size_t i = 0; i < ops.size(); ++i)
    for (std::size_t j = 0; j < ops.size(); ++j) {
      const Mat3 a = mat3_product(ops[i], rot), b = mat3_product(ops[j], rotb);
      rule();
      pair_head(i + 1, j + 1, matrix_distance(a, b));
      const Mat3 relating = mat3_product(a, secondary_inverse(b));
      wrout(" Matrix A * B-1 ");
      matpri(relating);
      rule();
    }
}

}  // namespace

// Words act as they are read, so their order matters. The matrix words set the primary matrix rot
// only; to enter two matrices, give the first, move it to the secondary rotb with COPY or SWAP,
// then give the second. Both start as the identity.
void rotman() {
  Mat3 rot = mat3_identity(), rotb = mat3_identity();
  Reader& r = rdr();
  parse_block("ROTMAN>", [&] {
    const std::string w4 = word_key(4);
    if (w4 == "HELP") {
      zebhelp("zeb-rotman");
    } else if (w4 == "MATR" || w4 == "EULE" || w4 == "LATT" || w4 == "SPHE" || w4 == "AXIS") {
      matpar(w4, rot);
    } else if (w4 == "COPY") {
      rotb = rot;
    } else if (w4 == "SWAP") {
      std::swap(rot, rotb);
    } else if (w4 == "PROD") {
      // Primary times secondary, in that order; the result replaces the primary and the secondary
      // is kept.
      rot = mat3_product(rot, rotb);
    } else if (w4 == "INVE") {
      Mat3 inverse{};
      // The inverse goes through a local matrix, so a singular primary stays as it was.
      if (invert(rot, inverse)) rot = inverse;
      else wrout(" %ROTMAN-ERR: primary matrix singular.");
    } else if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '?') {
      const std::vector<Mat3> ops = cartesian_operators();
      images(ops, rot, "primary");
      images(ops, rotb, "secondary");
    } else if (w4 == "DIST") {
      distance(rot, rotb);
    } else if (w4 == "ALLP") {
      all_pairs(rot, rotb);
    } else {
      return false;
    }
    return true;
  });
}

namespace {
// Constructed during static initialisation, which ties the word ROTM to rotman.
const StatementRegistrar rotman_statement("ROTM", rotman);
}  // namespace

}  // namespace zeb
