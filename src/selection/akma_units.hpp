// The internal (AKMA) time unit and Boltzmann's constant, shared by expressions, selections and dynamics.
#pragma once

namespace zeb {

// The internal time unit in ps, and Boltzmann's constant in kcal/(mol K).
constexpr double TIMFAC = 0.04888821;
constexpr double KBOLTZ = 0.001987191;

}  // namespace zeb
