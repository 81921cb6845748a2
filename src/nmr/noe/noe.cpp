// NOE distance restraints: the restraint store, the NOE statement, ASSIgn, cross-validation and the NOE energy term.
#include "nmr/noe/noe.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "energy/cvpartition.hpp"
#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "services/array.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// The floor for squared distances, mean distances and power sums that are divided by or raised to
// negative powers. On a squared distance it means 1e-5, so coinciding atoms give a large but
// finite term.
constexpr double kFloor = 1e-10;
// 0.1 as the single-precision constant of a new class.
constexpr double kNewClassBhig = static_cast<double>(0.1f);

// For names that are stored or compared: cut to 4 characters, trailing blanks removed. pad4 below
// is its counterpart for printed names.
std::string trim4(std::string_view s) {
  s = s.substr(0, std::min<std::size_t>(s.size(), 4));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string pad4(std::string_view s) {
  std::string t(s.substr(0, std::min<std::size_t>(s.size(), 4)));
  t.resize(4, ' ');
  return t;
}

// Every per-restraint array of the store in allocation order.
template <class F>
void for_each_array(NoeStore& s, F&& f) {
  // This list is what noehp releases and allocates and what noe_slot_bytes adds up. An array added
  // to the store but not here would stay without memory and be missing from the size estimate.
  f(s.NOE_PAIRPTR), f(s.NOE_IPTR), f(s.NOE_ILIST), f(s.NOE_JPTR), f(s.NOE_JLIST);
  f(s.NOE_DISTANCE), f(s.NOE_LOWER_ERROR), f(s.NOE_HIGHER_ERROR), f(s.NOE_WEIGHT), f(s.NOE_TAVG), f(s.NOE_RAVG);
  f(s.NOE_RAVN), f(s.NOE_CLASS), f(s.NOE_TEST), f(s.NOE_VCOUNT), f(s.NOE_PEAK);
  f(s.NOE_PPM1), f(s.NOE_PPM2), f(s.NOE_VOLUME), f(s.NOE_DENREF);
}
// Bytes of one slot of those arrays.
double noe_slot_bytes() {
  double bytes = 0.0;
  // sizeof does not evaluate its operand, so the element size is found even while the arrays are
  // not allocated.
  for_each_array(noe_store(), [&bytes](auto& a) { bytes += static_cast<double>(sizeof(*a.data())); });
  return bytes;
}

void release_kalo_arrays(KaloWords& k) {
  k.KALO_EQUIV.reset();
  k.KALO_CALGROUP.reset();
  k.KALO_PAIRVALUE.reset();
  k.KALO_PAIRFLAG.reset();
}

// The KALO words that start-up and every reset give their defaults.
void kalo_defaults(KaloWords& k) {
  // KALO_CALEXPO and the calibration matrices are not touched here; noeini sets them, so they
  // survive a RESEt.
  k.KALO_VIOLTHRESH = 0.0;
  k.KALO_VIOLRATIO = 0.0;
  k.KALO_NPASSES = 0;
  k.KALO_NPAIRS = 0;
  k.KALO_NACCUM = 0;
  k.KALO_NCALGROUP = 0;
  k.KALO_POSSMIN = 1;
  k.KALO_POSSMAX = 1;
  k.KALO_LEVEL = 1.0;
  k.KALO_CUTOFF = 1.0e10;
  k.KALO_CALCUT = 6.0;
  k.KALO_ANALMODE = "ALL";
  k.KALO_ACCMODE = "AVER";
  k.KALO_LISTMODE = "OR-R";
}

// Class 1 as RESEt leaves it (NCOU and BHIG stay).
void first_class(NoeStore& s) {
  s.NOE_CLASS_COUNT = 1;
  s.NOE_CLASS_NAMES[1] = "NIL";
  s.AVER[1] = noe_code::R6;
  s.POTE[1] = noe_code::BIHA;
  s.SQEX[1] = s.SOEX[1] = s.MSOE[1] = 2;
  s.TAU[1] = 1000;
  s.TAVE_EXPO[1] = 3;
  s.MONO[1] = 1;
  s.RAVE_EXPO[1] = 3;
  // RESEt gives class 1 the constant 20, whereas noe_class_defaults gives 1 to a class named by
  // CLASsification.
  s.SQCO[1] = 20.0;
  s.SQOF[1] = s.SQMO[1] = 0.0;
  s.SCAL[1] = 1.0;
  s.RSWI[1] = s.MRSW[1] = 10.0;
  s.ASYM[1] = s.MASY[1] = 0.0;
  s.AVEX[1] = s.OREX[1] = 6.0;
  s.NOE_TAVE_SWITCH[1] = "OFF";
  s.NOE_TAVE_FORCE[1] = "CONS";
  s.NOE_RAVE_SWITCH[1] = "OFF";
}

// Words of the statement kept between statements (an invalid RESEt mode of
// TAVErage or RAVErage reuses the last valid one).
struct NoeLocals {
  std::string CLASS = "    ", CLASS2 = "    ", SRESET, DENMODE = "    ";
  double STEMP = 0.0;
  std::int64_t ITEMP = 0;
};
NoeLocals& locals() {
  static NoeLocals l;
  return l;
}

// TEMP and CEIL are not among these words: they keep their values over a RESEt and get their
// defaults in noeini.
void reset_words(NoeStore& s) {
  first_class(s);
  s.NOE_SCRATCH = 0;
  s.NOE_CV_SET = 0;
  s.NOE_DIMER_COUNT = 0;
  s.NOE_ENSEMBLE_SWITCH = "OFF";
  s.NOE_ENSEMBLE_MODE.clear();
  s.NOE_ANALYSE_MODE = "CURR";
  s.NOE_OCCUPANCY = false;
  kalo_defaults(s.kalo);
}

}  // namespace

NoeStore& noe_store() {
  static NoeStore s;
  return s;
}

NoeAnalysisHooks& noe_analysis_hooks() {
  static NoeAnalysisHooks h;
  return h;
}

void noehp(std::int64_t n) {
  NoeStore& s = noe_store();
  // The old arrays go before the new ones are made, so the two sets never need memory together; in
  // return a change of size drops all restraints. The classes and their settings stay.
  for_each_array(s, [](auto& a) { a.reset(); });
  release_kalo_arrays(s.kalo);
  s.NOE_COUNT = 0;
  s.NOE_PAIR_COUNT = 0;
  s.NOE_PEAK_COUNTER = 0;
  if (n < 1) {
    s.NRES = 0;
    return;
  }
  s.NRES = n;
  // n slots have the indices 0 to n - 1. Slot 0 holds the starting offset of the pointer arrays,
  // so there is room for at most n - 1 restraints, pairs or list entries; noeass checks against
  // NRES - 1.
  for_each_array(s, [n](auto& a) { a = std::remove_reference_t<decltype(a)>(n); });
}

void noeres() {
  // The restraints go before the classes are cut back to one, so no stored restraint is left
  // pointing to a class that is gone.
  noehp(0);
  reset_words(noe_store());
}

void noeini() {
  NoeStore& s = noe_store();
  s.TEMP = 300.0;
  s.CEIL = 30.0;
  s.kalo.KALO_CALEXPO = 6.0;
  for (auto* m : {&s.kalo.KALO_REFVOL, &s.kalo.KALO_REFDIST, &s.kalo.KALO_VOLACC, &s.kalo.KALO_DISTACC,
                  &s.kalo.KALO_CALFACTOR})
    m->fill(0.0);
  // Class 1 holds what a new class holds: HIGH divides by both.
  s.NCOU[1] = 2;
  s.BHIG[1] = kNewClassBhig;
  // The words remembered between statements are cleared here but not by RESEt.
  locals() = NoeLocals{};
  noeres();
}

void noe_class_defaults(std::int64_t c) {
  NoeStore& s = noe_store();
  const auto k = static_cast<std::size_t>(c);
  s.AVER[k] = noe_code::R6;
  s.POTE[k] = noe_code::BIHA;
  s.MONO[k] = 1;
  s.SCAL[k] = 1.0;
  // The values replace whatever the slot held, so a class number used again after RESEt starts
  // without settings of the earlier class.
  s.SQCO[k] = 1.0;
  s.RSWI[k] = s.MRSW[k] = 10.0;
  s.AVEX[k] = s.OREX[k] = 6.0;
  s.SQEX[k] = s.SOEX[k] = s.MSOE[k] = 2;
  s.SQOF[k] = s.SQMO[k] = 0.0;
  s.ASYM[k] = s.MASY[k] = 0.0;
  s.TAVE_EXPO[k] = s.RAVE_EXPO[k] = 3;
  s.TAU[k] = 1000;
  s.NCOU[k] = 2;
  s.BHIG[k] = kNewClassBhig;
  s.NOE_TAVE_SWITCH[k] = "OFF";
  s.NOE_RAVE_SWITCH[k] = "OFF";
  s.NOE_TAVE_FORCE[k] = "CONS";
}

void noe_counts(int ceiling_width, int allocation_width) {
  const NoeStore& s = noe_store();
  wrout(" NOE: total number of restraints:" + ff::I(s.NOE_COUNT, 6) + " partitioned into " +
        ff::I(s.NOE_CLASS_COUNT, 6) + " classes");
  wrout(" NOE: ceiling=" + ff::F(s.CEIL, ceiling_width, 3) + " current allocation=" +
        ff::I(s.NRES, allocation_width));
  if (s.NOE_CV_SET > 0) {
    wrout(" NOE: data are partitioned into working set and test set.");
    wrout(" NOE: test set number=" + ff::I(s.NOE_CV_SET, 6));
  }
}

// ---- Energy ----

