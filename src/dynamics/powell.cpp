// Conjugate-gradient minimisation: the generic minimiser zxcgr, the MINImize dispatcher and its POWELL statement.
#include "dynamics/powell.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "dynamics/lbfgs.hpp"
#include "dynamics/mrigid.hpp"
#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// The length is taken from a alone, so b must hold at least as many values.
double dot(std::span<const double> a, std::span<const double> b) {
  return ddot(static_cast<std::int64_t>(a.size()), a.data(), 1, b.data(), 1);
}

// What POWELL does differently from the generic routine; the generic
// routine runs with every hook empty.
struct CgHooks {
  bool powell_first_drop = false;  // DROP_PRED = max(drop, rms gradient) in the first iteration
  // An empty hook is skipped, because run tests each one before calling it. new_point fires at
  // every evaluation, before the point is judged better or worse.
  std::function<void(double gnew, double f)> new_point;
  std::function<void()> best, restore;
  std::function<void(double beta)> restart;
  std::function<void(double beta, double gama)> three_term;
};

// One run of the conjugate-gradient algorithm; the steps are the states of
// the loop, named as in the description of the method.
class CgEngine {
 public:
  // Only a reference is kept, so the CgHooks object must outlive the engine.
  explicit CgEngine(const CgHooks& h) : hooks_(h) {}
  // While an evaluation runs, this is the distance of the trial from the best point, in units of
  // the direction d. It is 0 at the first evaluation and negative when the trial lies behind the
  // best point.
  double stepch() const { return stepch_; }

  std::int64_t run(const CgFunction& evaluate, std::int64_t n, double accuracy, std::int64_t max_calls,
                   double first_drop, std::span<double> x, std::span<double> g, double& f, std::span<double> work);

 private:
  enum class Step { Eval, Steepest, Record, Best, Converge, Limit, Line, NextTrial, Trial, Iterate, EndLine,
                    Coefficients, Progress, RestartDecision, ThreeTerm, Beale };
  const CgHooks& hooks_;
  double stepch_ = 0.0;
};

