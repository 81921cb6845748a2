// The one random-number generator of the system (state: seed().RANDOM_SEED), its normal deviates, and the start-up numerical self-test.
#include "services/vfynum.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"

namespace zeb {
namespace {

std::function<std::int64_t()>& makthe_hook() {
  static std::function<std::int64_t()> h;
  return h;
}
std::function<void()>& faqdie_hook() {
  static std::function<void()> h;
  return h;
}

}  // namespace

double ggubfs() {
  double& s = seed().RANDOM_SEED;
  if (s < 1.0) s = 314564.0;
  // A whole seed below 2^53 / 16807 gives an exact product: the remainder in
  // integers is fmod's to the bit, and much cheaper.
  if (s <= 5.3e11 && s == std::trunc(s))
    s = static_cast<double>(static_cast<std::int64_t>(s) * 16807 % 2147483647);
  else
    s = std::fmod(16807.0 * s, 2147483647.0);
  return s / 2147483711.0;
}

bool seed_usable(double seed) { return std::isfinite(seed) && seed <= SEED_MAX; }

void gauss(double am, double sd, double& v, std::int64_t n) {
  if (n > 0) {
    double s = 0.0;
    for (int k = 0; k < 12; ++k) s += ggubfs();
    v = am + sd * (s - 6.0);
    return;
  }
  v = ggubfs() > 0.5 ? sd : -sd;
}

void set_makthe_count_hook(std::function<std::int64_t()> hook) { makthe_hook() = std::move(hook); }
void set_faqdie_hook(std::function<void()> hook) { faqdie_hook() = std::move(hook); }

void faqdie() {
  if (faqdie_hook()) {
    faqdie_hook()();
    die();  // a hook that returns still ends the run
  }
  wrout(FAQ_LINE);
  die();
}

void vfynum() {
  if (!makthe_hook()) return;
  if (makthe_hook()() == 393) return;
  wrout("Fatal Error: test of numerical function failed");
  faqdie();
}

}  // namespace zeb
