// Crystal-symmetry and strict-NCS images of the non-bonded lists: the image routines, the grid construction, and
// the plain and grid searches against a brute-force enumeration of the same pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "energy/fastnb.hpp"
#include "energy/nbcell.hpp"
#include "energy/nbimage.hpp"
#include "energy/nblist.hpp"
#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "unit/common/cpu_units.hpp"
#include "unit/energy/test_images_fixture.hpp"
#include "unit/energy/test_nonbonded_fixture.hpp"

namespace zeb::test {
namespace {

using Entry = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // operator (0 intra), atom, partner

// ---- The image routines ----

class ImageRoutines : public ::testing::Test {
 protected:
  void SetUp() override { nb_startup(); }
  // A cell and, after operator 1, the given operators.
  static void crystal(const std::string& cell, const std::vector<std::string>& ops = {}) {
    std::string s = "xray " + cell;
    for (const std::string& o : ops) s += " symmetry=" + o;
    ASSERT_FALSE(nb_run(s + " end\n").aborted);
  }
};

TEST_F(ImageRoutines, MinimumImageReduction) {
  crystal("a=10 b=20 c=30");
  // Fractional differences of the point (0, 0, 0) from images at -d: d in x.
  struct Case {
    double d, want;
    std::int64_t flag;
  };
  const Case cases[] = {{0.5, -0.5, 1}, {0.4999, 0.4999, 0}, {1.7, -0.3, 1}, {-2.5, 0.5, 1},
                        {-0.5, 0.5, 1}, {0.0, 0.0, 0},       {-0.2, -0.2, 0}};
  for (const Case& c : cases) {
    double fx[1] = {-c.d}, fy[1] = {0.0}, fz[1] = {0.0}, px[1], py[1], pz[1];
    std::int64_t flag[1] = {-7};
    xpimag(0, 0, 0, 1, 1, fx, fy, fz, px, py, pz, true, flag);
    EXPECT_NEAR(px[0], 10.0 * c.want, 1e-12) << c.d;
    EXPECT_EQ(flag[0], c.flag) << c.d;
  }
  // A translation in one component reduces every component (none is 0.5 or
  // more here, so they stay): y 0.3 and z 0.2 keep their vectors.
  double fx[1] = {-0.7}, fy[1] = {-0.3}, fz[1] = {-0.2}, px[1], py[1], pz[1];
  std::int64_t flag[1];
  xpimag(0, 0, 0, 1, 1, fx, fy, fz, px, py, pz, true, flag);
  EXPECT_NEAR(px[0], -3.0, 1e-12);
  EXPECT_NEAR(py[0], 6.0, 1e-12);
  EXPECT_NEAR(pz[0], 6.0, 1e-12);
  // The same arrays as inputs and outputs; without flags the flag array is
  // not touched; an empty range does nothing.
  double a[3] = {0.1, 0.6, -0.9}, b[3] = {0, 0, 0}, c[3] = {0, 0, 0};
  const double wx[3] = {-1.0, 4.0, -1.0};
  std::int64_t untouched = 42;
  xpimag(0, 0, 0, 1, 3, a, b, c, a, b, c, false, &untouched);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], wx[k], 1e-12);
  EXPECT_EQ(untouched, 42);
  xpimag(0, 0, 0, 2, 1, a, b, c, a, b, c, false, nullptr);
  EXPECT_NEAR(a[1], 4.0, 1e-12);
}