// The usual round is Trial, Eval, Record, Best or Limit, then Line, which either asks NextTrial
// for another step or closes the search in EndLine. Coefficients, Progress and RestartDecision
// then choose the next direction, and Iterate opens a new line along it. Returns happen in
// Converge, Limit, EndLine and Progress.
std::int64_t CgEngine::run(const CgFunction& evaluate, std::int64_t n, double accuracy, std::int64_t max_calls,
                           double first_drop, std::span<double> x, std::span<double> g, double& f,
                           std::span<double> work) {
  // A negative n counts as 0. Cutting x and g to N matters because dot takes its length from its
  // first argument.
  const std::size_t N = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
  x = x.first(N);
  g = g.first(N);
  // The block order is relied on outside this method: powel2 reads the best point and its gradient
  // from blocks 4 and 5 after the run.
  std::span<double> d = work.subspan(0, N), rdir = work.subspan(N, N), rgrad = work.subspan(2 * N, N),
                    g0 = work.subspan(3 * N, N), xb = work.subspan(4 * N, N), gb = work.subspan(5 * N, N);
  std::int64_t code = 0, calls = 0, iter = 0, iter_reduced = 0, iter_restart = 0, calls_best = 0, calls_start = 0,
               retry = 0;
  // Slopes are products of d and a gradient, and steps are multiples of d counted from the start
  // of the line. A negative step_bound means that no upper end of the bracket is known yet.
  double f_best = 0, gg_best = 0, f_start = 0, slope_start = 0, slope_best = 0, gnew = 0, drop_pred = 0,
         step_best = 0, step_trial = 0, step_bound = -1.0, curv = 0, gama_den = 0, beta = 0, gama = 0, sum = 0,
         f_change = 0;
  stepch_ = 0.0;

  Step st = Step::Eval;
  for (;;) {
    switch (st) {
      case Step::Eval:
        ++calls;
        evaluate(n, x, f, g);
        // The first evaluation has no direction yet, so Steepest sets d before Record forms the
        // slope along it.
        st = calls >= 2 ? Step::Record : Step::Steepest;
        break;
      case Step::Steepest:
        for (std::size_t i = 0; i < N; ++i) d[i] = -g[i];
        iter_restart = 0;
        // With iter > 0 this is a restart inside the run. EndLine has already put x, f and g at
        // the best point, so no new evaluation is needed.
        st = iter > 0 ? Step::Iterate : Step::Record;
        break;
      case Step::Record:
        gnew = dot(d, g);
        sum = dot(g, g);
        if (hooks_.new_point) hooks_.new_point(gnew, f);
        if (calls == 1) {
          st = Step::Best;
          break;
        }
        f_change = f - f_best;
        // On a tie the new point becomes the best unless its slope has the opposite sign and is
        // steeper. With slope_best = -2 and gnew = 3 the ratio is -1.5, so the old best stays and
        // Line uses the trial as the bound.
        if (f_change > 0) st = Step::Limit;
        else if (f_change < 0) st = Step::Best;
        else st = gnew / slope_best < -1.0 ? Step::Converge : Step::Best;
        break;
      case Step::Best:
        f_best = f;
        gg_best = sum;
        calls_best = calls;
        std::copy(x.begin(), x.end(), xb.begin());
        std::copy(g.begin(), g.end(), gb.begin());
        if (hooks_.best) hooks_.best();
        st = Step::Converge;
        break;
      case Step::Converge:
        // A trial with a higher value goes from Record straight to Limit, so a small gradient
        // there cannot end the run as converged.
        if (sum <= accuracy) return cgcode::CONVERGED;
        st = Step::Limit;
        break;
      case Step::Limit:
        // This return bypasses EndLine, so x, f and g stay at the last trial, which may be worse
        // than the best point in xb and gb.
        if (calls >= max_calls) return cgcode::CALL_LIMIT;
        if (calls == 1) {
          drop_pred = hooks_.powell_first_drop ? std::max(first_drop, std::sqrt(gg_best / static_cast<double>(n)))
                                               : first_drop;
          // Along steepest descent the slope is -gg_best, so this step would lower f by drop_pred
          // if f were linear. With gg_best = 4 and a drop of 0.001 it is 0.00025.
          step_best = drop_pred / gg_best;
          st = Step::Iterate;
          break;
        }
        st = Step::Line;
        break;
      case Step::Line: {
        // This is zero when f is quadratic along the line, and the slope difference alone then
        // gives the curvature. For f = (t-1)^2 with the best at t = 0 and a trial at t = 3, it is
        // 2*3/3 - 4 + 2 = 0 and curv is (4+2)/3 = 2.
        const double work_term = 2.0 * f_change / stepch_ - gnew - slope_best;
        curv = (gnew - slope_best) / stepch_;
        if (calls > calls_best) {
          step_bound = step_trial;
        } else {
          // The trial is the new best. If the slope changed sign, the minimum lies between the two
          // points and the old best becomes the bound; otherwise the earlier bound stays. stepch_
          // is then negated because it must run from the new best back to the old one in the
          // correction below.
          if (slope_best * gnew <= 0) step_bound = step_best;
          step_best = step_trial;
          slope_best = gnew;
          stepch_ = -stepch_;
        }
        if (f_change != 0) curv += 2.0 * work_term / stepch_;
        if (slope_best == 0) {
          st = Step::EndLine;
          break;
        }
        // The slope test needs at least two trials on this line, so a first trial is normally
        // followed by an interpolated one. A slope of exactly zero has already ended the search
        // above.
        if (calls > calls_start + 1) {
          // The line is good enough once the slope has fallen to a fifth of its starting size:
          // from -10 to -1.5 gives 0.15 and stops.
          if (std::abs(slope_best / slope_start) <= 0.2) {
            st = Step::EndLine;
            break;
          }
          // Five evaluations without a better point abandon the search. EndLine still restores the
          // best point before returning the code.
          if (calls >= calls_best + 5) {
            code = cgcode::LINE_SEARCH;
            st = Step::EndLine;
            break;
          }
        }
        st = Step::NextTrial;
        break;
      }
      case Step::NextTrial: {
        // Without a bound the trial may go to ten times step_best: from 0.1 the step is 0.9. With
        // a bound it is the midpoint: from 0.1 and 0.5 it is 0.2, a trial at 0.3.
        stepch_ = step_bound < -0.5 ? 9.0 * step_best : 0.5 * (step_bound - step_best);
        const double slope_spline = slope_best + stepch_ * curv;
        // If the predicted slope changes sign within the step, the step is cut to where it crosses
        // zero. For slope_best = -2, curv = 2 and a step of 1.5 the predicted slope is 1, and the
        // step becomes 1.5 * -2 / -3 = 1.
        if (slope_best * slope_spline < 0) stepch_ = stepch_ * slope_best / (slope_best - slope_spline);
        st = Step::Trial;
        break;
      }
      case Step::Trial: {
        step_trial = step_best + stepch_;
        double change = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
          // The step is taken from the best point, not from the start of the line; step_trial
          // above keeps the total.
          x[i] = xb[i] + stepch_ * d[i];
          change = std::max(change, std::abs(x[i] - xb[i]));
        }
        // No change in any coordinate means the step is lost in rounding, and another evaluation
        // would only repeat the best point.
        if (change > 0) {
          st = Step::Eval;
          break;
        }
        if (calls > calls_start + 1 || std::abs(slope_best / slope_start) > 0.2) code = cgcode::LINE_SEARCH;
        st = Step::EndLine;
        break;
      }
      case Step::Iterate:
        ++iter;
        f_start = f;
        std::copy(g.begin(), g.end(), g0.begin());
        slope_start = dot(d, g);
        // Along d the function would not fall to first order, so no line search is possible. The
        // run ends through EndLine with the best point in place.
        if (slope_start >= 0) {
          code = cgcode::UPHILL;
          st = Step::EndLine;
          break;
        }
        slope_best = slope_start;
        step_bound = -1.0;
        calls_start = calls;
        // Starting at -1 lets the first failure in Coefficients bring retry to 0 and extend the
        // line; a second one makes it positive and forces steepest descent.
        retry = -1;
        // step_best still holds the length reached on the previous line, so it must be read here
        // before it is reset. drop_pred can be negative after Progress, hence the absolute value.
        stepch_ = std::min(step_best, std::abs(drop_pred / slope_start));
        step_best = 0.0;
        st = Step::Trial;
        break;
      case Step::EndLine:
        // The coefficients need f and g at the best point, so a worse last trial is undone first.
        if (calls != calls_best) {
          f = f_best;
          std::copy(xb.begin(), xb.end(), x.begin());
          std::copy(gb.begin(), gb.end(), g.begin());
          if (hooks_.restore) hooks_.restore();
        }
        if (code != 0) return code;
        st = Step::Coefficients;
        break;
      case Step::Coefficients:
        sum = dot(g, g0);
        // The numerator is g times the gradient change over the line, and the denominator is d
        // times that same change.
        beta = (gg_best - sum) / (slope_best - slope_start);
        // The slope of the next direction is -gg_best + beta * slope_best, so passing this test
        // keeps it at or below -0.8 * gg_best, clearly downhill.
        if (std::abs(beta * slope_best) > 0.2 * gg_best) {
          ++retry;
          if (retry <= 0) {
            // A first failure of the test extends the line search.
            if (calls >= calls_best + 5) {
              code = cgcode::LINE_SEARCH;
              st = Step::EndLine;
            } else {
              st = Step::NextTrial;
            }
            break;
          }
        }
        st = Step::Progress;
        break;
      case Step::Progress:
        if (f < f_start) iter_reduced = iter;
        // One iteration without a lower f is tolerated; the second in a row ends the run.
        if (iter >= iter_reduced + 2) return cgcode::NO_REDUCTION;
        drop_pred = step_best * slope_start;
        st = Step::RestartDecision;
        break;
      case Step::RestartDecision:
        // iter_restart is 0 after a steepest-descent step, which forces Beale next, so ThreeTerm
        // never runs before rdir, rgrad and gama_den are set. The other Beale cases are n
        // iterations since the last restart and successive gradients that are far from orthogonal.
        if (retry > 0) st = Step::Steepest;
        else if (iter_restart == 0 || iter - iter_restart >= n || std::abs(sum) >= 0.2 * gg_best) st = Step::Beale;
        else st = Step::ThreeTerm;
        break;
      case Step::ThreeTerm: {
        gama = dot(g, rgrad) / gama_den;
        const double sum2 = dot(g, rdir);
        // The same downhill margin as in Coefficients, now with the restart term included; a
        // failure makes a fresh restart.
        if (std::abs(beta * slope_best + gama * sum2) >= 0.2 * gg_best) {
          st = Step::Beale;
          break;
        }
        for (std::size_t i = 0; i < N; ++i) d[i] = -g[i] + beta * d[i] + gama * rdir[i];
        if (hooks_.three_term) hooks_.three_term(beta, gama);
        st = Step::Iterate;
        break;
      }
      case Step::Beale:
        // The old direction and the gradient change are stored for later three-term steps. rdir
        // must take d[i] before the last assignment of the loop overwrites it.
        gama_den = slope_best - slope_start;
        for (std::size_t i = 0; i < N; ++i) {
          rdir[i] = d[i];
          rgrad[i] = g[i] - g0[i];
          d[i] = -g[i] + beta * d[i];
        }
        iter_restart = iter;
        if (hooks_.restart) hooks_.restart(beta);
        st = Step::Iterate;
        break;
    }
  }
}

