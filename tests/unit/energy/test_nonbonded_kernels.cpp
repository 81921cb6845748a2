// The non-bonded kernels on small clusters: energies against the pair formulas, gradients against
// finite differences, every build of the lanes, the distance floor, self images, rotation, weights, the pruned
// intra list against the whole list, and the repulsive and attractive-repulsive potentials with
// their exponent checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "energy/enbkern.hpp"
#include "energy/enbond.hpp"
#include "energy/nbinner.hpp"
#include "energy/nblist.hpp"
#include "energy/nbonds.hpp"
#include "services/heap.hpp"
#include "services/report.hpp"
#include "unit/common/cpu_units.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/energy/kernel_fixture.hpp"

namespace zeb::test {
namespace {

using KernelFn = void (*)(const NbPass&, const NbKernelOptions&, NbWork&);

// A cluster with its pair tables (ldim 3), charges, types and a pair list.
struct Cluster {
  System s;
  std::vector<double> charge, ta, tb, tr;
  std::vector<std::int64_t> types, counts;
  std::vector<std::vector<std::int64_t>> runs;  // partners of atom i at [i-1]
  std::vector<double> xj, yj, zj;               // partner coordinates (default: the atoms')
  static constexpr std::int64_t kTypes = 3;

  // Random positions at least `gap` apart (closer pairs would sit on the
  // distance floor, where the force is not the energy's derivative).
  explicit Cluster(std::size_t n, std::uint32_t seed = 7, double box = 12.0, double gap = 2.0) : s(n) {
    std::mt19937 g(seed + 1);
    std::uniform_real_distribution<double> pos(-box / 2, box / 2);
    for (std::size_t i = 0; i < n; ++i) {
      for (int tries = 0; tries < 1000; ++tries) {
        s.x[i] = pos(g), s.y[i] = pos(g), s.z[i] = pos(g);
        bool ok = true;
        for (std::size_t j = 0; j < i && ok; ++j)
          ok = std::pow(s.x[i] - s.x[j], 2) + std::pow(s.y[i] - s.y[j], 2) + std::pow(s.z[i] - s.z[j], 2) > gap * gap;
        if (ok) break;
      }
    }
    std::uniform_real_distribution<double> u(0, 1);
    charge.resize(n);
    types.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      charge[i] = u(g) - 0.5;
      types[i] = 1 + static_cast<std::int64_t>(i % kTypes);
    }
    const double eps[kTypes] = {0.15, 0.05, 0.2}, sig[kTypes] = {3.4, 2.5, 3.0};
    ta.assign(kTypes * kTypes, 0.0), tb = ta, tr = ta;
    for (int a = 0; a < kTypes; ++a)
      for (int b = 0; b < kTypes; ++b) {
        const double e = std::sqrt(eps[a] * eps[b]), sg = 0.5 * (sig[a] + sig[b]);
        ta[a + kTypes * b] = 4 * e * std::pow(sg, 12);
        tb[a + kTypes * b] = 4 * e * std::pow(sg, 6);
        tr[a + kTypes * b] = std::pow(2.0, 1.0 / 6.0) * sg;
      }
    runs.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) runs[i].push_back(static_cast<std::int64_t>(j + 1));
  }

  struct Result {
    double evdw = 0, eelec = 0, e2vdw = 0, e2elec = 0;
    std::vector<double> dx, dy, dz;
  };

  // Where a pass reads its runs: from the list; from the list, writing the
  // pruned runs to Kept (every partner kept: the cut lies beyond the
  // cluster), whole clusters of four first where the build moves them; or
  // from what such a pass wrote, whole clusters read from their lanes.
  enum class Runs { List, Fill, Kept };
  struct Kept {
    std::vector<std::int32_t> counts, part, whole;
    std::vector<double> room;  // the clusters' lanes, 32-byte aligned inside
    explicit Kept(const Cluster& c) : counts(c.s.size()), whole(c.s.size()) {
      std::size_t pairs = 0;
      for (const auto& r : c.runs) pairs += r.size();
      part.assign(pairs + 16, 0);
      room.assign(28 * ((c.s.size() + 3) / 4) + 4, 0.0);
    }
    double* lanes() {
      const auto a = reinterpret_cast<std::uintptr_t>(room.data());
      return reinterpret_cast<double*>((a + 31) & ~std::uintptr_t{31});
    }
    std::size_t whole_partners() const {
      std::size_t n = 0;
      for (const std::int32_t w : whole) n += static_cast<std::size_t>(w);
      return n;
    }
  };

  // One kernel call on the cluster's coordinates `at`.
  Result run(KernelFn k, const NbKernelOptions& o, const System& at, double wv = 1.0, double we = 1.0,
             double w2v = 0.0, double w2e = 0.0, bool rotate = false) const {
    return pass(k, o, at, Runs::List, nullptr, wv, we, w2v, w2e, rotate);
  }
  Result run(KernelFn k, const NbKernelOptions& o, const System& at, Runs from, Kept& kept) const {
    return pass(k, o, at, from, &kept, 1.0, 1.0, 0.0, 0.0, false);
  }

