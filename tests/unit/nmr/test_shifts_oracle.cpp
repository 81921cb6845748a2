// What the proton-shift term computes, dumped for tests/oracle/test_nmr_shifts.py: scripts run through the
// program, the atoms and bonds they leave, atom moves, the three model terms of single protons and the
// energies of both kernels.
//
// Input (ZEB_SHIFT_IN), one command per line; atoms are named by SEGID, RESID and NAME:
//   SCRIPT path               run the script; its log comes back as L lines
//   ATOMS                     A segid resid name x y z for every atom
//   BONDS                     B i j for every bond (atom numbers)
//   MOVE segid resid name x y z
//   TERMS segid resid name    T segid resid name anis elec ring (the plain routines)
//   ENERGY                    E plain fast (energy mode)
//   RMSD segid resid name     R segid resid name value
// Output (ZEB_SHIFT_OUT).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "nmr/couplings/prot.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

std::string field(const std::string& s) { return s.empty() ? "-" : s; }

TEST(ShiftsOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_SHIFT_IN");
  const char* out = std::getenv("ZEB_SHIFT_OUT");
  if (!in || !out) GTEST_SKIP() << "run by tests/oracle/test_nmr_shifts.py";
  zeb_fresh_start();
  std::ifstream f(in);
  std::FILE* o = std::fopen(out, "w");
  ASSERT_NE(o, nullptr);
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> names;
  auto index_names = [&] {
    names.clear();
    const Mtf& m = mtf();
    for (std::int64_t i = 1; i <= m.NATOM; ++i) names[{field(m.SEGID(i)), field(m.RESID(i)), m.NAME(i)}] = i;
  };
  auto find = [&](std::istringstream& w, std::string& label) {
    std::string s, r, n;
    w >> s >> r >> n;
    label = s + " " + r + " " + n;
    const auto it = names.find({s, r, n});
    if (it == names.end()) {
      ADD_FAILURE() << "no atom " << label;
      return std::int64_t{0};
    }
    return it->second;
  };
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string kind, label;
    w >> kind;
    const Mtf& m = mtf();
    Coord& c = coord();
    if (kind == "SCRIPT") {
      std::string path;
      w >> path;
      std::ifstream s(path);
      const std::string text((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
      const ZebRun r = zeb_run(text);
      std::istringstream log(r.out);
      for (std::string l; std::getline(log, l);) std::fprintf(o, "L %s\n", l.c_str());
      if (r.aborted) std::fprintf(o, "S aborted\n");
      index_names();
    } else if (kind == "ATOMS") {
      for (std::int64_t i = 1; i <= m.NATOM; ++i)
        std::fprintf(o, "A %s %s %s %.17g %.17g %.17g\n", field(m.SEGID(i)).c_str(), field(m.RESID(i)).c_str(),
                     m.NAME(i).c_str(), c.X(i), c.Y(i), c.Z(i));
    } else if (kind == "BONDS") {
      for (std::int64_t b = 1; b <= m.NBOND; ++b)
        std::fprintf(o, "B %lld %lld\n", static_cast<long long>(m.BOND_I(b)), static_cast<long long>(m.BOND_J(b)));
    } else if (kind == "MOVE") {
      const std::int64_t a = find(w, label);
      double x = 0, y = 0, z = 0;
      w >> x >> y >> z;
      if (a > 0) c.X(a) = x, c.Y(a) = y, c.Z(a) = z;
    } else if (kind == "TERMS") {
      const std::int64_t a = find(w, label);
      if (a == 0) continue;
      const std::size_t n = static_cast<std::size_t>(m.NATOM);
      std::vector<double> dx(n), dy(n), dz(n);
      const Positions r{c.X.span(m.NATOM), c.Y.span(m.NATOM), c.Z.span(m.NATOM)};
      const Gradient d{dx, dy, dz};
      const ProtStore& s = prot_store();
      const ShiftStructure st = shift_structure();
      const double an = magnetanis(s, st, r, a, d), el = elecshift(s, st, r, a, d), ri = ringcurrent(s, st, r, a, d);
      std::fprintf(o, "T %s %.17g %.17g %.17g\n", label.c_str(), an, el, ri);
    } else if (kind == "ENERGY") {
      const std::size_t n = static_cast<std::size_t>(m.NATOM);
      std::vector<double> dx(n), dy(n), dz(n);
      const Positions r{c.X.span(m.NATOM), c.Y.span(m.NATOM), c.Z.span(m.NATOM)};
      const Gradient d{dx, dy, dz};
      LeftOut lo;
      const double ep = eprotonshift2(prot_store(), shift_structure(), r, d, false, ProtKernel::Plain, {}, lo);
      const double ef = eprotonshift2(prot_store(), shift_structure(), r, d, false, ProtKernel::Fast, {}, lo);
      std::fprintf(o, "E %.17g %.17g %lld\n", ep, ef, static_cast<long long>(lo.count));
    } else if (kind == "RMSD") {
      const std::int64_t a = find(w, label);
      if (a > 0) std::fprintf(o, "R %s %.17g\n", label.c_str(), cnstd().RMSD(a));
    }
  }
  std::fclose(o);
}

}  // namespace
}  // namespace zeb::test
