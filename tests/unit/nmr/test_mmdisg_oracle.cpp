// Dump for tests/oracle/test_mmdg_numpy.py: distance-geometry bounds of the cases the oracle writes.
//
// ZEB_MMDG_CASES names a list, one case a line:
//   smooth N MODE IN OUT   IN: an N x N float32 bounds matrix (column by
//                          column); OUT: the matrix after dgsmoot(MODE)
//   covalent SCRIPT OUT    the script builds a structure with reference
//                          coordinates; OUT: the matrix after dgsetul and the
//                          coordinate-mode covalent stage (BACC 0.01), and
//                          OUT.txt its atoms and bonds
//   noe SCRIPT OUT         the script builds a structure and NOE restraints;
//                          OUT: the matrix after dgsetul and dgsetno, and
//                          OUT.txt the atoms and the restraints
//   stored SCRIPT OUT      OUT: the matrix in the store after the script
//   embed N IN OUT         IN: an N x N float32 matrix of trial distances;
//                          OUT: float64 success (1 or 0), then X, Y, Z and
//                          RMSD of the N atoms (which start at 1, 2, 3),
//                          then the N eigenvalues
// Scripts run from a fresh start in the folder of OUT, with standard output
// to OUT.log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nmr/distgeom/mmdisg.hpp"
#include "nmr/distgeom/mmdisg_embed.hpp"
#include "nmr/noe/noe.hpp"
#include "services/constants.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "unit/model/parm_fixture.hpp"

namespace {

using namespace zeb;

std::vector<float> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<float> v(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

void write_raw(const std::string& path, const float* v, std::size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v), static_cast<std::streamsize>(n * 4));
}

// The script run from a fresh start in the folder of `out`.
bool run_script(const std::string& script, const std::string& out) {
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(out).parent_path());
  std::ifstream f(script);
  std::stringstream text;
  text << f.rdbuf();
  test::zeb_fresh_start();
  const test::ZebRun r = test::zeb_run(text.str());
  std::ofstream(out + ".log") << r.out;
  std::filesystem::current_path(here);
  return !r.aborted;
}

void write_atoms(std::ostream& o) {
  const Mtf& m = mtf();
  for (std::int64_t i = 1; i <= m.NATOM; ++i)
    o << "ATOM " << i << " " << m.SEGID(i) << " " << m.RESID(i) << " " << m.NAME(i) << "\n";
}

TEST(MmdgOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* case_list = std::getenv("ZEB_MMDG_CASES");
  if (case_list == nullptr) GTEST_SKIP() << "run by tests/oracle/test_mmdg_numpy.py";
  test::zeb_fresh_start();
  std::ifstream cases(case_list);
  ASSERT_TRUE(cases.good()) << case_list;
  std::string line;
  int done = 0;
  while (std::getline(cases, line)) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    if (kind == "smooth") {
      std::int64_t n = 0;
      std::string mode, in, out;
      w >> n >> mode >> in >> out;
      ASSERT_FALSE(w.fail()) << line;
      std::vector<float> m = read_raw(in);
      ASSERT_EQ(static_cast<std::int64_t>(m.size()), n * n) << line;
      {
        test::Silence quiet;
        dgsmoot(mode, Bounds(m, n));
      }
      write_raw(out, m.data(), m.size());
    } else if (kind == "covalent" || kind == "noe") {
      std::string script, out;
      w >> script >> out;
      ASSERT_FALSE(w.fail()) << line;
      ASSERT_TRUE(run_script(script, out)) << "the script of " << line << " stopped; see " << out << ".log";
      const std::int64_t n = mtf().NATOM;
      std::vector<float> m(static_cast<std::size_t>(n * n));
      Bounds b(m, n);
      dgsetul(b);
      std::ofstream txt(out + ".txt");
      txt.precision(17);
      write_atoms(txt);
      if (kind == "covalent") {
        const double deg = 2.0 * DEGRAD;
        dgseten(b, 0.01, deg, deg, deg, "COOR");
        const Mtf& mt = mtf();
        for (std::int64_t l = 1; l <= mt.NBOND; ++l) txt << "BOND " << mt.BOND_I(l) << " " << mt.BOND_J(l) << "\n";
      } else {
        dgsetno(b, false);
        const NoeStore& s = noe_store();
        for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
          txt << "NOE " << r << " " << s.NOE_DISTANCE[r] << " " << s.NOE_LOWER_ERROR[r] << " "
              << s.NOE_HIGHER_ERROR[r] << " " << s.SQOF[static_cast<std::size_t>(s.NOE_CLASS[r])] << " "
              << (s.in_test_set(r) ? 1 : 0) << " " << (s.last_pair(r) - s.first_pair(r) + 1) << "\n";
          if (s.last_pair(r) < s.first_pair(r)) continue;
          txt << "I";
          for (std::int64_t a : s.iset(s.first_pair(r))) txt << " " << a;
          txt << "\nJ";
          for (std::int64_t a : s.jset(s.first_pair(r))) txt << " " << a;
          txt << "\n";
        }
      }
      write_raw(out, m.data(), m.size());
    } else if (kind == "embed") {
      std::int64_t n = 0;
      std::string in, out;
      w >> n >> in >> out;
      ASSERT_FALSE(w.fail()) << line;
      std::vector<float> m = read_raw(in);
      ASSERT_EQ(static_cast<std::int64_t>(m.size()), n * n) << line;
      test::make_structure(std::vector<test::TestAtom>(static_cast<std::size_t>(n), test::TestAtom{"C", "C", 1.0, 2.0, 3.0}), {}, {},
                     {}, {});
      std::vector<double> metric(static_cast<std::size_t>(n * (n + 1) / 2)), centroid(static_cast<std::size_t>(n)),
          vectors(static_cast<std::size_t>(3 * n)), values(static_cast<std::size_t>(n));
      std::vector<std::int64_t> list(static_cast<std::size_t>(n));
      for (std::int64_t k = 0; k < n; ++k) list[static_cast<std::size_t>(k)] = k + 1;
      double rms = 0.0;
      bool ok = false;
      {
        test::Silence quiet;
        const Bounds b(m, n);
        dgmmmm(b, metric, centroid, rms);
        ok = dgembed(b, metric, vectors, values, list, rms);
      }
      std::vector<double> o = {ok ? 1.0 : 0.0};
      const Coord& c = coord();
      for (const Vec1<double>* v : {&c.X, &c.Y, &c.Z, static_cast<const Vec1<double>*>(&cnstd().RMSD)})
        for (std::int64_t k = 1; k <= n; ++k) o.push_back((*v)(k));
      o.insert(o.end(), values.begin(), values.end());
      std::ofstream(out, std::ios::binary)
          .write(reinterpret_cast<const char*>(o.data()), static_cast<std::streamsize>(o.size() * sizeof(double)));
    } else if (kind == "stored") {
      std::string script, out;
      w >> script >> out;
      ASSERT_FALSE(w.fail()) << line;
      ASSERT_TRUE(run_script(script, out)) << "the script of " << line << " stopped; see " << out << ".log";
      DgStore& g = dg_store();
      ASSERT_TRUE(g.DG_BOUNDS.allocated()) << line;
      write_raw(out, g.DG_BOUNDS.data(), static_cast<std::size_t>(g.DG_BOUNDS_SIZE()));
    } else {
      FAIL() << "unknown case " << line;
    }
    ++done;
  }
  EXPECT_GT(done, 0);
}

}  // namespace