TEST_F(ImageRoutines, OperatorsAndRotations) {
  // P2(1) in a monoclinic cell: the image under operator 1 is the plain
  // fractional position; the Cartesian rotation of operator 2 is orthogonal,
  // and the image of r is its rotation plus the translation.
  crystal("a=50 b=62 c=60 beta=100", {"(-x,y+1/2,-z)"});
  const XCrystD& d = dxcryst();
  const double x[2] = {3.0, -7.5}, y[2] = {11.0, 2.0}, z[2] = {-4.0, 9.0};
  double fx[2], fy[2], fz[2];
  xpsymo(2, x, y, z, 1, fx, fy, fz);
  for (int k = 0; k < 2; ++k) {
    double f[3];
    trcoor(d.ORTHTOFRAC, x[k], y[k], z[k], f[0], f[1], f[2]);
    EXPECT_DOUBLE_EQ(fx[k], f[0]);
    EXPECT_DOUBLE_EQ(fy[k], f[1]);
    EXPECT_DOUBLE_EQ(fz[k], f[2]);
  }
  xpsymo(2, x, y, z, 2, fx, fy, fz);
  const std::array<double, 9> rot = symmetry_rotation(2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += rot[static_cast<std::size_t>(k + 3 * i)] * rot[static_cast<std::size_t>(k + 3 * j)];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
  for (int k = 0; k < 2; ++k) {
    double c[3];
    trcoor(d.FRACTOORTH, fx[k], fy[k], fz[k], c[0], c[1], c[2]);
    double r[3];
    trcoor(rot, x[k], y[k], z[k], r[0], r[1], r[2]);
    EXPECT_NEAR(c[0], r[0], 1e-12);
    EXPECT_NEAR(c[1], r[1] + 31.0, 1e-12);  // b / 2 along y, which is Cartesian y here
    EXPECT_NEAR(c[2], r[2], 1e-12);
  }
  // n < 1 leaves the outputs alone.
  fx[0] = 123.0;
  xpsymo(0, x, y, z, 2, fx, fy, fz);
  EXPECT_EQ(fx[0], 123.0);
}

TEST_F(ImageRoutines, HalfWidthOfTheCell) {
  crystal("a=40 b=30 c=50");
  EXPECT_NEAR(cell_half_width(), 15.0, 1e-12);
  crystal("a=63.4 b=63.4 c=83.8 gamma=120");
  EXPECT_NEAR(cell_half_width(), 0.5 * 63.4 * std::sin(120.0 * M_PI / 180.0), 1e-10);
}

TEST_F(ImageRoutines, ModeFromFlagsAndNcs) {
  crystal("a=40 b=30 c=50", {"(-x,y+1/2,-z)"});
  ASSERT_FALSE(nb_run("flags exclude * include vdw pvdw end\n").aborted);
  ImageMode m = nb_image_mode();
  EXPECT_TRUE(m.qintra);
  EXPECT_TRUE(m.qsym);
  EXPECT_FALSE(m.qncs);
  EXPECT_EQ(m.nimage, 2);
  // Strict NCS replaces the crystal images.
  ASSERT_FALSE(nb_run("ncs strict xncs translation=(0 0 30) end xncs translation=(0 0 60) end end\n").aborted);
  m = nb_image_mode();
  EXPECT_FALSE(m.qsym);
  EXPECT_TRUE(m.qncs);
  EXPECT_EQ(m.nimage, 3);
  ASSERT_FALSE(nb_run("flags exclude pvdw end\n").aborted);
  m = nb_image_mode();
  EXPECT_FALSE(m.qncs);
  EXPECT_EQ(m.nimage, 1);
}

// ---- The grid ----

TEST(GridConstruction, Radius) {
  const double xs[3] = {0.2, 3.0, 9.0}, ys[3] = {0.1, 1.0, 0.0}, zs[3] = {0.3, 3.5, 0.0};
  const std::int64_t member[3] = {0, 1, 9999}, none[3] = {9999, -9999, 9999}, small[3] = {1, 9999, 9999};
  EXPECT_DOUBLE_EQ(grprad(3, xs, ys, zs, member), 3.5);  // the non-member's 9 does not count
  EXPECT_DOUBLE_EQ(grprad(3, xs, ys, zs, none), 0.5);
  EXPECT_DOUBLE_EQ(grprad(3, xs, ys, zs, small), 0.5);
}

// Member centres on a lattice spanning the given extents from `low`.
struct Centres {
  std::vector<double> x, y, z;
  std::vector<std::int64_t> igsum;
  Centres(std::array<double, 3> low, std::array<double, 3> extent, std::int64_t per_axis) {
    for (std::int64_t i = 0; i < per_axis; ++i)
      for (std::int64_t j = 0; j < per_axis; ++j)
        for (std::int64_t k = 0; k < per_axis; ++k) {
          const double d = static_cast<double>(per_axis - 1);
          x.push_back(low[0] + extent[0] * static_cast<double>(i) / d);
          y.push_back(low[1] + extent[1] * static_cast<double>(j) / d);
          z.push_back(low[2] + extent[2] * static_cast<double>(k) / d);
          igsum.push_back(0);
        }
  }
  BoxGrid grid(double r) const {
    return boxes(r, static_cast<std::int64_t>(x.size()), x.data(), y.data(), z.data(), igsum.data());
  }
};

TEST(GridConstruction, SizingRules) {
  const double r = (8.5 + 2 * 0.5) * 0.8660254037844386;  // edge 9.5
  {
    // 60 x 50 x 40: 7 x 6 x 5 = 210 boxes at once, extents whole edges.
    const BoxGrid g = Centres({0, 0, 0}, {60, 50, 40}, 10).grid(r);
    ASSERT_TRUE(g.use);
    EXPECT_EQ(g.nx, 7);
    EXPECT_EQ(g.ny, 6);
    EXPECT_EQ(g.nz, 5);
    EXPECT_NEAR(g.edge, 9.5, 1e-12);
    EXPECT_NEAR(g.ex, 66.5, 1e-9);
    EXPECT_NEAR(g.ey, 57.0, 1e-9);
    EXPECT_NEAR(g.ez, 47.5, 1e-9);
    EXPECT_FALSE(g.resized);
    // Every member group sits in the filled box whose cube holds its centre.
    const Centres c({0, 0, 0}, {60, 50, 40}, 10);
    std::int64_t listed = 0;
    for (std::int64_t m = 1; m <= g.nbox; ++m)
      for (std::int64_t q = g.box_start[m - 1]; q < g.box_start[m]; ++q) {
        const std::int64_t grp = g.box_groups[q - 1];
        EXPECT_EQ(g.box_of_group[grp - 1], m);
        EXPECT_LE(std::fabs(c.x[static_cast<std::size_t>(grp - 1)] - g.xbox[m - 1]), 4.75 + 1e-9);
        ++listed;
      }
    EXPECT_EQ(listed, 1000);
  }
  // 27 boxes or fewer: no grid.
  EXPECT_FALSE(Centres({0, 0, 0}, {20, 20, 20}, 4).grid(r).use);
  // A first count above 2000 enlarges the boxes until it fits.
  {
    const BoxGrid g = Centres({0, 0, 0}, {200, 200, 200}, 12).grid(r);
    ASSERT_TRUE(g.use);
    EXPECT_LE(g.nx * g.ny * g.nz, 2000);
    EXPECT_GT(g.r, r);
  }
  // Centres all below zero along x: the macro box reaches up to zero.
  {
    const BoxGrid g = Centres({-80, 0, 0}, {60, 50, 40}, 10).grid(r);
    ASSERT_TRUE(g.use);
    EXPECT_NEAR(g.ex, std::ceil(80.0 / g.edge) * g.edge, 1e-9);
    EXPECT_NEAR(g.ox + g.edge / 2 + g.ex / 2, -40.0, 1e-9);  // the centre of the macro box, (min + max) / 2
  }
  // No member group: no grid.
  Centres none({0, 0, 0}, {60, 50, 40}, 8);
  for (auto& s : none.igsum) s = 9999;
  EXPECT_FALSE(none.grid(r).use);
}

// Two groups far apart give a grid of many empty boxes; the occupancy rule
// then asks for fewer than three groups a box, which two groups can never
// reach: the enlargement stops at a single box instead of going on forever.
TEST(GridConstruction, FewGroupsEnd) {
  const double x[2] = {0, 100}, y[2] = {0, 100}, z[2] = {0, 100};
  const std::int64_t s[2] = {0, 0};
  const BoxGrid g = boxes((8.5 + 1.0) * 0.8660254037844386, 2, x, y, z, s);
  ASSERT_TRUE(g.use);
  EXPECT_EQ(g.nbox, 1);
  EXPECT_EQ(g.box_of_group[0], 1);
  EXPECT_EQ(g.box_of_group[1], 1);
}

// ---- The searches ----

// The lists of pair 1 by brute force over every atom pair: the intra list
// (untranslated pairs under crystal symmetry, exclusions left out) and the
// image list of each operator (partners j >= i, translated pairs only at
// operator 1, self images on special positions left out).
std::vector<Entry> brute_force() {
  const Mtf& m = mtf();
  const Coord& c = coord();
  Ibnd& b = ibnd();
  const std::int64_t n = m.NATOM;
  const ImageMode mode = nb_image_mode();
  std::vector<std::int64_t> mem(static_cast<std::size_t>(n));
  nb_list_membership(1, mem);
  std::set<std::pair<std::int64_t, std::int64_t>> excl;
  if (b.EXCL_ATOMPTR(1) != 0)
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t e = i > 1 ? heap_ints(b.EXCL_ATOMPTR(1))[i - 2] : 0; e < heap_ints(b.EXCL_ATOMPTR(1))[i - 1]; ++e)
        excl.insert({i, heap_ints(b.EXCL_PTR(1))[e]});
  const double cut2 = nbnd().CUTNB * nbnd().CUTNB, spec2 = nbnd().SPEC * nbnd().SPEC;
  std::vector<Entry> intra, image;
  std::vector<double> ix(static_cast<std::size_t>(n)), iy(ix), iz(ix);
  const bool qimg = mode.qsym || mode.qncs;
  for (std::int64_t L = 1; L <= (qimg ? mode.nimage : 1); ++L) {
    const ImageFrame f = image_frame(mode, L);
    f.map(n, c.X.data(), c.Y.data(), c.Z.data(), ix.data(), iy.data(), iz.data());
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t j = i; j <= n; ++j) {
        if (std::llabs(mem[static_cast<std::size_t>(i - 1)] + mem[static_cast<std::size_t>(j - 1)]) > 1) continue;
        double px, py, pz;
        std::int64_t moved = 0;
        f.vectors(c.X(i), c.Y(i), c.Z(i), 1, &ix[static_cast<std::size_t>(j - 1)], &iy[static_cast<std::size_t>(j - 1)],
                  &iz[static_cast<std::size_t>(j - 1)], &px, &py, &pz, &moved);
        const double r2 = px * px + py * py + pz * pz;
        if (!(r2 < cut2)) continue;
        if (L == 1 && mode.qintra && j > i && moved == 0 && !excl.count({i, j})) intra.emplace_back(0, i, j);
        if (!qimg) continue;
        if (L == 1 && (!mode.qsym || moved == 0)) continue;
        if (L > 1 && j == i && nbnd().SPEC > 0.0 && r2 < spec2) continue;
        image.emplace_back(L, i, j);
      }
  }
  intra.insert(intra.end(), image.begin(), image.end());
  return intra;
}

