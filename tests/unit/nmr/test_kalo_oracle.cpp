// What KALO ANALyse and CALIbrate compute, dumped for tests/oracle/test_kalo_numpy.py, on the peptide's
// structure with its atoms placed by the cases (atom ids 1-based):
//
// Input (ZEB_KALO_IN), one case per line:
//   ACC mode C o d          one restraint (id 1) (id 2) at distance d; the store holding o^-6 for
//                           C - 1 structures before, KALO_NACCUM C; mode ACCU, AVER or MINI
//   FRAC d1 .. dn           one restraint (id 1) (id 2 or .. or id n+1), atom k+1 at distance dk
//   GRP S|C x1 y1 z1 .. x4 y4 z4   the group {1, 2} against the group {3, 4}: summed or centre form
//   CAL d1 V1 d2 V2         two restraints (1, 2) and (3, 4) at d1 and d2 with volumes, CALIbrate END
//   VOLU n S1 V1 .. Sn Vn   n restraints whose store values are S; CALIbrate MODE VOLU END
//   ERRS D1 d1 D2 d2        two restraints with targets D at distances d; CALIbrate ERRS END
// Output (ZEB_KALO_OUT), one line per case:
//   ACC v | FRAC f1 .. fn | GRP v | CAL D1 D2 | VOLU a b sa sb chi2 D1 .. Dn | ERRS l1 h1 l2 h2
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nmr/noe/kalass.hpp"
#include "nmr/noe/kalcal.hpp"
#include "nmr/noe/noe.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

void place(std::int64_t id, double x, double y, double z) {
  Coord& c = coord();
  c.X(id) = x, c.Y(id) = y, c.Z(id) = z;
}

// NOE reset, the restraints, KALO's arrays; every atom far away first.
void restraints(const std::string& assigns) {
  Coord& c = coord();
  for (std::int64_t i = 1; i <= mtf().NATOM; ++i) c.X(i) = 100.0 * static_cast<double>(i), c.Y(i) = 0.0, c.Z(i) = 0.0;
  const ZebRun r = zeb_run("noe reset end noe\n" + assigns + "\nend kalo end");
  ASSERT_FALSE(r.aborted) << r.out;
  KaloWords& k = noe_store().kalo;
  k.KALO_PAIRVALUE.reset();
  k.KALO_PAIRFLAG.reset();
  k.KALO_NCALGROUP = 0;
  for (auto* m : {&k.KALO_REFVOL, &k.KALO_REFDIST, &k.KALO_CALFACTOR}) m->fill(0.0);
}

std::span<const std::int64_t> equiv() { return noe_store().kalo.KALO_EQUIV.span(); }

TEST(KaloOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* in = std::getenv("ZEB_KALO_IN");
  const char* out = std::getenv("ZEB_KALO_OUT");
  if (!in || !out) GTEST_SKIP() << "run by tests/oracle/test_kalo_numpy.py";
  zeb_fresh_start();
  install_kalo_analysis();
  Silence quiet;
  ASSERT_FALSE(zeb_run("set message=off echo=off end\nstructure @" + std::string(ZEB_TEST_DATA) + "/coor/pept.mtf end\n")
                   .aborted);
  reserve_coord_atoms(mtf().NATOM);
  NoeStore& s = noe_store();
  std::ifstream f(in);
  std::FILE* o = std::fopen(out, "w");
  ASSERT_NE(o, nullptr);
  auto put = [&](double v) { std::fprintf(o, " %.17g", v); };
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    std::fprintf(o, "%s", kind.c_str());
    if (kind == "ACC") {
      std::string mode;
      std::int64_t C = 0;
      double od = 0.0, d = 0.0;
      w >> mode >> C >> od >> d;
      restraints("assign (id 1) (id 2) 3.0 1.0 1.0");
      place(1, 0.0, 0.0, 0.0);
      place(2, d, 0.0, 0.0);
      kalo_pair_store(s, equiv());
      s.kalo.KALO_PAIRVALUE[0] = std::pow(od, -6.0);
      s.kalo.KALO_NACCUM = C;
      ambacc(s, equiv(), mode);
      put(s.kalo.KALO_PAIRVALUE[0]);
    } else if (kind == "FRAC") {
      std::vector<double> d;
      for (double v; w >> v;) d.push_back(v);
      std::string j = "(id 2";
      for (std::size_t k = 1; k < d.size(); ++k) j += " or id " + std::to_string(k + 2);
      restraints("assign (id 1) " + j + ") 3.0 1.0 1.0");
      place(1, 0.0, 0.0, 0.0);
      for (std::size_t k = 0; k < d.size(); ++k)
        place(static_cast<std::int64_t>(k + 2), 0.0, d[k], 0.0);
      kalo_pair_store(s, equiv());
      s.kalo.KALO_NACCUM = 1;
      ambacc(s, equiv(), "SING");
      s.NOE_TEST[1] = 1;
      kalo_statistics(s, equiv(), 'R');
      for (std::size_t k = 0; k < d.size(); ++k) put(cnstd().RMSD(static_cast<std::int64_t>(k + 2)));
    } else if (kind == "GRP") {
      std::string form;
      w >> form;
      restraints("assign (id 1 or id 2) (id 3 or id 4) 3.0 1.0 1.0" +
                 std::string(form == "C" ? " averaging * center" : ""));
      for (std::int64_t id = 1; id <= 4; ++id) {
        double x = 0, y = 0, z = 0;
        w >> x >> y >> z;
        place(id, x, y, z);
      }
      // Two groups: 1 with 2, 3 with 4.
      std::span<std::int64_t> e = s.kalo.KALO_EQUIV.span();
      e[0] = 2, e[1] = 1, e[2] = 4, e[3] = 3;
      kalo_pair_store(s, equiv());
      s.kalo.KALO_NACCUM = 1;
      ambacc(s, equiv(), "SING");
      put(s.kalo.KALO_PAIRVALUE[0]);
    } else if (kind == "CAL" || kind == "ERRS") {
      double a = 0, b = 0, c = 0, d = 0;
      w >> a >> b >> c >> d;
      const double d1 = kind == "CAL" ? a : b, d2 = kind == "CAL" ? c : d;
      restraints("assign (id 1) (id 2) " + std::to_string(kind == "CAL" ? 3.0 : a) + " 1.0 1.0 assign (id 3) (id 4) " +
                 std::to_string(kind == "CAL" ? 3.0 : c) + " 1.0 1.0");
      place(1, 0.0, 0.0, 0.0);
      place(2, d1, 0.0, 0.0);
      place(3, 0.0, 50.0, 0.0);
      place(4, d2, 50.0, 0.0);
      s.NOE_TEST[1] = s.NOE_TEST[2] = 1;
      if (kind == "CAL") {
        s.NOE_VOLUME[1] = b, s.NOE_VOLUME[2] = d;
        ASSERT_FALSE(zeb_run("kalo calibrate end end").aborted);
        put(s.NOE_DISTANCE[1]), put(s.NOE_DISTANCE[2]);
      } else {
        s.NOE_DISTANCE[1] = a, s.NOE_DISTANCE[2] = c;  // exactly as given
        ASSERT_FALSE(zeb_run("kalo calibrate errs end end").aborted);
        put(s.NOE_LOWER_ERROR[1]), put(s.NOE_HIGHER_ERROR[1]), put(s.NOE_LOWER_ERROR[2]), put(s.NOE_HIGHER_ERROR[2]);
      }
    } else if (kind == "VOLU") {
      std::int64_t n = 0;
      w >> n;
      std::string a;
      for (std::int64_t k = 0; k < n; ++k)
        a += "assign (id " + std::to_string(2 * k + 1) + ") (id " + std::to_string(2 * k + 2) + ") 3.0 1.0 1.0\n";
      restraints(a);
      kalo_pair_store(s, equiv());
      for (std::int64_t k = 0; k < n; ++k) {
        w >> s.kalo.KALO_PAIRVALUE[k] >> s.NOE_VOLUME[k + 1];
        s.NOE_TEST[k + 1] = 1;
      }
      const LineFit fit = callin(s, equiv());
      put(fit.a), put(fit.b), put(fit.sigma_a), put(fit.sigma_b), put(fit.chi2);
      for (std::int64_t k = 1; k <= n; ++k) put(s.NOE_DISTANCE[k]);
    }
    std::fprintf(o, "\n");
  }
  std::fclose(o);
}

}  // namespace
}  // namespace zeb::test

