// The OPTImize statements of XRAY: OVERall (overall scale and B of one object against the target).
#include "xray/optimize/xropti.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dynamics/lbfgs.hpp"
#include "dynamics/powell.hpp"
#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "selection/selrpn.hpp"
#include "services/fformat.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "services/array.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/targets/xtarget.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

using Cx = std::complex<double>;

// The record is one function-local static, built on the first call. The minimiser callbacks
// capture nothing, so the chosen object, the options, the cycle counter and the best values reach
// each evaluation through this shared record. Two refinements can therefore not run interleaved.
XrOpt& xropt() {
  static XrOpt r;
  return r;
}

// The slot order is a contract: 0 is K, 1 the isotropic B, 2 to 7 the tensor as B11 B22 B33 B12
// B13 B23. The slot numbers in overall_vector and the copies from begin()+2 in xofun2 rely on it.
std::array<double, 8> overall_values(const XrOpt& r) {
  return {r.OVERALL_K,   r.OVERALL_B,   r.OVERALL_B11, r.OVERALL_B22,
          r.OVERALL_B33, r.OVERALL_B12, r.OVERALL_B13, r.OVERALL_B23};
}

// Must mirror the order of overall_values exactly, because callers read all eight values, change
// some and write all eight back.
void set_overall_values(XrOpt& r, const std::array<double, 8>& v) {
  r.OVERALL_K = v[0];
  r.OVERALL_B = v[1];
  r.OVERALL_B11 = v[2];
  r.OVERALL_B22 = v[3];
  r.OVERALL_B33 = v[4];
  r.OVERALL_B12 = v[5];
  r.OVERALL_B13 = v[6];
  r.OVERALL_B23 = v[7];
}

// An atom enters the list when it has a positive scatterer class and is flagged in at least one of
// the NASSOC associations. Atoms are scanned upwards from 1, so the result is ascending and free
// of duplicates; BRun positions refer to this order.
std::vector<std::int64_t> xray_atom_list() {
  const XTarg& t = xtarg();
  const std::int64_t natom = mtf().NATOM;
  const std::span<const std::int64_t> class_of = scatter_class_of();
  std::vector<std::int64_t> list;
  for (std::int64_t a = 1; a <= natom; ++a) {
    // Atom numbers start at 1 while the spans start at 0, hence a - 1. The length test comes
    // first, so an atom beyond the end of the class table counts as having no class instead of
    // being read out of range.
    if (static_cast<std::int64_t>(class_of.size()) < a || class_of[static_cast<std::size_t>(a - 1)] <= 0) continue;
    bool in = false;
    // The search stops at the first association that holds the atom, which also keeps an atom
    // shared by several associations from being listed twice.
    for (std::int64_t e = 1; e <= t.NASSOC && !in; ++e) {
      const std::span<const std::int64_t> f = std::as_const(t.ASSOCFLAGS(e)).span();
      in = static_cast<std::int64_t>(f.size()) >= a && f[static_cast<std::size_t>(a - 1)] != 0;
    }
    if (in) list.push_back(a);
  }
  return list;
}

// Returns the classes parallel to the given list. There is no bounds test here: each atom number
// must lie within the class table, which holds for lists made by xray_atom_list.
std::vector<std::int64_t> xray_atom_classes(std::span<const std::int64_t> list) {
  const std::span<const std::int64_t> class_of = scatter_class_of();
  std::vector<std::int64_t> classes;
  classes.reserve(list.size());
  for (std::int64_t a : list) classes.push_back(class_of[static_cast<std::size_t>(a - 1)]);
  return classes;
}

// Each of the four fields is padded with blanks or cut to exactly four characters, so a label is
// 19 characters wide with its three separators and columns line up in the output.
std::string opt_atom_label(std::int64_t a) {
  const Mtf& m = mtf();
  auto f4 = [](std::string v) {
    v.resize(4, ' ');
    return v;
  };
  return f4(m.SEGID(a)) + " " + f4(m.RESNAME(a)) + " " + f4(m.RESID(a)) + " " + f4(m.NAME(a));
}

// Brings a method name to exactly six characters, the form opt_minimise compares. "LBFGS" becomes
// "LBFGS " with a trailing blank, and a longer word is cut, so "POWELLX" is accepted as "POWELL".
std::string opt_method_word(std::string w) {
  w.resize(6, ' ');
  return w;
}

// Common entry to both minimisers for the overall and the B-factor refinement. The method must
// already have passed through opt_method_word. On return x is whatever the minimiser left, which
// need not be the best point seen; callers restore the best values they recorded during the
// evaluations. The final function value stays local and is dropped.
std::int64_t opt_minimise(const std::string& method, OptTarget fun, std::int64_t n, double accuracy,
                          std::int64_t nstep, double drop, std::span<double> x, std::span<double> g,
                          std::int64_t maxfev) {
  double f = 0.0;
  if (method == "POWELL") {
    // The conjugate gradient routine gets six work vectors of length n in one block. The array
    // lives until the return expression has been evaluated, so the span stays valid during the
    // run.
    HeapArray<double> work(6 * n);
    const CgFunction cg = [fun](std::int64_t m, std::span<double> xx, double& ff, std::span<double> gg) {
      fun(m, xx, ff, gg);
    };
    return zxcgr(cg, n, accuracy, nstep, drop, x, g, f, work.span());
  }
  if (method == "LBFGS ") {
    // With 6 correction pairs the L-BFGS workspace is n*(2*6+1) + 2*6, that is 13n + 12. Changing
    // the 6 in the call below means changing this size with it.
    HeapArray<double> diag(n), copy(n), work(13 * n + 12);
    // The print request is not read: every call is an evaluation.
    const LbfgsFunction lb = [fun](std::int64_t m, std::span<double> xx, double& ff, std::span<double> gg,
                                   std::int64_t, bool) { fun(m, xx, ff, gg); };
    zxlbfgs(lb, n, 6, x, g, f, false, diag.span(), 1, accuracy, nstep, work.span(), copy.span(), maxfev);
    // This path has no termination code to pass on, so callers get a separate value that falls
    // into the default branch of their switch and prints no message.
    return OPT_LBFGS_RAN;
  }
  return OPT_UNKNOWN_METHOD;
}

namespace {

// Trailing blanks removed.
std::string rtrim(const std::string& s) { return s.substr(0, static_cast<std::size_t>(trimm(s))); }

constexpr double kDegToRad = 0.017453292519943334;
// U = B / (8 pi^2), so B = 20 corresponds to U = 0.2533. It is used for the printed U line only;
// refinement works in B throughout.
constexpr double kBtoU = 0.012665147955292165;

struct RecipCell {
  double as = 0, bs = 0, cs = 0, cosas = 0, cosbs = 0, cosgs = 0;
};

// The reciprocal cell of the database's cell; the volume is stored back.
RecipCell reciprocal_cell() {
  XCrystD& d = dxcryst();
  const double a = d.CELL[0], b = d.CELL[1], c = d.CELL[2];
  const double al = d.CELL[3] * kDegToRad, be = d.CELL[4] * kDegToRad, ga = d.CELL[5] * kDegToRad;
  const double ca = std::cos(al), cb = std::cos(be), cg = std::cos(ga);
  const double sa = std::sin(al), sb = std::sin(be), sg = std::sin(ga);
  RecipCell r;
  r.cosas = (cb * cg - ca) / (sb * sg);
  r.cosbs = (ca * cg - cb) / (sa * sg);
  r.cosgs = (ca * cb - cg) / (sa * sb);
  const double v = a * b * c * std::sqrt(1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg);
  d.CELLVOLUME = v;
  r.as = b * c * sa / v;
  r.bs = a * c * sb / v;
  r.cs = a * b * sg / v;
  return r;
}

// The symmetry restriction of a tensor (or of its gradient), then the
// traceless diagonal when the isotropic part is left out.  t: B11 B22 B33 B12 B13 B23.
void restrict_tensor(std::array<double, 6>& t, const RecipCell& rc, const std::string& mode, bool iso) {
  const bool all = mode == "ALL ", offd = mode == "OFFD";
  if (all) {
    // Axis lengths are compared exactly. Equal cell edges with equal angles go through the same
    // arithmetic and give identical numbers, so no tolerance is used. Axes that agree only nearly
    // are treated as independent.
    if (rc.as == rc.bs) {
      if (rc.bs == rc.cs) {
        const double m = (t[0] + t[1] + t[2]) / 3.0;
        t[0] = t[1] = t[2] = m;
      } else {
        t[0] = t[1] = (t[0] + t[1]) / 2.0;
      }
    } else if (rc.bs == rc.cs) {
      t[1] = t[2] = (t[1] + t[2]) / 2.0;
    } else if (rc.cs == rc.as) {
      t[0] = t[2] = (t[0] + t[2]) / 2.0;
    }
  }
  if (all || offd) {
    // An off-diagonal term is kept only where the reciprocal angle differs from 90 degrees. For a
    // cell with angles 90, 90, 120, cosgs is 0.5 and B12 stays, while B13 and B23 become zero. The
    // 0.001 margin absorbs the rounding in the cosine of 90 degrees.
    if (std::abs(rc.cosas) < 0.001) t[5] = 0.0;
    if (std::abs(rc.cosbs) < 0.001) t[4] = 0.0;
    if (std::abs(rc.cosgs) < 0.001) t[3] = 0.0;
    // Three equal axes with three equal oblique angles: the off-diagonal terms are tied to their
    // common mean. The last condition leaves out the right-angled case, whose terms were just set
    // to zero.
    if (rc.as == rc.bs && rc.bs == rc.cs && rc.cosas == rc.cosbs && rc.cosbs == rc.cosgs &&
        std::abs(rc.cosas) > 0.001) {
      const double m = (t[3] + t[4] + t[5]) / 3.0;
      t[3] = t[4] = t[5] = m;
    }
  }
  // Subtracting the mean makes the diagonal sum to zero, for example (10, 20, 30) becomes (-10, 0,
  // 10). It runs after the symmetry averaging; averaging preserves the sum, so both conditions
  // hold at the end.
  if (!iso) {
    const double m = (t[0] + t[1] + t[2]) / 3.0;
    t[0] -= m;
    t[1] -= m;
    t[2] -= m;
  }
}

// Puts the saved values back into the object when the evaluation leaves,
// a stop of the run included.
class RestoreObject {
 public:
  RestoreObject(std::span<Cx> f, std::span<const Cx> save, std::span<const std::int64_t> flags, std::size_t n)
      : f_(f), save_(save), flags_(flags), n_(n) {}
  RestoreObject(const RestoreObject&) = delete;
  RestoreObject& operator=(const RestoreObject&) = delete;
  ~RestoreObject() {
    // Touches the flagged reflections only. The same flags select what is saved and what is
    // scaled, so unflagged entries of the save array are never read.
    for (std::size_t j = 0; j < n_; ++j)
      if (flags_[j] != 0) f_[j] = save_[j];
  }