// ---- POWELL ----

void print_powell_settings(const PowellSettings& s) {
  wrout(" ");
  wrout(" POWELL-method :  NSTEp=" + ff::I(s.nstep, 7) + "  DROP=" + ff::F(s.drop, 12, 9) + "  TOLGradient=" +
        ff::F(s.tolgradient, 12, 9));
  wrout(" ");
}

const char* powell_message(std::int64_t code) {
  switch (code) {
    case cgcode::CONVERGED: return " POWELL: Gradient converged. Normal termination";
    case cgcode::LINE_SEARCH: return " POWELL: Line search terminated";
    case cgcode::UPHILL: return " %POWELL-ERR: Search direction uphill";
    case cgcode::CALL_LIMIT: return " POWELL: STEP number limit. Normal termination";
    case cgcode::NO_REDUCTION: return " %POWELL-ERR: Two consecutive iterations failed to reduce E";
    default: return nullptr;
  }
}

}  // namespace

std::int64_t zxcgr(const CgFunction& evaluate, std::int64_t n, double accuracy, std::int64_t max_calls,
                   double first_drop, std::span<double> x, std::span<double> g, double& f, std::span<double> work) {
  // The engine keeps a reference to the hooks, and the static empty set can serve every call
  // because it is const.
  static const CgHooks none;
  CgEngine engine(none);
  return engine.run(evaluate, n, accuracy, max_calls, first_drop, x, g, f, work);
}