  Result pass(KernelFn k, const NbKernelOptions& o, const System& at, Runs from, Kept* kept, double wv, double we,
              double w2v, double w2e, bool rotate) const {
    const std::size_t n = at.size();
    ListDescriptor list;
    std::int64_t maxc = 0;
    std::vector<std::int64_t> cnt(n);
    for (std::size_t i = 0; i < n; ++i) cnt[i] = static_cast<std::int64_t>(runs[i].size()), maxc = std::max(maxc, cnt[i]);
    ininb(list, 5);  // small blocks: the runs cross block ends
    for (const auto& r : runs) putnb(r, list);
    resnb(list);
    Result res;
    res.dx.assign(n, 0.0), res.dy.assign(n, 0.0), res.dz.assign(n, 0.0);
    NbPass p;
    p.e_vdw = &res.evdw, p.e_elec = &res.eelec, p.e2_vdw = &res.e2vdw, p.e2_elec = &res.e2elec;
    p.n = static_cast<std::int64_t>(n);
    p.counts = cnt.data();
    p.list = &list;
    p.charge = charge.data();
    p.ldim = kTypes;
    p.ta = ta.data(), p.tb = tb.data(), p.trmin = tr.data();
    p.types = types.data();
    p.w_vdw = wv, p.w_elec = we, p.w2_vdw = w2v, p.w2_elec = w2e;
    p.rotate = rotate;
    p.x = at.x.data(), p.y = at.y.data(), p.z = at.z.data();
    p.xj = xj.empty() ? at.x.data() : xj.data();
    p.yj = yj.empty() ? at.y.data() : yj.data();
    p.zj = zj.empty() ? at.z.data() : zj.data();
    p.dx = res.dx.data(), p.dy = res.dy.data(), p.dz = res.dz.data();
    if (from != Runs::List) {
      p.whole_counts = kept->whole.data();
      p.cluster_lanes = kept->lanes();
      p.whole_run = 0;
    }
    if (from == Runs::Fill) {
      p.fill_counts = kept->counts.data(), p.fill_part = kept->part.data();
      p.fill_cut = 1e3;
    }
    if (from == Runs::Kept) p.inner_counts = kept->counts.data(), p.inner_part = kept->part.data();
    {
      NbWork w(maxc);
      k(p, o, w);
    }
    freenb(list);
    return res;
  }
};

// The pair energies of each kernel, written from the kernel formulas
// (vdw, elec), at the true squared distance r2.
struct PairEnergy {
  double vdw, elec;
};
using Formula = std::function<PairEnergy(double r2, double A, double B, double rmin, double qq, const NbKernelOptions&)>;

double switching(double s, const NbKernelOptions& o) {
  const double on = o.ctonnb * o.ctonnb, off = o.ctofnb * o.ctofnb;
  if (s <= on) return 1.0;
  if (s >= off) return 0.0;
  return (off - s) * (off - s) * (off + 2 * s - 3 * on) / std::pow(off - on, 3);
}
double floored(double r2, double rmin, const NbKernelOptions& o) {
  return std::max(r2, std::pow(o.inhibit * rmin, 2));
}

PairEnergy f_shift(double r2, double A, double B, double rmin, double qq, const NbKernelOptions& o) {
  const double s = floored(r2, rmin, o), off = o.ctofnb * o.ctofnb;
  const double g = std::max(0.0, 1 - s / off);
  return {switching(s, o) * (A / std::pow(s, 6) - B / std::pow(s, 3)), qq / std::sqrt(s) * g * g};
}
PairEnergy f_rdie(double r2, double A, double B, double rmin, double qq, const NbKernelOptions& o) {
  const double s = floored(r2, rmin, o);
  return {switching(s, o) * (A / std::pow(s, 6) - B / std::pow(s, 3)), switching(s, o) * qq / s};
}
PairEnergy f_fshift(double r2, double A, double B, double rmin, double qq, const NbKernelOptions& o) {
  const double s = floored(r2, rmin, o), rho = std::sqrt(s), R = o.ctofnb, b = o.bshfo;
  const double e = rho <= R ? qq * (1 / rho - (1 + b) / (b * R) + std::pow(rho, b) / (b * std::pow(R, 1 + b))) : 0.0;
  return {switching(s, o) * (A / std::pow(s, 6) - B / std::pow(s, 3)), e};
}
PairEnergy f_trunc(double r2, double A, double B, double rmin, double qq, const NbKernelOptions& o) {
  const double s = floored(r2, rmin, o);
  return {A / std::pow(s, 6) - B / std::pow(s, 3), qq / std::sqrt(s)};
}

struct KernelCase {
  const char* name;
  KernelFn fn;
  Formula formula;
  double bshfo;
};

const KernelCase kStandard[] = {
    {"enbsf", enbsf, f_shift, 1.0},    {"enbrd", enbrd, f_rdie, 1.0},     {"enbfs1", enbfs1, f_fshift, 1.0},
    {"enbfs4", enbfs4, f_fshift, 4.0}, {"enbfsb", enbfsb, f_fshift, 2.5}, {"enbtr", enbtr, f_trunc, 1.0},
};

// Each kernel in each build the processor runs.
class Kernels : public ::testing::TestWithParam<std::tuple<KernelCase, CpuUnit>> {
 protected:
  void SetUp() override {
    ZEB_SKIP_UNLESS_CPU_RUNS(unit());
    inithp();
    limit_.emplace(unit());
  }
  void TearDown() override { limit_.reset(); }
  static CpuUnit unit() { return std::get<1>(GetParam()); }
  std::optional<CpuUnitScope> limit_;
};

