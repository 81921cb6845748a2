// Cross-correlated relaxation restraints of a metal and a nucleus pair: the XCCR statement, its table and the XCCR energy term.
#pragma once

// Usual usage (scripts):
//   XCCR
//     CLASsification CCR1  FORCeconstant 10  COEFficient 250  WEIP 0
//     ASSIgn (metal) (coupled nucleus) (detected nucleus) 0.4 0.05
//     PRINt THREshold 0.1 ALL
//   END
//   FLAGs INCLude XCCR END, then ENERgy, MINImize ... call the term.
// With a = J - I (metal to coupled nucleus), b = J - K (detected to coupled),
// r = |a| and theta the angle between a and b, a restraint's rate is
//   COEF (3 cos^2 theta - 1) / r^3,
// scored by k w d^2 with d the excess beyond the restraint's error and w = r^3
// when WEIP is on (1 otherwise).  The gradient includes the derivative of w.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "energy/ebond.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "nmr/paramagnetic/paramag.hpp"

namespace zeb {

// Roles and values of a restraint, in the order of the table's arrays.
namespace xccr_role {
constexpr std::size_t I = 0, J = 1, K = 2;  // metal, coupled nucleus, detected nucleus
constexpr std::size_t OBS = 0, ERR = 1, CALC = 2;
}  // namespace xccr_role

using XccrTable = ParaTable<3, 3>;

struct XccrStore {
  XccrTable table;
  ParaClassArray<float> COEF{};  // proportionality constant per class, single precision; 1.0
  bool WEIP = false;             // energies weighted by r^3
  double ENERGY = 0.0;           // the term's energy of its last evaluation (either mode)
};
XccrStore& xccr_store();

// The seam of the constant fit: FRUN on a class 1..NCLASS with the result
// file's name.  Empty: FRUN reports that it is not available.
struct XccrFitHooks {
  std::function<void(std::int64_t cls, const std::string& file)> run;
};
XccrFitHooks& xccr_fit_hooks();

// ---- Kernel ----

// Rate and energy of one restraint: a = J - I, b = J - K.  A restraint with
// r = 0 or |b| = 0 has no rate: defined is false, rate and energy are 0 and
// nothing is added to the gradient.
struct XccrTerm {
  bool defined = false;
  double rate = 0.0, energy = 0.0;
  TorsionVec di{}, dj{}, dk{};  // gradient on the three atoms when asked for
};
XccrTerm xccr_restraint(TorsionVec i, TorsionVec j, TorsionVec k, double coef, double force, double obs, double err,
                        bool weip, bool gradient);

// Every restraint of the table on positions r: the energy; with calc the
// rates are stored there (entry n-1 for restraint n), with g the gradient is
// added.  Restraints naming atoms beyond r are counted and passed over.
ParaEval xccr_energy(const XccrStore& s, const Positions& r, const Gradient* g, std::span<double> calc);

// ---- On the main coordinates ----

void xccrinit();
// RESEt's presets (print flags kept, arrays untouched).
void xccrdefaults();
void readxccr();
// The term: e and ENERGY set; MODE "ANALYZE" (7 characters) stores the rates
// and adds no gradient, any other adds it to DX, DY, DZ.
void exccr(double& e, std::string_view mode);
// PRINt THREshold t after the class flags: the analysis, the listing and
// $RESULT, $VIOLATIONS.
void printxccr(double threshold);

}  // namespace zeb
