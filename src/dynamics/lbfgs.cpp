// Limited-memory BFGS: the generic minimiser zxlbfgs with its More-Thuente line search, and MINImize LBFGs.
#include "dynamics/lbfgs.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "energy/energy.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Sufficient decrease means f <= f_init + 0.0001 * stp * slope_init: from f_init = 10 with slope
// -2, a step of 1 must bring f to 9.9998 or lower.
constexpr double kDecreaseTol = 0.0001;
// While nothing is bracketed, the next trial may go this many times the last advance beyond the
// current trial.
constexpr double kExtrapolate = 4.0;
constexpr double kShrink = 0.66;
// mcstep's safeguard is the single-precision value of 0.66.
constexpr double kSafeguard = 0.6600000262260437;

// The length comes from a alone, so b must hold at least as many elements.
double dot(std::span<const double> a, std::span<const double> b) {
  return ddot(static_cast<std::int64_t>(a.size()), a.data(), 1, b.data(), 1);
}

// The state of one More-Thuente line search (records lbfgsd, lbfgsl, lbfgsi
// beyond the three constants).
struct LineSearch {
  // Slopes are derivatives along the search direction, dot(g, d), not gradient components. The
  // suffix x marks the best step so far and y the other end of the interval.
  double slope = 0, slope_init = 0, slope_test = 0, slope_x = 0, slope_y = 0;
  double f_init = 0, f_test = 0, f_x = 0, f_y = 0;
  // All steps are absolute multiples of d measured from the start point, so step_x = 0 stands for
  // the start itself.
  double step_x = 0, step_y = 0, lo = 0, hi = 0, width = 0, width_prev = 0;
  bool bracketed = false, first_stage = true;
  std::int64_t step_info = 1;
};