class Searches : public ::testing::Test {
 protected:
  void SetUp() override { nb_startup(); }
  void TearDown() override {
    if (!psf_.empty()) std::remove(psf_.c_str());
  }
  // Loads a small structure; the first energy evaluation makes pair 1.
  void load(const SmallStructure& s, const std::string& more = "") {
    psf_ = fixture_temp_name(".psf");
    write_psf(psf_, s);
    ASSERT_FALSE(nb_run(small_load_script(psf_)).aborted);
    set_coordinates(s);
    const NbRun r = nb_run(more);
    ASSERT_FALSE(r.aborted) << r.out;
  }
  // Both searches from scratch; their lists, which must be equal.
  static std::vector<Entry> both(std::string* log = nullptr) {
    NbRun plain = nb_run("fast group end\nenergy end\n");
    EXPECT_FALSE(plain.aborted) << plain.out;
    const std::vector<Entry> a = list_entries();
    const double e[4] = {dener().RENR[slot::VDW], dener().RENR[slot::ELEC], dener().RENR[slot::PVDW],
                         dener().RENR[slot::PELE]};
    NbRun grid = nb_run("fast grid end\nenergy end\n");
    EXPECT_FALSE(grid.aborted) << grid.out;
    const std::vector<Entry> b = list_entries();
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "the plain and the grid search differ";
    const double f[4] = {dener().RENR[slot::VDW], dener().RENR[slot::ELEC], dener().RENR[slot::PVDW],
                         dener().RENR[slot::PELE]};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(e[k], f[k]);
    if (log) *log = plain.out;
    return a;
  }
  std::string psf_;
};