// Energy against the formulas over all pairs, gradient against central
// differences of the kernel's own energy, Newton's third law; the pass that
// prunes and the one that reads the pruned runs (in AVX2 whole clusters from
// their lanes) giving the list's numbers, and the base build (two lanes or
// one) the same on every path, all to rounding.
TEST_P(Kernels, EnergyGradientLanes) {
  const KernelCase& kc = std::get<0>(GetParam());
  Cluster c(23, 11);
  NbKernelOptions o;
  o.eps = 2.0;
  o.bshfo = kc.bshfo;
  const Cluster::Result r = c.run(kc.fn, o, c.s);
  double ev = 0, ee = 0;
  int inside = 0, switching_region = 0;
  for (std::size_t i = 0; i < c.s.size(); ++i)
    for (std::int64_t j1 : c.runs[i]) {
      const std::size_t j = static_cast<std::size_t>(j1 - 1);
      const double r2 = std::pow(c.s.x[i] - c.s.x[j], 2) + std::pow(c.s.y[i] - c.s.y[j], 2) +
                        std::pow(c.s.z[i] - c.s.z[j], 2);
      const std::size_t t = static_cast<std::size_t>((c.types[i] - 1) + Cluster::kTypes * (c.types[j] - 1));
      const PairEnergy pe = kc.formula(r2, c.ta[t], c.tb[t], c.tr[t], kCoulomb * c.charge[i] * c.charge[j] / o.eps, o);
      ev += pe.vdw, ee += pe.elec;
      inside += r2 < o.ctonnb * o.ctonnb;
      switching_region += r2 > o.ctonnb * o.ctonnb && r2 < o.ctofnb * o.ctofnb;
    }
  ASSERT_GT(inside, 5);
  ASSERT_GT(switching_region, 5);
  EXPECT_NEAR(r.evdw, ev, 1e-11 * (1 + std::fabs(ev))) << kc.name;
  EXPECT_NEAR(r.eelec, ee, 1e-11 * (1 + std::fabs(ee))) << kc.name;

  const auto fd = fd_gradient(c.s, [&](const System& at) {
    const Cluster::Result q = c.run(kc.fn, o, at);
    return q.evdw + q.eelec;
  });
  double sx = 0, sy = 0, sz = 0;
  for (std::size_t i = 0; i < c.s.size(); ++i) {
    EXPECT_NEAR(r.dx[i], fd[3 * i], 2e-6 * (1 + std::fabs(fd[3 * i]))) << kc.name << " atom " << i + 1;
    EXPECT_NEAR(r.dy[i], fd[3 * i + 1], 2e-6 * (1 + std::fabs(fd[3 * i + 1]))) << kc.name << " atom " << i + 1;
    EXPECT_NEAR(r.dz[i], fd[3 * i + 2], 2e-6 * (1 + std::fabs(fd[3 * i + 2]))) << kc.name << " atom " << i + 1;
    sx += r.dx[i], sy += r.dy[i], sz += r.dz[i];
  }
  EXPECT_NEAR(sx, 0.0, 1e-10);
  EXPECT_NEAR(sy, 0.0, 1e-10);
  EXPECT_NEAR(sz, 0.0, 1e-10);

  auto same = [&](const Cluster::Result& a, const Cluster::Result& b, double tol, const char* what) {
    EXPECT_NEAR(a.evdw, b.evdw, tol * (1 + std::fabs(ev))) << kc.name << " " << what;
    EXPECT_NEAR(a.eelec, b.eelec, tol * (1 + std::fabs(ee))) << kc.name << " " << what;
    for (std::size_t i = 0; i < c.s.size(); ++i) {
      EXPECT_NEAR(a.dx[i], b.dx[i], 10 * tol * (1 + std::fabs(b.dx[i]))) << kc.name << " " << what << " atom " << i + 1;
      EXPECT_NEAR(a.dy[i], b.dy[i], 10 * tol * (1 + std::fabs(b.dy[i]))) << kc.name << " " << what << " atom " << i + 1;
      EXPECT_NEAR(a.dz[i], b.dz[i], 10 * tol * (1 + std::fabs(b.dz[i]))) << kc.name << " " << what << " atom " << i + 1;
    }
  };
  Cluster::Kept kept(c);
  const Cluster::Result filled = c.run(kc.fn, o, c.s, Cluster::Runs::Fill, kept);
  if (unit() == CpuUnit::Avx2) {
    EXPECT_GT(kept.whole_partners(), 100u) << kc.name;
  }
  const Cluster::Result reread = c.run(kc.fn, o, c.s, Cluster::Runs::Kept, kept);
  same(filled, r, 1e-12, "pruning pass");
  same(reread, r, 1e-12, "pass over the pruned runs");

  const CpuUnitScope base(CpuUnit::Base);
  same(c.run(kc.fn, o, c.s), r, 1e-12, "base build");
  same(c.run(kc.fn, o, c.s, Cluster::Runs::Kept, kept), reread, 1e-12, "base build over the pruned runs");
  Cluster::Kept base_kept(c);
  same(c.run(kc.fn, o, c.s, Cluster::Runs::Fill, base_kept), filled, 1e-12, "base build's pruning pass");
}