namespace {

// x^k for an integer k of either sign.
double ipow(double x, std::int64_t k) {
  // A negative power is the reciprocal of the positive one, so x = 0 gives infinity there; k = 0
  // gives 1 for any x. Callers keep distances above kFloor for this reason.
  if (k < 0) return 1.0 / ipow(x, -k);
  double r = 1.0;
  // Repeated squaring, one round per binary digit of k. For k = 6: the first digit is 0 and x
  // becomes x^2, then r = x^2 and x becomes x^4, then r = x^6.
  while (k > 0) {
    if (k & 1) r *= x;
    x *= x;
    k >>= 1;
  }
  return r;
}

// x^e, by multiplication for the small integer exponents the averaging uses.
double real_pow(double x, double e) {
  // Exponents come from the script as reals, so 6.0 is recognised as whole here and takes the
  // multiplication path; 5.5 goes to std::pow.
  if (e == std::trunc(e) && std::abs(e) <= 32.0) return ipow(x, static_cast<std::int64_t>(e));
  return std::pow(x, e);
}

// x^(1/n) for x > 0, by roots where n is 2, 3 or 6.
double root(double x, double n) {
  // The sixth root is the cube root of the square root: 64 gives 8, then 2. This undoes the r^-6
  // sums.
  if (n == 6.0) return std::cbrt(std::sqrt(x));
  if (n == 3.0) return std::cbrt(x);
  if (n == 2.0) return std::sqrt(x);
  return std::pow(x, 1.0 / n);
}

double sign(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); }

// E = k |d|^q and its slope q k |d|^(q-1) sign(d), so that odd exponents
// give no negative energy below the bound.
void power_well(double k, double d, std::int64_t q, double& e, double& slope) {
  const double u = std::abs(d);
  e = k * ipow(u, q);
  // The zero deviation is handled apart, because for q = 0 the power 0^(q-1) would be infinite and
  // its product with 0 not a number.
  slope = d == 0.0 ? 0.0 : static_cast<double>(q) * k * ipow(u, q - 1) * sign(d);
}

struct Potential {
  double e = 0.0, k = 0.0, delta = 0.0, slope = 0.0;  // slope dE/dR
};

// Flat-bottom deviation and constant of SQUA, SOFT and SYMM.
void well(const NoeStore& s, std::size_t c, double R, double d, double dm, double dp, double w, Potential& p) {
  // The offsets shrink the flat region but never below zero width. With target 4, higher error 1,
  // lower error 0.5, SQOF 0.5 and SQMO 0, the flat region runs from 3.5 to 4.5.
  const double up = std::max(0.0, dp - s.SQOF[c]);
  const double lo = std::max(0.0, dm - s.SQMO[c]);
  // At most one of the two terms differs from zero. In the example above R = 5.2 gives 0.7, R =
  // 3.2 gives -0.3 and R = 4.2 gives 0.
  p.delta = std::max(0.0, R - d - up) + std::min(0.0, R - d + lo);
  p.k = std::min(w * s.SCAL[c] * s.SQCO[c], s.CEIL);
}

// The class potential of steps BIHA, SQUA and SOFT; false for an unknown code.
bool class_potential(const NoeStore& s, std::size_t c, double R, double d, double dm, double dp, double w,
                     Potential& p) {
  switch (s.POTE[c]) {
    case noe_code::BIHA: {
      // The two halves of the harmonic well have separate errors: above the target the higher
      // error counts, otherwise the lower one.
      const double err = R > d ? dp : dm;
      const double half_kb = KBOLTZ / 2.0;
      // A zero error would divide by zero, so it takes the ceiling directly. Small errors make the
      // constant grow with 1/err^2, and CEIL caps that as well.
      p.k = err == 0.0 ? s.CEIL : std::min(std::abs(half_kb * s.TEMP * s.SCAL[c] * w / (err * err)), s.CEIL);
      p.delta = R - d;
      p.e = p.k * p.delta * p.delta;
      p.slope = 2.0 * p.k * p.delta;
      return true;
    }
    case noe_code::SQUA:
      well(s, c, R, d, dm, dp, w, p);
      power_well(p.k, p.delta, s.SQEX[c], p.e, p.slope);
      return true;
    case noe_code::SOFT: {
      well(s, c, R, d, dm, dp, w, p);
      const std::int64_t q = s.SQEX[c];
      const double qd = static_cast<double>(q);
      const double delta = p.delta;
      if (delta > s.RSWI[c]) {
        const double sw = s.RSWI[c], a = s.ASYM[c];
        const std::int64_t pe = s.SOEX[c];
        const double pd = static_cast<double>(pe);
        // b is chosen so that energy and slope both join the power well at the switch. With q = 2,
        // SOEX 2, RSWI 10 and ASYM 0, b is -10000 and E/k = 200 - 10000/delta^2: 100 at delta =
        // 10, as in the well, and 175 at 20 instead of 400. The slope approaches k times ASYM.
        const double b = (a / pd) * ipow(sw, 1 + pe) - (qd / pd) * ipow(sw, q + pe);
        p.e = p.k * (a * (delta - sw * (1.0 + 1.0 / pd)) + ipow(sw, q) * (1.0 + qd / pd) + b * ipow(delta, -pe));
        p.slope = p.k * (a - pd * b * ipow(delta, -1 - pe));
      } else if (delta < -s.MRSW[c]) {
        const double u = -delta, sw = s.MRSW[c], a = s.MASY[c];
        const std::int64_t pe = s.MSOE[c];
        const double pd = static_cast<double>(pe);
        // The same construction in u = -delta, with signs arranged so that value and slope meet
        // the well at -MRSW. MASY is a slope in delta, not in u, so an energy that keeps rising
        // linearly towards short distances takes a negative MASY.
        const double b = (qd / pd) * ipow(sw, q + pe) + (a / pd) * ipow(sw, 1 + pe);
        p.e = p.k * (a * (sw * (1.0 + 1.0 / pd) - u) + ipow(sw, q) * (1.0 + qd / pd) - b * ipow(u, -pe));
        p.slope = p.k * (a - pd * b * ipow(u, -1 - pe));
      } else {
        power_well(p.k, delta, q, p.e, p.slope);
      }
      return true;
    }
    default:
      return false;
  }
}

// Raw views of the store's arrays for one evaluation (a heap array's element
// access goes through the heap's origin each time).
struct View {
  const std::int64_t *PAIRPTR, *IPTR, *ILIST, *JPTR, *JLIST, *CLASS, *TEST;
  const double *DISTANCE, *LOWER, *HIGHER, *WEIGHT;
  double *TAVG, *RAVG;
  std::int64_t* RAVN;
  // Per class: running average on, time average on, advanced, constant force.
  NoeClassArray<bool> rave{}, tave{}, tave_on{}, tave_cons{};

  // The pointers are good only while the store's arrays are not released or reallocated, so enoe2
  // builds a new view for each call.
  explicit View(NoeStore& s)
      : PAIRPTR(s.NOE_PAIRPTR.data()), IPTR(s.NOE_IPTR.data()), ILIST(s.NOE_ILIST.data()), JPTR(s.NOE_JPTR.data()),
        JLIST(s.NOE_JLIST.data()), CLASS(s.NOE_CLASS.data()), TEST(s.NOE_TEST.data()),
        DISTANCE(s.NOE_DISTANCE.data()), LOWER(s.NOE_LOWER_ERROR.data()), HIGHER(s.NOE_HIGHER_ERROR.data()),
        WEIGHT(s.NOE_WEIGHT.data()), TAVG(s.NOE_TAVG.data()), RAVG(s.NOE_RAVG.data()), RAVN(s.NOE_RAVN.data()) {
    // The switch words are compared once per class here instead of once per restraint. STAT makes
    // tave true but tave_on false: the average is used in the energy but not stored.
    for (std::size_t c = 1; c <= static_cast<std::size_t>(NOECMX); ++c) {
      rave[c] = s.NOE_RAVE_SWITCH[c] != "OFF";
      tave[c] = s.NOE_TAVE_SWITCH[c] != "OFF";
      tave_on[c] = s.NOE_TAVE_SWITCH[c] == "ON";
      tave_cons[c] = s.NOE_TAVE_FORCE[c] == "CONS";
    }
  }
  // A pointer array holds the last index of each owner. With PAIRPTR = 0, 1, 3 restraint 1 owns
  // pair 1, and restraint 2 owns pairs 2 and 3.
  std::int64_t first_pair(std::int64_t r) const { return PAIRPTR[r - 1] + 1; }
  std::int64_t last_pair(std::int64_t r) const { return PAIRPTR[r]; }
  std::span<const std::int64_t> iset(std::int64_t p) const {
    // The same scheme one level down: the atoms of pair p follow the end of pair p - 1, so an
    // empty set would give a span of length zero.
    return {ILIST + IPTR[p - 1] + 1, static_cast<std::size_t>(IPTR[p] - IPTR[p - 1])};
  }
  std::span<const std::int64_t> jset(std::int64_t p) const {
    return {JLIST + JPTR[p - 1] + 1, static_cast<std::size_t>(JPTR[p] - JPTR[p - 1])};
  }
};

// The values of the last evaluated restraint (the analysis record).
struct Last {
  double geometry = 0.0, k = 0.0, delta = 0.0;
};

// Per selection pair of the restraint under evaluation.
struct PairValue {
  double R = 0.0, W = 0.0, S = 0.0;
  double factor = 0.0;  // of its scratch entries in the gradient
  bool used = false;    // some atom pair contributes
};
std::vector<PairValue>& pair_values() {
  // One buffer serves successive restraints and grows only when one has more pairs, which saves an
  // allocation per restraint. Its contents belong to the restraint under evaluation.
  static std::vector<PairValue> v;
  return v;
}

struct Eval {
  NoeStore& s;
  const View v;
  const NoeAtoms& at;
  const Gradient& g;
  const NoeScratch& w;
  bool anal;
  bool ensemble;
  double en = 0.0;
  Last last;