 private:
  std::span<Cx> f_;
  std::span<const Cx> save_;
  std::span<const std::int64_t> flags_;
  std::size_t n_;
};

// The parameter vector: K when refined, then B or the tensor when refined;
// filled from the record (fill) or read into it.  Returns its length.
std::int64_t overall_vector(XrOpt& r, std::span<double> x, bool fill) {
  std::array<double, 8> v = overall_values(r);
  std::vector<std::size_t> slots;
  if (r.QKSCALE) slots.push_back(0);
  if (r.QBSCALE) {
    if (r.QANISO) for (std::size_t i = 2; i < 8; ++i) slots.push_back(i);
    else slots.push_back(1);
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (fill) x[i] = v[slots[i]];
    else v[slots[i]] = x[i];
  }
  // In the read direction, slots that are not refined keep their recorded values, so a fixed K
  // given by the user still takes part in the scaling.
  set_overall_values(r, v);
  return static_cast<std::int64_t>(slots.size());
}

// Prints one evaluation. The gradient is shown as a root mean square over the n parameters, so (3,
// 4) prints as sqrt(25/2) = 3.536, and n = 0 prints zero instead of dividing by it.
void cycle_report(const XrOpt& r, double e, std::span<const double> g, std::int64_t n) {
  double ss = 0.0;
  for (std::int64_t i = 0; i < n; ++i) ss += g[i] * g[i];
  const double rms = std::sqrt(std::max(0.0, n > 0 ? ss / static_cast<double>(n) : 0.0));
  wrout(" --------------- cycle=" + ff::I(r.OPT_CYCLE, 6) + " --------------------------------------------------");
  if (r.QBSCALE && r.QANISO) {
    const std::array<double, 6> t{r.OVERALL_B11, r.OVERALL_B22, r.OVERALL_B33,
                                  r.OVERALL_B12, r.OVERALL_B13, r.OVERALL_B23};
    const char* names[] = {"11", "22", "33", "12", "13", "23"};
    std::string bl = " |", ul = " |";
    for (int i = 0; i < 6; ++i) {
      bl += std::string(i ? " B" : "B") + names[i] + "=" + ff::F(t[i], 8, 4);
      ul += std::string(i ? " U" : "U") + names[i] + "=" + ff::F(t[i] * kBtoU, 8, 4);
    }
    wrout(bl + "|");
    wrout(ul + "|");
    wrout(" | E(XREF)=" + ff::E(e, 10, 3) + "  grad(E)=" + ff::E(rms, 10, 3) + "  K=" + ff::F(r.OVERALL_K, 10, 5) +
          "                        |");
  } else {
    wrout(" | K=" + ff::F(r.OVERALL_K, 10, 5) + "  B=" + ff::F(r.OVERALL_B, 10, 5) + " E(XREF)=" + ff::E(e, 10, 3) +
          "  grad(E)=" + ff::E(rms, 10, 3) + "           |");
  }
  wrout(std::string(" --------------------------------------------") + "-----------------------------------");
}

}  // namespace

// One evaluation: save the flagged structure factors, scale them in place, compute the target,
// then turn its derivatives into derivatives with respect to K and B. The scaling has to be in
// place because xtargets receives no structure factors as arguments. The arrays save and deriv
// need at least NREFL entries, and assoc is the 1-based association of the object f.
void xofun2(std::int64_t& n, std::span<double> x, double& e, std::span<double> g, std::span<const std::int64_t> h,
            std::span<const std::int64_t> k, std::span<const std::int64_t> l, std::span<Cx> f, std::span<Cx> save,
            std::span<Cx> deriv, std::span<const std::int64_t> flags, std::int64_t assoc) {
  XrOpt& r = xropt();
  XTarg& t = xtarg();
  const std::size_t nref = static_cast<std::size_t>(ixcryst().NREFL);
  // The copy must be complete before the guard is built and before any scaling. It also serves as
  // the unscaled input for the scaling loop and for the gradient.
  for (std::size_t j = 0; j < nref; ++j)
    if (flags[j] != 0) save[j] = f[j];
  // Declared here so that its destructor undoes the scaling on every way out after this point.
  // Each evaluation thus starts from the unscaled object, and scale factors do not accumulate from
  // cycle to cycle.
  const RestoreObject restore(f, save, flags, nref);

  const std::int64_t np = overall_vector(r, x, false);
  const bool tensor = r.QBSCALE && r.QANISO;
  n = np;
  RecipCell rc;
  std::array<double, 6> bt{};
  if (tensor) {
    rc = reciprocal_cell();
    std::array<double, 8> v = overall_values(r);
    std::copy(v.begin() + 2, v.end(), bt.begin());
    // The restricted tensor goes back into the record but not into x. The minimiser keeps its own
    // free parameters, while the report and the stored best values show the tensor that was really
    // applied.
    restrict_tensor(bt, rc, r.RESTRICTION_MODE, r.QISO);
    std::copy(bt.begin(), bt.end(), v.begin() + 2);
    set_overall_values(r, v);
  }

  // The temperature factor of reflection j, and its reciprocal coordinates.
  const CellMatrix& m = dxcryst().ORTHTOFRAC;
  // Fills only the coordinates its branch needs: xs, ys, zs for the tensor, s2 for the isotropic
  // case. The isotropic factor is exp(-B s^2 / 4), so B = 20 at s^2 = 0.25 gives exp(-1.25) =
  // 0.287. The off-diagonal terms count twice because the tensor is symmetric.
  const auto temperature = [&](std::size_t j, double& s2, double& xs, double& ys, double& zs) {
    if (tensor) {
      xs = static_cast<double>(h[j]) * rc.as;
      ys = static_cast<double>(k[j]) * rc.bs;
      zs = static_cast<double>(l[j]) * rc.cs;
      return std::exp(-0.25 * (bt[0] * xs * xs + bt[1] * ys * ys + bt[2] * zs * zs + 2.0 * bt[3] * xs * ys +
                               2.0 * bt[4] * xs * zs + 2.0 * bt[5] * ys * zs));
    }
    s2 = xrssq(h[j], k[j], l[j], m);
    return std::exp(-r.OVERALL_B * s2 / 4.0);
  };
  for (std::size_t j = 0; j < nref; ++j) {
    if (flags[j] == 0) continue;
    double s2 = 0, xs = 0, ys = 0, zs = 0;
    f[j] = r.OVERALL_K * temperature(j, s2, xs, ys, zs) * save[j];
  }

  // The target of the working set with the derivatives of the one entry.
  const std::size_t need = nref * static_cast<std::size_t>(assoc);
  HeapArray<Cx> wide;
  std::span<Cx> all = deriv;
  if (assoc > 1) {
    wide = HeapArray<Cx>(static_cast<std::int64_t>(need));
    all = wide.span();
  }
  // Cleared before the call, so no values of an earlier evaluation remain in the blocks.
  std::fill(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(need), Cx{});
  t.XRAYE0 = xtargets(true, false, 1, all.first(need), assoc, t.XRAYWA);
  if (assoc > 1)
    std::copy(all.begin() + static_cast<std::ptrdiff_t>(need - nref), all.begin() + static_cast<std::ptrdiff_t>(need),
              deriv.begin());
  e = t.XRAYE0;
  // The best parameters are stored here, but BEST_TARGET changes only at the end of the function,
  // once the cycle number is known. Both tests compare the same e with the same old value, so
  // parameters, cycle and target stay in step. The strict comparison keeps the earlier of two
  // equal results.
  if (e < r.BEST_TARGET) r.BEST_OVERALL = overall_values(r);

  for (std::int64_t i = 0; i < np; ++i) g[i] = 0.0;
  double gk = 0.0, gb = 0.0;
  std::array<double, 6> gt{};
  for (std::size_t j = 0; j < nref; ++j) {
    if (flags[j] == 0) continue;
    // Real part of the unscaled value times the conjugate derivative: the change of the target for
    // a unit change of a real scale on this reflection. It has to use save, because f already
    // contains K and the temperature factor.
    const double gj = save[j].real() * deriv[j].real() + save[j].imag() * deriv[j].imag();
    double s2 = 0, xs = 0, ys = 0, zs = 0;
    const double tj = temperature(j, s2, xs, ys, zs);
    // dE/dK is the sum of T * gj without K, since K multiplies linearly. The B terms below do
    // carry K.
    gk += tj * gj;
    if (tensor) {
      const double a = r.OVERALL_K * tj * gj;
      // The factors follow from the exponent: -1/4 for a diagonal term, and -2/4 = -1/2 for an
      // off-diagonal one, which appears twice there.
      gt[0] -= 0.25 * xs * xs * a;
      gt[1] -= 0.25 * ys * ys * a;
      gt[2] -= 0.25 * zs * zs * a;
      gt[3] -= 0.5 * xs * ys * a;
      gt[4] -= 0.5 * xs * zs * a;
      gt[5] -= 0.5 * ys * zs * a;
    } else {
      gb -= r.OVERALL_K / 4.0 * s2 * tj * gj;
    }
  }
  std::int64_t at = 0;
  // The gradient must be packed in the same order as overall_vector packs the parameters: K first,
  // then the six tensor terms or the single B.
  if (r.QKSCALE) g[at++] = gk;
  if (r.QBSCALE) {
    if (r.QANISO) {
      restrict_tensor(gt, rc, r.RESTRICTION_MODE, r.QISO);
      for (double v : gt) g[at++] = v;
    } else {
      g[at++] = gb;
    }
  }

  // A negative counter marks derivative testing: evaluations are then neither counted nor
  // reported. Otherwise it counts evaluations, not minimiser steps, and line search trials are
  // included.
  if (r.OPT_CYCLE >= 0) {
    ++r.OPT_CYCLE;
    cycle_report(r, e, g, np);
  }
  if (e < r.BEST_TARGET) {
    r.BEST_CYCLE = r.OPT_CYCLE;
    r.BEST_TARGET = e;
  }
}

