// The DYNAmics statement, Cartesian dynamics (DYNAmics CARTesian) and the leap-frog integrator with its output.
#pragma once

// Usual usage: the top-level loop calls dynmcs for DYNA; CARTesian reads its
// options (dcart) and hands them to the integrator:
//   DcartOptions o;  o.nstep = 1000;  o.tcoupl = true;
//   dcart2(o, trajectory_atoms, first, unit, free_scratch);
// Units are internal: Angstrom, amu, kcal/mol, the AKMA time unit; velocities
// VX, VY, VZ are the half-step velocities of the leap-frog scheme.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "dynamics/dynhelp.hpp"
#include "energy/energy.hpp"

namespace zeb {

// The options of one run, as DYNAmics CARTesian sets them.
struct DcartOptions {
  std::int64_t nstep = 100;
  double delta = 0.001 / AKMA_PS;  // time step, internal unit
  double tref = 300.0;             // bath temperature (K)
  bool tcoupl = false;             // weak coupling through FBETA
  bool vscale = false;             // rescale to tref every step
  std::int64_t nprint = 1;
  bool cmremove = true;            // remove overall motion before the start
  std::int64_t cmperiod = 0;       // ... and every cmperiod steps
  std::int64_t nsavc = 0;          // a trajectory frame every nsavc steps
  bool ascii = false;              // text trajectory
  std::string form = "12Z6";
  double scale = 10000.0, offset = 800.0;
};

// Called after every step with the step number (tests and tools follow a run).
using StepObserver = std::function<void(std::int64_t step)>;

// dcart2: the run over the free atoms (FIXED 0), with sellist the atoms of
// the later trajectory frames, first the trajectory's first-frame flag, unit
// the trajectory unit (0: none) and freelist a scratch array of NATOM
// entries.  Free atoms whose mass is not positive are reported and, when the
// run goes on, left out of the integration.
void dcart2(const DcartOptions& o, std::span<const std::int64_t> sellist, bool& first, std::int64_t unit,
            std::span<std::int64_t> freelist, const StepObserver& observer = nullptr);

// getkin: TOTK, TOTE and TEMP of RENR (and their $symbols) from the velocities of the atoms listed.
void getkin(std::span<const std::int64_t> atoms);

// printd: the line of TOTE, TOTK and TEMP, the energy table and a dashed line.
void printd(const EnergyArray& renr);

// stoprt: removes the centre-of-mass velocity and the rigid rotation of the
// listed atoms (1-based) from VX, VY, VZ; the angular velocity comes from the
// pseudo-inverse of the inertia tensor, so collinear atoms keep what a
// rotation about their line cannot change.  qprint: the centre-of-mass report
// before and after.
void stoprt(std::span<const std::int64_t> atoms, bool qprint);

// DYNAmics CARTesian.
void dcart();
// The DYNAmics statement: TORSion, CARTesian or MERGe.
void dynmcs();

// The torsion-angle branch, filled by the torsion-dynamics module.
struct DynamicsHooks {
  std::function<void()> torsion;
};
DynamicsHooks& dynamics_hooks();

}  // namespace zeb
