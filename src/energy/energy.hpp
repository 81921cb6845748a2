// The energy-term table, the energy driver with its registration table of terms, FLAGs and ENERgy.
#pragma once

// Usual usage:
//   energy();                       // evaluate every active term
//   dener().RENR[slot::ENER], deriv().DX ...   // the function value and its gradient
//   printe(dener().RENR);           // the standard print
// A later module adds its term without touching the driver: a global term
// registers against its slot, and the driver calls it in the fixed order of
// the table in energy.cpp when the slot's flag is on:
//   const bool reg = [] { register_global_term(slot::HARM, [](double& e) { ecnstr(e); }); return true; }();
// Contract: the slot is zero on entry; the term leaves its energy there and
// adds its gradient to DX, DY, DZ, never clearing either.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "energy/nbonds.hpp"
#include "store/energy_terms.hpp"

namespace zeb {

namespace slot {
constexpr int TOTE = 1, TOTK = 2, ENER = 3, TEMP = 4, GRAD = 5;
constexpr int HARM = 14, CDIH = 15, NCS = 16, NOE = 17, XREF = 18, PLAN = 19, DG = 20;
constexpr int ANDB = 30, COUP = 31, CARB = 32, PROT = 33, ONEB = 34, RAMA = 35, SANI = 36, DANI = 37;
constexpr int VEAN = 38, COLL = 39, ZHAR = 40, XPCS = 41, XRDC = 42, XCCR = 43, XANG = 44;
}  // namespace slot

// One energy per slot, slots 1..45 ([0] unused).
using EnergyArray = std::array<double, NENERGY_TERMS + 1>;

// Record `caenr`: the four-character names (blank-padded; blank = no term).
struct Caenr {
  std::array<std::string, NENERGY_TERMS + 1> TERMNAME;
};
Caenr& caenr();
// The name of a slot without trailing blanks ("" for an unused slot).
std::string term_name(int s);

// Record `dener`.
struct Dener {
  EnergyArray RENR{}, ESAVE{}, ESUM{}, ESUMSQ{}, PAIRENER{};
  // PAIRWGHT(p, t), pair index fastest; pairs above NPIG hold 0.
  std::vector<double> PAIRWGHT = std::vector<double>(static_cast<std::size_t>(NPIGMAX * NENERGY_TERMS), 0.0);
  double TBATH = 0.0;  // target temperature of torsion-angle dynamics
  double& weight(std::int64_t p, int t) {
    return PAIRWGHT[static_cast<std::size_t>((p - 1) + (t - 1) * NPIGMAX)];
  }
};
Dener& dener();

// The total energy of the last evaluation (record of its own).
double& fenerg();

// ---- Table, symbols and print ----

void eneini();
// EFLAG.name for every named slot.
void eflagsymbols();
// The FLAGs statement.
void eflags();
// The standard print: Etotal, grad(E), then one cell per active named slot.
void printe(const EnergyArray& e);
// As printe; the Etotal and grad(E) cells only when qtotal.
void print2(bool qtotal, const EnergyArray& e);

// ---- Driver ----

// Evaluates the active terms into RENR and DX, DY, DZ and declares the symbols.
void energy();
// The pair phase of pair p into PAIRENER.
void energ2(std::int64_t p);
// Lists the atoms of a pair whose position is unknown and raises the error;
// true when any was listed.
[[nodiscard]] bool atmchk(std::span<const std::int64_t> membership);

// A global term: given its slot of RENR.
using GlobalTerm = std::function<void(double& energy)>;
void register_global_term(int slot, GlobalTerm term);
GlobalTerm registered_global_term(int slot);  // empty when none
// The non-bonded term of one pair: the PAIRENER slots VDW, ELEC, PVDW and
// PELE, the pair, the last pair with a non-bonded weight, and the mode.
using NonbondedTerm = std::function<void(double& evdw, double& eelec, double& epvdw, double& epele,
                                         std::int64_t pair, std::int64_t lastpair, std::string_view mode)>;
void register_nonbonded_term(NonbondedTerm term);
NonbondedTerm registered_nonbonded_term();

// Reset of the positional restraints' planar mode (filled by that module).
struct EnergyHooks {
  std::function<void()> harm_planar_off;
};
EnergyHooks& energy_hooks();

// ---- ENERgy ----

// The ENERgy statement with the run's accumulation count.
void pgete(std::int64_t& naccu);

}  // namespace zeb
