// The dump of grid operators and interpolated copies for the numpy/scipy
// oracle: hand-made grids, every number the oracle needs written out.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/xmaverage.hpp"
#include "maps/xmask.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"

namespace {

using namespace zeb;

// A rotation by th about the unit axis ax, row-major.
std::array<double, 9> rotation(double th, std::array<double, 3> ax) {
  // The axis is scaled to unit length on this by-value copy, so a case may give it at any length
  // but zero: {1, 2, 3} is divided by sqrt(14). The formula below holds for a unit axis.
  const double l = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
  for (double& v : ax) v /= l;
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = (1 - std::cos(th)) * ax[i] * ax[j] + (i == j ? std::cos(th) : 0.0);
      if ((i + 1) % 3 == j) v -= std::sin(th) * ax[3 - i - j];
      if ((j + 1) % 3 == i) v += std::sin(th) * ax[3 - i - j];
      r[static_cast<std::size_t>(3 * i + j)] = v;
    }
  return r;
}

// Symmetry operators in the flat layout handed to MaskGrid: XRMSYM operators by 3 rows by 4
// columns, the operator index running fastest and column 4 holding the translation. prod stays all
// zero and is passed on like that.
struct Sym {
  std::vector<std::int64_t> op = std::vector<std::int64_t>(XRMSYM * 12, 0);
  std::vector<std::int64_t> prod = std::vector<std::int64_t>(XRMSYM * XRMSYM, 0);
  std::int64_t n = 0;
  std::int64_t& s(std::int64_t k, std::int64_t i, std::int64_t j) {
    // All three indices count from 1. Operator 2, row 1, column 4 lands at 1 + XRMSYM * 9, so the
    // elements of one operator lie at least XRMSYM apart.
    return op[static_cast<std::size_t>((k - 1) + XRMSYM * ((i - 1) + 3 * (j - 1)))];
  }
  // rows of the operator: rotation (3 x 3, integer) and translation in 24ths
  void add(const std::array<int, 12>& rows) {
    // n is raised before the writes because s() takes 1-based operator numbers; the first add
    // fills operator 1. A case may list at most XRMSYM operators, the size of the table.
    ++n;
    // rows comes row by row, four numbers each, and is scattered into the column-major table. {-1,
    // 0, 0, 0, 0, 1, 0, 12, 0, 0, -1, 0} stands for -x, y + 12/24, -z.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) s(n, i + 1, j + 1) = rows[static_cast<std::size_t>(4 * i + j)];
  }
};

void dump_cell(std::FILE* f, const CellMatrix& frac, const CellMatrix& orth, const MaskGrid& g, Sym& sym) {
  std::fprintf(f, "GRID %lld %lld %lld\n", static_cast<long long>(g.n[0]), static_cast<long long>(g.n[1]),
               static_cast<long long>(g.n[2]));
  std::fprintf(f, "FRAC");
  // Seventeen significant digits bring a double back unchanged when it is parsed, so the oracle
  // starts from the same numbers as the code under test.
  for (double v : frac) std::fprintf(f, " %.17g", v);
  std::fprintf(f, "\nORTH");
  for (double v : orth) std::fprintf(f, " %.17g", v);
  std::fprintf(f, "\n");
  for (std::int64_t k = 1; k <= sym.n; ++k) {
    std::fprintf(f, "SYM");
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 4; ++j) std::fprintf(f, " %lld", static_cast<long long>(sym.s(k, i, j)));
    std::fprintf(f, "\n");
  }
}

void dump_op(std::FILE* f, const AvOperator& op) {
  std::fprintf(f, "OP");
  for (double v : op.r) std::fprintf(f, " %.17g", v);
  for (double v : op.t) std::fprintf(f, " %.17g", v);
  std::fprintf(f, "\n");
}

void dump_matw(std::FILE* f, const char* tag, const std::vector<double>& m) {
  // m holds 12 numbers per symmetry operator and each operator becomes one line, in storage order;
  // the four operators of p212121 give four lines per tag.
  for (std::size_t k = 0; k < m.size() / 12; ++k) {
    std::fprintf(f, "%s", tag);
    for (std::size_t i = 0; i < 12; ++i) std::fprintf(f, " %.17g", m[12 * k + i]);
    std::fprintf(f, "\n");
  }
}

