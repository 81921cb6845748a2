// The MULTiscale (or SCALe) sub-statement of XRAY: scale and B of listed data sets fitted against a target set, the results as $symbols.
#pragma once

namespace zeb {

// xscale: the statement after its keyword, up to its END (the XRAY loop has
// reduced the reflection set).  Declares $SELECT, and after a run of the
// engine $K<n>, $B<n> or $B<n>_11 ... $B<n>_23, $XSCFFK (and $XSCFFK1,
// $XSCFFK2 with a resolution boundary).
void xscale();

}  // namespace zeb
