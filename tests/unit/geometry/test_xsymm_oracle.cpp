// Every setting of gemmi's space-group table read and checked as SYMMetry= words are, and its tables dumped for tests/oracle/test_symmetry_gemmi.py.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/constants.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/interpreter/script_fixture.hpp"
#include "unit/model/symbol_fixture.hpp"

namespace zeb {
namespace {

using test::captured;

// Takes a large table of space-group settings through the operator reader and the group check, and
// compares the result with the table. settings parses the file, read_and_check feeds one setting
// to the program and keeps what came out, and group_metric supplies a cell that the setting must
// accept. The first test judges these results here, while the second writes operators, products
// and inverses to a file for an outside comparison. Operators keep their order throughout, so
// number n in the table is number n in the program's list.
struct Setting {
  std::string name;
  std::vector<std::string> texts;                 // gemmi's triplets
  std::vector<std::array<std::int64_t, 12>> ops;  // rows of R, then the numerators (over 24)
};

// tests/data/symops/symops.txt: one line per operator, each setting starting with its identity.
std::vector<Setting> settings() {
  // If the file cannot be opened the loop reads nothing and the result is empty, which callers
  // must check.
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/symops/symops.txt");
  std::vector<Setting> all;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Splitting at tabs alone keeps the blanks inside a field, as the matrix and translation
    // fields hold several numbers each.
    for (std::string s; std::getline(ss, s, '\t');) f.push_back(s);
    if (f.size() != 4) continue;
    // The name alone is not enough: two neighbouring settings may share it, and the identity line
    // then marks where the second begins.
    if (all.empty() || all.back().name != f[0] || f[1] == "x,y,z") all.push_back({f[0], {}, {}});
    std::array<std::int64_t, 12> op{};
    std::stringstream rs(f[2]), ts(f[3]);
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 3; ++k) {
        std::int64_t v = 0;
        rs >> v;
        // Matrix elements are stored multiplied by 24, so -24 becomes -1. The translations read
        // below are already numerators and stay as they are.
        op[static_cast<std::size_t>(4 * i + k)] = v / 24;
      }
      ts >> op[static_cast<std::size_t>(4 * i + 3)];
    }
    all.back().texts.push_back(f[1]);
    all.back().ops.push_back(op);
  }
  return all;
}

std::string operator_text(const std::string& triplet) {
  std::string t = "(";
  // Turns x,y,z+1/2 into (X,Y,Z+1/2). The cast to unsigned char is needed because toupper is
  // undefined for negative values other than EOF.
  for (char c : triplet) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t + ")";
}

struct Checked {
  std::int64_t count = 0;
  bool read_error = false, check_error = false, centric = false;
  // Sized for XRMSYM operators whatever the setting holds, since the routines use that capacity as
  // the stride of their tables.
  std::vector<std::int64_t> op, prod, inv;
  std::string out;
};

// The setting's operators as SYMMetry=RESEt and one SYMMetry= word each,
// then the check of the run.
Checked read_and_check(const Setting& s) {
  Checked c;
  c.op.assign(static_cast<std::size_t>(XRMSYM * 12), 0);
  std::vector<std::int64_t> it(static_cast<std::size_t>(XRMSYM * 9), 0);
  c.prod.assign(static_cast<std::size_t>(XRMSYM * XRMSYM), 0);
  c.inv.assign(static_cast<std::size_t>(XRMSYM), 0);
  c.out = captured([&] {
    // Puts the identity in as operator 1. The setting's own first text is the identity again,
    // which the reader does not store twice, so count and numbering match the table.
    initsym(c.op, it, XRMSYM, c.count, SYMMDEN);
    for (const std::string& t : s.texts) {
      xrsypa(operator_text(t), XRMSYM, c.count, c.op, it, SYMMDEN);
      // Collected after each text, so that a fault in any one of them marks the whole setting.
      c.read_error = c.read_error || rdr().ERROR_FLAG;
    }
    // Needs the complete list: the product table and inverses refer to operators by number.
    xsymchk(c.count, XRMSYM, SYMMDEN, c.op, c.check_error, c.prod, c.inv);
  });
  std::string w = "$CENTRIC_SPACEGROUP";
  // Replaces the name in w by the symbol's value, which here comes from the check just run.
  wdsub(w, 160);
  c.centric = w == "TRUE";
  return c;
}