  double x(std::int64_t a) const { return at.r.x[static_cast<std::size_t>(a - 1)]; }
  double y(std::int64_t a) const { return at.r.y[static_cast<std::size_t>(a - 1)]; }
  double z(std::int64_t a) const { return at.r.z[static_cast<std::size_t>(a - 1)]; }
  void add(std::int64_t a, double fx, double fy, double fz) const {
    const auto k = static_cast<std::size_t>(a - 1);
    g.dx[k] += fx, g.dy[k] += fy, g.dz[k] += fz;
  }

  // Centre of an atom set.
  void centre(std::span<const std::int64_t> set, double& cx, double& cy, double& cz) const {
    // The plain mean of the positions without masses. The set must not be empty; noeass stores
    // only pairs with atoms on both sides.
    cx = cy = cz = 0.0;
    for (std::int64_t a : set) cx += x(a), cy += y(a), cz += z(a);
    const double n = static_cast<double>(set.size());
    cx /= n, cy /= n, cz /= n;
  }

  void restraint(std::int64_t i);
  void symmetric(std::int64_t i);
};

// Reduces the atom pairs of a restraint to one distance R, applies the averages and the potential,
// and carries the slope back to the atoms. The first pass leaves in the scratch a vector for each
// atom pair, or for each centre; pr.factor holds what is common to a selection pair and G what is
// common to the restraint. The force on an atom is the product of the potential's slope, G, the
// factor and the scratch vector.
void Eval::restraint(std::int64_t i) {
  const std::size_t c = static_cast<std::size_t>(v.CLASS[i]);
  const std::int64_t p1 = v.first_pair(i), p2 = v.last_pair(i);
  const std::int64_t npairs = p2 - p1 + 1;
  if (npairs < 1) return;
  const std::int64_t aver = s.AVER[c];
  // One atom against one atom needs no averaging and no scratch, whatever the averaging code; the
  // ensemble test is not made for it either.
  const bool single = npairs == 1 && v.iset(p1).size() == 1 && v.jset(p1).size() == 1;

  double R = 0.0, G = 1.0;
  double sx = 0.0, sy = 0.0, sz = 0.0;  // single pair: x_a - x_b
  double n = 6.0;
  std::vector<PairValue>& pv = pair_values();
  if (single) {
    const std::int64_t a = v.iset(p1)[0], b = v.jset(p1)[0];
    sx = x(a) - x(b), sy = y(a) - y(b), sz = z(a) - z(b);
    R = std::sqrt(std::max(sx * sx + sy * sy + sz * sz, kFloor));
  } else {
    if (pv.size() < static_cast<std::size_t>(npairs)) pv.resize(static_cast<std::size_t>(npairs));
    const bool by_atoms = aver == noe_code::R6 || aver == noe_code::R3 || aver == noe_code::SUM;
    // The power of the average: 3 for R-3, AVEX for SUM, 6 otherwise.
    n = aver == noe_code::R3 ? 3.0 : (aver == noe_code::SUM ? s.AVEX[c] : 6.0);
    const double mono = static_cast<double>(s.MONO[c]);
    std::size_t entry = 0;
    for (std::int64_t p = p1; p <= p2; ++p) {
      PairValue& pr = pv[static_cast<std::size_t>(p - p1)];
      // Clears what an earlier restraint left in this slot, the used flag included.
      pr = PairValue{};
      const auto is = v.iset(p), js = v.jset(p);
      if (by_atoms) {
        // Checked before a selection pair is begun, so the loops below can write without a test of
        // their own.
        if (entry + is.size() * js.size() > w.x.size()) {
          wrndie(-5, "ENOE", "NOE scratch space too small");
          return;
        }
        for (std::int64_t a : is) {
          for (std::int64_t b : js) {
            const double wab = ensemble ? ensble(s, at, a, b) : 1.0;
            // A negative weight bars the atom pair, and no scratch entry is made for it. The
            // gradient loop at the end repeats this very test, so the two must stay alike for the
            // entries to match.
            if (wab < 0.0) continue;
            const double ex = x(a) - x(b), ey = y(a) - y(b), ez = z(a) - z(b);
            const double r2 = std::max(ex * ex + ey * ey + ez * ez, kFloor);
            double rn;
            if (aver == noe_code::R6) {
              const double inv = 1.0 / r2;
              // Starting from the square, r^-6 needs no root: 1/r^2 cubed. R-3 needs one root, and
              // a general AVEX goes through real_pow with half the exponent.
              rn = inv * inv * inv;
            } else if (aver == noe_code::R3) {
              const double inv = 1.0 / r2;
              rn = inv * std::sqrt(inv);
            } else {
              rn = real_pow(r2, -n / 2.0);
            }
            pr.W += wab;
            pr.S += wab * rn;
            // The difference vector times r^-(n+2), which is the gradient of r^-n apart from the
            // factor -n; that factor cancels against the 1/n of the root.
            const double f = rn / r2 * wab;
            w.x[entry] = ex * f, w.y[entry] = ey * f, w.z[entry] = ez * f;
            ++entry;
          }
        }
        // A pair none of whose atom pairs counts is left out.
        pr.used = pr.S > 0.0;
        if (!pr.used) continue;
        // For distances 2 and 4 with R-6, S = 1/64 + 1/4096 and W = 2, which gives R = 2.239. SUM
        // divides by MONO instead of the number of atom pairs; with MONO 1 the same distances give
        // 1.995, below the shortest one.
        pr.R = std::max(root((aver == noe_code::SUM ? mono : pr.W) / pr.S, n), kFloor);
      } else if (aver == noe_code::CENT) {
        double ix, iy, iz, jx, jy, jz;
        centre(is, ix, iy, iz);
        centre(js, jx, jy, jz);
        const double ex = ix - jx, ey = iy - jy, ez = iz - jz;
        pr.R = std::max(std::sqrt(ex * ex + ey * ey + ez * ez), kFloor);
        pr.used = true;
        // Centre averaging stores two vectors per pair: the i sides fill the first npairs places
        // and the j sides the next npairs, each scaled by its own set size.
        const std::size_t k = static_cast<std::size_t>(p - p1), kj = static_cast<std::size_t>(npairs) + k;
        if (kj >= w.x.size()) {
          wrndie(-5, "ENOE", "NOE scratch space too small");
          return;
        }
        const double fi = 1.0 / (static_cast<double>(is.size()) * pr.R);
        const double fj = 1.0 / (static_cast<double>(js.size()) * pr.R);
        w.x[k] = ex * fi, w.y[k] = ey * fi, w.z[k] = ez * fi;
        w.x[kj] = ex * fj, w.y[kj] = ey * fj, w.z[kj] = ez * fj;
      } else {
        wrout(" %ENOE-ERR: averaging - check code");
      }
    }
    if (!by_atoms && aver != noe_code::CENT) return;
    if (npairs == 1) {
      PairValue& pr = pv[0];
      if (!pr.used) return;
      R = pr.R;
      if (aver == noe_code::CENT) {
        pr.factor = 1.0;
      } else {
        // From R = (S/W)^(-1/n) the derivative is R^(n+1)/W times the scratch vectors. SUM has
        // MONO in the place of W.
        G = real_pow(R, n + 1.0);
        pr.factor = aver == noe_code::SUM ? 1.0 / mono : 1.0 / pr.W;
      }
    } else {
      const double m = s.OREX[c];
      // With equal powers inside and between the pairs, S/MONO already is R^-m, so the root and
      // the power that would undo it are both skipped.
      const bool sum_same = aver == noe_code::SUM && n == m;
      double sigma = 0.0;
      bool any = false;
      for (std::int64_t k = 0; k < npairs; ++k) {
        const PairValue& pr = pv[static_cast<std::size_t>(k)];
        if (!pr.used) continue;
        any = true;
        sigma += sum_same ? std::max(pr.S / mono, kFloor) : real_pow(pr.R, -m);
      }
      // Reached with no usable pair when the ensemble rules bar each atom pair; the restraint then
      // adds neither energy nor force.
      if (!any) return;
      // The alternatives of an OR restraint are combined by R = (sum of R_p^-m)^(-1/m), m being
      // OREX. Two pairs at 3 with m = 6 give 2.673, so the closer alternatives dominate.
      R = std::max(1.0 / root(sigma, m), kFloor);
      // R/sigma equals R^(m+1), the part of the derivative common to the pairs. What remains for
      // pair p is R_p^(-m-1) times its own derivative, and the factors below simplify that
      // product.
      G = R / sigma;
      for (std::int64_t k = 0; k < npairs; ++k) {
        PairValue& pr = pv[static_cast<std::size_t>(k)];
        if (!pr.used) continue;
        if (aver == noe_code::CENT) pr.factor = real_pow(pr.R, -m - 1.0);
        else if (sum_same) pr.factor = 1.0 / mono;
        else if (aver == noe_code::SUM) pr.factor = real_pow(pr.R, n - m) / mono;
        else pr.factor = real_pow(pr.R, n - m) / pr.W;
      }
    }
  }

  // Running and time averages advance once per evaluation.
  if (!anal) {
    if (v.rave[c]) {
      const std::int64_t k = s.RAVE_EXPO[c];
      const double N = static_cast<double>(v.RAVN[i]);
      v.RAVN[i] += 1;
      // RAVG holds the mean of N values, so N/RAVG^k recovers their sum. With k = 3, N = 1, RAVG =
      // 4 and R = 2 the new mean is ((1/64 + 1/8)/2)^(-1/3) = 2.42. The energy below still uses
      // the present R; this average is only recorded.
      const double old = N == 0.0 ? 0.0 : N / ipow(v.RAVG[i], k);
      v.RAVG[i] = std::pow((old + 1.0 / ipow(R, k)) / (N + 1.0), -1.0 / static_cast<double>(k));
    }
    // Time average with memory TAU in steps: the stored average fades by exp(-1/TAU) and the
    // present distance enters with weight 1/TAU. R is then replaced, so the potential acts on the
    // average.
    if (v.tave[c]) {
      const double tau = static_cast<double>(s.TAU[c]);
      const std::int64_t k = s.TAVE_EXPO[c];
      const double rt =
          std::pow(std::exp(-1.0 / tau) / ipow(v.TAVG[i], k) + 1.0 / (ipow(R, k) * tau), -1.0 / static_cast<double>(k));
      // The derivative of the average with respect to the present distance, (rt/R)^(k+1)/TAU. It
      // must be taken before R is overwritten. Without CONS the slope at the average is applied
      // without this factor.
      if (v.tave_cons[c]) G *= ipow(rt / R, k + 1) / tau;
      if (v.tave_on[c]) v.TAVG[i] = rt;
      R = rt;
    }
  } else {
    // Analysis reads the stored averages and never advances them. It takes one only if the class
    // keeps it and ANALyse names it; otherwise the current distance is reported.
    if (v.rave[c] && s.NOE_ANALYSE_MODE == "RAVE") R = v.RAVG[i];
    if (v.tave[c] && s.NOE_ANALYSE_MODE == "TAVE") R = v.TAVG[i];
  }

  Potential pot;
  if (!class_potential(s, c, R, v.DISTANCE[i], v.LOWER[i], v.HIGHER[i], v.WEIGHT[i],
                       pot)) {
    wrout(" %ENOE-ERR: potential - check code");
    return;
  }
  en += pot.e;
  // Kept for the record that enoe2 fills in analysis mode.
  last = Last{R, pot.k, pot.delta};
  const double F = G * pot.slope;

  if (single) {
    const std::int64_t a = v.iset(p1)[0], b = v.jset(p1)[0];
    // The current distance, whatever the averages made of R.
    const double f = F / std::sqrt(std::max(sx * sx + sy * sy + sz * sz, kFloor));
    // Equal and opposite contributions, so a distance term exerts no net force on the system.
    add(a, f * sx, f * sy, f * sz);
    add(b, -f * sx, -f * sy, -f * sz);
    return;
  }
  if (aver == noe_code::CENT) {
    for (std::int64_t p = p1; p <= p2; ++p) {
      const std::size_t k = static_cast<std::size_t>(p - p1), kj = static_cast<std::size_t>(npairs) + k;
      const double f = F * pv[k].factor;
      // The division by the set size is already in the stored vectors, so each atom of a set
      // receives the same share of the force on its centre.
      for (std::int64_t a : v.iset(p)) add(a, f * w.x[k], f * w.y[k], f * w.z[k]);
      for (std::int64_t b : v.jset(p)) add(b, -f * w.x[kj], -f * w.y[kj], -f * w.z[kj]);
    }
    return;
  }
  // Replays the filling loops in the same order of pairs, i atoms and j atoms; the counter is the
  // only link between an atom pair and its vector.
  std::size_t entry = 0;
  for (std::int64_t p = p1; p <= p2; ++p) {
    const PairValue& pr = pv[static_cast<std::size_t>(p - p1)];
    // An unused pair gets the factor 0 instead of being skipped, because it may own scratch
    // entries, for instance with zero occupancies. Stepping over them keeps later pairs aligned.
    const double f = pr.used ? F * pr.factor : 0.0;
    for (std::int64_t a : v.iset(p)) {
      for (std::int64_t b : v.jset(p)) {
        if (ensemble && ensble(s, at, a, b) < 0.0) continue;
        const double fx = f * w.x[entry], fy = f * w.y[entry], fz = f * w.z[entry];
        ++entry;
        add(a, fx, fy, fz);
        add(b, -fx, -fy, -fz);
      }
    }
  }
}

