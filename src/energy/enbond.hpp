// The non-bonded energy of one interaction-group pair: type look-up, list update, and the kernel passes over its lists.
#pragma once

// Usual usage: the energy driver calls the registered pair term, which is
//   enbond(evdw, eelec, epvdw, epele, e2..., pair, lastpair, "NOAN");
// DISTance walks the same lists with mode "ANAL": enbond then hands each
// pass to nb_hooks().enbanl instead of a kernel and adds no energy.
// Energies are only added to the accumulators; the gradient goes to
// deriv().DX, DY, DZ.

#include <cstdint>
#include <functional>
#include <string_view>

#include "energy/enbkern.hpp"

namespace zeb {

void enbond(double& e_vdw, double& e_elec, double& e_pvdw, double& e_pele, double& e2_vdw, double& e2_elec,
            double& e2_pvdw, double& e2_pele, std::int64_t pair, std::int64_t lastpair, std::string_view mode);

// Installs enbond as the energy driver's non-bonded pair term (done at
// start-up; tests that replaced the term call it again).
void enbond_register();

// One pass over one list: work arrays sized by the longest run, the kernel
// the options select (or the analysis in mode "ANAL"), work arrays released.
// An option combination without a kernel stops the run.
void enbran(const NbPass& pass, std::string_view mode);

// Filled by the modules above this one.
struct NonbondedHooks {
  // DISTance's analysis of one pass (mode "ANAL"): the pass, its work
  // arrays and the image operator number.  Leaves the accumulators alone.
  std::function<void(const NbPass& pass, NbWork& work, std::int64_t op)> enbanl;
  // The image pass of pair p over the crystal-symmetry or strict-NCS images
  // (PVDW, PELE), given its accumulators and weights; absent until images exist.
  std::function<void(double& e_pvdw, double& e_pele, double& e2_pvdw, double& e2_pele, std::int64_t pair,
                     double w_pele, double w_pvdw, double w2_pele, double w2_pvdw, std::string_view mode)>
      image_pass;
};
NonbondedHooks& nb_hooks();

}  // namespace zeb