// The protein fixture, one group per atom, without images: the same lists
// entry for entry, the same close-contact lines, also in GROUp mode and for
// a pair of interaction groups; the lists equal those of every atom pair.
TEST_F(Searches, ProteinWithoutImages) {
  psf_ = fixture_temp_name(".psf");
  regroup_per_atom(protein_file("psf"), psf_);
  ASSERT_FALSE(nb_run("structure @" + psf_ + " end\nparameter @" + protein_file("par") + " end\ncoor @" +
                      protein_file("pdb") + "\nflags exclude * include vdw elec end\n"
                      "parameter nbonds wmin=2.2 end end\n")
                   .aborted);
  std::string log;
  const std::vector<Entry> lists = both(&log);
  EXPECT_EQ(lists, brute_force());
  const NbRun grid = nb_run("set timer=2 end\nfast grid end\nenergy end\nset timer=0 end\n");
  EXPECT_TRUE(has(grid.out, " BOX: Macro box size ")) << grid.out;
  EXPECT_TRUE(has(grid.out, " BOX: Number of boxes filled ")) << grid.out;
  auto contacts = [](const std::string& out) {
    std::vector<std::string> v;
    for (std::size_t p = out.find(" %atoms "); p != std::string::npos; p = out.find(" %atoms ", p + 1))
      v.push_back(out.substr(p, out.find('\n', p) - p));
    return v;
  };
  const NbRun g2 = nb_run("fast grid end\nenergy end\n");
  EXPECT_FALSE(contacts(log).empty());
  EXPECT_EQ(contacts(log), contacts(g2.out));
  ASSERT_FALSE(nb_run("parameter nbonds group end end\n").aborted);
  both();
  ASSERT_FALSE(nb_run("parameter nbonds atom end end\nigroup interaction ( segid A ) ( segid B ) end\n").aborted);
  EXPECT_EQ(both(), brute_force());
}