// SYMM: restraint i with restraint i+1, D = R_1 - R_2 in place of R.
void Eval::symmetric(std::int64_t i) {
  struct Side {
    std::int64_t pair = 0;
    double vx = 0, vy = 0, vz = 0, R = 0;
  } side[2];
  for (int k = 0; k < 2; ++k) {
    Side& sd = side[k];
    // Only the first selection pair of each of the two restraints is used; sets of several atoms
    // are replaced by their centres.
    sd.pair = v.first_pair(i + k);
    const auto is = v.iset(sd.pair), js = v.jset(sd.pair);
    if (is.size() == 1 && js.size() == 1) {
      sd.vx = x(is[0]) - x(js[0]), sd.vy = y(is[0]) - y(js[0]), sd.vz = z(is[0]) - z(js[0]);
    } else {
      double ix, iy, iz, jx, jy, jz;
      centre(is, ix, iy, iz);
      centre(js, jx, jy, jz);
      sd.vx = ix - jx, sd.vy = iy - jy, sd.vz = iz - jz;
    }
    sd.R = std::max(std::sqrt(sd.vx * sd.vx + sd.vy * sd.vy + sd.vz * sd.vz), kFloor);
  }
  const std::size_t c = static_cast<std::size_t>(v.CLASS[i]);
  // Distances of 5.0 and 3.5 give D = 1.5. D may be negative, which is why noeass accepts a
  // negative target for this potential.
  const double D = side[0].R - side[1].R;
  Potential p;
  // Target, errors and weight come from restraint i; those of its partner are not read.
  well(s, c, D, v.DISTANCE[i], v.LOWER[i], v.HIGHER[i], v.WEIGHT[i], p);
  const std::int64_t q = s.SQEX[c];
  const double sw = s.RSWI[c];
  double slope;
  // The tail beyond the switch uses RSWI, ASYM and SOEX on both sides, unlike SOFT, which has its
  // own set for negative deviations. It is computed from the absolute deviation, and the slope
  // gets its sign back afterwards.
  if (std::abs(p.delta) <= sw) {
    power_well(p.k, p.delta, q, p.e, slope);
  } else {
    const double u = std::abs(p.delta), a = s.ASYM[c], qd = static_cast<double>(q);
    const std::int64_t pe = s.SOEX[c];
    const double pd = static_cast<double>(pe);
    const double b = (a / pd) * ipow(sw, 1 + pe) - (qd / pd) * ipow(sw, q + pe);
    p.e = p.k * (a * (u - sw * (1.0 + 1.0 / pd)) + ipow(sw, q) * (1.0 + qd / pd) + b * ipow(u, -pe));
    slope = (p.delta >= 0.0 ? 1.0 : -1.0) * p.k * (a - pd * b * ipow(u, -1 - pe));
  }
  en += p.e;
  last = Last{0.0, p.k, p.delta};
  for (int k = 0; k < 2; ++k) {
    const Side& sd = side[k];
    // D grows with the first distance and falls with the second, so the second side receives the
    // opposite slope.
    const double F = k == 0 ? slope : -slope;
    const auto is = v.iset(sd.pair), js = v.jset(sd.pair);
    if (is.size() <= 1 && js.size() <= 1) {
      const double f = F / sd.R;
      add(is[0], f * sd.vx, f * sd.vy, f * sd.vz);
      add(js[0], -f * sd.vx, -f * sd.vy, -f * sd.vz);
    } else {
      const double fi = F / (static_cast<double>(is.size()) * sd.R);
      const double fj = F / (static_cast<double>(js.size()) * sd.R);
      for (std::int64_t a : is) add(a, fi * sd.vx, fi * sd.vy, fi * sd.vz);
      for (std::int64_t b : js) add(b, -fj * sd.vx, -fj * sd.vy, -fj * sd.vz);
    }
  }
}

bool& multid_warned() {
  static bool w = false;
  return w;
}

}  // namespace

// The weight of an atom pair in an ensemble; a negative value means that the pair does not count.
// Atoms in one segment count, and with DIMEr also atoms in two segments listed together, in either
// order. With occupancies 1.0 and 0.5 an allowed pair weighs 0.5 when OCCUpancy is on and 1.0 when
// it is off.
double ensble(const NoeStore& s, const NoeAtoms& atoms, std::int64_t a, std::int64_t b) {
  const auto ka = static_cast<std::size_t>(a - 1), kb = static_cast<std::size_t>(b - 1);
  const std::string sa = trim4(atoms.segid[ka]), sb = trim4(atoms.segid[kb]);
  double v = -1.0;
  bool same = sa == sb;
  if (!same && s.NOE_ENSEMBLE_MODE == "DIME") {
    for (std::int64_t k = 1; k <= s.NOE_DIMER_COUNT && !same; ++k) {
      const std::string& d1 = s.NOE_DIMER_SEGID1[static_cast<std::size_t>(k)];
      const std::string& d2 = s.NOE_DIMER_SEGID2[static_cast<std::size_t>(k)];
      same = (sa == d1 && sb == d2) || (sa == d2 && sb == d1);
    }
  }
  if (same) v = std::min(atoms.q[ka], atoms.q[kb]);
  return s.NOE_OCCUPANCY || v < 0.0 ? v : 1.0;
}

