// Centre of mass and overall motion for the dynamics module (matrix inversion is in services/matrix.hpp).
#pragma once

// Usual usage:
//   CenterOfMass c = cenmas(natom, x, y, z, vx, vy, vz, mass, fixed, true);
// Atom arrays are 0-based spans of at least natom elements (atom i at i-1);
// velocities are in Angstrom per internal time unit (0.04888821 ps).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "selection/akma_units.hpp"

namespace zeb {

// The internal (AKMA) time unit in ps (KBOLTZ comes with it).
constexpr double AKMA_PS = TIMFAC;

// Centre of the free masses, its velocity and the angular momentum about it
// (amu A^2 per internal time unit); `mass` is the total free mass.
struct CenterOfMass {
  double x = 0, y = 0, z = 0;
  double vx = 0, vy = 0, vz = 0;
  double ax = 0, ay = 0, az = 0;
  double mass = 0;
  // M/2 |V|^2 in kcal/mol.
  double kinetic() const { return 0.5 * mass * (vx * vx + vy * vy + vz * vz); }
};

// cenmas over the atoms whose fixed flag is 0.  With no free mass (no atom,
// or every atom fixed) all results are 0.  With qprint the report of
// print_cenmas follows.
CenterOfMass cenmas(std::int64_t natom, std::span<const double> x, std::span<const double> y,
                    std::span<const double> z, std::span<const double> vx, std::span<const double> vy,
                    std::span<const double> vz, std::span<const double> mass, std::span<const std::int64_t> fixed,
                    bool qprint);
// The same over a list of 1-based atom numbers (the integrator's free atoms).
CenterOfMass cenmas_list(std::span<const std::int64_t> atoms, std::span<const double> x, std::span<const double> y,
                         std::span<const double> z, std::span<const double> vx, std::span<const double> vy,
                         std::span<const double> vz, std::span<const double> mass);
// " CENMAS: Information about center of free masses" and its four lines
// (velocities and angular momentum per ps).
void print_cenmas(const CenterOfMass& c);

// ---- Steps that blow up ----
//
// Usual usage, in an integrator's step loop over the moving atoms `free`:
//   keep.save(atoms, free);
//   ... move the atoms ...
//   if (!sound_atoms(atoms, free) || !std::isfinite(energy)) {
//     keep.restore(atoms, free); report_blowup("DCART2", n, temperature); break;
//   }

// Coordinates and velocities of every atom, 0-based (atom i at i-1).
struct AtomArrays {
  std::span<double> x, y, z, vx, vy, vz;
};
// True when every listed atom (1-based numbers) has finite velocities and
// finite coordinates below 9998.9, where the energy takes a position as
// unknown.
[[nodiscard]] bool sound_atoms(const AtomArrays& a, std::span<const std::int64_t> atoms);
// The listed atoms as a step found them, to put back after the step blew up.
class StepStart {
 public:
  void save(const AtomArrays& a, std::span<const std::int64_t> atoms);
  void restore(const AtomArrays& a, std::span<const std::int64_t> atoms) const;

 private:
  std::vector<double> kept_;
};
// The one error of a run that ends at `step` with the coordinates of the
// step before: what went wrong, the temperature reached and the usual cure.
void report_blowup(std::string_view routine, std::int64_t step, double temperature);
// The one report of a run whose trajectory frame of `step` was refused (a
// full disk): the run ends there, as the file is lost.
void report_lost_trajectory(std::string_view routine, std::int64_t step);

// ---- Runs that run away ----
//
// A run whose total energy ends far above its start went wrong even when
// every value stayed finite (a time step too long for the fastest motions):
// true when it rose by more than nine times the larger of its start's
// magnitude and `kinetic_scale` (the kinetic energy of the degrees of
// freedom at the bath temperature), i.e. tenfold from a positive start.
[[nodiscard]] bool ran_away(double e_start, double e_end, double kinetic_scale);
// The warning at the end of such a run: the figures and the usual cure.
void warn_runaway(std::string_view routine, double e_start, double e_end, std::int64_t step, double timestep_ps);

}  // namespace zeb
