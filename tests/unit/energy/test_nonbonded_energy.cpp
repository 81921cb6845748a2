// The non-bonded energy of interaction-group pairs on the protein fixture: Newton's third law, lane
// widths, the analysis mode, the passes each term flag selects, the crystal's change count, saved
// coordinates across pairs, and the release of every list.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "energy/enbond.hpp"
#include "energy/nblist.hpp"
#include "geometry/xsymm.hpp"
#include "services/heap.hpp"
#include "unit/common/cpu_units.hpp"
#include "unit/energy/test_nonbonded_fixture.hpp"

namespace zeb::test {
namespace {

class ProteinNonbonded : public ::testing::Test {
 protected:
  void SetUp() override {
    nb_startup();
    const NbRun r = nb_run(protein_load_script() + "parameter nbonds cutnb=9 ctofnb=8 ctonnb=7 end end\n");
    ASSERT_FALSE(r.aborted) << r.out;
  }
  void TearDown() override { nb_hooks().enbanl = nullptr; }
  static NbRun energy_run() { return nb_run("energy end\n"); }
};

TEST_F(ProteinNonbonded, NewtonAndLanes) {
  const NbRun first = energy_run();
  ASSERT_FALSE(first.aborted) << first.out;
  ASSERT_TRUE(has(first.out, "E(VDW )")) << first.out;
  const Mtf& m = mtf();
  const Deriv& g = deriv();
  double sx = 0, sy = 0, sz = 0, rms = 0;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    sx += g.DX(i), sy += g.DY(i), sz += g.DZ(i);
    rms += g.DX(i) * g.DX(i) + g.DY(i) * g.DY(i) + g.DZ(i) * g.DZ(i);
  }
  rms = std::sqrt(rms / (3.0 * static_cast<double>(m.NATOM)));
  EXPECT_LT(std::fabs(sx) + std::fabs(sy) + std::fabs(sz), 1e-10 * rms * static_cast<double>(m.NATOM));
  const double vdw = dener().RENR[slot::VDW], elec = dener().RENR[slot::ELEC];
  const std::vector<double> dx(g.DX.data(), g.DX.data() + m.NATOM);
  // Every build the processor runs gives the same to rounding.
  for (const CpuUnit u : kCpuUnits) {
    if (!cpu_runs(u)) continue;
    const CpuUnitScope unit(u);
    ASSERT_FALSE(energy_run().aborted);
    EXPECT_NEAR(dener().RENR[slot::VDW], vdw, 1e-12 * std::fabs(vdw)) << cpu_unit_name(u);
    EXPECT_NEAR(dener().RENR[slot::ELEC], elec, 1e-12 * std::fabs(elec)) << cpu_unit_name(u);
    for (std::int64_t i = 1; i <= m.NATOM; ++i)
      EXPECT_NEAR(g.DX(i), dx[static_cast<std::size_t>(i - 1)], 1e-10 * rms) << cpu_unit_name(u);
  }
}

// Analysis mode: every pass goes to the analysis with its operator; the
// accumulators and the gradient stay; the lists are still brought up to date.
TEST_F(ProteinNonbonded, AnalysisMode) {
  struct Seen {
    std::int64_t passes = 0, entries = 0, op = 0;
  } seen;
  nb_hooks().enbanl = [&seen](const NbPass& p, NbWork& w, std::int64_t op) {
    ++seen.passes;
    seen.op = op;
    for (std::int64_t i = 0; i < p.n; ++i) seen.entries += p.counts[i];
    EXPECT_GE(w.capacity, 2);
  };
  double e[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  deriv().DX(5) = 0.25;
  enbond(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], 1, 1, "ANAL");
  for (int k = 0; k < 8; ++k) EXPECT_EQ(e[k], k + 1);
  EXPECT_EQ(deriv().DX(5), 0.25);
  EXPECT_EQ(seen.passes, 2);  // intra and 1-4
  EXPECT_EQ(seen.op, 1);
  EXPECT_EQ(seen.entries, ibnd().INTRA_COUNT(1) + ibnd().ONE4_COUNT(1));
  EXPECT_GT(ibnd().INTRA_COUNT(1), 0);
}

// Only the image terms on: no intra or 1-4 pass, and the intra side stays
// marked for a rebuild, which the next evaluation with VDW does.
TEST_F(ProteinNonbonded, ImageSideAlone) {
  ASSERT_FALSE(energy_run().aborted);
  const double vdw = dener().RENR[slot::VDW];
  std::int64_t passes = 0;
  nb_hooks().enbanl = [&passes](const NbPass&, NbWork&, std::int64_t) { ++passes; };
  // A cell far wider than the protein: no pair meets through the lattice.
  ASSERT_FALSE(nb_run("xray a=200 b=200 c=200 end\nflags exclude vdw elec include pvdw end\n").aborted);
  lbnd().REBUILD_IMAGE(1) = true;
  double e[8] = {};
  enbond(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], 1, 1, "ANAL");
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(lbnd().REBUILD_INTRA(1));
  EXPECT_FALSE(lbnd().REBUILD_IMAGE(1));
  nb_hooks().enbanl = nullptr;
  ASSERT_FALSE(nb_run("flags exclude pvdw include vdw elec end\nenergy end\n").aborted);
  EXPECT_FALSE(lbnd().REBUILD_INTRA(1));
  EXPECT_NEAR(dener().RENR[slot::VDW], vdw, 1e-12 * std::fabs(vdw));
}

