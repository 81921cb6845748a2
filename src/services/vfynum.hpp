// The one random-number generator of the system (state: seed().RANDOM_SEED), its normal deviates, and the start-up numerical self-test.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace zeb {

// Advances seed().RANDOM_SEED (16807 x seed modulo 2^31 - 1; a seed below 1
// restarts from 314564) and returns seed / (2^31 + 63), in [0, 1).
double ggubfs();
inline double ggubfs(double& r) { return r = ggubfs(); }

// The largest seed the generator can take: 16807 times it stays finite (a
// larger one, or one that is not finite, makes every number NaN).
inline constexpr double SEED_MAX = 1.0e304;
[[nodiscard]] bool seed_usable(double seed);

// gauss(am, sd, v, n): with n > 0, v = am + sd * (sum of twelve ggubfs
// numbers - 6), an approximately normal deviate of mean am and width sd;
// with n <= 0, v = +sd or -sd with equal chance (-sd when the one uniform
// number drawn is at most 0.5; am is not used).
void gauss(double am, double sd, double& v, std::int64_t n);

// Start-up self-test of the rotation-angle grid: the hook counts the points
// of the grid of the rotation searches in "SCAN" mode with lattice sampling
// ("LATT"), angle ranges 0-360, 0-90 and 0-720 and step 30.0, and returns the
// count; the test passes when it is 393.  Without a hook the test passes.
void vfynum();
void set_makthe_count_hook(std::function<std::int64_t()> hook);

// The documentation line that ends a failed start-up self-test (no leading blank).
inline constexpr std::string_view FAQ_LINE =
    "Check the FAQ in the online documentation to see how to fix this problem";

// faqdie: FAQ_LINE, then die().  The structure-factor module may install its
// own; a hook that returns still ends the run.
[[noreturn]] void faqdie();
void set_faqdie_hook(std::function<void()> hook);

}  // namespace zeb
