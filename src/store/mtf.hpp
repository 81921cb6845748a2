// The molecular structure: atoms, term lists with per-term parameters, exclusions, groups.
#pragma once

#include <cstdint>
#include <string>

#include "services/vec1.hpp"

namespace zeb {

// Compiled capacities; storage grows as needed below them.
constexpr std::int64_t MAXA = 500000;
constexpr std::int64_t MAXNB = 500000;
constexpr std::int64_t MAXB = 500000;
constexpr std::int64_t MAXT = 1000000;
constexpr std::int64_t MAXP = 1000000;
constexpr std::int64_t MAXIMP = 500000;
constexpr std::int64_t MAXGRP = 500000;

// Records `imtf`, `cmtf`, `mtf`, `qmtf`.  Everything is 1-based (Vec1).
// Character fields hold their used characters only (trailing blanks dropped);
// a _T flag is true when the value comes from the type-based tables.
struct Mtf {
  // imtf
  std::int64_t NATOM = 0;
  Vec1<std::int64_t> NONB_TYPE, FIXED;
  std::int64_t NNB = 0;
  Vec1<std::int64_t> INB, IBLO;
  std::int64_t NBOND = 0;
  Vec1<std::int64_t> BOND_I, BOND_J;
  std::int64_t NTHETA = 0;
  Vec1<std::int64_t> ANGLE_I, ANGLE_J, ANGLE_K;
  std::int64_t NPHI = 0;
  Vec1<std::int64_t> DIHEDRAL_I, DIHEDRAL_J, DIHEDRAL_K, DIHEDRAL_L, DIHEDRAL_PERIODICITY;
  std::int64_t NIMPHI = 0;
  Vec1<std::int64_t> IMPROPER_I, IMPROPER_J, IMPROPER_K, IMPROPER_L, IMPROPER_PERIODICITY;
  std::int64_t NGRP = 0;
  Vec1<std::int64_t> GROUP_BASE;  // NGRP+1 entries: group g is GROUP_BASE(g)+1 .. GROUP_BASE(g+1)

  // cmtf
  Vec1<std::string> NAME, SEGID, ALTID, RESNAME, RESID, CHEMICAL;

  // mtf
  Vec1<double> CHARGE, MASS;
  Vec1<double> BOND_MINIMUM_DISTANCE, BOND_ENERGY_CONSTANT;
  Vec1<double> ANGLE_MINIMUM_ANGLE, ANGLE_ENERGY_CONSTANT, UB_MINIMUM_DISTANCE, UB_ENERGY_CONSTANT;
  Vec1<double> DIHEDRAL_MINIMUM_ANGLE, DIHEDRAL_ENERGY_CONSTANT;
  Vec1<double> IMPROPER_MINIMUM_ANGLE, IMPROPER_ENERGY_CONSTANT;

  // qmtf
  Vec1<bool> NONB_TYPE_T;
  Vec1<bool> BOND_MINIMUM_DISTANCE_T, BOND_ENERGY_CONSTANT_T;
  Vec1<bool> ANGLE_MINIMUM_ANGLE_T, ANGLE_ENERGY_CONSTANT_T, UB_MINIMUM_DISTANCE_T, UB_ENERGY_CONSTANT_T;
  Vec1<bool> DIHEDRAL_MINIMUM_ANGLE_T, DIHEDRAL_ENERGY_CONSTANT_T, DIHEDRAL_PERIODICITY_T;
  Vec1<bool> IMPROPER_MINIMUM_ANGLE_T, IMPROPER_ENERGY_CONSTANT_T, IMPROPER_PERIODICITY_T;

  // Grow the per-atom arrays (and every other per-atom record of the store
  // layer: coordinates, gradient, restraint constants) so that atom n exists.
  void reserve_atoms(std::int64_t n);
  // Grow each term list so that entry n exists.
  void reserve_bonds(std::int64_t n);
  void reserve_angles(std::int64_t n);
  void reserve_dihedrals(std::int64_t n);
  void reserve_impropers(std::int64_t n);
  void reserve_exclusions(std::int64_t n);
  void reserve_groups(std::int64_t n);  // GROUP_BASE gets n+1 entries
};
Mtf& mtf();

}  // namespace zeb
