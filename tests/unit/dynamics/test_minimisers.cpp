// zxcgr and zxlbfgs on plain functions: the minima scipy reaches, every return code, the line-search conditions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dynamics/lbfgs.hpp"
#include "dynamics/powell.hpp"
#include "services/output.hpp"
#include "unit/common/silence.hpp"

namespace zeb {
namespace {

// ---- Problems ----

double rosen(std::span<const double> x, std::span<double> g) {
  const std::size_t n = x.size();
  double f = 0.0;
  // Cleared first because the loop below adds into g: an interior coordinate receives one part
  // from the term where it is x[i] and another from the term where it is x[i + 1].
  for (std::size_t i = 0; i < n; ++i) g[i] = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // At the start (-1.2, 1.0): a = 1 - 1.44 = -0.44 and b = 2.2, so f = 19.36 + 4.84 = 24.2, g[0]
    // = -211.2 - 4.4 = -215.6 and g[1] = -88.
    const double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
    f += 100.0 * a * a + b * b;
    g[i] += -400.0 * x[i] * a - 2.0 * b;
    g[i + 1] += 200.0 * a;
  }
  return f;
}

// One block of the reference file. A is an n by n matrix stored row by row, and cg and lbfgsb are
// the minimum points from scipy's two methods. A and b are read by eval just for kinds other than
// "rosen".
struct Problem {
  std::string name, kind;
  std::size_t n = 0;
  std::vector<double> x0, A, b, cg, lbfgsb;
  double fmin = 0;

  // For the quadratic kinds the value is x'Ax / 2 - b'x and the gradient is Ax - b. The two agree
  // only when A is symmetric, so a new problem in the data file must keep that. The gradient is
  // overwritten, not added to.
  double eval(std::span<const double> x, std::span<double> g) const {
    if (kind == "rosen") return rosen(x, g);
    double f = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double ax = 0.0;
      for (std::size_t j = 0; j < n; ++j) ax += A[i * n + j] * x[j];
      g[i] = ax - b[i];
      f += 0.5 * x[i] * ax - b[i] * x[i];
    }
    return f;
  }
};

// Each line starts with a tag that decides where the rest goes. A problem is stored when its "end"
// line is reached, so a block without one is dropped. File order is kept, and tests below pick
// problems by index: reordering the file changes what they test.
std::vector<Problem> scipy_problems() {
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/minimise/scipy_minima.txt");
  std::vector<Problem> out;
  std::string line;
  Problem p;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string tag;
    s >> tag;
    // Reads numbers until extraction fails, which is normally the end of the line, so the count is
    // not checked here.
    auto values = [&] {
      std::vector<double> v;
      double t;
      while (s >> t) v.push_back(t);
      return v;
    };
    if (tag == "problem") {
      // A fresh Problem keeps vectors of the previous block from leaking into one that leaves out
      // a tag.
      p = Problem{};
      s >> p.name >> p.n >> p.kind;
    } else if (tag == "x0") p.x0 = values();
    else if (tag == "A") p.A = values();
    else if (tag == "b") p.b = values();
    else if (tag == "cg") p.cg = values();
    else if (tag == "lbfgsb") p.lbfgsb = values();
    else if (tag == "fmin") s >> p.fmin;
    else if (tag == "end") out.push_back(p);
  }
  return out;
}

// Standard output of fn, as one text.
template <class F>
std::string captured(F&& fn) {
  return test::capture_stdout(std::forward<F>(fn));
}