// Runs over the whole list, or over one restraint in mode ANAL, sends each to the evaluation of
// its potential and returns the energy sum. The gradient is added to g in both modes, so callers
// who want it alone must clear g first.
double enoe2(NoeStore& s, std::string_view mode, std::int64_t restraint, const NoeAtoms& atoms, const Gradient& g,
             const NoeScratch& w, Pickc& pk) {
  const bool anal = mode.substr(0, 4) == "ANAL";
  Eval ev{s, View(s), atoms, g, w, anal, s.NOE_ENSEMBLE_SWITCH == "ON", 0.0, Last{}};
  const View& v = ev.v;
  bool symm_first = true;  // the SYMM pairing flag
  NoeMultidCall multid_call{s, atoms, g};
  const std::int64_t first = anal ? restraint : 1, last = anal ? restraint : s.NOE_COUNT;
  // The bounds are clipped to the stored restraints, so analysis of a number outside them
  // evaluates nothing and leaves a record of zeros.
  for (std::int64_t i = std::max<std::int64_t>(first, 1); i <= std::min(last, s.NOE_COUNT); ++i) {
    const std::int64_t pot = s.POTE[static_cast<std::size_t>(v.CLASS[i])];
    // With no test set NOE_CV_SET is 0, so the same comparison leaves out restraints whose
    // NOE_TEST was set to 0 by COUNtviolations of KALO. A new restraint has -1 unless CV was given
    // and takes part. Analysis ignores the partition.
    const bool test = !anal && v.TEST[i] == s.NOE_CV_SET;
    if (pot == noe_code::SYMM) {
      // Every SYMM restraint met toggles the flag, test set included, so that
      // the pairs stay (1,2), (3,4), ... whatever the partition.
      if (!symm_first) {
        symm_first = true;
        continue;
      }
      symm_first = false;
      if (test) continue;
      // The partner is simply the next restraint in the store, so the two of a SYMM pair must be
      // assigned one after the other.
      const bool partner = i + 1 <= s.NOE_COUNT &&
                           s.POTE[static_cast<std::size_t>(v.CLASS[i + 1])] == noe_code::SYMM;
      if (!partner) {
        if (!anal) wrndie(-5, "NOE", "error in SYMMETRY potential, check NOE table");
        // Analysis goes on when the next restraint has another potential, but not past the end of
        // the store, since symmetric reads restraint i + 1.
        if (!anal || i + 1 > s.NOE_COUNT) continue;
      }
      ev.symmetric(i);
      continue;
    }
    if (test) continue;
    if (pot == noe_code::HIGH || pot == noe_code::DPO3) {
      ev.last = Last{};
      if (noe_analysis_hooks().multid) {
        // The hook adds to the energy itself. Its restraints leave the geometry, constant and
        // deviation of the record at zero.
        noe_analysis_hooks().multid(multid_call, i, ev.en);
      } else if (!multid_warned()) {
        multid_warned() = true;
        wrout(" ENOE: the HIGH and 3DPO potentials are not available; their restraints add nothing.");
      }
      continue;
    }
    ev.restraint(i);
  }
  if (anal) {
    // The record read by resetn and kalvio: geometry, energy, target, force constant, and target
    // minus value. Entry 5 is therefore negative when the distance is too long. The record is not
    // touched outside analysis mode.
    pk(1) = ev.last.geometry;
    pk(2) = ev.en;
    pk(3) = restraint >= 1 && restraint <= s.NOE_COUNT ? v.DISTANCE[restraint] : 0.0;
    pk(4) = ev.last.k;
    pk(5) = -ev.last.delta;
  }
  return ev.en;
}

namespace {

// enoe2 on the main coordinates and DX, DY, DZ with scratch blocks from the
// heap; run(evaluate) calls evaluate(mode, restraint) as often as it likes.
template <class F>
void on_main_coordinates(F&& run) {
  NoeStore& s = noe_store();
  const Mtf& m = mtf();
  const std::size_t na = static_cast<std::size_t>(m.NATOM);
  const Coord& c = coord();
  Deriv& d = deriv();
  // The square of NOE_SCRATCH, which noeass keeps at twice the largest atom count of a restraint
  // or more, so the product of the two sides always fits.
  const std::int64_t len = s.NOE_SCRATCH * s.NOE_SCRATCH;
  HeapArray<double> wx(len), wy(len), wz(len);
  const NoeAtoms atoms{Positions{{c.X.data(), na}, {c.Y.data(), na}, {c.Z.data(), na}},
                       {c.Q.data(), na},
                       {m.SEGID.data(), na}};
  const Gradient g{{d.DX.data(), na}, {d.DY.data(), na}, {d.DZ.data(), na}};
  const NoeScratch w{wx.span(), wy.span(), wz.span()};
  // The scratch blocks and spans are set up once and shared by the calls that run makes, which
  // pays off when enoe_each goes through the list.
  run([&](std::string_view mode, std::int64_t restraint) { return enoe2(s, mode, restraint, atoms, g, w, pickc()); });
  wx.reset();
  wy.reset();
  wz.reset();
}

}  // namespace

void enoe(double& en, std::string_view mode, std::int64_t restraint) {
  on_main_coordinates([&](auto&& evaluate) { en = evaluate(mode, restraint); });
}

void enoe_each(std::int64_t first, std::int64_t last, const std::function<void(std::int64_t)>& f) {
  on_main_coordinates([&](auto&& evaluate) {
    for (std::int64_t r = first; r <= last; ++r) {
      // The record is overwritten by the next restraint, so f must take what it needs from pickc
      // before it returns.
      evaluate("ANAL", r);
      f(r);
    }
  });
}

// Overwrites target for the restraints of class c: CURR takes the geometry of the present
// coordinates from the analysis record, CONS the target distance. Any other mode leaves the array
// alone. target is indexed by restraint number, so it must include slot 0.
void resetn(std::int64_t c, std::span<double> target, std::string_view mode) {
  NoeStore& s = noe_store();
  if (s.NOE_COUNT == 0) return;
  if (mode.substr(0, 4) == "CURR") {
    for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
      if (s.NOE_CLASS[r] != c) continue;
      double own = 0.0;
      enoe(own, "ANAL", r);
      target[static_cast<std::size_t>(r)] = pickc()(1);
    }
  } else if (mode.substr(0, 4) == "CONS") {
    for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r)
      if (s.NOE_CLASS[r] == c) target[static_cast<std::size_t>(r)] = s.NOE_DISTANCE[r];
  }
}

// ---- Statement ----