// Without images and without GROUp the intra list comes from atom cells,
// from blocks of atoms in order, or for few atoms from a test of every
// later atom: each way, in each build of its scans, entry for entry, close-
// contact line for line and to the last bit of the energy what the group
// stage gives, for residue groups
// and one group per atom, both searches, a pair of interaction groups and a
// cut-off of 13 A.
TEST_F(Searches, CellsGiveTheGroupStageLists) {
  struct Forced {
    explicit Forced(CellGrid::Choice c) { CellGrid::force(c); }
    ~Forced() { CellGrid::force(CellGrid::Choice::BySize); }
  };
  auto compare_one = [](const std::string& setting) {
    auto contacts = [](const std::string& out) {
      std::vector<std::string> v;
      for (std::size_t p = out.find(" %atoms "); p != std::string::npos; p = out.find(" %atoms ", p + 1))
        v.push_back(out.substr(p, out.find('\n', p) - p));
      return v;
    };
    struct Result {
      std::vector<Entry> lists;
      std::vector<std::string> lines;
      double vdw, elec;
    };
    auto run = [&](bool group_stage) {
      nb_force_group_search(group_stage);
      const NbRun r = nb_run(setting + "energy end\n");
      nb_force_group_search(false);
      EXPECT_FALSE(r.aborted) << r.out;
      return Result{list_entries(), contacts(r.out), dener().RENR[slot::VDW], dener().RENR[slot::ELEC]};
    };
    const Result cells = run(false), groups = run(true);
    EXPECT_FALSE(cells.lists.empty()) << setting;
    EXPECT_TRUE(cells.lists == groups.lists) << setting;
    EXPECT_EQ(cells.lines, groups.lines) << setting;
    EXPECT_EQ(cells.vdw, groups.vdw) << setting;
    EXPECT_EQ(cells.elec, groups.elec) << setting;
    return cells.lines.size();
  };
  // Each way in each build of its scans that the processor runs.
  auto compare = [&](const std::string& setting) {
    std::size_t lines = 0;
    for (const CpuUnit u : kCpuUnits) {
      if (!cpu_runs(u)) continue;
      const CpuUnitScope unit(u);
      for (const CellGrid::Choice c : {CellGrid::Choice::Cells, CellGrid::Choice::Blocks, CellGrid::Choice::EveryAtom}) {
        const Forced f(c);
        lines = compare_one(setting);
      }
    }
    return lines;
  };
  const std::string load = "parameter @" + protein_file("par") + " end\ncoor @" + protein_file("pdb") +
                           "\nflags exclude * include vdw elec end\nparameter nbonds wmin=2.2 end end\n";
  ASSERT_FALSE(nb_run("structure @" + protein_file("psf") + " end\n" + load).aborted);
  EXPECT_GT(compare("fast group end\n"), 0u);
  compare("fast grid end\n");
  compare("fast group end\nparameter nbonds cutnb=13 ctofnb=12 ctonnb=11 end end\n");
  compare("parameter nbonds cutnb=9 ctofnb=8 ctonnb=7 end end\n"
          "igroup interaction ( segid A ) ( segid B ) interaction ( segid B ) ( segid B ) end\n");
  psf_ = fixture_temp_name(".psf");
  regroup_per_atom(protein_file("psf"), psf_);
  nb_startup();
  ASSERT_FALSE(nb_run("structure @" + psf_ + " end\n" + load).aborted);
  compare("fast group end\n");
  compare("fast grid end\n");
}