// AVERAGE_ORACLE_DUMP receives, per case, "CASE name", the grid, FRAC and
// ORTH by columns, the symmetry operators, the averaging operator and then
// PREMAT cases: the forward and inverse grid operators (FWD/INV per symmetry
// operator); MAVINT cases: "V a b c mask source dest count work" per point
// and the returned correlation.
TEST(AverageOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* out = std::getenv("AVERAGE_ORACLE_DUMP");
  if (out == nullptr) GTEST_SKIP() << "run by tests/oracle/test_average_numpy.py";
  std::FILE* f = std::fopen(out, "w");
  ASSERT_NE(f, nullptr);
  test::Silence quiet;

  struct PrematCase {
    const char* name;
    std::array<double, 9> cell;
    std::array<std::int64_t, 3> n;
    std::vector<std::array<int, 12>> ops;
    double th;
    std::array<double, 3> ax, t;
  };
  const std::array<int, 12> id{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  // Translations are in 24ths of a cell edge: the 4, 8, 12, 16 and 20 of the hexagonal case are z
  // shifts of 1/6, 1/3, 1/2, 2/3 and 5/6.
  const std::vector<PrematCase> pcases = {
      {"p1_triclinic", {20.544, 20.859, 26.055, 101.16, 97.03, 118.06, 0, 0, 0}, {20, 20, 26}, {id}, 1.9,
       {0.3, -0.5, 0.81}, {4.25, -1.5, 9.0}},
      {"p21_monoclinic", {30, 32, 34, 90, 100, 90, 0, 0, 0}, {30, 32, 36},
       {id, {-1, 0, 0, 0, 0, 1, 0, 12, 0, 0, -1, 0}}, 0.7, {0.48, 0.6, 0.64}, {3.5, -2.25, 7.0}},
      {"p212121", {41.3, 52.7, 63.1, 90, 90, 90, 0, 0, 0}, {42, 54, 64},
       {id, {-1, 0, 0, 12, 0, -1, 0, 0, 0, 0, 1, 12}, {-1, 0, 0, 0, 0, 1, 0, 12, 0, 0, -1, 12},
        {1, 0, 0, 12, 0, -1, 0, 12, 0, 0, -1, 0}},
       2.6, {-0.2, 0.9, 0.35}, {-11.0, 6.5, 0.75}},
      {"p61_hexagonal", {98.0, 98.0, 104.0, 90, 90, 120, 0, 0, 0}, {96, 96, 104},
       {id, {1, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 4}, {0, -1, 0, 0, 1, -1, 0, 0, 0, 0, 1, 8},
        {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 12}, {-1, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 16},
        {0, 1, 0, 0, -1, 1, 0, 0, 0, 0, 1, 20}},
       3.0, {0.1, 0.2, 0.97}, {20.0, -13.0, 26.0}},
  };
  // The PREMAT cases compare operators and no map values, so a single grid point is enough. It
  // matches the brick 0..0 along each axis, whose bounds are inclusive.
  std::vector<std::int64_t> rho(1, 1);
  for (const PrematCase& pc : pcases) {
    std::array<double, 9> cell = pc.cell;
    CellMatrix frac{}, orth{};
    double volume = 0.0;
    xrfrac_compute(cell, frac, orth, volume);
    Sym sym;
    for (const auto& o : pc.ops) sym.add(o);
    MaskGrid g;
    g.n = pc.n;
    g.brick = {0, 0, 0, 0, 0, 0};
    g.rhomask = rho;
    g.nsym = sym.n;
    g.symmop = sym.op;
    g.symmprod = sym.prod;
    g.frac = frac;
    g.orth = orth;
    AvOperator op;
    op.r = rotation(pc.th, pc.ax);
    op.t = pc.t;
    std::vector<double> fwd(static_cast<std::size_t>(12 * sym.n)), inv(fwd.size());
    premat(g, op, false, fwd);
    premat(g, op, true, inv);
    std::fprintf(f, "CASE %s PREMAT\n", pc.name);
    dump_cell(f, frac, orth, g, sym);
    dump_op(f, op);
    dump_matw(f, "FWD", fwd);
    dump_matw(f, "INV", inv);
    std::fprintf(f, "ENDCASE\n");
  }

  // Interpolation in P1 (every point in the unit): a general rotation and
  // translation, the source random, a block of the cell inside the mask.
  struct MavintCase {
    const char* name;
    std::array<double, 9> cell;
    std::array<std::int64_t, 3> n;
    double th;
    std::array<double, 3> ax, t;
  };
  const MavintCase mcases[] = {
      {"p1_orthogonal", {12, 13, 14, 90, 90, 90, 0, 0, 0}, {12, 13, 14}, 0.9, {1, 2, 3}, {2.3, -7.6, 11.45}},
      {"p1_triclinic", {20.544, 20.859, 26.055, 101.16, 97.03, 118.06, 0, 0, 0}, {20, 20, 26}, 2.2,
       {-0.4, 0.7, 0.2}, {5.5, 30.25, -3.0}},
  };
  for (const MavintCase& mc : mcases) {
    std::array<double, 9> cell = mc.cell;
    CellMatrix frac{}, orth{};
    double volume = 0.0;
    xrfrac_compute(cell, frac, orth, volume);
    Sym sym;
    sym.add(id);
    const std::int64_t na = mc.n[0], nb = mc.n[1], nc = mc.n[2], npt = na * nb * nc;
    std::vector<std::int64_t> all(static_cast<std::size_t>(npt), 1);
    MaskGrid g;
    g.n = mc.n;
    g.brick = {0, 0, 0, na - 1, nb - 1, nc - 1};
    g.rhomask = all;
    g.nsym = 1;
    g.symmop = sym.op;
    g.symmprod = sym.prod;
    g.frac = frac;
    g.orth = orth;
    AvOperator op;
    op.r = rotation(mc.th, mc.ax);
    op.t = mc.t;
    // The seed is fixed, but the values a standard distribution draws from it may differ between
    // library implementations. The V records carry the source values, so the oracle does not have
    // to repeat the draw.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> val(-1.0f, 2.0f);
    std::vector<float> src(static_cast<std::size_t>(npt)), mask(src.size(), 1.0f), dest(src.size(), 0.0f),
        work(src.size(), 0.0f);
    std::vector<std::int64_t> count(src.size(), 0);
    for (float& v : src) v = val(rng);
    // Zero marks a point inside the mask, 1 a point outside. On the 12 x 13 x 14 grid the block is
    // a = 0..6, b = 2..9, c = 1..6, that is 7 * 8 * 6 = 336 of 2184 points, so both kinds occur.
    for (std::int64_t c = 1; c < nc / 2; ++c)
      for (std::int64_t b = 2; b < nb - 3; ++b)
        for (std::int64_t a = 0; a < na / 2 + 1; ++a) mask[static_cast<std::size_t>(a + na * (b + nb * c))] = 0.0f;
    std::vector<double> matw(12);
    premat(g, op, false, matw);
    // The fold is constructed from g, so the grid has to be filled in by this point.
    const AsuFold fold(g);
    const double r = mavint(g, fold, src, mask, matw, dest, count, work, "FORW");
    std::fprintf(f, "CASE %s MAVINT\n", mc.name);
    dump_cell(f, frac, orth, g, sym);
    dump_op(f, op);
    dump_matw(f, "FWD", matw);
    // p is taken apart in the order that indexes the mask, a fastest. On the 12 x 13 x 14 grid p =
    // 500 gives a = 8, b = 41 % 13 = 2 and c = 500 / 156 = 3. Nine significant digits are enough
    // to restore a float.
    for (std::int64_t p = 0; p < npt; ++p) {
      const auto i = static_cast<std::size_t>(p);
      std::fprintf(f, "V %lld %lld %lld %.9g %.9g %.9g %lld %.9g\n", static_cast<long long>(p % na),
                   static_cast<long long>((p / na) % nb), static_cast<long long>(p / (na * nb)),
                   static_cast<double>(mask[i]), static_cast<double>(src[i]), static_cast<double>(dest[i]),
                   static_cast<long long>(count[i]), static_cast<double>(work[i]));
    }
    std::fprintf(f, "CORR %.17g\nENDCASE\n", r);
  }
  std::fclose(f);
}

}  // namespace