// Weights: the first weights scale energy and gradient, the second ones
// only their own sums; with both first weights 0 nothing reaches the
// gradient.
TEST_P(Kernels, Weights) {
  const KernelCase& kc = std::get<0>(GetParam());
  Cluster c(9, 3);
  NbKernelOptions o;
  o.bshfo = kc.bshfo;
  const Cluster::Result one = c.run(kc.fn, o, c.s);
  const Cluster::Result w = c.run(kc.fn, o, c.s, 0.5, 2.0, 3.0, 4.0);
  EXPECT_NEAR(w.evdw, 0.5 * one.evdw, 1e-12 * (1 + std::fabs(one.evdw)));
  EXPECT_NEAR(w.eelec, 2.0 * one.eelec, 1e-12 * (1 + std::fabs(one.eelec)));
  EXPECT_NEAR(w.e2vdw, 3.0 * one.evdw, 1e-12 * (1 + std::fabs(one.evdw)));
  EXPECT_NEAR(w.e2elec, 4.0 * one.eelec, 1e-12 * (1 + std::fabs(one.eelec)));
  const Cluster::Result vdw_only = c.run(kc.fn, o, c.s, 1.0, 0.0);
  EXPECT_EQ(vdw_only.eelec, 0.0);
  EXPECT_NEAR(vdw_only.evdw, one.evdw, 1e-12 * (1 + std::fabs(one.evdw)));
  const Cluster::Result none = c.run(kc.fn, o, c.s, 0.0, 0.0, 1.0, 1.0);
  EXPECT_EQ(none.evdw, 0.0);
  EXPECT_EQ(none.eelec, 0.0);
  EXPECT_NEAR(none.e2vdw, one.evdw, 1e-12 * (1 + std::fabs(one.evdw)));
  for (std::size_t i = 0; i < c.s.size(); ++i) EXPECT_EQ(none.dx[i], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Standard, Kernels, ::testing::Combine(::testing::ValuesIn(kStandard), ::testing::ValuesIn(kCpuUnits)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::string(cpu_unit_name(std::get<1>(p.param)));
                         });

// Two atoms: the energy of one pair at a distance, by kernel.
Cluster::Result pair_at(KernelFn k, const NbKernelOptions& o, double d, bool same_type = true) {
  Cluster c(2);
  c.s.set(1, 0, 0, 0);
  c.s.set(2, d, 0, 0);
  c.charge = {0.4, -0.3};
  if (same_type) c.types = {1, 1};
  return c.run(k, o, c.s);
}

TEST(KernelEdges, CutOffsAndFloor) {
  inithp();
  NbKernelOptions o;
  const double rmin = std::pow(2.0, 1.0 / 6.0) * 3.4;  // type 1 with itself
  // Inside CTONNB unswitched; at and beyond CTOFNB nothing, except truncation.
  for (KernelFn k : {enbsf, enbrd, enbfs1, enbfs4, enbfsb}) {
    EXPECT_NEAR(pair_at(k, o, 7.5).evdw + pair_at(k, o, 7.5).eelec, 0.0, 1e-12);
    const Cluster::Result far = pair_at(k, o, 8.0);
    EXPECT_EQ(far.evdw, 0.0);
    EXPECT_EQ(far.eelec, 0.0);
    EXPECT_EQ(far.dx[0], 0.0);
  }
  const Cluster::Result tr = pair_at(enbtr, o, 20.0);
  EXPECT_NEAR(tr.eelec, kCoulomb * 0.4 * -0.3 / 20.0, 1e-13);
  const Cluster::Result in = pair_at(enbrd, o, 5.0);
  EXPECT_NEAR(in.eelec, kCoulomb * 0.4 * -0.3 / 25.0, 1e-12);
  // Below INHIBIT Rmin the energy is that of the floor; the force shrinks with d.
  const double fl = o.inhibit * rmin;
  for (KernelFn k : {enbsf, enbrd, enbfs1, enbfs4, enbfsb, enbtr}) {
    const Cluster::Result a = pair_at(k, o, 0.5 * fl), b = pair_at(k, o, 0.25 * fl), f = pair_at(k, o, fl);
    EXPECT_NEAR(a.evdw, f.evdw, 1e-9 * std::fabs(f.evdw));
    EXPECT_NEAR(a.eelec, f.eelec, 1e-9 * std::fabs(f.eelec));
    EXPECT_NEAR(a.dx[0], 2.0 * b.dx[0], 1e-9 * std::fabs(a.dx[0]));
  }
  // Force shifting: energy and force vanish at CTOFNB; exponents 1 and 4 through the general kernel.
  for (double beta : {1.0, 4.0}) {
    o.bshfo = beta;
    const Cluster::Result g = pair_at(enbfsb, o, 6.9), s = pair_at(beta == 1.0 ? enbfs1 : enbfs4, o, 6.9);
    EXPECT_NEAR(g.eelec, s.eelec, 1e-12 * std::fabs(s.eelec));
    EXPECT_NEAR(g.dx[0], s.dx[0], 1e-11 * std::fabs(s.dx[0]));
    const Cluster::Result edge = pair_at(enbfsb, o, 7.5 * (1 - 1e-9));
    EXPECT_NEAR(edge.eelec, 0.0, 1e-12);
    EXPECT_NEAR(edge.dx[0], 0.0, 1e-7);
  }
}

// A self image (partner 1 of atom 1 is atom 1's image) counts half of the
// same pair between two distinct atoms; rotating by the identity changes nothing.
TEST(KernelEdges, SelfImageAndRotation) {
  inithp();
  NbKernelOptions o;
  for (KernelFn k : {enbsf, enbrd, enbfs1, enbfs4, enbfsb, enbtr}) {
    Cluster self(1);
    self.s.set(1, 0, 0, 0);
    self.charge = {0.4};
    self.runs = {{1}};
    self.xj = {5.0}, self.yj = {0.0}, self.zj = {0.0};
    Cluster two(2);
    two.s.set(1, 0, 0, 0);
    two.s.set(2, 5, 0, 0);
    two.charge = {0.4, 0.4};
    two.types = {1, 1};
    const Cluster::Result h = self.run(k, o, self.s), full = two.run(k, o, two.s);
    EXPECT_NEAR(h.evdw, 0.5 * full.evdw, 1e-13 * std::fabs(full.evdw));
    EXPECT_NEAR(h.eelec, 0.5 * full.eelec, 1e-13 * std::fabs(full.eelec));
    Cluster c(11, 5);
    const Cluster::Result plain = c.run(k, o, c.s), rot = c.run(k, o, c.s, 1, 1, 0, 0, true);
    for (std::size_t i = 0; i < c.s.size(); ++i) EXPECT_EQ(plain.dx[i], rot.dx[i]);
  }
}

// A real rotation in IMAGE_ROT turns the partner forces back by its transpose.
TEST(KernelEdges, RotatedPartnerForces) {
  inithp();
  NbKernelOptions o;
  o.image_rot = {0, 1, 0, -1, 0, 0, 0, 0, 1};  // by columns: x -> y, y -> -x
  Cluster c(2);
  c.s.set(1, 0, 0, 0);
  c.s.set(2, 4, 1, 0);
  c.charge = {0.4, -0.3};
  const Cluster::Result plain = c.run(enbsf, o, c.s), rot = c.run(enbsf, o, c.s, 1, 1, 0, 0, true);
  // Partner force f = -F d; rotated: (M11 fx + M21 fy, M12 fx + M22 fy) = (fy, -fx).
  EXPECT_NEAR(rot.dx[1], plain.dy[1], 1e-12);
  EXPECT_NEAR(rot.dy[1], -plain.dx[1], 1e-12);
  EXPECT_EQ(rot.dx[0], plain.dx[0]);
}

// Minimum image: a partner given by fractional coordinates one cell away
// gives the same pair as the partner beside the atom.
TEST(KernelEdges, MinimumImage) {
  inithp();
  NbKernelOptions o;
  o.xrtr = {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1};  // a 10 A cubic cell
  o.xrintr = {10, 0, 0, 0, 10, 0, 0, 0, 10};
  double px[4] = {1.2, 0.0, 0.05, -2.5}, py[4] = {0.0, 0.0, 0.0, 0.0}, pz[4] = {0.0, 0.0, 0.0, 0.0};
  nb_minimum_image(0.5, 0.0, 0.0, 4, px, py, pz, o);
  // d = 0.05 - f: -1.15 -> -0.15; 0.05 unchanged; 0.0; 2.55 -> -0.45
  EXPECT_NEAR(px[0], -1.5, 1e-12);
  EXPECT_NEAR(px[1], 0.5, 1e-12);
  EXPECT_NEAR(px[2], 0.0, 1e-12);
  EXPECT_NEAR(px[3], -4.5, 1e-12);
  double hx[1] = {0.55}, hy[1] = {0}, hz[1] = {0};  // a difference of exactly -0.5 goes to +0.5
  nb_minimum_image(0.5, 0.0, 0.0, 1, hx, hy, hz, o);
  EXPECT_NEAR(hx[0], 5.0, 1e-9);
}

// ---- The pruned intra list ----

// The cut-off kernels read the intra list of pair 1 through enbran, which
// prunes it; every result must be that of the kernel over the whole list.
struct PrunedCase {
  const char* name;
  KernelFn fn;
  std::function<void(Nbnd&, Lbnd&)> set;
  bool pruned;  // false: the kernel counts every listed pair, nothing is left out
};

const PrunedCase kPruned[] = {
    {"enbsf", enbsf, [](Nbnd&, Lbnd&) {}, true},
    {"enbrd", enbrd, [](Nbnd&, Lbnd& l) { l.CDIE = false, l.SHIFT = false; }, true},
    {"enbfs1", enbfs1, [](Nbnd&, Lbnd& l) { l.SHFORCE = true, l.SHIFT = false; }, true},
    {"enbfs4", enbfs4, [](Nbnd& n, Lbnd& l) { l.SHFORCE = true, l.SHIFT = false, n.BSHFO = 4.0; }, true},
    {"enbfsb", enbfsb, [](Nbnd& n, Lbnd& l) { l.SHFORCE = true, l.SHIFT = false, n.BSHFO = 2.5; }, true},
    {"enbtr", enbtr, [](Nbnd&, Lbnd& l) { l.TRUNC = true; }, false},
};

void PrintTo(const PrunedCase& c, std::ostream* os) { *os << c.name; }

class Pruned : public ::testing::TestWithParam<PrunedCase> {
 protected:
  void SetUp() override {
    inithp();
    ibnd() = Ibnd{};
    nbdset("INIT");
    nbnd().CUTNB = nbnd().CTOFNB + 1.0;
    GetParam().set(nbnd(), lbnd());
  }
  void TearDown() override {
    nb_inner_release(1);
    nbdset("INIT");
  }
};

// The cluster's runs as a list of small blocks (runs cross block ends); their counts.
std::vector<std::int64_t> write_list(const Cluster& c, ListDescriptor& list) {
  std::vector<std::int64_t> counts(c.s.size());
  ininb(list, 7);
  for (std::size_t i = 0; i < c.s.size(); ++i) {
    putnb(c.runs[i], list);
    counts[i] = static_cast<std::int64_t>(c.runs[i].size());
  }
  return counts;
}

// One pass of the kernel enbran chooses over the cluster's list at `at`,
// free to prune pair 1's intra list or read its pruned copy.
Cluster::Result pass_through_enbran(const Cluster& c, const System& at, const std::vector<std::int64_t>& counts,
                                    ListDescriptor& list) {
  Cluster::Result r;
  r.dx.assign(at.size(), 0.0), r.dy = r.dx, r.dz = r.dx;
  NbPass p;
  p.e_vdw = &r.evdw, p.e_elec = &r.eelec, p.e2_vdw = &r.e2vdw, p.e2_elec = &r.e2elec;
  p.n = static_cast<std::int64_t>(at.size());
  p.counts = counts.data();
  p.list = &list;
  p.charge = c.charge.data();
  p.ldim = Cluster::kTypes;
  p.ta = c.ta.data(), p.tb = c.tb.data(), p.trmin = c.tr.data();
  p.types = c.types.data();
  p.w_vdw = 1.0, p.w_elec = 1.0;
  p.x = p.xj = at.x.data(), p.y = p.yj = at.y.data(), p.z = p.zj = at.z.data();
  p.dx = r.dx.data(), p.dy = r.dy.data(), p.dz = r.dz.data();
  p.prune_pair = 1;
  p.whole_run = 0;  // whole clusters however short the runs
  resnb(list);
  enbran(p, "NOAN");
  return r;
}

// Pairs just inside and outside CTOFNB and CTOFNB + margin (atom 1 with
// atoms 2 to 5), the rest at random: the pruned passes against the kernel
// over the whole list, after moves below half the margin (no new pruning),
// beyond it, after the list is written again, after one atom's move of most
// of the margin (no new pruning) and a second one's that adds up to more;
// and the pass that prunes against the one after it.
TEST_P(Pruned, EqualsTheWholeList) {
  const PrunedCase& pc = GetParam();
  const double cut = nbnd().CTOFNB, margin = kInnerMargin;
  Cluster c(40, 17, 24.0, 2.0);
  const double d[4] = {cut - 1e-9, cut + 1e-9, cut + margin - 1e-6, cut + margin + 1e-6};
  for (int k = 0; k < 4; ++k) c.s.set(2 + k, c.s.x[0] + d[k] * (k % 2 ? 1 : -1) * 0.6, c.s.y[0] + d[k] * 0.8, c.s.z[0]);
  ListDescriptor list;
  const std::vector<std::int64_t> counts = write_list(c, list);
  const NbKernelOptions o = NbKernelOptions::current();
  auto pruned_pass = [&](const System& at) { return pass_through_enbran(c, at, counts, list); };
  // A new pruning keeps the coordinates it was made at.
  auto pruned_at = [&](const System& at) {
    const InnerList& s = ibnd().INNER(1);
    return s.ref != 0 && s.source == ibnd().INTRA_WRITES(1) && heap_r8(s.ref)[0] == at.x[0] &&
           heap_r8(s.ref)[4] == at.x[4] && heap_r8(s.ref)[s.natom + 1] == at.y[1];
  };
  auto same = [&](const System& at, const char* step) {
    const Cluster::Result whole = c.run(pc.fn, o, at), part = pruned_pass(at);
    ASSERT_NE(whole.evdw, 0.0);
    EXPECT_NEAR(part.evdw, whole.evdw, 1e-12 * std::fabs(whole.evdw)) << pc.name << " " << step;
    EXPECT_NEAR(part.eelec, whole.eelec, 1e-12 * std::fabs(whole.eelec)) << pc.name << " " << step;
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_NEAR(part.dx[i], whole.dx[i], 1e-12 * (1 + std::fabs(whole.dx[i]))) << pc.name << " " << step << " " << i;
      EXPECT_NEAR(part.dz[i], whole.dz[i], 1e-12 * (1 + std::fabs(whole.dz[i]))) << pc.name << " " << step << " " << i;
    }
  };
  System at = c.s;
  same(at, "written");  // the pass that prunes reads the whole list
  EXPECT_EQ(pruned_at(at), pc.pruned) << pc.name;
  same(at, "read");
  // The same coordinates give the same numbers to the last bit, whether the
  // pass pruned the list or read what an earlier one pruned.
  ++ibnd().INTRA_WRITES(1);
  const Cluster::Result fresh = pruned_pass(at), again = pruned_pass(at);
  EXPECT_EQ(fresh.evdw, again.evdw) << pc.name;
  EXPECT_EQ(fresh.eelec, again.eelec) << pc.name;
  EXPECT_EQ(fresh.dx, again.dx) << pc.name;
  EXPECT_EQ(fresh.dz, again.dz) << pc.name;
  // Atom 5, just beyond CTOFNB + margin, left out; it and atom 1 move
  // towards each other by just under half the margin each: no pruning.
  const double ux = at.x[4] - at.x[0], uy = at.y[4] - at.y[0], uz = at.z[4] - at.z[0];
  const double len = std::sqrt(ux * ux + uy * uy + uz * uz);
  auto approach = [&](double step) {
    const double f = step / len;
    at.x[0] += f * ux, at.y[0] += f * uy, at.z[0] += f * uz;
    at.x[4] -= f * ux, at.y[4] -= f * uy, at.z[4] -= f * uz;
  };
  const System before = at;
  approach(0.5 * margin * (1 - 1e-6));
  same(at, "moved less than half the margin");
  if (pc.pruned) {
    EXPECT_TRUE(pruned_at(before)) << pc.name;
  }
  // On to within the cut-off: pruned again, the pair counts.
  approach(0.5 * margin);
  same(at, "moved beyond half the margin");
  if (pc.pruned) {
    EXPECT_TRUE(pruned_at(at)) << pc.name;
  }
  // The list written again (a search): pruned again at once.
  approach(-0.01);
  ++ibnd().INTRA_WRITES(1);
  same(at, "list written again");
  if (pc.pruned) {
    EXPECT_TRUE(pruned_at(at)) << pc.name;
  }
  // Atom 5 back to just beyond CTOFNB + margin (pruned again), then it alone
  // moves towards atom 1 by most of the margin: the pair stays beyond CTOFNB,
  // no pruning; atom 1 then moves a little towards it: the two moves add up
  // to more than the margin, the pair is within CTOFNB and pruned in.
  const double back = cut + margin + 1e-6;
  const double wx = at.x[4] - at.x[0], wy = at.y[4] - at.y[0], wz = at.z[4] - at.z[0];
  const double wl = std::sqrt(wx * wx + wy * wy + wz * wz);
  at.x[4] = at.x[0] + wx * back / wl, at.y[4] = at.y[0] + wy * back / wl, at.z[4] = at.z[0] + wz * back / wl;
  ++ibnd().INTRA_WRITES(1);
  same(at, "list written with atom 5 beyond the margin");
  const System pruned = at;
  auto toward = [&](int atom, double step) {
    const double f = (atom == 4 ? -step : step) / back;
    at.x[atom] += f * wx * back / wl, at.y[atom] += f * wy * back / wl, at.z[atom] += f * wz * back / wl;
  };
  toward(4, 0.9 * margin);
  same(at, "one atom moved by most of the margin");
  if (pc.pruned) {
    EXPECT_TRUE(pruned_at(pruned)) << pc.name;
  }
  toward(0, 0.11 * margin);
  same(at, "two atoms moved by more than the margin together");
  if (pc.pruned) {
    EXPECT_TRUE(pruned_at(at)) << pc.name;
  }
  freenb(list);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Pruned, ::testing::ValuesIn(kPruned),
                         [](const auto& p) { return std::string(p.param.name); });

