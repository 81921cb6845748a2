// Mathematical and physical constants as the program defines them (the digits are the program's own).
#pragma once

namespace zeb {

// pi and its multiples to the 14 significant digits that every phase and angle of the program uses.
inline constexpr double PI = 3.1415926535898;
inline constexpr double TWOPI = 6.2831853071796;
inline constexpr double THREEPI = 9.4247779607694;
inline constexpr double FOURPI = 12.5663706143592;
// Radians per degree and degrees per radian.
inline constexpr double DEGRAD = 0.017453292519943334;
inline constexpr double RADDEG = 1.0 / DEGRAD;

// The internal (AKMA) time unit in ps, and Boltzmann's constant in kcal/(mol K).
inline constexpr double TIMFAC = 0.04888821;
inline constexpr double KBOLTZ = 0.001987191;

}  // namespace zeb