// Searches along d from x (start point kept in start) with the trial step
// stp; returns the code (1: sufficient decrease and curvature both hold).
std::int64_t line_search(const LbfgsFunction& evaluate, std::int64_t n, std::span<double> x, double& f,
                         std::span<double> g, std::span<const double> d, double& stp, std::span<double> start,
                         std::int64_t max_eval, std::int64_t iter, std::int64_t& evaluations) {
  const Lbfgsd& c = lbfgsd();
  const double xtol = machdp().epsilon;
  LineSearch s;
  s.step_info = 1;
  // These checks come before any evaluation, so code 0 leaves x, f and g as they were on entry.
  if (n <= 0 || stp <= 0 || c.CURV_TOL < 0 || xtol < 0 || c.STEP_MIN < 0 || c.STEP_MAX < c.STEP_MIN || max_eval <= 0)
    return 0;
  s.slope_init = dot(g, d);
  if (s.slope_init >= 0) {
    put_line(units().PRINT_UNIT, " ");
    put_line(units().PRINT_UNIT, " The search direction is not a descent direction");
    return 0;
  }
  s.bracketed = false;
  s.first_stage = true;
  std::int64_t evals = 0;
  s.f_init = f;
  s.slope_test = kDecreaseTol * s.slope_init;
  s.width = c.STEP_MAX - c.STEP_MIN;
  s.width_prev = 2.0 * s.width;
  // The start must be saved before the loop, because every trial overwrites x and is computed from
  // this copy.
  std::copy(x.begin(), x.end(), start.begin());
  // Both ends begin at step 0 with the starting value and slope, so the first trial is compared
  // with the start point.
  s.step_x = s.step_y = 0.0;
  s.f_x = s.f_y = s.f_init;
  s.slope_x = s.slope_y = s.slope_init;
  const std::size_t N = x.size();
  for (;;) {
    if (s.bracketed) {
      s.lo = std::min(s.step_x, s.step_y);
      s.hi = std::max(s.step_x, s.step_y);
    } else {
      s.lo = s.step_x;
      // From step_x = 0 and a trial of 1 the upper limit is 1 + 4 * 1 = 5.
      s.hi = stp + kExtrapolate * (stp - s.step_x);
    }
    stp = std::clamp(stp, c.STEP_MIN, c.STEP_MAX);
    // When the trial has left the bracket, one evaluation remains, mcstep refused its input or the
    // bracket has shrunk to rounding level, the best step is evaluated again. The search then ends
    // with x, f and g belonging to that step, not to a poor trial. With max_eval = 10 this happens
    // at the tenth evaluation.
    if ((s.bracketed && (stp <= s.lo || stp >= s.hi)) || evals >= max_eval - 1 || s.step_info == 0 ||
        (s.bracketed && s.hi - s.lo <= xtol * s.hi))
      stp = s.step_x;

    for (std::size_t i = 0; i < N; ++i) x[i] = start[i] + stp * d[i];
    evaluate(n, x, f, g, iter, false);
    ++evals;
    ++evaluations;
    s.slope = dot(g, d);
    s.f_test = s.f_init + stp * s.slope_test;

    std::int64_t code = 0;
    // Later tests overwrite earlier ones, so the order is a priority: a step that meets both
    // conditions returns 1 even if it used the last evaluation.
    if ((s.bracketed && (stp <= s.lo || stp >= s.hi)) || s.step_info == 0) code = 6;
    // Exact comparison with the limits works because the clamp above assigns the limit value
    // itself.
    if (stp == c.STEP_MAX && f <= s.f_test && s.slope <= s.slope_test) code = 5;
    if (stp == c.STEP_MIN && (f > s.f_test || s.slope >= s.slope_test)) code = 4;
    if (evals >= max_eval) code = 3;
    if (s.bracketed && s.hi - s.lo <= xtol * s.hi) code = 2;
    if (f <= s.f_test && std::abs(s.slope) <= c.CURV_TOL * (-s.slope_init)) code = 1;
    if (code != 0) return code;

    // The first stage ends for good at the first trial with sufficient decrease and a slope that
    // is no longer steeply negative; from then on mcstep works on f itself.
    if (s.first_stage && f <= s.f_test && s.slope >= std::min(kDecreaseTol, c.CURV_TOL) * s.slope_init)
      s.first_stage = false;

    if (s.first_stage && f <= s.f_x && f > s.f_test) {
      // The modified function psi(t) = f(t) - f_init - t * slope_test while
      // no step has given sufficient decrease with a positive slope of psi.
      double fm = f - stp * s.slope_test;
      double fxm = s.f_x - s.step_x * s.slope_test;
      double fym = s.f_y - s.step_y * s.slope_test;
      double dgm = s.slope - s.slope_test;
      double dgxm = s.slope_x - s.slope_test;
      double dgym = s.slope_y - s.slope_test;
      // mcstep may move step_x and step_y, so the values it returns belong to the new ends, and
      // the lines below must add the linear term back using the updated steps.
      mcstep(s.step_x, fxm, dgxm, s.step_y, fym, dgym, stp, fm, dgm, s.bracketed, s.lo, s.hi, s.step_info);
      s.f_x = fxm + s.step_x * s.slope_test;
      s.f_y = fym + s.step_y * s.slope_test;
      s.slope_x = dgxm + s.slope_test;
      s.slope_y = dgym + s.slope_test;
    } else {
      mcstep(s.step_x, s.f_x, s.slope_x, s.step_y, s.f_y, s.slope_y, stp, f, s.slope, s.bracketed, s.lo, s.hi,
             s.step_info);
    }

    if (s.bracketed) {
      // Forces a bisection when the bracket has not shrunk below 0.66 of its width two updates
      // ago: with width_prev = 1, a new width of 0.7 puts the next trial at the midpoint. This
      // keeps a one-sided sequence of interpolated steps from stalling.
      if (std::abs(s.step_y - s.step_x) >= kShrink * s.width_prev) stp = s.step_x + 0.5 * (s.step_y - s.step_x);
      s.width_prev = s.width;
      s.width = std::abs(s.step_y - s.step_x);
    }
  }
}

