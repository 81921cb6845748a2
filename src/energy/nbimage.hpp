// Crystal-symmetry and strict-NCS images of the non-bonded terms: fractional images, minimum-image vectors, the image pass.
#pragma once

// Usual usage (the pair-list searches and the image pass do this):
//   const ImageMode m = nb_image_mode();          // which images, how many operators
//   for L = 1..m.nimage:
//     const ImageFrame f = image_frame(m, L);     // the operator in the form the loops need
//     f.map(n, x, y, z, ix, iy, iz);              // images (fractional under crystal symmetry)
//     f.vectors(xi, yi, zi, n, ix, iy, iz, px, py, pz, flags);   // r_i - r_j' (minimum image)
// xpsymo and xpimag are the single-purpose forms the other modules call.
// Arrays are 0-based (point j at [j-1] where a routine speaks of entry j).

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "geometry/xsymm.hpp"

namespace zeb {

// What the energy flags, strict NCS and the space group ask of the lists.
struct ImageMode {
  bool qintra = false;  // VDW or ELEC: the intra list
  bool qsym = false;    // PVDW or PELE under crystal symmetry
  bool qncs = false;    // PVDW or PELE under strict NCS (crystal symmetry then ignored)
  std::int64_t nimage = 1;  // operators of the image lists (1 without images)
};
ImageMode nb_image_mode();

// The rounding of a fractional difference of 0.5 or more: to the nearest
// integer, halves away from zero.
inline double nb_reduce(double d) { return d - std::copysign(std::trunc(std::fabs(d) + 0.5), d); }

// Minimum-image vector from the image (jx, jy, jz) (fractional) to the point
// whose fractional coordinates are (fx, fy, fz); xrintr by columns.  Returns
// true when a lattice translation was applied.
inline bool nb_min_image(const CellMatrix& xrintr, double fx, double fy, double fz, double jx, double jy, double jz,
                         double& vx, double& vy, double& vz) {
  double d1 = fx - jx, d2 = fy - jy, d3 = fz - jz;
  const bool moved = std::fabs(d1) >= 0.5 || std::fabs(d2) >= 0.5 || std::fabs(d3) >= 0.5;
  if (moved) {
    d1 = nb_reduce(d1);
    d2 = nb_reduce(d2);
    d3 = nb_reduce(d3);
  }
  const auto& c = xrintr;
  vx = c[0] * d1 + c[3] * d2 + c[6] * d3;
  vy = c[1] * d1 + c[4] * d2 + c[7] * d3;
  vz = c[2] * d1 + c[5] * d2 + c[8] * d3;
  return moved;
}

// One image operator in the form the pair loops use.
struct ImageFrame {
  std::int64_t op = 1;
  bool qsym = false;      // images fractional, pair vectors by minimum image
  bool identity = true;   // the images are the atoms themselves (no images, or NCS operator 1)
  CellMatrix xrtr{1, 0, 0, 0, 1, 0, 0, 0, 1};    // Cartesian to fractional, by columns
  CellMatrix xrintr{1, 0, 0, 0, 1, 0, 0, 0, 1};  // fractional to Cartesian, by columns
  std::array<double, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};  // the map, by columns: S(L) = R(L) XRTR, or the NCS rotation
  std::array<double, 3> t{};                          // its translation (fractional, or Angstrom)
  std::array<double, 9> rot{1, 0, 0, 0, 1, 0, 0, 0, 1};  // the Cartesian rotation of the operator (IMAGE_ROT)

  // Images of n points; under strict NCS a point with an unknown
  // coordinate gets 9999.0 in all three.  Outputs may not alias inputs.
  void map(std::int64_t n, const double* x, const double* y, const double* z, double* ox, double* oy,
           double* oz) const;
  // Pair vectors r - r'_j from the point r = (xi, yi, zi) to n images;
  // flags (when not null) receive 1 for a lattice-translated pair, else 0.
  void vectors(double xi, double yi, double zi, std::int64_t n, const double* ix, const double* iy, const double* iz,
               double* px, double* py, double* pz, std::int64_t* flags) const;
  // Half-extents of an axis-aligned box after the operator's rotation.
  void rotate_extent(double hx, double hy, double hz, double& ox, double& oy, double& oz) const {
    const auto& r = rot;
    ox = std::fabs(r[0]) * hx + std::fabs(r[3]) * hy + std::fabs(r[6]) * hz;
    oy = std::fabs(r[1]) * hx + std::fabs(r[4]) * hy + std::fabs(r[7]) * hz;
    oz = std::fabs(r[2]) * hx + std::fabs(r[5]) * hy + std::fabs(r[8]) * hz;
  }
};
// Operator L of the images m asks for (operator 1 of the plain lists when
// m has no images), from the crystal and strict-NCS records.
ImageFrame image_frame(const ImageMode& m, std::int64_t L);

// ---- The routines of the other modules ----

// (XF, YF, ZF)(i) = R(K) XRTR (X, Y, Z)(i) + t(K)/24 for i = 1..n (not reduced
// into the cell); n < 1 leaves the outputs alone.
void xpsymo(std::int64_t n, const double* x, const double* y, const double* z, std::int64_t k, double* xf,
            double* yf, double* zf);
// Entries jstart..jstop (1-based, entry j at [j-1]) of the fractional images
// become the Cartesian minimum-image vectors from each image to the point
// (xi, yi, zi); with qflag the translation flags go to iflag.  p* may be the
// same arrays as f*.
void xpimag(double xi, double yi, double zi, std::int64_t jstart, std::int64_t jstop, const double* xf,
            const double* yf, const double* zf, double* px, double* py, double* pz, bool qflag, std::int64_t* iflag);
// The Cartesian rotation XRINTR R(L) XRTR of crystal operator L, by columns.
std::array<double, 9> symmetry_rotation(std::int64_t L);

// Half the shortest perpendicular width of the current cell: the longest
// CUTNB for which the minimum-image lists hold every pair.
double cell_half_width();

// The image pass of pair p (PVDW, PELE): one kernel pass per operator over
// the pair's image list.  Installed as nb_hooks().image_pass.
void xpene2(double& e_pvdw, double& e_pele, double& e2_pvdw, double& e2_pele, std::int64_t pair, double w_pele,
            double w_pvdw, double w2_pele, double w2_pvdw, std::string_view mode);

}  // namespace zeb
