// Closest approach of two atom sets over crystal-symmetry, strict-NCS and lattice copies (MINDistance).
#pragma once

// Usual usage (scripts):
//   MINDistance SET1=( segid A ) SET2=( segid B ) MinDistance=3.0 END
//   if ($RESULT = FALSE) ...        ! some copy comes closer than 3 A
// The search alone, with the cell and operators of the records:
//   MindSymmetry s = MindSymmetry::current();
//   MindResult r = mind_search(s, x, y, z, set1, set2, settings, MindMode::Grid);

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zeb {

// The cell and the operators of the search.  Operator 1 of each list is the identity.
struct MindSymmetry {
  std::array<double, 9> F{1, 0, 0, 0, 1, 0, 0, 0, 1};  // orthogonal to fractional, by columns
  std::array<double, 9> O{1, 0, 0, 0, 1, 0, 0, 0, 1};  // fractional to orthogonal, by columns
  // Crystal symmetry: integer rotation (i, k) at [(i-1) + 3 (k-1)], then the
  // three translation numerators over 24.
  std::vector<std::array<std::int64_t, 12>> sym{{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
  // Strict NCS in Cartesian space: rotation by columns, then the translation.
  std::vector<std::array<double, 12>> ncs{{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
  // From the crystal records and the first NCS_NXOP strict operators.
  static MindSymmetry current();
};

struct MindSettings {
  double mind2 = 1.0;   // squared MinDistance
  double tol2 = 0.01;   // squared special-position tolerance
  bool special = false; // skip crystal-symmetry copies within the tolerance
};

enum class MindMode {
  Plain,    // the pair loop in atom order, stopping at the first contact
  Grid,     // the same answer through a cell grid over the unit cell
  Minimum,  // the pair loop without stopping: the smallest squared distance
};

struct MindResult {
  bool contact = false;  // a pair closer than MinDistance
  double m2 = 0.0;       // squared distance of the contact (Minimum: the smallest found)
  std::int64_t i = 0, j = 0;
};

// x, y, z and the set flags hold atom i at [i-1]; every atom of either set
// must have a known position.  verbose prints every pair's distance (Plain).
MindResult mind_search(const MindSymmetry& s, std::span<const double> x, std::span<const double> y,
                       std::span<const double> z, std::span<const std::int64_t> set1,
                       std::span<const std::int64_t> set2, const MindSettings& o, MindMode mode,
                       bool verbose = false);

// The MINDistance statement (top-level keyword MIND).
void mindwr();

}  // namespace zeb