// Code 1 has no message and gives a null pointer, which the caller must test before printing.
const char* line_search_message(std::int64_t code) {
  switch (code) {
    case 0: return " %LBFGS-ERR: Coding error - improper input parameters";
    case 2: return " LBFGS: interval of uncertainty equals machine precision";
    case 3: return " LBFGS: maximum number of function evaluations reached";
    case 4: return " LBFGS: step size has reached lower bound";
    case 5: return " LBFGS: step size has reached upper bound";
    case 6: return " LBFGS: rounding errors prevent further progress";
    default: return nullptr;
  }
}

}  // namespace

// One record serves the whole process. Since zxlbfgs resets it on entry, values set by a caller
// before that do not reach the line search.
Lbfgsd& lbfgsd() {
  static Lbfgsd d;
  return d;
}

void lbfgsini() { lbfgsd() = Lbfgsd{}; }

double ddot(std::int64_t n, const double* dx, std::int64_t incx, const double* dy, std::int64_t incy) {
  if (n <= 0) return 0.0;
  double s = 0.0;
  if (incx == 1 && incy == 1) {
    for (std::int64_t i = 0; i < n; ++i) s += dx[i] * dy[i];
    return s;
  }
  // With n = 3 and incx = -1 the index starts at (1 - 3) * -1 = 2 and runs 2, 1, 0.
  std::int64_t ix = incx < 0 ? (1 - n) * incx : 0;
  std::int64_t iy = incy < 0 ? (1 - n) * incy : 0;
  for (std::int64_t i = 0; i < n; ++i, ix += incx, iy += incy) s += dx[ix] * dy[iy];
  return s;
}

void daxpy(std::int64_t n, double da, const double* dx, std::int64_t incx, double* dy, std::int64_t incy) {
  // A zero factor returns before dx is read, so dy stays exactly as it was.
  if (n <= 0 || da == 0.0) return;
  if (incx == 1 && incy == 1) {
    for (std::int64_t i = 0; i < n; ++i) dy[i] += da * dx[i];
    return;
  }
  std::int64_t ix = incx < 0 ? (1 - n) * incx : 0;
  std::int64_t iy = incy < 0 ? (1 - n) * incy : 0;
  for (std::int64_t i = 0; i < n; ++i, ix += incx, iy += incy) dy[iy] += da * dx[ix];
}