namespace {

// One evaluation on the recorded object with work arrays of its own (the
// function of both minimisers and of the DEBUg loop).
void xofunc(std::int64_t& n, std::span<double> x, double& f, std::span<double> g) {
  XrOpt& r = xropt();
  const std::int64_t nref = ixcryst().NREFL;
  const ReflView view = refl_view();
  std::span<Cx> obj = xobjects().SFOBJPTR(r.OVERALL_OBJPTR).comp();
  HeapArray<Cx> save(nref);
  HeapArray<Cx> deriv(nref);
  xofun2(n, x, f, g, view.h, view.k, view.l, obj, save.span(), deriv.span(), xtarg().TESTFLAGS.span(),
         r.OVERALL_ASSOC);
  deriv = HeapArray<Cx>();  // released before the saved values
}

// The minimisation driver: start vector, DEBUg, the minimiser, the best values.
void xoisot(std::int64_t nstep, std::span<double> param, std::span<double> grad, double drop, double step,
            double tol, bool debug, bool& error, const std::string& method, std::int64_t maxfev) {
  XrOpt& r = xropt();
  r.BEST_TARGET = 1e10;
  r.BEST_CYCLE = 0;
  // Packs the user's starting values. From here on the length np is fixed, and x and g are cut to
  // it.
  const std::int64_t np = overall_vector(r, param, true);
  const std::span<double> x = param.first(static_cast<std::size_t>(np));
  const std::span<double> g = grad.first(static_cast<std::size_t>(np));
  if (debug) {
    // Set to -1 so that xofun2 leaves out the cycle reports.
    r.OPT_CYCLE = -1;
    if (step == 0.0) {
      wrndie(-5, "XBDEBUG", "STEP must not be zero.");
      return;
    }
    for (std::int64_t i = 0; i < np; ++i) {
      std::int64_t n = np;
      double tp = 0, tm = 0, t0 = 0;
      // Central difference: evaluate at x + step and x - step, return to x, and evaluate once
      // more. The third call has to come last because every call overwrites g, and the analytic
      // value printed must belong to the unshifted point.
      x[i] += step;
      xofunc(n, x, tp, g);
      x[i] -= 2.0 * step;
      xofunc(n, x, tm, g);
      const double fd = (tp - tm) / (2.0 * step);
      x[i] += step;
      xofunc(n, x, t0, g);
      wrout(" XBDEBUG: parameter # " + ff::I(i + 1, 6) + " analyt.=" + ff::E(g[i], 12, 5) +
            " finite=" + ff::E(fd, 12, 5));
    }
    return;
  }
  r.OPT_CYCLE = 0;
  // Seeds the best values with the start, so that a run without a single evaluation, as with an
  // unknown method, restores the starting parameters and reports cycle 0.
  r.BEST_OVERALL = overall_values(r);
  error = false;
  // The squared tolerance is multiplied by the number of parameters, as suits a sum of squares, so
  // TOLErance reads as an r.m.s. gradient. With 7 parameters and 1e-5 the limit is 7e-10.
  const double accuracy = static_cast<double>(np) * tol * tol;
  const auto target = [](std::int64_t n, std::span<double> xx, double& ff, std::span<double> gg) {
    xofunc(n, xx, ff, gg);
  };
  switch (opt_minimise(method, target, np, accuracy, nstep, drop, x, g, maxfev)) {
    case cgcode::CONVERGED: wrout(" XBREF: gradient converged"); break;
    case cgcode::LINE_SEARCH: wrout(" XBREF: Line search terminated"); break;
    case cgcode::UPHILL:
      wrout(" %XBREF-ERR: Search Direction Uphill");
      error = true;
      break;
    case cgcode::CALL_LIMIT: wrout(" XBREF: step limit reached"); break;
    case cgcode::NO_REDUCTION:
      wrout(" %XBREF-ERR: Failure to reduce E");
      error = true;
      break;
    case OPT_UNKNOWN_METHOD: wrndie(-5, "XOISOT", "unknown minimization method."); break;
    default: break;
  }
  // The last evaluation may have been a poorer line search trial, and each evaluation writes its
  // own parameters into the record. This puts the best set back before the caller declares the
  // symbols.
  set_overall_values(r, r.BEST_OVERALL);
  wrout(" XOVERB: using the parameters (at cycle " + ff::I(r.BEST_CYCLE, 6) + ") which produce the minimum target. ");
}

void settings_block(std::int64_t nstep, double drop, double tol, std::int64_t maxfev, const std::string& method) {
  const XrOpt& r = xropt();
  wrout(std::string(" ---------------------------") + "overall-B-refinement-parameters---------------------");
  wrout(" | NSTEp=" + ff::I(nstep, 6) + " DROP=" + ff::F(drop, 12, 5) + " TOLErance=" + ff::F(tol, 12, 5));
  wrout(" | MAXFevaluations=" + ff::I(maxfev, 5));
  wrout(" | METHod=" + method);
  if (r.QANISO) {
    wrout(" | B11=" + ff::F(r.OVERALL_B11, 5, 2) + " B22=" + ff::F(r.OVERALL_B22, 5, 2) +
          " B33=" + ff::F(r.OVERALL_B33, 5, 2) + " B12=" + ff::F(r.OVERALL_B12, 5, 2) +
          " B13=" + ff::F(r.OVERALL_B13, 5, 2) + " B23=" + ff::F(r.OVERALL_B23, 5, 2) +
          "  K=" + ff::F(r.OVERALL_K, 8, 4));
    wrout(" | RESTriction=" + r.RESTRICTION_MODE);
  } else {
    wrout(" | K=" + ff::F(r.OVERALL_K, 10, 5) + "  B=" + ff::F(r.OVERALL_B, 12, 5));
  }
  wrout(std::string(" ---------------------------") + "----------------------------------------------------");
}

}  // namespace

