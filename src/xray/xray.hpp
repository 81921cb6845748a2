// The XRAY statement as far as the crystal goes: the unit cell and the space group.
#pragma once

// Usual usage (scripts):
//   xray
//     a=61.2 b=61.2 c=97.4 alpha=90 beta=90 gamma=120
//     symmetry=(x,y,z) symmetry=(-y,x-y,z+1/3) ...
//   end
// Every other sub-statement of the crystallographic language is reported as
// unrecognised for now.  A change of the cell or of the operators bumps the
// change count of the crystal records (geometry/xsymm.hpp), by which the
// non-bonded image lists know to be built again.

namespace zeb {

// The XRAY statement (top-level keyword XRAY, prompt "XRAY>").
void xray();
// The sub-statement loop.
void xrefi2();
// The "?" summary of the diffraction data.
void xrquer();
// Start-up and RESEt of the crystal settings: P1, the cell 1 1 1 90 90 90.
void xreres();

}  // namespace zeb