// The metric tensor of a triclinic cell averaged over the rotations of a setting.
std::array<std::array<double, 3>, 3> group_metric(const Setting& s) {
  // No two edges or angles are equal, so the starting metric has no symmetry that could hide a
  // wrong average.
  std::array<double, 9> cell{40, 50, 60, 80, 95, 105, 0, 0, 0};
  CellMatrix tr{}, m{};
  double vol = 0;
  xrfrac_compute(cell, tr, m, vol);
  auto M = [&](int i, int j) { return m[static_cast<std::size_t>(i + 3 * j)]; };
  double g0[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      g0[i][j] = 0;
      // The columns of M are the cell edges, so this is their table of dot products, M^T M.
      for (int k = 0; k < 3; ++k) g0[i][j] += M(k, i) * M(k, j);
    }
  std::array<std::array<double, 3>, 3> g{};
  // Applying one more rotation of the group only reorders the terms of the sum, which is why the
  // mean is kept by each of them. Centring translations repeat all rotations equally often and
  // leave the mean as it is.
  for (const auto& op : s.ops) {
    auto R = [&](int i, int j) { return static_cast<double>(op[static_cast<std::size_t>(4 * i + j)]); };
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
          for (int l = 0; l < 3; ++l) g[i][j] += R(k, i) * g0[k][l] * R(l, j) / static_cast<double>(s.ops.size());
  }
  return g;
}

TEST(SymmetryOracle, EverySettingReadsAndChecks) {
  test::run_script_text("");
  timer().ABORT_LEVEL = -6;
  const std::vector<Setting> all = settings();
  ASSERT_GT(all.size(), 500u) << "symops.txt missing";
  for (const Setting& s : all) {
    const Checked c = read_and_check(s);
    EXPECT_FALSE(c.read_error) << s.name << "\n" << c.out;
    EXPECT_FALSE(c.check_error) << s.name << "\n" << c.out;
    // Stops before the loop below indexes the program's list by the table's length.
    ASSERT_EQ(c.count, static_cast<std::int64_t>(s.ops.size())) << s.name;
    bool improper = false;
    std::span<const std::int64_t> op(c.op);
    for (std::size_t n = 0; n < s.ops.size(); ++n) {
      const auto& want = s.ops[n];
      // Rearranged from the program's layout, where the operator number runs fastest, then the
      // row, then the column, into the table's rows.
      std::array<std::int64_t, 12> got{};
      for (int i = 1; i <= 3; ++i)
        for (int k = 1; k <= 4; ++k)
          got[static_cast<std::size_t>(4 * (i - 1) + k - 1)] =
              op[static_cast<std::size_t>((static_cast<std::int64_t>(n)) + XRMSYM * ((i - 1) + 3 * (k - 1)))];
      for (int i = 0; i < 3; ++i) {
        auto& t = got[static_cast<std::size_t>(4 * i + 3)];
        // The remainder in C++ takes the sign of the dividend, hence the added 24. A translation
        // of -12 against 12 gives -24 and ends as 0; 4 against 8 gives -4 and ends as 20. What
        // remains is a difference, so the expected translations are set to 0 below.
        t = ((t - want[static_cast<std::size_t>(4 * i + 3)]) % 24 + 24) % 24;  // equal modulo 24
      }
      std::array<std::int64_t, 12> rot_want = want;
      for (int i = 0; i < 3; ++i) rot_want[static_cast<std::size_t>(4 * i + 3)] = 0;
      EXPECT_EQ(got, rot_want) << s.name << " operator " << n + 1 << " " << s.texts[n];
      const auto& r = want;
      // Places 3, 7 and 11 hold translations and are passed over. A determinant of -1 means an
      // inversion, a mirror or another improper rotation.
      const std::int64_t det = r[0] * (r[5] * r[10] - r[6] * r[9]) - r[1] * (r[4] * r[10] - r[6] * r[8]) +
                               r[2] * (r[4] * r[9] - r[5] * r[8]);
      improper = improper || det == -1;
    }
    // One improper operator is enough for the symbol to be TRUE, even in a setting without an
    // inversion.
    EXPECT_EQ(c.centric, improper) << s.name;
    // A cell of the group's metric (a triclinic one averaged over the
    // rotations: R^T G R = G for every R) passes the cell check.
    const std::array<std::array<double, 3>, 3> g = group_metric(s);
    std::array<double, 9> cell{};
    // The diagonal of the metric holds squared edges and the rest products of two edges with the
    // cosine between them. Dividing by the edges gives the angles, so the edges must be computed
    // first.
    for (int i = 0; i < 3; ++i) cell[static_cast<std::size_t>(i)] = std::sqrt(g[i][i]);
    cell[3] = std::acos(g[1][2] / (cell[1] * cell[2])) * RADDEG;
    cell[4] = std::acos(g[0][2] / (cell[0] * cell[2])) * RADDEG;
    cell[5] = std::acos(g[0][1] / (cell[0] * cell[1])) * RADDEG;
    CellMatrix tr{}, intr{};
    double vol = 0;
    xrfrac_compute(cell, tr, intr, vol);
    std::vector<std::int64_t> op_copy(c.op);
    // Starts as false, so only a positive answer from the cell check passes.
    bool fits = false;
    const std::string out = captured([&] { fits = xsymcel(intr, c.count, XRMSYM, op_copy); });
    EXPECT_TRUE(fits) << s.name << " cell " << cell[0] << " " << cell[1] << " " << cell[2] << " " << cell[3] << " "
                      << cell[4] << " " << cell[5] << "\n" << out;
  }
  timer() = Timer{};
}

