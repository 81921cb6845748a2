// The SPECial sub-statement of XRAY: the special-position multiplicity of selected atoms into an atom property.
#pragma once

// Usual usage (scripts):
//   xray special selection=( segid W ) to=store1 end end
// Every selected atom with a scattering class receives the number of crystal
// operators that map it within NBONds SPECial of itself; every other atom 1.

namespace zeb {

// xrspecl: the sub-statement up to its END, then the multiplicities.
void xrspecl();

}  // namespace zeb
