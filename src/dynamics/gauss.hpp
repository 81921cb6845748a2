// Normal deviates drawn from the system's uniform random-number generator.
#pragma once

#include <cstdint>

namespace zeb {

// gauss(am, sd, v, n): with n > 0, v = am + sd * (sum of twelve ggubfs
// numbers - 6), an approximately normal deviate of mean am and width sd;
// with n <= 0, v = +sd or -sd with equal chance (-sd when the one uniform
// number drawn is at most 0.5; am is not used).
void gauss(double am, double sd, double& v, std::int64_t n);

}  // namespace zeb