void mcstep(double& stx, double& fx, double& dx, double& sty, double& fy, double& dy, double& stp, double fp,
            double dp, bool& brackt, double stpmin, double stpmax, std::int64_t& info) {
  info = 0;
  // The slope at stx must point towards stp. This also rejects dx = 0 and stp = stx, which would
  // otherwise cause divisions by zero below. On rejection info stays 0 and no argument but info
  // changes.
  if ((brackt && (stp <= std::min(stx, sty) || stp >= std::max(stx, sty))) || dx * (stp - stx) >= 0.0 ||
      stpmax < stpmin)
    return;
  // Carries the sign of dp relative to dx: negative when the slope changed sign between stx and
  // stp, so a minimum lies between them.
  const double sgnd = dp * (dx / std::abs(dx));
  bool bound = false;
  double stpf = 0.0;
  auto max3 = [](double a, double b, double c) { return std::max(a, std::max(b, c)); };
  if (fp > fx) {
    // Higher value: the minimum is bracketed; the cubic step if it is the
    // closer to stx, else the average of the cubic and quadratic steps.
    info = 1;
    bound = true;
    // Example: stx = 0, fx = 1, dx = -1, stp = 1, fp = 2, dp = 3 give theta = -1, s = 3, gamma =
    // 2, p = 2, q = 8 and r = 0.25, so the cubic step is 0.25. The quadratic step is also 0.25, as
    // the data fit 1 - t + 2t^2.
    const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
    // Dividing by the largest magnitude before squaring keeps the terms under the root from
    // overflowing.
    const double s = max3(std::abs(theta), std::abs(dx), std::abs(dp));
    double gamma = s * std::sqrt((theta / s) * (theta / s) - (dx / s) * (dp / s));
    if (stp < stx) gamma = -gamma;
    const double p = (gamma - dx) + theta;
    const double q = ((gamma - dx) + gamma) + dp;
    const double r = p / q;
    const double stpc = stx + r * (stp - stx);
    const double stpq = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2.0) * (stp - stx);
    stpf = std::abs(stpc - stx) < std::abs(stpq - stx) ? stpc : stpc + (stpq - stpc) / 2.0;
    brackt = true;
  } else if (sgnd < 0.0) {
    // Slopes of opposite sign: bracketed; the step farther from stp.
    info = 2;
    bound = false;
    const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
    const double s = max3(std::abs(theta), std::abs(dx), std::abs(dp));
    double gamma = s * std::sqrt((theta / s) * (theta / s) - (dx / s) * (dp / s));
    if (stp > stx) gamma = -gamma;
    const double p = (gamma - dp) + theta;
    const double q = ((gamma - dp) + gamma) + dx;
    const double r = p / q;
    const double stpc = stp + r * (stx - stp);
    const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
    stpf = std::abs(stpc - stp) > std::abs(stpq - stp) ? stpc : stpq;
    brackt = true;
  } else if (std::abs(dp) < std::abs(dx)) {
    // Same sign, decreasing magnitude: the cubic may not have a minimiser
    // in the direction of the step; fall back on the ends of the interval.
    info = 3;
    bound = true;
    const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
    const double s = max3(std::abs(theta), std::abs(dx), std::abs(dp));
    // Here the slopes have the same sign, so rounding or the shape of the cubic can make the
    // radicand negative; the floor at 0 avoids a NaN, and gamma = 0 then selects an interval end
    // below.
    double gamma = s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
    if (stp > stx) gamma = -gamma;
    const double p = (gamma - dp) + theta;
    const double q = (gamma + (dx - dp)) + gamma;
    const double r = p / q;
    double stpc;
    if (r < 0.0 && gamma != 0.0) stpc = stp + r * (stx - stp);
    else if (stp > stx) stpc = stpmax;
    else stpc = stpmin;
    const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
    // Inside a bracket the candidate closer to stp is taken as the cautious choice; without one
    // the farther candidate is taken to extend the search.
    if (brackt) stpf = std::abs(stp - stpc) < std::abs(stp - stpq) ? stpc : stpq;
    else stpf = std::abs(stp - stpc) > std::abs(stp - stpq) ? stpc : stpq;
  } else {
    // Same sign, no decrease in magnitude: the cubic through stp and sty,
    // or an end of the interval while nothing is bracketed.
    info = 4;
    bound = false;
    if (brackt) {
      const double theta = 3.0 * (fp - fy) / (sty - stp) + dy + dp;
      const double s = max3(std::abs(theta), std::abs(dy), std::abs(dp));
      double gamma = s * std::sqrt((theta / s) * (theta / s) - (dy / s) * (dp / s));
      if (stp > sty) gamma = -gamma;
      const double p = (gamma - dp) + theta;
      const double q = ((gamma - dp) + gamma) + dy;
      const double r = p / q;
      stpf = stp + r * (sty - stp);
    } else if (stp > stx) {
      stpf = stpmax;
    } else {
      stpf = stpmin;
    }
  }
  // The ends change only after the new step is computed, since the formulas above need the old
  // ones. A higher value replaces sty alone; otherwise stp becomes the best end, and the old stx
  // moves to sty if the slope changed sign.
  if (fp > fx) {
    sty = stp;
    fy = fp;
    dy = dp;
  } else {
    if (sgnd < 0.0) {
      sty = stx;
      fy = fx;
      dy = dx;
    }
    stx = stp;
    fx = fp;
    dx = dp;
  }
  stpf = std::min(stpmax, stpf);
  stpf = std::max(stpmin, stpf);
  stp = stpf;
  // In cases 1 and 3 the step may cover at most about 0.66 of the way from stx to sty: with ends 0
  // and 1, a proposed 0.9 becomes 0.66.
  if (brackt && bound) {
    if (sty > stx) stp = std::min(stx + kSafeguard * (sty - stx), stp);
    else stp = std::max(stx + kSafeguard * (sty - stx), stp);
  }
}

