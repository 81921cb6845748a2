// The molecular structure: atoms, term lists with per-term parameters, exclusions, groups.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// The atoms' text fields (NAME, SEGID, ...): a Vec1<std::string> whose every
// access that could change it (any non-const member) counts as a change in
// mtf_text_changes(), so that what is built from the names (the selection's
// index of them) knows when to build again.  Reads through a const
// reference count nothing; a reference taken for writing must be written
// before anything builds from the names again.
class TextColumn {
 public:
  TextColumn() = default;
  TextColumn(const TextColumn&) = default;
  TextColumn(TextColumn&&) = default;
  TextColumn& operator=(const TextColumn& o) { return touch(), v_ = o.v_, *this; }
  TextColumn& operator=(TextColumn&& o) { return touch(), v_ = std::move(o.v_), *this; }
  decltype(auto) operator()(std::int64_t i) { return (touch(), v_(i)); }
  decltype(auto) operator()(std::int64_t i) const { return v_(i); }
  decltype(auto) operator[](std::size_t k) { return (touch(), v_[k]); }
  decltype(auto) operator[](std::size_t k) const { return v_[k]; }
  std::int64_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void ensure(std::int64_t n, const std::string& value = std::string()) { touch(), v_.ensure(n, value); }
  void resize(std::int64_t n, const std::string& value = std::string()) { touch(), v_.resize(n, value); }
  void assign(std::int64_t n, const std::string& value) { touch(), v_.assign(n, value); }
  void clear() { touch(), v_.clear(); }
  std::string* data() { return (touch(), v_.data()); }
  const std::string* data() const { return v_.data(); }
  std::span<std::string> span(std::int64_t n) { return (touch(), v_.span(n)); }
  std::span<const std::string> span(std::int64_t n) const { return v_.span(n); }
  std::vector<std::string>& vec() { return (touch(), v_.vec()); }
  const std::vector<std::string>& vec() const { return v_.vec(); }

 private:
  static void touch();
  Vec1<std::string> v_;
};
// Grows with every access of TextColumn that could change one (never goes back).
std::uint64_t mtf_text_changes();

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
  TextColumn NAME, SEGID, ALTID, RESNAME, RESID, CHEMICAL;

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
