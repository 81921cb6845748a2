// The dump of the rotation search's pieces for tests/oracle/test_rsearch_numpy.py: vectors, scan values, clusters and reduced angles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "maps/xmread.hpp"
#include "search/cluster.hpp"
#include "search/rsearch.hpp"
#include "services/state.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/interpreter/script_fixture.hpp"
#include "unit/model/symbol_fixture.hpp"

namespace zeb {
namespace {

using test::captured;

// Seventeen significant digits are enough to read the same double back. The longest such text,
// with sign and three-digit exponent, has 24 characters, so the buffer of 40 holds it with its
// terminator.
std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// A map as the scan needs it: the grid box, the cell and the densities. read_map fills the first
// six entries of cell with the constants and leaves the last three at 0.
struct Map {
  MapFileBox box;
  std::array<double, 9> cell{};
  std::vector<double> v;
};

// Reads in two passes over one unit: rmap1 fills the box and the cell, and rmap2 the values. The
// order matters, because v takes its length from the box before rmap2 writes into it.
Map read_map(const std::string& path) {
  Map m;
  Reader& r = rdr();
  std::int64_t unit = 0;
  std::array<double, 6> c{};
  captured([&] { rmap1(path, unit, r.ERROR_FLAG, r.INPUT_EOF, m.box, c, false, true); });
  // An EXPECT and not an ASSERT, since a function that returns a value cannot hold a fatal
  // assertion. After a failure the reading goes on.
  EXPECT_FALSE(r.ERROR_FLAG || r.INPUT_EOF) << path;
  m.v.assign(static_cast<std::size_t>(m.box.points()), 0.0);
  captured([&] { rmap2(unit, r.ERROR_FLAG, r.INPUT_EOF, m.box, m.v, true); });
  std::copy(c.begin(), c.end(), m.cell.begin());
  return m;
}

// SCAN p1 p2 lower upper threshold npeaks corr delta: the vectors, then every rotation's RF.
void scan(std::istringstream& in, std::ostream& out) {
  std::string p1, p2;
  double lower = 0, upper = 0, thr = 0, delta = 0;
  std::int64_t npeaks = 0;
  int corr = 0;
  in >> p1 >> p2 >> lower >> upper >> thr >> npeaks >> corr >> delta;
  Map a = read_map(p1), b = read_map(p2);
  Mat3 tr1{}, intr1{}, tr2{}, intr2{};
  double vol = 0;
  xrfrac_compute(a.cell, tr1, intr1, vol);
  conind(tr1, intr1, a.box.na, a.box.nb, a.box.nc);
  std::vector<double> p(static_cast<std::size_t>(npeaks)), x(p), y(p), z(p);
  // k goes in as the number of peaks asked for and afterwards bounds the vectors in use. The four
  // arrays keep npeaks entries, so later code must count with k and not with their size.
  std::int64_t k = npeaks;
  captured([&] { selpek(lower, upper, thr, k, a.cell, a.box, a.v, tr1, intr1, {p, x, y, z}, false); });
  for (std::int64_t i = 0; i < k; ++i) {
    const auto s = static_cast<std::size_t>(i);
    out << "V " << num(p[s]) << " " << num(x[s]) << " " << num(y[s]) << " " << num(z[s]) << "\n";
  }
  // The second map must run from 0 to na inclusive along the first axis. A failed ASSERT leaves
  // just this function, so the V lines stay in the dump and the caller still adds its END.
  ASSERT_EQ(b.box.amin, 0);
  ASSERT_EQ(b.box.amax, b.box.na);
  xrfrac_compute(b.cell, tr2, intr2, vol);
  conind(tr2, intr2, b.box.na, b.box.nb, b.box.nc);
  std::array<double, 6> lim{0, 360, 0, 180, 0, 360};
  std::int64_t nr = 0, nouter = 0;
  // The first call gets empty arrays and is there for its counts: nr rotations and nouter outer
  // entries. These size the arrays that the STOR call below fills, so both calls need the same
  // limits and delta.
  makthe("SCAN", nr, 0, "EULE", lim[0], lim[1], lim[2], lim[3], lim[4], lim[5], delta, {}, {}, {}, {}, nouter, {});
  std::vector<double> a1(static_cast<std::size_t>(nr)), a2(a1), a3(a1), rf(a1);
  std::vector<std::int64_t> len(static_cast<std::size_t>(nouter)), cnt(len);
  makthe("STOR", nr, nr, "EULE", lim[0], lim[1], lim[2], lim[3], lim[4], lim[5], delta, a1, a2, a3, len, nouter, cnt);
  RfStats st;
  xpatr2(nr, a1, a2, a3, rf, k, p, x, y, z, b.box.na, b.box.nb, b.box.nc, b.v, tr2, st, corr != 0, "EULE");
  for (std::int64_t i = 0; i < nr; ++i) {
    const auto s = static_cast<std::size_t>(i);
    // rf holds the negated rotation function, so the sign is turned back here. clus makes the
    // opposite turn when it reads its scores.
    out << "R " << num(a1[s]) << " " << num(a2[s]) << " " << num(a3[s]) << " " << num(-rf[s]) << "\n";
  }
  out << "S " << num(st.rave) << " " << num(st.rsigma) << " " << num(st.rmin) << " " << num(st.rmax) << "\n";
}

// The crystal of a case: the six constants and operator texts.
void crystal(std::istringstream& in) {
  // The cell and operators go into structures that outlive this call, so they stay in force for
  // the lines that follow. The matrices are set after the sixth constant has been read.
  XCrystD& d = dxcryst();
  for (int i = 0; i < 6; ++i) in >> d.CELL[static_cast<std::size_t>(i)];
  set_cell_matrices();
  XCrystI& x = ixcryst();
  // The list starts over at one operator, so those added by an earlier CRYSTAL line do not count.
  // Operator texts must hold no blanks, as they are read word by word.
  x.NSYMOP = 1;
  std::int64_t nops = 0;
  in >> nops;
  for (std::int64_t i = 0; i < nops; ++i) {
    std::string op;
    in >> op;
    captured([&] { xrsypa(op, XRMSYM, x.NSYMOP, x.SYMMOP, x.SYMMROTIT, SYMMDEN); });
  }
}

// CLUS mode selfsym eps nlist n [a1 a2 a3 rf]*n: per rank its rotation, head, operators and
// duplicate flag; per cluster the reduced angles (bounds of the EULE/LATT/SPHE full ranges).
void clus(std::istringstream& in, std::ostream& out) {
  std::string mode;
  int selfsym = 0;
  double eps = 0;
  std::int64_t nlist = 0, n = 0;
  in >> mode >> selfsym >> eps >> nlist >> n;
  std::vector<double> a1(static_cast<std::size_t>(n)), a2(a1), a3(a1), score(a1);
  for (std::size_t i = 0; i < a1.size(); ++i) {
    double rf = 0;
    in >> a1[i] >> a2[i] >> a3[i] >> rf;
    score[i] = -rf;
  }
  ClusterTable t;
  t.eps = eps;
  t.nrot = n;
  t.ang1 = a1;
  t.ang2 = a2;
  t.ang3 = a3;
  t.score = score;
  t.nlist = nlist;
  t.mode = mode;
  t.selfsym = selfsym != 0;
  // LATT doubles the first and third ranges to 720, while SPHE halves the first to 180. Any other
  // mode gets the EULE ranges.
  t.limits = mode == "LATT" ? AngleLimits{0, 720, 0, 180, 0, 720}
             : mode == "SPHE" ? AngleLimits{0, 180, 0, 180, 0, 360}
                              : AngleLimits{0, 360, 0, 180, 0, 360};
  t.prefix = "OR";
  const auto nl = static_cast<std::size_t>(nlist);
  // rank has an entry for each of the n rotations, the other arrays one for each of the nlist
  // listed. The H loop below reads rank up to nlist, so nlist must not exceed n.
  std::vector<std::int64_t> rank(a1.size()), head(nl), listorder(nl), opr(nl), opl(nl);
  std::vector<double> peak(9 * nl), pair(9 * nl);
  // A vector of bool packs its bits and cannot back a span of bool, hence the plain arrays. The
  // extra element keeps them non-empty when nlist is 0.
  std::unique_ptr<bool[]> near(new bool[nl + 1]), dup(new bool[nl + 1]);
  captured([&] {
    rfclu2(t, {rank, peak, pair, head, listorder, std::span<bool>(near.get(), nl), std::span<bool>(dup.get(), nl),
               opr, opl});
  });
  for (std::size_t r = 0; r < nl; ++r)
    out << "H " << rank[r] << " " << head[r] << " " << opr[r] << " " << opl[r] << " " << (dup[r] ? 1 : 0) << "\n";
  // The reduced angles are read back from symbols that start with the prefix OR set above. Their
  // numbering starts at 1, and SPHE has its own three angle names.
  const std::int64_t nclus = static_cast<std::int64_t>(test::symbol("OR_NLIST"));
  const bool sphe = mode == "SPHE";
  for (std::int64_t c = 1; c <= nclus; ++c) {
    const std::string k = std::to_string(c);
    out << "C " << num(test::symbol("OR_RFVALUE_" + k)) << " "
        << num(test::symbol(std::string("OR_") + (sphe ? "PSI_" : "THETA1_") + k)) << " "
        << num(test::symbol(std::string("OR_") + (sphe ? "PHI_" : "THETA2_") + k)) << " "
        << num(test::symbol(std::string("OR_") + (sphe ? "KAPPA_" : "THETA3_") + k)) << "\n";
  }
}

// ASY mode selfsym l1 h1 l2 h2 l3 h3 a1 a2 a3: the reduced angles.
void asy(std::istringstream& in, std::ostream& out) {
  std::string mode;
  int selfsym = 0;
  AngleLimits lim{};
  double a = 0, b = 0, c = 0;
  in >> mode >> selfsym;
  for (double& l : lim) in >> l;
  in >> a >> b >> c;
  // rotasy works in place: a, b and c go in as the angles read and come out as the ones printed.
  rotasy(selfsym != 0, mode, a, b, c, lim);
  out << "A " << num(a) << " " << num(b) << " " << num(c) << "\n";
}

TEST(SearchOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  // Without both variables the test is skipped, so a plain run of the suite writes no file.
  const char* cases = std::getenv("ZEB_RSEARCH_CASES");
  const char* dump = std::getenv("ZEB_RSEARCH_DUMP");
  if (cases == nullptr || dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_rsearch_numpy.py";
  test::run_script_text("");
  std::ifstream in(cases);
  std::ofstream out(dump);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string what;
    ls >> what;
    if (what == "SCAN") scan(ls, out);
    else if (what == "CRYSTAL") crystal(ls);
    else if (what == "CLUS") clus(ls, out);
    else if (what == "ASY") asy(ls, out);
    // An END follows each input line, even a blank or unknown one, so the reader can match blocks
    // to cases by counting.
    out << "END\n";
  }
}

}  // namespace
}  // namespace zeb