// Reads the OVERall options, checks the object and its target association, minimises, and declares
// the results as symbols. The object itself is left unscaled; the printed recipe shows how to
// apply the result.
void xoverb() {
  Reader& rd = rdr();
  XrOpt& r = xropt();
  std::int64_t nstep = 20, maxfev = 10;
  double drop = 0.4, step = 0.001, tol = 1e-5;
  bool debug = false;
  std::string method = "POWELL", name = "FCALC";
  // Every statement starts from K = 1 and zero B values, so results of an earlier statement do not
  // carry over. The switches below are reset for the same reason.
  set_overall_values(r, {1, 0, 0, 0, 0, 0, 0, 0});
  r.QKSCALE = false;
  r.QBSCALE = true;
  r.QANISO = false;
  r.QISO = true;
  r.RESTRICTION_MODE = "ALL ";
  pusend("OVERALL_B>");
  while (!rd.PARSER_DONE) {
    nextwd("OVERALL_B>");
    bool used = false;
    miscom("OVERALL_B>", used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-xray-optimize-overall");
    else if (k == "NSTE") nexti("Number of steps= ", nstep);
    else if (k == "MAXF") nexti("MAXFev=", maxfev);
    else if (k == "DROP") nextf("DROP=", drop);
    else if (k == "TOLE") nextf("TOLErance=", tol);
    else if (k == "METH") {
      // Normalised at once, so the settings block shows the name in the form that will be
      // compared. Names are not checked here; an unknown one is noticed only when the minimiser is
      // chosen.
      nextst("METHod=", method, 160);
      method = opt_method_word(method);
    } else if (word_is("?")) settings_block(nstep, drop, tol, maxfev, method);
    else if (word_is("NAME")) nextst("NAME=", name, 160);
    else if (k == "KSCA") nextlo("KSCAle=", r.QKSCALE);
    else if (k == "BSCA") nextlo("BSCALe=", r.QBSCALE);
    else if (word_is("K")) nextf("K=", r.OVERALL_K);
    else if (word_is("B")) nextf("B=", r.OVERALL_B);
    else if (k == "B11 ") nextf("B11=", r.OVERALL_B11);
    else if (k == "B22 ") nextf("B22=", r.OVERALL_B22);
    else if (k == "B33 ") nextf("B33=", r.OVERALL_B33);
    else if (k == "B12 ") nextf("B12=", r.OVERALL_B12);
    else if (k == "B13 ") nextf("B13=", r.OVERALL_B13);
    else if (k == "B23 ") nextf("B23=", r.OVERALL_B23);
    else if (k == "STEP") nextf("STEP=", step);
    else if (k == "DEBU") nextlo("DEBUg=", debug);
    else if (k == "ANIS") nextlo("ANISotropic=", r.QANISO);
    else if (k == "ISOT") nextlo("ISOTropic=", r.QISO);
    else if (k == "REST") nexta4("RESTriction=", r.RESTRICTION_MODE);
    else chkend("OVERALL_B>", rd.PARSER_DONE);
  }
  // Cleared before any early return. The flag belongs to the shared reader, and if it stayed set
  // the option loop of the next statement would end before reading a word.
  rd.PARSER_DONE = false;
  method = opt_method_word(method);

  // Without the isotropic part and without a tensor there is no B parameter left to refine.
  // Dropping QBSCALE may also leave nothing at all, which the next test catches.
  if (r.QBSCALE && !r.QANISO && !r.QISO) {
    wrout(" %XOVERB-ERR: Inconsistent options: QBSCAle=TRUE, QISO=FALSE");
    wrout("              and QANISO=FALSE.  QBSCAle set to FALSE.");
    r.QBSCALE = false;
  }
  if ((!r.QKSCALE && !r.QBSCALE) || ixcryst().NREFL == 0) return;

  XObjects& o = xobjects();
  name = rtrim(name);
  // A name longer than the object table allows is treated as undeclared without a search.
  std::int64_t obj = name.size() > static_cast<std::size_t>(XOBJNAME) ? 0 : fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), name);
  if (obj == 0) {
    wrout(" %XOFUNC-ERR: reciprocal space object \"" + name + "\" not declared.");
    wrndie(0, "XOFUNC", "object undeclared.");
    return;
  }
  chksftype(obj, o.SFOBJNAME.vec(), o.SFOBJTYPE.vec(), "COMP", "XOFUNC");
  // Tested again because the type check receives obj as well, and zero is not a valid object
  // number from here on.
  if (obj == 0) return;
  if (!o.SFOBJPTR(obj).allocated()) {
    wrout(" %XOFUNC-ERR: reciprocal space object \"" + name + "\" has not been defined.");
    wrndie(0, "XOFUNC", "object undefined.");
    return;
  }
  r.OVERALL_OBJPTR = obj;
  const XTarg& t = xtarg();
  r.OVERALL_ASSOC = 0;
  // Associations are matched by name without trailing blanks, and the last match wins. Without an
  // association there would be no derivatives for the object, so the statement stops.
  for (std::int64_t e = 1; e <= t.NASSOC; ++e)
    if (rtrim(t.ASSOCNAME(e)) == name) r.OVERALL_ASSOC = e;
  if (r.OVERALL_ASSOC == 0) {
    wrout(" %XOFUNC-ERR: Object " + name + " has no dtarget expression associated.");
    wrndie(-5, "XRAY", "object not associated with dtarget expression.");
    return;
  }

  std::array<double, 7> param{}, grad{};
  xoisot(nstep, param, grad, drop, step, tol, debug, rd.ERROR_FLAG, method, maxfev);
  // After a derivative test or a failed minimisation no symbols are declared, so scripts keep
  // their former values of $KSCALE and the B symbols.
  if (debug || rd.ERROR_FLAG) return;
  // K is declared even when it was not refined; it then holds the value given or the default 1, so
  // the printed recipe is complete in both cases.
  declar_real("KSCALE", r.OVERALL_K);
  wrout(" XOVERB: overall scale K ( $KSCALE=" + ff::F(r.OVERALL_K, 10, 5) + " )");
  if (r.QBSCALE && r.QANISO) {
    const std::array<std::pair<const char*, double>, 6> b{{{"B_11", r.OVERALL_B11},
                                                           {"B_22", r.OVERALL_B22},
                                                           {"B_33", r.OVERALL_B33},
                                                           {"B_12", r.OVERALL_B12},
                                                           {"B_13", r.OVERALL_B13},
                                                           {"B_23", r.OVERALL_B23}}};
    for (const auto& [sym, v] : b) declar_real(sym, v);
    wrout(" XOVERB: overall anisotropic B values: ");
    for (const auto& [sym, v] : b) wrout(std::string("         ( $") + sym + "=" + ff::F(v, 10, 5) + " )");
    wrout(" XOVERB: To apply use");
    wrout("  $KSCALE *exp(-( $B_11*h*h*$astar*$astar");
    wrout("                 +$B_22*k*k*$bstar*$bstar");
    wrout("                 +$B_33*l*l*$cstar*$cstar");
    wrout("                 +2.0*$B_12*h*k*$astar*$bstar");
    wrout("                 +2.0*$B_13*h*l*$astar*$cstar");
    wrout("                 +2.0*$B_23*k*l*$bstar*$cstar");
    wrout("                 )/4.0)) * <structure-factor-array>");
  } else {
    declar_real("BSCALE", r.OVERALL_B);
    wrout(" XOVERB: overall B-factor ( $BSCALE=" + ff::F(r.OVERALL_B, 10, 5) + " )");
    wrout(" XOVERB: To apply use");
    wrout("  $KSCALE*exp(- $BSCALE s^2 )/4.0))*<structure-factor-array>");
  }
}