// The image lists follow the crystal's change count: a changed cell or
// operator list forces one search, and only while an image term is on.
TEST_F(ProteinNonbonded, CrystalChangeForcesTheImageSearch) {
  ASSERT_FALSE(nb_run("xray a=200 b=200 c=200 end\nflags include pvdw end\nenergy end\n").aborted);
  EXPECT_FALSE(nb_update_needed(1));
  crystal_changed();
  EXPECT_TRUE(nb_update_needed(1));
  ASSERT_FALSE(energy_run().aborted);
  EXPECT_FALSE(nb_update_needed(1));
  ASSERT_FALSE(nb_run("flags exclude pvdw pele end\n").aborted);
  crystal_changed();
  EXPECT_FALSE(nb_update_needed(1));
  ASSERT_FALSE(nb_run("flags include pele end\n").aborted);
  EXPECT_TRUE(nb_update_needed(1));
  // A cell constant given again unchanged is no change.
  ASSERT_FALSE(energy_run().aborted);
  ASSERT_FALSE(nb_run("xray a=200 end\n").aborted);
  EXPECT_FALSE(nb_update_needed(1));
  ASSERT_FALSE(nb_run("xray symmetry=(-x,y+1/2,-z) end\n").aborted);
  EXPECT_TRUE(nb_update_needed(1));
}

// A full rebuild of pair 1 releases the coordinates saved by the last pair;
// pair 2, not flagged, then searches and saves them again.
TEST_F(ProteinNonbonded, SavedCoordinatesAcrossPairs) {
  ASSERT_FALSE(nb_run("igroup interaction ( segid A ) ( segid A ) interaction ( segid B ) ( all ) end\n"
                      "energy end\n")
                   .aborted);
  const double vdw = dener().RENR[slot::VDW], elec = dener().RENR[slot::ELEC];
  lbnd().REBUILD_ALL(1) = true;
  ASSERT_FALSE(energy_run().aborted);
  const Ibnd& b = ibnd();
  ASSERT_NE(b.XOLD_PTR, 0);
  EXPECT_EQ(b.NATOM_OLD, mtf().NATOM);
  EXPECT_EQ(heap_r8(b.XOLD_PTR)[100], coord().X(101));
  EXPECT_NEAR(dener().RENR[slot::VDW], vdw, 1e-12 * std::fabs(vdw));
  EXPECT_NEAR(dener().RENR[slot::ELEC], elec, 1e-12 * std::fabs(elec));
}

TEST_F(ProteinNonbonded, ReleaseEverything) {
  std::string t;
  ASSERT_FALSE(energy_run().aborted);
  renbnd_all();
  const Ibnd& b = ibnd();
  EXPECT_EQ(b.INTRA_LIST(1).FIRST_BLOCK, 0);
  EXPECT_EQ(b.ONE4_ATOMPTR(1), 0);
  EXPECT_EQ(b.EXCL_PTR(1), 0);
  EXPECT_EQ(b.XOLD_PTR, 0);
  // Lists released under a set flag are simply built again.
  nbd_rebuild_all();
  const NbRun r = energy_run();
  EXPECT_TRUE(has(r.out, " MAKINB: mode   5 found   8929 exclusions and   8311 interactions(1-4)")) << r.out;
}

}  // namespace
}  // namespace zeb::test
