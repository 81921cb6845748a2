// Conjugate-gradient minimisation: the generic minimiser zxcgr, the MINImize dispatcher and its POWELL statement.
#pragma once

// Usual usage of the generic minimiser (no atoms, no printing, no state):
//   std::vector<double> x = start, g(n), work(6 * n);
//   double f = 0;
//   const std::int64_t code = zxcgr(fun, n, accuracy, max_calls, first_drop, x, g, f, work);
//   // code 0: converged; 129 line search abandoned; 130 direction uphill;
//   // 131 call limit (x is the last trial, the best point is work[4n, 5n));
//   // 132 two iterations without reduction.

#include <cstdint>
#include <functional>
#include <span>

namespace zeb {

// The function of the generic minimisers: given x (n values) it sets f and
// the gradient g (n values).  It may keep its own state between calls.
using CgFunction = std::function<void(std::int64_t n, std::span<double> x, double& f, std::span<double> g)>;

// Return codes of zxcgr.
namespace cgcode {
constexpr std::int64_t CONVERGED = 0, LINE_SEARCH = 129, UPHILL = 130, CALL_LIMIT = 131, NO_REDUCTION = 132;
}

// Conjugate gradients with Beale restarts.  x: start in, result out; g and
// f: gradient and value at the returned x; work: 6n reals in six blocks of n
// (direction, restart direction, restart gradient change, gradient at the
// start of the iteration, best point, gradient at the best point).
// Converged when the sum of squared gradient components is <= accuracy.
std::int64_t zxcgr(const CgFunction& evaluate, std::int64_t n, double accuracy, std::int64_t max_calls,
                   double first_drop, std::span<double> x, std::span<double> g, double& f, std::span<double> work);

// Settings of MINImize POWEll.
struct PowellSettings {
  std::int64_t nstep = 500;
  double drop = 0.001;
  double tolgradient = 0.0001;
  std::int64_t nprint = 1;
  bool debug = false;
};

// The minimisation loop of POWELL over the free atoms: x and g of ndof
// values, work of 6 ndof.  Leaves the free atoms at the best point and
// returns the code of zxcgr.
std::int64_t powel2(std::int64_t ndof, double accuracy, const PowellSettings& s, std::span<double> x,
                    std::span<double> g, std::span<double> work);

// The POWELL> statement.
void powell();
// The MINImize statement: reads its qualifier and runs the method.
void minimi();

}  // namespace zeb