// Runs over the length of a, so b must be at least as long; two empty spans give 0.
double max_diff(std::span<const double> a, std::span<const double> b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// One evaluation as the minimiser asked for it.
struct Call {
  // Copies, not spans: the arrays handed to the callback are reused by the minimiser, so a view
  // would show later values.
  std::vector<double> x, g;
  double f;
  std::int64_t iter;
};

struct CgRun {
  std::int64_t code, calls;
  std::vector<double> x, g, work;
  double f;
  std::vector<Call> log;
};

// Runs zxcgr with a callback that counts and logs each evaluation. The log lets the tests compare
// what is returned with the points that were really visited.
CgRun run_cg(std::int64_t n, const std::function<double(std::span<const double>, std::span<double>)>& fun,
             std::vector<double> x0, double accuracy, std::int64_t max_calls, double first_drop) {
  CgRun r;
  r.x = std::move(x0);
  r.g.assign(static_cast<std::size_t>(n), 0.0);
  // Six blocks of n values; the call-limit test reads the fifth and sixth after the run.
  r.work.assign(static_cast<std::size_t>(6 * n), 0.0);
  r.calls = 0;
  const CgFunction f = [&](std::int64_t, std::span<double> x, double& fv, std::span<double> g) {
    ++r.calls;
    fv = fun(x, g);
    r.log.push_back({{x.begin(), x.end()}, {g.begin(), g.end()}, fv, 0});
  };
  r.code = zxcgr(f, n, accuracy, max_calls, first_drop, r.x, r.g, r.f, r.work);
  return r;
}

struct LbRun {
  LbfgsResult res;
  std::vector<double> x, g, xbest;
  double f = 0;
  std::vector<Call> log;
  std::int64_t prints = 0;
  std::string out;
};

// Runs zxlbfgs with its printed text captured and its evaluations logged. Leaving diag empty means
// that no diagonal is supplied. The sizes passed on are the raw n and m, even when they are
// invalid, while the arrays are built from clipped values.
LbRun run_lbfgs(std::int64_t n, const std::function<double(std::span<const double>, std::span<double>)>& fun,
                std::vector<double> x0, double tol, std::int64_t max_iter, std::int64_t max_eval,
                std::int64_t m = 6, std::int64_t print_interval = 0, std::vector<double> diag = {}) {
  LbRun r;
  const std::size_t N = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
  r.x = std::move(x0);
  // At least one element even for n <= 0, so that the bad-size test can pass valid arrays with an
  // invalid n. Extra start values are cut off: n = 0 with three values leaves one.
  r.x.resize(std::max<std::size_t>(N, 1));
  r.g.assign(std::max<std::size_t>(N, 1), 0.0);
  r.xbest.assign(std::max<std::size_t>(N, 1), 0.0);
  // Must be recorded before the next line fills diag, or an absent diagonal would look like a
  // supplied one.
  const bool given = !diag.empty();
  if (!given) diag.assign(std::max<std::size_t>(N, 1), 0.0);
  // n (2m + 1) + 2m values: n = 3 and m = 6 need 3 * 13 + 12 = 51. Negative sizes are clipped to 0
  // before the conversion to unsigned, which would otherwise turn them into huge numbers.
  std::vector<double> work(std::max<std::size_t>(N * (2 * static_cast<std::size_t>(std::max<std::int64_t>(m, 0)) + 1) +
                                                     2 * static_cast<std::size_t>(std::max<std::int64_t>(m, 0)),
                                                 1),
                           0.0);
  const LbfgsFunction f = [&](std::int64_t, std::span<double> x, double& fv, std::span<double> g, std::int64_t iter,
                              bool print_now) {
    // A progress call asks for no evaluation, so it returns before fun and the log; the log then
    // holds real evaluations alone.
    if (print_now) {
      ++r.prints;
      EXPECT_EQ(iter % print_interval, 0);
      return;
    }
    fv = fun(x, g);
    r.log.push_back({{x.begin(), x.end()}, {g.begin(), g.end()}, fv, iter});
  };
  r.out = captured([&] {
    r.res = zxlbfgs(f, n, m, r.x, r.g, r.f, given, diag, print_interval, tol, max_iter, work, r.xbest, max_eval);
  });
  return r;
}

// The returned function keeps a reference to p, so the Problem must outlive it. This is why the
// tests hold their problems in named variables.
std::function<double(std::span<const double>, std::span<double>)> of(const Problem& p) {
  return [&p](std::span<const double> x, std::span<double> g) { return p.eval(x, g); };
}

// ---- scipy's minima ----

TEST(GenericMinimisers, ReachTheMinimaOfScipy) {
  const std::vector<Problem> problems = scipy_problems();
  ASSERT_EQ(problems.size(), 6u);
  for (const Problem& p : problems) {
    SCOPED_TRACE(p.name);
    const auto n = static_cast<std::int64_t>(p.n);
    ASSERT_EQ(p.cg.size(), p.n);
    ASSERT_LT(max_diff(p.cg, p.lbfgsb), 1e-6);  // scipy agrees with itself

    // Rosenbrock's minimum value is 0, so its gradient can be driven to the
    // rounding level; on the quadratics the line search stops where the
    // function values no longer resolve the steps (code 129), close enough.
    const CgRun cg = run_cg(n, of(p), p.x0, 1e-24, 100000, 0.1);
    if (p.kind == "rosen") {
      EXPECT_EQ(cg.code, cgcode::CONVERGED);
    } else {
      EXPECT_TRUE(cg.code == cgcode::CONVERGED || cg.code == cgcode::LINE_SEARCH) << cg.code;
    }
    EXPECT_LT(max_diff(cg.x, p.cg), 1e-6);
    EXPECT_NEAR(cg.f, p.fmin, 1e-9);

    const LbRun lb = run_lbfgs(n, of(p), p.x0, 1e-14, 100000, 20);
    EXPECT_LT(max_diff(lb.xbest, p.lbfgsb), 1e-6) << lb.out;
    std::vector<double> g(p.n);
    // Evaluated afresh because lb.f belongs to the last point tried, which need not be xbest.
    EXPECT_NEAR(p.eval(lb.xbest, g), p.fmin, 1e-9);
  }
}

// ---- zxcgr return codes ----

TEST(Zxcgr, ConvergesAtOnceOnAZeroGradient) {
  // Accuracy 0 still accepts a gradient that is exactly zero, so the single call at the start is
  // enough and x is returned untouched.
  const CgRun r = run_cg(
      3, [](std::span<const double> x, std::span<double> g) {
        for (std::size_t i = 0; i < 3; ++i) g[i] = 0.0;
        return 5.0;
      },
      {1.0, 2.0, 3.0}, 0.0, 100, 0.1);
  EXPECT_EQ(r.code, cgcode::CONVERGED);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.x, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(Zxcgr, CallLimitReturnsTheLastTrialAndKeepsTheBestPoint) {
  // The start is evaluated whatever the limit, so -3, 0 and 1 all end after one call.
  for (const std::int64_t limit : {-3, 0, 1, 2, 5, 17}) {
    SCOPED_TRACE(limit);
    const CgRun r = run_cg(2, rosen, {-1.2, 1.0}, 1e-20, limit, 0.1);
    EXPECT_EQ(r.code, cgcode::CALL_LIMIT);
    EXPECT_EQ(r.calls, std::max<std::int64_t>(limit, 1));
    // x, f and g are the last call's.
    EXPECT_EQ(r.x, r.log.back().x);
    EXPECT_EQ(r.f, r.log.back().f);
    EXPECT_EQ(r.g, r.log.back().g);
    // The fifth and sixth blocks hold the lowest point seen and its gradient.
    std::size_t best = 0;
    // The strict comparison keeps the earliest of equal values.
    for (std::size_t k = 1; k < r.log.size(); ++k)
      if (r.log[k].f < r.log[best].f) best = k;
    // With n = 2 the fifth block is work[8..9] and the sixth work[10..11].
    EXPECT_EQ(std::vector<double>(r.work.begin() + 8, r.work.begin() + 10), r.log[best].x);
    EXPECT_EQ(std::vector<double>(r.work.begin() + 10, r.work.begin() + 12), r.log[best].g);
  }
}

// A function whose value never changes while its gradient is that of a
// quadratic: every iteration ends at its starting value.
TEST(Zxcgr, TwoIterationsWithoutReductionReturn132) {
  const CgRun r = run_cg(
      2, [](std::span<const double> x, std::span<double> g) {
        g[0] = 4.0 * x[0] + x[1] - 1.0;
        g[1] = x[0] + 2.0 * x[1] - 2.0;
        return 0.0;
      },
      {3.0, -1.0}, 1e-30, 1000, 0.5);
  EXPECT_EQ(r.code, cgcode::NO_REDUCTION);
  EXPECT_EQ(r.f, 0.0);
}

// f = x^2 from x = 1 with a first step that lands exactly on the minimum;
// with a negative accuracy the zero gradient is not convergence, and the
// next direction (zero) is not downhill.
TEST(Zxcgr, DirectionNotDownhillReturns130WithTheBestPoint) {
  // At x = 1 the gradient is 2 and its square 4. A first_drop of 2 gives a step of 2 / 4 = 0.5
  // along -2, which lands on 0 without rounding; hence the exact comparisons and the two calls,
  // start and first trial.
  const CgRun r = run_cg(
      1, [](std::span<const double> x, std::span<double> g) {
        g[0] = 2.0 * x[0];
        return x[0] * x[0];
      },
      {1.0}, -1.0, 100, 2.0);
  EXPECT_EQ(r.code, cgcode::UPHILL);
  EXPECT_EQ(r.x[0], 0.0);
  EXPECT_EQ(r.f, 0.0);
  EXPECT_EQ(r.calls, 2);
}

// |x| has slopes of magnitude 1 on both sides of its minimum, so no line
// search can reduce the slope by the factor 0.2.
TEST(Zxcgr, KinkAbandonsTheLineSearchWith129AtTheBestPoint) {
  const CgRun r = run_cg(
      2, [](std::span<const double> x, std::span<double> g) {
        g[0] = x[0] > 0 ? 1.0 : -1.0;
        g[1] = x[1] > 0 ? 1.0 : -1.0;
        return std::abs(x[0]) + std::abs(x[1]);
      },
      {1.0, 0.6}, 1e-12, 1000, 0.3);
  EXPECT_EQ(r.code, cgcode::LINE_SEARCH);
  double lowest = r.log.front().f;
  for (const Call& c : r.log) lowest = std::min(lowest, c.f);
  EXPECT_EQ(r.f, lowest);
  EXPECT_EQ(std::abs(r.x[0]) + std::abs(r.x[1]), r.f);
}

TEST(Zxcgr, ConvergedPointSatisfiesTheAccuracy) {
  // A copy, since the vector returned by scipy_problems is gone after this statement and of(p)
  // refers to p.
  const Problem p = scipy_problems()[3];
  const CgRun r = run_cg(static_cast<std::int64_t>(p.n), of(p), p.x0, 1e-16, 1000, 0.1);
  EXPECT_EQ(r.code, cgcode::CONVERGED);
  double gg = 0.0;
  for (const double v : r.g) gg += v * v;
  // The accuracy bounds the sum of squared gradient components, not its root: 1e-16 means a
  // gradient length of 1e-8.
  EXPECT_LE(gg, 1e-16);
  std::vector<double> g(p.n);
  EXPECT_EQ(p.eval(r.x, g), r.f);  // x, f and g belong together
  EXPECT_EQ(g, r.g);
}

// ---- zxlbfgs ----

// Every accepted step satisfies sufficient decrease (1e-4) and the strong
// curvature condition (0.9), measured along the step actually taken.
TEST(Zxlbfgs, AcceptedStepsSatisfyTheStrongWolfeConditions) {
  const std::vector<Problem> problems = scipy_problems();
  for (const Problem& p : problems) {
    SCOPED_TRACE(p.name);
    const LbRun r = run_lbfgs(static_cast<std::int64_t>(p.n), of(p), p.x0, 1e-10, 100000, 20);
    ASSERT_GT(r.res.iterations, 3);
    // Points to the evaluation the current line search began from. The log no longer grows, so
    // pointers into it stay valid.
    const Call* start = &r.log.front();
    std::int64_t checked = 0;
    for (std::size_t k = 1; k < r.log.size(); ++k) {
      // A line search may take several trials with the same iter, and the last of them is where it
      // ended. If k = 1, 2, 3 carry iter 1, 1, 2, then k = 1 is skipped and k = 2 is checked.
      const bool last_of_iteration = k + 1 == r.log.size() || r.log[k + 1].iter != r.log[k].iter;
      if (!last_of_iteration) continue;
      // Earlier iterations must have been accepted for the run to go on; the last one counts only
      // if its line search returned 1.
      const bool accepted = r.log[k].iter < r.res.iterations || r.res.line_search_code == 1;
      if (!accepted) break;
      const Call& end = r.log[k];
      double slope0 = 0, slope1 = 0;
      for (std::size_t i = 0; i < p.n; ++i) {
        // The step already contains the step length, so slope0 is the whole predicted change and
        // needs no further factor in the decrease test. In the curvature test the length cancels
        // on both sides.
        const double step = end.x[i] - start->x[i];
        slope0 += start->g[i] * step;
        slope1 += end.g[i] * step;
      }
      EXPECT_LT(slope0, 0.0);
      EXPECT_LE(end.f, start->f + 1e-4 * slope0) << "iteration " << end.iter;
      EXPECT_LE(std::abs(slope1), 0.9 * std::abs(slope0)) << "iteration " << end.iter;
      ++checked;
      start = &end;
    }
    EXPECT_GE(checked, r.res.iterations - 1);
  }
}

TEST(Zxlbfgs, FirstTrialIsAUnitStepAlongTheNormalisedGradient) {
  const LbRun r = run_lbfgs(2, rosen, {-1.2, 1.0}, 1e-10, 1, 20);
  ASSERT_GE(r.log.size(), 2u);
  const double dx = r.log[1].x[0] - r.log[0].x[0], dy = r.log[1].x[1] - r.log[0].x[1];
  EXPECT_NEAR(std::hypot(dx, dy), 1.0, 1e-14);
  EXPECT_LT(dx * r.log[0].g[0] + dy * r.log[0].g[1], 0.0);
}

// Minimum 0 at all ones, with curvatures 1, 2, 3 and so on along the axes. At (3, -2, 0.5) the
// gradient is (2, -6, -1.5) and f = 2 + 9 + 0.375 = 11.375.
double quadratic(std::span<const double> x, std::span<double> g) {
  double f = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = static_cast<double>(i + 1);
    g[i] = w * (x[i] - 1.0);
    f += 0.5 * w * (x[i] - 1.0) * (x[i] - 1.0);
  }
  return f;
}

struct LbfgsEnding {
  const char* what;
  std::function<double(std::span<const double>, std::span<double>)> fun;
  std::vector<double> x0;
  double tol;
  std::int64_t max_iter, max_eval;
  LbfgsResult::Reason reason;
  std::int64_t ls_code;
  std::vector<const char*> lines;  // in this order
};

TEST(Zxlbfgs, EveryEndingPrintsItsMessages) {
  const std::vector<LbfgsEnding> cases = {
      {"converged", quadratic, {3.0, -2.0, 0.5}, 1e-8, 1000, 20, LbfgsResult::CONVERGED, 1,
       {" LBFGS: normal termination - gradient converged"}},
      {"step limit first, even when converged", quadratic, {1.0, 1.0, 1.5}, 1e6, 1, 20, LbfgsResult::STEP_LIMIT, 1,
       {" LBFGS: normal termination - NSTEP limit reached"}},
      {"zero gradient at the start",
       [](std::span<const double> x, std::span<double> g) {
         g[0] = g[1] = 0.0;
         return 1.0;
       },
       {2.0, 3.0}, 1e-8, 10, 20, LbfgsResult::LINE_SEARCH, 0,
       {" The search direction is not a descent direction", " LBFGS: Line search terminated",
        " %LBFGS-ERR: Coding error - improper input parameters"}},
      {"one evaluation per line search", quadratic, {3.0, -2.0, 0.5}, 1e-8, 10, 1, LbfgsResult::LINE_SEARCH, 3,
       {" LBFGS: Line search terminated", " LBFGS: maximum number of function evaluations reached"}},
      {"unbounded below",
       [](std::span<const double> x, std::span<double> g) {
         // The slope is -1 everywhere, so the curvature condition can't be met and the step grows
         // to its upper bound.
         g[0] = -1.0;
         return -x[0];
       },
       {0.0}, 1e-8, 10, 100, LbfgsResult::LINE_SEARCH, 5,
       {" LBFGS: Line search terminated", " LBFGS: step size has reached upper bound"}},
      {"gradient pointing uphill",
       [](std::span<const double> x, std::span<double> g) {
         // The sign is reversed on purpose: from x = 1 the step along -g goes to larger x, where f
         // rises. No trial gives a decrease, and the interval shrinks down to rounding level
         // before the 200 evaluations run out.
         g[0] = -2.0 * x[0];
         return x[0] * x[0];
       },
       {1.0}, 1e-8, 10, 200, LbfgsResult::LINE_SEARCH, 6,
       {" LBFGS: Line search terminated", " LBFGS: rounding errors prevent further progress"}},
  };
  for (const LbfgsEnding& c : cases) {
    SCOPED_TRACE(c.what);
    const LbRun r = run_lbfgs(static_cast<std::int64_t>(c.x0.size()), c.fun, c.x0, c.tol, c.max_iter, c.max_eval);
    EXPECT_EQ(r.res.reason, c.reason);
    EXPECT_EQ(r.res.line_search_code, c.ls_code);
    std::size_t at = 0;
    for (const char* line : c.lines) {
      // The newline ties the match to the end of a printed line, and searching from the previous
      // match enforces the order.
      const std::size_t p = r.out.find(std::string(line) + "\n", at);
      ASSERT_NE(p, std::string::npos) << line << "\n" << r.out;
      at = p + 1;
    }
    // x, f and g are the last evaluation; xbest the start or the latest accepted iterate.
    EXPECT_EQ(r.x, r.log.back().x);
    EXPECT_EQ(r.f, r.log.back().f);
    // A line search that fails in the first iteration leaves no accepted iterate, so xbest must
    // still be the start.
    if (c.reason == LbfgsResult::LINE_SEARCH && r.res.iterations == 1) {
      EXPECT_EQ(r.xbest, c.x0);
    }
  }
}

TEST(Zxlbfgs, ZeroGradientWritesTheBlankLineFirst) {
  const LbRun r = run_lbfgs(
      1, [](std::span<const double>, std::span<double> g) {
        g[0] = 0.0;
        return 0.0;
      },
      {4.0}, 1e-8, 10, 20);
  EXPECT_EQ(r.out.substr(0, r.out.find("LBFGS")),
            " \n The search direction is not a descent direction\n ");
  EXPECT_EQ(r.log.size(), 1u);
}

TEST(Zxlbfgs, BadSizesEvaluateNothing) {
  for (const auto& [n, m] : {std::pair<std::int64_t, std::int64_t>{0, 6}, {3, 0}, {-1, 5}}) {
    const LbRun r = run_lbfgs(n, quadratic, {1.0, 2.0, 3.0}, 1e-8, 10, 20, m);
    EXPECT_TRUE(r.log.empty());
    // The whole output is compared, and "Error" has a capital here, unlike the message after a
    // failed line search.
    EXPECT_EQ(r.out, " %LBFGS-ERR: Coding Error - improper input parameters\n");
  }
}

TEST(Zxlbfgs, GivenDiagonalMustBePositive) {
  // The second entry is zero, and the message counts elements from 1.
  const LbRun r = run_lbfgs(3, quadratic, {1.0, 2.0, 3.0}, 1e-8, 10, 20, 6, 0, {1.0, 0.0, 2.0});
  EXPECT_EQ(r.res.reason, LbfgsResult::DIAGONAL_NOT_POSITIVE);
  EXPECT_EQ(r.out,
            " %LBFGS-ERR: The     2-th diagonal element of the inverse\n"
            " Hessian approximation is not positive\n");
  const LbRun ok = run_lbfgs(3, quadratic, {3.0, 2.0, 0.0}, 1e-10, 100, 20, 6, 0, {1.0, 0.5, 0.25});
  EXPECT_EQ(ok.res.reason, LbfgsResult::CONVERGED);
}

TEST(Zxlbfgs, ProgressIsPrintedThroughTheFunctionAtItsInterval) {
  const std::vector<Problem> problems = scipy_problems();
  const Problem& p = problems[2];
  for (const std::int64_t every : {0, -1, 1, 3}) {
    SCOPED_TRACE(every);
    const LbRun r = run_lbfgs(static_cast<std::int64_t>(p.n), of(p), p.x0, 1e-10, 20, 20, 6, every);
    // Integer division gives the number of multiples reached: 20 iterations at an interval of 3
    // make 6 prints. Testing the sign first avoids dividing by 0.
    EXPECT_EQ(r.prints, every > 0 ? r.res.iterations / every : 0);
  }
}

TEST(Zxlbfgs, FewerPairsStillConverge) {
  const std::vector<Problem> problems = scipy_problems();
  const Problem& p = problems[2];
  for (const std::int64_t m : {1, 2, 6, 40}) {
    SCOPED_TRACE(m);
    const LbRun r = run_lbfgs(static_cast<std::int64_t>(p.n), of(p), p.x0, 1e-12, 100000, 20, m);
    EXPECT_EQ(r.res.reason, LbfgsResult::CONVERGED) << r.out;
    EXPECT_LT(max_diff(r.xbest, p.lbfgsb), 1e-6);
  }
}

// ---- Vector kernels ----

TEST(Blas1, IncrementsFollowTheLevelOneConventions) {
  const double x[] = {1, 2, 3, 4, 5, 6};
  const double y[] = {10, 20, 30, 40, 50, 60};
  EXPECT_EQ(ddot(3, x, 2, y, 1), 1 * 10 + 3 * 20 + 5 * 30);
  EXPECT_EQ(ddot(3, x, -2, y, 1), 5 * 10 + 3 * 20 + 1 * 30);  // negative: from the far end
  EXPECT_EQ(ddot(0, x, 1, y, 1), 0.0);
  double z[] = {1, 1, 1, 1};
  daxpy(2, 2.0, x, 1, z, -2);  // z(3) += 2 x(1), z(1) += 2 x(2)
  EXPECT_EQ(z[0], 5.0);
  EXPECT_EQ(z[2], 3.0);
  // A zero factor and a negative count must both leave z alone. z[1] shows it, as the stride of 2
  // above skipped it and it still holds its initial 1.
  daxpy(4, 0.0, x, 1, z, 1);
  daxpy(-1, 3.0, x, 1, z, 1);
  EXPECT_EQ(z[1], 1.0);
}

}  // namespace
}  // namespace zeb
