// Pseudo-contact shift restraints: the XPCS statement, its store and the XPCS energy term.
#pragma once

// Usual usage: XPCS ... END (see nmr/xdipo_tensor.hpp); FLAGs INCLude XPCS.
// ASSIgn (metal) (Z) (X) (Y) (nucleus) shift error stores the metal as
// roles I and M.

#include <string_view>

#include "nmr/paramagnetic/xdipo_tensor.hpp"

namespace zeb {

// The XPCS table with its class constants and fit switches; ENERGY is the
// energy of the term's last evaluation.
TensorStore& pcs_store();
// FRUN and FMED of the shift fits.
TensorFitHooks& pcs_fit_hooks();
const TensorKind& pcs_kind();

void xpcsinit();
void readxpcs();
// The term: e set; MODE "ANALYZE" stores the calculated shifts instead of adding the gradient.
void expcs(double& e, std::string_view mode);
// PRINt THREshold t (class flags set): the analysis and listing.
void printxpcs(double threshold);

}  // namespace zeb