// The pruned runs themselves, in each build: every listed partner closer
// than CTOFNB + margin and no other, for runs of every length (a build packs
// the kept partners some at a time) across block ends, in list order, but
// that a build may put the partners that make up whole clusters of four
// atoms (4c+1..4c+4 in turn) first and count them.  Runs shuffled and in list
// order (where whole clusters are common), 70 atoms (the last cluster short);
// the energies of the pass that prunes and of one that reads, in this build
// and in the plain one, those of the whole list.
class PrunedRuns : public ::testing::TestWithParam<CpuUnit> {
 protected:
  void SetUp() override {
    ZEB_SKIP_UNLESS_CPU_RUNS(GetParam());
    inithp();
    ibnd() = Ibnd{};
    nbdset("INIT");
    nbnd().CUTNB = nbnd().CTOFNB + 1.0;
    limit_.emplace(GetParam());
  }
  void TearDown() override {
    limit_.reset();
    nb_inner_release(1);
    nbdset("INIT");
  }
  std::optional<CpuUnitScope> limit_;
};

// The near partners `want` (in list order) as a build that moves whole clusters first orders them; their number.
std::size_t whole_first(std::vector<std::int32_t>& want) {
  std::vector<std::int32_t> whole, rest;
  for (std::size_t k = 0; k < want.size();) {
    const std::int32_t j = want[k];
    if ((j - 1) % 4 == 0 && k + 3 < want.size() && want[k + 1] == j + 1 && want[k + 2] == j + 2 && want[k + 3] == j + 3) {
      whole.insert(whole.end(), want.begin() + static_cast<std::ptrdiff_t>(k), want.begin() + static_cast<std::ptrdiff_t>(k + 4));
      k += 4;
    } else {
      rest.push_back(j);
      ++k;
    }
  }
  const std::size_t n = whole.size();
  whole.insert(whole.end(), rest.begin(), rest.end());
  want = whole;
  return n;
}