std::int64_t powel2(std::int64_t ndof, double accuracy, const PowellSettings& s, std::span<double> x,
                    std::span<double> g, std::span<double> work) {
  Mtf& m = mtf();
  Coord& c = coord();
  Deriv& dv = deriv();
  const std::int64_t natom = m.NATOM;
  xyz2par(natom, x);
  auto g17 = [](double v) { return ff::G(v, 17, 10); };
  CgHooks hooks;
  hooks.powell_first_drop = true;
  if (s.debug) {
    hooks.new_point = [&](double gnew, double f) {
      wrout(" POWELL: New search point. GNEW=" + g17(gnew) + " Fnew=" + g17(f));
    };
    hooks.best = [] { wrout(" POWELL: least energy point set to current point."); };
    hooks.restore = [] { wrout(" POWELL: Current point set to optimal point."); };
    hooks.restart = [&](double beta) { wrout(" POWELL: Applying restart procedure. BETA=" + g17(beta)); };
    hooks.three_term = [&](double beta, double gama) {
      wrout(" POWELL: New search direction. BETA=" + g17(beta) + " GAMA=" + g17(gama));
    };
  }
  CgEngine engine(hooks);
  std::int64_t calls = 0;
  const CgFunction evaluate = [&](std::int64_t, std::span<double> xs, double& f, std::span<double> gs) {
    ++calls;
    declar_real("MINI_CYCLES", static_cast<double>(calls));
    par2xyz(natom, xs);
    energy();
    f = dener().RENR[slot::ENER];
    std::size_t k = 0;
    for (std::int64_t i = 1; i <= natom; ++i) {
      // Fixed atoms take no place in x and g, so k advances only for free atoms. The loop after
      // the run unpacks in the same order.
      if (m.FIXED(i) != 0) {
        dv.DX(i) = dv.DY(i) = dv.DZ(i) = 0.0;
        continue;
      }
      // x follows whatever the evaluation did to the coordinates of a free atom.
      xs[k] = c.X(i), xs[k + 1] = c.Y(i), xs[k + 2] = c.Z(i);
      gs[k] = dv.DX(i), gs[k + 1] = dv.DY(i), gs[k + 2] = dv.DZ(i);
      k += 3;
    }
    if (s.debug) wrout(" POWELL: STEPCH=" + g17(engine.stepch()));
    if (s.nprint > 0 && calls % s.nprint == 0) {
      wrout(" --------------- cycle=" + ff::I(calls, 6) + " ------ stepsize=" + ff::F(engine.stepch(), 10, 4) +
            " -----------------------");
      printe(dener().RENR);
      wrout(" " + std::string(79, '-'));
    }
  };
  double f = 0.0;
  // nstep limits energy evaluations, not iterations; one iteration usually takes several.
  const std::int64_t code = engine.run(evaluate, ndof, accuracy, s.nstep, s.drop, x, g, f, work);
  // Whatever the code, the free atoms end at the best point seen.
  const std::span<const double> xb = work.subspan(4 * static_cast<std::size_t>(ndof), static_cast<std::size_t>(ndof));
  const std::span<const double> gb = work.subspan(5 * static_cast<std::size_t>(ndof), static_cast<std::size_t>(ndof));
  std::size_t k = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (m.FIXED(i) != 0) {
      dv.DX(i) = dv.DY(i) = dv.DZ(i) = 0.0;
      continue;
    }
    // The last trial may have left the atoms elsewhere, notably at the call limit, so coordinates
    // and derivatives come from the best-point blocks and not from x and g.
    c.X(i) = xb[k], c.Y(i) = xb[k + 1], c.Z(i) = xb[k + 2];
    dv.DX(i) = gb[k], dv.DY(i) = gb[k + 1], dv.DZ(i) = gb[k + 2];
    k += 3;
  }
  return code;
}

