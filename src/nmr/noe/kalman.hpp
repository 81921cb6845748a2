// KALO DO: one per-restraint array of the NOE store computed from an expression over the six restraint arrays.
#pragma once

// Usual usage (inside KALO ... END):
//   DO ( NOE_DISTANCE = NOE_DISTANCE * 1.1 )
//   DO ( NOE_HIGHER-ERROR = 0.5 + 0.1 * NOE_DISTANCE )   (NOE_LOWER, NOE_HIGHER: the same arrays)
//   DO ( NOE_TEST = 1 )
// Every restraint is computed, in order; operands other than the six arrays
// are refused before any restraint changes, and a refused expression's words
// are read to its closing parenthesis.

namespace zeb {

// The DO sub-statement; the next word is HELP or the parenthesised assignment.
void kalman();

}  // namespace zeb