TEST_P(PrunedRuns, KeepTheNearPartnersInOrder) {
  const double cut = nbnd().CTOFNB + kInnerMargin;
  const NbKernelOptions o = NbKernelOptions::current();
  for (const bool shuffled : {true, false})
    for (const double box : {14.0, 22.0, 34.0}) {  // most, some and few partners near
      Cluster c(70, 23, box, 1.5);
      // Each run shuffled: the kept partners land at every lane.
      std::mt19937 g(5);
      if (shuffled)
        for (auto& r : c.runs) std::shuffle(r.begin(), r.end(), g);
      ListDescriptor list;
      const std::vector<std::int64_t> counts = write_list(c, list);
      const Cluster::Result all = c.run(enbsf, o, c.s);
      const Cluster::Result fill = pass_through_enbran(c, c.s, counts, list);
      const InnerList& s = ibnd().INNER(1);
      ASSERT_NE(s.part, 0) << box;
      const std::int32_t* kept = reinterpret_cast<const std::int32_t*>(heap_i8(s.part));
      const std::int32_t* kept_counts = reinterpret_cast<const std::int32_t*>(heap_i8(s.counts));
      const std::int32_t* whole_counts = reinterpret_cast<const std::int32_t*>(heap_i8(s.whole));
      const bool moves_whole = cpu_unit() == CpuUnit::Avx2;
      std::size_t at = 0, near = 0, far = 0, whole = 0;
      for (std::size_t i = 0; i < c.s.size(); ++i) {
        std::vector<std::int32_t> want;
        for (const std::int64_t j1 : c.runs[i]) {
          const std::size_t j = static_cast<std::size_t>(j1 - 1);
          const double d = std::sqrt(std::pow(c.s.x[i] - c.s.x[j], 2) + std::pow(c.s.y[i] - c.s.y[j], 2) +
                                     std::pow(c.s.z[i] - c.s.z[j], 2));
          ASSERT_GT(std::fabs(d - cut), 1e-9) << "a pair on the pruning distance";
          if (d < cut) want.push_back(static_cast<std::int32_t>(j1));
        }
        near += want.size(), far += c.runs[i].size() - want.size();
        const std::size_t want_whole = moves_whole ? whole_first(want) : 0;
        const std::vector<std::int32_t> got(kept + at, kept + at + kept_counts[i]);
        EXPECT_EQ(got, want) << "box " << box << " atom " << i + 1;
        EXPECT_EQ(static_cast<std::size_t>(whole_counts[i]), want_whole) << "box " << box << " atom " << i + 1;
        at += static_cast<std::size_t>(kept_counts[i]);
        whole += want_whole;
      }
      EXPECT_GT(near, 50u) << box;
      EXPECT_GT(far, 50u) << box;
      if (moves_whole && !shuffled && box < 20.0) {
        EXPECT_GE(whole, 40u) << box;
      }
      // The pass that pruned, one that reads what it pruned, and one that reads it in the plain build.
      const Cluster::Result read = pass_through_enbran(c, c.s, counts, list);
      std::optional<CpuUnitScope> plain;
      plain.emplace(CpuUnit::Base);
      const Cluster::Result read_plain = pass_through_enbran(c, c.s, counts, list);
      plain.reset();
      for (const Cluster::Result* r : {&fill, &read, &read_plain}) {
        EXPECT_NEAR(r->evdw, all.evdw, 1e-12 * std::fabs(all.evdw)) << box;
        EXPECT_NEAR(r->eelec, all.eelec, 1e-12 * std::fabs(all.eelec)) << box;
        for (std::size_t i = 0; i < c.s.size(); ++i) {
          EXPECT_NEAR(r->dx[i], all.dx[i], 1e-12 * (1 + std::fabs(all.dx[i]))) << box << " " << i;
          EXPECT_NEAR(r->dy[i], all.dy[i], 1e-12 * (1 + std::fabs(all.dy[i]))) << box << " " << i;
          EXPECT_NEAR(r->dz[i], all.dz[i], 1e-12 * (1 + std::fabs(all.dz[i]))) << box << " " << i;
        }
      }
      EXPECT_EQ(fill.evdw, read.evdw) << box;
      EXPECT_EQ(fill.dx, read.dx) << box;
      freenb(list);
    }
}

