// Angle restraints on the direction of an internuclear vector: the XANGle statement, its table and the XANG energy term.
#pragma once

// Usual usage (scripts):
//   XANGle
//     CLASsification NH  FORCeconstant 10
//     ASSIgn (detected nucleus) (coupled nucleus) theta phi error
//     PRINt THREshold 0.1 ALL
//   END
//   FLAGs INCLude XANG END, then ENERgy, MINImize ... call the term.
// With d = J - K and u = (sin theta cos phi, sin theta sin phi, cos theta)
// (degrees, in the frame of the main coordinates), C = (u.d / |d|)^2 is the
// squared cosine of the angle between them; the energy k max(0, 1 - C - err)
// is linear in the squared sine beyond the tolerance err, and the same for
// d and -d.  Two atoms at one place (|d| = 0) add nothing.

#include <cstdint>
#include <span>
#include <string_view>

#include "energy/ebond.hpp"
#include "nmr/common/nmr_restraints.hpp"
#include "nmr/paramagnetic/paramag.hpp"

namespace zeb {

// Roles and values of a restraint, in the order of the table's arrays.
namespace xangle_role {
constexpr std::size_t J = 0, K = 1;  // detected and coupled nucleus
constexpr std::size_t THETA = 0, PHI = 1, ERR = 2, CALC = 3;
}  // namespace xangle_role

using XangleTable = ParaTable<2, 4>;

struct XangleStore {
  XangleTable table;
  double ENERGY = 0.0;  // the term's energy of its last evaluation (either mode)
};
XangleStore& xangle_store();

// ---- Kernel ----

// One restraint: C (1 where |d| = 0, which adds nothing), the energy and,
// when asked for, the gradient on J (that on K is its negative).
struct XangleTerm {
  double cos2 = 1.0, energy = 0.0;
  TorsionVec dj{};
};
XangleTerm xangle_restraint(TorsionVec j, TorsionVec k, double theta_deg, double phi_deg, double err, double force,
                            bool gradient);

// Every restraint of the table on positions r: the energy; with calc the
// squared cosines are stored there (entry n-1 for restraint n), with g the
// gradient is added.  Restraints naming atoms beyond r are counted and passed over.
ParaEval xangle_energy(const XangleStore& s, const Positions& r, const Gradient* g, std::span<double> calc);

// ---- On the main coordinates ----

void xanglesinit();
void readxangles();
// The term: e and ENERGY set; MODE "ANALYZE" (7 characters) stores the
// squared cosines and adds no gradient, any other adds it to DX, DY, DZ.
void exangles(double& e, std::string_view mode);
// PRINt THREshold t after the class flags: the analysis, the listing and
// $RESULT, $VIOLATIONS.
void printxangles(double threshold);

}  // namespace zeb