// ---- OPTImize BFACtor: restrained B-factor refinement ----
namespace {

// The arrays of one BFACtor statement (atom numbers from 1; per-atom arrays
// at atom-1; positions of the X-ray atom list from 1).
struct BRun {
  std::vector<std::int64_t> xatoms;           // XRAY_ATOM_LIST
  HeapArray<double> bsigma, asigma;           // BOND_SIGMA, ANGLE_SIGMA
  HeapArray<std::int64_t> bgroup, agroup;     // BOND_SIGMA_GROUP, ANGLE_SIGMA_GROUP
  std::int64_t nbgroup = 0, nagroup = 0;
  std::vector<std::int64_t> gatoms, gptr;     // OPT_GROUP_ATOMS, OPT_GROUP_POINTER
  HeapArray<double> bstart, bbest;            // B_START, B_BEST
  // The pair lists hold positions in xatoms, not atom numbers. The array pos maps atom to
  // position, with 0 for an atom that is fixed or not in the X-ray list.
  std::vector<std::int64_t> bond1, bond2, angl1, angl3, pos;
  // Indexed by position in xatoms, unlike the per-atom arrays. Energy terms add to it, so whoever
  // starts a new sum has to clear it first.
  HeapArray<double> der;                      // BRES_GRADIENT
};
// Static for the same reason as the options record: the evaluation function has no other way to
// reach the arrays. The statement resets it at its start and on leaving.
BRun& brun() {
  static BRun r;
  return r;
}

// Position map and both pair lists.
void build_pairs(BRun& s) {
  const Mtf& m = mtf();
  XrOpt& r = xropt();
  s.pos.assign(static_cast<std::size_t>(m.NATOM), 0);
  for (std::size_t p = 0; p < s.xatoms.size(); ++p)
    if (m.FIXED(s.xatoms[p]) == 0) s.pos[static_cast<std::size_t>(s.xatoms[p] - 1)] = static_cast<std::int64_t>(p + 1);
  auto at = [&](std::int64_t a) { return s.pos[static_cast<std::size_t>(a - 1)]; };
  s.bond1.clear();
  s.bond2.clear();
  s.angl1.clear();
  s.angl3.clear();
  for (std::int64_t b = 1; b <= m.NBOND; ++b)
    if (at(m.BOND_I(b)) != 0 && at(m.BOND_J(b)) != 0) {
      s.bond1.push_back(at(m.BOND_I(b)));
      s.bond2.push_back(at(m.BOND_J(b)));
    }
  for (std::int64_t t = 1; t <= m.NTHETA; ++t)
    if (at(m.ANGLE_I(t)) != 0 && at(m.ANGLE_K(t)) != 0) {
      s.angl1.push_back(at(m.ANGLE_I(t)));
      s.angl3.push_back(at(m.ANGLE_K(t)));
    }
  r.BOND_RESTRAINT_COUNT = static_cast<std::int64_t>(s.bond1.size());
  r.ANGLE_RESTRAINT_COUNT = static_cast<std::int64_t>(s.angl1.size());
}

// E(BRES) of the pairs (p, q) with the sigmas `sig`, gradient added to DER.
double pair_energy(BRun& s, const std::vector<std::int64_t>& p1, const std::vector<std::int64_t>& p2,
                   const HeapArray<double>& sig) {
  const Coord& c = coord();
  double e = 0.0;
  for (std::size_t k = 0; k < p1.size(); ++k) {
    const std::int64_t a = s.xatoms[static_cast<std::size_t>(p1[k] - 1)], b = s.xatoms[static_cast<std::size_t>(p2[k] - 1)];
    const double d = c.B(a) - c.B(b);
    const double sum = sig.span()[static_cast<std::size_t>(a - 1)] + sig.span()[static_cast<std::size_t>(b - 1)];
    const double w = 1.0 / (sum * sum);
    e += 4.0 * d * d * w;
    s.der.span()[static_cast<std::size_t>(p1[k] - 1)] += 8.0 * d * w;
    s.der.span()[static_cast<std::size_t>(p2[k] - 1)] -= 8.0 * d * w;
  }
  return e;
}

// What bncs gives for one NCS restraint group besides its energy.
struct NcsTerm {
  std::int64_t count = 0;  // restrained entries (free atoms of the X-ray atom list)
  double sumsq = 0.0;      // sum of their squared deviations from the averages
};

// bncs: the NCS term of restraint group g on the current B factors; adds
// the energy to e and the gradient to DER (neither reset).  The average of
// each column takes every atom of the table; only free atoms of the X-ray
// atom list are restrained, and the average is held fixed in the gradient.
NcsTerm bncs(BRun& s, std::int64_t g, double& e) {
  const Ncs& n = ncs();
  const Coord& c = coord();
  const auto gi = static_cast<std::size_t>(g);
  const std::int64_t m = n.NCS_NATOM[gi], k = n.NCS_NEQUIV[gi];
  NcsTerm t;
  // An empty group leaves energy and gradient untouched and reports a count of zero.
  if (m <= 0 || k <= 0) return t;
  const double sigb = n.NCS_SIGB[gi];
  HeapArray<double> avg(mtf().NATOM);
  std::span<double> av = avg.span();
  // All averages are formed before the first deviation is taken, as each one needs the same atom
  // from all k sets.
  for (std::int64_t j = 1; j <= m; ++j) {
    double sum = 0.0;
    for (std::int64_t set = 1; set <= k; ++set) sum += c.B(n.atom(g, j, set));
    av[static_cast<std::size_t>(j - 1)] = sum / static_cast<double>(k);
  }
  std::span<double> der = s.der.span();
  for (std::int64_t set = 1; set <= k; ++set)
    for (std::int64_t j = 1; j <= m; ++j) {
      const std::int64_t a = n.atom(g, j, set);
      const std::int64_t p = s.pos[static_cast<std::size_t>(a - 1)];
      // Atoms without a position are passed over here, though their B factors did enter the
      // average. Without this test the index p - 1 below would be negative.
      if (p == 0) continue;
      const double d = c.B(a) - av[static_cast<std::size_t>(j - 1)];
      if (sigb != 0.0) {  // a zero SIGB is refused before any evaluation; the report only counts
        der[static_cast<std::size_t>(p - 1)] += 2.0 * d / (sigb * sigb);
        e += d * d / (sigb * sigb);
      }
      t.count += 1;
      t.sumsq += d * d;
    }
  return t;
}

// The NCS restraint groups that take part (none unless NCS restraints are defined).
std::int64_t ncs_groups() { return ncs().NCS_RESTRAINTS ? ncs().NCS_NGROUP : 0; }

// The r.m.s. deviation of a group's restrained B factors from their averages.
double ncs_rms(const NcsTerm& t) { return t.count == 0 ? 0.0 : std::sqrt(t.sumsq / static_cast<double>(t.count)); }

// xbset: pair lists, counts and the initial normalised r.m.s. lines.
bool xbset(BRun& s) {
  build_pairs(s);
  struct Kind {
    const std::vector<std::int64_t>*p1, *p2;
    const HeapArray<double>* sig;
    const char *what, *label;
  };
  const std::array<Kind, 2> kinds{{{&s.bond1, &s.bond2, &s.bsigma, " bond restraints on B-factors", "bsigma"},
                                   {&s.angl1, &s.angl3, &s.asigma, " angle restraints on B-factors", "asigma"}}};
  for (const Kind& k : kinds) {
    for (std::size_t i = 0; i < k.p1->size(); ++i) {
      const std::int64_t a = s.xatoms[static_cast<std::size_t>((*k.p1)[i] - 1)];
      const std::int64_t b = s.xatoms[static_cast<std::size_t>((*k.p2)[i] - 1)];
      // The sum is tested, not the single values, because only the sum is a divisor. One zero
      // sigma is acceptable if the partner's is not zero.
      if (k.sig->span()[static_cast<std::size_t>(a - 1)] + k.sig->span()[static_cast<std::size_t>(b - 1)] == 0.0) {
        wrndie(-5, "XBSET", std::string("zero sum of ") + (k.sig == &s.bsigma ? "BOND" : "ANGLe") +
                                " sigmas for a restrained pair.");
        return false;
      }
    }
    // Only the energy is wanted here, but pair_energy adds to the gradient regardless. Clearing
    // keeps the sums of the different restraint kinds apart.
    std::fill(s.der.span().begin(), s.der.span().end(), 0.0);
    const double e = pair_energy(s, *k.p1, *k.p2, *k.sig);
    const auto n = static_cast<std::int64_t>(k.p1->size());
    // Since the energy is a sum of squared normalised differences, this is their r.m.s. value: 1
    // means the differences are on average as large as the sigma allows.
    const double v = n == 0 ? 0.0 : std::sqrt(e / static_cast<double>(n));
    wrout(" XBSET: There are " + ff::I(n, 5) + k.what);
    wrout(std::string("        Initial sum (bi-bj)/") + k.label + "^2: " + ff::F(v, 10, 5));
  }
  const Ncs& nc = ncs();
  for (std::int64_t g = 1; g <= ncs_groups(); ++g) {
    std::fill(s.der.span().begin(), s.der.span().end(), 0.0);
    const double sigb = nc.NCS_SIGB[static_cast<std::size_t>(g)];
    double e = 0.0;
    const NcsTerm t = bncs(s, g, e);
    // The zero SIGB is refused only if the group restrains at least one atom. A group outside the
    // free X-ray atoms cannot contribute and passes.
    if (sigb == 0.0 && t.count > 0) {
      wrndie(-5, "XBSET", "zero SIGB of NCS restraint group " + std::to_string(g) + ".");
      return false;
    }
    const double r = ncs_rms(t);
    wrout(" XBSET: There are " + ff::I(t.count, 5) + " NCS restraints on B-factors" + " for group " + ff::I(g, 3));
    wrout("        Initial rms deviation of B-factors is: " + ff::F(r, 10, 5) + " target=" + ff::F(sigb, 10, 5));
  }
  return true;
}

// xbrms: counts and r.m.s. B differences overall and per sigma group, declared as symbols.
void xbrms(BRun& s) {
  build_pairs(s);
  const Coord& c = coord();
  struct Kind {
    const std::vector<std::int64_t>*p1, *p2;
    const HeapArray<std::int64_t>* group;
    std::int64_t ngroup;
    const char *suffix, *word;
  };
  const std::array<Kind, 2> kinds{{{&s.bond1, &s.bond2, &s.bgroup, s.nbgroup, "BOND", "bond"},
                                   {&s.angl1, &s.angl3, &s.agroup, s.nagroup, "ANGL", "angle"}}};
  for (const Kind& k : kinds) {
    const auto n = static_cast<std::int64_t>(k.p1->size());
    // One slot more than there are groups, so that group numbers from 1 index directly; slot 0 is
    // not used.
    std::vector<double> sum(static_cast<std::size_t>(k.ngroup + 1), 0.0);
    std::vector<std::int64_t> count(static_cast<std::size_t>(k.ngroup + 1), 0);
    double total = 0.0;
    for (std::size_t i = 0; i < k.p1->size(); ++i) {
      const std::int64_t a = s.xatoms[static_cast<std::size_t>((*k.p1)[i] - 1)];
      const std::int64_t b = s.xatoms[static_cast<std::size_t>((*k.p2)[i] - 1)];
      const double d = c.B(a) - c.B(b);
      total += d * d;
      // A pair belongs to the higher group number of its two atoms: groups 1 and 3 count under 3,
      // and 0 with 2 under 2. Pairs with no group on either side enter only the overall figures.
      const std::int64_t g = std::max(k.group->span()[static_cast<std::size_t>(a - 1)],
                                      k.group->span()[static_cast<std::size_t>(b - 1)]);
      if (g > 0) {
        count[static_cast<std::size_t>(g)] += 1;
        sum[static_cast<std::size_t>(g)] += d * d;
      }
    }
    const std::string sx = k.suffix, w = k.word;
    const double rms = n == 0 ? 0.0 : std::sqrt(total / static_cast<double>(n));
    declar_real("BN_" + sx, static_cast<double>(n));
    wrout(" XBRMS: total number of " + w + " B restraints = " + ff::I(n, 8) + " ( $BN_" + sx + "   )");
    declar_real("BRMS_" + sx, rms);
    wrout(" XBRMS: overall rmsd for " + w + " B restraints = " + ff::F(rms, 8, 3) + " ( $BRMS_" + sx + " )");
    declar_real("NGROUP_" + sx, static_cast<double>(k.ngroup));
    for (std::int64_t g = 1; g <= k.ngroup; ++g) {
      const auto gi = static_cast<std::size_t>(g);
      // A group can be empty when later sigma statements took over all its atoms or when none of
      // its pairs is free. It is then declared with count and r.m.s. zero.
      const double rg = count[gi] == 0 ? 0.0 : std::sqrt(sum[gi] / static_cast<double>(count[gi]));
      const std::string ns = "BN_" + sx + "_" + std::to_string(g), rs = "BRMS_" + sx + "_" + std::to_string(g);
      declar_real(ns, static_cast<double>(count[gi]));
      wrout(" XBRMS: number of " + w + " B restraints for group " + ff::I(g, 3) + " = " + ff::I(count[gi], 8) +
            " ( $" + ns + "   )");
      declar_real(rs, rg);
      wrout(" XBRMS: rmsd for " + w + " B restraints for group " + ff::I(g, 3) + " = " + ff::F(rg, 8, 3) + " ( $" +
            rs + " )");
    }
  }
  // Declared as zero first, so the symbol exists and is current even when no NCS restraints are
  // defined.
  declar_real("NGROUP_NCS", 0.0);
  if (!ncs().NCS_RESTRAINTS) return;
  declar_real("NGROUP_NCS", static_cast<double>(ncs().NCS_NGROUP));
  for (std::int64_t g = 1; g <= ncs_groups(); ++g) {
    std::fill(s.der.span().begin(), s.der.span().end(), 0.0);
    double e = 0.0;
    const NcsTerm t = bncs(s, g, e);
    const double r = ncs_rms(t);
    const std::string ns = "BN_NCS_" + std::to_string(g), rs = "BRMS_NCS_" + std::to_string(g);
    declar_real(ns, static_cast<double>(t.count));
    wrout(" XBRMS: number of NCS B restraints for group " + ff::I(g, 3) + " = " + ff::I(t.count, 8) + " ( $" + ns +
          "   )");
    declar_real(rs, r);
    wrout(" XBRMS: rmsd for NCS B restraints for group " + ff::I(g, 3) + " = " + ff::F(r, 8, 3) + " ( $" + rs + " )");
  }
}

// xbfun2: one evaluation of E(XREF) + w E(BRES) and its gradient per group shift.
void xbfun2(std::int64_t n, std::span<double> x, double& f, std::span<double> g) {
  BRun& s = brun();
  XrOpt& r = xropt();
  XTarg& t = xtarg();
  Coord& c = coord();
  const Mtf& m = mtf();
  for (std::int64_t p = 0; p < n; ++p)
    for (std::int64_t i = s.gptr[static_cast<std::size_t>(p)]; i < s.gptr[static_cast<std::size_t>(p + 1)]; ++i) {
      const std::int64_t a = s.gatoms[static_cast<std::size_t>(i)];
      // The shift is applied to the saved start, not to the current B, so repeated evaluations do
      // not add up. The result is held within the limits: a start of 98 with shift 5 and BMAX =
      // 100 gives 100, while other atoms of the group still move by 5.
      c.B(a) = std::min(std::max(s.bstart.span()[static_cast<std::size_t>(a - 1)] + x[static_cast<std::size_t>(p)], r.BMIN),
                        r.BMAX);
    }
  double exref = 0.0;
  // Outputs are zeroed before the energy calculation, so they are defined when it fails and the
  // function returns early. In that case neither the best values nor the cycle counter change.
  std::fill(g.begin(), g.begin() + n, 0.0);
  f = 0.0;
  if (!xcalcs(false, true, exref)) return;
  t.XRAYE0 = exref;
  t.XRAYRECOMP = true;  // the B factors changed: the next XREF energy is a full one
  std::span<double> db = t.XRAYGRADB.span();
  double ebres = 0.0;
  if (r.B_RESTRAINTS_ON) {
    // Cleared once per evaluation; the bond, angle and NCS terms then add to the same array.
    std::fill(s.der.span().begin(), s.der.span().end(), 0.0);
    ebres = pair_energy(s, s.bond1, s.bond2, s.bsigma) + pair_energy(s, s.angl1, s.angl3, s.asigma);
    for (std::int64_t gr = 1; gr <= ncs_groups(); ++gr) bncs(s, gr, ebres);
    // A negative weight asks for automatic scaling, done on the first evaluation only because the
    // result is no longer negative. The weight makes both gradients equally long: norms of 500 for
    // X-ray and 25 for restraints give 20. If the restraint gradient is practically zero the
    // weight becomes 0 and stays so.
    if (r.RWEIGHT < 0.0) {
      double sx = 0.0, sr = 0.0;
      for (std::size_t p = 0; p < s.xatoms.size(); ++p)
        if (m.FIXED(s.xatoms[p]) == 0) {
          const double gx = db[static_cast<std::size_t>(s.xatoms[p] - 1)];
          sx += gx * gx;
          sr += s.der.span()[p] * s.der.span()[p];
        }
      r.RWEIGHT = std::sqrt(sr) > 1e-10 ? std::sqrt(sx) / std::sqrt(sr) : 0.0;
      wrout(" XBFUNC: restraint weight has been set to " + ff::F(r.RWEIGHT, 15, 5));
    }
    // The restraint gradient is indexed by list position and the X-ray gradient by atom, hence the
    // translation. Fixed atoms have a zero restraint gradient, so adding it changes nothing for
    // them.
    for (std::size_t p = 0; p < s.xatoms.size(); ++p) db[static_cast<std::size_t>(s.xatoms[p] - 1)] += r.RWEIGHT * s.der.span()[p];
  }
  f = exref + (r.B_RESTRAINTS_ON ? r.RWEIGHT * ebres : 0.0);
  // The B factors are copied as applied, limits included. BEST_TARGET is left alone until the
  // cycle counter has advanced, so that BEST_CYCLE matches the number printed for this evaluation.
  if (r.BEST_TARGET > f)
    for (std::int64_t a : s.xatoms)
      if (m.FIXED(a) == 0) s.bbest.span()[static_cast<std::size_t>(a - 1)] = c.B(a);
  double g2 = 0.0;
  for (std::int64_t p = 0; p < n; ++p) {
    double sum = 0.0;
    for (std::int64_t i = s.gptr[static_cast<std::size_t>(p)]; i < s.gptr[static_cast<std::size_t>(p + 1)]; ++i) {
      const std::int64_t a = s.gatoms[static_cast<std::size_t>(i)];
      // An atom sitting at BMIN or BMAX does not respond to the group shift and is left out of the
      // sum. The comparison is strict, so an atom exactly on a limit counts as held.
      if (c.B(a) > r.BMIN && c.B(a) < r.BMAX) sum += db[static_cast<std::size_t>(a - 1)];
    }
    g[static_cast<std::size_t>(p)] = sum;
    g2 += sum * sum;
  }
  if (r.OPT_CYCLE >= 0) {
    r.OPT_CYCLE += 1;
    const double egrad = n > 0 ? std::sqrt(g2 / static_cast<double>(n)) : 0.0;
    wrout(" --------------- cycle=" + ff::I(r.OPT_CYCLE, 6) + " --------------------------------------------------");
    wrout(" | Target=" + ff::E(f, 10, 3) + " E(XREF)=" + ff::E(exref, 10, 3) + "  E(BRES)=" + ff::E(ebres, 10, 3) +
          "  E(grad)=" + ff::E(egrad, 10, 3) + "|");
    wrout(std::string(" --------------------------------------------") + "-----------------------------------");
  }
  if (r.BEST_TARGET > f) {
    r.BEST_CYCLE = r.OPT_CYCLE;
    r.BEST_TARGET = f;
  }
}

// xbref: mode message, restraint set-up, DEBUg or the minimiser, the best B factors written back.
void xbref(std::int64_t nstep, double drop, double tol, bool debug, const std::string& method, std::int64_t maxfev) {
  BRun& s = brun();
  XrOpt& r = xropt();
  Coord& c = coord();
  const Mtf& m = mtf();
  const auto ngroup = static_cast<std::int64_t>(s.gptr.size()) - 1;
  std::int64_t big = 0;
  for (std::int64_t p = 0; p < ngroup; ++p)
    if (s.gptr[static_cast<std::size_t>(p + 1)] - s.gptr[static_cast<std::size_t>(p)] > 2) ++big;
  if (big > 0) {
    wrout(" XBREF: " + ff::I(big, 8) + " constrained B-factor groups will be refined.");
    wrout(" XBREF: " + ff::I(ngroup - big, 8) + " individual B-factors will be refined,");
  } else {
    wrout(" XBREF: " + ff::I(s.gptr.back(), 8) + " individual B-factors will be refined.");
    if (ngroup == 0) return;
  }
  HeapArray<double> x(ngroup), g(ngroup);
  // Zero shifts reproduce the starting model, so the first point of the minimiser is the current
  // set of B factors, brought within the limits.
  std::fill(x.span().begin(), x.span().end(), 0.0);
  std::fill(g.span().begin(), g.span().end(), 0.0);
  // Has to exist before xbset, xbrms or any evaluation, as all of them may write to it. It has one
  // entry per X-ray atom, fixed ones included.
  s.der = HeapArray<double>(static_cast<std::int64_t>(s.xatoms.size()));
  if (nstep >= 0) {
    if (r.B_RESTRAINTS_ON) {
      if (!xbset(s)) return;
      xbrms(s);
    }
    // Taken before the first evaluation overwrites the B factors. Every later shift refers to
    // these values.
    for (std::int64_t a = 1; a <= m.NATOM; ++a) s.bstart.span()[static_cast<std::size_t>(a - 1)] = c.B(a);
    if (debug) {
      // As in the overall refinement, -1 suppresses counting and cycle output. DROP serves as the
      // finite difference step here and therefore must not be zero.
      r.OPT_CYCLE = -1;
      if (drop == 0.0) {
        wrndie(-5, "XBDEBUG", "STEP (DROP) must not be zero.");
        return;
      }
      for (std::int64_t i = 0; i < ngroup; ++i) {
        double fp = 0, fm = 0, f0 = 0;
        const auto k = static_cast<std::size_t>(i);
        x.span()[k] += drop;
        xbfun2(ngroup, x.span(), fp, g.span());
        x.span()[k] -= 2.0 * drop;
        xbfun2(ngroup, x.span(), fm, g.span());
        const double fd = (fp - fm) / (2.0 * drop);
        x.span()[k] += drop;
        // The shift is back at its original value, so this call provides the analytic gradient to
        // print and also resets the B factors for the next parameter.
        xbfun2(ngroup, x.span(), f0, g.span());
        wrout(" XBDEBUG: index # " + ff::I(i + 1, 6) + " analyt.=" + ff::F(g.span()[k], 12, 5) +
              " finite=" + ff::F(fd, 12, 5));
      }
    } else {
      const double accuracy = static_cast<double>(ngroup) * tol * tol;
      r.OPT_CYCLE = 0;
      r.BEST_TARGET = 1e10;
      r.BEST_CYCLE = 0;
      // Seeded with the current values so that writing back is harmless if no evaluation improves
      // on the initial BEST_TARGET.
      for (std::int64_t a : s.xatoms)
        if (m.FIXED(a) == 0) s.bbest.span()[static_cast<std::size_t>(a - 1)] = c.B(a);
      const auto target = [](std::int64_t n, std::span<double> xx, double& ff, std::span<double> gg) {
        xbfun2(n, xx, ff, gg);
      };
      switch (opt_minimise(method, target, ngroup, accuracy, nstep, drop, x.span(), g.span(), maxfev)) {
        case cgcode::CONVERGED: wrout(" XBREF: gradient converged"); break;
        case cgcode::LINE_SEARCH: wrout(" XBREF: Line search terminated"); break;
        case cgcode::UPHILL: wrout(" %XBREF-ERR: Search Direction Uphill"); break;
        case cgcode::CALL_LIMIT: wrout(" XBREF: step limit reached"); break;
        case cgcode::NO_REDUCTION: wrout(" %XBREF-ERR: Failure to reduce E"); break;
        case OPT_UNKNOWN_METHOD: wrndie(-5, "XBREF", "unknown minimization method."); break;
        default: break;
      }
      // The minimiser may stop on a trial point, so the best recorded B factors replace those of
      // the last evaluation. Fixed atoms were never changed and have no entry in bbest.
      for (std::int64_t a : s.xatoms)
        if (m.FIXED(a) == 0) c.B(a) = s.bbest.span()[static_cast<std::size_t>(a - 1)];
      // The structure factors of the written-back model, when the last evaluation was another one.
      if (r.BEST_CYCLE > 0 && r.BEST_CYCLE != r.OPT_CYCLE) {
        double e = 0.0;
        if (xcalcs(false, false, e)) xtarg().XRAYE0 = e;
        xtarg().XRAYRECOMP = true;
      }
      wrout(" XBREF: using the parameters (at cycle " + ff::I(r.BEST_CYCLE, 6) +
            ") which produce the minimum target. ");
    }
  }
  // A second report after the refinement: the symbols declared before it are overwritten with the
  // values of the final B factors.
  if (r.B_RESTRAINTS_ON) xbrms(s);
}

// The "?" block of the BFACtor statement.
void bfactor_block(std::int64_t nstep, double drop, double tol, std::int64_t maxfev, const std::string& method) {
  const XrOpt& r = xropt();
  const BRun& s = brun();
  wrout(std::string(" ---------------------------") + "B-factor-refinement-parameters----------------------");
  wrout(" | NSTEp=" + ff::I(nstep, 6) + " DROP=" + ff::F(drop, 12, 5) + " TOLErance=" + ff::F(tol, 12, 5) +
        " BMIN=" + ff::F(r.BMIN, 12, 5) + " BMAX=" + ff::F(r.BMAX, 12, 5));
  wrout(" | MAXFevaluations=" + ff::I(maxfev, 5));
  wrout(" | METHod=" + method);
  if (r.B_RESTRAINTS_ON) {
    wrout(" | restrained B-factor refinement");
    if (r.RWEIGHT < 0.0)
      wrout(std::string(" | Weights for B-factor restraints will be set") + " first time by comparing gradients");
    else
      wrout(" | Weight for B-factor restraints: " + ff::F(r.RWEIGHT, 12, 5));
  } else {
    wrout(" | B-factor restraints turned off");
  }
  if (s.nbgroup > 0) wrout(" | There are " + ff::I(s.nbgroup, 5) + " groups of bond-restraints");
  if (s.nagroup > 0) wrout(" | There are " + ff::I(s.nagroup, 5) + " groups of angle-restraints");
  wrout(std::string(" ---------------------------") + std::string(52, '-'));
}

}  // namespace