INSTANTIATE_TEST_SUITE_P(Units, PrunedRuns, ::testing::ValuesIn(kCpuUnits), cpu_unit_param_name);

// ---- Repulsive and attractive-repulsive kernels ----

struct Stop {
  std::string message;
};

class Simplified : public test::SettingsTest {
 protected:
  void SetUp() override {
    inithp();
    ReportHandlers h;
    h.wrndie = [](std::int64_t, std::string_view, std::string_view) {};
    h.dsperr = [](std::string_view, std::string_view) {};
    h.die = [] { throw Stop{}; };
    set_report_handlers(h);
  }
};

TEST_F(Simplified, Repulsion) {
  NbKernelOptions o;
  o.repel = 0.8;
  const double rmin = std::pow(2.0, 1.0 / 6.0) * 3.4;
  EXPECT_EQ(pair_at(enbrep, o, 0.8 * rmin).evdw, 0.0);
  EXPECT_EQ(pair_at(enbrep, o, 0.9 * rmin).dx[0], 0.0);
  const Cluster::Result half = pair_at(enbrep, o, 0.5 * rmin);
  EXPECT_NEAR(half.evdw, 100.0 * std::pow(0.64 - 0.25, 2) * std::pow(rmin, 4), 1e-9);
  EXPECT_EQ(half.eelec, 0.0);
  // Gradient of atom 1: factor -2p K (c^2 - r^2) times d = x1 - x2 = -r.
  EXPECT_NEAR(half.dx[0], -4.0 * 100.0 * (0.64 - 0.25) * rmin * rmin * (-0.5 * rmin), 1e-8);
  o.irexp = 1, o.rexp = 4;
  const Cluster::Result q = pair_at(enbrep, o, 0.5 * rmin);
  const double c = 0.8 * rmin, r = 0.5 * rmin;
  EXPECT_NEAR(q.evdw, 100.0 * std::pow(c - r, 4), 1e-9);
  EXPECT_NEAR(q.dx[0], -4.0 * 100.0 * std::pow(c - r, 3) / r * (-r), 1e-8);
  // Inside the floor the values of the floor; the force scales with d.
  o.irexp = 2, o.rexp = 2;
  const Cluster::Result a = pair_at(enbrep, o, 0.1 * rmin), b = pair_at(enbrep, o, 0.2 * rmin);
  EXPECT_NEAR(a.evdw, b.evdw, 1e-12 * b.evdw);
  EXPECT_NEAR(2.0 * a.dx[0], b.dx[0], 1e-9 * std::fabs(b.dx[0]));
  // Gradients against differences, all four exponent settings.
  for (std::int64_t k : {1, 2})
    for (std::int64_t p : {2, 4}) {
      o.irexp = k, o.rexp = p, o.repel = 1.4;
      Cluster cl(14, 21, 6.0);
      const Cluster::Result res = cl.run(enbrep, o, cl.s, 0.7);
      const auto fd = fd_gradient(cl.s, [&](const System& at) { return cl.run(enbrep, o, at, 0.7).evdw; });
      ASSERT_GT(res.evdw, 0.0);
      for (std::size_t i = 0; i < cl.s.size(); ++i)
        EXPECT_NEAR(res.dx[i], fd[3 * i], 1e-5 * (1 + std::fabs(fd[3 * i]))) << k << " " << p;
    }
}

