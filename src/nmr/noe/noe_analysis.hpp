// NOE analysis: the HIGH and 3DPO potentials, violation print-out, restraint output, distance updates, reclassification and prediction.
#pragma once

// Usual usage (scripts, inside NOE ... END):
//   PRINt THREshold=0.5          violations per class; $VIOLATIONS $RMS $NUMBER ...
//   COUNtviolations LONG         $RESULT and $MIN_VIOLATIONS of one class
//   DEN INIT ... DEN UPDAte GAMMa=0.5 KAPPa=0.1   targets towards the model
//   DIST LONG BAD 1.0            strongly violated restraints into class BAD
//   OUTD                          ASSIgn lines to the print file
//   PREDict MODE=TOPO TO=(...) FROM=(...) CUTOff=5 END   close group pairs
//   PREDict MODE=BOUN BOUNdary=3 BOUNdary=5 OUTPut=new.tbl END
// Every number comes from the energy's analysis mode, one restraint at a
// time (enoe "ANAL"), which also adds that restraint's gradient to DX, DY, DZ.
// The module fills noe_analysis_hooks() and dispatch_hooks().noepri at
// start-up (install_noe_analysis).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nmr/noe/noe.hpp"

namespace zeb {

// HIGH and 3DPO, handed restraint O by the energy (one call of enoe2).
void multid(NoeMultidCall& call, std::int64_t restraint, double& en);

// Listing and summary of one set (0 working, 1 test) on the print file; the $symbols.
void noepri(double threshold, int set);
// Violations of one class on standard output; $RESULT and $MIN_VIOLATIONS.
void countv(std::int64_t cls);
// ASSIgn lines of one set on the print file.
void noeout(int set);
// DEN INIT ("INIT") or UPDAte (any other mode) for one set.
void noeden(std::string_view mode, double gamma, double kappa, int set);
// Restraints of class c1 violated by s or more go to c2, those of c2 below s to c1.
void disnoe(std::int64_t c1, std::int64_t c2, double s);

// Settings of one PREDict.
struct NoePredict {
  double cuton = 0.0, cutoff = 10.0;
  std::string mode = "TOPO";
  double bsymm = 0.0, bunsym = 0.0, scramble = 0.0;
  std::vector<double> bounds{0.0};  // at most kMaxBounds, the first always 0
  bool unique = false, bypass = false;
  std::string output;  // blank: no file
  static constexpr std::size_t kMaxBounds = 10;
};
// The PREDict sub-statement; the flag arrays hold the TO and FROM selections.
void noeprd(std::span<std::int64_t> to, std::span<std::int64_t> from);
// TOPO: the group pairs whose R-6 distance lies strictly between the cut-offs,
// on the print file; the store is rebuilt for it and reset afterwards.  The
// pairs are found through cells of the atoms where that is sure to give the
// same listing (a lower cut-off of 0 or more), else by every pair of groups;
// AllPairs asks for the second always (for tests).
enum class NoePairSearch { Cells, AllPairs };
void noepre(std::span<const std::int64_t> to, std::span<const std::int64_t> from, double cuton, double cutoff,
            NoePairSearch search = NoePairSearch::Cells);
// New bounds of the working set from the current distances (the bound list
// is sorted first); the restraints as ASSIgn statements into lines, when given.
void noepd2(NoePredict& p, std::vector<std::string>* lines);

// Fills the hooks of the NOE statement, the energy and the top-level PRINt.
void install_noe_analysis();

}  // namespace zeb