// Reads the BFACtor options, builds the parameter groups and hands over to xbref. Options are
// applied in the order given, and the groups are completed only after the last word, when it is
// known which atoms no GROUp statement has claimed.
void xropti() {
  Reader& rd = rdr();
  XrOpt& r = xropt();
  BRun& s = brun();
  const Mtf& m = mtf();
  Coord& c = coord();
  const std::int64_t natom = m.NATOM;
  const auto un = static_cast<std::size_t>(natom);
  std::int64_t nstep = 0, maxfev = 10;
  double drop = 10.0, tol = 1e-6;
  bool debug = false;
  std::string method = "POWELL";
  // Negative means the weight is still to be derived from the first evaluation.
  r.RWEIGHT = -1.0;
  r.B_RESTRAINTS_ON = true;
  r.BMIN = 2.0;
  r.BMAX = 100.0;
  // Drops everything from an earlier statement before the arrays are sized for the present number
  // of atoms.
  s = BRun();
  s.xatoms = xray_atom_list();
  s.bsigma = HeapArray<double>(natom);
  s.asigma = HeapArray<double>(natom);
  std::fill(s.bsigma.span().begin(), s.bsigma.span().end(), 1.5);
  std::fill(s.asigma.span().begin(), s.asigma.span().end(), 2.0);
  s.bgroup = HeapArray<std::int64_t>(natom);
  s.agroup = HeapArray<std::int64_t>(natom);
  std::fill(s.bgroup.span().begin(), s.bgroup.span().end(), 0);
  std::fill(s.agroup.span().begin(), s.agroup.span().end(), 0);
  // The leading 0 is the start of the first group. Each completed group appends its end, which is
  // also the start of the next.
  s.gptr.assign(1, 0);
  s.bstart = HeapArray<double>(natom);
  HeapArray<std::int64_t> flags(natom);
  bool abandoned = false;
  // A refused selection abandons the statement.
  auto select = [&](std::int64_t& count) {
    if (selcta(flags.span(), count, c.X.span(natom), c.Y.span(natom), c.Z.span(natom), true)) return true;
    selection_refused("BFACtor", "the statement is abandoned");
    abandoned = true;
    return false;
  };
  // Gives the selected atoms a sigma and a new group number. If an atom is selected again, the
  // later value and the later group replace the earlier ones.
  auto sigma_group = [&](HeapArray<double>& sig, HeapArray<std::int64_t>& grp, std::int64_t& ngrp,
                         std::string_view prompt) {
    std::int64_t count = 0;
    if (!select(count)) return;
    // Turns the selection flags into a packed list of atom numbers in the same array, so from here
    // on flags[i] is an atom and no longer a mask.
    const std::int64_t n = makind(flags.span());
    double v = 0.0;
    // The number is read even when nothing was selected. Otherwise it would remain in the input
    // and be taken for the next keyword.
    nextf(prompt, v);
    if (n == 0) {
      wrout("XROPT-WRN: zero atom is selected!");
      return;
    }
    ++ngrp;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto a = static_cast<std::size_t>(flags.span()[static_cast<std::size_t>(i)] - 1);
      sig.span()[a] = v;
      grp.span()[a] = ngrp;
    }
  };
  pusend("XROPTI>");
  while (!rd.PARSER_DONE && !abandoned) {
    nextwd("XROPTI>");
    bool used = false;
    miscom("XROPTI>", used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-xray-optimize-bfactor");
    else if (k == "NSTE") nexti("Number of steps= ", nstep);
    else if (k == "STEP" || k == "DROP") nextf("DROP=", drop);
    else if (k == "TOLE") nextf("TOLErance=", tol);
    else if (k == "MAXF") nexti("MAXFev=", maxfev);
    else if (k == "METH") {
      nextst("METHod=", method, 160);
      method = opt_method_word(method);
    } else if (k == "BOND") {
      double v = 0.0;
      nextf("Bond B-factor Sigma=", v);
      // Overwrites the sigmas of all atoms, so a BOND after a BSIGma cancels its values. The group
      // numbers stay, and the statistics are still listed by group.
      std::fill(s.bsigma.span().begin(), s.bsigma.span().end(), v);
    } else if (k == "ANGL") {
      double v = 0.0;
      nextf("Angle B-factor Sigma=", v);
      std::fill(s.asigma.span().begin(), s.asigma.span().end(), v);
    } else if (k == "BSIG") sigma_group(s.bsigma, s.bgroup, s.nbgroup, "BSIGma=");
    else if (k == "ASIG") sigma_group(s.asigma, s.agroup, s.nagroup, "ASIGma=");
    else if (k == "BFMI" || k == "BMIN") nextf("BMIN=", r.BMIN);
    else if (k == "BFMA" || k == "BMAX") nextf("BMAX=", r.BMAX);
    else if (k == "RWEI") {
      nextf("B-factor Restraint Weight=", r.RWEIGHT);
      // A weight of practically zero switches the restraints off entirely. A negative one keeps
      // them on and requests automatic weighting.
      r.B_RESTRAINTS_ON = std::abs(r.RWEIGHT) > 1e-10;
    } else if (k == "GROU") {
      std::int64_t count = 0;
      if (!select(count)) break;
      // Here the flags are still a mask. Fixed atoms and atoms outside the X-ray list are left
      // out, since the group shift must not change them; a selection with nothing left creates no
      // group and no parameter.
      std::vector<std::int64_t> cand;
      for (std::int64_t a : s.xatoms)
        if (flags.span()[static_cast<std::size_t>(a - 1)] == 1 && m.FIXED(a) == 0) cand.push_back(a);
      if (cand.empty()) continue;
      if (static_cast<std::int64_t>(s.gptr.size()) - 1 >= natom) {
        wrout(" %XROPTI-ERR: too many groups specified");
        abandoned = true;
        break;
      }
      for (std::int64_t a : cand) {
        // More grouped atoms than atoms in the structure can only come from atoms selected twice.
        // The detailed overlap check follows after the loop.
        if (static_cast<std::int64_t>(s.gatoms.size()) >= natom) {
          wrout(" %XROPTI-ERR: too many atoms selected--check for group overlaps");
          abandoned = true;
          break;
        }
        s.gatoms.push_back(a);
      }
      s.gptr.push_back(static_cast<std::int64_t>(s.gatoms.size()));
    } else if (k == "DEBU") nextlo("DEBUg=", debug);
    else if (word_is("?")) bfactor_block(nstep, drop, tol, maxfev, method);
    else chkend("XROPTI>", rd.PARSER_DONE);
  }
  // The words of the statement were read only in part, so the reader is moved to its end before
  // the flag is cleared and the arrays are released.
  if (abandoned) {
    // The rest of the statement is dropped (its words never run as XRAY keywords); its END closes the level.
    skip_to_end();
    chkend("XROPTI>", rd.PARSER_DONE);
    rd.PARSER_DONE = false;
    s = BRun();
    return;
  }
  rd.PARSER_DONE = false;
  rd.ERROR_FLAG = false;
  // Overlaps, then a group of its own for every free atom in no GROUp selection.
  std::vector<std::int64_t> hits(un, 0);
  // Counts how often each atom occurs in the groups: 0 means it still needs a group of its own,
  // more than 1 is an overlap. An atom in two groups would have its B written by both shifts, with
  // the later group winning.
  for (std::int64_t a : s.gatoms) hits[static_cast<std::size_t>(a - 1)] += 1;
  bool overlap = false;
  for (std::int64_t a = 1; a <= natom; ++a)
    if (hits[static_cast<std::size_t>(a - 1)] > 1) {
      wrout(" %XGROUP-ERR: B-GROUP definition overlap for ( " + opt_atom_label(a) + " )");
      rd.ERROR_FLAG = true;
      overlap = true;
    }
  // With 10 free atoms and one group of 4, gptr becomes 0, 4, 5, 6, 7, 8, 9, 10: seven parameters,
  // one shared by four atoms and six individual.
  if (!overlap)
    for (std::int64_t a : s.xatoms)
      if (m.FIXED(a) == 0 && hits[static_cast<std::size_t>(a - 1)] == 0) {
        s.gatoms.push_back(a);
        s.gptr.push_back(static_cast<std::int64_t>(s.gatoms.size()));
      }
  if (timer().MESSAGE_LEVEL >= 15)
    for (std::size_t p = 0; p + 1 < s.gptr.size(); ++p)
      for (std::int64_t i = s.gptr[p]; i < s.gptr[p + 1]; ++i)
        wrout(" group " + ff::I(static_cast<std::int64_t>(p + 1), 6) + " ( " +
              opt_atom_label(s.gatoms[static_cast<std::size_t>(i)]) + " )");
  if (!overlap) {
    // Allocated here because it is needed only when a refinement follows; xbref fills it before
    // the minimiser starts.
    s.bbest = HeapArray<double>(natom);
    xbref(nstep, drop, tol, debug, opt_method_word(method), maxfev);
    // Declared after the run so that a weight determined automatically is available to scripts and
    // can be given explicitly in a later statement.
    declar_real("B_RWEIGHT", r.RWEIGHT);
  }
  // Releases the arrays, which would otherwise stay allocated in the static record until the next
  // statement.
  s = BRun();
}

namespace {
// Passes the statement's function on through the constructor of a namespace-scope object, so
// nothing in the command loops above has to name it.
const XrayWordRegistrar bfactor_word(XrayWords::Optimize, "B-FA", xropti);
}  // namespace

namespace {
const XrayWordRegistrar overall_word(XrayWords::Optimize, "OVER", xoverb);
}  // namespace

}  // namespace zeb
