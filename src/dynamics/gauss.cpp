/*
 * Draws twelve uniform numbers, whose sum has mean 6 and variance 1, or one for a random sign.
 */
#include "dynamics/gauss.hpp"

#include "services/vfynum.hpp"

namespace zeb {

void gauss(double am, double sd, double& v, std::int64_t n) {
  if (n > 0) {
    double s = 0.0;
    for (int k = 0; k < 12; ++k) s += ggubfs();
    v = am + sd * (s - 6.0);
    return;
  }
  v = ggubfs() > 0.5 ? sd : -sd;
}

}  // namespace zeb