// A liquid in P1 and in P2(1)2(1)2(1), its cell barely wider than the box:
// many pairs meet through lattice translations.  Both searches give the
// pairs of the brute-force enumeration.
TEST_F(Searches, LiquidThroughLatticeTranslations) {
  load(water_box(12), "flags exclude * include vdw elec pvdw pele end\nxray a=38.5 b=37.6 c=39.2 end\n");
  const std::vector<Entry> p1 = both();
  EXPECT_EQ(p1, brute_force());
  EXPECT_GT(std::count_if(p1.begin(), p1.end(), [](const Entry& e) { return std::get<0>(e) == 1; }), 1000);
  ASSERT_FALSE(nb_run("xray symmetry=(-x+1/2,-y,z+1/2) symmetry=(-x,y+1/2,-z+1/2) symmetry=(x+1/2,-y+1/2,-z) "
                      "a=74 b=72 c=39 end\n")
                   .aborted);
  EXPECT_EQ(both(), brute_force());
}

// The grid's rule for operator 1, boxes closer than twice the edge, holds
// for untranslated pairs, whose boxes sit on one lattice.  A pair that meets
// through a lattice translation has boxes off that lattice: here atoms at
// the low face of the first column and the high face of the last one, 7.3 A
// apart through the translation along a, lie in boxes 19.2 A apart (twice the
// edge is 19.0).  The grid takes translated boxes out to the reach of the
// other operators, and the pairs are found.
TEST_F(Searches, TranslatedBoxesBeyondTwoEdges) {
  SmallStructure s;
  for (int i = 0; i <= 10; ++i)
    for (int j = 0; j <= 10; ++j)
      for (int k = 0; k <= 4; ++k) s.xyz.push_back({-2.5 + 3.5 * i, 3.0 * j, 2.5 * k});
  s.xyz.push_back({-2.5, 5.0, 4.5});
  s.xyz.push_back({32.5, 6.0, 5.5});
  for (std::size_t k = 0; k < s.xyz.size(); ++k) {
    s.charge.push_back(k % 2 ? 0.2 : -0.2);
    s.base.push_back(static_cast<std::int64_t>(k));
  }
  load(s, "flags exclude * include pvdw pele end\nxray a=42.3 b=60 c=40 end\n");
  const std::vector<Entry> lists = both();
  EXPECT_EQ(lists, brute_force());
  const std::int64_t n = static_cast<std::int64_t>(s.xyz.size());
  EXPECT_NE(std::find(lists.begin(), lists.end(), Entry{1, n - 1, n}), lists.end());
  // Which listed pairs the rule of twice the edge would have lost.
  std::vector<double> x, y, z, zero(static_cast<std::size_t>(n), 0.0);
  std::vector<std::int64_t> sum(static_cast<std::size_t>(n), 0);
  for (const auto& p : s.xyz) x.push_back(p[0]), y.push_back(p[1]), z.push_back(p[2]);
  const double rmax = grprad(n, zero.data(), zero.data(), zero.data(), sum.data());
  const BoxGrid g = boxes((8.5 + 2 * rmax) * 0.8660254037844386, n, x.data(), y.data(), z.data(), sum.data());
  ASSERT_TRUE(g.use);
  EXPECT_NEAR(g.edge, 9.5, 1e-12);
  const ImageFrame f = image_frame(nb_image_mode(), 1);
  const double two_edges2 = (2.3094010767585034 * g.r) * (2.3094010767585034 * g.r);
  std::int64_t beyond = 0;
  bool pair_beyond = false;
  for (const auto& [op, i, j] : lists) {
    if (op != 1) continue;
    const std::int64_t bi = g.box_of_group[i - 1], bj = g.box_of_group[j - 1];
    double fi[3], fj[3], v[3];
    trcoor(f.xrtr, g.xbox[bi - 1], g.ybox[bi - 1], g.zbox[bi - 1], fi[0], fi[1], fi[2]);
    trcoor(f.xrtr, g.xbox[bj - 1], g.ybox[bj - 1], g.zbox[bj - 1], fj[0], fj[1], fj[2]);
    nb_min_image(f.xrintr, fi[0], fi[1], fi[2], fj[0], fj[1], fj[2], v[0], v[1], v[2]);
    if (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] >= two_edges2) {
      ++beyond;
      if (i == n - 1 && j == n) pair_beyond = true;
    }
  }
  EXPECT_TRUE(pair_beyond);
  EXPECT_GT(beyond, 1);
}