TEST_F(Simplified, AttractiveRepulsive) {
  NbKernelOptions o;
  o.repel = 0.8, o.ratt = 1.5, o.depth = 0.6, o.rcon = 50;
  const double rm = std::pow(2.0, 1.0 / 6.0) * 3.4, eps = 0.15;
  const Cluster::Result at_min = pair_at(enbar, o, rm);
  EXPECT_NEAR(at_min.evdw, -0.6 * eps, 1e-12);
  EXPECT_NEAR(at_min.dx[0], 0.0, 1e-12);
  for (double edge : {0.8 * rm, 1.2 * rm}) {
    for (double side : {1 - 1e-10, 1 + 1e-10}) {
      const Cluster::Result e = pair_at(enbar, o, edge * side);
      EXPECT_NEAR(e.evdw, 0.0, 1e-9);
      EXPECT_NEAR(e.dx[0], 0.0, 1e-5);
    }
  }
  o.repel = 0.0;
  EXPECT_EQ(pair_at(enbar, o, 0.3 * rm).evdw, 0.0);
  o.repel = 0.8;
  Cluster cl(14, 8, 7.0);
  const Cluster::Result res = cl.run(enbar, o, cl.s);
  const auto fd = fd_gradient(cl.s, [&](const System& at) { return cl.run(enbar, o, at).evdw; });
  for (std::size_t i = 0; i < cl.s.size(); ++i) EXPECT_NEAR(res.dx[i], fd[3 * i], 1e-6 * (1 + std::fabs(fd[3 * i])));
  // A self image counts half, in the core and in the well.
  for (double d : {0.5 * rm, 1.1 * rm}) {
    Cluster self(1);
    self.s.set(1, 0, 0, 0);
    self.runs = {{1}};
    self.xj = {d}, self.yj = {0.0}, self.zj = {0.0};
    const Cluster::Result h = self.run(enbar, o, self.s);
    EXPECT_NEAR(h.evdw, 0.5 * pair_at(enbar, o, d).evdw, 1e-12);
  }
}

TEST_F(Simplified, ExponentChecks) {
  struct Case {
    KernelFn k;
    std::int64_t irexp, rexp;
  };
  for (const Case& c : {Case{enbrep, 3, 2}, Case{enbrep, 2, 3}, Case{enbar, 1, 2}, Case{enbar, 2, 4}}) {
    NbKernelOptions o;
    o.repel = 0.8, o.ratt = 1.5;
    o.irexp = c.irexp, o.rexp = c.rexp;
    EXPECT_THROW(pair_at(c.k, o, 3.0), Stop);
  }
}

TEST(KernelChoice, Table) {
  struct Case {
    const char* what;
    std::function<void(NbKernelOptions&)> set;
    NbKernel want;
  };
  const Case cases[] = {
      {"defaults", [](NbKernelOptions&) {}, NbKernel::Shift},
      {"RDIE SWITch", [](NbKernelOptions& o) { o.cdie = false, o.shift = false; }, NbKernel::RDielectric},
      {"RDIE SHIFt", [](NbKernelOptions& o) { o.cdie = false; }, NbKernel::None},
      {"CDIE SWITch", [](NbKernelOptions& o) { o.shift = false; }, NbKernel::None},
      {"CDIE SWITch TRUNc", [](NbKernelOptions& o) { o.shift = false, o.trunc = true; }, NbKernel::Truncated},
      {"SHFOrce BSHFo=4", [](NbKernelOptions& o) { o.shforce = true, o.shift = false, o.bshfo = 4; }, NbKernel::ForceShift4},
      {"SHFOrce BSHFo=1", [](NbKernelOptions& o) { o.shforce = true, o.shift = false; }, NbKernel::ForceShift1},
      {"SHFOrce BSHFo=2", [](NbKernelOptions& o) { o.shforce = true, o.shift = false, o.bshfo = 2; }, NbKernel::ForceShiftB},
      {"RDIE SHFOrce", [](NbKernelOptions& o) { o.cdie = false, o.shforce = true, o.shift = false; }, NbKernel::None},
      {"REPEl over electrostatics", [](NbKernelOptions& o) { o.cdie = false, o.repel = 0.9; }, NbKernel::Repulsive},
      {"RATTractive over REPEl", [](NbKernelOptions& o) { o.repel = 0.9, o.ratt = 1.2; }, NbKernel::AttractiveRepulsive},
      {"tiny REPEl", [](NbKernelOptions& o) { o.repel = 1e-11; }, NbKernel::Shift},
  };
  for (const Case& c : cases) {
    NbKernelOptions o;
    c.set(o);
    EXPECT_EQ(choose_kernel("NOAN", o), c.want) << c.what;
    EXPECT_EQ(choose_kernel("ANAL", o), NbKernel::Analysis) << c.what;
  }
}

}  // namespace
}  // namespace zeb::test
