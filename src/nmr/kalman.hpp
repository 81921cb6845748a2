// KALO DO: one per-restraint array of the NOE store computed from an expression over the six restraint arrays.
#pragma once

// Usual usage (inside KALO ... END):
//   DO ( NOE_DISTANCE = NOE_DISTANCE * 1.1 )
//   DO ( NOE_HIGHER = 0.5 + 0.1 * NOE_DISTANCE )   (NOE_LOWER-ERROR, NOE_HIGHER-ERROR
//   DO ( NOE_TEST = 1 )                             are written up to the "-", the minus)
// Every restraint is computed, in order; operands other than the six arrays
// are refused before any restraint changes.

namespace zeb {

// The DO sub-statement; the next word is HELP or the parenthesised assignment.
void kalman();

}  // namespace zeb