// A long group turned by an operator: its extents along the axes change.
// The pair's atoms are 7 A apart, while the gap between the boxes of the
// group and of the unturned extents of the image is 12 A: the turned
// extents find the pair, in both searches.
TEST_F(Searches, TurnedGroupExtents) {
  SmallStructure s;
  s.xyz = {{-10.0, 22.0, 0.0}, {5.0, 10.0, 0.0}, {15.0, 10.0, 0.0}};  // image of atom 3: (-10, 15, 0)
  s.charge = {0.3, -0.3, 0.3};
  s.base = {0, 1};
  load(s, "flags exclude * include pvdw pele end\nncs strict xncs axis (0 0 1) -90 end end\n");  // (x, y) to (-y, x)
  const std::vector<Entry> lists = both();
  EXPECT_EQ(lists, brute_force());
  EXPECT_NE(std::find(lists.begin(), lists.end(), Entry{2, 1, 3}), lists.end());
  // The unturned gap along y (image centre (-10, 10, 0), extents 5, 0, 0 and 0, 0, 0).
  EXPECT_GT(std::fabs(22.0 - 10.0) - 0.0 - 0.0, 8.5);
}

// Images of a strict-NCS operator: exclusions keep a pair out of the intra
// list only; an atom in the first selection alone never meets its own
// image, an atom in both selections does.
TEST_F(Searches, NcsImagesMembershipAndExclusions) {
  ASSERT_FALSE(nb_run(protein_load_script() + "flags include pvdw pele end\n"
                      "ncs strict xncs translation=(0.3 0 0) end end\n")
                   .aborted);
  const std::vector<Entry> lists = both();
  EXPECT_EQ(lists, brute_force());
  std::set<std::pair<std::int64_t, std::int64_t>> image;
  for (const auto& [op, i, j] : lists)
    if (op == 2) image.insert({i, j});
  Ibnd& b = ibnd();
  ASSERT_GT(b.EXCL_COUNT(1), 0);
  const std::int64_t j = heap_ints(b.EXCL_PTR(1))[0];  // the first exclusion of atom 1
  EXPECT_TRUE(image.count({1, j}));
  EXPECT_TRUE(image.count({1, 1}));
  ASSERT_FALSE(nb_run("igroup interaction ( segid A ) ( segid B ) end\n").aborted);
  const std::vector<Entry> ab = both();
  EXPECT_EQ(ab, brute_force());
  for (const auto& [op, i, k] : ab) EXPECT_NE(i, k);
  ASSERT_FALSE(nb_run("igroup interaction ( all ) ( segid B ) end\n").aborted);
  const std::vector<Entry> mixed = both();
  EXPECT_EQ(mixed, brute_force());
  const std::int64_t last = mtf().NATOM;  // in segment B: both selections
  EXPECT_NE(std::find(mixed.begin(), mixed.end(), Entry{2, last, last}), mixed.end());
  EXPECT_EQ(std::find(mixed.begin(), mixed.end(), Entry{2, 1, 1}), mixed.end());
}

