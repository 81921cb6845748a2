// Residue topologies: the template store, the TOPOlogy statement, automatic angles and dihedrals, and the writer.
#pragma once

// Usual usage:
//   TOPOlogy @topology.top END      -> rtfrdr fills the store (MASS, RESIdue, PRESidue)
//   genres / patch (model/genic)    -> read templates through rtf_find and the ranges below
//   WRITe TOPOlogy OUTPut=f END     -> rtwrit writes the store back as the body of a TOPOlogy
// Unlike the structure, the store keeps its names blank-padded to their full
// width (atom names 5, type, residue and action words 4), because templates
// compare names character by character, prefix label included.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/vec1.hpp"

namespace zeb {

// Compiled capacities (named so in the messages).
constexpr std::int64_t MAXAT2 = 1000;   // atom types
constexpr std::int64_t MXRTRS = 50000;  // templates, RESIdue and PRESidue together
constexpr std::int64_t MXRTA = 5000;    // template atoms
constexpr std::int64_t MXRTB = 4000;    // template bonds
constexpr std::int64_t MXRTT = 8000;    // template angles
constexpr std::int64_t MXRTP = 20000;   // template dihedrals
constexpr std::int64_t MXRTI = 2000;    // template impropers
constexpr std::int64_t MXRTX = 2000;    // names in exclusion lists

// A mass or charge of 9999.0 is "not given"; anything of magnitude 9998.0 or more counts so.
constexpr double RT_NOT_GIVEN = 9999.0;
[[nodiscard]] inline bool rt_given(double v) { return v < 9998.0 && v > -9998.0; }

// Kinds of the shared lists, the slots of RT_RESIDUE_ENDS.
enum RtKind : int { RT_ATOMS = 0, RT_BONDS = 1, RT_ANGLES = 2, RT_DIHEDRALS = 3, RT_IMPROPERS = 4 };

// Records `rtf`, `irtf` and `crtf`.  All templates share one list per kind,
// filled in reading order; template r owns the entries after the ends of
// template r-1 up to its own ends.
struct Rtf {
  std::int64_t RT_TYPE_COUNT = 0;
  std::int64_t RT_RESIDUE_COUNT = 0;
  Vec1<std::array<std::int64_t, 5>> RT_RESIDUE_ENDS;  // [kind]: index of the template's last entry
  Vec1<std::int64_t> RT_RESIDUE_IS_PATCH;             // 1 PRESidue, 0 RESIdue
  Vec1<std::int64_t> RT_ATOM_EXCL_END;                // last exclusion name of each template atom
  Vec1<std::int64_t> RT_ATOM_GROUP;                   // group number within the template

  Vec1<double> RT_TYPE_MASS, RT_ATOM_MASS, RT_ATOM_CHARGE;

  Vec1<std::string> RT_TYPE_NAME, RT_ATOM_ACTION, RT_ATOM_NAME, RT_RESIDUE_NAME, RT_ATOM_TYPE, RT_EXCL_NAME;
  Vec1<std::string> RT_BOND_ACTION, RT_BOND_I, RT_BOND_J;
  Vec1<std::string> RT_ANGLE_ACTION, RT_ANGLE_I, RT_ANGLE_J, RT_ANGLE_K;
  Vec1<std::string> RT_DIHEDRAL_ACTION, RT_DIHEDRAL_I, RT_DIHEDRAL_J, RT_DIHEDRAL_K, RT_DIHEDRAL_L;
  Vec1<std::string> RT_IMPROPER_ACTION, RT_IMPROPER_I, RT_IMPROPER_J, RT_IMPROPER_K, RT_IMPROPER_L;

  // Fill of the shared lists, the template being read included.
  std::array<std::int64_t, 5> used{};
  std::int64_t used_excl = 0;

  // End of kind k of template r (0 for r = 0).
  std::int64_t end(int k, std::int64_t r) const {
    return r <= 0 ? 0 : RT_RESIDUE_ENDS(r)[static_cast<std::size_t>(k)];
  }
  std::int64_t first(int k, std::int64_t r) const { return end(k, r - 1) + 1; }
  std::int64_t last(int k, std::int64_t r) const { return end(k, r); }
  // Exclusion names of template atom a: excl_first(a) .. RT_ATOM_EXCL_END(a).
  std::int64_t excl_first(std::int64_t a) const { return (a <= 1 ? 0 : RT_ATOM_EXCL_END(a - 1)) + 1; }
  [[nodiscard]] bool is_patch(std::int64_t r) const { return RT_RESIDUE_IS_PATCH(r) == 1; }
};
Rtf& rtf();

// Blank-padded to exactly w characters (cut when longer).
std::string padw(std::string_view s, std::size_t w);

// rtfini: the store is emptied (at start-up and by TOPOlogy RESEt).
void rtfini();
// The TOPOlogy statement.
void rtfrdr();
// Writes the store as TOPOlogy text ("OUTPUT": standard output, no title block).
void rtwrit(const std::string& file);

// Template look-up: the lowest-numbered template of that name (compared as
// 4 blank-padded characters) and kind; 0 when there is none.
std::int64_t rtf_find(std::string_view name, bool patch);

// Automatic generation over the entries of one template in the shared lists:
// bonds bond_first..bond_last, the template's angles (dihedrals) from
// first..last, `last` updated.  Generated entries take the action `action`.
void autoan(std::int64_t bond_first, std::int64_t bond_last, std::int64_t angle_first, std::int64_t& angle_last,
            std::string_view action);
void autodi(std::int64_t bond_first, std::int64_t bond_last, std::int64_t dihedral_first,
            std::int64_t& dihedral_last, std::string_view action);

}  // namespace zeb
