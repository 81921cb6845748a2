// Reflection files: the REFLection reader, WRITe REFLection, GENErate and EXPAnd to P1.
#pragma once

// Usual usage (scripts, inside XRAY):
//   reflection @data.hkl end             ! merged into the reflections held
//   generate 20 2.5                       ! complete the shell (Angstrom)
//   write reflection fobs sigma output=data.hkl end
//   write reflection output=t.cif star label=_refln.index_h object=h end ... end
//   expand  ...  unexpand
// A reflection file is a script of the REFLection statement:
//   NREFlection=  3
//   ANOMalous=FALSe { equiv. to HERMitian=TRUE}
//   DECLare NAME=FOBS  DOMAin=RECIprocal  TYPE=COMP END
//   INDE    1    2    3 FOBS=  12.500   270.000
// The statements leave the set unreduced; the next consumer reduces it
// (xray/xreduce.hpp).  They reach the XRAY loop through xray_hooks()
// (xrrrr, xgener, xexpan) and the WRITe word REFL, filled from here.

#include <cstdint>
#include <span>

namespace zeb {

// xrrrr: the REFLection statement up to its END (the cube of the held
// reflections, then the reader).
void xrrrr();
// xwrit: WRITe REFLection ... END.
void xwrit();
// xgener: appends the missing reflections of the asymmetric unit with
// s_low < 1/d < s_high that are not systematically absent.
void xgener(double s_high, double s_low);
// xexpan: appends every symmetry image of every reflection with its values
// carried by the operator (the XRAY statement then resets the symmetry).
void xexpan();
// xrefdel: DELEte SELEction=( ... ) END, through xrefde2 with the flags and
// the kept list (NREFL entries each): the selected reflections leave every
// column, the others keep their order.
void xrefdel();
void xrefde2(std::span<std::int64_t> flags, std::span<std::int64_t> kept);

}  // namespace zeb