// Atoms on or near the two-fold axis of P2: the own image closer than
// SPECial is no partner; with SPECial 0 it stays.  Operator 1 of a crystal
// lists only translated pairs, whatever the intra side does.
TEST_F(Searches, SpecialPositions) {
  SmallStructure s;
  s.xyz = {{0.0, 5.0, 0.0}, {0.04, 9.0, 0.0}, {0.2, 13.0, 0.0}, {3.0, 9.0, 2.0}};
  s.charge = {0.1, 0.1, 0.1, -0.3};
  s.base = {0, 1, 2, 3};
  load(s, "flags exclude * include vdw elec pvdw pele end\nxray a=40 b=40 c=40 symmetry=(-x,y,-z) end\n");
  auto self = [](const std::vector<Entry>& v, std::int64_t i) {
    return std::find(v.begin(), v.end(), Entry{2, i, i}) != v.end();
  };
  const std::vector<Entry> l = both();
  EXPECT_EQ(l, brute_force());
  EXPECT_FALSE(self(l, 1));  // on the axis
  EXPECT_FALSE(self(l, 2));  // 0.08 from its image
  EXPECT_TRUE(self(l, 3));   // 0.4 from its image
  EXPECT_TRUE(self(l, 4));
  for (const auto& [op, i, j] : l) EXPECT_NE(op, 1);  // no pair needs a translation
  ASSERT_FALSE(nb_run("parameter nbonds special=0 end end\n").aborted);
  const std::vector<Entry> k = both();
  EXPECT_EQ(k, brute_force());
  EXPECT_TRUE(self(k, 1));
  EXPECT_TRUE(self(k, 2));
}

// A cut-off beyond half the cell's width is reported at the full rebuild.
TEST_F(Searches, CutoffBeyondHalfTheCell) {
  SmallStructure s;
  s.xyz = {{0, 0, 0}, {13, 0, 0}};  // 3 A apart through the lattice when a = 16, 4.1 A when a = 17.1
  s.charge = {0.1, -0.1};
  s.base = {0, 1};
  load(s, "flags exclude * include pvdw end\nxray a=16 b=40 c=40 end\n");
  const NbRun r = nb_run("energy end\n");
  EXPECT_TRUE(has(r.out, " NBONDS-warning: CUTNB=   8.500 exceeds half the shortest cell width (   8.000)")) << r.out;
  const NbRun again = nb_run("xray a=17.1 end\nenergy end\n");
  EXPECT_FALSE(has(again.out, "NBONDS-warning")) << again.out;
  EXPECT_TRUE(has(again.out, " NBONDS: found        1 symmetry-atom interactions")) << again.out;
}

// Two atoms 8.2 A apart but more than half the cell apart along a: their
// pair is the translated one of operator 1 (7.8 A), never an intra pair.
TEST_F(Searches, HalfTheCellApart) {
  SmallStructure s;
  s.xyz = {{0, 0, 0}, {8.2, 0, 0}};
  s.charge = {0.1, -0.1};
  s.base = {0, 1};
  load(s, "flags exclude * include vdw elec pvdw pele end\nxray a=16 b=40 c=40 end\n");
  const std::vector<Entry> lists = both();
  EXPECT_EQ(lists, (std::vector<Entry>{{1, 1, 2}}));
  EXPECT_EQ(lists, brute_force());
  // Without the images the same pair is an intra pair.
  ASSERT_FALSE(nb_run("flags exclude pvdw pele end\n").aborted);
  EXPECT_EQ(both(), (std::vector<Entry>{{0, 1, 2}}));
}

}  // namespace
}  // namespace zeb::test