LbfgsResult zxlbfgs(const LbfgsFunction& evaluate, std::int64_t n, std::int64_t m, std::span<double> x,
                    std::span<double> g, double& f, bool diagonal_given, std::span<double> diag,
                    std::int64_t print_interval, double grad_tolerance, std::int64_t max_iter, std::span<double> work,
                    std::span<double> xbest, std::int64_t max_eval) {
  lbfgsini();
  LbfgsResult res;
  if (n <= 0 || m <= 0) {
    wrout(" %LBFGS-ERR: Coding Error - improper input parameters");
    return res;
  }
  const std::size_t N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
  // The caller's spans may be longer than n but not shorter; trimming them makes the dot products
  // and copies cover exactly n elements.
  x = x.first(N);
  g = g.first(N);
  diag = diag.first(N);
  // The work array holds w (n), rho (m), alpha (m), then m steps and m gradient changes of n each.
  // With n = 6 and m = 2 that is 6 + 2 + 2 + 12 + 12 = 34 elements.
  std::span<double> w = work.subspan(0, N), rho = work.subspan(N, M), alpha = work.subspan(N + M, M);
  auto step_of = [&](std::size_t k) { return work.subspan(N + 2 * M + k * N, N); };
  auto change_of = [&](std::size_t k) { return work.subspan(N + 2 * M + N * M + k * N, N); };

  std::int64_t iter = 0;
  evaluate(n, x, f, g, 0, false);
  res.evaluations = 1;
  const double f_first = f;
  // Gives xbest a valid point even if the first line search fails.
  std::copy(x.begin(), x.end(), xbest.begin());
  if (!diagonal_given) {
    std::fill(diag.begin(), diag.end(), 1.0);
  } else {
    for (std::size_t i = 0; i < N; ++i) {
      if (diag[i] > 0.0) continue;
      wrout(" %LBFGS-ERR: The " + ff::I(static_cast<std::int64_t>(i + 1), 5) + "-th diagonal element of the inverse");
      wrout(" Hessian approximation is not positive");
      res.reason = LbfgsResult::DIAGONAL_NOT_POSITIVE;
      return res;
    }
  }
  {
    std::span<double> s0 = step_of(0);
    for (std::size_t i = 0; i < N; ++i) s0[i] = -g[i] * diag[i];
  }
  // With a unit diagonal the direction has length |g|, so this trial step moves x by a distance of
  // 1 whatever the gradient's scale.
  const double first_step = 1.0 / std::sqrt(dot(g, g));
  std::size_t next = 0;

  for (;;) {
    ++iter;
    res.iterations = iter;
    if (iter != 1) {
      const std::size_t pairs = static_cast<std::size_t>(std::min<std::int64_t>(iter - 1, m));
      // The pairs form a ring in which next is the slot to fill; with m = 6, next = 0 means the
      // newest pair is in slot 5.
      const std::size_t newest = next == 0 ? M - 1 : next - 1;
      const double ys = dot(change_of(newest), step_of(newest));
      const double yy = dot(change_of(newest), change_of(newest));
      // Only an accepted search reaches this point. Its curvature condition makes ys positive, so
      // rho is finite and the scaling positive. The refill is also required because the line
      // search used diag as storage for its start point.
      std::fill(diag.begin(), diag.end(), ys / yy);
      rho[newest] = 1.0 / ys;
      // Two-loop recursion: newest to oldest, scale, oldest to newest.
      for (std::size_t i = 0; i < N; ++i) w[i] = -g[i];
      std::size_t k = newest;
      for (std::size_t j = 0; j < pairs; ++j) {
        alpha[k] = rho[k] * dot(step_of(k), w);
        daxpy(n, -alpha[k], change_of(k).data(), 1, w.data(), 1);
        // After this loop k is one slot before the oldest pair, which is why the second loop steps
        // forward before use. With m = 6 and pairs in slots 0 and 1, it visits 1, 0, stops at 5,
        // then goes 0, 1.
        k = k == 0 ? M - 1 : k - 1;
      }
      for (std::size_t i = 0; i < N; ++i) w[i] *= diag[i];
      for (std::size_t j = 0; j < pairs; ++j) {
        k = k == M - 1 ? 0 : k + 1;
        const double b = rho[k] * dot(change_of(k), w);
        daxpy(n, alpha[k] - b, step_of(k).data(), 1, w.data(), 1);
      }
      // Once the ring is full this overwrites the oldest step, so it must follow both loops, which
      // still read that step.
      std::copy(w.begin(), w.end(), step_of(next).begin());
    }
    double stp = iter == 1 ? first_step : 1.0;
    // The line search overwrites g, so w now keeps the old gradient for the difference taken after
    // acceptance.
    std::copy(g.begin(), g.end(), w.begin());
    const std::int64_t code = line_search(evaluate, n, x, f, g, step_of(next), stp, diag, max_eval, iter,
                                          res.evaluations);
    res.line_search_code = code;
    // Reporting precedes the code test, so an iteration whose search failed is still printed when
    // it falls on the interval.
    if (print_interval > 0 && iter % print_interval == 0) evaluate(n, x, f, g, iter, true);
    // On failure x may be a rejected trial, while xbest still holds the start or the last accepted
    // point.
    if (code != 1) {
      wrout(" LBFGS: Line search terminated");
      if (const char* msg = line_search_message(code)) wrout(msg);
      res.reason = LbfgsResult::LINE_SEARCH;
      return res;
    }
    {
      std::span<double> s = step_of(next), y = change_of(next);
      for (std::size_t i = 0; i < N; ++i) {
        // The slot held the direction until now; multiplying by the accepted step turns it into
        // the actual displacement of x.
        s[i] *= stp;
        y[i] = g[i] - w[i];
      }
    }
    next = next + 1 == M ? 0 : next + 1;
    const double g_norm = std::sqrt(dot(g, g));
    // The floor of 1 keeps the ratio meaningful near the origin: |g| = 0.01 with |x| = 100 gives
    // 0.0001, but with |x| = 0.1 it gives 0.01.
    const double x_norm = std::max(1.0, std::sqrt(dot(x, x)));
    const bool converged = g_norm / x_norm <= grad_tolerance;
    if (f_first > f) std::copy(x.begin(), x.end(), xbest.begin());
    // The limit is tested first, so a run that converges on its last permitted iteration reports
    // STEP_LIMIT.
    if (iter >= max_iter) {
      wrout(" LBFGS: normal termination - NSTEP limit reached");
      res.reason = LbfgsResult::STEP_LIMIT;
      return res;
    }
    if (converged) {
      wrout(" LBFGS: normal termination - gradient converged");
      res.reason = LbfgsResult::CONVERGED;
      return res;
    }
  }
}

