// The OPTImize statements of XRAY and their shared records: OVERall (overall scale and B), BFACtor (restrained B factors) and GROUp.
#pragma once

// Usual usage: the XRAY loop runs the statement through the OPTImize
// qualifier table (registered in xropti.cpp):
//   xray  ... optimize overall kscale=true nstep=30 end  ... end
// Each target function has one entry per minimiser (zxcgr, zxlbfgs) and a
// body that takes its arrays as arguments, which the DEBUg tests call.
// The records below pass everything beyond (n, x, f, g) to the target
// functions; blocks are released (and so emptied) before a statement returns.

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "services/heap_array.hpp"

namespace zeb {

// Records `xropt`, `ixropt`, `lxropt`, `axropt` of the OPTImize statements.
struct XrOpt {
  // All statements: evaluations so far (-1 during a DEBUg test), the
  // evaluation of the lowest target and that target (1e10 before any).
  std::int64_t OPT_CYCLE = 0, BEST_CYCLE = 0;
  double BEST_TARGET = 0.0;
  // OVERall: the applied scale, B and tensor, and their best copy (same order).
  double OVERALL_K = 0.0, OVERALL_B = 0.0, OVERALL_B11 = 0.0, OVERALL_B22 = 0.0, OVERALL_B33 = 0.0,
         OVERALL_B12 = 0.0, OVERALL_B13 = 0.0, OVERALL_B23 = 0.0;
  std::array<double, 8> BEST_OVERALL{};
  std::int64_t OVERALL_ASSOC = 0;   // ASSOciate entry whose DTARget gives the derivatives
  std::int64_t OVERALL_OBJPTR = 0;  // position of the scaled object (its column is SFOBJPTR)
  bool QKSCALE = false, QBSCALE = false, QANISO = false, QISO = false;
  std::string RESTRICTION_MODE = "    ";
  // BFACtor: restraint weight (negative: set at the first evaluation), the
  // restraint switch, the B bounds and the restraint pair counts.
  double RWEIGHT = -1.0, BMIN = 2.0, BMAX = 100.0;
  bool B_RESTRAINTS_ON = true;
  std::int64_t BOND_RESTRAINT_COUNT = 0, ANGLE_RESTRAINT_COUNT = 0;
  // GROUp: bounds of a refined occupancy, f' and f''.
  double QMIN = 0.01, QMAX = 10.0, FPMIN = -100.0, FPMAX = 100.0, FDPMIN = -100.0, FDPMAX = 100.0;
};
XrOpt& xropt();

// ---- Glue shared by the statements ----

// The atoms of the crystallographic term (atom numbers, in atom order): the
// atoms with a scattering class in the union of the ASSOciate selections.
std::vector<std::int64_t> xray_atom_list();
// The scattering class of each atom of such a list.
std::vector<std::int64_t> xray_atom_classes(std::span<const std::int64_t> list);
// SEGID RESNAME RESID NAME of atom a, four characters each, one blank apart.
std::string opt_atom_label(std::int64_t a);
// The method word as the statements keep it: six characters, cut or padded.
std::string opt_method_word(std::string w);

// METHod POWELL (zxcgr with a work array of 6n) or LBFGS (zxlbfgs with six
// correction pairs, print interval 1 and maxfev evaluations per line search)
// on the target fun from x.  Returns zxcgr's code, OPT_LBFGS_RAN, or
// OPT_UNKNOWN_METHOD when nothing ran (the caller reports it).
constexpr std::int64_t OPT_LBFGS_RAN = -1, OPT_UNKNOWN_METHOD = -2;
using OptTarget = void (*)(std::int64_t n, std::span<double> x, double& f, std::span<double> g);
std::int64_t opt_minimise(const std::string& method, OptTarget fun, std::int64_t n, double accuracy,
                          std::int64_t nstep, double drop, std::span<double> x, std::span<double> g,
                          std::int64_t maxfev);

// The eight OVERall values in record order, and their write-back.
std::array<double, 8> overall_values(const XrOpt& r);
void set_overall_values(XrOpt& r, const std::array<double, 8>& v);

// The body of the OVERall target: applies the parameters x (in vector order,
// restrictions and traceless diagonal acting on the record), scales the
// flagged reflections of `f` by K T, evaluates the target of ASSOciate entry
// `assoc` over the working set, forms the gradient g, records the best
// evaluation, reports when OPT_CYCLE >= 0 and restores `f` (on every path).
// save and deriv: NREFL values each; n is set to the parameter count.
void xofun2(std::int64_t& n, std::span<double> x, double& e, std::span<double> g, std::span<const std::int64_t> h,
            std::span<const std::int64_t> k, std::span<const std::int64_t> l, std::span<std::complex<double>> f,
            std::span<std::complex<double>> save, std::span<std::complex<double>> deriv,
            std::span<const std::int64_t> flags, std::int64_t assoc);

// OPTImize OVERall ... END (after the reduction and the set flags).
void xoverb();

// OPTImize BFACtor ... END: restrained B-factor refinement of the free atoms
// of the crystallographic term (the union of the ASSOciate selections).
void xropti();

// OPTImize GROUp ... END: shifts of the B factors or occupancies of groups of
// atoms, or of f' or f'' of whole scattering classes (xgroup.cpp).
void xgroup();

}  // namespace zeb
