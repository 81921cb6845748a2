// The ROTMan statement: two rotation matrices combined, printed under the crystal's symmetry and compared.
#pragma once

#include <vector>

#include "geometry/rotate.hpp"

namespace zeb {

// The proper rotation of every operator of the crystal's list in Cartesian
// form (n = 1 .. NSYMOP): INTR S(n) TR, negated when S(n) has determinant -1,
// so that rotations compare through the group's proper part (a centrosymmetric
// group's inversion relates a molecule to its mirror image, never to a turned
// copy of itself); translations play no part.
std::vector<Mat3> cartesian_operators();

// The square root of the summed squared element differences.
double matrix_distance(const Mat3& a, const Mat3& b);

// The adjugate of m (the inverse times the determinant).
Mat3 adjugate(const Mat3& m);

// The closest pair (i, j) of O(i) A and O(j) B (1-based; the first in loop
// order among ties within 1e-10) and its distance; (1, 1) and 9999.9 when no
// pair comes below 9999.9.
struct ClosestPair {
  std::size_t i = 1, j = 1;
  double distance = 9999.9;
};
ClosestPair closest_pair(const std::vector<Mat3>& ops, const Mat3& a, const Mat3& b);

// rotman: ROTMan ... END (the top-level statement, after its keyword).
void rotman();

}  // namespace zeb