namespace {

// Every class in use whose name matches the pattern, in class order.
template <class F>
void for_matching(std::string_view pattern, F&& f) {
  // The pattern is trimmed because nexta4 fills a 4-character word while class names are stored
  // without blanks. A pattern that matches nothing is silently without effect.
  NoeStore& s = noe_store();
  const WildcardPattern wp(trim4(pattern));
  for (std::int64_t c = 1; c <= s.NOE_CLASS_COUNT; ++c)
    if (wp.match(s.NOE_CLASS_NAMES[static_cast<std::size_t>(c)])) f(static_cast<std::size_t>(c));
}

// The last class matching the pattern, 0 for none.
std::int64_t last_matching(std::string_view pattern) {
  std::int64_t last = 0;
  for_matching(pattern, [&](std::size_t c) { last = static_cast<std::int64_t>(c); });
  return last;
}

// A per-class real: pattern, value, then every matching class.
void class_real(const char* prompt, NoeClassArray<double> NoeStore::*field) {
  // The pattern and the value are read before the classes are searched, so the words are used up
  // even when no class matches. field selects the member of the store, which lets one function
  // serve the real-valued keywords.
  NoeLocals& l = locals();
  nexta4("class-name=", l.CLASS);
  nextf(prompt, l.STEMP);
  for_matching(l.CLASS, [&](std::size_t c) { (noe_store().*field)[c] = l.STEMP; });
}

void class_int(const char* prompt, NoeClassArray<std::int64_t> NoeStore::*field) {
  NoeLocals& l = locals();
  nexta4("class-name=", l.CLASS);
  nexti(prompt, l.ITEMP);
  for_matching(l.CLASS, [&](std::size_t c) { (noe_store().*field)[c] = l.ITEMP; });
}

void ensemble_off_for_centre(const char* line1, const char* line2) {
  NoeStore& s = noe_store();
  wrout(line1);
  wrout(line2);
  s.NOE_ENSEMBLE_SWITCH = "OFF";
}

void averaging() {
  NoeLocals& l = locals();
  NoeStore& s = noe_store();
  std::string opt = "    ";
  nexta4("class-name=", l.CLASS);
  nexta4("AVERaging=", opt);
  const bool centre = opt.compare(0, 4, "CENT") == 0;
  // The option is examined inside the loop, so an unknown one is reported once for each matching
  // class, and not at all when no class matches.
  for_matching(l.CLASS, [&](std::size_t c) {
    if (opt == "R-6 ") {
      s.AVER[c] = noe_code::R6;
      wrout("R-6 distance-averaging.");
    } else if (opt == "R-3 ") {
      s.AVER[c] = noe_code::R3;
    } else if (opt == "SUM ") {
      s.AVER[c] = noe_code::SUM;
    } else if (centre) {
      s.AVER[c] = noe_code::CENT;
    } else {
      dsperr("NOE", "unknown averaging option");
    }
  });
  // Depends on the option word alone: CENT switches the ensemble average off even if the pattern
  // matched no class.
  if (centre && s.NOE_ENSEMBLE_SWITCH == "ON")
    ensemble_off_for_centre("center averaging not compatible with ensemble-averaging",
                            "==> ensemble averaging turned OFF");
}

void potential() {
  NoeLocals& l = locals();
  NoeStore& s = noe_store();
  std::string opt = "    ";
  nexta4("class-name=", l.CLASS);
  nexta4("POTEntial=", opt);
  static constexpr std::pair<const char*, std::int64_t> kCodes[] = {
      {"BIHA", noe_code::BIHA}, {"SQUA", noe_code::SQUA}, {"SOFT", noe_code::SOFT},
      {"SYMM", noe_code::SYMM}, {"HIGH", noe_code::HIGH}, {"3DPO", noe_code::DPO3}};
  for_matching(l.CLASS, [&](std::size_t c) {
    // The lambda returns on the first match, so the error below is reached only by a word that is
    // not in the table.
    for (const auto& [key, code] : kCodes) {
      if (opt == key) {
        s.POTE[c] = code;
        return;
      }
    }
    dsperr("NOE", "unknown potential option");
  });
}

void ncount() {
  NoeLocals& l = locals();
  nexta4("class-name=", l.CLASS);
  nexti("NCOUnt=", l.ITEMP);
  if (l.ITEMP > NOE_NCOU_MAX) {
    wrndie(-5, "NOE>", "maximum value NCOUnt is 20. ");
    return;
  }
  // The multidimensional groups take their members two by two.
  if (l.ITEMP < 2 || l.ITEMP % 2 != 0) {
    dsperr("NOE", "NCOUnt must be an even number from 2 to 20");
    return;
  }
  for_matching(l.CLASS, [&](std::size_t c) { noe_store().NCOU[c] = l.ITEMP; });
}

void classification() {
  NoeStore& s = noe_store();
  std::string name = "    ";
  nexta4("CLASsification=", name);
  name = trim4(name);
  std::int64_t c;
  // The first CLASsification renames the initial class instead of adding one, as long as that
  // class is still NIL and no restraint is stored. Once a restraint exists it belongs to class 1,
  // and a new class is opened.
  if (s.NOE_CLASS_COUNT == 1 && s.NOE_CLASS_NAMES[1] == "NIL" && s.NOE_COUNT == 0) {
    c = 1;
  } else if (s.NOE_CLASS_COUNT >= NOE_CLASS_MAX) {
    wrndie(-5, "NOESET", "exceeded NOECMX parameter --> recompile program");
    // With the table full the last class is taken over: its name and settings are replaced, while
    // restraints already in it stay there.
    c = NOE_CLASS_MAX;
  } else {
    c = ++s.NOE_CLASS_COUNT;
  }
  s.NOE_CLASS_NAMES[static_cast<std::size_t>(c)] = name;
  // The new name itself acts as the pattern, so a name with a wildcard is reported as a duplicate
  // of the earlier classes it matches. The class is created all the same.
  const WildcardPattern wp(name);
  for (std::int64_t k = 1; k < c; ++k) {
    if (wp.match(s.NOE_CLASS_NAMES[static_cast<std::size_t>(k)])) {
      wrndie(5, "NOESET", "duplicate class name specified. ");
      break;
    }
  }
  noe_class_defaults(c);
}

void report() {
  noe_counts(12, 8);
  // Hands the count to the script as the symbol NUMNOE.
  declar_real("NUMNOE", static_cast<double>(noe_store().NOE_COUNT));
}

// A sub-statement loop without the common statements: its own words, then END.
template <class F>
void plain_block(std::string_view prompt, F&& own) {
  pusend(prompt);
  bool done = false;
  while (!done) {
    nextwd(prompt);
    // own returns false for a word it does not know; chkend then looks at it and sets done at the
    // END of this block.
    if (!own()) chkend(prompt, done);
  }
}

// RESEt mode of TAVErage and RAVErage: the next plain word.
void reset_mode(const char* routine) {
  NoeLocals& l = locals();
  nextwd("RESEt=");
  const std::string w = word_key(4);
  // An unknown word is reported and leaves the earlier mode, which the caller then applies.
  if (w == "CURR" || w == "CONS") l.SRESET = w;
  else dsperr(routine, "unknown reset option.");
}

void taverage() {
  NoeLocals& l = locals();
  NoeStore& s = noe_store();
  // The pattern is read once, before the block, and the keywords up to END act on the same
  // classes.
  nexta4("class-name=", l.CLASS);
  plain_block("TAVErage>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-noe-taverage");
    } else if (word_key(3) == "TAU") {
      nexti("TAU [steps]=", l.ITEMP);
      for_matching(l.CLASS, [&](std::size_t c) { s.TAU[c] = l.ITEMP; });
    } else if (word_key(3) == "EXP") {
      nexti("EXPOnent=", l.ITEMP);
      for_matching(l.CLASS, [&](std::size_t c) { s.TAVE_EXPO[c] = l.ITEMP; });
    } else if (key == "RESE") {
      reset_mode("taverage");
      for_matching(l.CLASS, [&](std::size_t c) {
        resetn(static_cast<std::int64_t>(c), s.NOE_TAVG.span(), l.SRESET);
      });
    } else if (word_key(2) == "ON") {
      for_matching(l.CLASS, [&](std::size_t c) { s.NOE_TAVE_SWITCH[c] = "ON"; });
    } else if (word_key(3) == "OFF") {
      for_matching(l.CLASS, [&](std::size_t c) { s.NOE_TAVE_SWITCH[c] = "OFF"; });
    } else if (key == "STAT") {
      // STAT keeps the average in the energy but stops the update of NOE_TAVG.
      for_matching(l.CLASS, [&](std::size_t c) { s.NOE_TAVE_SWITCH[c] = "STAT"; });
    } else if (key == "FORC") {
      nextwd("FORCe=");
      const std::string w = word_key(4);
      if (w == "CONS" || w == "NONC") for_matching(l.CLASS, [&](std::size_t c) { s.NOE_TAVE_FORCE[c] = w; });
      else dsperr("taverage", "unknown force option.");
    } else {
      return false;
    }
    return true;
  });
}

void raverage() {
  NoeLocals& l = locals();
  NoeStore& s = noe_store();
  nexta4("class-name=", l.CLASS);
  plain_block("RAVErage>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-noe-raverage");
    } else if (word_key(3) == "EXP") {
      nexti("EXPOnent=", l.ITEMP);
      for_matching(l.CLASS, [&](std::size_t c) { s.RAVE_EXPO[c] = l.ITEMP; });
    } else if (word_key(2) == "ON") {
      for_matching(l.CLASS, [&](std::size_t c) { s.NOE_RAVE_SWITCH[c] = "ON"; });
    } else if (word_key(3) == "OFF") {
      for_matching(l.CLASS, [&](std::size_t c) { s.NOE_RAVE_SWITCH[c] = "OFF"; });
    } else if (key == "RESE") {
      reset_mode("raverage");
      for_matching(l.CLASS, [&](std::size_t c) {
        // The count set to 0 below means that the next full evaluation starts the average from its
        // own distance. The value written here therefore serves analysis until then, but has no
        // share in the later mean.
        resetn(static_cast<std::int64_t>(c), s.NOE_RAVG.span(), l.SRESET);
        for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r)
          if (s.NOE_CLASS[r] == static_cast<std::int64_t>(c)) s.NOE_RAVN[r] = 0;
      });
    } else {
      return false;
    }
    return true;
  });
}

void ensemble() {
  NoeStore& s = noe_store();
  plain_block("ENSEmble>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-noe-ensemble");
    } else if (word_key(2) == "ON") {
      s.NOE_ENSEMBLE_SWITCH = "ON";
      wrout("ensemble-averaging turned ON ");
      bool centre = false;
      // Centre averaging has no ensemble weights, so one such class among those in use switches
      // the ensemble average off again for all of them.
      for (std::int64_t c = 1; c <= s.NOE_CLASS_COUNT; ++c)
        centre = centre || s.AVER[static_cast<std::size_t>(c)] == noe_code::CENT;
      if (centre)
        ensemble_off_for_centre(" center averaging not compatible with ensemble-averaging",
                                " ==> ensemble-averaging turned OFF");
    } else if (word_key(3) == "OFF") {
      s.NOE_ENSEMBLE_SWITCH = "OFF";
      // OFF forgets the dimer list as well, so a later ON starts with atoms of the same segment
      // only. RESEt below clears the list but leaves the switch.
      s.NOE_ENSEMBLE_MODE.clear();
      s.NOE_DIMER_COUNT = 0;
      wrout("ensemble-averaging turned OFF");
    } else if (key == "DIME") {
      std::string a = "    ", b = "    ";
      nexta4("segid #1=", a);
      nexta4("segid #2=", b);
      s.NOE_ENSEMBLE_MODE = "DIME";
      if (s.NOE_DIMER_COUNT >= MAXMOD) {
        wrout(" maximum number of allowed interactions for ");
        wrout(" ensemble-averaged restraints exceeded");
        wrndie(-1, "ENSE", " exceeded MAXMOD parameter --> recompile program");
      } else {
        const auto k = static_cast<std::size_t>(++s.NOE_DIMER_COUNT);
        // Stored without blanks, since ensble compares them with trimmed segment names.
        s.NOE_DIMER_SEGID1[k] = trim4(a);
        s.NOE_DIMER_SEGID2[k] = trim4(b);
        wrout(" DIMEr NOE restraints allowed between segid's " + pad4(a) + " and " + pad4(b));
      }
    } else if (key == "OCCU") {
      nextlo("OCCUpancy=", s.NOE_OCCUPANCY);
      wrout(s.NOE_OCCUPANCY ? "occupancy refinement turned ON" : "occupancy refinement turned OFF");
    } else if (key == "RESE") {
      s.NOE_DIMER_COUNT = 0;
      s.NOE_ENSEMBLE_MODE.clear();
    } else {
      return false;
    }
    return true;
  });
}

void not_available(std::string_view word) { dsperr("NOE", std::string(word) + " is not available"); }

// The analysis and output keywords read their words here and hand over.
void print_violations() {
  NoeStore& s = noe_store();
  nextwd("PRINt=");
  if (word_key(4) != "THRE") {
    wrout(" %NOE-ERR: print expects THREshold parameter");  // the word is used up
    return;
  }
  double threshold = 0.0;
  nextf("THREshold=", threshold);
  // The hook must be filled: the PRINt row tests it before calling this function. The second call
  // is made only while a test set is chosen.
  noe_analysis_hooks().noepri(threshold, 0);
  if (s.NOE_CV_SET > 0) noe_analysis_hooks().noepri(threshold, 1);
}

