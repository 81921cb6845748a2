// What atom selections read of the crystal (cell, space group), strict NCS and scattering classes.
#pragma once

// The crystallographic and NCS modules fill these hooks when they exist;
// until then the selection sees the start-up state of those modules: the
// cell 1, 1, 1, 90, 90, 90 (identity matrices), space group P1 (one identity
// operator), one strict-NCS operator (the identity) and no scattering
// classes.  Matrices are row-major: frac = F * cart, cart = O * frac.

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace zeb {

using Mat3 = std::array<double, 9>;
using Vec3 = std::array<double, 3>;

struct SelectionCrystal {
  // Fractionalisation F and orthogonalisation O of the current cell.
  std::function<void(Mat3& frac, Mat3& orth)> cell;
  // NSYMOP and crystal-symmetry operator s (1-based): rotation acting on
  // fractional coordinates and translation in twenty-fourths of the cell.
  std::function<std::int64_t()> nsymop;
  std::function<void(std::int64_t s, Mat3& rot, Vec3& trans24)> symop;
  // NNCSOP and strict-NCS operator k (1-based): Cartesian rotation and translation.
  std::function<std::int64_t()> nncsop;
  std::function<void(std::int64_t k, Mat3& rot, Vec3& trans)> ncsop;
  // SCATTER_ATOMS (atom numbers and their class numbers; empty spans while
  // the scattering definitions are undefined) and SCATTER_TABLE.
  // Columns: 0..3 A1..A4, 4..7 B1..B4, 8 C, 9 FP, 10 FDP.
  std::function<void(std::span<const std::int64_t>& atoms, std::span<const std::int64_t>& classes)> scatter_atoms;
  std::function<double(std::int64_t cls, int column)> scatter_table;
};
SelectionCrystal& selection_crystal();

// The values the selection works with (the defaults above when a hook is empty).
void crystal_cell(Mat3& frac, Mat3& orth);
std::int64_t crystal_nsymop();
void crystal_symop(std::int64_t s, Mat3& rot, Vec3& trans24);
std::int64_t crystal_nncsop();
void crystal_ncsop(std::int64_t k, Mat3& rot, Vec3& trans);

}  // namespace zeb
