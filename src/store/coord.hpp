// Per-atom coordinate sets, gradient, velocities and restraint constants.
#pragma once

#include <cstdint>

#include "services/vec1.hpp"

namespace zeb {

// A coordinate of 9999.0 marks an unknown position; known means below 9998.9.
constexpr double UNKNOWN_COORD = 9999.0;

// Record `coord`: the main set.
struct Coord {
  Vec1<double> X, Y, Z, B, Q;
};
Coord& coord();

// Record `coordc`: the comparison set.
struct CoordC {
  Vec1<double> XCOMP, YCOMP, ZCOMP, BCOMP, QCOMP;
};
CoordC& coordc();

// Record `deriv`: gradient and velocities (internal time unit).
struct Deriv {
  Vec1<double> DX, DY, DZ, VX, VY, VZ;
};
Deriv& deriv();

// Record `cnstd`: restraint constants and reference positions.
struct Cnstd {
  Vec1<double> HARMONIC, ZHARMONIC, REFX, REFY, REFZ, FBETA, RMSD;
};
Cnstd& cnstd();

// Grow every per-atom array of the four records so that atom n exists
// (new entries 0; atmini gives new atoms their start values).
void reserve_coord_atoms(std::int64_t n);

}  // namespace zeb