void den_update() {
  NoeLocals& l = locals();
  NoeStore& s = noe_store();
  nextwd("DEN=");
  l.DENMODE = word_key(4);
  if (l.DENMODE != "INIT" && l.DENMODE != "UPDA") {
    wrout(" %NOE-ERR: DEN expects INIT or UPDAte");
    return;
  }
  // Both stay 0 for INIT. For UPDAte a missing keyword is reported and its word returned to the
  // reader, and the update still runs with 0 for what was not read.
  double gamma = 0.0, kappa = 0.0;
  if (l.DENMODE == "UPDA") {
    nextwd("DEN=");
    if (word_key(4) != "GAMM") {
      wrout(" %NOE-ERR: DEN UPDAte expects GAMMa parameter");
      savewd();
    } else {
      nextf("GAMMa=", gamma);
      nextwd("DEN=");
      if (word_key(4) != "KAPP") {
        wrout(" %NOE-ERR: DEN UPDAte expects KAPPa parameter");
        savewd();
      } else {
        nextf("KAPPa=", kappa);
      }
    }
  }
  noe_analysis_hooks().noeden(l.DENMODE, gamma, kappa, 0);
  if (s.NOE_CV_SET > 0) noe_analysis_hooks().noeden(l.DENMODE, gamma, kappa, 1);
}

void capacity_error(std::string_view routine) {
  wrout(" %NOE-ERR: allocation for NOE-restraints exceeded");
  wrout("              increase NRES parameter and run again");
  wrndie(-1, routine, "exceeded allocation for NOE-restraints");
}

// One selection into zeroed flags (they may hold the last index list).  A
// refused one selects nothing and turns `whole` false.
std::int64_t select_into(std::span<std::int64_t> flags, bool& whole) {
  // Clearing first matters for OR: after a stored pair the array holds packed atom numbers from
  // makind, and the disjointness test needs plain 0 and 1.
  std::fill(flags.begin(), flags.end(), 0);
  std::int64_t count = 0;
  if (read_atom_selection("NOE", flags, count)) return count;
  whole = false;
  std::fill(flags.begin(), flags.end(), 0);
  return 0;
}

}  // namespace

// Reads one restraint: two selections, three distances, optional words and further pairs after OR.
// The pairs go to the store as they are read, while the restraint's own values are written at the
// end, when the whole entry is known to be complete. A refused entry is still read to its end and
// then taken back by restoring the two counts.
void noeass(std::span<std::int64_t> iflags, std::span<std::int64_t> jflags) {
  NoeStore& s = noe_store();
  // Advances for a refused entry too, so automatic peak numbers follow the ASSIgn statements and
  // not the kept restraints. PEAK replaces the counter, and later entries count on from there.
  s.NOE_PEAK_COUNTER += 1;
  // room: the restraint has its entry; it is kept when a pair is stored and
  // nothing overflowed.
  bool room = true, stored = false, overflow = false;
  std::int64_t r = 0;
  const std::int64_t pairs_before = s.NOE_PAIR_COUNT;
  // One test covers both counts: a kept restraint has at least one pair, so the restraint number
  // cannot exceed the pair number.
  if (s.NOE_PAIR_COUNT >= s.NRES - 1) {
    capacity_error("NOE>");
    room = false;
  } else {
    r = ++s.NOE_COUNT;
    if (r == 1) s.NOE_PAIRPTR[0] = 0;
  }
  std::int64_t total_i = 0, total_j = 0;

  // The pair check: disjoint, non-empty sets.
  auto check = [&](std::int64_t& ni, std::int64_t& nj) {
    // A plain pass first (it vectorises; a shared atom leaves a bit); the
    // reporting one only then.
    std::int64_t shared = 0;
    // The flags are 0 or 1, so the bitwise sum of products is nonzero exactly when some atom is in
    // both sets.
    for (std::size_t a = 0; a < iflags.size(); ++a) shared |= iflags[a] & jflags[a];
    for (std::size_t a = 0; shared != 0 && a < iflags.size(); ++a) {
      if (iflags[a] == 1 && jflags[a] == 1) {
        wrout(" %NOESET-ERR: i and j set have to be disjoint");
        ni = nj = 0;
      }
    }
    // A shared atom has set both counts to 0 above, so overlap and emptiness refuse the pair by
    // the same path.
    if (ni == 0 || nj == 0) {
      if (timer().MESSAGE_LEVEL >= 5) wrout(" %NOESET-INFO: One of the two selections has no atoms.");
      return false;
    }
    return true;
  };
  auto append = [&](HeapArray<std::int64_t>& ptr, HeapArray<std::int64_t>& list, std::span<std::int64_t> flags,
                    std::int64_t p) {
    // makind replaces the flags by the atom numbers, so each flag array can be appended only once
    // per selection.
    const std::int64_t n = makind(flags);
    // The new atoms follow those of pair p - 1: with ptr[p-1] = 4, three atoms go to places 5 to 7
    // and ptr[p] becomes 7. On overflow ptr[p] is not set, which does no harm because the pair
    // count is rolled back.
    std::int64_t pos = ptr[p - 1];
    for (std::int64_t k = 0; k < n; ++k) {
      if (pos >= s.NRES - 1) {
        capacity_error("NOE");
        overflow = true;
        return;
      }
      list[++pos] = flags[static_cast<std::size_t>(k)];
    }
    ptr[p] = pos;
  };
  auto store = [&](std::int64_t p, std::int64_t ni, std::int64_t nj) {
    if (r == 1 && !stored) s.NOE_IPTR[0] = s.NOE_JPTR[0] = 0;
    stored = true;
    total_i += ni, total_j += nj;
    // The totals include the OR pairs. Sets of 2 and 3 atoms give 6, thus 36 scratch entries for 6
    // atom pairs. The value never shrinks here, not even for an entry refused later, so it serves
    // the largest restraint read.
    s.NOE_SCRATCH = std::max({s.NOE_SCRATCH, 2 * total_i, 2 * total_j});
    append(s.NOE_IPTR, s.NOE_ILIST, iflags, p);
    if (!overflow) append(s.NOE_JPTR, s.NOE_JLIST, jflags, p);
  };

  bool whole = true;
  std::int64_t ni = select_into(iflags, whole);
  std::int64_t nj = select_into(jflags, whole);
  double d = 0.0, dm = 0.0, dp = 0.0;
  EntryNumbers numbers{"NOE"};
  // numbers remembers a refused value and lets reading go on, so that the remaining words of the
  // entry are not mistaken for NOE keywords.
  numbers.real("Distance=", d);
  // SYMM, HIGH and 3DPO read signed values here; the others a distance.
  const std::int64_t pote = s.POTE[static_cast<std::size_t>(std::max<std::int64_t>(s.NOE_CLASS_COUNT, 1))];
  if (d < 0.0 && (pote == noe_code::BIHA || pote == noe_code::SQUA || pote == noe_code::SOFT))
    numbers.refuse("negative target distance. Ignoring this entry.");
  numbers.real("lower-average-distance=", dm);
  numbers.real("higher-average-distance=", dp);
  double ppm1 = -999.0, ppm2 = -999.0, volume = 0.0, weight = 1.0;
  std::int64_t cv = -1;
  // The first pair is stored before the optional words are read, because OR reuses the two flag
  // arrays.
  if (check(ni, nj) && room) {
    const std::int64_t p = ++s.NOE_PAIR_COUNT;
    store(p, ni, nj);
  }
  for (;;) {
    nextwd("NOE>");
    const std::string key = word_key(4);
    if (key == "PEAK") {
      numbers.integer("PEAKid=", s.NOE_PEAK_COUNTER);
    } else if (key == "PPM1") {
      numbers.real("PPM(F1)=", ppm1);
    } else if (key == "PPM2") {
      numbers.real("PPM(F2)=", ppm2);
    } else if (key == "VOLU") {
      numbers.real("VOLUME=", volume);
    } else if (key == "WEIG") {
      numbers.real("WEIGHT=", weight);
    } else if (word_is("CV")) {
      numbers.integer("CV=", cv);
    } else if (word_is("OR")) {
      std::int64_t p = 0;
      // The pair number is reserved before the selections are read and given back below if the
      // pair is refused, so pair numbers stay without gaps.
      if (room && !overflow) {
        if (s.NOE_PAIR_COUNT >= s.NRES - 1) {
          capacity_error("NOE>");
          room = false;
        } else {
          p = ++s.NOE_PAIR_COUNT;
        }
      }
      ni = select_into(iflags, whole);
      nj = select_into(jflags, whole);
      const bool ok = check(ni, nj);
      // Without a reserved number the two selections were read only to use up their words.
      if (p == 0) continue;
      if (ok) store(p, ni, nj);
      else --s.NOE_PAIR_COUNT;
    } else {
      // The first word that does not belong to ASSIgn goes back to the reader for the NOE block.
      savewd();
      break;
    }
  }
  if (!whole) selection_refused("ASSIgn", "no restraint added");
  if (r == 0) return;
  if (!whole || !stored || overflow || !room || numbers.refused()) {
    // Not kept: the entry beyond the count is overwritten by the next ASSIgn.
    --s.NOE_COUNT;
    // Pairs and atoms already written lie beyond the restored counts and are overwritten by the
    // next entry.
    s.NOE_PAIR_COUNT = pairs_before;
    return;
  }
  s.NOE_DISTANCE[r] = d;
  s.NOE_LOWER_ERROR[r] = dm;
  s.NOE_HIGHER_ERROR[r] = dp;
  s.NOE_DENREF[r] = 0.0;
  // The target distance counts as the first value of the running average, so the first evaluation
  // already averages two values. RESEt of RAVErage removes this start value.
  s.NOE_RAVN[r] = 1;
  s.NOE_RAVG[r] = d;
  s.NOE_TAVG[r] = d;
  // The restraint joins the newest class, so CLASsification must come before the entries meant for
  // it.
  s.NOE_CLASS[r] = s.NOE_CLASS_COUNT;
  s.NOE_VCOUNT[r] = 0;
  s.NOE_TEST[r] = cv;
  s.NOE_VOLUME[r] = volume;
  s.NOE_PPM1[r] = ppm1;
  s.NOE_PPM2[r] = ppm2;
  s.NOE_WEIGHT[r] = weight;
  s.NOE_PEAK[r] = s.NOE_PEAK_COUNTER;
  // Closes the pair range of restraint r, which first_pair and last_pair read; it relies on the
  // entry of r - 1 written before it.
  s.NOE_PAIRPTR[r] = s.NOE_PAIR_COUNT;
}