// ---- MINImize LBFGs ----

void par2xyz(std::int64_t natom, std::span<const double> x) {
  const Mtf& m = mtf();
  Coord& c = coord();
  // k advances only for free atoms. The same order and skip test are used in xyz2par and in the
  // gradient copy of enfunc; changing one alone would pair gradients with the wrong coordinates.
  std::size_t k = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (m.FIXED(i) != 0) continue;
    c.X(i) = x[k], c.Y(i) = x[k + 1], c.Z(i) = x[k + 2];
    k += 3;
  }
}

void xyz2par(std::int64_t natom, std::span<double> x) {
  const Mtf& m = mtf();
  const Coord& c = coord();
  std::size_t k = 0;
  for (std::int64_t i = 1; i <= natom; ++i) {
    if (m.FIXED(i) != 0) continue;
    x[k] = c.X(i), x[k + 1] = c.Y(i), x[k + 2] = c.Z(i);
    k += 3;
  }
}

std::int64_t count_free_atoms() {
  const Mtf& m = mtf();
  std::int64_t k = 0;
  for (std::int64_t i = 1; i <= m.NATOM; ++i)
    if (m.FIXED(i) == 0) ++k;
  return k;
}

void enfunc(std::int64_t n, std::span<double> x, double& f, std::span<double> g, std::int64_t iter, bool print_now) {
  const Mtf& m = mtf();
  // Prints the stored energy terms of the latest evaluation and leaves f and g untouched.
  if (print_now) {
    wrout(" ------------------------------ cycle=" + ff::I(iter, 6) + " -----------------------------------");
    printe(dener().RENR);
    wrout(" " + std::string(79, '-'));
    return;
  }
  // The first call fills x from the current coordinates, which is why lbfgs passes an unfilled x;
  // later calls go the other way, putting the trial point into the coordinates before energy()
  // runs.
  if (iter == 0) xyz2par(m.NATOM, x);
  else par2xyz(m.NATOM, x);
  energy();
  f = dener().RENR[slot::ENER];
  const Deriv& d = deriv();
  std::size_t k = 0;
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    if (m.FIXED(i) != 0) continue;
    g[k] = d.DX(i), g[k + 1] = d.DY(i), g[k + 2] = d.DZ(i);
    k += 3;
  }
}