namespace zeb::test {
namespace {

// The statistics over the restraints in use and over the excluded ones add up to those over all of
// them, atom by atom; the accumulation walks exactly the slots the store was built with.
TEST(KaloAnalysis, StatisticsSplitAndSlotWalk) {
  const test::KeepSettings keep;
  zeb_fresh_start();
  install_kalo_analysis();
  Silence quiet;
  const std::string data = ZEB_TEST_DATA;
  ASSERT_FALSE(zeb_run("set message=off echo=off end\nstructure @" + data + "/coor/pept.mtf end\n"
                       "coordinates @" + data + "/../../data/proteins/pept.pdb\n"
                       "noe\n"
                       " assign (resid 3 and name HA) (resid 4 and name H) 2.5 0.5 0.5\n"
                       " assign (resid 5 and name HA) (resid 5 and name HB*) 2.5 0.5 0.5\n"
                       "   or (resid 5 and name HA) (resid 7 and name H)\n"
                       " assign (resid 9 and name H) ((resid 9 and name HG) or (resid 10 and name HG1*)) 3 1 1\n"
                       " assign (resid 1 and name H*) (resid 2 and name H*) 4 1 1\n"
                       "end\n"
                       "kalo analyse equivalent init 1-2 end single end end\n")
                   .aborted);
  NoeStore& s = noe_store();
  const std::span<const std::int64_t> equiv = s.kalo.KALO_EQUIV.span();
  std::int64_t slots = 0;
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) slots += kalo_slot_count(s, equiv, r);
  EXPECT_EQ(slots, s.kalo.KALO_NPAIRS);
  const auto natom = static_cast<std::size_t>(mtf().NATOM);
  auto rmsd = [&](char kind) {
    kalo_statistics(s, equiv, kind);
    std::vector<double> v(natom);
    for (std::size_t i = 0; i < natom; ++i) v[i] = cnstd().RMSD(static_cast<std::int64_t>(i + 1));
    return v;
  };
  const std::int64_t tests[] = {1, 0, 2, 0};
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) s.NOE_TEST[r] = tests[r - 1];
  const std::vector<double> used = rmsd('R'), excluded = rmsd('V');
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) s.NOE_TEST[r] = 1;
  const std::vector<double> all = rmsd('R');
  double total = 0.0;
  for (std::size_t i = 0; i < natom; ++i) {
    EXPECT_NEAR(used[i] + excluded[i], all[i], 1e-14) << "atom " << i + 1;
    total += all[i];
  }
  // Each restraint's fractions sum to 1 and count for both atoms of a pair.
  EXPECT_NEAR(total, 2.0 * static_cast<double>(s.NOE_COUNT), 1e-12);
}

}  // namespace
}  // namespace zeb::test
