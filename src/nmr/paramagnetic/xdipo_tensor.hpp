// What the pseudo-contact shift and dipolar coupling statements share: their store with the fit switches, the statement loop, the energy kernel, the listing and the seam of the tensor fits.
#pragma once

// Usual usage (scripts):
//   XPCS                                  (XRDC likewise, six selections)
//     CLASsification LANT  FORCeconstant 10  COEFficient -1800 600
//     ASSIgn (metal) (z) (x) (y) (nucleus) 0.53 0.05
//     PRINt THREshold 0.1 ALL
//   END
//   FLAGs INCLude XPCS XRDC END, then ENERgy, MINImize ... call the terms.
// A restraint's frame is spanned by its pseudo-atoms around the metal:
// z = Z - metal, x = X - metal, y = Y - metal; with theta and phi the polar
// angles of v in it (v = nucleus - metal for a shift, v = detected - coupled
// for a coupling) and the class's A1, A2 the value is
//   A1 (3 cos^2 theta - 1) + 1.5 A2 sin^2 theta cos 2phi,
// divided by |v|^3 for a shift, scored by k d^2 with d the excess beyond the
// restraint's error.  The gradient moves the pseudo-atoms too.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "energy/ebond.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "nmr/paramagnetic/paramag.hpp"

namespace zeb {

// Roles of a tensor restraint, in the order of the pointer arrays.
namespace tensor_role {
constexpr std::size_t I = 0, J = 1, K = 2, L = 3, M = 4, N = 5;  // metal, Z, X, Y, start and end of v
}
// Values per restraint.
namespace tensor_value_of {
constexpr std::size_t OBS = 0, ERR = 1, CALC = 2;
}

using TensorTable = ParaTable<6, 3>;

// The switches and Monte Carlo settings of one statement's tensor fit (FON,
// SON, ERRON ...); start-up sets them, RESEt leaves them.
struct TensorFitSwitches {
  std::int64_t SWITCH = 0;       // tensor auto-update
  std::int64_t SAVE_SWITCH = 0;  // saving of fits
  std::int64_t ERR = 0;          // Monte Carlo error estimate
  double MC_FRACTION = 0.0;      // fraction of the data discarded per cycle
  std::int64_t MC_CYCLES = 0;
};

struct TensorStore {
  TensorTable table;
  ParaClassArray<float> A1{}, A2{};  // single precision, as stored
  bool TOLERANCE = false;            // TOLL; RESEt clears it
  TensorFitSwitches fit;
  double ENERGY = 0.0;               // the term's energy of its last evaluation (either mode)
};

// The seam of the tensor fits: FRUN on a class 1..NCLASS with the statement's
// file name; FMED with its percentage (as read) on a class 0..NCLASS, 0
// clearing the saved fits.  Empty: the sub-statements report that they are
// not available.
struct TensorFitHooks {
  std::function<void(std::int64_t cls, const std::string& file)> run;
  std::function<void(std::int64_t cls, double percent)> median;
};

// One selection of an ASSIgn: its letter in the messages and the roles it fills.
struct TensorSelection {
  char letter;
  std::array<std::size_t, 2> roles;
  std::size_t nroles;
};

// What tells the two statements apart.
struct TensorKind {
  ParaNames names;
  std::string_view prompt;         // of the statement and its END level
  std::string_view term_routine;   // of the term's fatal errors and warnings
  std::string_view default_file;   // of FRUN, at every entry
  std::string_view file_prompt, file_message;
  std::string_view observed_prompt, error_prompt;
  std::span<const std::string_view> help;  // the statement's own first lines of HELP
  std::string_view help_print, help_save;  // the lines under PRINt and SAVE in the shared rest
  std::span<const TensorSelection> selections;
  PrintTexts print;
  ParaListing listing;
  bool distance;    // the value is divided by |v|^3
  bool count_line;  // PRINt writes "FVIOLS =" and the count to standard output
};

// ---- Kernel ----

struct TensorEval {
  double energy = 0.0;
  BeyondAtoms beyond;
  LeftOut left_out;
  bool layout_ok = true;  // every role of every restraint holds one atom
};
// Every restraint of the table on positions r: the energy; with calc the
// calculated values are stored there (entry n-1 for restraint n), with g the
// gradient is added.  Restraints naming atoms beyond r are counted and passed
// over; one whose v or an axis has length 0 adds nothing (its value is 0).
TensorEval tensor_energy(const TensorStore& s, bool distance, const Positions& r, const Gradient* g,
                         std::span<double> calc);

// ---- On the main coordinates ----

// The term: e and s.ENERGY are set; MODE "ANALYZE" (7 characters) stores the
// calculated values and adds no gradient, any other adds it to DX, DY, DZ.
void tensor_term(TensorStore& s, const TensorKind& kind, double& e, std::string_view mode);
// PRINt THREshold t after the class flags: the analysis, the listing, the
// count line and $RESULT, $VIOLATIONS.
void tensor_print(TensorStore& s, const TensorKind& kind, double threshold);
// The statement, from its first word after the keyword to END.
void read_tensor_statement(TensorStore& s, const TensorKind& kind, TensorFitHooks& hooks);
// RESEt's presets (the fit switches are not touched).
void tensor_defaults(TensorStore& s);
// Start-up: the presets, the fit switches off, no arrays (the statement
// allocates them when it is first given).
void tensor_init(TensorStore& s);

}  // namespace zeb
