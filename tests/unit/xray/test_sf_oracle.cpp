// Structure factors, their derivatives and special-position weights after a script, dumped for tests/oracle/test_sf_cctbx.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "geometry/xsymm.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;

// The model of "!ATOMS n" followed by n lines "x y z b q": atoms of one
// residue each, carbon masses, so that the default association takes all.
void make_model(std::istream& in, std::int64_t n) {
  Mtf& m = mtf();
  m.NATOM = 0;
  m.reserve_atoms(n);
  m.NATOM = n;
  atmini(1, n);
  for (std::int64_t i = 1; i <= n; ++i) {
    std::string line;
    std::getline(in, line);
    std::istringstream w(line);
    w >> coord().X(i) >> coord().Y(i) >> coord().Z(i) >> coord().B(i) >> coord().Q(i);
    m.NAME(i) = "C";
    m.SEGID(i) = "A";
    m.RESID(i) = std::to_string(i);
    m.RESNAME(i) = "ATM";
    m.CHEMICAL(i) = "C";
    m.ALTID(i) = "";
    m.MASS(i) = 12.0;
  }
  xtarg().ATOMSCHANGED = true;
}

// Standard output of f() (the association summary of xcalcs).
template <class F>
std::string captured(F&& f) {
  return test::capture_stdout(std::forward<F>(f));
}

// The dT/dF of the derivative dump: a fixed complex value per reflection
// (the script declares DOBJ and sets DTARget=( dobj )).
std::complex<double> dtdf_of(std::size_t r) {
  const double x = static_cast<double>(r);
  return {std::cos(0.7 * x) + 0.25, std::sin(1.3 * x) - 0.5};
}

// "SF label NREFL" with "R h k l A B" per reflection (every reflection in
// the working set), then "G i dx dy dz" per atom from the derivatives of
// sum Re(conj(D) F) for D = dtdf_of.
std::string dump_sf(std::FILE* o, const std::string& label) {
  XCrystI& x = ixcryst();
  XTarg& t = xtarg();
  xray_reduce();  // the order of the reflections is final before D is set
  const std::int64_t nrefl = x.NREFL;
  XObjects& ob = xobjects();
  // DTARget=( dobj ): the derivatives of sum Re(conj(D) F) with D in DOBJ.
  const std::int64_t dobj = fndiobj(ob.NSFOBJ, ob.SFOBJNAME.vec(), "DOBJ");
  EXPECT_GT(dobj, 0);
  if (dobj <= 0) return {};
  if (!ob.SFOBJPTR(dobj).allocated()) xsfal(ob.SFOBJPTR(dobj), x.REFLCAP, "COMP");
  for (std::int64_t r = 0; r < nrefl; ++r) ob.SFOBJPTR(dobj).comp()[static_cast<std::size_t>(r)] = dtdf_of(static_cast<std::size_t>(r));
  double e = 0.0;
  bool ok = false;
  const std::string out = captured([&] { ok = xcalcs(false, false, e); });
  EXPECT_TRUE(ok) << out;
  const std::int64_t f = fndiobj(ob.NSFOBJ, ob.SFOBJNAME.vec(), "FCALC");
  EXPECT_GT(f, 0);
  if (!ok || f <= 0) return out;
  // A copy: the derivative call below computes them again.
  std::vector<std::complex<double>> fc(ob.SFOBJPTR(f).comp().begin(), ob.SFOBJPTR(f).comp().begin() + nrefl);
  captured([&] { ok = xcalcs(true, false, e); });
  EXPECT_TRUE(ok);
  std::fprintf(o, "SF %s %lld\n", label.c_str(), static_cast<long long>(nrefl));
  for (std::int64_t r = 0; r < nrefl; ++r)
    std::fprintf(o, "R %lld %lld %lld %.17g %.17g\n", static_cast<long long>(x.HKLPTR[0][r]),
                 static_cast<long long>(x.HKLPTR[1][r]), static_cast<long long>(x.HKLPTR[2][r]),
                 fc[static_cast<std::size_t>(r)].real(), fc[static_cast<std::size_t>(r)].imag());
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i)
    std::fprintf(o, "G %lld %.17g %.17g %.17g\n", static_cast<long long>(i), t.XRAYGRADX[i - 1], t.XRAYGRADY[i - 1],
                 t.XRAYGRADZ[i - 1]);
  return out;
}

// "B label NATOM" with "A i b" per atom: the B property (SPECial TO=B).
void dump_b(std::FILE* o, const std::string& label) {
  std::fprintf(o, "B %s %lld\n", label.c_str(), static_cast<long long>(mtf().NATOM));
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i)
    std::fprintf(o, "A %lld %.17g\n", static_cast<long long>(i), coord().B(i));
}

// ZEB_SF_SCRIPT: parts of script text; "!ATOMS n" makes the model from the
// n lines after it, "!SF label" runs the part and dumps the structure
// factors and derivatives, "!B label" runs it and dumps B.  Output to
// ZEB_SF_DUMP.
TEST(SfOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* script = std::getenv("ZEB_SF_SCRIPT");
  const char* dump = std::getenv("ZEB_SF_DUMP");
  if (script == nullptr || dump == nullptr) GTEST_SKIP() << "run by tests/oracle/test_sf_cctbx.py";
  test::zeb_fresh_start();
  std::ifstream in(script);
  ASSERT_TRUE(in.good()) << script;
  std::FILE* o = std::fopen(dump, "w");
  ASSERT_NE(o, nullptr);
  std::string line, part;
  while (std::getline(in, line)) {
    if (line.rfind("!ATOMS ", 0) == 0) {
      make_model(in, std::stoll(line.substr(7)));
      continue;
    }
    if (line.rfind("!SF ", 0) != 0 && line.rfind("!B ", 0) != 0) {
      part += line + "\n";
      continue;
    }
    const test::ZebRun run = test::zeb_run(part);
    part.clear();
    ASSERT_FALSE(run.aborted) << run.out;
    const std::string label = line.substr(line.find(' ') + 1);
    std::string out = run.out;
    if (line[1] == 'S') out += dump_sf(o, label);
    else dump_b(o, label);
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) std::fprintf(o, "| %s\n", l.c_str());
  }
  std::fclose(o);
}

}  // namespace
