// The SYMMetry= sub-statement of XRAY and the reset of the database operator list.
#pragma once

// The operator records, their text reader and checks are geometry/xsymm.hpp.

namespace zeb {

// xsymres: the database list reset to P1 (declares $SYMMETRY = 1), no
// asymmetric-unit definition (ASULEN 0).
void xsymres();
// xsympa: the SYMMetry= sub-statement of XRAY (the keyword has been read):
// RESEt (P1, no asymmetric unit, Friedel mates merged), "?" or operator
// texts, a run of consecutive SYMMetry= words, then the check of the whole
// list.  Every RESEt and operator text deletes the maps.
void xsympa();

}  // namespace zeb
