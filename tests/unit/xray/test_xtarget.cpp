// The crystallographic targets: value/derivative pairs against central differences, correlations and residuals against numpy, the phase grid and its edge cases, target evaluation in blocks and sets.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <algorithm>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/xray/expr_fixture.hpp"
#include "xray/scaling/xfalgebra.hpp"
#include "xray/targets/xmaxl.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/targets/xprobab.hpp"
#include "xray/scaling/xsigmaa.hpp"
#include "xray/scaling/xstats.hpp"
#include "xray/targets/xtarget.hpp"
#include "xray/targets/xtselset.hpp"

namespace {

using namespace zeb;
using namespace zeb::test;
using Cx = std::complex<double>;

template <class F>
std::string capture_stdout(F&& body) {
  // Runs the body with an empty input and returns the text printed meanwhile. Results other than
  // that text leave the body through variables it captures by reference, as k does in the
  // all-zero-weights case.
  return with_input("", std::forward<F>(body));
}

// ---- One block of reflections for the kernels ----

struct Block {
  // The vectors run in parallel: element i of each describes the same reflection. Operand 1 holds
  // an amplitude in its real part with a zero imaginary part, because the kernels take complex
  // operands even where the quantity is real.
  std::vector<Cx> a, f, w;  // operand 1 (real), the structure factors, weights
  std::vector<std::int64_t> mult, bin, list;
  std::vector<double> eps, wt;
  std::int64_t nbins = 3;
  explicit Block(std::size_t n, unsigned seed = 7) {
    std::uint64_t s = seed;
    const auto rnd = [&] {
      // A linear congruential step in 64-bit unsigned arithmetic, where the wrap on overflow is
      // part of the generator. The top 53 bits divided by 2^53 give a double in [0, 1), so the
      // same seed repeats the same sequence of draws.
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    for (std::size_t i = 0; i < n; ++i) {
      // Amplitudes lie in [5, 45) and |F| is 0.6 to 1.4 times the amplitude, so F stays away from
      // 0, where the derivatives of functions of |F| have no direction. Tests that need a zero F
      // put it in by hand.
      const double amp = 5.0 + 40.0 * rnd();
      a.push_back({amp, 0.0});
      f.push_back(std::polar(amp * (0.6 + 0.8 * rnd()), 6.283 * rnd()));
      w.push_back({0.5 + rnd(), 0.0});
      // The factor 3.99 keeps the truncated draw in 0..3, so multiplicities are 1..4 and a
      // division by them is defined.
      mult.push_back(1 + static_cast<std::int64_t>(3.99 * rnd()));
      // Bins are numbered from 1 and cycle 1, 2, 3 with i; bin 0 marks a reflection outside every
      // bin. Element 2 is the one that would open bin 3, so that bin stays empty in a block of
      // five and gets its first member at element 5.
      bin.push_back(i == 2 ? 0 : 1 + static_cast<std::int64_t>(i % 3));
      eps.push_back(1.0 + static_cast<double>(i % 2));
      wt.push_back(i % 3 == 0 ? 1.0 : 2.0);
      // Lists hold reflection numbers counted from 1, while the vectors are indexed from 0;
      // element i belongs to reflection i + 1.
      list.push_back(static_cast<std::int64_t>(i) + 1);
    }
  }
};

// The summed value of a whole-set or per-element function of F, and its derivative column.
using Value = std::function<double(const std::vector<Cx>& f)>;
using Deriv = std::function<std::vector<Cx>(const std::vector<Cx>& f)>;

// Central differences of the summed value, step 1e-6 max(1, |F|), against the derivative.
void check_derivative(const std::string& name, const std::vector<Cx>& f0, const Value& value, const Deriv& deriv) {
  SCOPED_TRACE(name);
  // The derivative is taken once, at the undisplaced F. Its convention is that the real part holds
  // the slope with respect to Re F and the imaginary part the slope with respect to Im F, so each
  // element yields two independent comparisons.
  const std::vector<Cx> g = deriv(f0);
  for (std::size_t i = 0; i < f0.size(); ++i)
    for (int part = 0; part < 2; ++part) {
      // The step grows with |F| to keep the rounding error of the difference in proportion: |F| =
      // 20 gives 2e-5, and below |F| = 1 it stays at 1e-6 so that a zero F still gets a usable
      // step.
      const double h = 1e-6 * std::max(1.0, std::abs(f0[i]));
      std::vector<Cx> fp = f0, fm = f0;
      const Cx d = part == 0 ? Cx{h, 0.0} : Cx{0.0, h};
      // One element is displaced at a time, but the value is summed over the whole set. For
      // functions with a common scale or correlation the difference therefore includes the effect
      // of this F on the terms of the other reflections, which the derivative column must contain
      // too.
      fp[i] += d;
      fm[i] -= d;
      const double fd = (value(fp) - value(fm)) / (2.0 * h);
      const double an = part == 0 ? g[i].real() : g[i].imag();
      // The tolerance is relative, 1e-6 of the slope, with a floor of 1e-9 for slopes near 0. A
      // NaN from either side fails, since the comparison with it is false.
      EXPECT_TRUE(std::abs(fd - an) <= std::max(1e-9, 1e-6 * std::abs(fd)))
          << "element " << i << (part == 0 ? " Re" : " Im") << ": differences " << fd << ", derivative " << an;
    }
}

// Adds the real and the imaginary part of each element, despite the name: (1, 1) contributes 2. An
// unexpected imaginary part in a value column thus changes the sum instead of passing unseen.
double sum_re(const std::vector<Cx>& v) {
  double s = 0.0;
  for (const Cx& z : v) s += z.real() + z.imag();
  return s;
}

// The MLHL data of the table's reflections, phic the phase of F in degrees.
MlhlIn mlhl_in(const Block& b, std::size_t i, Cx f, HLCoef hl, std::int64_t type) {
  // atan2 answers in -180..180, and the shift brings negative angles into 0..360: -90 becomes 270.
  // The phase is passed beside F, not derived from it by the kernel, so a caller that changes F
  // must come through here again or set phic itself.
  double ph = std::atan2(f.imag(), f.real()) * 180.0 / 3.1415926535898;
  if (ph < 0) ph += 360.0;
  // The order is Fobs, its sigma, phase, Fcalc, the coefficients, D, SDELTA, type and
  // multiplicity. Sigma grows by 0.1 per element so that V differs between reflections.
  return {b.a[i].real(), 2.0 + 0.1 * static_cast<double>(i), ph, f, hl, 0.9, 0.35, type, b.mult[i]};
}

TEST(TargetDerivatives, AgreeWithCentralDifferencesOfTheSummedValue) {
  const Block b(9);
  const std::size_t n = b.f.size();
  std::vector<Cx> out(n);
  // Residuals: the computed scale; VECTOR with its scale term; RESI with a fixed K as well.
  for (bool vector : {false, true})
    for (double k : {0.0, 1.3}) {
      // For VECTOR the imaginary part of Fobs is 0.3 times its real part, so operand 1 has a phase
      // and the complex difference is exercised; for RESI it stays real.
      std::vector<Cx> fo = b.a;
      if (vector)
        for (Cx& z : fo) z = {z.real(), 0.3 * z.real()};
      check_derivative(std::string(vector ? "VECTOR" : "RESI") + (k > 0 ? "[K]" : ""), b.f,
                       [&](const std::vector<Cx>& f) {
                         std::vector<Cx> o(n);
                         // The residual is read from the returned result and not summed from the
                         // column. With k = 0 the scale is recomputed for each displaced F, so the
                         // difference includes the change of the scale; with k = 1.3 the scale is
                         // held.
                         return xdoresi2(vector, false, fo, f, b.w, k, o).r;
                       },
                       [&](const std::vector<Cx>& f) {
                         std::vector<Cx> o(n);
                         xdoresi2(vector, true, fo, f, b.w, k, o);
                         return o;
                       });
    }
  // Correlations, with and without multiplicity weights.
  for (bool squared : {true, false})
    for (bool mult : {false, true})
      check_derivative(std::string(squared ? "F2F2" : "F1F1") + (mult ? "[MULT]" : ""), b.f,
                       [&](const std::vector<Cx>& f) {
                         std::vector<Cx> o(n);
                         xdof2f22(squared, false, b.a, f, b.list, b.mult, mult, o);
                         return sum_re(o);
                       },
                       [&](const std::vector<Cx>& f) {
                         std::vector<Cx> o(n);
                         xdof2f22(squared, true, b.a, f, b.list, b.mult, mult, o);
                         return o;
                       });
  // Normalised correlations, element 2 outside every bin.
  for (bool squared : {true, false})
    check_derivative(squared ? "E2E2" : "E1E1", b.f,
                     [&](const std::vector<Cx>& f) {
                       std::vector<Cx> o(n);
                       xdoe2e22(squared, false, b.a, f, b.bin, b.nbins, b.eps, b.wt, o);
                       return sum_re(o);
                     },
                     [&](const std::vector<Cx>& f) {
                       std::vector<Cx> o(n);
                       xdoe2e22(squared, true, b.a, f, b.bin, b.nbins, b.eps, b.wt, o);
                       return o;
                     });
  // MLHL, per reflection: no phase information, unimodal, integral (acentric).
  const PhaseGrid grid(0.0);
  // The three sets select different branches: with C and D both 0 a closed form is used, and a
  // nonzero C or D brings in the sum over the phase grid. A new branch in the kernel needs a set
  // of its own here.
  const HLCoef cases[] = {{0, 0, 0, 0}, {1.5, -0.7, 0, 0}, {1.5, -0.7, 0.4, 0.9}};
  for (const HLCoef& hl : cases)
    for (bool herm : {true, false})
      check_derivative("MLHL", b.f,
                       [&](const std::vector<Cx>& f) {
                         double s = 0.0;
                         // mlhl_in runs again for each displaced F, so phic follows the
                         // displacement. With a phase kept from the undisplaced F the difference
                         // would miss the part of the slope that comes from the turn of F.
                         for (std::size_t i = 0; i < n; ++i) s += xdomlhl2(mlhl_in(b, i, f[i], hl, 1), 4, herm, grid);
                         return s;
                       },
                       [&](const std::vector<Cx>& f) {
                         std::vector<Cx> o(n);
                         for (std::size_t i = 0; i < n; ++i) o[i] = xdodmlhl2(mlhl_in(b, i, f[i], hl, 1), 4, herm, grid);
                         return o;
                       });
  // GET_ML and GET_DML on the full grid and for centric reflections; GET_DSML against Fobs.
  for (bool centric : {false, true}) {
    const HLCoef hl{0.8, -1.1, 0.3, 0.2};
    // The normalisation depends on the coefficients, the centric flag, the restricted phase and
    // the grid, not on F or Fobs. It stays constant under the displacements and adds no term to
    // the derivative.
    const auto norm = [&](std::size_t) { return get_norm(hl, centric, 0.7, grid); };
    const auto ml = [&](MlKind kind, std::size_t i, Cx f, double fobs) {
      return get_ml(kind, 3.0, f, fobs, b.w[i].real(), norm(i), hl, centric, 0.7, grid);
    };
    check_derivative(centric ? "GET_ML centric" : "GET_ML", b.f,
                     [&](const std::vector<Cx>& f) {
                       double s = 0.0;
                       for (std::size_t i = 0; i < n; ++i) s += ml(MlKind::Value, i, f[i], b.a[i].real()).real();
                       return s;
                     },
                     [&](const std::vector<Cx>& f) {
                       std::vector<Cx> o(n);
                       for (std::size_t i = 0; i < n; ++i) o[i] = ml(MlKind::DerivF, i, f[i], b.a[i].real());
                       return o;
                     });
    for (std::size_t i = 0; i < n; ++i) {
      const double fo = b.a[i].real(), h = 1e-6 * fo;
      // DerivFobs is minus the slope of the value with respect to Fobs, hence the sign. For |Z| =
      // 4, Fobs = 1 and w = 2 the value is 2 (4 - Fobs)^2, its slope is -12 and the function gives
      // +12.
      const double fd = -(ml(MlKind::Value, i, b.f[i], fo + h) - ml(MlKind::Value, i, b.f[i], fo - h)).real() / (2 * h);
      EXPECT_NEAR(ml(MlKind::DerivFobs, i, b.f[i], fo).real(), fd, std::max(1e-9, 1e-6 * std::abs(fd)));
    }
  }
}

// MLHL from its definition: minus the log of the phase integral (sum over the
// two allowed phases, centric) of exp(-|Fobs e^(i phi) - D Fcalc|^2 / V + HL(phi)).
TEST(TargetValues, MlhlIsTheNegativeLogLikelihood) {
  const Block b(8, 3);
  const PhaseGrid g(0.0);
  for (std::size_t i = 0; i < b.f.size(); ++i) {
    // D is nonzero for each reflection, so the integral case is taken even where i % 3 makes C
    // zero. A varies from 0.7 down to -0.7, so both signs of the phase preference occur.
    const HLCoef hl{0.7 - 0.2 * static_cast<double>(i), 0.4, 0.3 * static_cast<double>(i % 3), -0.25};
    MlhlIn in = mlhl_in(b, i, b.f[i], hl, 1);
    in.mult = 1;
    // The factor 2 is epsilon, 2 NSYMOP / multiplicity for acentric Hermitian data with one
    // operator and multiplicity 1. For i = 0, V = 2^2 + 2 * 0.35^2 = 4.245.
    const double v = in.sigf * in.sigf + in.sdelta * in.sdelta * 2.0;  // HERMitian, acentric, NSYMOP 1
    const double pi = 3.1415926535898, alpha = in.phic * pi / 180;
    const Cx dfc = in.d * std::polar(std::abs(in.fcalc), alpha);
    double sum = 0.0;
    for (int k = 0; k < 360; ++k) {
      const double phi = pi * k / 180.0;
      sum += std::exp(-std::norm(in.fobs * std::polar(1.0, phi) - dfc) / v + hl.a * std::cos(phi) +
                      hl.b * std::sin(phi) + hl.c * std::cos(2 * phi) + hl.d * std::sin(2 * phi));
    }
    const double integral = -std::log(sum);
    // integral case as it stands; the unimodal closed form carries no ln 360
    EXPECT_NEAR(xdomlhl2(in, 1, true, g), integral, 1e-10 * std::abs(integral));
    // Clearing both C and D moves the same reflection to the closed form. Its result is the
    // integral plus ln 360, which amounts to the logarithm of the mean over the 360 phases in
    // place of their sum.
    MlhlIn uni = in;
    uni.hl.c = uni.hl.d = 0;
    double su = 0.0;
    for (int k = 0; k < 360; ++k) {
      const double phi = pi * k / 180.0;
      su += std::exp(-std::norm(in.fobs * std::polar(1.0, phi) - dfc) / v + hl.a * std::cos(phi) + hl.b * std::sin(phi));
    }
    EXPECT_NEAR(xdomlhl2(uni, 1, true, g), -std::log(su) + std::log(360.0), 1e-10);
    // centric, phic a multiple of 90: the two allowed phases, half weight each
    MlhlIn cen = in;
    cen.type = -1;
    cen.phic = 90.0 * static_cast<double>(i % 4);
    // For the centric reflection epsilon is 1, not 2, and the exponent is divided by 2 V: for i =
    // 0, V = 4 + 0.1225 = 4.1225. The centric formula works from |Fcalc| and phic, so replacing
    // phic alone turns the calculated structure factor.
    const double ac = cen.phic * pi / 180, vc = in.sigf * in.sigf + in.sdelta * in.sdelta;
    const Cx dc = in.d * std::polar(std::abs(in.fcalc), ac);
    // The preference for the second allowed phase is -w, because cosine and sine both change sign
    // after half a turn. C and D take no part here: they would add the same constant to both
    // phases, and the centric case leaves them out.
    const double w = hl.a * std::cos(ac) + hl.b * std::sin(ac);
    const double pc = 0.5 * (std::exp(-std::norm(in.fobs * std::polar(1.0, ac) - dc) / (2 * vc) + w) +
                             std::exp(-std::norm(in.fobs * std::polar(1.0, ac + pi) - dc) / (2 * vc) - w));
    EXPECT_NEAR(xdomlhl2(cen, 1, true, g), -std::log(pc), 1e-10 * std::max(1.0, std::abs(std::log(pc))));
  }
}

TEST(TargetDerivatives, CentricMlhlAlongTheAllowedLine) {
  const Block b(6);
  const PhaseGrid grid(0.0);
  for (double ph : {0.0, 90.0, 180.0, 270.0})
    for (std::size_t i = 0; i < b.f.size(); ++i) {
      const double amp = std::abs(b.f[i]);
      const Cx dir = std::polar(1.0, ph * 3.1415926535898 / 180.0);
      // A centric F may move on the line through 0 at its allowed phase, so the amplitude r is
      // varied and phic is pinned. Taking phic from atan2 instead would bring in rounding, and the
      // centric formula is chosen by phic being a multiple of 90.
      const auto in = [&](double r) {
        MlhlIn x = mlhl_in(b, i, r * dir, {0.9, 0.4, 0, 0}, -1);
        x.phic = ph;
        return x;
      };
      const double h = 1e-6 * amp;
      const double fd = (xdomlhl2(in(amp + h), 4, true, grid) - xdomlhl2(in(amp - h), 4, true, grid)) / (2 * h);
      const Cx g = xdodmlhl2(in(amp), 4, true, grid);
      // The derivative is a vector in the complex plane; its projection on the unit vector along
      // the line is the slope with respect to the amplitude. The component across the line is not
      // tested.
      const double along = g.real() * dir.real() + g.imag() * dir.imag();
      EXPECT_NEAR(along, fd, std::max(1e-9, 1e-6 * std::abs(fd))) << ph << " " << i;
    }
}

// Friedel pairs in a group of two operators: reflection r's mate through
// operator 2 (translation (0, 12, 0)) is reflection q, REFLTYPE = 2 q + 2.
struct Pairs {
  std::vector<std::int64_t> h{3, -3, 1, -1, 2, -2, 4}, k{5, -5, 2, -2, 1, -1, 0}, l{1, -1, 0, 0, 3, -3, 1};
  // Pairs are neighbours with all three indices negated: reflection 1 has type 6 and names 2,
  // reflection 2 has type 4 and names 1. The last reflection has type 1 and stands alone.
  std::vector<std::int64_t> type{2 * 2 + 2, 2 * 1 + 2, 2 * 4 + 2, 2 * 3 + 2, 2 * 6 + 2, 2 * 5 + 2, 1};
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(XRMSYM * 12, 0);
  // The operator number varies fastest in this array, with stride XRMSYM; 9 is the start of the
  // translation column and 1 selects its second component. In units of 1/24 of the cell, 12 is a
  // shift by one half.
  Pairs() { symmop[static_cast<std::size_t>(1 + XRMSYM * (1 + 9))] = 12; }
  AmlData data() const { return {h, k, l, type, 2, symmop}; }
};

TEST(TargetDerivatives, AnomalousPairsAgreeWithCentralDifferences) {
  const Pairs p;
  const Block b(7, 11);
  const PhaseGrid grid(5.0);
  std::vector<double> m(7), fobs(7), w(7), nrm(7), ha(7), hb(7), hc(7), hd(7);
  for (std::size_t i = 0; i < 7; ++i) {
    m[i] = 2.0 + static_cast<double>(i);
    fobs[i] = b.a[i].real();
    w[i] = b.w[i].real();
    ha[i] = 0.5 - 0.1 * static_cast<double>(i), hb[i] = 0.3, hc[i] = 0.1 * static_cast<double>(i), hd[i] = -0.2;
    // The normalisation is taken on the same 5 degree grid that the targets use below. On another
    // grid the phase weights would no longer add up to 1.
    nrm[i] = get_norm({ha[i], hb[i], hc[i], hd[i]}, false, 0.0, grid);
  }
  // Both mates in the block, and a block without reflection 6 (the mate of 5 in the other set).
  for (const std::vector<std::int64_t>& list : {std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7},
                                                std::vector<std::int64_t>{1, 2, 3, 4, 5, 7}}) {
    // Gathers a column into block order. In the shorter list place 5 holds reflection 7, so a
    // block place and a reflection number must not be exchanged.
    const auto pick = [&](const std::vector<double>& v) {
      std::vector<double> o;
      for (std::int64_t r : list) o.push_back(v[static_cast<std::size_t>(r - 1)]);
      return o;
    };
    const auto cm = pick(m), cfo = pick(fobs), cw = pick(w), cn = pick(nrm), ca = pick(ha), cb = pick(hb),
               cc = pick(hc), cd = pick(hd);
    std::vector<Cx> f0;
    for (std::int64_t r : list) f0.push_back(b.f[static_cast<std::size_t>(r - 1)]);
    // Work space with one place per reflection of the whole set, not per block member: it has 7
    // places for the block of six as well, since a mate is looked up by its reflection number.
    std::vector<std::int64_t> position(7);
    const auto run = [&](MlKind kind, const std::vector<Cx>& f) {
      std::vector<Cx> o(f.size());
      xdogetaml2(kind, o, {cm, f, cfo, cw, cn, ca, cb, cc, cd}, list, p.data(), grid, position);
      return o;
    };
    check_derivative("GET_AML block of " + std::to_string(list.size()), f0,
                     [&](const std::vector<Cx>& f) { return sum_re(run(MlKind::Value, f)); },
                     [&](const std::vector<Cx>& f) { return run(MlKind::DerivF, f); });
    const std::vector<Cx> v = run(MlKind::Value, f0);
    EXPECT_EQ(v.back(), Cx{});  // REFLTYPE 1: no mate
    // Place 4 is reflection 5, whose mate 6 was left out of the list. A pair that is half outside
    // the block counts as no pair and gives 0, so the way a set is split decides which pairs
    // contribute.
    if (list.size() == 6) { EXPECT_EQ(v[4], Cx{}); }  // its mate is not in the block
  }
}

// ---- Correlations and residuals against numpy (tests/data/xray/gen_targets_numpy.py) ----

TEST(CorrelationTargets, AgreeWithNumpy) {
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/xray/targets_numpy.txt");
  ASSERT_TRUE(in.good()) << "targets_numpy.txt missing";
  std::string tag;
  int blocks = 0;
  std::size_t n = 0;
  std::int64_t nbins = 0;
  // A record is a header with its tag, the number of reflections and of bins, then one row per
  // reflection, then a row of 11 expected numbers. A failed read of the next header ends the loop,
  // and the count of blocks at the end catches a short file.
  while (in >> tag >> n >> nbins) {
    ASSERT_EQ(tag, "B");
    std::vector<Cx> a(n), f(n), w(n);
    std::vector<std::int64_t> mult(n), bin(n), list(n);
    std::vector<double> eps(n), wt(n);
    for (std::size_t i = 0; i < n; ++i) {
      double ar = 0, br = 0, bi = 0;
      in >> tag >> ar >> br >> bi >> mult[i] >> bin[i] >> eps[i] >> wt[i];
      a[i] = {ar, 0.0}, f[i] = {br, bi}, w[i] = {wt[i], 0.0}, list[i] = static_cast<std::int64_t>(i) + 1;
    }
    // Expected numbers in order: 0 to 3 the correlations, without and then with multiplicity
    // weights and squared before plain; 4 and 5 the normalised ones; 6 and 7 scale and residual; 8
    // the residual at K = 2; 9 and 10 scale and residual of VECTOR. The loops below must keep this
    // order.
    std::vector<double> want(11);
    in >> tag;
    for (double& x : want) in >> x;
    SCOPED_TRACE("block of " + std::to_string(n));
    std::vector<Cx> o(n);
    const auto total = [&] { return std::accumulate(o.begin(), o.end(), Cx{}).real(); };
    const auto near = [](double got, double expected) { EXPECT_NEAR(got, expected, 1e-12 * std::max(1.0, std::abs(expected))); };
    int col = 0;
    for (bool mult_on : {false, true})
      for (bool squared : {true, false}) {
        xdof2f22(squared, false, a, f, list, mult, mult_on, o);
        near(total(), want[static_cast<std::size_t>(col++)]);
      }
    for (bool squared : {true, false}) {
      xdoe2e22(squared, false, a, f, bin, nbins, eps, wt, o);
      near(total(), want[static_cast<std::size_t>(col++)]);
      EXPECT_EQ(o[0], Cx{});  // outside every bin
    }
    ResidualResult r = xdoresi2(false, false, a, f, w, 0.0, o);
    near(r.k, want[6]);
    near(r.r, want[7]);
    // The column of values must sum to the residual that is also returned, so a caller that adds
    // up the elements gets the same target.
    near(total(), want[7]);
    near(xdoresi2(false, false, a, f, w, 2.0, o).r, want[8]);
    std::vector<Cx> f1(n);
    for (std::size_t i = 0; i < n; ++i) f1[i] = {a[i].real(), 0.3 * a[i].real()};
    r = xdoresi2(true, false, f1, f, w, 0.0, o);
    near(r.k, want[9]);
    near(r.r, want[10]);
    ++blocks;
  }
  EXPECT_EQ(blocks, 3);
}

TEST(CorrelationTargets, DegenerateOperandsAndTheirMessages) {
  const Block b(5);
  // The output starts at (9, 9), so a 0 found afterwards was written by the kernel and is not left
  // over from the initialisation.
  std::vector<Cx> zero(5), o(5, Cx{9, 9});
  // a zero: the first message and 0 everywhere; b zero: the second.
  std::string out = capture_stdout([&] { xdof2f22(true, false, zero, b.f, b.list, b.mult, false, o); });
  EXPECT_NE(out.find(" %XDOF2F2-error: sum over first argument is zero"), std::string::npos) << out;
  EXPECT_EQ(o[3], Cx{});
  out = capture_stdout([&] { xdoe2e22(false, true, b.a, zero, b.bin, 3, b.eps, b.wt, o); });
  EXPECT_NE(out.find(" %XDODE1E1-error: sum over second argument is zero"), std::string::npos) << out;
  EXPECT_EQ(o[1], Cx{});
  // b = a: perfect correlation, value 0 to rounding; a bin scale on b changes nothing.
  std::vector<Cx> bb = b.a;
  // With identical operands the correlation is 1 and the target 1 - 1 = 0. Bin 3 has no reflection
  // in this block of five, so the normalisation also has to get past an empty bin.
  xdoe2e22(true, false, b.a, bb, b.bin, 3, b.eps, b.wt, o);
  EXPECT_NEAR(std::accumulate(o.begin(), o.end(), Cx{}).real(), 0.0, 1e-13);
  std::vector<Cx> v1(5), v2(5);
  xdoe2e22(true, false, b.a, b.f, b.bin, 3, b.eps, b.wt, v1);
  // Elements 0 and 3 are in bin 1 and are tripled. Normalising divides each bin by its own mean,
  // so the factor cancels and both columns of values agree.
  for (std::size_t i = 0; i < 5; ++i)
    if (b.bin[i] == 1) bb[i] = 3.0 * b.f[i];
    else bb[i] = b.f[i];
  xdoe2e22(true, false, b.a, bb, b.bin, 3, b.eps, b.wt, v2);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(v1[i].real(), v2[i].real(), 1e-14);
  // One reflection: no correlation, 0 without a message.
  std::vector<Cx> one(1);
  out = capture_stdout([&] {
    xdof2f22(false, true, std::span(b.a).first(1), std::span(b.f).first(1), b.list, b.mult, false, one);
  });
  EXPECT_EQ(one[0], Cx{});
  EXPECT_EQ(out, "");
}

using ResidualTargets = test::SettingsTest;

TEST_F(ResidualTargets, ScaleAndEdgeCases) {
  const Block b(6);
  std::vector<Cx> fo(6), o(6);
  for (std::size_t i = 0; i < 6; ++i) fo[i] = {2.0 * std::abs(b.f[i]), 0.0};
  EXPECT_NEAR(xdoresi2(false, false, fo, b.f, b.w, 0.0, o).k, 2.0, 1e-14);
  EXPECT_NEAR(xdoresi2(false, false, fo, b.f, b.w, 0.0, o).r, 0.0, 1e-28);
  EXPECT_NEAR(xdoresi2(false, false, fo, b.f, b.w, 2.0, o).r, 0.0, 1e-28);
  // Fobs is twice |F|, so K = 1 leaves half of each amplitude unexplained: (2 - 1)^2 / 2^2 = 0.25
  // for each term, and the weights cancel in the ratio.
  EXPECT_NEAR(xdoresi2(false, false, fo, b.f, b.w, 1.0, o).r, 0.25, 1e-14);
  // An Fc of 0 contributes to R and gets a zero derivative.
  std::vector<Cx> fc = b.f;
  // The derivative points along Fc / |Fc|, which is undefined at 0; the kernel must give 0 there
  // and not a NaN.
  fc[3] = {};
  xdoresi2(false, true, fo, fc, b.w, 0.0, o);
  EXPECT_EQ(o[3], Cx{});
  // All weights 0: the scale error, fatal through wrndie (here under ABORT=OFF).
  expression_session();
  std::vector<Cx> w0(6);
  double k = 0.0;
  const std::string out = capture_stdout([&] { k = xdoresi2(true, true, fo, b.f, w0, 0.0, o).k; });
  // With the fatal error turned off the call returns, and the scale falls back to 1.
  EXPECT_EQ(k, 1.0);
  EXPECT_NE(out.find(" %XDODVECT-error: sum over denominator is zero"), std::string::npos) << out;
  EXPECT_NE(out.find("could not calculate scale factor XRFFK"), std::string::npos) << out;
}

// ---- Phase grid, GET_FOM and GET_NORM ----

TEST(PhaseGrid, StepRuleAndGridLength) {
  struct Case {
    double option;
    double step;
    std::int64_t n;
  };
  for (const Case& c : {Case{0.0, 1.0, 360}, Case{-5.0, 1.0, 360}, Case{2.5, 2.5, 144}, Case{7.0, 7.0, 51},
                        Case{400.0, 400.0, 1}, Case{700.0, 700.0, 1}, Case{800.0, 800.0, 0}}) {
    const PhaseGrid g(c.option);
    EXPECT_EQ(g.step, c.step);
    // The lengths follow 360 / step rounded to the nearest integer: 51.4 gives 51, 0.51 gives 1
    // and 0.45 gives 0. An option of 0 or below means the one-degree step. With step 7 the grid
    // ends at 350 and does not close the circle evenly.
    EXPECT_EQ(g.n, c.n) << c.option;
  }
  const PhaseGrid g7(7.0);
  EXPECT_NEAR(std::atan2(g7.sin1[50], g7.cos1[50]) * 180.0 / 3.1415926535898, -10.0, 1e-10);  // 350 degrees
  const HLCoef hl{1.2, -0.4, 0.7, 0.2};
  // PHIStep=400: the single phase 0; 800: the empty grid.
  const PhaseGrid g400(400.0), g800(800.0);
  EXPECT_NEAR(get_fom(hl, false, 0, g400).real(), 1.0, 4e-15);
  // At phase 0 the exponent is A + C = 1.9 and the sum has one term, so N = -ln 400 - 1.9. The
  // step enters as the width of the interval.
  EXPECT_NEAR(get_norm(hl, false, 0, g400), -std::log(400.0) - (hl.a + hl.c), 1e-14);
  EXPECT_EQ(get_fom(hl, false, 0, g800), Cx{});
  // The empty grid sums to 0 and minus its logarithm is +infinity. The figure of merit and the
  // targets have to return 0 here and must not carry the infinity on.
  EXPECT_EQ(get_norm(hl, false, 0, g800), HUGE_VAL);
  EXPECT_EQ(get_ml(MlKind::Value, 1, {2, 0}, 3, 1, 0, hl, false, 0, g800), Cx{});
  // A step above 720: MLHL's integral case is infinite, its derivative 2 D^2 F / V.
  const Block b(1);
  MlhlIn in = mlhl_in(b, 0, b.f[0], hl, 1);
  EXPECT_EQ(xdomlhl2(in, 1, false, g800), HUGE_VAL);
  const double v = in.sigf * in.sigf + in.sdelta * in.sdelta * static_cast<double>(1 / in.mult);
  const Cx gf = 2.0 * in.d * in.d / v * in.fcalc;  // 2 D^2 F / V along Fcalc, no phase term
  EXPECT_LE(std::abs(xdodmlhl2(in, 1, false, g800) - gf), 1e-12 * std::abs(gf));
}

TEST(PhaseGrid, FomAndNormAgainstScipyAndNormalised) {
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/xray/bessel_scipy.txt");
  ASSERT_TRUE(in.good());
  const PhaseGrid g(0.0);
  std::string tag;
  double x = 0, i0e = 0, i1e = 0, lni0 = 0, lncosh = 0;
  int n = 0;
  while (in >> tag >> x >> i0e >> i1e >> lni0 >> lncosh) {
    // Beyond x = 50 the peak is too narrow for one-degree sampling at the tolerance used, and
    // below 0 the coefficients would point the other way round.
    if (x < 0 || x > 50) continue;  // the one-degree grid resolves the distribution up to here
    const double theta = 0.3 + 0.1 * n;
    const HLCoef c{x * std::cos(theta), x * std::sin(theta), 0, 0};
    const Cx want = (x == 0 ? 0.0 : i1e / i0e) * Cx{std::cos(theta), std::sin(theta)};
    EXPECT_LE(std::abs(get_fom(c, false, 0, g) - want), 1e-12) << x;
    // The table holds I0 scaled by exp(-x), so ln I0(x) is ln(i0e) + x; in this form large x does
    // not overflow. The count after the loop makes sure that enough rows passed the range check.
    EXPECT_NEAR(get_norm(c, false, 0, g), -std::log(360.0) - std::log(i0e) - x, 1e-10) << x;
    ++n;
  }
  EXPECT_GT(n, 30);
  // Normalised on its grid for any coefficients, large ones included.
  for (const HLCoef& c : {HLCoef{0.3, -2, 1.5, 0.7}, HLCoef{40, 13, -8, 22}, HLCoef{100000, 0, 0, 0}})
    for (double step : {1.0, 7.0, 2.5}) {
      const PhaseGrid gs(step);
      // The normalisation is added to the exponent before exp is taken. With A = 100000 exp(A)
      // alone would overflow, while N is near -100000 and the sum of both stays moderate.
      const double nrm = get_norm(c, false, 0, gs);
      double s = 0.0;
      for (std::int64_t k = 0; k < gs.n; ++k)
        s += std::exp(nrm + c.a * gs.cos1[static_cast<std::size_t>(k)] + c.b * gs.sin1[static_cast<std::size_t>(k)] +
                      c.c * gs.cos2[static_cast<std::size_t>(k)] + c.d * gs.sin2[static_cast<std::size_t>(k)]);
      // the exponent N + E carries the rounding of |N|
      EXPECT_NEAR(gs.step * s, 1.0, 1e-13 * std::max(1.0, std::abs(nrm))) << c.a << " " << step;
      EXPECT_TRUE(std::isfinite(std::abs(get_fom(c, false, 0, gs))));
      // centric: the two allowed phases
      const double w = c.a * std::cos(0.4) + c.b * std::sin(0.4), nc = get_norm(c, true, 0.4, gs);
      // The centric distribution has two points and no step width, so N = -ln(exp(w) + exp(-w))
      // whatever the grid.
      EXPECT_NEAR(std::exp(nc + w) + std::exp(nc - w), 1.0, 1e-13);
    }
  // All coefficients 0: FOM 0, N = -ln 360 (full grid) or -ln 2 (centric).
  EXPECT_LE(std::abs(get_fom({}, false, 0, g)), 1e-14);
  EXPECT_NEAR(get_norm({}, false, 0, g), -std::log(360.0), 1e-14);
  EXPECT_NEAR(get_norm({}, true, 1.0, g), -std::log(2.0), 1e-15);
  // Centric FOM on the line of the restricted phase, tanh W long; C and D do not count.
  const Cx fc = get_fom({0.8, 0.5, 9, 9}, true, 2.0, g);
  // W = 0.8 cos 2 + 0.5 sin 2 = -0.333 + 0.455 = 0.122 is positive, so the result points along the
  // restricted phase itself. A negative W would turn it by half a turn.
  EXPECT_NEAR(std::abs(fc), std::tanh(0.8 * std::cos(2.0) + 0.5 * std::sin(2.0)), 1e-15);
  EXPECT_NEAR(std::arg(fc), 2.0, 1e-12);
}

TEST(PhaseGrid, MlhlCentricRuleAndCases) {
  const PhaseGrid g(0.0);
  const Block b(1);
  const HLCoef hl{0.5, 0.8, 0, 0};
  // Centric reflection: the centric formula at multiples of 90 (and just above), the acentric one at 45.
  struct Case {
    double phic;
    bool centric;
  };
  for (const Case& c : {Case{0, true}, Case{90, true}, Case{180, true}, Case{270, true}, Case{45, false},
                        Case{90 + 1e-7, true}, Case{90 + 1e-5, false}, Case{-3, true}}) {
    MlhlIn in = mlhl_in(b, 0, std::polar(7.0, c.phic * 3.1415926535898 / 180), hl, -1);
    // The phase is set again because mlhl_in folds it into 0..360, which would turn -3 into 357
    // and test another case.
    in.phic = c.phic;
    MlhlIn acentric = in;
    acentric.type = 1;
    // The acentric copy serves as reference: an exactly equal value shows that the centric
    // reflection took the acentric formula. HERMitian is false, so both use the same epsilon and a
    // difference comes from the formula.
    const double t = xdomlhl2(in, 1, false, g), ta = xdomlhl2(acentric, 1, false, g);
    EXPECT_EQ(t == ta, !c.centric) << c.phic;
  }
  MlhlIn in = mlhl_in(b, 0, {0, 0}, {}, 1);
  in.mult = 1;
  // SDELTA = 0 gives 0 for value and derivative although Fobs and its sigma are not 0. With 0.5
  // below, V = 4 + 0.25 = 4.25 and the value is Fobs^2 / V.
  in.sdelta = 0;
  EXPECT_EQ(xdomlhl2(in, 1, true, g), 0.0);
  EXPECT_EQ(xdodmlhl2(in, 1, true, g), Cx{});
  in.sdelta = 0.5;
  const double v = in.sigf * in.sigf + 0.25 * 1.0;  // epsilon 1: NSYMOP 1, HERMitian false
  EXPECT_NEAR(xdomlhl2(in, 1, false, g), in.fobs * in.fobs / v, 1e-12);
  EXPECT_EQ(xdodmlhl2(in, 1, false, g), Cx{});
  // HLC = 1e-9 against 0: the integral is about ln 360 below the closed form.
  in.fcalc = {5, 3};
  in.phic = std::atan2(3.0, 5.0) * 180 / 3.1415926535898;
  MlhlIn tiny = in;
  tiny.hl.c = 1e-9;
  EXPECT_NEAR(xdomlhl2(in, 1, false, g) - xdomlhl2(tiny, 1, false, g), std::log(360.0), 1e-6);
  // HERMitian true, acentric, NSYMOP 4, multiplicity 8: epsilon 1; multiplicity 0 counts as 1.
  in.mult = 8;
  const double e1 = xdomlhl2(in, 4, true, g);
  in.mult = 1;
  EXPECT_EQ(e1, xdomlhl2(in, 1, false, g));
  in.mult = 0;
  EXPECT_EQ(xdomlhl2(in, 1, false, g), xdomlhl2(MlhlIn{in.fobs, in.sigf, in.phic, in.fcalc, in.hl, in.d, in.sdelta, 1, 1}, 1, false, g));
}

TEST(PhaseIntegrals, EdgeCasesOfGetMl) {
  const PhaseGrid g(0.0);
  const HLCoef hl{0.6, -0.2, 0.1, 0.3};
  const double nrm = get_norm(hl, false, 0, g);
  const Cx f{3, -4};
  // m = 0: Z = F everywhere.
  EXPECT_NEAR(get_ml(MlKind::Value, 0, f, 2, 1.5, nrm, hl, false, 0, g).real(), 1.5 * 9.0, 1e-12);
  const Cx d = get_ml(MlKind::DerivF, 0, f, 2, 1.5, nrm, hl, false, 0, g);
  // |Z| is |F| = 5 at every phase, so the slope is 2 * 1.5 * (5 - 2) = 9 along F / |F|, which
  // gives (5.4, -7.2).
  EXPECT_NEAR(std::abs(d - 2.0 * 1.5 * 3.0 * f / 5.0), 0.0, 1e-12);
  // F = 0: |Z| = m; GET_DML is 2 w (m - Fobs) GET_FOM.
  for (bool centric : {false, true}) {
    const double nc = get_norm(hl, centric, 0.5, g);
    EXPECT_NEAR(get_ml(MlKind::Value, 4, {}, 1, 2, nc, hl, centric, 0.5, g).real(), 2 * 9.0, 1e-11);
    EXPECT_NEAR(get_ml(MlKind::DerivFobs, 4, {}, 1, 2, nc, hl, centric, 0.5, g).real(), 2 * 2 * 3.0, 1e-11);
    const Cx want = 2.0 * 2.0 * 3.0 * get_fom(hl, centric, 0.5, g);
    EXPECT_LE(std::abs(get_ml(MlKind::DerivF, 4, {}, 1, 2, nc, hl, centric, 0.5, g) - want), 1e-11);
  }
  // Z exactly 0 at a grid phase (F = -m at phase 0): no division by zero.
  EXPECT_TRUE(std::isfinite(std::abs(get_ml(MlKind::DerivF, 2, {-2, 0}, 1, 1, nrm, hl, false, 0, g))));
  EXPECT_EQ(get_ml(MlKind::Value, 2, f, 1, 0, nrm, hl, false, 0, g), Cx{});
  // The restricted phase: operator (|type| - 1) mod NSYMOP with its translation over 24.
  std::vector<std::int64_t> op(XRMSYM * 12, 0);
  op[static_cast<std::size_t>(1 + XRMSYM * (0 + 9))] = 12;  // operator 2: t1 = 12
  // Type -2 gives (2 - 1) mod 2 = 1, counted from 0, which is operator 2: pi * 3 * 12 / 24 = 1.5
  // pi. Type -3 gives 0, the first operator without translation, and so phase 0.
  EXPECT_NEAR(restricted_phase(3, 1, 1, -2, 2, op), 3.1415926535898 * 36 / 24, 1e-15);
  EXPECT_EQ(restricted_phase(3, 1, 1, -3, 2, op), 0.0);
}

TEST(SpecialFunctions, SimilarIsTheBesselRatio) {
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/xray/bessel_scipy.txt");
  ASSERT_TRUE(in.good());
  std::string tag;
  double x = 0, i0e = 0, i1e = 0, lni0 = 0, lncosh = 0;
  while (in >> tag >> x >> i0e >> i1e >> lni0 >> lncosh)
    if (i0e > 0) { EXPECT_NEAR(similar(x), i1e / i0e, 1e-14) << x; }
  EXPECT_EQ(similar(0.0), 0.0);
  // The true ratio changes by about 1e-15 over this distance, so a jump between the two sides of
  // 20 would show.
  EXPECT_NEAR(similar(20.0 - 1e-12), similar(20.0), 1e-14);
}

// ---- Target evaluation over the database ----

struct Database {
  explicit Database(const std::string& extra = "") {
    expression_session();
    // The factor 1.2 + cos(...) is at least 0.2, so amplitudes stay positive and phases are
    // defined. The tests' own text goes in before the closing end, while the xray block is still
    // open.
    const ZebRun run = zeb_run(
        "xray a=30 b=31 c=32\n"
        " declare name=fobs domain=reciprocal type=complex end\n"
        " declare name=fcalc domain=reciprocal type=complex end\n"
        " generate 30 1.3\n"
        " do (fobs = combine(100*exp(-3*s^2)*(1.2+cos(17*h+5*k)), 7*h)) (all)\n"
        " do (fcalc = combine(90*exp(-3.2*s^2)*(1.2+cos(13*h+5*k)), 9*h)) (all)\n"
        " cvselection=( mod(h+k, 10) = 0 )\n" +
        extra + "\nend");
    EXPECT_FALSE(run.aborted) << run.out;
    EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;
    // Set after the run, so that the direct calls that follow return after an error. The tests set
    // it again after each further zeb_run before they evaluate.
    timer().ABORT_LEVEL = -6;
  }
};

struct Evaluation {
  double target = 0.0;
  std::vector<Cx> deriv;
};

Evaluation evaluate(std::int64_t set, double wa) {
  // The working and test flags are computed first, since the evaluation picks its reflections by
  // them. Set 1 is the working set and -1 the test set. The derivative column has one zeroed
  // element per reflection of the database, also for those outside the set.
  xtselset();
  Evaluation e;
  e.deriv.resize(static_cast<std::size_t>(ixcryst().NREFL));
  e.target = xtargets(true, false, set, e.deriv, 1, wa);
  return e;
}

using TargetEvaluation = test::SettingsTest;

TEST_F(TargetEvaluation, BlocksSetsAndWeight) {
  const std::string mlhl = "mlhl(amplitude(fobs),1,phase(fcalc),fcalc,0.5,0.2,0.1,0,0.9,10)";
  const std::string dmlhl = "dmlhl(amplitude(fobs),1,phase(fcalc),fcalc,0.5,0.2,0.1,0,0.9,10)";
  // Adding 0 times a whole-set function leaves the value as it is but forces the evaluation into
  // one block, because such a function needs its reflections together.
  const std::string zero = "0*resi(amplitude(fobs),fcalc,1)";
  Database db("target=(" + mlhl + ") dtarget=(" + dmlhl + ")");
  ASSERT_GT(ixcryst().NREFL, 25000);
  ASSERT_LT(ixcryst().NREFL, 30000);
  const Evaluation blocks = evaluate(1, 1.0);
  const Evaluation doubled = evaluate(1, 2.0);
  // Exact equality is justified: doubling changes the exponent of a binary number, not its digits,
  // at each term and in the sum.
  EXPECT_EQ(doubled.target, 2.0 * blocks.target);
  for (std::size_t r = 0; r < blocks.deriv.size(); ++r) ASSERT_EQ(doubled.deriv[r], 2.0 * blocks.deriv[r]);
  // The same expressions with a whole-set function: one block.
  zeb_run("xray target=(" + mlhl + "+" + zero + ") dtarget=(" + dmlhl + "+" + zero + ") end");
  timer().ABORT_LEVEL = -6;
  const Evaluation one = evaluate(1, 1.0);
  // The sums must agree to the last bit, so terms have to be added in the same order with and
  // without blocks. A separate subtotal per block could break this by rounding.
  EXPECT_EQ(one.target, blocks.target);
  EXPECT_EQ(one.deriv, blocks.deriv);
  // Test reflections: zero derivative in the working set; a changed FOBS there changes nothing.
  for (std::size_t r = 0; r < one.deriv.size(); ++r)
    if (xtarg().TESTFLAGS[static_cast<std::int64_t>(r)] != 1) { ASSERT_EQ(one.deriv[r], Cx{}); }
  zeb_run("xray do (fobs = 3*fobs) ( mod(h+k, 10) = 0 ) end");
  timer().ABORT_LEVEL = -6;
  // The selection above equals the one given to cvselection, so the change reaches test
  // reflections alone. Target and derivatives of the working set must come out bit for bit the
  // same.
  const Evaluation after = evaluate(1, 1.0);
  EXPECT_EQ(after.target, one.target);
  EXPECT_EQ(after.deriv, one.deriv);
  EXPECT_NE(evaluate(-1, 1.0).target, 0.0);
}

TEST_F(TargetEvaluation, ComplexTargetsMonitorsAndRefusals) {
  Database db("target=( combine(1, 45) ) dtarget=( dresi(amplitude(fobs), fcalc, 1) ) monitor=( 2 )");
  double t = 0.0;
  std::string out = capture_stdout([&] { t = evaluate(1, 1.0).target; });
  // The flags are counted over the reflections in the database alone, since the storage behind
  // them may be longer. Amplitude 1 at 45 degrees is (0.707, 0.707), so each of these reflections
  // adds 1.414.
  const std::int64_t nwork = std::count(xtarg().TESTFLAGS.span().begin(),
                                        xtarg().TESTFLAGS.span().begin() + ixcryst().NREFL, 1);
  EXPECT_NEAR(t, static_cast<double>(nwork) * std::sqrt(2.0), 1e-9 * t) << out;  // Re + Im of each value
  std::vector<Cx> none;
  // The derivative flag is off and the monitor flag on, so an empty column with a count of 0 is
  // enough. The monitor prints a mean: the constant 2 is reported as 2.000 whatever the number of
  // reflections.
  out = capture_stdout([&] { xtargets(false, true, 1, none, 0, 1.0); });
  EXPECT_NE(out.find(" XTAREXPR: ->[WORKING SET] monitor=  2.000"), std::string::npos) << out;
  // An undefined DTARget while derivatives are wanted: the message, the column stays 0.
  zeb_run("xray dtarget=() end");
  timer().ABORT_LEVEL = -6;
  Evaluation e;
  out = capture_stdout([&] { e = evaluate(1, 1.0); });
  EXPECT_NE(out.find(" Some dtarget expressions for associate objects undefined."), std::string::npos) << out;
  EXPECT_NE(out.find("dtarget expression undefined"), std::string::npos) << out;
  EXPECT_TRUE(std::all_of(e.deriv.begin(), e.deriv.end(), [](Cx z) { return z == Cx{}; }));
}

}  // namespace