void lbfgs() {
  LbfgsSettings s;
  Reader& r = rdr();
  parse_block("LBFGS>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-minimize-lbfgs");
    else if (key == "NSTE") nexti("NSTEp=", s.nstep);
    else if (key == "STEP" || key == "DROP") nextf("DROP=", s.drop);
    else if (key == "TOLG") nextf("TOLGradient=", s.tolgradient);
    else if (key == "NPRI") nexti("NPRInt=", s.nprint);
    else if (key == "MAXF") nexti("MAXFev=", s.maxfev);
    else if (r.CURRENT_WORD == "?") {
      wrout(" ");
      wrout(" LBFGS-method :  NSTEp=" + ff::I(s.nstep, 7) + " TOLGradient=" + ff::F(s.tolgradient, 12, 9) +
            " MAXFevalulations=" + ff::I(s.maxfev, 4));
      wrout(" ");
    } else {
      // Returning false tells parse_block that the word was not one of this statement's.
      return false;
    }
    return true;
  });
  const Mtf& m = mtf();
  const std::int64_t ndof = 3 * count_free_atoms();
  // Must precede the allocation and the minimiser, which rejects n = 0 as improper input.
  if (ndof == 0) {
    wrout(" %LBFGS-ERR: all atoms fixed. No action");
    return;
  }
  // The minimiser always runs one line search; NSTEp=0 asks for none.
  if (s.nstep <= 0) {
    wrout(" LBFGS: NSTEp=" + ff::I(s.nstep, 7) + ". No step performed");
    return;
  }
  wrout(" LBFGS: number of degrees of freedom=" + ff::I(ndof, 6));
  constexpr std::int64_t kPairs = 6;
  // The work size follows the layout in zxlbfgs: 10 free atoms give ndof = 30 and 30 * 13 + 12 =
  // 402 elements.
  HeapArray<double> x(ndof), g(ndof), diag(ndof), xbest(ndof), work(ndof * (2 * kPairs + 1) + 2 * kPairs);
  double f = 0.0;
  zxlbfgs(enfunc, ndof, kPairs, x.span(), g.span(), f, false, diag.span(), s.nprint,
          static_cast<double>(ndof) * s.tolgradient * s.tolgradient, s.nstep, work.span(), xbest.span(), s.maxfev);
  // The coordinates still hold the last trial point, so the best point is written back. The energy
  // is not evaluated again afterwards.
  par2xyz(m.NATOM, xbest.span());
}

}  // namespace zeb
