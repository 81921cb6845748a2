// MODEs: quasi-harmonic vibrational modes of atom groups from the positional fluctuations along a trajectory.
#pragma once

// Usual usage: the top-level loop calls modes() for MODE.  The analysis is
// a kernel of its own:
//   QuasiHarmonic qh(groups);
//   qh.add_frame(x, y, z);  ...                   // every frame
//   GroupModes gm = qh.analyse(g, mass, tref);    // per group g = 1..ngroup
// Only the covariance blocks within each group are kept: a group of n atoms
// holds a (3n)^2 matrix, rows and columns atom by atom in the group's order,
// x, y, z within each atom.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "services/heap_array.hpp"

namespace zeb {

// The factor from the square root of an eigenvalue (per internal time unit) to cm^-1.
constexpr double AKMA_TO_WAVENUMBER = 108.59225540105327;

// The mode counts per group; they last for the whole run (entry g-1 for group g).
std::vector<std::int64_t>& mode_counts();

// The atom groups of one MODEs statement: index lists all groups' atoms one
// group after the other, ptr(g) (entry g) the position of group g's last atom.
struct ModeGroups {
  std::vector<std::int64_t> index;
  std::vector<std::int64_t> ptr;  // ptr[0] = 0
  std::int64_t ngroup() const { return static_cast<std::int64_t>(ptr.size()) - 1; }
  std::span<const std::int64_t> atoms(std::int64_t g) const {
    return std::span<const std::int64_t>(index).subspan(static_cast<std::size_t>(ptr[static_cast<std::size_t>(g - 1)]),
                                                        static_cast<std::size_t>(ptr[static_cast<std::size_t>(g)] -
                                                                                 ptr[static_cast<std::size_t>(g - 1)]));
  }
};

// The result of one group: ascending eigenvalues of the mass-weighted force
// constants kT C^-1 / sqrt(m_k m_l), the eigenvectors by columns, the means.
struct GroupModes {
  std::vector<double> values;
  HeapArray<double> vectors;          // n3 x n3, by columns
  std::vector<double> mean;           // 3 per atom
  bool singular = false;              // the elimination met a zero pivot
  double condition = 0.0;             // 1-norm condition estimate of the covariance
  bool massless = false;              // an atom without positive mass: no analysis
};

class QuasiHarmonic {
 public:
  explicit QuasiHarmonic(const ModeGroups& groups);
  // Adds one frame of all atoms (0-based spans of natom).
  void add_frame(std::span<const double> x, std::span<const double> y, std::span<const double> z);
  std::int64_t frames() const { return nframes_; }
  // Means, covariance, inversion, mass weighting and diagonalisation of group g.
  GroupModes analyse(std::int64_t g, std::span<const double> mass, double tref);

 private:
  const ModeGroups& groups_;
  std::int64_t nframes_ = 0;
  // Per group: the first frame (a shift that keeps the sums small), the
  // sums of the shifted positions and the upper triangle of their products.
  std::vector<std::vector<double>> ref_, sum_;
  std::vector<HeapArray<double>> prod_;
  std::vector<double> d_;
};

// The MODEs statement.
void modes();

}  // namespace zeb
