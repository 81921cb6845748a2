// Limited-memory BFGS: the generic minimiser zxlbfgs with its More-Thuente line search, and MINImize LBFGs.
#pragma once

// Usual usage of the generic minimiser (it prints its own termination lines):
//   std::vector<double> x(n), g(n), diag(n), xbest(n), work(n * (2 * m + 1) + 2 * m);
//   double f = 0;
//   zxlbfgs(fun, n, m, x, g, f, false, diag, 0, tolerance, max_iter, work, xbest, max_eval);
//   // xbest: the start or the latest accepted iterate; x, f, g: the last evaluation.
// fun(n, x, f, g, iter, print_now): with print_now false it evaluates f and g
// at x (iter 0 at the first call, then the iteration number); with print_now
// true it only prints a progress report for iteration iter.

#include <cstdint>
#include <functional>
#include <span>

namespace zeb {

using LbfgsFunction = std::function<void(std::int64_t n, std::span<double> x, double& f, std::span<double> g,
                                         std::int64_t iter, bool print_now)>;

// How a run ended (the routine reports it by its messages; callers need not look).
struct LbfgsResult {
  enum Reason { BAD_INPUT, DIAGONAL_NOT_POSITIVE, LINE_SEARCH, STEP_LIMIT, CONVERGED } reason = BAD_INPUT;
  std::int64_t line_search_code = 0;  // the code of the last line search (1 = both conditions met)
  std::int64_t iterations = 0;
  std::int64_t evaluations = 0;
};

// Record `lbfgsd`: the constants of the line search (the first three values);
// zxlbfgs stores them at every call.
struct Lbfgsd {
  double CURV_TOL = 0.9, STEP_MIN = 1e-20, STEP_MAX = 1e20;
};
Lbfgsd& lbfgsd();
void lbfgsini();

// work: n(2m+1) + 2m reals; diag, xbest: n reals each.
LbfgsResult zxlbfgs(const LbfgsFunction& evaluate, std::int64_t n, std::int64_t m, std::span<double> x,
                    std::span<double> g, double& f, bool diagonal_given, std::span<double> diag,
                    std::int64_t print_interval, double grad_tolerance, std::int64_t max_iter, std::span<double> work,
                    std::span<double> xbest, std::int64_t max_eval);

// One safeguarded step of the More-Thuente search: x is the best end, y the
// other end, stp the trial; updates the ends, brackt and stp, sets info
// (0 when the input is inconsistent, else the case 1 to 4).
void mcstep(double& stx, double& fx, double& dx, double& sty, double& fy, double& dy, double& stp, double fp,
            double dp, bool& brackt, double stpmin, double stpmax, std::int64_t& info);

// BLAS level-1 conventions (negative increments start from the far end).
double ddot(std::int64_t n, const double* dx, std::int64_t incx, const double* dy, std::int64_t incy);
void daxpy(std::int64_t n, double da, const double* dx, std::int64_t incx, double* dy, std::int64_t incy);

// Settings of MINImize LBFGs.
struct LbfgsSettings {
  std::int64_t nstep = 10;
  double drop = 0.001;  // accepted, not used
  double tolgradient = 0.0001;
  std::int64_t nprint = 1;
  std::int64_t maxfev = 10;
};

// The energy function of MINImize LBFGs over the free atoms.
void enfunc(std::int64_t n, std::span<double> x, double& f, std::span<double> g, std::int64_t iter, bool print_now);
// Copies x into the coordinates of the free atoms, in atom order.
void par2xyz(std::int64_t natom, std::span<const double> x);
// The reverse: the coordinates of the free atoms into x (3 per free atom).
void xyz2par(std::int64_t natom, std::span<double> x);
// The number of atoms whose FIXED flag is 0.
std::int64_t count_free_atoms();
// The LBFGS> statement.
void lbfgs();

}  // namespace zeb
