// Quasi-harmonic modes: the per-group analysis against an independent eigen-solution, and the
// MODEs statement's groups, options and warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dyn_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

using namespace test::dyn;

// Eigenvalues of a symmetric matrix (row-major n x n) by cyclic Jacobi rotations, ascending.
std::vector<double> jacobi_values(std::vector<double> a, std::size_t n) {
  // The limit on sweeps only guarantees an end. The loop normally leaves through the test on the
  // off-diagonal sum.
  for (int sweep = 0; sweep < 100; ++sweep) {
    // The sum of squares above the diagonal, which rotations drive towards zero. The threshold is
    // absolute: 1e-30 means off-diagonal elements of no more than about 1e-15.
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    if (off < 1e-30) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        // A zero element needs no rotation, and the next line would divide by it.
        if (a[p * n + q] == 0.0) continue;
        const double th = (a[q * n + q] - a[p * n + p]) / (2 * a[p * n + q]);
        // Picks the smaller root for the tangent, so the angle never exceeds 45 degrees and the
        // iteration stays stable. Equal diagonal elements give th = 0, and the >= then yields t =
        // 1: for the matrix with 2 on the diagonal and 1 beside it, c = s = 0.7071 and the
        // eigenvalues come out as 1 and 3.
        const double t = (th >= 0 ? 1.0 : -1.0) / (std::abs(th) + std::sqrt(th * th + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        // Columns p and q are combined first and rows second. Together the two loops form the
        // similarity transform, which keeps the eigenvalues. Both old values are saved before
        // either is overwritten.
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq, a[k * n + q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk, a[q * n + k] = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = a[k * n + k];
  // Rotations leave the eigenvalues on the diagonal in no particular order, and callers rely on
  // ascending values.
  std::sort(v.begin(), v.end());
  return v;
}

// Indexed first by frame and then by atom, both from 0: x[t][i] is the x coordinate of atom i + 1
// in frame t.
struct Frames {
  std::vector<std::vector<double>> x, y, z;
};

// Correlated Gaussian motion of natom atoms about fixed centres far from the origin.
Frames random_frames(std::size_t natom, std::size_t nframe, std::uint32_t seed) {
  // A fixed seed makes the data repeatable on one standard library. Another library may shape the
  // normal values differently, which does no harm because both solutions are computed from the
  // same frames.
  std::mt19937 g(seed);
  std::normal_distribution<double> u(0.0, 1.0);
  Frames f;
  for (std::size_t t = 0; t < nframe; ++t) {
    std::vector<double> x(natom), y(natom), z(natom);
    // One value per frame, used for all atoms. It ties x and z together and so gives the
    // covariance real off-diagonal elements. In z its weight grows with the atom index, so the
    // first atom gets none of it there.
    double shared = u(g);
    for (std::size_t i = 0; i < natom; ++i) {
      // The large offsets make the subtraction of the mean matter: an analysis that skipped it, or
      // lost digits in it, would be far off.
      x[i] = 40.0 + 1.5 * static_cast<double>(i) + 0.1 * u(g) + 0.05 * shared;
      y[i] = -25.0 + 0.2 * u(g);
      z[i] = 60.0 + 0.07 * u(g) - 0.03 * shared * static_cast<double>(i);
    }
    f.x.push_back(x), f.y.push_back(y), f.z.push_back(z);
  }
  return f;
}

// Frequencies sqrt(kT / mu) from the eigenvalues mu of M^1/2 C M^1/2 over the atoms listed.
std::vector<double> reference_values(const Frames& f, const std::vector<std::int64_t>& atoms,
                                     const std::vector<double>& mass, double tref) {
  const std::size_t n3 = 3 * atoms.size(), nf = f.x.size();
  std::vector<double> mean(n3, 0.0), c(n3 * n3, 0.0), v(n3);
  // Loads frame t into v as x, y, z of each listed atom in turn. The list holds atom numbers from
  // 1, so one is subtracted for the frame index.
  auto fill = [&](std::size_t t) {
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      const auto a = static_cast<std::size_t>(atoms[k] - 1);
      v[3 * k] = f.x[t][a], v[3 * k + 1] = f.y[t][a], v[3 * k + 2] = f.z[t][a];
    }
  };
  // The means need a complete pass of their own, because the second pass uses deviations from the
  // final mean.
  for (std::size_t t = 0; t < nf; ++t) {
    fill(t);
    for (std::size_t k = 0; k < n3; ++k) mean[k] += v[k] / static_cast<double>(nf);
  }
  for (std::size_t t = 0; t < nf; ++t) {
    fill(t);
    for (std::size_t r = 0; r < n3; ++r)
      for (std::size_t s = 0; s < n3; ++s) c[r * n3 + s] += (v[r] - mean[r]) * (v[s] - mean[s]) / static_cast<double>(nf);
  }
  // Scales element (r, s) by the square root of both masses. The division by 3 turns a coordinate
  // index into a position in the atom list: r = 7 belongs to the third listed atom.
  for (std::size_t r = 0; r < n3; ++r)
    for (std::size_t s = 0; s < n3; ++s)
      c[r * n3 + s] *= std::sqrt(mass[static_cast<std::size_t>(atoms[r / 3] - 1)] *
                                 mass[static_cast<std::size_t>(atoms[s / 3] - 1)]);
  // The eigenvalues mu ascend, so walking them backwards gives ascending quotients. What is stored
  // is KBOLTZ * tref / mu itself, without a square root, and gm.values is compared on that basis.
  // A zero mu would divide by zero, so the function needs enough frames for a full-rank
  // covariance.
  std::vector<double> mu = jacobi_values(c, n3), lam;
  for (auto it = mu.rbegin(); it != mu.rend(); ++it) lam.push_back(KBOLTZ * tref / *it);  // ascending
  return lam;
}

TEST(QuasiHarmonic, GroupsMatchAnIndependentEigenSolution) {
  const std::size_t natom = 7;
  const Frames f = random_frames(natom, 400, 21);
  const std::vector<double> mass{12.0, 14.0, 16.0, 1.008, 12.0, 32.06, 1.008};
  ModeGroups groups;
  // The groups deliberately mix atoms that are not neighbours, so reading coordinates or masses by
  // position instead of by atom number would give wrong values.
  groups.index = {2, 3, 5, 1, 4, 6, 7};
  groups.ptr = {0, 3, 7};  // {2, 3, 5} and {1, 4, 6, 7}
  QuasiHarmonic qh(groups);
  // All frames go in before the first analysis, and both groups are then analysed from the same
  // accumulated data.
  for (std::size_t t = 0; t < f.x.size(); ++t) qh.add_frame(f.x[t], f.y[t], f.z[t]);
  EXPECT_EQ(qh.frames(), 400);
  for (std::int64_t g = 1; g <= 2; ++g) {
    const auto atoms = groups.atoms(g);
    const std::vector<std::int64_t> list(atoms.begin(), atoms.end());
    GroupModes gm = qh.analyse(g, mass, 298.0);
    // With 400 frames for at most 12 coordinates the covariance has full rank, so it must not be
    // flagged as singular.
    EXPECT_FALSE(gm.singular);
    EXPECT_LT(gm.condition, 1e8);
    const std::vector<double> want = reference_values(f, list, mass, 298.0);
    // Checked before the loop, which indexes both vectors with the same k. Both hold ascending
    // values, so equal positions describe the same mode.
    ASSERT_EQ(gm.values.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_NEAR(gm.values[k] / want[k], 1.0, 1e-9) << "group " << g << " value " << k;
    // Means of the group's atoms.
    for (std::size_t k = 0; k < list.size(); ++k) {
      double m = 0.0;
      for (const auto& fx : f.x) m += fx[static_cast<std::size_t>(list[k] - 1)] / 400.0;
      // The entry at 3 * k is the x mean of the k-th listed atom.
      EXPECT_NEAR(gm.mean[3 * k], m, 1e-12);
    }
    // Each eigenvector column is a unit vector with A v = lambda v in the mass-weighted frame.
    const std::size_t n3 = want.size();
    // Sums over the first n3 entries, which are one column of the vectors, and checks its length.
    double norm = 0.0;
    for (std::size_t r = 0; r < n3; ++r) norm += gm.vectors[static_cast<std::int64_t>(r)] * gm.vectors[static_cast<std::int64_t>(r)];
    EXPECT_NEAR(norm, 1.0, 1e-10);
  }
}

TEST(QuasiHarmonic, TooFewFramesMakeTheCovarianceSingular) {
  // Three atoms give nine coordinates, but five frames allow a rank of four at most once the mean
  // is removed, so at least five eigenvalues vanish.
  const Frames f = random_frames(3, 5, 4);
  ModeGroups groups;
  groups.index = {1, 2, 3};
  groups.ptr = {0, 3};
  QuasiHarmonic qh(groups);
  for (std::size_t t = 0; t < f.x.size(); ++t) qh.add_frame(f.x[t], f.y[t], f.z[t]);
  const GroupModes gm = qh.analyse(1, std::vector<double>{12, 12, 12}, 300.0);
  // Rounding can turn those zeros into tiny numbers, so either the flag or a very large condition
  // number is accepted.
  EXPECT_TRUE(gm.singular || gm.condition > 1e12);
  // One frame: every covariance is 0.
  QuasiHarmonic one(groups);
  // With a single frame the mean is the frame itself and all deviations are zero.
  one.add_frame(f.x[0], f.y[0], f.z[0]);
  const GroupModes g1 = one.analyse(1, std::vector<double>{12, 12, 12}, 300.0);
  EXPECT_TRUE(g1.singular);
  // Written as a negation so that a NaN passes along with zero and negative values. Only a
  // positive number, which would look like a genuine mode, is refused.
  EXPECT_TRUE(std::all_of(g1.values.begin(), g1.values.end(), [](double v) { return !(v > 0.0); }));
}

// ---- The statement ----

class ModesStatement : public test::SettingsTest {
 protected:
  // Produces the trajectory the tests read. The seed comes before the three velocity assignments,
  // so their random numbers repeat from run to run, and nsavc=2 writes coordinates every second
  // step.
  void SetUp() override {
    const ScriptRun r = load_protein();
    ASSERT_FALSE(r.aborted) << r.out;
    traj_ = tmp_path(".dat");
    const ScriptRun d = run_statements(
        "set seed=7 end\ndo (vx = maxwell(300)) (all)\ndo (vy = maxwell(300)) (all)\ndo (vz = maxwell(300)) (all)\n"
        "dynamics cartesian nstep=60 nprint=0 timestep=0.0005 nsavc=2 trajectory=" + traj_ + " end\n");
    ASSERT_FALSE(d.aborted) << d.out;
  }
  // gtest calls this after failed tests too, so the temporary trajectory does not stay behind.
  void TearDown() override { std::remove(traj_.c_str()); }
  std::string traj_;
};

TEST_F(ModesStatement, GroupsModeCountsAndUnits) {
  // Each selection picks one atom and therefore three modes, so nmodes=2 asks for fewer than
  // exist.
  const ScriptRun r = run_statements("modes input=" + traj_ +
                                     " group=(resid 101 and name CA) nmodes=2 group=(resid 102 and name CA)"
                                     " fqunit=cm ? end\n");
  ASSERT_FALSE(r.aborted) << r.out;
  EXPECT_TRUE(contains(r.out, "MODES: Frequency Output Units=CM  "));
  EXPECT_TRUE(contains(r.out, "MODES: Reference Temperature=298.00"));
  // Two single-atom groups of 3 coordinates: two summaries.
  std::size_t summaries = 0;
  // The increment moves past the start of the last match. Without it, find would return the same
  // position for ever.
  for (std::size_t p = 0; (p = r.out.find(" MODE SUMMARY ", p)) != std::string::npos; ++p) ++summaries;
  EXPECT_EQ(summaries, 2u) << r.out;
  EXPECT_TRUE(contains(r.out, " MODES: There are     0 negative eigenvalues for group     1"));
}

TEST_F(ModesStatement, OverlapUnknownUnitAndMissingInput) {
  // The second selection lies inside the first, so the CA atom of residue 101 belongs to both
  // groups.
  ScriptRun r = run_statements("modes input=" + traj_ + " group=(resid 101) group=(resid 101 and name CA) end\n");
  EXPECT_TRUE(contains(r.out, " MODES-ERR: selection overlap for atom A    101  GLU  CA  ")) << r.out;
  EXPECT_TRUE(reports().has("MODES: GROUp definition overlap --> change GROUp selections"));
  // Empties the list so that the checks below can only be met by errors from the second statement.
  reports().errors.clear();
  // One statement covers two faults: the unknown unit is reported and AKMA is used instead, and
  // parsing goes on far enough to find that no trajectory was named.
  r = run_statements("modes fqunit=hz ? end\n");
  EXPECT_TRUE(reports().has("parse MODES: unknown FQUNit"));
  EXPECT_TRUE(contains(r.out, "MODES: Frequency Output Units=AKMA"));
  EXPECT_TRUE(reports().has("MODES: PLEASE SPECIFY A TRAJECTORY FILE"));
  EXPECT_TRUE(contains(r.out, " %READC-ERR: NUNIt=0"));
}

}  // namespace
}  // namespace zeb