// ---- The evaluator's routines hand the operands over in order ----

namespace {

// Objects are numbered from 1 and looked up by upper-case name, although the scripts declare them
// in lower case. The result is a view of database storage, taken after the columns are filled. An
// unknown name fails the test and gives an empty span.
std::span<Cx> comp_column(const char* name) {
  XObjects& o = xobjects();
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j)
    if (o.SFOBJNAME(j) == name) return o.SFOBJPTR(j).comp();
  ADD_FAILURE() << name;
  return {};
}
std::span<double> real_column(const char* name) {
  XObjects& o = xobjects();
  for (std::int64_t j = 1; j <= o.NSFOBJ; ++j)
    if (o.SFOBJNAME(j) == name) return o.SFOBJPTR(j).real();
  ADD_FAILURE() << name;
  return {};
}

}  // namespace

using TargetRoutines = test::SettingsTest;

TEST_F(TargetRoutines, OperandsReachTheKernelsInOrder) {
  expression_session();
  for (const char* anomalous : {"false", "true"}) {
    SCOPED_TRACE(anomalous);
    const ZebRun run = zeb_run(std::string("xray reset a=20 b=21 c=22 anomalous=") + anomalous +
                               "\n declare name=fa domain=reci type=comp end\n"
                               " declare name=fb domain=reci type=comp end\n"
                               " declare name=t domain=reci type=comp end\n"
                               " declare name=r1 domain=reci type=real end\n"
                               " declare name=r2 domain=reci type=real end\n"
                               " declare name=r3 domain=reci type=real end\n"
                               " declare name=r4 domain=reci type=real end\n"
                               " generate 20 4\n binresolution=20 4\n bins=3\n set seed=4711 end\n"
                               " do (fa = combine(10+5*random, 360*random)) (all)\n"
                               " do (fb = combine(10+5*random, 360*random)) (all)\n"
                               " do (r1 = 8+4*random) (all)\n do (r2 = 1+random) (all)\n"
                               " do (r3 = random-0.5) (all)\n do (r4 = 0.3*random) (all)\nend");
    ASSERT_FALSE(run.aborted) << run.out;
    timer().ABORT_LEVEL = -6;
    const ReflView view = refl_view();
    const std::size_t n = static_cast<std::size_t>(ixcryst().NREFL);
    std::vector<std::int64_t> list(n);
    std::iota(list.begin(), list.end(), 1);
    const auto fa = comp_column("FA"), fb = comp_column("FB");
    const auto r1 = real_column("R1"), r2 = real_column("R2"), r3 = real_column("R3"), r4 = real_column("R4");
    // Runs the expression through the interpreter and copies the first n values of T. The copy is
    // needed because the next expression overwrites the same column.
    const auto t_of = [&](const std::string& expr) {
      const ZebRun r = zeb_run("xray do (t = " + expr + ") (all) end");
      EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
      timer().ABORT_LEVEL = -6;
      const auto t = comp_column("T");
      return std::vector<Cx>(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
    };
    const auto same = [&](const std::string& what, const std::vector<Cx>& got, const std::vector<Cx>& want) {
      SCOPED_TRACE(what);
      bool nonzero = false;
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_LE(std::abs(got[i] - want[i]), 1e-12 * std::max(1.0, std::abs(want[i])))
            << i << " " << got[i] << " " << want[i];
        // Two columns of zeros would agree whatever the order of the operands, so at least one
        // expected value must differ from 0.
        nonzero = nonzero || want[i] != Cx{};
      }
      EXPECT_TRUE(nonzero);
    };
    const PhaseGrid g5(5.0);
    std::vector<Cx> want(n);
    std::vector<Cx> ra(n), rw(n), fav(fa.begin(), fa.begin() + static_cast<std::ptrdiff_t>(n)),
        fbv(fb.begin(), fb.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) ra[i] = {r1[i], 0}, rw[i] = {r2[i], 0};
    // MLHL and DMLHL: ten operands.
    for (bool deriv : {false, true}) {
      for (std::size_t i = 0; i < n; ++i) {
        // as PHASE gives it: 1e-10 radians above the angle
        const double ph = std::fmod(std::atan2(fa[i].imag(), fa[i].real()) + 6.2831853071796 + 1e-10,
                                    6.2831853071796) * 180 / 3.1415926535898;
        // SDELTA is r4 + 0.1 so that it cannot be 0, which would switch the function off. The
        // other operands come from different columns or multiples, so exchanging two of them
        // changes the result.
        const MlhlIn in{r1[i], r2[i], ph, fa[i], {r3[i], r4[i], -r4[i], 0.5 * r3[i]}, 0.9, r4[i] + 0.1,
                        view.type[i], view.mult[i]};
        want[i] = deriv ? xdodmlhl2(in, view.nsym, view.hermitian, g5) : Cx{xdomlhl2(in, view.nsym, view.hermitian, g5), 0};
      }
      same(deriv ? "DMLHL" : "MLHL",
           t_of(std::string(deriv ? "dmlhl" : "mlhl") +
                "[phistep=5](r1, r2, phase(fa), fa, r3, r4, -r4, 0.5*r3, 0.9, r4+0.1)"),
           want);
    }
    // GET_FOM, GET_NORM and GET_ML with CEN360 off: the restricted phase of centric reflections.
    for (std::size_t i = 0; i < n; ++i) {
      const HLCoef c{r3[i], r4[i], -r4[i], 0.5 * r3[i]};
      const bool centric = view.type[i] < 1;
      const double phic = centric ? restricted_phase(view.h[i], view.k[i], view.l[i], view.type[i], view.nsym,
                                                     view.symmop)
                                  : 0.0;
      want[i] = get_fom(c, centric, phic, g5);
    }
    same("GET_FOM", t_of("get_fom[phistep=5](r3, r4, -r4, 0.5*r3)"), want);
    for (MlKind kind : {MlKind::Value, MlKind::DerivF, MlKind::DerivFobs}) {
      for (std::size_t i = 0; i < n; ++i) {
        const HLCoef c{r3[i], r4[i], -r4[i], 0.5 * r3[i]};
        // The option cen360=true treats centric reflections on the full grid, so the flag is false
        // for each reflection here. The nested get_norm needs the same options, or the
        // normalisation would belong to another distribution.
        want[i] = get_ml(kind, r2[i], fa[i], r1[i], r4[i], get_norm(c, false, 0, g5), c, false, 0, g5);
      }
      same("GET_ML", t_of(std::string(kind == MlKind::Value ? "get_ml" : kind == MlKind::DerivF ? "get_dml" : "get_dsml") +
                         "[phistep=5, cen360=true](r2, fa, r1, r4, get_norm[phistep=5, cen360=true](r3, r4, -r4, 0.5*r3),"
                         " r3, r4, -r4, 0.5*r3)"),
           want);
    }
    // Whole-set functions: residuals and correlations.
    xdoresi2(false, true, ra, fbv, rw, 0.0, want);
    same("DRESI", t_of("dresi(r1, fb, r2)"), want);
    xdoresi2(true, false, fav, fbv, rw, 1.5, want);
    same("VECTOR[K=1.5]", t_of("vector[k=1.5](fa, fb, r2)"), want);
    xdof2f22(false, true, ra, fbv, list, view.mult, true, want);
    same("DF1F1[MULT]", t_of("df1f1[mult=true](r1, fb)"), want);
    std::vector<std::int64_t> bin(n);
    std::vector<double> eps(n), wt(n);
    ASSERT_TRUE(xdobinpp(list, view, current_bins(), bin));
    for (std::size_t i = 0; i < n; ++i) {
      const bool ac = view.type[i] >= 1 && view.hermitian;
      // Integer division with a floor of 1: for one operator an acentric Hermitian reflection of
      // multiplicity 1 has epsilon 2 / 1 = 2, and with multiplicity 2 it has 1. The statistical
      // weight below is 2 for the same reflections, as each stands for its Friedel mate too.
      eps[i] = static_cast<double>(std::max<std::int64_t>((ac ? 2 * view.nsym : view.nsym) / view.mult[i], 1));
      wt[i] = ac ? 2.0 : 1.0;
    }
    xdoe2e22(true, true, ra, fbv, bin, ixcryst().MBINS, eps, wt, want);
    same("DE2E2", t_of("de2e2(r1, fb)"), want);
    // GET_AML over the Friedel pairs of anomalous data (0 for HERMitian data).
    std::vector<double> m(r2.begin(), r2.begin() + static_cast<std::ptrdiff_t>(n)),
        fo(r1.begin(), r1.begin() + static_cast<std::ptrdiff_t>(n)), w(n, 1.0), nrm(n),
        a(r3.begin(), r3.begin() + static_cast<std::ptrdiff_t>(n)), b(r4.begin(), r4.begin() + static_cast<std::ptrdiff_t>(n)),
        c(n), d(n);
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = -r4[i], d[i] = 0.5 * r3[i];
      nrm[i] = get_norm({a[i], b[i], c[i], d[i]}, false, 0, g5);
    }
    std::vector<std::int64_t> position(view.type.size());
    // Hermitian data keep one reflection for both mates, so there are no pairs and zeros are
    // expected. They are compared in a loop of their own below, because the common comparison
    // demands a nonzero value.
    if (view.hermitian) std::fill(want.begin(), want.end(), Cx{});
    else xdogetaml2(MlKind::DerivF, want, {m, fbv, fo, w, nrm, a, b, c, d}, list, {view.h, view.k, view.l, view.type, view.nsym, view.symmop}, g5, position);
    const std::vector<Cx> got = t_of("get_daml[phistep=5](r2, fb, r1, 1, get_norm[phistep=5](r3, r4, -r4, 0.5*r3), r3, r4, -r4, 0.5*r3)");
    if (view.hermitian) {
      for (const Cx& z : got) ASSERT_EQ(z, Cx{});
    } else {
      same("GET_DAML", got, want);
    }
  }
}
