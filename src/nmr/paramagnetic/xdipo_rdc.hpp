// Residual dipolar coupling restraints: the XRDC statement, its store and the XRDC energy term.
#pragma once

// Usual usage: XRDC ... END (see nmr/xdipo_tensor.hpp); FLAGs INCLude XRDC.
// ASSIgn (metal) (Z) (X) (Y) (coupled) (detected) coupling error.

#include <string_view>

#include "nmr/paramagnetic/xdipo_tensor.hpp"

namespace zeb {

// The XRDC table with its class constants and fit switches; ENERGY is the
// energy of the term's last evaluation.
TensorStore& rdc_store();
// FRUN and FMED of the coupling fits.
TensorFitHooks& rdc_fit_hooks();
const TensorKind& rdc_kind();

void xrdcinit();
void readxrdc();
// The term: e set; MODE "ANALYZE" stores the calculated couplings instead of adding the gradient.
void exrdc(double& e, std::string_view mode);
// PRINt THREshold t (class flags set): the analysis and listing.
void printxrdc(double threshold);

}  // namespace zeb
