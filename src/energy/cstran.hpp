// Positional, z-window and dihedral-angle restraints (RESTraints), and the fixed-atom flags (FIX).
#pragma once

// Usual usage (scripts): RESTraints HARMonic EXPOnent=2 END, DO (HARMonic=10) (...)
// and DO (REFX=X) (...) give each atom its constant and reference; the energy
// driver then calls the HARM term.  RESTraints DIHEdral ASSIgn (...)x4 k phi0
// range n ... END fills the dihedral store; CV and PARTition split it into a
// working and a test set.  FIX SELEction=(...) END replaces the fixed set.
// The kernels below take what they work on and can be run alone.

#include <array>
#include <cstdint>
#include <span>

#include "energy/ebond.hpp"
#include "services/heap_array.hpp"

namespace zeb {

// Term-wide settings of the positional and z-window restraints (records
// `cnsti`, `cnstl`, `cnstd`); the per-atom constants live in cnstd().
struct RestraintSettings {
  std::int64_t HARM_EXPONENT = 2;
  bool HARM_PLANAR = false;
  std::array<double, 3> HARM_NORMAL{};  // unit length whenever HARM_PLANAR
  std::int64_t ZHAR_EXPONENT = 2;
  double ZHAR_ZMAX = 0.0;
  double ZHAR_ZMIN = 0.0;
};
RestraintSettings& restraint_settings();

// Start-up of the settings.
void cstres();

// ---- Kernels ----

// The positional restraint of every atom with a non-zero constant k: k |d|^n
// isotropically, or |k| p^n along the unit normal (p the signed displacement)
// for k < 0 in planar mode.  Returns the energy and adds the gradient.
double ecnstr(const Positions& r, const Positions& ref, std::span<const double> k, std::int64_t n, bool planar,
              const std::array<double, 3>& normal, const Gradient& g);

// The z-window restraint: k > 0 keeps an atom inside [zmin, zmax], k < 0
// drives the group of such atoms out through the face their mean z is
// nearer to.  Returns the energy and adds to dz only.
double ezharm(std::span<const double> z, std::span<const double> k, std::int64_t n, double zmax, double zmin,
              std::span<double> dz);

// ---- Dihedral-angle restraint store (`CDIHLIST`) ----

struct CdihLists {
  HeapArray<std::int64_t> I, J, K, L, EXPONENT, PERIOD;
  HeapArray<double> CONSTANT, EQUIL, RANGE;
};

struct CdihStore {
  std::int64_t CDIH_CAPACITY = 0;
  std::int64_t CDIH_COUNT = 0;
  std::int64_t CDIH_WORKCOUNT = 0;
  std::int64_t CDIH_CVSET = 0;  // 0 or less: no cross-validation
  double CDIH_SCALE = 1.0;
  std::int64_t CDIH_NATOM = 0;  // length of the membership array
  CdihLists full, work;         // full list and the working copy taken by CV
  HeapArray<std::int64_t> PARTITION;   // of the full list; -1 = not partitioned
  HeapArray<std::int64_t> MEMBERSHIP;  // all 0, one per atom

  // Restraint t (1-based) of the full list belongs to the set (0 working, 1 test).
  [[nodiscard]] bool in_set(std::int64_t t, int set) const;
};
CdihStore& cdihlist();

// Start-up: empty store, scale 1, no cross-validation.
void cdiini();
// Releases both lists and, for n > 0, allocates them for n restraints.
void cdihp(std::int64_t n);
// The atom list changed: empty the store (arrays and the CDIH flag stay).
void cdires();

// The CDIH energy term (slot 15).
void ecdih(double& energy);

// The restraint listing of the working (set 0) or test set (set 1) with the
// threshold in degrees; the restraint blocks go to `unit`.
void cdipri(std::int64_t unit, double threshold, int set);

// ---- Statements ----

// RESTraints: one word, then the sub-statement.
void rstran();
// The DIHEdral sub-statement.
void rstdih();
// The FIX statement.
void fix();

}  // namespace zeb
