// The B, occupancy and f' derivatives by FFT (the B mode of the structure-factor driver) against direct summation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/database/xutil.hpp"

namespace {

using namespace zeb;

// Largest |a - b| over the atoms relative to the largest |b|.
double rel(const HeapArray<double>& a, const std::vector<double>& b) {
  double d = 0, m = 0;
  // The length comes from b, the copied reference, so a may be longer than the atom count; its
  // elements past b.size() are not looked at.
  for (std::size_t i = 0; i < b.size(); ++i) {
    d = std::max(d, std::abs(a[static_cast<std::int64_t>(i)] - b[i]));
    m = std::max(m, std::abs(b[i]));
  }
  // A reference that is zero throughout would divide by zero, so the plain largest difference is
  // returned instead.
  return m > 0 ? d / m : d;
}

TEST(XfftBDerivatives, EqualDirectSummation) {
  test::zeb_fresh_start();
  const std::int64_t n = 12;
  Mtf& m = mtf();
  m.NATOM = 0;
  m.reserve_atoms(n);
  m.NATOM = n;
  atmini(1, n);
  // The seed is fixed, so a failure can be reproduced with the same atoms on a later run.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int64_t i = 1; i <= n; ++i) {
    coord().X(i) = 14.0 * u(rng);
    coord().Y(i) = 15.0 * u(rng);
    coord().Z(i) = 16.0 * u(rng);
    coord().B(i) = 8.0 + 20.0 * u(rng);
    coord().Q(i) = 0.6 + 0.4 * u(rng);
    m.NAME(i) = "C";
    m.SEGID(i) = "A";
    m.RESID(i) = std::to_string(i);
    m.RESNAME(i) = "ATM";
    m.CHEMICAL(i) = "C";
    m.MASS(i) = 12.0;
  }
  // The atoms were written straight into the stores above, so the change flag is raised by hand
  // before the script runs.
  xtarg().ATOMSCHANGED = true;
  // P2(1); half of the atoms anomalous (their f'' by direct summation in both routes).
  const test::ZebRun run = test::zeb_run(
      "xray reset end\n"
      "xray a=14 b=15 c=16 alpha=90 beta=100 gamma=90 symmetry=(x,y,z) symmetry=(-x,y+1/2,-z)\n"
      "  anomalous=true generate 20 2.5 mapresolution=2.5 lookup=false\n"
      "  declare name=fcalc domain=reci type=comp end declare name=dobj domain=reci type=comp end\n"
      "  target=( amplitude(fcalc) ) dtarget=( dobj ) monitor=( )\n"
      "  scatter ( id 1:6 ) 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 0.2156 fp -0.3 fdp 0\n"
      "  scatter ( id 7:12 ) 3.0485 13.2771 2.2868 5.7011 1.5463 0.3239 0.867 32.9089 0.2508 fp 0.2 fdp 1.5\n"
      "  fft elimit=12 gridsize=0.2 end\n"
      "end\n");
  ASSERT_FALSE(run.aborted) << run.out;
  xray_reduce();
  XObjects& ob = xobjects();
  const std::int64_t dobj = fndiobj(ob.NSFOBJ, ob.SFOBJNAME.vec(), "DOBJ");
  ASSERT_GT(dobj, 0);
  // The script declares dobj without assigning it, so its storage may not exist yet and has to be
  // there before the loop writes coefficients.
  if (!ob.SFOBJPTR(dobj).allocated()) xsfal(ob.SFOBJPTR(dobj), ixcryst().REFLCAP, "COMP");
  // Arbitrary but repeatable complex coefficients stand in for a real target derivative;
  // reflection 0 gets (1.25, -0.5). Both routes read the same values, so a difference in the
  // gradients comes from the route.
  for (std::int64_t r = 0; r < ixcryst().NREFL; ++r)
    ob.SFOBJPTR(dobj).comp()[static_cast<std::size_t>(r)] = {std::cos(0.7 * r) + 0.25, std::sin(1.3 * r) - 0.5};
  XTarg& t = xtarg();
  // Runs the derivative calculation by the chosen route and returns copies of the first n elements
  // of the four gradient arrays. Copies are needed because both routes write into the same arrays.
  auto grads = [&](bool fft) {
    lxcryst().FFTMETHOD = fft;
    double e = 0;
    bool ok = false;
    test::capture_stdout([&] { ok = xcalcs(false, true, e); });
    EXPECT_TRUE(ok);
    std::vector<std::vector<double>> g;
    // The order here must match names and the pointer array in the loop below, since the three are
    // paired by index alone.
    for (HeapArray<double>* a : {&t.XRAYGRADB, &t.XRAYGRADQ, &t.XRAYGRADFP, &t.XRAYGRADFDP})
      g.emplace_back(a->span().begin(), a->span().begin() + n);
    return g;
  };
  // Direct summation has to run first. Its results survive as copies in dir, while the comparison
  // below reads the live arrays, which by then hold the FFT results. With the calls swapped,
  // direct summation would be compared with itself.
  const auto dir = grads(false);
  const auto fft = grads(true);
  const char* names[] = {"B", "Q", "f'", "f''"};
  for (std::size_t k = 0; k < dir.size(); ++k) {
    HeapArray<double>* a[] = {&t.XRAYGRADB, &t.XRAYGRADQ, &t.XRAYGRADFP, &t.XRAYGRADFDP};
    EXPECT_LT(rel(*a[k], dir[k]), 2e-4) << names[k];
    double largest = 0;
    // The relative test passes trivially when both routes give zeros, so the reference must also
    // reach a minimum size.
    for (double v : dir[k]) largest = std::max(largest, std::abs(v));
    EXPECT_GT(largest, 1e-3) << names[k] << ": a derivative that vanishes tests nothing";
  }
}

}  // namespace