void noecvs(std::int64_t n) {
  NoeStore& s = noe_store();
  if (n < 0) n = 0;
  const std::size_t count = static_cast<std::size_t>(s.NOE_COUNT);
  // The span starts at slot 1, because restraint numbers begin there, and leaves out the unused
  // slots at the end. An empty store gives an empty span and no partitions.
  const std::span<std::int64_t> part = count == 0 ? std::span<std::int64_t>{} : std::span{s.NOE_TEST.data() + 1, count};
  // A failed partition is reported inside (wrndie).
  (void)cv_partition(part, count == 0 ? 0 : n, "distance restraints", 20, "NOECVS",
               "Unable to correctly partition the NOE data within 20 trials");
}

namespace {

struct NoeFlags {
  std::span<std::int64_t> i, j;  // the two selection arrays of ASSIgn and PREDict
};

// One keyword of the statement: its first n characters (blank-padded) are
// compared with the word's.
struct NoeRow {
  const char* key;
  std::size_t n;
  std::function<void(NoeFlags&)> run;
};

NoeRow real_row(const char* key, const char* prompt, NoeClassArray<double> NoeStore::*field) {
  // The prompt and the member pointer are copied into the closure, which outlives this call; the
  // prompt must therefore be a string literal.
  return {key, 4, [=](NoeFlags&) { class_real(prompt, field); }};
}
NoeRow int_row(const char* key, const char* prompt, NoeClassArray<std::int64_t> NoeStore::*field) {
  return {key, 4, [=](NoeFlags&) { class_int(prompt, field); }};
}

void reclassify() {
  NoeLocals& l = locals();
  // Tested before any words are read: while the hook is empty the class names and the value stay
  // with the reader.
  if (!noe_analysis_hooks().reclassify) return not_available("DIST");
  nexta4("class-name=", l.CLASS);
  nexta4("class-name=", l.CLASS2);
  nextf("switch-value=", l.STEMP);
  // A wildcard cannot stand for several classes here: the last match is taken on each side, and
  // nothing happens unless both exist.
  const std::int64_t c1 = last_matching(l.CLASS), c2 = last_matching(l.CLASS2);
  if (c1 != 0 && c2 != 0) noe_analysis_hooks().reclassify(c1, c2, l.STEMP);
}

void count_violations() {
  NoeLocals& l = locals();
  if (!noe_analysis_hooks().count_violations) return not_available("COUNtviolations");
  nexta4("class-name=", l.CLASS);
  const std::int64_t c = last_matching(l.CLASS);
  if (c != 0) noe_analysis_hooks().count_violations(c);
}

// The keywords in the order they are tested.
const std::vector<NoeRow>& noe_rows() {
  // Built once, at the first use. The rows are tried from the top and the first match wins.
  static const std::vector<NoeRow> rows = {
      {"HELP", 4, [](NoeFlags&) { zebhelp("zeb-noe"); }},
      {"NRES", 4,
       [](NoeFlags&) {
         NoeStore& s = noe_store();
         // The prompt starts from the present size. The same number again keeps the restraints;
         // another one passes the memory check first and then drops them all through noehp.
         std::int64_t n = s.NRES;
         nexti("NREStraints=", n);
         if (n != s.NRES && nrestraints_in_memory("NOE", n, noe_slot_bytes())) {
           wrout(" NOE: allocating space for " + ff::I(n, 7) + " restraints.");
           noehp(n);
         }
       }},
      {"RESE", 4, [](NoeFlags&) { noeres(); }},
      {"TEMP", 4, [](NoeFlags&) { nextf("TEMPerature=", noe_store().TEMP); }},
      {"CEIL", 4, [](NoeFlags&) { nextf("CEILing=", noe_store().CEIL); }},
      {"CLAS", 4, [](NoeFlags&) { classification(); }},
      {"ASSI", 4, [](NoeFlags& f) { noeass(f.i, f.j); }},
      {"?", 4, [](NoeFlags&) { report(); }},
      real_row("SCAL", "SCALE=", &NoeStore::SCAL),
      real_row("AVEX", "AVEXponent=", &NoeStore::AVEX),
      real_row("OREX", "OREXponent=", &NoeStore::OREX),
      {"AVER", 4, [](NoeFlags&) { averaging(); }},
      int_row("MONO", "MONOmers=", &NoeStore::MONO),
      {"TAVE", 4, [](NoeFlags&) { taverage(); }},
      {"RAVE", 4, [](NoeFlags&) { raverage(); }},
      {"POTE", 4, [](NoeFlags&) { potential(); }},
      real_row("SQCO", "SQUAre-constant=", &NoeStore::SQCO),
      int_row("SQEX", "SQEXponent=", &NoeStore::SQEX),
      real_row("SQOF", "SQOFfset=", &NoeStore::SQOF),
      real_row("SQMO", "SQMOFfset=", &NoeStore::SQMO),
      int_row("SOEX", "SOEXponent=", &NoeStore::SOEX),
      real_row("RSWI", "RSWItch=", &NoeStore::RSWI),
      real_row("ASYM", "ASYMptote=", &NoeStore::ASYM),
      int_row("MSOE", "SOEXponent=", &NoeStore::MSOE),
      real_row("MRSW", "RSWItch=", &NoeStore::MRSW),
      real_row("MASY", "ASYMptote=", &NoeStore::MASY),
      {"NCOU", 4, [](NoeFlags&) { ncount(); }},
      real_row("BHIG", "BHIGht=", &NoeStore::BHIG),
      {"DIST", 4, [](NoeFlags&) { reclassify(); }},
      {"COUN", 4, [](NoeFlags&) { count_violations(); }},
      {"PRIN", 4,
       [](NoeFlags&) {
         if (!noe_analysis_hooks().noepri) return not_available("PRINt");
         print_violations();
       }},
      {"OUTD", 4,
       [](NoeFlags&) {
         NoeAnalysisHooks& h = noe_analysis_hooks();
         if (!h.noeout) return not_available("OUTD");
         h.noeout(0);
         if (noe_store().NOE_CV_SET > 0) h.noeout(1);
       }},
      {"DEN", 3,
       [](NoeFlags&) {
         if (!noe_analysis_hooks().noeden) return not_available("DEN");
         den_update();
       }},
      {"ANAL", 4,
       [](NoeFlags&) {
         std::string w = "    ";
         nexta4("ANALyse=", w);
         noe_store().NOE_ANALYSE_MODE = trim4(w);
       }},
      {"CV", 2, [](NoeFlags&) { nexti("CV excluded partition number:", noe_store().NOE_CV_SET); }},
      {"PART", 4,
       [](NoeFlags&) {
         std::int64_t n = 0;
         nexti("number of PARTitions:", n);
         // Writes a partition number into NOE_TEST for each restraint. With none asked for, the
         // chosen test set is cleared too, as it would refer to a partition that no longer exists.
         noecvs(n);
         if (n <= 0) noe_store().NOE_CV_SET = 0;
       }},
      {"PRED", 4,
       [](NoeFlags& f) {
         if (!noe_analysis_hooks().noeprd) return not_available("PREDict");
         noe_analysis_hooks().noeprd(f.i, f.j);
       }},
      {"ENSE", 4, [](NoeFlags&) { ensemble(); }},
  };
  return rows;
}

}  // namespace

void noese2(std::span<std::int64_t> iflags, std::span<std::int64_t> jflags) {
  // Gives the store its first allocation, so that ASSIgn works without NRES. It runs again after a
  // RESEt, which leaves NRES at 0, but not before the next NOE statement.
  if (noe_store().NRES == 0) noehp(NOE_FIRST_NRES);
  NoeFlags flags{iflags, jflags};
  parse_block("NOE>", [&] {
    for (const NoeRow& row : noe_rows()) {
      std::string key(row.key);
      // Pads the row's key as word_key pads the word: "?" becomes "?" with three blanks, so it
      // matches that word alone and not longer ones beginning with it.
      key.resize(row.n, ' ');
      if (word_key(row.n) == key) {
        row.run(flags);
        return true;
      }
    }
    // Tells parse_block that the word is not one of this statement's.
    return false;
  });
}

void noeset() {
  const std::int64_t natom = mtf().NATOM;
  // The two selection arrays have one entry per atom. They are made once per statement and lent to
  // each ASSIgn and PREDict in it, and released in reverse order.
  HeapArray<std::int64_t> first(natom);
  HeapArray<std::int64_t> second(natom);
  noese2(first.span(), second.span());
  second.reset();
  first.reset();
}

namespace {

// The initialiser runs during static initialisation and ties the module in: the energy term for
// the NOE slot, the release through noeres when restraints exist, and the answer to whether a test
// set is chosen. The callbacks read the store when they are called, not now.
const bool registered = [] {
  register_global_term(slot::NOE, [](double& e) { enoe(e, "NOAN", 0); });
  register_scratc(ScratcStep::Noe, {[] { return noe_store().NOE_COUNT > 0; }, [] { noeres(); }});
  dispatch_hooks().noe_cross_validation = [] { return noe_store().NOE_CV_SET > 0; };
  return true;
}();

const StatementRegistrar noe_stmt("NOE", reading_data([] { noeset(); }));  // restraint tables
const RoutineRegistrar noeini_routine("noeini", [] { noeini(); });
const RoutineRegistrar noehp_routine("noehp", [] { noehp(0); });

}  // namespace

}  // namespace zeb