// ZEB_SYMM_DUMP: per setting "GROUP n name", n lines "OP text" (the
// listing after the check), "PROD i k1 .. kn" for every i and "INV k1 .. kn".
TEST(SymmetryOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* dump = std::getenv("ZEB_SYMM_DUMP");
  // Leaves the test here in an ordinary run, before any file is opened.
  if (dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_symmetry_gemmi.py";
  test::run_script_text("");
  timer().ABORT_LEVEL = -6;
  std::FILE* o = std::fopen(dump, "w");
  ASSERT_NE(o, nullptr);
  for (const Setting& s : settings()) {
    Checked c = read_and_check(s);
    // Ends the dump at the first setting that fails, as its tables would mean nothing to the
    // reader of the file.
    ASSERT_FALSE(c.read_error || c.check_error) << s.name << "\n" << c.out;
    const std::int64_t n = c.count;
    std::fprintf(o, "GROUP %lld %s\n", static_cast<long long>(n), s.name.c_str());
    for (std::int64_t k = 1; k <= n; ++k)
      std::fprintf(o, "OP %s\n", symmetry_text(c.op, XRMSYM, k, SYMMDEN).c_str());
    // Operator numbers are written from 1. Line i lists the table entries for i with j from 1 to
    // n, and only the used n by n corner of the XRMSYM by XRMSYM table is printed.
    for (std::int64_t i = 1; i <= n; ++i) {
      std::fprintf(o, "PROD %lld", static_cast<long long>(i));
      for (std::int64_t j = 1; j <= n; ++j)
        std::fprintf(o, " %lld", static_cast<long long>(c.prod[static_cast<std::size_t>((i - 1) + XRMSYM * (j - 1))]));
      std::fprintf(o, "\n");
    }
    std::fprintf(o, "INV");
    for (std::int64_t i = 1; i <= n; ++i)
      std::fprintf(o, " %lld", static_cast<long long>(c.inv[static_cast<std::size_t>(i - 1)]));
    std::fprintf(o, "\n");
  }
  std::fclose(o);
  timer() = Timer{};
}

}  // namespace
}  // namespace zeb