void powell() {
  PowellSettings s;
  Reader& r = rdr();
  parse_block("POWELL>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-minimize-powell");
    else if (key == "NSTE") nexti("NSTEp=", s.nstep);
    else if (key == "STEP" || key == "DROP") nextf("DROP=", s.drop);
    else if (key == "TOLG") nextf("TOLGradient=", s.tolgradient);
    else if (key == "DEBU") nextlo("DEBUg=", s.debug);
    else if (key == "NPRI") nexti("NPRInt=", s.nprint);
    else if (r.CURRENT_WORD == "?") print_powell_settings(s);
    else return false;
    return true;
  });
  // powel2 steps through its arrays three values per free atom, so this count must agree with the
  // FIXED flags it tests.
  const std::int64_t ndof = 3 * count_free_atoms();
  if (ndof == 0) {
    wrout(" %POWELL-ERR: all atoms fixed. No action");
    return;
  }
  // A call limit that can never be reached would let the run go on for hours.
  if (s.nstep <= 0) {
    wrout(" POWELL: NSTEp=" + ff::I(s.nstep, 7) + ". No step performed");
    return;
  }
  wrout(" POWELL: number of degrees of freedom=" + ff::I(ndof, 6));
  // The engine compares the sum of squared components, so the tolerance is a limit on the root
  // mean square. With 300 degrees of freedom and 0.0001 the sum must fall to 0.000003.
  const double accuracy = static_cast<double>(ndof) * s.tolgradient * s.tolgradient;
  HeapArray<double> x(ndof), g(ndof), work(6 * ndof);
  const std::int64_t code = powel2(ndof, accuracy, s, x.span(), g.span(), work.span());
  if (const char* msg = powell_message(code)) wrout(msg);
  wrout(" POWELL: Current coordinates set to last minimum");
}

void minimi() {
  nextwd("MINImize-qualifier=");
  const std::string key = word_key(4);
  if (key == "HELP") zebhelp("zeb-minimize");
  else if (key == "POWE") powell();
  else if (key == "RIGI") mrigid();
  else if (word_key(5) == "LBFGS") lbfgs();
  else dsperr("MINIMIZE", "unknown qualifier");
}

namespace {
// Constructing this object at program start ties the word MINI to minimi.
const StatementRegistrar mini_stmt("MINI", minimi);
}  // namespace

}  // namespace zeb
